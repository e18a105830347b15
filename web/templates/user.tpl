%%include%%head.inc%%
<h2>Groups of %%user%%</h2>
<table>
%%begin_groups%%
<tr><td><a href="%%b_action%%?cmd=xover&group=%%name_ref%%&utag=%%utage%%%%token_link%%">%%name%%</a></td><td>%%new%% new</td><td>%%total%%</td></tr>
%%end_groups%%
</table>
<form action="%%action%%" method="get"><input type="hidden" name="utag" value="%%utag%%">
<select name="unsub">%%unsub_list%%</select><input type="submit" name="cmd_unsub" value="Unsubscribe">
<input type="submit" name="cmd_catchup" value="Mark all read"> <input type="submit" name="cmd_config" value="Preferences">
<input type="submit" name="cmd_logout" value="Logout"></form>
<form action="%%action%%" method="get"><input type="hidden" name="utag" value="%%utag%%">Find groups <input name="wild"><input type="submit" name="cmd_grpsearch" value="Search"></form>
</body></html>
