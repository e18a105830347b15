// admin_later.cpp: the least versions of the entries in admin_later.h. Weak,
// and built into the stand-in archive, so that a module that lands (or a
// test program's own stand-in) replaces each without an edit here. Jobs do
// nothing; look-ups find nothing; a verb whose work is missing tells the
// operator so in one line, so that an answer never looks like a result.
#include "server/admin_later.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "lib/emsg.h"
#include "lib/nntp.h"
#include "lib/words.h"
#include "server/chan.h"
#include "server/db.h"
#include "server/group.h"
#include "server/hist.h"
#include "server/space.h"

#define WEAK __attribute__((weak))

namespace {
void unavailable(int ch, const char *what) {
    char buf[200];
    snprintf(buf, sizeof buf, "%s: not available on this server yet\r\n", what);
    chan_write_s(ch, buf);
}

// One String per report, kept for the life of the process like the owners' will be.
String report(String *slot, const char *text) {
    if (!*slot) *slot = str_new();
    str_copysn(*slot, text);
    return *slot;
}
}  // namespace

// ---- Fetching, pull links, feeds, filters ------------------------------------------
WEAK int suck_queue_feed_pri(int, int, int) { return 0; }
WEAK void suck_update_clear() {}
WEAK int suck_quelen() { return 0; }
WEAK const char *suck_showque(int) { return ""; }
WEAK const char *suck_isbusy() { return "181 VOPAL is not busy\r\n"; }
WEAK const char *suck_getgroups(int) { return ""; }
WEAK void suck_set_import(int) {}
WEAK void suck_start_convert(const char *) {}
WEAK void convert_vopalfmt() {}
WEAK void convert_msfmt() {}
WEAK int scan_missing;
WEAK void suck_set_trimonly(int) {}
WEAK void trim_fix_mod(int) {}
WEAK void trim_file(int ch, const char *) { unavailable(ch, "matching the group table to a file"); }
WEAK int suck_update_names(int) { return 0; }
WEAK void feed_doit() {}
WEAK String feed_out() {
    static String s;
    return report(&s, "Outgoing feed statistics not available on this server yet\r\n");
}
WEAK void gup_send() {}
WEAK int pull_true(int) { return 0; }
WEAK void pull_add(int, int, int) {}
WEAK void pull_clear() {}
WEAK void pull_getold(int, int, int) {}
WEAK void pull_show(int ch, const char *) { unavailable(ch, "pull links"); }
WEAK void pull_link_status(int ch) { unavailable(ch, "pull links"); }
WEAK void pull_die() {}

