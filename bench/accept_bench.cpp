// accept_bench.cpp: how the server takes a burst of new connections. Models
// N clients (1000 by default) that connect all at once and each wait for
// the greeting, against the built server and against a null server written
// here (a listening socket with the system's largest backlog, accepting
// until its queue is empty and writing a fixed greeting), the reference of
// this machine. Then the same N clients one after another, each connecting
// when the one before has its greeting. Printed per figure: clients
// greeted, seconds until the last greeting, greetings per second, and the
// ratio to the null server. Last, the same through a process set: the front
// end vmulti accepts every client and relays it to the one slave behind it,
// which greets it.
// What moves the figures: the listen backlog and the accept loop (all
// clients beyond a full accept queue are lost), the work of each accept
// (access rules, usage limits, the log at LOGLVL info and above); NODNS is
// on, so no name look-ups are timed. The goal: every client of the burst
// greeted within one second.
//
//   accept_bench [clients]
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_server.h"
#include "tests/net_util.h"

namespace {

constexpr int kWaitMs = 20000;  // a client not greeted by then counts as lost

// The reference: accepts and greets until killed.
pid_t null_server(int *port) {
    int ls = netutil::listen_loopback(port, SOCK_NONBLOCK);
    listen(ls, 65535);  // the kernel caps the backlog at its largest
    pid_t pid = fork();
    if (pid != 0) {
        close(ls);
        return pid;
    }
    static const char kGreet[] = "200 null.example ready\r\n";
    std::vector<int> kept;
    for (;;) {
        pollfd p{ls, POLLIN, 0};
        poll(&p, 1, 1000);
        for (int c; (c = accept4(ls, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
            if (write(c, kGreet, sizeof kGreet - 1) < 0) close(c);
            else kept.push_back(c);
        }
    }
}

// N clients one after another, each kept open; the greetings counted.
int greet_in_turn(int port, int n, double *seconds) {
    std::vector<int> fds;
    auto t0 = std::chrono::steady_clock::now();
    int greeted = 0;
    for (int i = 0; i < n; i++) {
        int c = netutil::connect_to(port);
        if (c < 0) break;
        fds.push_back(c);
        if (netutil::read_line(c, kWaitMs).rfind("200 ", 0) == 0) greeted++;
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (int c : fds) close(c);
    return greeted;
}

void print(const char *what, int n, int greeted, double seconds, double ref) {
    double rate = seconds > 0 ? greeted / seconds : 0;
    printf("%-34s %5d clients %5d greeted %8.3f s %9.0f /s", what, n, greeted, seconds, rate);
    if (ref > 0) printf("  %6.2f x null", rate / ref);
    printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
    int n = argc > 1 ? atoi(argv[1]) : 1000;
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < static_cast<rlim_t>(n) + 100) {
        fprintf(stderr, "accept_bench: open-files limit %lu is too low for %d clients\n",
                static_cast<unsigned long>(rl.rlim_cur), n);
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);

    int null_port = 0;
    pid_t null_pid = null_server(&null_port);
    double s_null = 0, s_null_turn = 0;
    int g_null = netutil::greet_burst(null_port, n, "200 ", kWaitMs, &s_null);
    int t_null = greet_in_turn(null_port, n, &s_null_turn);
    kill(null_pid, SIGKILL);
    waitpid(null_pid, nullptr, 0);

    bench::Server server;
    if (!server.start("LOGLVL error\n")) {
        fprintf(stderr, "accept_bench: the server did not start\n");
        return 1;
    }
    usleep(200000);  // past the start-up's last steps
    double s_burst = 0, s_turn = 0;
    int g_burst = netutil::greet_burst(server.port, n, "200 ", kWaitMs, &s_burst);
    usleep(500000);  // the server closes the burst's channels
    int g_turn = greet_in_turn(server.port, n, &s_turn);

    server.stop();

    bench::Server set;
    double s_set = 0, s_set_turn = 0;
    int g_set = -1, g_set_turn = -1;
    if (set.start("LOGLVL error\n", 2)) {
        usleep(200000);
        g_set = netutil::greet_burst(set.port, n, "200 ", kWaitMs, &s_set);
        usleep(500000);
        g_set_turn = greet_in_turn(set.port, n, &s_set_turn);
    } else {
        fprintf(stderr, "accept_bench: the process set did not start\n");
    }

    double r_null = s_null > 0 ? g_null / s_null : 0;
    double r_null_turn = s_null_turn > 0 ? t_null / s_null_turn : 0;
    print("null server, all at once", n, g_null, s_null, 0);
    print("vopal, all at once", n, g_burst, s_burst, r_null);
    print("null server, one after another", n, t_null, s_null_turn, 0);
    print("vopal, one after another", n, g_turn, s_turn, r_null_turn);
    if (g_set >= 0) {
        print("vmulti and a slave, all at once", n, g_set, s_set, r_null);
        print("vmulti and a slave, one after another", n, g_set_turn, s_set_turn, r_null_turn);
    }
    return g_burst == n && g_set == n ? 0 : 2;
}
