// net_util.h: client-side socket helpers shared by the network tests (unit
// and end-to-end): loopback connects and reads that never wait forever.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace netutil {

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

// Connects to 127.0.0.1:port, from the given local address when one is named.
inline int connect_to(int port, const char *from = nullptr) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (from) {
        inet_pton(AF_INET, from, &a.sin_addr);
        if (bind(c, (sockaddr *)&a, sizeof a) != 0) {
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

}  // namespace netutil
