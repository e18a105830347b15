// scale_bench: the built server at a real site's size. It feeds a store of
// 1,000,000 articles over 1,000 groups, one of them holding a fifth of the
// articles (200,000), and measures it beside a store a tenth that size (the
// same groups, each a tenth as large) built in the same run:
// - ingest: articles taken in per second for each successive 100,000
//   (streaming, CHECK and TAKETHIS with 100 requests in flight on each of
//   the feeder connections, as fast as the server takes them);
// - resident memory (VmRSS, VmHWM and the part not backed by files, from
//   /proc) after the feed, after the reading figures, after a restart and
//   after the expiry, with the server's own count and its history table
//   from the memory report ("showmem", kept whole in DIR/showmem-*.txt);
// - disk bytes per article: spool, index, history and overview over the
//   articles stored;
// - the time of a clean stop, of a clean restart and of a restart after
//   kill -9, each to the first right answer to GROUP of the big group;
// - reading: GROUP, ARTICLE by random message-id, ARTICLE by random number,
//   XOVER of 100; the server's CPU per command (/proc utime + stime over all
//   of them) and each command's wait, p50, p99 and longest;
// - expiry of half of the store: the time to "Expire history completed",
//   to the end of the index resort after it and to the end of the overview
//   pass after that, and meanwhile a reader
//   that every 20 ms sends GROUP, XOVER of 100 and ARTICLE by message-id:
//   its longest wait and p99;
// - ARTICLE by message-id over 3 groups of equal size, a store as large as
//   the tenth (with --three-full as large as the full store), against the
//   1,000 groups of the store of that size.
// Articles: most of 1 to 6 KB, one in 50 of 6 to 60 KB, a mean of about
// 4 KB; one group each, with a Subject, From, Date, References (two in
// three) and a Lines header; 1,000,000 take about 4.5 GB of disk. The older
// half (the first fed) is dated ten days back and carries an Expires header
// of yesterday, so that the expiry removes it; the rule for every group
// keeps everything else (expire.conf "upto 100 groups * default 9999
// maxitems 100000000"). The articles of the big group come evenly among
// the others; ARTICLE by number draws a group by its size (one GROUP
// before every 20 commands), and XOVER the same way.
// Settings: the shipped ones, with DISKSPACE 10000 (a 10 GB spool, set by
// --diskspace) for both sizes, so that the caches sized from it are the
// same, DEBUG_ROTATE 100000000 and LOG_NNTP false (the expiry's steps are
// timed by the lines of the info level, which is set just before it, and
// the reader's commands stay out of the log); --extra adds setting lines (say "MAX_ITEMS 300000"), and
// VOPAL_BENCH_BIN runs another build of the server. Figures move with the
// machine's load and its page cache (the full store's spool fits in 23 GB
// of memory here, so reads do not reach the disk): say how loaded it was.
//
//   scale_bench DIR [--articles N] [--tenth-only] [--full-only] [--no-three]
//               [--three-full] [--phases ingest,read,restart,expire] [--feeders K]
//               [--reads R] [--diskspace MB] [--extra 'LINE'] [--keep]
// DIR holds the stores (one at a time; the full one takes about 4.5 GB).
// --articles sets the full store's size (its tenth follows); --tenth-only
// measures the tenth alone (about a minute), --full-only the full store
// alone; --phases leaves out what it does not name; --reads is the number
// of commands of each reading figure (20000); --keep leaves the stores.
#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

constexpr int kWindow = 100;         // requests in flight on a feeder connection
constexpr long kStep = 100000;       // articles of one ingest figure
constexpr int kPerGroup = 20;        // commands after each GROUP of the reading figures
constexpr int kLoopMs = 20;          // the expiry reader's period
constexpr int kDueDays = 10;         // age of the older half
constexpr int kRestartWait = 1800;   // seconds a restart may take before it is called failed
constexpr int kExpiryWait = 7200;    // the same for the expiry
const char kPassword[] = "scalebench";
const char kExpireConf[] =
    "remember 7\n"
    "upto 100 groups * default 9999 maxitems 100000000\n";

uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// ---- The store's shape and its articles -----------------------------------------------

struct Shape {
    std::string label;
    long n = 0;      // articles
    int groups = 0;  // groups, the big one among them
    long big = 0;    // articles of the big group (0: all groups alike)
    int small() const { return big > 0 ? groups - 1 : groups; }
    // Article i goes to the big group when floor((i+1)B/n) steps up, so the
    // big group's articles come evenly among the others.
    bool is_big(long i) const { return big > 0 && (i + 1) * big / n > i * big / n; }
    int group_of(long i) const {  // small groups 0 .. small()-1, the big one small()
        if (is_big(i)) return small();
        long k = i - (big > 0 ? i * big / n : 0);
        return static_cast<int>(k % small());
    }
    std::string group_name(int g) const {
        if (big > 0 && g == small()) return "bench.scale.big";
        char buf[64];
        snprintf(buf, sizeof buf, "bench.scale.g%04d", g);
        return buf;
    }
    bool due(long i) const { return i < n / 2; }
};

