// feed_int.h: the feed table's (feed.cpp) and the routing test's (route.cpp)
// own names, shared with the other feed modules; their entry points for the
// rest of the server are in feed.h. Nothing outside server/feed (and its
// tests) includes it.
#pragma once

#include "server/feed/feed.h"

// ---- Limits ------------------------------------------------------------------
constexpr int kMaxFeeds = 200;       // table size; at most kMaxFeeds - 2 entries are used
constexpr int kMaxRules = 200;       // accept/reject rules per feed
constexpr int kFeedLineMax = 9999;   // newsfeeds.conf lines read (characters)

// ---- Loading and the table (feed.cpp) -------------------------------------------
void live_shutdown(int i);      // closes the open links of live feed i
void feed_defaults();           // resets the working record to the defaults
void feed_new();                // stores the working record when it has a site, then resets it
void feed_add(const char *line);        // parses one newsfeeds.conf line into the working record
void feed_type(Feed *f, const char *word);  // applies a "type" word
// Adds one accept (isreject 0) or reject (1) rule. pattern is the text after
// the header word: a leading "!" negates, a double quote starts a quoted
// pattern. The header word "hash" adds a spam-filter reject word instead.
void add_reject(Feed *f, const char *header, const char *pattern, int isreject);
const char *f_get_var(const char *word);  // site variable resolved; static buffer
int feed_npost();                       // "posting" keywords seen by the last load
// Copies table entry f into the working record and returns it; null for a
// bad index. The copy borrows the entry's texts and masks: the parser resets
// the record before it fills it again, so the copy is never stored or freed.
Feed *feed_cur_copy(int f);
// A leading decimal number as newsfeeds.conf values are read (blanks, sign,
// digits; 0 when none); values out of int range are clamped.
int feed_atoi(const char *s);

// ---- Counters (feed.cpp) ---------------------------------------------------------
void feed_statssave();                  // copies entries 1 .. nfeeds-1 aside
// Restores each site's counters (nok, nrejects, ndup, nlost, nreque, nspool,
// chomps, deleted) and their start, wherever the new table lists the site.
void feed_statsset();

// ---- Group masks (feed.cpp) --------------------------------------------------------
void feed_mask_init(int i);
int feed_wild_test(int i, const char *name, int *poison);  // feed_mask_test by pattern match
void bit_set(unsigned char *mask, int x);
void bit_set2(unsigned char *mask, int x, int on);
int bit_isset(const unsigned char *mask, int x);

// ---- Pattern files (feed.cpp) --------------------------------------------------------
void feed_read_gfile(int i);            // replaces feed i's groups by its file's lines

// ---- Small utilities (feed.cpp) ------------------------------------------------------
char *feed_mystrdup(const char *text);  // copy counted to the feed category; null for null
void setfree(char **field);             // frees an owned text and clears the field

// ---- Routing (route.cpp) ---------------------------------------------------------------
int feed_postfeed();                    // index of the picked posting feed, -1 none
int feed_distmatch(const char *list, const char *dist);  // 2 negated, 1 listed, 0 absent
void route_reset();  // feed_reset's share: the routing marks as at start
