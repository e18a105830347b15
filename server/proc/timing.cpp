// timing.cpp: the timing profiler and the feed-in table.
// Before touching this file:
// - Profiler sums are plain arrays written without a lock from any thread
//   (stat_start / stat_end must cost no more than two clock readings); a
//   race may lose a call, never corrupt anything beyond one sum.
// - Elapsed time comes from a monotonic millisecond clock (the log's clock
//   counts whole seconds, too coarse for activities of a few milliseconds);
//   processor time from clock(), shown in seconds. clock() is a system call
//   that sums every thread (most of a microsecond here, and dozens of
//   points run per article taken in), so a point reads it at most once a
//   millisecond per thread and in between adds the elapsed time to the last
//   reading (point_clock): totals stay within a millisecond a reading, and
//   a wait of a millisecond or more is never counted as processor time.
// - Report layouts are read by operators and the manager service: the
//   header and row formats below are fixed.
// - The feed-in table keeps at most 80 sites, in order of first appearance.
#include "server/proc/proc.h"
#include "server/proc/proc_int.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/clock.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/gstat.h"
#include "lib/nntp.h"
#include "lib/vopal.h"

namespace {
constexpr int kPoints = 100;        // fixed: points accepted by stat_start / stat_end
constexpr int kNamed = X_LAST;      // named points (68)
constexpr int kSites = 80;          // sites kept in the feed-in table
constexpr int kSiteSlots = 120;

// Display names, in point order, then the end mark.
const char *const x_names[kNamed + 1] = {
    "WriteHist", "WriteXov",  "DBFlush",   "MCompact",  "DBAdd",      "DBFeed",     "Flush1",
    "Flush10",   "Flush60",   "Flush180",  "Flush800",  "SlaveSnd",   "Cancel",     "DBOpen",
    "DBAddData", "DBSeek",    "DBWrite",   "NNTPwrite", "NNTPread",   "Loop",       "NNTPreadsk",
    "NNTPdata",  "Dorest",    "NNTPLine",  "IData",     "IHAVEdo",    "DBdel",      "XSORT",
    "DBtrim",    "BSort",     "Art_Get",   "Art_Send",  "UnCompress", "Xopen",      "Part",
    "PartSnd",   "PartDel",   "DBAdd2",    "PartClr",   "PartStr",    "Xhdr_real",  "Xover_r",
    "Xidle",     "ML",        "ThinRel",   "STORE",     "FILTER",     "FEEDTST",    "RULES",
    "LIVEIDLE",  "BIG_GET",   "BIG_ADD",   "UUCP",      "FBODY",      "FLIST",      "FNEWGROUPS",
    "FNEWNEWS",  "BACKGROUND", "GROUPREAD", "ITEMREAD", "Select",     "RuleHdrs",   "HistLup",
    "db_idle",   "Changes",   "XLookup",   "PartSync",  "PartRead",   "LASTONE_INSERT_ABOVE"};

int istiming;
long long x_time[kPoints];
long x_clock[kPoints];
double stat_etime[kPoints], stat_time[kPoints];
int stat_n[kPoints];
long fake_clock;  // stats_clock's counter while the profiler is off

long long main_mused;  // milliseconds M_MAIN was held since main_last
long long main_last;

struct Site {
    std::string name;
    long long delay, nreject, npost, ndup;
    double size, rsize, ratio;
    long long last_tot;
};
Site sites[kSiteSlots];
int nsf;

String show_str, in_str;

constexpr long long kClockEvery = 1000000;  // tuning: nanoseconds between two real readings

long point_clock(long long now) {
    thread_local long long read_at = 0;  // when clock() was last read
    thread_local long last_read = 0, last_out = 0;
    long out;
    if (read_at == 0 || now - read_at >= kClockEvery) {
        last_read = my_clock();
        read_at = now;
        out = last_read;
    } else {
        out = last_read + static_cast<long>((now - read_at) * CLOCKS_PER_SEC / 1000000000);
    }
    if (out < last_out) out = last_out;  // never backwards within a thread
    last_out = out;
    return out;
}

String reuse(String *s) {
    if (!*s) *s = str_new();
    str_setlen(*s, 0);
    return *s;
}

void add_text(String s, const char *text) {
    if (text && *text) str_addsn(s, text);
}

// A display name with every character that is not printable as "?".
std::string printable(const char *name) {
    std::string out(name, strnlen(name, 100));
    for (char &c : out)
        if (c < 32 || c > 126) c = '?';
    return out;
}

void table_row(String s, long long post, long long rej, long long dup, double secs, double bytes,
               double share, const char *ratio, const char *name) {
    char line[800];
    snprintf(line, sizeof line, "%7lld %7lld %7lld %7lld    %7.2f   %7.2f  %7lldk %.2f%% %s%.200s\r\n",
             post, rej, dup, post + rej + dup, (post + rej) / secs, bytes / 1000 / secs,
             static_cast<long long>(bytes / 1000), share, ratio, name);
    str_addsn(s, line);
}

}  // namespace