std::string mid(long i) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    uint64_t h = mix(static_cast<uint64_t>(i));
    char tag[16];
    int k = 0;
    for (; k < 10; k++, h /= 36) tag[k] = kDigits[h % 36];
    tag[k] = 0;
    return "<" + std::string(tag) + "." + std::to_string(i) + "@news" + std::to_string(i % 50) +
           ".scale.example>";
}

std::string gmt(time_t t) {
    char buf[64];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

const char *const kWords[] = {"server", "spool",  "article", "reader", "thread", "expiry", "group",
                              "feed",   "history", "index",  "bucket", "header", "overview", "peer",
                              "cancel", "posting", "moderated", "digest", "question", "answer"};
constexpr int kNWords = sizeof kWords / sizeof kWords[0];

// Body text: lines of words, cut from one long run by offset.
const std::string &text_pool() {
    static const std::string pool = [] {
        std::string p;
        uint64_t h = 7;
        while (p.size() < 200000) {
            std::string line;
            while (line.size() < 60) {
                h = mix(h);
                line += std::string(kWords[h % kNWords]) + (h % 7 == 0 ? ", " : " ");
            }
            p += line + "\r\n";
        }
        return p;
    }();
    return pool;
}

// The article i with its final ".": the same bytes for every run of a shape
// on the same day.
std::string article(const Shape &sh, long i, time_t now, long long *bytes) {
    uint64_t h = mix(static_cast<uint64_t>(i) ^ 0x5ca1ab1eULL);
    int size = h % 50 == 0 ? 6000 + static_cast<int>((h >> 8) % 54000) : 1000 + static_cast<int>((h >> 8) % 5000);
    std::string subject;
    if ((h >> 30) % 3 == 0) subject = "Re: ";
    for (int w = 0; w < 3 + static_cast<int>((h >> 32) % 5); w++)
        subject += std::string(w ? " " : "") + kWords[(h >> (w * 5)) % kNWords];
    bool due = sh.due(i);
    std::string a;
    a.reserve(static_cast<size_t>(size) + 600);
    a += "Path: feed.scale.example!news.scale.example!not-for-mail\r\nFrom: Poster " +
         std::to_string(h % 5000) + " <poster" + std::to_string(h % 5000) +
         "@users.scale.example>\r\nNewsgroups: " + sh.group_name(sh.group_of(i)) + "\r\nSubject: " + subject +
         " " + std::to_string(i) + "\r\nMessage-ID: " + mid(i) + "\r\nDate: " +
         gmt(due ? now - kDueDays * 86400 : now) + "\r\n";
    if (due) a += "Expires: " + gmt(now - 86400) + "\r\n";
    if (i > 0 && (h >> 40) % 3 != 0) {
        a += "References:";
        int refs = 1 + static_cast<int>((h >> 44) % 3);
        for (int r = 0; r < refs; r++) a += " " + mid(i - 1 - static_cast<long>((h >> (46 + r)) % std::min(i, 1000L)));
        a += "\r\n";
    }
    a += "Organization: Scale Bench\r\n";
    const std::string &pool = text_pool();
    size_t from = static_cast<size_t>((h >> 12) % (pool.size() - 70000));
    from = pool.find("\r\n", from) + 2;
    size_t body = std::max(0, size - static_cast<int>(a.size()) - 20);
    size_t end = pool.find("\r\n", from + body);
    int lines = 0;
    for (size_t p = from; p < end + 2; p = pool.find("\r\n", p) + 2) lines++;
    a += "Lines: " + std::to_string(lines) + "\r\n\r\n";
    a.append(pool, from, end + 2 - from);
    *bytes += static_cast<long long>(a.size());
    a += ".\r\n";
    return a;
}

// ---- A client connection ---------------------------------------------------------------

using bench::Conn;

// A connection that has been greeted, or none.
bool open_conn(Conn *c, int port, int ms = 5000) {
    c->fd = bench::dial(port);
    std::string l;
    return c->fd >= 0 && c->line(&l, ms) && (l.compare(0, 3, "200") == 0 || l.compare(0, 3, "201") == 0);
}

// ---- Figures -----------------------------------------------------------------------------

struct Fig {
    std::string what;
    double count = -1, seconds = -1, rate = -1, bytes = -1;
    std::string rate_unit, bytes_unit, note;
    double cpu_us = -1, p50_ms = -1;  // of the reading figures
};

struct Run {
    Shape shape;
    std::vector<Fig> figs;
    std::map<std::string, Fig> by_what;
    void add(const Fig &f) {
        figs.push_back(f);
        by_what[f.what] = f;
        print(f, nullptr);
        fflush(stdout);
    }
    static std::string cols(const Fig &f) {
        char buf[400];
        std::string s;
        if (f.count >= 0) snprintf(buf, sizeof buf, "%9.0f", f.count);
        else snprintf(buf, sizeof buf, "%9s", "");
        s += buf;
        if (f.seconds >= 0) snprintf(buf, sizeof buf, " %9.2f s", f.seconds);
        else snprintf(buf, sizeof buf, " %11s", "");
        s += buf;
        if (f.rate >= 0) snprintf(buf, sizeof buf, " %10.0f %-9s", f.rate, f.rate_unit.c_str());
        else snprintf(buf, sizeof buf, " %10s %-9s", "", "");
        s += buf;
        if (f.bytes >= 0) snprintf(buf, sizeof buf, " %11.0f %-8s", f.bytes, f.bytes_unit.c_str());
        else snprintf(buf, sizeof buf, " %11s %-8s", "", "");
        s += buf;
        if (!f.note.empty()) s += " " + f.note;
        return s;
    }
    void print(const Fig &f, const Fig *beside) const {
        printf("%-8s %-44s %s", shape.label.c_str(), f.what.c_str(), cols(f).c_str());
        if (beside) printf("  | tenth: %s", cols(*beside).c_str());
        printf("\n");
    }
};

std::string fmt(const char *f, double a, double b = 0, double c = 0, double d = 0) {
    char buf[300];
    snprintf(buf, sizeof buf, f, a, b, c, d);
    return buf;
}

Fig note_only(const std::string &what) {
    Fig f;
    f.what = what;
    return f;
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[k];
}

// ---- Feeding ------------------------------------------------------------------------------

struct Feed {
    const Shape *sh;
    int port;
    time_t now;
    std::atomic<long> next{0};
    std::atomic<long> taken{0}, refused{0}, deferred{0};
    std::atomic<long long> bytes{0};
    std::vector<double> marks;  // seconds since the start when taken reached each step
    std::mutex m;
    Clock::time_point t0;
    long step;
};

void feeder(Feed *f) {
    Conn c(bench::dial(f->port));
    std::string l;
    if (c.fd < 0 || !c.line(&l) || c.ask("mode stream").compare(0, 3, "203") != 0) {
        fprintf(stderr, "scale_bench: a feeder could not start streaming (%s)\n", l.c_str());
        return;
    }
    // Articles whose two answers are due, oldest first, with the offers
    // made of each; a deferred article is offered again, three times at most.
    std::deque<std::pair<long, int>> inflight;
    std::vector<std::pair<long, int>> again;
    long long bytes = 0;
    for (;;) {
        std::string batch;
        while (static_cast<int>(inflight.size()) < kWindow / 2) {
            std::pair<long, int> a{f->next.fetch_add(1), 1};
            if (a.first >= f->sh->n) {
                if (again.empty()) break;
                a = again.back();
                again.pop_back();
            }
            std::string m = mid(a.first);
            batch += "check " + m + "\r\ntakethis " + m + "\r\n" + article(*f->sh, a.first, f->now, &bytes);
            inflight.push_back(a);
        }
        if (inflight.empty()) break;
        if (!batch.empty() && !c.send(batch)) break;
        std::pair<long, int> a = inflight.front();
        inflight.pop_front();
        if (!c.line(&l)) break;  // the CHECK's answer
        if (!c.line(&l)) break;  // the TAKETHIS's
        if (l.compare(0, 4, "239 ") == 0) {
            long done = f->taken.fetch_add(1) + 1;
            if (done % f->step == 0) {
                std::lock_guard<std::mutex> g(f->m);
                f->marks.push_back(since(f->t0));
            }
        } else if (l.compare(0, 4, "439 ") == 0) {
            f->refused++;
        } else {
            f->deferred++;
            if (a.second < 3) again.push_back({a.first, a.second + 1});
        }
    }
    f->bytes += bytes;
    c.send("quit\r\n");
}

// ---- The server ------------------------------------------------------------------------------

struct Store {
    Shape shape;
    bench::Server v;
    std::vector<long> low, high, count;  // GROUP's figures of each group
    long long fed_bytes = 0;
};

std::string active_of(const Shape &sh) {
    std::string a;
    for (int g = 0; g < sh.groups; g++) a += sh.group_name(g) + " 1 2 y\n";
    return a;
}

bool start_store(Store *s, const std::string &dir, const std::string &settings, bool keep) {
    s->v.parent = dir;
    s->v.keep = keep;
    s->v.access = "127.0.0.1:rpi:::*\n";
    s->v.work.push_back({"active.dat", active_of(s->shape)});
    s->v.work.push_back({"vopalctl.pass", std::string(kPassword) + "\n"});
    if (!s->v.start(settings)) {
        fprintf(stderr, "scale_bench: the server did not start (%s, see %s/log)\n", VOPAL_BIN, s->v.dir.c_str());
        return false;
    }
    bench::Server::write(s->v.dir + "/etc/expire.conf", kExpireConf);
    return true;
}

std::string admin(int port, const std::string &cmd) {
    Conn c;
    if (!open_conn(&c, port)) return "";
    c.send("fcmd " + std::string(kPassword) + " " + cmd + "\r\n");
    std::string all, l;
    while (c.line(&l, 30000)) {
        all += l + "\n";
        if (l.compare(0, 3, "281") == 0 || l.compare(0, 3, "480") == 0 || l.compare(0, 3, "500") == 0) break;
    }
    return all;
}

// Each group's figures from GROUP; false when a group is missing.
bool read_groups(Store *s) {
    Conn c;
    if (!open_conn(&c, s->v.port)) return false;
    int n = s->shape.groups;
    s->low.assign(static_cast<size_t>(n), 0);
    s->high.assign(static_cast<size_t>(n), 0);
    s->count.assign(static_cast<size_t>(n), 0);
    for (int g = 0; g < n; g++) {
        std::string r = c.ask("group " + s->shape.group_name(g));
        long cnt = 0, lo = 0, hi = 0;
        if (sscanf(r.c_str(), "211 %ld %ld %ld", &cnt, &lo, &hi) != 3) return false;
        s->count[static_cast<size_t>(g)] = cnt;
        s->low[static_cast<size_t>(g)] = lo;
        s->high[static_cast<size_t>(g)] = hi;
    }
    return true;
}

// The resident memory, its part not backed by files, and the server's own
// count of what it allocated (the memory report of "showmem", kept whole in
// DIR/showmem-<store>-<when>.txt with the cell classes of "showblocks").
Fig memory(const Store &s, const char *when) {
    Fig f;
    f.what = std::string("resident memory ") + when;
    f.bytes = static_cast<double>(s.v.status_kb("VmRSS:")) * 1024;
    f.bytes_unit = "B RSS";
    std::string report = admin(s.v.port, "showmem");
    std::string cells = admin(s.v.port, "showblocks");
    std::string name = s.v.parent + "/showmem-" + s.shape.label + "-" + when + ".txt";
    std::replace(name.begin() + static_cast<long>(s.v.parent.size()) + 1, name.end(), ' ', '-');
    testutil::write_file(name, report + cells);
    size_t at = report.find("total all ");
    double own = at == std::string::npos ? -1 : atof(report.c_str() + at + 10) * 1000;
    // "History: disk %dk memory %dk/%dk": the history's look-up table, the
    // one table that grows with every article.
    at = report.find("History: disk ");
    int disk = 0, used = 0, table = 0;
    if (at != std::string::npos) sscanf(report.c_str() + at, "History: disk %dk memory %dk/%dk", &disk, &used, &table);
    f.note = fmt("(%.1f MB; peak %.1f MB; not file-backed %.1f MB; the server's own count %.1f MB", f.bytes / 1e6,
                 static_cast<double>(s.v.peak_kb()) * 1024 / 1e6,
                 static_cast<double>(s.v.status_kb("RssAnon:")) * 1024 / 1e6, own / 1e6) +
             fmt(", of it the history table %.1f MB)", table / 1e3);
    return f;
}

// Sizes of the files under a directory, by a classifier of their names.
struct Sizes {
    std::map<std::string, long long> bytes;
};
Sizes *walking;
const char *(*classify)(const char *path);
int add_file(const char *path, const struct stat *st, int type, struct FTW *) {
    if (type == FTW_F) walking->bytes[classify(path)] += static_cast<long long>(st->st_blocks) * 512;
    return 0;
}

const char *work_class(const char *path) {
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    if (strstr(path, "/hash/") || strstr(base, ".xov")) return "overview";
    if (strncmp(base, "db", 2) == 0 || strstr(base, ".idx")) return "index";
    return "work, other";
}
const char *spool_class(const char *) { return "spool"; }
const char *history_class(const char *) { return "history"; }

Sizes disk_of(const Store &s) {
    Sizes z;
    walking = &z;
    classify = spool_class;
    nftw((s.v.dir + "/spool").c_str(), add_file, 16, FTW_PHYS);
    classify = history_class;
    nftw((s.v.dir + "/history").c_str(), add_file, 16, FTW_PHYS);
    classify = work_class;
    nftw((s.v.dir + "/work").c_str(), add_file, 16, FTW_PHYS);
    return z;
}

void disk_figures(Run &r, const Store &s, const char *when, long articles) {
    Sizes z = disk_of(s);
    long long total = 0;
    std::string parts;
    for (auto &[k, b] : z.bytes) {
        total += b;
        parts += fmt("%.0f", articles > 0 ? static_cast<double>(b) / articles : 0) + " " + k + ", ";
    }
    Fig f;
    f.what = std::string("disk bytes per article ") + when;
    f.count = static_cast<double>(articles);
    f.bytes = articles > 0 ? static_cast<double>(total) / articles : 0;
    f.bytes_unit = "B/art";
    f.note = "(" + parts + fmt("%.2f GB in all)", static_cast<double>(total) / 1e9);
    r.add(f);
}

// ---- Ingest -----------------------------------------------------------------------------------

void ingest(Run &r, Store &s, int feeders) {
    Feed f;
    f.sh = &s.shape;
    f.port = s.v.port;
    f.now = time(nullptr);
    f.step = std::min(kStep, s.shape.n);
    double cpu0 = s.v.cpu_seconds();
    f.t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int k = 0; k < feeders; k++) ts.emplace_back(feeder, &f);
    for (auto &t : ts) t.join();
    double secs = since(f.t0);
    s.fed_bytes = f.bytes;
    double prev = 0;
    std::sort(f.marks.begin(), f.marks.end());
    for (size_t k = 0; k < f.marks.size(); k++) {
        Fig g;
        char what[100];
        snprintf(what, sizeof what, "ingest, articles %ld-%ld", static_cast<long>(k) * f.step + 1,
                 static_cast<long>(k + 1) * f.step);
        g.what = what;
        g.count = static_cast<double>(f.step);
        g.seconds = f.marks[k] - prev;
        g.rate = g.seconds > 0 ? g.count / g.seconds : 0;
        g.rate_unit = "art/s";
        prev = f.marks[k];
        r.add(g);
    }
    Fig all;
    all.what = "ingest, all";
    all.count = static_cast<double>(f.taken.load());
    all.seconds = secs;
    all.rate = secs > 0 ? all.count / secs : 0;
    all.rate_unit = "art/s";
    all.bytes = all.count > 0 ? static_cast<double>(f.bytes.load()) / all.count : 0;
    all.bytes_unit = "B/art";
    all.note = fmt("(server CPU %.1f us/article; %.0f refused, %.0f deferred and offered again; %.0f feeders)",
                   all.count > 0 ? 1e6 * (s.v.cpu_seconds() - cpu0) / all.count : 0,
                   static_cast<double>(f.refused.load()), static_cast<double>(f.deferred.load()),
                   static_cast<double>(feeders));
    r.add(all);
}

