// group.h: the newsgroup table and its files, group patterns, the group
// state readers see, and the group usage and ageing kept beside it.
// Owns one record per group (name, marks, count, flags, fetch counters), the
// maps from name and from group id (GID) to the group index, the numbering of
// incoming articles, the list lines, the group files of the work area
// (active.dat, active.pat, active.times, active.names, group.log and copies),
// the group pattern matcher and the placeholder rules of groups still being
// fetched; also reader usage (the usage log u_YYYYMMDD.log), hidden empty
// groups (empty.dat), the read counters of a set of processes (nread_N.dat)
// and the running article age of each group from which the storage pile of
// a new article is chosen (active.age). Knows nothing of sockets; the listing
// commands format their replies from the lines given here.
//   group.cpp        the table, look-up, accessors, numbering, the Xref list
//   group_files.cpp  the group files, creation times, descriptions
//   group_pat.cpp    patterns, the placeholder, the name order, the status line
//   gage.cpp         usage, ageing, hidden groups, read counters, reports, piles
//   group_hooks.cpp  what the table asks of the folders above it, its observers
//
// A group index is a slot of the table, 0 .. group_n() - 1; slots are only
// appended and never reused during a run (a removed group keeps its slot).
// Accessors check the index: a bad one is logged and answered with a neutral
// value, never fatal. Main thread only (callers on other threads hold M_MAIN).
// Results in static buffers are valid until the next call of the same function.
#pragma once

#include <cstdint>

#include "lib/str.h"

// ---- Sizing and loading ------------------------------------------------------
// Set by the store's db_malloc_groups from MAX_GROUPS, before any table is made.
extern int max_groups;    // size of the group table: MAX_GROUPS within 1000..200000
extern int xmax_groups;   // max_groups + 5000: size of every per-group-id table
int group_malloc_groups();  // allocates the side tables from max_groups / xmax_groups; 1
void group_read();          // loads the group files once per process (later calls return)
void group_reset();         // as at start (tests): an empty table, nothing loaded, files closed

// ---- Look-up and identity ----------------------------------------------------
int group_find(const char *name);  // index or -1; case-blind, cut at 100 chars and at a blank
int group_n();                     // slots used (loads the table first when empty)
const char *group_name_x(int g, const char *file, int line);    // name; "" when bad (logged)
const char *group_namelc_x(int g, const char *file, int line);  // lower-case name; static buffer
#define group_name(g) group_name_x((g), __FILE__, __LINE__)
#define group_namelc(g) group_namelc_x((g), __FILE__, __LINE__)
int group_getgroupid(int g);          // GID; 0 for a bad index or empty slot
int gid_to_group(int gid);            // index of the GID, -1 when unused or out of range
const char *group_name_gid(int gid);  // name, or "deleted_group" when the GID maps to no group
int gid_find_g(const char *name);     // GID of the named group, 0 when unknown
int group_lastgid();                  // highest GID handed out or loaded
void group_slavegid(int gid);         // the next GID allocation returns exactly gid
void group_regid();                   // renumbers: group i gets GID i + 1

// ---- Creation and removal ----------------------------------------------------
int group_add(const char *line);  // adds from a group-list line; index or -1
int group_new(const char *name, const char *creator, const char *flag, const char *desc);
int group_wanted(const char *name);  // 1 when the local site's feed wants the group
void group_delete_x(int g, const char *file, int line);  // rmgroup: y -> d, m -> e; logged
#define group_delete(g) group_delete_x((g), __FILE__, __LINE__)
void group_undelete(int g);             // e -> m, m stays, others -> y
int group_remove_now(int g);            // flag g, out of the name hash; 1
int group_find_file(const char *path);  // group named by an old spool file path; -1 none

// ---- Per-group accessors -----------------------------------------------------
int group_getend(int g);
int group_getfrom(int g);
void group_setstart(int g, int n);  // from = n (range 0 when n passes the high mark)
void group_setend(int g, int n);    // to = n; tells the followers when it changed
void group_fix_byindex(int g, int from, int to, int count);
int group_rawrange(int g);  // stored count, -1 when unknown
void group_setrange(int g, int n);
void group_addrange(int g, int n);  // unknown (-1) stays unknown
int group_getlife(int g);
void group_setlife(int g, int days);
int group_ismod(int g);
int group_isdeleted(int g);  // 1 for an empty slot or flag d, e or g
void group_setmod(int g,
                  const char *s);  // first char is the new flag; "", "=" and "g" change nothing
