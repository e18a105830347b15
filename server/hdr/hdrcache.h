// hdrcache.h: header-only groups (HEADER_GROUPS) and the remote body cache.
// The store keeps only the heads of such groups' articles, each followed by
// one link line naming the group, the upstream number and the feed; a
// reader's ARTICLE or BODY asks this cache for the body, which lives in a
// numbered slot file b_<slot>.itm once fetched. The slot table is saved in
// bodies2.idx; a request queue (20000 entries, memory only) feeds the
// cache's own upstream connections (hdrcache_link.cpp). Also the number map
// hdr_<gid>.dat between local and upstream numbers. One module each, in this
// header's order:
//   hdrcache.cpp       predicates, link lines, the number map, the body cache, the queue
//   hdrcache_link.cpp  the fetch links, the range purge, header.log
// What they share among themselves is in hdr_int.h; nothing outside
// server/hdr includes it.
// Main thread only, with M_MAIN held; no locks of its own.
#pragma once

#include "lib/str.h"

// ---- Predicates --------------------------------------------------------------------
int ishdr();                           // HEADER_GROUPS is set
int ishdr_new();                       // HEADER_NEWNUMBERS: header-only groups number locally
int ishdr_old();                       // its negation (also while header-only mode is off)
int hdr_matchgroup(const char *name);  // HEADER_GROUPS is set and matches the name

// ---- Link lines ----------------------------------------------------------------------
// "\r\n:vopal_hdr_cache1923:<group>:<number>:<feed>:-:-:\r\n"; static buffer,
// reused on the next call.
const char *hdr_link(const char *feed, const char *group, int num);
// 1 when header-only mode is on and body begins with the link prefix and
// names an existing group: *g gets its index, *num the upstream number.
int hdr_islink(String body, int *g, int *num);

// ---- Number map (hdr_<gid>.dat: {local, upstream} 32-bit pairs, native order) -----
void hdr_setgrp(int g);          // the group the upstream client fetches header-only, -1 none
void hdr_setupstream(int n);     // upstream number of the article being stored, -1 none
int hdr_addmap(int g, int num);  // appends {num, upstream} once per article; 1
// Replaces each upstream number of list by its local number (0 when not
// found); only with HEADER_NEWNUMBERS. 1.
int hdr_translate(int g, int *list, int count);

// ---- The body cache -----------------------------------------------------------------
void hcache_init();  // sizes, allocates and loads the table (not in expire)
// The slot that holds or will hold body (gid, num), queueing a fetch when it
// is not here or coming; -1 when no slot can be had.
int hcache_findadd(int gid, int num);
// Up to chunk bytes of the slot's body from offset; *pos grows by the bytes
// read and becomes -1 once the whole complete body has been read. An empty
// String: nothing yet, more will come; null: the body cannot be had (see
// hcache_error). The String stays this module's, reused on the next call.
String hcache_get(int slot, int offset, int chunk, int *pos);
int hcache_num(int slot);            // upstream number, 0 outside the table
const char *hcache_error(int slot);  // the failure text, "No Error" when none
int hcache_retry(int slot);          // 1 when a later retry makes sense
const char *hcache_status();         // the status line; static buffer
void hcache_rebuild();               // recounts; drops slots whose file is gone

// ---- Request queue -----------------------------------------------------------------
// Queues a prefetch of group g's first heads for the reader on channel ch;
// 1 when queued, 0 when the queue is full or g is below 0.
int hque_suck(int g, int ch);

// ---- Fetch links (hdrcache_link.cpp) --------------------------------------------------
// The links log in as the fetch engine's upstream site does: the fetch folder
// hands in its site table's answer at start (suck_hooks_register, from
// server_hooks_register) before any other call; it never changes after.
struct HdrSites {
    // Copies host, user and password of site n into buffers of 101 bytes.
    void (*suck_info)(int n, char *host, char *user, char *pass);
};
void hdr_set_sites(const HdrSites &s);
void hque_bkgnd();  // once a second: hands the oldest request to a link
