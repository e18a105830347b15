// bench_server.h: what the benchmarks that talk to the built server share: a
// free loopback port, a client connection (and one that reads lines), the
// generated articles the feeders send, and the server started in a
// temporary directory of its own (settings, access.conf, newsfeeds.conf and
// any work-area files given; under /tmp unless the caller names another
// place), stopped and removed at the end; it can be stopped, killed and
// started again on the same directory.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/testutil.h"

namespace bench {

// A listening socket on a free port of 127.0.0.1.
inline int listen_any(int *port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(s, 128);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// A client connection without Nagle delays, -1 when refused; host is a
// dotted address (of this machine: the benchmarks reach no other).
inline int dial(int port, const char *host = "127.0.0.1") {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1 ||
        connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Generated articles of 1 to 100 KB, most of 1 to 7 KB, one in 25 spread
// over the rest of the range (a mean of about 6 KB), each in 1 to 3 of the
// groups bench.group0 .. bench.group<ngroups - 1>: the same sequence for
// every run of the same seed, message-ids "<i.run@domain>".
struct Articles {
    static constexpr int kMinBytes = 1000;
    static constexpr int kSmallMax = 7000;
    static constexpr int kMaxBytes = 100000;
    static constexpr int kLargeOneIn = 25;
    std::mt19937 rng;
    std::string run, domain, subject;
    int ngroups;
    long long bytes = 0;
    Articles(std::string r, int groups, std::string dom, std::string subj, unsigned seed)
        : rng(seed), run(std::move(r)), domain(std::move(dom)), subject(std::move(subj)), ngroups(groups) {}
    std::string mid(int i) const { return "<" + std::to_string(i) + "." + run + "@" + domain + ">"; }
    // The article's text with its ending ".\r\n".
    std::string make(int i) {
        int n = 1 + static_cast<int>(rng() % 3);
        std::string groups;
        for (int g = 0; g < n; g++)
            groups += (g ? "," : "") + std::string("bench.group") + std::to_string(rng() % ngroups);
        bool large = rng() % kLargeOneIn == 0;
        int lo = large ? kSmallMax : kMinBytes, hi = large ? kMaxBytes : kSmallMax;
        int size = lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1));
        std::string a = "Path: feeder.example!poster\r\nFrom: poster@feeder.example\r\nNewsgroups: " +
                        groups + "\r\nSubject: " + subject + std::to_string(i) + "\r\nMessage-ID: " + mid(i) +
                        "\r\nDate: " + date() + "\r\n\r\n";
        static const char kLine[] = "The quick brown fox jumps over the lazy dog, again and again.\r\n";
        while (static_cast<int>(a.size()) < size) a += kLine;
        bytes += static_cast<long long>(a.size());
        return a + ".\r\n";
    }
    static std::string date() {
        char buf[64];
        time_t t = time(nullptr);
        struct tm tm;
        gmtime_r(&t, &tm);
        strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return buf;
    }
};

// A base port of 127.0.0.1 with the next n - 1 ports free as well (a
// process set's server processes listen on base + 0 .. base + n - 1); 0
// when none was found.
inline int free_ports(int n) {
    for (int tries = 0; tries < 100; tries++) {
        int base;
        close(listen_any(&base));
        if (base + n >= 65535) continue;
        bool ok = true;
        for (int i = 1; i < n && ok; i++) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(base + i));
            ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            close(s);
        }
        if (ok) return base;
    }
    return 0;
}

// The settings that make a directory's server a process set of n processes
// on ports from base on, for the front end vmulti.
inline std::string set_settings(int n, int base) {
    return "SLAVE_N " + std::to_string(n) + "\nSLAVE_PORTS " + std::to_string(base) +
           "\nMASTER_ADDRESS 127.0.0.1\nSLAVE_RESTART never\n";
}

// CPU seconds (user and system) a process has used, 0 when it is gone.
inline double cpu_of(pid_t pid) { return testutil::cpu_seconds(pid); }

// The children of a process (a set's server processes).
inline std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    std::string path = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return out;
    long pid;
    while (fscanf(f, "%ld", &pid) == 1) out.push_back(static_cast<pid_t>(pid));
    fclose(f);
    return out;
}

// A client connection with buffered reads: lines and multi-line answers,
// each wait bounded when asked.
struct Conn {
    int fd = -1;
    std::string in;
    size_t pos = 0;
    long long got = 0;  // bytes read in all
    explicit Conn(int s = -1) : fd(s) {}
    ~Conn() {
        if (fd >= 0) close(fd);
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    bool send(const std::string &s) const {
        for (size_t off = 0; off < s.size();) {
            ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Waits at most ms for input (-1: for ever).
    bool fill(int ms = -1) {
        if (pos > 1 << 20) {
            in.erase(0, pos);
            pos = 0;
        }
        if (ms >= 0) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) return false;
        }
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<size_t>(n));
        got += n;
        return true;
    }
    // One line without its CR LF; false when the peer went away (or ms passed).
    bool line(std::string *out, int ms = -1) {
        for (;;) {
            size_t nl = in.find('\n', pos);
            if (nl != std::string::npos) {
                size_t end = nl > pos && in[nl - 1] == '\r' ? nl - 1 : nl;
                out->assign(in, pos, end - pos);
                pos = nl + 1;
                return true;
            }
            if (!fill(ms)) return false;
        }
    }
    std::string ask(const std::string &cmd) {
        std::string l;
        if (!send(cmd + "\r\n") || !line(&l)) return "";
        return l;
    }
    // The rest of a multi-line answer, up to its "." line; false when cut.
    bool block() {
        for (;;) {
            // The block ends at ".\r\n" at the start of a line.
            if (in.compare(pos, 3, ".\r\n") == 0) {
                pos += 3;
                return true;
            }
            size_t end = in.find("\n.\r\n", pos);
            if (end != std::string::npos) {
                pos = end + 4;
                return true;
            }
            if (!fill()) return false;
        }
    }
};

