// read_bench.cpp: what reading costs. Models news readers on 1, 8 and 32
// connections at once against the built server: ARTICLE by number and by
// message-id, XOVER over large ranges, GROUP, and a reader mix (GROUP, XOVER
// of 50 lines, ARTICLE by number and by message-id, HEAD, LIST ACTIVE, each
// answer read before the next request), each for a few seconds of back-to-
// back requests per connection. The same clients run against a null server
// written here that answers the same commands with fixed replies (the real
// server's own bytes, captured first), the reference of this machine; each
// figure is printed next to the reference's and their ratio, with the
// server's CPU time per request.
// Two servers are measured, each on a spool seeded alike: one with the
// settings shipped, and one with DONT_SLEEP true, the operator's switch for
// the loop's short sleeps; the two should serve alike. Goals: the reader mix
// at 1 and 8 connections at 70% of the null server; ARTICLE by message-id,
// GROUP and XOVER together at 40% with 32 connections. One client takes a
// 100000-line XOVER answer while another sends DATE: the latency of those
// DATE answers is printed (goal: within 100 ms).
// Last, each spool is served by a process set instead (vmulti with the
// master and 8 reading processes; the readers' address has only the
// reading rights, so they go to the reading processes): the reader mix at 32
// connections against one process's figure (goal: 6 times), and what the
// relay moves per second of its own CPU time, for the mix and for long
// XOVER answers (goal: 1 GB/s per core). The relay's reference is a null
// relay written here (read from one side, write it whole to the other, as
// many threads as the front end) before the same reading processes, on
// their own ports. The set's CPU per request is split into the reading
// processes, the master, the relay (with its context switches) and the
// clients, and the busiest client thread's share of a core is printed: a
// client near a whole core would measure itself rather than the servers.
// Readers straight to the reading processes' own ports, with no relay at
// all, bound what any work on the relay could still buy.
// Settings that move the figures: XOVER_CACHE and HEAD_CACHE (read caches),
// BODY_CHUNK (first chunk of ARTICLE), OUT_SIZE (chunks of queued output and
// the relay's blocks), DONT_SLEEP, LOGLVL (command log lines);
// READ_BENCH_EXTRA adds setting lines to both servers; VOPAL_BENCH_BIN runs
// another build of the server (not in the process set). The machine's load
// moves everything: say how loaded it was.
//
//   read_bench [seconds-per-figure] [articles]
#include <dirent.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

#include "bench/bench_server.h"
#include "tests/net_util.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double start_load;                 // the machine's load average before the benchmark ran
// When set, reader i of a measurement connects to spread_ports[i % size]
// instead of the port asked for: readers straight to a set's processes.
std::vector<int> spread_ports;
constexpr int kBigGroup = 100000;  // articles of the group of the long answer
constexpr int kRange = 10000;      // articles of one XOVER request

// ---- A connection with buffered reads --------------------------------------------------

struct Conn {
    int fd = -1;
    std::string buf;
    size_t got = 0;  // bytes read in all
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
        got += static_cast<size_t>(n);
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
    std::string group, article, xover, xover_short, head, list;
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
        else if (v == "xover") c.out += line.find("-") != std::string::npos &&
                                                atoi(line.c_str() + line.find('-') + 1) -
                                                        atoi(line.c_str() + 6) < kRange - 1
                                            ? r.xover_short
                                            : r.xover;
        else if (v == "head") c.out += r.head;
        else if (v == "list") c.out += r.list;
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

// ---- The null relay: the least that a relay between two sockets does ---------------------
// The reference of the front end's relay, before the same reading processes
// (their own ports, in turn): threads as many as the front end has, each
// waiting on the shared listening socket and on the pairs it accepted; what
// is read from one side is written whole to the other.

void send_whole(int fd, const char *b, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
        if (w > 0) {
            b += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 1000);
        } else {
            return;
        }
    }
}

