// proc.h: the process, as every folder of the server asks about it: the
// kind of process this is, the signals, the log level, the timing profiler
// and the feed-in table, whether articles may come in now, the virtual
// domains, and whether an expiry runs. The bottom folder of the server: it
// calls only the library; what it must learn from the folders above comes
// through ProcHooks, which the server fills at start.
// Signal handlers only set flags; the main loop acts on them (sig_check).
//   proc.cpp    process kinds, signals, the log level, the expiry facts, the hooks
//   timing.cpp  the timing profiler and the feed-in table
//   space.cpp   the disk-space guard and the two pause switches
//   domain.cpp  virtual domains (domain.conf) and the current domain
#pragma once

#include <ctime>

#include "lib/str.h"

struct DOM;

// ---- What the folders above answer ------------------------------------------------
// Filled once at start (server_hooks_register) and between tests, read
// without a lock. The member names are the names of the functions the server
// registers; a member left null keeps the answer given after it, the
// answer of a process with nothing registered.
struct ProcHooks {
    int (*slave_nregistered)();        // slave links registered with this master; 0
    void (*server_term)(int sig);      // SIGTERM or SIGINT seen by the main loop; exit(0)
    void (*server_crash)(int sig);     // a crash signal or SIGQUIT: must not return; abort()
    void (*vopal_flush)();             // SIGHUP: write out what must survive a crash; nothing
    const char *(*item_xover_status)();  // the overview line of the profiler report; none
    void (*feed_out_summary)();        // logs the outgoing feeds' summary lines; nothing
    void (*vopal_manager_report)(const char *subject);  // mails the manager report; nothing
    int (*hist_diskspace)();           // kilobytes the history files take; 0
    int (*hist_ispage)();              // history kept in paged files (no 2 GB limit); 0
    int (*diskuse_get)();              // store size, hundredths of a megabyte; 0
    int (*in_expire_state)();          // the expire state runs in this process; 0
    void (*chan_cleardom)();           // every channel forgets its domain; nothing
    DOM *(*chan_getdom)(int ch);       // the channel's domain mark; null
    void (*chan_setdom)(int ch, DOM *d);  // sets it; nothing
};
void proc_hooks_set(const ProcHooks &h);  // copies the non-null members over the current ones

// ---- Process kinds --------------------------------------------------------------------
int is_slave();           // process number > 0
int slave_n();            // the process number, 0 master or single server
int is_reader();          // READONLY_ID > 0: reader server sharing another's store
int is_readmaster();      // top process of a read-only reader server
int is_readonly();        // must not write spool, index, history, overview or groups
int is_master();          // -s 0, or a slave link has registered
int is_mastermaster();    // the writing server
void slave_set(int n);    // sets the process number (0: master flag)

// ---- Signals and settings -------------------------------------------------------------
void sig_init();          // installs the handlers
void sig_hup(int sig);    // handler: sets the reload flag
void sig_exit(int sig);   // handler: SIGTERM/SIGINT/SIGQUIT set flags, crash signals abort
void sig_check();         // main loop: acts on the flags the signal handlers set
void debug_init();                // topic list and log level from DEBUG and LOGLVL
void debug_setlvl(const char *name);  // level by name ("error" .. "flush"); others ignored
const char *debug_lvlname();      // the name of the log level in force
// As at start (tests): process 0 and not yet the master, no signal seen, no
// expire process.
void proc_reset();

// ---- Whether an expiry runs -----------------------------------------------------------
int is_expiring();             // the expire state runs here or an expire process runs
int suck_spawned_expire();     // an expire process runs and has not said "expire_done"
void expire_set_spawned(int on);  // the expire control: its process started (1) or ended (0)
int is_expring();              // an expire runs, in either form

