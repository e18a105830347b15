// auth.h: who may use the server and how much: the access rules of
// access.conf, the reader-facing side of authentication (AUTHINFO USER and
// PASS, the gateway login "xvauthent" by which the web reader vouches for a
// user, the throttle on wrong passwords, the per-group read check with its 480
// and 502 refusals, the re-check of a logged-in user while a usage pipe is
// configured), the user look-up chain and users.dat, the POP3 password check
// and the ident query, the usage limits of readers, what each reader does
// while connected, the post counters, the wide-area link and the usage pipe,
// and the wide-area master's login counter.
//   access.cpp     the rules: rights, groups, speeds and limits of a connection
//   auth.cpp       the login commands, the group read right, the throttle, re-checks
//   user.cpp       the look-up chain, users.dat, the user cache, the program
//   pop.cpp        POP3 checks and ident queries, run inside the main loop
//   radius.cpp     the RADIUS client of the chain and of the accounting
//   limits.cpp     connections and downloads per key, area and day (ml_limits.dat)
//   usage.cpp      per-reader counts and totals, the end of stalled IHAVE transfers
//   postcount.cpp  postip.dat, the wide-area link, the usage pipe
//   wacount.cpp    the wide-area master's counter of logins
// The names only this folder and its tests use are in auth_int.h and radius.h.
// The channel's rights themselves are kept by the connection layer (chan.h).
// Main thread under M_MAIN; a user look-up may block for up to AUTH_TIMEOUT
// seconds (the program) or the RADIUS tries.
#pragma once

#include <ctime>

#include "lib/words.h"  // pass_hash

struct ChanHooks;
// At start: this folder's readers and observers in the connection layer's
// table (chan.h).
void auth_chan_hooks(ChanHooks &h);

// ==== Access rules (access.cpp) ===================================================
// Rules are evaluated when a connection is accepted (chan_setipname) and when
// a reader logs in (chan_check); results go into the channel's rights (chan.h).
// One evaluation's results stay in module state for the caller to read at once
// (chan_elimit, chan_reason, access_limits).
//
// access.conf, one rule per line; '#' starts a comment, lines are cut at the
// first CR; fields are separated by ':':
//   host:flags:user:password[:groups[:options]]
// host      comma list of address or host-name patterns (ip_match)
// flags     r read, p post, i feed, l take every right away
// user      empty, "$lookup$", a name, or a comma list ("groups=" switches the
//           rest of the list to user-group names)
// groups    comma list of group patterns, '!' denies; "!*" when absent
// options   con=N speed=N max_in=N max_out=N area=NAME mb=N users=N add addonly
// Later lines override earlier ones.

// ---- Loading -------------------------------------------------------------------
// (Re)reads access.conf. A missing file gives an empty rule list at start-up;
// on a reload a missing or unreadable file keeps the rules in force and logs
// an error. access_broken() is 1 after a read that found the file unreadable.
void access_read();
int access_broken();
int access_nrules();  // rule lines held

// ---- Evaluation ------------------------------------------------------------------
// Evaluates every rule for a host name, address, user and password; writes the
// group lists (buffers of at least kAccessGroups bytes) and the four flags.
// Always 1.
constexpr int kAccessGroups = 1600;
int access_check(const char *ipname, const char *ipnum, const char *ipuser, const char *ippass,
                 char *postgrps, char *readgrps, int *canpost, int *canread, int *canihave,
                 int *isauth);
void chan_setipname(int ch, const char *ipname);  // records the name, connect evaluation
int chan_check(int ch, const char *password);     // login evaluation; 1 allowed, 0 refused
const char *chan_elimit();   // usage-limit refusal of the last connect evaluation, "" none

// ---- Speeds (bytes per second) ----------------------------------------------------
int chan_inspeed(int ch);                 // own limit, else MAX_SPEED (0: no limit)
int chan_outspeed(int ch);                // own limit, else MAX_OUT
void chan_setinspeed(int ch, int bytes);
void access_reset_maxout();               // MAX_OUT is read again at the next use

// ---- Patterns ----------------------------------------------------------------------
int ip_match(const char *patterns, const char *address);  // 1 when any pattern matches
void access_reset();  // as at start (tests): no rule read, no evaluation or user held

// ==== Reader authentication (auth.cpp) ============================================
// Commands (channel, whole line) → 1.
int ncmd_authinfo(int ch, const char *line);
int ncmd_xvauthent(int ch, const char *line);

