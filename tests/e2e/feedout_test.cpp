// End-to-end tests of the outgoing feeds: the built server, fed by IHAVE on
// 127.0.0.1, passes every article to a live streaming feed (CHECK and
// TAKETHIS), a live feed whose peer only takes IHAVE, a sender-thread feed,
// a queue-file feed and a program feed; the peers are the tests' small
// NNTP servers (feed_peer.h). A peer that goes away and comes back loses
// nothing the server accepted: each article reached the peer or waits in
// its queue file (as do articles that find a link busy or a thread's queue
// full).
#ifdef VOPAL_BIN
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/feed_peer.h"
#include "tests/e2e/vopal_fixture.h"

namespace {

using e2e::Client;
using e2e::Server;

using e2e::eventually;
using Peer = e2e::FeedPeer;

// A directory whose path holds capital letters, as an operator's may: the
// program feed's script and its output live here.
struct CasedDir {
    std::string path;
    CasedDir() {
        char tmpl[] = "/tmp/vopal-Feedout-E2E-XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~CasedDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

using testutil::now_date;

std::string article(const std::string &mid, size_t body = 200) {
    std::string a =
        "Path: feeder.example!poster\r\nFrom: p@feeder.example\r\nNewsgroups: misc.test\r\n"
        "Subject: article " +
        mid + "\r\nMessage-ID: " + mid + "\r\nDate: " + now_date() + "\r\n\r\n";
    while (a.size() < body) a += "A line of the body.\r\n..and one that starts with a dot\r\n";
    return a;
}

std::string ihave(Client &c, const std::string &mid, const std::string &a) {
    std::string r = c.ask("ihave " + mid);
    if (r.substr(0, 3) != "335") return r;
    c.send(a + ".\r\n");
    return c.line();
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// Message-ids of a queue file's lines.
std::set<std::string> queued(const Server &s, const std::string &site) {
    std::set<std::string> ids;
    for (const std::string &l : lines(testutil::read_file(s.dir.file("work/" + site + ".feed"))))
        ids.insert(l.substr(0, l.find(' ')));
    return ids;
}

std::string lf_text(const std::string &crlf) {
    std::string out;
    for (size_t i = 0; i < crlf.size(); i++)
        if (!(crlf[i] == '\r' && i + 1 < crlf.size() && crlf[i + 1] == '\n')) out += crlf[i];
    return out;
}

class FeedOut : public ::testing::Test {
protected:
    Peer stream{true}, basic{false}, threaded{true};
    CasedDir cased;
    std::string prog_out = cased.path + "/prog.out";
    std::unique_ptr<Server> s;
    std::unique_ptr<Client> c;
    std::vector<std::string> warm;  // the articles fed before the tests' own

    void SetUp() override {
        std::string prog = cased.path + "/prog.sh";
        testutil::write_file(prog, "#!/bin/sh\ncat >> \"$1\"\n");
        chmod(prog.c_str(), 0755);
        s = std::make_unique<Server>("LIVE_STREAM true\nRING_SIZE 50\n", "127.0.0.1:rpi:::*\n");
        testutil::write_file(s->dir.file("work/active.dat"), "misc.test 1 2 y\n");
        auto to = [](const Peer &p) { return "\tto 127.0.0.1:" + std::to_string(p.port()) + "\n"; };
        s->put("newsfeeds.conf",
               "site me\n\tgroups *\n"
               "site streampeer\n\ttype live\n\tlive_nchan 1\n" +
                   to(stream) + "site ihavepeer\n\ttype live\n\tlive_nchan 1\n" + to(basic) +
                   "site threadpeer\n\tsendthread\n" + to(threaded) +
                   "site queued\n\tgroups *\n"
                   "site prog\n\ttype program\n\tprog_name " +
                   prog + "\n\tprog_args " + prog_out + "\n");
        ASSERT_TRUE(s->up()) << s->log();
        c = std::make_unique<Client>();
        ASSERT_TRUE(c->open(s->port));
        ASSERT_EQ(c->line().substr(0, 3), "200");
        // The live links open at the server's first tick; the sender thread
        // connects on its first article, which waits in its queue file.
        ASSERT_TRUE(eventually([&] {
            return stream.connections() == 1 && basic.connections() == 1;
        })) << s->log();
        warm = feed("warm", 1);
        ASSERT_TRUE(eventually([&] { return threaded.connections() == 1; })) << s->log();
        std::vector<std::string> more = until_linked(threaded, "warm-");
        warm.insert(warm.end(), more.begin(), more.end());
        ASSERT_TRUE(threaded.got().count(warm.back())) << report();
    }
    // Feeds one article at a time until one reaches the peer over its sender
    // thread's new connection (one fed before the thread has read the
    // greeting waits in the queue file); the ids fed.
    std::vector<std::string> until_linked(Peer &p, const std::string &prefix) {
        std::vector<std::string> ids;
        for (int i = 0; i < 30 && (ids.empty() || !p.got().count(ids.back())); i++) {
            ids.push_back(feed(prefix + std::to_string(i) + "-", 1)[0]);
            eventually([&] { return p.got().count(ids.back()) > 0; }, 2);
        }
        return ids;
    }
    // Feeds the articles; their ids. With paced set, each article is fed only
    // once the peers in paced have the one before, so that no link or thread
    // queue is ever full (what is then queued is tested apart).
    std::vector<std::string> feed(const std::string &prefix, int n, size_t big_at = 1000,
                                  std::vector<Peer *> paced = {}) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; i++) {
            std::string mid = "<" + prefix + std::to_string(i) + "@feeder.example>";
            EXPECT_EQ(ihave(*c, mid, article(mid, i == static_cast<int>(big_at) ? 120000 : 200)),
                      "235 article transferred ok\r\n")
                << mid;
            ids.push_back(mid);
            for (Peer *p : paced)
                EXPECT_TRUE(eventually([&] { return p->got().count(mid) > 0; })) << mid;
        }
        return ids;
    }
    // What each peer has, for failure messages.
    std::string report() {
        std::string r;
        for (auto [p, name] : {std::pair<Peer *, const char *>{&stream, "stream"},
                               {&basic, "ihave"},
                               {&threaded, "thread"}}) {
            r += std::string(name) + ": " + std::to_string(p->got().size()) + " articles,";
            for (auto &[v, n] : p->verbs()) r += " " + v + "=" + std::to_string(n);
            r += "\n";
        }
        return r + s->log() + testutil::read_file(s->dir.file("log/thout.log"));
    }
    static bool all_in(const std::map<std::string, std::string> &got,
                       const std::vector<std::string> &ids) {
        for (const std::string &m : ids)
            if (!got.count(m)) return false;
        return true;
    }
};

}  // namespace

TEST_F(FeedOut, EveryFeedGetsEveryArticle) {
    std::vector<std::string> ids = feed("a", 20, 7, {&stream, &basic, &threaded});
    ASSERT_TRUE(eventually([&] {
        return all_in(stream.got(), ids) && all_in(basic.got(), ids) && all_in(threaded.got(), ids);
    })) << report();
    EXPECT_GT(stream.verbs()["CHECK"], 0);
    EXPECT_GE(stream.verbs()["TAKETHIS"], 20);
    EXPECT_EQ(stream.verbs()["IHAVE"], 0);
    EXPECT_GE(basic.verbs()["IHAVE"], 20);
    EXPECT_EQ(basic.verbs()["CHECK"] + basic.verbs()["TAKETHIS"], 0);
    EXPECT_EQ(threaded.verbs()["CHECK"], 0) << "a sender thread never asks first";

    // Every peer got the stored text, the large one (sent in chunks, read
    // back from the store) as well.
    std::string big = ids[7];
    auto st = stream.got(), bs = basic.got(), th = threaded.got();
    EXPECT_GT(st[big].size(), 120000u);
    for (const std::string &m : ids) {
        EXPECT_EQ(bs[m], st[m]) << m;
        EXPECT_EQ(th[m], st[m]) << m;
        EXPECT_NE(st[m].find("\r\n..and one that starts with a dot\r\n"), std::string::npos) << m;
    }

    // The queue-file feed: one line per article, its group and number and the
    // store's place; the program feed got the same entries.
    std::vector<std::string> q = lines(testutil::read_file(s->dir.file("work/queued.feed")));
    ASSERT_EQ(q.size(), warm.size() + ids.size()) << "the warm-up articles and the fed ones";
    int last = -1;
    std::map<std::string, std::string> entry;
    for (size_t i = 0; i < q.size(); i++) {
        // "<id> misc.test:<number>:<bucket>:<offset>:<length>:<area>:<pile>"
        size_t blank = q[i].find(' ');
        ASSERT_NE(blank, std::string::npos) << q[i];
        std::string mid = q[i].substr(0, blank), pos = q[i].substr(blank + 1);
        EXPECT_EQ(mid, i < warm.size() ? warm[i] : ids[i - warm.size()]);
        ASSERT_EQ(pos.rfind("misc.test:", 0), 0u) << q[i];
        std::vector<std::string> fields;
        for (size_t at = 10; at <= pos.size();) {
            size_t colon = pos.find(':', at);
            if (colon == std::string::npos) colon = pos.size();
            fields.push_back(pos.substr(at, colon - at));
            at = colon + 1;
        }
        ASSERT_EQ(fields.size(), 6u) << q[i];
        for (const std::string &f : fields)
            EXPECT_TRUE(!f.empty() && f.find_first_not_of("0123456789") == std::string::npos)
                << q[i];
        int num = std::stoi(fields[0]);
        if (last >= 0) {
            EXPECT_EQ(num, last + 1) << "numbers in order";
        }
        last = num;
        entry[mid] = pos;
    }
    ASSERT_TRUE(eventually([&] {
        return testutil::read_file(prog_out).find(ids.back() + "\n") != std::string::npos;
    }));
    std::string prog = testutil::read_file(prog_out);
    for (const std::string &m : ids) {
        std::string want = "ARTICLE " + entry[m] + " " + m + "\n" + lf_text(st[m]) + ".\n";
        EXPECT_NE(prog.find(want), std::string::npos) << "the program's copy of " << m;
    }
    // Reader view: the queue line's number is the article's number in its group.
    EXPECT_EQ(c->ask("group misc.test").substr(0, 3), "211");
    std::string n3 = entry[ids[3]].substr(10, entry[ids[3]].find(':', 10) - 10);
    EXPECT_EQ(c->ask("stat " + n3),
              "223 " + n3 + " " + ids[3] + " article retrieved - request text separately\r\n");
}

TEST_F(FeedOut, PeersThatGoAwayAndComeBackLoseNothing) {
    std::vector<std::string> before = feed("b", 5, 1000, {&stream, &threaded});
    stream.stop();
    threaded.stop();
    std::vector<std::string> during = feed("d", 8);
    stream.restart();
    threaded.restart();
    // The sender thread reconnects on a following article (which waits in the
    // queue file until the greeting is read); later ones go over the link.
    std::vector<std::string> wake;
    for (int i = 0; i < 50 && threaded.connections() < 2; i++) {
        std::vector<std::string> one = feed("w" + std::to_string(i) + "-", 1);
        wake.push_back(one[0]);
        eventually([&] { return threaded.connections() >= 2; }, 1);
    }
    ASSERT_GE(threaded.connections(), 2) << report();
    std::vector<std::string> linked = until_linked(threaded, "l");
    ASSERT_TRUE(threaded.got().count(linked.back())) << report();
    wake.insert(wake.end(), linked.begin(), linked.end());
    std::vector<std::string> after = feed("e", 5, 1000, {&threaded});

    // Nothing the server accepted is lost: it reached the peer, or its queue
    // file holds it for the next sending.
    std::vector<std::string> every = before;
    every.insert(every.end(), during.begin(), during.end());
    every.insert(every.end(), wake.begin(), wake.end());
    every.insert(every.end(), after.begin(), after.end());
    for (auto one : {std::pair<Peer *, const char *>{&stream, "streampeer"},
                     std::pair<Peer *, const char *>{&threaded, "threadpeer"},
                     std::pair<Peer *, const char *>{&basic, "ihavepeer"}}) {
        Peer *peer = one.first;  // plain names: clang 14 captures no binding
        const char *site = one.second;
        // An offer still in flight is neither: wait for its answer.
        std::map<std::string, std::string> got;
        std::set<std::string> waiting;
        eventually([&] {
            got = peer->got();
            waiting = queued(*s, site);
            for (const std::string &m : every)
                if (!got.count(m) && !waiting.count(m)) return false;
            return true;
        });
        for (const std::string &m : every)
            EXPECT_TRUE(got.count(m) || waiting.count(m)) << site << " lost " << m;
    }
    std::set<std::string> waiting = queued(*s, "streampeer");
    for (const std::string &m : during)
        EXPECT_TRUE(waiting.count(m)) << "queued while the link was down: " << m;
}
#endif
