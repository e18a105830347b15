// xcache.cpp: the overview read cache, the write-behind cache, the background
// sort queue, the repair after outside rewrites, and the read benchmark.
//
// Before touching it:
// - Read cache: three parallel arrays of XOVER_CACHE slots, allocated on
//   first use; slot of (g, n) = |((g mod 20003) * 2000 mod 30001 + n mod
//   20000) mod size| with C++'s truncating division. A store replaces
//   whatever the slot held; lines of 401 bytes or more are never kept.
// - Write-behind cache: one list per group index (newest first), written out
//   in arrival order by wcache_write_one. Only the writing server creates the
//   table; with it absent (a negative XOVER_WRITE_CACHE, or before
//   wcache_init) every line goes to the file at once.
// - Work files: xover_sort.do (read-only servers append group names, one a
//   line, LF), xovpatch.dat (the spawned expire process appends "%s\n" per
//   rewritten group; only whole lines are taken, so a name being written is
//   read on the next pass).
#include "server/overview/xcache.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/memdebug.h"
#include "lib/path.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "server/chan/chan.h"
#include "server/coord/coord.h"
#include "server/store/db.h"
#include "server/expire/expire.h"
#include "server/group/group.h"
#include "server/overview/item.h"
#include "server/proc/proc.h"
#include "server/overview/xover.h"

