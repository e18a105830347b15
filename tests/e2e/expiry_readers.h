// expiry_readers.h: what the end-to-end tests of serving through an expiry
// share: a store seeded before the server starts, a reader that keeps
// commands queued at a server, and the count of reader commands a log shows
// between two of its lines (LOG_NNTP on).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "tests/e2e/vopal_fixture.h"

namespace e2e {

#ifdef VOPAL_SEED
// Seeds the stopped server's directories (its settings file conf) with the
// spec, kept as dir/seed.spec; false with the seeder's output in *out.
inline bool seed_store(const std::string &conf, const testutil::TempDir &dir, const std::string &spec,
                       std::string *out) {
    testutil::write_file(dir.file("seed.spec"), spec);
    std::string cmd = "'" + std::string(VOPAL_SEED) + "' '" + conf + "' '" + dir.file("seed.spec") + "' > '" +
                      dir.file("seed.log") + "' 2>&1";
    bool ok = std::system(cmd.c_str()) == 0;
    *out = testutil::read_file(dir.file("seed.log"));
    return ok;
}
#endif

// A reader that keeps commands queued at the server until stopped: GROUP,
// XOVER of 5 and ARTICLE by message-id of the seeded group (articles
// numbered up to top, ids <group.n@seed.example>), kQueued awaiting their
// answers, each answer read making room for the next. The loop serves a
// slice of a long job after a dozen passes with work waiting, and every
// XOVER takes a pass of its own; the answers of all that is queued fit in
// the socket's receive buffer, so the server can answer the whole queue
// while this thread waits for a CPU, as it may for seconds on a loaded
// machine: the queue holds the loop's work for a hundred slices and more.
// (A queue whose answers filled the buffers stopped the server until the
// thread ran again, and a long step could then pass without a command.)
// Sending never blocks, so that it never waits for answers unread.
inline void busy_reader(int port, const std::atomic<bool> *stop, int *answered,
                        const std::string &group = "big.group", int top = 12000) {
    constexpr size_t kQueued = 2000;
    constexpr int kRcvBuf = 4 << 20;  // the kernel's usual cap; it doubles it
    Client c;
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Before the connection, so that the window offered can grow to it.
    setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &kRcvBuf, sizeof kRcvBuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
    timeval tv{30, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (c.line().substr(0, 3) != "200") return;
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    std::deque<bool> multi;  // the answers awaited: whether each has a block
    std::string out, in = c.pending;
    bool in_block = false;  // within the block of the first answer awaited
    for (int i = 0; !*stop || !multi.empty();) {
        for (; !*stop && multi.size() < kQueued; i++) {
            int n = top - (i * 37) % (top / 2 - 1000);
            out += i % 5 == 0   ? "group " + group + "\r\n"
                   : i % 5 == 4 ? "article <" + group + "." + std::to_string(n) + "@seed.example>\r\n"
                                : "xover " + std::to_string(n) + "-" + std::to_string(n + 4) + "\r\n";
            multi.push_back(i % 5 != 0);
        }
        pollfd p{c.fd, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
        if (poll(&p, 1, 30000) <= 0) return;
        if (p.revents & POLLOUT) {
            ssize_t n = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
            if (n > 0) out.erase(0, static_cast<size_t>(n));
        }
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
        size_t at = 0;
        for (size_t lf; !multi.empty() && (lf = in.find('\n', at)) != std::string::npos; at = lf + 1) {
            if (in_block) {
                if (lf - at != 2 || in[at] != '.') continue;
                in_block = false;
            } else if (multi.front() && in[at] == '2') {
                in_block = true;
                continue;
            }
            multi.pop_front();
            ++*answered;
        }
        in.erase(0, at);
    }
}

// The reader commands ("cmd: Do cmdx" lines) the log shows between each
// line holding first and the next line after it holding last, one count a
// pair, in order; a first without its last ends the list. *spans gets the
// text of each pair (3000 characters at most), for the failure message.
inline std::vector<int> served_in_each(const std::string &log, const char *first, const char *last,
                                       std::vector<std::string> *spans = nullptr) {
    std::vector<int> counts;
    for (size_t a = log.find(first); a != std::string::npos; a = log.find(first, a + 1)) {
        size_t b = log.find(last, a);
        if (b == std::string::npos) break;
        if (spans) spans->push_back(log.substr(a, std::min<size_t>(b - a, 3000)));
        int served = 0;
        for (size_t at = log.find("cmd: Do cmdx", a); at < b; at = log.find("cmd: Do cmdx", at + 1)) served++;
        counts.push_back(served);
        a = b;
    }
    return counts;
}

// The same for the first pair alone: -1 when the log lacks it.
inline int served_between(const std::string &log, const char *first, const char *last, std::string *span) {
    std::vector<std::string> spans;
    std::vector<int> counts = served_in_each(log, first, last, &spans);
    if (counts.empty()) return -1;
    *span = spans[0];
    return counts[0];
}

}  // namespace e2e
