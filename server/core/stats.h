// stats.h: what the profiler keeps to the server process's own modules
// besides server.h (the profiler's public entries are there).
// stat_mutex takes no lock; stats_clock runs on any thread.
#pragma once

#include "server/core/server.h"

long stats_clock();               // the processor clock when on, else a counter
void stat_mutex(int msec);        // the main mutex was held this long
