// pipe_deps.h: controls and records of the stand-ins in pipe_deps.cpp, which
// take the place of the overview layer and the external filter in the
// pipeline tests until those modules are linked.
#pragma once

#include <string>
#include <vector>

struct PipeDeps {
    std::vector<std::string> overview;  // item_xover_write_cached: "g:num"
    int filter_code = 235;              // filter_isok's answer
    int filter_calls = 0;
};
extern PipeDeps pdeps;
