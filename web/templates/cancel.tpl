%%include%%head.inc%%
%%ifdef%%cancelled%%
<h2>Article %%messageid%% cancelled</h2>
%%else%%
<h2>The cancel was refused</h2>
%%endif%%
<p>%%response%%</p>
</body></html>
