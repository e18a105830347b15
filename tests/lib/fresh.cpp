// fresh.cpp: what the library tests reset around each test.
#include "tests/hermetic.h"
#include "tests/lib/hooks.h"
#include "tests/lib_fresh.h"

namespace {
const int registered = hermetic::add_resets({LIB_FRESH, hooks_reset});
}  // namespace
