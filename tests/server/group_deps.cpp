// group_deps.cpp: least stand-ins for the modules the group layer calls that
// are not in the tree yet (store, server core, feeds, fetching, articles).
// Each does nothing, answers "none", or records the call for the tests;
// controls are in group_deps.h.
#include "tests/server/group_deps.h"

#include <cstdio>

#include "lib/conf.h"
#include "server/group.h"

// Weak, so that each module's real entry takes over once it is linked.
#define WEAK __attribute__((weak))

GroupDeps deps;

// ---- Store -----------------------------------------------------------------------
WEAK int max_groups;
WEAK int xmax_groups;
WEAK int db_flush() {
    deps.flush_calls++;
    return 1;
}
WEAK void db_scan_gids(unsigned char *used, int size) {
    deps.scan_calls++;
    for (int gid : deps.stored_gids)
        if (gid >= 0 && gid < size) used[gid] = 1;
}
WEAK void db_clear_group(int g) { deps.cleared.push_back(g); }

// ---- Server core -----------------------------------------------------------------
WEAK int slave_n() { return 0; }
WEAK const char *dom_ini_get(int key) { return config_get(key); }
WEAK int is_slave() { return deps.slave; }
WEAK int is_reader() { return deps.reader; }
WEAK int is_readonly() { return deps.readonly; }
WEAK int is_readmaster() { return deps.readmaster; }
WEAK void readonly_setcached(int) {}
WEAK void chan_write_s(int, const char *text) { deps.chan_out += text; }

// ---- Articles, overview, piles, feeds, fetching -------------------------------------
WEAK int item_findnum(int, int *low, int *high) {
    if (deps.findnum_count > 0) {
        *low = deps.findnum_low;
        *high = deps.findnum_high;
    }
    return deps.findnum_count;
}
WEAK void gage_setpile(int) {}
WEAK int expire_ispile() { return 0; }
WEAK int xov_total_get() { return 0; }
WEAK double xcache_hitrate() { return 0.0; }
WEAK int suck_upgrade() {
    deps.upgrade_calls++;
    return 1;
}
WEAK int feed_wanted(const char *) { return deps.wanted; }
WEAK void feed_addgroup(int g) { deps.added.push_back(g); }
WEAK int feed_mask_reload() { return 1; }
WEAK int ishdr_old() { return 1; }
WEAK int hdr_matchgroup(const char *) { return deps.hdr_match; }
