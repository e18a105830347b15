// Tests of the newsfeeds.conf and access.conf editors: feed blocks read,
// written in place, folded and appended; access rules read into typed
// entries, regenerated, their passwords moved into users.dat once, and the
// first file kept as access.v45.
#include "vmgr/mgredit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/vmgr/vmgr_fixture.h"

using namespace vmgr;

namespace {

using vmgrtest::MgrDir;

// Block 1 is me and block 2 is peer.example, whose groups value continues over a backslash. The
// empty line between them is there for the tests of writing and deleting, which expect it to
// disappear.
const char kFeeds[] =
    "# outgoing feeds\n"
    "site me\n"
    "\tgroups *\n"
    "\n"
    "site peer.example\n"
    "\tgroups comp.*,\\\n"
    "\t\t!comp.test\n"
    "\taccept Subject \"spam*\"\n";

// Makes a groups value long enough to be folded. The first piece has 16 characters and the later
// ones 17 with their comma, so seven pieces give 118 and the eighth ends the loop at 135.
std::string long_groups() {
    std::string g;
    for (int i = 0; g.size() < 120; i++)
        g += (i ? "," : "") + std::string("comp.lang.group") + std::to_string(i);
    return g;
}

TEST(MgrFeeds, SitesAndBlocksWithJoinedLines) {
    MgrDir m;
    m.put("newsfeeds.conf", kFeeds);
    ASSERT_EQ(feeds_read(), 1);
    ASSERT_EQ(feeds_n(), 2);
    EXPECT_STREQ(feeds_name(1), "peer.example");
    feed_read(2);
    EXPECT_STREQ(fvar_find("site"), "peer.example");
    // Joining removes the backslash, the line end and the tabs that indent the next line, so the
    // value reads as one list without blanks.
    EXPECT_STREQ(fvar_find("groups"), "comp.*,!comp.test");
    EXPECT_STREQ(fvar_find("accept"), "Subject \"spam*\"");
    // Asking for a block past the end empties the variable table instead of leaving the values of
    // block 2 in it. The appending test starts a new block this way.
    feed_read(3);
    EXPECT_EQ(fvar_n(), 0) << "no block 3";
}

TEST(MgrFeeds, LongGroupsAreFoldedAndReadBackWhole) {
    MgrDir m;
    m.put("newsfeeds.conf", kFeeds);
    // An edit goes through the variable table: feed_read loads the block, fvar_set changes it
    // there, and feed_write puts the table back in the place of that block.
    feed_read(2);
    std::string g = long_groups();
    fvar_set("groups", g.c_str());
    feed_write(2);
    std::string text = m.get("newsfeeds.conf");
    EXPECT_NE(text.find("\tgroups \\\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\t,"), std::string::npos) << "later pieces lead with their comma";
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << "empty lines are dropped";
    // The other block and the leading comment have to come through the rewrite in their old order,
    // without the empty line.
    EXPECT_EQ(text.rfind("# outgoing feeds\nsite me\n\tgroups *\nsite peer.example\n", 0), 0u)
        << text;
    feed_read(2);
    // Folding must be undone exactly on reading, or the list would change a little with each save.
    EXPECT_EQ(fvar_find("groups"), g);
}

TEST(MgrFeeds, WritingABlockPastTheEndAppendsIt) {
    MgrDir m;
    m.put("newsfeeds.conf", kFeeds);
    // The file has two blocks, so this leaves an empty table, and the site name has to be set
    // along with the groups before block 3 is written.
    feed_read(3);
    fvar_set("site", "third.example");
    fvar_set("groups", "alt.*");
    feed_write(3);
    std::string text = m.get("newsfeeds.conf");
    std::string block = "\taccept Subject \"spam*\"\nsite third.example\n\tgroups alt.*\n";
    // Comparing the end of the file shows that the new block directly follows the last rule of
    // block 2, with no empty line between.
    EXPECT_EQ(text.substr(text.size() - block.size()), block) << text;
    EXPECT_NE(text.find("site peer.example\n"), std::string::npos);
}

TEST(MgrFeeds, DeleteRemovesOnlyThatBlock) {
    MgrDir m;
    m.put("newsfeeds.conf", kFeeds);
    feed_del(1);
    // The groups line of the remaining block keeps its original folding, and the empty line that
    // followed the deleted block is gone with it.
    EXPECT_EQ(m.get("newsfeeds.conf"),
              "# outgoing feeds\nsite peer.example\n\tgroups comp.*,\\\n\t\t!comp.test\n"
              "\taccept Subject \"spam*\"\n");
}

TEST(MgrFeeds, VariableTable) {
    MgrDir m;
    fvar_add("site", "x");
    // A block may hold several rules of one name, so fvar_add does not replace. The others act on
    // the first match: a and b become c and b after the set, and b alone after the delete.
    fvar_add("accept", "a");
    fvar_add("accept", "b");
    fvar_set("maxsize", "(default)");
    EXPECT_FALSE(fvar_true("maxsize")) << "(default) never adds";
    fvar_set("accept", "c");
    EXPECT_STREQ(fvar_find("accept"), "c") << "the first of the name is replaced";
    EXPECT_EQ(fvar_del("accept"), 1);
    EXPECT_STREQ(fvar_find("accept"), "b");
    EXPECT_EQ(fvar_del("nothing"), 0);
}

TEST(MgrFeeds, RuleRowsEscapeAndStripQuotes) {
    MgrDir m;
    fvar_add("site", "x");
    // The first word of the rule fills the head field, and the rest becomes the pattern, without
    // its quotes and with its angle brackets escaped for the page.
    fvar_add("reject", "Subject \"<b>spam\"");
    std::string rows = feed_getrules();
    EXPECT_NE(rows.find("name=\"rule_head_0\" size=10 value=\"Subject\""), std::string::npos);
    EXPECT_NE(rows.find("value=\"&lt;b&gt;spam\""), std::string::npos) << rows;
    EXPECT_NE(rows.find("<option selected value=\"reject\">"), std::string::npos);
    // The single rule takes row 0 and the empty rows are 1 to 3, so a row 4 must not exist.
    EXPECT_NE(rows.find("rule_type_3"), std::string::npos) << "three empty rows follow";
    EXPECT_EQ(rows.find("rule_type_4"), std::string::npos);
}

TEST(MgrAccess, LookupRuleIsOneDomainAndRequiresLogins) {
    MgrDir m;
    // The fields are address, flags, user, password and groups. With $lookup$ as both user and
    // password the rule asks for a login, which access_requires() reports.
    m.put("access.conf", "*:read,post:$lookup$:$lookup$:*\n");
    char msg[kAccMessage];
    ASSERT_EQ(access_read(msg), 1) << msg;
    ASSERT_EQ(access_n(), 1);
    const char *p1, *p2;
    int type;
    ASSERT_EQ(access_get(0, &p1, &p2, &type), 1);
    EXPECT_EQ(type, ACC_DOMAIN);
    EXPECT_TRUE(access_requires());
    ASSERT_EQ(access_write(msg), 1);
    std::string text = m.get("access.conf");
    size_t dom = text.find("## DOMAINS\n");
    ASSERT_NE(dom, std::string::npos);
    // The match has to begin at the heading and reach the next one, so the section holds this one
    // rule and nothing else.
    EXPECT_EQ(text.find("## DOMAINS\n*:read,post:$lookup$:$lookup$:*:\n\n## PROTECTED"), dom);
    EXPECT_EQ(text.find("*:read,post:::*"), std::string::npos) << "written once";
    EXPECT_EQ(vmgrtest::mode_of(m.etc("access.conf")), 0600);
}

TEST(MgrAccess, RulePasswordsMoveIntoUsersDatHashedAndOnce) {
    MgrDir m;
    m.put("access.conf", "10.*:read:carol:Pw1:comp.*\n");
    char msg[kAccMessage];
    ASSERT_EQ(access_read(msg), 1);
    const char *p1, *p2;
    int type, users = 0, prot = 0;
    // access_get returns 0 past the last entry, which ends the loop. The single rule yields both a
    // user entry for carol and a protected entry for comp.*.
    for (int i = 0; access_get(i, &p1, &p2, &type); i++) {
        if (type == ACC_USER) {
            users++;
            EXPECT_STREQ(p1, "carol");
        }
        if (type == ACC_PROT) {
            prot++;
            EXPECT_STREQ(p1, "comp.*");
        }
    }
    EXPECT_EQ(users, 1);
    EXPECT_EQ(prot, 1);
    std::string u = m.get("users.dat");
    EXPECT_EQ(u.rfind("carol:$1", 0), 0u) << u;
    EXPECT_EQ(u.find("pw1"), std::string::npos) << "stored hashed";
    char acc[kMgrField], groups[kMgrField];
    // The rule spells the password Pw1, but pw1 logs in, so it was put in lower case before it was
    // hashed.
    EXPECT_EQ(user_isok("carol", "pw1", acc, groups), 1) << "the lower-cased rule password";
    EXPECT_EQ(access_read(msg), 1);
    // The search starts at position 1 to pass over the line of carol that opens the file, so any
    // hit would be a second copy.
    EXPECT_EQ(m.get("users.dat").find("carol:", 1), std::string::npos)
        << "users.cvt stops a repeat";
    EXPECT_EQ(access(m.etc("users.cvt").c_str(), F_OK), 0);
    ASSERT_EQ(access_write(msg), 1);
    EXPECT_EQ(m.get("access.conf").find("pw1"), std::string::npos) << "no password back in";
    EXPECT_NE(m.get("access.conf").find("10.*:read:carol::comp.*:add\n"), std::string::npos)
        << "its address and flags stay";
}

TEST(MgrAccess, MovedPasswordsDoNotJoinALastLineWithoutItsEnd) {
    MgrDir m;
    // The line of dave has no line end. Text appended directly would run on after Dave: and carol
    // would have no line of her own.
    m.put("users.dat", "dave:x:none:*:Dave:");
    m.put("access.conf", "10.*:read:carol:Pw1:comp.*\n");
    char msg[kAccMessage];
    ASSERT_EQ(access_read(msg), 1);
    std::string u = m.get("users.dat");
    EXPECT_EQ(u.rfind("dave:x:none:*:Dave:\ncarol:$1", 0), 0u) << u;
}

TEST(MgrAccess, ManualPartsSurviveAndTheirRulesCountToo) {
    MgrDir m;
    m.put("access.conf",
          "## begin manual part1\n"
          "192.168.*:read:::*\n"
          "## end manual part1\n"
          "feed.example:ihave:::*\n"
          "## begin manual part2\n"
          "# hand note\n"
          "## end manual part2\n");
    char msg[kAccMessage];
    ASSERT_EQ(access_read(msg), 1);
    // The only rule outside the manual parts is the ihave one, and neither it nor the preserved
    // 192.168.* rule asks for a login.
    EXPECT_FALSE(access_requires()) << "a plain domain rule needs no login";
    ASSERT_EQ(access_write(msg), 1);
    std::string text = m.get("access.conf");
    // The markers are recognised in small letters but written back in capitals with their
    // explanation, while the text between them is kept as it was.
    EXPECT_NE(
        text.find("## BEGIN MANUAL PART1 - Anything here will be preserved \n192.168.*:read:::*\n"
                  "## END MANUAL PART1\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("192.168.*:read:$lookup$:$lookup$:*:\n"), std::string::npos);
    // The colon at the end sets this generated line apart from the preserved one, which ends with
    // the asterisk.
    EXPECT_NE(text.find("192.168.*:read:::*:\n"), std::string::npos) << "no login required";
    EXPECT_NE(text.find("## IHAVE FEEDS\nfeed.example:ihave:::*\n"), std::string::npos);
    EXPECT_NE(text.find("# hand note\n## END MANUAL PART2\n"), std::string::npos);
}

TEST(MgrAccess, FirstFileIsKeptAsBackupOnlyOnce) {
    MgrDir m;
    m.put("access.conf", "hand:made:::*\n");
    char msg[kAccMessage];
    ASSERT_EQ(access_read(msg), 1);
    ASSERT_EQ(access_write(msg), 1);
    // This read finds the regenerated file. If a backup were made again now, it would replace the
    // text written by hand, so access.v45 must still hold the first version.
    ASSERT_EQ(access_read(msg), 1);
    EXPECT_EQ(m.get("access.v45"), "hand:made:::*\n");
    EXPECT_EQ(vmgrtest::mode_of(m.etc("access.v45")), 0600);
}

TEST(MgrAccess, ClearedEntriesAreNotWrittenAndMissingFileFails) {
    MgrDir m;
    char msg[kAccMessage];
    EXPECT_EQ(access_read(msg), 0);
    EXPECT_NE(std::string(msg).find("Could not read"), std::string::npos);
    m.put("access.conf", "a.example:read,post:::*\n");
    ASSERT_EQ(access_read(msg), 1);
    // The entries live in memory between reading and writing, so clearing them makes the next
    // write succeed with a file that no longer lists the rule.
    access_clear();
    ASSERT_EQ(access_write(msg), 1);
    EXPECT_EQ(m.get("access.conf").find("a.example"), std::string::npos);
}

}  // namespace
