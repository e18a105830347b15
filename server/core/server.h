// server.h: the server process: the kind of process this is, the start-up
// entry, signals, the log level set-up, the operator's figures and reports,
// whether articles may come in now, and the virtual domains.
// Signal handlers only set flags; the main loop acts on them (sig_check).
//   server.cpp  the command line, process kinds, start-up, shutdown, signals
//   hooks.cpp   the server's answers to the library's hooks
//   stats.cpp   the timing profiler, the feed-in table, the status and manager reports
//   space.cpp   the disk-space guard and the two pause switches
//   domain.cpp  virtual domains (domain.conf) and the current domain
#pragma once

#include <ctime>

#include "lib/str.h"

// ---- Entry ---------------------------------------------------------------------------
// The program: command line, start-up, then the main loop (never returns) or,
// in the expire process and after the thread self-test, 0.
int vopal_main(int argc, char **argv);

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
void sig_check();         // main loop: acts on the flags the signal handlers set
void debug_init();                // topic list and log level from DEBUG and LOGLVL
void debug_setlvl(const char *name);  // level by name ("error" .. "flush"); others ignored
void server_reset();  // as at start (tests): process 0 and not yet the master, no signal seen

// ---- The library's hooks ------------------------------------------------------------
// Registers the server's modules as the answers to what the library asks of
// its program (lib/hooks.h): first thing in vopal_main, and in every program
// or test that links the server's modules.
void server_hooks_register();

// ---- Timing profiler (stats.cpp) ------------------------------------------------------
// Processor and elapsed time summed per named activity, X_WRITEHIST ..
// X_PART_READ in lib/vopal.h. stat_start and stat_end run on any thread and
// take no lock (a sum may lose a call under a race; figures are advisory).
// Everything else of stats.cpp runs on the main thread under M_MAIN.
void ncmd_settiming(int flag);    // switches the profiler (setting TIMING)
void stat_start(int point);       // points outside 0..99 are ignored
void stat_end(int point);
void xstats_clear();              // zeroes the sums and calls of the named points
String stats_show();              // profiler report; callee's String, rebuilt by the next call

// ---- Feed-in statistics ---------------------------------------------------------------
// The table of sites that sent articles since the last expiry.
// One transfer's figures for a site (at most 80 sites are kept).
void stats_feed(const char *site, int secs, int rejected, int accepted, int dups, double bytes,
                double ratio, double rbytes);
void stats_clear();               // zeroes counts and sums; names, ratios and marks stay
String stats_show_in();           // the feed-in table; callee's String, rebuilt by the next call
void stats_show_changes();        // logs a summary line per site that changed (tick)

// ---- Reports ---------------------------------------------------------------------------
// The status report gathers every subsystem's status lines; the manager
// report is mailed to the MANAGER address.
String vopal_status();                       // the status report; callee's String
void vopal_manager_report(const char *subject);  // builds and mails the manager report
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
