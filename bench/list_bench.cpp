// list_bench: LIST ACTIVE of the largest group table (199800 groups: MAX_GROUPS
// 200000 less the table's 200 spare slots) through the running server, over
// loopback, against a reference server in this program that sends the same
// answer bytes at once from memory; and the DATE round trip of a second
// client while a slow reader's list is in progress (the goal: under 100 ms).
// Models: a reader fetching the full group list, and everyone else meanwhile.
// Settings that move the figures: AUTH_SHOWPROT (skips the read-right test
// per group), MAX_OUT and speed= (flush points of each step), CACHED_HIDE
// and CACHEDALL (which branch each line's low mark takes).
// Usage: list_bench [rounds]
#ifdef VOPAL_BIN
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/vopal_fixture.h"
#include "tests/net_util.h"

namespace {

constexpr int kGroups = 199800 - 2;  // the start-up adds control and control.cancel
constexpr int kDates = 50;           // DATE round trips timed during one slow list

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string table_text() {
    std::string text = "VOPAL V4.0\n";
    text.reserve(static_cast<size_t>(kGroups) * 48);
    for (int i = 0; i < kGroups; i++)
        text += "big.h" + std::to_string(i % 311) + ".g" + std::to_string(i) + " " +
                std::to_string(1000 + i) + " " + std::to_string(2 + i % 700) +
                (i % 5 ? " y c 0 0 " : " m n 0 0 ") + std::to_string(i % 900) + " 0 0 0 " +
                std::to_string(i + 1) + " 0 0\n";
    return text;
}

// Reads one multi-line answer as fast as the socket gives it; its bytes, 0 on failure.
long long read_answer(int fd, std::string *keep) {
    std::string tail;
    long long bytes = 0;
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return 0;
        bytes += n;
        if (keep) keep->append(buf.data(), static_cast<size_t>(n));
        tail.append(buf.data() + (n > 8 ? n - 8 : 0), static_cast<size_t>(n > 8 ? 8 : n));
        if (tail.size() > 8) tail.erase(0, tail.size() - 8);
        if (tail.size() >= 5 && tail.compare(tail.size() - 5, 5, "\r\n.\r\n") == 0) return bytes;
    }
}

// The reference: one blocking thread per connection; "LIST ACTIVE" gets the
// answer the server gave, whole, "DATE" a fixed reply.
void reference_server(int ls, const std::string *answer, std::atomic<int> *stop) {
    while (!*stop) {
        int c = accept(ls, nullptr, nullptr);
        if (c < 0) continue;
        std::thread([c, answer] {
            send(c, "200 reference\r\n", 15, MSG_NOSIGNAL);
            std::string in;
            char buf[4096];
            for (;;) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
                size_t nl;
                while ((nl = in.find('\n')) != std::string::npos) {
                    std::string line = in.substr(0, nl);
                    in.erase(0, nl + 1);
                    if (line.rfind("LIST", 0) == 0)
                        send(c, answer->data(), answer->size(), MSG_NOSIGNAL);
                    else
                        send(c, "111 20240101000000\r\n", 20, MSG_NOSIGNAL);
                }
            }
            close(c);
        }).detach();
    }
}

// Seconds for rounds full lists on one connection; the answer of the first kept.
double time_lists(int port, int rounds, std::string *answer, long long *bytes) {
    e2e::Client c;
    if (!c.open(port) || c.line().empty()) return -1;
    auto t0 = Clock::now();
    for (int r = 0; r < rounds; r++) {
        c.send("LIST ACTIVE\r\n");
        *bytes = read_answer(c.fd, r == 0 ? answer : nullptr);
        if (*bytes == 0) return -1;
    }
    return since(t0);
}

// DATE round trips on a second connection while the first lists and reads
// a little between them; milliseconds, sorted.
std::vector<double> dates_during_list(int port) {
    std::vector<double> ms;
    e2e::Client lister, other;
    if (!lister.open(port) || lister.line().empty() || !other.open(port) || other.line().empty())
        return ms;
    lister.send("LIST ACTIVE\r\n");
    std::vector<char> buf(32768);
    for (int i = 0; i < kDates; i++) {
        auto t0 = Clock::now();
        if (other.ask("DATE").substr(0, 4) != "111 ") break;
        ms.push_back(since(t0) * 1000);
        recv(lister.fd, buf.data(), buf.size(), 0);
    }
    std::sort(ms.begin(), ms.end());
    return ms;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    int rounds = argc > 1 ? atoi(argv[1]) : 3;
    if (rounds < 1) rounds = 1;
    e2e::Server s("MAX_GROUPS 200000\nLOGLVL error\nLOG_NNTP false\n");
    testutil::write_file(s.dir.file("work/active.dat"), table_text());
    auto t0 = Clock::now();
    e2e::Client first;  // the greeting comes once the table is loaded
    if (!s.up({}, false) || !first.open(s.port) || first.line().empty()) {
        fprintf(stderr, "list_bench: the server did not start\n");
        return 1;
    }
    printf("%-34s %9d %8.3f s\n", "start-up with the table", kGroups + 2, since(t0));

    std::string answer;
    long long bytes = 0;
    double took = time_lists(s.port, rounds, &answer, &bytes);
    if (took < 0) {
        fprintf(stderr, "list_bench: LIST ACTIVE failed\n");
        return 1;
    }
    int rport = 0;
    int ls = netutil::listen_loopback(&rport);
    std::atomic<int> stop{0};
    std::thread ref(reference_server, ls, &answer, &stop);
    long long rbytes = 0;
    double rtook = time_lists(rport, rounds, nullptr, &rbytes);
    long long lines = static_cast<long long>(rounds) * (kGroups + 2);
    printf("%-34s %9lld %8.3f s %12.0f lines/s  %lld bytes per list\n", "LIST ACTIVE (reference)",
           lines, rtook, lines / rtook, rbytes);
    printf("%-34s %9lld %8.3f s %12.0f lines/s  x%.2f of reference, %.3f s per list\n",
           "LIST ACTIVE (vopal)", lines, took, lines / took, rtook / took, took / rounds);

    std::vector<double> ms = dates_during_list(s.port);
    if (!ms.empty())
        printf("%-34s %9zu  median %.1f ms  worst %.1f ms (goal: under 100 ms)\n",
               "DATE during a slow list", ms.size(), ms[ms.size() / 2], ms.back());
    stop = 1;
    shutdown(ls, SHUT_RDWR);
    close(ls);
    ref.join();
    return 0;
}
#else
int main() { return 0; }
#endif
