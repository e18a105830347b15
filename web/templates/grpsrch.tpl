%%include%%head.inc%%
<h2>Groups matching %%wild%%</h2>
%%ifdef%%no_match%%
<p>No group matches.</p>
%%endif%%
<ul>
%%begin_gsearch%%
<li><a href="%%b_action%%?cmd=xover&group=%%name_ref%%&utag=%%utage%%%%token_link%%">%%name%%</a> %%total%%</li>
%%end_gsearch%%
</ul>
</body></html>