// One relay thread: the pairs registered in its epoll instance.
void null_relay_loop(int ep, std::vector<int> *peer) {
    std::vector<char> buf(65536);
    epoll_event evs[64];
    for (;;) {
        int n = epoll_wait(ep, evs, 64, -1);
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd, to = (*peer)[fd];
            if (to < 0) continue;
            ssize_t got = read(fd, buf.data(), buf.size());
            if (got < 0 && errno == EAGAIN) continue;
            if (got <= 0) {
                close(fd);
                close(to);
                (*peer)[fd] = (*peer)[to] = -1;
                continue;
            }
            send_whole(to, buf.data(), static_cast<size_t>(got));
        }
    }
}

// A process relaying each client of *port to the next of the target ports,
// each pair on the next of its threads; its id.
pid_t start_null_relay(const std::vector<int> &targets, int threads, int *port) {
    int ls = netutil::listen_loopback(port);
    pid_t pid = fork();
    if (pid == 0) {
        constexpr int kFds = 65536;
        std::vector<int> peer(kFds, -1), eps;
        std::vector<std::thread> ts;
        for (int i = 0; i < threads; i++) {
            eps.push_back(epoll_create1(EPOLL_CLOEXEC));
            ts.emplace_back(null_relay_loop, eps.back(), &peer);
        }
        for (unsigned turn = 0;; turn++) {
            int c = accept4(ls, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) continue;
            int s = netutil::connect_to(targets[turn % targets.size()]);
            if (s < 0 || c >= kFds || s >= kFds) {
                close(c);
                if (s >= 0) close(s);
                continue;
            }
            fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
            peer[c] = s;
            peer[s] = c;
            for (int fd : {c, s}) {
                int on = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.fd = fd;
                epoll_ctl(eps[turn % eps.size()], EPOLL_CTL_ADD, fd, &ev);
            }
        }
    }
    close(ls);
    return pid;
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
    std::string dir, conf, settings;
    int port = -1;
    int set_base = 0;  // a process set's first port (its master's)
};

std::string base_conf(const Vopal &v, int port) {
    const std::string &dir = v.dir;
    return "PORT " + std::to_string(port) + "\nBIND_IN 127.0.0.1\nMYNAME bench.example\nCONFIG " + dir +
           "/etc\nWORKAREA " + dir + "/work\nLOGDIR " + dir + "/log\nHISTORY " + dir + "/history\nSPOOL " +
           dir + "/spool\nNODNS true\nLOGLVL error\nCACHEDALL true\nMAX_ITEMS 200000\n" + v.settings +
           (getenv("READ_BENCH_EXTRA") ? getenv("READ_BENCH_EXTRA") : "");
}

