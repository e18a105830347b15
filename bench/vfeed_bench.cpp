// vfeed_bench: articles per second the built vfeed sends on one link with its
// default settings, to a null peer in this program that answers every offer
// at once and throws the articles away. The articles (1 to 4 KB, generated)
// lie in a bucket file of the spool and are queued in the site's .send file,
// as the server leaves them. The reference is a plain client in this program
// that feeds the same articles from memory to the same null peer in the same
// dialogue: streaming with as many offers in flight as vfeed queues on a
// link (vfeed_nque, 15 by default), each TAKETHIS only after its 238, and
// IHAVE one article at a time. Each figure is the best of three runs.
// Figures move with vfeed_nque, vfeed_trysend, a site log and the machine's
// load; build without sanitizers.
// Run by hand: build/rel/bench/vfeed_bench [articles]
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"

namespace {
constexpr int kWindow = 15;      // vfeed's default link queue (vfeed_nque unset)
constexpr int kMinBytes = 1000;  // article sizes
constexpr int kMaxBytes = 4000;
constexpr int kBucket = 1;       // the bucket file the articles lie in
constexpr int kRounds = 3;       // runs of each measurement; the best is shown

using Clock = std::chrono::steady_clock;

// The generated articles in transmission form, without the final ".\r\n".
struct Articles {
    std::vector<std::string> mid, text;
    long long bytes = 0;
    explicit Articles(int n) {
        std::mt19937 rng{20261221};
        static const char kLine[] = "The quick brown fox jumps over the lazy dog, again and again.\r\n";
        for (int i = 0; i < n; i++) {
            mid.push_back("<" + std::to_string(i) + ".vfeed@bench.example>");
            int size = kMinBytes + static_cast<int>(rng() % (kMaxBytes - kMinBytes + 1));
            std::string a = "Path: bench.example!poster\r\nFrom: poster@bench.example\r\n"
                            "Newsgroups: bench.group\r\nSubject: benchmark article " +
                            std::to_string(i) + "\r\nMessage-ID: " + mid.back() + "\r\n\r\n";
            while (static_cast<int>(a.size()) < size) a += kLine;
            bytes += static_cast<long long>(a.size());
            text.push_back(a);
        }
    }
};

// ---- The null peer ------------------------------------------------------------------------

// Counts what it accepted; the time of the last acceptance and of the first offer.
struct Tally {
    std::atomic<int> taken{0};
    std::atomic<long long> first_ns{0}, last_ns{0};
    void reset() {
        taken = 0;
        first_ns = 0;
        last_ns = 0;
    }
};
Tally tally;
std::atomic<bool> peer_streams{true};  // the answer to MODE STREAM: 203, or 500 for IHAVE

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

bool send_all(int fd, const std::string &s) {
    for (size_t off = 0; off < s.size();) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// One connection: the answers to everything complete in the buffer go out
// in one write.
void peer_conn(int fd) {
    send_all(fd, "200 null peer\r\n");
    std::string in = "\r\n", out, body_mid;  // a text is looked for after a line end
    size_t pos = 2;
    enum { kNone, kTakethis, kIhave } body = kNone;
    char buf[65536];
    for (;;) {
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got <= 0) break;
        in.append(buf, static_cast<size_t>(got));
        for (;;) {
            if (body != kNone) {
                size_t end = in.find("\n.\r\n", pos - 1);
                if (end == std::string::npos) break;
                pos = end + 4;
                out += body == kTakethis ? "239 " + body_mid + "\r\n" : std::string("235 ok\r\n");
                body = kNone;
                tally.taken++;
                tally.last_ns = now_ns();
                continue;
            }
            size_t nl = in.find("\r\n", pos);
            if (nl == std::string::npos) break;
            std::string l = in.substr(pos, nl - pos);
            pos = nl + 2;
            size_t sp = l.find(' ');
            std::string verb = l.substr(0, sp), mid = sp == std::string::npos ? "" : l.substr(sp + 1);
            for (char &ch : verb) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            if (verb == "CHECK" || verb == "IHAVE") {
                long long zero = 0;
                tally.first_ns.compare_exchange_strong(zero, now_ns());
            }
            if (verb == "MODE") {
                out += peer_streams ? "203 StreamOK\r\n" : "500 what\r\n";
            } else if (verb == "CHECK") {
                out += "238 " + mid + "\r\n";
            } else if (verb == "TAKETHIS") {
                body = kTakethis;
                body_mid = mid;
            } else if (verb == "IHAVE") {
                out += "335 send it\r\n";
                body = kIhave;
            } else if (verb == "QUIT") {
                send_all(fd, out + "205 bye\r\n");
                close(fd);
                return;
            } else {
                out += "500 what\r\n";
            }
        }
        if (pos > 65536) {  // keep the line end before pos
            in.erase(0, pos - 2);
            pos = 2;
        }
        if (!out.empty() && !send_all(fd, out)) break;
        out.clear();
    }
    close(fd);
}

void null_peer(int ls) {
    for (;;) {
        int s = accept(ls, nullptr, nullptr);
        if (s < 0) return;
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(peer_conn, s).detach();
    }
}

// ---- The plain client -------------------------------------------------------------------------

struct Conn {
    explicit Conn(int s) : fd(s) {}
    int fd;
    std::string in;
    size_t pos = 0;
    bool line(std::string *out) {
        for (;;) {
            size_t nl = in.find("\r\n", pos);
            if (nl != std::string::npos) {
                out->assign(in, pos, nl - pos);
                pos = nl + 2;
                if (pos > 65536) in.erase(0, pos), pos = 0;
                return true;
            }
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            in.append(buf, static_cast<size_t>(n));
        }
    }
};

struct Result {
    int taken = 0;
    double seconds = 0;
};

Result plain_stream(int port, const Articles &a) {
    Result r;
    Conn c(bench::dial(port));
    std::string l;
    if (c.fd < 0 || !c.line(&l)) return r;
    send_all(c.fd, "MODE STREAM\r\n");
    c.line(&l);
    const int n = static_cast<int>(a.mid.size());
    auto t0 = Clock::now();
    int offered = 0, answered = 0;
    std::string out;
    while (answered < n) {
        while (offered < n && offered - answered < kWindow) out += "CHECK " + a.mid[offered++] + "\r\n";
        if (!out.empty() && !send_all(c.fd, out)) break;
        out.clear();
        if (!c.line(&l)) break;
        if (l.compare(0, 4, "238 ") == 0) {
            int i = atoi(l.c_str() + 5);
            out += "TAKETHIS " + a.mid[i] + "\r\n" + a.text[i] + ".\r\n";
        } else {
            answered++;
            if (l.compare(0, 4, "239 ") == 0) r.taken++;
        }
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    send_all(c.fd, "QUIT\r\n");
    close(c.fd);
    return r;
}

Result plain_ihave(int port, const Articles &a) {
    Result r;
    Conn c(bench::dial(port));
    std::string l;
    if (c.fd < 0 || !c.line(&l)) return r;
    auto t0 = Clock::now();
    for (size_t i = 0; i < a.mid.size(); i++) {
        if (!send_all(c.fd, "IHAVE " + a.mid[i] + "\r\n") || !c.line(&l)) break;
        if (l.compare(0, 3, "335") != 0) continue;
        if (!send_all(c.fd, a.text[i] + ".\r\n") || !c.line(&l)) break;
        if (l.compare(0, 4, "235 ") == 0) r.taken++;
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    send_all(c.fd, "QUIT\r\n");
    close(c.fd);
    return r;
}

// ---- vfeed ------------------------------------------------------------------------------------------

void put(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// A spool, work area and settings for vfeed, with every article queued for
// the site "null.peer"; removed at the end.
struct Tree {
    std::string dir;
    explicit Tree(const Articles &a, int port) {
        char tmpl[] = "/tmp/vopal-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        for (const char *d : {"work", "config", "log", "spool"}) mkdir((dir + "/" + d).c_str(), 0755);
        put(dir + "/vopal.conf", "workarea " + dir + "/work\nconfig " + dir + "/config\nlogdir " + dir +
                                     "/log\nspool " + dir + "/spool\n");
        put(dir + "/config/newsfeeds.conf",
            "site me\ngroups *\n\nsite null.peer\ntype vfeed\nto 127.0.0.1:" + std::to_string(port) + "\n");
        // Bucket records: "~%08d:%010d:%06d:", the text, "^"; a queue line
        // gives the record's offset and whole length.
        std::string bucket, queue;
        for (size_t i = 0; i < a.mid.size(); i++) {
            char head[40];
            snprintf(head, sizeof head, "~%08d:%010d:%06d:", static_cast<int>(a.text[i].size()),
                     static_cast<int>(i + 1), 1);
            size_t offset = bucket.size();
            bucket += head + a.text[i] + "^";
            queue += a.mid[i] + " bench.group:" + std::to_string(i + 1) + ":" + std::to_string(kBucket) + ":" +
                     std::to_string(offset) + ":" + std::to_string(bucket.size() - offset) + ":0:0\n";
        }
        put(dir + "/spool/db_" + std::to_string(kBucket) + ".itm", bucket);
        put(dir + "/work/null_peer.send", queue);
    }
    ~Tree() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Runs vfeed until the peer took every article, or nothing moved for 30 s.
Result run_vfeed(const Articles &a, int port, bool streams) {
    tally.reset();
    peer_streams = streams;
    Tree t(a, port);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        setenv("VOPAL_CONFIG", (t.dir + "/vopal.conf").c_str(), 1);
        execl(VOPAL_VFEED_BIN, VOPAL_VFEED_BIN, static_cast<char *>(nullptr));
        _exit(127);
    }
    const int n = static_cast<int>(a.mid.size());
    int seen = 0;
    auto moved = Clock::now();
    while (tally.taken < n && Clock::now() - moved < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (tally.taken != seen) seen = tally.taken, moved = Clock::now();
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    Result r;
    r.taken = tally.taken;
    if (tally.first_ns && tally.last_ns > tally.first_ns) r.seconds = (tally.last_ns - tally.first_ns) / 1e9;
    return r;
}

void report(const char *what, const Articles &a, const Result &r, double ref_rate) {
    double rate = r.seconds > 0 ? r.taken / r.seconds : 0;
    printf("%-34s %7d articles %7.2f s %9.0f articles/s %7.2f MB/s", what, r.taken, r.seconds, rate,
           r.seconds > 0 ? static_cast<double>(a.bytes) * r.taken / static_cast<double>(a.mid.size()) / r.seconds / 1e6
                         : 0.0);
    if (ref_rate > 0) printf("   %6.1f%% of the plain client", 100.0 * rate / ref_rate);
    if (r.taken != static_cast<int>(a.mid.size())) printf("   (%d queued)", static_cast<int>(a.mid.size()));
    printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    int n = argc > 1 ? atoi(argv[1]) : 20000;
    if (n <= 0) n = 20000;
    Articles a(n);
    int port = 0;
    int ls = bench::listen_any(&port);
    std::thread(null_peer, ls).detach();

    auto rate = [](const Result &r) { return r.seconds > 0 ? r.taken / r.seconds : 0; };
    // The best of a few runs of each: a loaded machine slows single runs at random.
    Result ps, pi, vs, vi;
    for (int round = 0; round < kRounds; round++) {
        peer_streams = true;
        Result r = plain_stream(port, a);
        if (rate(r) > rate(ps)) ps = r;
        peer_streams = false;
        r = plain_ihave(port, a);
        if (rate(r) > rate(pi)) pi = r;
        r = run_vfeed(a, port, true);
        if (rate(r) > rate(vs)) vs = r;
        r = run_vfeed(a, port, false);
        if (rate(r) > rate(vi)) vi = r;
    }
    report("plain client, streaming", a, ps, 0);
    report("vfeed, streaming, one link", a, vs, rate(ps));
    report("plain client, IHAVE", a, pi, 0);
    report("vfeed, IHAVE, one link", a, vi, rate(pi));
    return 0;
}
