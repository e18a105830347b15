%%groups_to_show%%local.test%%
%%items_per_group%%3%%
%%body_lines%%5%%
<html><body><h2>Latest in %%primary_group%%</h2>
%%begin_list%%
<h3><a href="%%item_ref%%">%%h_subject%%</a></h3><p>%%body%%</p>
%%end_list%%
</body></html>
