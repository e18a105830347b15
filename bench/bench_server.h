// bench_server.h: what the benchmarks that talk to the built server share: a
// free loopback port, a client connection, and the server started in a
// temporary directory of its own (settings, access.conf, newsfeeds.conf and
// any work-area files given), stopped and removed at the end.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// A listening socket on a free port of 127.0.0.1.
inline int listen_any(int *port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(s, 128);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// A client connection without Nagle delays, -1 when refused.
inline int dial(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

struct Server {
    char dir[64] = "/tmp/vopal-bench-XXXXXX";
    int port = 0;
    pid_t pid = -1;
    std::string access = "127.0.0.1:rp:::*\n";
    std::vector<std::pair<std::string, std::string>> work;  // work-area files to write first

    static void write(const std::string &path, const std::string &text) {
        if (FILE *f = fopen(path.c_str(), "w")) {
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
        }
    }
    // settings: lines added to the base settings. True once it takes connections.
    bool start(const std::string &settings) {
        if (!mkdtemp(dir)) return false;
        int ls = listen_any(&port);  // a free port, released for the server
        close(ls);
        std::string d = dir;
        for (const char *sub : {"/etc", "/work", "/log", "/history", "/spool"}) mkdir((d + sub).c_str(), 0700);
        write(d + "/vopal.conf", "PORT " + std::to_string(port) +
                                     "\nBIND_IN 127.0.0.1\nMYNAME bench.example\nCONFIG " + d +
                                     "/etc\nWORKAREA " + d + "/work\nLOGDIR " + d + "/log\nHISTORY " + d +
                                     "/history\nSPOOL " + d + "/spool\nNODNS true\n" + settings);
        write(d + "/etc/access.conf", access);
        write(d + "/etc/newsfeeds.conf", "site me\n\tgroups *\n");
        for (auto &f : work) write(d + "/work/" + f.first, f.second);
        pid = fork();
        if (pid == 0) {
            std::string conf = d + "/vopal.conf";
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(VOPAL_BIN, VOPAL_BIN, "-config", conf.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 400; i++) {
            int s = dial(port);
            if (s >= 0) {
                close(s);
                return true;
            }
            usleep(25000);
        }
        return false;
    }
    // The server's peak resident memory in KB, -1 when unknown.
    long peak_kb() const {
        std::string path = "/proc/" + std::to_string(pid) + "/status";
        FILE *f = fopen(path.c_str(), "r");
        if (!f) return -1;
        char line[256];
        long kb = -1;
        while (fgets(line, sizeof line, f))
            if (strncmp(line, "VmHWM:", 6) == 0) kb = atol(line + 6);
        fclose(f);
        return kb;
    }
    ~Server() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::string cmd = std::string("rm -rf ") + dir;
        if (system(cmd.c_str()) != 0) fprintf(stderr, "bench: could not remove %s\n", dir);
    }
};

}  // namespace bench
