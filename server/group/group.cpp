// group.cpp: the newsgroup table: records, the name hash, group ids, the
// accessors, creation and removal, numbering of incoming articles and the
// list lines. The group files are in group_files.cpp, patterns and the
// reader-visible numbering in group_pat.cpp; the three share group_int.h.
//
// Before touching this file:
// - gt.groups[0 .. ngroups-1] are the used slots. Slots are only appended and
//   never reused; a removed group keeps its slot with flag 'g'. ngroups never
//   decreases (the full write refuses to run if it did).
// - gid_to_g[gid] is the slot holding gid or -1; gid_isused[gid] is 1 for a GID
//   taken by a group and, after the first free-GID scan, by stored articles.
// - Records and names come from the never-freed pool, so an index or a name
//   pointer handed out stays valid for the whole run. The name hash keeps
//   indexes only; its chains are arrays that grow (nothing outside sees them).
// - Running out of GIDs refuses the one group being added and logs; the
//   server goes on.
#include "server/group/group.h"

#include <strings.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/memdebug.h"
#include "lib/vopal.h"
#include "server/chan/chan.h"
#include "server/store/db.h"
#include "server/group/group_int.h"
#include "server/proc/proc.h"

// Keeps every newsgroup as a record in one table and lets the other layers address it by slot
// index, name or group id. A line of text enters through group_add: group_set parses it into a
// record, hash_add makes the name findable, getagid ties the slot to a group id, and ngroups grows
// last. The accessors check the index before they touch a record, and group_master marks a changed
// record and passes its marks on. The sizes must be set by group_malloc_groups before the first
// add. When numbers come from an Xref list, that list must be filled before group_getnext is
// called.
GroupTable gt;

// Number of group slots and number of group ids. group_malloc_groups accepts them only when 1 <=
// max_groups <= xmax_groups; valid ids run from 0 to xmax_groups - 1.
int max_groups = 0;
int xmax_groups = 0;

namespace {
constexpr int kXrefMax = 99;    // entries of the replication Xref list
constexpr int kXrefName = 100;  // a group name of the list, 99 characters
constexpr int kMrejStop = 120;  // refused-post counter stops here
constexpr int kHitMin = 20;     // groups this small never come back into overview by reading

GRec *spare;         // record left by a refused line, reused by the next add
int slave_gid = -1;  // GID fixed by group_slavegid, used once
int free_scanned;    // the store marked its GIDs in gid_isused
int free_pos = 1;    // the free-GID search goes on from here
int last_short;      // the line of the last group_add ended before fend[0]

// Runs parallel to xref_num: entry i holds a lower-case name here and its article number there.
// Only the first nxref entries count; older text behind them is left in place.
char xref_group[kXrefMax + 1][kXrefName];
int xref_num[kXrefMax + 1];
int nxref;
// Nonzero makes group_getnext take its numbers from the Xref list even when the replication
// setting is off.
int use_xref;

// -1 means the setting has not been read yet; xover_days fills it on first use.
int xov_days = -1;
// While nonzero, group_hitxover leaves the xover figure of a group alone.
int nohits;
// Group of the latest group_hitxover call, kept only so that repeated hits on one group log a
// single debug line.
int last_hit = -1;

// A good index is not yet a usable record: the slot itself can hold null, so callers test that
// separately.
bool bad(int g) { return g < 0 || g >= gt.ngroups; }

// The record of g, or null for a bad index (logged with msg) or an empty slot.
GRec *rec_or_log(int g, const char *msg) {
    if (bad(g)) {
        emsg("%s", msg);
        return nullptr;
    }
    return gt.groups[g];
}

// An empty table is taken for one not loaded, so while there are no groups each call asks for the
// load again.
void ensure_loaded() {
    if (gt.ngroups == 0) group_read();
}

// When this setting is on, changes to the end mark and the count, and newly given article numbers,
// are not announced through group_master.
int index_changes() { return config_true(C_INDEX_CHANGES); }

// Splits s in place at any of seps; up to max words; returns the count.
int split_words(char *s, const char *seps, char **words, int max) {
    int n = 0;
    char *save = nullptr;
    // strtok_r treats a run of separators as one, so no word is ever empty. Fields are therefore
    // known by position alone: a field left out of a line shifts all later ones.
    for (char *w = strtok_r(s, seps, &save); w && n < max; w = strtok_r(nullptr, seps, &save))
        words[n++] = w;
    return n;
}

// The chain of a lower-case name. Picked by the full hash: the common string
// hash sums multiples of 8, which reach only one bucket in eight of 12000.
Gchain &chain_of(uint32_t key) { return gt.ghash[key % kHashSize]; }

// Newest entry first, so that the latest group of a name wins.
int find_lc(const char *lc) {
    uint32_t key = name_key(lc);
    Gchain &c = chain_of(key);
    for (int i = c.n - 1; i >= 0; i--) {
        // The full key is compared first because it rejects nearly all other names in the bucket
        // cheaply. Different names can still share a key, so the name comparison below has the
        // last word.
        if (c.e[i].key != key) continue;
        GRec *r = gt.groups[c.e[i].grp];
        if (r && r->name && strcasecmp(r->name, lc) == 0) return c.e[i].grp;
    }
    return -1;
}

void chain_grow(Gchain &c) {
    // Doubles from 8 to 16 to 32 and so on, so a growing chain is copied only rarely.
    int cap = c.cap ? c.cap * 2 : 8;
    Gref *e = (Gref *)check_malloc2(cap * (int)sizeof(Gref), M_GROUP, __FILE__, __LINE__);
    if (c.n) memcpy(e, c.e, c.n * sizeof(Gref));
    iffree2(c.e, M_GROUP);
    c.e = e;
    c.cap = cap;
}

// The next GID for a group whose line carried gid (0 or less: none).
int next_groupid(int gid) {
    // The fixed id serves one call and is cleared before it is returned. When getagid finds it
    // taken and asks again, that second call chooses in the normal way.
    if (slave_gid >= 0) {
        int fixed = slave_gid;
        slave_gid = -1;
        return fixed;
    }
    // A carried id in the range 1 to xmax_groups - 1 is kept. Otherwise the next one is handed
    // out: with gbigest 41 and max_groups 1000 that is 42, and gbigest follows. Once gbigest has
    // passed max_groups, free_gid searches for an unused id instead, and its -1 goes through to
    // the caller.
    int chosen = gid;
    if (gid < 1 || gid >= xmax_groups)
        chosen = gt.gbigest > max_groups ? free_gid() : gt.gbigest + 1;
    if (chosen > gt.gbigest) gt.gbigest = chosen;
    return chosen;
}

bool gid_ok(int gid) { return gid >= 0 && gid < xmax_groups; }

void log_out_of_gids(int gid) {
    emsg("FATAL: Too many groups and GID values ran out %d, see rebuid_gids\n", gid);
    emsg("group: refusing the new group, no group id is free\n");
}

// The GID of the group being added at index; -1 when none can be had.
int getagid(int index, int gid, const char *line) {
    if (gid >= xmax_groups) {
        emsg("FATAL, group %d, gid=%d faulty, correcting\n", index, gid);
        // 0 stands for "no id on the line", which makes next_groupid choose one.
        gid = 0;
    }
    int chosen = next_groupid(gid);
    if (!gid_ok(chosen)) {
        log_out_of_gids(chosen);
        return -1;
    }
    int other = gt.gid_to_g[chosen];
    if (other >= 0) {
        GRec *o = gt.groups[other];
        emsg(
            "Active.dat corrupt, duplicate GID value line %d and %d both use gid %d, adding (%s) "
            "other (%s)\n",
            index, other, chosen, line, o && o->name ? o->name : "");
        // A read-only process keeps the duplicate id as it stands; the id then maps to the slot
        // being added, not to the earlier one.
        if (!is_readonly()) {
            // Bounded: each try takes a GID no group maps to, or gives up.
            for (int tries = 0; gid_ok(chosen) && gt.gid_to_g[chosen] >= 0; tries++) {
                if (tries > xmax_groups)
                    chosen = -1;
                else
                    chosen = next_groupid(0);
            }
            if (!gid_ok(chosen)) {
                log_out_of_gids(chosen);
                return -1;
            }
            emsg("changing line %d to use gid %d\n", index, chosen);
            emsg("This could result in a few cross posts disappearing or being mixed up\n");
        }
    }
    // Both tables are set together: gid_to_g answers look-ups, gid_isused keeps free_gid from
    // offering this id again.
    gt.gid_to_g[chosen] = index;
    gt.gid_isused[chosen] = 1;
    return chosen;
}

// Xref entry i's name compared with a lower-case group name.
int find_xref(const char *lc) {
    for (int i = 0; i < nxref; i++)
        if (strcasecmp(xref_group[i], lc) == 0) return i;
    return -1;
}

void xref_put(const char *name, int number) {
    // A full list drops further entries silently; group_getnext then rejects an article for a
    // group that did not fit.
    if (nxref >= kXrefMax) return;
    lower_copy(xref_group[nxref], name, kXrefName);
    xref_num[nxref++] = number;
}

// Shared checks of the three list lines; null when the line is empty.
GRec *list_rec(int g) {
    if (bad(g)) {
        emsg("group: list cmd Asked for non existent group %d/%d \n", g, gt.ngroups);
        return nullptr;
    }
    GRec *r = gt.groups[g];
    if (!r) return nullptr;
    if (!r->name) {
        emsg("group: Asked for null group %d/%d \n", g, gt.ngroups);
        return nullptr;
    }
    // Deleted groups end here without a log line, so their list line is empty and they drop out of
    // listings.
    if (group_isdeleted(g)) return nullptr;
    return r;
}

// A record has four feed marks, so slot 3 and every higher slot share the last one: slot 7 uses
// fend[3]. Negative slots must be refused by the caller.
int slot_of(int slot) { return slot > 3 ? 3 : slot; }

// Articles between the reader-visible start and the end, both included: to 10 and start 3 give 8.
// Widened before subtracting, as two int marks can lie further apart than an int holds.
long long visible_span(int g, const GRec *r) { return (long long)r->to - group_getstart(g) + 1; }

int clamp_int(long long v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return (int)v;
}

// Filled by the folders above at start; never cleared, as lib's hook table.
ExpirePolicy expiry;
FetchQueue fetchq;
}  // namespace

