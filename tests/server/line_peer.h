// line_peer.h: a line-protocol server for the tests (a POP3 or an ident
// server): a TCP socket on 127.0.0.1 served by a thread, one connection at
// a time. It sends an optional greeting, records every line it receives and
// answers each with what the test's function gives ("" for silence; the
// connection is closed after an answer when the function sets *hangup).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/net_util.h"

struct LinePeer {
    std::string greeting;
    std::function<std::string(const std::string &line, bool *hangup)> answer;
    int lsock = -1, port = 0;
    std::mutex m;
    std::vector<std::string> lines;  // without their CR LF
    int connections = 0;
    std::atomic<bool> stop{false};
    std::thread th;

    explicit LinePeer(std::string hello = "") : greeting(std::move(hello)) {
        lsock = netutil::listen_loopback(&port);
        th = std::thread([this] { serve(); });
    }
    ~LinePeer() {
        stop = true;
        th.join();
        close(lsock);
    }
    std::vector<std::string> got() {
        std::lock_guard<std::mutex> l(m);
        return lines;
    }
    int nconnections() {
        std::lock_guard<std::mutex> l(m);
        return connections;
    }

    void send_line(int fd, const std::string &text) {
        std::string out = text + "\r\n";
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) return;
    }

    void talk(int fd) {
        if (!greeting.empty()) send_line(fd, greeting);
        std::string buf;
        char c[512];
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            ssize_t n = read(fd, c, sizeof c);
            if (n <= 0) return;
            buf.append(c, static_cast<size_t>(n));
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                {
                    std::lock_guard<std::mutex> l(m);
                    lines.push_back(line);
                }
                bool hangup = false;
                std::string a = answer ? answer(line, &hangup) : "";
                if (!a.empty()) send_line(fd, a);
                if (hangup) return;
            }
        }
    }

    void serve() {
        while (!stop) {
            pollfd p{lsock, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            int fd = accept(lsock, nullptr, nullptr);
            if (fd < 0) continue;
            {
                std::lock_guard<std::mutex> l(m);
                connections++;
            }
            talk(fd);
            close(fd);
        }
    }
};
