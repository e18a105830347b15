<html><body><h2>Sorry</h2><p>%%error%%</p></body></html>