namespace {

void (*master_sort)(int g);  // a slave's request to its master (xidle_set_master_sort)

constexpr int kCacheDefault = 3500;   // tuning: read cache slots when XOVER_CACHE is unset
constexpr int kCacheLine = 401;       // fixed: lines this long are not cached
constexpr int kWriteDefault = 1000;   // tuning: write-behind lines when the setting is 0
constexpr int kNameLine = 600;        // fixed: a group name line of the work files (599)
constexpr int kPatchSeconds = 11;     // fixed: the patch list is read at most this long
constexpr long long kSecondNs = 1000000000LL;  // fixed: nanoseconds in a second
constexpr int kTestForward = 200000;  // fixed: benchmark reads
constexpr int kTestOther = 500;

// The leading decimal number of a text, 0 when there is none.
int setting_number(const char *v) {
    int n = 0;
    std::from_chars(v, v + strlen(v), n);
    return n;
}

int setting_int(int key) { return setting_number(config_get(key)); }

// ---- Read cache ----------------------------------------------------------------------
int xcache_size;
int *xcache_gid, *xcache_num;
String *xcache_str;
bool xcache_inited;
long long xhit, xmiss;

void xcache_alloc() {
    xcache_size = setting_int(C_XOVER_CACHE);
    if (xcache_size < 1) xcache_size = kCacheDefault;
    xcache_gid = static_cast<int *>(MALLOC2(xcache_size * static_cast<int>(sizeof(int)), M_XCACHE));
    xcache_num = static_cast<int *>(MALLOC2(xcache_size * static_cast<int>(sizeof(int)), M_XCACHE));
    xcache_str =
        static_cast<String *>(MALLOC2(xcache_size * static_cast<int>(sizeof(String)), M_XCACHE));
    for (int i = 0; i < xcache_size; i++) {
        xcache_gid[i] = -1;
        xcache_num[i] = 0;
        xcache_str[i] = nullptr;
    }
    xcache_inited = true;
}

void free_line(int slot) {
    if (xcache_str[slot]) {
        mem_log(M_XCACHE, -xcache_str[slot]->total);
        str_free(xcache_str[slot]);
        xcache_str[slot] = nullptr;
    }
    xcache_gid[slot] = -1;
}

// The lines and the three tables, when made (a resize or a reset).
void free_tables() {
    if (xcache_inited) {
        for (int i = 0; i < xcache_size; i++) free_line(i);
        FREE2(xcache_gid, M_XCACHE);
        FREE2(xcache_num, M_XCACHE);
        FREE2(xcache_str, M_XCACHE);
    }
}

// ---- Write-behind cache -------------------------------------------------------------
struct WcacheEntry {
    String str;
    int grp;
    int num;
    WcacheEntry *next;
};
int maxcache;
WcacheEntry **wlist;
int wlist_size;
int nwcache;
int wpos;

void wcache_add(int g, int num, String line) {
    if (g < 0 || g >= wlist_size) return;
    auto *e = static_cast<WcacheEntry *>(MALLOC2(sizeof(WcacheEntry), M_XWRITE));
    e->str = str_new();
    str_copy(e->str, line);
    e->grp = g;
    e->num = num;
    e->next = wlist[g];
    wlist[g] = e;
    nwcache++;
}

// ---- Background sort ----------------------------------------------------------------
unsigned char *xidle_mask;
int mask_size;
int nxidle;
int xbusy;
int xcur_grp = -1;
char status_buf[600];

void ask_sort_by_file(const char *name) {
    const char *path = file_work("xover_sort.do");
    FILE *f = fopen(path, "ae");
    if (!f) {
        imsg("Could not write to file %s\n", path);
        return;
    }
    imsg("Writing to %s %s\n", path, name);
    fprintf(f, "%s\n", name);
    fclose(f);
}

// Reads names, one a line, from f; each known group is handed to fn. Only
// lines ending in LF count; *upto is left before a line still being written.
template <class F>
void read_names(FILE *f, long *upto, long long deadline_ns, F fn) {
    char line[kNameLine];
    while (lib_mono_ns() < deadline_ns) {
        long at = ftell(f);
        if (!fgets(line, sizeof line, f)) break;
        size_t n = strlen(line);
        if (n == 0 || line[n - 1] != '\n') {
            if (feof(f)) {
                fseek(f, at, SEEK_SET);
                break;
            }
            continue;  // a name too long for any group: skipped
        }
        line[strcspn(line, "\r\n")] = '\0';
        int g = group_find(line);
        if (g >= 0) fn(g, line);
    }
    if (upto) *upto = ftell(f);
}

long xtupto;

// ---- Benchmark ----------------------------------------------------------------------
struct Tally {
    int tried = 0, found = 0;
    long long bytes = 0;
    long cpu0 = my_clock();
    long long t0 = lib_mono_ns();
};

void read_one(Tally &t, int g, int num, int flag) {
    t.tried++;
    if (g < 0 || g >= group_n()) return;
    if (String s = item_xover(g, num, flag)) {
        t.found++;
        t.bytes += str_len(s);
    }
}

void report(int ch, const char *what, const Tally &t) {
    double cpu = static_cast<double>(my_clock() - t.cpu0) / 60.0;
    long long ms = (lib_mono_ns() - t.t0) / 1000000;
    long long rate = t.bytes / (ms > 0 ? ms : 1);
    char line[600];
    snprintf(line, sizeof line, "%s %d of %d items ok, cpu=%3.6g seconds, time=%dmsec %d bytes %dk/sec\n",
             what, t.found, t.tried, cpu, static_cast<int>(ms), static_cast<int>(t.bytes),
             static_cast<int>(rate));
    chan_write_s(ch, line);
}

}  // namespace

// ---- Read cache ----------------------------------------------------------------------

int xcache_hash(int g, int num) {
    if (!xcache_inited) xcache_alloc();
    // A line is looked up and then stored under the same key, and overview
    // answers go through a group's numbers in order: the division by the
    // table size is done once for the pair, and the slot of the next number
    // of the same group is the next slot.
    static int last_g = -1, last_num, last_size, last_slot;
    if (g == last_g && xcache_size == last_size && g >= 0 && last_num >= 0) {
        if (num == last_num) return last_slot;
        if (num == last_num + 1 && num % 20000 != 0) {
            last_num = num;
            last_slot = last_slot + 1 < xcache_size ? last_slot + 1 : 0;
            return last_slot;
        }
    }
    int h = ((g % 20003) * 2000 % 30001 + num % 20000) % xcache_size;
    last_g = g;
    last_num = num;
    last_size = xcache_size;
    last_slot = h < 0 ? -h : h;
    return last_slot;
}

