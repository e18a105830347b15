// Tests of the administrator command channel: the password check with its
// address mask, break-in lock and hashed form, the audit file, the closing
// line, dispatch and the verbs of the channel itself.
#include "server/cmd/cmd.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/conf.h"
#include "lib/file.h"
#include "lib/path.h"
#include "server/auth/auth.h"
#include "server/chan/chan.h"
#include "server/cmd/cmd_int.h"
#include "tests/server/cmd_fixture.h"

namespace {

// The full reply when the password is refused with no particular reason: ".." stands where the
// mask and lock refusals put their reason text, and the closing line still follows. The tests
// compare whole replies, so a changed blank or CR LF here breaks many of them.
const std::string kRefused =
    "481 Cannot access vopalctl.pass, check vopal.conf and file protections ..\r\n281 "
    "Completed\r\n";

// Time as the lock tests see it, once they pass fake_clock to conf_pass_setclock. No test sets it
// back to the start, so they work with differences from wherever it stands.
time_t test_now = 1800000000;
time_t fake_clock() { return test_now; }

// All lines go over one connection. At most three refusals come in a row before a right word, well
// below the ten that close the lock, so the order of the rows matters.
TEST_F(CmdTest, PasswordWordsAndTheClosingLine) {
    struct Case {
        const char *why, *line, *reply;
    };
    // A row with an empty why continues the group above it. The reply pointers taken from kRefused
    // stay valid because that string is constant and outlives the test.
    const Case cases[] = {
        {"right word", "fcmd s3cret upgrade",
         " ** WRONG COMMAND, use DOUPGRADE to upgrade the database\r\n ** or use UPDATE to fetch "
         "new items\r\n281 Completed\r\n"},
        {"wrong word", "fcmd hunter2 upgrade", kRefused.c_str()},
        {"the word is compared in case", "fcmd S3CRET upgrade", kRefused.c_str()},
        {"no word at all", "fcmd", kRefused.c_str()},
        {"verb in capitals", "FCMD s3cret UPGRADE",
         " ** WRONG COMMAND, use DOUPGRADE to upgrade the database\r\n ** or use UPDATE to fetch "
         "new items\r\n281 Completed\r\n"},
        {"unknown verb", "fcmd s3cret frobnicate",
         "181 Unknown Manager command, try HELP\r\n281 Completed\r\n"},
        {"no verb", "fcmd s3cret", "181 Unknown Manager command, try HELP\r\n281 Completed\r\n"},
        {"verbs that do nothing", "fcmd s3cret test_dofree", "281 Completed\r\n"},
        {"", "fcmd s3cret expire_spool", "281 Completed\r\n"},
        {"", "fcmd s3cret test_user", "281 Completed\r\n"},
        {"", "fcmd s3cret test_history", "281 Completed\r\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(link->ask(c.line), c.reply) << c.why << ": " << c.line;
}

// The password is never sent here: the server hands out a number, and the client answers with
// pass_hash of that number and the password, written in decimal where the word would stand.
TEST_F(CmdTest, HashedLoginUsesTheConnectionsOwnNumber) {
    std::string first = link->ask("fcmd_login");
    ASSERT_EQ(first.substr(0, 4), "388 ");
    EXPECT_EQ(first.substr(first.size() - 15), " is hash code\r\n");
    EXPECT_EQ(link->ask("FCMD_LOGIN anything"), first) << "the same number every time";
    // The number starts after the four characters "388 ", and atoi stops at the blank before "is
    // hash code".
    int code = atoi(first.c_str() + 4);
    ASSERT_EQ(code, chan_gethash(link->ch));
    std::string hashed = std::to_string(pass_hash(code, kPass));
    EXPECT_EQ(link->ask("fcmd " + hashed + " test_user"), "281 Completed\r\n");
    EXPECT_NE(logs().find("manager logged in using the hashed password"), std::string::npos);
    // The number is searched with a blank after it, as it stood in the command line just sent.
    EXPECT_EQ(logs().find(hashed + " "), std::string::npos) << "the number is not logged";

    PeerLink other("10.0.0.1");
    std::string theirs = std::to_string(pass_hash(chan_gethash(other.ch), kPass));
    // Two connections may by chance give the same hash, and then the other's word would rightly be
    // accepted; the refusal is tested only when they differ.
    if (theirs != hashed) {
        EXPECT_EQ(link->ask("fcmd " + theirs + " test_user"), kRefused);
    }
}

// Failure ten falls 531 seconds after the first and is still answered as an ordinary refusal; the
// lock shows from the next attempt on. The loop leaves the clock 59 seconds past that failure, so
// the three checks below fall at 59, 60 and 61 seconds. Since the last one succeeds, attempts
// refused while locked do not prolong the lock.
TEST_F(CmdTest, TenFailuresCloseTheLockForSixtySeconds) {
    conf_pass_setclock(fake_clock);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(link->ask("fcmd wrong test_user"), kRefused) << i;
        test_now += 59;  // each within 60 seconds of the one before
    }
    const std::string locked =
        "481 Cannot access vopalctl.pass, check vopal.conf and file protections Breakin "
        "detection, restart vopal\r\n281 Completed\r\n";
    EXPECT_EQ(cmd("test_user"), locked) << "the right word is refused too";
    test_now += 1;  // 60 seconds after the tenth failure: still locked
    EXPECT_EQ(cmd("test_user"), locked);
    test_now += 1;
    EXPECT_EQ(cmd("test_user"), "281 Completed\r\n");
}

// Fifteen failures are more than the ten that lock, but with 61 seconds between them the count
// never builds up.
TEST_F(CmdTest, FailuresFarApartNeverLock) {
    conf_pass_setclock(fake_clock);
    for (int i = 0; i < 15; i++) {
        EXPECT_EQ(link->ask("fcmd wrong test_user"), kRefused);
        test_now += 61;
    }
    EXPECT_EQ(cmd("test_user"), "281 Completed\r\n");
}

// The clock stands still, so all 27 failures fall in the same second. Without the reset, the tenth
// would come in the second round and that round's right word would be refused.
TEST_F(CmdTest, RightWordResetsTheCount) {
    conf_pass_setclock(fake_clock);
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 9; i++) link->ask("fcmd wrong test_user");
        EXPECT_EQ(cmd("test_user"), "281 Completed\r\n") << round;
    }
}

