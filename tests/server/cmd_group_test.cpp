// Tests of the administrator verbs for newsgroups, against the real group
// table: what each changes, the lines it writes and the listing limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>

#include "server/group/group.h"
#include "tests/server/cmd_fixture.h"

namespace {

// Runs the newsgroup verbs through the command channel and reads the group table back with the
// group_ calls, so the answer and the stored effect are both checked. Fixed pairs of command and
// answer go into Exchange rows, which run() sends in order through body(). Steps within a test
// build on each other: groups are marked, restored and removed in sequence, and number ranges
// carry over from one command to the next, so moving a line can change what a later one sees.
struct Exchange {
    const char *why, *command, *answer;  // answer without the closing line
};

// Adds comp.lang.c to the groups of the base fixture, so that the pattern comp.* matches two
// groups and the counts in the answers can be told from those for a single group.
class CmdGroupTest : public CmdTest {
protected:
    // Index of comp.lang.c in the group table; -1 until SetUp has added the group.
    int lang = -1;
    void SetUp() override {
        // The base set-up has to run first, because add_group needs the server state that it
        // builds.
        CmdTest::SetUp();
        lang = add_group("comp.lang.c");
    }
    // The rows share one server state, so a row sees the effects of those before it. The caller
    // must pass the exact number of rows, since the pointer does not carry it.
    void run(const Exchange *cases, size_t n) {
        for (size_t i = 0; i < n; i++)
            EXPECT_EQ(body(cases[i].command), cases[i].answer) << cases[i].why;
    }
};

TEST_F(CmdGroupTest, CachingVerbs) {
    int test = group_find("comp.test"), misc = group_find("misc.test");
    const Exchange cases[] = {
        {"pattern and days", "cached comp.* 7",
         "Setting {comp.*} to cached 7 days \r\n2 groups cached \r\n"},
    };
    run(cases, 1);
    EXPECT_TRUE(group_iscached(test) && group_iscached(lang));
    EXPECT_EQ(group_getlife(lang), 7);
    EXPECT_FALSE(group_iscached(misc));

    // Without a number the life is 100 days, and it replaces the 7 set above.
    EXPECT_EQ(body("cached Comp.*"), "Setting {Comp.*} to cached 100 days \r\n2 groups cached \r\n")
        << "the pattern is echoed as typed and matches without regard to case";
    EXPECT_EQ(group_getlife(test), 100);
    EXPECT_EQ(body("uncached comp.test"),
              "Setting {comp.test} to uncached \r\n1 groups uncached \r\n");
    EXPECT_FALSE(group_iscached(test));
    EXPECT_EQ(group_getlife(test), 0);
    EXPECT_EQ(body("xcached misc.*"),
              "Setting {misc.*} to xover cached \r\n1 groups xover cached \r\n");
    // This number runs the other way from the verb's name: xcached stores 0 and xuncached stores
    // 50.
    EXPECT_EQ(group_getxover(misc), 0);
    EXPECT_EQ(body("xuncached misc.*"), "Setting {misc.*} to uncached \r\n1 groups xuncached \r\n");
    EXPECT_EQ(group_getxover(misc), 50);
}

TEST_F(CmdGroupTest, DeletedStateAndRemoval) {
    int test = group_find("comp.test");
    const Exchange cases[] = {
        {"mark deleted, pattern lower-cased", "rmgroup Comp.Test",
         "Setting {comp.test} to deleted state \r\nGroup Marked for delete {comp.test} \r\n1 "
         "groups marked for delete \r\n"},
        {"nothing matched", "rmgroup no.such.*",
         "Setting {no.such.*} to deleted state \r\n0 groups marked for delete \r\nNO GROUPS "
         "MATCHED\r\n"},
    };
    run(cases, 2);
    EXPECT_TRUE(group_isdeleted(test));
    EXPECT_EQ(group_find("comp.test"), test) << "still in the table";
    EXPECT_EQ(body("undelete COMP.TEST"),
              "Setting {comp.test} to undeleted state \r\n1 groups marked for undelete \r\n");
    EXPECT_FALSE(group_isdeleted(test));

    // comp.test was restored above, which leaves alt.test as the one marked group when purgegroups
    // runs with its default pattern of *.
    body("rmgroup alt.test");
    EXPECT_EQ(body("purgegroups"),
              "Purging deleted groups matching {*} \r\nGroup deleted {alt.test} \r\n1 groups "
              "killed, we recommend you shutdown and restart vopal now! \r\n")
        << "only groups already deleted go";
    EXPECT_EQ(group_find("alt.test"), -1);
    // killgroup needs no earlier rmgroup: it marks and removes in one step. Its answer ends in
    // "now." where that of purgegroups ends in "now!", so the two texts cannot be shared.
    EXPECT_EQ(body("killgroup comp.lang.*"),
              "Setting {comp.lang.*} to deleted state \r\nGroup deleted {comp.lang.c} \r\n1 "
              "groups killed, we recommend you shutdown and restart vopal now. \r\n");
    EXPECT_EQ(group_find("comp.lang.c"), -1);
    EXPECT_NE(logs().find("Group actually deleted comp.lang.c"), std::string::npos);
}

TEST_F(CmdGroupTest, MatchfeedDeletesWhatTheLocalFeedRefuses) {
    EXPECT_EQ(body("matchfeed"), "Group Marked for delete {refused.test} \r\n");
    // The verb sets a mark and leaves the group in the table. group_find therefore still gives an
    // index here; for a removed group it would give -1.
    EXPECT_TRUE(group_isdeleted(group_find("refused.test")));
    EXPECT_FALSE(group_isdeleted(group_find("misc.test")));
}

TEST_F(CmdGroupTest, NewGroup) {
    // The arguments are name, flag and creator; the rest of the line, blanks included, becomes the
    // description.
    EXPECT_EQ(body("newgroup new.one x joe A new group"),
              "New group {new.one}, Modflag {x}, Creator {joe}  Description {A new group} \r\n");
    int g = group_find("new.one");
    ASSERT_GE(g, 0);
    EXPECT_FALSE(group_ismod(g)) << "a flag other than m makes an unmoderated group";
    EXPECT_STREQ(group_gettitle(g), "A new group");
    // A capital M counts as m, and the description may be left out.
    body("newgroup new.two M joe");
    EXPECT_TRUE(group_ismod(group_find("new.two")));
    // An existing name is no error: the group is modified and the answer gains a second line
    // saying so.
    EXPECT_EQ(body("newgroup new.one y joe again"),
              "New group {new.one}, Modflag {y}, Creator {joe}  Description {again} \r\n"
              "Modifying group that already exists\r\n");
    EXPECT_EQ(body("newgroup refused.new y joe"),
              "New group {refused.new}, Modflag {y}, Creator {joe}  Description {} \r\n"
              " Group creation failed, check ME feed in newsfeeds.conf and max_groups setting "
              "(examine vopal.log too)\r\n");
    EXPECT_NE(body("newgroup bad/name y joe").find(" Group creation failed"), std::string::npos)
        << "a name that would become a path is refused by the group table";
}

TEST_F(CmdGroupTest, NumberRanges) {
    int misc = group_find("misc.test");
    EXPECT_EQ(body("delover 0"), "") << "0 does nothing";
    // The number is a lower bound for the end of the range. 500 raises it, and the 20 that follows
    // changes nothing.
    EXPECT_EQ(body("setend misc.* 500"), "Set end for groups {misc.*} to at least 500 \r\n");
    EXPECT_EQ(group_getend(misc), 500);
    body("setend misc.* 20");
    EXPECT_EQ(group_getend(misc), 500) << "never lowered";
    // Groups whose end lies above the given number are listed, so 499 shows misc.test at 500.
    // delover with the same number then deletes that one group.
    EXPECT_EQ(body("showover 499"), "Group misc.test 500 \r\n");
    EXPECT_EQ(body("delover 499"), "Deleted 1 Groups\r\n");
    EXPECT_TRUE(group_isdeleted(misc));
    // delover also moves the numbers: the end goes from 500 to 1000 and the start to 1001, one
    // past it, which leaves the range empty.
    EXPECT_EQ(group_getend(misc), 1000);
    EXPECT_EQ(group_getfrom(misc), 1001);
    body("real_resetall");
    int alt = group_find("alt.test");
    // The reset empties the range in the same way, with the start one past the end, and sets the
    // upstream counter back to 0.
    EXPECT_EQ(group_getfrom(alt), group_getend(alt) + 1);
    EXPECT_EQ(group_feedend(alt, 0), 0);
    // 99999999999 does not fit an int and is held at INT_MAX. One past that would overflow, so the
    // reset below has to leave the start at INT_MAX as well.
    body("setend alt.* 99999999999");
    EXPECT_EQ(group_getend(alt), INT_MAX);
    body("real_resetall");
    EXPECT_EQ(group_getfrom(alt), INT_MAX) << "a group at the top of the range starts there";
}

TEST_F(CmdGroupTest, ModerationByUnapprovedPosts) {
    int busy = add_group("mod.busy", 'm'), quiet = add_group("mod.quiet", 'm');
    for (int i = 0; i < 130; i++) group_addmrej(busy);
    for (int i = 0; i < 50; i++) group_addmrej(quiet);
    // With the limit held at 100, mod.busy with 130 rejected posts is listed and mod.quiet with 50
    // is not; a limit of 500 would list neither. The 130 posts are reported as "at least 120".
    EXPECT_EQ(body("showmod 500"),
              " mod.busy has had at least 120 unapproved posts\r\n"
              "Use vopalctl fixmod to set the above groups to non moderated \r\n"
              "or check the web manual page updates.htm for other ways to correct your active "
              "file\r\n")
        << "500 counts as 100";
    EXPECT_EQ(body("fixmod 500"),
              " Un moderating group mod.busy which has had at least 120 unapproved posts\r\n");
    EXPECT_FALSE(group_ismod(busy));
    // 50 rejected posts stay below the limit of 100, so this group keeps its moderation.
    EXPECT_TRUE(group_ismod(quiet));
}

TEST_F(CmdGroupTest, ListingLines) {
    int misc = group_find("misc.test");
    body("cached misc.test 9");
    // The expected lines take their numbers from the group table, so they hold whatever range the
    // fixture gave misc.test.
    char want[600];
    snprintf(want, sizeof want, "misc.test start %d end %d, upto on feed %d, days 9 \r\n",
             group_getstart(misc), group_getend(misc), group_feedend(misc, 0));
    EXPECT_EQ(body("showcached misc.*"), want);
    group_delete(misc);
    // Deleting sets a mark that shows as a prefix; the rest of the line, the 9 days included,
    // stays the same.
    EXPECT_EQ(body("showcached misc.*"), std::string("(Del) ") + want);
    // This overwrites the showcached text in want, so both comparisons with that text must come
    // before it.
    snprintf(want, sizeof want,
             "[%d:%d] (Del)  misc.test start=%d end=%d items=%d, upto on feed 0, days 9 Pile 0 0 "
             "xov=%d Normal\r\n",
             misc, group_getgroupid(misc), group_getstart(misc), group_getend(misc),
             group_getrange(misc), group_getxover(misc));
    EXPECT_EQ(body("showgroups misc.test"), want);
    EXPECT_EQ(body("morethan 1000000 misc.*"), "");
}

TEST_F(CmdGroupTest, ShowgroupsStopsAtItsLimit) {
    // One group more than the listing limit of 999.
    for (int i = 0; i < 1000; i++) add_group("t.g" + std::to_string(i));
    std::string all = body("showgroups t.*");
    // 999 group lines and the limit line make 1000.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1000);
    // The limit line has 20 characters and CR LF, 22 in all.
    EXPECT_EQ(all.substr(all.size() - 22), "Only first 999 shown\r\n");
    settings({"SHOW_ALL_OUTPUT true"});
    all = body("showgroups t.*");
    // The count is 1000 again, but now all of the lines are groups. The search for "Only first"
    // below is what tells the two cases apart.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1000) << "all listed, no limit line";
    EXPECT_EQ(all.find("Only first"), std::string::npos);
}

TEST_F(CmdGroupTest, GroupFilesAndReferenceLists) {
    // checkgroups ends its answer with the undelete hint even when it has read no file.
    const Exchange cases[] = {
        {"checkgroups without a file", "checkgroups",
         "  You must specify the checkgroups file\r\nYou can use vopalctl undelete "
         "\"group.names.*\" to undo any unwanted deletes\r\n"},
        {"checkgroups outside the configuration directory", "checkgroups ../etc/passwd",
         "Cannot read {../etc/passwd}, it must be in the config directory\r\nYou can use "
         "vopalctl undelete \"group.names.*\" to undo any unwanted deletes\r\n"},
        {"matchmod names a file of the configuration directory", "matchmod /etc/passwd",
         "Cannot find (/etc/passwd)\r\n"},
        {"no duplicates", "group_nodup", "No duplicate groups found \r\n"},
        {"active.inn", "export_active", "Writing INN format active file to active.inn\r\n"},
    };
    run(cases, sizeof cases / sizeof cases[0]);
    // The file lies directly in the server's directory, so its bare name is enough to reach it.
    testutil::write_file(dir + "/check.txt", "comp.test\tTests\n");
    EXPECT_EQ(body("checkgroups check.txt"),
              "File processed ok, check check.log for details \r\nYou can use vopalctl undelete "
              "\"group.names.*\" to undo any unwanted deletes\r\n");
}

}  // namespace
