// vfeed.h: the standalone feeder program: start-up, the main loop with its
// ten- and twenty-second work, reloading when newsfeeds.conf or the
// settings file changes, the exit, and the status file vfeed.status.
// Also owns the current tick (the time of the latest ten-second check) that
// links measure idleness and time-outs against, and the global counts
// shown in the status file.
#pragma once

#include <cstdio>
#include <ctime>

namespace vfeed {

constexpr const char *VFEED_VERSION = "1.6b";

void vfeed_init();
[[noreturn]] void vfeed_run();
void vfeed_idle();     // feeds_idle, then vfeed_idle_20
void feeds_idle();     // the ten-second work
void vfeed_idle_20();  // the twenty-second work: reload on change, handle counts
void do_reload();
void stats_reset();                                 // the rate period restarts now
void vfeed_status();                                // rewrites vfeed.status once per new second
void feeds_status(FILE *f);                         // the site report
const char *pad_left(const char *text, int width);  // blanks on the left (static)
int feeds_handles();                                // open link channels of all sites
[[noreturn]] void vfeed_exit();
void sig_init();
int vfeed_reload();  // 1

// ---- Shared state --------------------------------------------------------------------
time_t vfeed_tick();  // the current tick
void vfeed_settick(time_t t);
void vfeed_count_scanned();                 // one more usable queue line read
void vfeed_count_null(const char *report);  // an article holding a NUL byte
void vfeed_count_timeout();                 // a queue entry timed out
long long vfeed_nnull();                    // articles met holding NUL bytes
const char *vfeed_null_report();            // the report of the last one, "" before any
void vfeed_reset();  // as at start (tests): no tick run, nothing scanned or counted

}  // namespace vfeed
