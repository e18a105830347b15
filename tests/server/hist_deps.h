// hist_deps.h: controls of the stand-ins in hist_deps.cpp.
#pragma once

#include <set>
#include <string>
#include <vector>

struct HistDeps {
    int readonly = 0;            // is_readonly()
    int unknown = -1;            // last group_unknown() flag, -1 never called (stand-in only)
    int total_space = 0;         // db_total_space(), megabytes
    int remember = 0;            // expire_getremember(), days
    std::vector<int> list;       // article numbers g_list_start / g_list_next walk
    size_t list_pos = 0;
    std::set<std::string> part_ids;  // ids the multi-part store "holds"
    int part_calls = 0;          // part_hist() calls, only counted by the stand-in
};
extern HistDeps hdeps;

int group_add(const char *line);   // "name high low flag"; index or -1
int group_malloc_groups();
void group_read();
extern int max_groups;
extern int xmax_groups;
