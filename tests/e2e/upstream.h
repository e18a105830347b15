// upstream.h: a small upstream NNTP reader server for the end-to-end tests
// of fetching, on a free port of 127.0.0.1: groups of numbered articles,
// the reader commands a fetching client uses and POST. Every thread it
// starts ends with it.
#pragma once

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/net_util.h"

namespace e2e {

// Plays the remote news server for fetch tests inside the test process. One thread accepts
// connections and gives each its own thread, which reads a line, records it and writes the reply
// before reading the next. The selected group and current article belong to the connection, while
// groups, posts and the command log are shared under one mutex, so a test may change or read them
// while clients are connected. Shutdown rests on a flag that the polling loops check and on
// shutting the sockets down, after which the threads can be joined.
inline std::string rfc_date() {
    char buf[64];
    time_t t = time(nullptr);
    struct tm tm {};
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
}

// Reads one line of a peer's connection without its CR LF (pending keeps
// what came after it); false at the end of the connection or once done.
inline bool read_line(int c, std::string &pending, std::string &line, const std::atomic<bool> &done) {
    for (;;) {
        // Buffered text is used up before the socket is read, so several commands arriving in one
        // packet come out one per call, in order. A line ended by a bare LF is accepted too.
        size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            line = pending.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending.erase(0, nl + 1);
            return true;
        }
        // The wait is cut to 200 ms so that done is noticed on an idle connection; a timeout
        // leaves revents at 0 and goes round again.
        pollfd p{c, POLLIN, 0};
        if (done || poll(&p, 1, 200) < 0) return false;
        if (!(p.revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
    }
}

// An upstream reader server: groups of numbered articles, the reader
// commands a fetching client uses (MODE READER, AUTHINFO, GROUP, STAT, NEXT,
// ARTICLE, HEAD, LIST, LISTGROUP), and POST, whose articles it keeps.
class Upstream {
public:
    Upstream(std::string user, std::string pass) : user_(std::move(user)), pass_(std::move(pass)) {
        lfd_ = netutil::listen_loopback(&port_);
        accepter_ = std::thread([this] { accept_loop(); });
    }
    // The order matters. Once the accepter is joined, no connection or thread can be added, so
    // both lists are final. Shutting the connections down wakes threads blocked in poll, recv or
    // send, and descriptors are closed only after every thread using them has ended, so none can
    // act on a reused number.
    ~Upstream() {
        done_ = true;
        shutdown(lfd_, SHUT_RDWR);
        accepter_.join();
        {
            std::lock_guard<std::mutex> l(mu_);
            for (int c : conns_) shutdown(c, SHUT_RDWR);
        }
        // Joined without holding mu_, because a serving thread may still need it to finish its
        // current command.
        for (std::thread &t : threads_) t.join();
        close(lfd_);
        for (int c : conns_) close(c);
    }
    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    // Articles first..first+count-1 of group, with message-ids <tag N@up.example>
    // for N from 1.
    void add_group(const std::string &group, const std::string &tag, int count, int first = 1) {
        std::lock_guard<std::mutex> l(mu_);
        auto &arts = groups_[group];
        for (int i = 1; i <= count; i++) {
            std::string mid = "<" + tag + std::to_string(i) + "@up.example>";
            arts[first + (i - 1)] = {
                mid,
                "Path: up.example!not-for-mail\r\nFrom: Poster <poster@up.example>\r\n"
                "Newsgroups: " +
                    group + "\r\nSubject: " + tag + " " + std::to_string(i) +
                    "\r\nDate: " + rfc_date() + "\r\nMessage-ID: " + mid +
                    "\r\nLines: 1\r\n\r\nBody of " + mid + "\r\n"};
        }
    }
    // The GROUP reply names this last number (as text) whatever the group holds.
    void claim_last(const std::string &group, const std::string &last) {
        std::lock_guard<std::mutex> l(mu_);
        // Kept as text so that a test can claim a value no int could hold. Only the 211 line uses
        // it; LIST and article lookups go by the real contents.
        claimed_last_[group] = last;
    }
    // Takes article n of the group away, leaving a gap in its numbers.
    void drop(const std::string &group, int n) {
        std::lock_guard<std::mutex> l(mu_);
        groups_[group].erase(n);
    }
    std::vector<std::string> posts() {
        std::lock_guard<std::mutex> l(mu_);
        return posts_;
    }
    // Every command line received, in order (passwords as they came).
    std::vector<std::string> commands() {
        std::lock_guard<std::mutex> l(mu_);
        return commands_;
    }
    int logins() const { return logins_; }

private:
    struct Art {
        std::string mid, text;
    };

    void accept_loop() {
        while (!done_) {
            pollfd p{lfd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            // Close-on-exec keeps a program started by the test process from inheriting the
            // connection and holding it open.
            int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard<std::mutex> l(mu_);
            conns_.push_back(c);
            threads_.emplace_back([this, c] { serve(c); });
        }
    }

    // Repeats send because it may take only part of the text. MSG_NOSIGNAL turns a departed peer
    // into an error return instead of a SIGPIPE that would end the test process; the rest of the
    // reply is then dropped.
    static void put(int c, const std::string &s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

    bool get(int c, std::string &pending, std::string &line) {
        return read_line(c, pending, line, done_);
    }

    std::string reply_for(const std::string &cmd, const std::string &arg, std::string &group,
                          int &cur) {
        // Held for the whole reply, since the pointers and iterators below point into groups_,
        // which add_group and drop may change from another thread.
        std::lock_guard<std::mutex> l(mu_);
        auto found = groups_.find(group);
        auto *arts = found == groups_.end() ? nullptr : &found->second;
        auto numbered = [&](int n) -> const Art * {
            if (!arts) return nullptr;
            auto it = arts->find(n);
            return it == arts->end() ? nullptr : &it->second;
        };
        if (cmd == "group" || cmd == "listgroup") {
            auto it = groups_.find(arg);
            if (it == groups_.end()) return "411 no such group\r\n";
            group = arg;
            // The map is sorted by number, so its ends are the range: articles 1 to 3 with 2
            // dropped give "211 2 1 3", and an empty group gives "211 0 0 0".
            int first = it->second.empty() ? 0 : it->second.begin()->first;
            int last = it->second.empty() ? 0 : it->second.rbegin()->first;
            cur = first;
            auto claimed = claimed_last_.find(arg);
            std::string r =
                "211 " + std::to_string(it->second.size()) + " " + std::to_string(first) + " " +
                (claimed == claimed_last_.end() ? std::to_string(last) : claimed->second) + " " +
                arg + "\r\n";
            if (cmd == "listgroup") {
                for (auto &[n, a] : it->second) r += std::to_string(n) + "\r\n";
                r += ".\r\n";
            }
            return r;
        }
        if (cmd == "stat" || cmd == "article" || cmd == "head") {
            if (!arts) return "412 no group selected\r\n";
            // An argument that is not a number, such as a message-id, becomes 0 and so normally
            // gets 423. The current article moves only when the lookup succeeds.
            int n = arg.empty() ? cur : atoi(arg.c_str());
            const Art *a = numbered(n);
            if (!a) return "423 no such article\r\n";
            cur = n;
            std::string id = std::to_string(n) + " " + a->mid;
            if (cmd == "stat") return "223 " + id + "\r\n";
            // The +2 keeps the CR LF of the last header line and leaves out the blank line after
            // it.
            if (cmd == "head")
                return "221 " + id + "\r\n" + a->text.substr(0, a->text.find("\r\n\r\n") + 2) +
                       ".\r\n";
            return "220 " + id + "\r\n" + a->text + ".\r\n";
        }
        if (cmd == "next") {
            if (!arts) return "412 no group selected\r\n";
            // Finds the next number that exists, so gaps are skipped: from 1, with 2 dropped, it
            // moves to 3. It works even if the current article itself has been dropped.
            auto it = arts->upper_bound(cur);
            if (it == arts->end()) return "421 no next article\r\n";
            cur = it->first;
            return "223 " + std::to_string(cur) + " " + it->second.mid + "\r\n";
        }
        if (cmd == "list") {
            std::string r = "215 list follows\r\n";
            for (auto &[name, a] : groups_) {
                // An empty group is listed as last 0, first 1; a last below the first marks it as
                // empty.
                int first = a.empty() ? 1 : a.begin()->first;
                int last = a.empty() ? 0 : a.rbegin()->first;
                r += strcasecmp(arg.c_str(), "newsgroups") == 0
                         ? name + "\tGroup " + name + "\r\n"
                         : name + " " + std::to_string(last) + " " + std::to_string(first) +
                               " y\r\n";
            }
            return r + ".\r\n";
        }
        return "500 what?\r\n";
    }

    void serve(int c) {
        std::string pending, line, group;
        int cur = 0;
        bool user_ok = false;
        put(c, "200 up.example ready\r\n");
        while (get(c, pending, line)) {
            {
                std::lock_guard<std::mutex> l(mu_);
                // Recorded before the command is handled, so a client that has its reply can rely
                // on commands() holding the line. The lines of a posted article are not recorded.
                commands_.push_back(line);
            }
            std::string cmd = line.substr(0, line.find(' '));
            for (char &ch : cmd) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            std::string arg =
                line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
            if (cmd == "quit") {
                put(c, "205 bye\r\n");
                break;
            }
            if (cmd == "mode") {
                put(c, "200 reader mode\r\n");
            } else if (cmd == "authinfo") {
                std::string what = arg.substr(0, arg.find(' '));
                std::string value = arg.substr(arg.find(' ') + 1);
                if (strcasecmp(what.c_str(), "user") == 0) {
                    // A wrong name still gets 381 and shows only as 481 at the password step.
                    // Logging in unlocks nothing: the other commands are answered without it.
                    user_ok = value == user_;
                    put(c, "381 password please\r\n");
                } else if (user_ok && value == pass_) {
                    logins_++;
                    put(c, "281 welcome\r\n");
                } else {
                    put(c, "481 wrong\r\n");
                }
            } else if (cmd == "post") {
                put(c, "340 send it\r\n");
                std::string art;
                while (get(c, pending, line) && line != ".") art += line + "\r\n";
                {
                    std::lock_guard<std::mutex> l(mu_);
                    // Stored before the 240 goes out, so a test that has seen the reply finds the
                    // article in posts(). The closing dot is left out and dot-stuffed lines stay
                    // as received.
                    posts_.push_back(art);
                }
                put(c, "240 thanks\r\n");
            } else {
                put(c, reply_for(cmd, arg, group, cur));
            }
        }
    }

    std::string user_, pass_;
    int lfd_ = -1, port_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<int> logins_{0};
    std::thread accepter_;
    // Guards the containers below while threads run; done_ and logins_ are atomic and need no
    // lock.
    std::mutex mu_;
    std::vector<int> conns_;
    std::vector<std::thread> threads_;
    std::map<std::string, std::map<int, Art>> groups_;
    std::map<std::string, std::string> claimed_last_;
    std::vector<std::string> posts_;
    std::vector<std::string> commands_;
};

}  // namespace e2e
