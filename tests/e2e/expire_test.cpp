// End-to-end tests of expiry: the built server with an expire.conf that
// keeps only the two newest articles of misc.test and everything else. The
// in-server pass (started by the disk-use trigger) and "vopal -expire" run
// over the server's own spool must remove exactly the articles past the
// limit; a cross-post keeps its text while another group holds it; history
// remembers the removed ids and the overview follows; a kill -9 in the middle
// of an expiry loses nothing that should stay; readers are answered all
// through an expiry of a store many slices big.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/expiry_readers.h"
#include "tests/e2e/prog_run.h"
#include "tests/e2e/vopal_fixture.h"

namespace {
using e2e::Client;
using e2e::Server;

std::string article(const std::string &mid, const std::string &groups) {
    return "Path: feeder.example!poster\r\nFrom: p@feeder.example\r\nNewsgroups: " + groups +
           "\r\nSubject: article " + mid + "\r\nMessage-ID: " + mid + "\r\nDate: " + testutil::now_date() +
           "\r\n\r\nThe body of " + mid + ", long enough to be an article.\r\n" +
           std::string(2000, 'z') + "\r\n";
}

// misc.test keeps its two newest articles; everything else stays.
const char *const kRules =
    "remember 7\n"
    "upto 100 groups * default 9999\n"
    "upto 100 groups misc.test maxitems 2\n";

std::vector<std::string> kEnv() { return e2e::env_with({}); }

struct ExpireServer {
    std::unique_ptr<Server> s;
    explicit ExpireServer(const std::string &extra = "") {
        s = std::make_unique<Server>("EXPIRE_QUANTA 1\n" + extra, "127.0.0.1:rpi:::*\n");
        testutil::write_file(s->dir.file("work/active.dat"),
                             "misc.test 1 2 y\nalt.test 1 2 y\n");
        s->put("expire.conf", kRules);
    }
    std::unique_ptr<Client> connect() const {
        auto c = std::make_unique<Client>();
        if (!c->open(s->port) || c->line().substr(0, 3) != "200") return nullptr;
        return c;
    }
    std::string ihave(Client &c, const std::string &mid, const std::string &groups) const {
        std::string r = c.ask("ihave " + mid);
        if (r.substr(0, 3) != "335") return r;
        c.send(article(mid, groups) + ".\r\n");
        return c.line();
    }
    // Runs "vopal -expire" over the (stopped) server's spool to its end; it
    // logs to log/expire.log.
    void expire_process() const {
        e2e::Proc p;
        ASSERT_TRUE(p.start({VOPAL_BIN, "-expire", "-config", s->conf}, kEnv(), s->dir.path));
        EXPECT_EQ(p.finish(60000), 1) << p.text;
    }
};

// The ids fed, in order (the groups number from 2): x is cross-posted, the
// first entry misc.test 2 and alt.test 2; m2..m6 are misc.test 3..7; a1..a3
// alt.test 3..5. misc.test keeps x (its text lives while the alt.test link
// does) and its two newest.
struct Fed {
    std::vector<std::string> gone, kept;  // what expiry removes and what stays
    std::string misc_over;                // the numbers misc.test's overview keeps
};

Fed feed_all(const ExpireServer &es, Client &c, int misc_extra = 0) {
    Fed f;
    EXPECT_EQ(es.ihave(c, "<x@feeder.example>", "misc.test,alt.test").substr(0, 3), "235");
    f.kept.push_back("<x@feeder.example>");
    int last = 6 + misc_extra;
    for (int n = 2; n <= last; n++) {
        std::string mid = "<m" + std::to_string(n) + "@feeder.example>";
        EXPECT_EQ(es.ihave(c, mid, "misc.test").substr(0, 3), "235") << mid;
        (n > last - 2 ? f.kept : f.gone).push_back(mid);
    }
    f.misc_over = "2 " + std::to_string(last) + " " + std::to_string(last + 1) + " ";
    for (int n = 1; n <= 3; n++) {
        std::string mid = "<a" + std::to_string(n) + "@feeder.example>";
        EXPECT_EQ(es.ihave(c, mid, "alt.test").substr(0, 3), "235") << mid;
        f.kept.push_back(mid);
    }
    return f;
}

// Starts the server, feeds it and stops it, so that an expire process has
// the spool to itself.
void feed_and_stop(const ExpireServer &es, Fed *f, int misc_extra = 0) {
    ASSERT_TRUE(es.s->up());
    auto c = es.connect();
    ASSERT_TRUE(c);
    *f = feed_all(es, *c, misc_extra);
    c.reset();
    es.s->stop();
}

std::string code(Client &c, const std::string &cmd) { return c.ask(cmd).substr(0, 3); }

// The article numbers the overview lists for a group, blank-separated.
std::string xover_numbers(Client &c, const std::string &group) {
    if (code(c, "group " + group) != "211") return "no group";
    if (code(c, "xover 1-1000") != "224") return "no overview";
    std::string nums, l;
    while (!(l = c.line()).empty() && l != ".\r\n") nums += l.substr(0, l.find('\t')) + " ";
    return nums;
}

// What a finished expiry must leave: every kept article whole, every removed
// one gone but still remembered, the cross-post's text readable from
// alt.test only.
void check_after(const ExpireServer &es, const Fed &f) {
    auto c = es.connect();
    ASSERT_TRUE(c);
    for (const std::string &mid : f.kept) {
        EXPECT_EQ(c->ask("article " + mid).substr(0, 3), "220") << mid << " should stay";
        std::string text = c->block();
        EXPECT_NE(text.find("The body of " + mid), std::string::npos) << mid;
    }
    for (const std::string &mid : f.gone) {
        EXPECT_EQ(code(*c, "stat " + mid), "430") << mid << " should be gone";
        EXPECT_EQ(code(*c, "ihave " + mid), "435") << mid << ": history remembers it";
    }
    // Its first entry holds the text, so it stays in misc.test while the
    // alt.test link lives.
    ASSERT_EQ(code(*c, "group misc.test"), "211");
    EXPECT_EQ(code(*c, "stat 2"), "223") << "the cross-post's first entry";
    EXPECT_EQ(code(*c, "stat 3"), "423");
    EXPECT_EQ(xover_numbers(*c, "misc.test"), f.misc_over) << "the overview follows";
    EXPECT_EQ(xover_numbers(*c, "alt.test"), "2 3 4 5 ");
}

TEST(ExpireE2E, InServerPassRemovesOnlyWhatTheRulesSay) {
    // In a spool of 1 MB the articles fill more than 1 %, which starts an
    // expiry from the background tick.
    ExpireServer es("DISKSPACE 1\n");
    ASSERT_TRUE(es.s->up());
    Fed f;
    {
        auto c = es.connect();
        ASSERT_TRUE(c);
        f = feed_all(es, *c);
    }
    es.s->write_conf("EXPIRE_QUANTA 1\nDISKSPACE 1\nAUTOEXPIRE 1\n");
    es.s->stop();
    ASSERT_TRUE(es.s->up());
    ASSERT_TRUE(es.s->log_has("Auto Expire, usage", 30)) << es.s->log();
    ASSERT_TRUE(es.s->log_has("Expire history completed", 30)) << es.s->log();
    ASSERT_TRUE(es.s->log_has("xover: Xover data now takes", 30)) << es.s->log();
    check_after(es, f);
    // What the pass left is what the next start finds.
    es.s->write_conf("EXPIRE_QUANTA 1\nDISKSPACE 1\n");
    es.s->stop();
    ASSERT_TRUE(es.s->up());
    check_after(es, f);
}

TEST(ExpireE2E, ExpireProcessRemovesOnlyWhatTheRulesSay) {
    ExpireServer es;
    Fed f;
    ASSERT_NO_FATAL_FAILURE(feed_and_stop(es, &f));
    es.expire_process();
    std::string log = testutil::read_file(es.s->dir.file("log/expire.log"));
    EXPECT_NE(log.find("Expire history completed"), std::string::npos) << log;
    EXPECT_NE(log.find("expirer: expire processing done!"), std::string::npos) << log;
    ASSERT_TRUE(es.s->up());
    check_after(es, f);
}

// The figure the memory report ("showmem") gives for a tag, now and at its
// peak, in thousands of bytes; -1 when the tag is missing.
std::pair<long, long> memory_of(const ExpireServer &es, const std::string &tag) {
    Client admin;
    if (!admin.open(es.s->port) || admin.line().substr(0, 3) != "200") return {-1, -1};
    std::string report = e2e::fcmd(admin, *es.s, "showmem");
    size_t at = report.find("for {" + tag + "} Max ");
    if (at == std::string::npos) return {-1, -1};
    size_t start = report.rfind("Memory use", at);
    long now = -1, max = -1;
    sscanf(report.c_str() + start, "Memory use %ldk", &now);
    sscanf(report.c_str() + at + tag.size() + 10, "%ldk", &max);
    return {now, max};
}

// The kill list an expiry builds (room for EXPIRE_CHUNK entries) is given
// back when the pass is over: held until the next expiry, it would keep
// megabytes for nothing on a large spool.
TEST(ExpireE2E, KillListIsGivenBackAfterThePass) {
    ExpireServer es("EXPIRE_CHUNK 200000\n");
    ASSERT_TRUE(es.s->up());
    {
        auto c = es.connect();
        ASSERT_TRUE(c);
        feed_all(es, *c);
    }
    EXPECT_EQ(memory_of(es, "DBMEM").second, 0) << "no kill list before the expiry";
    Client admin;
    ASSERT_TRUE(admin.open(es.s->port));
    admin.line();
    e2e::fcmd(admin, *es.s, "expire");
    ASSERT_TRUE(es.s->log_has("Expire history completed", 60)) << es.s->log();
    auto [now, max] = memory_of(es, "DBMEM");
    EXPECT_GE(max, 200000 * 16 / 1000) << "the pass's kill list is counted while it is held";
    EXPECT_EQ(now, 0) << "the kill list is still held after the pass";
}

// An expiry killed at any point leaves every article that should stay, and
// the next expiry finishes the work.
TEST(ExpireE2E, KillDuringExpiryLosesNothingThatShouldStay) {
    ExpireServer es;
    Fed f;
    ASSERT_NO_FATAL_FAILURE(feed_and_stop(es, &f, 300));
    // Each kill lands right after the expire process has logged one of its
    // steps: the history walk, the deletions, the index sort and its switch.
    const std::string log = es.s->dir.file("log/expire.log");
    for (const char *step : {"Expire starting", "Expire history completed",
                             "Processing cancelled items", "Sorting dbi.idx",
                             "Switching to new index file"}) {
        unlink(log.c_str());  // each run's log alone
        e2e::Proc p;
        ASSERT_TRUE(p.start({VOPAL_BIN, "-expire", "-config", es.s->conf}, kEnv(), es.s->dir.path));
        // Looked for often, so that the kill lands before the next step; the
        // deadline only bounds a run that goes wrong.
        auto logged = [&] { return testutil::read_file(log).find(step) != std::string::npos; };
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!logged() && !testutil::process_ended(p.pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        ASSERT_TRUE(logged()) << "the expire process never got to " << step << ":\n" << testutil::read_file(log);
        kill(p.pid, SIGKILL);
        p.finish(5000);
        ASSERT_TRUE(es.s->up());
        auto c = es.connect();
        ASSERT_TRUE(c);
        for (const std::string &mid : f.kept)
            EXPECT_EQ(code(*c, "stat " + mid), "223") << mid << " lost by a kill after " << step;
        c.reset();
        es.s->stop();
    }
    es.expire_process();
    ASSERT_TRUE(es.s->up());
    check_after(es, f);
}

#ifdef VOPAL_SEED
// Seeds the stopped server's directories with the store that spec describes, starts it and has
// it expire (its answer holding asked) beside a busy reader, until the log
// shows done; *log is then the server's log.
void expire_beside_reader(Server &s, const std::string &spec, const char *asked, const char *done,
                          std::string *log) {
    std::string out;
    ASSERT_TRUE(e2e::seed_store(s.conf, s.dir, spec, &out)) << out;
    ASSERT_TRUE(s.up()) << s.log();
    Client admin;
    ASSERT_TRUE(admin.open(s.port));
    admin.line();
    std::atomic<bool> stop{false};
    int answered = 0;
    std::thread reader([&] { e2e::busy_reader(s.port, &stop, &answered); });
    EXPECT_NE(e2e::fcmd(admin, s, "expire").find(asked), std::string::npos);
    bool finished = s.log_has(done, 120);
    stop = true;
    reader.join();
    ASSERT_TRUE(finished) << s.log();
    EXPECT_GT(answered, 0);
    *log = testutil::read_file(s.dir.file("log/vopal.log"));
}

// An expiry in the serving process over a store of 12,000 articles with the
// shipped pace of a large spool (DISKSPACE above 10000: 4-second slices):
// every long step of it stops at its share of work, so a reader keeping
// commands queued is answered between its slices, where it used to wait
// for a whole step, however many articles the step went through.
TEST(ExpireE2E, ReadersAreAnsweredThroughEveryLongStepOfAnExpiry) {
    Server s("DISKSPACE 60000\nBUCKET_SIZE 1000000\nLOG_NNTP true\nDEBUG_ROTATE -1\n", "127.0.0.1:rpi:::*\n");
    s.put("expire.conf", "remember 7\nupto 100 groups * default 9999 maxitems 6000\n");
    std::string log;
    ASSERT_NO_FATAL_FAILURE(expire_beside_reader(
        s, "group big.group\ngroup small.group\nsynth big.group 1 12000 300\nsynth small.group 1 100 300\n",
        "281", "xover: Xover data now takes", &log));
    // Each long step, from its first line to its last: the reader's commands
    // logged in between show the loop served it while the step went on.
    struct Step {
        const char *why, *first, *last;
    };
    const Step kSteps[] = {
        {"the history walk", "expire: Expire is upto state 1", "hist: History Switch"},
        {"the index pass of the deletions", "expire: dokill", "Finished idx_dokill"},
        {"the squeeze and its index patches", "dbk: Purging file", "idx: dopatch delete and slave sync"},
        {"the removal of the squeezed buckets", "idx: dopatch delete and slave sync", "idx: dopatch took"},
        {"the cancel pass before the resort", "Processing cancelled items", "Checking index for consistency"},
        {"the resort's read of the index", "db_reindex_new_scan 0", "db_reindex_new_sort 0"},
        {"the overview rewrite of the big group", "Expire xover group big.group", "Expire_xover returning"},
    };
    for (const Step &st : kSteps) {
        std::string span;
        int served = e2e::served_between(log, st.first, st.last, &span);
        ASSERT_GE(served, 0) << st.why << ": " << st.first << " .. " << st.last;
        EXPECT_GT(served, 0) << st.why << ": no reader command was served while it went on:\n" << span;
    }
}

// A spawned expire process switches the history files while the writer
// serves: the writer takes the pause ("history_flush_pause") and reads on
// in the files it has open, so a reader keeping commands queued is answered
// until the process says the new files are in place; the writer used to
// sleep through the whole pause.
TEST(ExpireE2E, ReadersAreAnsweredWhileAnExpireProcessSwitchesTheHistory) {
    Server s("DB_SORT true\nSPAWN_EXPIRE true\nEXPIRE_QUANTA 1\nDISKSPACE 1000\nLOG_NNTP true\nDEBUG_ROTATE -1\n",
             "127.0.0.1:rpi:::*\n");
    s.put("expire.conf", "remember 7\nupto 100 groups * default 9999 maxitems 1000\n");
    // The expire process is the server program of the configuration directory.
    ASSERT_EQ(symlink(VOPAL_BIN, s.dir.file("etc/vopal").c_str()), 0);
    std::string log, span;
    ASSERT_NO_FATAL_FAILURE(expire_beside_reader(s, "group big.group\nsynth big.group 1 12000 300\n",
                                                 "Expire queued to start", "do_expire_done FINISHED", &log));
    int served = e2e::served_between(log, "master: initiating expire command function (history_flush_pause)",
                                "master: continuing after history_flush_unpause", &span);
    ASSERT_GE(served, 0) << log;
    EXPECT_GT(served, 0) << "no reader command was served in the pause:\n" << span;
    // The history the writer read in is the new one: the removed articles
    // are unknown to it, the kept ones found by message-id.
    Client c;
    ASSERT_TRUE(c.open(s.port));
    c.line();
    EXPECT_EQ(c.ask("stat <big.group.12000@seed.example>").substr(0, 4), "223 ");
    EXPECT_EQ(c.ask("stat <big.group.10@seed.example>").substr(0, 4), "430 ");
}
#endif  // VOPAL_SEED

}  // namespace
