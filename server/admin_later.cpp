// admin_later.cpp: the least versions of the entries in admin_later.h. Weak,
// and built into the stand-in archive, so that a module that lands (or a
// test program's own stand-in) replaces each without an edit here. Jobs do
// nothing; look-ups find nothing; a verb whose work is missing tells the
// operator so in one line, so that an answer never looks like a result.
#include "server/admin_later.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "lib/emsg.h"
#include "lib/nntp.h"
#include "lib/words.h"
#include "server/chan.h"
#include "server/db.h"
#include "server/group.h"
#include "server/hist.h"
#include "server/space.h"

#define WEAK __attribute__((weak))

namespace {
void unavailable(int ch, const char *what) {
    char buf[200];
    snprintf(buf, sizeof buf, "%s: not available on this server yet\r\n", what);
    chan_write_s(ch, buf);
}

// One String per report, kept for the life of the process like the owners' will be.
String report(String *slot, const char *text) {
    if (!*slot) *slot = str_new();
    str_copysn(*slot, text);
    return *slot;
}
}  // namespace

// ---- Expiry -----------------------------------------------------------------------
WEAK void expire_tracemid(const char *) {}

// ---- Store ----------------------------------------------------------------------
WEAK void bsort_que_add_all() {}
WEAK void bsort_que_add_pile(int) {}
WEAK void db_pile_move(int ch, int, int) { unavailable(ch, "piles"); }
WEAK int cmd_du(int, int *groups, const char *, int *articles) {
    *groups = 0;
    *articles = 0;
    return 0;
}
WEAK void cmd_du_all(int ch) { unavailable(ch, "diskuse.all"); }
WEAK void db_show_pile(int ch) { unavailable(ch, "piles"); }
WEAK void db_purge_items() {}
WEAK void db_purge_test(int) {}
WEAK void db_purge_scan_test(int) {}
WEAK void debug_index_show(const char *) {}
WEAK void db_sort_start() {}
WEAK void db_fix_control() {}
WEAK void db_rebuild_ahist(int) {}
WEAK void db_rerun_rules_start(int) {}
WEAK void db_set_addlost(int) {}
WEAK void db_set_renumber(int) {}
WEAK void db_set_regid(int) {}
WEAK void db_set_rebuild(int) {}
WEAK void db_set_rebuild_fast(int) {}
WEAK void db_set_rebuild_rules() {}
WEAK void set_egroups(const char *) {}
WEAK void hist_rebuild() {}
WEAK void hist_delete() {}

// ---- Fetching, pull links, feeds, filters ------------------------------------------
// No expire pass can be scheduled: the fetch engine is missing.
WEAK int suck_addlost() {
    imsg("suck: expire passes not available on this server yet\n");
    return 0;
}
WEAK int suck_reindex() { return suck_addlost(); }
WEAK int suck_refeed(int) { return suck_addlost(); }
WEAK int suck_doxover() { return 0; }
WEAK int scan_missing;
WEAK void feed_doit() {}
WEAK String feed_out() {
    static String s;
    return report(&s, "Outgoing feed statistics not available on this server yet\r\n");
}
WEAK const char *hcache_status() { return "Header cache not available on this server yet\r\n"; }
WEAK void hcache_rebuild() {}
WEAK void part_showindex(int ch) { unavailable(ch, "multi-part index"); }