// ---- Timing profiler --------------------------------------------------------------

void ncmd_settiming(int flag) { istiming = flag ? 1 : 0; }

long stats_clock() { return istiming ? my_clock() : ++fake_clock; }

// One reading of the monotonic clock serves both sums.
void stat_start(int point) {
    if (!istiming || point < 0 || point >= kPoints) return;
    long long now = lib_mono_ns();
    x_time[point] = now / 1000000;
    x_clock[point] = point_clock(now);
}

void stat_end(int point) {
    if (!istiming || point < 0 || point >= kPoints) return;
    long long now = lib_mono_ns();
    stat_etime[point] += static_cast<double>(now / 1000000 - x_time[point]);
    stat_time[point] += static_cast<double>(point_clock(now) - x_clock[point]);
    stat_n[point]++;
}

void xstats_clear() {
    for (int i = 0; i < kNamed; i++) {
        stat_etime[i] = stat_time[i] = 0;
        stat_n[i] = 0;
    }
}

void stat_mutex(int msec) {
    if (main_last == 0) main_last = lib_mono_ms();
    main_mused += msec;
}

String stats_show() {
    String s = reuse(&show_str);
    if (strcmp(x_names[kNamed], "LASTONE_INSERT_ABOVE") != 0) emsg("DIDN'T MATCH X_NAMES\n");
    str_addsn(s, "       CMD      CPU        ELAP    CALLS CPUAVG   ELAPAVG\r\n");
    int order[kNamed];
    for (int i = 0; i < kNamed; i++) order[i] = i;
    std::stable_sort(order, order + kNamed, [](int a, int b) { return stat_etime[a] < stat_etime[b]; });
    for (int i : order) {
        // Less than one tick of the old 60 Hz clock counts as no processor time.
        if (stat_time[i] < CLOCKS_PER_SEC / 60.0 || stat_n[i] < 1) continue;
        double cpu = stat_time[i] / CLOCKS_PER_SEC, elap = stat_etime[i] / 1000;
        char line[400];
        snprintf(line, sizeof line, "%10s  %9.2f %9.2f %7d %6.4f  %6.4f\r\n",
                 printable(x_names[i]).c_str(), cpu, elap, stat_n[i], cpu / stat_n[i],
                 elap / stat_n[i]);
        str_addsn(s, line);
    }
    add_text(s, proc_hooks().item_xover_status());
    long long elapsed = 0, idle = nntp_getidle(&elapsed);
    char line[200];
    if (elapsed > 0) {
        snprintf(line, sizeof line, "       Busy %.2g%% for the last %d seconds\r\n",
                 static_cast<double>(elapsed - idle) * 100 / elapsed, static_cast<int>(elapsed / 1000));
        str_addsn(s, line);
    }
    if (main_last > 0) {
        long long t = lib_mono_ms(), span = t - main_last;
        snprintf(line, sizeof line, "       Main Mutex %.2g%% \r\n",
                 span > 0 ? static_cast<double>(main_mused) * 100 / span : 0.0);
        str_addsn(s, line);
        main_mused = 0;
        main_last = t;
    }
    if (!istiming) str_addsn(s, "+++ Timing currently disabled, 'timing false' in vopal.conf\r\n");
    return s;
}

