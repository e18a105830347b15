// End-to-end tests of the network layer: the test server program (netprog)
// runs on a listening socket this test binds on 127.0.0.1 and hands over with
// "-p", and clients talk to it over loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/net_util.h"
#include "tests/testutil.h"

namespace {

using namespace netutil;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The test server, started on its own listening socket and stopped at scope end.
struct NetProg {
    testutil::TempDir dir;
    pid_t pid = -1;
    int port = 0;

    explicit NetProg(const std::vector<std::string> &settings = {},
                     const std::vector<std::string> &args = {}) {
        std::string conf = "MYNAME netprog.example\nLOGDIR " + dir.path + "\nWORKAREA " + dir.path +
                           "\nNODNS true\n";
        for (const std::string &s : settings) conf += s + "\n";
        testutil::write_file(dir.file("vopal.conf"), conf);
        int ls = listen_loopback(&port, 0);  // inherited by the server
        std::string conf_path = dir.file("vopal.conf"), fd = std::to_string(ls);
        std::vector<std::string> argv_s = {"netprog", "-config", conf_path, "-p", fd};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::string err = dir.file("netprog.err");
        pid = fork();
        if (pid == 0) {
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(e, 1);
            dup2(e, 2);
            std::vector<char *> argv;
            for (std::string &s : argv_s) argv.push_back(s.data());
            argv.push_back(nullptr);
            execv(VOPAL_NETPROG, argv.data());
            _exit(127);
        }
        close(ls);
    }
    ~NetProg() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    bool alive() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    long rss_kb() {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
        return -1;
    }
};

std::string ask(int fd, const std::string &line) {
    send_all(fd, line + "\r\n");
    return read_line(fd);
}

// A client that has read its greeting.
int greeted(NetProg &p) {
    int c = -1;
    for (int i = 0; i < 100 && c < 0; i++) {
        c = connect_to(p.port);
        if (c < 0) usleep(20000);
    }
    if (c >= 0 && read_line(c).rfind("200 ", 0) != 0) {
        close(c);
        return -1;
    }
    return c;
}

// The "open=" figure of the server's STAT line.
int open_channels(int ctl) {
    std::string s = ask(ctl, "STAT");
    size_t at = s.find("open=");
    return at == std::string::npos ? -1 : atoi(s.c_str() + at + 5);
}

long long received_by(int ctl, int ch) {
    std::string s = ask(ctl, "COUNT " + std::to_string(ch));
    return atoll(s.c_str() + 4);
}

const char *kGreeting = "200 netprog.example VOPAL Version  5.6f3,, S0, posting OK \r\n";

TEST(NetE2E, GreetingIsByteExact) {
    NetProg p;
    int c = -1;
    for (int i = 0; i < 100 && c < 0; i++, usleep(20000)) c = connect_to(p.port);
    ASSERT_GE(c, 0);
    EXPECT_EQ(read_line(c), kGreeting);
    EXPECT_EQ(ask(c, "ECHO hello there"), "200 hello there\r\n");
    EXPECT_EQ(ask(c, "QUIT"), "205 bye\r\n");
    EXPECT_TRUE(at_eof(c));
}

TEST(NetE2E, RefusalLinesAreByteExact) {
    {
        NetProg p({}, {"-limit", "Too many connections"});
        int c = greeted(p);
        EXPECT_EQ(c, -1);
        c = connect_to(p.port);
        ASSERT_GE(c, 0);
        EXPECT_EQ(read_line(c), "502 Too many connections {127.0.0.1}, Goodbye\r\n");
        EXPECT_TRUE(at_eof(c));
    }
    {
        NetProg p({}, {"-deny"});
        int c = -1;
        for (int i = 0; i < 100 && c < 0; i++, usleep(20000)) c = connect_to(p.port, "127.0.0.2");
        if (c < 0) GTEST_SKIP() << "cannot bind a client to 127.0.0.2 here";
        EXPECT_EQ(read_line(c),
                  "502 You have no permission to talk, (reverse dns disabled, see nodns in "
                  "vopal.conf) {},127.0.0.2 Goodbye\r\n");
        send_all(c, "ECHO still here\r\n");
        EXPECT_TRUE(at_eof(c)) << "a refused client must not be answered";
    }
}

TEST(NetE2E, TwoThousandClientsAreAcceptedAndGreeted) {
    const int kClients = 2000;
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max < (rlim_t)kClients + 200)
        GTEST_SKIP() << "open-files hard limit " << rl.rlim_max << " is below " << kClients + 200;
    rl.rlim_cur = rl.rlim_max < 8192 ? rl.rlim_max : 8192;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);

    NetProg p;
    int ctl = greeted(p);
    ASSERT_GE(ctl, 0);
    std::vector<int> clients;
    int greetings = 0;
    for (int batch = 0; batch < kClients; batch += 20) {
        std::vector<int> fresh;
        for (int i = 0; i < 20; i++) {
            int c = connect_to(p.port);
            ASSERT_GE(c, 0) << "connect " << clients.size();
            fresh.push_back(c);
        }
        for (int c : fresh) {
            if (read_line(c) == kGreeting) greetings++;
            clients.push_back(c);
        }
    }
    EXPECT_EQ(greetings, kClients);
    EXPECT_EQ(open_channels(ctl), kClients + 1);
    EXPECT_EQ(ask(clients.front(), "ECHO first"), "200 first\r\n");
    EXPECT_EQ(ask(clients.back(), "ECHO last"), "200 last\r\n");
    for (int c : clients) close(c);
    int open = -1;
    for (int i = 0; i < 50 && open != 1; i++, usleep(100000)) open = open_channels(ctl);
    EXPECT_EQ(open, 1);
}

