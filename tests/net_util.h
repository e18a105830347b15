// net_util.h: client-side socket helpers shared by the network tests (unit
// and end-to-end): loopback connects and reads that never wait forever.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace netutil {

// True when nothing is bound to the port on 127.0.0.1.
inline bool port_free(int port, int type = SOCK_STREAM) {
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(s, (sockaddr *)&a, sizeof a) == 0;
    close(s);
    return ok;
}

// A loopback port nothing is bound to, for a program the test starts to
// listen on. It comes from below the kernel's ephemeral range: a port from
// inside it could be handed to some client's connect elsewhere in the suite
// before the program binds it. Each process walks its own sequence (seeded by
// its pid) in steps of two, so the port after one handed out stays free for
// callers that need a pair.
inline int unused_port(int type = SOCK_STREAM) {
    int low = 32768;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d", &low) != 1) low = 32768;
        fclose(f);
    }
    const int first = 10000, span = low - first - 2;
    static std::atomic<unsigned> next{static_cast<unsigned>(getpid()) * 7919u};
    for (int tries = 0; span > 1000 && tries < 2000; tries++) {
        int port = first + static_cast<int>((next.fetch_add(2) % static_cast<unsigned>(span)) & ~1u);
        if (port_free(port, type)) return port;
    }
    // An unusual range: let the kernel choose.
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, (sockaddr *)&a, &len);
    close(s);
    return ntohs(a.sin_port);
}

// A port whose next n - 1 ports are free as well (a process set's, one per
// process); 0 when none was found.
inline int unused_ports(int n) {
    for (int i = 0; i < 50; i++) {
        int base = unused_port();
        bool ok = base + n < 65000;
        for (int k = 1; ok && k < n; k++) ok = port_free(base + k);
        if (ok) return base;
    }
    return 0;
}

// A listening socket on 127.0.0.1 and an ephemeral port, its number in *port.
// flags: SOCK_CLOEXEC, or 0 for one a child process is to inherit.
inline int listen_loopback(int *port, int flags = SOCK_CLOEXEC) {
    int s = socket(AF_INET, SOCK_STREAM | flags, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr *)&a, sizeof a);
    listen(s, 128);
    socklen_t len = sizeof a;
    getsockname(s, (sockaddr *)&a, &len);
    *port = ntohs(a.sin_port);
    return s;
}

// A listening socket on 127.0.0.1 and the given port; -1 when it is in use.
inline int listen_loopback_on(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(s, (sockaddr *)&a, sizeof a) != 0 || listen(s, 128) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The inode of the socket listening on the port of 127.0.0.1 (or of every
// address), 0 when there is none.
inline unsigned long listening_inode(int port) {
    FILE *f = fopen("/proc/net/tcp", "r");
    if (!f) return 0;
    char line[512];
    unsigned long found = 0;
    while (!found && fgets(line, sizeof line, f)) {
        unsigned addr = 0, lport = 0, state = 0;
        unsigned long inode = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (sscanf(line, " %*d: %x:%x %*x:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", &addr, &lport,
                   &state, &inode) != 4)
            continue;  // the heading
        bool ours = addr == htonl(INADDR_LOOPBACK) || addr == htonl(INADDR_ANY);
        if (static_cast<int>(lport) == port && state == 0x0A && ours) found = inode;
    }
    fclose(f);
    return found;
}

// Whether the process holds the socket listening on the loopback port: a
// connection to the port then reached it, and not another program that
// took the port before it could bind.
inline bool listens_on(pid_t pid, int port) {
    unsigned long inode = listening_inode(port);
    if (!inode || pid <= 0) return false;
    std::string want = "socket:[" + std::to_string(inode) + "]", dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    bool held = false;
    while (dirent *e = readdir(d)) {
        char link[128];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, static_cast<size_t>(n)) == want) held = true;
    }
    closedir(d);
    return held;
}

// Binds a client socket to a local address before its connect. The port is
// left to the connect: a port chosen at bind time cannot be shared with other
// destinations or reused from TIME_WAIT, and a suite that opens thousands of
// connections would run out of them.
inline int bind_source(int fd, const char *from) {
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    return bind(fd, (sockaddr *)&a, sizeof a);
}

// Connects to 127.0.0.1:port, from the given local address when one is named.
inline int connect_to(int port, const char *from = nullptr) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (from) {
        if (bind_source(c, from) != 0) {
            close(c);
            return -1;
        }
    }
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(c, (sockaddr *)&a, sizeof a) != 0) {
        close(c);
        return -1;
    }
    return c;
}

// One line (up to and with LF), "" when none came within ms.
inline std::string read_line(int fd, int ms = 5000) {
    std::string got;
    char c;
    while (got.empty() || got.back() != '\n') {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) break;
        if (read(fd, &c, 1) != 1) break;
        got += c;
    }
    return got;
}

// True when the peer closed (or reset) within ms.
inline bool at_eof(int fd, int ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    return read(fd, buf, sizeof buf) <= 0;
}

inline void send_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t r = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (r <= 0) return;
        off += (size_t)r;
    }
}

// Raises this process's open-files limit so that n more descriptors fit
// (to at most 4096 or the hard limit); false when the hard limit is below n.
inline bool allow_files(int n) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rlim_t need = static_cast<rlim_t>(n);
    if (rl.rlim_max < need) return false;
    if (rl.rlim_cur >= need) return true;
    rl.rlim_cur = rl.rlim_max < 4096 ? rl.rlim_max : 4096;
    return rl.rlim_cur >= need && setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// Opens n connections to a loopback port all at once (non-blocking connects,
// none waited for) and waits up to ms for a whole first line on each: the
// number that got one beginning with want, and in *seconds the time from
// the first connect until the last of them. The sockets are closed at the
// end. The caller's open-files limit must allow n more descriptors.
inline int greet_burst(int port, int n, const char *want, int ms, double *seconds) {
    std::vector<int> fds;
    std::vector<std::string> got(static_cast<size_t>(n));
    std::vector<bool> done(static_cast<size_t>(n), false);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto t0 = std::chrono::steady_clock::now(), last = t0;
    for (int i = 0; i < n; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s >= 0) connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);  // EINPROGRESS
        fds.push_back(s);
    }
    int greeted = 0, left = n;
    auto end = t0 + std::chrono::milliseconds(ms);
    while (left > 0 && std::chrono::steady_clock::now() < end) {
        std::vector<pollfd> p;
        std::vector<int> which;
        for (int i = 0; i < n; i++)
            if (!done[i] && fds[i] >= 0) {
                p.push_back({fds[i], POLLIN, 0});
                which.push_back(i);
            }
        if (p.empty()) break;
        if (poll(p.data(), p.size(), 100) <= 0) continue;
        for (size_t k = 0; k < p.size(); k++) {
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int i = which[k];
            char buf[512];
            ssize_t r = read(fds[i], buf, sizeof buf);
            if (r > 0) got[i].append(buf, static_cast<size_t>(r));
            if (r > 0 && got[i].find('\n') == std::string::npos) continue;
            done[i] = true;
            left--;
            if (got[i].rfind(want, 0) == 0) {
                greeted++;
                last = std::chrono::steady_clock::now();
            }
        }
    }
    for (int s : fds)
        if (s >= 0) close(s);
    *seconds = std::chrono::duration<double>(last - t0).count();
    return greeted;
}

}  // namespace netutil
