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

// ---- Expiry -----------------------------------------------------------------------
WEAK void expire_tracemid(const char *) {}

// ---- Store ----------------------------------------------------------------------
WEAK void bsort_que_add_all() {}
WEAK void bsort_que_add_pile(int) {}
WEAK void db_pile_move(int ch, int, int) { unavailable(ch, "piles"); }
WEAK int cmd_du(int, int *groups, const char *, int *articles) {
    *groups = 0;
    *articles = 0;
    return 0;
}
WEAK void cmd_du_all(int ch) { unavailable(ch, "diskuse.all"); }
WEAK void db_show_pile(int ch) { unavailable(ch, "piles"); }
WEAK void db_purge_items() {}
WEAK void db_purge_test(int) {}
WEAK void db_purge_scan_test(int) {}
WEAK void debug_index_show(const char *) {}
WEAK void db_sort_start() {}
WEAK void db_fix_control() {}
WEAK void db_rebuild_ahist(int) {}
WEAK void db_rerun_rules_start(int) {}
WEAK void db_set_addlost(int) {}
WEAK void db_set_renumber(int) {}
WEAK void db_set_regid(int) {}
WEAK void db_set_rebuild(int) {}
WEAK void db_set_rebuild_fast(int) {}
WEAK void db_set_rebuild_rules() {}
WEAK void set_egroups(const char *) {}
WEAK void hist_rebuild() {}
WEAK void hist_delete() {}

// ---- Fetching, pull links, feeds, filters ------------------------------------------
// No expire pass can be scheduled: the fetch engine is missing.
WEAK int suck_addlost() {
    imsg("suck: expire passes not available on this server yet\n");
    return 0;
}
WEAK int suck_reindex() { return suck_addlost(); }
WEAK int suck_refeed(int) { return suck_addlost(); }
WEAK int suck_doxover() { return 0; }
WEAK int scan_missing;
WEAK void feed_doit() {}
WEAK String feed_out() {
    static String s;
    return report(&s, "Outgoing feed statistics not available on this server yet\r\n");
}
WEAK const char *hcache_status() { return "Header cache not available on this server yet\r\n"; }
WEAK void hcache_rebuild() {}
WEAK void part_showindex(int ch) { unavailable(ch, "multi-part index"); }
WEAK void cmd_rules_reload(int ch) { unavailable(ch, "article rules"); }
WEAK void cmd_rules_trace(int ch, const char *, const char *) { unavailable(ch, "article rules"); }
WEAK void cmd_rules_group(int ch, const char *, const char *) { unavailable(ch, "article rules"); }
WEAK void spam_rej_show(int ch) { unavailable(ch, "spam filter"); }
WEAK void spam_crc_age() {}
WEAK void spam_from_age() {}

// ---- Server core: process set, statistics, connections ------------------------------
WEAK void slave_shutdown() {}
WEAK void slave_reload() {}
WEAK void slave_killslaves() {}

// Until the full report lands: the status lines the modules already give,
// and the pause state.
WEAK String vopal_status() {
    static String s;
    if (!s) s = str_new();
    str_clear(s);
    str_addsn(s, "Status report (partial: the full report is not available yet)\r\n");
    for (const char *line : {group_status(), hist_status(), db_status(), lib_status()}) {
        if (!line || !*line) continue;
        str_addsn(s, line);
        if (line[strlen(line) - 1] != '\n') str_addsn(s, "\r\n");
    }
    if (lib_ispause()) {
        str_addsn(s, "Incoming feeds paused {");
        str_addsn(s, get_reason());
        str_addsn(s, "}\r\n");
    }
    if (lib_ispause_ihave()) str_addsn(s, "Incoming IHAVE feeds paused\r\n");
    return s;
}
WEAK String stats_show() {
    static String s;
    return report(&s, "Timing statistics not available on this server yet\r\n");
}
WEAK String stats_show_in() {
    static String s;
    return report(&s, "Incoming statistics not available on this server yet\r\n");
}
WEAK void stats_clear() {}
WEAK void xstats_clear() {}

// Counts what the connection layer knows; outgoing links are not counted yet.
WEAK const char *chan_showcon() {
    static char line[200];
    std::set<std::string> addresses;
    int con = 0, feeds = 0, n = chan_nchan();
    for (int ch = 0; ch < n; ch++) {
        if (!chan_isopen(ch) || chan_isfree(ch)) continue;
        con++;
        addresses.insert(chan_getipnum(ch));
        if (chan_isihave(ch)) feeds++;
    }
    snprintf(line, sizeof line,
             "Con %d, Unique %d, Feeds_in %d, Feeds_out %d, Total_in %dk/s, Total_out %dk/s\n", con,
             static_cast<int>(addresses.size()), feeds, 0, nntp_curspeed(kChanTotal) / 1000,
             nntp_curspeedout(kChanTotal) / 1000);
    return line;
}
WEAK void chan_setlog(int, int) {}

// ---- Wide-area login counter, mail gateways, NoCeM ---------------------------------
// No table: every login counts as the first, so no login is refused.
WEAK int mcount_login(int ch, const char *pchan, const char *user, const char *machine,
                      const char *) {
    char line[400];
    snprintf(line, sizeof line, "count=1 chan=%s user=%.100s on=%.100s\r\n", pchan, user, machine);
    chan_write_s(ch, line);
    return 1;
}
WEAK int mcount_logout(int ch, const char *user, const char *machine) {
    char line[400];
    snprintf(line, sizeof line, "count=0 user=%.100s on=%.100s\r\n", user, machine);
    chan_write_s(ch, line);
    return 1;
}
WEAK void mcount_reset() {}
WEAK void tomail_show(int ch) { unavailable(ch, "news-to-mail gateway"); }
WEAK void nocem_test(int ch, const char *) { unavailable(ch, "NoCeM"); }
