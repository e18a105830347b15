%%include%%head.inc%%
<h2>Follow-up in %%group%%</h2>
<form action="%%action%%" method="post">
<input type="hidden" name="cmd" value="post"><input type="hidden" name="group" value="%%group%%"><input type="hidden" name="utag" value="%%utag%%">
<input type="hidden" name="ref" value="%%h_references%%">
Name <input name="from_name" value="%%from_name%%"><br>Address <input name="from" value="%%from%%"><br>
Subject <input name="subject" value="%%h_subject%%"><br>
<textarea name="message" rows="20" cols="72">%%quote_body%%</textarea><br>
<input type="submit" value="Post"></form>
</body></html>
