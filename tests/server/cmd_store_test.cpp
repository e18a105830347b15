// Tests of the administrator verbs for the store and history: disk use, the
// rebuild jobs (pause, modes, pass, in that order), conversions from inside
// the server's directories only, the rnews export and the spool clean-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/file.h"
#include "server/artdel.h"
#include "server/group.h"
#include "server/import.h"
#include "server/space.h"
#include "tests/server/cmd_fixture.h"

namespace {

TEST_F(CmdTest, DiskUseOfMatchingGroups) {
    cdeps.du_size = 12345;  // units of 100 bytes
    cdeps.du_groups = 3;
    cdeps.du_articles = 7;
    EXPECT_EQ(body("diskuse"), "3 groups matched {*} total 1234k bytes 7 articles\r\n");
    EXPECT_EQ(cdeps.du_pattern, "*") << "no pattern sums every group";
    body("diskuse comp.*");
    EXPECT_EQ(cdeps.du_pattern, "comp.*");
}

TEST_F(CmdTest, RebuildsPauseSetTheirModesAndAskForAPass) {
    struct Case {
        const char *verb;
        std::vector<std::string> calls;
        const char *reason;  // null: the feeds are not paused
        const char *answer;
    };
    const Case cases[] = {
        {"rebuild_index_fast",
         {"db_set_rebuild_fast 1", "suck_addlost"},
         "Rebuilding index faster",
         ""},
        {"rebuild_control",
         {"db_fix_control", "db_set_rebuild 1", "suck_addlost"},
         "Rebuilding index",
         ""},
        {"remove_lost", {"db_set_addlost 1", "suck_addlost"}, "Removing lost items", ""},
        {"index_scan", {"db_set_addlost 1", "suck_addlost"}, "Removing lost items", ""},
        {"rebuild_numbers", {"db_set_renumber 1", "suck_addlost"}, "Renumbering entire spool", ""},
        {"rebuild_gids",
         {"db_set_regid 1", "suck_addlost"},
         "Renumbering GID's for entire spool",
         ""},
        {"rebuild_piles",
         {"db_set_regid 1", "suck_addlost"},
         "Rebuild piles for entire spool",
         "    Rebuild_piles queued to start\r\n"},
        {"rebuild_rules",
         {"db_set_rebuild_rules", "db_set_regid 1", "suck_addlost"},
         "Rebuild piles for entire spool AND reapply rules",
         ""},
        {"repair_history", {"hist_delete", "suck_addlost"}, nullptr, ""},
        {"rebuild_hist", {"suck_addlost"}, nullptr, ""},
    };
    for (const Case &c : cases) {
        cmd_pause(0, "");
        cdeps.calls.clear();
        EXPECT_EQ(body(c.verb), c.answer) << c.verb;
        EXPECT_EQ(cdeps.calls, c.calls) << c.verb;
        EXPECT_EQ(lib_ispause(), c.reason != nullptr) << c.verb;
        if (c.reason) {
            EXPECT_STREQ(get_reason(), c.reason) << c.verb;
        }
    }
    EXPECT_NE(logs().find("Pausing incoming feeds {Rebuilding index} "), std::string::npos);
}

TEST_F(CmdTest, RebuildEpochRestartsEveryGroupsNumbers) {
    body("rebuild_epoch");
    for (int g = 0; g < group_n(); g++) {
        EXPECT_EQ(group_getfrom(g), 3) << group_name(g);
        EXPECT_EQ(group_getend(g), 2) << group_name(g);
    }
    EXPECT_STREQ(get_reason(), "Renumbering entire spool with item numbers restarting at 2");
    EXPECT_EQ(cdeps.calls, (std::vector<std::string>{"db_set_renumber 1", "suck_addlost"}));
}

TEST_F(CmdTest, RebuildIndexOnlyQueuesTwoJobs) {
    EXPECT_EQ(body("rebuild_index"), "    Rebuild_index queued to start\r\n");
    EXPECT_EQ(take_queued(), (std::vector<std::string>{"rebuild_index", "resort_index"}));
    EXPECT_TRUE(cdeps.calls.empty());
    EXPECT_FALSE(lib_ispause());
}

TEST_F(CmdTest, ReplacedAndReportingVerbs) {
    EXPECT_EQ(
        body("addlost"),
        " ** Command replaced with \r\n"
        " check_index     Check consistency of index, fix group ranges etc. (fast - 30 sec)\r\n"
        " check_buckets   Find any lost bucket files, correct disk usage (fast - 30 sec)\r\n"
        " rebuild_hist    Add any missing items to history database (slow - 1 hours)\r\n"
        " rebuild_index   Deletes index and rebuilds from bucket files (Destructive! very "
        "slow - 8 hours )\r\n");
    EXPECT_TRUE(cdeps.calls.empty()) << "addlost changes nothing";
    std::string used = body("setused");
    EXPECT_EQ(used,
              "181 Use vopalctl check_buckets if this value is still not right\r\n181 Setting "
              "diskuse to " +
                  std::to_string(diskuse_get() / 100) + " MB\r\n");
}

TEST_F(CmdTest, ConversionsReadOnlyTheServersOwnDirectories) {
    EXPECT_EQ(body("spool_import /etc"), "Refused (/etc): not a directory of this server\r\n");
    EXPECT_STREQ(spl_next(), "") << "nothing of /etc is queued for conversion";
    mkdir((dir + "/work/oldspool").c_str(), 0755);
    testutil::write_file(dir + "/work/oldspool/17", "Newsgroups: misc.test\n\nbody\n");
    EXPECT_EQ(body("spool_convert " + dir + "/work/../work/oldspool"), "");
    char real[4096];
    ASSERT_NE(realpath((dir + "/work/oldspool").c_str(), real), nullptr);
    EXPECT_EQ(std::string(spl_next()), std::string(real) + "/17") << "the resolved tree is walked";
    EXPECT_STREQ(spl_next(), "");
}

TEST_F(CmdTest, BackupBagHoldsTheMatchingArticlesOldestFirst) {
    ASSERT_EQ(
        stored_with("<newer@x.example>", "misc.test", date_days(-1), "first\r\n..\r\nlast\r\n"), 1);
    ASSERT_EQ(stored_with("<older@x.example>", "misc.test", date_days(-3), "old body\r\n"), 1);
    ASSERT_EQ(stored_with("<other@x.example>", "alt.test", date_days(-2), "not wanted\r\n"), 1);
    EXPECT_EQ(body("backup_groups misc.*"),
              "500 Warning: this command locks up the server for several minutes\r\n"
              "2 articles sent to bag file\r\n.\r\n");
    std::string bag = testutil::read_file(dir + "/work/backup.bag");
    size_t older = bag.find("<older@x.example>"), newer = bag.find("<newer@x.example>");
    ASSERT_NE(older, std::string::npos);
    ASSERT_NE(newer, std::string::npos);
    EXPECT_LT(older, newer) << "sorted by posting time";
    EXPECT_EQ(bag.find("not wanted"), std::string::npos);
    EXPECT_EQ(bag.substr(0, 11), "#! rnews 0\n");
    EXPECT_EQ(bag.find('\r'), std::string::npos) << "lines end in LF alone";
    EXPECT_NE(bag.find("\n\nfirst\n.\nlast\n"), std::string::npos) << "a \"..\" line becomes \".\"";
    EXPECT_FALSE(lib_exists((dir + "/work/backup.bag.new").c_str()));
}

TEST_F(CmdTest, SpoolCleanUpDeletesOldFilesUnderTheSpoolOnly) {
    std::string spool = dir + "/spool", outside = dir + "/outside";
    for (const std::string &d : {spool + "/old", spool + "/old/sub", outside})
        mkdir(d.c_str(), 0755);
    const std::vector<std::string> gone = {spool + "/old/1.itm", spool + "/old/sub/2.idx",
                                           spool + "/x.itm"};
    const std::vector<std::string> kept = {spool + "/old/keep.txt", spool + "/db_99.itm",
                                           spool + "/hist.itm", outside + "/3.itm"};
    for (const std::string &f : gone) testutil::write_file(f, "x");
    for (const std::string &f : kept) testutil::write_file(f, "x");
    ASSERT_EQ(symlink(outside.c_str(), (spool + "/link").c_str()), 0);
    std::string out = body("remove_tree");
    for (const std::string &f : gone) {
        EXPECT_FALSE(lib_exists(f.c_str())) << f;
        EXPECT_NE(out.find("Deleting " + f + "\r\n"), std::string::npos) << out;
    }
    for (const std::string &f : kept) EXPECT_TRUE(lib_exists(f.c_str())) << f;
    struct stat st;
    EXPECT_EQ(stat(spool.c_str(), &st), 0) << "the spool directory itself stays";
}

}  // namespace
