// expiry_readers.h: what the end-to-end tests of serving through an expiry
// share: a store seeded before the server starts, a reader that keeps
// commands queued at a server, and the count of reader commands a log shows
// between two of its lines (LOG_NNTP on).
#pragma once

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
// XOVER of 100 and ARTICLE by message-id of the seeded group (articles
// numbered up to top, ids <group.n@seed.example>), 200 awaiting their
// answers, each answer read making room for the next. Every XOVER takes the
// server a pass of its own, so the queue holds the loop's work for hundreds
// of passes whenever this thread gets to run.
inline void busy_reader(int port, const std::atomic<bool> *stop, int *answered,
                        const std::string &group = "big.group", int top = 12000) {
    Client c;
    if (!c.open(port) || c.line().substr(0, 3) != "200") return;
    timeval tv{30, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::deque<bool> multi;  // the answers awaited: whether each has a block
    for (int i = 0; !*stop || !multi.empty();) {
        for (; !*stop && multi.size() < 200; i++) {
            std::string n = std::to_string(top - (i * 37) % (top / 2 - 1000));
            std::string cmd = i % 5 == 0   ? "group " + group
                              : i % 5 == 4 ? "article <" + group + "." + n + "@seed.example>"
                                           : "xover " + n + "-" + std::to_string(atoi(n.c_str()) + 99);
            c.send(cmd + "\r\n");
            multi.push_back(i % 5 != 0);
        }
        std::string l = c.line();
        if (l.empty()) return;
        if (multi.front() && l[0] == '2') c.block();
        multi.pop_front();
        ++*answered;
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
