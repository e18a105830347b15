// ingest_bench: articles taken in per second through the whole intake path
// (socket read, line split or thread scan, transit command, acceptance
// pipeline, store, history, overview, routing) of the built server. The
// feeder offers generated articles of 1 to 100 KB (most of 1 to 7 KB, one
// in 25 larger; a mean of about 6 KB), each to 1 to 3 of 200 groups, over
// loopback: by streaming (CHECK and TAKETHIS, 100 requests in
// flight) and by IHAVE (one at a time). The reference is a null peer in this
// program that answers every offer at once and throws the article away, fed
// by the same feeder: the ratio shows what the server's work costs (goal: at
// least 60% for both on one connection). Then CHECK offers of articles the
// server already has (goal: 150k a second), and with input threads
// (THREAD_IN) streaming on 4 connections at once against one (goal: 2.5
// times), and IHAVE on an input thread, which waits for each command as
// the peer sends it. Each is measured with the settings shipped and with DONT_SLEEP
// (the loop's short sleeps), which should give the same figures. Also
// printed: the server's peak resident memory.
// Figures move with THREAD_IN, LOGLVL (the benchmark keeps info, so every
// article logs its "ok:" line), the store's write settings and the
// machine's load; build without sanitizers.
// INGEST_BENCH_ONLY=stream|ihave|dup|many measures that one figure on a
// server with the settings of INGEST_BENCH_EXTRA (say "THREAD_IN true\n"),
// over and over until stopped, for a profiler to watch; null-stream and
// null-ihave do the same for the reference. INGEST_BENCH_ROUNDS=n stops
// after n rounds, VOPAL_BENCH_BIN runs another server program (a build to
// compare, or a wrapper that runs it under a profiler).
// Run by hand: build/rel/bench/ingest_bench [articles]
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"

