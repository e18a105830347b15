%%include%%head.inc%%
<h2>%%group%% threads</h2>
<table>
%%begin_item%%
<tr><td><a href="%%b_item%%">%%h_subject_60%%</a></td><td>%%titems%%</td><td><a href="%%b_thread%%">thread</a></td></tr>
%%end_item%%
</table>
</body></html>
