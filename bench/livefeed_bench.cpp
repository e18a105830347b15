// livefeed_bench: how fast a live feed passes articles on, beside how fast
// the server takes them in, in the same run. A feeder of this program
// streams generated articles (CHECK and TAKETHIS, 100 requests in flight,
// 1 to 100 KB with a mean of about 6 KB, 1 to 3 of 10 groups) into the
// built server at full speed; the server's live feed (type live,
// live_nchan 2, as the README's example site) passes them to a peer. The
// live feed's rate is the articles the peer has over the time from the
// first article fed to the last one answered.
//   - intake: the server without outgoing feeds (the reference of the goal:
//     the live feed keeps up with at least half of it), and with the feed;
//   - to a null peer of this program that answers every offer at once;
//   - with --inn host:port, to that INN (run by hand on 127.0.0.1, carrying
//     the groups bench.group0 .. bench.group9): first INN's own intake from
//     the feeder (the reference: the live feed reaches at least 80% of it),
//     then the live feed to it. Without the option the INN figures are
//     skipped.
// Figures move with RING_SIZE and the settings given in LIVEFEED_BENCH_EXTRA
// (say "RING_SIZE 5\n"), with the machine's load, and with INN's own
// settings; build without sanitizers. VOPAL_BENCH_BIN runs another build of
// the server (to compare two). LIVEFEED_BENCH_ONLY=null measures the feed
// to the null peer over and over, for a profiler to watch.
// With --sendthread the feed to the null peer is a sender-thread feed
// (sendthread) instead: what its thread cannot take at once goes to the
// queue file, so its rate is the articles the peer got, and the table's
// thread line says how many were queued (nbusy).
// Run by hand: build/rel/bench/livefeed_bench [articles] [--inn host:port] [--sendthread]
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"

