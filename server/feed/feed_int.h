// feed_int.h: what the routing test (route.cpp) needs of the feed table
// (feed.cpp) beyond feed.h.
#pragma once

#include "server/feed/feed.h"

// Copies table entry f into the working record and returns it; null for a
// bad index. The copy borrows the entry's texts and masks: the parser resets
// the record before it fills it again, so the copy is never stored or freed.
Feed *feed_cur_copy(int f);

// A leading decimal number as newsfeeds.conf values are read (blanks, sign,
// digits; 0 when none); values out of int range are clamped.
int feed_atoi(const char *s);
void route_reset();  // feed_reset's share: the routing marks as at start