// ---- Reading --------------------------------------------------------------------------------

struct Lat {
    std::vector<double> ms;
    long bad = 0;  // answers that were not the one asked for
    long long bytes = 0;
};

Fig lat_fig(const std::string &what, const Lat &l, double secs, double cpu) {
    Fig f;
    f.what = what;
    f.count = static_cast<double>(l.ms.size());
    f.seconds = secs;
    f.rate = secs > 0 ? f.count / secs : 0;
    f.rate_unit = "cmd/s";
    f.bytes = f.count > 0 ? static_cast<double>(l.bytes) / f.count : 0;
    f.bytes_unit = "B/answer";
    double mx = l.ms.empty() ? 0 : *std::max_element(l.ms.begin(), l.ms.end());
    f.cpu_us = f.count > 0 ? 1e6 * cpu / f.count : 0;
    f.p50_ms = pct(l.ms, 0.5);
    f.note = fmt("cpu %.1f us/cmd, p50 %.3f ms, p99 %.3f ms, max %.1f ms", f.count > 0 ? 1e6 * cpu / f.count : 0,
                 pct(l.ms, 0.5), pct(l.ms, 0.99), mx);
    if (l.bad) f.note += fmt(", %.0f wrong answers", static_cast<double>(l.bad));
    return f;
}

