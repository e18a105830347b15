// cmd_bench: commands per second through the whole server path (socket read,
// line split, dispatch, reply, queue) for the cheap command DATE, pipelined
// 100 deep, on 1 and on 50 connections. The reference is a minimal poll()
// server in this program answering every line with a fixed DATE reply over
// the same loopback: the ratio shows what the server's layers cost.
// Figures move with LOGLVL (info logs every command through LOG_NNTP; the
// benchmark turns LOG_NNTP off) and with the machine's load.
// Run by hand: build/rel/bench/cmd_bench [seconds per measurement]
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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
constexpr int kDepth = 100;  // commands in flight per connection (a tuning choice)

using Clock = std::chrono::steady_clock;

using bench::dial;
using bench::listen_any;

// The reference: one poll() loop, a fixed reply per line.
void reference_server(int ls, std::atomic<int> *stop) {
    std::vector<pollfd> fds{{ls, POLLIN, 0}};
    const char *greeting = "200 reference\r\n";
    const char *reply = "111 20240101000000\r\n";
    while (!*stop) {
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            int c = accept(ls, nullptr, nullptr);
            if (c >= 0) {
                write(c, greeting, strlen(greeting));
                fds.push_back({c, POLLIN, 0});
            }
        }
        for (size_t i = 1; i < fds.size(); i++) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[16384];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i--));
                continue;
            }
            std::string out;
            for (ssize_t k = 0; k < n; k++)
                if (buf[k] == '\n') out += reply;
            write(fds[i].fd, out.data(), out.size());
        }
    }
}

// Keeps kDepth DATE commands in flight on each connection for the given
// time; returns the replies received per second.
double measure(int port, int nconn, double seconds) {
    std::vector<int> socks;
    for (int i = 0; i < nconn; i++) {
        int s = dial(port);
        if (s < 0) return 0;
        char buf[512];
        if (read(s, buf, sizeof buf) <= 0) return 0;  // the greeting
        socks.push_back(s);
    }
    std::string burst;
    for (int i = 0; i < kDepth; i++) burst += "DATE\r\n";
    std::vector<int> owed(nconn, 0);
    std::vector<pollfd> fds;
    for (int s : socks) fds.push_back({s, POLLIN, 0});
    long long replies = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    for (int i = 0; i < nconn; i++) {
        write(socks[i], burst.data(), burst.size());
        owed[i] = kDepth;
    }
    while (Clock::now() < end) {
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (int i = 0; i < nconn; i++) {
            if (!(fds[i].revents & POLLIN)) continue;
            char buf[65536];
            ssize_t n = read(socks[i], buf, sizeof buf);
            if (n <= 0) return 0;
            int got = 0;
            for (ssize_t k = 0; k < n; k++)
                if (buf[k] == '\n') got++;
            replies += got;
            owed[i] -= got;
            if (owed[i] <= kDepth / 2) {  // top the window up
                std::string more;
                for (int k = owed[i]; k < kDepth; k++) more += "DATE\r\n";
                write(socks[i], more.data(), more.size());
                owed[i] = kDepth;
            }
        }
    }
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    for (int s : socks) close(s);
    return replies / took;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    double seconds = argc > 1 ? atof(argv[1]) : 2.0;
    if (seconds <= 0) seconds = 2.0;
    bench::Server v;
    if (!v.start("LOGLVL error\nLOG_NNTP false\n")) {
        fprintf(stderr, "cmd_bench: the server did not start\n");
        return 1;
    }
    int rport = 0;
    int ls = listen_any(&rport);
    std::atomic<int> stop{0};
    std::thread ref(reference_server, ls, &stop);
    printf("%-28s %6s %8s %12s %12s %6s\n", "what", "conns", "seconds", "cmds/s", "ref cmds/s",
           "ratio");
    for (int n : {1, 50}) {
        double got = measure(v.port, n, seconds);
        double want = measure(rport, n, seconds);
        printf("%-28s %6d %8.1f %12.0f %12.0f %6.2f\n", "pipelined DATE", n, seconds, got, want,
               want > 0 ? got / want : 0.0);
    }
    stop = 1;
    ref.join();
    close(ls);
    return 0;
}
