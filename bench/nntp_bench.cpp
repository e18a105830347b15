// nntp_bench.cpp: what the network layer costs. Models readers talking to the
// main loop: request/response round trips of a small echo-style command on one
// connection and on 100 at once, and the bytes per second of one long answer
// produced in steps. The same client runs against the test server program
// (the network layer with a minimal connection layer) and against a minimal
// poll() server written here, the physical reference on this machine; each
// figure is printed next to the reference's and their ratio.
// Settings that move the figures: DONT_SLEEP (the loop's 5 ms sleep on every
// tenth pass), OUT_SIZE (chunk size of long answers). Both server variants are
// measured, with and without DONT_SLEEP.
//
//   nntp_bench [round-trips] [answer-megabytes]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/net_util.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int listen_any(int *port) { return netutil::listen_loopback(port, 0); }

// ---- The reference: a minimal poll() server of the same commands -------------

struct RefConn {
    // Set to -1 once the peer is gone; ref_server drops such entries at the end of the pass.
    int fd;
    std::string in, out;
    // Bytes of a long answer still to be produced; while it is above 0, ref_lines takes no further
    // command from this connection.
    long long big_left = 0;
};

// Tops up the output to about 64 KB in whole lines of 80 bytes, so a long answer never sits in
// memory at full size. The count may end below zero, which also means finished: BIG 100 gives two
// lines, 100 to 20 to -60, and then the closing dot line.
void ref_fill_big(RefConn &c) {
    static const std::string line = std::string(78, 'x') + "\r\n";
    while (c.big_left > 0 && c.out.size() < 65536) {
        c.out += line;
        c.big_left -= (long long)line.size();
        if (c.big_left <= 0) c.out += ".\r\n";
    }
}

void ref_lines(RefConn &c) {
    size_t lf;
    // Commands that arrive during a long answer stay in the input buffer, so their replies cannot
    // land in the middle of it.
    while (c.big_left <= 0 && (lf = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, lf);
        c.in.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("ECHO ", 0) == 0) {
            c.out += "200 " + line.substr(5) + "\r\n";
        } else if (line.rfind("BIG ", 0) == 0) {
            c.big_left = atoll(line.c_str() + 4);
            c.out += "222 follows\r\n";
        }
    }
}

// One pass polls, accepts, then reads, answers and sends for each connection. fds[0] is the
// listening socket and fds[i + 1] belongs to conns[i]; this pairing must hold until the pass is
// over.
[[noreturn]] void ref_server(int ls) {
    std::vector<RefConn> conns;
    std::vector<pollfd> fds;
    char buf[65536];
    for (;;) {
        fds.assign(1, pollfd{ls, POLLIN, 0});
        for (RefConn &c : conns) {
            // A client that does not read its answers is not read from either once 64 KB wait for
            // it, which bounds the output buffer.
            short ev = c.out.size() < 65536 ? POLLIN : 0;
            if (!c.out.empty()) ev |= POLLOUT;
            fds.push_back({c.fd, ev, 0});
        }
        poll(fds.data(), fds.size(), 1000);
        if (fds[0].revents & POLLIN) {
            int s = accept4(ls, nullptr, nullptr, SOCK_NONBLOCK);
            if (s >= 0) conns.push_back({s, "", "", 0});
        }
        // The bound comes from fds, not conns: a connection accepted just above has no poll entry
        // until the next pass.
        for (size_t i = 0; i + 1 < fds.size(); i++) {
            RefConn &c = conns[i];
            if (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t r = read(c.fd, buf, sizeof buf);
                if (r <= 0) {
                    close(c.fd);
                    // Only marked here, since erasing now would shift the later connections away
                    // from their poll entries.
                    c.fd = -1;
                    continue;
                }
                c.in.append(buf, (size_t)r);
            }
            ref_lines(c);
            if (!c.out.empty()) {
                // Tried without waiting for POLLOUT, which saves a pass for short replies. The
                // socket does not block, and what it does not take stays in the buffer for the
                // next pass.
                ssize_t w = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                if (w > 0) c.out.erase(0, (size_t)w);
            }
            ref_fill_big(c);
        }
        std::erase_if(conns, [](const RefConn &c) { return c.fd < 0; });
    }
}

