// stats.h: the server's figures for the operator: the timing profiler (processor
// and elapsed time summed per named activity, X_WRITEHIST .. X_PART_READ in
// lib/vopal.h), the table of sites that sent articles since the last expiry,
// the status report that gathers every subsystem's status lines, and the
// manager report mailed to the MANAGER address.
// stat_start and stat_end run on any thread and take no lock (a sum may lose
// a call under a race; figures are advisory). Everything else runs on the
// main thread under M_MAIN.
#pragma once

#include "lib/str.h"

// ---- Timing profiler --------------------------------------------------------------
void ncmd_settiming(int flag);    // switches the profiler (setting TIMING)
long stats_clock();               // the processor clock when on, else a counter
void stat_start(int point);       // points outside 0..99 are ignored
void stat_end(int point);
void xstats_clear();              // zeroes the sums and calls of the named points
void stat_mutex(int msec);        // the main mutex was held this long
String stats_show();              // profiler report; callee's String, rebuilt by the next call

// ---- Feed-in statistics ---------------------------------------------------------------
// One transfer's figures for a site (at most 80 sites are kept).
void stats_feed(const char *site, int secs, int rejected, int accepted, int dups, double bytes,
                double ratio, double rbytes);
void stats_clear();               // zeroes counts and sums; names, ratios and marks stay
String stats_show_in();           // the feed-in table; callee's String, rebuilt by the next call
void stats_show_changes();        // logs a summary line per site that changed (tick)

// ---- Reports ---------------------------------------------------------------------------
String vopal_status();                       // the status report; callee's String
void vopal_manager_report(const char *subject);  // builds and mails the manager report
void stats_reset();  // as at start (tests): timing off, no point or site counted
