// hist_deps.cpp: stand-ins for what history and the overview hash files call
// in modules that are not in the tree yet. Every one is weak, so the real
// function (or another test file's stand-in) takes its place as soon as it is
// linked into the test program. The controls are in hist_deps.h.
#include "tests/server/hist_deps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "lib/conf.h"

#define WEAK __attribute__((weak))

HistDeps hdeps;

namespace {
struct StubGroup {
    std::string name;
    int low, high;
};
std::vector<StubGroup> groups;
}  // namespace

// ---- Server process and clock ------------------------------------------------------
WEAK int is_slave() { return 0; }
WEAK int is_readonly() { return hdeps.readonly; }
WEAK time_t xtime_now = 0;
WEAK int slave_n() { return 0; }
// The date routines under hist_add ask these of the server.
WEAK const char *dom_ini_get(int key) { return config_get(key); }

// ---- Group table --------------------------------------------------------------------------
WEAK int max_groups = 0;
WEAK int xmax_groups = 0;
WEAK int group_malloc_groups() { return 1; }
WEAK void group_read() {}

// "name high low flag", as in active.dat.
WEAK int group_add(const char *line) {
    char name[200];
    int high = 0, low = 0;
    if (sscanf(line, "%199s %d %d", name, &high, &low) < 1) return -1;
    groups.push_back(StubGroup{name, low, high});
    return (int)groups.size() - 1;
}

WEAK int group_find(const char *name) {
    if (!name) return -1;
    std::string want(name, strcspn(name, " "));
    for (size_t i = 0; i < groups.size(); i++)
        if (strcasecmp(groups[i].name.c_str(), want.c_str()) == 0) return (int)i;
    return -1;
}

WEAK const char *group_name_x(int g, const char *, int) {
    return g >= 0 && g < (int)groups.size() ? groups[g].name.c_str() : "";
}

WEAK int group_getfake(int g) { return g >= 0 && g < (int)groups.size() ? groups[g].low - 1 : 0; }

WEAK void group_unknown(int flag) { hdeps.unknown = flag; }

// ---- Store, expiry, multi-part store ----------------------------------------------------
WEAK int db_total_space() { return hdeps.total_space; }
WEAK int diskuse_get() { return 0; }

WEAK int g_list_start(int) {
    hdeps.list_pos = 0;
    return hdeps.list.empty() ? -1 : hdeps.list[0];
}

WEAK int g_list_next() {
    if (++hdeps.list_pos >= hdeps.list.size()) return -1;
    return hdeps.list[hdeps.list_pos];
}

WEAK int expire_getremember() { return hdeps.remember; }

WEAK int part_hist(const char *mid) {
    hdeps.part_calls++;
    return hdeps.part_ids.count(mid) ? 1 : 0;
}
