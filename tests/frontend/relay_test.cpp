// The relay on real sockets of 127.0.0.1: a test client, the front end's
// pair and a stand-in server process that the pair connects to. The server
// side sees the "xvrealip2" line first; its own first greeting never
// reaches the client; the per-address limit refuses the extra connection.
// Each case runs with the main loop relaying and with relay threads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "frontend/fe_procs.h"
#include "frontend/fe_relay.h"
#include "tests/frontend/fe_fixture.h"

using namespace vmulti;

namespace {

int listen_on(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(s, 8) < 0) {
        close(s);
        return -1;
    }
    return s;
}

int port_of(int s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// rcvbuf: a receive buffer to use instead of the system's (0: the system's).
int connect_to(int port, int rcvbuf = 0) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    return s;
}

// Reads what waits on s, running the relay between reads.
std::string drain(int s, int passes = 40) {
    std::string out;
    for (int i = 0; i < passes; i++) {
        nntp_pass(5);
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 5) <= 0) {
            if (!out.empty()) break;
            continue;
        }
        char buf[4096];
        ssize_t n = read(s, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void say(int s, const std::string &text) { ASSERT_EQ(write(s, text.data(), text.size()), ssize_t(text.size())); }

// The set's two listening ports: the master's (base) and slave 1's (base + 1).
// The parameter: relay threads (0: the main loop relays).
struct RelayTest : ::testing::TestWithParam<int> {
    FeConf conf{"SLAVE_N 2\n"};
    int master = -1, slave = -1, base = 0;
    int front = -1;  // where the test's clients connect; the test accepts and hands over
    void SetUp() override {
        for (int tries = 0; tries < 50 && slave < 0; tries++) {
            if (master >= 0) close(master);
            master = listen_on(0);
            base = port_of(master);
            slave = listen_on(base + 1);
        }
        ASSERT_GE(slave, 0);
        FeArgs args;
        args.testing = 1;  // no processes to supervise
        fe_procs_init(args);
        route_set_base(2, base);
        nntp_reset();
        nntp_set_bigsz(0);
        nntp_start_relays(GetParam());
        ASSERT_EQ(nntp_relays(), GetParam());
        front = listen_on(0);
    }
    void TearDown() override {
        nntp_reset();
        close(front);
        close(slave);
        close(master);
    }
    // A client from addr: its socket and the pair made for it.
    int client(const char *addr, int *pair, int rcvbuf = 0) {
        int c = connect_to(port_of(front), rcvbuf);
        int s = accept4(front, nullptr, nullptr, SOCK_CLOEXEC);
        *pair = nntp_newpair(s, addr);
        return c;
    }
    int accept_server() {
        for (int i = 0; i < 100; i++) {
            nntp_pass(5);
            pollfd p{slave, POLLIN, 0};
            if (poll(&p, 1, 5) > 0) return accept4(slave, nullptr, nullptr, SOCK_CLOEXEC);
        }
        return -1;
    }
    // The stand-in server's end of that pair: one accepted before (kept in
    // *others), or accepted now, keeping the others' in *others for later
    // calls and for the caller to close.
    int server_of(int pair, std::vector<int> *others) {
        sockaddr_in mine{};
        socklen_t len = sizeof mine;
        getsockname(pair_server(pair), reinterpret_cast<sockaddr *>(&mine), &len);
        auto is_mine = [&](int s) {
            sockaddr_in peer{};
            socklen_t n = sizeof peer;
            getpeername(s, reinterpret_cast<sockaddr *>(&peer), &n);
            return peer.sin_port == mine.sin_port;
        };
        for (size_t k = 0; k < others->size(); k++) {
            int s = (*others)[k];
            if (!is_mine(s)) continue;
            others->erase(others->begin() + static_cast<long>(k));
            return s;
        }
        for (int s; (s = accept_server()) >= 0;) {
            if (is_mine(s)) return s;
            others->push_back(s);
        }
        return -1;
    }
    // Runs the loop until the pair is closed; false when it stays open.
    bool closes(int pair) {
        for (int i = 0; i < 200 && pair_client(pair) >= 0; i++) nntp_pass(5);
        return pair_client(pair) < 0;
    }
};

TEST_P(RelayTest, TheServerLearnsTheClientAndOnlyItsSecondGreetingIsSeen) {
    int pair = -1;
    int c = client("10.0.0.7", &pair);
    ASSERT_GE(pair, 0);
    int srv = accept_server();
    ASSERT_GE(srv, 0);
    // A reply read in two blocks must not wait on Nagle's rule for the
    // peer's delayed acknowledgement of the first: 40 ms a reply.
    for (int s : {pair_client(pair), pair_server(pair)}) {
        int on = 0;
        socklen_t len = sizeof on;
        getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, &len);
        EXPECT_NE(on, 0) << "relayed sockets send at once";
    }
    say(srv, "200 first greeting\r\n");
    std::string line = drain(srv);
    EXPECT_EQ(line.rfind("xvrealip2 10.0.0.7 127.0.0.1 secretpw42 ", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    say(srv, "200 vopal ready\r\n");
    EXPECT_EQ(drain(c), "200 vopal ready\r\n");
    EXPECT_TRUE(conf.logged("Swallowed initial welcome 200 first greeting"));
    EXPECT_TRUE(conf.logged("tellip 10.0.0.7 127.0.0.1"));
    EXPECT_FALSE(conf.logged("secretpw42")) << "the password never reaches the log";
    say(c, "DATE\r\n");
    EXPECT_EQ(drain(srv), "DATE\r\n");
    say(srv, "111 20260101000000\r\n");
    EXPECT_EQ(drain(c), "111 20260101000000\r\n");
    close(srv);
    drain(c);
    EXPECT_EQ(pair_client(pair), -1) << "the server's end closes the pair";
    close(c);
}

TEST_P(RelayTest, OnlyAFirstGreetingOf200To298IsSwallowed) {
    struct Case {
        const char *first;
        bool passed;
    } cases[] = {{"299 debug greeting\r\n", true}, {"298 odd greeting\r\n", false}, {"201 no posting\r\n", false}};
    for (const Case &k : cases) {
        int pair = -1;
        int c = client("10.0.0.8", &pair);
        int srv = accept_server();
        ASSERT_GE(srv, 0);
        say(srv, k.first);
        drain(srv);
        EXPECT_EQ(drain(c, 10), k.passed ? k.first : "") << k.first;
        close(srv);
        close(c);
        drain(c, 3);
    }
}

TEST_P(RelayTest, PerAddressLimitRefusesTheExtraConnection) {
    conf.load("SLAVE_N 2\nCONCURRENT_LIMIT 2\n");
    int p1, p2, p3, p4;
    int c1 = client("10.0.0.9", &p1);
    int c2 = client("10.0.0.9", &p2);
    int c3 = client("10.0.0.9", &p3);
    EXPECT_GE(p1, 0);
    EXPECT_GE(p2, 0);
    EXPECT_EQ(p3, -1);
    char buf[200] = {};
    ASSERT_GT(read(c3, buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "502 Sorry you have exceeded the limit of 2 connections, Goodbye\r\n");
    EXPECT_TRUE(conf.logged("Rejecting user (10.0.0.9) as he has 3 connections, limit=2\n"));
    int c4 = client("10.0.0.10", &p4);
    EXPECT_GE(p4, 0) << "another address has its own count";
    // The first one's server process hangs up: whichever loop relays the
    // pair closes it, and the count drops.
    std::vector<int> others;
    int srv = server_of(p1, &others);
    ASSERT_GE(srv, 0);
    close(srv);
    ASSERT_TRUE(closes(p1));
    int c5 = client("10.0.0.9", &p3);
    EXPECT_GE(p3, 0) << "after one closes, a new one is accepted";
    for (int s : {c1, c2, c3, c4, c5}) close(s);
    for (int s : others) close(s);
}

TEST_P(RelayTest, AClientThatStopsReadingHoldsTheServerBack) {
    int pair = -1;
    int c = client("10.0.0.11", &pair, 4096);  // small buffers: the relay fills up soon
    int srv = accept_server();
    ASSERT_GE(srv, 0);
    int small = 4096;
    setsockopt(srv, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    say(srv, "200 first\r\n");
    drain(srv);
    say(srv, "200 ready\r\n");
    ASSERT_EQ(drain(c), "200 ready\r\n");
    // Far more than the socket buffers hold: the rest waits in the pair's
    // buffer towards the client, and the server's side is read no further.
    std::string big;
    for (int i = 0; big.size() < 8u << 20; i++) big += "line " + std::to_string(i) + "\r\n";
    fcntl(srv, F_SETFL, O_NONBLOCK);
    size_t sent = 0;
    bool held = false;
    for (int i = 0; i < 2000 && sent < big.size(); i++) {
        ssize_t n = write(srv, big.data() + sent, big.size() - sent);
        if (n > 0) sent += static_cast<size_t>(n);
        nntp_pass(1);
        if (pair_waiting(pair, 0) > 0) held = true;
        if (n <= 0 && held) break;
    }
    EXPECT_TRUE(held) << "the overflow buffer towards the client is in use";
    EXPECT_LE(pair_waiting(pair, 0), 64001);
    EXPECT_LT(sent, big.size()) << "the server was held back";
    // The client reads again: everything arrives, in order.
    int wide = 4 << 20;
    setsockopt(c, SOL_SOCKET, SO_RCVBUF, &wide, sizeof wide);
    std::string got;
    time_t until = time(nullptr) + 10;
    while (got.size() < big.size() && time(nullptr) < until) {
        if (sent < big.size()) {
            ssize_t n = write(srv, big.data() + sent, big.size() - sent);
            if (n > 0) sent += static_cast<size_t>(n);
        }
        nntp_pass(0);
        char buf[65536];
        ssize_t n = recv(c, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big) << "no byte lost or reordered";
    close(srv);
    close(c);
}

// CPU seconds this process has used.
double cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs the relay for about 300 ms of waits; the share of that time it spent
// on the CPU (near 1 when it spins).
double busy_share() {
    auto start = std::chrono::steady_clock::now();
    double cpu0 = cpu_now();
    for (int i = 0; i < 15; i++) nntp_pass(20);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return (cpu_now() - cpu0) / wall;
}

// Writes from s until the socket (and the relay behind it) takes no more:
// the bytes written.
std::string fill(int s, int pair, int toward_server) {
    std::string sent;
    fcntl(s, F_SETFL, O_NONBLOCK);
    std::string chunk(16384, 'x');
    for (int i = 0; i < 4000; i++) {
        for (size_t k = 0; k < chunk.size(); k++) chunk[k] = static_cast<char>('a' + (sent.size() + k) % 26);
        ssize_t n = write(s, chunk.data(), chunk.size());
        if (n > 0) sent.append(chunk, 0, static_cast<size_t>(n));
        nntp_pass(1);
        if (n <= 0 && pair_waiting(pair, toward_server) > 0) break;
    }
    return sent;
}

// One side hangs up while the other, which has stopped reading, still has
// data waiting towards it: the relay waits quietly (it does not spin on the
// hang-up), and the data still reaches the slow side once it reads again,
// unless the side that went away reset its connection.
TEST_P(RelayTest, AHangUpWhileTheOtherSideIsStalledDoesNotSpin) {
    struct Case {
        const char *why;
        bool server_leaves;  // else the client leaves and the server is stalled
        bool reset;          // leaves with a reset instead of an orderly close
    } cases[] = {
        {"server closes, client stalled", true, false},
        {"server resets, client stalled", true, true},
        {"client closes, server stalled", false, false},
    };
    for (const Case &k : cases) {
        int pair = -1;
        int c = client("10.0.0.12", &pair);
        int srv = accept_server();
        ASSERT_GE(srv, 0) << k.why;
        say(srv, "200 first\r\n");
        drain(srv);
        say(srv, "200 ready\r\n");
        ASSERT_EQ(drain(c), "200 ready\r\n") << k.why;
        int leaver = k.server_leaves ? srv : c, stalled = k.server_leaves ? c : srv;
        // A small send buffer: what the side that leaves has written is then
        // held by the relay, not by its own unsent queue.
        int small = 4096;
        setsockopt(leaver, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        std::string sent = fill(leaver, pair, k.server_leaves ? 0 : 1);
        ASSERT_GT(pair_waiting(pair, k.server_leaves ? 0 : 1), 0) << k.why;
        if (k.reset) {
            linger l{1, 0};
            setsockopt(leaver, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(leaver);
        EXPECT_LT(busy_share(), 0.5) << k.why << ": the relay spins";
        if (!k.reset) {
            std::string got;
            bool eof = false;
            time_t until = time(nullptr) + 10;
            while (!eof && time(nullptr) < until) {
                nntp_pass(0);
                char buf[65536];
                ssize_t n = recv(stalled, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) got.append(buf, static_cast<size_t>(n));
                eof = n == 0;
            }
            EXPECT_TRUE(got == sent) << k.why << ": got " << got.size() << " of " << sent.size();
            EXPECT_TRUE(eof) << k.why << ": the pair closes once the data is through";
        }
        EXPECT_EQ(pair_client(pair), -1) << k.why;
        close(stalled);
    }
}

// Pairs go to the loop with the fewest, each relays its own bytes while the
// others do, and when the relay threads stop their pairs go on in the main
// loop.
TEST_P(RelayTest, PairsSpreadOverTheLoopsAndKeepTheirOwnBytes) {
    constexpr int kPairs = 4;
    int cs[kPairs], pairs[kPairs];
    std::vector<int> others, srvs(kPairs, -1);
    for (int i = 0; i < kPairs; i++) cs[i] = client(("10.0.1." + std::to_string(i + 1)).c_str(), &pairs[i]);
    for (int i = 0; i < kPairs; i++) {
        ASSERT_GE(pairs[i], 0);
        int want = GetParam() ? 1 + i % GetParam() : 0;
        EXPECT_EQ(pair_loop(pairs[i]), want) << "pair " << i;
    }
    for (int i = 0; i < kPairs; i++) {
        srvs[i] = server_of(pairs[i], &others);
        ASSERT_GE(srvs[i], 0);
        say(srvs[i], "200 first\r\n");
        EXPECT_EQ(drain(srvs[i]).rfind("xvrealip2 10.0.1." + std::to_string(i + 1) + " ", 0), 0u);
        say(srvs[i], "200 ready " + std::to_string(i) + "\r\n");
        EXPECT_EQ(drain(cs[i]), "200 ready " + std::to_string(i) + "\r\n");
    }
    for (int round = 0; round < 2; round++) {
        if (round == 1) nntp_stop_relays();
        for (int i = 0; i < kPairs; i++) say(cs[i], "DATE " + std::to_string(i) + "\r\n");
        for (int i = 0; i < kPairs; i++) EXPECT_EQ(drain(srvs[i]), "DATE " + std::to_string(i) + "\r\n");
        for (int i = 0; i < kPairs; i++) say(srvs[i], "111 " + std::to_string(i) + "\r\n");
        for (int i = 0; i < kPairs; i++) EXPECT_EQ(drain(cs[i]), "111 " + std::to_string(i) + "\r\n");
    }
    for (int i = 0; i < kPairs; i++) EXPECT_EQ(pair_loop(pairs[i]), 0) << "back in the main loop";
    for (int i = 0; i < kPairs; i++) {
        close(cs[i]);
        close(srvs[i]);
    }
    for (int s : others) close(s);
}

INSTANTIATE_TEST_SUITE_P(Loops, RelayTest, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return i.param ? "relay_threads" : "main_loop";
                         });

TEST(FeRelay, BlockSizeFromOutSize) {
    const int cases[][2] = {{5, 64000}, {0, 64000}, {100000, 64000}, {4096, 4096}};
    for (const auto &c : cases) {
        nntp_set_bigsz(c[0]);
        EXPECT_EQ(nntp_bigsz(), c[1]) << c[0];
    }
}

}  // namespace
