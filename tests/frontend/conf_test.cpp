// The front end's own settings reader, its log rotation, the control
// password it reads and its signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "tests/frontend/fe_fixture.h"

using namespace vmulti;

namespace {

// One line of vopal.conf and what config_get and config_true must give for key once it is read.
// The key need not be the word in the line, so a case can also show that a line sets nothing.
struct SettingCase {
    const char *line;
    int key;
    const char *value;
    int truth;
};

TEST(FeSettings, LinesAreReadAsTheServerWritesThem) {
    // Key words match in either case. A value ends at a tab but keeps its spaces, even a # and
    // what follows it. "none" counts as true here, "4" does not.
    const SettingCase cases[] = {
        {"slave_n 4", K_SLAVE_N, "4", 0},
        {"SLAVE_SAME true # one slave per address", K_SLAVE_SAME, "true # one slave per address", 1},
        {"MASTER_RESTART none", K_MASTER_RESTART, "none", 1},
        {"MASTER_RESTART false", K_MASTER_RESTART, "false", 0},
        {"SLAVE_FEED\t   10.0.0.*, 10.1.*", K_SLAVE_FEED, "10.0.0.*, 10.1.*", 0},
        {"BIND_IN 127.0.0.1\tthe rest", K_BIND_IN, "127.0.0.1", 0},
        {"STARTUP_DELAY", K_STARTUP_DELAY, "", 0},
        {"#PORT 5", K_PORT, "", 0},
        {"NOT_A_KEY 5", K_PORT, "", 0},
    };
    for (const SettingCase &c : cases) {
        // The constructor clears the settings before it reads the file, so no case sees a value
        // left by the one before.
        FeConf conf(std::string(c.line) + "\n");
        EXPECT_STREQ(config_get(c.key), c.value) << c.line;
        EXPECT_EQ(config_true(c.key), c.truth) << c.line;
    }
    FeConf conf("PORT 1\nPORT 2\n");
    EXPECT_STREQ(config_get(K_PORT), "2") << "a later line replaces an earlier one";
    EXPECT_FALSE(config_true(K_SLAVE_SAME)) << "a key never given is false";
}

TEST(FeSettings, AMissingFileIsReported) {
    config_clear();
    EXPECT_EQ(config_read_file("/nonexistent/vopal.conf"), 0);
}

TEST(FeSettings, PathsJoinTheirDirectory) {
    FeConf conf;
    EXPECT_EQ(std::string(file_config("access.conf")), conf.dir.file("access.conf"));
    EXPECT_EQ(std::string(file_log("vmulti.exit")), conf.dir.file("vmulti.exit"));
}

TEST(FeLog, DebugLinesOnlyForExactlyTrue) {
    {
        FeConf conf("SLAVE_DEBUG yes\n");
        dbug("debug line one\n");
        EXPECT_FALSE(conf.logged("debug line one"));
    }
}

TEST(FeLog, DebugLinesWithTrue) {
    FeConf conf("SLAVE_DEBUG true\n");
    dbug("debug line two\n");
    EXPECT_TRUE(conf.logged("debug line two"));
}

TEST(FeLog, LinesCarryTheStampAndTheText) {
    FeConf conf;
    imsg("hello %d\n", 5);
    std::string log = conf.log();
    ASSERT_GE(log.size(), 13u);
    // The stamp fills the first 11 characters, ": " stands at 11 and 12, and the text starts at
    // 13. The size check above keeps substr from throwing on a shorter log.
    EXPECT_EQ(log.substr(11, 2), ": ") << log;
    EXPECT_EQ(log.substr(13), "hello 5\n");
    // While this is set, each line has the process number in parentheses before its text.
    fe_set_child(1);
    imsg("from the copy\n");
    fe_set_child(0);
    EXPECT_TRUE(conf.logged(": (" + std::to_string(getpid()) + ") from the copy\n"));
}

TEST(FeLog, SevenThousandLinesStartANewGeneration) {
    FeConf conf;
    for (int i = 1; i <= 7001; i++) imsg("line %d\n", i);
    std::string old = testutil::read_file(conf.dir.file("vmulti2.log"));
    EXPECT_NE(old.find("line 7000\n"), std::string::npos);
    EXPECT_EQ(old.find("line 7001\n"), std::string::npos);
    EXPECT_NE(conf.log().find("line 7001\n"), std::string::npos);
    emsg_close();
    emsg_open();
    EXPECT_NE(testutil::read_file(conf.dir.file("vmulti2.log")).find("line 7001\n"), std::string::npos)
        << "one old generation only: a start makes the current log the old one";
}

TEST(FeControlPassword, FirstWordOfTheFileAtMostNineteen) {
    FeConf conf;
    ASSERT_TRUE(conf_getpass());
    EXPECT_STREQ(conf_getpass(), "secretpw42");
    // The 26 letters are cut after the 19th, "s".
    conf.put("vopalctl.pass", "abcdefghijklmnopqrstuvwxyz more\n");
    EXPECT_STREQ(conf_getpass(), "abcdefghijklmnopqrs") << "read anew at every use";
    unlink(conf.dir.file("vopalctl.pass").c_str());
    EXPECT_EQ(conf_getpass(), nullptr);
    EXPECT_TRUE(conf.logged("Cannot read vopalctl.pass"));
}

}  // namespace

namespace {

TEST(FeSignals, HangUpIsLoggedAndChangesNoSetting) {
    FeConf conf("SLAVE_N 3\n");
    // The handler must be in place before raise, since the default action of SIGHUP would end the
    // test program.
    sig_init();
    conf.put("vopal.conf", "SLAVE_N 9\n");  // a changed file is not read again
    raise(SIGHUP);
    sig_check();
    EXPECT_TRUE(conf.logged("vopal: Signal 1 SIGHUP \n"));
    EXPECT_STREQ(config_get(K_SLAVE_N), "3");
}

// Ctrl-C too: without its row it ended the front end at once, its slaves left running.
TEST(FeSignals, TerminationEndsThroughTheExitRoutine) {
    for (int sig : {SIGTERM, SIGINT}) {
        FeConf conf;
        sig_init();
        // EXPECT_EXIT runs both calls in a child process, so the exit does not end the test. The
        // child's log lines are in the shared temporary directory, where the parent reads them
        // below.
        EXPECT_EXIT((raise(sig), sig_check()), ::testing::ExitedWithCode(1), "") << sig;
        EXPECT_TRUE(conf.logged("vopal: Signal " + std::to_string(sig) + " causing exit \n"))
            << conf.log();
        EXPECT_TRUE(conf.logged("Exit requested (Signal)\n")) << sig;
    }
}

}  // namespace