// ---- Feed-in statistics ---------------------------------------------------------------

void stats_feed(const char *site, int secs, int rejected, int accepted, int dups, double bytes,
                double ratio, double rbytes) {
    if (!site || accepted < 0 || accepted > 100000000) return;
    char gname[300];
    snprintf(gname, sizeof gname, "%.200s bytes/s", site);
    gstat_xadd(gname, static_cast<long long>(bytes));
    int i = 0;
    while (i < nsf && sites[i].name != site) i++;
    if (i == nsf) {
        if (nsf >= kSites) return;
        sites[nsf++] = Site{site, 0, 0, 0, 0, 0, 0, 0, 0};
    }
    Site &f = sites[i];
    f.delay += secs;
    f.nreject += rejected;
    f.npost += accepted;
    f.ndup += dups;
    f.size += bytes;
    f.rsize += rbytes;
    if (ratio != 0) f.ratio = ratio;
}

void stats_clear() {
    for (int i = 0; i < nsf; i++) {
        Site &f = sites[i];
        f.delay = f.nreject = f.npost = f.ndup = 0;
        f.size = f.rsize = 0;
    }
}

String stats_show_in() {
    String s = reuse(&in_str);
    str_addsn(s, "Sites that have sent us articles since the last expire:\r\n");
    str_addsn(s, "  Posts Rejects     Dup   Total Articles/S  Kbytes/s         K        Site\r\n");
    long long post = 0, rej = 0, dup = 0, maxsecs = 1;
    double bytes = 0;
    for (int i = 0; i < nsf; i++) {
        const Site &f = sites[i];
        double secs = f.delay > 0 ? static_cast<double>(f.delay) : 1;
        double size = f.size != 0 ? f.size : 1;
        char ratio[40] = "";
        if (f.ratio != 0) snprintf(ratio, sizeof ratio, "(%.2f%%) ", f.ratio);
        table_row(s, f.npost, f.nreject, f.ndup, secs, f.size, f.rsize / size * 100, ratio,
                  f.name.c_str());
        post += f.npost;
        rej += f.nreject;
        dup += f.ndup;
        bytes += f.size;
        if (f.delay > maxsecs) maxsecs = f.delay;
    }
    if (nsf > 1)
        table_row(s, post, rej, dup, static_cast<double>(maxsecs), bytes, 0, "", "Total");
    return s;
}

void stats_show_changes() {
    for (int i = 0; i < nsf; i++) {
        Site &f = sites[i];
        long long tot = f.npost + f.nreject;
        if (tot == f.last_tot) continue;
        f.last_tot = tot;
        if (f.delay == 0) f.delay = 1;
        double secs = static_cast<double>(f.delay);
        imsg("Feed in summary %s Posts=%lld Rejects=%lld Dup=%lld  %.2f/s  %.2fk/s %lldk\n",
             f.name.c_str(), f.npost, f.nreject, f.ndup, tot / secs, f.size / 1000 / secs,
             static_cast<long long>(f.size / 1000));
    }
    proc_hooks().feed_out_summary();
}

void stats_reset() {
    istiming = 0;
    for (int i = 0; i < kPoints; i++) {
        x_time[i] = 0;
        x_clock[i] = 0;
        stat_etime[i] = stat_time[i] = 0;
        stat_n[i] = 0;
    }
    fake_clock = 0;
    main_mused = main_last = 0;
    for (Site &s : sites) s = Site{};
    nsf = 0;
}
