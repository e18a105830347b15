%%include%%head.inc%%
<h2>%%msg%%</h2>
</body></html>