// One timed command and its answer (multi-line when the first line's code
// is 'multi'); whether the code was 'want'.
bool timed(Conn &c, const std::string &cmd, const char *want, bool multi, Lat *l) {
    auto t = Clock::now();
    long long got0 = c.got;
    std::string line;
    bool ok = c.send(cmd + "\r\n") && c.line(&line);
    bool right = ok && line.compare(0, 3, want) == 0;
    if (right && multi) ok = c.block();
    l->ms.push_back(since(t) * 1000);
    l->bytes += c.got - got0;
    if (!right) l->bad++;
    return ok;
}

// A group drawn by its size: the group of a random article.
int random_group(const Shape &sh, uint64_t *h) {
    *h = mix(*h);
    return sh.group_of(static_cast<long>(*h % static_cast<uint64_t>(sh.n)));
}

enum class Read { Group, ArticleMid, ArticleNum, Xover };

Fig read_figure(Store &s, Read kind, int reads, uint64_t seed) {
    Conn c;
    Lat l;
    if (!open_conn(&c, s.v.port)) return note_only("reading: no connection");
    uint64_t h = seed;
    const Shape &sh = s.shape;
    double cpu0 = s.v.cpu_seconds();
    auto t0 = Clock::now();
    int g = -1;
    for (int k = 0; k < reads; k++) {
        h = mix(h);
        bool ok = true;
        if (kind == Read::ArticleMid) {
            long i = static_cast<long>(h % static_cast<uint64_t>(sh.n));
            ok = timed(c, "article " + mid(i), "220", true, &l);
        } else if (kind == Read::Group) {
            int gg = random_group(sh, &h);
            ok = timed(c, "group " + sh.group_name(gg), "211", false, &l);
        } else {
            if (k % kPerGroup == 0) {
                g = random_group(sh, &h);
                std::string r = c.ask("group " + sh.group_name(g));
                if (r.compare(0, 3, "211") != 0) l.bad++;
            }
            long lo = s.low[static_cast<size_t>(g)], hi = s.high[static_cast<size_t>(g)];
            long span = std::max(1L, hi - lo + 1);
            long a = lo + static_cast<long>((h >> 8) % static_cast<uint64_t>(span));
            if (kind == Read::ArticleNum) {
                ok = timed(c, "article " + std::to_string(a), "220", true, &l);
            } else {
                long from = std::max(lo, std::min(a, hi - 99));
                ok = timed(c, "xover " + std::to_string(from) + "-" + std::to_string(from + 99), "224", true, &l);
            }
        }
        if (!ok) {
            fprintf(stderr, "scale_bench: the connection ended while reading\n");
            break;
        }
    }
    double secs = since(t0), cpu = s.v.cpu_seconds() - cpu0;
    const char *what = kind == Read::Group        ? "GROUP, random group"
                       : kind == Read::ArticleMid ? "ARTICLE by random message-id"
                       : kind == Read::ArticleNum ? "ARTICLE by random number"
                                                  : "XOVER of 100";
    return lat_fig(what, l, secs, cpu);
}

