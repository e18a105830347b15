// expctl.cpp: expire process control: the choice between expiry in this
// process and in a spawned expire process, the functions that start expiry
// and schedule the passes, the expire process's loop and death notice, the
// writing server's table of the commands an expire process sends through
// tellmast.dat, and the fetch engine's once-a-second idle step.
// Before touching this file:
// - Expiry or a pass runs in this process as a state of the fetch engine's
//   upstream client, which the fetch folder hands in (ExpireClient); the
//   request for the next idle moment (sched_expire) is kept here.
// - Every command handler ends with signal_command_done: removing
//   tellmast.dat is what the waiting expire process looks for. The index
//   switch's pause holds the writer (signal_wait) until the expire process
//   writes its next command, or until it is seen to have ended. The history
//   pause does not hold it: the writer serves on from the history files it
//   has open (the switch renames new files over them, which leaves these
//   to this process) and takes no new line until it has read the new files
//   on "history_flush_unpause", or on the process's death.
// - An expire process the writer did not start (one run by hand) is known
//   from its first command on, so that the writer's own jobs hold off.
// - An expire process holds a write lock on expire.lck in the work area for
//   as long as it runs (the kernel lets go of it however the process ends).
//   Once a second the writer looks whether the process it knows of still
//   runs (its child by process id, one run by hand by the lock); one that
//   is gone without "expire_done" leaves the writer as that command would:
//   index writes resumed and what was held back taken up, readers let go,
//   the checks run, and the next expiry can start.
#include "server/expire/expctl.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/memdebug.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "lib/spawn.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "server/chan/chan.h"
#include "server/coord/coord.h"
#include "server/store/db.h"
#include "server/expire/expire.h"
#include "server/expire/expire_int.h"
#include "server/feed/feed.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/mail/mail.h"
#include "server/core/server.h"
#include "server/proc/proc.h"
#include "server/overview/item.h"

