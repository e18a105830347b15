// Tests of the feeder support library's network half: channels, sockets
// and the select loop, over socketpairs and loopback sockets.

#include "vfeed/chan.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/net_util.h"
#include "tests/vfeed/feed_env.h"
#include "vfeed/tcplib.h"

using namespace vfeed;

using feedtest::FeedEnv;

namespace {

// Drives the channel and socket functions through real descriptors: socketpairs for reading,
// buffering and the select loop, loopback sockets for opening. Most tests put one end in a
// channel, write into the other, call one function or one pass of tcp_waitchans and look at the
// result. The callbacks are plain function pointers that cannot capture, so they report through
// these counters. The counters outlive a test, so one that checks a counter sets it to zero first.
int idle_runs, exit_runs, reads, writes;
void count_idle() { idle_runs++; }
void count_exit() { exit_runs++; }

// Replaces the registration made by the FeedEnv constructor, which passes no callbacks, so it has
// to be called after the environment is built.
void program(int kind) { lib_program(LibProgram{kind, count_idle, count_exit, nullptr, 0}); }

// A channel on one end of a socketpair; the other end in *peer.
FCHAN *paired(int *peer) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    // Without this a read with nothing waiting would hang the test instead of returning.
    tcp_setblockraw(sv[0], 0);
    FCHAN *c = chan_new();
    // The descriptor is placed in the channel directly, bypassing chan_open; from here on
    // chan_close closes it, while the peer end stays the caller's to close.
    c->sk = (int16_t)sv[0];
    *peer = sv[1];
    return c;
}

// Finds the port the kernel picked for a socket bound to port 0, turned from network to host byte
// order.
int bound_port(int sk) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(sk, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

}  // namespace

TEST(VfTcp, ReadTellsWouldBlockFromEndOfStream) {
    FeedEnv env;
    int peer;
    FCHAN *c = paired(&peer);
    // One byte larger than the 15 asked for below, because a NUL is stored behind the bytes read.
    char buf[16];
    EXPECT_EQ(tcp_read(c->sk, buf, 15), 0) << "nothing waiting";
    write(peer, "abc", 3);
    EXPECT_EQ(tcp_read(c->sk, buf, 15), 3);
    EXPECT_STREQ(buf, "abc") << "the bytes are NUL-terminated";
    close(peer);
    // End of stream gives -1 where an empty socket gave 0; a caller that mixed them up would
    // either drop a quiet peer or keep a dead one.
    EXPECT_EQ(chan_read(c, buf, 15), -1);
    EXPECT_FALSE(chan_isopen(c)) << "end of stream closes the channel";
    EXPECT_EQ(chan_write(c, "x", 1), -1);
}

