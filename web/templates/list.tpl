%%include%%head.inc%%
<h2>Groups</h2>
<ul>
%%begin_dir%%
%%end_dir%%
</ul>
</body></html>
