// expire_int.h: what the expiry modules share among themselves besides
// expire.h: the working rule of a group and the parsers of expire.conf's
// lines, the counters of a run, the history walk's pieces, the pile-mode
// run's lost pairs and small-block pool, and the maintenance passes' flags
// and steps. Nothing outside server/expire (and its tests) includes it.
// Main thread, or a thread holding M_MAIN. One run or pass at a time.
#pragma once

#include "server/expire/expire.h"

// ---- Rules (expire_rules.cpp) ------------------------------------------------------------
// Working rule values, set by expire_rules for the group being decided.
struct ExpireRule {
    int minitems, maxitems;  // articles always kept at the top / at most kept below the high mark
    int keep, xnormal;       // hours always kept / hours of the "default" limit
    int purge, unread;       // hours after which it goes whatever else holds (0: none) / when uncached
};
const ExpireRule &expire_rule();   // the working values

void expire_rules(int g);          // the working values become group g's rule
void expire_upto(const char *line);
void expire_set(const char *line);
void expire_remember(const char *line);
void expire_total(const char *line);
void expire_reserve(const char *line);
void expire_cache_clear();
void expire_set_pused(int percent);  // the disk use the "upto" lines compare against
void expire_cache_reference();       // the disk use the cache was filled at is the current one
void expire_set_groupname(const char *name);  // the name the rules match (as in the history line)
int expire_pile_unread(int p);

// ---- The driver and the rule-mode run (expire.cpp) ---------------------------------------
int expire_item(int g, int num, int arrived, int expires);  // 1 when the article goes
int expire_line(const char *line); // decides and rewrites one history line; 0 when it could not be written
// The shares of expire_reset, one per file.
void expire_rules_reset();
void expire_pile_reset();
void expire_maint_reset();
void expire_set_start();           // disk use at the start (a spawned run)
const char *expire_subj();         // "Daily expire report, start %d%% end %d%%"
void wmsg_lines(const char *text); // the first 1000 characters as warning lines
void copy_mid(char *dst, const char *line);  // the id of a history line (dst: 201 bytes)
int expire_small();
void expire_log(int g, int num);   // expire.new of the full-text index (FTS_EXPIRE)
void expire_log_close();
int expire_state();                // the rule-mode state, 0 when no run
int expire_pused();                // the disk use the rules compare against

// Phase timing (the rest of it).
void ex_clear();
int ex_stat_n();
const char *ex_stat_name(int i);
int ex_stat_total(int i);

// What the pile-mode run and the passes share with the driver.
struct ExpireRun {
    int estate;
    int s_nhist, s_nhistdel, s_nold, s_nart, s_nartdel, s_nrealdel, nkill, npass, purge_upto, nold_trim;
    long s_time, end_time;
    double s_speed;
    int used_start, used_end, t_xover, t_resort, t_pile_hist;
    int donetoday;
    int giveup;
};
ExpireRun &expire_run();
void expire_run_begin(const char *first_log);  // the counters and texts of a new run
void expire_run_end(const char *done_log);     // the ending steps common to both modes
int expire_isdel(const char *gname_lc);        // 1 when the delete pattern names the group
int expire_hasdel();                           // 1 while a delete pattern is set
void expire_set_started();                     // expire_started = now (local date text)
// The line of a walk's restart point: the line at off, or one of the next
// 200, that holds mid ("found" logged as a debug line with mid); failing
// that the line after the one at off. Null (logged) when none is left.
const char *expire_restart(long long off, const char *mid, const char *found);
void expire_set_ended();                       // expire_end = now

// ---- Pile mode (expire_pile.cpp) ----------------------------------------------------------
struct GetmemBlock {
    char data[796];
    int left;
    GetmemBlock *next;
};
void expire_pile();                        // one slice of the pile-mode run
void expire_gone_free();
void expire_save();                        // appends the pairs to hist.exp
int expire_history_pile();                 // 1 finished, 0 more, -1 failed or empty
int expire_pile_line(const char *line);
void min_clear();
void min_set(int g, int n);
void *getmem_malloc(GetmemBlock **pool, int size);  // null above 796 bytes
void getmem_free(GetmemBlock **pool);
void pile_expire_pile();
// The end of a history walk, shared with the rule-mode run: in the expire
// process the writer is paused and the lines it appended meanwhile are
// handled by line(); then the new history is switched in. 0 on a failure.
int expire_walk_tail(long long offset, int (*line)(const char *));

// ---- Maintenance passes (maint.cpp) ------------------------------------------------------
void expire_setpurge();
void expire_setlinks();
void expire_setdoxover();
void expire_setupgrade();
void expire_setresort();
void expire_setreindex();
void expire_setfindlost();
void expire_setrefeed(int feed);
// The pass that runs instead of expiry (in this order), -1 when none: a
// slice of it is run by expire_maint_step.
int expire_maint_pending();
void expire_maint_step();
void expire_purgelost();
void expire_purgelinks();
void expire_doxover();
void expire_upgrade();
void expire_resort();
void expire_reindex();
void expire_findlost();
void expire_refeed();
void refeed_line(const char *line);
