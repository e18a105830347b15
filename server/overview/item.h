// item.h: the article items, the layer between the store and everything that
// reads articles: the head of an article by group and number, its body whole
// or in chunks, one header field; the small direct-mapped header cache in
// front of the store; the placeholder article of groups still being fetched
// (reading it queues the group for the upstream client once); header field
// extraction for the whole server; the read checks that keep broken store
// records from readers.
// Main thread, or a thread holding M_MAIN. Every String or text returned
// belongs to this module and is reused by the next call of the same function
// (heads from the store and the placeholder head share one String, cache hits
// use another, bodies a third): copy what you keep.
#pragma once

#include "lib/str.h"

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
int item_last_len();                   // length of the article last handled
void item_set_last_len(int len);       // the pipeline's article length, before overview lines
int item_findnum(int g, int *low, int *high);  // indexed articles with their lowest and highest
int item_findfirst(int g);             // first number of the group's index list
int item_read_check_group(int g);      // reads every article; 1 when all reads succeeded
String item_loading(String out, int g);  // writes the placeholder head into out; returns out

// ---- Header fields (static buffer, reused by the next call of any of them) ----------
char *get_ahead(String text, const char *field);      // value in a head or article; "" absent
char *get_aheadraw(String record, const char *field);  // the same on a raw store record
char *get_head(const char *line);                      // value of one header line

// ---- Header cache ------------------------------------------------------------------------
int item_clearcache();                                   // empties it, re-reads its limits; 1
void item_addcache(String head, int g, int num, int artlen);
String item_getcache(String out, int g, int num);        // a copy into out on a hit, else null
void item_freecache(int g, int num);                     // the article went (cancel)
void xover_clear_cache();                                // frees all 11000 slots
int item_init();                                         // field list and cache at start-up; 1

// ---- Read checks ---------------------------------------------------------------------------
int check_head(String head, int g, int num);  // 1 when the head may be handed out (logged)
int check_body(String body);                  // 1 when the body may be handed out (logged)
void item_reset();  // as at start (tests): the head cache empty, its sizes at their start values