pid_t launch(const char *bin, const char *name, const std::string &conf_flag, const std::string &conf) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        execl(bin, name, conf_flag.c_str(), conf.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

void start_vopal(Vopal &v, int articles, const std::string &settings) {
    close(netutil::listen_loopback(&v.port));
    char tmpl[] = "/tmp/vopal-readbench-XXXXXX";
    v.dir = mkdtemp(tmpl);
    v.settings = settings;
    const std::string &dir = v.dir;
    for (const char *d : {"/etc", "/work", "/log", "/history", "/spool"})
        mkdir((dir + d).c_str(), 0700);
    v.conf = dir + "/vopal.conf";
    write_file(v.conf, base_conf(v, v.port));
    write_file(dir + "/etc/newsfeeds.conf", "site me\n\tgroups *\n");
    // Readers only read: no feed right, so the front end of a set sends them
    // to the reading processes.
    write_file(dir + "/etc/access.conf", "127.0.0.1:r:::*\n");
    // Articles of about 3000 bytes (a common mean) and a group for long answers.
    write_file(dir + "/spec", "group misc.bench\nsynth misc.bench 2 " + std::to_string(articles) +
                                  " 3000\ngroup misc.big\nsynth misc.big 2 " +
                                  std::to_string(kBigGroup) + " 100\n");
    auto t = Clock::now();
#ifdef VOPAL_SEED
    if (run("ASAN_OPTIONS=detect_leaks=0 '" + std::string(VOPAL_SEED) + "' '" + v.conf + "' '" +
            dir + "/spec' > " + dir + "/seed.log 2>&1") != 0) {
        fprintf(stderr, "read_bench: seeding failed, see %s/seed.log\n", dir.c_str());
        exit(1);
    }
#endif
    printf("seeded %d + %d articles in %.1f s\n", articles, kBigGroup, since(t));
    // VOPAL_BENCH_BIN: another build of the server, to set two builds side by side.
    const char *bin = getenv("VOPAL_BENCH_BIN") ? getenv("VOPAL_BENCH_BIN") : VOPAL_BIN;
    v.proc.pid = launch(bin, "vopal", "-config", v.conf);
}

// The same directory served by a process set instead: vmulti on the
// server's port, nprocs server processes (the master and nprocs - 1 that
// serve readers) on ports of their own. The single server must be stopped.
bool start_set(Vopal &v, int nprocs) {
#ifndef VMULTI_BIN
    (void)v;
    (void)nprocs;
    return false;
#else
    int base = bench::free_ports(nprocs);
    if (!base) return false;
    v.set_base = base;
    write_file(v.conf, base_conf(v, v.port) + bench::set_settings(nprocs, base));
    std::string link = v.dir + "/etc/vopal";
    unlink(link.c_str());
    if (symlink(VOPAL_BIN, link.c_str()) != 0) return false;
    v.proc.pid = launch(VMULTI_BIN, "vmulti", "-conf", v.conf);
    // Up once every reading process answers through the front end.
    int answered = 0;
    for (int i = 0; i < 600 && answered < 2 * nprocs; i++) {
        Conn c;
        if (c.open(v.port) && c.ask("DATE\r\n", false) > 0) answered++;
        else usleep(50000);
    }
    return answered >= 2 * nprocs;
#endif
}

void stop(Vopal &v) {
    if (v.proc.pid <= 0) return;
    std::vector<pid_t> kids = bench::children_of(v.proc.pid);
    kill(v.proc.pid, SIGKILL);
    waitpid(v.proc.pid, nullptr, 0);
    v.proc.pid = -1;
    for (pid_t k : kids) kill(k, SIGKILL);
    usleep(200000);
}

// ---- Measurements ------------------------------------------------------------------------------

enum class Kind { ArticleNum, ArticleMid, Xover, Group, Mix };
const char *name_of(Kind k) {
    switch (k) {
        case Kind::ArticleNum: return "ARTICLE by number";
        case Kind::ArticleMid: return "ARTICLE by message-id";
        case Kind::Xover: return "XOVER lines";
        case Kind::Group: return "GROUP";
        case Kind::Mix: return "reader mix";
    }
    return "";
}

constexpr int kMixSteps = 6;  // GROUP, XOVER of 50, ARTICLE by number and id, HEAD, LIST ACTIVE
constexpr int kMixRange = 50;

// The request; *multi is set when its answer is a block.
std::string request(Kind k, std::mt19937 &rng, int articles, long step, bool *multi) {
    int n = 2 + static_cast<int>(rng() % articles);
    *multi = k != Kind::Group;
    switch (k) {
        case Kind::ArticleNum: return "ARTICLE " + std::to_string(n) + "\r\n";
        case Kind::ArticleMid: return "ARTICLE <misc.bench." + std::to_string(n) + "@seed.example>\r\n";
        case Kind::Xover: {
            int first = 2 + static_cast<int>(rng() % (kBigGroup - kRange));
            return "XOVER " + std::to_string(first) + "-" + std::to_string(first + kRange - 1) + "\r\n";
        }
        case Kind::Group: return "GROUP misc.bench\r\n";
        case Kind::Mix:
            switch (step % kMixSteps) {
                case 0: *multi = false; return "GROUP misc.bench\r\n";
                case 1: {
                    int first = 2 + static_cast<int>(rng() % (articles - kMixRange));
                    return "XOVER " + std::to_string(first) + "-" + std::to_string(first + kMixRange - 1) + "\r\n";
                }
                case 2: return "ARTICLE " + std::to_string(n) + "\r\n";
                case 3: return "ARTICLE <misc.bench." + std::to_string(n) + "@seed.example>\r\n";
                case 4: return "HEAD " + std::to_string(n) + "\r\n";
                default: return "LIST ACTIVE\r\n";
            }
    }
    return "";
}

using bench::cpu_of;

double cpu_sum(const std::vector<pid_t> &pids) {
    double t = 0;
    for (pid_t p : pids) t += cpu_of(p);
    return t;
}

// The threads of a process, 0 when it is gone.
int threads_of(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return 0;
    char line[256];
    int n = 0;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "Threads:", 8) == 0) n = atoi(line + 8);
    fclose(f);
    return n;
}

