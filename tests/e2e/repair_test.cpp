// End-to-end tests of the start-up repair after a kill -9: what the server
// answered as stored comes back whole, what it removed (cancel, supersede,
// expiry) stays gone, an article number given once in a group is never given
// again, and a spawned expire process that dies leaves the writer in its
// normal state. After every restart both directions are checked: each
// answered article by number and by message-id, each removed one gone by
// both, and GROUP's count equal to what LISTGROUP lists.
#if defined(VOPAL_BIN)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/store_fixture.h"

namespace {

using e2e::Art;
using e2e::cancel_of;
using e2e::kOneGroup;
using e2e::kTwoGroups;
using e2e::Store;
using e2e::feed_for_expiry;
using e2e::kRules;
using e2e::expire_log_has;
using e2e::wait_spawned;
using e2e::hold_writer_before;

// Two piles beside the default one: misc.* and alt.* each write a bucket of their own.
const char kPileRules[] = "remember 2\npile 1 groups misc.* use 40\npile 2 groups alt.* use 40\n";


// Waits until the background cancel pass has been over the index: it is
// started by a cancel message, and cancel2.dat is gone when it ends.
bool cancel_pass_done(const Store &st) {
    std::string path = st.s->dir.file("work/cancel2.dat");
    for (int i = 0; i < 1000; i++) {
        if (access(path.c_str(), F_OK) != 0 && st.s->log().find("Cancel processing") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The next article of misc.test gets a number above every removed one's of
// the group, and every check holds after it and after a kill.
void next_number_is_new(Store &st, const std::string &mid) {
    ASSERT_EQ(st.post(mid, "misc.test"), "240 article posted ok\r\n");
    int was = 0;
    for (const Art &a : st.gone)
        if (a.group == "misc.test") was = std::max(was, a.num);
    EXPECT_GT(st.kept.back().num, was) << "the cancelled article's number was given again";
    st.check("after the next post");
    ASSERT_NO_FATAL_FAILURE(st.kill_and_restart());
    st.check("after a kill");
}

// A cancel of a group's last article, then kill -9: the number it had is
// never handed out again, so the next article is not taken for it; with
// piles too, where the article's bucket is not the one written last, and
// after an expiry whose index resort left the cancelled record behind,
// and when the index is lost and rebuilt from the buckets.
TEST(RepairE2E, NumberOfACancelledLastArticleIsNotGivenAgain) {
    struct Case {
        const char *why, *active, *rules;
        const char *after;  // a group posted to after the cancel, or none
        bool expire;        // the cancel pass, then an expiry, before the kill
        const char *to;     // the cancelled article's groups
        bool lost;          // dbi.idx emptied after the kill
    };
    const Case kCases[] = {
        {"one write bucket", kOneGroup, "", nullptr, false, "misc.test", false},
        {"two piles, the cancel last", kTwoGroups, kPileRules, nullptr, false, "misc.test", false},
        {"two piles, another pile written last", kTwoGroups, kPileRules, "alt.test", false, "misc.test", false},
        {"two piles, an expiry after the cancel", kTwoGroups, kPileRules, "alt.test", true, "misc.test", false},
        {"the index lost, the article cross-posted", kTwoGroups, "", "alt.test", false, "misc.test,alt.test", true},
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.why);
        Store st("SPAWN_EXPIRE false\n", k.active);
        st.s->put("expire.conf", k.rules);
        ASSERT_TRUE(st.up()) << st.s->log();
        std::vector<std::string> groups = {"misc.test"};
        if (k.after) groups.push_back(k.after);
        ASSERT_NO_FATAL_FAILURE(st.settle(groups));
        ASSERT_EQ(st.post("<x@num.example>", "misc.test"), "240 article posted ok\r\n");
        ASSERT_EQ(st.post("<a@num.example>", k.to), "240 article posted ok\r\n");
        ASSERT_EQ(st.post("<cancel-a@num.example>", "misc.test", cancel_of("<a@num.example>")),
                  "240 article posted ok\r\n");
        st.removed("<a@num.example>");
        if (k.after && !k.lost) {
            ASSERT_EQ(st.post("<y@num.example>", k.after), "240 article posted ok\r\n");
        }
        if (k.expire) {
            ASSERT_TRUE(cancel_pass_done(st)) << st.s->log();
            ASSERT_NE(e2e::fcmd(*st.c, *st.s, "expire").find("281"), std::string::npos);
            ASSERT_TRUE(st.s->log_has("Finished reindex procedure", 60)) << st.s->log();
        }
        st.kill();
        if (k.lost) {
            ASSERT_EQ(truncate(st.s->dir.file("work/dbi.idx").c_str(), 0), 0);
        }
        ASSERT_TRUE(st.up()) << st.s->log();
        st.check("after the kill");
        ASSERT_NO_FATAL_FAILURE(next_number_is_new(st, "<b@num.example>"));
    }
}

// A spawned expire process whose index resort drops the zeroed record of a
// cancelled last article, then kill -9 of the writer and the expire process
// once the new index is in place, before the writer has taken up the end of
// the run: active.dat, which the expire process read, is older than that
// number, yet the number is not handed out again.
TEST(RepairE2E, NumberOfACancelledLastArticleSurvivesASpawnedResort) {
    Store st("SPAWN_EXPIRE true\nEXPIRE_QUANTA 1\nDISKSPACE 1000\n", kTwoGroups);
    st.s->put("expire.conf", kPileRules);
    ASSERT_EQ(symlink(VOPAL_BIN, st.s->dir.file("etc/vopal").c_str()), 0);
    ASSERT_TRUE(st.up()) << st.s->log();
    ASSERT_NO_FATAL_FAILURE(st.settle({"misc.test", "alt.test"}));
    ASSERT_EQ(st.post("<x@spawn.example>", "misc.test"), "240 article posted ok\r\n");
    ASSERT_EQ(st.post("<a@spawn.example>", "misc.test"), "240 article posted ok\r\n");
    ASSERT_EQ(st.post("<cancel-a@spawn.example>", "misc.test", cancel_of("<a@spawn.example>")),
              "240 article posted ok\r\n");
    st.removed("<a@spawn.example>");
    ASSERT_TRUE(cancel_pass_done(st)) << st.s->log();
    ASSERT_NE(e2e::fcmd(*st.c, *st.s, "expire").find("Expire queued to start"), std::string::npos);
    // The writer is held between the expire process's commands; at the one
    // that follows the index switch both die.
    int pid = wait_spawned(st, 1);
    ASSERT_GT(pid, 0) << st.s->log();
    ASSERT_TRUE(hold_writer_before(st, "slave_flush_unpause"))
        << testutil::read_file(st.s->dir.file("log/expire.log"));
    ASSERT_TRUE(e2e::kill_and_wait(pid, 10));
    st.c.reset();
    ASSERT_TRUE(e2e::kill_and_wait(st.s->pid, 10));
    st.s->wait_exit();
    st.s->pid = -1;
    ASSERT_TRUE(st.up()) << st.s->log();
    st.check("after the kill");
    ASSERT_EQ(st.post("<b@spawn.example>", "misc.test"), "240 article posted ok\r\n");
    EXPECT_GT(st.kept.back().num, st.gone.back().num) << "the cancelled article's number was given again";
    st.check("after the next post");
}

// A cancelled last article, then the group counted again from its index
// (reading its first number, deleted by the administrator, moves the start
// on and leaves the count to be taken anew): the count is what readers can
// read, while the high mark stays at the number last handed out, so that
// the next article is not given the cancelled one's number and hidden by
// its cancel.
TEST(RepairE2E, NumberOfACancelledLastArticleSurvivesARecount) {
    Store st("", kOneGroup);
    ASSERT_TRUE(st.up()) << st.s->log();
    ASSERT_NO_FATAL_FAILURE(st.settle({"misc.test"}));
    ASSERT_EQ(st.post("<x@recount.example>", "misc.test"), "240 article posted ok\r\n");
    ASSERT_EQ(st.post("<a@recount.example>", "misc.test"), "240 article posted ok\r\n");
    Art first = st.kept.front();
    std::string r = e2e::fcmd(*st.c, *st.s, "killone misc.test " + std::to_string(first.num));
    ASSERT_NE(r.find("Deleting item"), std::string::npos) << r;
    st.removed(first.mid);
    ASSERT_EQ(st.post("<cancel-a@recount.example>", "misc.test", cancel_of("<a@recount.example>")),
              "240 article posted ok\r\n");
    st.removed("<a@recount.example>");
    ASSERT_EQ(st.c->ask("group misc.test").substr(0, 4), "211 ");
    ASSERT_EQ(st.c->ask("article " + std::to_string(first.num)).substr(0, 4), "423 ");
    st.check("after the recount");
    ASSERT_NO_FATAL_FAILURE(next_number_is_new(st, "<b@recount.example>"));
}

// A group made while a spawned expire process runs, after it read the
// group table and before its index resort: the article taken into it
// stays, through the resort (stacked or by chunks of groups), a clean
// restart and a kill -9.
TEST(RepairE2E, ArticleOfAGroupMadeDuringASpawnedExpiryStays) {
    for (const char *stack : {"REINDEX_STACK true\n", "REINDEX_STACK false\n"}) {
        SCOPED_TRACE(stack);
        Store st(std::string("SPAWN_EXPIRE true\nEXPIRE_QUANTA 1\nDISKSPACE 1000\n") + stack, kTwoGroups);
        st.s->put("expire.conf", kPileRules);
        ASSERT_EQ(symlink(VOPAL_BIN, st.s->dir.file("etc/vopal").c_str()), 0);
        ASSERT_TRUE(st.up()) << st.s->log();
        ASSERT_NO_FATAL_FAILURE(st.settle({"misc.test", "alt.test"}));
        ASSERT_NE(e2e::fcmd(*st.c, *st.s, "expire").find("Expire queued to start"), std::string::npos);
        int pid = wait_spawned(st, 1);
        ASSERT_GT(pid, 0);
        // Just before the resort: the writer still appends to dbi.idx. The
        // command is put aside while the group is made and fed.
        ASSERT_TRUE(hold_writer_before(st, "stop_write_dbi_index"))
            << testutil::read_file(st.s->dir.file("log/expire.log"));
        kill(pid, SIGSTOP);
        std::string tell = st.s->dir.file("work/tellmast.dat"), aside = tell + ".aside";
        ASSERT_EQ(rename(tell.c_str(), aside.c_str()), 0);
        kill(st.s->pid, SIGCONT);
        std::string got = e2e::fcmd(*st.c, *st.s, "newgroup alt.made y admin A made group");
        ASSERT_EQ(st.ihave("<m@made.example>", "alt.made").substr(0, 4), "235 ") << got;
        ASSERT_EQ(rename(aside.c_str(), tell.c_str()), 0);
        kill(pid, SIGCONT);
        ASSERT_TRUE(st.s->log_has("do_expire_done FINISHED", 120)) << st.s->log();
        st.check("after the expiry");
        ASSERT_NO_FATAL_FAILURE(st.restart());
        st.check("after a clean restart");
        ASSERT_NO_FATAL_FAILURE(st.kill_and_restart());
        st.check("after a kill");
    }
}

// Cancelled and superseded articles stay gone through unclean restarts,
// whether the cancel pass has zeroed their index records (cancel messages
// start it) or not (a supersede alone does not), and whether the copy was
// the stored one of a cross-post or a link of it.
TEST(RepairE2E, CancelledAndSupersededArticlesStayGone) {
    struct Case {
        const char *why;
        bool pass;  // cancel messages, and the background pass run before the kill
    };
    for (const Case &k : {Case{"cancel messages, the pass ran", true}, Case{"supersedes only, no pass", false}}) {
        SCOPED_TRACE(k.why);
        Store st("", kTwoGroups);
        ASSERT_TRUE(st.up()) << st.s->log();
        ASSERT_NO_FATAL_FAILURE(st.settle({"misc.test", "alt.test"}));
        for (int i = 0; i < 6; i++)
            ASSERT_EQ(st.ihave("<k" + std::to_string(i) + "@can.example>", "misc.test").substr(0, 4), "235 ");
        ASSERT_EQ(st.ihave("<x@can.example>", "misc.test,alt.test").substr(0, 4), "235 ");
        ASSERT_EQ(st.ihave("<y@can.example>", "alt.test").substr(0, 4), "235 ");
        ASSERT_EQ(st.ihave("<k1v2@can.example>", "misc.test", "Supersedes: <k1@can.example>\r\n").substr(0, 4),
                  "235 ");
        st.removed("<k1@can.example>");
        if (k.pass) {
            ASSERT_EQ(st.ihave("<c3@can.example>", "misc.test", cancel_of("<k3@can.example>")).substr(0, 4), "235 ");
            ASSERT_EQ(st.ihave("<cx@can.example>", "misc.test", cancel_of("<x@can.example>")).substr(0, 4), "235 ");
        } else {
            ASSERT_EQ(st.ihave("<k3v2@can.example>", "misc.test", "Supersedes: <k3@can.example>\r\n").substr(0, 4),
                      "235 ");
            ASSERT_EQ(st.ihave("<xv2@can.example>", "alt.test", "Supersedes: <x@can.example>\r\n").substr(0, 4),
                      "235 ");
        }
        st.removed("<k3@can.example>");
        st.removed("<x@can.example>");
        if (k.pass) {
            ASSERT_TRUE(cancel_pass_done(st)) << st.s->log();
        }
        st.check("before the kill");
        ASSERT_NO_FATAL_FAILURE(st.kill_and_restart());
        st.check("after the kill");
        ASSERT_NO_FATAL_FAILURE(st.kill_and_restart());
        st.check("after a second kill");
    }
}

// With several write buckets (piles, or DB_SORT whose small buckets fill
// one after another) every article answered before a kill -9 is there after
// it, whatever bucket it went to.
TEST(RepairE2E, ArticlesInEveryWriteBucketSurviveAKill) {
    struct Case {
        const char *why, *settings, *rules;
    };
    // A spool of 1000 MB: no pile is over its share, so nothing expires.
    const Case kCases[] = {
        {"DB_SORT with small buckets", "DISKSPACE 1000\nDB_SORT true\nBUCKET_SIZE 200000\n", "remember 2\n"},
        {"two piles taking articles", "DISKSPACE 1000\n", kPileRules},
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.why);
        Store st(k.settings, kTwoGroups);
        st.s->put("expire.conf", k.rules);
        ASSERT_TRUE(st.up()) << st.s->log();
        ASSERT_NO_FATAL_FAILURE(st.settle({"misc.test", "alt.test"}));
        std::vector<std::pair<std::string, std::string>> arts;
        for (int i = 0; i < 400; i++)
            arts.emplace_back("<b" + std::to_string(i) + "@bucket.example>", i % 2 ? "alt.test" : "misc.test");
        ASSERT_EQ(st.stream(arts, 2000), 400);
        ASSERT_NO_FATAL_FAILURE(st.kill_and_restart());
        st.check("after the kill");
        ASSERT_NO_FATAL_FAILURE(st.kill_and_restart());
        st.check("after a second kill");
    }
}

// A kill between an article's store and its history line leaves its text in
// a write bucket and no line: whatever pile's bucket took it, the start-up
// that indexes the text gives it its history line too, so that it is found
// by message-id as by number and a peer offering it again is refused.
TEST(RepairE2E, StoredArticlesWithoutHistoryLineGetItInEveryPile) {
    Store st("DISKSPACE 1000\n", kTwoGroups);
    st.s->put("expire.conf", kPileRules);
    ASSERT_TRUE(st.up()) << st.s->log();
    ASSERT_NO_FATAL_FAILURE(st.settle({"misc.test", "alt.test"}));
    ASSERT_EQ(st.ihave("<kept@nohist.example>", "misc.test").substr(0, 4), "235 ");
    std::string path = st.s->dir.file("history/history.dat");
    size_t keep = testutil::read_file(path).size();
    // One without its line in each pile, the last stored in either order.
    ASSERT_EQ(st.ihave("<alt@nohist.example>", "alt.test").substr(0, 4), "235 ");
    ASSERT_EQ(st.ihave("<misc@nohist.example>", "misc.test").substr(0, 4), "235 ");
    ASSERT_EQ(st.ihave("<alt2@nohist.example>", "alt.test").substr(0, 4), "235 ");
    st.kill();
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(keep)), 0);  // as if killed before each line
    ASSERT_TRUE(st.up()) << st.s->log();
    for (const char *mid : {"<alt@nohist.example>", "<misc@nohist.example>", "<alt2@nohist.example>"})
        EXPECT_EQ(st.c->ask("check " + std::string(mid)).substr(0, 4), "438 ") << mid << " is wanted again";
    st.check("after the kill");
    ASSERT_NO_FATAL_FAILURE(st.kill_and_restart());
    st.check("after a second kill");
}

