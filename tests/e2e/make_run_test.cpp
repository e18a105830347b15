// `make run` as an operator uses it day to day: started once (which writes
// run/), read from, reloaded, stopped with Ctrl-C, the port changed in
// run/vopal.conf, started again. The script says where the server listens
// and leaves nothing unreaped under it; Ctrl-C ends the server through its
// ordered shutdown, so the next start finds the store clean. The log the
// first run's settings keep holds warnings and errors, not every reader
// command, no error until the stop, and no ask for groups from a feeder
// it does not have.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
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

// The children of a process (those of any of its threads), each with the
// state letter of its /proc stat line.
std::vector<std::pair<pid_t, char>> children_of(pid_t pid) {
    std::vector<std::pair<pid_t, char>> out;
    std::error_code ec;
    for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream kids(testutil::read_file(task.path().string() + "/children"));
        for (pid_t k; kids >> k;) {
            std::string stat = testutil::read_file("/proc/" + std::to_string(k) + "/stat");
            size_t paren = stat.rfind(')');
            out.push_back({k, paren != std::string::npos && stat.size() > paren + 2 ? stat[paren + 2] : '?'});
        }
    }
    return out;
}

// Once whatever the script started beside the server has ended, none of it
// stays a zombie under the server (which reaps only the children it starts).
void expect_no_zombie_under(pid_t server) {
    auto settled = [&] {
        for (auto [kid, state] : children_of(server))
            if (state != 'Z') return false;
        return true;
    };
    EXPECT_TRUE(testutil::wait_until(settled, 30)) << "a child of the server goes on running";
    for (auto [kid, state] : children_of(server))
        EXPECT_NE(state, 'Z') << "zombie " << kid << " under the server " << server << ": "
                              << testutil::read_file("/proc/" + std::to_string(kid) + "/comm");
}

// An administrator command through vopalctl; its output.
std::string vopalctl(const std::string &conf, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {std::string(VOPAL_BUILD_DIR) + "/tools/vopalctl", "-c", conf};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run_prog(argv, e2e::env_with({"VOPAL_CONFIG"})).text;
}

// A reader's commands: one of them the log would show by its message-id
// if it logged the command, one for a number the group holds no article at.
void reader_stat(int port, const std::string &group, const std::string &mid) {
    e2e::Client c;
    ASSERT_TRUE(c.open(port));
    ASSERT_EQ(c.line().substr(0, 3), "200");
    EXPECT_EQ(c.ask("GROUP " + group).substr(0, 3), "211");
    EXPECT_EQ(c.ask("STAT 1").substr(0, 3), "423");
    EXPECT_EQ(c.ask("STAT " + mid).substr(0, 3), "430");
    EXPECT_EQ(c.ask("DATE").substr(0, 3), "111");
    EXPECT_EQ(c.ask("QUIT").substr(0, 3), "205");
}

// The main log and the generations it rotated into.
std::string all_logs(const std::string &dir) {
    std::string text;
    for (const char *name : {"vopal4.log", "vopal3.log", "vopal2.log", "vopal.log"})
        text += testutil::read_file(dir + "/" + name);
    return text;
}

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
        expect_no_zombie_under(run.pid);
        std::string conf = top.path + "/run/vopal.conf";
        reader_stat(first, "local.test", "<quiet@operator.test>");
        EXPECT_NE(vopalctl(conf, {"reload"}).find("reloaded"), std::string::npos);
        // The README's way to see every command for a while.
        vopalctl(conf, {"loglvl", "info"});
        reader_stat(first, "local.general", "<loud@operator.test>");
        EXPECT_EQ(run.interrupt(), 1) << run.text;
        std::string text = all_logs(top.path + "/run/log");
        EXPECT_NE(text.find("System shutdown causing vopal to exit, signal 2\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Exit completed"), std::string::npos) << text;
        EXPECT_EQ(text.find("quiet@operator.test"), std::string::npos)
            << "a reader command is logged at the first run's level\n" << text;
        EXPECT_EQ(text.find("local.test:1"), std::string::npos)
            << "asking for a number without an article is logged\n" << text;
        EXPECT_NE(text.find("loud@operator.test"), std::string::npos) << "loglvl info shows it\n" << text;
        // Up to the stop the operator asked for, which says so as errors,
        // the first start, a reload and the readers logged no error: the
        // site lacks nothing it needs.
        size_t stop = text.find("System shutdown causing vopal to exit");
        std::string running =
            text.substr(0, stop == std::string::npos ? stop : text.rfind('\n', stop) + 1);
        EXPECT_EQ(running.find("Not many groups found"), std::string::npos)
            << "the site has no feeder to ask for groups\n"
            << running;
        for (std::istringstream lines(running); std::getline(lines, text);)
            EXPECT_EQ(text.find(":error:"), std::string::npos) << text;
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
    // A reader is greeted once the start-up, store check included, is over.
    bool greeted = false;
    for (int i = 0; i < 12 && !greeted; i++) {
        e2e::Client c;
        greeted = c.open(later) && c.line().rfind("200 ", 0) == 0;
    }
    ASSERT_TRUE(greeted) << testutil::read_file(log);
    expect_no_zombie_under(run.pid);
    EXPECT_EQ(testutil::read_file(log).find("Database not shutdown cleanly"), std::string::npos)
        << testutil::read_file(log);
    EXPECT_EQ(run.interrupt(), 1) << run.text;
}

}  // namespace
