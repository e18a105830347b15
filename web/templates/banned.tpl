<html><body><h2>Access refused</h2><p>The address %%ip%% may not use this service.</p></body></html>
