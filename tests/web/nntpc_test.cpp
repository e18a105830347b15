// Tests of the reader's line reader and command writer (web/nntpc.cpp).
#include "web/nntpc.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "lib/nntp.h"
#include "tests/web/web_fixture.h"

namespace {
// Puts text where the line reader looks for server input, so no connection is needed. Clearing
// first drops what an earlier fill left unread.
void fill(const std::string &text) {
    get_line_clear();
    str_copys(instr(), text.data(), static_cast<int>(text.size()));
}
}  // namespace

// The first line has 700 characters with its one blank at position 520. The cut falls on that
// blank, beyond 500, and the blank is dropped. Without a blank the cut comes at exactly 500,
// leaving 200 for the next call.
TEST(NntpLines, CutsLongLines) {
    std::string a(520, 'a');
    std::string line = a + " " + std::string(179, 'b');
    fill(line + "\r\n");
    EXPECT_EQ(std::string(get_line()), a);
    EXPECT_EQ(std::string(get_line()), std::string(179, 'b'));
    EXPECT_EQ(get_line(), nullptr);
    fill(std::string(700, 'c') + "\r\n");
    EXPECT_EQ(strlen(get_line()), 500u);
    EXPECT_EQ(strlen(get_line()), 200u);
    fill(std::string(700, 'd') + "\r\n");
    EXPECT_EQ(strlen(get_line_nowrap()), 599u) << "no-wrap mode: whole, cut by the line buffer";
}

// A line that starts with a blank or tab continues the header before it. The CR and LF between the
// two become two blanks and the tab stays, hence "one", two blanks, tab, "two".
TEST(NntpLines, HeaderModeJoinsFoldedLines) {
    fill("Subject: one\r\n\ttwo\r\nFrom: x\r\n\r\nbody\r\ncut");
    EXPECT_STREQ(get_line_head(), "Subject: one  \ttwo");
    EXPECT_STREQ(get_line_head(), "From: x");
    // The empty line that ends the headers is returned as an empty string, so a caller can tell it
    // from null, which means no complete line is there.
    EXPECT_STREQ(get_line_head(), "");
    EXPECT_STREQ(get_line(), "body");
    EXPECT_EQ(get_line(), nullptr) << "a last line without its line end is not returned";
}

TEST(NntpLines, ReverseAndFields) {
    fill("1\r\n2\r\n3\r\n");
    reverse_xover();
    EXPECT_STREQ(get_line(), "3");
    EXPECT_STREQ(get_line(), "2");
    EXPECT_STREQ(get_line(), "1");
    // Two tabs in a row enclose an empty field, which strtok would skip. It must be returned, or
    // later fields would move to the wrong place. The line is a writable array, as strtok-style
    // cutting changes it.
    char line[] = "1\t\tx";
    EXPECT_STREQ(xstrtok(line, "\t"), "1");
    EXPECT_STREQ(xstrtok(nullptr, "\t"), "");
    EXPECT_STREQ(xstrtok(nullptr, "\t"), "x");
    EXPECT_EQ(xstrtok(nullptr, "\t"), nullptr);
}

// The field name is given in lower case and matches in whatever case the line uses. When the line
// is another header, out keeps its old content, so a caller can try several fields on one line.
TEST(NntpLines, HeaderFieldsAndQuotes) {
    char out[521] = "old";
    head_get("subject:", out, "From: x");
    EXPECT_STREQ(out, "old");
    head_get("subject:", out, "SUBJECT: =?utf-8?Q?caf=C3=A9?=");
    EXPECT_STREQ(out, "caf\xC3\xA9");
    // A quoted value ends at its closing quote and may hold blanks; an unquoted one ends at the
    // semicolon.
    EXPECT_EQ(get_quote("\"a b\"; x"), "a b");
    EXPECT_EQ(get_quote("XX; charset"), "XX");
}

// Both functions test the same pattern, but the silent one leaves the page untouched. The refusal
// repeats the group name from the request, so it has to be escaped.
TEST(NntpLines, GroupAccess) {
    webtest::Page page;
    webtest::set(I_ALLOW, "comp.*");
    EXPECT_EQ(group_allow("comp.lang.c"), 1);
    EXPECT_EQ(group_allow_silent("alt.x"), 0);
    EXPECT_EQ(page.text(), "");
    ws().done_content = 1;
    EXPECT_EQ(group_allow("alt.<b>"), 0);
    EXPECT_EQ(page.text(),
              "Sorry, you are not permitted access to (alt.&lt;b&gt;) 7 via this VOPALWEB gateway (comp.*) 6\n");
}

TEST(NntpCommands, ValuesCannotAddLines) {
    // The channel layer writes to a channel; a socketpair stands in for the server.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    nntp_startup();
    nntp_alwaysblock();
    nntp_accept(sv[0], "127.0.0.1", "127.0.0.1");
    // The channel number is not taken from nntp_accept, so the loop looks for the channel that
    // holds our end of the socket pair.
    int ch = -1;
    for (int i = 0; i < 3000 && ch < 0; i++)
        if (nntp_chan(i) == sv[0]) ch = i;
    ASSERT_GE(ch, 0);
    nntp_setblock(ch, 1);
    // The line end inside the second value is removed, so the other side reads one command with
    // joeQUIT in it and no separate QUIT. The closing CR LF comes from tcp_printf itself.
    tcp_printf(ch, "xvauthent %s %s %s", "1.2.3.4", "joe\r\nQUIT", "pw");
    tcp_printf(ch, "Content-Type: multipart/mixed;");
    char buf[200] = {};
    // One byte is held back so that the zeroed buffer stays terminated when it is turned into a
    // string.
    ssize_t n = read(sv[1], buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    std::string got = buf;
    got = got.substr(got.find("\r\n") + 2);  // after the greeting the channel layer sends
    EXPECT_EQ(got, "xvauthent 1.2.3.4 joeQUIT pw\r\nContent-Type: multipart/mixed;\r\n");
}
