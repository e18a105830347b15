// group_int.h: what the group layer's own files share: the group record, the
// table state, the helpers used across group.cpp, group_files.cpp and
// group_pat.cpp, and the entry points only the group layer and its tests
// call. Nothing outside the group layer and its tests includes it.
#pragma once

#include <cstdint>

#include "lib/maxchan.h"  // kLineMax: group-list lines and list buffers (599 characters)

// One group. Allocated from the never-freed pool; a slot keeps its record for
// the whole run. Saved in active.dat: name, to, from, mod, cache, fend, life,
// range, groupid, xover, lastmsg; the rest lives only in memory.
struct GRec {
    char *name;       // spelling first seen (replaced by a later creation)
    int32_t from;     // low mark
    int32_t to;       // high mark, last number given out
    int32_t life;     // days kept fetched without reader use; negative never counts down
    int32_t catchup;  // catch-up number of the upstream fetch slots
    int32_t range;    // article count, -1 unknown
    int32_t groupid;  // GID
    int32_t fend[4];  // per upstream slot: fetched up to this number
    // Usage counters, 64-bit: on a long run they pass 2^31.
    int64_t nread;      // articles read since the statistics were cleared
    int64_t size;       // bytes received since start, in 100s
    int64_t rsize;      // bytes read, in 100s
    int16_t lastmsg;    // days since the last article arrived
    char mod;           // y m d e g (or any other character as given)
    char cache;         // 'c' fetched, 'n' not
    char *title;        // description, null when none
    signed char xover;  // days since a reader used the overview (100 new)
    char changed;       // changed since the last full write (goes to active.pat)
    char binsucked;     // headers prefetched for a reader
    signed char mrej;   // refused unapproved posts (stops at 120)
    char isxsort;       // overview file known sorted
};

// Name hash entry: key is a full 32-bit hash of the lower-case name, so that
// a chain walk compares names only on a likely hit.
struct Gref {
    int grp;
    uint32_t key;
};

// One of the 12000 chains: a contiguous array, newest entry last, so that a
// walk of a long chain stays in a few cache lines.
struct Gchain {
    Gref *e = nullptr;
    int n = 0;
    int cap = 0;
};

constexpr int kHashSize = 12000;  // name hash chains: fixed, never resized
constexpr int kNameMax = 100;     // look-up names are cut here

struct GroupTable {
    GRec **groups = nullptr;  // max_groups slots; 0..ngroups-1 used
    int ngroups = 0;
    int ngroups2 = 0;                     // highest ngroups ever
    int *gid_to_g = nullptr;              // xmax_groups entries, -1 unused
    unsigned char *gid_isused = nullptr;  // xmax_groups bytes
    int gbigest = 0;                      // highest GID handed out or loaded
    int *inupdate = nullptr;              // max_groups download flags
    Gchain ghash[kHashSize];
    int is_changed = 0;     // groups made, removed or renamed since the last full write
    int group_changed = 0;  // name order stale
    int loading = 0;        // group_read in progress
    int loaded = 0;         // group_read has run
    int version = 0;        // 2, 3 or 4 from the header line of the list being read
    int start_time = 0;     // when the list was loaded (status uptime)
    int alloc_max = 0;      // max_groups the side tables were made for
    int alloc_xmax = 0;     // xmax_groups likewise
};
extern GroupTable gt;

// ---- Table helpers (group.cpp) ---------------------------------------------
GRec *grec(int g);                  // the record of a used slot, null otherwise (no log)
int group_room();                   // 1 while the table takes another group (group_add's limit)
uint32_t name_key(const char *lc);  // full hash of a lower-case name
void lower_copy(char *dst, const char *src, int max);  // lower-cased, cut at max-1 and a blank
void hash_add(const char *name, int g);
void hash_remove(int g);
// Parses a group-list line into r (defaults first). Returns 1 when accepted;
// *is_short is set when the line ended before fend[0].
int group_set(GRec *r, const char *line, int *is_short);
int group_add_line(const char *line, int apply_short);  // group_add plus the short-line rule
void group_mark_short(int g);                           // from = to + 1 (the group reads as empty)
int settings_int(int key);
// Decimal field of a list line: its leading digits (with a sign); 0 when there
// are none or the value does not fit in 32 bits.
int field_num(const char *w);  // decimal setting, 0 when empty or bad

// ---- Entry points used only inside the group layer (group.cpp) -------------
const char *gid_find_group(int gid);  // name; null for an unused GID, "" out of range
int free_gid();                       // lowest GID used by neither a group nor the store; -1 none
int group_new_ok(const char *name);   // 1 when GROUP_NEW is set and matches the name
int group_remove(int g);              // as group_remove_now for an empty group only; 1 or 0
int group_settitle(int g, const char *text);  // description; returns g
int group_bounds(int g);              // 0 for a used slot, 1 (logged) otherwise
void group_master(int g);             // marks the group changed and tells the followers
int xover_days();                     // XOVER_DAYS, 30 when unset
int group_nx();                       // group_nxover, loading the table first
int group_nc();                       // groups really cached
int group_here_get();                 // number of the Xref list's first entry
int group_fixrange();                 // 1
void group_fixup(int gid, int number);

// ---- File helpers (group_files.cpp) -------------------------------------------
void times_alloc(int max);  // creation-time lists
void files_reset();         // group_reset's share: the files' state as at start
void names_set_changed();   // descriptions differ from active.names
int group_writex(int mode);           // 0 active.dat, 1 active.bak, 2 active.mon; 1 ok, 0 failed
int group_correct(const char *line);  // read-only update from one active.dat line; 1, 0 none
// Creation times (active.times: "%s %d %s\n" name, time, creator).
int group_times(int g, const char *name, const char *creator, int when);
int group_times_add(int g, int when);
void group_times_load();
// Descriptions (active.names: "%s\t%s\n").
void group_names_load();
int group_names_addfix(const char *line);  // index of the group described, -1 none
void glog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));  // group.log line

// ---- Name order (group_pat.cpp) --------------------------------------------
void order_alloc(int max);
void pat_reset();  // group_reset's share: no name order, no duplicate sweep table
int old_group_match(const char *patterns, const char *name);
int group_downmsg(int g, int number);
int group_cmp(const void *a, const void *b);  // byte order of two group indexes' names
int group_find_fast(const char *name);        // binary search in the name order; -1 none


// ---- The folders above, through the hooks of group.h (group_hooks.cpp) -------
// Each answers as its member does, or as the table alone would when null;
// the tell_ calls run the observers.
int gh_item_findnum(int g, int *low, int *high);
double gh_xcache_hitrate();
int gh_xov_total();
const char *gh_file_xover(int g);
int gh_xhash_delete(int gid);
int gh_feed_wanted(const char *name);
int gh_feed_mask_reload();
int gh_ishdr_old();
int gh_hdr_matchgroup(const char *name);
void gh_user_addinfo(int ch, int reads, int overviews, int bytes);
void gh_scan_gids(unsigned char *used, int size);
int gh_ispile();
void gh_tell_added(int g);
void gh_tell_made(const char *name, const char *owner, const char *status, const char *title,
                  int gid);
void gh_tell_cleared(int g);
void gh_tell_write();
void gh_tell_marks(int g, int low, int high, int range, int cached, int status);
void gh_tell_reader_cached(int g);
void gh_tell_slave_cached(int g);
void gh_tell_xoverhit(int g);
