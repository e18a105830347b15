// xover.h: the overview database: the overview line of an article (one line
// of tab-separated fields), the LIST OVERVIEW.FMT list, the field look-up of
// XHDR and XPAT, and the per-group overview files x_<GID>.xov that hold one
// line per article in ascending number order.
// The line is built here (xover.cpp); the files are read, appended, searched,
// repaired and rewritten by xover_files.cpp. The caches around the files and
// the background sort belong to xcache.h. With XOVER_XHASH the lines live in
// the store's overview hash files instead and the file functions stand aside.
//
// Line format (fixed: the expire process and read-only servers read the same
// files): number TAB Subject TAB From TAB Date TAB Message-ID TAB References
// TAB Bytes TAB Lines, then for each extra field TAB name BLANK value; CR LF
// in memory and on the wire, a single LF in the file.
//
// Main thread only (or a thread holding M_MAIN). Strings and texts handed out
// belong to this module and are reused by the next call of the same function.
#pragma once

#include "lib/str.h"

// ---- Overview line (xover.cpp) ---------------------------------------------------
constexpr int kXoverSlots = 20;      // fixed: field name slots
constexpr int kXoverStd = 7;         // fixed: Subject .. Lines
constexpr int kXoverValue = 20000;   // fixed: one field's value buffer

void init_xover();                          // field list from XOVER_EXTRA1/2; at start-up
String xover_make(String article, int num); // the line (head or whole article), ending CR LF
void item_xover_fmt(int ch);                // LIST OVERVIEW.FMT lines and ".\r\n" to a channel
int item_isxover(const char *name);         // field position 0..8, -1 (logged) when none
// Value of field position `field` from the article's overview line; empty when
// there is none. flag is passed to the overview read. Static buffer.
char *item_getahead_x(int g, int num, int field, int flag);
char *detabcr(const char *text);            // copy, CR LF TAB as blanks, 20000 max; static

// ---- Overview files (xover_files.cpp) ----------------------------------------------
// The line of an article: the read cache, the file (or hash store), else built
// from the head (and appended when it belongs at the end). flag: the caller
// reads in sequence (the file is searched all the same when it is not near
// the line). Null when there is no head.
String item_xover(int g, int num, int flag);
String item_xover_read(int g, int num, int flag);  // the file only; null when absent
// Appends a line to the group's file (or hash store). force 0: only when the
// open file's end is known and num lies beyond it.
void item_xover_write(int g, int num, String line, int force);
void item_xover_close();   // closes the open file and the hash store
void item_xover_reset();   // the same, and forgets the open group (every minute)
// As at start (tests): the file closed and forgotten, totals, timings and
// rewrite positions at 0, the corrupt file not yet copied.
void xover_reset();
void item_flush();         // item_xover_close and the disk-use flush (server flush points)
int item_in_expire_xover();  // 1 while an expiry or sort rewrites a file

// Paths (module buffers, valid until the next call of the same function).
const char *file_xover(int g);                     // the group's x_<GID>.xov
const char *file_xwork(const char *name, int gid); // overview directory; gid -1: no subdirectory
const char *file_xov_new();                        // xov.new of expiry rewrites

// Rewrites one group's file to hold exactly the lines of its indexed articles.
// 1 when done, 0 when it stopped for time and must be called again.
int item_expire_xover(int g);
int item_expire_xover_fast(int g);  // copies the old file, dropping old and unordered lines
// One slice of the background sort (xcache.h queues it): the expiry above
// writing xov.new2, never fast, counting into the sort's counters. 1 when done.
int item_expire_xover_idle(int g);

// Totals.
void xov_total_find();           // one-time scan of the overview files (start-up)
int xov_total_get();             // bytes of all overview files / 1000; scans first when 0
void xov_total_clear();          // zeroes the total and the expiry fill and copy counts
const char *xov_expire_status(); // "fillin %d, copy %d"; static
const char *item_xover_status(); // the timing line of overview reads; static

// Counters of the background sort, kept with the rewrite code (xcache.h shows them).
struct XoverSortCounts {
    int ngroups, nfill, ncopy, nmiss, nmiss2;
};
XoverSortCounts *xover2_counts();