struct Figure {
    double rate = 0;          // requests (XOVER: lines) per second
    double requests = 0;      // requests answered
    double bytes = 0;         // bytes of answers read by the clients
    double cpu = 0;           // CPU seconds of the watched processes
    double cpu2 = 0;          // CPU seconds of the second watched list
    double clients = 0;       // CPU seconds of the clients (this process)
    double secs = 0;
    double cpu3 = 0;          // CPU seconds of the third watched list
    double busiest = 0;       // CPU seconds of the busiest client thread
};

// CPU nanoseconds the calling thread has used.
long long thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Whether a server process of a set is its master (started with "-s 0").
bool is_master_proc(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return false;
    char buf[4096];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    std::vector<std::string> args;
    for (size_t i = 0; i < n; i += args.back().size() + 1) args.emplace_back(buf + i);
    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == "-s" && args[i + 1] == "0") return true;
    return false;
}

// Context switches of every thread of a process, 0 when it is gone.
long switches_of(pid_t pid) {
    long n = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d) return 0;
    std::vector<std::string> tids;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') tids.emplace_back(e->d_name);
    closedir(d);
    for (const std::string &tid : tids) {
        FILE *f = fopen((dir + "/" + tid + "/status").c_str(), "r");
        if (!f) continue;
        char line[256];
        while (fgets(line, sizeof line, f))
            if (strstr(line, "ctxt_switches:")) n += atol(strchr(line, ':') + 1);
        fclose(f);
    }
    return n;
}

