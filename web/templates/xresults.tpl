%%include%%head.inc%%
<h2>Items of %%group%% matching %%keywords%%</h2>
%%ifdef%%no_match%%
<p>Nothing found.</p>
%%endif%%
<table>
%%begin_item%%
<tr><td><a href="%%b_item%%">%%h_subject_60%%</a></td><td>%%h_from_trim%%</td></tr>
%%end_item%%
</table>
</body></html>
