%%include%%head.inc%%
<h2>Mail subscription of %%to%% to %%group%%</h2><p>%%status%%</p>
</body></html>
