// suck.cpp: the background tick suck_do.
// Before touching this file:
// - The order of the jobs is fixed: later jobs rely on earlier ones of the
//   same tick (the flushes after the idle work, the group writes last).
// - All clocks start at 0, so the first tick runs every block.
// - "slow" covers every job since the previous labelled one: the start time
//   moves on after each labelled job, whether it was slow or not.
// - thin_release lets waiting input threads take M_MAIN between jobs.
// - Signals caught since the last tick are acted on first (sig_check), so a
//   reload or shutdown runs on the main thread between two passes.
#include "server/fetch/suck.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/mem.h"
#include "lib/memdebug.h"
#include "lib/path.h"
#include "lib/str.h"
#include "lib/thread.h"
#include "lib/trace.h"
#include "lib/vopal.h"
#include "server/coord/coord.h"
#include "server/ctl/ctl.h"
#include "server/chan/chan.h"
#include "server/store/db.h"
#include "server/expire/expire.h"
#include "server/feed/feed.h"
#include "server/fetch/fetch_int.h"
#include "server/rules/rules.h"
#include "server/fts/ftslib.h"
#include "server/group/group.h"
#include "server/hdr/hdrcache.h"
#include "server/hist/hist.h"
#include "server/fetch/import.h"
#include "server/auth/auth.h"
#include "server/mail/mail.h"
#include "server/ncmd/ncmd.h"
#include "server/intake/pipe.h"
#include "server/post/post.h"
#include "server/fetch/pull.h"
#include "server/fetch/sched.h"
#include "server/proc/proc.h"
#include "server/pset/slave.h"
#include "server/fetch/upclient.h"
#include "server/overview/item.h"

