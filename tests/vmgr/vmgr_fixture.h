// vmgr_fixture.h: a manager's world in a temporary directory: the settings
// file (named by VOPAL_CONFIG), the configuration directory etc/, the work
// area work/ and the log directory log/; and a scripted NNTP server on
// 127.0.0.1 for the pages that talk to the news server.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "tests/testutil.h"
#include "vmgr/mgrlib.h"

namespace vmgrtest {
using namespace vmgr;  // the manager's names, as in the tests that use the fixture

struct MgrDir {
    testutil::TempDir dir;
    std::string conf = dir.file("vopal.conf");

    explicit MgrDir(const std::string &extra = "", bool load = true) {
        for (const char *d : {"etc", "work", "log", "spool", "etc/vmgr"})
            mkdir(dir.file(d).c_str(), 0700);
        testutil::write_file(conf, "config " + dir.file("etc") + "\nworkarea " + dir.file("work") +
                                       "\nlogdir " + dir.file("log") + "\nspool " +
                                       dir.file("spool") + "\n" + extra);
        setenv("VOPAL_CONFIG", conf.c_str(), 1);
        if (load) m_read_vopal();
    }
    std::string etc(const std::string &name) const { return dir.file("etc/" + name); }
    void put(const std::string &name, const std::string &text) const {
        testutil::write_file(etc(name), text);
    }
    std::string get(const std::string &name) const { return testutil::read_file(etc(name)); }
};

inline int mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// NNTP connections served by a script, one after the other (one unless
// said): the greeting, then for each line the answer of reply (nothing when
// it returns ""); every line received is kept in seen. QUIT or the end of
// the connection ends one.
struct FakeNntp {
    int listener = -1, port = 0;
    std::string seen;
    std::thread th;
    std::function<std::string(const std::string &)> reply;

    explicit FakeNntp(std::function<std::string(const std::string &)> r, int connections = 1)
        : reply(std::move(r)) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listener, 4);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        th = std::thread([this, connections] {
            for (int i = 0; i < connections; i++) serve();
        });
    }
    ~FakeNntp() {
        shutdown(listener, SHUT_RDWR);
        close(listener);
        if (th.joinable()) th.join();
    }
    void serve() {
        int c = accept(listener, nullptr, nullptr);
        if (c < 0) return;
        timeval tv{5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        send_all(c, "200 fake.example ready\r\n");
        std::string buf;
        char b[1024];
        for (;;) {
            size_t nl;
            while ((nl = buf.find("\r\n")) != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 2);
                seen += line + "\n";
                if (line == "QUIT") {
                    close(c);
                    return;
                }
                std::string r = reply(line);
                if (!r.empty()) send_all(c, r);
            }
            ssize_t n = recv(c, b, sizeof b, 0);
            if (n <= 0) break;
            buf.append(b, static_cast<size_t>(n));
        }
        close(c);
    }
    static void send_all(int c, const std::string &s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
};

}  // namespace vmgrtest
