%%include%%head.inc%%
<h2>News groups</h2>
<ul>
%%begin_group_list%%
<li><a href="%%b_action%%?cmd=xover&group=%%name_ref%%&utag=%%utage%%%%token_link%%">%%name%%</a> (%%total%% items)</li>
%%end_group_list%%
</ul>
%%copyright%%
</body></html>