// ---- Servers under test --------------------------------------------------------

struct Server {
    // Stays -1 without a child; the destructor tests for above 0 because kill with 0 or -1 would
    // signal a whole group of processes.
    pid_t pid = -1;
    int port = 0;
    std::string dir;
    ~Server() {
        if (pid > 0) {
            // The child is killed and reaped before its directory is removed, so it cannot write
            // there during the removal.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) system(("rm -rf " + dir).c_str());
    }
};

void start_reference(Server &s) {
    int ls = listen_any(&s.port);
    s.pid = fork();
    // The socket exists before the fork, so the parent knows the port at once. The child never
    // comes back from this call; the parent closes its own copy below.
    if (s.pid == 0) ref_server(ls);
    close(ls);
}

void start_netprog(Server &s, bool dont_sleep) {
    char tmpl[] = "/tmp/vopal-bench-XXXXXX";
    s.dir = mkdtemp(tmpl);
    std::string conf = s.dir + "/vopal.conf";
    FILE *f = fopen(conf.c_str(), "w");
    fprintf(f, "MYNAME bench.example\nLOGDIR %s\nWORKAREA %s\nNODNS true\nLOGLVL error\n%s",
            s.dir.c_str(), s.dir.c_str(), dont_sleep ? "DONT_SLEEP true\n" : "");
    // Closed before the fork, so the settings are in the file when the new program reads it.
    fclose(f);
    int ls = listen_any(&s.port);
    s.pid = fork();
    if (s.pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        // The program inherits the listening socket and gets its descriptor number as text after
        // -p.
        std::string fd = std::to_string(ls);
        execl(VOPAL_NETPROG, "netprog", "-config", conf.c_str(), "-p", fd.c_str(), (char *)nullptr);
        // Reached only if execl fails; _exit leaves without flushing the child's copy of the
        // parent's buffered output, which would otherwise be printed twice.
        _exit(127);
    }
    close(ls);
}

// ---- The client --------------------------------------------------------------

int dial(int port) {
    // Up to 200 tries 10 ms apart, so about two seconds for a server to come up.
    for (int i = 0; i < 200; i++) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        if (connect(c, (sockaddr *)&a, sizeof a) == 0) {
            int on = 1;
            // Without this the small requests could be held back to be merged, and the round trips
            // would measure that delay.
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return c;
        }
        close(c);
        usleep(10000);
    }
    fprintf(stderr, "nntp_bench: cannot connect to port %d\n", port);
    exit(1);
}

// Reads until n line feeds have arrived; false on end of file.
bool read_lines(int fd, int n) {
    char buf[4096];
    while (n > 0) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) return false;
        // Bytes behind the last awaited line feed in the same read are dropped, so a caller must
        // not have further answers under way.
        for (ssize_t i = 0; i < r; i++) n -= buf[i] == '\n';
    }
    return true;
}

// A client that has taken the greeting, if the server sends one.
int client(int port, bool greeting) {
    int c = dial(port);
    // Left unread, the greeting would be counted as the answer to the first request.
    if (greeting) read_lines(c, 1);
    return c;
}

// Strictly one request at a time, so the figure is the inverse of the latency. Connecting and the
// greeting are outside the timed part.
double round_trips_one(int port, bool greeting, int n) {
    int c = client(port, greeting);
    const char req[] = "ECHO ping\r\n";
    auto t = Clock::now();
    for (int i = 0; i < n; i++) {
        send(c, req, sizeof req - 1, MSG_NOSIGNAL);
        if (!read_lines(c, 1)) break;
    }
    double s = since(t);
    close(c);
    return n / s;
}

