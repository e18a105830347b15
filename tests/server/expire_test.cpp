// Tests of the expiry pass (server/expire/expire.cpp): the decision for one
// article, the rewrite of history lines, whole runs over the store with the
// resort and overview expiry that follow, and the failure paths.
#include <sys/resource.h>

#include <string>

#include "server/expire/expire_int.h"
#include "tests/server/expire_fixture.h"

namespace {

TEST_F(ExpireTest, DecisionForOneArticle) {
    struct Case {
        const char *why;
        const char *rule;     // the words after the pattern of one "upto" line
        int age_hours, dist;  // age of the article, its distance below the high mark
        int expires;          // Expires time: 0 none, 1 in a day, -1 a day ago
        bool cached;
        int want;
    };
    // Ages are in hours and rule words in days, so the first pair stands around 2 * 24 = 48. The
    // later rows settle which rule wins: minitems over purge, purge over a future Expires, a
    // future Expires over maxitems, and keep over an Expires that has passed.
    const Case cases[] = {
        {"no rule matches: kept until 9999999 hours", "", 5000, 10, 0, true, 0},
        {"past the default age", "default 2", 49, 10, 0, true, 1},
        {"within the default age", "default 2", 47, 10, 0, true, 0},
        {"minitems keeps the newest", "default 2 minitems 20", 200, 10, 0, true, 0},
        {"beyond maxitems", "maxitems 5", 1, 10, 0, true, 1},
        {"beyond maxitems with a future Expires stays", "maxitems 5", 1, 10, 1, true, 0},
        {"Expires passed goes though young", "default 20", 30, 10, -1, true, 1},
        {"Expires passed but within keep stays", "default 20 keep 2", 30, 10, -1, true, 0},
        {"older than purge goes despite a future Expires", "purge 1", 30, 10, 1, true, 1},
        {"purge yields to minitems", "purge 1 minitems 20", 30, 10, 1, true, 0},
        {"unread limit for a group nobody reads", "unread 1", 30, 10, 0, false, 1},
        {"unread limit spares a cached group", "unread 1", 30, 10, 0, true, 0},
        {"keep 0.5 is 12 hours", "keep 0.5 default 0.1", 11, 10, 0, true, 0},
        {"unread 0.5 is 0 hours", "unread 0.5", 1, 10, 0, false, 1},
    };
    int g = group_find("misc.test");
    // With the high mark at 100, a distance of 10 means article 90: inside the newest 20 that
    // minitems 20 protects, but beyond the newest 5 that maxitems 5 allows.
    group_setend(g, 100);
    for (const Case &c : cases) {
        rules(std::string("remember 1\nupto 100 groups misc.* ") + c.rule + "\n");
        // The unread limit looks at this flag: it removes articles only from a group that is not
        // cached, so the same age gives 1 without the flag and 0 with it.
        group_setcached(g, c.cached ? 1 : 0);
        expire_set_groupname("misc.test");
        expire_rules(g);
        time_t now = time(nullptr);
        // The extra minute puts the age just past the full hour, so rounding down cannot make the
        // article an hour younger than the case says.
        int arrived = static_cast<int>(now - c.age_hours * 3600 - 60);
        int expires = c.expires == 0 ? 0 : static_cast<int>(now + c.expires * 86400);
        EXPECT_EQ(expire_item(g, 100 - c.dist, arrived, expires), c.want) << c.why;
    }
}

TEST_F(ExpireTest, RunKeepsWhatStaysAndRemovesWhatGoes) {
    // The two limits are far apart so that age alone picks the group: at 10 days an article is
    // over the limit in misc.test only, at 60 days in both.
    rules("remember 30\nupto 100 groups misc.* default 5\nupto 100 groups alt.* default 50\n");
    ASSERT_EQ(put("<old@x>", 10, {{"misc.test", 2}}), 1);
    ASSERT_EQ(put("<young@x>", 1, {{"misc.test", 3}}), 1);
    // The order of the groups matters: put stores the text under the first and only links the
    // others to it. Here the expiring copy is a link, which can go alone; in the next article it
    // is the stored text.
    ASSERT_EQ(put("<second@x>", 10, {{"alt.test", 2}, {"misc.test", 4}}), 1);   // only the second group's rule kills
    ASSERT_EQ(put("<first@x>", 10, {{"misc.test", 5}, {"alt.test", 3}}), 1);    // only the first group's rule kills
    ASSERT_EQ(put("<both@x>", 60, {{"misc.test", 6}, {"alt.test", 4}}), 1);
    run_expiry();
    EXPECT_EQ(hist_entries("<old@x>"), "") << "remembered with an empty list";
    EXPECT_EQ(hist_entries("<young@x>"), "misc.test/3");
    EXPECT_EQ(hist_entries("<second@x>"), "alt.test/2");
    EXPECT_EQ(hist_entries("<first@x>"), "misc.test/5 alt.test/3")
        << "the stored copy stays while another copy lives, so nothing goes";
    EXPECT_EQ(hist_entries("<both@x>"), "");
    EXPECT_FALSE(readable("misc.test", 2));
    EXPECT_TRUE(readable("misc.test", 3));
    EXPECT_TRUE(readable("alt.test", 2));
    EXPECT_FALSE(readable("misc.test", 4)) << "the link copy went";
    EXPECT_TRUE(readable("misc.test", 5));
    EXPECT_TRUE(readable("alt.test", 3));
    EXPECT_FALSE(readable("alt.test", 4));
    // Only the return value counts here, so one variable takes both results.
    int found = -1;
    EXPECT_EQ(hist_find("<young@x>", &found, &found), 1) << "history is read back after the switch";
    EXPECT_EQ(overview("misc.test", 2), "") << "overview lines follow the index";
    EXPECT_NE(overview("misc.test", 3), "");
    // The index file itself is read, not the lookup by number: a record marked dead would still be
    // listed here, so its absence shows that the resort rewrote the index.
    auto recs = records("misc.test");
    EXPECT_EQ(recs.count(2), 0u) << "the resort drops dead records";
    EXPECT_EQ(recs.count(3), 1u);
    EXPECT_TRUE(logged("Resort Index Finished"));
    EXPECT_TRUE(logged("xover: Xover data now takes"));
}

TEST_F(ExpireTest, ExpireAnyAndDeletePattern) {
    rules("remember 30\nupto 100 groups misc.* default 50\nupto 100 groups alt.* default 5\n");
    // At 10 days the article is over the alt limit of 5 but far within the misc limit of 50, so
    // without EXPIRE_ANY its stored copy in misc.test would stay.
    ASSERT_EQ(put("<x1@x>", 10, {{"misc.test", 2}, {"alt.test", 2}}), 1);
    settings({"EXPIRE_ANY true"});
    run_expiry();
    EXPECT_EQ(hist_entries("<x1@x>"), "") << "with EXPIRE_ANY one expiring copy takes the others";
    EXPECT_FALSE(readable("misc.test", 2));

    // Both articles are dated today, so no age limit can remove them; what goes below goes because
    // of the pattern.
    ASSERT_EQ(put("<x2@x>", 0, {{"comp.test", 2}}), 1);
    ASSERT_EQ(put("<x3@x>", 0, {{"misc.test", 3}}), 1);
    expire_clear();
    // run_expiry would set an empty pattern, so this run is driven by hand, one expire_do after
    // another until the state is idle.
    expire_groups("comp.*");
    suck_setstate(F_EXPIRE);
    while (suck_getstate() != F_IDLE) expire_do();
    EXPECT_EQ(hist_entries("<x2@x>"), "") << "every entry of a matching group goes";
    EXPECT_FALSE(readable("comp.test", 2));
    EXPECT_TRUE(readable("misc.test", 3));
    expire_clear();
    // The run before left the line of <x2@x> with an empty list. A second run with the same
    // pattern drops it, although the 30 days of remember have not passed.
    expire_groups("comp.*");
    suck_setstate(F_EXPIRE);
    while (suck_getstate() != F_IDLE) expire_do();
    EXPECT_EQ(hist_entries("<x2@x>"), "<none>") << "a line without entries goes at once under a delete pattern";
    EXPECT_NE(hist_entries("<x3@x>"), "<none>");
}

TEST_F(ExpireTest, LongLinesAndLinesWithoutGroups) {
    rules("remember 2\nupto 100 groups alt.* default 1\n");
    std::vector<std::pair<std::string, int>> where{{"misc.test", 2}, {"alt.test", 2}};
    // Five days is over the alt limit of 1, while no rule matches misc.test: the link goes and the
    // stored copy stays.
    ASSERT_EQ(put("<wide@x>", 5, where), 1);
    // A history line of 900 entries (the real two and 898 of a group gone):
    // it is rewritten whole, never cut at a fixed size.
    std::string list = "misc.test/2 alt.test/2";
    // The numbers run from 0 to 897, which with the two real entries makes 900.
    for (int i = 0; i < 898; i++) list += " gg/" + std::to_string(i);
    ASSERT_EQ(hist_add_fix("<longline@x>", date_days(-5).c_str(), "", list.c_str()), 1);
    // Neither ghost line has a live entry, so remember 2 alone decides: 5 days old is dropped,
    // today's is kept.
    ASSERT_EQ(hist_add_fix("<ghost-old2@x>", date_days(-5).c_str(), "", "no.such/5"), 1);
    ASSERT_EQ(hist_add("<ghost-new@x>", now_date().c_str(), "", "no.such/6"), 1);
    run_expiry();
    EXPECT_EQ(hist_entries("<wide@x>"), "misc.test/2");
    // Comparing inside EXPECT_TRUE keeps a failure from printing the whole list of entries.
    EXPECT_TRUE(hist_entries("<longline@x>") == "misc.test/2") << "the line of 900 entries kept its live one";
    EXPECT_EQ(hist_entries("<ghost-old2@x>"), "<none>") << "no live entry, older than remember: dropped";
    EXPECT_NE(hist_entries("<ghost-new@x>"), "<none>") << "no live entry but within remember: kept";
    EXPECT_TRUE(logged("Couldn't find group {no.such}"));
}

TEST_F(ExpireTest, EmptyHistory) {
    // With no lines to read, the run must still pass through to its end and report completion and
    // a start time.
    run_expiry();
    EXPECT_TRUE(logged("Nothing to expire"));
    EXPECT_TRUE(logged("Expire history completed"));
    EXPECT_NE(std::string(expire_status()).find("Expire started at"), std::string::npos);
}

TEST_F(ExpireTest, FailedHistoryWriteGivesUpAndChangesNothing) {
    rules("remember 30\nupto 100 groups misc.* default 5\n");
    // These 38 articles are all 10 days old against a limit of 5, so a run that succeeded would
    // remove every one; anything still readable afterwards is due to the failure.
    for (int n = 2; n < 40; n++) ASSERT_EQ(put("<f" + std::to_string(n) + "@x>", 10, {{"misc.test", n}}, 2000), 1);
    std::string before = history();
    // By default this signal ends the process when a file grows past the limit. Ignored, it lets
    // the write fail with an error that the expiry can handle.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit lim = old;
    // Only the soft limit is lowered. The hard limit stays as it was, which is what allows the old
    // value to be set again after the run.
    lim.rlim_cur = 200;  // the new history file takes no more than a line or two
    setrlimit(RLIMIT_FSIZE, &lim);
    expire_clear();
    suck_setstate(F_EXPIRE);
    // The bound turns a run that never reaches idle into a failed check instead of a test that
    // hangs.
    for (int i = 0; i < 100000 && suck_getstate() != F_IDLE; i++) expire_do();
    // The limit holds for every file the process writes, so it is lifted before the checks.
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_TRUE(expire_isgiveup());
    EXPECT_NE(std::string(expire_err()).find("Last expire failed (Writing new history file)"), std::string::npos);
    EXPECT_EQ(history(), before) << "the old history stays whole";
    EXPECT_EQ(suck_sched_expire(), 0) << "no resort after a run that gave up";
    // Deletions must not outrun history: as the new file was never completed, article 39 is still
    // there although its age is over the limit.
    EXPECT_TRUE(readable("misc.test", 39));
}

TEST_F(ExpireTest, TimingAndStatus) {
    ex_clear();
    // Of the 25 names 19 get a slot of their own. The other 6 are added to the first slot, which
    // holds 1 already: 1 + 6 = 7.
    for (int i = 0; i < 25; i++) ex_stat_add(("phase" + std::to_string(i)).c_str(), 1);
    EXPECT_EQ(ex_stat_n(), 19);
    EXPECT_EQ(ex_stat_total(0), 7) << "names beyond the 19th share the first slot";
    // Room for 200 characters and the closing zero. The id ends at the first tab; one of 300
    // characters is replaced by "<dud>" as a whole, not cut to fit, since a cut id could pass for
    // another article's.
    char mid[201];
    copy_mid(mid, "<a@b>\t1~0~1\tx/1");
    EXPECT_STREQ(mid, "<a@b>");
    copy_mid(mid, (std::string(300, 'm') + "\tx").c_str());
    EXPECT_STREQ(mid, "<dud>");
    expire_failed("disk");
    EXPECT_NE(std::string(expire_err()).find(" Last expire failed (disk)\r\n"), std::string::npos);
}

}  // namespace
