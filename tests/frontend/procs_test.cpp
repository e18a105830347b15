// The server processes' command lines, the front end's arguments, the
// nightly restart's timing, the master's orders on the control link, the
// refusal of a set of fewer than two processes and the exit marker.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "frontend/fe_procs.h"
#include "tests/frontend/fe_fixture.h"
#include "tests/net_util.h"

using namespace vmulti;

namespace {

TEST(FeArgs, TheStartersOptionsAndOthersPassThrough) {
    const char *argv[] = {"vmulti", "-p5", "-conf", "/x/vopal.conf", "-forkat", "300", "-restart", "-forground", "-pq"};
    FeArgs a;
    // The count must match the nine words of argv. "-p5" gives the number 5, and the later "-pq",
    // which has no number, leaves it as it is.
    fe_parse_args(9, const_cast<char **>(argv), &a);
    EXPECT_EQ(a.adopted, 5);
    EXPECT_STREQ(a.conf, "/x/vopal.conf");
    EXPECT_EQ(a.forkat, 300);
    EXPECT_EQ(a.restart, 1);
    EXPECT_EQ(a.testing, 0);
}

TEST(FeProcs, ServerCommandLinesAreWordsWithoutAShell) {
    FeConf conf("SLAVE_N 3\n");
    char words[9][400];
    FeArgs plain;
    fe_procs_init(plain);
    // The count is of the words filled in: program, "-s", number and output name. With a settings
    // file, "-conf" and its path come after the program, which makes six and moves the number from
    // words[2] to words[4].
    ASSERT_EQ(server_argv(2, words), 4);
    EXPECT_EQ(std::string(words[0]), conf.dir.path + "/vopal");
    EXPECT_STREQ(words[1], "-s");
    EXPECT_STREQ(words[2], "2");
    EXPECT_STREQ(words[3], ">slave_2.out") << "an ordinary argument: no shell redirects it";
    FeArgs withconf;
    withconf.conf = "/x/vopal.conf";
    fe_procs_init(withconf);
    ASSERT_EQ(server_argv(0, words), 6);
    EXPECT_STREQ(words[1], "-conf");
    EXPECT_STREQ(words[2], "/x/vopal.conf");
    EXPECT_STREQ(words[4], "0");
}

TEST(FeProcs, FewerThanTwoProcessesEndTheFrontEnd) {
    FeConf conf("SLAVE_N 1\n");
    FeArgs a;
    fe_procs_init(a);
    EXPECT_EXIT(start_servers(), ::testing::ExitedWithCode(1), "");
    EXPECT_TRUE(conf.logged("slave_n must be 2 or more, vmulti exiting\n"));
    EXPECT_TRUE(conf.logged("Exit requested (slave_n not defined in vopal.conf)\n"));
}

TEST(FeProcs, NightlyRestartWhenTheHourTurns) {
    FeConf conf("SLAVE_RESTART 3\n");
    // restart_due remembers between calls, so their order matters: the same (3, 11) gives 1 and
    // then 0. Hour 3 counts only when the call before had another hour.
    EXPECT_EQ(restart_due(3, 10), 0) << "not when started during that hour";
    EXPECT_EQ(restart_due(4, 10), 0);
    EXPECT_EQ(restart_due(3, 11), 1) << "the hour turned to 3";
    EXPECT_EQ(restart_due(3, 11), 0) << "once";
    EXPECT_EQ(restart_due(2, 12), 0);
    EXPECT_EQ(restart_due(3, 12), 1) << "and again the next day";
    conf.load("SLAVE_RESTART never\n");
    EXPECT_EQ(restart_due(2, 13), 0);
    // Hour 0 is tried because a plain number conversion would turn "never" into 0 and restart at
    // midnight.
    EXPECT_EQ(restart_due(0, 14), 0) << "a value that is no hour never matches";
}

TEST(FeProcs, MasterOrdersNeedThePasswordAndHideIt) {
    FeConf conf("SLAVE_N 3\n");
    FeArgs a;
    fe_procs_init(a);
    master_block("xvslave wrong norestart\r\n");
    EXPECT_FALSE(fe_norestart()) << "no password, no order";
    EXPECT_TRUE(conf.logged("Master xvslave wrong norestart\n"));
    master_block("xvslave secretpw42 kill 0\r\n");
    EXPECT_TRUE(conf.logged("Oops, got that wrong, lets ignore that\n"));
    // With 70 letters and a space in front, the password starts at position 71. A cut at 80
    // characters made before hiding it would leave "secretpw4", which a search for the whole
    // password would miss. The last check therefore looks for "secretpw" only.
    std::string padded(70, 'x');
    master_block((padded + " secretpw42 kill 9\r\n").c_str());
    EXPECT_TRUE(conf.logged("Master asked us to kill slave 9\n")) << "a number outside the set is ignored";
    master_block("xvslave secretpw42 norestart\r\n");
    EXPECT_TRUE(fe_norestart());
    EXPECT_TRUE(conf.logged("Master xvslave XXXXX norestart\n"));
    EXPECT_FALSE(conf.logged("secretpw")) << "not even the part before an 80-character cut";
    EXPECT_EXIT(master_block("xvslave secretpw42 shutdown\r\n"), ::testing::ExitedWithCode(1), "");
}

TEST(FeProcs, ExitMarkerEndsTheFrontEnd) {
    FeConf conf;
    EXPECT_EQ(check_exit(), 0);
    conf.put("vmulti.exit", "shutting requested");
    EXPECT_EXIT(check_exit(), ::testing::ExitedWithCode(1), "");
    EXPECT_TRUE(conf.logged("Shutting down because vmulti.exit found...\n"));
    EXPECT_EQ(access(conf.dir.file("vmulti.exit").c_str(), F_OK), -1) << "the marker is removed";
}

// The master writes the marker after it told the slaves to end: slaves that
// have ended by then are reaped, not waited for and then killed.
TEST(FeProcs, ExitMarkerReapsSlavesThatHaveEnded) {
    int base = netutil::unused_ports(3);
    ASSERT_GT(base, 0);
    FeConf conf("SLAVE_N 3\nSLAVE_PORTS " + std::to_string(base) + "\n");
    conf.put("vopal", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod(conf.dir.file("vopal").c_str(), 0755), 0);
    FeArgs a;
    fe_procs_init(a);
    // Starting, marking and checking share one child process, because only the parent of the
    // slaves can reap them.
    EXPECT_EXIT(
        {
            start_servers();
            conf.put("vmulti.exit", "shutting requested");
            check_exit();
        },
        ::testing::ExitedWithCode(1), "");
    // Shows that slaves were really started; without it, the missing "Killing" line below would
    // prove nothing.
    EXPECT_TRUE(conf.logged("Created sub process")) << conf.log();
    EXPECT_TRUE(conf.logged("Shutting down because vmulti.exit found...\n"));
    EXPECT_FALSE(conf.logged("Killing slave process")) << conf.log();
}

}  // namespace