// A kill while the start-up gives stored articles their missing history
// lines: the next start gives the rest theirs, in every pile's bucket.
TEST(RepairE2E, HistoryRecoveryCutByAKillIsTakenUpAtTheNextStart) {
    Store st("DISKSPACE 1000\n", kTwoGroups);
    st.s->put("expire.conf", kPileRules);
    ASSERT_TRUE(st.up()) << st.s->log();
    ASSERT_NO_FATAL_FAILURE(st.settle({"misc.test", "alt.test"}));
    std::string path = st.s->dir.file("history/history.dat");
    size_t keep = testutil::read_file(path).size();
    std::vector<std::pair<std::string, std::string>> arts;
    for (int i = 0; i < 2000; i++)
        arts.emplace_back("<" + std::to_string(i) + "@cut.example>", i % 2 ? "alt.test" : "misc.test");
    ASSERT_EQ(st.stream(arts, 0), 2000);
    st.kill();
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(keep)), 0);  // as if killed before each line
    st.s->start();
    bool cut = false;
    for (int i = 0; i < 60000 && !cut; i++) {
        cut = st.s->log().find("item: history line recovered for") != std::string::npos;
        if (!cut) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(cut) << st.s->log();
    st.s->crash();
    ASSERT_TRUE(st.up()) << st.s->log();
    st.check("after a kill in the history recovery");
}