TEST_F(CmdTest, AddressMaskRefusesWithoutCountingFailures) {
    settings({"VOPALCTL_PASS_MASK 127.0.0.1,192.168.*"});
    const std::string refused =
        "481 Cannot access vopalctl.pass, check vopal.conf and file protections Not from "
        "vopalctl_pass_mask (10.0.0.1)\r\n281 Completed\r\n";
    for (int i = 0; i < 12; i++) EXPECT_EQ(cmd("test_user"), refused) << i;
    EXPECT_NE(logs().find("vopalctl_pass_mask failed (127.0.0.1,192.168.*) (10.0.0.1)"),
              std::string::npos);
    PeerLink local("127.0.0.1");
    EXPECT_EQ(local.ask(std::string("fcmd ") + kPass + " test_user"), "281 Completed\r\n")
        << "the refusals did not close the lock for others";
}

// With WORKAREA on a directory that does not exist there is no password to compare with. The
// second line has two blanks and so nothing where the word belongs: a missing password must not
// equal a missing word.
TEST_F(CmdTest, NoPasswordFileRefusesEveryWord) {
    settings({"WORKAREA " + dir + "/no/such/dir"});
    EXPECT_EQ(cmd("test_user"), kRefused);
    EXPECT_EQ(link->ask("fcmd  test_user"), kRefused);
}