struct Server {
    std::string parent = "/tmp";  // where the server's directory is made
    std::string dir;              // the server's directory, once made
    bool keep = false;            // leave the directory in place at the end
    int port = 0;
    pid_t pid = -1;
    std::string access = "127.0.0.1:rp:::*\n";
    std::vector<std::pair<std::string, std::string>> work;  // work-area files to write first
    int nprocs = 0;
    std::string newsfeeds = "site me\n\tgroups *\n";

    static void write(const std::string &path, const std::string &text) {
        if (FILE *f = fopen(path.c_str(), "w")) {
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
        }
    }
    // settings: lines added to the base settings; nprocs 2 or more starts a
    // process set instead (the front end vmulti on the port, the master and
    // nprocs - 1 slaves behind it). True once it takes connections.
    bool start(const std::string &settings, int procs = 0) {
        std::string tmpl = parent + "/vopal-bench-XXXXXX";
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) return false;
        dir = name.data();
        nprocs = procs;
        int ls = listen_any(&port);  // a free port, released for the server
        close(ls);
        const std::string &d = dir;
        for (const char *sub : {"/etc", "/work", "/log", "/history", "/spool"}) mkdir((d + sub).c_str(), 0700);
        write(d + "/vopal.conf", "PORT " + std::to_string(port) +
                                     "\nBIND_IN 127.0.0.1\nMYNAME bench.example\nCONFIG " + d +
                                     "/etc\nWORKAREA " + d + "/work\nLOGDIR " + d + "/log\nHISTORY " + d +
                                     "/history\nSPOOL " + d + "/spool\nNODNS true\n" + settings +
                                     (nprocs >= 2 ? set_settings(nprocs, free_ports(nprocs)) : ""));
        write(d + "/etc/access.conf", access);
        write(d + "/etc/newsfeeds.conf", newsfeeds);
        for (auto &f : work) write(d + "/work/" + f.first, f.second);
        launch();
        for (int i = 0; i < 400; i++) {
            int s = dial(port);
            // A set's front end listens at once: it is up when a slave greets.
            bool up = s >= 0 && (nprocs < 2 || greets(s));
            if (s >= 0) close(s);
            if (up) return true;
            usleep(25000);
        }
        return false;
    }
    // Starts the server program on the directory made by start (again, after
    // stop or kill9); returns at once.
    void launch() {
        const std::string &d = dir;
        pid = fork();
        if (pid == 0) {
            std::string conf = d + "/vopal.conf";
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
#ifdef VMULTI_BIN
            if (nprocs >= 2 && symlink(VOPAL_BIN, (d + "/etc/vopal").c_str()) == 0)
                execl(VMULTI_BIN, "vmulti", "-conf", conf.c_str(), static_cast<char *>(nullptr));
#endif
            // VOPAL_BENCH_BIN runs another build of the server (to compare two).
            const char *bin = getenv("VOPAL_BENCH_BIN") ? getenv("VOPAL_BENCH_BIN") : VOPAL_BIN;
            if (nprocs < 2) execl(bin, bin, "-config", conf.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    // A greeting ("200 ...") arrives on s within a second.
    static bool greets(int s) {
        char buf[512];
        size_t got = 0;
        while (got < sizeof buf - 1) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) return false;
            ssize_t n = read(s, buf + got, sizeof buf - 1 - got);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
            if (memchr(buf, '\n', got)) break;
        }
        return got >= 4 && strncmp(buf, "200 ", 4) == 0;
    }
    // CPU seconds (user and system) the server has used, 0 when unknown.
    double cpu_seconds() const { return cpu_of(pid); }
    // A figure of the server's /proc status in KB ("VmHWM:", "VmRSS:"), -1
    // when unknown.
    long status_kb(const char *field) const {
        std::string path = "/proc/" + std::to_string(pid) + "/status";
        FILE *f = fopen(path.c_str(), "r");
        if (!f) return -1;
        char line[256];
        long kb = -1;
        size_t n = strlen(field);
        while (fgets(line, sizeof line, f))
            if (strncmp(line, field, n) == 0) kb = atol(line + n);
        fclose(f);
        return kb;
    }
    // The server's peak resident memory in KB, -1 when unknown.
    long peak_kb() const { return status_kb("VmHWM:"); }
    // Ends the server; of a set, the front end and every server process.
    void stop() {
        if (pid <= 0) return;
        std::vector<pid_t> kids = children_of(pid);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        for (pid_t k : kids) kill(k, SIGKILL);
        pid = -1;
    }
    // Ends the server at once, as a crash would (one process, not a set).
    void kill9() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Server() {
        stop();
        if (dir.empty() || keep) return;
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "bench: could not remove %s\n", dir.c_str());
    }
};

}  // namespace bench
