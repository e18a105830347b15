// expire.h: expiry. The rules of expire.conf (rule mode: per-group limits
// applied article by article; pile mode: groups sorted into piles whose
// buckets the store deletes whole), the expiry pass that walks the history
// and hands condemned articles to the store, the pile-mode pass, and the
// long maintenance passes that run through the same driver. Also the age
// test of incoming articles and the split-group flags, and the control of
// expiry: it runs either in this process, as the fetch engine's expire state
// (one slice of expire_do per background tick), or in the expire process
// (this program started with "-expire"), which hands the writing server the
// commands only the writer may carry out through tellmast.dat.
//   expire_rules.cpp  expire.conf, the rule of a group, the pile tables, the age test
//   expire.cpp        the driver expire_do and the rule-mode run, status and timing
//   expire_pile.cpp   the pile-mode run, the lost-pair hash, hist.exp, the small-block pool
//   maint.cpp         rebuild index, purge links, overview expiry, upgrade, resort,
//                     reindex, find lost, refeed
//   expctl.cpp        starting expiry and the passes, the expire process, the
//                     writer's command table, the fetch engine's idle step
// Main thread, or a thread holding M_MAIN. One run or pass at a time.
#pragma once

// ---- Rules (expire_rules.cpp) ------------------------------------------------------------
// expire.conf lines: "upto PCT groups PATTERN keyword value ..." (keep, purge
// and default in days; maxitems, minitems; unread in whole days; the flag
// split), "remember DAYS", "total MB", "reserve N", and "pile N groups PATTERN
// [use PCT] [nopen N] [days N] [sort] [unread]". Pile and upto lines never mix.

// expire_load: re-reads the file. 1 when it was read; a missing or unreadable
// file keeps the lines held before (an error is logged), except at the first
// load, where it means no rules.
int expire_load();
int expire_getremember();          // days a history entry with no article stays
void expire_malloc_groups();         // per-group tables (split flags, lowest numbers)
void split_find();                   // marks the groups of "split" upto lines (start-up)
int split_check(int g);              // 1 when group index g is marked; 0 for a bad index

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

// Age test of incoming articles.
// 1 when the Date text makes the article older than TOO_OLD days (35 when 0
// or unset; a one-shot limit from set_useage replaces it once), or, unless
// FUTURE_OK, more than 4 days ahead of now; else 0. An unreadable date counts
// as too old. Logs the reason of a 1.
int expire_toold(const char *date);
void too_old_off();          // the test answers 0 for the rest of the run
void set_useage(int days);   // one-shot age limit for the next test (0: none)

// ---- The driver and the rule-mode run (expire.cpp) ---------------------------------------
void expire_do();                  // one slice of whatever runs
void expire_groups(const char *pattern);  // groups to empty in the next run; "" clears
void expire_clear();               // clears every maintenance pass flag
// As at start (tests): no run or pass under way, expire.conf not loaded, the
// rule cache, pile tables and lost pairs empty.
void expire_reset();
const char *expire_err();          // the last failure, "" when none
int expire_isgiveup();
void expire_failed(const char *reason);  // "%s Last expire failed (%s)\r\n" with the ctime text
const char *expire_status();       // the status report (module text, reused)
void expire_write_current_status(const char *msg);  // estatus.dat: the report, then msg
void expire_tracemid(const char *msgid);

// Phase timing: up to 19 names, later ones share slot 0.
void ex_start(const char *name);
void ex_end(const char *name);
void ex_stat_add(const char *name, int n);

// ---- Pile mode (expire_pile.cpp) ----------------------------------------------------------
void expire_pile_del(int gid, int num);    // a pair lost with a deleted bucket
int expire_pile_gone(int g, int num);
int min_get(int g);                        // lowest number history still holds, -1 none, 0 bad g

// ---- Maintenance passes (maint.cpp) ------------------------------------------------------
int expire_upgrading();
const char *expire_getmode();

// ---- Starting expiry and the passes (expctl.cpp) -----------------------------------------
int is_spawn_expire();         // SPAWN_EXPIRE with piles (logged when set without piles)
int suck_expire();             // starts a run here or in an expire process; 0 on a read-only server
int suck_expire_groups(const char *pattern);  // a run that empties the groups; 1
// Looks at once whether the expire process still runs (one that is gone is
// cleaned up after, as the idle step does); 1 while one runs.
int suck_expire_check();
// Each schedules its pass and answers 1, or logs "Already doing expire" and
// answers 0 while the expire state runs.
int suck_doxover();
int suck_addlost();
int suck_refeed(int feed);
int suck_resort();
int suck_upgrade();
int suck_reindex();

// ---- The expire process -------------------------------------------------------------------
int suck_expire_only();                      // its whole run; 1, 0 when one already runs
int spawn_expire_dieing(const char *reason); // its death notice to the writer; 1
void suck_expire_exit();                     // the writer ends a recorded expire process

// ---- The writing server's side ---------------------------------------------------------------
// Runs one command line of tellmast.dat: the first table word that starts it
// (over the word's length) runs its handler; anything else is logged and
// acknowledged, so that the expire process never waits for ever.
void do_master_command(const char *line);

// ---- The expire state of the upstream client -------------------------------------------------
// Expiry and the passes run in this process as a state of the fetch engine's
// upstream client, whose answers the fetch folder hands in at start
// (suck_hooks_register, from server_hooks_register) before any other call;
// the table never changes after (a test registers it again).
struct ExpireClient {
    int (*in_expire)();     // 1 while the client is in its expire state
    int (*idle)();          // 1 while it is idle
    int (*start_expire)();  // from idle into the expire state: 1; else 0, nothing changed
    void (*end_expire)();   // back to idle, from any state
};
void expire_set_client(const ExpireClient &c);
// Hands expiry's rules and its running context to the folders below it that
// ask them (group, store, history, intake); called by server_hooks_register.
void expire_hooks_register();
int suck_sched_expire();  // an expire is requested for the client's next idle moment
void suck_set_sched_expire(int on);

// ---- Fetch engine idle work -------------------------------------------------------------------
void suck_idle();              // once a second: overview hash file, hints, gateways, status file
void suck_malloc_groups();  // sizes the update queue's per-group arrays with the store's tables
void expctl_reset();  // as at start (tests): no expire spawned, the update queue unsized