namespace {
constexpr int kSlowSeconds = 2;  // fixed: a job group longer than this is logged

// Each block stamps its own clock from slow_start when it runs, so a block that did not would run
// again on every pass that reaches it. last_sec differs: it holds the time at which per_second
// finished.
time_t last_sec, time_two, time_fast, time_flush, time_flush2, time_flush3, time_flush4;
int loaded;
// Atomic because suck_setexit may be called from any thread while suck_do reads it on the main
// thread. The plain variables around it belong to the main thread alone.
std::atomic<int> doexit;
int sz;
time_t slow_start;

// Measures from slow_start, set by the previous call or by the start of suck_do. The clock counts
// whole seconds and the test is strict: with a start at 100, a job ending at 102 stays silent and
// one ending at 103 is logged as 3 seconds.
void slow(const char *label) {
    time_t t = lib_gmtime();
    if (t - slow_start > kSlowSeconds)
        wmsg("slow: %s %d seconds\n", label, static_cast<int>(t - slow_start));
    slow_start = t;
}

SuckTick tick;  // filled by core at start; never cleared

// True from the moment an expire is scheduled, not just once the client has entered F_EXPIRE, so
// per_second already picks db_srt_flush over db_sort_bk in the gap between the two.
int expiring_now() { return fs.state == F_EXPIRE || suck_sched_expire(); }

// Runs when suck_do finds that the second has changed. Another thread may hold the lock during
// each thin_release, so shared state read before such a call must be read again after it.
void per_second() {
    // An expire process, started here or by hand, talks through tellmast.dat.
    if (!is_readonly() && !get_expire_mode()) {
        const char *cmd = check_master_command();
        if (cmd && *cmd) do_master_command(cmd);
        thin_release();
    }
    stat_start(X_FLUSH1);
    stat_start(X_XIDLE);
    xidle_do();
    stat_end(X_XIDLE);
    slow("xidle_do");
    thin_release();
    if (is_readmaster()) readonly_check();
    suck_convert();
    slow("suck_convert");
    thin_release();
    live_idle();
    slow("live_idle");
    tout_idle();
    thin_release();
    stat_start(X_DB_IDLE);
    db_idle();
    stat_end(X_DB_IDLE);
    slow("db_idle");
    thin_release();
    if (!lib_ispause() && !is_readonly()) {
        uucp_suck();
        slow("uucp_suck");
    }
    suck_sched();
    thin_release();
    suck_idle();
    slow("suck_sched");
    thin_release();
    suck_second();
    slow("suck_second");
    ml_second();
    thin_release();
    tick.ncmd_backgnd();
    slow("ncmd_backgnd");
    group_backgnd();
    slow("group_backgnd");
    thin_release();
    pop_backgnd();
    thin_release();
    stat_start(X_SLAVESND);
    slave_flushsnd();
    stat_end(X_SLAVESND);
    stat_start(X_CANCEL);
    db_cancel_backgnd();
    stat_end(X_CANCEL);
    thin_release();
    if (expiring_now()) db_srt_flush();
    else db_sort_bk();
    if (!is_readonly()) {
        dmsg("nocem: Background\n");
        nocem_background();
    }
    bsort_idle();
    thin_release();
    stat_end(X_FLUSH1);
    hque_bkgnd();
    if (is_readmaster() || (is_readonly() && config_true(C_SLAVE_BYFILE))) {
        group_read_changed();
        thin_release();
    }
    slave_checkpause();
    slave_idle();
    // The time is read afresh: a pass begun at 100 and finished at 104 stores 104, so later passes
    // in second 104 skip the jobs and the seconds in between are not made up.
    last_sec = lib_gmtime();
}

void block_10s() {
    stat_start(X_FLUSH10);
    if (!is_readonly()) xidle_do_file();
    if (!is_readonly() && !config_true(C_DISKIO_MIN)) users_idle();
    users_idle2();
    const char *at = config_get(C_GETMAIL_AT);
    if (conf_isat(*at ? at : "*3 *")) getmail_update();
    if (!is_readonly()) filter_idle();
    pull_idle();
    feed_idle();
    ncmd_settiming(config_true(C_TIMING));
    wcache_shrink();
    db_idle_slow();
    if (fs.state == F_IDLE || fs.state == F_EXPIRE) ras_hangup();
    // atoi yields 0 for a setting without a number. period_blocks replaces a 0 in either limit
    // right after this block; with 0 left in place, over_limits would end a group after its first
    // article.
    fs.suck_batchn = atoi(config_get(C_SUCK_BATCHN));
    fs.suck_batchsize = atoi(config_get(C_SUCK_BATCHSIZE));
    chan_purge2();
    time_fast = slow_start;
    emsg_flush();
    slow("emsg_flush");
    fs.tout = atoi(config_get(C_SUCK_TIMEOUT));
    // client_open and the connection watch both use this value. With 0 the watch would give up a
    // connection after one second of silence.
    if (fs.tout == 0) fs.tout = 300;
    int a = atoi(config_get(C_AUTOEXPIRE));
    // The comparison is strict: with the setting at 90, a usage of 90% does nothing and 91% starts
    // an expire. A setting of 0 or below turns this off, and a client already in F_EXPIRE is left
    // alone.
    if (!db_ispile() && a > 0 && fs.state != F_EXPIRE && lib_pused() > a) {
        wmsg("Auto Expire, usage %d%% is > %d%%\n", lib_pused(), a);
        suck_expire();
    }
    mem_check();
    chan_purge_ihave();
    if (is_slave()) slave_isopen();
    if (is_readmaster()) {
        group_read_changed();
        active_catchup();
    }
    if (is_mastermaster()) {
        suck_posts();
        readonly_readxhit();
    }
    readonly_readsetcached();
    out_flush();
    stat_end(X_FLUSH10);
}

void block_60s() {
    stat_start(X_FLUSH60);
    item_xover_reset();
    ml_idle();
    group_write_nread();
    ml_flush();
    spam_postage();
    if (is_slave()) hist_close();
    dmsg("suck: flush 60 \n");
    time_flush = slow_start;
    item_flush();
    slow("item_flush");
    dmsg("suck: flush 60 part 2 \n");
    chan_purge();
    dmsg("suck: Chan purge done\n");
    slow("chan_purge");
    group_times_flush();
    slow("times_flush");
    diskuse_flush();
    mem_flush();
    slow("mem_flush");
    p_flush();
    slow("p_flush");
    fts_background();
    slow("fts_background");
    group_used_flush();
    slow("group_used_flush");
    stats_show_changes();
    slow("stats_show_changes");
    if (is_readmaster()) hist_catchup();
    if (is_mastermaster()) group_write_changed();
    if (!is_readonly()) db_kill_lost_bkgnd();
    stat_end(X_FLUSH60);
}

void block_180s() {
    stat_start(X_FLUSH180);
    suck_clear_lastsuck2();
    dmsg("suck: flush 300 part 2 \n");
    time_flush2 = slow_start;
    feed_flush();
    slow("feed_flush");
    hist_flush();
    slow("hist_flush");
    db_flush();
    slow("db_flush");
    db_do_later();
    feed_flushuucp2();
    group_write_changed();
    stat_end(X_FLUSH180);
}

void block_800s() {
    stat_start(X_FLUSH800);
    dmsg("suck: suck 20 minutes\n");
    feed_flushuucp2();
    time_flush3 = slow_start;
    group_write_changed();
    slow("group_write");
    dmsg("suck: fts_reload\n");
    if (*config_get(C_FTS_DIR)) fts_reload();
    dmsg("suck: fts_reload_done\n");
    idx_write_flush("suck.c 800 second flush");
    stat_end(X_FLUSH800);
}

// Each block compares its period with the tick's running clock, which the
// labelled jobs move on.
void period_blocks() {
    // With time_two at 100, a clock of 101 is too early and 102 runs the job, so the posts go out
    // about every two seconds.
    if (slow_start - time_two > 1) {
        time_two = slow_start;
        if (is_mastermaster()) suck_posts();
    }
    if (slow_start - time_fast > 10) block_10s();
    if (fs.suck_batchn == 0) fs.suck_batchn = 100;
    if (fs.suck_batchsize == 0) fs.suck_batchsize = 5000000;
    if (slow_start - time_flush > 60) block_60s();
    // A master writes its feed, history and database changes three times as often as other
    // servers.
    int period = is_master() ? 60 : 180;
    if (slow_start - time_flush2 > period) block_180s();
    if (slow_start - time_flush3 > 800) block_800s();
    if (slow_start - time_flush4 > 7200) {
        time_flush4 = slow_start;
        group_write();
    }
}
}  // namespace