// ---- Shared helpers -------------------------------------------------------------

int field_num(const char *w) {
    // from_chars does not accept a plus sign, so it is skipped by hand. "+7" gives 7, "12abc"
    // gives 12, and text without a leading number or a value too large for an int gives 0.
    if (*w == '+') w++;
    int v = 0;
    auto res = std::from_chars(w, w + strlen(w), v);
    return res.ec == std::errc() ? v : 0;
}

// The quiet look-up: a bad index and an empty slot both give null. rec_or_log is the variant that
// logs a bad index.
GRec *grec(int g) { return bad(g) ? nullptr : gt.groups[g]; }

// The name must already be in lower case, because "Alt" and "alt" give different keys. hash_add,
// hash_remove and group_find all run it through lower_copy first.
uint32_t name_key(const char *lc) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (const unsigned char *p = (const unsigned char *)lc; *p; p++) h = (h ^ *p) * 16777619u;
    return h;
}

// Copies the first word only, in lower case, and always ends it with a zero; max counts that zero,
// so 100 leaves room for 99 characters. The test for src[i] has to come before strchr, which would
// also find the terminating zero.
void lower_copy(char *dst, const char *src, int max) {
    int i = 0;
    for (; i < max - 1 && src[i] && !strchr(" \t\r\n", src[i]); i++)
        dst[i] = (char)tolower((unsigned char)src[i]);
    dst[i] = 0;
}

void hash_add(const char *name, int g) {
    char lc[kNameMax + 1];
    lower_copy(lc, name, sizeof lc);
    uint32_t key = name_key(lc);
    Gchain &c = chain_of(key);
    if (c.n == c.cap) chain_grow(c);
    // Appending keeps a chain in order of age, which find_lc relies on when it searches from the
    // end.
    c.e[c.n++] = Gref{g, key};
}

// The bucket is worked out from the current name, so this has to run while the record still
// carries the name it was hashed under, letter case aside.
void hash_remove(int g) {
    GRec *r = grec(g);
    if (!r || !r->name) return;
    char lc[kNameMax + 1];
    lower_copy(lc, r->name, sizeof lc);
    Gchain &c = chain_of(name_key(lc));
    for (int i = c.n - 1; i >= 0; i--) {
        if (c.e[i].grp != g) continue;
        // Closing the gap keeps the order of the remaining entries, so the newest group of a name
        // still wins.
        memmove(&c.e[i], &c.e[i + 1], (c.n - i - 1) * sizeof(Gref));
        c.n--;
        return;
    }
}

