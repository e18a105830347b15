// vopal_fixture.h: runs the built server in a temporary directory on a free
// port of 127.0.0.1, and talks NNTP to it over loopback.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/net_util.h"
#include "tests/testutil.h"

namespace e2e {

inline int free_port() { return netutil::unused_port(); }

// Where the leak report of an ended server goes: the e2e tests make it a
// failure of the test (leak_failure.cpp); elsewhere it is printed.
inline void (*on_server_leak)(const std::string &report) = nullptr;

// The processes pid started that still run, from every one of its threads.
inline std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto &t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream kids(testutil::read_file(t.path() / "children"));
        for (pid_t k; kids >> k;) out.push_back(k);
    }
    return out;
}

// True while the process exists and has not ended (a zombie has ended).
inline bool running(pid_t pid) {
    std::string stat = testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] != 'Z';
}

// One NNTP client connection; every read waits at most a few seconds.
struct Client {
    int fd = -1;
    std::string pending;
    std::string ended;  // why the last line() came back empty: "closed", or the read's error

    // from: the local address to connect from (any 127.x.y.z is loopback).
    bool open(int port, const char *from = "127.0.0.1") {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (netutil::bind_source(fd, from) != 0) return false;
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~Client() { shut(); }
    void shut() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    void send(const std::string &s) const {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // One line with its CR LF, "" on time-out or close.
    std::string line() {
        ended.clear();
        for (;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string l = pending.substr(0, nl + 1);
                pending.erase(0, nl + 1);
                return l;
            }
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                ended = n == 0 ? "closed" : strerror(errno);
                return "";
            }
            pending.append(buf, static_cast<size_t>(n));
        }
    }
    // A multi-line answer up to and including its ".\r\n".
    std::string block() {
        std::string all, l;
        while (!(l = line()).empty()) {
            all += l;
            if (l == ".\r\n") break;
        }
        return all;
    }
    std::string ask(const std::string &cmd) {
        send(cmd + "\r\n");
        return line();
    }
    // True when the server closed the connection (read sees the end).
    bool closed_by_peer() {
        char c;
        return pending.empty() && recv(fd, &c, 1, 0) == 0;
    }
};

// A server process with its own directory and settings.
struct Server {
    testutil::TempDir dir;
    int port = free_port();
    pid_t pid = -1;
    std::string conf = dir.file("vopal.conf");
    std::string errfile = dir.file("stderr.txt");
    std::string outfile = dir.file("stdout.txt");
    int pass_fd = -1;  // a descriptor the child gets as descriptor 5
    std::function<void()> in_child;  // runs in the child just before the program starts
    rlim_t nofile = 0; // an open-files limit (soft and hard) for the child; 0 none

    explicit Server(const std::string &extra = "", const std::string &access = "127.0.0.1:rp:::*\n") {
        for (const char *d : {"etc", "work", "log", "history", "spool"})
            mkdir(dir.file(d).c_str(), 0700);
        write_conf(extra);
        put("newsfeeds.conf", "site me\n\tgroups *\n");
        put("access.conf", access);
    }
    ~Server() { stop(); }

    void write_conf(const std::string &extra) const {
        testutil::write_file(conf, "PORT " + std::to_string(port) +
                                       "\nBIND_IN 127.0.0.1\nMYNAME test.example\nCONFIG " +
                                       dir.file("etc") + "\nWORKAREA " + dir.file("work") +
                                       "\nLOGDIR " + dir.file("log") + "\nHISTORY " +
                                       dir.file("history") + "\nSPOOL " + dir.file("spool") +
                                       "\nNODNS true\nLOGLVL info\n" + extra);
    }
    void put(const std::string &name, const std::string &text) const {
        testutil::write_file(dir.file("etc/" + name), text);
    }

