// hist_bench.cpp: the history database of a writing server holding
// 10,000,000 message-ids (history.dat and history.idx in a temporary
// directory). Measures, on one core:
//   - start-up: loading history.idx into the in-memory index (goal < 2 s);
//   - memory of the loaded index per entry (goal < 40 bytes);
//   - look-ups of present ids (each reads its line; goal >= 200000/s) and of
//     absent ids (goal >= 1000000/s);
//   - adds (line written to the kernel, index record buffered).
// Reference in the same run: a std::unordered_set<uint64_t> of 64-bit hashes
// of the same ids (and, for adds, the same set plus a plain write() of each
// line); each figure is printed with its ratio to the reference.
// Settings that move the figures: HISTORY_CHUNK (bytes read per line look-up),
// the chain count (from the history size) and HISTORY_PAGE_SIZE.
// Usage: hist_bench [entries] (default 10000000).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/nntp.h"
#include "server/core/server.h"
#include "server/proc/proc.h"
#include "server/hist/hist.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

long rss_kb() {
    std::ifstream f("/proc/self/status");
    std::string key;
    long v = 0;
    while (f >> key) {
        if (key == "VmRSS:") {
            f >> v;
            return v;
        }
        f.ignore(1 << 20, '\n');
    }
    return 0;
}

// Ids look like a server's own: a random part, a counter, a domain.
std::string mid_of(uint64_t i, const char *domain) {
    char b[80];
    snprintf(b, sizeof b, "<%08x.%llu@%s>", (unsigned)(i * 2654435761u), (unsigned long long)i,
             domain);
    return b;
}
const char *kHere = "news.bench.example";
const char *kAway = "elsewhere.example";

void line(const char *what, long long n, double secs, double ref_secs, double bytes_per_entry) {
    printf("%-34s %10lld  %8.3f s  %12.0f /s", what, n, secs, secs > 0 ? n / secs : 0.0);
    if (ref_secs > 0) printf("  ref %12.0f /s  ratio %.2f", n / ref_secs, ref_secs / secs);
    if (bytes_per_entry > 0) printf("  %.1f bytes/entry", bytes_per_entry);
    printf("\n");
}

void goal(const char *what, bool met) { printf("goal %-40s %s\n", what, met ? "met" : "NOT MET"); }

}  // namespace