// Parses one group line by position: name, end, start, moderation flag, cache flag, fend[0], life,
// count, fend[1] to fend[3], then id, xover and lastmsg. Fields missing at the end keep their
// defaults, so a bare name is a complete line. Returns 0 for a line that is refused.
int group_set(GRec *r, const char *line, int *is_short) {
    memset(r, 0, sizeof *r);
    // The default marks describe an empty group: 2 - 3 + 1 = 0 articles.
    r->to = 2;
    r->from = 3;
    r->mod = 'y';
    r->cache = 'n';
    // -1 counts as no id, so getagid chooses one when the line carries none.
    r->groupid = -1;
    // Above the fallback limit of 30 in xover_days, so under that limit a new group starts outside
    // overview.
    r->xover = 100;
    *is_short = 1;

    // split_words writes zeros into the text it splits, and the caller's line is const.
    char copy[kLineMax];
    snprintf(copy, sizeof copy, "%s", line ? line : "");
    char *w[16];
    int n = split_words(copy, " \t\r\n", w, 16);
    if (n < 1) return 0;
    if (!group_nameok(w[0])) {
        emsg("group: rejecting, illegal character in newsgroup name {%s} \n", w[0]);
        return 0;
    }
    if (group_find(w[0]) >= 0) {
        emsg("group: removing duplicate entry (%s)\n", w[0]);
        return 0;
    }
    // The name is stored only after both refusals, since pool memory is never given back.
    r->name = mystrkeep(w[0]);
    int i = 1;
    if (i < n) r->to = field_num(w[i++]);
    if (i < n) {
        r->from = field_num(w[i++]);
        // No group starts below article 2. A line with end 0 and start 0 becomes end 1 and start
        // 2, which is empty; end 5 and start 1 becomes end 5 and start 2.
        if (r->from < 2) {
            wmsg("Patched from counter for group {%s}\n", r->name);
            r->from = 2;
            if (r->to < 2) r->to = 1;
        }
    }
    if (i < n) r->mod = w[i++][0];
    if (i < n) r->cache = w[i++][0];
    if (i < n) {
        // Reaching this field is what makes a line complete; a line that stops earlier stays
        // marked short.
        r->fend[0] = field_num(w[i++]);
        *is_short = 0;
    }
    if (i < n) r->life = field_num(w[i++]);
    if (i < n) r->range = field_num(w[i++]);
    for (int s = 1; s < 4 && i < n; s++) r->fend[s] = field_num(w[i++]);
    // Version 2 lines have no such fields, so the id stays -1 and getagid hands out a new one.
    if (gt.version != 2) {
        if (i < n) r->groupid = field_num(w[i++]);
        if (i < n) r->xover = (signed char)field_num(w[i++]);
        if (i < n) r->lastmsg = (int16_t)field_num(w[i++]);
    }
    return 1;
}

// Makes the group empty by moving the start just past the end: end 50 gives start 51. At INT_MAX
// the start stays there, as adding one would overflow.
void group_mark_short(int g) {
    GRec *r = grec(g);
    if (r) r->from = r->to < INT_MAX ? r->to + 1 : INT_MAX;
}

// last_short speaks only of the latest group_add, so it is read right after the call.
int group_add_line(const char *line, int apply_short) {
    int g = group_add(line);
    if (g >= 0 && apply_short && last_short) group_mark_short(g);
    return g;
}

// Any value from_chars cannot read from its first character, such as one with a leading blank or
// plus sign, counts as 0.
int settings_int(int key) {
    const char *v = config_get(key);
    int n = 0;
    auto res = std::from_chars(v, v + strlen(v), n);
    return res.ec == std::errc() ? n : 0;
}

// ---- Sizing ---------------------------------------------------------------------

// Every side table is sized by these two numbers; once the table is loaded
// they are fixed for the run.
int group_malloc_groups() {
    if (gt.gid_to_g && gt.alloc_max == max_groups && gt.alloc_xmax == xmax_groups) return 1;
    // New tables would lose the id of every group already loaded, so a change of size is refused
    // from the first group on.
    if (gt.ngroups > 0) {
        emsg("group: table sizes cannot change once groups are in the table\n");
        return 0;
    }
    if (max_groups < 1 || xmax_groups < max_groups) {
        emsg("group: table sizes not set (max_groups %d, xmax_groups %d)\n", max_groups,
             xmax_groups);
        return 0;
    }
    iffree2(gt.inupdate, M_GROUP);
    iffree2(gt.gid_to_g, M_GROUP);
    iffree2(gt.gid_isused, M_GROUP);
    gt.inupdate = (int *)check_calloc2(max_groups, sizeof(int), M_GROUP, __FILE__, __LINE__);
    gt.gid_to_g = (int *)check_calloc2(xmax_groups, sizeof(int), M_GROUP, __FILE__, __LINE__);
    gt.gid_isused = (unsigned char *)check_calloc2(xmax_groups, 1, M_GROUP, __FILE__, __LINE__);
    // Slot 0 is a real group, so the zeros from calloc would map every id to it; -1 has to be
    // written.
    for (int i = 0; i < xmax_groups; i++) gt.gid_to_g[i] = -1;
    times_alloc(max_groups);
    order_alloc(max_groups);
    // Remembering the sizes is what lets a repeated call with the same numbers return at once.
    gt.alloc_max = max_groups;
    gt.alloc_xmax = xmax_groups;
    return 1;
}

// Returns the table and the state of this module to how they were at start, so the next load
// begins afresh and the next free-id search scans the store again. max_groups, xmax_groups and the
// hooks set by other folders are kept.
void group_reset() {
    iffree2(gt.inupdate, M_GROUP);
    iffree2(gt.gid_to_g, M_GROUP);
    iffree2(gt.gid_isused, M_GROUP);
    iffree2(gt.groups, M_GROUP);
    for (Gchain &c : gt.ghash) {
        iffree2(c.e, M_GROUP);
        c = Gchain{};
    }
    // Records come from the never-freed pool: dropping them is all there is.
    gt.groups = nullptr;
    gt.gid_to_g = nullptr;
    gt.gid_isused = nullptr;
    gt.inupdate = nullptr;
    gt.ngroups = gt.ngroups2 = gt.gbigest = 0;
    gt.is_changed = gt.group_changed = gt.loading = gt.loaded = gt.version = 0;
    gt.start_time = gt.alloc_max = gt.alloc_xmax = 0;
    spare = nullptr;
    slave_gid = -1;
    free_scanned = 0;
    free_pos = 1;
    last_short = 0;
    nxref = 0;
    use_xref = 0;
    xov_days = -1;
    nohits = 0;
    last_hit = -1;
    files_reset();
    pat_reset();
}

