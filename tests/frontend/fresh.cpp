// fresh.cpp: what the front end's tests reset around each test.
#include "frontend/fe_procs.h"
#include "tests/hermetic.h"

using namespace vmulti;

namespace {
const int registered = hermetic::add_resets({fe_procs_reset});
}  // namespace
