// hist_deps.h: controls of the stand-ins in hist_deps.cpp.
#pragma once

#include <set>
#include <string>

struct HistDeps {
    int readonly = 0;                // is_readonly()
    int unknown = -1;                // last group_unknown() flag, -1 never called
    int remember = 0;                // expire_getremember(), days
    std::set<std::string> part_ids;  // ids the multi-part store "holds"
    int part_calls = 0;              // part_hist() calls
};
extern HistDeps hdeps;
