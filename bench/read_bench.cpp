// read_bench.cpp: what reading costs. Models news readers on 1, 8 and 32
// connections at once against the built server: ARTICLE by number and by
// message-id, XOVER over large ranges, and GROUP, each for a few seconds of
// back-to-back requests per connection. The same clients run against a null
// server written here that answers the same commands with fixed replies (the
// real server's own bytes, captured first), the reference of this machine;
// each figure is printed next to the reference's and their ratio.
// Two servers are measured, each on a spool seeded alike: one with the default
// settings, and one with DONT_SLEEP true, the operator's switch for the
// loop's 5 ms sleep on every tenth pass. The goal (ARTICLE by message-id,
// GROUP and XOVER together at 40% of the null server with 32 connections) is
// measured with the default settings; the DONT_SLEEP column shows what that
// specified sleep costs. Last, one client takes a 100000-line XOVER answer
// from the default server while another sends DATE: the latency of those
// DATE answers is printed (goal: within 100 ms).
// Settings that move the figures: XOVER_CACHE and HEAD_CACHE (read caches),
// BODY_CHUNK (first chunk of ARTICLE), OUT_SIZE (chunks of queued output),
// DONT_SLEEP (the loop's short sleeps), LOGLVL (command log lines);
// READ_BENCH_EXTRA adds setting lines to both servers.
//
//   read_bench [seconds-per-figure] [articles]
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/net_util.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

constexpr int kBigGroup = 100000;  // articles of the group of the long answer
constexpr int kRange = 10000;      // articles of one XOVER request

// ---- A connection with buffered reads --------------------------------------------------

