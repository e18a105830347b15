// fresh.cpp: what the library tests reset around each test. Last, once the
// log is closed: an empty folder of its own as the current folder, since a
// test that logs without a log folder set writes the log where it stands.
#include "tests/hermetic.h"
#include "tests/lib/hooks.h"
#include "tests/lib_fresh.h"
#include "tests/testutil.h"

namespace {
const int registered =
    hermetic::add_resets({LIB_FRESH, hooks_reset, testutil::enter_fresh_folder});
}  // namespace
