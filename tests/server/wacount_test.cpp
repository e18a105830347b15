// Tests of the wide-area master's login counter through the administrator
// verbs, as reporting servers send them.
#include "server/auth/auth.h"

#include <gtest/gtest.h>

#include <string>

#include "server/chan/chan.h"
#include "tests/server/cmd_fixture.h"

namespace {

// Each check reads the reply text of the administrator verbs, so the tests see the counter just as
// a reporting server does.
class Wacount : public CmdTest {
protected:
    void TearDown() override {
        // The login table is not held by the fixture, so it is emptied here; otherwise joe's
        // machines from one test would count against the limit in the next.
        mcount_reset();
        CmdTest::TearDown();
    }
    std::string login(const std::string &user, const std::string &machine,
                      const std::string &ip = "10.1.1.1", const std::string &pchan = "7") {
        return cmd("mcount_login " + pchan + " " + user + " " + machine + " " + ip);
    }
    std::string logout(const std::string &user, const std::string &machine) {
        return cmd("mcount_logout " + user + " " + machine);
    }
};

// With the default setting two machines per user are allowed. The refusal lists the machines
// already held, newest first, hence b,a. A logout for a machine without a record lowers nothing
// and answers with a, the older of the two records left.
TEST_F(Wacount, ThirdMachineIsRefusedAndNotRecorded) {
    EXPECT_EQ(login("joe", "a"), "count=1 chan=7 user=joe on=a\r\n");
    EXPECT_EQ(login("joe", "b"), "count=1 chan=7 user=joe on=b\r\n");
    EXPECT_EQ(login("joe", "c"), "wrong_host=1 chan=7 user=joe on=b,a\r\n");
    EXPECT_EQ(logout("joe", "c"), "count=1 user=joe on=a\r\n") << "c has no record";
    // Another user is not limited by joe's machines.
    EXPECT_EQ(login("ann", "c"), "count=1 chan=7 user=ann on=c\r\n");
}

TEST_F(Wacount, LoginsOnOneMachineCountUpAndDown) {
    EXPECT_EQ(login("joe", "a"), "count=1 chan=7 user=joe on=a\r\n");
    EXPECT_EQ(login("joe", "a"), "count=2 chan=7 user=joe on=a\r\n");
    EXPECT_EQ(logout("joe", "a"), "count=1 user=joe on=a\r\n");
    // At count 0 the record is removed, so a further logout, like one for an unknown user, just
    // echoes the user and machine asked about with count 0.
    EXPECT_EQ(logout("joe", "a"), "count=0 user=joe on=a\r\n");
    EXPECT_EQ(logout("joe", "a"), "count=0 user=joe on=a\r\n")
        << "the record went with the last logout";
    EXPECT_EQ(logout("nobody", "x"), "count=0 user=nobody on=x\r\n");
}

TEST_F(Wacount, NewerMachineBeforeOwnRecordCountsAsConflict) {
    login("joe", "a");
    login("joe", "b");
    // The newest record is looked at first, so b is met before a's own record and reported as a
    // conflict. The 2 is a's raised count, which is why the logout that follows leaves 1.
    EXPECT_EQ(login("joe", "a"), "wrong_host=2 chan=7 user=joe on=b\r\n");
    EXPECT_EQ(logout("joe", "a"), "count=1 user=joe on=a\r\n")
        << "a's count was raised all the same";
}

TEST_F(Wacount, LimitSettingAndAddressCheck) {
    settings({"WIDEAREA_MAX 4", "WIDEAREA_IPCHECK true"});
    login("joe", "a", "10.1.1.1");
    login("joe", "b", "10.1.1.1");
    EXPECT_EQ(login("joe", "c", "10.1.1.1"), "count=1 chan=7 user=joe on=c\r\n")
        << "up to four machines";
    EXPECT_EQ(login("joe", "a", "10.9.9.9"),
              "wrong_host=2 chan=7 user=joe on=10.1.1.1,10.1.1.1,10.1.1.1\r\n");
}

TEST_F(Wacount, ClosingReporterDropsOnlyItsRecords) {
    PeerLink other("10.0.0.1");
    login("joe", "a");
    ask(other, "fcmd " + std::string(kPass) + " mcount_login 9 joe b 10.1.1.1");
    ask(other, "fcmd " + std::string(kPass) + " mcount_login 9 ann b 10.1.1.1");
    // Records are dropped by the link that reported them, not by user: joe keeps a, which came
    // over the fixture's own link, while ann loses her only record.
    mcount_clearchan(other.ch);
    EXPECT_EQ(logout("joe", "b"), "count=1 user=joe on=a\r\n") << "b's record is gone, a's stays";
    EXPECT_EQ(logout("ann", "b"), "count=0 user=ann on=b\r\n");
    EXPECT_TRUE(logged("mcount: removing b joe"));
}

TEST_F(Wacount, ResetEmptiesTheTable) {
    login("joe", "a");
    login("joe", "b");
    EXPECT_EQ(cmd("mcount_reset"),
              "\tClearing mcount tables for widearea master\r\n281 Completed\r\n");
    // Had a and b survived the reset, c would be the third machine and get wrong_host.
    EXPECT_EQ(login("joe", "c"), "count=1 chan=7 user=joe on=c\r\n");
}

}  // namespace