// ---- Look-up and identity -----------------------------------------------------

int group_find(const char *name) {
    // Matches regardless of case and on the first word only, so a whole group line finds its group
    // too.
    if (!name) return -1;
    ensure_loaded();
    char lc[kNameMax + 1];
    lower_copy(lc, name, sizeof lc);
    return find_lc(lc);
}

int group_n() {
    ensure_loaded();
    return gt.ngroups;
}

// Answers "" and never null when there is no name, so the result can go straight into a format.
// file and line name the caller's place in the log.
const char *group_name_x(int g, const char *file, int line) {
    ensure_loaded();
    if (bad(g)) {
        emsg("group: Invalid group number %d %s:%d\n", g, file, line);
        return "";
    }
    GRec *r = gt.groups[g];
    if (!r) return "";
    if (!r->name) {
        emsg("group: Invalid group name, should be impossible %d %s:%d\n", g, file, line);
        return "";
    }
    return r->name;
}

const char *group_namelc_x(int g, const char *file, int line) {
    // One buffer for all calls: the next call overwrites the name, so it must be copied before
    // another is asked for.
    static char buf[kLineMax];
    ensure_loaded();
    if (bad(g)) {
        emsg("group: Invalid group numberlc %d %s:%d\n", g, file, line);
        return "";
    }
    GRec *r = gt.groups[g];
    if (!r || !r->name) return "";
    lower_copy(buf, r->name, sizeof buf);
    return buf;
}

int group_getgroupid(int g) {
    GRec *r = grec(g);
    if (!r) return 0;
    if (!gid_ok(r->groupid)) {
        emsg("group gid is corrupt %d=%d\n", g, r->groupid);
        // Articles are filed under group ids, so a record with an impossible id ends in vopal_exit
        // instead of being used.
        vopal_exit("Group gid is corrupt", __FILE__, __LINE__);
    }
    return r->groupid;
}

int gid_to_group(int gid) {
    if (!gid_ok(gid)) {
        emsg("Corruption in GID's %d \n", gid);
        return -1;
    }
    return gt.gid_to_g ? gt.gid_to_g[gid] : -1;
}

const char *group_name_gid(int gid) {
    int g = gid_to_group(gid);
    // The same text covers an id out of range and an id that no slot holds.
    return g < 0 ? "deleted_group" : group_name(g);
}

// 0 means no such group; the ids next_groupid chooses itself begin at 1.
int gid_find_g(const char *name) {
    int g = group_find(name);
    return g < 0 ? 0 : group_getgroupid(g);
}

// Has two kinds of failure: "" for an id out of range and null for a valid id that no group holds.
// Callers have to test for null before using the text.
const char *gid_find_group(int gid) {
    if (!gid_ok(gid)) {
        emsg("Corruption in GID's in db %d\n", gid);
        return "";
    }
    int g = gt.gid_to_g ? gt.gid_to_g[gid] : -1;
    GRec *r = grec(g);
    return r ? r->name : nullptr;
}

int group_lastgid() { return gt.gbigest; }

void group_slavegid(int gid) { slave_gid = gid; }

// Renumbers all groups by position: slot 0 gets id 1, slot 1 gets id 2. Ids noted elsewhere before
// the call may then point to a different group.
void group_regid() {
    if (!gt.gid_to_g) return;
    for (int i = 0; i < xmax_groups; i++) {
        gt.gid_to_g[i] = -1;
        gt.gid_isused[i] = 0;
    }
    for (int i = 0; i < gt.ngroups && i + 1 < xmax_groups; i++) {
        if (!gt.groups[i]) continue;
        gt.groups[i]->groupid = i + 1;
        gt.gid_to_g[i + 1] = i;
        gt.gid_isused[i + 1] = 1;
    }
    gt.gbigest = gt.ngroups + 1;
}

int free_gid() {
    if (!gt.gid_isused) return -1;
    // The store is scanned once and only when ids run short. Until then gid_isused knows only the
    // ids held by groups, not those still used by stored articles.
    if (!free_scanned) {
        free_scanned = 1;
        gh_scan_gids(gt.gid_isused, xmax_groups);
    }
    // The search starts at 1 and only moves forward. The id found is not marked here; getagid does
    // that, and until then the same id is offered again.
    for (; free_pos < xmax_groups; free_pos++) {
        if (!gt.gid_isused[free_pos]) {
            imsg("group: reusing free gid %d\n", free_pos);
            return free_pos;
        }
    }
    emsg(
        "No GIDS free, you must delete some groups and/or expire the items within deleted "
        "groups\n");
    return -1;
}

// ---- Creation and removal -------------------------------------------------------

int group_room() { return gt.ngroups + 100 <= max_groups; }

int group_add(const char *line) {
    last_short = 0;
    // Both arrays must exist before the first line is added.
    if (!gt.groups || !gt.gid_to_g) return -1;
    if (!group_room()) {
        emsg("Too many groups in active.dat, max %d, increase max_groups in vopal.conf \n",
             max_groups - 200);
        return -1;
    }
    // Set before the line is parsed, so a refused line, such as a duplicate, also counts as a
    // change to the table.
    gt.is_changed = 1;
    gt.group_changed = 1;
    // A refused line leaves its record in spare, so a file with many bad lines does not use up
    // pool memory that cannot be freed.
    if (!spare) spare = (GRec *)mykeep(sizeof(GRec));
    int is_short = 0;
    if (!group_set(spare, line, &is_short)) return -1;
    int g = gt.ngroups;
    gt.groups[g] = spare;  // in place before the hash can point at it
    hash_add(spare->name, g);
    int gid = getagid(g, spare->groupid, line ? line : "");
    if (gid < 0) {
        hash_remove(g);
        gt.groups[g] = nullptr;
        return -1;
    }
    spare->groupid = gid;
    spare->isxsort = 0;
    // Only now does bad() accept the index, when the record, its hash entry and its id are all in
    // place.
    gt.ngroups++;
    if (gt.ngroups > gt.ngroups2) gt.ngroups2 = gt.ngroups;
    spare = nullptr;
    last_short = is_short;
    return g;
}

