// xover.h: what the overview folder's modules share among themselves besides
// item.h (nothing outside server/overview includes it): the overview line's
// fixed field slots, the rewrite code of the overview files with the
// background sort's counters, and the article items' own helpers.
// The line is built by xover.cpp; the files are read, appended, searched,
// repaired and rewritten by xover_files.cpp. The caches around the files and
// the background sort belong to xcache.h. With XOVER_XHASH the lines live in
// the store's overview hash files instead and the file functions stand aside.
//
// Main thread only (or a thread holding M_MAIN). Strings and texts handed out
// belong to this folder and are reused by the next call of the same function.
#pragma once

#include "lib/str.h"
#include "server/overview/item.h"

// ---- Article items (item.cpp) -------------------------------------------------------
int item_last_len();                   // length of the article last handled
int item_findfirst(int g);             // first number of the group's index list
String item_loading(String out, int g);  // writes the placeholder head into out; returns out
char *get_head(const char *line);                      // value of one header line
void item_addcache(String head, int g, int num, int artlen);
String item_getcache(String out, int g, int num);        // a copy into out on a hit, else null
void xover_clear_cache();                                // frees all 11000 slots of the header cache
int check_head(String head, int g, int num);  // 1 when the head may be handed out (logged)
int check_body(String body);                  // 1 when the body may be handed out (logged)

// ---- Overview line (xover.cpp) ---------------------------------------------------
constexpr int kXoverSlots = 20;      // fixed: field name slots
constexpr int kXoverStd = 7;         // fixed: Subject .. Lines
constexpr int kXoverValue = 20000;   // fixed: one field's value buffer
char *detabcr(const char *text);            // copy, CR LF TAB as blanks, 20000 max; static

// ---- Overview files (xover_files.cpp) ----------------------------------------------
int item_in_expire_xover();  // 1 while an expiry or sort rewrites a file
const char *file_xov_new();                        // xov.new of expiry rewrites
int item_expire_xover_fast(int g);  // copies the old file, dropping old and unordered lines
// One slice of the background sort (xcache.h queues it): the rewrite of
// item_expire_xover writing xov.new2, never fast, counting into the sort's
// counters. 1 when done.
int item_expire_xover_idle(int g);
// Counters of the background sort, kept with the rewrite code (xcache.h shows them).
struct XoverSortCounts {
    int ngroups, nfill, ncopy, nmiss, nmiss2;
};
XoverSortCounts *xover2_counts();
