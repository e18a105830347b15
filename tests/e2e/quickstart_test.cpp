// Runs the README's quick start and its web reader's set-up as a newcomer
// would: the commands of their code blocks, in order, from the top of a tree
// whose run/ is fresh, then the reader itself in a headless Chromium as the
// README tells a reader to use it (log in, post, search, cancel). The tree
// is a temporary folder holding the Makefile, mk/ and web/ of the source
// tree and, as build/rel, this build's programs, so `make run` builds
// nothing and writes only inside the folder. The quick start's port 1119,
// the reader's folder /srv/news and lighttpd's port 8080 become a free port,
// a temporary folder and another free port, in the commands and in the
// tree's copy of web/lighttpd.conf alike. The fetching section's upstream
// is a small NNTP server of the test's own. Every process a block leaves
// running (the server, lighttpd) is stopped with its block's process group.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/browser.h"
#include "tests/e2e/prog_run.h"
#include "tests/e2e/upstream.h"
#include "tests/e2e/vopal_fixture.h"
#include "tests/net_util.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

const std::string kSource = fs::path(VOPAL_TEST_DATA).parent_path().parent_path().string();

// The shell blocks of the README section whose heading begins with heading,
// leaving out those under a sub-heading that begins with skip.
std::vector<std::string> section_blocks(const std::string &heading, const std::string &skip = "") {
    std::string readme = testutil::read_file(kSource + "/README.md");
    size_t at = readme.find("\n" + heading);
    if (at == std::string::npos) return {};
    size_t end = readme.find("\n## ", at + 1);
    std::string section = readme.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!skip.empty()) {
        size_t sub = section.find("\n" + skip);
        if (sub != std::string::npos) {
            size_t next = section.find("\n### ", sub + 1);
            section.erase(sub, next == std::string::npos ? std::string::npos : next - sub);
        }
    }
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