void reading(Run &r, Store &s, int reads) {
    r.add(read_figure(s, Read::Group, reads, 11));
    r.add(read_figure(s, Read::ArticleMid, reads, 12));
    r.add(read_figure(s, Read::ArticleNum, reads, 13));
    r.add(read_figure(s, Read::Xover, reads, 14));
}

// ---- Restarts ---------------------------------------------------------------------------------

// Seconds from the start of the server program to an answer to GROUP of the
// big group equal to 'right'; -1 when none came within kRestartWait.
double restart_to(Store &s, const std::string &group, const std::string &right, std::string *last) {
    auto t0 = Clock::now();
    s.v.launch();
    auto left_ms = [&] { return std::max(1, static_cast<int>((kRestartWait - since(t0)) * 1000)); };
    while (since(t0) < kRestartWait) {
        Conn c;
        // The listener may take connections before the store is ready: the
        // greeting and the answer wait for it.
        if (open_conn(&c, s.v.port, left_ms()) && c.send("group " + group + "\r\n") && c.line(last, left_ms()) &&
            *last == right)
            return since(t0);
        usleep(10000);
    }
    return -1;
}

std::string big_group(const Shape &sh) { return sh.group_name(sh.big > 0 ? sh.small() : 0); }

std::string group_answer(int port, const std::string &group) {
    Conn c;
    if (!open_conn(&c, port)) return "";
    return c.ask("group " + group);
}

