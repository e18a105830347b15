// stats_later.cpp: least versions of the entries of stats_later.h: every
// status text is empty and the outgoing summary logs nothing, until the
// modules that own them land.
#include "server/stats_later.h"

#define WEAK __attribute__((weak))

namespace {
String empty_string() {
    static String s;
    if (!s) s = str_new();
    str_setlen(s, 0);
    return s;
}
}  // namespace

WEAK String feed_status() { return empty_string(); }
WEAK String feed_out() { return empty_string(); }
WEAK void feed_out_summary() {}
WEAK const char *db_pile_status() { return ""; }
WEAK const char *expire_status() { return ""; }
WEAK const char *expire_err() { return ""; }
WEAK const char *suck_status() { return ""; }
WEAK const char *bsort_status() { return ""; }
WEAK const char *tomail_status() { return ""; }
WEAK const char *getmail_status() { return ""; }
WEAK const char *filter_status() { return ""; }
WEAK const char *pull_status() { return ""; }
WEAK const char *part_status() { return ""; }
WEAK const char *db_rerun_status() { return ""; }