namespace {
constexpr int kWindow = 100;     // requests in flight while streaming (the goal's figure)
constexpr int kGroups = 200;     // groups of the server (the goal's figure)

using Clock = std::chrono::steady_clock;

using bench::Conn;
using bench::dial;
using bench::listen_any;

// The generated articles, 1-100 KB with a mean of about 6 KB (the goal's):
// the same sequence for every peer fed.
struct Articles : bench::Articles {
    explicit Articles(const std::string &run)
        : bench::Articles(run, kGroups, "ingest.example", "benchmark article ", 20261221) {}
};

struct Result {
    int taken = 0;
    double seconds = 0;
    long long bytes = 0;
};

// Streaming, kWindow requests in flight: CHECK and TAKETHIS for every
// article (counting those taken), or with offers_only CHECK alone (counting
// those refused, for articles the peer already has).
Result offer_stream(int port, int n, const std::string &run, bool offers_only) {
    Result r;
    Conn c(dial(port));
    std::string l;
    if (c.fd < 0 || !c.line(&l)) return r;
    c.send("mode stream\r\n");
    c.line(&l);
    Articles arts(run);
    auto t0 = Clock::now();
    int per = offers_only ? 1 : 2, sent = 0, answered = 0;
    const char *counted = offers_only ? "438 " : "239 ";
    std::string batch;
    while (answered < per * n) {
        while (sent < n && per * sent - answered < kWindow) {
            std::string m = arts.mid(sent);
            batch += "check " + m + "\r\n";
            if (!offers_only) batch += "takethis " + m + "\r\n" + arts.make(sent);
            sent++;
        }
        if (!batch.empty() && !c.send(batch)) break;
        batch.clear();
        if (!c.line(&l)) break;
        answered++;
        if (l.compare(0, 4, counted) == 0) r.taken++;
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.bytes = arts.bytes;
    c.send("quit\r\n");
    return r;
}

Result stream(int port, int n, const std::string &run) { return offer_stream(port, n, run, false); }

// IHAVE, one article at a time.
Result ihave(int port, int n, const std::string &run) {
    Result r;
    Conn c(dial(port));
    std::string l;
    if (c.fd < 0 || !c.line(&l)) return r;
    Articles arts(run);
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        std::string a = arts.make(i);
        if (!c.send("ihave " + arts.mid(i) + "\r\n") || !c.line(&l)) break;
        if (l.compare(0, 3, "335") != 0) continue;
        if (!c.send(a) || !c.line(&l)) break;
        if (l.compare(0, 4, "235 ") == 0) r.taken++;
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.bytes = arts.bytes;
    c.send("quit\r\n");
    return r;
}

// Streaming on several connections at once, each its own articles: the
// articles taken in all over the time of the slowest.
Result stream_many(int port, int n, int conns, const std::string &run) {
    std::vector<Result> each(static_cast<size_t>(conns));
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (int i = 0; i < conns; i++)
        threads.emplace_back([&, i] { each[static_cast<size_t>(i)] = stream(port, n / conns, run + "c" + std::to_string(i)); });
    for (auto &t : threads) t.join();
    Result r;
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (const Result &e : each) {
        r.taken += e.taken;
        r.bytes += e.bytes;
    }
    return r;
}

// The reference: answers every offer at once and drops the article.
void null_peer(int ls) {
    for (;;) {
        int s = accept(ls, nullptr, nullptr);
        if (s < 0) return;
        std::thread([s] {
            int one = 1;  // as the server does: answers go out at once
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Conn c(s);
            c.send("200 null peer\r\n");
            std::string l;
            while (c.line(&l)) {
                std::string verb = l.substr(0, l.find(' ')), mid = l.substr(l.find(' ') + 1);
                for (char &ch : verb) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
                bool body = verb == "takethis";
                if (verb == "check") c.send("238 " + mid + "\r\n");
                else if (verb == "ihave") c.send("335 send it\r\n"), body = true;
                else if (verb == "mode") c.send("203 StreamOK\r\n");
                else if (verb == "quit") break;
                if (!body) continue;
                while (c.line(&l) && l != ".") {
                }
                c.send(verb == "takethis" ? "239 " + mid + "\r\n" : std::string("235 ok\r\n"));
            }
        }).detach();
    }
}

double rate_of(const Result &r) { return r.seconds > 0 ? r.taken / r.seconds : 0; }

// One figure; with a reference, the ratio and the reference's own rate.
void report(const char *what, int n, const Result &r, double ref_rate, const char *ref = "the null peer") {
    double rate = rate_of(r);
    printf("%-46s %7d articles %7.2f s %9.0f articles/s %7.2f MB/s", what, r.taken, r.seconds, rate,
           r.seconds > 0 ? r.bytes / r.seconds / 1e6 : 0.0);
    if (ref_rate > 0) printf("   %5.1f%% of %s (%.0f/s)", 100.0 * rate / ref_rate, ref, ref_rate);
    if (r.taken != n) printf("   (%d offered)", n);
    printf("\n");
}

void report_dup(const char *what, const Result &r) {
    printf("%-46s %7d offers   %7.2f s %9.0f offers/s (goal 150000)\n", what, r.taken, r.seconds, rate_of(r));
}

// A server with the benchmark's groups and the extra settings.
bool start_server(bench::Server *v, const std::string &settings) {
    v->access = "127.0.0.1:rpi:::*\n";
    std::string active;
    for (int g = 0; g < kGroups; g++) active += "bench.group" + std::to_string(g) + " 1 2 y\n";
    v->work.push_back({"active.dat", active});
    if (v->start("LOGLVL info\nLOG_NNTP false\nDISKSPACE 100000\n" + settings)) return true;
    fprintf(stderr, "ingest_bench: the server did not start (%s)\n", VOPAL_BIN);
    return false;
}

// INGEST_BENCH_ONLY: one figure over and over, for a profiler.
int only(const char *what, int n) {
    std::string kind = what;
    if (kind == "null-stream" || kind == "null-ihave") {  // the reference alone
        int nport = 0;
        std::thread(null_peer, listen_any(&nport)).detach();
        for (int round = 0;; round++) {
            std::string run = "n" + std::to_string(round);
            report(what, n, kind == "null-stream" ? stream(nport, n, run) : ihave(nport, n, run), 0);
            fflush(stdout);
        }
    }
    bench::Server v;
    const char *extra = getenv("INGEST_BENCH_EXTRA");
    if (!start_server(&v, extra ? extra : "")) return 1;
    if (kind == "dup") stream(v.port, n, "dup");
    const char *rounds = getenv("INGEST_BENCH_ROUNDS");  // a count ends it (an instruction profiler's run)
    for (int round = 0; !rounds || round < atoi(rounds); round++) {
        std::string run = "r" + std::to_string(round);
        double cpu0 = v.cpu_seconds();
        if (kind == "stream") report("vopal, streaming", n, stream(v.port, n, run), 0);
        else if (kind == "ihave") report("vopal, IHAVE", n, ihave(v.port, n, run), 0);
        else if (kind == "many") report("vopal, streaming on 4 connections", n, stream_many(v.port, n, 4, run), 0);
        else if (kind == "dup") report_dup("vopal, duplicate CHECK", offer_stream(v.port, n, "dup", true));
        else {
            fprintf(stderr, "ingest_bench: INGEST_BENCH_ONLY is stream, ihave, dup, many, null-stream or null-ihave\n");
            return 1;
        }
        printf("    server CPU %.2f us per article or offer\n", 1e6 * (v.cpu_seconds() - cpu0) / n);
        fflush(stdout);
    }
    return 0;
}
}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    int n = argc > 1 ? atoi(argv[1]) : 100000;
    if (n <= 0) n = 100000;
    if (const char *what = getenv("INGEST_BENCH_ONLY")) return only(what, n);

