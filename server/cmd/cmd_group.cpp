// cmd_group.cpp: the administrator verbs for newsgroups: caching and expiry
// days, deleted state and removal, creation, article-number ranges,
// moderation, listings, the group files, and matching the table against a
// reference group list; also the checkgroups input (control_check).
// Before touching this file:
// - The verbs change the in-memory table through the group accessors only;
//   its files are written later by the group layer's own saving (or by
//   group_write).
// - A pattern walk reads group_n() again on every step, so a group created
//   during the walk is visited; slots without a name are passed over.
// - "Matches" is group_match: comma list, "!"/"@" exclude, the last
//   matching item decides. Some verbs lower-case their pattern first (which
//   only changes the echo); each verb says which form of the name it tests.
#include <climits>
#include <cstdio>
#include <cstring>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/path.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/cmd/cmd.h"
#include "server/cmd/cmd_int.h"
#include "server/ctl/ctl.h"
#include "server/store/db.h"
#include "server/group/group.h"
#include "server/pset/slave.h"
#include "server/fetch/suck.h"

namespace {
constexpr int kListMax = 1000;        // fixed: showcached and morethan list at most this many
constexpr int kShowGroupsMax = 999;   // fixed: showgroups without SHOW_ALL_OUTPUT
constexpr int kShowAllMax = 1000000;  // fixed: showgroups with it
constexpr int kModMax = 100;          // fixed: fixmod and showmod compare with at most this
constexpr int kDefaultDays = 100;     // fixed: cached without a number of days

// Calls fn(g, name) for each group whose name (lower-case when lc) matches
// the pattern, until fn returns 0; the number of matches.
template <class F>
int each_match(const char *pattern, bool lc, F fn) {
    int n = 0;
    for (int g = 0; g < group_n(); g++) {
        const char *name = lc ? group_namelc(g) : group_name(g);
        if (!*name || !group_match(pattern, name)) continue;
        n++;
        if (!fn(g, name)) break;
    }
    return n;
}

const char *or_star(const char *pattern) { return *pattern ? pattern : "*"; }

void uncache(int g) {
    group_setlife(g, 0);
    group_setcached(g, 0);
}

// ---- Caching and deleted state ------------------------------------------------------

int do_cached(CmdArgs &a) {
    int days = *a.p2 ? cmd_num(a.p2) : kDefaultDays;
    cmd_printf(a.ch, "Setting {%s} to cached %s days \r\n", a.p1, *a.p2 ? a.p2 : "100");
    int n = each_match(a.p1, true, [&](int g, const char *) {
        group_setlife(g, days);
        group_setcached(g, 1);
        return 1;
    });
    cmd_printf(a.ch, "%d groups cached \r\n", n);
    return 1;
}

int do_uncached(CmdArgs &a) {
    cmd_printf(a.ch, "Setting {%s} to uncached \r\n", a.p1);
    int n = each_match(a.p1, true, [](int g, const char *) { return uncache(g), 1; });
    cmd_printf(a.ch, "%d groups uncached \r\n", n);
    return 1;
}

int do_xcached(CmdArgs &a) {
    cmd_printf(a.ch, "Setting {%s} to xover cached \r\n", a.p1);
    int n = each_match(a.p1, true, [](int g, const char *) { return group_setxover(g, 0), 1; });
    cmd_printf(a.ch, "%d groups xover cached \r\n", n);
    return 1;
}

int do_xuncached(CmdArgs &a) {
    cmd_printf(a.ch, "Setting {%s} to uncached \r\n", a.p1);
    int n = each_match(a.p1, true, [](int g, const char *) { return group_setxover(g, 50), 1; });
    cmd_printf(a.ch, "%d groups xuncached \r\n", n);
    return 1;
}

int do_rmgroup(CmdArgs &a) {
    strlwr(a.p1);
    cmd_printf(a.ch, "Setting {%s} to deleted state \r\n", a.p1);
    int n = each_match(a.p1, true, [&](int g, const char *name) {
        wmsg("rmgroup %s \n", name);
        uncache(g);
        group_delete(g);
        cmd_printf(a.ch, "Group Marked for delete {%s} \r\n", name);
        return 1;
    });
    slave_flushsnd();
    cmd_printf(a.ch, "%d groups marked for delete \r\n", n);
    if (n == 0) chan_write_s(a.ch, "NO GROUPS MATCHED\r\n");
    return 1;
}

int do_undelete(CmdArgs &a) {
    strlwr(a.p1);
    cmd_printf(a.ch, "Setting {%s} to undeleted state \r\n", a.p1);
    int n = each_match(a.p1, true, [](int g, const char *) { return group_undelete(g), 1; });
    slave_flushsnd();
    cmd_printf(a.ch, "%d groups marked for undelete \r\n", n);
    return 1;
}

// Marks the group deleted and takes it out of the table where the group
// layer allows that now; the name goes to the channel when it went.
void kill_one(int ch, int g, const char *name) {
    uncache(g);
    group_delete(g);
    if (group_remove_now(g)) {
        imsg("Group actually deleted %s \n", name);
        cmd_printf(ch, "Group deleted {%s} \r\n", name);
    }
}

int do_killgroup(CmdArgs &a) {
    strlwr(a.p1);
    cmd_printf(a.ch, "Setting {%s} to deleted state \r\n", a.p1);
    int n = each_match(a.p1, true, [&](int g, const char *name) {
        char copy[kCmdLine];
        ncpy(copy, name, sizeof copy - 1);  // the accessors share their buffer
        kill_one(a.ch, g, copy);
        return 1;
    });
    cmd_printf(a.ch, "%d groups killed, we recommend you shutdown and restart vopal now. \r\n", n);
    return 1;
}

int do_purgegroups(CmdArgs &a) {
    char pattern[kCmdWord + 1];
    ncpy(pattern, or_star(a.p1), kCmdWord);
    strlwr(pattern);
    cmd_printf(a.ch, "Purging deleted groups matching {%s} \r\n", pattern);
    int n = 0;
    for (int g = 0; g < group_n(); g++) {
        char name[kCmdLine];
        ncpy(name, group_namelc(g), sizeof name - 1);
        if (!*name || !group_isdeleted(g) || !group_match(pattern, name)) continue;
        n++;
        kill_one(a.ch, g, name);
    }
    cmd_printf(a.ch, "%d groups killed, we recommend you shutdown and restart vopal now! \r\n", n);
    return 1;
}

int do_matchfeed(CmdArgs &a) {
    for (int g = 0; g < group_n(); g++) {
        char name[kCmdLine];
        ncpy(name, group_namelc(g), sizeof name - 1);
        if (!*name || group_wanted(name)) continue;
        wmsg("matchfeed rmgroup %s \n", name);
        uncache(g);
        group_delete(g);
        cmd_printf(a.ch, "Group Marked for delete {%s} \r\n", name);
    }
    return 1;
}

// ---- Creation, ranges, moderation ------------------------------------------------------

int do_newgroup(CmdArgs &a) {
    char desc[kCmdLine];
    ncpy(desc, get_rest(a.line, 6), sizeof desc - 1);
    cmd_printf(a.ch, "New group {%s}, Modflag {%s}, Creator {%s}  Description {%s} \r\n", a.p1,
               a.p2, a.p3, desc);
    int g = group_find(a.p1);
    if (g >= 0 && !group_isdeleted(g))
        chan_write_s(a.ch, "Modifying group that already exists\r\n");
    const char *flag = strcmp(strlwr(a.p2), "m") == 0 ? "m" : "y";
    if (group_new(a.p1, a.p3, flag, desc) < 0)
        chan_write_s(a.ch,
                     " Group creation failed, check ME feed in newsfeeds.conf and max_groups "
                     "setting (examine vopal.log too)\r\n");
    return 1;
}

int do_setend(CmdArgs &a) {
    int n = cmd_num(a.p2);
    cmd_printf(a.ch, "Set end for groups {%s} to at least %d \r\n", a.p1, n);
    each_match(a.p1, true, [&](int g, const char *) {
        if (group_getend(g) < n) group_setend(g, n);
        return 1;
    });
    return 1;
}

// Only for a new system: every group starts after its present end.
int do_real_resetall(CmdArgs &) {
    for (int g = 0; g < group_n(); g++) {
        int end = group_getend(g);
        group_setstart(g, end < INT_MAX ? end + 1 : INT_MAX);  // setend may have put it at the top
        group_setfeedend(g, 0, 0);
    }
    return 1;
}

int do_resetall(CmdArgs &a) {
    chan_write_s(a.ch, " running check_index instead as it's safer\r\n");
    db_check_index();
    return 1;
}

int do_delover(CmdArgs &a) {
    int n = cmd_num(a.p1);
    if (n == 0) return 1;
    int deleted = 0;
    for (int g = 0; g < group_n(); g++) {
        if (group_getend(g) <= n) continue;
        group_delete(g);
        group_setend(g, 1000);
        group_setstart(g, 1001);
        group_setrange(g, 0);
        deleted++;
    }
    cmd_printf(a.ch, "Deleted %d Groups\r\n", deleted);
    return 1;
}

int do_showover(CmdArgs &a) {
    int n = cmd_num(a.p1);
    for (int g = 0; g < group_n(); g++)
        if (*group_name(g) && group_getend(g) > n)
            cmd_printf(a.ch, "Group %s %d \r\n", group_name(g), group_getend(g));
    return 1;
}

int do_fixmod(CmdArgs &a) {
    int n = cmd_num(a.p1);
    if (n > kModMax) n = kModMax;
    for (int g = 0; g < group_n(); g++) {
        if (group_isdeleted(g) || group_getmrej(g) <= n) continue;
        group_setmod(g, "y");
        cmd_printf(a.ch, " Un moderating group %s which has had at least %d unapproved posts\r\n",
                   group_name(g), group_getmrej(g));
    }
    return 1;
}

int do_showmod(CmdArgs &a) {
    int n = cmd_num(a.p1);
    if (n > kModMax) n = kModMax;
    for (int g = 0; g < group_n(); g++)
        if (!group_isdeleted(g) && group_getmrej(g) > n)
            cmd_printf(a.ch, " %s has had at least %d unapproved posts\r\n", group_name(g),
                       group_getmrej(g));
    chan_write_s(a.ch, "Use vopalctl fixmod to set the above groups to non moderated \r\n");
    chan_write_s(a.ch,
                 "or check the web manual page updates.htm for other ways to correct your active "
                 "file\r\n");
    return 1;
}

// ---- Listings ----------------------------------------------------------------------

const char *del_mark(int g) { return group_isdeleted(g) ? "(Del) " : ""; }

int do_showcached(CmdArgs &a) {
    int shown = 0;
    each_match(or_star(a.p1), false, [&](int g, const char *name) {
        if (!group_iscached(g)) return 1;
        cmd_printf(a.ch, "%s%s start %d end %d, upto on feed %d, days %d \r\n", del_mark(g), name,
                   group_getstart(g), group_getend(g), group_feedend(g, 0), group_getlife(g));
        if (++shown < kListMax) return 1;
        chan_write_s(a.ch, "Only first 1000 shown\r\n");
        return 0;
    });
    return 1;
}

// The first eleven values of a group's listing line: "[index:gid] (Del) name ...".
void list_line(char *out, int size, int g, const char *name) {
    lprintf(out, size,
            "[%d:%d] %s %s start=%d end=%d items=%d, upto on feed %d, days %d Pile %d %d", g,
            group_getgroupid(g), del_mark(g), name, group_getstart(g), group_getend(g),
            group_getrange(g), group_feedend(g, 0), group_getlife(g), gage_get(g), gage_hash(g));
}

int do_showgroups(CmdArgs &a) {
    int limit = config_true(C_SHOW_ALL_OUTPUT) ? kShowAllMax : kShowGroupsMax, shown = 0;
    each_match(or_star(a.p1), false, [&](int g, const char *name) {
        char line[kCmdLine];
        list_line(line, sizeof line, g, name);
        cmd_printf(a.ch, "%s xov=%d %s\r\n", line, group_getxover(g),
                   group_ismod(g) ? "Moderated" : "Normal");
        if (++shown < limit) return 1;
        cmd_printf(a.ch, "Only first %d shown\r\n", limit);
        return 0;
    });
    return 1;
}

int do_morethan(CmdArgs &a) {
    int n = cmd_num(a.p1), shown = 0;
    each_match(or_star(a.p2), false, [&](int g, const char *name) {
        if (group_rawrange(g) <= n) return 1;
        char line[kCmdLine];
        list_line(line, sizeof line, g, name);
        cmd_printf(a.ch, "%s\r\n", line);
        if (++shown < kListMax) return 1;
        chan_write_s(a.ch, "Only first 1000 shown\r\n");
        return 0;
    });
    return 1;
}

// ---- Group files and reference lists ---------------------------------------------------

int do_cacheall(CmdArgs &a) { return group_cacheall(cmd_num(a.p1)), 1; }

int do_checkgroups(CmdArgs &a) {
    if (*a.p1)
        control_check(a.ch, a.p1);
    else
        chan_write_s(a.ch, "  You must specify the checkgroups file\r\n");
    chan_write_s(
        a.ch, "You can use vopalctl undelete \"group.names.*\" to undo any unwanted deletes\r\n");
    return 1;
}

// The group list files are read from the configuration directory by name.
int checked_file(CmdArgs &a) {
    if (cmd_name_ok(a.p1)) return 1;
    cmd_printf(a.ch, "Cannot find (%s)\r\n", a.p1);
    return 0;
}

int do_trimfile(CmdArgs &a) {
    if (checked_file(a)) trim_file(a.ch, a.p1);
    return 1;
}

int do_matchmod(CmdArgs &a) {
    if (!checked_file(a)) return 1;
    trim_fix_mod(1);
    trim_file(a.ch, a.p1);
    trim_fix_mod(0);
    return 1;
}

int do_export_active(CmdArgs &a) {
    chan_write_s(a.ch, "Writing INN format active file to active.inn\r\n");
    group_export();
    return 1;
}

int do_group_write(CmdArgs &) { return group_write(), 1; }

int do_fixnames(CmdArgs &a) {
    cmd_printf(a.ch, "Fixed active.names file, %d deleted records\r\n", group_fixnames());
    return 1;
}

int do_group_age(CmdArgs &) { return group_age(), 1; }
// A merge that could not make every group says so before the closing line,
// as the other refusals of this channel do.
int do_group_merge(CmdArgs &a) {
    int not_made = 0;
    group_merge(a.p1, &not_made);
    if (not_made)
        cmd_printf(a.ch,
                   "500 Merge incomplete: %d groups not made, the group table is full "
                   "(max_groups %d)\r\n",
                   not_made, max_groups);
    return 1;
}

int do_group_nodup(CmdArgs &a) {
    int n = group_nodup();
    if (n)
        cmd_printf(a.ch, "Deleted %d groups, you must stop and start vopal\r\n", n);
    else
        chan_write_s(a.ch, "No duplicate groups found \r\n");
    return 1;
}

int do_fixtimes(CmdArgs &a) {
    long long secs = static_cast<long long>(cmd_num(a.p1)) * 86400;
    if (secs > 0x7fffffff) secs = 0x7fffffff;
    if (secs < -0x7fffffff) secs = -0x7fffffff;
    group_fixtimes(static_cast<int>(secs));
    return 1;
}

int do_empty_count(CmdArgs &a) { return empty_count(a.ch, cmd_num(a.p1)), 1; }
int do_empty_hide(CmdArgs &a) { return empty_hide(a.ch, cmd_num(a.p1)), 1; }
int do_empty_unhide(CmdArgs &a) { return empty_unhide(a.ch, a.p1), 1; }

const CmdVerb kVerbs[] = {
    {"cached", do_cached, 0},
    {"uncached", do_uncached, 0},
    {"xcached", do_xcached, 0},
    {"xuncached", do_xuncached, 0},
    {"rmgroup", do_rmgroup, 0},
    {"undelete", do_undelete, 0},
    {"killgroup", do_killgroup, 0},
    {"purgegroups", do_purgegroups, 0},
    {"matchfeed", do_matchfeed, 0},
    {"newgroup", do_newgroup, 0},
    {"setend", do_setend, 0},
    {"real_resetall", do_real_resetall, 0},
    {"resetall", do_resetall, 0},
    {"delover", do_delover, 0},
    {"showover", do_showover, 0},
    {"showcached", do_showcached, 0},
    {"showgroups", do_showgroups, 0},
    {"morethan", do_morethan, 0},
    {"cacheall", do_cacheall, 0},
    {"checkgroups", do_checkgroups, 0},
    {"trimfile", do_trimfile, 0},
    {"matchfile", do_trimfile, 0},
    {"matchmod", do_matchmod, 0},
    {"export_active", do_export_active, 0},
    {"group_write", do_group_write, 0},
    {"fixnames", do_fixnames, 0},
    {"group_age", do_group_age, 0},
    {"group_merge", do_group_merge, 0},
    {"groupmerge", do_group_merge, 0},
    {"groups_merge", do_group_merge, 0},
    {"group_nodup", do_group_nodup, 0},
    {"fixtimes", do_fixtimes, 0},
    {"fixmod", do_fixmod, 0},
    {"showmod", do_showmod, 0},
    {"empty_count", do_empty_count, 0},
    {"empty_hide", do_empty_hide, 0},
    {"empty_unhide", do_empty_unhide, 0},
};
}  // namespace

int cmd_group_verbs(const CmdVerb **rows) {
    *rows = kVerbs;
    return sizeof kVerbs / sizeof kVerbs[0];
}

// ---- The checkgroups input ---------------------------------------------------------------

void control_check(int ch, const char *file) {
    if (!cmd_name_ok(file)) {
        cmd_printf(ch, "Cannot read {%s}, it must be in the config directory\r\n", file);
        return;
    }
    const char *path = file_config(file);
    String text = str_new();
    if (!str_read(text, path)) {
        filemsg("cmd: cannot read the checkgroups file %s\n", path);
        cmd_printf(ch, "Cannot read {%s}, it must be in the config directory\r\n", path);
    } else {
        check_groups_any();
        check_groups(text);
        chan_write_s(ch, "File processed ok, check check.log for details \r\n");
    }
    str_free(text);
}
