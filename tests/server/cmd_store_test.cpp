// Tests of the administrator verbs for the store and history: disk use, the
// rebuild jobs (pause, modes, pass, in that order), conversions from inside
// the server's directories only, the rnews export and the spool clean-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/file.h"
#include "server/ctl/ctl.h"
#include "server/store/db.h"
#include "server/expire/expire.h"
#include "server/group/group.h"
#include "server/proc/proc.h"
#include "server/fetch/suck.h"
#include "tests/server/cmd_fixture.h"

namespace {

// Checks the store and history verbs by what they leave behind: rebuild switches, the pause
// reason, the scheduled pass, group numbers and files under the fixture's directory. The rebuild
// tests stop at the switches and the queue and do not wait for a rebuild to run. The backup tests
// store articles first and then read the bag, once directly and once through the import. The file
// tests put names to be deleted beside names to be kept, so a verb that does too much fails as
// well.
TEST_F(CmdTest, DiskUseOfMatchingGroups) {
    ASSERT_GT(stored("<du1@x.example>"), 0);
    ASSERT_GT(stored("<du2@x.example>", "misc.test,comp.test"), 0);
    int all = group_n();
    // Two articles make three items: the first counts once, the second in misc.test and again in
    // comp.test. They are small enough for both sizes to show as 0.
    EXPECT_EQ(body("diskuse"), "Pile 0, 3 items, 0 MB\r\n" + std::to_string(all) +
                                   " groups matched {*} total 0k bytes 3 articles\r\n")
        << "no pattern sums every group; a cross-post counts in each";
    EXPECT_EQ(body("diskuse misc.test"),
              "Pile 0, 2 items, 0 MB\r\n1 groups matched {misc.test} total 0k bytes 2 articles\r\n");
    EXPECT_EQ(body("diskuse no.such.*"), "0 groups matched {no.such.*} total 0k bytes 0 articles\r\n");
}

// Each verb pauses the feeds with its reason, sets its rebuild switches and
// schedules the rebuild pass (the lost-items pass of the expire state).
TEST_F(CmdTest, RebuildsPauseSetTheirModesAndAskForAPass) {
    struct Case {
        const char *verb;
        int regid, renumber;  // the group-id and numbering switches it sets
        const char *reason;   // null: the feeds are not paused
        const char *answer;
    };
    // Verbs that set the group-id switch also set the numbering switch, while rebuild_numbers sets
    // numbering alone. The two history verbs at the end leave the feeds running.
    const Case cases[] = {
        {"rebuild_index_fast", 0, 0, "Rebuilding index faster", ""},
        {"rebuild_control", 0, 0, "Rebuilding index", ""},
        {"remove_lost", 0, 0, "Removing lost items", ""},
        {"index_scan", 0, 0, "Removing lost items", ""},
        {"rebuild_numbers", 0, 1, "Renumbering entire spool", ""},
        {"rebuild_gids", 1, 1, "Renumbering GID's for entire spool", ""},
        {"rebuild_piles", 1, 1, "Rebuild piles for entire spool", "    Rebuild_piles queued to start\r\n"},
        {"rebuild_rules", 1, 1, "Rebuild piles for entire spool AND reapply rules", ""},
        {"repair_history", 0, 0, nullptr, ""},
        {"rebuild_hist", 0, 0, nullptr, ""},
    };
    for (const Case &c : cases) {
        // Puts back all that the checks below read, apart from the mode text. Otherwise a pause or
        // switch from the previous row would still stand and hide a verb that sets nothing.
        cmd_pause(0, "");
        suck_set_sched_expire(0);
        db_set_regid(0);
        db_set_renumber(0);
        EXPECT_EQ(body(c.verb), c.answer) << c.verb;
        EXPECT_EQ(suck_sched_expire(), 1) << c.verb << ": a pass is scheduled";
        // Compares just the beginning of the mode text, which is the same for all of these verbs
        // whatever follows it.
        EXPECT_EQ(std::string(expire_getmode()).rfind("(Rebuild_index", 0), 0u) << c.verb;
        EXPECT_EQ(db_isregid(), c.regid) << c.verb;
        EXPECT_EQ(db_isrebuild_renumber(), c.renumber) << c.verb;
        EXPECT_EQ(lib_ispause(), c.reason != nullptr) << c.verb;
        // Without a pause there is no reason to compare, and a null must not reach the string
        // comparison.
        if (c.reason) {
            EXPECT_STREQ(get_reason(), c.reason) << c.verb;
        }
    }
    EXPECT_NE(logs().find("Pausing incoming feeds {Rebuilding index} "), std::string::npos);
}

TEST_F(CmdTest, RebuildEpochRestartsEveryGroupsNumbers) {
    body("rebuild_epoch");
    for (int g = 0; g < group_n(); g++) {
        // The start lies one past the end, 3 after 2, so each group begins with an empty range.
        EXPECT_EQ(group_getfrom(g), 3) << group_name(g);
        EXPECT_EQ(group_getend(g), 2) << group_name(g);
    }
    EXPECT_STREQ(get_reason(), "Renumbering entire spool with item numbers restarting at 2");
    EXPECT_EQ(db_isrebuild_renumber(), 1);
    EXPECT_EQ(suck_sched_expire(), 1);
}

TEST_F(CmdTest, RebuildIndexOnlyQueuesTwoJobs) {
    EXPECT_EQ(body("rebuild_index"), "    Rebuild_index queued to start\r\n");
    // The order counts: the index is sorted again after it has been rebuilt. Unlike the verbs in
    // the table above, this one works through the background queue, with no pause and no scheduled
    // pass.
    EXPECT_EQ(take_queued(), (std::vector<std::string>{"rebuild_index", "resort_index"}));
    EXPECT_EQ(suck_sched_expire(), 0);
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
    EXPECT_EQ(suck_sched_expire(), 0) << "addlost changes nothing";
    // The expected figure is read from the server after the verb has run, so the test checks that
    // the answer agrees with the value now kept.
    std::string used = body("setused");
    EXPECT_EQ(used,
              "181 Use vopalctl check_buckets if this value is still not right\r\n181 Setting "
              "diskuse to " +
                  std::to_string(diskuse_get() / 100) + " MB\r\n");
}

TEST_F(CmdTest, ConversionsReadOnlyTheServersOwnDirectories) {
    EXPECT_EQ(body("spool_import /etc"), "Refused (/etc): not a directory of this server\r\n");
    // spl_next() gives the next file waiting for conversion and an empty text when there is none.
    EXPECT_STREQ(spl_next(), "") << "nothing of /etc is queued for conversion";
    mkdir((dir + "/work/oldspool").c_str(), 0755);
    testutil::write_file(dir + "/work/oldspool/17", "Newsgroups: misc.test\n\nbody\n");
    // The path contains ".." but ends inside the server's directory, so it is accepted: the place
    // it resolves to counts, not its spelling.
    EXPECT_EQ(body("spool_convert " + dir + "/work/../work/oldspool"), "");
    char real[4096];
    // The fixture's directory may itself be reached through a symbolic link, so the expected path
    // has to be resolved too. The test stops on a null, which could not be made into a string.
    ASSERT_NE(realpath((dir + "/work/oldspool").c_str(), real), nullptr);
    EXPECT_EQ(std::string(spl_next()), std::string(real) + "/17") << "the resolved tree is walked";
    EXPECT_STREQ(spl_next(), "");
}

TEST_F(CmdTest, BackupBagHoldsTheMatchingArticlesOldestFirst) {
    // The newer article is stored first, so a bag written in the order of storing would fail the
    // check below. The article of alt.test lies between the two in time and must still be left
    // out.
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
    EXPECT_EQ(bag.find('\r'), std::string::npos) << "lines end in LF alone";
    EXPECT_NE(bag.find("\n\nfirst\n.\nlast\n"), std::string::npos) << "a \"..\" line becomes \".\"";
    // No file under the temporary name may remain beside the finished bag.
    EXPECT_FALSE(lib_exists((dir + "/work/backup.bag.new").c_str()));
}

TEST_F(CmdTest, BackupBagReadsBackThroughTheImport) {
    // Points the import at the bag that the backup writes, for the read-back at the end of the
    // test.
    settings({"SUCK_UUCP " + dir + "/work/*.bag"});
    // Bodies as their posters wrote them, oldest first.
    const std::vector<std::string> bodies = {".hidden\nshown\n", ".\n..\n.. two\nend\n"};
    std::vector<std::string> kept;
    std::string want;
    for (size_t i = 0; i < bodies.size(); i++) {
        std::string mid = "<bk" + std::to_string(i) + "@x.example>";
        // The first article is dated three days back and the second two, so they are stored in the
        // order the bag uses and the expected text can be built along the way.
        ASSERT_EQ(stored_with(mid, "misc.test", date_days(-3.0 + static_cast<double>(i)),
                              wire_form(bodies[i])),
                  1);
        // Taken at once, because the next article stored becomes the newest of the group.
        kept.push_back(newest("misc.test"));
        // The count covers the head, the empty line and the body, with LF ends and the dots as the
        // poster wrote them. Counting the wire form, with its CR LF and doubled dots, would give
        // too large a number.
        std::string real = lf_ends(head_of(kept.back())) + "\n" + bodies[i];
        want += "#! rnews " + std::to_string(real.size()) + "\n" + real;
    }
    body("backup_groups misc.*");
    EXPECT_EQ(testutil::read_file(dir + "/work/backup.bag"), want) << "real bytes under exact counts";
    // The copies were kept before the backup, so this compares the imported articles with what the
    // server first stored.
    expect_import_gives(kept, "misc.test");
}

TEST_F(CmdTest, SpoolCleanUpDeletesOldFilesUnderTheSpoolOnly) {
    std::string spool = dir + "/spool", outside = dir + "/outside";
    for (const std::string &d : {spool + "/old", spool + "/old/sub", outside})
        mkdir(d.c_str(), 0755);
    // The files lie at three depths, in the spool itself, in a directory and in one below that, so
    // the walk has to go all the way down.
    const std::vector<std::string> gone = {spool + "/old/1.itm", spool + "/old/sub/2.idx",
                                           spool + "/x.itm"};
    // Each name tests a different limit: another ending, two .itm files in the spool itself that
    // must stay, and a file outside it.
    const std::vector<std::string> kept = {spool + "/old/keep.txt", spool + "/db_99.itm",
                                           spool + "/hist.itm", outside + "/3.itm"};
    for (const std::string &f : gone) testutil::write_file(f, "x");
    for (const std::string &f : kept) testutil::write_file(f, "x");
    // The link stands inside the spool and leads out of it. Following it would reach 3.itm, whose
    // ending is one that gets deleted.
    ASSERT_EQ(symlink(outside.c_str(), (spool + "/link").c_str()), 0);
    std::string out = body("remove_tree");
    for (const std::string &f : gone) {
        EXPECT_FALSE(lib_exists(f.c_str())) << f;
        // The answer must name each deleted file with its full path.
        EXPECT_NE(out.find("Deleting " + f + "\r\n"), std::string::npos) << out;
    }
    for (const std::string &f : kept) EXPECT_TRUE(lib_exists(f.c_str())) << f;
    struct stat st;
    EXPECT_EQ(stat(spool.c_str(), &st), 0) << "the spool directory itself stays";
}

}  // namespace
