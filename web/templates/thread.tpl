%%include%%head.inc%%
<h2>%%group%%</h2>
%%begin_item%%
<h3>%%h_subject%%</h3><p>%%h_from%%</p>%%show_item%%<hr>
%%end_item%%
</body></html>