TEST(NetE2E, ClientNotReadingItsLongAnswerBlocksNobodyAndStaysBounded) {
    NetProg p;
    int slow = greeted(p), other = greeted(p);
    ASSERT_GE(slow, 0);
    ASSERT_GE(other, 0);
    auto queued = [&] {
        std::string stat = ask(other, "STAT");
        size_t at = stat.find("queued=");
        return at == std::string::npos ? -1 : atoll(stat.c_str() + at + 7);
    };
    send_all(slow, "BIG 50000000\r\n");
    // The sockets are full once the server has to queue a step.
    ASSERT_TRUE(testutil::wait_until([&] { return queued() > 0; }));
    long rss0 = p.rss_kb();

    // Each answer is a pass of the server's loop (a blocked server gives
    // none): one that ran the long answer ahead of its reader would queue
    // another step at every pass.
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(ask(other, "ECHO " + std::to_string(i)), "200 " + std::to_string(i) + "\r\n");
    long long q = queued();
    EXPECT_GT(q, 0);
    EXPECT_LT(q, 100000) << "the long answer ran ahead of its reader";
    long rss1 = p.rss_kb();
    EXPECT_LT(rss1 - rss0, 16 * 1024) << "server memory grew from " << rss0 << " to " << rss1 << " kB";

    // The answer then arrives whole.
    long long total = 0;
    std::string tail;
    char buf[65536];
    auto t = Clock::now();
    while (seconds_since(t) < 60) {
        pollfd pf{slow, POLLIN, 0};
        if (poll(&pf, 1, 5000) <= 0) break;
        ssize_t r = read(slow, buf, sizeof buf);
        if (r <= 0) break;
        total += r;
        tail.append(buf, (size_t)r);
        if (tail.size() > 16) tail.erase(0, tail.size() - 16);
        if (tail.size() >= 5 && tail.compare(tail.size() - 5, 5, "\r\n.\r\n") == 0) break;
    }
    EXPECT_GE(total, 50000000);
    EXPECT_EQ(tail.substr(tail.size() - 5), "\r\n.\r\n");
}

TEST(NetE2E, ClientLeavingMidAnswerIsCleanedUp) {
    NetProg p;
    int ctl = greeted(p);
    int c = greeted(p);
    ASSERT_GE(c, 0);
    ASSERT_EQ(open_channels(ctl), 2);
    send_all(c, "BIG 50000000\r\n");
    long long got = 0;
    char buf[65536];
    while (got < 200000) {
        ssize_t r = read(c, buf, sizeof buf);
        if (r <= 0) break;
        got += r;
    }
    close(c);  // with data unread: a reset
    int open = -1;
    for (int i = 0; i < 50 && open != 1; i++, usleep(100000)) open = open_channels(ctl);
    EXPECT_EQ(open, 1);
    EXPECT_TRUE(p.alive());
    int again = greeted(p);
    EXPECT_EQ(ask(again, "ECHO ok"), "200 ok\r\n");
}

// A speed limit is a budget per second of the server's clock: in each second
// it moves at most the limit and one chunk (the smallest write, or one read),
// and the whole limit while the peer keeps up. Seconds are counted on the
// same clock here (not time(), which may lag it), so a slow or busy machine
// can only lower the figures.
constexpr int kSpeedRun = 5;  // seconds each limit is watched

time_t real_second() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec;
}

long long budget(time_t first, time_t now, long long limit, long long chunk) {
    return (now - first + 1) * (limit + chunk);
}