struct Conn {
    int fd = -1;
    std::string buf;
    ~Conn() {
        if (fd >= 0) close(fd);
    }
    bool open(int port) {
        for (int i = 0; i < 300 && fd < 0; i++) {
            fd = netutil::connect_to(port);
            if (fd < 0) usleep(20000);
        }
        if (fd < 0) return false;
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return !line().empty();
    }
    bool fill() {
        char tmp[65536];
        ssize_t n = read(fd, tmp, sizeof tmp);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
        return true;
    }
    std::string line() {
        size_t nl;
        while ((nl = buf.find('\n')) == std::string::npos)
            if (!fill()) return "";
        std::string l = buf.substr(0, nl + 1);
        buf.erase(0, nl + 1);
        return l;
    }
    // The lines of a multi-line answer after its first line, up to ".\r\n";
    // the count of lines, -1 when the connection ended.
    long block(std::string *text = nullptr) {
        long lines = 0;
        size_t from = 0;
        for (;;) {
            size_t nl;
            while ((nl = buf.find('\n', from)) != std::string::npos) {
                bool dot = nl - from == 2 && buf[from] == '.' && buf[from + 1] == '\r';
                from = nl + 1;
                if (dot) {
                    if (text) *text = buf.substr(0, from);
                    buf.erase(0, from);
                    return lines;
                }
                lines++;
            }
            if (!fill()) return -1;
        }
    }
    void send(const std::string &s) const {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // One request; the lines of its answer (1 for a single line), -1 on failure.
    long ask(const std::string &cmd, bool multi) {
        send(cmd);
        std::string first = line();
        if (first.empty()) return -1;
        if (!multi || first[0] != '2') return 1;
        long n = block();
        return n < 0 ? -1 : n + 1;
    }
};

// ---- The null server: fixed replies per command, one poll() loop -----------------------

struct Replies {
    std::string group, article, xover;
};

struct NullConn {
    int fd;
    std::string in, out;
};

void null_answer(NullConn &c, const Replies &r) {
    size_t lf;
    while (c.out.size() < 262144 && (lf = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, lf);
        c.in.erase(0, lf + 1);
        char verb[16] = {};
        for (size_t i = 0; i < line.size() && i < 15 && line[i] != ' '; i++)
            verb[i] = static_cast<char>(tolower(line[i]));
        std::string v = verb;
        if (v == "group") c.out += r.group;
        else if (v == "article") c.out += r.article;
        else if (v == "xover") c.out += r.xover;
        else if (v == "date") c.out += "111 20260101000000\r\n";
        else c.out += "500 command not recognized\r\n";
    }
}

[[noreturn]] void null_server(int ls, Replies r) {
    std::vector<NullConn> conns;
    std::vector<pollfd> fds;
    char buf[65536];
    for (;;) {
        fds.assign(1, pollfd{ls, POLLIN, 0});
        for (NullConn &c : conns)
            fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        poll(fds.data(), fds.size(), 1000);
        if (fds[0].revents & POLLIN) {
            int s = accept4(ls, nullptr, nullptr, SOCK_NONBLOCK);
            if (s >= 0) conns.push_back({s, "", "200 null server ready\r\n"});
        }
        for (size_t i = 0; i + 1 < fds.size(); i++) {
            NullConn &c = conns[i];
            if (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = read(c.fd, buf, sizeof buf);
                if (n <= 0) {
                    close(c.fd);
                    c.fd = -1;
                    continue;
                }
                c.in.append(buf, static_cast<size_t>(n));
            }
            null_answer(c, r);
            if (!c.out.empty()) {
                ssize_t w = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                if (w > 0) c.out.erase(0, static_cast<size_t>(w));
            }
        }
        std::erase_if(conns, [](const NullConn &c) { return c.fd < 0; });
    }
}

// ---- The server under test --------------------------------------------------------------

struct Proc {
    pid_t pid = -1;
    ~Proc() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

void write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
}

int run(const std::string &cmd) { return system(cmd.c_str()); }

// A server under test in its own directory, seeded with the same articles.
struct Vopal {
    Proc proc;
    std::string dir;
    int port = -1;
};

void start_vopal(Vopal &v, int articles, const std::string &settings) {
    close(netutil::listen_loopback(&v.port));
    Proc &p = v.proc;
    int port = v.port;
    char tmpl[] = "/tmp/vopal-readbench-XXXXXX";
    v.dir = mkdtemp(tmpl);
    const std::string &dir = v.dir;
    for (const char *d : {"/etc", "/work", "/log", "/history", "/spool"})
        mkdir((dir + d).c_str(), 0700);
    std::string conf = dir + "/vopal.conf";
    write_file(conf, "PORT " + std::to_string(port) +
                         "\nBIND_IN 127.0.0.1\nMYNAME bench.example\nCONFIG " + dir +
                         "/etc\nWORKAREA " + dir + "/work\nLOGDIR " + dir + "/log\nHISTORY " +
                         dir + "/history\nSPOOL " + dir +
                         "/spool\nNODNS true\nLOGLVL error\nCACHEDALL true\nMAX_ITEMS 200000\n" +
                         settings + (getenv("READ_BENCH_EXTRA") ? getenv("READ_BENCH_EXTRA") : ""));
    write_file(dir + "/etc/newsfeeds.conf", "site me\n\tgroups *\n");
    write_file(dir + "/etc/access.conf", "127.0.0.1:rp:::*\n");
    // Articles of about 3000 bytes (a common mean) and a group for long answers.
    write_file(dir + "/spec", "group misc.bench\nsynth misc.bench 2 " + std::to_string(articles) +
                                  " 3000\ngroup misc.big\nsynth misc.big 2 " +
                                  std::to_string(kBigGroup) + " 100\n");
    auto t = Clock::now();
#ifdef VOPAL_SEED
    if (run("ASAN_OPTIONS=detect_leaks=0 '" + std::string(VOPAL_SEED) + "' '" + conf + "' '" +
            dir + "/spec' > " + dir + "/seed.log 2>&1") != 0) {
        fprintf(stderr, "read_bench: seeding failed, see %s/seed.log\n", dir.c_str());
        exit(1);
    }
#endif
    printf("seeded %d + %d articles in %.1f s\n", articles, kBigGroup, since(t));
    p.pid = fork();
    if (p.pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        execl(VOPAL_BIN, "vopal", "-config", conf.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
}

// ---- Measurements ------------------------------------------------------------------------------

enum class Kind { ArticleNum, ArticleMid, Xover, Group };
const char *name_of(Kind k) {
    switch (k) {
        case Kind::ArticleNum: return "ARTICLE by number";
        case Kind::ArticleMid: return "ARTICLE by message-id";
        case Kind::Xover: return "XOVER lines";
        case Kind::Group: return "GROUP";
    }
    return "";
}

std::string request(Kind k, std::mt19937 &rng, int articles) {
    int n = 2 + static_cast<int>(rng() % articles);
    switch (k) {
        case Kind::ArticleNum: return "ARTICLE " + std::to_string(n) + "\r\n";
        case Kind::ArticleMid: return "ARTICLE <misc.bench." + std::to_string(n) + "@seed.example>\r\n";
        case Kind::Xover: {
            int first = 2 + static_cast<int>(rng() % (kBigGroup - kRange));
            return "XOVER " + std::to_string(first) + "-" + std::to_string(first + kRange - 1) + "\r\n";
        }
        case Kind::Group: return "GROUP misc.bench\r\n";
    }
    return "";
}

// Requests of one kind back to back on n connections for the given seconds;
// operations per second (XOVER: lines per second).
double measure(int port, Kind k, int readers, double seconds, int articles) {
    std::atomic<long long> total{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; i++) {
        threads.emplace_back([&, i] {
            Conn c;
            if (!c.open(port)) return;
            bool xover = k == Kind::Xover;
            if (c.ask(xover ? "GROUP misc.big\r\n" : "GROUP misc.bench\r\n", false) < 0) return;
            std::mt19937 rng(static_cast<unsigned>(i * 7919 + 1));
            long long mine = 0;
            while (!stop) {
                long n = c.ask(request(k, rng, articles), k != Kind::Group);
                if (n < 0) break;
                mine += xover ? n - 1 : 1;
            }
            total += mine;
        });
    }
    auto t = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &th : threads) th.join();
    return static_cast<double>(total) / since(t);
}

// The real server's reply to a command, to be the null server's fixed reply.
std::string capture(int port, const std::string &group, const std::string &cmd, bool multi) {
    Conn c;
    if (!c.open(port)) return "";
    c.ask("GROUP " + group + "\r\n", false);
    c.send(cmd);
    std::string first = c.line(), rest;
    if (multi) c.block(&rest);
    return first + rest;
}

// DATE latencies while another connection takes one long answer.
void long_answer_latency(int port) {
    Conn big, ping;
    if (!big.open(port) || !ping.open(port)) return;
    big.ask("GROUP misc.big\r\n", false);
    std::atomic<bool> done{false};
    long lines = 0;
    auto t = Clock::now();
    std::thread reader([&] {
        lines = big.ask("XOVER 2-" + std::to_string(kBigGroup + 1) + "\r\n", true);
        done = true;
    });
    std::vector<double> ms;
    while (!done) {
        auto s = Clock::now();
        if (ping.ask("DATE\r\n", false) < 0) break;
        ms.push_back(since(s) * 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reader.join();
    double secs = since(t);
    std::sort(ms.begin(), ms.end());
    double median = ms.empty() ? 0 : ms[ms.size() / 2], worst = ms.empty() ? 0 : ms.back();
    printf("long answer: %ld lines in %.2f s; DATE meanwhile: %zu answers, median %.2f ms, "
           "worst %.2f ms (goal: within 100 ms)\n",
           lines - 1, secs, ms.size(), median, worst);
}

}  // namespace

int main(int argc, char **argv) {
#ifndef VOPAL_SEED
    fprintf(stderr, "read_bench: built without the test programs (vopal_seed); nothing to do\n");
    return 1;
#endif
    double seconds = argc > 1 ? atof(argv[1]) : 2.0;
    int articles = argc > 2 ? atoi(argv[2]) : 20000;
    if (seconds <= 0) seconds = 2.0;
    if (articles < 100) articles = 100;
    signal(SIGPIPE, SIG_IGN);

    // READ_BENCH_ONLY=k:n measures kind k (0..3, the table's order) on n readers
    // of the default server for a long while, for a profiler to watch.
    const char *only = getenv("READ_BENCH_ONLY");
    Vopal vopal, nosleep;
    start_vopal(vopal, articles, "");
    if (!only) start_vopal(nosleep, articles, "DONT_SLEEP true\n");
    for (Vopal *v : {&vopal, &nosleep}) {
        Conn probe;
        if (v->port >= 0 && !probe.open(v->port)) {
            fprintf(stderr, "read_bench: the server did not start (%s/log)\n", v->dir.c_str());
            return 1;
        }
    }
    int vport = vopal.port;

    Replies r;
    r.group = capture(vport, "misc.bench", "GROUP misc.bench\r\n", false);
    r.article = capture(vport, "misc.bench", "ARTICLE " + std::to_string(articles / 2) + "\r\n", true);
    r.xover = capture(vport, "misc.big", "XOVER 2-" + std::to_string(kRange + 1) + "\r\n", true);
    printf("reply sizes: GROUP %zu, ARTICLE %zu, XOVER %zu bytes (%d lines)\n", r.group.size(),
           r.article.size(), r.xover.size(), kRange);

    int nport;
    int ls = netutil::listen_loopback(&nport);
    Proc null;
    null.pid = fork();
    if (null.pid == 0) null_server(ls, r);
    close(ls);

    printf("%-22s %8s %14s %14s %7s %14s %7s\n", "what", "readers", "vopal/s", "null/s", "ratio",
           "DONT_SLEEP/s", "ratio");
    const Kind kinds[] = {Kind::ArticleNum, Kind::ArticleMid, Kind::Xover, Kind::Group};
    // readers: summed ratios of the goal's mix, default settings and DONT_SLEEP, and their count
    struct Mix {
        double deflt = 0, nosleep = 0;
        int n = 0;
    };
    std::map<int, Mix> mix;
    if (only) {
        int k = atoi(only), n = strchr(only, ':') ? atoi(strchr(only, ':') + 1) : 32;
        double v = measure(vport, kinds[k & 3], n, seconds, articles);
        printf("%-22s %8d %14.0f\n", name_of(kinds[k & 3]), n, v);
        return 0;
    }
    for (int readers : {1, 8, 32}) {
        for (Kind k : kinds) {
            double v = measure(vport, k, readers, seconds, articles);
            double ns = measure(nosleep.port, k, readers, seconds, articles);
            double n = measure(nport, k, readers, seconds, articles);
            double rv = n > 0 ? v / n : 0, rns = n > 0 ? ns / n : 0;
            printf("%-22s %8d %14.0f %14.0f %6.1f%% %14.0f %6.1f%%\n", name_of(k), readers, v, n,
                   100 * rv, ns, 100 * rns);
            if (k != Kind::ArticleNum && n > 0) {
                mix[readers].deflt += rv;
                mix[readers].nosleep += rns;
                mix[readers].n++;
            }
        }
    }
    for (auto &[readers, m] : mix)
        printf("ARTICLE by message-id, GROUP and XOVER together, %d readers: %.1f%% of the null "
               "server with the default settings (goal 40%% at 32), %.1f%% with DONT_SLEEP\n",
               readers, 100 * m.deflt / m.n, 100 * m.nosleep / m.n);
    long_answer_latency(vport);
    for (Vopal *v : {&vopal, &nosleep})
        if (!v->dir.empty()) run("rm -rf '" + v->dir + "'");
    return 0;
}
