%%include%%head.inc%%
<form action="%%action%%" method="get"><input type="hidden" name="cmd" value="r_search"><input type="hidden" name="utag" value="%%utag%%">
Words <input name="key"> Groups <input name="search_groups"> <input type="submit" value="Search"></form>
</body></html>
