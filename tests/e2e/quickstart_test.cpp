// Runs the README's quick start as a newcomer would: the commands of its code
// blocks, in order, from the top of a tree whose run/ is fresh. The tree is a
// temporary folder holding the Makefile and mk/ of the source tree and, as
// build/rel, this build's programs, so `make run` builds nothing and writes
// only inside the folder. The quick start's port 1119 becomes a free one.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/prog_run.h"
#include "tests/net_util.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

const std::string kSource = fs::path(VOPAL_TEST_DATA).parent_path().parent_path().string();

// The shell blocks of the README section headed "## Quick start".
std::vector<std::string> quick_start_blocks() {
    std::string readme = testutil::read_file(kSource + "/README.md");
    size_t at = readme.find("\n## Quick start");
    if (at == std::string::npos) return {};
    size_t end = readme.find("\n## ", at + 1);
    std::string section = readme.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::vector<std::string> blocks;
    const std::string open = "\n```sh\n";
    for (size_t p = section.find(open); p != std::string::npos; p = section.find(open, p)) {
        size_t body = p + open.size(), close = section.find("\n```", body);
        if (close == std::string::npos) break;
        blocks.push_back(section.substr(body, close - body + 1));
        p = close + 4;
    }
    return blocks;
}

// The text with every number 1119 (not part of a longer number) made port.
std::string with_port(const std::string &text, int port) {
    std::string out;
    auto digit = [&](size_t i) { return i < text.size() && isdigit(static_cast<unsigned char>(text[i])); };
    for (size_t i = 0; i < text.size(); i++) {
        if (text.compare(i, 4, "1119") == 0 && (i == 0 || !digit(i - 1)) && !digit(i + 4)) {
            out += std::to_string(port);
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The tree a newcomer has after a clone and a build, in a temporary folder.
void make_tree(const std::string &top) {
    fs::create_directory_symlink(kSource + "/mk", top + "/mk");
    fs::create_symlink(kSource + "/Makefile", top + "/Makefile");
    fs::create_directory(top + "/build");
    fs::create_directory_symlink(VOPAL_BUILD_DIR, top + "/build/rel");
}

// `make run` in its own process group, so that the server it ends in is
// stopped with it.
struct Background {
    pid_t pid = -1;
    int out = -1;
    std::string text;
    bool start(const std::string &script, const std::string &cwd, const std::vector<std::string> &env) {
        int o[2];
        if (pipe(o) != 0) return false;
        std::vector<char *> envp;
        for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            dup2(o[1], 1);
            dup2(o[1], 2);
            close(o[0]);
            close(o[1]);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            execle("/bin/bash", "bash", "-c", script.c_str(), nullptr, envp.data());
            _exit(127);
        }
        close(o[1]);
        out = o[0];
        return pid > 0;
    }
    // Collects output until it holds want, at most ms.
    bool wait_for(const std::string &want, int ms) { return e2e::read_until(out, &text, want, ms); }
    ~Background() {
        if (pid <= 0) return;
        kill(-pid, SIGTERM);
        for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (out >= 0) close(out);
    }
};

TEST(QuickStart, ReadmeCommandsWorkAsWrittenOnAFreshRun) {
    std::vector<std::string> blocks = quick_start_blocks();
    ASSERT_GE(blocks.size(), 2u) << "README.md has no quick start with shell blocks";
    ASSERT_EQ(blocks[0], "make run\n") << "the quick start opens with make run";

    testutil::TempDir top;
    make_tree(top.path);
    int port = netutil::unused_port();
    std::vector<std::string> env = e2e::env_with({"VOPAL_PORT=" + std::to_string(port), "VOPAL_CONFIG"});

    Background server;
    ASSERT_TRUE(server.start(with_port(blocks[0], port), top.path, env));
    ASSERT_TRUE(server.wait_for("made the groups", 120000)) << server.text;

    std::string all;
    for (size_t i = 1; i < blocks.size(); i++) {
        e2e::Proc p = e2e::run_prog({"/bin/bash", "-e", "-c", with_port(blocks[i], port)}, env, top.path,
                                    "", 60000);
        EXPECT_EQ(p.status, 0) << "block " << i << ":\n" << blocks[i] << "\nprinted:\n" << p.text;
        all += p.text;
    }
    // What the quick start promises: the post is read back from the group the
    // reader made, and the group's count is its one article.
    EXPECT_NE(all.find("211 1 "), std::string::npos) << all;
    EXPECT_NE(all.find("Subject: Hello from the quick start"), std::string::npos) << all;
    EXPECT_NE(all.find("Hello, news."), std::string::npos) << all;
}

}  // namespace
