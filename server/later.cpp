// later.cpp: stand-ins for the entries of later.h, one short function each.
// Start-up, shutdown and background jobs do nothing; look-ups find nothing;
// commands answer as their own code answers when the group, article or right
// asked for does not exist. Replace each when its module lands.
#include "server/later.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "server/access.h"
#include "server/group.h"
#include "server/group_int.h"
#include "server/chan.h"
#include "server/ncmd.h"

// Weak, so that each module's real entry takes over once it is linked (and a
// test program's own stand-in where it has one).
#define WEAK __attribute__((weak))

// ---- Program-supplied functions of the library (lib/vopal.h) ---------------------------
WEAK const char *db_spool_dir(int) { return ""; }
WEAK int db_total_space() { return 0; }

// ---- Line handlers of other input states ---------------------------------------------

// ---- Connection statistics, accounting, usage ------------------------------------------

// ---- Group table, articles, overview ---------------------------------------------------------

// ---- What the group table needs of the store, feeds, articles and the process set --------------
WEAK int max_groups;
WEAK int xmax_groups;
WEAK void db_scan_gids(unsigned char *, int) {}
WEAK void db_clear_group(int) {}

// ---- What history and the overview hash files need (declared in server/histdeps.h) -------------
WEAK int g_list_start(int) { return -1; }
WEAK int g_list_next() { return -1; }

// ---- Store, history, overview hash files ------------------------------------------------------
// Sizes the group tables as the store will: MAX_GROUPS, 55000 when unset,
// within 1000..200000.
WEAK void db_malloc_groups() {
    max_groups = atoi(config_get(C_MAX_GROUPS));
    if (max_groups == 0) max_groups = 55000;
    if (max_groups < 1000) max_groups = 1000;
    if (max_groups > 200000) max_groups = 200000;
    xmax_groups = max_groups + 5000;
    group_malloc_groups();
}
WEAK void db_init() {}
WEAK void db_exit() {}
WEAK void db_reload() {}
WEAK void db_idle() {}
WEAK void db_idle_slow() {}
WEAK int db_flush() { return 1; }
WEAK void db_do_later() {}
WEAK void db_kill_lost_bkgnd() {}
WEAK void dbi_setmap(int) {}
WEAK void fx_setmax(int) {}
WEAK void dbi_setfx(int) {}
WEAK void idx_write_flush(const char *) {}
WEAK void out_flush() {}
WEAK long long fx_total() { return 0; }

// ---- Feeds, fetching, pulls, multi-part, header cache -------------------------------------------
WEAK void ras_hangup() {}

// ---- Read-only servers, process set, disk guard ---------------------------------------------------
WEAK void mem_flush() {}

// ---- What the store calls in modules still to come -------------------------
// (articles, disk use, the process set, the scheduler, expiry and piles,
// multi-part storage): nothing is expiring, no piles, nothing to tell.
#include "server/dbdeps.h"

WEAK int get_expire_mode() { return 0; }
WEAK const char *file_xwork(const char *name, int) { return name; }

// ---- What the feed table, routing, the disk-space guard and the usage -----------
// records call in modules still to come (declared in server/feed_deps.h):
// a refusal is not silenced.
WEAK void set_rej_silent(int) {}
