# A real posting client: Python's standard nntplib posts an article to the
# server on 127.0.0.1 at the port given, then reads it back by message-id and
# by number. Exits 0 and prints "read back ok" when everything matched.
import io
import sys
import warnings

warnings.simplefilter("ignore", DeprecationWarning)
import nntplib  # noqa: E402

port = int(sys.argv[1])
mid = "<nntplib-1@example.org>"
body = [b"Hello from nntplib.", b".a line that starts with a dot", b"", b"last line"]
article = (
    b"From: Py Client <py@example.org>\r\n"
    b"Newsgroups: local.test\r\n"
    b"Subject: posted by nntplib\r\n"
    b"Message-ID: " + mid.encode() + b"\r\n"
    b"\r\n" + b"\r\n".join(body) + b"\r\n"
)

with nntplib.NNTP("127.0.0.1", port, readermode=False, timeout=10) as s:
    resp = s.post(io.BytesIO(article))
    assert resp.startswith("240"), resp
    resp, info = s.article(mid)
    assert resp.startswith("220"), resp
    lines = info.lines
    sep = lines.index(b"")
    assert lines[sep + 1:] == body, lines
    head = dict(line.split(b": ", 1) for line in lines[:sep] if b": " in line)
    assert head[b"Subject"] == b"posted by nntplib", head
    assert head[b"Path"] == b"test.example!not-for-mail", head
    resp, count, first, last, name = s.group("local.test")
    assert count == 1, (count, first, last)
    resp, info = s.article(last)
    assert info.lines == lines, info.lines
print("read back ok")
