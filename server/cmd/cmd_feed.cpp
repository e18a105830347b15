// cmd_feed.cpp: the administrator verbs that steer the upstream fetch
// engine, the pull links, expiry runs and the outgoing feeds.
// Before touching this file:
// - Long work never runs in the command: the verb puts a short text on the
//   fetch engine's background command queue (cmdq_add) and answers at
//   once; a full queue drops the text with a log line, and the verb still
//   answers "queued".
// - Operators count upstreams from 1, the queue texts from 0 (cmd_upstream);
//   answers show the number as the operator counts it.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/emsg.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/cmd/cmd.h"
#include "server/cmd/cmd_int.h"
#include "server/store/db.h"
#include "server/expire/expire.h"
#include "server/feed/feed.h"
#include "server/group/group.h"
#include "server/hdr/hdrcache.h"
#include "server/mpart/mpart.h"
#include "server/post/post.h"
#include "server/rules/rules.h"  // the rules commands, spam_rej_show, the ageing
#include "server/fetch/suck.h"

namespace {
constexpr int kUpstreamSlots = 4;  // fixed: upstreams that keep per-group "upto" counters
constexpr int kGetoldAll = 100;    // fixed: a count above this starts from the lowest article
constexpr const char *kGetoldDefault = "10";

void queue(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void queue(const char *fmt, ...) {
    char text[kCmdLine];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    cmdq_add(text);
}

// Calls fn(g, name) for each group whose lower-case name matches.
template <class F>
void each_lc_match(const char *pattern, F fn) {
    for (int g = 0; g < group_n(); g++) {
        char name[kCmdLine];
        ncpy(name, group_namelc(g), sizeof name - 1);
        if (*name && group_match(pattern, name)) fn(g, name);
    }
}

// ---- Fetching ---------------------------------------------------------------------------

// update alone lowers only a positive number: no number and 1 both mean the first.
int do_update(CmdArgs &a) {
    int n = cmd_num(a.p1);
    if (n > 0) n--;
    queue("update %d", n);
    return 1;
}
int do_update2(CmdArgs &) { return queue("update 1"), 1; }
int do_update3(CmdArgs &) { return queue("update 2"), 1; }
int do_update4(CmdArgs &) { return queue("update 3"), 1; }

int do_updateone(CmdArgs &a) {
    int up = cmd_upstream(a.p2);
    const char *patterns = suck_getgroups(up);
    for (int g = 0; g < group_n(); g++) {
        const char *name = group_name(g);
        if (!*name || !group_iscached(g) || !group_match(patterns, name) ||
            !group_match(a.p1, name))
            continue;
        if (!pull_true(up)) {
            suck_queue_feed_pri(group_name(g), 1, up);
            group_setcatchup(g, up, group_feedend(g, up));
            cmd_printf(a.ch, "Queueing %s from suck%d \r\n", group_name(g), up + 1);
        } else {
            pull_add(up, g, 0);
            cmd_printf(a.ch, "Queueing %s from pull%d \r\n", group_name(g), up + 1);
        }
    }
    return 1;
}

int do_update_clear(CmdArgs &a) {
    suck_update_clear();
    pull_clear();
    imsg("Pull clear\n");
    chan_write_s(a.ch, "Cleared update queue\r\n");
    return 1;
}

int do_pull_clear(CmdArgs &a) {
    pull_clear();
    chan_write_s(a.ch, "Cleared update queue\r\n");
    return 1;
}

int do_pull_show(CmdArgs &a) { return pull_show(a.ch, a.p1), 1; }
int do_pull_status(CmdArgs &a) { return pull_link_status(a.ch), 1; }
int do_pull_die(CmdArgs &) { return pull_die(), 1; }

int do_pull_getold(CmdArgs &a) {
    chan_write_s(a.ch, "Pull getold \r\n");
    int count = cmd_num(a.p2);
    each_lc_match(a.p1, [&](int g, const char *name) {
        for (int up = 0; up < kUpstreamSlots; up++) {
            imsg("pull_getold (%s) %s\n", name, a.p2);
            pull_getold(g, up, count);
        }
    });
    return 1;
}

// The next fetch run of each upstream asks again for that many older
// articles; a counter never goes below 0.
int do_getold(CmdArgs &a) {
    int count = cmd_num(*a.p2 ? a.p2 : kGetoldDefault);
    each_lc_match(a.p1, [&](int g, const char *) {
        for (int up = 0; up < kUpstreamSlots; up++) {
            long long upto = static_cast<long long>(group_feedend(g, up)) - count;
            if (count > kGetoldAll || upto < 0) upto = 0;
            group_setfeedend(g, up, static_cast<int>(upto));
        }
    });
    return 1;
}

int do_getgroups(CmdArgs &a) {
    if (strlen(a.p1) < 3) {
        int up = cmd_upstream(a.p1);
        queue("getgroups %d", up);
        cmd_printf(a.ch, "Queueing active file update for suck %d\r\n", up + 1);
    } else {
        queue("getactive %s", a.p1);
        cmd_printf(a.ch, "Queueing active file update from host (%s)\r\n", a.p1);
    }
    return 1;
}

int do_getnames(CmdArgs &a) {
    if (!suck_update_names(cmd_upstream(a.p1))) chan_write_s(a.ch, "481 Already busy, sorry!\r\n");
    return 1;
}

int match_upstream(CmdArgs &a) {
    int up = cmd_upstream(a.p1);
    queue("trimgroups %d", up);
    cmd_printf(a.ch, "Queueing active file matchgroups for suck %d\r\n", up + 1);
    return 1;
}

int do_trimgroups(CmdArgs &a) {
    suck_set_trimonly(1);
    return match_upstream(a);
}
int do_matchgroups(CmdArgs &a) { return match_upstream(a); }

int do_matchsite(CmdArgs &a) {
    if (!*a.p2) {
        chan_write_s(a.ch, "You must specify the site and the groups or *\r\n");
        chan_write_s(a.ch, "   e.g.  vopalctl matchsite news.example.com \"comp.*\"\r\n");
        return 1;
    }
    if (!cmd_name_ok(a.p1)) {
        cmd_printf(a.ch, "Refused site name (%s)\r\n", a.p1);
        return 1;
    }
    queue("matchsite %s %s", a.p1, a.p2);
    cmd_printf(a.ch, "Queueing matchsite site=%s groups=%s\r\n", a.p1, a.p2);
    return 1;
}

// ---- Expiry ---------------------------------------------------------------------------------

int do_expire(CmdArgs &a) {
    // A spawned expire process that ended unseen is noticed first, so that
    // the answer says what will happen.
    if (suck_expire_check()) {
        chan_write_s(a.ch, "    Expire already running\r\n");
        return 1;
    }
    queue("expire");
    chan_write_s(a.ch, "    Expire queued to start\r\n");
    return 1;
}

int do_expire_groups(CmdArgs &a) {
    if (expire_ispile()) set_egroups(a.p1);
    queue("expire_groups %s", a.p1);
    chan_write_s(a.ch, "    Expire_groups queued to start\r\n");
    return 1;
}

int do_expire_xover(CmdArgs &a) {
    chan_write_s(a.ch, suck_doxover() ? "    Expire Xover queued to start\r\n"
                                      : "481 Already busy, sorry!\r\n");
    return 1;
}

int do_trace_expire(CmdArgs &a) { return expire_tracemid(a.p1), 1; }
int do_too_old_ignore(CmdArgs &) { return too_old_off(), 1; }
int do_resort_index(CmdArgs &) { return queue("resort_index"), 1; }

// ---- Outgoing feeds, rules, spam filter -------------------------------------------------------

int do_reque(CmdArgs &) { return feed_doit(), 1; }

int do_refeed(CmdArgs &a) {
    int f = feed_find(a.p1);
    if (f < 0) {
        cmd_printf(a.ch, "500 Feed (%s) not found\r\n", a.p1);
        return 1;
    }
    suck_refeed(f);
    chan_write_s(a.ch, "Refeed has been queued, watch progress with status.\r\n");
    return 1;
}

int do_logfeed(CmdArgs &a) { return feed_setlog(a.p1, !cmd_saysoff(a.p2)), 1; }
int do_stats_out(CmdArgs &a) { return cmd_frame_str(a.ch, feed_out()), 1; }
int do_out_clear(CmdArgs &) { return feed_statsclear(), 1; }
int do_rules_reload(CmdArgs &a) { return cmd_rules_reload(a.ch), 1; }

// Both are names of files of the configuration directory.
int do_rules_trace(CmdArgs &a) {
    // A missing name gets the usage line from the trace itself.
    bool both = a.p1[0] && a.p2[0];
    if (both && (!cmd_name_ok(a.p1) || !cmd_name_ok(a.p2))) {
        cmd_printf(a.ch, "Refused file names (%s) (%s)\r\n", a.p1, a.p2);
        return 1;
    }
    cmd_rules_trace(a.ch, a.p1, a.p2);
    return 1;
}

int do_rules_group(CmdArgs &a) { return cmd_rules_group(a.ch, a.p1, a.p2), 1; }
int do_show_filter(CmdArgs &a) { return spam_rej_show(a.ch), 1; }

int do_spam_age(CmdArgs &) {
    spam_crc_age();
    spam_from_age();
    return 1;
}

int do_spam_postshow(CmdArgs &a) { return chan_write_s(a.ch, spam_postshow()), 1; }
int do_spam_postclear(CmdArgs &) { return spam_postclear(), 1; }

int do_showqueue(CmdArgs &a) {
    chan_write_s(a.ch, "\r\n");
    for (int i = 0; i < suck_quelen(); i++) chan_write_s(a.ch, suck_showque(i));
    chan_write_s(a.ch, ".\r\n");
    return 1;
}

int do_isbusy(CmdArgs &a) { return chan_write_s(a.ch, suck_isbusy()), 1; }
int do_hcache_status(CmdArgs &a) { return chan_write_s(a.ch, hcache_status()), 1; }
int do_rebuild_hcache(CmdArgs &) { return hcache_rebuild(), 1; }
int do_part_showindex(CmdArgs &a) { return part_showindex(a.ch), 1; }
int do_test_gup(CmdArgs &) { return gup_send(), 1; }

const CmdVerb kVerbs[] = {
    {"update", do_update, 0},
    {"update2", do_update2, 0},
    {"update3", do_update3, 0},
    {"update4", do_update4, 0},
    {"updateone", do_updateone, 0},
    {"update_clear", do_update_clear, 0},
    {"pull_clear", do_pull_clear, 0},
    {"pull_show", do_pull_show, 0},
    {"pull_status", do_pull_status, 0},
    {"pull_die", do_pull_die, 0},
    {"pull_getold", do_pull_getold, 0},
    {"getold", do_getold, 0},
    {"getgroups", do_getgroups, 0},
    {"getnames", do_getnames, 0},
    {"trimgroups", do_trimgroups, 0},
    {"matchgroups", do_matchgroups, 0},
    {"matchsite", do_matchsite, 0},
    {"expire", do_expire, 0},
    {"expire_groups", do_expire_groups, 0},
    {"expire_xover", do_expire_xover, 0},
    {"trace_expire", do_trace_expire, 0},
    {"too_old_ignore", do_too_old_ignore, 0},
    {"resort_index", do_resort_index, 0},
    {"reque", do_reque, 0},
    {"refeed", do_refeed, 0},
    {"logfeed", do_logfeed, 0},
    {"stats_out", do_stats_out, 0},
    {"out_clear", do_out_clear, 0},
    {"rules_reload", do_rules_reload, 0},
    {"rules_trace", do_rules_trace, 0},
    {"rules_group", do_rules_group, 0},
    {"show_filter", do_show_filter, 0},
    {"spam_age", do_spam_age, 0},
    {"spam_postshow", do_spam_postshow, 0},
    {"spam_postclear", do_spam_postclear, 0},
    {"showqueue", do_showqueue, 0},
    {"isbusy", do_isbusy, 0},
    {"hcache_status", do_hcache_status, 0},
    {"status_hcache", do_hcache_status, 0},
    {"rebuild_hcache", do_rebuild_hcache, 0},
    {"part_showindex", do_part_showindex, 0},
    {"test_gup", do_test_gup, 0},
};
}  // namespace

int cmd_feed_verbs(const CmdVerb **rows) {
    *rows = kVerbs;
    return sizeof kVerbs / sizeof kVerbs[0];
}
