// gage.h: per-group reader usage and ageing, hidden empty groups, the read
// counters shared by a set of processes, the most-read report, moderation
// correction, and the running article age of each group from which the
// storage pile of a new article is chosen.
// Owns the usage log u_YYYYMMDD.log (log directory), empty.dat, active.age
// and nread_N.dat (work area); works on the group table of group.h and
// saves it through group_write. Main thread only (callers hold M_MAIN).
#pragma once

#include "lib/str.h"

// ---- Reader use ------------------------------------------------------------------------
// A reader used group g (-1: the end of a long command) with article number
// and bytes sent: counts the read, keeps the group fetched, writes the usage
// log line with LOGUSE. Always 1.
// u_YYYYMMDD.log: "%04d%02d%02d/%02d:%02d:%02d/%s/%s/%s/%d/%d\n" = local date,
// local time, user, peer host, group (or "finish_cmd"), number, bytes.
int group_used(int ch, int g, int number, int bytes);
void group_unknown(int flag);   // 1: the next reads came by message-id from another group
const char *used_fname();       // the usage log's path; static buffer
void group_used_flush();        // closes the usage log (every 60 s and at flush points)

// ---- Fetch life and ageing -----------------------------------------------------------------
void group_uncache_most();      // lets go of cached groups with little life left
void group_age();               // the daily ageing of life, overview days and empty days
void group_cacheall(int days);  // every group fetched for days (365 when 0)
void group_clearxsort();        // Tuesdays: forgets which overview files are sorted

// ---- Hidden empty groups ---------------------------------------------------------------------
// empty.dat: "name flag" per hidden group, appended "%s %s\n" on hiding,
// rewritten "%s %c\n" (through empty.new) with the entries not brought back.
int empty_read();                                   // at load; 1, 0 when there is no file
int empty_write();                                  // rewrite when changed; 1, 0 failed
int empty_add(const char *name, const char *flag);  // appended to the file and kept; 1
int empty_addif(const char *name, const char *flag);  // updates a kept entry, else empty_add
void empty_add_mem(const char *name, const char *flag);  // kept in memory only
int empty_find(const char *name);     // 1 when an entry exists (brought back or not)
int empty_isempty(const char *name);  // 1 when the group is hidden now
int empty_unempty(const char *name);  // brings the group back with its old flag; 1, 0 none
void empty_close();                   // closes the append handle
int empty_n();                        // groups hidden now
int empty_hide(int ch, int days);     // hides groups without articles for days; 1
int empty_count(int ch, int days);    // what empty_hide would hide; 1
int empty_unhide(int ch, const char *pattern);  // brings back the hidden groups matched; 1

// ---- Delayed write of changed groups -------------------------------------------------------
void group_write_changed_later();  // group_write_changed one second from now
void group_backgnd();              // per-second tick: does the delayed write when due

// ---- Read counters of a set of processes ---------------------------------------------------
// nread_N.dat: 12-byte little-endian records {nread, rsize (100s of bytes),
// GID}, int32 each, one per group read since the counters were cleared.
const char *file_nread(int n);  // work-area path; static buffer
void group_write_nread();       // group_write_nread_now at most once an hour
void group_write_nread_now();   // this process's file
void group_read_nread();        // master of a set: sums every process's file
void group_read_rsize(int n);   // adds the records of process n's file
void group_reset_rsize();       // master of a set: back to its own counts

// ---- Reports and corrections ------------------------------------------------------------------
void stats_groups_clear();                    // zeroes read and received counters
String stats_groups_read(const char *pattern);  // most read / received; module String, null on no memory
// Applies the moderation flags of a list ("name ... flag" lines, as an INN
// active file); the number corrected, -1 when the file cannot be opened.
int group_matchmod(int ch, const char *file);

// ---- Group ages and storage piles --------------------------------------------------------------
// active.age (work area): "%d %d %g\n" = GID, samples (at most 100), mean age in days.
void gage_init();               // loads active.age, then spreads the groups over the piles
void gage_add(int g, int age);  // one article of g, age in seconds, into the running mean

// As at start (tests): the usage log and empty.dat closed, no hidden group,
// no delayed write, no ages.
void gage_reset();
void gage_write();              // saves active.age, then spreads again
void gage_spread();             // sort piles from the age histogram (not with pile expiry)
int gage_get(int g);            // mean age in whole days
int gage_hash(int g);           // the group's pile (re-derived from the pile rules when 0)
void gage_sethash(int g, int pile);
void gage_choose(int *groups, int n);  // picks the pile of the next article stored
int gage_getnext();             // the write file for the article being stored
int get_sort_piles_np();        // number of piles
int get_sort_piles_nf();        // number of pile write files
