// hdrcache.h: header-only groups (HEADER_GROUPS) and the remote body cache.
// The store keeps only the heads of such groups' articles, each followed by
// one link line naming the group, the upstream number and the feed; a
// reader's ARTICLE or BODY asks this cache for the body, which lives in a
// numbered slot file b_<slot>.itm once fetched. The slot table is saved in
// bodies2.idx; a request queue (20000 entries, memory only) feeds the
// cache's own upstream connections (hdrcache_link.cpp). Also the number map
// hdr_<gid>.dat between local and upstream numbers.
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
const char *file_hdr(int gid);  // path of the map file; static buffer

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
int hdr_prefetch();  // HEADER_PREFETCH

// ---- Shared with the fetch links (hdrcache_link.cpp) ----------------------------------
struct Hslot {
    enum State : int { S_FREE, S_REMOTE, S_LOCAL, S_COMING, S_FAILED };
    int state, gid, num, lastused, size;
    char *etxt;  // owned copy (SD_HEADER), null when none
    int doretry, tasked;
};
enum HqueType : int { Q_ITEM = 0, Q_LIST = 1, Q_SUCK = 2 };
struct Hque {
    int id;  // slot (Q_ITEM) or group index (Q_SUCK)
    int type;
    int chan;
};
Hslot *hcache_slot(int slot);              // null outside the table
int hcache_read();                         // loads bodies2.idx at start; records loaded
int hcache_update(int slot);               // writes the slot's record; 0 when it cannot
int hcache_add(int gid, int num);          // allocates a slot (S_REMOTE); -1 none
int hcache_find(int gid, int num);         // the slot naming that body, -1 none
const char *hcache_fname(int slot);        // body file path; static buffer
void hcache_free(int slot);                // frees a slot that is not coming
void hcache_trim(int keep);                // evicts round a cursor when the cache is full
void hcache_timeout(int slot);             // fails a fetch older than HEADER_TIMEOUT
void hcache_complete(int slot, int size);  // the fetch finished: S_LOCAL, counted, recorded
int hque_item(int slot);                   // queues the slot's fetch; 0 when the queue is full
const Hque *hque_first();                  // the oldest request, null when none
void hque_pop();                           // drops the oldest request
// Fails the slot with the formatted text (599 characters at most).
void headmsg(int slot, int retry, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void vstrdup(char **field, const char *text);  // replaces an owned copy (SD_HEADER)

// ---- Fetch links (hdrcache_link.cpp) --------------------------------------------------
void hque_bkgnd();  // once a second: hands the oldest request to a link
// Line callback of the links; a negative len means the channel closed.
// 1 when handled, 0 when the channel or its request is not valid.
int hchan_data(int ch, const char *line, int len);
int hchan_find(int ch);  // table index of the link on ch, -1 none
int hdr_nchan();         // HEADER_CHAN_N, 1 when 0
// HEADER_HOST: the upstream site number (0 when unset); -1 when the value is
// anything but a site number (a host, host:port), logged once per value.
int hdr_host_site();
int hdr_suck_timeout();  // HEADER_TIMEOUT, 20 when 0
// Deletes the group's articles outside the upstream's first..last range.
void hdr_fixrange(int gid, int first, int last);
int header_logstuff(int nopen);  // writes header.log anew; 1
