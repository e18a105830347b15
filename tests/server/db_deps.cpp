// db_deps.cpp: the helpers the store's tests use on the real group table and
// on the stand-ins of the modules still to come (tests/server/hooks.cpp for
// the store's callees, group_deps.cpp for the process kinds and channels).
#include "tests/server/db_deps.h"

#include <cstdio>

#include "lib/conf.h"
#include "lib/path.h"
#include "server/artdel.h"
#include "server/group.h"
#include "tests/testutil.h"
#include "tests/server/group_deps.h"

void deps_reset() {
    diskuse_set(0);
    hook_paused = hook_item_deleted = 0;
    deps.readonly = 0;
    deps.chan_out.clear();
}
int deps_group_add(const char *name, int gid) {
    int g = group_find(name);
    if (g >= 0) return g;
    group_slavegid(gid);
    return group_add(name);
}
void deps_group_marks(int g, int low, int high, int count) { group_fix_byindex(g, low, high, count); }
int deps_group_low(int g) { return group_getfrom(g); }
int deps_group_high(int g) { return group_getend(g); }
int deps_group_count(int g) { return group_rawrange(g); }
// The exact bytes, as the disk-use counter writes them to diskuse.dat.
long long deps_diskuse() {
    diskuse_flush();
    long long megs = 0, bytes = 0;
    if (FILE *f = fopen(file_work("diskuse.dat"), "r")) {
        if (fscanf(f, "megs %lld bytes %lld", &megs, &bytes) != 2) megs = bytes = -1;
        fclose(f);
    }
    return megs * 1000000 + bytes;
}
int deps_paused() { return hook_paused; }
int deps_deleted() { return hook_item_deleted; }
std::string &deps_chan_out() { return deps.chan_out; }
// The real process kinds read READONLY_ID, so the test's settings file gets
// (or loses) that line and is loaded again.
void deps_set_readonly(int on) {
    deps.readonly = on;
    std::string path = get_dconfig(), text = testutil::read_file(path), kept;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size() - 1;
        std::string line = text.substr(at, nl - at + 1);
        if (line.rfind("READONLY_ID", 0) != 0) kept += line;
        at = nl + 1;
    }
    if (on) kept += "READONLY_ID 1\n";
    testutil::write_file(path, kept);
    config_load();
}
