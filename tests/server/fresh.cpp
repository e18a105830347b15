// fresh.cpp: what the server tests reset before each test.
#include "tests/hermetic.h"
#include "tests/lib_fresh.h"

namespace {
const int registered = hermetic::add_resets({LIB_FRESH});
}  // namespace