void restarts(Run &r, Store &s) {
    std::string group = big_group(s.shape), last;
    std::string right = group_answer(s.v.port, group);
    auto t0 = Clock::now();
    s.v.stop();
    Fig stop;
    stop.what = "clean stop";
    stop.seconds = since(t0);
    r.add(stop);
    Fig clean;
    clean.what = "clean restart, to a right GROUP";
    clean.seconds = restart_to(s, group, right, &last);
    clean.note = clean.seconds < 0 ? "never right: \"" + last + "\" for \"" + right + "\"" : "";
    r.add(clean);
    right = group_answer(s.v.port, group);
    s.v.kill9();
    Fig crash;
    crash.what = "kill -9 restart, to a right GROUP";
    crash.seconds = restart_to(s, group, right, &last);
    crash.note = crash.seconds < 0 ? "never right: \"" + last + "\" for \"" + right + "\"" : "";
    r.add(crash);
}

// ---- Expiry -----------------------------------------------------------------------------------

std::string log_text(const Store &s) {
    std::string all;
    DIR *d = opendir((s.v.dir + "/log").c_str());
    for (dirent *e; d && (e = readdir(d)) != nullptr;)
        if (strncmp(e->d_name, "vopal.log", 9) == 0) all += testutil::read_file(s.v.dir + "/log/" + e->d_name);
    if (d) closedir(d);
    return all;
}

// The reader of the expiry: every kLoopMs, GROUP of a random group, XOVER of
// 100 of it and ARTICLE by message-id of an article that stays.
void expiry_reader(Store *s, std::atomic<bool> *stop, Lat *l) {
    Conn c;
    if (!open_conn(&c, s->v.port)) return;
    uint64_t h = 99;
    const Shape &sh = s->shape;
    auto next = Clock::now();
    while (!stop->load()) {
        int g = random_group(sh, &h);
        long lo = s->low[static_cast<size_t>(g)], hi = s->high[static_cast<size_t>(g)];
        long span = std::max(1L, hi - lo + 1);
        long from = std::max(lo, std::min(lo + static_cast<long>((h >> 8) % static_cast<uint64_t>(span)), hi - 99));
        long keep = sh.n / 2 + static_cast<long>((h >> 20) % static_cast<uint64_t>(sh.n - sh.n / 2));
        bool ok = timed(c, "group " + sh.group_name(g), "211", false, l) &&
                  timed(c, "xover " + std::to_string(from) + "-" + std::to_string(from + 99), "224", true, l) &&
                  timed(c, "article " + mid(keep), "220", true, l);
        if (!ok) {
            fprintf(stderr, "scale_bench: the expiry reader's connection ended\n");
            return;
        }
        next += std::chrono::milliseconds(kLoopMs);
        std::this_thread::sleep_until(next);
        if (Clock::now() > next) next = Clock::now();
    }
}