    int nport = 0;
    int ls = listen_any(&nport);
    std::thread(null_peer, ls).detach();
    Result ns = stream(nport, n, "null");
    Result ni = ihave(nport, n, "null");
    report("null peer, streaming", n, ns, 0);
    report("null peer, IHAVE", n, ni, 0);
    printf("articles of %.0f bytes on average\n", ns.taken > 0 ? static_cast<double>(ns.bytes) / ns.taken : 0.0);
    double ref_stream = rate_of(ns), ref_ihave = rate_of(ni);

    // The settings shipped, DONT_SLEEP, and input threads (THREAD_IN), each
    // on a server of its own.
    struct Kind {
        const char *label, *settings;
    } kinds[] = {{"settings shipped", ""}, {"DONT_SLEEP", "DONT_SLEEP true\n"}, {"THREAD_IN", "THREAD_IN true\n"}};
    for (const Kind &k : kinds) {
        // The spool the last server wrote reaches the disk before the next
        // server is measured, so that its write-back is no one's cost.
        sync();
        bench::Server v;
        if (!start_server(&v, k.settings)) return 1;
        std::string label = k.label;
        Result vs = stream(v.port, n, "stream");
        report(("vopal, streaming, " + label).c_str(), n, vs, ref_stream);
        if (strcmp(k.label, "THREAD_IN") == 0) {
            Result many = stream_many(v.port, n, 4, "many");
            report(("vopal, streaming on 4 connections, " + label).c_str(), n, many, rate_of(vs),
                   "one connection");
            printf("4 connections with THREAD_IN: %.2f times one connection (goal 2.5); %.1f%% of the null "
                   "peer on one connection (%.0f/s)\n",
                   rate_of(vs) > 0 ? rate_of(many) / rate_of(vs) : 0, 100.0 * rate_of(many) / ref_stream,
                   ref_stream);
        }
        Result vi = ihave(v.port, n, "ihave");
        report(("vopal, IHAVE, " + label).c_str(), n, vi, ref_ihave);
        report_dup(("vopal, duplicate CHECK, " + label).c_str(), offer_stream(v.port, n, "stream", true));
        printf("vopal peak resident memory %ld KB (%s)\n", v.peak_kb(), k.label);
    }
    return 0;
}