namespace {
// The update queue's per-group arrays, sized with the store's tables.
int *que, *que_pri, *que_feed;
constexpr char kVersion[] = "5.6f3";  // fixed: the version line of status.log
constexpr int kStatusEvery = 60;      // seconds between status file writes

int expire_pid = -1;
int expire_lock = -1;  // the expire process's hold on expire.lck
int done_sent;       // this expire process has said "expire_done" at the end of its run
bool history_held;   // writer: in the history pause of an expire process
constexpr char kHistoryUnpause[] = "history_flush_unpause";
constexpr int kExitWaitMs = 1000;  // an expire process told it is done ends within this
time_t last_status;
int last_minute = -1;

void done() { signal_command_done(); }

bool expire_alive();
void do_slave_flush_pause();

void do_reuse_buckets() {
    db_reuse_buckets();
    done();
}

// The commands of the pauses: done once the read-only servers and slaves
// hold their files. The command file stays until then and the tick hands
// it over again each second, which goes on with the command in the state
// it left (awaiting).
void (*awaiting)();

void do_history_flush_pause() {
    if (!history_held) {
        imsgf("expire: external expire asked master to close history file\n");
        hist_flush();
        hist_hold_adds(1);
        readonly_ask();
        history_held = true;
    }
    awaiting = readonly_ready() ? nullptr : do_history_flush_pause;
    if (!awaiting) done();
}

// The end of the history pause: the new files are read, new lines go to them.
void resume_history() {
    imsg("master: continuing after history_flush_unpause command - rereading history \n");
    readonly_unpause();
    // hist_init also indexes the lines when the new history.idx is missing.
    hist_init();
    hist_hold_adds(0);
    history_held = false;
    imsg("master: reread of history completed\n");
}

void do_reread_history() {
    imsg("master: obsolete command, should not occur now\n");
    hist_reload();
    done();
}

void do_stop_write_dbi_index() {
    db_flush2();
    db_set_stopdbi(1);
    db_set_in_resort();
    done();
}

void do_index_pause() {
    imsg("expire: Told us to stop writing to the dbi.idx file\n");
    db_flush2();
    db_set_stopdbi(1);
    db_clear_cache("index_pause");
    db_set_in_resort();
    done();
}

void do_index_unpause() {
    db_set_stopdbi(0);
    db_index_unpause();
    done();
}

void do_reread_dbi_index() {
    db_set_stopdbi(0);
    db_flush2();
    db_clear_in_resort();
    db_clear_cache("reread_dbi_index");
    done();
}

// What a spawned run may have changed behind the writer's back. The buckets
// it deleted and did not get to zero the records of are on dbtrim.dat.
void after_spawned_run() {
    dbn_trim_reload();
    imsg("Check buckets in case expire deleted something\n");
    db_check_buckets_noerror();
    imsg("Checking index so item ranges are correct\n");
    db_bucket_ranges_clear();
    db_check_index();
}

const char *expire_lock_path() { return file_work("expire.lck"); }

// The expire process's side: held until the process ends.
void hold_expire_lock() {
    if (expire_lock < 0) expire_lock = lock_take(expire_lock_path());
}

// The expire process the writer knows of still runs.
bool expire_alive() {
    if (expire_pid > 0) return spawn_isalive(expire_pid) != 0;
    return lock_taken(expire_lock_path()) != 0;
}

// The writer's side, once a second and before an expire request is
// answered: an expire process gone without "expire_done" leaves nothing
// held. A command file it left is stale and goes first, so that the writer
// does not pause for a process that will never say go on.
void watch_expire() {
    if (!suck_spawned_expire() || get_expire_mode() || is_readonly() || expire_alive()) return;
    emsg("expire: the expire process (pid %d) ended before it finished, resuming the index and the readers\n",
         expire_pid);
    remove_tellmast_dat();
    expire_set_spawned(0);
    expire_pid = -1;
    if (awaiting == do_slave_flush_pause) slave_flush(0);
    awaiting = nullptr;
    db_set_stopdbi(0);
    if (db_isinresort()) db_index_unpause();
    if (history_held) resume_history();
    readonly_unpause();
    after_spawned_run();
    xtell_master_reset();
}

void do_expire_done() {
    imsg("do_expire_done called\n");
    xtell_check();
    imsg("do_expire_done db_flush2\n");
    db_flush2();
    imsg("do_expire_done signal_command done\n");
    done();
    imsg("do_expire_done manager report\n");
    chan_status_report().vopal_manager_report(expire_subj());
    imsg("do_expire_done sleep\n");
    // It ends once it sees its command done; only one that lingers is killed.
    for (int ms = 0; ms < kExitWaitMs && expire_pid > 0 && spawn_isalive(expire_pid); ms += 10)
        lib_msleep(10);
    imsg("do_expire_done expire_exit\n");
    suck_expire_exit();
    imsg("do_expire_done Set expire pid\n");
    expire_set_spawned(0);
    expire_pid = -1;
    after_spawned_run();
    stats_clear();
    feed_statsclear();
    xtell_master_reset();
    if (hist_ispage()) hist_expire_oldest_file();
    imsg("do_expire_done FINISHED\n");
}

// The expire process's index switch: once the readers hold their files, the
// writer closes its own and holds still only while the process renames
// the new ones into place (signal_wait, until its next command).
void do_slave_flush_pause() {
    if (awaiting != do_slave_flush_pause) {
        db_flush2();
        slave_flush_ask();
        readonly_ask();
    }
    bool in_force = slave_flush_ready() && readonly_ready();
    awaiting = in_force ? nullptr : do_slave_flush_pause;
    if (!in_force) return;
    db_master_dbi_close();
    done();
    signal_wait(expire_alive);
    db_slave_flush_unpause();
    imsg("master: received slave_flush_unpause command\n");
}

struct MasterCommand {
    const char *cmd;
    int len;
    void (*func)();
};
const MasterCommand mastcmds[] = {
    {"reuse_buckets", 13, do_reuse_buckets},
    {"history_flush_pause", 19, do_history_flush_pause},
    {"reread_history", 14, do_reread_history},
    {"stop_write_dbi_index", 20, do_stop_write_dbi_index},
    {"index_pause", 11, do_index_pause},
    {"index_unpause", 13, do_index_unpause},
    {"reread_dbi_index", 16, do_reread_dbi_index},
    {"expire_done", 11, do_expire_done},
    {"slave_flush_pause", 17, do_slave_flush_pause},
    {nullptr, 0, nullptr},
};

ExpireClient client;  // filled by the fetch folder at start; never cleared
int sched_expire;     // enter the expire state at the client's next idle moment

bool in_expire_state() { return client.in_expire(); }

void clear_run_requests() {
    expire_groups("");
    expire_clear();
}

// The common form of the job functions.
int schedule(void (*set_flag)()) {
    if (in_expire_state()) {
        emsg("Already doing expire\n");
        return 0;
    }
    suck_set_sched_expire(1);
    set_flag();
    return 1;
}

int refeed_feed;
void set_refeed() { expire_setrefeed(refeed_feed); }
bool told;  // is_spawn_expire said once that piles are off
}  // namespace

