%%include%%head.inc%%
<form action="%%action%%" method="post"><input type="hidden" name="cmd" value="config"><input type="hidden" name="utag" value="%%utag%%">
Name <input name="conf_name" value="%%conf_name%%"><br>Reply address <input name="conf_reply" value="%%conf_reply%%"><br>
Sort <select name="conf_sort"><option %%conf_sort_thread%%>thread</option><option %%conf_sort_subject%%>subject</option><option %%conf_sort_date%%>date</option></select><br>
Signature <textarea name="conf_sig">%%conf_sig%%</textarea><br>Days <input name="conf_window" value="%%conf_window%%"><br>
<input type="submit" value="Save"></form>
</body></html>
