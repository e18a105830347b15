// space.cpp: the disk-space guard and the pause switches.
// Owns the kept answer of the guard, the time of its last measurement, the
// status text, the answer last reported to the operator, and the two pause
// switches with their shared reason. Free space comes from lib_freespace
// (statvfs, 64-bit, -1 when it cannot be had); the sizes of the history
// files and of the store come from their modules, through ProcHooks.
//
// Before touching this file:
// - All sizes are 64-bit kilobytes (1000 bytes); the *_MIN settings are
//   megabytes and are multiplied by 1000.
// - An area whose free space cannot be measured fails its test: the guard
//   does not vouch for room it could not see.
// - lib_setpaused changes only the kept answer, never the answer last
//   reported, so the next good measurement sends no "Restarting" report.

#include "server/proc/proc.h"
#include "server/proc/proc_int.h"

#include <charconv>
#include <cstring>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/vopal.h"
#include "lib/words.h"

namespace {

constexpr int kRecheckAfter = 119;             // seconds a measurement is trusted
constexpr long long kLogMinDefault = 1000;     // kilobytes, when LOGDIR_MIN is 0
// Kilobytes, when WORKAREA_MIN is 0: the index and overview writes that go
// there are buffered, so a full work area shows only after articles were
// answered; the guard stops the intake before it is that full.
constexpr long long kWorkMinDefault = 1000;
constexpr long long kHistFileLimit = 2100000;  // a single history file past this (kB)
constexpr int kHistFileLimitMb = 2050;         // shown in its reason
constexpr int kSpoolOverPercent = 104;
constexpr int kStatusMax = 400;
constexpr int kReasonMax = 599;

int s_last_return = 1;
int last_reported = 1;
time_t dlast_time;
bool measured;
char disk_space[kStatusMax];
int ispause, ispause_ihave;
char pause_reason[kReasonMax + 1];
time_t (*clock_fn)() = nullptr;

time_t now() { return clock_fn ? clock_fn() : lib_gmtime(); }

// A *_MIN setting in kilobytes: its leading number (megabytes) times 1000.
long long min_setting(int key) {
    const char *v = config_get(key);
    long long mb = 0;
    std::from_chars(v, v + strlen(v), mb);
    return mb * 1000;
}

long long free_of(int key) {
    const char *dir = config_get(key);
    return lib_freespace(*dir ? dir : ".");
}

struct Areas {
    long long log, work, hist, spool;  // free kilobytes, -1 unknown
};

struct Mins {
    long long log, work, hist, spool;
};

Mins minimums() {
    Mins m;
    m.log = min_setting(C_LOGDIR_MIN);
    if (m.log == 0) m.log = kLogMinDefault;
    m.work = min_setting(C_WORKAREA_MIN);
    if (m.work == 0) m.work = kWorkMinDefault;
    m.hist = min_setting(C_HISTORY_MIN);
    long long hsize = proc_hooks().hist_diskspace();
    if (hsize > m.hist) {
        m.hist = hsize;
        dmsg("db: Adjusting hist_min to %lldMB\n", m.hist / 1000);
    }
    if (last_reported == 1 && is_expring()) m.hist /= 5;
    m.spool = min_setting(C_SPOOL_MIN);
    return m;
}

// Runs the tests in order; each failure replaces the reason, so the last
// failing test names it. Returns the answer.
int judge(const Areas &a, const Mins &m, char *reason, int size) {
    int ok = 1;
    reason[0] = 0;
    auto fail = [&](const char *text) {
        ncpy(reason, text, size - 1);
        ok = 0;
    };
    if (a.log < 0) fail("** Log area free space unknown\r\n");
    else if (m.log > a.log) fail("** Log area full\r\n");
    if (a.work < 0) fail("** Workarea area free space unknown\r\n");
    else if (m.work > a.work) fail("** Workarea area full\r\n");
    char why[kReasonMax + 1];
    if (a.hist < 0) {
        fail("** History area free space unknown\r\n");
    } else if (!get_expire_mode() && !is_expiring()) {
        if (m.hist > a.hist) {
            lprintf(why, sizeof why,
                    "** History area full (less than history.dat size free) %lld > %lld\r\n",
                    m.hist, a.hist);
            fail(why);
        }
    } else if (m.hist / 2 > a.hist) {
        lprintf(why, sizeof why,
                "** History area full (less than history.dat/2 size free) %lld > %lld\r\n",
                m.hist / 2, a.hist);
        fail(why);
    }
    long long hsize = proc_hooks().hist_diskspace();
    bool paged = proc_hooks().hist_ispage();
    if (!paged && hsize > kHistFileLimit) {
        lprintf(why, sizeof why,
                "** History over 2gig limit reduce pile size of non binary piles %lldMB > %dMB\r\n",
                hsize / 1024, kHistFileLimitMb);
        fail(why);
    }
    if (a.spool < 0) fail("** Spool area free space unknown\r\n");
    else if (m.spool > a.spool) fail("** Spool area full\r\n");
    if (lib_pused() > kSpoolOverPercent) fail("** Spool area over 104%\r\n");
    return ok;
}

// Tells the operator when the answer differs from the one last reported.
void report_change(int result) {
    if (result == last_reported) return;
    if (result)
        emsg("lib: Restarting feeds %s", disk_space);
    else
        emsg("lib: Not enough space, stopping feeds %s", disk_space);
    last_reported = result;
    char subject[kStatusMax + 20];
    lprintf(subject, sizeof subject, "News %s %s", result ? "Starting" : "Pausing", disk_space);
    if (char *cr = strchr(subject, '\r')) *cr = 0;
    proc_hooks().vopal_manager_report(subject);
}

int measure() {
    dlast_time = now();
    measured = true;
    Areas a{free_of(C_LOGDIR), free_of(C_WORKAREA), free_of(C_HISTORY), free_of(C_SPOOL)};
    Mins m = minimums();
    char reason[kReasonMax + 1];
    int result = judge(a, m, reason, sizeof reason);
    int used = proc_hooks().diskuse_get();
    lprintf(disk_space, sizeof disk_space,
            "Used %dMB=%d%%, Free work %lldMb, hist %lldMb, spool %lldMb, log %lldMb\r\n%s",
            used / 100, lib_pused(), a.work / 1000, a.hist / 1000, a.spool / 1000,
            a.log / 1000, reason);
    s_last_return = result;
    report_change(result);
    return result;
}

void set_switch(int *sw, int flag, const char *reason, const char *what) {
    *sw = flag;
    ncpy(pause_reason, reason ? reason : "", kReasonMax);
    wmsgf("%sPausing incoming %sfeeds {%s} \n", flag ? "" : "Un", what, pause_reason);
}

}  // namespace

int lib_checkspace() {
    if (measured && now() - dlast_time <= kRecheckAfter) return s_last_return;
    return measure();
}

void lib_recheck_space() {
    measured = false;
    lib_checkspace();
}

void lib_setpaused() {
    s_last_return = 0;
    // Before any measurement the pause must still hold until the next one.
    if (!measured) {
        measured = true;
        dlast_time = now();
    }
}

const char *lib_status() { return disk_space; }

void cmd_pause(int flag, const char *reason) { set_switch(&ispause, flag, reason, ""); }

void cmd_pause_ihave(int flag, const char *reason) {
    set_switch(&ispause_ihave, flag, reason, "IHAVE ");
}

int lib_ispause() { return ispause; }
int lib_ispause_ihave() { return ispause_ihave; }
const char *get_reason() { return pause_reason; }

void space_setclock(time_t (*fn)()) { clock_fn = fn; }

void space_reset() {
    s_last_return = last_reported = 1;
    dlast_time = 0;
    measured = false;
    disk_space[0] = '\0';
    ispause = ispause_ihave = 0;
    pause_reason[0] = '\0';
    clock_fn = nullptr;
}
