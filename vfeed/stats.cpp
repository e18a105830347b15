// stats.cpp: the feeder daemons' named timers.
// Owns the timer table, the count of timers in use (highest started plus
// one) and the time of the first start. Elapsed time is counted in whole
// seconds; processor time in sixtieths of a second, the unit the table's
// figures divide by.

#include "vfeed/stats.h"

#include <ctime>

#include "vfeed/lib.h"

namespace vfeed {

namespace {

constexpr double kCpuUnits = 60.0;  // processor counts per second in the table

struct Timer {
    double elapsed, cpu;  // accumulated seconds and processor counts
    time_t start;
    double cpu_start;
    int n;
};
Timer timers[T_MAX];
int ntimers;
time_t first_start;

const char *const kNames[] = {"idle", "que_get", "que_fill", "feeds_scan", "write",
                              "read", "fread",   "open",     "fseek",      "compress"};

double cpu_now() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ((double)ts.tv_sec + (double)ts.tv_nsec / 1e9) * kCpuUnits;
}

const char *timer_name(int i) {
    int named = lib_isvudp() ? 9 : 10;
    return i < named ? kNames[i] : "";
}

}  // namespace

void stats_start(int i) {
    if (i < 0 || i >= T_MAX) return;
    if (i + 1 > ntimers) ntimers = i + 1;
    time_t now = time(nullptr);
    if (!first_start) first_start = now;
    timers[i].start = now;
    timers[i].cpu_start = cpu_now();
}

void stats_end(int i) {
    if (i < 0 || i >= T_MAX) return;
    Timer &t = timers[i];
    t.elapsed += (double)(time(nullptr) - t.start);
    t.cpu += cpu_now() - t.cpu_start;
    t.n++;
}

void stats_status(FILE *f) {
    fprintf(f, "              Total CPU  Elapsed Avg CPU Elapsed      N\n");
    double total = first_start ? (double)(time(nullptr) - first_start) : 0;
    if (total <= 0) total = 1;
    for (int i = 0; i < ntimers; i++) {
        const Timer &t = timers[i];
        if (t.n < 1) continue;
        double cpu = t.cpu / kCpuUnits;
        fprintf(f, "%14s %7.2f%% %7.2f%% %7.2f %7.2f %6d\n", timer_name(i), cpu * 100 / total,
                t.elapsed * 100 / total, cpu / t.n, t.elapsed / t.n, t.n);
    }
    fprintf(f, "\n");
}

void stats_timers_reset() {
    for (Timer &t : timers) t = Timer{};
    ntimers = 0;
    first_start = 0;
}

}  // namespace vfeed
