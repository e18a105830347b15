// fresh.cpp: what the tools' tests set before each test (see hermetic.h):
// the tools' log as the library's log, as each tool's main registers it.
#include "tests/hermetic.h"
#include "tools/toollog.h"

namespace {
const int registered = hermetic::add_resets({toollog_init});
}  // namespace