// ---- Group read right -----------------------------------------------------------------------
int authent_group(int ch, int g);  // 1 when ch may read group g (g < 0 counts as allowed)
int auth_deny(int ch);             // sends the refusal: 480 five times, then 502; 1

// ---- Wrong-password throttle and re-checks ----------------------------------------------------
void pass_fail_add(const char *address);    // records a failure (40 addresses kept)
int ncmd_recheck(int ch);   // 1 still allowed (checked at most every 180 s), 0 disabled
// as at start (tests): no failed password (reader or administrator), no re-check times, the
// counters below 0, the real clock
void auth_reset();

// ---- The administrator password --------------------------------------------------------------
constexpr int kCmdReason = 201;  // fixed: the reason of a failed check (200 characters)
// 1 when pass opens the administrator commands for the channel: its address
// matches VOPALCTL_PASS_MASK ("*" when empty), the break-in lock is open and
// pass is the control password or the decimal pass_hash of the channel's
// hash code and the control password. Otherwise 0 with the reason in
// reason (kCmdReason bytes). logfail and encrypted are not used.
int conf_pass_try(const char *pass, int ch, int logfail, int encrypted, char *reason);
// The clock of the password check; null restores the system's. For tests.
void conf_pass_setclock(time_t (*now)());

// ---- Per-channel login state ------------------------------------------------------------------
int chan_getauthcnt(int ch);        // refusal counter of the login commands
void chan_setauthcnt(int ch, int n);
int chan_getauthgrp(int ch);        // last readable group of the login commands
void chan_setauthgrp(int ch, int g);

// ==== User look-up chain (user.cpp) =================================================
// A reader's user name and password are tested, and the user's groups found,
// by a cache of recent successes, the users file users.dat, an external
// routine, RADIUS, a spawned authentication program and the host's system
// accounts, in that order. The access rules call the chain.
//
// users.dat (configuration directory), one user per line, fields split at
// ':' (empty fields count), at least 6:
//   user:password:manager access:managed groups:full name:user groups[:...]
// '#' lines are comments; at most 590 characters of a line are read. The
// server reads fields 1, 2 and 6; user groups are separated by blanks,
// commas or newlines. Password forms: "" or "*" (tested by a later method),
// "$1<salt>.<hash>" (pass_hash, both decimal), anything else plain text.
// The writers put "#user:password:manager access(none,full):managed
// groups:full name:usergroups" first and write six fields per user.
//
// The authentication program (AUTH_SPAWN, started without a shell and with
// an empty environment) gets one line per look-up,
//   "check <user> <password> <client address>[ ksent=<k> con=<n>]\n"
// and answers one line: "+" for yes, with optional mb=N, con=N, speed=N
// and groups="a,b"; "-dead" to be stopped; anything else for no.

// ---- Users file -----------------------------------------------------------------------------
void users_touch();  // start-up: creates an empty users.dat (mode 0600) when none exists
void users_idle2();  // 10 s: reloads the table when users.dat changed
void users_idle();   // 10 s: swaps in users.replace written by the editing programs

// ---- User cache -----------------------------------------------------------------------------
// Stores a successful look-up (called by the access rules after the chain
// said yes); a store right after a cache hit does nothing.
void user_cache_add(const char *user, const char *pass, char **groups, int ngroups, int mb);
void user_cache_free();                        // empties the cache
int user_cache_free_single(const char *user);  // 1 when an entry for user was dropped

// ---- Authentication program -------------------------------------------------------
void spawn_exit();  // stops the program (it starts again on the next look-up)
// As at start (tests): no table or cache, the program left by a test killed.
void user_reset();

// ==== POP3 checks and ident (pop.cpp) ==============================================
// Two small network clients run inside the main loop for reader channels:
// the POP3 password check of AUTHINFO logins against the mail servers of
// AUTH_POPHOST (one check at a time from a queue, with a cache of pairs that
// passed), and the ident query (RFC 1413, port 113) that asks a reader's host
// which user owns the connection. Neither waits: each opens an outgoing
// channel whose lines come back in the input states C_POP_READ and C_ID_READ,
// and the background tick moves them on. Only id_check, before a post is
// stored, waits (at most 500 ms).
//
// AUTH_POPHOST is a list of entries separated by commas (or a file, named
// by a text holding '/' or '\', of one entry per line): a server, or
// domain=server for users named user@domain. A server may carry ":port";
// the default is 110.

