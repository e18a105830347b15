// live_later.cpp: stand-ins for the connection layer's protocol traces and
// feed-link figures that the live links call. Weak, so the connection
// layer's entries take over when they land; until then no trace is written
// and no hit rate is shown.
#include "server/feedout_deps.h"

__attribute__((weak)) void chan_setlog(int, int) {}
__attribute__((weak)) void chan_savelog(int) {}
__attribute__((weak)) void chan_sethitrate(int, double) {}
