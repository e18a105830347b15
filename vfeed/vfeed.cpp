// vfeed.cpp: the standalone feeder program around the sending.
// Owns the current tick, the times of the ten- and twenty-second runs, the
// recorded modification times of newsfeeds.conf and the settings file,
// the rate and uptime periods and the global counts of the status file.
//
// Before touching this file:
// - The program has one loop (vfeed_run); every periodic job sits in the
//   ten- or twenty-second run, which the loop reaches at least every 3 s.
// - A reload writes the entries queued on links back to the queue file
//   before the table is freed: the work file gives back only what follows
//   its restart point, and nothing once it was read to its end. Entries
//   that also follow the restart point are offered twice; the peer refuses
//   the second offer as a duplicate.
// - vfeed.status is rewritten whole (a new file renamed over the old) once
//   per second; the server copies it into its own feed statistics.

#include "vfeed/vfeed.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vfeed/chan.h"
#include "vfeed/dmalloc.h"
#include "vfeed/feeds.h"
#include "vfeed/ini.h"
#include "vfeed/lib.h"
#include "vfeed/msg.h"
#include "vfeed/que.h"
#include "vfeed/stats.h"
#include "vfeed/tcplib.h"

namespace vfeed {

namespace {

constexpr int kScanEvery = 9;  // the ten-second run comes when more than this has passed
constexpr int kReloadEvery = 20;
constexpr int kPadMax = 600;

time_t tick;
bool ran10, ran20, have_mtimes;
time_t last10, last20;
time_t mtime_feeds, mtime_conf;
time_t last_status;
time_t start_time, up_time;
long long nscanned, nnull, ntimeout;
std::string null_report;

int count_channels() {
    int n = 0;
    for (FCHAN *c = chan_getlist(); c; c = c->next) n++;
    return n;
}

// The queued bytes (.send and .vfeed) and the .feed bytes as "%d/%dk" or "%d/%dM".
std::string file_column(FSITE *s) {
    long long queued = lib_filesize(file_send(s->site)) + lib_filesize(file_sendtmp(s->site));
    long long feed = lib_filesize(file_feed(s->site));
    char col[64];
    if (queued > 1000000)
        snprintf(col, sizeof col, "%lld/%lldM", queued / 1000000, feed / 1000000);
    else
        snprintf(col, sizeof col, "%lld/%lldk", queued / 1000, feed / 1000);
    return pad_left(col, 7);
}

void site_report(FILE *f, FSITE *s, double secs) {
    int inque = 0;
    for (Flink *l = s->links; l; l = l->next) inque += l->nque;
    std::string col = file_column(s);
    fprintf(f,
            "%s%8lld %8lld %8lld %8lld %s   %s\n%8.0fmb %6.0fk/s %5.1f/s %6lld %5.1f/s   %d\n"
            "---------->%s\n---------->%s\n\n",
            s->isudp ? "UDP " : "", s->nok, s->ndup, s->nrej, s->ndel, col.c_str(), s->site,
            s->nbytes / 1000000, s->nbytes / 1000 / secs, (double)s->nok / secs, s->nscan,
            (double)(s->nok + s->ndup + s->nrej + s->ndel) / secs, inque, s->reason, s->problem);
    if (!ini_true(I_VFEED_DEBUG)) return;
    for (Flink *l = s->links; l; l = l->next) {
        fprintf(f, "-debug- link [%d] %d\n", l->id, l->nque);
        for (QUE *q = l->que; q; q = q->next) fprintf(f, "  -debug- que %d %s\n", q->state, q->mid);
    }
}

void write_status(FILE *f, void *) {
    fprintf(f, "------ VFEED %s \n", VFEED_VERSION);
    stats_status(f);
    feeds_status(f);
}

}  // namespace

void vfeed_init() {
    sig_init();
    // Without its settings every path would start at "/": say so and end
    // before anything is written.
    if (!ini_load()) {
        fprintf(stderr, "vfeed: %s, ending\n", ini_error());
        exit(1);
    }
    imsg_open();
    imsg("\n");
    imsg("%d = %d\n", (int)I_VFEED_DEBUG, ini_true(I_VFEED_DEBUG));
    imsg("-------------- VFEED %s Starting -------------------\n", VFEED_VERSION);
    dmsg("Debug logging on\n");
    feeds_load();
    lib_mkdir(file_bque(1));
    unlink(file_work("vfeed.exit"));
    chan_init();
}

void vfeed_run() {
    for (;;) {
        chan_run();
        vfeed_idle();
        vfeed_status();
    }
}

void vfeed_idle() {
    feeds_idle();
    vfeed_idle_20();
}

void feeds_idle() {
    tick = time(nullptr);
    if (ran10 && tick - last10 <= kScanEvery) return;
    ran10 = true;
    last10 = tick;
    imsg_flush();
    feeds_idle_open();
    stats_start(T_FEEDS_SCAN);
    for (int i = 0; i < feeds_count(); i++) {
        FSITE *s = feeds_site(i);
        feeds_context(s, 0);
        feeds_scan(s);
        for (Flink *l = s->links; l; l = l->next) {
            link_que_fill(l);
            link_que_trim(l);
        }
        feeds_context(nullptr, 0);
    }
    stats_end(T_FEEDS_SCAN);
    if (lib_exists(file_work("vfeed.exit"))) vfeed_exit();
}

void vfeed_idle_20() {
    time_t now = time(nullptr);
    if (ran20 && now - last20 < kReloadEvery) return;
    ran20 = true;
    last20 = now;
    imsg_flush();
    time_t tf = file_mtime(file_config("newsfeeds.conf"));
    time_t tc = file_mtime(file_vopal());
    if (!have_mtimes) {
        have_mtimes = true;
        mtime_feeds = tf;
        mtime_conf = tc;
    }
    if (tf != mtime_feeds) {
        imsg("newsfeeds.conf changed %d!=%d\n", (int)tf, (int)mtime_feeds);
        do_reload();
    } else if (tc != mtime_conf) {
        imsg("vopal.conf changed %d!=%d\n", (int)tc, (int)mtime_conf);
        do_reload();
    }
    mtime_feeds = tf;
    mtime_conf = tc;
    imsg("Memory use %d\n", (int)d_total());
    int avail = handle_count(), used = feeds_handles();
    imsg("Handles available %d f=%d, total=%d\n", avail, used, avail + used);
}

void do_reload() {
    stats_reset();
    imsg("Reload: Reloading as vopal.conf or newsfeeds.conf changed\n");
    // Entries read before the restart point, or from a work file already
    // read to its end, would not come back from the work file.
    feeds_reque_all();
    feeds_free();
    imsg("Reload: Loading vopal.conf settings\n");
    if (!ini_load()) emsg("Reload: %s, the settings held are kept\n", ini_error());
    imsg("Reload: Loading newsfeeds.conf settings\n");
    feeds_load();
    imsg("Reload: Reload complete\n");
}

void stats_reset() { start_time = time(nullptr); }

void vfeed_status() {
    time_t now = time(nullptr);
    if (now == last_status) return;
    last_status = now;
    std::string path = file_log("vfeed.status");
    if (!lib_rewrite(path.c_str(), write_status, nullptr))
        emsg("Cannot write %s %s\n", path.c_str(), strerror(errno));
}

void feeds_status(FILE *f) {
    time_t now = time(nullptr);
    if (!start_time) start_time = now - 1;
    if (!up_time) up_time = now - 1;
    double secs = (double)(now - start_time);
    if (secs <= 0) secs = 1;
    fprintf(f, "   Items      Dup      Rej     Lost    File   Sitename\n");
    fprintf(f, "   Bytes      K/s  Items/s  Scanned    OK/s   InQue\n\n");
    double kbytes = 0, ok = 0;
    for (int i = 0; i < feeds_count(); i++) {
        FSITE *s = feeds_site(i);
        site_report(f, s, secs);
        kbytes += s->nbytes / 1024;
        ok += (double)s->nok;
    }
    fprintf(f, "Number scanned from que files %lld\n", nscanned);
    fprintf(f, "Total sent %.0fmb %.0fkbytes/s, Total items sent ok %.0fk %3.1f/s\n", kbytes / 1024,
            kbytes / secs, ok / 1000, ok / secs);
    if (nnull) {
        imsg("Historical Nulls found %lld %s\n", nnull, null_report.c_str());
        fprintf(f, "Historical Nulls %lld, %s\n", nnull, null_report.c_str());
    }
    if (ntimeout) fprintf(f, "Historical timeouts on que entries %lld\n", ntimeout);
    long long up = now - up_time;
    fprintf(f, "Uptime %d days %2.2f hours\n", (int)(up / 86400), (double)(up % 86400) / 3600.0);
}

const char *pad_left(const char *text, int width) {
    static char buf[kPadMax + 1];
    int len = (int)strlen(text);
    int pad = width > len ? width - len : 0;
    if (pad > kPadMax) pad = kPadMax;
    memset(buf, ' ', (size_t)pad);
    ncpy(buf + pad, text, kPadMax - pad);
    return buf;
}

int feeds_handles() {
    int n = 0;
    for (int i = 0; i < feeds_count(); i++)
        for (Flink *l = feeds_site(i)->links; l; l = l->next)
            if (l->chan && chan_isopen(l->chan)) n++;
    return n;
}

void vfeed_exit() {
    imsg("vfeed exit called total mem %d\n", (int)d_total());
    feeds_exit();
    imsg("chan_exit() %d\n", count_channels());
    chan_exit();
    imsg("d_check call %d\n", (int)d_total());
    d_check();
    imsg("d_check done\n");
    imsg_close();
    exit(0);
}

void sig_init() {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGABRT, SIG_IGN);
    signal(SIGFPE, SIG_IGN);
}

int vfeed_reload() { return 1; }

time_t vfeed_tick() { return tick; }
void vfeed_settick(time_t t) { tick = t; }
void vfeed_count_scanned() { nscanned++; }

void vfeed_count_null(const char *report) {
    nnull++;
    null_report = report;
}

void vfeed_count_timeout() { ntimeout++; }
long long vfeed_nnull() { return nnull; }
const char *vfeed_null_report() { return null_report.c_str(); }

void vfeed_reset() {
    tick = 0;
    ran10 = ran20 = have_mtimes = false;
    last10 = last20 = 0;
    mtime_feeds = mtime_conf = 0;
    last_status = 0;
    start_time = up_time = 0;
    nscanned = nnull = ntimeout = 0;
    null_report.clear();
}

}  // namespace vfeed
