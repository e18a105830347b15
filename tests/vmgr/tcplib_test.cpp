// Tests of the manager's TCP layer: line reads with their cut and their
// end, the stalled peer of a blocking socket, and the masked secret.
#include "vmgr/tcplib.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>

using namespace vmgr;

namespace {

// Two connected stream sockets: a plays the peer and b goes to the code under test. The destructor
// closes both ends, so a test that closes one itself must set it to -1.
struct Pair {
    int a = -1, b = -1;
    Pair() {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        a = sv[0];
        b = sv[1];
    }
    ~Pair() {
        close(a);
        close(b);
    }
    void put(const std::string &s) const {
        EXPECT_EQ(write(a, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
};

TEST(TcpLib, LinesLoseTheirEndsAndLongOnesAreCut) {
    Pair p;
    p.put("one\r\ntwo\nabcdefghij\nlast");
    // "last" has no line end; with the sending side shut, its read meets the end of the connection
    // instead of waiting.
    shutdown(p.a, SHUT_WR);
    char buf[8];
    ASSERT_EQ(tcp_readln(p.b, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "one");
    ASSERT_EQ(tcp_readln(p.b, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "two");
    ASSERT_EQ(tcp_readln(p.b, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "abcdef") << "max-2 characters; the last two bytes read are lost";
    ASSERT_EQ(tcp_readln(p.b, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "ij") << "the rest comes as the next line";
    EXPECT_EQ(tcp_readln(p.b, buf, sizeof buf), 0) << "a line cut by the end of the connection";
}

TEST(TcpLib, StalledPeerOfABlockingSocketEndsTheRead) {
    Pair p;
    // 0.2 seconds per receive. The 3-second bound below leaves room for a slow machine but fails
    // if the read starts over after each timeout.
    timeval tv{0, 200000};
    setsockopt(p.b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    p.put("no line end");
    char buf[100];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tcp_readln(p.b, buf, sizeof buf), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST(TcpLib, WritesAreWholeAndTheSecretIsMaskedInTheLog) {
    Pair p;
    tcp_secret("hush");
    ASSERT_EQ(tcp_printf(p.b, "fcmd %s status\r\n", "hush"), 1);
    char buf[100] = "";
    ASSERT_GT(read(p.a, buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "fcmd hush status\r\n") << "masked only in the log";
    close(p.a);
    // Keeps the destructor from closing this number again, when it might already belong to another
    // descriptor.
    p.a = -1;
    EXPECT_EQ(tcp_printf(p.b, "more\r\n"), 0) << "a closed peer is a failed write";
}

}  // namespace