String xcache_get(int g, int num) {
    if (!xcache_inited) xcache_alloc();
    int slot = xcache_hash(g, num);
    if (xcache_gid[slot] != g || xcache_num[slot] != num) return nullptr;
    return xcache_str[slot];
}

void xcache_store(int g, int num, String line) {
    if (!line || config_true(C_XOVER_CACHE_DISABLE) || str_len(line) >= kCacheLine) return;
    if (!xcache_inited) xcache_alloc();
    int slot = xcache_hash(g, num);
    xcache_gid[slot] = -1;
    String &s = xcache_str[slot];
    if (!s) s = str_new();
    int before = s->total;
    str_copy(s, line);
    mem_log(M_XCACHE, s->total - before);
    xcache_num[slot] = num;
    xcache_gid[slot] = g;
}

void xcache_forget(int g, int num) {
    if (!xcache_inited) return;
    int slot = xcache_hash(g, num);
    if (xcache_gid[slot] == g && xcache_num[slot] == num) free_line(slot);
}

void xcache_init() {
    free_tables();
    xcache_alloc();
}

double xcache_hitrate() {
    if (xmiss == 0) xmiss = 1;
    return static_cast<double>(xhit) / static_cast<double>(xmiss + xhit);
}

void xcache_hit() { xhit++; }
void xcache_miss() { xmiss++; }

// ---- Write-behind cache -------------------------------------------------------------

void item_xover_write_cached(int g, int num, String line, int force) {
    if (!wlist) {
        item_xover_write(g, num, line, force);
        return;
    }
    wcache_add(g, num, line);
    if (nwcache > maxcache) wcache_shrink();
}

void wcache_init() {
    maxcache = setting_int(C_XOVER_WRITE_CACHE);
    if (maxcache == 0) maxcache = kWriteDefault;
    if (maxcache < 0 || wlist || is_readonly() || max_groups < 1) return;
    wlist_size = max_groups;
    wlist = static_cast<WcacheEntry **>(
        MALLOC2(wlist_size * static_cast<int>(sizeof(WcacheEntry *)), M_XWRITE));
    for (int i = 0; i < wlist_size; i++) wlist[i] = nullptr;
}

int wcache_on() { return wlist != nullptr; }

void wcache_write_one(int g, int after) {
    if (!wlist) return;
    if (g >= wlist_size) {
        emsg("wcache_write_one, invalid group %d\n", g);
        return;
    }
    if (g < 0 || !wlist[g]) return;
    WcacheEntry *rev = nullptr;
    for (WcacheEntry *e = wlist[g]; e;) {
        WcacheEntry *next = e->next;
        e->next = rev;
        rev = e;
        e = next;
    }
    wlist[g] = nullptr;
    int n = 0;
    while (rev) {
        WcacheEntry *e = rev;
        rev = e->next;
        if (e->num > after) item_xover_write(g, e->num, e->str, 1);
        str_free(e->str);
        FREE2(e, M_XWRITE);
        nwcache--;
        n++;
    }
    dmsg("item: Wrote xover cache for group %.200s, %d items\n", group_name(g), n);
}

void wcache_shrink() {
    if (!wlist || nwcache == 0) return;
    for (int g = wpos; g < wlist_size; g++) {
        if (wlist[g]) {
            wpos = g + 1;
            wcache_write_one(g, -1);
            return;
        }
    }
    int old = wpos < wlist_size ? wpos : wlist_size - 1;
    int g = 0;
    for (; g < old && !wlist[g]; g++) {
    }
    wpos = g + 1;
    if (wlist[g]) wcache_write_one(g, -1);
}

void wcache_write_all() {
    if (!wlist) return;
    for (int g = 0; g < wlist_size; g++) wcache_write_one(g, -1);
}

