// `make run` as an operator uses it day to day: started once (which writes
// run/), stopped with Ctrl-C, the port changed in run/vopal.conf, started
// again. The script says where the server listens, and Ctrl-C ends the server
// through its ordered shutdown, so the next start finds the store clean.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/prog_run.h"
#include "tests/e2e/vopal_fixture.h"
#include "tests/net_util.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

const std::string kSource = fs::path(VOPAL_TEST_DATA).parent_path().parent_path().string();

// mk/run.sh in the tree top, with this build's programs as the optimised
// build. The script execs the server, so the child is the server itself.
struct RunScript {
    pid_t pid = -1;
    int out = -1;
    std::string text;
    bool start(const std::string &top, const std::vector<std::string> &env) {
        int o[2];
        if (pipe2(o, O_CLOEXEC) != 0) return false;
        std::vector<char *> envp;
        for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(o[1], 1);
            dup2(o[1], 2);
            if (chdir(top.c_str()) != 0) _exit(126);
            execle("/bin/sh", "sh", "mk/run.sh", VOPAL_BUILD_DIR, nullptr, envp.data());
            _exit(127);
        }
        close(o[1]);
        out = o[0];
        return pid > 0;
    }
    // Collects output until it holds want, at most ms.
    bool wait_for(const std::string &want, int ms) { return e2e::read_until(out, &text, want, ms); }
    // Ctrl-C; the exit status, -1 when it did not end within 30 s.
    int interrupt() {
        kill(pid, SIGINT);
        for (int i = 0; i < 3000; i++) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            usleep(10000);
        }
        return -1;
    }
    ~RunScript() {
        e2e::end_child(pid, SIGTERM, 10000);
        if (out >= 0) close(out);
    }
};

TEST(MakeRun, SaysItsPortAndStopsCleanlyOnCtrlC) {
    testutil::TempDir top;
    fs::create_directory_symlink(kSource + "/mk", top.path + "/mk");
    int first = netutil::unused_port(), later = netutil::unused_port();
    std::vector<std::string> env = e2e::env_with({"VOPAL_PORT=" + std::to_string(first), "VOPAL_CONFIG"});
    std::string log = top.path + "/run/log/vopal.log";
    {
        RunScript run;
        ASSERT_TRUE(run.start(top.path, env));
        ASSERT_TRUE(run.wait_for("made the groups", 120000)) << run.text;
        EXPECT_NE(run.text.find("listening on 127.0.0.1 port " + std::to_string(first) + ";"), std::string::npos)
            << run.text;
        EXPECT_EQ(run.interrupt(), 1) << run.text;
        std::string text = testutil::read_file(log);
        EXPECT_NE(text.find("System shutdown causing vopal to exit, signal 2\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Exit completed"), std::string::npos) << text;
    }
    // The operator moves the server to another port; VOPAL_PORT only ever
    // chose the first run's.
    std::string conf = testutil::read_file(top.path + "/run/vopal.conf");
    testutil::write_file(top.path + "/run/vopal.conf", conf + "port " + std::to_string(later) + "\n");
    RunScript run;
    ASSERT_TRUE(run.start(top.path, env));
    ASSERT_TRUE(run.wait_for("stop with Ctrl-C", 30000)) << run.text;
    EXPECT_NE(run.text.find("listening on 127.0.0.1 port " + std::to_string(later) + ";"), std::string::npos)
        << run.text;
    ASSERT_TRUE(e2e::port_answers(later, run.pid, 60000)) << run.text;
    bool started = false;
    for (int i = 0; i < 600 && !started; i++, usleep(50000))
        started = testutil::read_file(log).find("init: Server initialized and running") != std::string::npos;
    ASSERT_TRUE(started) << testutil::read_file(log);
    EXPECT_EQ(testutil::read_file(log).find("Database not shutdown cleanly"), std::string::npos)
        << testutil::read_file(log);
    EXPECT_EQ(run.interrupt(), 1) << run.text;
}

}  // namespace