// The bucket file under the server's folder that holds text, "" when none does.
std::string bucket_with(const Store &st, const std::string &text) {
    std::error_code ec;
    for (auto &e : std::filesystem::recursive_directory_iterator(st.s->dir.path, ec)) {
        std::string name = e.path().filename().string();
        if (name.rfind("db_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".itm" &&
            testutil::read_file(e.path().string()).find(text) != std::string::npos)
            return e.path().string();
    }
    return "";
}

// A record torn by an earlier kill stays in its bucket, and the server
// appends after it. A later kill between an article's store and its history
// line: the start-up gives that article its line though the torn record
// lies before it.
TEST(RepairE2E, HistoryLineRecoveredPastATornRecord) {
    struct Case {
        const char *why, *settings, *rules;
    };
    const Case kCases[] = {
        {"one write bucket", "", ""},
        {"DB_SORT", "DISKSPACE 1000\nDB_SORT true\nBUCKET_SIZE 200000\n", "remember 2\n"},
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.why);
        Store st(k.settings, kOneGroup);
        if (*k.rules) st.s->put("expire.conf", k.rules);
        ASSERT_TRUE(st.up()) << st.s->log();
        ASSERT_NO_FATAL_FAILURE(st.settle({"misc.test"}));
        ASSERT_EQ(st.ihave("<a@torn.example>", "misc.test").substr(0, 4), "235 ");
        st.kill();
        // The head of a record and part of its text, as a kill in its write leaves it.
        std::string bucket = bucket_with(st, "<a@torn.example>");
        ASSERT_FALSE(bucket.empty());
        {
            std::ofstream f(bucket, std::ios::app | std::ios::binary);
            f << "~00000900:0000000077:000001:Path: torn\r\nMessage-ID: <torn@torn.example>\r\n";
        }
        ASSERT_TRUE(st.up()) << st.s->log();
        std::string path = st.s->dir.file("history/history.dat");
        size_t keep = testutil::read_file(path).size();
        ASSERT_EQ(st.ihave("<b@torn.example>", "misc.test").substr(0, 4), "235 ");
        std::string text = testutil::read_file(bucket);
        ASSERT_LT(text.find("<torn@torn.example>"), text.find("<b@torn.example>")) << "not written after the torn record";
        st.kill();
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(keep)), 0);  // as if killed before its line
        ASSERT_TRUE(st.up()) << st.s->log();
        EXPECT_EQ(st.c->ask("check <b@torn.example>").substr(0, 4), "438 ") << "wanted again";
        st.check("after the kill");
    }
}

