// stats_later.cpp: least versions of the entries of stats_later.h: every
// status text is empty until the modules that own them land. (The piles,
// expiry, bucket sorter and rebuild texts are the store's and expiry's own.)
#include "server/stats_later.h"

#define WEAK __attribute__((weak))

