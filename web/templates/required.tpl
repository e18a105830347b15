<html><body><h2>Please fill in the field %%missing%%</h2></body></html>
