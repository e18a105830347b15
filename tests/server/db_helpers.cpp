// db_helpers.cpp: the helpers the store's tests use on the real group table,
// disk-use counter, cancel list and settings.
#include "tests/server/db_helpers.h"

#include <dirent.h>

#include <cstdio>
#include <sstream>
#include <vector>

#include "lib/conf.h"
#include "lib/path.h"
#include "server/ctl/ctl.h"
#include "server/store/db.h"
#include "server/group/group.h"
#include "tests/testutil.h"

void deps_reset() { diskuse_set(0); }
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
namespace {
long cancels_mark = 0;

// Lines of the fast cancels the store recorded, from byte at on.
std::vector<std::string> cancel_lines(long at) {
    std::string text = testutil::read_file(file_work("cancel2.dat"));
    std::vector<std::string> out;
    std::istringstream in(text.size() > static_cast<size_t>(at) ? text.substr(at) : "");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}
}  // namespace

// The store's own records of what it was asked to cancel: the fast cancels
// of cancel2.dat and the deletion-list lines of immediate cancels.
int deps_deleted() {
    int n = static_cast<int>(cancel_lines(0).size());
    std::string spool = config_getu(C_SPOOL);
    if (DIR *d = opendir(spool.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() < 5 || name.compare(name.size() - 4, 4, ".del") != 0) continue;
            std::istringstream in(testutil::read_file(spool + name));
            for (std::string line; std::getline(in, line);) n++;
        }
        closedir(d);
    }
    return n;
}

void deps_cancels_mark() { cancels_mark = static_cast<long>(testutil::read_file(file_work("cancel2.dat")).size()); }

std::string deps_cancels() {
    std::string out;
    for (const std::string &line : cancel_lines(cancels_mark)) {
        std::istringstream in(line);
        int gid = 0, num = 0, islink = 0;
        std::string who;
        in >> gid >> num >> islink >> who;
        out += std::to_string(gid_to_group(gid)) + ":" + std::to_string(num) + ":" + who + ":" +
               std::to_string(islink) + " ";
    }
    return out;
}
// The real process kinds read READONLY_ID, so the test's settings file gets
// (or loses) that line and is loaded again.
void deps_set_readonly(int on) {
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
