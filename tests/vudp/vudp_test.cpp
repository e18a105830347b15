// Tests of the vudp program around the gathering: its command line and
// its status file.

#include "vudp/vudp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vfeed/feed_env.h"
#include "vudp/io.h"

using namespace vfeed;

using feedtest::FeedEnv;

namespace {

// Puts a program name in front, so parse({}) gives vudp_args an argc of 1 and the first real
// option sits at index 1. The arguments are string literals: the cast only changes the pointer
// type, and vudp_args must not write through it.
int parse(std::vector<const char *> args) {
    args.insert(args.begin(), "vudp");
    return vudp_args((int)args.size(), const_cast<char **>(args.data()));
}

}  // namespace

TEST(VudpArgs, TheServersCommandLine) {
    FeedEnv env("", LIB_VUDP);
    ASSERT_EQ(parse({"-p", "1119", "-t", "127.0.0.1", "-b", "-m", "239.1.1.1,239.1.1.2"}), 1);
    const VudpOpts &o = vudp_opts();
    EXPECT_EQ(o.port, 1119);
    EXPECT_EQ(o.server, "127.0.0.1");
    EXPECT_EQ(o.batch, 1);
    EXPECT_EQ(o.groups, "239.1.1.1,239.1.1.2");
    EXPECT_EQ(o.server_port, 0) << "119 is taken when the link opens";
    // No option above sets the part limit, so 512 is the default.
    EXPECT_EQ(o.maxparts, 512);
}

TEST(VudpArgs, OtherOptions) {
    FeedEnv env("", LIB_VUDP);
    // Capture has to start before the parse, because the messages for -x and -maxparts are printed
    // while the options are read.
    testing::internal::CaptureStdout();
    ASSERT_EQ(parse({"-a", "5", "-e", "60", "-r", "-maxparts", "3", "-x", "-u", "7119", "-q"}), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Unknown qualifier (-x)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Max parts 3\n"), std::string::npos) << "logged as an error line";
    // A parser that left the value of -a unread would meet 5 as an option and report it in
    // parentheses, as it does -x.
    EXPECT_EQ(out.find("(5)"), std::string::npos) << "the values of -a and -e are skipped";
    EXPECT_EQ(vudp_opts().maxparts, 3);
    EXPECT_EQ(vudp_opts().server_port, 7119);
    EXPECT_EQ(vudp_opts().quiet, 1);
}

TEST(VudpArgs, UsageWhenAskedOrGivenNothing) {
    EXPECT_EQ(parse({}), 0);
    EXPECT_EQ(parse({"-p", "1", "-h"}), 0);
    testing::internal::CaptureStdout();
    vudp_usage();
    std::string out = testing::internal::GetCapturedStdout();
    // Comparing with 0 rather than npos pins the banner to the very start of the output.
    EXPECT_EQ(out.find("\nvudp Version 1.0b\n\nUsage: vudp [-a <num>]"), 0u);
    EXPECT_NE(out.find("\t-generate        Generate fake news for testing speed\n\n"),
              std::string::npos);
}

TEST(VudpProgram, StatusFileAndPid) {
    FeedEnv env("", LIB_VUDP);
    vudp_opts().listen = "127.0.0.1";
    // The marker is planted before vudp_init because vudp_idle, as the end of this test shows,
    // exits when it finds one. A file left by an earlier run would otherwise stop a fresh start.
    testutil::write_file(env.work + "/vudp.exit", "");
    vudp_init();
    EXPECT_FALSE(FeedEnv::exists(env.work + "/vudp.exit")) << "an old marker is removed";
    ASSERT_EQ(vudp_load(), 1);
    write_pid();
    EXPECT_EQ(testutil::read_file(env.work + "/vudp.pid"), std::to_string(getpid()) + "\n");
    vudp_status();
    std::string s = testutil::read_file(env.logdir + "/vudp.status");
    EXPECT_EQ(s.find("------ vudp 1.0b \n              Total CPU"), 0u) << s;
    EXPECT_NE(s.find("nok=0, nbad=0"), std::string::npos);
    // The block runs in a child process, so the exit inside vudp_idle ends the child and not the
    // test program. Should vudp_idle return instead, the check fails.
    EXPECT_EXIT(
        {
            testutil::write_file(env.work + "/vudp.exit", "");
            vudp_idle();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(VudpProgram, GeneratorFeedsAWholeArticle) {
    FeedEnv env("", LIB_VUDP);
    vudp_opts().listen = "127.0.0.1";
    ASSERT_EQ(vudp_load(), 1);
    msg_generate();
    Msg *m = msg_list();
    ASSERT_NE(m, nullptr);
    // One call of msg_generate is enough for a whole message: all ten parts are in and its state
    // is already M_CHECK.
    EXPECT_EQ(m->state, M_CHECK);
    EXPECT_EQ(m->parts_got, 10);
    EXPECT_NE(std::string(m->mid).find(".0@"), std::string::npos)
        << "the counter before the advance";
    EXPECT_EQ(invalid_mid(m->mid), 0) << m->mid;
    io_exit();
}
