// emsg_bench: log lines per second through imsg into vopal.log, next to a
// plain fprintf loop writing lines of the same shape and length to a file in
// the same directory.
// Models: a busy server logging one line per article or command. Settings
// that move the figures: DEBUG_ROTATE (lines per generation; rotation
// renames LOG_COUNT files), LOG_IGNORE (words searched in every line; read
// once per process, so not varied here), LOG_SYSTEM, LOG_AGAIN and level flush (a close per line).
// Usage: emsg_bench [scale]  (1 = 1000000 lines per row)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "tests/testutil.h"

namespace {

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void row(const char *what, long long n, double secs, double ref_secs) {
    printf("%-36s %10lld %8.3f s %12.0f /s  x%.2f of reference\n", what, n, secs, n / secs,
           ref_secs / secs);
}

const char kPeer[] = "news.peer.example.com";

// The reference: the same lines through fprintf, the stamp made once a
// second as the log makes it.
double plain_fprintf(const std::string &path, int n) {
    FILE *f = fopen(path.c_str(), "a");
    if (!f) return 0;
    double t0 = now();
    time_t stamped = -1;
    char ct[32] = "";
    for (int i = 0; i < n; i++) {
        time_t t = time(nullptr);
        if (t != stamped) {
            ctime_r(&t, ct);
            stamped = t;
        }
        fprintf(f, "%.11s %d:%s: feed: article %d from %s accepted\n", ct + 8, 7, "info", i, kPeer);
    }
    fclose(f);
    return now() - t0;
}

double through_imsg(int n) {
    double t0 = now();
    for (int i = 0; i < n; i++) imsg("feed: article %d from %s accepted\n", i, kPeer);
    emsg_close();
    return now() - t0;
}

double filtered_dmsg(int n) {
    double t0 = now();
    for (int i = 0; i < n; i++) dmsg("feed: article %d from %s accepted\n", i, kPeer);
    return now() - t0;
}

void settings(testutil::TempDir &dir, const std::string &extra) {
    testutil::write_file(dir.file("vopal.conf"),
                         "LOGDIR " + dir.path + "\nLOG_ROTATE_NOSTART true\n" + extra);
    config_set_path(dir.file("vopal.conf").c_str());
    config_load();
}

}  // namespace

int main(int argc, char **argv) {
    int scale = argc > 1 ? atoi(argv[1]) : 1;
    if (scale < 1) scale = 1;
    const int n = 1000000 * scale;
    testutil::TempDir dir;
    settings(dir, "DEBUG_ROTATE -1\n");
    debug_lvl_set(D_INFO);
    echan_set(7);
    printf("what                                      count     time         rate\n");
    double ref = plain_fprintf(dir.file("plain.log"), n);
    row("fprintf lines (reference)", n, ref, ref);
    row("imsg lines, no rotation", n, through_imsg(n), ref);
    settings(dir, "");
    row("imsg lines, rotation every 5000", n, through_imsg(n), ref);
    debug_str_set("hist:");
    debug_lvl_set(D_DEBUG);
    row("dmsg with its topic off", n, filtered_dmsg(n), ref);
    return 0;
}
