// The posting delay for an address that posts too much, seen from outside:
// the delayed posters wait by the clock (the server's CPU time from /proc),
// one that hangs up is closed at once (its connection state from
// /proc/net/tcp), and a POST that brought no article is not counted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/vopal_fixture.h"

namespace {

using e2e::Client;
using e2e::Server;

// Connections whose local end is the port and that wait in CLOSE-WAIT: the
// peer hung up and the server has not closed its side.
int close_waits(int port) {
    int n = 0;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        FILE *f = fopen(table, "r");
        if (!f) continue;
        char line[512];
        while (fgets(line, sizeof line, f)) {
            unsigned local_port = 0, state = 0;
            char local[64];
            if (sscanf(line, " %*d: %63[0-9A-Fa-f]:%x %*s %x", local, &local_port, &state) == 3 &&
                static_cast<int>(local_port) == port && state == 0x08)
                n++;
        }
        fclose(f);
    }
    return n;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

std::string article(const std::string &mid) {
    return "Newsgroups: misc.test\r\nFrom: a@b.example\r\nSubject: again\r\nMessage-ID: " + mid +
           "\r\n\r\nonce more\r\n.\r\n";
}

const char kDetected[] = "spam: Detected local spammer";

// With SPAM_NPOST 1 every post after the first waits (excess squared
// seconds). Ten posters at once wait 1 to 100 seconds.
TEST(PostDelay, DelayedPostersWaitByTheClockAndTheirHangUpsCloseThem) {
    Server s("SPAM_NPOST 1\n");
    testutil::write_file(s.dir.file("work/active.dat"), "misc.test 0 1 y\n");
    ASSERT_TRUE(s.up());
    {
        Client c;
        ASSERT_TRUE(c.open(s.port));
        c.line();
        ASSERT_EQ(c.ask("POST").substr(0, 4), "340 ");
        c.send(article("<first@delay.example>"));
        ASSERT_EQ(c.line(), "240 article posted ok\r\n") << s.log();
        // An empty article (after its one-second wait) is no post.
        ASSERT_EQ(c.ask("POST").substr(0, 4), "340 ");
        c.send(".\r\n");
        ASSERT_EQ(c.line(), "441 Article is empty?\r\n") << s.log();
    }
    std::vector<Client> posters(10);
    for (Client &p : posters) {
        ASSERT_TRUE(p.open(s.port));
        p.line();
        ASSERT_EQ(p.ask("POST").substr(0, 4), "340 ");
    }
    ASSERT_TRUE(s.log_has(kDetected)) << s.log();
    for (int i = 0; i < 250 && count_of(s.log(), kDetected) < 11; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(count_of(s.log(), kDetected), 11u) << s.log();

    double cpu0 = testutil::cpu_seconds(s.pid);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_LT(testutil::cpu_seconds(s.pid) - cpu0, 1.0) << "CPU seconds in 3 s while ten posters wait";

    for (Client &p : posters) p.shut();
    int left = close_waits(s.port);
    for (int i = 0; i < 100 && left > 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = close_waits(s.port);
    }
    EXPECT_EQ(left, 0) << "connections of posters that hung up, not closed";

    // Nothing the ten sent was a post: the next post counts two and waits a second.
    Client next;
    ASSERT_TRUE(next.open(s.port));
    next.line();
    ASSERT_EQ(next.ask("POST").substr(0, 4), "340 ");
    next.send(article("<next@delay.example>"));
    EXPECT_EQ(next.line(), "240 article posted ok\r\n");
    std::string log = s.log();
    size_t last = log.rfind(kDetected);
    ASSERT_NE(last, std::string::npos);
    const std::string want = std::string(kDetected) + ", 2 posts from (127.0.0.1) using delay of 1 seconds";
    EXPECT_EQ(log.compare(last, want.size(), want), 0) << log.substr(last, 200);
}

}  // namespace