// Waits until the server uses less than a tenth of a core over a second (at
// most a minute): what a restart left running is done.
void settle(const Store &s) {
    for (int k = 0; k < 60; k++) {
        double c0 = s.v.cpu_seconds();
        sleep(1);
        if (s.v.cpu_seconds() - c0 < 0.1) return;
    }
}

// The steps of an expiry as its log lines show them: the expiry itself, the
// index resort that follows, and the overview pass after that.
const char *const kExpirySteps[] = {"Expire history completed", "Resort Index Finished",
                                    "xover: Xover data now takes"};
const char *const kExpiryNames[] = {"expiry of the older half", "expiry, to the index resort's end",
                                    "expiry, to the overview pass's end"};

void expiry(Run &r, Store &s) {
    settle(s);
    admin(s.v.port, "loglvl info");  // the steps' lines; LOG_NNTP false keeps the commands out
    std::atomic<bool> stop{false};
    Lat l;
    std::thread reader(expiry_reader, &s, &stop, &l);
    double cpu0 = s.v.cpu_seconds();
    auto t0 = Clock::now();
    std::string said = admin(s.v.port, "expire");
    double at[3] = {-1, -1, -1};
    size_t step = 0;
    // Each step may take kExpiryWait; a step that does not come in 600
    // seconds after the one before is taken as not run.
    for (double last = 0; step < 3 && since(t0) < kExpiryWait && since(t0) - last < (step ? 600 : kExpiryWait);) {
        if (log_text(s).find(kExpirySteps[step]) != std::string::npos) {
            at[step++] = last = since(t0);
            continue;
        }
        usleep(100000);
    }
    double cpu = s.v.cpu_seconds() - cpu0;
    stop = true;
    reader.join();
    for (size_t k = 0; k < 3; k++) {
        Fig e;
        e.what = kExpiryNames[k];
        e.count = static_cast<double>(s.shape.n / 2);
        e.seconds = at[k];
        e.rate = at[k] > 0 ? e.count / at[k] : 0;
        e.rate_unit = "art/s";
        if (at[k] < 0) e.note = k == 0 ? "did not end: " + said : "not seen";
        else if (k + 1 == step) e.note = fmt("(server CPU %.1f s)", cpu);
        r.add(e);
    }
    Fig w = lat_fig("reader during expiry (GROUP, XOVER, ARTICLE)", l, since(t0), 0);
    double mx = l.ms.empty() ? 0 : *std::max_element(l.ms.begin(), l.ms.end());
    w.note = fmt("longest wait %.1f ms, p99 %.2f ms, p50 %.3f ms", mx, pct(l.ms, 0.99), pct(l.ms, 0.5));
    if (l.bad) w.note += fmt(", %.0f wrong answers", static_cast<double>(l.bad));
    r.add(w);
}

// ---- The runs ---------------------------------------------------------------------------------

struct Options {
    std::string dir;
    long articles = 1000000;
    bool tenth = true, full = true, three = true, three_full = false, keep = false;
    bool ingest = true, read = true, restart = true, expire = true;
    int feeders = 4, reads = 20000, diskspace = 10000;
    std::string extra;
};

std::string settings_of(const Options &o) {
    return "DISKSPACE " + std::to_string(o.diskspace) + "\nDEBUG_ROTATE 100000000\nLOG_NNTP false\n" + o.extra;
}

// The groups' figures against what was fed.
void shape_figures(Run &r, Store &s, const char *when) {
    if (!read_groups(&s)) {
        r.add(note_only("groups: a GROUP failed"));
        return;
    }
    long in_all = 0;
    for (long c : s.count) in_all += c;
    Fig f;
    f.what = std::string("articles GROUP counts ") + when + ", all groups";
    f.count = static_cast<double>(in_all);
    f.note = fmt("of %.0f fed", static_cast<double>(s.shape.n));
    r.add(f);
    if (s.shape.big > 0) {
        Fig b;
        b.what = std::string("articles GROUP counts ") + when + ", big group";
        b.count = static_cast<double>(s.count.back());
        b.note = fmt("of %.0f fed (low %.0f high %.0f)", static_cast<double>(s.shape.big),
                     static_cast<double>(s.low.back()), static_cast<double>(s.high.back()));
        r.add(b);
    }
}

