// hdr_int.h: what the header-only cache (hdrcache.cpp) and its fetch links
// (hdrcache_link.cpp) share besides hdrcache.h: the slot record and the
// request queue, the cache's entry points the links call, and the links'
// own. Nothing outside server/hdr (and its tests) includes it.
// Main thread only, with M_MAIN held.
#pragma once

#include "server/hdr/hdrcache.h"

// ---- Number map -----------------------------------------------------------------------
const char *file_hdr(int gid);  // path of the map file; static buffer

// ---- Request queue -----------------------------------------------------------------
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