// ---- Starting expiry and the passes -----------------------------------------------------

int is_spawn_expire() {
    if (!config_true(C_SPAWN_EXPIRE)) return 0;
    if (db_ispile()) return 1;
    // The default (SPAWN_EXPIRE on, piles off), and expiry works: said once, as information.
    if (!told)
        imsg(
            "expire: spawn_expire is set but piles are not being used, expiring in this process\n");
    told = true;
    return 0;
}

int suck_expire() {
    if (is_readonly() || is_slave()) {
        imsg("slave: can't run an expire\n");
        return 0;
    }
    if (!is_spawn_expire()) {
        imsg("expire: starting one in this process\n");
        if (in_expire_state()) {
            emsg("Already doing expire\n");
            return 0;
        }
        clear_run_requests();
        suck_set_sched_expire(1);
        return 1;
    }
    if (suck_spawned_expire()) {
        imsg("master: external expire process already spawned\n");
        return 1;
    }
    xtell_master_reset();
    expire_set_start();
    imsg("spawning external expire process\n");
    remove_tellmast_dat();
    int pid = spawn_vopal_expire();
    suck_set_expire_pid(pid);
    if (pid > 0) {
        imsg("external expire process successfully spawned (pid=%d)\n", pid);
        expire_set_spawned(1);
    } else {
        emsg("could not spawn expire process\n");
    }
    return 1;
}

void suck_expire_internal() {
    imsg("expire: starting one in this process\n");
    if (in_expire_state()) {
        emsg("Already doing expire\n");
        return;
    }
    clear_run_requests();
    suck_set_sched_expire(1);
}

int suck_expire_groups(const char *pattern) {
    imsg("Starting expire_groups to delete (%s) \n", pattern ? pattern : "");
    suck_expire_internal();
    expire_groups(pattern);
    return 1;
}

int suck_doxover() { return schedule(expire_setdoxover); }
int suck_purgelost() { return schedule(expire_setpurge); }
int suck_addlost() { return schedule(expire_setpurge); }
int suck_refeed(int feed) {
    refeed_feed = feed;
    return schedule(set_refeed);
}
int suck_purgelinks() { return schedule(expire_setlinks); }
int suck_resort() { return schedule(expire_setresort); }
int suck_upgrade() { return schedule(expire_setupgrade); }
int suck_reindex() { return schedule(expire_setreindex); }
int suck_findlost() { return schedule(expire_setfindlost); }

void suck_expire_end() { client.end_expire(); }

void expire_set_client(const ExpireClient &c) { client = c; }
int suck_sched_expire() { return sched_expire; }
void suck_set_sched_expire(int on) { sched_expire = on; }

// ---- The expire process -------------------------------------------------------------------

int suck_expire_only() {
    imsg("expirer: expire processing started\n");
    hold_expire_lock();
    if (in_expire_state()) {
        emsg("Expire already running\n");
        return 0;
    }
    clear_run_requests();
    client.start_expire();
    while (!client.idle()) {
        suck_set_sched_expire(0);
        expire_do();
        expire_write_current_status("");
        if (suck_sched_expire()) client.start_expire();
    }
    tell_master("expire_done");
    done_sent = 1;
    imsg("expirer: expire processing done!\n");
    return 1;
}

int spawn_expire_dieing(const char *reason) {
    // After the end of its run the process only stops; nothing is owed.
    if (!get_expire_mode() || done_sent) return 1;
    emsg("Attempting to tell master that we have finished\n");
    readonly_unpause();
    tell_master("history_flush_unpause");
    char msg[700];
    snprintf(msg, sizeof msg, "FATAL ERROR during spawned expire (%.600s)\n", reason ? reason : "");
    expire_write_current_status(msg);
    tell_master("expire_done");
    return 1;
}

void suck_set_expire_pid(int pid) { expire_pid = pid; }

void suck_expire_exit() {
    if (expire_pid <= 0) return;
    imsg("spwan_kill (%d)\n", expire_pid);
    if (spawn_isalive(expire_pid)) spawn_kill(expire_pid);
    expire_pid = -1;
}

// ---- The writing server's side ---------------------------------------------------------------

