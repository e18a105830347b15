// End-to-end tests of the store's removals across a kill -9 in the middle
// of the jobs that carry them out (the cancel pass, an administrator's
// deletion, pile trimming and pile expiry, rule-mode expiry): what the
// server removed never comes back, an article number or a bucket number is
// not given again while anything points at it, and GROUP counts what
// readers can read.
#if defined(VOPAL_BIN)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/store_fixture.h"

namespace {

using e2e::cancel_of;
using e2e::kOneGroup;
using e2e::kTwoGroups;
using e2e::Store;
using e2e::expire_log_has;

// Waits until the background cancel pass has begun: cancel2.dat, written
// before the cancel was answered, is taken away in its first slice, the
// same slice that walks a small index whole.
bool cancel_pass_begun(const Store &st) {
    std::string path = st.s->dir.file("work/cancel2.dat");
    for (int i = 0; i < 3000; i++) {
        if (access(path.c_str(), F_OK) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// A cancel message starts the background pass; a kill -9 as soon as the
// pass has been over the index (before anything writes the index out) must
// not bring back the cancelled cross-post, whose records were on disk: not
// its stored copy, which the bucket's deletion list names, nor its link,
// which only the cancel list does.
TEST(RemovedE2E, ACancelCarriedOutByThePassStaysAfterAKill) {
    Store st("", kTwoGroups);
    ASSERT_TRUE(st.up()) << st.s->log();
    ASSERT_NO_FATAL_FAILURE(st.settle({"misc.test", "alt.test"}));
    for (int t = 0; t < 3; t++) {
        SCOPED_TRACE("trial " + std::to_string(t));
        std::string tag = std::to_string(t);
        for (int i = 0; i < 5; i++)
            ASSERT_EQ(st.post("<f" + tag + "." + std::to_string(i) + "@pass.example>", "misc.test"),
                      "240 article posted ok\r\n");
        std::string victim = "<v" + tag + "@pass.example>";
        ASSERT_EQ(st.post(victim, "misc.test,alt.test"), "240 article posted ok\r\n");
        // The repair after a kill writes the index out: the victim's record
        // is live on disk when the cancel comes.
        ASSERT_NO_FATAL_FAILURE(st.kill_and_restart());
        ASSERT_EQ(st.post("<c" + tag + "@pass.example>", "misc.test", cancel_of(victim)),
                  "240 article posted ok\r\n");
        st.removed(victim);
        ASSERT_EQ(access(st.s->dir.file("work/cancel2.dat").c_str(), F_OK), 0);
        ASSERT_TRUE(cancel_pass_begun(st)) << st.s->log();
        ASSERT_NO_FATAL_FAILURE(st.kill_and_restart());
        st.check("after the kill");
    }
}

// An administrator's deletion zeroes the index record at once: a kill -9
// before the index is written out leaves the record live on disk, and
// start-up takes the bucket's deletion list as the word that it is dead.
TEST(RemovedE2E, AnArticleDeletedByTheAdministratorStaysGoneAfterAKill) {
    Store st("", kOneGroup);
    ASSERT_TRUE(st.up()) << st.s->log();
    ASSERT_NO_FATAL_FAILURE(st.settle({"misc.test"}));
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(st.post("<d" + std::to_string(i) + "@admin.example>", "misc.test"), "240 article posted ok\r\n");
    ASSERT_NO_FATAL_FAILURE(st.kill_and_restart());
    e2e::Art victim = st.kept[2];
    std::string r = e2e::fcmd(*st.c, *st.s, "killone misc.test " + std::to_string(victim.num));
    ASSERT_NE(r.find("Deleting item"), std::string::npos) << r;
    st.removed(victim.mid);
    st.check("after the deletion");
    ASSERT_NO_FATAL_FAILURE(st.kill_and_restart());
    st.check("after the kill");
}

// pa.a is in pile 1, which may hold 30% of a spool of 100 MB: a few
// articles of 20 KB already pass its share once the reserves are counted.
const char kPileGroups[] =
    "VOPAL V4.0\npa.a 0 1 y c 0 0 0 0 0 0 1 0 0\nmisc.a 0 1 y c 0 0 0 0 0 0 2 0 0\n";
const char kPileRules[] = "remember 7\npile 1 groups pa.* use 0.3\n";
const char kPileSettings[] = "BUCKET_SIZE 100000\nDISKSPACE 100\n";

// Feeds n articles of 20 KB to pa.a (none with to_pile1 false) and one in
// four as many to misc.a. Returns once the clock has passed the second the
// last bucket was made in: a pile's buckets of the current second are
// never deleted.
void feed_piles(Store &st, const std::string &tag, int n, bool to_pile1 = true) {
    for (int i = 0; i < n; i++) {
        std::string id = tag + std::to_string(i);
        if (to_pile1) {
            ASSERT_EQ(st.ihave("<" + id + "@pile.example>", "pa.a", "", 20000).substr(0, 4), "235 ") << id;
        }
        if (i % 4 == 0) {
            ASSERT_EQ(st.ihave("<" + id + "m@pile.example>", "misc.a", "", 20000).substr(0, 4), "235 ");
        }
    }
    for (time_t fed = time(nullptr); time(nullptr) <= fed;) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Trimming deletes the oldest buckets of a pile over its share between
// expiries; the writer trims at its first idle step after a start. GROUP
// counts what readers can read at once, after a clean restart, after a
// kill, and after the expiry that zeroes the trimmed records.
TEST(RemovedE2E, ATrimmedBucketIsCountedOffAtOnce) {
    Store st(std::string(kPileSettings) + "SPAWN_EXPIRE false\n", kPileGroups);
    st.s->put("expire.conf", kPileRules);
    ASSERT_TRUE(st.up()) << st.s->log();
    ASSERT_NO_FATAL_FAILURE(feed_piles(st, "t", 60));
    ASSERT_NO_FATAL_FAILURE(st.restart());
    ASSERT_TRUE(st.s->log_has("Cyclic, deleting oldest bucket", 30)) << st.s->log();
    ASSERT_GT(st.removed_unlisted("pa.a"), 0);
    st.check("after the trim");
    ASSERT_NO_FATAL_FAILURE(st.restart());
    st.check("after a clean restart");
    ASSERT_NO_FATAL_FAILURE(st.kill_and_restart());
    st.check("after a kill");
    ASSERT_NE(e2e::fcmd(*st.c, *st.s, "expire").find("281"), std::string::npos);
    ASSERT_TRUE(st.s->log_has("Expire completed", 60)) << st.s->log();
    st.check("after the expiry");
}

// The pile-1 bucket files in the spool.
std::vector<std::string> pile1_buckets(const Store &st) {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(st.s->dir.file("spool"))) {
        std::string n = e.path().filename().string();
        if (n.size() > 6 && n.compare(n.size() - 6, 6, "_1.itm") == 0) out.push_back(e.path().string());
    }
    return out;
}

// Waits until one of the files is gone; false on time-out.
bool one_gone(const std::vector<std::string> &files, int seconds) {
    for (int i = 0; i < seconds * 1000; i++) {
        for (const std::string &f : files)
            if (access(f.c_str(), F_OK) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Starts the server with pile 1 over its share: fed, then restarted (the
// expire process reads the group table from active.dat) so that the start
// trims the pile, and fed again.
void up_with_a_trimmed_pile(Store &st) {
    ASSERT_TRUE(st.up()) << st.s->log();
    ASSERT_NO_FATAL_FAILURE(feed_piles(st, "e", 60));
    ASSERT_NO_FATAL_FAILURE(st.restart());
    ASSERT_TRUE(st.s->log_has("Cyclic, deleting oldest bucket", 30)) << st.s->log();
    st.removed_unlisted("pa.a");
    ASSERT_NO_FATAL_FAILURE(feed_piles(st, "f", 30));
}

// A pile expiry deletes the oldest buckets of a pile over its share and
// then zeroes the index records that pointed into them. A kill -9 in
// between (of the spawned expire process, stopped as it asks the writer to
// hold its index, or of the server running the expiry itself, as soon as a
// bucket is gone) must leave no record pointing at a deleted bucket, and no
// bucket number given again while one does: the writer fills new buckets
// (of pile 0, so that pile 1 is trimmed no more), and every number
// LISTGROUP gives is readable and the article it had.
TEST(RemovedE2E, APileExpiryKilledBeforeItsIndexPassLeavesNoDanglingRecords) {
    struct Case {
        const char *why;
        bool spawned;
    };
    for (const Case &k : {Case{"the spawned expire process killed at its index pause", true},
                          Case{"the server killed as a bucket goes", false}}) {
        SCOPED_TRACE(k.why);
        Store st(std::string(kPileSettings) + (k.spawned ? "SPAWN_EXPIRE true\n" : "SPAWN_EXPIRE false\n"),
                 kPileGroups);
        st.s->put("expire.conf", kPileRules);
        if (k.spawned) {
            ASSERT_EQ(symlink(VOPAL_BIN, st.s->dir.file("etc/vopal").c_str()), 0);
        }
        ASSERT_NO_FATAL_FAILURE(up_with_a_trimmed_pile(st));
        std::vector<std::string> buckets = pile1_buckets(st);
        ASSERT_NE(e2e::fcmd(*st.c, *st.s, "expire").find("281"), std::string::npos);
        // Once the kill is under way pile 1 has no limit: the starts that
        // follow trim nothing more (the expire process may leave a pile a
        // little over the share the writer sees).
        const char *unlimited = "remember 7\npile 1 groups pa.*\n";
        if (k.spawned) {
            ASSERT_TRUE(e2e::kill_expire_at(st, "index_pause", false, 60)) << st.s->log();
            st.s->put("expire.conf", unlimited);
            ASSERT_TRUE(st.s->log_has("ended before it finished", 30)) << st.s->log();
        } else {
            ASSERT_TRUE(one_gone(buckets, 60)) << st.s->log();
            st.s->signal(SIGKILL);
            st.s->put("expire.conf", unlimited);
            ASSERT_NO_FATAL_FAILURE(st.kill_and_restart());
        }
        st.removed_unlisted("pa.a");
        ASSERT_NO_FATAL_FAILURE(feed_piles(st, "g", 160, false));
        st.check("after new buckets were filled");
        ASSERT_NO_FATAL_FAILURE(st.kill_and_restart());
        st.check("after a kill");
    }
}

// A clean stop while the spawned expire process is in its pile expiry, its
// buckets deleted and their index records not yet zeroed: the writer has
// not counted those articles off, so the next start checks the store.
TEST(RemovedE2E, AStopDuringASpawnedPileExpiryLeavesTheCountsRight) {
    Store st(std::string(kPileSettings) + "SPAWN_EXPIRE true\n", kPileGroups);
    st.s->put("expire.conf", kPileRules);
    ASSERT_EQ(symlink(VOPAL_BIN, st.s->dir.file("etc/vopal").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(up_with_a_trimmed_pile(st));
    ASSERT_NE(e2e::fcmd(*st.c, *st.s, "expire").find("281"), std::string::npos);
    ASSERT_TRUE(e2e::hold_writer_before(st, "index_pause")) << st.s->log();
    // Nothing more is trimmed by the starts that follow.
    st.s->put("expire.conf", "remember 7\npile 1 groups pa.*\n");
    st.c.reset();
    st.s->signal(SIGTERM);
    st.s->signal(SIGCONT);
    ASSERT_GE(st.s->wait_exit(30), 0);
    st.s->pid = -1;
    ASSERT_TRUE(st.up()) << st.s->log();
    st.removed_unlisted("pa.a");
    st.check("after the stop");
}

ino_t inode(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Rule-mode expiry zeroes the index records of what it condemned and GROUP
// counts them off as they go: a stop right after the deletions, before the
// passes that follow them, leaves the group table counting what readers
// can read, whether the stop is clean (the table is written as it stands,
// and the next start counts nothing again) or a kill -9.
TEST(RemovedE2E, ExpiredCopiesAreCountedOffAsTheyAreDeleted) {
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig == SIGTERM ? "clean stop" : "kill -9");
        Store st("", kTwoGroups);
        st.s->put("expire.conf", e2e::kRules);
        ASSERT_TRUE(st.up()) << st.s->log();
        ASSERT_NO_FATAL_FAILURE(st.settle({"misc.test", "alt.test"}));
        ASSERT_NO_FATAL_FAILURE(e2e::feed_for_expiry(st, 40));
        // Held at the end of the deletions, before the index check that the
        // next slice runs: the walk, the history switch and the deletions
        // are one slice, and the condemned list goes at its end.
        std::string hist = st.s->dir.file("history/history.dat");
        std::string kills = st.s->dir.file("work/expkill.dat");
        ino_t before = inode(hist);
        ASSERT_NE(e2e::fcmd(*st.c, *st.s, "expire").find("281"), std::string::npos);
        for (int i = 0; i < 30000 && (inode(hist) == before || access(kills.c_str(), F_OK) == 0); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        st.s->signal(SIGSTOP);
        ASSERT_NE(inode(hist), before) << st.s->log();
        st.c.reset();
        st.s->signal(sig);
        st.s->signal(SIGCONT);
        st.s->wait_exit();
        st.s->pid = -1;
        ASSERT_TRUE(st.up()) << st.s->log();
        st.check("after the stop");
    }
}

}  // namespace
#endif
