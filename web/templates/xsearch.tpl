%%include%%head.inc%%
<form action="%%action%%" method="get"><input type="hidden" name="cmd" value="r_find"><input type="hidden" name="group" value="%%group%%"><input type="hidden" name="utag" value="%%utag%%">
Find in %%group%% <input name="key"> <input type="submit" value="Find"></form>
</body></html>
