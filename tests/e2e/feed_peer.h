// feed_peer.h: a small NNTP peer on 127.0.0.1 for the tests of the outgoing
// feeds, and the articles they feed. It takes articles by streaming (CHECK and TAKETHIS) or, when it
// refuses MODE STREAM, by IHAVE, and records what it is offered and what it
// took. Held, it reads every offer and article but answers none, so that
// the server's side keeps them outstanding; it can also answer each article
// only after a pause.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace e2e {

// An article as the feed tests offer it to the server: from feeder.example,
// in group, its body lines bringing it to at least size bytes.
inline std::string feed_article(const std::string &mid, const std::string &group = "misc.test",
                                size_t size = 600) {
    std::string a = "Path: feeder.example!poster\r\nFrom: p@feeder.example\r\nNewsgroups: " + group +
                    "\r\nSubject: article " + mid + "\r\nMessage-ID: " + mid +
                    "\r\nDate: " + testutil::now_date() + "\r\n\r\n";
    while (a.size() < size) a += "A line of the body.\r\n";
    return a;
}

// Calls done every 20 ms until it holds or the seconds have passed.
inline bool eventually(const std::function<bool()> &done, int seconds = 15) {
    for (int i = 0; i < seconds * 50; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

class FeedPeer {
public:
    explicit FeedPeer(bool streams) : streams_(streams) { listen_on(0); }
    ~FeedPeer() { stop(); }
    int port() const { return port_; }
    // Closes the listening socket and every connection, as a peer that goes away.
    void stop() {
        if (lfd_ < 0) return;
        {
            // Under the lock the accept loop keeps no connection from here on.
            std::lock_guard<std::mutex> l(mu_);
            done_ = true;
            for (int c : conns_) shutdown(c, SHUT_RDWR);
        }
        shutdown(lfd_, SHUT_RDWR);
        for (;;) {
            std::vector<std::thread> ended;
            {
                std::lock_guard<std::mutex> l(mu_);
                ended.swap(threads_);
            }
            if (ended.empty()) break;
            for (std::thread &t : ended) t.join();
        }
        close(lfd_);
        for (int c : conns_) close(c);
        conns_.clear();
        lfd_ = -1;
    }
    // Listens again on the same port.
    void restart() { listen_on(port_); }
    // Held: offers and articles are read and recorded, never answered.
    void hold(bool on) { hold_ = on; }
    // Each article is answered this long after it arrived.
    void answer_after(int ms) { delay_ms_ = ms; }
    std::map<std::string, std::string> got() {
        std::lock_guard<std::mutex> l(mu_);
        return articles_;
    }
    std::map<std::string, int> verbs() {
        std::lock_guard<std::mutex> l(mu_);
        return verbs_;
    }
    // The message-ids offered (CHECK, IHAVE, or a TAKETHIS not asked
    // first) on connection conn (counted from 1), in order; all when 0.
    std::vector<std::string> offers(int conn = 0) {
        std::lock_guard<std::mutex> l(mu_);
        std::vector<std::string> out;
        for (auto &[c, mid] : offers_)
            if (conn == 0 || c == conn) out.push_back(mid);
        return out;
    }
    int connections() const { return nconn_; }

private:
    // Listens on 127.0.0.1 and port (0: any free one). SO_REUSEADDR, also
    // on the connections accepted from it, lets a restart bind the port
    // while the server's side of the old connections still exists.
    void listen_on(int port) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 16) != 0)
            ADD_FAILURE() << "peer cannot listen on port " << port;
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        lfd_ = s;
        done_ = false;
        std::lock_guard<std::mutex> l(mu_);  // the loop may add a connection's thread at once
        threads_.emplace_back([this] { accept_loop(); });
    }
    void accept_loop() {
        while (!done_) {
            pollfd p{lfd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard<std::mutex> l(mu_);
            if (done_) {
                close(c);
                return;
            }
            int n = ++nconn_;
            conns_.push_back(c);
            threads_.emplace_back([this, c, n] { serve(c, n); });
        }
    }
    static void put(int c, const std::string &s) { send(c, s.data(), s.size(), MSG_NOSIGNAL); }
    void answer(int c, const std::string &s) {
        if (hold_) return;
        if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
        put(c, s);
    }
    void serve(int c, int conn) {
        put(c, "200 peer.example ready\r\n");
        std::string in;
        auto line = [&](std::string &out) {
            for (;;) {
                size_t nl = in.find("\r\n");
                if (nl != std::string::npos) {
                    out = in.substr(0, nl + 2);
                    in.erase(0, nl + 2);
                    return true;
                }
                char buf[65536];
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) return false;
                in.append(buf, static_cast<size_t>(n));
            }
        };
        auto body = [&](std::string &text) {
            text.clear();
            std::string l;
            while (line(l)) {
                if (l == ".\r\n") return true;
                text += l;
            }
            return false;
        };
        std::map<std::string, bool> checked;  // offers of this connection asked by CHECK
        std::string l, text;
        while (!done_ && line(l)) {
            std::string verb = l.substr(0, l.find(' ')), arg;
            if (l.find(' ') != std::string::npos)
                arg = l.substr(l.find(' ') + 1, l.size() - l.find(' ') - 3);
            if (l == "MODE STREAM\r\n") {
                put(c, streams_ ? "203 StreamOK\r\n" : "500 command not recognized\r\n");
            } else if (verb == "CHECK") {
                count(verb, conn, arg);
                checked[arg] = true;
                answer(c, "238 " + arg + "\r\n");
            } else if (verb == "TAKETHIS" || verb == "IHAVE") {
                if (verb == "IHAVE") {
                    count("", conn, arg);
                    answer(c, "335 send it\r\n");
                    if (hold_) continue;
                } else if (!checked.count(arg)) {
                    count("", conn, arg);
                }
                if (!body(text)) break;
                keep(verb, arg, text);
                answer(c, verb == "IHAVE" ? "235 ok\r\n" : "239 " + arg + "\r\n");
            } else {
                put(c, "500 what\r\n");
            }
        }
    }
    // An offer: counted under its verb (none for a TAKETHIS, counted when
    // its article arrives) and listed.
    void count(const std::string &verb, int conn, const std::string &mid) {
        std::lock_guard<std::mutex> l(mu_);
        if (!verb.empty()) verbs_[verb]++;
        offers_.emplace_back(conn, mid);
    }
    void keep(const std::string &verb, const std::string &mid, const std::string &text) {
        std::lock_guard<std::mutex> l(mu_);
        verbs_[verb]++;
        articles_[mid] = text;
    }

    bool streams_;
    int port_ = 0, lfd_ = -1;
    std::atomic<bool> done_{false}, hold_{false};
    std::atomic<int> delay_ms_{0};
    std::atomic<int> nconn_{0};
    std::mutex mu_;
    std::vector<int> conns_;
    std::vector<std::thread> threads_;
    std::map<std::string, std::string> articles_;
    std::map<std::string, int> verbs_;
    std::vector<std::pair<int, std::string>> offers_;
};

}  // namespace e2e
