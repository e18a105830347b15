%%include%%head.inc%%
<h2>Login</h2>
%%ifdef%%login_error%%
<p><b>%%login_error%%</b></p>
%%endif%%
<form action="%%action%%" method="post">
<input type="hidden" name="cmd" value="login"><input type="hidden" name="loginid" value="%%loginid%%">
<input type="hidden" name="group" value="%%togroup%%">
User <input name="user"> Password <input type="password" name="pass">
%%ifdef%%pop_authent%%
POP3 server <input name="pop">
%%endif%%
<input type="submit" value="Login"></form>
</body></html>