int group_iscached(int g);         // CACHEDALL: every live group; else cache is 'c'
int group_iscachedreal(int g);     // cache is 'c' and not deleted (CACHEDALL ignored)
int group_iscached2(int g);        // cached and not being fetched
int group_iscached3(int g);        // cached or being fetched
void group_setcached(int g, int flag);  // 'c' / 'n'; always tells the followers
void group_setcachedc(int g, int c);    // cache character as given, nobody told
void group_setcached_hit(int g);        // a read-only server asked for the group
void group_setcached_slave(int g);      // slave: mark cached and tell the master
int group_inupdate(int g);              // being fetched now
void group_setupdate(int g, int v);
int group_getxover(int g);  // days since overview use; 5 for a bad index
void group_setxover(int g, int days);
int group_isxover(int g);  // 1 while the group keeps an overview file
void group_setxsort(int g, int t);
int group_getxsort(int g);           // 1 for a bad index
int group_feedend(int g, int slot);  // fetch counter of an upstream slot (slots above 3 use 3)
void group_setfeedend(int g, int slot, int n);
void group_setfeedendif(int g, int slot, int n);  // only raises
void group_setcatchup(int g, int slot, int n);
void group_usecatchup(int g, int slot);
void group_addsize(int g, int bytes);  // size += bytes / 100
void group_addmrej(int g);             // refused unapproved posts, stops at 120
int group_getmrej(int g);
int group_binsucked(int g);                   // returns the old mark and sets it
const char *group_gettitle(int g);            // description or null

// ---- Counting and overview bookkeeping ---------------------------------------
int group_nxover();               // groups keeping overview
int group_hitxover(int g);        // a reader used the overview; 1 when it keeps one
void group_xov_nohits(int flag);  // while set, overview reads do not count as hits

// ---- Article numbering and the replication Xref list --------------------------
int group_getnext(int g);                 // number for a new article, -1 to refuse it
void group_setxreplic(const char *text);  // Xref list from a sender's list; "" switches it off
void group_xref(char *text);              // loads the list from an Xref value (modifies text)
void group_xref_ary(int n, const int *groups, const int *numbers);
void group_xref_here(int g, int number);
void group_xref_clear();
void group_use_xref(int flag);

// ---- List lines (static buffers; "" for a deleted group or a bad index) -------
const char *group_getlist(int g);   // "%s %d %d %c\r\n": name, high, first visible, flag
const char *group_getlistx(int g);  // "%s %d %d %c %d\r\n" with the visible count
const char *group_getlist2(int g);  // the same form with the stored count

// ---- Other -------------------------------------------------------------------
void group_null_name(int channel);  // reports slots without a name to the channel
int group_fixnames();               // 1

// ---- Group list files ----------------------------------------------------------
// active.dat: "VOPAL V4.0", then "%s %d %d %c %c %d %d %d %d %d %d %d %d %d\n" per
// group (name, to, from, mod, cache, fend[0], life, range, fend[1..3], GID, xover,
// lastmsg). Whole-file writes go to a new file renamed over the old one.
int group_write();                    // flushes the store and rewrites active.dat
int group_write_backup();             // active.bak in the log directory
int group_monthly();                  // active.mon
int group_write_changed();            // active.pat (or the full list after additions); 1 / 0
// A group made, removed or renamed since the last full write is in the table
// only: writes active.dat now. 1 when active.dat holds the table (or this
// process writes no group files), 0 when the write failed.
int group_save_changes();
int group_read_changed();             // applies a newer active.pat; 1, 0 when unreadable
void active_catchup();                // read-only lead server: rescans active.dat once a minute

// Creation times (active.times: "%s %d %s\n" name, time, creator).
void group_times_flush();          // closes the append handle so others see the lines
void group_fixtimes(int seconds);  // every group created now - |seconds|, creator "reset"
int group_times_n();
int group_times_g(int n);  // group index of entry n, -1 when out of range
int group_times_time(int n);
int group_times_after(int when);  // first entry newer than when, group_times_n() when none

// Descriptions (active.names: "%s\t%s\n").
int group_names_add(const char *line);
void group_names_write();

