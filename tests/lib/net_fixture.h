// net_fixture.h: what the network layer's tests share: a settings file, TCP
// pairs over loopback and channels made from them, and bounded reads.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/nntp.h"
#include "tests/lib/net_hooks.h"
#include "tests/net_util.h"
#include "tests/testutil.h"

namespace nettest {

using netutil::connect_to;
using netutil::send_all;

// A settings file with the given lines, loaded, and a fresh channel table.
struct NetEnv {
    testutil::TempDir dir;
    explicit NetEnv(const std::vector<std::string> &lines = {}) {
        std::string text = "MYNAME news.example\nLOGDIR " + dir.path + "\nWORKAREA " + dir.path + "\n";
        for (const std::string &l : lines) text += l + "\n";
        testutil::write_file(dir.file("vopal.conf"), text);
        config_set_path(dir.file("vopal.conf").c_str());
        config_load();
        nntp_startup();
    }
};

inline int listener(int *port) { return netutil::listen_loopback(port); }

// A connected pair over loopback: *server is the accepted end.
inline void tcp_pair(int *server, int *client) {
    int port = 0;
    int l = listener(&port);
    *client = connect_to(port);
    *server = accept(l, nullptr, nullptr);
    close(l);
}

// The channel that holds this socket, -1 when none does.
inline int chan_of(int sock) {
    for (int ch = 0; ch < nntp_nchan(); ch++)
        if (nntp_chan(ch) == sock) return ch;
    return -1;
}

// A client taken in through the accept path as if from addr; its greeting is
// left unread on *peer. Returns the channel (-1 when the client was not kept).
inline int accept_client(int *peer, const char *addr = "127.0.0.1") {
    int server = -1;
    tcp_pair(&server, peer);
    nntp_accept(server, addr, nullptr);
    return chan_of(server);
}

// Reads what arrives within ms (stops early at end of file); "" on nothing.
inline std::string read_for(int fd, int ms) {
    std::string got;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) break;
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) break;
        got.append(buf, (size_t)r);
        ms = 50;  // then only what follows closely
    }
    return got;
}

inline std::string read_line(int fd, int ms = 2000) { return netutil::read_line(fd, ms); }
inline bool peer_closed(int fd, int ms = 2000) { return netutil::at_eof(fd, ms); }

}  // namespace nettest