// Keeps one request in flight per connection: each line feed that comes back counts as one round
// trip and sends the next request on the same connection, until n have been sent.
double round_trips_many(int port, bool greeting, int conns, int n) {
    std::vector<int> fds;
    for (int i = 0; i < conns; i++) fds.push_back(client(port, greeting));
    const char req[] = "ECHO ping\r\n";
    std::vector<pollfd> pf;
    for (int fd : fds) pf.push_back({fd, POLLIN, 0});
    auto t = Clock::now();
    int done = 0, sent = 0;
    for (int fd : fds) {
        send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
        sent++;
    }
    char buf[4096];
    while (done < n) {
        if (poll(pf.data(), pf.size(), 5000) <= 0) break;
        for (pollfd &p : pf) {
            if (!(p.revents & POLLIN)) continue;
            ssize_t r = read(p.fd, buf, sizeof buf);
            // A lost connection makes the whole figure 0, while a poll timeout ends the loop with
            // the rate of what was answered until then.
            if (r <= 0) return 0;
            for (ssize_t i = 0; i < r; i++) {
                if (buf[i] != '\n') continue;
                done++;
                if (sent < n) {
                    send(p.fd, req, sizeof req - 1, MSG_NOSIGNAL);
                    sent++;
                }
            }
        }
    }
    double s = since(t);
    for (int fd : fds) close(fd);
    return done / s;
}

double long_answer(int port, bool greeting, long long bytes) {
    int c = client(port, greeting);
    std::string req = "BIG " + std::to_string(bytes) + "\r\n";
    send(c, req.data(), req.size(), MSG_NOSIGNAL);
    static char buf[1 << 20];
    long long got = 0;
    char tail[5] = {};
    auto t = Clock::now();
    for (;;) {
        ssize_t r = read(c, buf, sizeof buf);
        if (r <= 0) break;
        got += r;
        if (r >= 5) memcpy(tail, buf + r - 5, 5);
        // The count covers the status line and the closing dot too, so it ends above the size
        // asked for: 200000000 from the reference gives 2500000 lines plus 13 and 3 bytes,
        // 200000016 in all.
        if (memcmp(tail, "\r\n.\r\n", 5) == 0 && got >= bytes) break;
    }
    double s = since(t);
    close(c);
    return got / s;
}

struct Figures {
    double one, many, bytes;
};

// The braces fix the order, so the three measurements run one after another. By default 20000
// round trips go over one connection and 100000 over the hundred, about 1000 each.
Figures measure(int port, bool greeting, int n, long long bytes) {
    return {round_trips_one(port, greeting, n), round_trips_many(port, greeting, 100, n * 5),
            long_answer(port, greeting, bytes)};
}

// The figures in brackets are ratios to the reference: above 1 is faster than it, and its own row
// shows 1.00. MB means 1000000 bytes.
void report(const char *name, const Figures &f, const Figures &ref) {
    printf("%-28s 1 conn %9.0f rt/s (%.2f)   100 conns %9.0f rt/s (%.2f)   long answer %7.1f MB/s (%.2f)\n",
           name, f.one, f.one / ref.one, f.many, f.many / ref.many, f.bytes / 1e6, f.bytes / ref.bytes);
}

}  // namespace

int main(int argc, char **argv) {
    int n = argc > 1 ? atoi(argv[1]) : 20000;
    long long bytes = (argc > 2 ? atoll(argv[2]) : 200) * 1000000LL;
    // Set before any fork, so the children inherit it, and it stays in force across execl.
    signal(SIGPIPE, SIG_IGN);
    printf("nntp_bench: %d round trips on 1 connection, %d on 100, one answer of %lld bytes\n", n,
           n * 5, bytes);
    Figures ref;
    {
        // The block ends the reference server before the others start, so it takes no processor
        // time from them.
        Server s;
        start_reference(s);
        ref = measure(s.port, false, n, bytes);
    }
    report("reference poll() loop", ref, ref);
    for (bool dont_sleep : {false, true}) {
        Server s;
        start_netprog(s, dont_sleep);
        Figures f = measure(s.port, true, n, bytes);
        report(dont_sleep ? "network layer, DONT_SLEEP" : "network layer", f, ref);
    }
    return 0;
}