void group_export();                // active.inn in the log directory
// Adds the groups of active.add or a named file; returns the feed mask
// reload's result, 0 when the file is refused or cannot be read. With
// not_made, stores the number of new groups it wanted but found no room for
// in the table (each is skipped; the log says it once, with the count).
int group_merge(const char *file, int *not_made = nullptr);

// ---- Patterns and reader-visible state -----------------------------------------
// A pattern list is comma-separated glob items (each cut to 100 characters),
// "!" negating, "@" negating and poisoning; the last matching item decides.
int group_match(const char *patterns, const char *name);
int group_match_none();  // 1 when a poison item decided the last match
int group_nameok(const char *name);  // 1 for a legal group name
int group_nodownload();              // CACHED_HIDE: download placeholders hidden

// While a group is not fetched or is being fetched (and CACHED_HIDE is off)
// readers see one article more, numbered from - 1: the placeholder.
int group_getstart(int g);  // first number readers see
int group_getfake(int g);   // from - 1; 0 for a bad index
int group_getrange(int g);  // count readers see (recounts an unknown count)
int group_isdownloading(int g, int number);

void group_sort();                            // name order, when stale
int group_ord(int i);                         // index at position i of the name order
const char *group_status();                   // groups status line; static buffer
int group_nodup();                            // removes duplicate names; the count removed

// ---- Reader use (gage.cpp) ---------------------------------------------------
// A reader used group g (-1: the end of a long command) with article number
// and bytes sent: counts the read, keeps the group fetched, writes the usage
// log line with LOGUSE. Always 1.
// u_YYYYMMDD.log: "%04d%02d%02d/%02d:%02d:%02d/%s/%s/%s/%d/%d\n" = local date,
// local time, user, peer host, group (or "finish_cmd"), number, bytes.
int group_used(int ch, int g, int number, int bytes);
void group_unknown(int flag);   // 1: the next reads came by message-id from another group
void group_used_flush();        // closes the usage log (every 60 s and at flush points)

// ---- Fetch life and ageing ---------------------------------------------------
void group_uncache_most();      // lets go of cached groups with little life left
void group_age();               // the daily ageing of life, overview days and empty days
void group_cacheall(int days);  // every group fetched for days (365 when 0)
void group_clearxsort();        // Tuesdays: forgets which overview files are sorted

// ---- Hidden empty groups -----------------------------------------------------
int empty_isempty(const char *name);  // 1 when the group is hidden now
int empty_unempty(const char *name);  // brings the group back with its old flag; 1, 0 none
int empty_hide(int ch, int days);     // hides groups without articles for days; 1
int empty_count(int ch, int days);    // what empty_hide would hide; 1
int empty_unhide(int ch, const char *pattern);  // brings back the hidden groups matched; 1

// ---- Delayed write of changed groups -----------------------------------------
void group_write_changed_later();  // group_write_changed one second from now
void group_backgnd();              // per-second tick: does the delayed write when due

// ---- Read counters of a set of processes -------------------------------------
// nread_N.dat: 12-byte little-endian records {nread, rsize (100s of bytes),
// GID}, int32 each, one per group read since the counters were cleared.
const char *file_nread(int n);  // work-area path; static buffer
void group_write_nread();       // group_write_nread_now at most once an hour
void group_write_nread_now();   // this process's file

// ---- Reports -----------------------------------------------------------------
void stats_groups_clear();                    // zeroes read and received counters
String stats_groups_read(const char *pattern);  // most read / received; module String, null on no memory

// ---- Group ages and storage piles --------------------------------------------
// active.age (work area): "%d %d %g\n" = GID, samples (at most 100), mean age in days.
void gage_add(int g, int age);  // one article of g, age in seconds, into the running mean
// As at start (tests): the usage log and empty.dat closed, no hidden group,
// no delayed write, no ages.
void gage_reset();
void gage_write();              // saves active.age, then spreads again
int gage_get(int g);            // mean age in whole days
int gage_hash(int g);           // the group's pile (re-derived from the pile rules when 0)
void gage_sethash(int g, int pile);
void gage_choose(int *groups, int n);  // picks the pile of the next article stored
int gage_getnext();             // the write file for the article being stored
int get_sort_piles_nf();        // number of pile write files

// ---- What the folders below expiry and the fetch engine ask of them ----------------
// Both tables are filled once at start, before any other call, by the folder
// that answers them (expire_hooks_register and suck_hooks_register, called by
// server_hooks_register); they never change after (a test registers them
// again). The members are named after the functions that answer them, so a
// grep finds both; their contracts are those functions' own (expire.h,
// suck.h).