// A finished expiry (history rewritten, deletions done, index resorted),
// then kill -9, or the index lost and rebuilt: what it removed stays removed.
TEST(RepairE2E, ExpiredArticlesStayGoneAfterAKill) {
    Store st("", kTwoGroups);
    st.s->put("expire.conf", kRules);
    ASSERT_TRUE(st.up()) << st.s->log();
    ASSERT_NO_FATAL_FAILURE(st.settle({"misc.test", "alt.test"}));
    ASSERT_NO_FATAL_FAILURE(feed_for_expiry(st, 40));
    ASSERT_NE(e2e::fcmd(*st.c, *st.s, "expire").find("281"), std::string::npos);
    ASSERT_TRUE(st.s->log_has("Expire history completed", 60)) << st.s->log();
    ASSERT_TRUE(st.s->log_has("xover: Xover data now takes", 60)) << st.s->log();
    st.check("after the expiry");
    ASSERT_NO_FATAL_FAILURE(st.kill_and_restart());
    st.check("after the kill");
    ASSERT_NO_FATAL_FAILURE(st.kill_and_restart());
    st.check("after a second kill");
    // An index lost while the server was down is made again from the
    // buckets; what expiry removed is not made again with it.
    ASSERT_NO_FATAL_FAILURE(st.rebuild_index());
    st.check("after the index was rebuilt");
}

