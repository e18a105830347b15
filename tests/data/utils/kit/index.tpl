<html>index</html>