int wcache_find_first(int g) {
    if (!wlist || g < 0) return -1;
    if (g >= wlist_size) {
        emsg("2wcache_write_one, invalid group %d\n", g);
        return -1;
    }
    int first = -1;
    for (WcacheEntry *e = wlist[g]; e; e = e->next)
        if (first < 0 || e->num < first) first = e->num;
    return first;
}

// ---- Background sort ----------------------------------------------------------------

void xidle_set_master_sort(void (*ask)(int g)) { master_sort = ask; }

void xidle_sort(int g) {
    if (!xidle_mask || g < 0 || g >= mask_size || xidle_mask[g]) return;
    if (group_getxsort(g)) {
        imsg("xidle: Not sorting group again %.200s\n", group_name(g));
        return;
    }
    group_setxsort(g, 1);
    if (config_true(C_XOVER_NOIDLE)) return;
    xidle_mask[g] = 1;
    if (is_slave()) {
        if (master_sort) master_sort(g);
    } else if (is_readonly()) {
        ask_sort_by_file(group_name(g));
    } else {
        imsg("xidle: Scheduling sort of (%s)\n", group_name(g));
        nxidle++;
    }
}

void xidle_do() {
    if (!xidle_mask && max_groups > 0) {
        mask_size = max_groups;
        xidle_mask = static_cast<unsigned char *>(MALLOC2(mask_size, M_XWRITE));
        memset(xidle_mask, 0, mask_size);
    }
    if (is_readonly() || !xidle_mask) return;
    // Groups queued by a feed's first readers are mostly small: one call
    // goes on to the next queued group while its slice of the loop lasts
    // (expire_slice_over, as the expiry steps), so that a queue of many
    // groups is done in seconds, not in two seconds a group.
    long long slice = expire_slice_start();
    do {
        if (xbusy) {
            stat_start(X_XSORT);
            int done = item_expire_xover_idle(xcur_grp);
            stat_end(X_XSORT);
            if (!done) return;
            wmsg("xidle: Sort completed (%s)\n", group_name(xcur_grp));
            xbusy = 0;
        }
        if (nxidle == 0) return;
        int g = 0;
        while (g < mask_size && !xidle_mask[g]) g++;
        if (g == mask_size) {
            nxidle = 0;
            return;
        }
        imsg("xidle: Sorting (%s)\n", group_name(g));
        xidle_mask[g] = 0;
        xcur_grp = g;
        xbusy = 1;
        xover2_counts()->ngroups++;
        nxidle--;
    } while (!expire_slice_over(slice, 1, 0));
}

void xidle_do_file() {
    if (is_readonly()) return;
    const char *path = file_work("xover_sort.do");
    FILE *f = fopen(path, "re");
    if (!f) return;
    read_names(f, nullptr, lib_mono_ns() + 3600 * kSecondNs, [](int g, const char *name) {
        imsg("Readonly slave asked us to sort xover file for (%s)\n", name);
        xidle_sort(g);
    });
    fclose(f);
    unlink(path);
}

const char *xidle_status() {
    const XoverSortCounts *c = xover2_counts();
    if (c->ngroups == 0 && !status_buf[0]) return status_buf;
    snprintf(status_buf, sizeof status_buf, "xbuild: q=%d sorted=%d, fillin=%d copy=%d miss=%d %d\r\n",
             nxidle, c->ngroups, c->nfill, c->ncopy, c->nmiss, c->nmiss2);
    return status_buf;
}

// ---- Repairs and tests --------------------------------------------------------------

int item_xover_test(int ch, int g) {
    wcache_write_one(g, -1);
    xcache_init();
    std::vector<int> nums;
    for (int n = g_list_start(g); n >= 0 && static_cast<int>(nums.size()) < kTestForward;
         n = g_list_next())
        nums.push_back(n);
    Tally fwd;
    for (size_t i = 0; i < nums.size(); i++) read_one(fwd, g, nums[i], i > 0);
    report(ch, "Read", fwd);

    xcache_init();
    int high = group_getend(g), low = group_getstart(g);
    Tally rev;
    for (int i = 0; i < kTestOther; i++) read_one(rev, g, high - i, 0);
    report(ch, "Reverse", rev);

    xcache_init();
    srand(1);
    int span = high - low > 0 ? high - low : 1;
    Tally rnd;
    for (int i = 0; i < kTestOther; i++) {
        int n = low + abs(rand() % span);
        read_one(rnd, g + n % 3, n, 0);
    }
    report(ch, "Random", rnd);
    return 1;
}

