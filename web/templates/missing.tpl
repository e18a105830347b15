<html><body><h2>That article is no longer there</h2><p>%%error%%</p></body></html>