// Creates the group or, when the name exists, updates its title, flag and letter case. Only a name
// not yet in the table has to pass the creation pattern or be wanted by a feed.
int group_new(const char *name, const char *creator, const char *flag, const char *desc) {
    if (!name) return -1;
    gt.group_changed = 1;
    int g = group_find(name);
    if (g < 0) {
        if (!group_new_ok(name) && !group_wanted(name)) {
            wmsg("Cannot create (%s) due to ME feed\n", name);
            return -1;
        }
        g = group_add(name);
        gt.is_changed = 1;
        // Creation time and the "added" message are for groups that are really new; the "made"
        // message further down is sent for existing ones as well.
        if (g >= 0) {
            group_times(g, group_name(g), creator ? creator : "", (int)lib_gmtime());
            gh_tell_added(g);
        }
    }
    if (g < 0) return -1;
    if (desc && *desc) group_settitle(g, desc);
    // An empty flag changes nothing here, while 'y' or 'm' brings a deleted group back.
    group_setmod(g, flag ? flag : "");
    gh_tell_made(name, creator ? creator : "", flag ? flag : "", desc ? desc : "",
                 group_getgroupid(g));
    group_expire_policy().gage_setpile(g);
    GRec *r = gt.groups[g];
    // Only a change of case is taken over: anything else would put a second
    // word or a cut name into the group list.
    if (strcmp(r->name, name) != 0 && strcasecmp(r->name, name) == 0) {
        imsg("Updating case of news group name (%s)->(%s)\n", r->name, name);
        // The hash needs no update, since its key comes from the lower-case name.
        r->name = mystrkeep(name);
        gt.group_changed = 1;
        gt.is_changed = 1;
    }
    return g;
}

// An empty pattern allows no group at all by this rule.
int group_new_ok(const char *name) {
    const char *pat = config_get(C_GROUP_NEW);
    return *pat && name && group_match(pat, name);
}

int group_wanted(const char *name) { return gh_feed_wanted(name); }

void group_delete_x(int g, const char *file, int line) {
    GRec *r = grec(g);
    if (!r || !r->name) return;
    glog("%s:%d rmgroup %s\n", file, line, r->name);
    char was = r->mod;
    // Deleting only marks the group: its name stays in the hash and its articles are not touched.
    // Two marks are used so that group_undelete knows what to restore: 'm' becomes 'e' and later
    // 'm' again, 'y' becomes 'd' and later 'y' again.
    r->mod = was == 'm' ? 'e' : 'd';
    if (r->mod == was) return;
    gt.is_changed = 1;
    group_master(g);
}

void group_undelete(int g) {
    GRec *r = grec(g);
    if (!r) return;
    char was = r->mod;
    if (was == 'e')
        r->mod = 'm';
    else if (was != 'm')
        r->mod = 'y';
    if (r->mod == was) return;
    gt.is_changed = 1;
    group_master(g);
}

// Removes the group whatever it still holds, unlike group_remove. The slot and its id mapping
// stay, so gid_to_group still finds the slot; only the name look-up stops. The result is 1 even
// for a bad index.
int group_remove_now(int g) {
    GRec *r = rec_or_log(g, "removenow out of range\n");
    if (!r) return 1;
    hash_remove(g);
    r->mod = 'g';
    gt.is_changed = 1;
    return 1;
}

int group_remove(int g) {
    if (g < 0) {
        emsg("Group_remove[%d] failed\n", g);
        return 0;
    }
    GRec *r = grec(g);
    if (!r) return 0;
    // Only an empty group may go: end 10 and start 10 is one article and is refused, end 10 and
    // start 11 is none. Widened so that extreme marks cannot overflow.
    if ((long long)r->to - r->from + 1 >= 1) return 0;
    imsg("REMOVING group {%s} \n", r->name ? r->name : "");
    hash_remove(g);
    r->mod = 'g';
    gt.is_changed = 1;
    return 1;
}

// Works out the group from the path of an article file. "/var/spool/news/alt/test/123" becomes
// ".var.spool.news.alt.test", the marker "spool.news" is found, and "alt.test" is looked up. A
// path without a separator or without a marker gives -1.
int group_find_file(const char *path) {
    if (!path) return -1;
    char buf[kLineMax];
    snprintf(buf, sizeof buf, "%s", path);
    char *last = nullptr;
    for (char *p = buf; *p; p++) {
        if (*p == '/' || *p == '\\') {
            *p = '.';
            last = p;
        }
    }
    if (!last) return -1;
    *last = 0;  // drops the file name
    for (char *p = buf; *p; p++) *p = (char)tolower((unsigned char)*p);
    // The longer markers must come before "news" and "vopal": for "/news.old/alt/x/5" the plain
    // "news" would leave "old.alt.x".
    static const char *const kMarkers[] = {"spool.news", "spool.vopal", "news.old", "news",
                                           "vopal"};
    for (const char *m : kMarkers) {
        char *at = strstr(buf, m);
        if (!at) continue;
        char *rest = at + strlen(m);
        // Skips the dot that followed the marker directory.
        if (*rest) rest++;
        return group_find(rest);
    }
    return -1;
}

// ---- Per-group accessors --------------------------------------------------------

int group_getend(int g) {
    GRec *r = rec_or_log(g, "getend out of range \n");
    return r ? r->to : 0;
}

int group_getfrom(int g) {
    GRec *r = grec(g);
    return r ? r->from : 0;
}

void group_setstart(int g, int n) {
    GRec *r = rec_or_log(g, "SETSTART FATAL\n");
    if (!r) return;
    r->from = n;
    // A start beyond the end means an empty group, so the count is set to 0, even if it was
    // unknown before.
    if (n > r->to) r->range = 0;
}

void group_setend(int g, int n) {
    GRec *r = rec_or_log(g, "SETEND FATAL\n");
    if (!r) return;
    bool changed = r->to != n;
    r->to = n;
    // Announced only on a real change, so setting the same value again sends nothing.
    if (changed && !index_changes()) group_master(g);
}

void group_fix_byindex(int g, int from, int to, int count) {
    GRec *r = rec_or_log(g, "SETEND FATAL\n");
    if (!r) return;
    r->to = to;
    r->from = from;
    r->range = count;
}

int group_rawrange(int g) {
    GRec *r = rec_or_log(g, "GETRANGE FATAL\n");
    return r ? r->range : 0;
}

