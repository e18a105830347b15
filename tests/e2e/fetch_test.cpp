// End-to-end tests of upstream fetching: the built server, with NNTP_FEEDER
// naming a small upstream NNTP server written here on 127.0.0.1, brings the
// upstream's articles into its store by a scheduled group fetch, by the
// on-demand fetch of a group a reader touches, and over a pull link; and a
// post to a server whose posts all go upstream reaches the upstream by the
// posting feed's transmit job.
#ifdef VOPAL_BIN
#include <gtest/gtest.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/upstream.h"
#include "tests/e2e/vopal_fixture.h"
#include "tests/net_util.h"

namespace {

using e2e::Client;
using e2e::read_line;
using e2e::Upstream;

bool eventually(const std::function<bool()> &done, int seconds = 20) {
    for (int i = 0; i < seconds * 20; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// A mail server taking every message: HELO, MAIL, RCPT, DATA. It keeps
// each command line and each message.
class MailServer {
public:
    MailServer() {
        lfd_ = netutil::listen_loopback(&port_);
        thread_ = std::thread([this] { run(); });
    }
    ~MailServer() {
        done_ = true;
        shutdown(lfd_, SHUT_RDWR);
        thread_.join();
        close(lfd_);
    }
    int port() const { return port_; }
    std::vector<std::string> commands() {
        std::lock_guard<std::mutex> l(mu_);
        return commands_;
    }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> l(mu_);
        return messages_;
    }

private:
    void run() {
        while (!done_) {
            pollfd p{lfd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            serve(c);
            close(c);
        }
    }
    void serve(int c) {
        auto put = [c](const std::string &s) {
            (void)!::send(c, s.data(), s.size(), MSG_NOSIGNAL);
        };
        std::string pending;
        put("220 mail.example ready\r\n");
        for (std::string line; netline(c, pending, line);) {
            {
                std::lock_guard<std::mutex> l(mu_);
                commands_.push_back(line);
            }
            if (strncasecmp(line.c_str(), "DATA", 4) == 0) {
                put("354 go ahead\r\n");
                std::string msg;
                while (netline(c, pending, line) && line != ".") msg += line + "\r\n";
                std::lock_guard<std::mutex> l(mu_);
                messages_.push_back(msg);
                put("250 queued\r\n");
            } else if (strncasecmp(line.c_str(), "QUIT", 4) == 0) {
                put("221 bye\r\n");
                return;
            } else {
                put("250 ok\r\n");
            }
        }
    }
    bool netline(int c, std::string &pending, std::string &line) {
        return read_line(c, pending, line, done_);
    }
    int lfd_ = -1, port_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> commands_, messages_;
};

// The built server with a group table and settings naming the upstream.
// Local groups fill the table, so that the start-up does not fetch the
// upstream's list (a table of seven groups or fewer asks for it).
struct FetchServer : e2e::Server {
    FetchServer(const std::string &groups, const std::string &extra) {
        write_conf(extra);
        std::string local;
        for (int i = 1; i <= 6; i++)
            local += "local.g" + std::to_string(i) + " 0 1 y n 0 0 0 0 0 0 " +
                     std::to_string(10 + i) + " 0 0\n";
        testutil::write_file(dir.file("work/active.dat"), "VOPAL V4.0\n" + local + groups);
    }
};

// True when the server holds the article (a reader's STAT by message-id).
bool holds(int port, const std::string &mid) {
    Client c;
    if (!c.open(port) || c.line().rfind("200", 0) != 0) return false;
    return c.ask("STAT " + mid).rfind("223 ", 0) == 0;
}

TEST(FetchE2E, ScheduledGroupFetchLogsInAndStoresEveryArticle) {
    Upstream up("fetcher", "s3cret-word");
    up.add_group("up.sched", "sched", 4);
    FetchServer s("up.sched 0 1 y c 0 0 0 0 0 0 1 0 0\n",
                  "NNTP_FEEDER " + up.host() +
                      " up.* fetcher s3cret-word\nUPDATE_AT * *\n"
                      "LOGLVL debug\n");
    ASSERT_TRUE(s.up());
    ASSERT_TRUE(eventually([&] { return holds(s.port, "<sched4@up.example>"); })) << s.log();
    for (int i = 1; i <= 3; i++)
        EXPECT_TRUE(holds(s.port, "<sched" + std::to_string(i) + "@up.example>")) << i;
    EXPECT_GE(up.logins(), 1) << "the site's login was used";

    Client c;
    ASSERT_TRUE(c.open(s.port));
    c.line();
    std::string g = c.ask("GROUP up.sched");
    ASSERT_EQ(g.substr(0, 4), "211 ") << g;
    std::string a = c.ask("ARTICLE <sched2@up.example>");
    ASSERT_EQ(a.substr(0, 4), "220 ") << a;
    std::string text = c.block();
    EXPECT_NE(text.find("Body of <sched2@up.example>\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: sched 2\r\n"), std::string::npos) << text;

    std::string log = s.log();
    size_t at = log.find("s3cret-word");
    EXPECT_EQ(at, std::string::npos)
        << "the password never reaches a log: " << log.substr(at < 200 ? 0 : at - 200, 300);
    EXPECT_NE(log.find("authinfo pass XXXXX"), std::string::npos);
    EXPECT_EQ(testutil::read_file(s.dir.file("log/suck.log")).find("s3cret-word"),
              std::string::npos);
}

// Both ways of fetching a group, one command at a time and in pipelined
// batches, bring every article across gaps in the upstream's numbers.
class FetchModes : public ::testing::TestWithParam<bool> {};

TEST_P(FetchModes, EveryArticleArrivesAcrossGaps) {
    Upstream up("", "");
    up.add_group("up.many", "many", 27);
    for (int n : {1, 5, 6, 14}) up.drop("up.many", n);
    FetchServer s("up.many 0 1 y c 0 0 0 0 0 0 1 0 0\n",
                  "NNTP_FEEDER " + up.host() + " up.*\nUPDATE_AT * *\n" +
                      (GetParam() ? "SUCK_STREAM true\n" : ""));
    ASSERT_TRUE(s.up());
    ASSERT_TRUE(eventually([&] { return holds(s.port, "<many27@up.example>"); })) << s.log();
    for (int i = 2; i <= 27; i++) {
        bool gap = i == 5 || i == 6 || i == 14;
        EXPECT_EQ(holds(s.port, "<many" + std::to_string(i) + "@up.example>"), !gap) << i;
    }
}
INSTANTIATE_TEST_SUITE_P(Fetch, FetchModes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "pipelined" : "sequential";
                         });

// An upstream whose GROUP reply names a number past the largest article
// number (2147483648): the number reads as the largest, SUCK_MAXOLD still
// limits the fetch, no negative number is sent or stored, and a restart
// fetches on from there.
TEST_P(FetchModes, UpstreamNumberPastTheLargestIsReadAsTheLargest) {
    Upstream up("", "");
    up.add_group("up.huge", "huge", 3, INT_MAX - 2);
    up.claim_last("up.huge", "2147483648");
    FetchServer s("up.huge 0 1 y c 0 0 0 0 0 0 1 0 0\n",
                  "NNTP_FEEDER " + up.host() + " up.*\nUPDATE_AT * *\nSUCK_MAXOLD 2\n" +
                      (GetParam() ? "SUCK_STREAM true\n" : ""));
    ASSERT_TRUE(s.up());
    ASSERT_TRUE(eventually([&] { return holds(s.port, "<huge3@up.example>"); })) << s.log();
    EXPECT_TRUE(holds(s.port, "<huge2@up.example>"));
    EXPECT_FALSE(holds(s.port, "<huge1@up.example>")) << "older than SUCK_MAXOLD allows";
    EXPECT_NE(s.log().find("suck: Fetching group up.huge 2 new from 2147483646 to 2147483647"),
              std::string::npos)
        << s.log();
    auto group_asks = [&] {
        std::vector<std::string> cmds = up.commands();
        return std::count(cmds.begin(), cmds.end(), "group up.huge");
    };
    s.stop();
    long before = group_asks();
    ASSERT_TRUE(s.up()) << s.log();
    ASSERT_TRUE(eventually([&] { return group_asks() > before; })) << s.log();
    EXPECT_TRUE(holds(s.port, "<huge3@up.example>")) << s.log();
    for (const std::string &cmd : up.commands())
        EXPECT_EQ(cmd.find(" -"), std::string::npos) << cmd;
    EXPECT_EQ(testutil::read_file(s.dir.file("work/active.dat")).find(" -"), std::string::npos)
        << "no negative counter stored";
}

TEST(FetchE2E, GroupAReaderTouchesIsFetchedOnDemand) {
    Upstream up("", "");
    up.add_group("up.demand", "demand", 3);
    FetchServer s("up.demand 9 5 y n 0 0 5 0 0 0 2 0 0\n",
                  "NNTP_FEEDER " + up.host() + " up.*\nCACHE_ONGROUP true\n");
    ASSERT_TRUE(s.up());
    EXPECT_FALSE(holds(s.port, "<demand1@up.example>")) << "nothing fetched before a reader asks";

    Client c;
    ASSERT_TRUE(c.open(s.port));
    c.line();
    // Selecting the group asks for its fetch (CACHE_ONGROUP).
    std::string g = c.ask("GROUP up.demand");
    ASSERT_EQ(g.substr(0, 4), "211 ") << g;

    ASSERT_TRUE(eventually([&] { return holds(s.port, "<demand3@up.example>"); })) << s.log();
    EXPECT_TRUE(holds(s.port, "<demand1@up.example>"));
    EXPECT_TRUE(holds(s.port, "<demand2@up.example>"));
}

TEST(FetchE2E, PullLinkFetchesTheGroupsOfItsSite) {
    Upstream up("", "");
    up.add_group("pull.grp", "pulled", 3);
    FetchServer s("pull.grp 0 1 y c 0 0 0 0 0 0 3 0 0\n",
                  "NNTP_SUCK2 " + up.host() + " pull.*\nPULL2 con=1\nUPDATE_AT2 * *\n");
    ASSERT_TRUE(s.up());
    ASSERT_TRUE(eventually([&] { return holds(s.port, "<pulled3@up.example>"); }, 30)) << s.log();
    EXPECT_TRUE(holds(s.port, "<pulled1@up.example>"));
    EXPECT_TRUE(holds(s.port, "<pulled2@up.example>"));
    // The link keeps how far it got, so the next pass starts after it.
    EXPECT_TRUE(eventually([&] {
        return access(s.dir.file("work/upto_1.dat").c_str(), F_OK) == 0;
    })) << s.log();
}

// Posts the article (without its final dot) as a reader of the server on
// port; the server's answer to the POST or to the article.
std::string post_as_reader(int port, const std::string &article) {
    Client c;
    if (!c.open(port)) return "no connection";
    c.line();
    std::string r = c.ask("POST");
    if (r.rfind("340 ", 0) != 0) return r;
    c.send(article + ".\r\n");
    return c.line();
}

TEST(FetchE2E, PostReachesTheUpstreamThroughThePostingFeed) {
    Upstream up("poster", "pw-for-posts");
    FetchServer s("up.talk 0 1 y c 0 0 0 0 0 0 4 0 0\n",
                  "NNTP_FEEDER " + up.host() + " up.* poster pw-for-posts\nPOSTONLY true\n");
    s.put("newsfeeds.conf", "site me\n\tgroups *\nsite upstream\n\ttype posting\n\tto " +
                                up.host() + "\n\tgroups *\n");
    ASSERT_TRUE(s.up());
    std::string r = post_as_reader(s.port, "From: Reader <reader@test.example>\r\nNewsgroups: up.talk\r\n"
                                           "Subject: going up\r\n\r\nHello upstream.\r\n");
    ASSERT_EQ(r.substr(0, 4), "240 ") << r << s.log();

    ASSERT_TRUE(eventually([&] { return !up.posts().empty(); })) << s.log();
    std::string art = up.posts()[0];
    EXPECT_NE(art.find("Subject: going up\r\n"), std::string::npos) << art;
    EXPECT_NE(art.find("\r\n\r\nHello upstream.\r\n"), std::string::npos) << art;
    for (const char *name : {"NNTP-Posting-Host:", "X-Trace:", "Xref:"})
        EXPECT_EQ(art.find(std::string("\r\n") + name), std::string::npos)
            << name << " names this server: " << art;
    EXPECT_GE(up.logins(), 1);
    std::string log = s.log();
    size_t at = log.find("pw-for-posts");
    EXPECT_EQ(at, std::string::npos) << log.substr(at < 200 ? 0 : at - 200, 300);
}

TEST(FetchE2E, ModeratedPostReachesTheModeratorThroughTheSmtpFeed) {
    MailServer mail;
    FetchServer s("local.mod 0 1 m c 0 0 0 0 0 0 6 0 0\n", "MANAGER news@test.example\n");
    s.put("newsfeeds.conf", "site me\n\tgroups *\nsite mailer\n\ttype smtp\n\tto 127.0.0.1:" +
                                std::to_string(mail.port()) + "\n");
    s.put("moderators.conf", "local.*:%s@mods.example\n");
    ASSERT_TRUE(s.up());
    std::string r = post_as_reader(s.port, "From: Reader <reader@test.example>\r\nNewsgroups: local.mod\r\n"
                                           "Subject: for the moderator\r\n\r\nPlease approve.\r\n");
    ASSERT_EQ(r.substr(0, 4), "240 ") << r << s.log();

    ASSERT_TRUE(eventually([&] { return !mail.messages().empty(); })) << s.log();
    std::string msg = mail.messages()[0];
    EXPECT_NE(msg.find("Subject: for the moderator\r\n"), std::string::npos) << msg;
    EXPECT_NE(msg.find("Please approve.\r\n"), std::string::npos) << msg;
    std::vector<std::string> cmds = mail.commands();
    bool to_moderator = false;
    for (const std::string &l : cmds)
        if (l.rfind("RCPT TO:", 0) == 0 && l.find("@mods.example>") != std::string::npos)
            to_moderator = true;
    EXPECT_TRUE(to_moderator) << testing::PrintToString(cmds);
}

TEST(FetchE2E, UpstreamThatNeverAnswersIsTimedOutWhileReadersAreServed) {
    // The kernel completes the connection; nobody ever reads or writes it.
    int port = 0;
    int lfd = netutil::listen_loopback(&port);
    FetchServer s(
        "up.mute 0 1 y c 0 0 0 0 0 0 5 0 0\n",
        "NNTP_FEEDER 127.0.0.1:" + std::to_string(port) + " up.*\nUPDATE_AT * *\nSUCK_TIMEOUT 2\n");
    ASSERT_TRUE(s.up());
    ASSERT_TRUE(s.log_has("suck: Open channel", 10)) << s.log();
    // While the fetch waits for a greeting, readers are answered at once.
    for (int i = 0; i < 5; i++) {
        Client c;
        ASSERT_TRUE(c.open(s.port));
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(c.line().substr(0, 4), "200 ");
        ASSERT_EQ(c.ask("GROUP up.mute").substr(0, 4), "211 ");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(s.log_has("suck: no answer from 127.0.0.1:" + std::to_string(port), 15)) << s.log();
    EXPECT_TRUE(s.log_has("Drat channel closed", 5));
    close(lfd);
}

}  // namespace
#endif