TEST(NetE2E, OutputSpeedLimitHolds) {
    const long long kLimit = 150000, kChunk = 512;
    NetProg p;
    int c = greeted(p);
    ASSERT_GE(c, 0);
    ASSERT_EQ(ask(c, "LIMIT OUT 150000"), "200 limit 150000\r\n");
    time_t first = real_second();
    send_all(c, "BIG 5000000\r\n");
    char buf[65536];
    long long got = 0;
    while (real_second() < first + kSpeedRun) {
        pollfd pf{c, POLLIN, 0};
        if (poll(&pf, 1, 100) <= 0) continue;
        ssize_t r = read(c, buf, sizeof buf);
        if (r <= 0) break;
        got += r;
        time_t now = real_second();
        ASSERT_LE(got, budget(first, now, kLimit, kChunk)) << "by second " << now - first;
    }
    // Five budgets, one lost to a busy machine and half of another: a limit
    // that holds back a third or more falls short.
    EXPECT_GE(got, kLimit * 7 / 2);
}

TEST(NetE2E, InputSpeedLimitHolds) {
    const long long kLimit = 200000, kChunk = 29900;  // the program's largest read
    NetProg p;
    int ctl = greeted(p);
    int c = greeted(p);
    ASSERT_GE(c, 0);
    std::string who = ask(c, "WHO");
    int ch = atoi(who.c_str() + 4);
    ASSERT_EQ(ask(c, "LIMIT IN 200000"), "200 limit 200000\r\n");
    ASSERT_EQ(ask(c, "SINK"), "200 sinking\r\n");
    fcntl(c, F_SETFL, O_NONBLOCK);
    std::string junk(65536, 'j');
    time_t first = real_second();
    long long taken = 0;
    while (real_second() < first + kSpeedRun) {
        pollfd pf{c, POLLOUT, 0};
        if (poll(&pf, 1, 20) > 0) send(c, junk.data(), junk.size(), MSG_NOSIGNAL);
        taken = received_by(ctl, ch);
        time_t now = real_second();
        ASSERT_LE(taken, budget(first, now, kLimit, kChunk)) << "by second " << now - first;
    }
    EXPECT_GE(taken, kLimit * 7 / 2);
}

TEST(NetE2E, OverLongLinesAndNulBytesAreHandled) {
    NetProg p;
    int c = greeted(p);
    ASSERT_GE(c, 0);
    send_all(c, std::string(100000, 'a') + "\r\nECHO after\r\n");
    EXPECT_EQ(read_line(c), "501 line too long\r\n");
    EXPECT_EQ(read_line(c), "200 after\r\n");
    send_all(c, std::string("EC\0HO a\0b\r\n", 11));
    EXPECT_EQ(read_line(c), "200 ab\r\n");
    send_all(c, std::string("\0\0\0", 3));
    usleep(300000);
    send_all(c, "\r\n");
    EXPECT_EQ(read_line(c), "500 what?\r\n") << "a read of only NULs becomes one blank";
    EXPECT_EQ(ask(c, "ECHO alive"), "200 alive\r\n");
}

TEST(NetE2E, ClientSendingWithoutReadingGetsEveryAnswerInTime) {
    NetProg p;
    int c = greeted(p);
    ASSERT_GE(c, 0);
    fcntl(c, F_SETFL, O_NONBLOCK);
    const std::string cmd = "ECHO 0123456789\r\n";
    std::string burst;
    for (int i = 0; i < 1000; i++) burst += cmd;
    long long sent = 0;
    auto start = Clock::now();
    // Send for a while without reading, until the server stops taking more.
    while (seconds_since(start) < 2.0) {
        pollfd pf{c, POLLOUT, 0};
        if (poll(&pf, 1, 50) <= 0) continue;
        // Continue the stream where the last send stopped, even inside a line.
        size_t off = (size_t)(sent % (long long)burst.size());
        ssize_t r = send(c, burst.data() + off, burst.size() - off, MSG_NOSIGNAL);
        if (r > 0) sent += r;
    }
    long long lines = sent / (long long)cmd.size();  // a cut last line is never answered
    ASSERT_GT(lines, 1000);

    int other = greeted(p);
    ASSERT_GE(other, 0);
    EXPECT_EQ(ask(other, "ECHO meanwhile"), "200 meanwhile\r\n");

    fcntl(c, F_SETFL, 0);
    const std::string answer = "200 0123456789\r\n";
    long long want = lines * (long long)answer.size(), got = 0;
    char buf[65536];
    bool all_answers = true;
    std::string carry;
    while (got < want) {
        pollfd pf{c, POLLIN, 0};
        if (poll(&pf, 1, 5000) <= 0) break;
        ssize_t r = read(c, buf, sizeof buf);
        if (r <= 0) break;
        got += r;
        carry.append(buf, (size_t)r);
        size_t whole = carry.size() - carry.size() % answer.size();
        for (size_t i = 0; i < whole; i += answer.size())
            if (carry.compare(i, answer.size(), answer) != 0) all_answers = false;
        carry.erase(0, whole);
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(all_answers);
}

}  // namespace