// The text with every number from (not part of a longer number) made to.
std::string with_number(const std::string &text, const std::string &from, const std::string &to) {
    std::string out;
    auto digit = [&](size_t i) { return i < text.size() && isdigit(static_cast<unsigned char>(text[i])); };
    for (size_t i = 0; i < text.size(); i++) {
        if (text.compare(i, from.size(), from) == 0 && (i == 0 || !digit(i - 1)) && !digit(i + from.size())) {
            out += to;
            i += from.size() - 1;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string replaced(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// What stands for what in the test's tree.
struct Places {
    int port = netutil::unused_port(), web_port = netutil::unused_port();
    testutil::TempDir web;  // in place of /srv/news
    std::string apply(const std::string &text) const {
        std::string t = with_number(text, "1119", std::to_string(port));
        t = with_number(t, "8080", std::to_string(web_port));
        return replaced(t, "/srv/news", web.path);
    }
};

// The environment the blocks run in: make run's port for the first run's
// settings, no settings file of the caller's, and the system folders on the path.
std::vector<std::string> tree_env(const Places &places) {
    std::string path = std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
    return e2e::env_with({"VOPAL_PORT=" + std::to_string(places.port), "VOPAL_CONFIG", "PATH=" + path});
}

// The tree a newcomer has after a clone and a build, in a temporary folder.
void make_tree(const std::string &top, const Places &places) {
    fs::create_directory_symlink(kSource + "/mk", top + "/mk");
    fs::create_symlink(kSource + "/Makefile", top + "/Makefile");
    fs::create_directory(top + "/build");
    fs::create_directory_symlink(VOPAL_BUILD_DIR, top + "/build/rel");
    fs::create_directory(top + "/web");
    fs::create_directory_symlink(kSource + "/web/templates", top + "/web/templates");
    // The sanitizer build's programs must not stop lighttpd's CGI to report leaks.
    testutil::write_file(top + "/web/lighttpd.conf",
                         places.apply(testutil::read_file(kSource + "/web/lighttpd.conf")) +
                             "setenv.add-environment = (\"ASAN_OPTIONS\" => \"detect_leaks=0\")\n");
}

// A block run as bash -e -c in its own process group, so that whatever it
// leaves running (`make run`'s server, lighttpd) is stopped with it.
struct Block {
    pid_t pid = -1;
    int out = -1;
    int status = -1;
    std::string text;
    bool start(const std::string &script, const std::string &cwd, const std::vector<std::string> &env,
               const std::string &input = "") {
        int o[2], in[2];
        if (pipe(o) != 0 || pipe(in) != 0) return false;
        std::vector<char *> envp;
        for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            dup2(in[0], 0);
            dup2(o[1], 1);
            dup2(o[1], 2);
            close(in[0]);
            close(in[1]);
            close(o[0]);
            close(o[1]);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            execle("/bin/bash", "bash", "-e", "-c", script.c_str(), nullptr, envp.data());
            _exit(127);
        }
        close(o[1]);
        close(in[0]);
        if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
        }
        close(in[1]);
        out = o[0];
        return pid > 0;
    }
    // Collects output until it holds want (or, with want empty, until the
    // block's shell has ended), at most ms; true when that came.
    bool wait_for(const std::string &want, int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char buf[4096];
        for (;;) {
            if (!want.empty() && text.find(want) != std::string::npos) return true;
            if (want.empty() && status < 0) {
                int st = 0;
                if (waitpid(pid, &st, WNOHANG) == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            if (want.empty() && status >= 0) {
                drain();
                return true;
            }
            if (std::chrono::steady_clock::now() >= until) return false;
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = read(out, buf, sizeof buf);
            if (n > 0) text.append(buf, static_cast<size_t>(n));
            else if (want.empty()) usleep(20000);
            else return false;
        }
    }
    void drain() {
        char buf[4096];
        pollfd p{out, POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
    }
    ~Block() {
        if (pid <= 0) return;
        kill(-pid, SIGTERM);
        for (int i = 0; i < 100 && kill(-pid, 0) == 0; i++) {
            waitpid(pid, nullptr, WNOHANG);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (out >= 0) close(out);
    }
};

TEST(QuickStart, ReadmeCommandsWorkAsWrittenOnAFreshRun) {
    std::vector<std::string> blocks = section_blocks("## Quick start");
    ASSERT_GE(blocks.size(), 2u) << "README.md has no quick start with shell blocks";
    ASSERT_EQ(blocks[0], "make run\n") << "the quick start opens with make run";
    std::vector<std::string> web =
        section_blocks("## The web reader and the web manager under lighttpd", "### The web manager");
    ASSERT_GE(web.size(), 3u) << "README.md has no web reader set-up with shell blocks";

    Places places;
    testutil::TempDir top;
    make_tree(top.path, places);
    std::vector<std::string> env = tree_env(places);

    Block server;
    ASSERT_TRUE(server.start(places.apply(blocks[0]), top.path, env));
    // make run builds the tree first: on a machine busy with other builds
    // that takes minutes, inside the suite's five.
    ASSERT_TRUE(server.wait_for("made the groups", 240000)) << server.text;

    std::vector<std::unique_ptr<Block>> ran;
    auto run = [&](const std::string &block, const std::string &input = "") {
        ran.push_back(std::make_unique<Block>());
        Block &b = *ran.back();
        EXPECT_TRUE(b.start(places.apply(block), top.path, env, input));
        EXPECT_TRUE(b.wait_for("", 120000)) << "block did not end:\n" << block << "\nprinted:\n" << b.text;
        EXPECT_EQ(b.status, 0) << "block:\n" << block << "\nprinted:\n" << b.text;
        return b.text;
    };
    std::string all;
    for (size_t i = 1; i < blocks.size(); i++) all += run(blocks[i]);
    // What the quick start promises: the post is read back from the group the
    // reader made, and the group's count is its one article.
    EXPECT_NE(all.find("211 1 "), std::string::npos) << all;
    EXPECT_NE(all.find("Subject: Hello from the quick start"), std::string::npos) << all;
    EXPECT_NE(all.find("Hello, news."), std::string::npos) << all;

    // Fetching from an upstream, the README's upstream being one of the
    // test's own: the groups the patterns name arrive with their articles,
    // a group they do not name is not made.
    std::vector<std::string> fetching = section_blocks("## Fetching groups from an upstream server");
    ASSERT_FALSE(fetching.empty()) << "README.md has no fetching commands";
    e2e::Upstream up("", "");
    up.add_group("comp.lang.c", "clc", 3);
    up.add_group("news.announce.newusers", "nan", 2);
    up.add_group("misc.elsewhere", "else", 1);
    for (const std::string &block : fetching) run(replaced(block, "news.example.net:119", up.host()));
    auto group_answer = [&](const std::string &name) {
        e2e::Client c;
        if (!c.open(places.port)) return std::string();
        c.line();
        return c.ask("GROUP " + name);
    };
    EXPECT_TRUE(testutil::wait_until([&] { return group_answer("comp.lang.c").rfind("211 3 ", 0) == 0; }))
        << group_answer("comp.lang.c") << testutil::read_file(top.path + "/run/log/vopal.log");
    EXPECT_TRUE(testutil::wait_until([&] { return group_answer("news.announce.newusers").rfind("211 2 ", 0) == 0; }))
        << group_answer("news.announce.newusers");
    EXPECT_EQ(group_answer("misc.elsewhere").substr(0, 4), "411 ") << "not among the patterns";
    {
        e2e::Client c;
        ASSERT_TRUE(c.open(places.port));
        c.line();
        c.ask("GROUP comp.lang.c");
        ASSERT_EQ(c.ask("ARTICLE <clc2@up.example>").substr(0, 4), "220 ");
        EXPECT_NE(c.block().find("Body of <clc2@up.example>\r\n"), std::string::npos);
    }

    // The web reader's set-up; the blocks that index the full-text search
    // (pushout) come after the reader has posted what is to be found.
    e2e::Browser b;
    if (!b.found()) GTEST_SKIP() << b.why;
    if (e2e::find_program("VOPAL_LIGHTTPD", {"lighttpd"}, {"/usr/sbin", "/sbin"}).empty())
        GTEST_SKIP() << "lighttpd is not installed";
    ASSERT_TRUE(b.up()) << b.log();
    std::vector<std::string> index;
    for (const std::string &block : web) {
        if (block.find("pushout ") != std::string::npos && block.find("run/pushout.conf <<") == std::string::npos) {
            index.push_back(block);
            continue;
        }
        run(block, block.find("read -r -s") != std::string::npos ? "w0mbat\n" : "");
    }
    ASSERT_FALSE(index.empty()) << "no block indexes the search";
    // The server takes the new user within ten seconds, as the README says;
    // asked at most every five, below its limit on failed logins.
    bool known = false;
    for (int i = 0; i < 8 && !known; i++) {
        e2e::Client a;
        ASSERT_TRUE(a.open(places.port));
        a.line();
        a.ask("AUTHINFO USER alice");
        known = a.ask("AUTHINFO PASS w0mbat").rfind("281", 0) == 0;
        if (!known) std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    ASSERT_TRUE(known) << "the server does not know alice";
    std::string reader = "http://127.0.0.1:" + std::to_string(places.web_port) + "/cgi-bin/news.cgi";
    bool answers = false;
    for (int i = 0; i < 100 && !(answers = b.load(reader + "?cmd=login")); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(answers) << "lighttpd does not answer: " << b.last_error;
    auto text = [&] { return b.eval("document.body ? document.body.innerText : ''"); };

    // Log in as the README's reader user.
    ASSERT_TRUE(
        b.follow("document.querySelector('[name=user]').value = 'alice';"
                 "document.querySelector('[name=pass]').value = 'w0mbat';"
                 "document.querySelector('[name=pass]').form.submit()"));
    ASSERT_NE(text().find("Groups of alice"), std::string::npos) << b.dom();
    // To local.test through the group lists, and its Post link.
    ASSERT_TRUE(b.follow("[...document.links].find(l => l.textContent === 'All groups').click()"));
    ASSERT_TRUE(b.follow("[...document.links].find(l => l.textContent.startsWith('local...')).click()"));
    ASSERT_TRUE(b.follow("[...document.links].find(l => l.textContent.startsWith('local.test,')).click()"));
    ASSERT_TRUE(b.follow("[...document.links].find(l => l.textContent === 'Post').click()"));
    EXPECT_EQ(b.eval("document.querySelector('[name=from]').value"), "<alice@127.0.0.1>")
        << "the default address has no port\n"
        << b.dom();
    ASSERT_TRUE(
        b.follow("document.querySelector('[name=subject]').value = 'From the web reader';"
                 "document.querySelector('[name=message]').value = 'A zebrafish swims by.';"
                 "document.querySelector('[name=subject]').form.submit()"));
    ASSERT_NE(text().find("Your article was posted"), std::string::npos) << b.dom();
    std::string tag = b.eval("document.querySelector('[name=utag]') ? document.querySelector('[name=utag]').value "
                             ": new URL(document.links[0].href).searchParams.get('utag')");
    ASSERT_EQ(tag.rfind("alice :", 0), 0u) << tag;

    e2e::Client c;
    ASSERT_TRUE(c.open(places.port));
    c.line();
    std::string group = c.ask("GROUP local.test");
    ASSERT_EQ(group.substr(0, 3), "211") << group;
    std::string last = group.substr(0, group.find(' ', group.find(' ', group.find(' ', 4) + 1) + 1));
    last = last.substr(last.rfind(' ') + 1);
    ASSERT_EQ(c.ask("HEAD " + last).substr(0, 3), "221");
    std::string head = c.block();
    EXPECT_NE(head.find("Subject: From the web reader\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Sender: <alice@127.0.0.1>\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Authenticated-User: alice\r\n"), std::string::npos) << head;

    // The search finds it once the README's indexing commands have run.
    for (const std::string &block : index) run(block);
    std::string utag = replaced(tag, " ", "+");
    ASSERT_TRUE(b.load(reader + "?cmd=search&utag=" + utag));
    ASSERT_TRUE(
        b.follow("document.querySelector('[name=key]').value = 'zebrafish';"
                 "document.querySelector('[name=key]').form.submit()"));
    EXPECT_NE(text().find("1 matches for zebrafish"), std::string::npos) << b.dom();

    // Her article shows her a Cancel button, which cancels it.
    ASSERT_TRUE(b.follow("[...document.links].find(l => l.textContent === 'From the web reader').click()"));
    ASSERT_TRUE(b.follow("document.querySelector('[name=cmd_cancel]').click()")) << b.dom();
    EXPECT_NE(text().find("cancelled"), std::string::npos) << b.dom();
    e2e::Client d;
    ASSERT_TRUE(d.open(places.port));
    d.line();
    d.ask("GROUP local.test");
    EXPECT_EQ(d.ask("STAT " + last).substr(0, 3), "423") << "the article is gone";
}

// The processes of a process group that have not ended, with their command lines.
std::vector<std::pair<pid_t, std::string>> group_procs(pid_t pgid) {
    std::vector<std::pair<pid_t, std::string>> out;
    for (auto &e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.empty() || !isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::string stat = testutil::read_file(e.path() / "stat");
        size_t paren = stat.rfind(')');
        char state = 0;
        int pgrp = 0;
        if (paren == std::string::npos || sscanf(stat.c_str() + paren + 1, " %c %*d %d", &state, &pgrp) != 2)
            continue;
        if (pgrp != pgid || state == 'Z') continue;
        std::string cmd = testutil::read_file(e.path() / "cmdline");
        for (char &c : cmd)
            if (c == '\0') c = ' ';
        out.emplace_back(static_cast<pid_t>(std::stoi(name)), cmd);
    }
    return out;
}

// The README's section on several server processes, as an operator follows
// it on the tree `make run` made: the set started, the master killed (which
// ends the set), the set brought back as the README says, the front end
// killed (its processes run on) and brought back the same way, and the set
// ended with vopalctl. The section's port 7500 becomes free ports.
TEST(QuickStart, SeveralServerProcessesAsTheReadmeSays) {
    std::vector<std::string> quick = section_blocks("## Quick start");
    ASSERT_FALSE(quick.empty());
    ASSERT_EQ(quick[0], "make run\n");
    std::vector<std::string> blocks = section_blocks("## Several server processes");
    ASSERT_EQ(blocks.size(), 3u) << "the set's start, its start after a crash, its end";

    Places places;
    testutil::TempDir top;
    make_tree(top.path, places);
    std::vector<std::string> env = tree_env(places);
    int base = netutil::unused_ports(4);
    ASSERT_GT(base, 0);
    auto apply = [&](const std::string &block) {
        return with_number(places.apply(block), "7500", std::to_string(base));
    };
    {
        Block server;
        ASSERT_TRUE(server.start(places.apply(quick[0]), top.path, env));
        ASSERT_TRUE(server.wait_for("made the groups", 240000)) << server.text;
        kill(-server.pid, SIGINT);  // Ctrl-C
        ASSERT_TRUE(server.wait_for("", 60000)) << server.text;
    }

    // The README's commands name the settings file from the tree's top.
    std::string conf = " run/vopal.conf ", log = top.path + "/run/log/vmulti.log";
    std::vector<std::unique_ptr<Block>> ran;
    auto run = [&](const std::string &block) -> Block & {
        ran.push_back(std::make_unique<Block>());
        Block &b = *ran.back();
        EXPECT_TRUE(b.start(apply(block), top.path, env));
        EXPECT_TRUE(b.wait_for("", 120000)) << "block did not end:\n" << block << "\nprinted:\n" << b.text;
        EXPECT_EQ(b.status, 0) << "block:\n" << block << "\nprinted:\n" << b.text;
        return b;
    };
    auto serves = [&] {
        e2e::Client c;
        if (!c.open(places.port) || c.line().rfind("200", 0) != 0) return false;
        return c.ask("GROUP local.test").rfind("211 ", 0) == 0;
    };
    // The front end and the four processes of the set a block started.
    auto set_of = [&](const Block &b) {
        std::vector<std::pair<pid_t, std::string>> procs;
        for (auto &p : group_procs(b.pid))
            if (p.second.find(conf) != std::string::npos) procs.push_back(p);
        return procs;
    };
    auto pid_with = [&](const Block &b, const std::string &text) {
        for (auto &[pid, cmd] : set_of(b))
            if (cmd.find(text) != std::string::npos) return pid;
        return pid_t(0);
    };

    Block &first = run(blocks[0]);
    ASSERT_TRUE(testutil::wait_until(serves, 60)) << testutil::read_file(log);
    EXPECT_EQ(set_of(first).size(), 5u);

    // A kill -9 of the master ends the set.
    pid_t master = pid_with(first, " -s 0 ");
    ASSERT_GT(master, 0);
    kill(master, SIGKILL);
    EXPECT_TRUE(testutil::wait_until([&] { return set_of(first).empty(); }, 60)) << testutil::read_file(log);
    EXPECT_NE(testutil::read_file(log).find("Master crashed so shutting down"), std::string::npos);
    EXPECT_FALSE(serves());

    // Brought back as the README says.
    Block &second = run(blocks[1]);
    ASSERT_TRUE(testutil::wait_until(serves, 60)) << testutil::read_file(log);

    // A kill -9 of the front end: its processes run on; a new one ends them
    // and serves with a set of its own.
    pid_t fe = pid_with(second, "frontend/vmulti");
    ASSERT_GT(fe, 0);
    kill(fe, SIGKILL);
    ASSERT_TRUE(testutil::wait_until([&] { return set_of(second).size() == 4u; }, 30)) << [&] {
        std::string t;
        for (auto &[pid, cmd] : set_of(second)) t += std::to_string(pid) + " " + cmd + "\n";
        return t;
    }();
    Block &third = run(blocks[1]);
    ASSERT_TRUE(testutil::wait_until(serves, 60)) << testutil::read_file(log);
    EXPECT_TRUE(testutil::wait_until([&] { return set_of(second).empty(); }, 60)) << "the old set has ended";
    std::string felog = testutil::read_file(log);
    EXPECT_NE(felog.find("Found 4 processes of this set that an earlier vmulti left running"), std::string::npos)
        << felog;
    EXPECT_EQ(set_of(third).size(), 5u);

    // vopalctl exit ends the whole set.
    run(blocks[2]);
    EXPECT_TRUE(testutil::wait_until([&] { return set_of(third).empty(); }, 60)) << testutil::read_file(log);
}

}  // namespace
