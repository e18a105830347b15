// Tests of vudp's gathering of article packets and its offer to a news
// server played by the test over a socketpair.

#include "vudp/io.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/vfeed/feed_env.h"
#include "vfeed/chan.h"
#include "vfeed/tcplib.h"
#include "vfeed/udpout.h"
#include "vudp/vudp.h"

using namespace vfeed;

using feedtest::FeedEnv;

namespace {

// Three header bytes, then the text: the first is 0, the next two hold the length, low byte first.
// 8000 becomes 64 and 31, as 31 * 256 + 64 = 8000. A stated length of 0 or more replaces the true
// one, to build packets that contradict themselves.
std::string small_packet(const std::string &text, int stated = -1) {
    std::string p(3, '\0');
    int len = stated < 0 ? (int)text.size() : stated;
    p[1] = (char)(len % 256);
    p[2] = (char)(len / 256);
    return p + text;
}

// A 21-byte header: the type, the data length low byte first, 16 key bytes at 3 to 18, then the
// part number and the count, one byte each. Parts with the same key belong to one article, so
// tests with several articles must give each its own.
std::string large_packet(const std::string &data, int part, int npart, char key = 'k') {
    std::string p(21, '\0');
    p[0] = UDP_LARGE;
    p[1] = (char)(data.size() % 256);
    p[2] = (char)(data.size() / 256);
    for (int i = 3; i < 19; i++) p[i] = key;
    p[19] = (char)part;
    p[20] = (char)npart;
    return p + data;
}

// Goes straight to part_add without a socket; VudpEnv's datagram() takes the way through
// io_udp_read instead.
void add(const std::string &packet) {
    part_add(reinterpret_cast<const unsigned char *>(packet.data()), (int)packet.size());
}

// vudp with its two channels; the server link is a socketpair whose other
// end the test holds.
struct VudpEnv : FeedEnv {
    int server = -1;
    explicit VudpEnv(int maxparts = 512) : FeedEnv("", LIB_VUDP) {
        // The options must be set before vudp_load, which starts up with them. Then the server
        // channel is given one end of the socketpair and the real read and write handlers, and
        // news_setopened marks the link as open without any connection being made.
        VudpOpts &o = vudp_opts();
        o.listen = "127.0.0.1";
        o.maxparts = maxparts;
        vudp_load();
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        tcp_setblockraw(sv[0], 0);
        tcp_setblockraw(sv[1], 0);
        FCHAN *c = vudp_server();
        c->sk = (int16_t)sv[0];
        chan_setread(c, io_nntp_read, nullptr);
        chan_setwrite(c, io_nntp_write, nullptr);
        news_setopened();
        server = sv[1];
    }
    ~VudpEnv() {
        io_exit();
        if (server >= 0) close(server);
    }
    void say(const std::string &line) {
        // No event loop runs in these tests, so the read handler is called by hand. The line is
        // already in the socket by then, and its effects are in place when say returns.
        std::string l = line + "\r\n";
        ::send(server, l.data(), l.size(), MSG_NOSIGNAL);
        io_nntp_read(vudp_server(), nullptr);
    }
    // The packet as a datagram on vudp's UDP socket, and its read.
    void datagram(const std::string &packet) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        // The test does not choose the port, so it asks the receiving socket for its address. Over
        // loopback the datagram is queued by the time sendto returns, and the direct call of the
        // handler finds it.
        getsockname(vudp_udp()->sk, reinterpret_cast<sockaddr *>(&a), &len);
        int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sendto(tx, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
        close(tx);
        io_udp_read(vudp_udp(), nullptr);
    }
    std::string heard() {
        // Writes out what is still pending, at most 20 times so that a stuck channel cannot loop
        // forever. The reads do not wait, so "" means nothing was sent. Calling this also discards
        // earlier output, and several tests use it just for that.
        for (int i = 0; i < 20 && vudp_server()->sending && chan_isopen(vudp_server()); i++)
            io_nntp_write(vudp_server(), nullptr);
        std::string got;
        char buf[65536];
        for (ssize_t n; (n = recv(server, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            got.append(buf, (size_t)n);
        return got;
    }
};

// The same article as it arrives, with bare line feeds, and as the server must get it, with CRLF.
const char kArticle[] = "Path: x\nMessage-ID: <one@t>\nSubject: s\n\nbody\n";
const char kWire[] = "Path: x\r\nMessage-ID: <one@t>\r\nSubject: s\r\n\r\nbody\r\n";

}  // namespace

TEST(VudpParts, RefusesMalformedPackets) {
    VudpEnv env;
    struct Case {
        const char *why;
        std::string packet;
        const char *log;
    };
    const Case kCases[] = {
        {"whole article of 8000 bytes", small_packet(std::string(8000, 'a')), nullptr},
        {"stated length beyond the data", small_packet(std::string(50, 'a'), 100),
         "Invalid partial packet recieved 100/53"},
        {"stated length above 8000", small_packet("a", 8001), "Invalid small packet lenth 8001"},
        {"empty datagram", "", "Invalid partial packet recieved 0/0"},
        {"part header cut short", large_packet("abc", 1, 2).substr(0, 15),
         "Invalid large partial packet recieved"},
        {"part 0", large_packet("abc", 0, 2), "Invalid part number 0/2"},
        {"part beyond its count", large_packet("abc", 3, 2), "Invalid part number 3/2"},
    };
    for (const Case &c : kCases) {
        long long before = io_counts().totparts;
        add(c.packet);
        // A null log marks the accepted case: 8000 bytes is the largest size allowed, and the part
        // must be counted. The refused ones must leave totparts alone. Each has a log text of its
        // own, so an earlier line cannot satisfy a later case.
        if (!c.log) {
            EXPECT_EQ(io_counts().totparts, before + 1) << c.why;
            continue;
        }
        EXPECT_EQ(io_counts().totparts, before) << c.why;
        EXPECT_NE(env.log().find(c.log), std::string::npos) << c.why << env.log();
    }
}

TEST(VudpParts, GathersPartsInAnyOrderAndOffersOnce) {
    VudpEnv env;
    std::string text = kArticle;
    // The cuts: 0 to 27 are the Path and Message-ID lines (8 + 20 characters), 28 to 37 are
    // "Subject: s", and from 38 on come its line feed, the empty line and the body. They arrive as
    // 3, 1, 1 again, 2, so the article is complete only at the last.
    add(large_packet(text.substr(38), 3, 3));
    add(large_packet(text.substr(0, 28), 1, 3));
    add(large_packet(text.substr(0, 28), 1, 3));
    EXPECT_EQ(io_counts().npdup, 1);
    EXPECT_EQ(msg_list()->state, M_NOTREADY);
    add(large_packet(text.substr(28, 10), 2, 3));
    Msg *m = msg_list();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->state, M_CHECK);
    EXPECT_STREQ(m->mid, "<one@t>");
    EXPECT_EQ(m->plist->part, 3) << "highest part first";
    // Complete but not offered, because the server has not sent its greeting yet; the 200 below
    // releases the CHECK.
    EXPECT_EQ(env.heard(), "");
    env.say("200 server ready");
    EXPECT_EQ(env.heard(), "CHECK <one@t>\r\n") << "one offer for the article";
    add(large_packet(text.substr(0, 28), 1, 3));
    EXPECT_EQ(env.heard(), "") << "a late duplicate offers nothing";
}

TEST(VudpParts, ArticleWithoutAGoodMessageIdIsNeverOffered) {
    struct Case {
        const char *why, *head;
        bool part1_last;
    };
    const Case kCases[] = {
        {"no Message-ID", "Path: x\nSubject: s\n\n", false},
        {"blank inside", "Message-ID: <a b@t>\n\n", false},
        {"no angle brackets", "Message-ID: a@t\n\n", true},
    };
    for (const Case &c : kCases) {
        VudpEnv env;
        env.say("200 ready");
        std::string one = c.head, two = "body\n";
        // With the header part last, the Message-ID is first seen when the article is already
        // complete, a different moment from the other cases.
        if (c.part1_last) {
            add(large_packet(two, 2, 2));
            add(large_packet(one, 1, 2));
        } else {
            add(large_packet(one, 1, 2));
            add(large_packet(two, 2, 2));
        }
        EXPECT_EQ(env.heard(), "") << c.why;
        Msg *m = msg_list();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->state, M_NOTREADY) << c.why;
        // Moves the stored time back 121 seconds, so that io_age sees an old message without the
        // test having to wait.
        m->age -= 121;
        long long bad = io_counts().nbad;
        io_age();
        EXPECT_EQ(msg_list(), nullptr) << c.why << ": removed when it ages";
        EXPECT_EQ(io_counts().nbad, bad + 1);
    }
}

// The whole exchange: CHECK, 238 for "send it", TAKETHIS with the article and its closing dot, 239
// for "taken". After that both the message and its part must be gone.
TEST(VudpOffer, CheckTakethisAndAnswers) {
    VudpEnv env;
    env.say("200 ready");
    add(small_packet(kArticle));
    EXPECT_EQ(env.heard(), "CHECK <one@t>\r\n");
    env.say("238 <one@t>");
    EXPECT_EQ(env.heard(), std::string("TAKETHIS <one@t>\r\n") + kWire + ".\r\n");
    env.say("239 <one@t>");
    EXPECT_EQ(io_counts().nok, 1);
    EXPECT_EQ(msg_list(), nullptr);
    EXPECT_EQ(io_counts().totparts, 0);
    std::string next = std::string(kArticle);
    next.replace(next.find("<one@t>"), 7, "<two@t>");
    add(small_packet(next));
    env.heard();
    // In NNTP streaming 431 means "try again later", but here the article is not kept for another
    // try.
    env.say("431 <two@t>");
    EXPECT_EQ(io_counts().nfail, 1);
    EXPECT_EQ(msg_list(), nullptr) << "a 431 drops the article for good";
    EXPECT_NE(env.log().find("Dropping complete message <two@t>"), std::string::npos);
}

TEST(VudpOffer, AnswersForUnknownArticles) {
    VudpEnv env;
    env.say("200 ready");
    env.say("239 <nobody@t>");
    EXPECT_TRUE(chan_isopen(vudp_server())) << "a stray acceptance is only logged";
    EXPECT_NE(env.log().find("Couldn't find mid (<nobody@t>) 239 <nobody@t>"), std::string::npos);
    env.say("500 what is this");
    EXPECT_FALSE(chan_isopen(vudp_server()));
    EXPECT_EQ(io_link_state(), C_CLOSED);
}

TEST(VudpOffer, UnhappyServerGreetingClosesTheLink) {
    VudpEnv env;
    env.say("502 not for you");
    EXPECT_FALSE(chan_isopen(vudp_server()));
    EXPECT_NE(env.log().find("News server not happy (502 not for you)"), std::string::npos);
}

TEST(VudpOffer, TextIsStuffedAcrossParts) {
    struct Case {
        const char *why;
        std::string p1, p2, want;
    };
    // A line starting with a dot gets a second one, so the sender has to remember across parts
    // whether it is at a line start: ".dot" after a line feed is doubled, ".c" after "ab" is not.
    // In the last case a CRLF is added, or the closing dot would stick to "end".
    const Case kCases[] = {
        {"a part ending a line: the next one starts a line", "Message-ID: <s@t>\n\n", ".dot\n",
         "Message-ID: <s@t>\r\n\r\n..dot\r\n.\r\n"},
        {"a part ending inside a line", "Message-ID: <s@t>\n\nab", ".c\n",
         "Message-ID: <s@t>\r\n\r\nab.c\r\n.\r\n"},
        {"an article not ending in a line feed", "Message-ID: <s@t>\n\n", "end",
         "Message-ID: <s@t>\r\n\r\nend\r\n.\r\n"},
    };
    for (const Case &c : kCases) {
        VudpEnv env;
        env.say("200 ready");
        add(large_packet(c.p1, 1, 2));
        add(large_packet(c.p2, 2, 2));
        env.heard();
        env.say("238 <s@t>");
        EXPECT_EQ(env.heard(), "TAKETHIS <s@t>\r\n" + c.want) << c.why;
    }
}

TEST(VudpOffer, TrimmingSparesTheArticleBeingSent) {
    // With a limit of 1 part, the second article's first part makes two, and the older message has
    // to go.
    VudpEnv env(1);
    env.say("200 ready");
    env.datagram(large_packet("Message-ID: <old@t>\n\n", 1, 2, 'a'));
    env.datagram(large_packet("Message-ID: <new@t>\n\n", 1, 2, 'b'));
    ASSERT_EQ(msg_list()->next, nullptr) << "the older message was trimmed";
    EXPECT_STREQ(msg_list()->mid, "<new@t>");
    EXPECT_EQ(io_counts().ntrim, 1);
    // A message being sent is never trimmed.
    env.datagram(large_packet("body\n", 2, 2, 'b'));
    env.heard();
    env.say("238 <new@t>");
    // Set by hand to hold the article in the middle of its sending. The third article then brings
    // the parts over the limit again, yet ntrim must stay at 1.
    msg_list()->state = M_SENDING;
    env.datagram(large_packet("Message-ID: <third@t>\n\n", 1, 2, 'c'));
    EXPECT_NE(msg_find("<new@t>"), nullptr);
    EXPECT_EQ(io_counts().ntrim, 1);
}

TEST(VudpStatus, StatusLine) {
    VudpEnv env;
    add(small_packet(kArticle));
    // States 10 bytes but carries 1, so it is refused and the counts below stay at one part and
    // one message.
    add(small_packet("x", 10));
    EXPECT_STREQ(
        io_status(),
        "nok=0, nbad=0, pdup=0, ncrc=0, ntrim=0, nfail=0, ndup=0, nrej=0, totparts=1 s=1\n");
    // Reading this line also starts a new minute, so the first result is copied before the second
    // call, which must show zeros.
    std::string two = io_status2();
    EXPECT_EQ(two.find("Last minute: ngood=1 nin=1 "), 0u) << two;
    EXPECT_EQ(std::string(io_status2()).find("Last minute: ngood=0 nin=0 "), 0u) << "reset";
}