// CPU seconds this process (all its threads) has used.
double self_cpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Requests of one kind back to back on n connections for the given seconds;
// the rate in operations per second (XOVER: lines per second), and the CPU
// time the watched processes used meanwhile.
Figure measure(int port, Kind k, int readers, double seconds, int articles,
               const std::vector<pid_t> &watch = {}, const std::vector<pid_t> &watch2 = {},
               const std::vector<pid_t> &watch3 = {}) {
    std::atomic<long long> total{0}, nreq{0}, nbytes{0};
    std::atomic<long long> busiest_ns{0};  // CPU of the busiest client thread
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; i++) {
        threads.emplace_back([&, i] {
            Conn c;
            bool ok = c.open(spread_ports.empty() ? port : spread_ports[i % spread_ports.size()]);
            bool xover = k == Kind::Xover;
            ok = ok && c.ask(xover ? "GROUP misc.big\r\n" : "GROUP misc.bench\r\n", false) >= 0;
            ready++;
            if (!ok) return;
            while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::mt19937 rng(static_cast<unsigned>(i * 7919 + 1));
            long long mine = 0, reqs = 0, bytes = 0, own0 = thread_cpu_ns();
            for (long step = i; !stop; step++) {
                bool multi;
                std::string cmd = request(k, rng, articles, step, &multi);
                size_t before = c.got;
                long n = c.ask(cmd, multi);
                if (n < 0) break;
                mine += xover ? n - 1 : 1;
                reqs++;
                bytes += static_cast<long long>(c.got - before);
            }
            long long own = thread_cpu_ns() - own0;
            for (long long b = busiest_ns; own > b && !busiest_ns.compare_exchange_weak(b, own);) {}
            total += mine;
            nreq += reqs;
            nbytes += bytes;
        });
    }
    while (ready < readers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double cpu0 = cpu_sum(watch), cpu20 = cpu_sum(watch2), cpu30 = cpu_sum(watch3), self0 = self_cpu();
    auto t = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &th : threads) th.join();
    Figure f;
    f.secs = since(t);
    f.cpu = cpu_sum(watch) - cpu0;
    f.cpu2 = cpu_sum(watch2) - cpu20;
    f.cpu3 = cpu_sum(watch3) - cpu30;
    f.busiest = static_cast<double>(busiest_ns) / 1e9;
    f.clients = self_cpu() - self0;
    f.rate = static_cast<double>(total) / f.secs;
    f.requests = static_cast<double>(nreq);
    f.bytes = static_cast<double>(nbytes);
    return f;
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
    double loads[3] = {0, 0, 0};
    getloadavg(loads, 3);
    start_load = loads[0];

    // READ_BENCH_ONLY=k:n measures kind k (0..4, the table's order) on n readers
    // of the default server for a long while, for a profiler to watch, then the
    // null server alike (READ_BENCH_NONULL=1: not);
    // READ_BENCH_ONLY=set:k:n does the same through the process set.
    // READ_BENCH_MIX=1 leaves out the table of single kinds.
    const char *only = getenv("READ_BENCH_ONLY");
    bool only_mix = getenv("READ_BENCH_MIX") != nullptr;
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
    r.xover_short = capture(vport, "misc.bench", "XOVER 2-" + std::to_string(kMixRange + 1) + "\r\n", true);
    r.head = capture(vport, "misc.bench", "HEAD " + std::to_string(articles / 2) + "\r\n", true);
    r.list = capture(vport, "misc.bench", "LIST ACTIVE\r\n", true);
    printf("reply sizes: GROUP %zu, ARTICLE %zu, XOVER %zu bytes (%d lines), XOVER %zu bytes (%d lines), "
           "HEAD %zu, LIST ACTIVE %zu\n",
           r.group.size(), r.article.size(), r.xover.size(), kRange, r.xover_short.size(), kMixRange,
           r.head.size(), r.list.size());

    int nport;
    int ls = netutil::listen_loopback(&nport);
    Proc null;
    null.pid = fork();
    if (null.pid == 0) null_server(ls, r);
    close(ls);

    const Kind kinds[] = {Kind::ArticleNum, Kind::ArticleMid, Kind::Xover, Kind::Group, Kind::Mix};
    if (only) {
        bool set = strncmp(only, "set:", 4) == 0;
        const char *spec = set ? only + 4 : only;
        int k = atoi(spec), n = strchr(spec, ':') ? atoi(strchr(spec, ':') + 1) : 32;
        if (set) {
            stop(vopal);
            if (!start_set(vopal, 9)) {
                fprintf(stderr, "read_bench: the process set did not start (%s/log)\n", vopal.dir.c_str());
                return 1;
            }
        }
        std::vector<pid_t> servers = set ? bench::children_of(vopal.proc.pid) : std::vector<pid_t>{vopal.proc.pid};
        Figure f = measure(vport, kinds[k % 5], n, seconds, articles, servers);
        // The null server beside it, unless a profiler wants the one figure alone.
        Figure nf = getenv("READ_BENCH_NONULL") ? Figure{} : measure(nport, kinds[k % 5], n, seconds, articles, {null.pid});
        printf("%-22s %8d %14.0f/s, null server %.0f/s: %.1f%%; server CPU %.1f us per request, null "
               "server %.1f\n",
               name_of(kinds[k % 5]), n, f.rate, nf.rate, nf.rate > 0 ? 100 * f.rate / nf.rate : 0,
               f.requests > 0 ? 1e6 * f.cpu / f.requests : 0, nf.requests > 0 ? 1e6 * nf.cpu / nf.requests : 0);
        stop(vopal);
        run("rm -rf '" + vopal.dir + "'");
        return 0;
    }

    // us/req: server CPU per request, the settings shipped, DONT_SLEEP and the null server's
    printf("%-22s %8s %14s %14s %7s %14s %7s %9s %9s %9s\n", "what", "readers", "vopal/s", "null/s", "ratio",
           "DONT_SLEEP/s", "ratio", "us/req", "us/req", "null");
    // readers: summed ratios of the goal's mix, default settings and DONT_SLEEP, and their count
    struct Mix {
        double deflt = 0, nosleep = 0;
        int n = 0;
    };
    std::map<int, Mix> mix;
    std::map<int, Figure> single_mix, single_mix_ns;
    for (int readers : {1, 8, 32}) {
        for (Kind k : kinds) {
            if (only_mix && k != Kind::Mix) continue;
            Figure v = measure(vport, k, readers, seconds, articles, {vopal.proc.pid});
            Figure ns = measure(nosleep.port, k, readers, seconds, articles, {nosleep.proc.pid});
            Figure n = measure(nport, k, readers, seconds, articles, {null.pid});
            double rv = n.rate > 0 ? v.rate / n.rate : 0, rns = n.rate > 0 ? ns.rate / n.rate : 0;
            double nus = n.requests > 0 ? 1e6 * n.cpu / n.requests : 0;
            printf("%-22s %8d %14.0f %14.0f %6.1f%% %14.0f %6.1f%% %9.1f %9.1f %9.1f\n", name_of(k), readers,
                   v.rate, n.rate, 100 * rv, ns.rate, 100 * rns, v.requests > 0 ? 1e6 * v.cpu / v.requests : 0,
                   ns.requests > 0 ? 1e6 * ns.cpu / ns.requests : 0, nus);
            if (k == Kind::Mix) {
                single_mix[readers] = v;
                single_mix_ns[readers] = ns;
                printf("reader mix, %d readers: %.1f%% of the null server with the settings shipped, "
                       "%.1f%% with DONT_SLEEP (goal at 1 and 8: 70%%); server CPU %.1f / %.1f us per "
                       "request (goal: at most 35), the null server's %.1f\n",
                       readers, 100 * rv, 100 * rns, v.requests > 0 ? 1e6 * v.cpu / v.requests : 0,
                       ns.requests > 0 ? 1e6 * ns.cpu / ns.requests : 0, nus);
            } else if (k != Kind::ArticleNum && n.rate > 0) {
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
    if (!only_mix) long_answer_latency(vport);

    int relay_threads = static_cast<int>(std::clamp(sysconf(_SC_NPROCESSORS_ONLN), 1L, 32L));

    // The process set on the same spools: 8 reading processes beside the master.
    constexpr int kSetProcs = 9;
    for (Vopal *v : {&vopal, &nosleep}) {
        const char *label = v == &vopal ? "settings shipped" : "DONT_SLEEP";
        const Figure &one = v == &vopal ? single_mix[32] : single_mix_ns[32];
        stop(*v);
        if (!start_set(*v, kSetProcs)) {
            fprintf(stderr, "read_bench: the process set did not start (%s/log)\n", v->dir.c_str());
            continue;
        }
        std::vector<pid_t> servers = bench::children_of(v->proc.pid), relay = {v->proc.pid}, master;
        for (pid_t p : servers)
            if (is_master_proc(p)) master.push_back(p);
        std::erase_if(servers, is_master_proc);
        // The reference first: the null relay before the same reading processes.
        std::vector<int> slave_ports;
        for (int i = 1; i < kSetProcs; i++) slave_ports.push_back(v->set_base + i);
        int rport;
        Proc null_relay;
        null_relay.pid = start_null_relay(slave_ports, relay_threads, &rport);
        long nsw0 = switches_of(null_relay.pid);
        Figure nr = measure(rport, Kind::Mix, 32, seconds, articles, {}, {null_relay.pid});
        long nsw = switches_of(null_relay.pid) - nsw0;
        Figure nr_bulk = measure(rport, Kind::Xover, 8, seconds, articles, {}, {null_relay.pid});
        double nr_us = nr.requests > 0 ? 1e6 * nr.cpu2 / nr.requests : 0;
        printf("process set, %s, through the null relay (%d threads): reader mix, 32 readers: %.0f/s, "
               "the relay's CPU %.1f us per request (%.2f context switches per request), %.2f GB/s per "
               "core; XOVER of %d lines, 8 readers: %.1f MB/s, %.2f GB/s per core of its CPU\n",
               label, relay_threads, nr.rate, nr_us,
               nr.requests > 0 ? static_cast<double>(nsw) / nr.requests : 0,
               nr.cpu2 > 0 ? nr.bytes / nr.cpu2 / 1e9 : 0, kRange, nr_bulk.bytes / nr_bulk.secs / 1e6,
               nr_bulk.cpu2 > 0 ? nr_bulk.bytes / nr_bulk.cpu2 / 1e9 : 0);
        kill(null_relay.pid, SIGKILL);
        waitpid(null_relay.pid, nullptr, 0);
        null_relay.pid = -1;
        // No relay at all: what the reading processes serve on their own,
        // the bound of anything the relay could still save.
        spread_ports = slave_ports;
        Figure direct = measure(v->port, Kind::Mix, 32, seconds, articles, servers, {}, master);
        spread_ports.clear();
        printf("process set, %s, readers straight to the reading processes' own ports (no relay): "
               "reader mix, 32 readers: %.0f/s, %.1f times one process; server CPU %.1f us per "
               "request, clients %.1f us\n",
               label, direct.rate, one.rate > 0 ? direct.rate / one.rate : 0,
               direct.requests > 0 ? 1e6 * (direct.cpu + direct.cpu3) / direct.requests : 0,
               direct.requests > 0 ? 1e6 * direct.clients / direct.requests : 0);
        long sw0 = switches_of(v->proc.pid);
        Figure set = measure(v->port, Kind::Mix, 32, seconds, articles, servers, relay, master);
        long sw = switches_of(v->proc.pid) - sw0;
        set.cpu += set.cpu3;  // the servers: the reading processes and the master
        double per = set.requests > 0 ? 1e6 / set.requests : 0;  // CPU seconds to us per request
        double us = (set.cpu + set.cpu2 + set.clients) * per;
        printf("process set, %d reading processes, reader mix, 32 readers, %s: %.0f/s, one process "
               "%.0f/s: %.1f times (goal 6); server CPU %.1f us per request; relay (%d threads) CPU "
               "%.0f%% of a core, %.1f us per request, for %.1f MB/s: %.2f GB/s per core of its CPU\n",
               kSetProcs - 1, label, set.rate, one.rate, one.rate > 0 ? set.rate / one.rate : 0,
               set.cpu * per, threads_of(v->proc.pid) - 1, 100 * set.cpu2 / set.secs, set.cpu2 * per,
               set.bytes / set.secs / 1e6, set.cpu2 > 0 ? set.bytes / set.cpu2 / 1e9 : 0);
        // What 6 times one process's figure takes at these costs, beside what the machine has.
        printf("process set, %s: servers, relay and clients %.1f us of CPU per request: 6 times one "
               "process's figure needs %.1f cores; this machine has %ld, its load was %.1f when this "
               "benchmark began\n",
               label, us, us * 6 * one.rate / 1e6, sysconf(_SC_NPROCESSORS_ONLN), start_load);
        // Where that CPU goes, and whether the clients measure themselves: a
        // client thread near a whole core is waiting on its own work.
        printf("process set, %s, CPU per request: reading processes %.1f us, master %.1f us, relay "
               "%.1f us (%.2f context switches of its threads per request), clients %.1f us; the "
               "busiest of the 32 client threads used %.0f%% of a core; the null relay's CPU %.1f us "
               "per request\n",
               label, (set.cpu - set.cpu3) * per, set.cpu3 * per, set.cpu2 * per,
               set.requests > 0 ? static_cast<double>(sw) / set.requests : 0, set.clients * per,
               100 * set.busiest / set.secs, nr_us);
        // Long answers: what the relay moves when the data is bulk.
        Figure bulk = measure(v->port, Kind::Xover, 8, seconds, articles, {}, relay);
        printf("process set, XOVER of %d lines, 8 readers, %s: %.1f MB/s through the relay at %.0f%% of "
               "a core: %.2f GB/s per core of its CPU (goal 1)\n",
               kRange, label, bulk.bytes / bulk.secs / 1e6, 100 * bulk.cpu2 / bulk.secs,
               bulk.cpu2 > 0 ? bulk.bytes / bulk.cpu2 / 1e9 : 0);
        stop(*v);
    }
    for (Vopal *v : {&vopal, &nosleep})
        if (!v->dir.empty()) run("rm -rf '" + v->dir + "'");
    return 0;
}
