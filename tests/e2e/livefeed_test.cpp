// End-to-end tests of what a live feed owes its peer: every article the
// server answered as accepted reaches the peer at least once, whatever the
// moment of a kill -9 (articles offered but not yet answered, articles the
// backlog had taken from its file); a backlog is removed only past its
// limit, with an error naming the site and the count. The peer is the
// tests' own (feed_peer.h), held silent where the server must keep
// articles outstanding.
#ifdef VOPAL_BIN
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/feed_peer.h"
#include "tests/e2e/vopal_fixture.h"

namespace {

using e2e::Client;
using e2e::eventually;
using e2e::FeedPeer;
using e2e::Server;

// A server with live feeds to the peers given (site, peer, groups).
struct Site {
    const char *name;
    FeedPeer *peer;
    const char *groups;
};

class LiveFeed : public ::testing::Test {
protected:
    std::unique_ptr<Server> s;
    std::unique_ptr<Client> c;

    // The server's directory and files; up() starts it.
    void prepare(const std::vector<Site> &sites, const std::string &settings = "",
                 const std::string &site_extra = "", const std::string &more_feeds = "") {
        s = std::make_unique<Server>("LIVE_STREAM true\n" + settings, "127.0.0.1:rpi:::*\n");
        testutil::write_file(s->dir.file("work/active.dat"), "misc.test 1 2 y\nother.test 1 2 y\n");
        std::string conf = "site me\n\tgroups *\n";
        for (const Site &x : sites)
            conf += std::string("site ") + x.name + "\n\ttype live\n\tlive_nchan 1\n\tgroups " + x.groups +
                    "\n\tto 127.0.0.1:" + std::to_string(x.peer->port()) + "\n" + site_extra;
        s->put("newsfeeds.conf", conf + more_feeds);
    }
    void start(const std::vector<Site> &sites, const std::string &settings = "") {
        prepare(sites, settings);
        up();
    }
    void up() {
        ASSERT_TRUE(s->up()) << s->log();
        c = std::make_unique<Client>();
        ASSERT_TRUE(c->open(s->port));
        ASSERT_EQ(c->line().substr(0, 3), "200");
    }
    // kill -9 and start again on the same directory.
    void crash_and_restart() {
        c.reset();
        s->crash();
        up();
    }
    std::string ihave(const std::string &mid, const std::string &group = "misc.test") {
        std::string r = c->ask("ihave " + mid);
        if (r.substr(0, 3) != "335") return r;
        c->send(e2e::feed_article(mid, group) + ".\r\n");
        return c->line();
    }
    std::vector<std::string> feed(const std::string &prefix, int n) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; i++) {
            std::string mid = "<" + prefix + std::to_string(i) + "@feeder.example>";
            EXPECT_EQ(ihave(mid), "235 article transferred ok\r\n") << mid;
            ids.push_back(mid);
        }
        return ids;
    }
    std::string stats_out() {
        Client admin;
        if (!admin.open(s->port)) return "";
        admin.line();
        return e2e::fcmd(admin, *s, "stats_out");
    }
    // The feed's line of the statistics table.
    std::string stats_line(const std::string &site) {
        std::string t = stats_out();
        size_t at = t.find(" " + site + "\r\n");
        if (at == std::string::npos) return "";
        size_t from = t.rfind("\r\n", at);
        from = from == std::string::npos ? 0 : from + 2;
        return t.substr(from, at - from + site.size() + 1);
    }
    // The link streams: the server has read the peer's answer to MODE STREAM.
    bool streaming(const std::string &site) {
        return eventually([&] { return stats_line(site).rfind("S ", 0) == 0; });
    }
};

}  // namespace

// The peer is silent, so each article the server offers stays outstanding
// on the link; a kill then finds them in memory only. Round two offers them
// again from the backlog and is killed once the backlog has handed out
// every line it read; round three answers, and the peer must have them all.
TEST_F(LiveFeed, ArticlesOutstandingAtAKillReachThePeerAfterTheRestart) {
    FeedPeer peer(true), other(true);
    peer.hold(true);
    start({{"livepeer", &peer, "misc.*"}, {"otherpeer", &other, "other.*"}}, "RING_SIZE 50\n");
    ASSERT_TRUE(streaming("livepeer")) << s->log();
    std::vector<std::string> ids = feed("k", 20);
    ASSERT_TRUE(eventually([&] { return peer.offers(1).size() == ids.size(); }))
        << "every article is outstanding on the link\n" << s->log();
    crash_and_restart();
    // Offered again, all of them, and the backlog asked for more once it
    // had handed out the last: its file is finished, its lines outstanding.
    eventually([&] { return peer.offers(2).size() >= ids.size(); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    crash_and_restart();
    peer.hold(false);
    eventually([&] {
        auto got = peer.got();
        for (const std::string &m : ids)
            if (!got.count(m)) return false;
        return true;
    });
    auto got = peer.got();
    std::string lost;
    for (const std::string &m : ids)
        if (!got.count(m)) lost += " " + m;
    EXPECT_EQ(lost, "") << s->log();
    EXPECT_TRUE(other.offers().empty()) << "only the feeds that want an article get it again";
}

// A backlog is removed only past its limit. At the limit given, a live
// feed's queue goes with an error that names the site and the articles
// lost; without one, a queue of 12 MB (about 200,000 articles, a quarter
// of an hour of a busy feed) is far from it.
TEST_F(LiveFeed, BacklogIsRemovedOnlyPastItsLimitAndTheLossIsAnError) {
    FeedPeer peer(true);
    peer.hold(true);
    prepare({{"livepeer", &peer, "misc.*"}}, "RING_SIZE 5\n", "\tpending_max 2000\n",
            "site queued\n\tgroups *\n");
    std::string big;
    while (big.size() < 12000000)
        big += "<" + std::to_string(big.size()) + "@old.example> misc.test:" + std::to_string(big.size()) +
               "\n";
    testutil::write_file(s->dir.file("work/queued.feed"), big);
    up();
    ASSERT_TRUE(streaming("livepeer")) << s->log();
    feed("p", 60);
    ASSERT_TRUE(eventually([&] { return !peer.offers(1).empty(); }));
    auto lines = [&](const char *ext) {
        std::string t = testutil::read_file(s->dir.file(std::string("work/livepeer") + ext));
        return static_cast<long>(std::count(t.begin(), t.end(), '\n'));
    };
    long waiting = lines(".feed") + lines(".send");
    ASSERT_GT(waiting, 30) << "the link holds a few, the rest wait in the queue";
    stats_out();
    EXPECT_EQ(lines(".feed") + lines(".send"), 0);
    EXPECT_TRUE(s->log_has(":error: feed: livepeer: " + std::to_string(waiting) +
                           " queued articles removed"))
        << s->log();
    EXPECT_TRUE(std::filesystem::exists(s->dir.file("work/queued.feed")))
        << "12 MB is within the limit a site has unless it sets one";
    EXPECT_EQ(s->log().find("feed: queued:"), std::string::npos);
}

// The server's socket connected to the peer's port, copied into this
// process (-1 when there is none).
int server_socket_to(const Server &srv, int port) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, srv.pid, 0));
    if (pidfd < 0) return -1;
    int found = -1;
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(srv.pid) + "/fd", ec)) {
        int fd = atoi(e.path().filename().c_str());
        int mine = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
        if (mine < 0) continue;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (found < 0 && getpeername(mine, reinterpret_cast<sockaddr *>(&a), &len) == 0 &&
            a.sin_family == AF_INET && ntohs(a.sin_port) == port) {
            found = mine;
            continue;
        }
        close(mine);
    }
    close(pidfd);
    return found;
}