int item_xover_patchend(int g) {
    if (g < 0) return 1;
    item_xover_close();
    int last = item_xover_findlast(g);
    int first = wcache_find_first(g);
    imsg("Last message in file was %d, first in xover is %d\n", last, first);
    int limit = first >= 0 ? first : group_getend(g) + 1;
    std::vector<int> nums;
    for (int n = g_list_start(g); n > 0 && n < limit; n = g_list_next())
        if (n > last) nums.push_back(n);
    for (int n : nums) {
        String head = item_head(g, n);
        if (!head) {
            imsg("Xover patchend, could not find %s:%d\n", group_name(g), n);
            continue;
        }
        item_xover_write(g, n, xover_make(head, n), 1);
    }
    wcache_write_one(g, last);
    return 1;
}

// The number of the last whole line: the tail is read in steps of 1000 bytes
// back from the end until a line is found or 40000 bytes were tried.
int item_xover_findlast(int g) {
    item_xover_close();
    const char *path = file_xover(g);
    FILE *f = fopen(path, "rbe");
    if (!f) {
        filemsg("Could not open %.200s to find last item\n", path);
        return -1;
    }
    fseeko(f, 0, SEEK_END);
    long long size = ftello(f);
    int last = 0;
    char line[20000];
    for (long long back = 1000; last == 0 && back <= 40000; back += 1000) {
        bool from_start = size <= back;
        if (fseeko(f, from_start ? 0 : size - back, SEEK_SET) != 0) break;
        if (!from_start && !fgets(line, sizeof line, f)) break;  // the partial line
        while (fgets(line, sizeof line, f)) {
            size_t n = strlen(line);
            if (n > 0 && line[n - 1] == '\n') last = setting_number(line);
        }
        if (from_start) break;
    }
    fclose(f);
    return last;
}

int xtell_master_patch(const char *name) {
    FILE *f = fopen(file_work("xovpatch.dat"), "ae");
    if (!f) return 1;
    fprintf(f, "%s\n", name);
    fclose(f);
    return 1;
}

void xtell_master_reset() {
    xtupto = 0;
    unlink(file_work("xovpatch.dat"));
}

void xtell_check() {
    if (!suck_spawned_expire()) return;
    FILE *f = fopen(file_work("xovpatch.dat"), "re");
    if (!f) return;
    if (fseek(f, xtupto, SEEK_SET) == 0) {
        long long until = lib_mono_ns() + kPatchSeconds * kSecondNs;
        read_names(f, &xtupto, until, [](int g, const char *name) {
            imsg("Patch end of xover file (%s)\n", name);
            item_xover_patchend(g);
        });
        imsg("patch: upto %ld\n", xtupto);
    }
    fclose(f);
}

void xcache_reset() {
    free_tables();
    xcache_gid = xcache_num = nullptr;
    xcache_str = nullptr;
    xcache_size = 0;
    xcache_inited = false;
    xhit = xmiss = 0;
    for (int g = 0; wlist && g < wlist_size; g++) {
        for (WcacheEntry *e = wlist[g], *next; e; e = next) {
            next = e->next;
            str_free(e->str);
            FREE2(e, M_XWRITE);
        }
    }
    if (wlist) FREE2(wlist, M_XWRITE);
    wlist = nullptr;
    wlist_size = nwcache = wpos = maxcache = 0;
    if (xidle_mask) FREE2(xidle_mask, M_XWRITE);
    xidle_mask = nullptr;
    mask_size = nxidle = xbusy = 0;
    xcur_grp = -1;
    status_buf[0] = '\0';
    xtupto = 0;
}
