// fresh.cpp: what the feeder's tests reset around each test.
#include "tests/hermetic.h"
#include "vfeed/chan.h"
#include "vfeed/feeds.h"
#include "vfeed/nntpout.h"
#include "vfeed/stats.h"
#include "vfeed/vfeed.h"

using namespace vfeed;

namespace {
// The sites first: their links hold channels of the list.
const int registered = hermetic::add_resets({feeds_free, vfeed_reset, stats_timers_reset, chan_reset,
                                             nntpout_reset});
}  // namespace
