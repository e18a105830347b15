// group_pat.cpp: group pattern lists, the legal-name check, the numbers readers
// see while a group is being fetched (the placeholder article), the name
// order of the table, the status line and the duplicate sweep.
//
// Before touching this file:
// - group_match runs for every group of every feed and access rule (the
//   matching is lib's match_grouplist). Its poison result (lastall) and the
//   name-check table are module state, so neither is re-entrant.
// - The placeholder is one extra article numbered from - 1, shown while a
//   group is not fetched or is being fetched and CACHED_HIDE is off; the
//   first number and count readers see include it.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/match.h"
#include "lib/memdebug.h"
#include "lib/vopal.h"
#include "server/store/db.h"
#include "server/proc/proc.h"
#include "server/group/group.h"
#include "server/group/group_int.h"

namespace {
constexpr int kOldPatterns = 9999;  // the earlier matcher's pattern text
constexpr int kNameLegal = 98;      // longest legal group name
constexpr int kStatusMax = 1200;

int lastall;  // the deciding item of the last match was "@"

bool mask[256];  // characters a group name must not hold
bool mask_ready;

int *g_p;   // group indexes in name order
int g_p_n;  // entries of g_p that are sorted
unsigned char *nodup_used;

void build_mask() {
    for (int c = 1; c < 32; c++) mask[c] = true;
    for (const char *p = ",:;~!@#%^/\\*()[]{}?<>| \t"; *p; p++) mask[(unsigned char)*p] = true;
    mask_ready = true;
}

const char *name_of(int g) {
    GRec *r = grec(g);
    return r && r->name ? r->name : "";
}

bool cached_and_idle(int g) { return group_iscached(g) && !group_inupdate(g); }

int clamp_int(long long v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return (int)v;
}
}  // namespace

void order_alloc(int max) {
    iffree2(g_p, M_GROUP);
    g_p = (int *)check_calloc2(max, sizeof(int), M_GROUP, __FILE__, __LINE__);
}

void pat_reset() {
    iffree2(g_p, M_GROUP);
    g_p = nullptr;
    g_p_n = 0;
    iffree2(nodup_used, M_GROUP);
    nodup_used = nullptr;
    lastall = 0;
}

// ---- Patterns ---------------------------------------------------------------------

int group_match(const char *patterns, const char *name) {
    return match_grouplist(patterns, name, &lastall);
}

int group_match_none() { return lastall; }

int old_group_match(const char *patterns, const char *name) {
    static char buf[kOldPatterns + 1];
    if (!patterns || !name) return 0;
    snprintf(buf, sizeof buf, "%s", patterns);
    int result = 0;
    char *save = nullptr;
    for (char *item = strtok_r(buf, ",", &save); item; item = strtok_r(nullptr, ",", &save)) {
        bool neg = *item == '!';
        if (match_wild(neg ? item + 1 : item, name)) result = neg ? 0 : 1;
    }
    return result;
}

// Group names become parts of file names elsewhere (posting files, older
// spool paths), so "/" and ".." are refused even when NON_ASCII lets every
// other character through.
int group_nameok(const char *name) {
    if (!name || !*name) return 0;
    if (strlen(name) > kNameLegal) return 0;
    if (strchr(name, '/') || strstr(name, "..")) return 0;
    if (config_true(C_NON_ASCII)) return !strpbrk(name, " \t");
    if (!mask_ready) build_mask();
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        if (mask[*p]) return 0;
    return 1;
}

int group_nodownload() { return config_true(C_CACHED_HIDE); }

// ---- Reader-visible numbers -------------------------------------------------------

int group_getstart(int g) {
    if (g < 0 || g >= gt.ngroups) {
        emsg("getstart out of range \n");
        return 0;
    }
    GRec *r = gt.groups[g];
    if (!r) return 0;
    long long s = r->from;
    if (!group_nodownload() && !cached_and_idle(g)) s--;
    return s < 0 ? 0 : clamp_int(s);
}

int group_getfake(int g) {
    GRec *r = grec(g);
    return r ? clamp_int((long long)r->from - 1) : 0;
}