// ---- Timing profiler (timing.cpp) -----------------------------------------------------
// Processor and elapsed time summed per named activity, X_WRITEHIST ..
// X_PART_READ in lib/vopal.h. stat_start and stat_end run on any thread and
// take no lock (a sum may lose a call under a race; figures are advisory).
// Everything else of timing.cpp runs on the main thread under M_MAIN.
void ncmd_settiming(int flag);    // switches the profiler (setting TIMING)
void stat_start(int point);       // points outside 0..99 are ignored
void stat_end(int point);
void xstats_clear();              // zeroes the sums and calls of the named points
String stats_show();              // profiler report; callee's String, rebuilt by the next call
long stats_clock();               // the processor clock when on, else a counter (any thread)
void stat_mutex(int msec);        // the main mutex was held this long (no lock)

// ---- Feed-in statistics ---------------------------------------------------------------
// The table of sites that sent articles since the last expiry.
// One transfer's figures for a site (at most 80 sites are kept).
void stats_feed(const char *site, int secs, int rejected, int accepted, int dups, double bytes,
                double ratio, double rbytes);
void stats_clear();               // zeroes counts and sums; names, ratios and marks stay
String stats_show_in();           // the feed-in table; callee's String, rebuilt by the next call
void stats_show_changes();        // logs a summary line per site that changed (tick)
void stats_reset();  // as at start (tests): timing off, no point or site counted

// ---- Disk-space guard (space.cpp) ----------------------------------------------------
// The guard measures the free space of the log, work, history and spool
// areas at most every 120 seconds and keeps its answer; when the answer
// changes the operator gets a log line and the manager report. Sizes are in
// kilobytes of 1000 bytes. Main thread under M_MAIN (input threads ask while
// they hold it).
// 1 when articles may come in, 0 when an area is too full or its free space
// cannot be measured. Measures when more than 119 seconds have passed since
// the last measurement, else returns the kept answer.
int lib_checkspace();
void lib_recheck_space();   // forgets the last measurement time and measures now
// Keeps 0 as the answer until the next measurement, without measuring and
// without changing the answer last reported (the store calls it when a write
// fails).
void lib_setpaused();
// The last measurement as text: "Used %dMB=%d%%, Free work %dMb, hist %dMb,
// spool %dMb, log %dMb\r\n" and the reason of the last failing test; static
// buffer of 400 bytes, "" before the first measurement.
const char *lib_status();

// ---- Pause switches ------------------------------------------------------------
// The switches (all incoming feeds; IHAVE, CHECK and TAKETHIS only) share one
// reason text and are not kept across a restart. Each sets its switch and the
// shared reason (599 characters kept) and logs the change as a flushed warning.
void cmd_pause(int flag, const char *reason);        // every incoming feed and posting
void cmd_pause_ihave(int flag, const char *reason);  // IHAVE, CHECK and TAKETHIS only
int lib_ispause();             // the all-feeds switch
int lib_ispause_ihave();       // the IHAVE switch
const char *get_reason();      // the shared reason text

// Clock of the guard, for tests; null restores the server's clock.
void space_setclock(time_t (*now)());
void space_reset();  // as at start (tests): not paused, nothing measured, the real clock

// ---- Virtual domains (domain.cpp) -----------------------------------------------------
// One server presenting itself under several names, one per local address it
// is reached on (domain.conf in the configuration directory). While a channel
// reached on a domain's address is served, that domain is current and a
// handful of settings (MYNAME, ORG, POST_ADD, PATH_STAMP, POST_ADDHEAD1..5,
// WELCOME) take its values. The per-channel domain mark lives with the
// connection state (chan_setdom / chan_getdom).
// domain.conf format: one keyword line at a time (at most 599 characters):
//   domain NAME        starts a new domain
//   ip ADDRESS         the local address that selects it
//   org / organization, post_add, path_stamp, post_addhead1..5, welcome: the
//                      rest of the line
// Lines whose first word begins with '#' are comments; unknown keywords are
// ignored. post_add, path_stamp, post_addhead1..5 and welcome carry over to the
// following domains until one sets them again.
int dom_reload();                  // (re)reads domain.conf; every channel forgets its domain; 1
int dom_setdom(int ch);            // makes the channel's domain current (none when none); 1
const char *dom_ini_get(int key);  // the current domain's value of a setting, else config_get
void dom_reset();  // as at start (tests): no domain read, none current