// A link offers what comes as it comes: its short lines go out without
// waiting for the acknowledgement of the last segment, and it keeps many
// articles outstanding, not a handful, before the first answer.
TEST_F(LiveFeed, LinksSendAtOnceAndKeepManyArticlesOutstanding) {
    FeedPeer peer(true);
    peer.hold(true);
    start({{"livepeer", &peer, "misc.*"}});
    ASSERT_TRUE(streaming("livepeer")) << s->log();
    int sock = server_socket_to(*s, peer.port());
    ASSERT_GE(sock, 0) << "the server's socket to the peer";
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(getsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    close(sock);
    EXPECT_EQ(nodelay, 1) << "TCP_NODELAY on the outgoing link";
    feed("w", 50);
    EXPECT_TRUE(eventually([&] { return peer.offers(1).size() == 50; }))
        << peer.offers(1).size() << " of 50 offered before any answer";
}

// Articles that find the link's ring full wait in the queue file; they go
// out as soon as answers make room, not at a later pass of the links.
TEST_F(LiveFeed, ArticlesThatFindTheRingFullGoOutAsSoonAsThereIsRoom) {
    FeedPeer peer(true);
    peer.answer_after(20);
    start({{"livepeer", &peer, "misc.*"}}, "RING_SIZE 5\n");
    ASSERT_TRUE(streaming("livepeer")) << s->log();
    std::vector<std::string> ids = feed("r", 80);
    EXPECT_TRUE(eventually([&] {
        auto got = peer.got();
        for (const std::string &m : ids)
            if (!got.count(m)) return false;
        return true;
    })) << peer.got().size() << " of 80 arrived\n" << stats_line("livepeer");
}

// The Posts, Queued, Rejects, Reque and Dup columns and Post/s of a line
// of the statistics table.
struct Counts {
    long long posts = -1, queued = -1, rejects = -1, reque = -1, dup = -1;
    double per_sec = -1;
};
Counts counts_of(const std::string &line) {
    Counts c;
    if (line.size() > 3)
        sscanf(line.c_str() + 2, "%lld %lld %lld %lld %lld %lf", &c.posts, &c.queued, &c.rejects, &c.reque,
               &c.dup, &c.per_sec);
    return c;
}

// A reload keeps what the feeds have done: their counts and the time they
// were counted over, so the rates stay what they were; and the links are
// open again at once, not at a later pass.
TEST_F(LiveFeed, ReloadKeepsTheCountsAndTheirRates) {
    FeedPeer peer(true);
    start({{"livepeer", &peer, "misc.*"}});
    ASSERT_TRUE(streaming("livepeer")) << s->log();
    std::vector<std::string> ids = feed("s", 20);
    ASSERT_TRUE(eventually([&] { return counts_of(stats_line("livepeer")).posts == 20; }))
        << stats_line("livepeer");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Counts before = counts_of(stats_line("livepeer"));
    Client admin;
    ASSERT_TRUE(admin.open(s->port));
    admin.line();
    EXPECT_NE(e2e::fcmd(admin, *s, "reload").find("281"), std::string::npos);
    Counts after = counts_of(stats_line("livepeer"));
    EXPECT_EQ(after.posts, 20);
    EXPECT_GT(after.per_sec, 0);
    EXPECT_LE(after.per_sec, before.per_sec) << "the same count over a longer time";
    // The reload closed the links; new ones take the next articles.
    ASSERT_TRUE(streaming("livepeer")) << s->log();
    std::vector<std::string> more = feed("t", 5);
    EXPECT_TRUE(eventually([&] { return counts_of(stats_line("livepeer")).posts == 25; }, 10))
        << stats_line("livepeer");
}
#endif
