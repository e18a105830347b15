%%include%%head.inc%%
<h2>%%group%%</h2>
<p>Items %%group_from%% to %%group_to%% of %%group_n%% <a href="%%b_post%%">Post</a></p>
%%ifdef%%b_prev%%
<a href="%%b_prev%%">Older</a>
%%endif%%
%%ifdef%%b_next%%
<a href="%%b_next%%">Newer</a>
%%endif%%
<table>
%%begin_item%%
<tr><td>%%item_n%%</td><td>%%spaces%%<a href="%%b_item%%">%%h_subject_60%%</a></td><td>%%h_from_trim%%</td><td>%%h_date_trim%%</td><td>%%h_kbytes%%</td></tr>
%%end_item%%
</table>
</body></html>
