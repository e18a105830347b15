// post_bench: readers posting through the whole server path (POST, 340, the
// article's lines, the posting checks, the header rewrite, the acceptance
// pipeline and the store, 240), as posts per second on 1 and on 8
// connections, and the time from a post's 240 until another connection can
// read it by message-id (STAT answered 223).
// Models: readers posting articles of about 1 KB to one group, one post at a
// time per connection, as news readers do. The reference is a minimal poll()
// peer in this program that answers POST with 340, reads to the final dot,
// answers 240, and answers STAT with 223: the ratio shows what posting costs
// beyond the round trips themselves.
// Figures move with LOGLVL and LOG_NNTP (both turned down here), POST_LOG,
// POST_REC and POST_SPAWN (off), the spool's disk, and the machine's load.
// SPAM_ALLOWHOSTS covers 127.0.0.1 so that the posting delay stays out.
// Run by hand: build/rel/bench/post_bench [seconds per measurement]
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"

namespace {
constexpr int kLatencyPosts = 200;  // posts timed for the post-to-readable figure

using Clock = std::chrono::steady_clock;

// One blocking client connection with a line reader.
struct Conn {
    int fd = -1;
    std::string pending;
    bool open(int port) {
        fd = bench::dial(port);
        return fd >= 0 && !line().empty();  // the greeting
    }
    ~Conn() {
        if (fd >= 0) close(fd);
    }
    void send(const std::string &s) const {
        for (size_t off = 0; off < s.size();) {
            ssize_t n = write(fd, s.data() + off, s.size() - off);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    std::string line() {
        for (;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string l = pending.substr(0, nl + 1);
                pending.erase(0, nl + 1);
                return l;
            }
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return "";
            pending.append(buf, static_cast<size_t>(n));
        }
    }
};

std::string article(const std::string &mid) {
    std::string a = "From: Bench <bench@example.org>\r\nNewsgroups: bench.test\r\n"
                    "Subject: a benchmark post\r\nMessage-ID: " + mid + "\r\n\r\n";
    for (int i = 0; i < 16; i++)
        a += "This is a line of a benchmark article, about sixty characters.\r\n";
    return a + ".\r\n";
}

// One post; true when it was answered 240.
bool post_one(Conn &c, const std::string &mid) {
    c.send("POST\r\n");
    if (c.line().rfind("340", 0) != 0) return false;
    c.send(article(mid));
    return c.line().rfind("240", 0) == 0;
}

std::atomic<long long> seq{0};
std::string next_mid(const char *tag) {
    return "<" + std::string(tag) + std::to_string(seq++) + "." + std::to_string(getpid()) +
           "@bench.example>";
}

// Posts on n connections for the given time; posts answered 240 per second.
double measure_posts(int port, int n, double seconds, const char *tag) {
    std::atomic<long long> done{0};
    std::atomic<bool> failed{false};
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
        threads.emplace_back([&] {
            Conn c;
            if (!c.open(port)) {
                failed = true;
                return;
            }
            while (Clock::now() < end) {
                if (!post_one(c, next_mid(tag))) {
                    failed = true;
                    return;
                }
                done++;
            }
        });
    for (std::thread &t : threads) t.join();
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) fprintf(stderr, "post_bench: a post was refused on port %d\n", port);
    return done / took;
}

// Posts on one connection and asks for each post on another as soon as its
// 240 arrives; mean and largest milliseconds until STAT answers 223.
void measure_latency(int port, const char *tag, double *mean, double *worst) {
    Conn poster, reader;
    *mean = *worst = 0;
    if (!poster.open(port) || !reader.open(port)) return;
    double sum = 0;
    int n = 0;
    for (int i = 0; i < kLatencyPosts; i++) {
        std::string mid = next_mid(tag);
        if (!post_one(poster, mid)) break;
        auto t0 = Clock::now();
        reader.send("STAT " + mid + "\r\n");
        if (reader.line().rfind("223", 0) != 0) {
            fprintf(stderr, "post_bench: %s not readable at once\n", mid.c_str());
            break;
        }
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        sum += ms;
        *worst = std::max(*worst, ms);
        n++;
    }
    *mean = n ? sum / n : 0;
}

// The reference peer: POST gets 340, the article is read to its dot and
// answered 240, STAT gets 223, anything else 500.
void reference_server(int ls, std::atomic<int> *stop) {
    struct Peer {
        int fd;
        bool in_article;
        std::string buf;
    };
    std::vector<pollfd> fds{{ls, POLLIN, 0}};
    std::vector<Peer> peers{{ls, false, ""}};
    while (!*stop) {
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            int c = accept(ls, nullptr, nullptr);
            if (c >= 0) {
                int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                write(c, "200 reference\r\n", 15);
                fds.push_back({c, POLLIN, 0});
                peers.push_back({c, false, ""});
            }
        }
        for (size_t i = 1; i < fds.size(); i++) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[16384];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
                peers.erase(peers.begin() + static_cast<long>(i--));
                continue;
            }
            Peer &p = peers[i];
            p.buf.append(buf, static_cast<size_t>(n));
            std::string out;
            for (size_t nl; (nl = p.buf.find('\n')) != std::string::npos;) {
                std::string l = p.buf.substr(0, nl + 1);
                p.buf.erase(0, nl + 1);
                if (p.in_article) {
                    if (l == ".\r\n") {
                        p.in_article = false;
                        out += "240 article posted ok\r\n";
                    }
                } else if (l.rfind("POST", 0) == 0) {
                    p.in_article = true;
                    out += "340 Ok\r\n";
                } else if (l.rfind("STAT", 0) == 0) {
                    out += "223 0 " + l.substr(5, l.size() - 7) + "\r\n";
                } else {
                    out += "500 what?\r\n";
                }
            }
            write(p.fd, out.data(), out.size());
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    if (seconds <= 0) seconds = 3.0;
    bench::Server v;
    v.work.emplace_back("active.dat", "VOPAL V4.0\nbench.test 0 1 y c 0 0 0 0 0 0 1 0 0\n");
    if (!v.start("LOGLVL error\nLOG_NNTP false\nSPAM_ALLOWHOSTS 127.0.0.1\n")) {
        fprintf(stderr, "post_bench: the server did not start\n");
        return 1;
    }
    int rport = 0;
    int ls = bench::listen_any(&rport);
    std::atomic<int> stop{0};
    std::thread ref(reference_server, ls, &stop);
    printf("%-26s %6s %8s %12s %12s %6s\n", "what", "conns", "seconds", "posts/s", "ref posts/s",
           "ratio");
    for (int n : {1, 8}) {
        double got = measure_posts(v.port, n, seconds, "p");
        double want = measure_posts(rport, n, seconds, "r");
        printf("%-26s %6d %8.1f %12.0f %12.0f %6.2f\n", "POST, ~1 KB articles", n, seconds, got,
               want, want > 0 ? got / want : 0.0);
    }
    double mean = 0, worst = 0, rmean = 0, rworst = 0;
    measure_latency(v.port, "l", &mean, &worst);
    measure_latency(rport, "m", &rmean, &rworst);
    printf("%-26s %6d %8s %9.3f ms %9.3f ms %6.2f  (largest %.3f ms, ref %.3f ms)\n",
           "240 to readable (STAT)", kLatencyPosts, "-", mean, rmean, rmean > 0 ? mean / rmean : 0.0,
           worst, rworst);
    stop = 1;
    ref.join();
    close(ls);
    return 0;
}