// Every article answered is readable by number within the deadline.
bool all_by_number(Store &st, int seconds) {
    for (int i = 0; i < seconds * 10; i++) {
        bool all = true;
        for (const Art &a : st.kept) {
            st.c->ask("group " + a.group);
            if (st.c->ask("stat " + std::to_string(a.num)).substr(0, 4) != "223 ") {
                all = false;
                break;
            }
        }
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Where a spawned expire process dies: after a line of its log, or at a
// command it hands the writer, just after the writer took it up.
struct Death {
    const char *step;
    bool command;
};
const Death kDeaths[] = {
    // The history rewritten, before the deletions (the writer was asked to
    // hold index writes), or in them.
    {"expirer: tell_master(index_pause)", false},
    {"expire: dokill", false},
    // While the writer waits for the history switch, its history closed.
    {"history_flush_pause", true},
};

// A spawned expire process killed with -9: the writer notices within a
// second, resumes the index and the history and takes up what it held back;
// "expire" then starts a run that finishes, and that run removes what the
// dead one had condemned but not deleted, which history no longer names.
TEST(RepairE2E, DeadExpireProcessLeavesTheWriterWhole) {
    for (const Death &death : kDeaths) {
        SCOPED_TRACE(death.step);
        Store st("DB_SORT true\nSPAWN_EXPIRE true\nEXPIRE_QUANTA 1\nDISKSPACE 1000\n", kTwoGroups);
        st.s->put("expire.conf", kRules);
        // The expire process is the server program of the configuration directory.
        ASSERT_EQ(symlink(VOPAL_BIN, st.s->dir.file("etc/vopal").c_str()), 0);
        ASSERT_TRUE(st.up()) << st.s->log();
        ASSERT_NO_FATAL_FAILURE(st.settle({"misc.test", "alt.test"}));
        ASSERT_NO_FATAL_FAILURE(feed_for_expiry(st, 300));
        // The expire process reads the group table from active.dat: a clean
        // restart has the writer's numbers in it.
        ASSERT_NO_FATAL_FAILURE(st.restart());
        ASSERT_NE(e2e::fcmd(*st.c, *st.s, "expire").find("Expire queued to start"), std::string::npos);
        if (death.command) {
            ASSERT_TRUE(e2e::kill_expire_at(st, death.step, true, 60))
                << testutil::read_file(st.s->dir.file("log/expire.log"));
        } else {
            int pid = wait_spawned(st, 1);
            ASSERT_GT(pid, 0) << st.s->log();
            ASSERT_TRUE(expire_log_has(st, death.step, 60))
                << testutil::read_file(st.s->dir.file("log/expire.log"));
            ASSERT_TRUE(e2e::kill_and_wait(pid, 10));
        }
        // The writer notices within a second; until then a history it holds
        // for the process's switch takes no new line.
        ASSERT_TRUE(st.s->log_has("ended before it finished", 20)) << st.s->log();
        for (int i = 0; i < 50; i++)
            ASSERT_EQ(st.ihave("<late" + std::to_string(i) + "@exp.example>", "alt.test").substr(0, 4), "235 ");
        EXPECT_TRUE(all_by_number(st, 20)) << "articles taken after the expire process died stay unindexed";
        std::string again = e2e::fcmd(*st.c, *st.s, "expire");
        EXPECT_NE(again.find("Expire queued to start"), std::string::npos) << again;
        ASSERT_GT(wait_spawned(st, 2), 0) << st.s->log();
        ASSERT_TRUE(st.s->log_has("do_expire_done FINISHED", 120)) << st.s->log();
        st.check("after the next expiry");
        ASSERT_NO_FATAL_FAILURE(st.restart());
        st.check("after a clean restart");
        ASSERT_NO_FATAL_FAILURE(st.kill_and_restart());
        st.check("after a kill");
    }
}

// A history line the disk refuses: the article is refused for now ("try
// again later") and its copies are taken back, while its text stays in the
// bucket it was written to. A kill -9 must not let the start-up repair
// index that text again, before the article is offered anew or after.
TEST(RepairE2E, ARefusedArticleStaysOutAfterAKill) {
    struct sigaction ignore {}, was {};
    ignore.sa_handler = SIG_IGN;  // the server inherits it: a refused write fails instead
    sigaction(SIGXFSZ, &ignore, &was);
    Store st("", kTwoGroups);
    ASSERT_TRUE(st.up()) << st.s->log();
    ASSERT_NO_FATAL_FAILURE(st.settle({"misc.test", "alt.test"}));
    // A history far larger than the write bucket, of ids it only remembers,
    // so that a file-size limit just above it lets the text in and stops
    // the history line.
    st.c.reset();
    st.s->stop();
    std::string path = st.s->dir.file("history/history.dat");
    std::string hist = testutil::read_file(path);
    std::string line = hist.substr(0, hist.find('\n'));
    std::string dates = line.substr(line.find('\t'), line.find('\t', line.find('\t') + 1) - line.find('\t'));
    for (int i = 0; i < 3000; i++) hist += "<pad" + std::to_string(i) + "@refused.example>" + dates + "\t\n";
    testutil::write_file(path, hist);
    ASSERT_TRUE(st.up()) << st.s->log();
    const std::string mid = "<refused@refused.example>";
    {
        rlimit old{}, lim{};
        prlimit(st.s->pid, RLIMIT_FSIZE, nullptr, &old);
        lim = old;
        lim.rlim_cur = hist.size() + 10;
        prlimit(st.s->pid, RLIMIT_FSIZE, &lim, nullptr);
        EXPECT_EQ(st.ihave(mid, "misc.test,alt.test").substr(0, 4), "436 ");
        prlimit(st.s->pid, RLIMIT_FSIZE, &old, nullptr);
    }
    sigaction(SIGXFSZ, &was, nullptr);
    EXPECT_EQ(st.c->ask("stat " + mid).substr(0, 4), "430 ");
    st.check("after the refusal");
    ASSERT_NO_FATAL_FAILURE(st.kill_and_restart());
    EXPECT_EQ(st.c->ask("stat " + mid).substr(0, 4), "430 ") << "the refused article is back";
    st.check("after a kill");
    // Offered again, it is taken once: its new copies only.
    ASSERT_EQ(st.ihave(mid, "misc.test,alt.test").substr(0, 4), "235 ");
    st.check("after it was taken");
    ASSERT_NO_FATAL_FAILURE(st.kill_and_restart());
    st.check("after another kill");
}

}  // namespace
#endif