bool run_store(Run &r, const Options &o, bool only_mid) {
    Store s;
    s.shape = r.shape;
    printf("%-8s %ld articles over %d groups%s, in %s\n", r.shape.label.c_str(), r.shape.n, r.shape.groups,
           r.shape.big > 0 ? fmt(", the big one of %.0f", static_cast<double>(r.shape.big)).c_str() : " of equal size",
           o.dir.c_str());
    fflush(stdout);
    if (!start_store(&s, o.dir, settings_of(o), o.keep)) return false;
    r.add(memory(s, "at start"));
    ingest(r, s, o.feeders);
    r.add(memory(s, "after ingest"));
    shape_figures(r, s, "after ingest");
    if (only_mid) {
        r.add(read_figure(s, Read::ArticleMid, o.reads, 12));
        return true;
    }
    if (o.read) {
        reading(r, s, o.reads);
        r.add(memory(s, "after reading"));
    }
    if (o.restart) {
        restarts(r, s);
        disk_figures(r, s, "after the restarts", s.shape.n);
        r.add(memory(s, "after the kill -9 restart"));
    } else {
        disk_figures(r, s, "(running server)", s.shape.n);
    }
    if (o.expire) {
        expiry(r, s);
        r.add(memory(s, "after expiry"));
        shape_figures(r, s, "after expiry");
        s.v.stop();
        disk_figures(r, s, "after expiry, stopped", s.shape.n - s.shape.n / 2);
    }
    return true;
}

bool parse(int argc, char **argv, Options *o) {
    for (int k = 1; k < argc; k++) {
        std::string a = argv[k];
        auto value = [&]() -> const char * { return k + 1 < argc ? argv[++k] : ""; };
        if (a == "--articles") o->articles = atol(value());
        else if (a == "--tenth-only") o->full = false;
        else if (a == "--full-only") o->tenth = false;
        else if (a == "--no-three") o->three = false;
        else if (a == "--three-full") o->three_full = true;
        else if (a == "--keep") o->keep = true;
        else if (a == "--feeders") o->feeders = atoi(value());
        else if (a == "--reads") o->reads = atoi(value());
        else if (a == "--diskspace") o->diskspace = atoi(value());
        else if (a == "--extra") o->extra += std::string(value()) + "\n";
        else if (a == "--phases") {
            std::string p = value();
            o->read = p.find("read") != std::string::npos;
            o->restart = p.find("restart") != std::string::npos;
            o->expire = p.find("expire") != std::string::npos;
        } else if (!a.empty() && a[0] != '-' && o->dir.empty()) o->dir = a;
        else return false;
    }
    return !o->dir.empty() && o->articles >= 1000 && o->feeders > 0 && o->reads > 0;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr,
                "usage: scale_bench DIR [--articles N] [--tenth-only] [--full-only] [--no-three] [--three-full]\n"
                "       [--phases ingest,read,restart,expire] [--feeders K] [--reads R]\n"
                "       [--diskspace MB] [--extra 'SETTING value'] [--keep]\n");
        return 2;
    }
    mkdir(o.dir.c_str(), 0700);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::string settings = settings_of(o);
    std::replace(settings.begin(), settings.end(), '\n', ';');
    printf("scale_bench: %s, load average %.1f, %d feeders, %d commands per reading figure, settings: %s\n",
           VOPAL_BIN, load[0], o.feeders, o.reads, settings.c_str());
    long full_n = o.articles, tenth_n = o.articles / 10;
    Run tenth, three, full;
    tenth.shape = Shape{"tenth", tenth_n, 1000, tenth_n / 5};
    full.shape = Shape{"full", full_n, 1000, full_n / 5};
    // The 3 groups stand beside the store of their size, measured before them.
    bool three_full = o.three_full && o.full;
    const Run &beside = three_full ? full : tenth;
    three.shape = Shape{"3 groups", beside.shape.n, 3, 0};
    bool with_three = o.three && o.read && (three_full || o.tenth);
    if (o.tenth && !run_store(tenth, o, false)) return 1;
    if (with_three && !three_full && !run_store(three, o, true)) return 1;
    if (o.full && !run_store(full, o, false)) return 1;
    if (with_three && three_full && !run_store(three, o, true)) return 1;

    printf("\nsummary: each figure of the %s store beside the tenth's\n", o.full ? "full" : "tenth");
    const Run &main_run = o.full ? full : tenth;
    for (const Fig &f : main_run.figs) {
        auto t = tenth.by_what.find(f.what);
        // The ingest steps of the full store stand beside the tenth's only step.
        if (t == tenth.by_what.end() && f.what.rfind("ingest, articles", 0) == 0 && !tenth.figs.empty())
            for (const Fig &g : tenth.figs)
                if (g.what.rfind("ingest, articles", 0) == 0) {
                    t = tenth.by_what.find(g.what);
                    break;
                }
        main_run.print(f, o.full && t != tenth.by_what.end() ? &t->second : nullptr);
    }
    auto a3 = three.by_what.find("ARTICLE by random message-id");
    auto a1000 = beside.by_what.find("ARTICLE by random message-id");
    if (a3 != three.by_what.end() && a1000 != beside.by_what.end()) {
        three.print(a3->second, nullptr);
        const Fig &x = a1000->second, &y = a3->second;
        printf("ARTICLE by message-id over %d groups against 3 groups, %ld articles each: server CPU %.2f times, "
               "p50 %.2f times\n",
               beside.shape.groups, beside.shape.n, y.cpu_us > 0 ? x.cpu_us / y.cpu_us : 0,
               y.p50_ms > 0 ? x.p50_ms / y.p50_ms : 0);
    }
    return 0;
}
