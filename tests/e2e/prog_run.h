// prog_run.h: runs a built program as a child for the end-to-end tests, with
// a chosen environment, working directory and standard input, and collects
// its standard output. Every wait is bounded; a child that overstays is
// killed (only the child this helper started).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace e2e {

// The test's own environment with each "NAME=value" of extra set over it and
// each bare "NAME" of extra removed.
inline std::vector<std::string> env_with(const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    auto name_of = [](const std::string &e) { return e.substr(0, e.find('=')); };
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string &x : extra) replaced = replaced || name_of(x) == name_of(entry);
        if (!replaced) env.push_back(entry);
    }
    for (const std::string &x : extra)
        if (x.find('=') != std::string::npos) env.push_back(x);
    return env;
}

struct Proc {
    pid_t pid = -1;
    int out = -1;
    std::string text;  // standard output (and error) so far
    int status = -1;   // exit status, 128 + signal, or -1 while running

    // Starts argv[0]; input is written to its standard input, which is then
    // closed (inputs are small, well inside a pipe's buffer).
    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               const std::string &cwd = "", const std::string &input = "") {
        int in[2], o[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0) return false;
        std::vector<char *> args, envp;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
        args.push_back(nullptr);
        envp.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(o[1], 1);
            dup2(o[1], 2);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(o[1]);
        out = o[0];
        if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
        }
        close(in[1]);
        return pid > 0;
    }

    // Reads its output to the end and reaps it; kills it after ms.
    int finish(int ms = 10000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char buf[4096];
        while (out >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                kill(pid, SIGKILL);
                break;
            }
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        if (out >= 0) close(out);
        out = -1;
        int st = 0;
        if (waitpid(pid, &st, 0) == pid)
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status;
    }
    ~Proc() {
        if (pid > 0 && status < 0) finish(1);
    }
};

// Ends a child this test started: the signal first (0: none, it was asked
// to end already), SIGKILL after ms, and reaps it.
inline void end_child(pid_t pid, int sig, int ms = 5000) {
    if (pid <= 0) return;
    if (sig) kill(pid, sig);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int st;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return;
        }
        usleep(10000);
    }
}

// Reads from fd into *text until it holds want, the end or ms pass; true
// when it holds want.
inline bool read_until(int fd, std::string *text, const std::string &want, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (text->find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text->append(buf, static_cast<size_t>(n));
    }
    return text->find(want) != std::string::npos;
}

// Runs a program to its end.
inline Proc run_prog(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                     const std::string &cwd = "", const std::string &input = "", int ms = 10000) {
    Proc p;
    p.start(argv, env, cwd, input);
    p.finish(ms);
    return p;
}

}  // namespace e2e
