// db_bench: storing and reading articles through the article store, next to
// a plain write loop of the same bytes to the same disk in the same run.
// Models: a feed of accepted articles, each stored in its first group (one in
// ten cross-posted to a second group), in 300 groups; then random reads of
// head and body by group and number, as readers do.
// Settings that move the figures: INDEX_NBUFFER (index cache slots, here
// 2000), THREAD_WRITE, IDX_WRITE_CACHE, BUCKET_SIZE, DB_DIR_CACHE (here
// 400000), DB_INDEX_CACHE. Every store pushes its record into the kernel
// before it returns, as an accepted article must survive a kill.
// Usage: db_bench [small count [big count [directory]]]; defaults 200000 and
// 20000 in a temporary directory under /tmp. Goal: store MB/s at least half
// of the plain loop's.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/str.h"
#include "server/core/server.h"
#include "server/proc/proc.h"
#include "server/store/db.h"
#include "tests/server/db_helpers.h"

namespace {

constexpr int kGroups = 300;

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string make_article(int i, int size) {
    std::string a = "Path: bench!not-for-mail\r\nFrom: b@example.com\r\nNewsgroups: bench\r\nSubject: article " +
                    std::to_string(i) + "\r\nMessage-ID: <" + std::to_string(i) + "@bench.example>\r\n\r\n";
    while (static_cast<int>(a.size()) < size - 2) a += "the quick brown fox jumps over the lazy dog 0123456789\r\n";
    a.resize(size - 2);
    a += "\r\n";
    return a;
}

long long peak_kb() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

void row(const char *what, long long n, double secs, double bytes) {
    printf("%-32s %9lld %8.3f s %10.0f /s %9.1f MB/s\n", what, n, secs, n / secs, bytes / secs / 1e6);
}

void run(const std::string &dir, const char *label, int count, int min_size, int max_size) {
    std::mt19937 rnd(12345);
    std::vector<std::string> texts;
    for (int i = 0; i < 1000; i++) texts.push_back(make_article(i, min_size + static_cast<int>(rnd() % (max_size - min_size + 1))));
    std::vector<int> pick(count);
    double bytes = 0;
    for (int i = 0; i < count; i++) {
        pick[i] = static_cast<int>(rnd() % texts.size());
        bytes += texts[pick[i]].size() + kRecFrame;
    }

    // Reference: the same bytes, one write per article, to a file beside the spool.
    std::string ref = dir + "/spool/plain.dat";
    double t0 = now();
    int fd = open(ref.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0660);
    std::string rec;
    for (int i = 0; i < count; i++) {
        const std::string &t = texts[pick[i]];
        rec.assign(kRecHead, '~');
        rec += t;
        rec += '^';
        if (write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) perror("write");
    }
    close(fd);
    double plain = now() - t0;
    unlink(ref.c_str());

    std::vector<int> high(kGroups, 0);
    String s = str_new();
    t0 = now();
    for (int i = 0; i < count; i++) {
        const std::string &t = texts[pick[i]];
        int g = static_cast<int>(rnd() % kGroups);
        str_copys(s, t.data(), static_cast<int>(t.size()));
        if (!db_add(g, ++high[g], s)) {
            fprintf(stderr, "store %d failed\n", i);
            exit(1);
        }
        if (i % 10 == 0) {
            int g2 = (g + 1) % kGroups;
            if (!db_add_link(g2, ++high[g2])) exit(1);
            deps_group_marks(g2, 1, high[g2], high[g2]);
        }
        deps_group_marks(g, 1, high[g], high[g]);
    }
    db_flush_quick();
    double stored = now() - t0;
    str_free(s);

    printf("%s: %d articles of %d-%d bytes, %.0f MB\n", label, count, min_size, max_size, bytes / 1e6);
    row("plain write loop (reference)", count, plain, bytes);
    row("db_add", count, stored, bytes);
    printf("%-32s %.2f of the plain write bandwidth (goal 0.50)\n", "store/plain", plain / stored);

    int reads = count < 100000 ? count : 100000;
    long long got = 0;
    t0 = now();
    for (int i = 0; i < reads; i++) {
        int g = static_cast<int>(rnd() % kGroups);
        if (high[g] == 0) continue;
        int num = 1 + static_cast<int>(rnd() % high[g]);
        String h = db_get_head(g, num);
        int next = 0;
        String b = db_get_body(g, num, 0, max_size + 1000, &next);
        if (!h || !b) {
            fprintf(stderr, "read %d:%d failed\n", g, num);
            exit(1);
        }
        got += str_len(h) + str_len(b);
    }
    double rd = now() - t0;
    row("random reads by group and number", reads, rd, static_cast<double>(got));
    printf("%-32s %lld KB\n", "peak resident memory", peak_kb());
}

void setup(const std::string &dir) {
    for (const char *d : {"/spool", "/work", "/log"}) mkdir((dir + d).c_str(), 0770);
    std::ofstream(dir + "/vopal.conf") << "SPOOL " << dir << "/spool\nWORKAREA " << dir << "/work\nLOGDIR " << dir
                                       << "/log\nDISKSPACE 100000\nMAX_GROUPS 10000\nDB_DIR_CACHE 400000\n"
                                       << "LOGLVL error\n";
    config_set_path((dir + "/vopal.conf").c_str());
    config_load();
    deps_reset();
    db_malloc_groups();
    for (int g = 0; g < kGroups; g++) deps_group_add(("bench.group." + std::to_string(g)).c_str(), g + 1);
    fx_setmax(2000);
    db_clear_cache("bench");
    db_init();
}

}  // namespace

int main(int argc, char **argv) {
    server_hooks_register();
    int small = argc > 1 ? atoi(argv[1]) : 200000;
    int big = argc > 2 ? atoi(argv[2]) : 20000;
    std::string dir;
    if (argc > 3) {
        dir = argv[3];
    } else {
        char tmpl[] = "/tmp/vopal_db_bench_XXXXXX";
        dir = mkdtemp(tmpl);
    }
    // The store's log lines go to standard error in this program; keep them out of the figures.
    if (!freopen("/dev/null", "w", stderr)) return 1;
    setup(dir);
    run(dir, "small", small, 1000, 4000);
    db_exit();
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) return 1;
    dir.clear();
    char tmpl2[] = "/tmp/vopal_db_bench_XXXXXX";
    dir = argc > 3 ? std::string(argv[3]) + "/big" : mkdtemp(tmpl2);
    mkdir(dir.c_str(), 0770);
    setup(dir);
    run(dir, "big", big, 50000, 50000);
    db_exit();
    cmd = "rm -rf '" + dir + "'";
    return system(cmd.c_str()) != 0;
}
