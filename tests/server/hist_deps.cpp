// hist_deps.cpp: stand-ins for what history and the overview hash files call
// in modules that are not in the tree yet. Every one is weak, so the real
// function (or another test file's stand-in) takes its place as soon as it is
// linked into the test program or a benchmark. The controls are in hist_deps.h.
#include "tests/server/hist_deps.h"

#include <ctime>

#include "lib/conf.h"
#include "server/db.h"

#define WEAK __attribute__((weak))

HistDeps hdeps;

// ---- Server process and clock ------------------------------------------------------
WEAK int is_slave() { return 0; }
WEAK int is_readonly() { return hdeps.readonly; }
WEAK time_t xtime_now = 0;
WEAK int slave_n() { return 0; }
// The date routines under hist_add ask these of the server.
WEAK const char *dom_ini_get(int key) { return config_get(key); }

// ---- Group usage --------------------------------------------------------------------------
WEAK void group_unknown(int flag) { hdeps.unknown = flag; }

// ---- Store, expiry, multi-part store ----------------------------------------------------
// Piles are not in the tree: a bucket in use is as old as its creation.
WEAK int db_get_age(int fid) {
    if (fid < 0 || fid >= kMaxBuckets || !dbn[fid].inuse) return 0;
    return dbn[fid].cdate ? dbn[fid].cdate : 1;
}

WEAK int expire_getremember() { return hdeps.remember; }
// The library's file routines (under history's file handling) ask for it.
WEAK int diskuse_get() { return 0; }

WEAK int part_hist(const char *mid) {
    hdeps.part_calls++;
    return hdeps.part_ids.count(mid) ? 1 : 0;
}