void suck_do() {
    sig_check();
    time_t now = lib_gmtime();
    slow_start = now;
    // The site table must exist before per_second reaches the scheduler and before the client step
    // looks for work. The flag keeps later ticks from building it again.
    if (!loaded) {
        suck_load();
        loaded = 1;
    }
    trace_add(__FILE__, __LINE__);
    show_stack();
    if (doexit) vopal_exit("Exit flagged, probably service exit", __FILE__, __LINE__);
    id_background();
    if (now == last_sec) {
        // In a second already served, an idle client has nothing to continue, so the pass ends
        // here. In any other state the pass goes on to the client step, so a fetch can advance on
        // every pass of the main loop instead of once a second.
        if (fs.state == F_IDLE) return;
    } else {
        per_second();
    }
    // Made on demand because upclient_reset frees both strings; the next pass that gets this far
    // creates them again.
    if (!fs.xhead) fs.xhead = str_new();
    if (!fs.xbody) fs.xbody = str_new();
    period_blocks();
    suck_client_step();
}

void suck_set_tick(const SuckTick &t) { tick = t; }

void suck_setexit() { doexit = 1; }

int show_stack() {
    // sz keeps the highest use seen so far, so the log gets a line just when that mark rises and
    // not on every tick.
    int used = vopal_stackused();
    if (used > sz) {
        sz = used;
        dmsg("lib: Stack used %d bytes\n", used);
    }
    return used;
}

void suck_second() {}
int second_check() { return 1; }