TEST(VfTcp, ReadlnBoundsTheLine) {
    FeedEnv env;
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    // With an 11-byte buffer the first line keeps 10 of its 40 letters plus the NUL. The other 30
    // and the line end must be discarded, or the next call would return them as a line.
    std::string text = std::string(40, 'a') + "\r\n\nlast\n";
    write(sv[1], text.data(), text.size());
    // Bytes already written can still be read after the close, and the last call then meets end of
    // stream rather than waiting for more.
    close(sv[1]);
    char buf[11];
    ASSERT_EQ(tcp_readln(sv[0], buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "aaaaaaaaaa") << "kept up to the buffer, the rest of the line dropped";
    ASSERT_EQ(tcp_readln(sv[0], buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "") << "a line of the line feed alone";
    ASSERT_EQ(tcp_readln(sv[0], buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "last");
    EXPECT_EQ(tcp_readln(sv[0], buf, sizeof buf), 0);
    close(sv[0]);
}

TEST(VfTcp, OpenTakesThePortFromTheDestination) {
    FeedEnv env;
    int port;
    int ls = netutil::listen_loopback(&port);
    FCHAN *c = chan_new();
    std::string to = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(chan_open(c, to.c_str(), ""), 1);
    pollfd p{ls, POLLIN, 0};
    // A finished connection makes the listening socket readable even before it is accepted, so
    // poll is enough to show that it arrived.
    EXPECT_EQ(poll(&p, 1, 5000), 1) << "the connection reaches the named port";
    EXPECT_EQ(fcntl(c->sk, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    getsockopt(c->sk, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_EQ(nodelay, 1) << "offers and end lines must not wait for the peer's acknowledgement";
    chan_close(c);
    close(ls);
    // The result is left unchecked because it depends on whether this machine listens on port 119;
    // the log line shows the default port either way.
    chan_open(c, "127.0.0.1", "");
    EXPECT_NE(env.log().find("(127.0.0.1) port (119)"), std::string::npos) << env.log();
    chan_close(c);
    // The top-level domain .invalid is reserved and never resolves, so the failure does not depend
    // on the network.
    EXPECT_EQ(chan_open(c, "no.such.host.invalid", ""), 0);
    EXPECT_NE(env.log().find("Open failed to (no.such.host.invalid)"), std::string::npos);
}

TEST(VfTcp, UdpSocketsBoundAndConnected) {
    FeedEnv env("", LIB_VUDP);
    // Port 0 lets the kernel choose a free one, and the empty remote name leaves the socket
    // unconnected, which is why getpeername must fail.
    int rx = tcp_create_udp("127.0.0.1", 0, "", 0);
    ASSERT_GE(rx, 0);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    EXPECT_NE(getpeername(rx, reinterpret_cast<sockaddr *>(&peer), &len), 0)
        << "no remote name: a receiving socket";
    int port = bound_port(rx);
    EXPECT_GT(port, 0);

    // Switches the running program to vfeed, since the check for numeric addresses at the end
    // applies to that kind.
    lib_program(LibProgram{LIB_VFEED, nullptr, nullptr, nullptr, 0});
    FCHAN *c = chan_new();
    ASSERT_EQ(chan_open_udp(c, ("127.0.0.1:" + std::to_string(port)).c_str(), "127.0.0.1"), 1);
    EXPECT_EQ(chan_write(c, "datagram", 8), 8);
    char buf[32];
    EXPECT_EQ(recv(rx, buf, sizeof buf, 0), 8);
    EXPECT_EQ(tcp_create_udp("127.0.0.1", 0, "not-a-number", 9), -1)
        << "vfeed takes numeric addresses";
    close(rx);
}

TEST(VfChan, GrowsByDoublingPlusAThousand) {
    FeedEnv env("", LIB_VUDP);
    int peer;
    FCHAN *c = paired(&peer);
    write(peer, "x", 1);
    ASSERT_EQ(chan_readin(c), 1);
    EXPECT_EQ(c->insz, 4000);
    // Each size is twice the last plus 1000: 4000 gives 9000, then 19000, then 39000.
    const int want[] = {9000, 19000, 39000};
    for (int w : want) {
        ASSERT_EQ(chan_growin(c), 1);
        EXPECT_EQ(c->insz, w);
    }
    // Only the recorded size is changed and no such buffer exists, so the refusal has to come
    // before any memory is touched.
    c->insz = 10000001;
    EXPECT_EQ(chan_growin(c), 0) << "a buffer past 10000000 bytes is never grown";
    close(peer);
}

TEST(VfChan, LinesAreHandedOutWithoutTheirEnds) {
    FeedEnv env("", LIB_VUDP);
    int peer;
    FCHAN *c = paired(&peer);
    const char text[] = "238 <a@b>\r\n239 <c@d>\nstop here\r\nkept\r\npart";
    write(peer, text, sizeof text - 1);
    ASSERT_EQ(chan_readin(c), 1);
    // Static so that the lambda can reach it without a capture, which would keep it from
    // converting to a function pointer. It is cleared below because it survives a repeated run.
    static std::string seen;
    seen.clear();
    // Returning 0 stops the handing out, but the line it was returned for counts as handled: "stop
    // here" is gone from the buffer afterwards. The ten bytes left are "kept", its CR LF and the
    // unfinished "part".
    chan_lines(c, [](FCHAN *, char *line) {
        seen += std::string("[") + line + "]";
        return strcmp(line, "stop here") != 0 ? 1 : 0;
    });
    EXPECT_EQ(seen, "[238 <a@b>][239 <c@d>][stop here]");
    EXPECT_STREQ(c->in, "kept\r\npart") << "what was not handled stays at the front";
    EXPECT_EQ(c->inat, 10);
    close(peer);
}

TEST(VfLoop, NoOpenChannelSleepsThenIdles) {
    FeedEnv env;
    program(LIB_VFEED);
    idle_runs = 0;
    EXPECT_EQ(tcp_waitchans(chan_getlist()), 0);
    EXPECT_EQ(idle_runs, 1);
}

TEST(VfLoop, ClosedInItsReadCallbackGetsNoWrite) {
    struct Case {
        int kind;
        int want_idle;
    };
    for (Case k : {Case{LIB_VFEED, 0}, Case{LIB_VUDP, 1}}) {
        FeedEnv env("", k.kind);
        program(k.kind);
        int peer;
        FCHAN *c = paired(&peer);
        // With sending on, the socket is readable and writable in the same pass, so only the close
        // made in the read callback can keep the write callback from running.
        chan_setsending(c, 1);
        reads = writes = idle_runs = 0;
        chan_setread(
            c, [](FCHAN *ch, void *) { reads++, chan_close(ch); }, nullptr);
        chan_setwrite(
            c, [](FCHAN *, void *) { writes++; }, nullptr);
        write(peer, "x", 1);
        int r = tcp_waitchans(chan_getlist());
        EXPECT_EQ(reads, 1);
        EXPECT_EQ(writes, 0);
        EXPECT_EQ(r, k.kind == LIB_VFEED ? 1 : 0) << "vfeed tells activity, vudp never";
        EXPECT_EQ(idle_runs, k.want_idle) << "vudp ends every pass with its idle work";
        close(peer);
        // Released and already closed, the channel is freed by chan_idle, so the next case does
        // not find it in the list.
        chan_release(c);
        chan_idle();
    }
}

TEST(VfLoop, WritableOnlyWhileSending) {
    FeedEnv env;
    program(LIB_VFEED);
    int peer;
    FCHAN *c = paired(&peer);
    writes = 0;
    chan_setwrite(
        c, [](FCHAN *, void *) { writes++; }, nullptr);
    tcp_nextwait(1);
    tcp_waitchans(chan_getlist());
    // The socket had room all along; the sending flag alone decides whether the write callback
    // runs.
    EXPECT_EQ(writes, 0);
    chan_setsending(c, 1);
    tcp_waitchans(chan_getlist());
    EXPECT_EQ(writes, 1);
    close(peer);
}

TEST(VfLoop, BadSocketEndsTheProgram) {
    FeedEnv env;
    program(LIB_VFEED);
    FCHAN *c = chan_new();
    // Duplicating and closing at once yields a number that is in range but no longer open.
    int fd = dup(0);
    close(fd);
    c->sk = (int16_t)fd;
    exit_runs = 0;
    tcp_waitchans(chan_getlist());
    // count_exit only counts and returns, so the test survives the loop's call to end the program.
    EXPECT_EQ(exit_runs, 1);
    EXPECT_NE(env.log().find("Bad socket found " + std::to_string(fd)), std::string::npos);
    // Keeps later cleanup from closing this number, which by then may belong to another open file.
    c->sk = -1;
}

TEST(VfChan, OnlyClosedAndReleasedChannelsAreFreed) {
    FeedEnv env;
    int peer;
    FCHAN *open_one = paired(&peer);
    // Three states are set up: released but still open, closed but not released, and both. Only
    // the last may be freed, which leaves two in the list.
    chan_release(open_one);
    FCHAN *closed_kept = chan_new();
    FCHAN *gone = chan_new();
    chan_release(gone);
    chan_idle();
    int n = 0;
    for (FCHAN *c = chan_getlist(); c; c = c->next) {
        EXPECT_NE(c, gone);
        n++;
    }
    EXPECT_EQ(n, 2);
    EXPECT_EQ(chan_getlist(), closed_kept) << "the newest channel comes first";
    chan_exit();
    EXPECT_EQ(chan_getlist(), closed_kept) << "vfeed's exit closes, frees only the released";
    close(peer);
}