void group_setrange(int g, int n) {
    GRec *r = rec_or_log(g, "SETRANGE FATAL\n");
    if (!r) return;
    bool changed = r->range != n;
    r->range = n;
    if (changed && !index_changes()) group_master(g);
}

void group_addrange(int g, int n) {
    GRec *r = rec_or_log(g, "ADDRANGE FATAL\n");
    // A negative count means unknown, and adding to it would make it look like a real one, so it
    // is left alone.
    if (r && r->range >= 0) r->range = clamp_int((long long)r->range + n);
}

int group_getlife(int g) {
    GRec *r = rec_or_log(g, "getlife out of range\n");
    return r ? r->life : 0;
}

void group_setlife(int g, int days) {
    GRec *r = rec_or_log(g, "setlife out of range\n");
    if (r) r->life = days;
}

int group_ismod(int g) {
    GRec *r = rec_or_log(g, "ismod out of range \n");
    return r && r->mod == 'm';
}

int group_isdeleted(int g) {
    if (bad(g)) {
        emsg("isdeleted out of range \n");
        return 0;
    }
    GRec *r = gt.groups[g];
    // An empty slot counts as deleted, so loops over all slots can skip both with this one test.
    // An index out of range is logged and answers 0.
    return !r || r->mod == 'd' || r->mod == 'e' || r->mod == 'g';
}

void group_setmod(int g, const char *s) {
    if (bad(g)) {
        emsg("SETmod FATAL\n");
        return;
    }
    GRec *r = gt.groups[g];
    if (!r) {
        group_bounds(g);
        emsg("group setmod %d\n", g);
        return;
    }
    // An empty flag or '=' means leave the flag as it is.
    if (!s || !*s || *s == '=') return;
    // 'g' is refused because a removal must also take the name out of the hash, which group_remove
    // and group_remove_now do.
    if (*s == 'g') {
        emsg("Cannot remove group with setmod() call g=%d \n", g);
        return;
    }
    if (r->mod != *s) {
        r->mod = *s;
        r->changed = 1;
        gt.is_changed = 1;  // a group taken back from d or e must reach active.dat
    }
}

int group_iscached(int g) {
    GRec *r = rec_or_log(g, "iscached FATAL\n");
    if (!r) return 0;
    // With this setting every group that is not deleted counts as cached, whatever its own flag
    // says; group_iscachedreal looks at the flag alone.
    if (config_true(C_CACHEDALL)) return !group_isdeleted(g);
    return r->cache == 'c';
}

int group_iscachedreal(int g) {
    GRec *r = rec_or_log(g, "iscached FATAL\n");
    return r && r->cache == 'c' && !group_isdeleted(g);
}

// Cached and with no download running. group_iscached3 is the wider question: cached or being
// downloaded. Both pass a bad index on so that it is logged in one place.
int group_iscached2(int g) {
    if (bad(g)) return group_iscached(g);
    return !group_inupdate(g) && group_iscached(g);
}

int group_iscached3(int g) {
    if (bad(g)) return group_iscached(g);
    return group_inupdate(g) || group_iscached(g);
}

void group_setcached(int g, int flag) {
    GRec *r = rec_or_log(g, "SETCACHED FATAL\n");
    if (!r) return;
    // Has to run before the flag is stored below, because it tells the first caching of a group
    // from a repeated one.
    if (is_reader() && !is_slave() && flag && r->cache != 'c') {
        imsg("Readonly setcached %s\n", r->name ? r->name : "");
        gh_tell_reader_cached(g);
    }
    r->cache = flag ? 'c' : 'n';
    group_master(g);
}

void group_setcachedc(int g, int c) {
    GRec *r = rec_or_log(g, "SETCACHED FATAL\n");
    if (r) r->cache = (char)c;
}

void group_setcached_hit(int g) {
    GRec *r = grec(g);
    if (!r) return;
    imsg("setcached hit from readonly slave (%s) \n", r->name ? r->name : "");
    // The download flag is set together with the queue entry, so further hits do not queue the
    // group again while the flag stays set. The test must come before group_setcached, which would
    // make the group look cached already.
    if (!group_iscached(g) && !group_inupdate(g)) {
        group_fetch_queue().suck_queue_anyonex(r->name, 0, __FILE__, __LINE__);
        group_setupdate(g, 1);
    }
    int life = settings_int(C_LIFE);
    // Only ever raises the life, so a longer one set for this group is kept.
    if (r->life < life) r->life = life;
    group_setcached(g, 1);
}

void group_setcached_slave(int g) {
    GRec *r = grec(g);
    if (!r || !is_slave()) return;
    int life = settings_int(C_LIFE);
    // Renews only when less than half the life is left: with a setting of 7 the limit is (7 + 1) /
    // 2 = 4, so a life of 3 goes back to 7 and a life of 4 is left alone. This keeps each read
    // from sending a message.
    if (r->life < (life + 1) / 2) {
        r->life = life;
        group_setcached(g, 1);
        gh_tell_slave_cached(g);
    }
}

// The download flags are a plain array of max_groups; an index past it (never
// a real group) reads as 0 rather than reading outside the array.
int group_inupdate(int g) {
    if (g < 0) {
        emsg("In update, g = %d\n", g);
        return 0;
    }
    return gt.inupdate && g < max_groups ? gt.inupdate[g] : 0;
}

void group_setupdate(int g, int v) {
    if (g < 0) {
        emsg("Inupdate failed [%d] = %d\n", g, v);
        return;
    }
    if (gt.inupdate && g < max_groups) gt.inupdate[g] = v;
}

int group_getxover(int g) {
    if (bad(g)) {
        emsg("getxover FATAL %d\n", g);
        return 5;
    }
    GRec *r = gt.groups[g];
    return r ? r->xover : 0;
}

void group_setxover(int g, int days) {
    if (bad(g)) {
        emsg("setxover FATAL %d\n", g);
        return;
    }
    // Kept in a signed char, so days has to lie between -128 and 127.
    if (gt.groups[g]) gt.groups[g]->xover = (signed char)days;
}

int group_isxover(int g) {
    if (bad(g)) {
        emsg("isxover FATAL %d\n", g);
        return 0;
    }
    GRec *r = gt.groups[g];
    // In overview as long as the figure is not above the limit: 30 with a limit of 30 still
    // counts, 31 does not.
    return r && r->xover <= xover_days();
}

