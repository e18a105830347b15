// stats.h: named timers of the feeder daemons, shown as a table in their
// status files. Each timer adds up elapsed seconds and processor time over
// its measurements; a start without an end is simply restarted.
#pragma once

#include <cstdio>

namespace vfeed {

enum {
    T_IDLE = 0,    // "idle": the select wait or its one-second sleep
    T_QUE_GET,     // "que_get": measures nothing
    T_QUE_FILL,    // "que_fill": filling a link's queue
    T_FEEDS_SCAN,  // "feeds_scan": the ten-second pass over the sites
    T_WRITE,       // "write": every channel write
    T_READ,        // "read": reading an article's text from the spool
    T_FREAD,       // "fread": the read of the article's bytes
    T_OPEN,        // "open": opening a bucket file
    T_FSEEK,       // "fseek": positioning in a bucket file
    T_COMPRESS,    // "compress": measures nothing (vfeed only)
    T_MAX = 100
};

void stats_start(int i);
void stats_end(int i);
// The table: a header line, one line per timer measured at least once, and
// a blank line.
void stats_status(FILE *f);
void stats_timers_reset();  // as at start (tests): no timer measured

}  // namespace vfeed