// Expiry's rules: the piles of expire.conf and the tests a new article or a
// history entry meets. Pile numbers 0..30; the pile files of all piles are
// numbered end to end.
struct ExpirePolicy {
    int (*expire_ispile)();
    int (*expire_npiles)();       // highest pile number + 1
    int (*expire_npiles_nf)();    // pile files in all
    int (*expire_unread_pile)();  // -1 when none
    const char *(*expire_pile_groups)(int p);
    double (*expire_pile_get)(int p);  // share of the space; -1.0 without a limit
    int (*expire_pile_nopen)(int p);
    int (*expire_pile_base)(int p);     // first pile file of the pile
    int (*expire_htopile)(int i);       // pile of pile file i
    double (*expire_pile_days)(int p);  // -1 when not given
    int (*expire_pile_sort)(int p);
    void (*gage_setpile)(int g);            // with piles, sets the group's pile
    int (*expire_getremember)();            // days a history entry with no article stays
    int (*expire_toold)(const char *date);  // 1: the article is too old or too far ahead
    int (*split_check)(int g);              // 1 when group g is a split group
    int (*suck_upgrade)();                  // schedules the upgrade pass; 0 while expiry runs
};
void group_set_expire_policy(const ExpirePolicy &p);
const ExpirePolicy &group_expire_policy();

// The fetch engine's queues: the download queue of groups and sites, its
// report for a reader's placeholder, and the background command queue.
constexpr int kPriNntp = 10;  // the priority of a builtin NNTP transmit job
constexpr int kPriSmtp = 11;  // of an SMTP transmit job
struct FetchQueue {
    int (*suck_queue)(const char *name, int pri);
    int (*suck_queue_anyonex)(const char *name, int pri, const char *file, int line);
    void (*suck_que_agroup)(int g);  // a posted-to group
    void (*suck_queue_show)(String text);
    void (*suck_queue_hide)(String text, int g);
    int (*cmdq_add)(const char *text);
};
void group_set_fetch_queue(const FetchQueue &q);
const FetchQueue &group_fetch_queue();

// ---- What the table asks of the folders above it (group_hooks.cpp) -----------
// The server fills these once at start (server_hooks_register), before the
// table loads; they never change after. A member left null answers as a
// table alone would: no indexed articles, no overview, every group wanted,
// no piles.
struct GroupHooks {
    int (*item_findnum)(int g, int *low, int *high);  // indexed articles, lowest, highest
    double (*xcache_hitrate)();                        // the overview read cache's hits
    int (*xov_total_get)();                            // bytes of all overview files / 1000
    const char *(*file_xover)(int g);                  // the group's overview file
    int (*xhash_delete)(int gid);                      // every hashed overview file of the group
    int (*feed_wanted)(const char *name);              // the ME feed takes the group
    int (*feed_mask_reload)();                         // the feeds' masks after a merge; 1
    int (*ishdr_old)();                                // header-only groups keep the feed's numbers
    int (*hdr_matchgroup)(const char *name);           // a header-only group
    void (*user_addinfo)(int ch, int reads, int overviews, int bytes);
    void (*db_scan_gids)(unsigned char *used, int size);  // group ids with stored records
    int (*db_ispile)();                                // the store sorts articles into piles
};
void group_hooks_set(const GroupHooks &h);
// What a change of the table must tell the others, called in the order they
// were added (adding one twice adds it once). Before each write of
// active.dat: on_write (the store flushes its index first, so the marks the
// file gives are on disk).
void group_on_added(void (*fn)(int g));        // a group entered the table
// A group made or updated through group_new (owner its creator) or found by
// a master's scan (owner "master").
void group_on_made(void (*fn)(const char *name, const char *owner, const char *status,
                              const char *title, int gid));
void group_on_cleared(void (*fn)(int g));      // new articles came: its store directory goes
void group_on_write(void (*fn)());
// The master's marks of g changed (not called in a slave).
void group_on_marks(void (*fn)(int g, int low, int high, int range, int cached, int status));
void group_on_reader_cached(void (*fn)(int g));  // a reading process wants g cached
void group_on_slave_cached(void (*fn)(int g));   // a slave renewed g's cache life
void group_on_xoverhit(void (*fn)(int g));       // g's overview was used again
