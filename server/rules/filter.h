// filter.h: the external filter's own names (its entry points for the rest of
// the server are in rules.h): the codes of filter_isok besides the filter's
// own and the counters reported by filter_status.
// Main thread under M_MAIN.
#pragma once

#include "server/rules/rules.h"

// Codes of filter_isok besides the filter's own 100..999.
constexpr int kFilterTooBig = 235;  // longer than SPAWN_FILTER_MAX, not shown to the filter
constexpr int kFilterNone = 236;    // no filter running: accepted unfiltered
constexpr int kFilterFailed = 503;  // the exchange failed; the filter was stopped

int filter_total();  // articles offered since start
int filter_nrej();   // replies above 399