// ---- POP3 checks ---------------------------------------------------------------------------
void pop_init();   // before the first command: the cache (AUTH_POPCACHE entries, 1000)
void pop_backgnd();                          // per second: time-outs, next conversation
int pop_read(int ch, const char *line, int len);  // a line from the POP3 server; 1
void pop_free(int ch);                       // the reader channel is being cleared
void pop_cache_freeall();
int pop_cache_freeone(const char *user);     // 1 when an entry was dropped

// ---- Ident -----------------------------------------------------------------------------------
void id_ask(int ch);                         // starts a query for the reader on ch
int id_read(int ch, const char *line, int len);   // the answer on ident channel ch; 1
void id_background();                        // every tick: queries past their deadline end
int id_check(int ch);                        // before a post: 1 when an answer was read
int id_close(int ch);                        // ends the reader's query (or the ident slot's); 1
// As at start (tests): no check queued or cached, no ident query, port 113.
void pop_reset();

// ==== Usage limits (limits.cpp) =====================================================
// Connections per usage key (host name, or address for 127.0.0.1),
// connections per area (a named group of clients, or the user name of a
// login) and downloads per day. Owns the counts per name in memory, the
// shared accounting file ml_limits.dat that merges them across the up to 32
// processes of a set, the daily limit report and the lines in users.log. The
// limits themselves come from the access rules; ML_DISABLE is tested by the
// callers.
//
// ml_limits.dat (work area; ml_limits_<READONLY_ID>.dat on a reader
// server): 144-byte records, little-endian:
//   0 ver int32 (2) | 4 rev int32 | 8 name[50] NUL-terminated (49 used) |
//   58 nusers int16[32] (connections of processes 0..31) | 122 pad[2] |
//   124 fill int32[4] (zero) | 140 nibbles int32 (downloads today of all
//   processes, in units of 100 bytes)
// Record 0 is a header with the name "Version 2"; name records follow in the
// order they were added and never move. Each process writes only its own
// connection counter; download totals are read, added to and written back.

constexpr int kMlReason = 600;  // reason buffers of ml_login and ml_add (599 characters)

// ---- Registration and counting --------------------------------------------------------------
// Registers the channel's connection under key and area (first dropping an
// earlier registration of it) with its limits: maxcon connections of the
// key, maxusers of the area, maxnib downloads in 100-byte units (0: no
// limit). isuser marks the area as a user name. 1 allowed; 0 refused with
// the reason in reason (kMlReason bytes), also appended to users.log. The
// file is read only when a limit is set, and written by the next ml_second.
int ml_login(int ch, const char *key, const char *area, int maxcon, int maxusers, int maxnib,
             char *reason, int isuser);
void ml_logout(int ch);  // drops the channel's registration; written by the next ml_second
// Tests the channel's limits, then adds bytes (items is not counted) to its
// key and area. 1 allowed; 0 refused with the reason. The transfer that
// crosses the download limit is still counted: the next one is refused.
int ml_add(int ch, int items, int bytes, char *reason);
// Today's downloads (100-byte units, unsaved ones included) and current
// connections of all processes for a name; both 0 for a name not in memory.
void ml_get_current(const char *name, int *units, int *connections);

// ---- Periodic work -----------------------------------------------------------------------------
void ml_second();  // every second: writes the connection changes since the last call
void ml_flush();  // merges counts with the file, at most every 30 s; a new day when due
void ml_idle();   // at most every 1800 s: flush, connection status and area reports

// ---- Administrator operations ----------------------------------------------------------------
// Zeroes a name's connections (in memory and in this process's slot) and
// its download total in the file; reply (600 bytes) gets "Was %s %d %d" or
// "ml_update failed". 1 when the name was known.
int ml_clear(int ch, const char *name, char *reply);
void ml_do_newday();              // starts a new day at once
void ml_blank_file();             // zeroes every download total in the file
void ml_show(int ch);             // dump of channels, memory and file records
void ml_show_areas(int ch, int all);  // area report; ch -1: appended to users.log (process 0)
const char *ml_report_show();     // today's limit report; rebuilt on each call, static
void ml_reset();  // as at start (tests): no name, no channel counted, no file revision known

// ==== Reader usage (usage.cpp) =======================================================
// What each reader does while connected, totals per user or host, and the
// job that ends IHAVE transfers on which no data arrives. Owns the
// per-channel counts (articles read, overview lines, bytes sent, group
// changes, refusals, start of the counting period), the list of totals the
// administrator lists, and the drop mark the transit intake reads while a
// stalled transfer is being ended.