// The order matters: a refused word, then a change of password with the old word, then a command
// with the new one, which must hold at once. The four secrets searched for are the refused word,
// the old and new passwords and the user password given as an argument.
TEST_F(CmdTest, NoPasswordReachesTheLogsOrTellLog) {
    link->ask("fcmd hunter2 status");
    cmd("password n3wpass");
    EXPECT_EQ(link->ask("fcmd n3wpass test_access 10.0.0.5 joe pa55word extra"),
              "\tDomain (10.0.0.5) User (joe) Password (***)\r\n"
              "\tRead Groups (false) (*)\r\n\tPost Groups (false) (*)\r\n"
              "\tNo Ihave\n\tNOT Authorized \r\n281 Completed\r\n");
    // Both logs are joined so that one search per secret covers them.
    std::string all = logs() + tell();
    for (const char *secret : {"hunter2", "s3cret", "n3wpass", "pa55word"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
    EXPECT_NE(tell().find(" vopalctl.pass failure from this host\n"), std::string::npos);
    EXPECT_NE(tell().find(" password\n"), std::string::npos);
    EXPECT_NE(tell().find(" test_access 10.0.0.5 joe\n"), std::string::npos);
    // PASSWORD stands in place of the word given, and the bracket closes right after the verb, so
    // the new password is left out as well.
    EXPECT_NE(logs().find("Manager Command (fcmd PASSWORD password)"), std::string::npos);
    EXPECT_NE(logs().find("cmd: administrator password refused from"), std::string::npos)
        << "the refusal names the address";
}

// The file starts with 1000002 bytes. The command that finds it too long removes it and leaves no
// line of its own; the next command starts a new file, hence the small size expected.
TEST_F(CmdTest, TellLogStartsAnewPastItsLimit) {
    testutil::write_file(dir + "/log/tell.log", std::string(1000001, 'x') + "\n");
    cmd("test_user");
    EXPECT_FALSE(lib_exists((dir + "/log/tell.log").c_str())) << "removed once past the limit";
    cmd("test_history");
    std::string t = tell();
    EXPECT_LT(t.size(), 200u);
    EXPECT_NE(t.find(" test_history\n"), std::string::npos) << t;
}

TEST_F(CmdTest, ArgumentsAreCutTo99Characters) {
    std::string longer(120, 'a');
    // The 124 characters compared are 9 for "Setting {", 99 letters and 16 for the rest with its
    // CR LF. A hundredth letter would stand where the closing brace is expected.
    EXPECT_EQ(body("uncached " + longer).substr(0, 10 + 99 + 15),
              "Setting {" + std::string(99, 'a') + "} to uncached \r\n");
}

// The rights change on the open connection itself, so the same channel is asked before and after.
// The reply is wholly empty, without even the 281 line.
TEST_F(CmdTest, AdminToolGivesEveryRightAndAnswersNothing) {
    PeerLink reader("10.0.0.2");  // may read and post, not feed
    ASSERT_FALSE(chan_canihave(reader.ch));
    EXPECT_EQ(reader.ask(std::string("fcmd ") + kPass + " admin_tool"), "");
    EXPECT_TRUE(chan_canihave(reader.ch));
    EXPECT_TRUE(chan_isauth(reader.ch));
    EXPECT_TRUE(chan_canreadgrp(reader.ch, "any.group"));
}

TEST_F(CmdTest, WideAreaCounterLinesHaveNoClosingLine) {
    // The login must come before the logout: the count goes to 1 and back to 0. The last argument,
    // the address, does not appear in the reply.
    EXPECT_EQ(cmd("mcount_login 7 joe news2.example 10.1.1.1"),
              "count=1 chan=7 user=joe on=news2.example\r\n");
    EXPECT_EQ(cmd("mcount_logout joe news2.example"), "count=0 user=joe on=news2.example\r\n");
    EXPECT_EQ(cmd("mcount_reset"),
              "\tClearing mcount tables for widearea master\r\n281 Completed\r\n");
}

TEST_F(CmdTest, HelpListing) {
    std::string help = body("help");
    EXPECT_EQ(help.substr(0, 28), "100 Legal manager commands\r\n");
    // The leading CR LF in the search ties the match to the start of a line.
    EXPECT_NE(help.find("\r\nkillitem \"<message_id>\"         Delete by message id, quotes "
                        "essential\r\n"),
              std::string::npos);
    EXPECT_NE(help.find("\r\ncached wild days                Set a group to cached  \r\n"),
              std::string::npos)
        << "trailing blanks kept";
    const std::string tail =
        "update_clear                    Clear current update queue\r\n"
        "Usage: vopalctl -s n            To send command to slave 'n'\r\n.\r\n";
    EXPECT_EQ(help.substr(help.size() - tail.size()), tail);
    // The expected first line puts the first line feed at index 27, so p - 1 stays inside the
    // string.
    for (size_t p = help.find('\n'); p != std::string::npos; p = help.find('\n', p + 1))
        EXPECT_EQ(help[p - 1], '\r') << "every line ends CR LF, at " << p;
}

// Leading blanks and a sign are taken, reading stops at the first other character, and values
// outside the range of int are held at its ends. The lowest int is written as a subtraction
// because 2147483648 does not fit an int.
TEST(CmdHelpers, NumbersLikeTheCLibrary) {
    struct Case {
        const char *text;
        int want;
    };
    const Case cases[] = {{"", 0},
                          {"abc", 0},
                          {"42", 42},
                          {"  7x", 7},
                          {"-3", -3},
                          {"+5", 5},
                          {"99999999999", 2147483647},
                          {"-99999999999", -2147483647 - 1}};
    for (const Case &c : cases) EXPECT_EQ(cmd_num(c.text), c.want) << c.text;
}

// Administrators count from 1 and the code from 0, so "3" gives 2. Anything below 1 gives 0; a
// plain subtraction would overflow for the lowest int, which is what "-99999999999" becomes.
TEST(CmdHelpers, UpstreamsCountFromOne) {
    for (const char *text : {"", "0", "-1", "-99999999999"}) EXPECT_EQ(cmd_upstream(text), 0) << text;
    EXPECT_EQ(cmd_upstream("1"), 0);
    EXPECT_EQ(cmd_upstream("3"), 2);
    EXPECT_EQ(cmd_upstream("99999999999"), 2147483646);
}

// Names given in a command must stay plain file names: separators of either kind, "..", blanks,
// semicolons and the empty name are refused.
TEST(CmdHelpers, FileNamesFromOutside) {
    struct Case {
        const char *name;
        int ok;
    };
    const Case cases[] = {{"active.add", 1}, {"check_1.dat", 1}, {"", 0},   {"../etc/passwd", 0},
                          {"a/b", 0},        {"a\\b", 0},        {"..", 0}, {"x y", 0},
                          {"x;rm", 0}};
    for (const Case &c : cases) EXPECT_EQ(cmd_name_ok(c.name), c.ok) << c.name;
}

TEST_F(CmdTest, PathsInsideTheServersDirectories) {
    // The directory is made first because the check wants one that exists; "missing" below is
    // refused though its place would be inside.
    mkdir((dir + "/work/old").c_str(), 0755);
    EXPECT_NE(cmd_path_inside((dir + "/work/old").c_str()), nullptr);
    EXPECT_NE(cmd_path_inside((dir + "/spool").c_str()), nullptr);
    EXPECT_EQ(cmd_path_inside("/etc"), nullptr);
    // This text begins with the work directory but leads to the parent of dir, so comparing the
    // beginnings of paths is not enough.
    EXPECT_EQ(cmd_path_inside((dir + "/work/../../").c_str()), nullptr);
    EXPECT_EQ(cmd_path_inside((dir + "/work/missing").c_str()), nullptr);
}

}  // namespace
