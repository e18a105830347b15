// item.h: the article items and the overview database, as the rest of the
// server sees them. The items are the layer between the store and everything
// that reads articles: the head of an article by group and number, its body
// whole or in chunks, one header field; the small direct-mapped header cache
// in front of the store; the placeholder article of groups still being
// fetched (reading it queues the group for the upstream client once); header
// field extraction for the whole server; the read checks that keep broken
// store records from readers. The overview database holds one line of
// tab-separated fields per article in the per-group files x_<GID>.xov (or the
// overview hash files), with the caches and the background sort around them.
// One module each, in this header's order:
//   item.cpp         reading articles, header fields, the header cache, read checks
//   xover.cpp        the overview line, LIST OVERVIEW.FMT, the XHDR / XPAT field look-up
//   xover_files.cpp  the overview files: read, append, search, repair, rewrite
//   xcache.cpp       the read and write-behind caches, the background sort, xovpatch.dat
//   xhash.cpp        the overview hash files
// What they share among themselves is in xover.h, xcache.h and xhash.h;
// nothing outside server/overview includes them.
// Main thread, or a thread holding M_MAIN. Every String or text returned
// belongs to this folder and is reused by the next call of the same function
// (heads from the store and the placeholder head share one String, cache hits
// use another, bodies a third): copy what you keep.
#pragma once

#include "lib/str.h"

// ============================================================================
// Article items (item.cpp)
// ============================================================================
// ---- Reading articles --------------------------------------------------------------
String item_head(int g, int num);      // head, lines ending CR LF; null when missing or broken
String item_body(int g, int num);      // whole body, up to 7000000 bytes
// A chunk of at most max bytes of the body from offset from; *next gets the
// offset of the following chunk, -1 when this one reached the end (also for
// the placeholder body and on failure).
String item_body_size(int g, int num, int from, int max, int *next);
// The same reads with a store position hint (":bucket:offset:length:area:pile"
// as feed queue lines carry it), cleared again afterwards.
String item_head_cheat(int g, int num, const char *position);
String item_body_cheat(int g, int num, const char *position);
char *item_getahead(int g, int num, const char *field);  // a header's value, null without head
// The whole article as the store holds it (head, empty line, body) into
// out, which stays the caller's; 1, or 0 when it is missing or broken.
int item_whole(int g, int num, String out);
void item_set_last_len(int len);       // the pipeline's article length, before overview lines
int item_findnum(int g, int *low, int *high);  // indexed articles with their lowest and highest
int item_read_check_group(int g);      // reads every article; 1 when all reads succeeded
// 0 when a bare CR or LF lies in the bytes at offsets 1 to 2602 (or the text is empty).
int item_isascii(String item);

// ---- Header fields (static buffer, reused by the next call of any of them) ----------
char *get_ahead(String text, const char *field);      // value in a head or article; "" absent
char *get_aheadraw(String record, const char *field);  // the same on a raw store record

// ---- Header cache ------------------------------------------------------------------------
int item_clearcache();                                   // empties it, re-reads its limits; 1
void item_freecache(int g, int num);                     // the article went (cancel)
int item_init();                                         // field list and cache at start-up; 1
// As at start (tests): the head cache empty, its sizes at their start values.
void item_reset();

// ============================================================================
// The overview line (xover.cpp)
// ============================================================================
// Line format (fixed: the expire process and read-only servers read the same
// files): number TAB Subject TAB From TAB Date TAB Message-ID TAB References
// TAB Bytes TAB Lines, then for each extra field TAB name BLANK value; CR LF
// in memory and on the wire, a single LF in the file.
void init_xover();                          // field list from XOVER_EXTRA1/2; at start-up
String xover_make(String article, int num); // the line (head or whole article), ending CR LF
void item_xover_fmt(int ch);                // LIST OVERVIEW.FMT lines and ".\r\n" to a channel
int item_isxover(const char *name);         // field position 0..8, -1 (logged) when none
// Value of field position `field` from the article's overview line; empty when
// there is none. flag is passed to the overview read. Static buffer.
char *item_getahead_x(int g, int num, int field, int flag);
// The header-only test (HEADER_GROUPS is set), whose heads get a Bytes of
// 10000 in place of a small one; filled at start (server_hooks_register).
// Null: no header-only groups.
void xover_set_header_only(int (*ishdr)());

// ============================================================================
// The overview files (xover_files.cpp)
// ============================================================================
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
void item_xover_reset();   // closes them and forgets the open group (every minute)
// As at start (tests): the file closed and forgotten, totals, timings and
// rewrite positions at 0, the corrupt file not yet copied.
void xover_reset();
void item_flush();         // item_xover_close and the disk-use flush (server flush points)
// Paths (module buffers, valid until the next call of the same function).
const char *file_xover(int g);                     // the group's x_<GID>.xov
const char *file_xwork(const char *name, int gid); // overview directory; gid -1: no subdirectory
// Rewrites one group's file to hold exactly the lines of its indexed articles.
// 1 when done, 0 when it stopped for time and must be called again.
int item_expire_xover(int g);
// Totals.
void xov_total_find();           // one-time scan of the overview files (start-up)
int xov_total_get();             // bytes of all overview files / 1000; scans first when 0
void xov_total_clear();          // zeroes the total and the expiry fill and copy counts
const char *xov_expire_status(); // "fillin %d, copy %d"; static
const char *item_xover_status(); // the timing line of overview reads; static

// ============================================================================
// Overview caches and the background sort (xcache.cpp)
// ============================================================================
// ---- Read cache ------------------------------------------------------------------
void xcache_forget(int g, int num);            // an article went (deleted, expired, cancelled)
double xcache_hitrate();                       // hits / (hits + misses)

// ---- Write-behind cache ------------------------------------------------------------
// The acceptance pipeline's overview write: queued per group when the cache is
// on (XOVER_WRITE_CACHE; 0 or unset is 1000 lines), else appended at once.
void item_xover_write_cached(int g, int num, String line, int force);
void wcache_init();                    // at start-up
void wcache_shrink();                  // writes out one group's list, the groups in turn
void wcache_write_all();               // writes out every list (server exit)

// ---- Background sort ----------------------------------------------------------------
void xidle_sort(int g);        // queues g's file for rebuilding (once until the mark clears)
// How a slave asks its master to rebuild g's file instead (the process set
// fills it at start through server_hooks_register; null: not asked).
void xidle_set_master_sort(void (*ask)(int g));
// Every second, from the tick: a slice of the sort in progress, and on to the
// next queued group while the call's slice of the loop lasts.
void xidle_do();
void xidle_do_file();          // sort requests of read-only servers (every 10 s)
const char *xidle_status();    // "xbuild: q=.." line, "" before the first sort; static

// ---- Repairs and tests --------------------------------------------------------------
int item_xover_test(int ch, int g);  // the administrator's read benchmark; 1
int item_xover_patchend(int g);      // re-appends lines missing after an outside rewrite; 1
void xtell_master_reset();           // forgets and deletes xovpatch.dat
void xtell_check();                  // repairs the groups listed since the last call
// As at start (tests): both caches and the sort queue empty and unmade,
// the counters at 0; reads no setting.
void xcache_reset();

// ============================================================================
// Overview hash files (xhash.cpp)
// ============================================================================
int xhash_init(const char *root);  // root directory (at most 599 characters); 1
int xhash_close();                 // the open file's header back to disk if changed, then closed; 1
int xhash_delete(int gid);         // deletes every file of the group; 1
