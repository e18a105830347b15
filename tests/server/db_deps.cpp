// db_deps.cpp: least stand-ins, for the store's tests, of what the store calls
// in modules that are not in the tree yet (process kinds, paths, the group
// table, disk use, the disk-space guard, expiry and piles, the process set).
// Each is weak, so that the real module wins once it is linked in.
#include "tests/server/db_deps.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/vopal.h"

#define WEAK __attribute__((weak))

namespace {
struct Group {
    std::string name;
    int gid, low, high, count;
};
std::vector<Group> groups;
long long diskuse = 0;
int paused = 0, deleted = 0, readonly = 0;
std::string chan_out;
char pathbuf[2][700];
int pathpick = 0;

bool valid(int g) { return g >= 0 && g < static_cast<int>(groups.size()); }

const char *join(int key, const char *name) {
    char *buf = pathbuf[pathpick ^= 1];
    const char *dir = config_get(key);
    size_t n = strlen(dir);
    snprintf(buf, 700, "%.400s%s%.200s", dir, n && dir[n - 1] == '/' ? "" : "/", name);
    return buf;
}
}  // namespace

void deps_reset() {
    groups.clear();
    diskuse = 0;
    paused = deleted = readonly = 0;
    chan_out.clear();
}
int deps_group_add(const char *name, int gid) {
    groups.push_back(Group{name, gid, 1, 0, 0});
    return static_cast<int>(groups.size()) - 1;
}
void deps_group_marks(int g, int low, int high, int count) { groups[g].low = low, groups[g].high = high, groups[g].count = count; }
int deps_group_low(int g) { return groups[g].low; }
int deps_group_high(int g) { return groups[g].high; }
int deps_group_count(int g) { return groups[g].count; }
long long deps_diskuse() { return diskuse; }
int deps_paused() { return paused; }
int deps_deleted() { return deleted; }
std::string &deps_chan_out() { return chan_out; }
void deps_set_readonly(int on) { readonly = on; }

WEAK int is_readonly() { return readonly; }
WEAK int slave_n() { return 0; }
WEAK int get_expire_mode() { return 0; }
WEAK const char *file_xwork(const char *name, int gid) {
    if (gid < 0) return join(C_WORKAREA, name);
    char sub[700];
    snprintf(sub, sizeof sub, "%d/%s", gid % 100, name);
    return join(C_WORKAREA, sub);
}

WEAK int group_find(const char *name) {
    if (!name) return -1;
    for (size_t i = 0; i < groups.size(); i++)
        if (strcasecmp(groups[i].name.c_str(), name) == 0) return static_cast<int>(i);
    return -1;
}
WEAK int group_getgroupid(int g) { return valid(g) ? groups[g].gid : 0; }
WEAK int gid_to_group(int gid) {
    for (size_t i = 0; i < groups.size(); i++)
        if (groups[i].gid == gid) return static_cast<int>(i);
    return -1;
}
WEAK int group_n() { return static_cast<int>(groups.size()); }
WEAK const char *group_name_x(int g, const char *, int) { return valid(g) ? groups[g].name.c_str() : ""; }
WEAK int group_isdeleted(int g) { return !valid(g); }
WEAK int group_iscached2(int) { return 0; }
WEAK int group_getstart(int g) { return valid(g) ? groups[g].low : 0; }
WEAK int group_getfrom(int g) { return valid(g) ? groups[g].low : 0; }
WEAK int group_getend(int g) { return valid(g) ? groups[g].high : 0; }
WEAK int group_rawrange(int g) { return valid(g) ? groups[g].count : 0; }
WEAK void group_setstart(int g, int v) { if (valid(g)) groups[g].low = v; }
WEAK void group_setend(int g, int v) { if (valid(g)) groups[g].high = v; }
WEAK void group_setrange(int g, int v) { if (valid(g)) groups[g].count = v; }
WEAK void group_fix_byindex(int g, int low, int high, int count) {
    if (valid(g)) groups[g].low = low, groups[g].high = high, groups[g].count = count;
}
WEAK void group_addsize(int, int) {}
WEAK int group_write() { return 1; }
WEAK int group_malloc_groups() { return 1; }
WEAK void expire_malloc_groups() {}
WEAK void suck_malloc_groups() {}

WEAK void item_delete(int, int) { deleted++; }
WEAK void diskuse_add(int bytes) { diskuse += bytes; if (diskuse < 0) diskuse = 0; }
WEAK void diskuse_set(int value) { diskuse = value; }
WEAK int xov_total_get() { return 0; }
WEAK int hist_current_size() { return 0; }
WEAK void chan_write_s(int, const char *text) { chan_out += text; }
WEAK void lib_setpaused() { paused++; }
WEAK void lib_recheck_space() {}
WEAK void slave_bucket(int, int, int) {}
WEAK void cmdq_add(const char *) {}
WEAK int suck_spawned_expire() { return 0; }
WEAK int is_expiring() { return 0; }
WEAK int expire_ispile() { return 0; }
WEAK int expire_htopile(int) { return 0; }
WEAK int get_sort_piles_nf() { return 0; }
WEAK int gage_getnext() { return 0; }
WEAK int part_callback(int, int, int, int, int) { return 1; }
WEAK const char *dom_ini_get(int key) { return config_get(key); }