namespace {

constexpr int kWindow = 100;  // requests in flight while feeding (as ingest_bench)
constexpr int kGroups = 10;
constexpr int kIdleEnd = 20;  // seconds without progress that end a wait for the feed

using Clock = std::chrono::steady_clock;
using bench::Conn;
using bench::dial;
using bench::listen_any;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Articles of one run: the same sequence each time, ids of their own.
struct Articles : bench::Articles {
    explicit Articles(const std::string &run)
        : bench::Articles(run, kGroups, "livefeed.example", "live feed benchmark ", 20261128) {}
};

struct Result {
    int taken = 0;
    double seconds = 0;
};

// Streams n articles to host:port, kWindow requests in flight; those taken.
Result feed(const std::string &host, int port, int n, const std::string &run) {
    Result r;
    int s = dial(port, host.c_str());
    if (s < 0) {
        fprintf(stderr, "livefeed_bench: cannot connect to %s:%d\n", host.c_str(), port);
        return r;
    }
    Conn c(s);
    std::string l;
    if (!c.line(&l)) return r;
    c.send("mode stream\r\n");
    c.line(&l);
    Articles arts(run);
    auto t0 = Clock::now();
    int sent = 0, answered = 0;
    std::string batch;
    while (answered < 2 * n) {
        while (sent < n && 2 * sent - answered < kWindow) {
            std::string m = arts.mid(sent);
            batch += "check " + m + "\r\ntakethis " + m + "\r\n" + arts.make(sent);
            sent++;
        }
        if (!batch.empty() && !c.send(batch)) break;
        batch.clear();
        if (!c.line(&l)) break;
        answered++;
        if (l.compare(0, 4, "239 ") == 0) r.taken++;
    }
    r.seconds = since(t0);
    c.send("quit\r\n");
    return r;
}

// The null peer: answers every offer at once, counts the articles it got.
std::atomic<int> null_got{0}, null_links{0}, null_conns{0};

void null_peer(int ls) {
    for (;;) {
        int s = accept(ls, nullptr, nullptr);
        if (s < 0) return;
        null_conns++;
        std::thread([s] {
            int one = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Conn c(s);
            c.send("200 null peer\r\n");
            std::string l;
            while (c.line(&l)) {
                std::string verb = l.substr(0, l.find(' ')), mid = l.substr(l.find(' ') + 1);
                for (char &ch : verb) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
                if (verb == "MODE") {
                    c.send("203 StreamOK\r\n");
                    null_links++;
                } else if (verb == "CHECK") {
                    c.send("238 " + mid + "\r\n");
                } else if (verb == "TAKETHIS" || verb == "IHAVE") {
                    if (verb == "IHAVE") c.send("335 send it\r\n");
                    while (c.line(&l) && l != ".") {
                    }
                    null_got++;
                    c.send(verb == "IHAVE" ? std::string("235 ok\r\n") : "239 " + mid + "\r\n");
                } else if (verb == "QUIT") {
                    break;
                }
            }
        }).detach();
    }
}

// The site's line of the statistics table ("" when it cannot be read).
std::string stats_line(const bench::Server &v, const std::string &site) {
    std::string pass = testutil::read_file(std::string(v.dir) + "/work/vopalctl.pass");
    pass = pass.substr(0, pass.find_first_of(" \t\r\n"));
    int s = dial(v.port);
    if (s < 0) return "";
    Conn c(s);
    std::string l, found;
    c.line(&l);
    c.send("fcmd " + pass + " stats_out\r\n");
    while (c.line(&l) && l != "281 Completed")
        if (l.size() > site.size() + 3 && l.compare(l.size() - site.size(), site.size(), site) == 0) found = l;
    c.send("quit\r\n");
    return found;
}

// The articles a sender thread refused (its queue full), which went to the
// queue file: nbusy of the feed's thread line; -1 when there is none.
long long thread_busy(const bench::Server &v, const std::string &site) {
    std::string pass = testutil::read_file(std::string(v.dir) + "/work/vopalctl.pass");
    pass = pass.substr(0, pass.find_first_of(" \t\r\n"));
    int s = dial(v.port);
    if (s < 0) return -1;
    Conn c(s);
    std::string l;
    long long busy = -1;
    bool ours = false;
    c.line(&l);
    c.send("fcmd " + pass + " stats_out\r\n");
    while (c.line(&l) && l != "281 Completed") {
        size_t at = l.find("nbusy=");
        if (ours && at != std::string::npos) busy = atoll(l.c_str() + at + 6);
        ours = l.size() > site.size() && l.compare(l.size() - site.size(), site.size(), site) == 0;
    }
    c.send("quit\r\n");
    return busy;
}

// The live feed's answers so far: Posts, Dup and Rejects of its line added
// up; -1 when the table cannot be read.
long long answered(const bench::Server &v, const std::string &site) {
    std::string l = stats_line(v, site);
    long long ok, queued, rej, reque, dup;
    if (l.size() < 3 || sscanf(l.c_str() + 2, "%lld %lld %lld %lld %lld", &ok, &queued, &rej, &reque, &dup) != 5)
        return -1;
    return ok + rej + dup;
}

bool start_server(bench::Server *v, const std::string &newsfeeds) {
    v->access = "127.0.0.1:rpi:::*\n";
    std::string active;
    for (int g = 0; g < kGroups; g++) active += "bench.group" + std::to_string(g) + " 1 2 y\n";
    v->work.push_back({"active.dat", active});
    v->newsfeeds = "site me\n\tgroups *\n" + newsfeeds;
    const char *extra = getenv("LIVEFEED_BENCH_EXTRA");
    if (v->start("LOGLVL error\nLOG_NNTP false\nDISKSPACE 100000\nLIVE_STREAM true\n" +
                 std::string(extra ? extra : "")))
        return true;
    fprintf(stderr, "livefeed_bench: the server did not start (%s)\n", VOPAL_BIN);
    return false;
}

std::string live_site(const std::string &name, const std::string &to) {
    return "site " + name + "\n\ttype live\n\tlive_nchan 2\n\tgroups bench.*\n\tto " + to + "\n";
}

std::string thread_site(const std::string &name, const std::string &to) {
    return "site " + name + "\n\tsendthread\n\tgroups bench.*\n\tto " + to + "\n";
}

struct Live {
    Result in;          // the server's intake while it fed
    int delivered = 0;  // articles the peer answered
    double seconds = 0; // from the first article fed to the last one answered
};

// Feeds a server with a live feed to site and waits until the feed has had
// an answer for every article (or makes no progress for kIdleEnd seconds).
Live run_live(const bench::Server &v, int n, const std::string &run, const std::function<long long()> &done) {
    Live r;
    long long before = done();
    auto t0 = Clock::now();
    r.in = feed("127.0.0.1", v.port, n, run);
    long long last = -1;
    auto progress = Clock::now();
    for (;;) {
        long long d = done() - before;
        if (d != last) {
            last = d;
            progress = Clock::now();
            r.seconds = since(t0);
        }
        if (d >= r.in.taken || since(progress) > kIdleEnd) break;
        usleep(20000);
    }
    r.delivered = static_cast<int>(last);
    return r;
}

double rate(int n, double s) { return s > 0 ? n / s : 0; }

void report(const char *what, int n, double seconds, const char *ref = nullptr, double ref_rate = 0) {
    printf("%-48s %7d articles %7.2f s %9.0f articles/s", what, n, seconds, rate(n, seconds));
    if (ref && ref_rate > 0) printf("   %5.1f%% of %s (%.0f/s)", 100.0 * rate(n, seconds) / ref_rate, ref, ref_rate);
    printf("\n");
}

// The links of a live feed are up once the peer has answered MODE STREAM on
// each; the server reads the answer in its next pass.
bool wait_links(const std::function<int()> &links, int want) {
    for (int i = 0; i < 300 && links() < want; i++) usleep(50000);
    usleep(300000);
    return links() >= want;
}

int only_null(int n) {
    int port = 0;
    std::thread(null_peer, listen_any(&port)).detach();
    bench::Server v;
    if (!start_server(&v, live_site("nullpeer", "127.0.0.1:" + std::to_string(port)))) return 1;
    wait_links([] { return null_links.load(); }, 2);
    for (int round = 0;; round++) {
        Live r = run_live(v, n, "only" + std::to_string(round), [] { return null_got.load(); });
        report("intake while feeding", r.in.taken, r.in.seconds);
        report("live feed to the null peer", r.delivered, r.seconds);
        printf("    %s\n", stats_line(v, "nullpeer").c_str());
        fflush(stdout);
    }
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    int n = 20000;
    std::string inn_host;
    int inn_port = 0;
    bool sendthread = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--sendthread") {
            sendthread = true;
        } else if (a == "--inn" && i + 1 < argc) {
            std::string hp = argv[++i];
            size_t colon = hp.rfind(':');
            inn_host = hp.substr(0, colon);
            inn_port = colon == std::string::npos ? 119 : atoi(hp.c_str() + colon + 1);
        } else if (atoi(a.c_str()) > 0) {
            n = atoi(a.c_str());
        }
    }
    if (getenv("LIVEFEED_BENCH_ONLY")) return only_null(n);
    std::string stamp = std::to_string(time(nullptr));

    // Intake at full speed, no outgoing feed: the reference.
    double intake_rate = 0;
    {
        bench::Server v;
        if (!start_server(&v, "")) return 1;
        Result in = feed("127.0.0.1", v.port, n, "in" + stamp);
        report("intake, no outgoing feed", in.taken, in.seconds);
        intake_rate = rate(in.taken, in.seconds);
    }
    sync();

    // The sender-thread feed to the null peer: its thread connects on its
    // first article (which is queued) and then takes what its queue holds.
    if (sendthread) {
        int port = 0;
        std::thread(null_peer, listen_any(&port)).detach();
        bench::Server v;
        if (!start_server(&v, thread_site("nullpeer", "127.0.0.1:" + std::to_string(port)))) return 1;
        feed("127.0.0.1", v.port, 1, "warm" + stamp);
        if (!wait_links([] { return null_conns.load(); }, 1))
            fprintf(stderr, "livefeed_bench: the sender thread did not connect\n");
        int got_before = null_got.load();
        Live r = run_live(v, n, "thread" + stamp, [&v] { return null_got.load() + thread_busy(v, "nullpeer"); });
        int got = null_got.load() - got_before;
        report("intake while feeding the null peer", r.in.taken, r.in.seconds, "intake", intake_rate);
        report("sender-thread feed to the null peer", got, r.seconds, "intake", intake_rate);
        printf("    the rest went to the queue file: %lld (nbusy)\n    %s\n", thread_busy(v, "nullpeer"),
               stats_line(v, "nullpeer").c_str());
        return 0;
    }

    // The live feed to the null peer.
    {
        int port = 0;
        std::thread(null_peer, listen_any(&port)).detach();
        bench::Server v;
        if (!start_server(&v, live_site("nullpeer", "127.0.0.1:" + std::to_string(port)))) return 1;
        if (!wait_links([] { return null_links.load(); }, 2)) fprintf(stderr, "livefeed_bench: the links to the null peer did not open\n");
        Live r = run_live(v, n, "null" + stamp, [] { return null_got.load(); });
        report("intake while feeding the null peer", r.in.taken, r.in.seconds, "intake", intake_rate);
        report("live feed to the null peer", r.delivered, r.seconds, "intake", intake_rate);
        printf("    goal: at least 50%% of intake\n    %s\n", stats_line(v, "nullpeer").c_str());
    }
    if (inn_port == 0) {
        printf("INN: skipped (give --inn host:port of an INN carrying bench.group0 .. bench.group9)\n");
        return 0;
    }
    sync();

    // INN's own intake from the feeder: the reference for the feed to it.
    Result ref = feed(inn_host, inn_port, n, "innref" + stamp);
    report("INN intake from the feeder", ref.taken, ref.seconds);
    if (ref.taken < n) printf("    (INN took %d of %d: are the groups bench.* there?)\n", ref.taken, n);
    double inn_rate = rate(ref.taken, ref.seconds);
    {
        bench::Server v;
        if (!start_server(&v, live_site("innpeer", inn_host + ":" + std::to_string(inn_port)))) return 1;
        // The links are up once the feed streams ("S" in the table's type column).
        for (int i = 0; i < 300 && answered(v, "innpeer") < 0; i++) usleep(50000);
        usleep(1500000);
        Live r = run_live(v, n, "innlive" + stamp, [&v] { return answered(v, "innpeer"); });
        report("intake while feeding INN", r.in.taken, r.in.seconds, "intake", intake_rate);
        report("live feed to INN", r.delivered, r.seconds, "INN's intake", inn_rate);
        printf("    goal: at least 80%% of INN's intake from the feeder\n    %s\n", stats_line(v, "innpeer").c_str());
    }
    return 0;
}