void group_setxsort(int g, int t) {
    GRec *r = grec(g);
    if (r) r->isxsort = (char)t;
}

int group_getxsort(int g) {
    if (bad(g)) return 1;
    GRec *r = gt.groups[g];
    return r ? r->isxsort : 0;
}

int group_feedend(int g, int slot) {
    GRec *r = rec_or_log(g, "FEEDEND FATAL\n");
    if (!r) return 0;
    if (slot < 0) {
        emsg("feedend faulty %d:%d\n", g, slot);
        return 0;
    }
    return r->fend[slot_of(slot)];
}

void group_setfeedend(int g, int slot, int n) {
    GRec *r = rec_or_log(g, "SETFEEDEND FATAL\n");
    if (!r) return;
    if (slot < 0) {
        emsg("setfeedend faulty %d:%d=%d\n", g, slot, n);
        return;
    }
    r->fend[slot_of(slot)] = n;
}

void group_setfeedendif(int g, int slot, int n) {
    GRec *r = rec_or_log(g, "SETFEEDEND FATAL\n");
    if (!r) return;
    if (slot < 0) {
        emsg("setfeedend faulty %d:%d=%d\n", g, slot, n);
        return;
    }
    int &f = r->fend[slot_of(slot)];
    // The mark only moves forward; a lower number is ignored.
    if (n > f) f = n;
}

// There is one catch-up mark for the whole group, so the slot is not used here; group_usecatchup
// applies the mark to a single slot.
void group_setcatchup(int g, int, int n) {
    GRec *r = rec_or_log(g, "SETCATCHUP FATAL\n");
    if (r) r->catchup = n;
}

void group_usecatchup(int g, int slot) {
    GRec *r = rec_or_log(g, "USECATCHUP FATAL\n");
    if (!r || slot < 0) return;
    int &f = r->fend[slot_of(slot)];
    // Catching up never moves a feed back: with a catch-up of 50 a mark of 40 becomes 50, while a
    // mark of 60 stays and is logged.
    if (f <= r->catchup) {
        f = r->catchup;
        wmsg("group: Catching up group %s fend %d \n", r->name, f);
    } else {
        emsg("group: Ignoring catchup value group %s [%d] fend %d > catchup %d \n", r->name, slot,
             f, r->catchup);
    }
}

void group_addsize(int g, int bytes) {
    GRec *r = grec(g);
    // The size is kept in hundreds of bytes and rounded down per call: 250 bytes add 2, and 99
    // bytes add nothing.
    if (r) r->size += bytes / 100;
}

void group_addmrej(int g) {
    GRec *r = grec(g);
    if (r && r->mrej < kMrejStop) r->mrej++;
}

int group_getmrej(int g) {
    GRec *r = grec(g);
    return r ? r->mrej : 0;
}

// Reads and sets the flag in one step: the first call for a group gives 0, later ones 1. Without a
// record the answer is 1, as if it had been done.
int group_binsucked(int g) {
    GRec *r = grec(g);
    if (!r) return 1;
    int was = r->binsucked;
    r->binsucked = 1;
    return was;
}

// Returns g even when nothing was stored, so the result does not tell success from failure.
int group_settitle(int g, const char *text) {
    group_names_load();
    GRec *r = grec(g);
    if (g < max_groups && r && text) {
        r->title = mystrkeep(text);
        names_set_changed();
    }
    return g;
}

const char *group_gettitle(int g) {
    group_names_load();
    GRec *r = grec(g);
    return r ? r->title : nullptr;
}

// The answer is 1 when the group cannot be used and 0 when it can, the reverse of most checks
// here.
int group_bounds(int g) {
    if (bad(g)) {
        emsg("group_bounds %d\n", g);
        return 1;
    }
    if (!gt.groups[g]) {
        emsg("group_null %d\n", g);
        return 1;
    }
    return 0;
}

void group_master(int g) {
    GRec *r = grec(g);
    if (!r) return;
    r->changed = 1;
    // A slave marks its own record but sends nothing on.
    if (!is_slave()) gh_tell_marks(g, r->from, r->to, r->range, r->cache, r->mod);
}

// ---- Counting and overview bookkeeping ----------------------------------------

int xover_days() {
    // Read once and then kept, so a changed setting is not seen until group_reset. Zero, a
    // negative value or unreadable text falls back to 30.
    if (xov_days < 0) {
        xov_days = settings_int(C_XOVER_DAYS);
        if (xov_days <= 0) xov_days = 30;
    }
    return xov_days;
}

int group_nxover() {
    int n = 0;
    for (int g = 0; g < gt.ngroups; g++)
        if (group_isxover(g)) n++;
    return n;
}

int group_nx() {
    ensure_loaded();
    return group_nxover();
}

int group_nc() {
    int n = 0;
    for (int g = 0; g < gt.ngroups; g++)
        if (group_iscachedreal(g)) n++;
    return n;
}

int group_hitxover(int g) {
    if (group_bounds(g)) {
        emsg("Hitxover bad number\n");
        return 0;
    }
    GRec *r = gt.groups[g];
    // Uses the stored count when it is known, otherwise the span of the marks, which also counts
    // numbers with no article behind them.
    long long n = r->range >= 0 ? r->range : visible_span(g, r);
    if (r->xover != 0 && g != last_hit)
        dmsg("xover: hitxover %d (%s) range=%d,%lld nohits=%d xover=%d\n", g, r->name, r->range, n,
             nohits, r->xover);
    last_hit = g;
    // Reading brings a group back only above 20 articles: with 21 a figure of 45 drops to 0 and
    // the answer is 1, while with 20 it stays 45 and, under a limit of 30, the answer is 0.
    if (n > kHitMin && !nohits) {
        // Sent before the figure is cleared, so only the hit that changes it sends a message.
        if (r->xover > 0) gh_tell_xoverhit(g);
        r->xover = 0;
    }
    return r->xover <= xover_days();
}

void group_xov_nohits(int flag) { nohits = flag; }

// ---- Article numbering ------------------------------------------------------------

