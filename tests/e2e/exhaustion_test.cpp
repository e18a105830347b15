// The server under exhaustion, seen from outside: it refuses or waits, never
// spins (CPU time from /proc) and never floods its log (sizes on disk).
#include <gtest/gtest.h>
#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/vopal_fixture.h"

namespace {

using e2e::Client;
using e2e::Server;

// Bytes the server has logged: its log folder and its standard output and error.
long long log_bytes(const Server &s) {
    long long n = 0;
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(s.dir.file("log"), ec))
        n += static_cast<long long>(e.file_size(ec));
    for (const std::string &f : {s.outfile, s.errfile}) n += static_cast<long long>(std::filesystem::file_size(f, ec));
    return n;
}

// A client that connects and then only stays: a non-blocking connect the
// kernel completes into the server's listen queue.
int stay_connected(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    return fd;
}

std::string post(Client &c, const std::string &mid) {
    std::string r = c.ask("POST");
    if (r.rfind("340 ", 0) != 0) return r;
    c.send("Newsgroups: misc.test\r\nFrom: a@b.example\r\nSubject: crowded\r\nMessage-ID: " + mid +
           "\r\n\r\nposted while the descriptors ran out\r\n.\r\n");
    return c.line();
}

// Under a limit of 64 open files, 150 clients connect and stay. The server
// takes what it can and lets the rest wait without turning its loop or
// writing its log over and over, keeps descriptors for its own files (a
// reader it already took still posts and reads), and greets new clients
// once the crowd has gone.
TEST(Exhaustion, OutOfDescriptorsTheServerWaitsAndServesAgain) {
    Server s;
    s.nofile = 64;
    testutil::write_file(s.dir.file("work/active.dat"), "misc.test 0 1 y\n");
    ASSERT_TRUE(s.up());
    Client early;
    ASSERT_TRUE(early.open(s.port));
    ASSERT_EQ(early.line().substr(0, 4), "200 ");

    std::vector<int> crowd;
    for (int i = 0; i < 150; i++) crowd.push_back(stay_connected(s.port));
    // The server has met the limit: it says so (once, or at every accept).
    ASSERT_TRUE(testutil::shows_any([&] { return s.log() + s.out(); },
                                    {"out of descriptors", "Socket newchan accept() call failed"}))
        << s.log();

    testutil::Spent spent = testutil::spent_over(s.pid, 3, [&] { return log_bytes(s); });
    EXPECT_LT(spent.cpu, 1.0) << "CPU seconds in 3 s while clients wait";
    EXPECT_LT(spent.bytes, 20000) << "log bytes in 3 s while clients wait";

    EXPECT_EQ(post(early, "<crowded@exhaustion.example>"), "240 article posted ok\r\n") << s.log();
    EXPECT_EQ(early.ask("ARTICLE <crowded@exhaustion.example>").substr(0, 4), "220 ") << s.log();
    early.block();

    for (int fd : crowd) close(fd);
    bool greeted = false;
    for (int i = 0; i < 300 && !greeted; i++) {
        Client c;
        greeted = c.open(s.port) && c.line().substr(0, 4) == "200 ";
        if (!greeted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(greeted) << s.log();
    std::string log = testutil::read_file(s.dir.file("log/vopal.log"));
    EXPECT_NE(log.find("init: Server initialized and running"), std::string::npos)
        << "the log of this start was rotated away";
    size_t reports = 0;
    for (size_t at = log.find("new clients wait"); at != std::string::npos; at = log.find("new clients wait", at + 1))
        reports++;
    EXPECT_LE(reports, 2u) << log;
}

}  // namespace