// ---- Per-channel counts ------------------------------------------------------------
void user_starttime(int ch);       // a new connection: counts zeroed, period starts now
void user_addinfo(int ch, int reads, int overviews, int bytes);
void user_addgrp(int ch, int g);   // counts a group change when g differs from the last
void user_addrej(int ch);          // counts a refusal
// Adds the channel's counts to the totals of its key ("host:user", the user
// alone with SHOWUSERS_BYUSER, the host without a user), sends the RADIUS
// accounting record with RADIUS_ACCT, and starts a new counting period. With
// the list full (5001 keys) nothing is recorded and the counts stay.
void user_record(int ch);

// ---- Totals --------------------------------------------------------------------
// Writes the totals to the channel, fewest articles read first, with a
// header line and a "Grand Totals" line.
void user_report(int ch);
void user_clear();                 // empties the totals

// ---- Stalled IHAVE transfers ----------------------------------------------------------
// 10-second job: a channel receiving an IHAVE article whose last input is
// older than IHAVE_TIMEOUT seconds (600 when unset) gets a "." line with the
// drop mark set, so that the intake ends the transfer and drops the article.
void chan_purge_ihave();
int chan_isdrop();                 // 1 only while that "." line is being handled
void usage_reset();  // as at start (tests): no channel counted, no totals

// ==== Post counters, wide-area link, usage pipe (postcount.cpp) =======================
// The post counters of postip.dat (posts per client address or user name,
// shared by all processes of a set, read by the posting limits), the
// wide-area link that reports logins and logouts to a master server counting
// a user's logins over several servers, and the usage pipe that hands one
// line per reader event to the program named by PIPE_USE. postip.dat is
// opened and closed by every call, so that the processes of a set always see
// each other's counts.

// ---- Post counters (postip.dat in the work area) ----------------------------------
// 1000 records of 28 bytes: a NUL-terminated name of at most 22 characters
// (empty: a free record) and a little-endian int32 count.
void pf_clear();                            // start-up: 1000 empty records
// Adds delta (0 reads, may be negative) to the count of an address or user
// name, never below 0, and returns the new count. A name not in the file takes
// the next record of this process's stripe with the count max(delta, 0).
// Names are compared on their first 22 characters, as they are stored. 1 when
// the file cannot be opened (nothing is counted).
int pf_addone(const char *name, int delta);
void pf_age(int n);                         // every count lowered by n, never below 0
void pf_show(int ch);                       // " [%d] %d %.80s" lines for the administrator

// ---- Usage pipe and wide-area link ------------------------------------------------
// Reports a reader event ("login", "logout", "article", "body", "xhdr", "list",
// "xover", "post") with the bytes sent or posted: to the wide-area master for
// login and logout, and as one line to the usage pipe. Always 1.
int ncmd_pipe(int ch, int bytes, const char *event);
// 1 when the master reported the channel's user as connected elsewhere: the
// reader then got "505 Already connected on host (...)" and the channel is
// closed. ARTICLE and BODY ask this first and stop on 1.
int ncmd_iswronghost(int ch);
void ncmd_cleanup();                        // shutdown: "exit" to the usage pipe, then closes it
// The posting layer's Message-ID of the article last handled, for the "post"
// event's line; filled at start (server_hooks_register). Null: "" is reported.
void ncmd_pipe_set_postmid(const char *(*post_this_mid)());
void postcount_reset();  // as at start (tests): no stripe position, link or usage pipe

// ==== The wide-area master's login counter (wacount.cpp) =============================
// Other servers report each reader login and logout here as the administrator
// verbs mcount_login and mcount_logout; this module keeps one record per
// (user, reporting server) with its count of open logins and answers whether
// a login stays within WIDEAREA_MAX servers (and, with WIDEAREA_IPCHECK, one
// client address). Memory only: the table is empty after a restart. No lock
// of its own.

// "mcount_login": pchan is the reporter's own channel number as text, user,
// machine (the reporter's name) and the reader's address. Writes the one
// answer line "count=..." or "wrong_host=..." on ch; returns 1 (no closing line).
int mcount_login(int ch, const char *pchan, const char *user, const char *machine,
                 const char *userip);
// "mcount_logout": writes "count=%d user=... on=..." on ch; returns 1.
int mcount_logout(int ch, const char *user, const char *machine);
void mcount_reset();            // frees every record; the verb writes its own lines
void mcount_clearchan(int ch);  // the close hook: drops the records ch reported
