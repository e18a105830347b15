// stats_later.cpp: least versions of the entries of stats_later.h: every
// status text is empty until the modules that own them land.
#include "server/stats_later.h"

#define WEAK __attribute__((weak))

WEAK const char *db_pile_status() { return ""; }
WEAK const char *expire_status() { return ""; }
WEAK const char *expire_err() { return ""; }
WEAK const char *bsort_status() { return ""; }
WEAK const char *part_status() { return ""; }
WEAK const char *db_rerun_status() { return ""; }
