// ncmd_list_deps.h: what the listing tests see of the stand-ins they link for
// modules not in the tree yet (ncmd_list_deps.cpp).
#pragma once

struct ListDeps {
    bool ml_standin = false;  // the usage-limit stand-in was called (the real module is not linked)
    long long ml_bytes = 0;   // bytes charged to the usage limits
};
extern ListDeps list_deps;
