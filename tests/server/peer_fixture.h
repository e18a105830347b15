// peer_fixture.h: one client connected to the server's connection layer
// through a socket pair: the server side goes through the accept path
// (access rules, greeting) as a channel; the test writes the client's bytes,
// runs the channel's reads and reads the replies. PeerLink is the link alone,
// for tests that keep settings of their own.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "lib/nntp.h"
#include "server/auth/auth.h"
#include "server/chan/chan.h"
#include "server/ncmd/ncmd.h"
#include "tests/server/server_fixture.h"

// The socket pair and its channel; the settings and access.conf in force
// when it is made decide the channel's rights.
struct PeerLink {
    int fd[2] = {-1, -1};
    int ch = -1;
    std::string greeting;

    explicit PeerLink(const char *from = "10.0.0.1") {
        static bool started = false;  // one channel table for the test's peers
        if (!started) nntp_startup();
        started = true;
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd);
        ch = nntp_nchan();
        nntp_accept(fd[0], from, "127.0.0.1");
        greeting = replies();
    }
    ~PeerLink() {
        if (fd[1] >= 0) close(fd[1]);
    }
    PeerLink(const PeerLink &) = delete;
    // Sends bytes and lets the channel read until nothing more waits.
    void send(const std::string &bytes) {
        if (!bytes.empty() && write(fd[1], bytes.data(), bytes.size()) < 0) return;
        pump();
    }
    void pump() {
        for (int i = 0; i < 100 && chan_isopen(ch); i++) {
            channel_read(ch);
            pollfd p{fd[0], POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) break;
        }
    }
    // Everything the server wrote so far.
    std::string replies() {
        std::string out;
        char buf[8192];
        pollfd p{fd[1], POLLIN, 0};
        while (poll(&p, 1, 50) > 0) {
            ssize_t n = read(fd[1], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    std::string ask(const std::string &line) {
        send(line + "\r\n");
        return replies();
    }
};

// The settings file and access rules of a Peer, in place before its link.
struct PeerConf {
    ServerConf conf;
    PeerConf(const std::string &rules, const std::string &settings) {
        conf.write(settings);
        conf.put("access.conf", rules);
        access_read();
    }
};

struct Peer : PeerConf, PeerLink {
    // rules: access.conf; from: the client's address as the rules see it.
    explicit Peer(const std::string &rules = "10.0.0.1:rp:::*\n", const char *from = "10.0.0.1",
                  const std::string &settings = "")
        : PeerConf(rules, settings), PeerLink(from) {}
};
