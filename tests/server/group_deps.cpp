// group_deps.cpp: least stand-ins for the modules the group layer calls that
// are not in the tree yet (store, server core, feeds, fetching, articles, and
// a few runtime routines). Each does nothing, answers "none", or records the
// call for the tests; controls are in group_deps.h.
#include "tests/server/group_deps.h"

#include <fnmatch.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "server/group.h"

GroupDeps deps;

// ---- Store -----------------------------------------------------------------------
int max_groups;
int xmax_groups;
int db_flush() {
    deps.flush_calls++;
    return 1;
}
void db_scan_gids(unsigned char *used, int size) {
    deps.scan_calls++;
    for (int gid : deps.stored_gids)
        if (gid >= 0 && gid < size) used[gid] = 1;
}
void db_clear_group(int g) { deps.cleared.push_back(g); }

// ---- Server core -----------------------------------------------------------------
int is_slave() { return deps.slave; }
int is_reader() { return deps.reader; }
int is_readonly() { return deps.readonly; }
int is_readmaster() { return deps.readmaster; }
void slave_fixgroup(int, int, int, int, int, int) { deps.fixgroup_calls++; }
void slave_group_new(const char *name, const char *creator, const char *flag, const char *,
                     int gid) {
    char line[400];
    snprintf(line, sizeof line, "%s %s %s %d", name, creator, flag, gid);
    deps.newgroups.push_back(line);
}
void readonly_setcached(int) {}
void slave_tellmaster_cached(int) {}
void slave_xoverhit(int) {}
void chan_write_s(int, const char *text) { deps.chan_out += text; }

// ---- Articles, overview, piles, feeds, fetching -------------------------------------
int item_findnum(int, int *low, int *high) {
    if (deps.findnum_count > 0) {
        *low = deps.findnum_low;
        *high = deps.findnum_high;
    }
    return deps.findnum_count;
}
int empty_write() { return 1; }
int empty_read() { return 0; }
void gage_init() {}
void gage_setpile(int) {}
int expire_ispile() { return 0; }
int xov_total_get() { return 0; }
double xcache_hitrate() { return 0.0; }
int suck_upgrade() {
    deps.upgrade_calls++;
    return 1;
}
int suck_queue_anyonex(const char *name, int, const char *, int) {
    deps.queued.push_back(group_find(name));
    return 1;
}
int feed_wanted(const char *) { return deps.wanted; }
void feed_addgroup(int g) { deps.added.push_back(g); }
int feed_mask_reload() { return 1; }
int ishdr_old() { return 1; }
int hdr_matchgroup(const char *) { return deps.hdr_match; }

// ---- Runtime routines not in the library yet --------------------------------------
int match_wild(const char *pattern, const char *text) {
    if (pattern[0] == '*' && pattern[1] == 0) return 1;
    return fnmatch(pattern, text, 0) == 0;
}
int lib_gmtime() { return deps.now ? deps.now : (int)time(nullptr); }
void lib_tzinit() {}
void status_recent(const char *fmt, ...) {
    char buf[600];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    deps.status.push_back(buf);
}
