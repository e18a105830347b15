// End-to-end tests of the feeds that hold accepted articles in memory
// before they leave: every article the server answered as accepted reaches
// the peer, its batch or the feed's queue file, whatever a sender thread
// held (its queue, the article in hand, those sent and not yet answered)
// when the server was killed or stopped, or when the peer closed the
// connection under it, and whatever a UUCP feed's buffer held at a kill.
// The peer is the tests' own (feed_peer.h): slow, so that the thread keeps
// articles, or held silent and then gone.
#ifdef VOPAL_BIN
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/feed_peer.h"
#include "tests/e2e/prog_run.h"
#include "tests/e2e/vopal_fixture.h"

namespace {

using e2e::Client;
using e2e::eventually;
using e2e::FeedPeer;
using e2e::Server;

// The message-ids of a queue file's lines.
std::set<std::string> queued(const Server &s, const std::string &site) {
    std::set<std::string> ids;
    std::string text = testutil::read_file(s.dir.file("work/" + site + ".feed"));
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        ids.insert(text.substr(at, text.find(' ', at) - at));
        at = nl + 1;
    }
    return ids;
}

// A server with the feeds given, fed by IHAVE.
struct Fed {
    std::unique_ptr<Server> s;
    std::unique_ptr<Client> c;

    void prepare(const std::string &feeds) {
        s = std::make_unique<Server>("", "127.0.0.1:rpi:::*\n");
        testutil::write_file(s->dir.file("work/active.dat"), "misc.test 1 2 y\nother.test 1 2 y\n");
        s->put("newsfeeds.conf", "site me\n\tgroups *\n" + feeds);
    }
    void up() {
        ASSERT_TRUE(s->up()) << s->log();
        c = std::make_unique<Client>();
        ASSERT_TRUE(c->open(s->port));
        ASSERT_EQ(c->line().substr(0, 3), "200");
    }
    // With a pause after each, so that the thread takes each from its queue
    // while it can (it looks every 10 ms).
    std::vector<std::string> feed(const std::string &prefix, int n, int pause_ms = 0) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; i++) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            std::string mid = "<" + prefix + std::to_string(i) + "@feeder.example>";
            std::string r = c->ask("ihave " + mid);
            if (r.substr(0, 3) == "335") {
                c->send(e2e::feed_article(mid, "misc.test", 2000) + ".\r\n");
                r = c->line();
            }
            EXPECT_EQ(r, "235 article transferred ok\r\n") << mid;
            ids.push_back(mid);
        }
        return ids;
    }
};

// How a run with articles in the thread's hands ends.
enum PeerWay {
    kSlow,    // reads an article at a time, each answered 300 ms after it came
    kCloses,  // reads all, answers none, and closes its connection
    kSilent,  // reads all and answers none
};
struct Ending {
    const char *name;
    PeerWay peer;
    bool expire;  // an expire process runs to its end meanwhile
    bool kill;    // then kill -9 of the server, else a clean stop; it starts again
};

class FeedThread : public ::testing::TestWithParam<Ending>, public Fed {
protected:
    FeedPeer peer{true}, other{true};

    void SetUp() override {
        auto site = [](const char *name, const FeedPeer &p, const char *groups) {
            return std::string("site ") + name + "\n\tsendthread\n\tgroups " + groups +
                   "\n\tto 127.0.0.1:" + std::to_string(p.port()) + "\n";
        };
        prepare(site("threadpeer", peer, "misc.*") + site("otherpeer", other, "other.*"));
        up();
    }
    // The thread connects on its first article (which waits in the queue
    // file); articles are fed one at a time until one goes over the link.
    void link() {
        for (int i = 0; i < 30; i++) {
            std::string mid = feed("link" + std::to_string(i) + "-", 1)[0];
            if (eventually([&] { return peer.got().count(mid) > 0; }, 2)) return;
        }
        FAIL() << "the sender thread never sent\n" << s->log();
    }
    std::string lost(const std::vector<std::string> &ids) {
        auto got = peer.got();
        std::set<std::string> waiting = queued(*s, "threadpeer");
        std::string out;
        for (const std::string &m : ids)
            if (!got.count(m) && !waiting.count(m)) out += " " + m;
        return out;
    }
};

}  // namespace

// Twenty articles find the thread busy with a slow or silent peer: up to ten
// sent and unanswered, four in its queue, one in hand, the rest in the queue
// file. Whatever the thread held must reach the peer or the queue file after
// the run ends and the server starts again; no other feed gets them.
TEST_P(FeedThread, ArticlesTheThreadHeldAreNotLost) {
    const Ending &e = GetParam();
    link();
    if (e.peer == kSlow)
        peer.answer_after(300);
    else
        peer.hold(true);
    size_t before = peer.offers().size();
    std::vector<std::string> ids = feed("t", 20, 50);
    // A held peer has read all the thread sent ahead of the answers; a slow
    // one reads an article at a time.
    if (e.peer != kSlow) {
        ASSERT_TRUE(eventually([&] { return peer.offers().size() >= before + 11; }))
            << peer.offers().size() - before << " sent ahead of the answers\n" << s->log();
    }
    if (e.peer == kCloses) {
        peer.stop();
        // The thread notices; the peer is gone for good.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    if (e.expire) {
        // Another process of the same store, which ends while the writer runs.
        e2e::Proc p;
        ASSERT_TRUE(p.start({VOPAL_BIN, "-expire", "-config", s->conf}, e2e::env_with({}), s->dir.path));
        ASSERT_EQ(p.finish(60000), 1) << "its usual end\n" << p.text;
    }
    c.reset();
    if (e.kill)
        s->crash();
    else
        s->stop();
    up();
    // A slow peer is still reading what reached its socket before the end.
    eventually([&] { return lost(ids).empty(); });
    EXPECT_EQ(lost(ids), "") << s->log();
    std::set<std::string> elsewhere = queued(*s, "otherpeer");
    for (const std::string &m : ids) EXPECT_FALSE(elsewhere.count(m)) << "otherpeer wants no " << m;
}

INSTANTIATE_TEST_SUITE_P(Endings, FeedThread,
                         ::testing::Values(Ending{"KillWhileThePeerIsSlow", kSlow, false, true},
                                           Ending{"CleanStopWhileThePeerIsSlow", kSlow, false, false},
                                           Ending{"PeerClosesThenCleanStop", kCloses, false, false},
                                           Ending{"PeerClosesThenKill", kCloses, false, true},
                                           Ending{"KillAfterAnExpireProcessEnded", kSilent, true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A UUCP feed gathers the records of new articles in memory and writes them
// to its batch in large steps; a kill before the step must not lose them.
TEST(FeedUucp, ArticlesBufferedForTheBatchSurviveAKill) {
    Fed run;
    testutil::TempDir batches;
    run.prepare("site batch\n\ttype uucp\n\tuucp_dir " + batches.path + "\n\tgroups misc.*\n");
    run.up();
    std::vector<std::string> ids = run.feed("u", 20);
    run.c.reset();
    run.s->crash();
    run.up();
    std::string written;
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(batches.path, ec))
        if (e.path().filename().string().rfind("NEWS", 0) == 0) written += testutil::read_file(e.path());
    std::set<std::string> waiting = queued(*run.s, "batch");
    std::string lost;
    for (const std::string &m : ids)
        if (written.find("Message-ID: " + m + "\n") == std::string::npos && !waiting.count(m))
            lost += " " + m;
    EXPECT_EQ(lost, "") << run.s->log();
}
#endif
