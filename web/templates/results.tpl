%%include%%head.inc%%
<h2>%%total_matches%% matches for %%key%%</h2><p>%%summary%%</p>
%%ifdef%%no_match%%
<p>Nothing found.</p>
%%endif%%
<table>
%%begin_item%%
<tr><td>%%h_score%%</td><td><a href="%%b_item%%">%%h_subject_60%%</a></td><td>%%h_group%%</td></tr>
%%end_item%%
</table>
%%ifdef%%b_prev%%
<a href="%%b_prev%%">Previous</a>
%%endif%%
%%ifdef%%b_next%%
<a href="%%b_next%%">Next</a>
%%endif%%
</body></html>
