// Stand-ins for the functions the library expects its program to supply.
#include <cstdio>
#include <cstdlib>

#include "lib/vopal.h"

void vopal_exit(const char *reason, const char *file, int line) {
    fprintf(stderr, "vopal_exit: %s (%s:%d)\n", reason, file, line);
    exit(1);
}

// VOPAL_TEST_MEMDEBUG=1 turns on the allocator's debug table for a test.
int vopal_memdebug() {
    const char *v = getenv("VOPAL_TEST_MEMDEBUG");
    return v && *v == '1';
}

const char *hist_status() { return nullptr; }
const char *hist_status_s() { return nullptr; }
const char *group_status() { return nullptr; }
long long fx_total() { return 0; }

// Process kind, virtual domain, group table and store as the runtime routines
// see them: plain values the tests set (hooks.h).
#include "lib/conf.h"
#include "tests/lib/hooks.h"

int hook_slave_n;
const char *hook_dom_myname;
const char *hook_dom_stamp;
const char *hook_group_name = "";
int hook_group_id;
int hook_diskuse;
int hook_total_space;

int slave_n() { return hook_slave_n; }
const char *dom_ini_get(int key) {
    if (key == C_MYNAME && hook_dom_myname) return hook_dom_myname;
    if (key == C_STAMP_PATH && hook_dom_stamp) return hook_dom_stamp;
    return config_get(key);
}
const char *group_namelc_x(int g, const char *, int) { return g >= 0 ? hook_group_name : ""; }
int group_getgroupid(int g) { return g >= 0 ? hook_group_id : 0; }
int diskuse_get() { return hook_diskuse; }
int db_total_space() { return hook_total_space; }
