// fresh.cpp: what the multicast receiver's tests reset around each test.
#include "tests/hermetic.h"
#include "vfeed/chan.h"
#include "vfeed/stats.h"
#include "vudp/io.h"
#include "vudp/vudp.h"

using namespace vfeed;

namespace {
const int registered = hermetic::add_resets({io_reset, vudp_reset, stats_timers_reset, chan_reset});
}  // namespace
