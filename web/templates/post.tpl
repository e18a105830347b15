%%include%%head.inc%%
<h2>New article in %%group%%</h2>
<form action="%%action%%" method="post" enctype="multipart/form-data">
<input type="hidden" name="cmd" value="post"><input type="hidden" name="group" value="%%group%%"><input type="hidden" name="utag" value="%%utag%%">
Name <input name="from_name" value="%%from_name%%"><br>Address <input name="from" value="%%from%%"><br>
Subject <input name="subject" value="%%h_subject%%"><br>
<textarea name="message" rows="20" cols="72"></textarea><br>
Attach <input type="file" name="attach"><br>
<input type="submit" value="Post"></form>
</body></html>