int group_getrange(int g) {
    if (g < 0 || g >= gt.ngroups) {
        emsg("GETRANGE FATAL\n");
        return 0;
    }
    GRec *r = gt.groups[g];
    if (!r) return 0;
    bool hide = group_nodownload();
    bool cached = group_iscached(g);
    // A process that reads the store keeps no count of its own until it has
    // counted the group's index (its table is the writer's as last saved):
    // fetched or not, it counts what it lists.
    if (!cached && !hide && !(r->range < 0 && is_readonly())) {
        if (r->range < 1) return clamp_int((long long)r->to - group_getstart(g) + 1);
        return clamp_int((long long)r->range + 1);
    }
    if (r->range < 0) {
        // The store counts the group and gives its real marks. The high
        // mark never falls to the last article readers can read: a number
        // above it (a cancelled last article) was handed out and must not
        // be handed out again.
        int low = r->from, high = r->to;
        int n = gh_item_findnum(g, &low, &high);
        if (n > 0) {
            r->from = low;
            r->to = std::max(r->to, high);
        }
        r->range = n < 0 ? 0 : n;
    }
    if (hide) return r->range;
    if (!cached) return clamp_int((long long)r->range + 1);
    if (!group_inupdate(g)) return r->range;
    return clamp_int((long long)r->range + 1);
}

int group_isdownloading(int g, int number) {
    if (!grec(g)) return 0;
    int start = group_getstart(g);
    bool cached = group_iscached(g);
    if (!group_nodownload()) return 0;
    if (number != start && number != start - 1) return 0;
    if (group_inupdate(g) && number == start) return 1;
    if (cached && number == start - 1) return 1;
    if (!cached && number == start) return 1;
    return 0;
}

int group_downmsg(int g, int number) {
    GRec *r = grec(g);
    if (!r) return 0;
    if (number >= r->from || (long long)number < (long long)r->from - 1) return 0;
    if (group_nodownload()) return 0;
    return !group_iscached(g) || group_inupdate(g);
}

// ---- Name order -------------------------------------------------------------------

int group_cmp(const void *a, const void *b) {
    return strcmp(name_of(*(const int *)a), name_of(*(const int *)b));
}

void group_sort() {
    if (!gt.group_changed || !g_p) return;
    imsg("Group sort\n");
    for (int i = 0; i < gt.ngroups; i++) g_p[i] = i;
    std::sort(g_p, g_p + gt.ngroups,
              [](int a, int b) { return strcmp(name_of(a), name_of(b)) < 0; });
    g_p_n = gt.ngroups;
    imsg("Group sort done\n");
    gt.group_changed = 0;
}

int group_ord(int i) { return i >= 0 && i < g_p_n ? g_p[i] : -1; }

int group_find_fast(const char *name) {
    if (!name) return -1;
    group_sort();
    int *end = g_p + g_p_n;
    int *at = std::lower_bound(g_p, end, name,
                               [](int g, const char *n) { return strcmp(name_of(g), n) < 0; });
    return at != end && strcmp(name_of(*at), name) == 0 ? *at : -1;
}

// ---- Status and the duplicate sweep ---------------------------------------------

const char *group_status() {
    static char buf[kStatusMax];
    int up = (int)lib_gmtime() - gt.start_time;
    if (up < 0) up = 0;
    snprintf(buf, sizeof buf,
             "Groups Xover %d %dMB, Cached %d of %d, GID %d,  Uptime %d day(s) %d hour(s), XOver "
             "Cache %.2f%%\r\n\n",
             group_nx(), gh_xov_total() / 1000, group_nc(), group_n(), group_lastgid(), up / 86400,
             up % 86400 / 3600, gh_xcache_hitrate() * 100);
    return buf;
}

// Slots already removed are passed over: they are out of the name hash, so a
// look-up of their name finds the live group, which must not count as a
// duplicate of its own ghost.
int group_nodup() {
    if (!nodup_used)
        nodup_used = (unsigned char *)check_calloc2(max_groups, 1, M_GROUP, __FILE__, __LINE__);
    memset(nodup_used, 0, max_groups);
    int removed = 0;
    for (int i = 0; i < gt.ngroups; i++) {
        GRec *r = gt.groups[i];
        if (!r || !r->name || r->mod == 'g') continue;
        int f = group_find(r->name);
        if (f < 0) {
            emsg("nodup: Group find failed, vopal bug ?  {%s}\n", r->name);
            continue;
        }
        if (nodup_used[f]) {
            imsg("Duplicate group deleted {%s}\n", r->name);
            r->mod = 'g';
            removed++;
        }
        nodup_used[f] = 1;
    }
    return removed;
}