int main(int argc, char **argv) {
    server_hooks_register();
    const long long n = argc > 1 ? atoll(argv[1]) : 10000000;
    char tmpl[] = "/tmp/hist-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string hdir = dir + "/hist/";
    mkdir(hdir.c_str(), 0755);
    {
        std::ofstream f(dir + "/vopal.conf");
        f << "HISTORY " << hdir << "\nLOGDIR " << dir << "\nWORKAREA " << dir << "\nLOGLVL error\n";
    }
    config_set_path((dir + "/vopal.conf").c_str());
    config_load();
    xtime_now = 1800000000;

    // The history file, written directly.
    auto t = Clock::now();
    {
        FILE *f = fopen((hdir + "history.dat").c_str(), "w");
        std::vector<char> buf(1 << 20);
        setvbuf(f, buf.data(), _IOFBF, buf.size());
        for (long long i = 0; i < n; i++)
            fprintf(f, "%s\t%lld~0~1799990000\tmisc.bench/%lld\n", mid_of(i, kHere).c_str(),
                    1700000000 + i / 100, i + 1);
        fclose(f);
    }
    struct stat st;
    stat((hdir + "history.dat").c_str(), &st);
    line("write history.dat", n, since(t), 0, (double)st.st_size / n);

    t = Clock::now();
    if (hist_init() != 1) return 1;
    line("build history.idx from the lines", n, since(t), 0, 0);
    hist_close();
    hx_drop();

    // Start-up: load history.idx.
    long rss0 = rss_kb();
    t = Clock::now();
    if (hist_init() != 1) return 1;
    double load = since(t);
    long rss1 = rss_kb();
    double per_entry = (double)(rss1 - rss0) * 1024 / n;
    double table_per_entry = (double)hx_bytes() / n;

    // The reference: a hash set of the same ids' 64-bit hashes.
    std::hash<std::string_view> h64;
    std::vector<std::string> present, absent;
    std::mt19937_64 rng(7);
    const long long np = std::min<long long>(n, 1000000), na = 2000000;
    for (long long i = 0; i < np; i++) present.push_back(mid_of(rng() % n, kHere));
    for (long long i = 0; i < na; i++) absent.push_back(mid_of(rng() % n, kAway));
    long rss2 = rss_kb();
    t = Clock::now();
    std::unordered_set<uint64_t> ref;
    ref.reserve(n);
    for (long long i = 0; i < n; i++) ref.insert(h64(mid_of(i, kHere)));
    double ref_load = since(t);
    double ref_per_entry = (double)(rss_kb() - rss2) * 1024 / n;
    line("start-up: load history.idx", n, load, ref_load, per_entry);
    printf(
        "%-34s %10lld  table %.1f bytes/entry, resident %.1f bytes/entry (%.1f MB per million), "
        "reference %.1f bytes/entry\n",
        "memory of the index", n, table_per_entry, per_entry, per_entry, ref_per_entry);

    // Look-ups: the history against the reference set, over the same ids.
    struct Timed {
        double secs, ref_secs;
        long long hits, ref_hits;
    };
    auto look = [&](const std::vector<std::string> &ids) {
        Timed r{0, 0, 0, 0};
        auto t0 = Clock::now();
        for (const std::string &m : ids) r.hits += hist_exists(m.c_str()) != nullptr;
        r.secs = since(t0);
        t0 = Clock::now();
        for (const std::string &m : ids) r.ref_hits += (long long)ref.count(h64(m));
        r.ref_secs = since(t0);
        return r;
    };
    Timed pres = look(present);
    line("look-up, present ids", np, pres.secs, pres.ref_secs, 0);
    if (pres.hits != np || pres.ref_hits != np)
        printf("ERROR: %lld/%lld present ids found\n", pres.hits, np);
    Timed abs = look(absent);
    line("look-up, absent ids", na, abs.secs, abs.ref_secs, 0);
    if (abs.hits) printf("ERROR: %lld absent ids found\n", abs.hits);
    long long sink = 0;  // wide enough for every hash of the run
    t = Clock::now();
    for (const std::string &m : absent) {
        int match;
        sink += hist_hash(m.c_str(), hist_size, &match) + match;
    }
    line("  of which hist_hash alone", na, since(t), 0, 0);
    if (sink == 42) printf("\n");

    // NEWNEWS finds its first line by bisection over the arrival times; a line
    // arrived after every time asked (none arrived after the last second).
    const int nafter = 10000;
    const long long seconds = std::max<long long>(1, n / 100 - 1);
    long long after_hits = 0;
    t = Clock::now();
    for (int i = 0; i < nafter; i++)
        after_hits += hist_after(1700000000 + (time_t)(rng() % seconds)) != nullptr;
    line("hist_after (NEWNEWS start)", nafter, since(t), 0, 0);
    if (after_hits != nafter)
        printf("ERROR: %lld/%d hist_after calls found a line\n", after_hits, nafter);

    // Adds: the line reaches the kernel, the record waits for its batch.
    const long long nadd = 1000000;
    std::vector<std::string> fresh;
    for (long long i = 0; i < nadd; i++) fresh.push_back(mid_of(n + i, kHere));
    t = Clock::now();
    for (const std::string &m : fresh) hist_add(m.c_str(), "", "", "misc.bench/1");
    hist_flush();
    double adds = since(t);
    int fd = open((dir + "/ref.dat").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    t = Clock::now();
    for (const std::string &m : fresh) {
        std::string l = m + "\t1800000000~0~0\tmisc.bench/1\n";
        ref.insert(h64(m));
        if (write(fd, l.data(), l.size()) != (ssize_t)l.size()) return 1;
    }
    double ref_adds = since(t);
    close(fd);
    line("add (line written, record batched)", nadd, adds, ref_adds, 0);

    goal("start-up under 2 s for 10000000 entries", n < 10000000 || load < 2.0);
    goal("under 40 bytes of memory per entry", per_entry < 40);
    goal(">= 200000 present look-ups per second", np / pres.secs >= 200000);
    goal(">= 1000000 absent look-ups per second", na / abs.secs >= 1000000);

    hist_close();
    std::filesystem::remove_all(dir);
    return 0;
}
