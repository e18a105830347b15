%%include%%head.inc%%
%%ifdef%%ok%%
<h2>Your article was posted</h2>
%%else%%
<h2>Your article was not posted</h2>
%%endif%%
<p>The news server said: %%post_status%%</p>
<p><a href="%%b_action%%?cmd=xover&group=%%primarygroup%%&utag=%%utage%%%%token_link%%">Back to %%primarygroup%%</a></p>
</body></html>
