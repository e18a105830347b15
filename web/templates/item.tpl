%%include%%head.inc%%
<h2>%%h_subject%%</h2>
<p>From: %%h_from%%<br>Date: %%h_date%%<br>Newsgroups: %%h_newsgroups_space%%</p>
<p><a href="%%b_follow%%">Follow up</a> | <a href="%%b_recent%%">Back to the group</a> | <a href="%%item_raw%%">Raw</a>
%%ifdef%%item_last%%
| <a href="%%item_last%%">Previous</a>
%%endif%%
%%ifdef%%item_next%%
| <a href="%%item_next%%">Next</a>
%%endif%%
</p>
%%show_item%%
%%ifdef%%cancel%%
<form action="%%action%%" method="get"><input type="hidden" name="group" value="%%group%%"><input type="hidden" name="item" value="%%item%%"><input type="hidden" name="utag" value="%%utag%%"><input type="submit" name="cmd_cancel" value="Cancel"></form>
%%endif%%
</body></html>
