// feedout_fixture.h: helpers for the tests of the outgoing feeds'
// deliveries: the lines of a feed's queue files, a peer listening on
// 127.0.0.1 for the links the server opens, and a pump that does for one
// outgoing channel what the main loop would (long-answer steps, queued
// output, reading replies).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/file.h"
#include "lib/nntp.h"
#include "server/chan/chan.h"
#include "server/ncmd/ncmd.h"
#include "tests/net_util.h"
#include "tests/testutil.h"

// Takes the transmit jobs the queue files asked the update queue for off it,
// "<site> <priority>": NNTP jobs first, as the upstream client takes them
// (fqueue_helpers.cpp).
std::vector<std::string> take_jobs();

// A fresh directory whose path holds capital letters, as an operator's may:
// the paths newsfeeds.conf names (uucp_dir, prog_name) must keep them.
struct CasedDir {
    std::string path;
    CasedDir() {
        for (unsigned n = static_cast<unsigned>(getpid()) * 7919u;; n++) {
            path = "/tmp/vopal-Feedout-" + std::to_string(n);
            if (mkdir(path.c_str(), 0755) == 0) break;
        }
    }
    ~CasedDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    CasedDir(const CasedDir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// The lines of a feed's queue file, without their line feeds.
inline std::vector<std::string> queue_lines(const std::string &site, const char *ext = ".feed") {
    std::vector<std::string> out;
    std::string text = testutil::read_file(feed_fname(site.c_str(), ext));
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// A listening socket on 127.0.0.1 that the server's links connect to.
struct NetPeer {
    int port = 0;
    int lfd = netutil::listen_loopback(&port);
    ~NetPeer() {
        if (lfd >= 0) close(lfd);
    }
    NetPeer(const NetPeer &) = delete;
    NetPeer() = default;
    std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
    // The next connection, -1 when none came within ms.
    int take(int ms = 3000) const {
        pollfd p{lfd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return -1;
        return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// Writes text to a peer's side of a connection.
inline void say(int fd, const std::string &text) {
    if (write(fd, text.data(), text.size()) < 0) return;
}

// What the main loop would do for channel ch, a few times over: run its
// long-answer step, write its queued output and hand it what it received.
inline void pump(int ch, int rounds = 20) {
    for (int i = 0; i < rounds && chan_isopen(ch); i++) {
        if (nntp_getbusy(ch) && nntp_outsz(ch) < 20000) cmd_finish(ch);
        nntp_write_flush(ch);
        pollfd p{nntp_chan(ch), POLLIN, 0};
        if (poll(&p, 1, 5) > 0)
            channel_read(ch);
        else if (!nntp_getbusy(ch) && nntp_outsz(ch) == 0)
            break;
    }
}

// Everything the peer side received within ms of quiet.
inline std::string drain(int fd, int ms = 100) {
    std::string got;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}
