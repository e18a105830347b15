// Tests of line input: how bytes from a socket become the lines and blocks
// that the input state's handler gets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/net_util.h"
#include "tests/server/peer_fixture.h"

namespace {

std::vector<std::string> got;

int capture(int, const char *line, int len) {
    if (len >= 0) got.emplace_back(line, static_cast<size_t>(len));
    return 0;
}

struct Captured : Peer {
    Captured() {
        got.clear();
        chan_setfn(ch, capture);
    }
};

// A bare LF gets its CR; a bare CR is data and ends no line, in commands
// and in article bodies alike.
TEST(ChanInput, LineEndsBecomeCrLf) {
    Captured p;
    p.send("a\n\nb\rc\r\nd\r\r\n");
    std::vector<std::string> want = {"a\r\n", "\r\n", "b\rc\r\n", "d\r\r\n"};
    EXPECT_EQ(got, want);
    got.clear();
    chan_setinbody(p.ch, 1);
    p.send("Subject: x\rX-Injected: y\r\n\r\nhello\rworld\r\nlast\r\n.\r\n");
    want = {"Subject: x\rX-Injected: y\r\n\r\nhello\rworld\r\nlast\r\n", ".\r\n"};
    EXPECT_EQ(got, want);
}

TEST(ChanInput, FinalCrWaitsForTheNextByte) {
    Captured p;
    p.send("x\r");
    EXPECT_TRUE(got.empty());
    p.send("\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "x\r\n");
}

TEST(ChanInput, BodyLinesArriveAsOneBlockAndTheDotAlone) {
    Captured p;
    chan_setinbody(p.ch, 1);
    std::string body;
    for (int i = 0; i < 500; i++) body += "line " + std::to_string(i) + "\r\n";
    p.send(body + ".\r\n");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], body);
    EXPECT_EQ(got[1], ".\r\n");
}

TEST(ChanInput, BodyRunStopsBeforeADotLineAndAfterABareEnd) {
    Captured p;
    chan_setinbody(p.ch, 1);
    p.send("one\r\ntwo\r\n..dotted\r\nsolo\nthree\r\nbare\nfour\r\n");
    // A run takes a line ending in a bare LF as it is and ends there; a line
    // that starts a run must end in CR LF, else it goes alone and gets one.
    std::vector<std::string> want = {"one\r\ntwo\r\n", "..dotted\r\n", "solo\r\n",
                                     "three\r\nbare\n", "four\r\n"};
    EXPECT_EQ(got, want);
}

TEST(ChanInput, RecordTooBigIsStoredAndTheArticleRejected) {
    Captured p;
    chan_setinbody(p.ch, 1);
    p.send(std::string(29996, 'j'));
    EXPECT_TRUE(got.empty());
    p.send("ok\r\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "ok\r\n");
    EXPECT_TRUE(chan_isreject(p.ch));
    struct stat st;
    ASSERT_EQ(stat(p.conf.dir.file("junkrecord.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 29996);
}

TEST(ChanInput, OverlongLineIsCutAndTheRestDropped) {
    Captured p;
    p.send(std::string(29950, 'k') + "\r\nnext\r\n");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::string(29900, 'k'));
    EXPECT_EQ(got[1], "next\r\n");
}

TEST(ChanInput, CommandWithBareLfReachesTheDispatcher) {
    Peer p;
    std::string r = p.ask("DATE\n");  // ask adds CR LF: a bare LF line and an empty line
    EXPECT_EQ(r.substr(0, 4), "111 ");
}

TEST(ChanInput, ClosedChannelFreesItsSlot) {
    Peer p;
    EXPECT_FALSE(chan_isfree(p.ch));
    p.ask("QUIT");
    EXPECT_TRUE(chan_isfree(p.ch));
}

TEST(ChanInput, FailedOutgoingOpensKeepNoSlot) {
    // A blocking connect to a closed loopback port fails at once.
    int port = netutil::unused_port();
    Peer p("10.0.0.1:rp:::*\n", "10.0.0.1", "OPEN_BLOCK true\nOPEN_RETRY 0\n");
    int before = chan_nchan();
    for (int i = 0; i < 20; i++) EXPECT_EQ(chan_open(("127.0.0.1:" + std::to_string(port)).c_str()), -1);
    EXPECT_LE(chan_nchan(), before + 1) << "each failed open kept a slot";
    PeerLink next;
    EXPECT_LE(next.ch, before) << "the next connection reuses the failed open's slot";
}

// A callback that, told its channel closed, opens the next connection
// there and then (as the mail gateway moves on to the next mailbox).
int reopen_port, reopened = -1;
int reopen_on_close(int, const char *, int len) {
    if (len >= 0) return 0;
    reopened = chan_open(("127.0.0.1:" + std::to_string(reopen_port)).c_str());
    if (reopened >= 0) chan_setfn(reopened, capture);
    return 0;
}

TEST(ChanInput, ChannelOpenedByACloseCallbackSurvivesThatClose) {
    int lsock = netutil::listen_loopback(&reopen_port);
    Peer p("10.0.0.1:rp:::*\n", "10.0.0.1", "OPEN_BLOCK true\nOPEN_RETRY 0\n");
    reopened = -1;
    chan_setfn(p.ch, reopen_on_close);
    close(p.fd[1]);  // the peer hangs up
    p.fd[1] = -1;
    p.pump();
    EXPECT_TRUE(chan_isfree(p.ch));
    ASSERT_GE(reopened, 0);
    EXPECT_NE(reopened, p.ch) << "the closing slot is not handed out during its close";
    EXPECT_TRUE(chan_isopen(reopened));
    EXPECT_EQ(chan_getstate(reopened), C_FN);
    int peer = accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    chan_write_s(reopened, "USER u\r\n");
    char buf[16] = {};
    pollfd pf{peer, POLLIN, 0};
    ASSERT_GT(poll(&pf, 1, 2000), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(read(peer, buf, sizeof buf))), "USER u\r\n");
    chan_close(reopened);
    nntp_doclose(reopened);
    close(peer);
    close(lsock);
}

}  // namespace
