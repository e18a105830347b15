// Tests of expire.conf and what is derived from it, and of the age test of
// incoming articles (server/expire/expire_rules.cpp).
#include "server/expire/expire.h"
#include "server/expire/expire_int.h"

#include <string>

#include "server/group/group.h"
#include "tests/server/expire_fixture.h"

namespace {
using ExpireToold = PipeTest;

// Days in the file become hours in the rule: default 2 gives xnormal 48 and keep 1.5 gives keep
// 36.
TEST_F(ExpireTest, RulesOfExpireConf) {
    rules("remember 3\n"
          "upto 100 groups * default 4 maxitems 50\n"
          "upto 100 groups misc.* default 2\n"
          "upto 90 groups alt.* default 1\n"
          "upto 100 groups comp.* keep 1.5 bogus 3 unread 1.5\n");
    // The three calls work through shared state and must keep this order: the name is set,
    // expire_rules works out the rule for the group, and expire_rule hands back the result.
    auto rule_of = [](const char *name) {
        expire_set_groupname(name);
        expire_rules(group_find(name));
        return expire_rule();
    };
    // misc.test matches both the "*" line and the "misc.*" line. The second gives 2 * 24 = 48
    // hours, and the maxitems 50 of the first is not merged into it.
    ExpireRule m = rule_of("misc.test");
    EXPECT_EQ(m.xnormal, 48) << "the last matching line decides";
    EXPECT_EQ(m.maxitems, 10000) << "values of an earlier matching line fall back to the defaults";
    // An upto line applies only while disk use is below its number. At 90 the alt line is passed
    // over and the "*" line decides: 4 * 24 = 96 hours. Clearing the cache makes the rule be
    // worked out for the new use.
    expire_set_pused(90);
    expire_cache_clear();
    EXPECT_EQ(rule_of("alt.test").xnormal, 96) << "upto 90 does not apply at 90% use";
    expire_set_pused(0);
    expire_cache_clear();
    // The unknown word is logged but does not end the line: the unread value after it is still
    // taken, cut from 1.5 to one day, 24 hours.
    ExpireRule c = rule_of("comp.test");
    EXPECT_EQ(c.keep, 36);
    EXPECT_EQ(c.unread, 24) << "unread takes whole days";
    EXPECT_TRUE(logged("Syntax error in expire.conf {bogus}"));
    EXPECT_EQ(expire_getremember(), 3);
    // No line matches misc.test now, so each field shows its built-in default. The large hour
    // values leave an article practically unlimited time.
    rules("remember 3\nupto 100 groups none.* default 1\n");
    ExpireRule d = rule_of("misc.test");
    EXPECT_EQ(d.maxitems, 10000);
    EXPECT_EQ(d.minitems, 0);
    EXPECT_EQ(d.keep, 0);
    EXPECT_EQ(d.xnormal, 9999999);
    EXPECT_EQ(d.purge, 99999);
    EXPECT_EQ(d.unread, 100000);
}

TEST_F(ExpireTest, RuleCacheFollowsFallingDiskUse) {
    rules("remember 3\nupto 100 groups misc.* default 2\nupto 50 groups misc.* default 1\n");
    auto xnormal = []() {
        expire_set_groupname("misc.test");
        expire_rules(group_find("misc.test"));
        return expire_rule().xnormal;
    };
    // At 60 the "upto 50" line does not apply, so the first line gives 48 hours; below 50 the
    // later line applies as well and wins with 24.
    expire_set_pused(60);
    expire_cache_clear();
    expire_cache_reference();
    EXPECT_EQ(xnormal(), 48);
    expire_set_pused(40);
    EXPECT_EQ(xnormal(), 24) << "use fell by 20 points: the cache is cleared";
    // Worked out afresh at 60 the rule would be 48 again, so 24 can only come from the cache. The
    // same holds for the step to 59 below.
    expire_set_pused(60);
    EXPECT_EQ(xnormal(), 24) << "a rise leaves the cached rule";
    expire_set_pused(59);
    EXPECT_EQ(xnormal(), 24) << "one point less is no change";
}

TEST_F(ExpireTest, ReloadWithoutTheFileKeepsTheRules) {
    rules("remember 3\nupto 100 groups * default 2\n");
    unlink((dir + "/expire.conf").c_str());
    // A failed reload returns 0 and leaves the rules in force, so the 48 hours checked below still
    // come from the file that was removed.
    EXPECT_EQ(expire_load(), 0);
    EXPECT_TRUE(logged("keeping the rules loaded before"));
    expire_set_groupname("misc.test");
    expire_rules(group_find("misc.test"));
    EXPECT_EQ(expire_rule().xnormal, 48);
    // Had this file been taken, default 5 would give 120 hours and the pile line would switch to
    // piles. The unchanged 48 and the 0 from expire_ispile show that nothing of it was applied.
    testutil::write_file(dir + "/expire.conf", "remember 3\nupto 100 groups * default 5\npile 1 groups x.*\n");
    EXPECT_EQ(expire_load(), 0) << "pile and upto mixed: a reload keeps the old rules";
    EXPECT_TRUE(logged("Cannot define pile AND upto rules in expire.conf"));
    expire_rules(group_find("misc.test"));
    EXPECT_EQ(expire_rule().xnormal, 48);
    EXPECT_EQ(expire_ispile(), 0);
}

TEST(ExpireStart, BrokenFileStopsTheStart) {
    testutil::TempDir tmp;
    testutil::write_file(tmp.path + "/vopal.conf", "CONFIG " + tmp.path + "\nWORKAREA " + tmp.path + "\nLOGDIR " +
                                                       tmp.path + "\n");
    testutil::write_file(tmp.path + "/expire.conf", "pile 1 groups a.* frobnicate\n");
    config_set_path((tmp.path + "/vopal.conf").c_str());
    config_load();
    // The load runs in a child process, so its exit with status 1 ends only the child and the
    // other tests go on. The empty pattern accepts whatever it prints.
    EXPECT_EXIT(expire_load(), ::testing::ExitedWithCode(1), "");
}

TEST_F(ExpireTest, PileLines) {
    rules("remember 3\n"
          "pile 1 groups misc.* use 20 days 4 sort\n"
          "pile 2 groups alt.*,misc.test use 30 unread\n"
          "pile 1 groups comp.* use 40\n"
          "pile 31 groups never.*\n"
          "pile 4 groups\n");
    EXPECT_EQ(expire_ispile(), 1);
    // The count is the highest pile number plus one, as pile 0 exists without a line: piles 0 to 4
    // make 5.
    EXPECT_EQ(expire_npiles(), 5) << "31 is out of range and changes no table; 4 counts before its line is dropped";
    EXPECT_TRUE(logged("Pile value bad must be in the range 1...30 (pile 31 groups never.*)"));
    EXPECT_TRUE(logged("fatal3: groups must be second word in expire.conf (pile 4 groups)"));
    EXPECT_DOUBLE_EQ(expire_pile_get(1), 0.40) << "the later line of a pile number gives its values";
    // The second line of pile 1 names neither days nor sort, and both read as unset: a later line
    // replaces the values of the earlier one instead of adding to them.
    EXPECT_EQ(expire_pile_days(1), -1);
    EXPECT_EQ(expire_pile_sort(1), 0);
    EXPECT_DOUBLE_EQ(expire_pile_get(0), -1.0) << "pile 0 without a line has no limit";
    EXPECT_STREQ(expire_pile_groups(1), "misc.*") << "the pattern of the pile's first line";
    EXPECT_STREQ(expire_pile_groups(0), "none-old-format");
    // Pile 2 is the one whose line carries the word unread.
    EXPECT_EQ(expire_unread_pile(), 2);
    EXPECT_EQ(expire_npiles_nf(), 5) << "one file for each pile without nopen";
    EXPECT_EQ(expire_htopile(2), 2);
    // misc.test matches the row of pile 1 and, after it, the row of pile 2, so it lands in pile 2.
    // Pattern rows add up in file order, unlike the values of a pile, which are replaced.
    EXPECT_EQ(gage_hash(group_find("misc.test")), 2) << "the last matching row decides a group's pile";
    EXPECT_EQ(gage_hash(group_find("comp.test")), 1) << "both rows of pile 1 assign groups";
}

TEST_F(ExpireTest, OpenFilesOfAPile) {
    struct Case {
        int areas;
        const char *use;
        int want;
    };
    // The number of files grows more slowly than the number of areas: at use 20, one area gives 1,
    // three or four give 2 and nine give 3. A small share keeps it down too: nine areas at use 10
    // give 1.
    const Case cases[] = {{9, "20", 3}, {4, "20", 2}, {3, "20", 2}, {1, "20", 1}, {9, "10", 1}};
    for (const Case &c : cases) {
        std::vector<std::string> extra = {"PILE_NOPEN true"};
        // Counting starts at 2 because the fixture's own spool is the first area, so a case with
        // one area adds none. Directories left by an earlier case are used again; mkdir then fails
        // without harm.
        for (int a = 2; a <= c.areas; a++) {
            std::string d = dir + "/spool" + std::to_string(a);
            mkdir(d.c_str(), 0755);
            extra.push_back("SPOOL" + std::to_string(a) + " " + d);
        }
        settings(extra);
        rules(std::string("remember 3\npile 1 groups misc.* use ") + c.use + "\n");
        EXPECT_EQ(expire_pile_nopen(1), c.want) << c.areas << " areas, use " << c.use;
    }
}

TEST_F(ExpireToold, AgeAndFutureLimits) {
    struct Case {
        const char *why;
        std::vector<std::string> conf;
        double days;  // the Date, days from now
        int want;
    };
    // The pairs stand on both sides of a limit: 34 and 36 days around the default 35, and 3 and 5
    // days ahead around the limit for future dates, which lies between them.
    const Case cases[] = {
        {"a fresh article", {}, -1, 0},
        {"34 days old with the default 35", {}, -34, 0},
        {"36 days old with the default 35", {}, -36, 1},
        {"36 days old with TOO_OLD 50", {"TOO_OLD 50"}, -36, 0},
        {"3 days ahead", {}, 3, 0},
        {"5 days ahead", {}, 5, 1},
        {"5 days ahead with FUTURE_OK", {"FUTURE_OK true"}, 5, 0},
    };
    // Settings are loaded anew for each case, so a TOO_OLD or FUTURE_OK does not reach the next
    // one.
    for (const Case &c : cases) {
        settings(c.conf);
        EXPECT_EQ(expire_toold(date_days(c.days).c_str()), c.want) << c.why;
    }
    // The last case left FUTURE_OK on; the unreadable dates are tested with the defaults.
    settings({});
    EXPECT_EQ(expire_toold("not a date at all"), 1) << "an unreadable date counts as too old";
    EXPECT_EQ(expire_toold(""), 1);
    EXPECT_TRUE(logged("too_old "));
    EXPECT_TRUE(logged("Dated in the future, "));
}

TEST_F(ExpireToold, OneShotLimitAppliesToTheNextTestOnly) {
    std::string three_days = date_days(-3);
    // Three days is over the one-time limit of 2, so the first test refuses the date. That test
    // uses the limit up, and the same date then passes under the default of 35 days.
    set_useage(2);
    EXPECT_EQ(expire_toold(three_days.c_str()), 1);
    EXPECT_EQ(expire_toold(three_days.c_str()), 0);
}

TEST_F(ExpireToold, SwitchedOffForTheRun) {
    // Both dates below would otherwise be refused, one for being 400 days old and one for being
    // unreadable; with the test off neither is judged.
    too_old_off();
    EXPECT_EQ(expire_toold(date_days(-400).c_str()), 0);
    EXPECT_EQ(expire_toold("garbage"), 0);
}

TEST_F(ExpireToold, SplitFlagsOfBadIndexesAreClear) {
    // After the flags are set up, a negative index, zero and one far too large all answer 0.
    split_find();
    EXPECT_EQ(split_check(-1), 0);
    EXPECT_EQ(split_check(0), 0);
    EXPECT_EQ(split_check(100000), 0);
}
}  // namespace
