// expire.h: expiry. The rules of expire.conf (rule mode: per-group limits
// applied article by article; pile mode: groups sorted into piles whose
// buckets the store deletes whole), the expiry pass that walks the history
// and hands condemned articles to the store, the pile-mode pass, and the
// long maintenance passes that run through the same driver. Also the age
// test of incoming articles and the split-group flags.
//   expire_rules.cpp  expire.conf, the rule of a group, the pile tables, the age test
//   expire.cpp        the driver expire_do and the rule-mode run, status and timing
//   expire_pile.cpp   the pile-mode run, the lost-pair hash, hist.exp, the small-block pool
//   maint.cpp         rebuild index, purge links, overview expiry, upgrade, resort,
//                     reindex, find lost, refeed
// Main thread, or a thread holding M_MAIN. One run or pass at a time.
#pragma once

// ============================================================================
// Rules (expire_rules.cpp)
// ============================================================================
// expire.conf lines: "upto PCT groups PATTERN keyword value ..." (keep, purge
// and default in days; maxitems, minitems; unread in whole days; the flag
// split), "remember DAYS", "total MB", "reserve N", and "pile N groups PATTERN
// [use PCT] [nopen N] [days N] [sort] [unread]". Pile and upto lines never mix.

// Working rule values, set by expire_rules for the group being decided.
struct ExpireRule {
    int minitems, maxitems;  // articles always kept at the top / at most kept below the high mark
    int keep, xnormal;       // hours always kept / hours of the "default" limit
    int purge, unread;       // hours after which it goes whatever else holds (0: none) / when uncached
};
const ExpireRule &expire_rule();   // the working values

// expire_load: re-reads the file. 1 when it was read; a missing or unreadable
// file keeps the lines held before (an error is logged), except at the first
// load, where it means no rules.
int expire_load();
void expire_rules(int g);          // the working values become group g's rule
void expire_upto(const char *line);
void expire_set(const char *line);
void expire_remember(const char *line);
int expire_getremember();          // days a history entry with no article stays
void expire_total(const char *line);
void expire_reserve(const char *line);
void expire_cache_clear();
void expire_set_pused(int percent);  // the disk use the "upto" lines compare against
void expire_cache_reference();       // the disk use the cache was filled at is the current one
void expire_malloc_groups();         // per-group tables (split flags, lowest numbers)
void split_find();                   // marks the groups of "split" upto lines (start-up)
int split_check(int g);              // 1 when group index g is marked; 0 for a bad index
void expire_set_groupname(const char *name);  // the name the rules match (as in the history line)

// Pile tables. Pile numbers 0..30; pile files of all piles are numbered end to end.
int expire_pile_load();            // rebuilds the tables from the lines held; groups, or 0 without piles
int expire_ispile();
void gage_setpile(int g);          // with piles, the group's pile from the last matching line
int expire_npiles();               // highest pile number + 1
int expire_npiles_nf();            // pile files in all
int expire_unread_pile();          // -1 when none
const char *expire_pile_groups(int p);  // pattern of the pile's first line, else "none-old-format"
double expire_pile_get(int p);     // share of the space (fraction); -1.0 without a limit
int expire_pile_nopen(int p);
int expire_pile_base(int p);       // first pile file of the pile
int expire_htopile(int i);         // pile of pile file i
double expire_pile_days(int p);    // -1 when not given
int expire_pile_sort(int p);
int expire_pile_unread(int p);

// Age test of incoming articles.
// 1 when the Date text makes the article older than TOO_OLD days (35 when 0
// or unset; a one-shot limit from set_useage replaces it once), or, unless
// FUTURE_OK, more than 4 days ahead of now; else 0. An unreadable date counts
// as too old. Logs the reason of a 1.
int expire_toold(const char *date);
void too_old_off();          // the test answers 0 for the rest of the run
void set_useage(int days);   // one-shot age limit for the next test (0: none)

// ============================================================================
// The driver and the rule-mode run (expire.cpp)
// ============================================================================
void expire_do();                  // one slice of whatever runs
int expire_item(int g, int num, int arrived, int expires);  // 1 when the article goes
int expire_line(const char *line); // decides and rewrites one history line; 0 when it could not be written
void expire_groups(const char *pattern);  // groups to empty in the next run; "" clears
void expire_clear();               // clears every maintenance pass flag
// As at start (tests): no run or pass under way, expire.conf not loaded, the
// rule cache, pile tables and lost pairs empty. Shares below, one per file.
void expire_reset();
void expire_rules_reset();
void expire_pile_reset();
void expire_maint_reset();
const char *expire_err();          // the last failure, "" when none
int expire_isgiveup();
void expire_failed(const char *reason);  // "%s Last expire failed (%s)\r\n" with the ctime text
void expire_set_start();           // disk use at the start (a spawned run)
const char *expire_subj();         // "Daily expire report, start %d%% end %d%%"
const char *expire_status();       // the status report (module text, reused)
void expire_write_current_status(const char *msg);  // estatus.dat: the report, then msg
void wmsg_lines(const char *text); // the first 1000 characters as warning lines
void copy_mid(char *dst, const char *line);  // the id of a history line (dst: 201 bytes)
int expire_small();
void expire_tracemid(const char *msgid);
void expire_log(int g, int num);   // expire.new of the full-text index (FTS_EXPIRE)
void expire_log_close();
int expire_state();                // the rule-mode state, 0 when no run
int expire_pused();                // the disk use the rules compare against

// Phase timing: up to 19 names, later ones share slot 0.
void ex_clear();
void ex_start(const char *name);
void ex_end(const char *name);
void ex_stat_add(const char *name, int n);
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

// ============================================================================
// Pile mode (expire_pile.cpp)
// ============================================================================
struct GetmemBlock {
    char data[796];
    int left;
    GetmemBlock *next;
};
void expire_pile();                        // one slice of the pile-mode run
void expire_pile_del(int gid, int num);    // a pair lost with a deleted bucket
int expire_pile_gone(int g, int num);
void expire_gone_free();
void expire_save();                        // appends the pairs to hist.exp
int expire_history_pile();                 // 1 finished, 0 more, -1 failed or empty
int expire_pile_line(const char *line);
void min_clear();
void min_set(int g, int n);
int min_get(int g);                        // lowest number history still holds, -1 none, 0 bad g
void *getmem_malloc(GetmemBlock **pool, int size);  // null above 796 bytes
void getmem_free(GetmemBlock **pool);
void pile_expire_pile();
// The end of a history walk, shared with the rule-mode run: in the expire
// process the writer is paused and the lines it appended meanwhile are
// handled by line(); then the new history is switched in. 0 on a failure.
int expire_walk_tail(long long offset, int (*line)(const char *));

// ============================================================================
// Maintenance passes (maint.cpp)
// ============================================================================
void expire_setpurge();
void expire_setlinks();
void expire_setdoxover();
void expire_setupgrade();
void expire_setresort();
void expire_setreindex();
void expire_setfindlost();
void expire_setrefeed(int feed);
int expire_upgrading();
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
const char *expire_getmode();