int group_getnext(int g) {
    // A bad index gets no number: an article must not be stored under a
    // group that does not exist.
    if (bad(g)) {
        emsg("getnext FATAL %d\n", g);
        return -1;
    }
    GRec *r = gt.groups[g];
    if (!r) return 0;
    r->lastmsg = 0;
    char lc[kLineMax];
    lower_copy(lc, r->name, sizeof lc);
    // Any one of three conditions makes the number come from the Xref list: an old-style header
    // that matches this group, the replication setting, or group_use_xref. Otherwise the group
    // counts on by itself.
    bool from_list =
        (gh_ishdr_old() && gh_hdr_matchgroup(lc)) || config_true(C_REPLICATE) || use_xref;
    if (!from_list) {
        if (r->to == INT_MAX) {
            emsg("group: %s has no article numbers left, rejecting item\n", r->name);
            return -1;
        }
        // An unknown count stays unknown; only a known one is counted up.
        if (r->range >= 0) r->range++;
        r->to++;
        if (!index_changes()) group_master(g);
        return r->to;
    }
    int i = find_xref(lc);
    // A group missing from the list gets no number of its own, since that would break the match
    // with the upstream numbering; the article is rejected with -1.
    if (i < 0) {
        emsg("Cross post problem, with replicate {%s} rejecting item %d %d\n", r->name, r->to,
             nxref);
        if (nxref > 0) emsg("Original Upstream (%s:%d)\n", xref_group[0], xref_num[0]);
        return -1;
    }
    int n = xref_num[i];
    // Listed numbers may arrive in any order, so the marks are widened to take them in: with marks
    // 10 to 20, number 25 moves the end to 25 and number 7 moves the start to 7.
    if (n > r->to) r->to = n;
    if (n < r->from) r->from = n;
    if (r->range >= 0) r->range++;
    if (!index_changes()) group_master(g);
    return n;
}

void group_setxreplic(const char *text) {
    // Clears first because group_xref returns early on empty text and would leave the old entries
    // in place.
    group_xref_clear();
    if (text && *text) {
        // Stays set even if no entry of the text is usable; group_getnext then rejects the article
        // instead of giving it a local number.
        use_xref = 1;
        char copy[kLineMax * 8];
        // group_xref cuts up the text it is given, so it works on a copy.
        snprintf(copy, sizeof copy, "%s", text);
        group_xref(copy);
    } else {
        use_xref = 0;
    }
}

// Entries with a number below 1 are left out: no article is numbered 0 or
// below, so such an entry can only come from a damaged header.
void group_xref(char *text) {
    // Empty text leaves the present list as it was.
    if (!text || !*text) return;
    nxref = 0;
    char *save = nullptr;
    for (char *w = strtok_r(text, " ,\t\r\n", &save); w && nxref < kXrefMax;
         w = strtok_r(nullptr, " ,\t\r\n", &save)) {
        char *colon = strchr(w, ':');
        if (!colon) continue;  // the host name
        *colon = 0;
        int n = field_num(colon + 1);
        if (n < 1 || !*w) continue;
        xref_put(w, n);
    }
}

void group_xref_ary(int n, const int *groups, const int *numbers) {
    nxref = 0;
    // group_namelc reuses one buffer, which is fine here because xref_put copies the name before
    // the next call.
    for (int i = 0; i < n && nxref < kXrefMax; i++) xref_put(group_namelc(groups[i]), numbers[i]);
}

void group_xref_here(int g, int number) {
    nxref = 0;
    xref_put(group_namelc(g), number);
}

void group_xref_clear() { nxref = 0; }

// The number of the first entry, or 0 for an empty list; group_xref stores none below 1.
int group_here_get() { return nxref > 0 ? xref_num[0] : 0; }

void group_use_xref(int flag) { use_xref = flag; }

// ---- List lines ----------------------------------------------------------------

const char *group_getlist(int g) {
    // Each list function has its own static buffer, so a line is valid until the next call of the
    // same function.
    static char buf[kLineMax];
    GRec *r = list_rec(g);
    if (!r) return "";
    snprintf(buf, sizeof buf, "%s %d %d %c\r\n", r->name, r->to, group_getstart(g), r->mod);
    return buf;
}

const char *group_getlistx(int g) {
    static char buf[kLineMax];
    GRec *r = list_rec(g);
    if (!r) return "";
    int count = group_getrange(g);  // first: a recount may correct the marks
    snprintf(buf, sizeof buf, "%s %d %d %c %d\r\n", r->name, r->to, group_getstart(g), r->mod,
             count);
    return buf;
}

const char *group_getlist2(int g) {
    static char buf[kLineMax];
    GRec *r = list_rec(g);
    if (!r) return "";
    long long count = r->range >= 0 ? r->range : visible_span(g, r);
    // One article is added when downloads are allowed and the group is not cached or still being
    // fetched: a count of 0 is then shown as 1. Cached groups at rest show the plain count.
    if (!group_nodownload() && !(group_iscached(g) && !group_inupdate(g))) count++;
    snprintf(buf, sizeof buf, "%s %d %d %c %d\r\n", r->name, r->to, group_getstart(g), r->mod,
             clamp_int(count));
    return buf;
}

// ---- Other ------------------------------------------------------------------------

void group_null_name(int channel) {
    int nulls = 0, counted = 0;
    char line[kLineMax];
    for (int g = 0; g < gt.ngroups; g++) {
        GRec *r = gt.groups[g];
        if (!r) continue;
        // Empty slots are skipped before this, so the total is of records and can be smaller than
        // ngroups.
        counted++;
        if (r->name) continue;
        nulls++;
        snprintf(line, sizeof line, "Null one [%d]\r\n", g);
        chan_write_s(channel, line);
    }
    snprintf(line, sizeof line, "Totals %d/%d max %d gidmax %d\n", nulls, counted, max_groups,
             xmax_groups);
    chan_write_s(channel, line);
}

int group_fixnames() { return 1; }

int group_fixrange() { return 1; }

void group_fixup(int gid, int number) {
    if (!gid_ok(gid)) return;
    GRec *r = grec(gt.gid_to_g ? gt.gid_to_g[gid] : -1);
    if (!r) return;
    if (r->from < number) r->from = number;
    if (r->to > number) r->to = number;
    r->range = clamp_int((long long)r->range + 1);
}

// ---- What the folders below expiry and the fetch engine ask of them ------------------

void group_set_expire_policy(const ExpirePolicy &p) { expiry = p; }
// Hands out a reference to the single stored policy, so a caller that keeps it also sees one set
// later. The fetch queue below works the same way.
const ExpirePolicy &group_expire_policy() { return expiry; }
void group_set_fetch_queue(const FetchQueue &q) { fetchq = q; }
const FetchQueue &group_fetch_queue() { return fetchq; }