void do_master_command(const char *line) {
    if (!line) return;
    if (awaiting) {
        awaiting();
        return;
    }
    // The second word of the history pause; outside the pause it is not valid.
    if (history_held && strncmp(line, kHistoryUnpause, sizeof kHistoryUnpause - 1) == 0) {
        resume_history();
        done();
        return;
    }
    for (const MasterCommand *m = mastcmds; m->cmd; m++) {
        if (strncmp(line, m->cmd, static_cast<size_t>(m->len)) != 0) continue;
        imsg("master: initiating expire command function (%.40s)\n", m->cmd);
        if (m->func != do_expire_done) expire_set_spawned(1);
        m->func();
        return;
    }
    emsg("master: command not valid (%.40s)\n", line);
    done();
}

// ---- Fetch engine idle work -------------------------------------------------------------------

int suck_expire_check() {
    watch_expire();
    return suck_spawned_expire();
}

void suck_idle() {
    watch_expire();
    xhash_close();
    xtell_check();
    tomail_idle();
    getmail_idle();
    time_t now = lib_time();
    if (now - last_status > kStatusEvery) {
        last_status = now;
        if (!is_readonly()) show_chan_status();
        int w = atoi(config_get(C_INPUT_WINDOW));
        if (w > 0) nntp_input_window(w);
    }
    if (config_true(C_DISKIO_MIN)) return;
    struct tm tm;
    localtime_r(&now, &tm);
    if (tm.tm_min % 5 == 0 && tm.tm_min != last_minute) {
        last_minute = tm.tm_min;
        imsg("stats: %s\n", chan_showcon());
    }
}

void show_chan_status() {
    std::string text = str_s(chan_status_report().vopal_status());
    char line[200];
    snprintf(line, sizeof line, "VOPAL %s %s\r\n", kVersion, lib_strdate());
    text += line;
    std::string path = file_log("status.log"), tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "we");
    if (!f) {
        filemsg("Cannot write %s\n", path.c_str());
        return;
    }
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    if (fclose(f) != 0) ok = false;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        filemsg("Cannot write %s\n", path.c_str());
        unlink(tmp.c_str());
    }
}

void suck_malloc_groups() {
    for (int **a : {&que, &que_pri, &que_feed}) {
        if (*a) FREE2(*a, M_SUCK);
        *a = static_cast<int *>(MALLOC2(max_groups * static_cast<int>(sizeof(int)), M_SUCK));
        memset(*a, 0, sizeof(int) * static_cast<size_t>(max_groups));
    }
}

void expctl_reset() {
    for (int **a : {&que, &que_pri, &que_feed}) {
        if (*a) FREE2(*a, M_SUCK);
        *a = nullptr;
    }
    expire_set_spawned(0);
    expire_pid = -1;
    if (expire_lock >= 0) close(expire_lock);
    expire_lock = -1;
    done_sent = 0;
    history_held = false;
    awaiting = nullptr;
    last_status = 0;
    last_minute = -1;
    refeed_feed = 0;
    told = false;
    sched_expire = 0;
}

void expire_hooks_register() {
    ExpirePolicy p{};
    p.expire_ispile = expire_ispile;
    p.expire_npiles = expire_npiles;
    p.expire_npiles_nf = expire_npiles_nf;
    p.expire_unread_pile = expire_unread_pile;
    p.expire_pile_groups = expire_pile_groups;
    p.expire_pile_get = expire_pile_get;
    p.expire_pile_nopen = expire_pile_nopen;
    p.expire_pile_base = expire_pile_base;
    p.expire_htopile = expire_htopile;
    p.expire_pile_days = expire_pile_days;
    p.expire_pile_sort = expire_pile_sort;
    p.gage_setpile = gage_setpile;
    p.expire_getremember = expire_getremember;
    p.expire_toold = expire_toold;
    p.split_check = split_check;
    p.suck_upgrade = suck_upgrade;
    group_set_expire_policy(p);
    ExpireContext c{};
    c.ex_start = ex_start;
    c.ex_end = ex_end;
    c.ex_stat_add = ex_stat_add;
    c.expire_failed = expire_failed;
    c.expire_isgiveup = expire_isgiveup;
    c.expire_pile_del = expire_pile_del;
    c.min_get = min_get;
    c.expire_write_current_status = expire_write_current_status;
    c.expire_malloc_groups = expire_malloc_groups;
    c.suck_malloc_groups = suck_malloc_groups;
    db_set_expire_context(c);
}