    // Starts the program with the arguments (the settings file when none).
    void start(std::vector<std::string> args = {}) {
        if (args.empty()) args = {"-config", conf};
        pid = fork();
        if (pid == 0) {
            int out = ::open(outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            // dup2 leaves close-on-exec off, but only when it copies: a pass_fd
            // that already is 5 (descriptors inherited from the test's caller
            // shift the numbers) keeps its flag and would close at the exec.
            if (pass_fd == 5) fcntl(5, F_SETFD, 0);
            else if (pass_fd >= 0) dup2(pass_fd, 5);
            if (in_child) in_child();
            if (nofile) {
                rlimit rl{nofile, nofile};
                setrlimit(RLIMIT_NOFILE, &rl);
            }
            chdir(dir.path.c_str());
            // A small quarantine keeps freed memory from looking like growth.
            setenv("ASAN_OPTIONS", "quarantine_size_mb=1", 1);
            std::vector<char *> argv{const_cast<char *>(VOPAL_BIN)};
            for (std::string &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(VOPAL_BIN, argv.data());
            _exit(127);
        }
    }
    // Starts and waits until the port takes connections and the start-up has
    // run to its end (signal handlers in place; the log must show info lines
    // for that part); false on time-out.
    bool up(std::vector<std::string> args = {}, bool wait_started = true) {
        for (int attempt = 0; attempt < 3; attempt++) {
            start(args);
            int r = wait_up(wait_started);
            if (r >= 0) return r == 1;
            if (!move_port()) return false;
        }
        return false;
    }
    // 1 when up, 0 on failure, -1 when the port was taken by someone else.
    // Up is this process holding the listening socket and greeting a client:
    // a connection alone may have reached another program that took the
    // port, while this server fails to bind it. The wait is generous: a
    // sanitizer build on a loaded machine can take seconds to start.
    int wait_up(bool wait_started) {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(std::chrono::milliseconds(25))) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                leak_check();
                return log().find("Can't bind") != std::string::npos ? -1 : 0;
            }
            Client c;
            if (!c.open(port) || !netutil::listens_on(pid, port)) continue;
            std::string greeting = c.line();
            if (greeting.size() < 4 || greeting[3] != ' ' || greeting.find_first_not_of("0123456789") != 3)
                continue;
            return !wait_started || log_has("init: Server initialized and running", 15);
        }
        return 0;
    }
    // Another program of the suite took the port between its choice and the
    // bind: the settings file gets a new one.
    bool move_port() {
        std::string text = testutil::read_file(conf), line = "PORT " + std::to_string(port) + "\n";
        size_t at = text.find(line);
        if (at == std::string::npos) return false;
        port = free_port();
        text.replace(at, line.size(), "PORT " + std::to_string(port) + "\n");
        testutil::write_file(conf, text);
        return true;
    }
    // Memory the ended server lost: the sanitizer build reports it at the
    // exit, on the standard error.
    void leak_check() const {
        std::string err = testutil::read_file(errfile);
        size_t at = err.find("ERROR: LeakSanitizer");
        if (at == std::string::npos) return;
        if (on_server_leak) on_server_leak(err.substr(at));
        else fprintf(stderr, "the server leaked:\n%s", err.c_str() + at);
    }
    // Waits for the process to end; its exit status, -1 on time-out.
    int wait_exit(int seconds = 10) {
        for (int i = 0; i < seconds * 100 && pid > 0; i++) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                leak_check();
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    void signal(int sig) const {
        if (pid > 0) kill(pid, sig);
    }
    // kill -9 of the server and of every process it started (an expire
    // process, a bucket sorter), as a crash of the machine would leave them.
    // The server is stopped first, so that it starts nothing more meanwhile.
    void crash() {
        if (pid <= 0) return;
        kill(pid, SIGSTOP);
        std::vector<pid_t> kids = children_of(pid);
        kill(pid, SIGKILL);
        for (pid_t k : kids) kill(k, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
        for (int i = 0; i < 500 && std::any_of(kids.begin(), kids.end(), running); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        if (wait_exit(10) < 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    // Everything the server logged: its log file and its standard error.
    std::string logfile = "log/vopal.log";
    std::string log() const {
        return testutil::read_file(dir.file(logfile)) + testutil::read_file(errfile);
    }
    std::string out() const { return testutil::read_file(outfile); }
    // Waits until the log holds the text; true when it does.
    bool log_has(const std::string &text, int seconds = 5) const {
        for (int i = 0; i < seconds * 50; i++) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    int open_fds() const {
        int n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            n++;
        return n;
    }
    long rss_kb() const {
        std::string s = testutil::read_file("/proc/" + std::to_string(pid) + "/status");
        size_t p = s.find("VmRSS:");
        return p == std::string::npos ? -1 : atol(s.c_str() + p + 6);
    }
};

// Why Python's standard NNTP client cannot run here, "" when it can: nntplib
// left the standard library with Python 3.13.
inline std::string nntplib_missing() {
    int st = system("python3 -W ignore -c 'import nntplib' >/dev/null 2>&1");
    if (st == 0) return "";
    if (WIFEXITED(st) && WEXITSTATUS(st) == 127) return "python3 is not installed";
    return "Python's nntplib is missing (it left the standard library in Python 3.13)";
}

// The control password the server made in its work area.
inline std::string control_password(const Server &s) {
    std::string p = testutil::read_file(s.dir.file("work/vopalctl.pass"));
    return p.substr(0, p.find_first_of(" \t\r\n"));
}

// Sends one line of the administrator's channel; the answer up to and
// including "281 Completed".
inline std::string admin_answer(Client &c, const std::string &line) {
    c.send(line + "\r\n");
    std::string all, l;
    while (!(l = c.line()).empty()) {
        all += l;
        if (l == "281 Completed\r\n") break;
    }
    return all;
}

// An administrator command with the server's control password.
inline std::string fcmd(Client &c, const Server &s, const std::string &cmd) {
    return admin_answer(c, "fcmd " + control_password(s) + " " + cmd);
}

// The server's count of its open connections, the administrator's own
// included ("showcon"); -1 without an answer.
inline int open_connections(Client &admin, const Server &s) {
    std::string r = fcmd(admin, s, "showcon");
    return r.rfind("Con ", 0) == 0 ? atoi(r.c_str() + 4) : -1;
}

// One HTTP/1.0 request to the port; the whole answer ("" without a connection).
inline std::string http_exchange(int port, const std::string &request) {
    Client c;
    if (!c.open(port)) return "";
    c.send(request);
    std::string all, l;
    while (!(l = c.line()).empty()) all += l;
    return all + c.pending;
}

// Waits until the port takes connections (within ms), as long as the child
// that is to listen there runs (-1: none to watch).
inline bool port_answers(int port, pid_t child, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 25) {
        Client c;
        if (c.open(port)) return true;
        int st;
        if (child > 0 && waitpid(child, &st, WNOHANG) == child) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

}  // namespace e2e
