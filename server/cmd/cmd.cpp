// cmd.cpp: the administrator command channel: the hashed-login answer, the
// password refusal (auth's conf_pass_try checks it), the audit file
// tell.log, the cutting of a command line into verb and arguments, the
// dispatch over the verb tables, the help listing and the verbs that end
// the answer in a way of their own (admin_tool, exit).
// Before touching this file:
// - "281 Completed\r\n" closes every answer, also a refused password and an
//   unknown verb; only the rows marked kCmdNoClose and exit leave it out.
// - The password word is never logged, and neither is the argument of the
//   verb password nor the third argument of test_access (audit_text).
// - Verbs are looked up in a fixed order of tables; the first row that
//   matches runs, so a verb listed twice runs its first row only.
#include "server/cmd/cmd.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/path.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/auth/auth.h"
#include "server/chan/chan.h"
#include "server/cmd/cmd_int.h"
#include "server/store/db.h"
#include "server/group/group.h"
#include "server/proc/proc.h"
#include "server/pset/slave.h"

namespace {
constexpr long long kTellMax = 1000000;  // fixed: tell.log starts anew past this size

void copy_word(char *out, const char *text) { ncpy(out, text, kCmdWord); }

// The command text as the logs may show it: the verb password without its
// argument, test_access without the password under test.
void audit_text(const CmdArgs &a, char *out, int size) {
    if (strcmp(a.cmd, "password") == 0) {
        lprintf(out, size, "%s", a.cmd);
    } else if (strcmp(a.cmd, "test_access") == 0) {
        lprintf(out, size, "%s %s %s", a.cmd, a.p1, a.p2);
    } else {
        ncpy(out, get_rest(a.line, 2), size - 1);
        if ((int)strlen(out) > kCmdWord) out[kCmdWord] = 0;
    }
}

// ---- Verbs of this file -------------------------------------------------------------

const char *const kHelp[] = {
    "cached wild days                Set a group to cached  ",
    "check_index                     Correct group ranges based on index",
    "checkgroups                     Process checkgroups file",
    "clear_cache                     Clear some of the internal caches",
    "debug chan_read:expire:lib:     Set specific debugging output",
    "delete_items group.name from to Deletes a range of items in a group",
    "disconnect n                    Disconnect the specified channel",
    "diskuse [groupwild]             Show approximate disk use of specified groups",
    "dns_clear                       Clear cache of ip names/numbers",
    "dns_show                        Show ip names/numbers in cache",
    "exit                            Closedown the daemon cleanly",
    "expire                          Run the expire process",
    "expire_groups                   Delete all contents of group(s) (runs an expire)",
    "fixnames                        Check the active.names file and repair",
    "fixtimes n                      Reset the active.times file to n days ago",
    "getgroups [n]                   Get any new groups from that suck feed",
    "getnames                        Get the active.names from our feeder ",
    "getold wildgrp days             Get older news from the feeder",
    "group_age                       Age all groups one day",
    "group_merge                     Merge active.add into active.dat",
    "group_nodup                     Remove duplicate groups in the active file",
    "killgroup wild.group.name       Actually delete group from active.dat if empty ",
    "killone grpname num             Delete a specific item",
    "killitem grpname num            Delete a specific item and cross posts",
    "killitem \"<message_id>\"         Delete by message id, quotes essential",
    "log                             Display last 50 lines of log file",
    "loglvl info|debug|flush         Set debug level on the fly",
    "logchan n                       Create file chan_n.log for channel [n]",
    "matchfeed                       Delete groups that don't match ME feed",
    "matchgroups                     Add and remove groups to match the place we suck from",
    "matchfile x.dat                 Add and remove groups to match the contents of x.dat",
    ("matchmod x.dat                  Set moderated flag to match example file, dont add/remove "
     "groups"),
    "newgroup name y|m creator desc  Add a new group",
    "purgegroups                     Remove groups marked as deleted",
    "rebuild_index                   Delete db index and rebuild from item files, takes hours",
    "rebuild_hist                    Scan db for items not in the history file",
    "rebuild_hcache                  Rebuild header cache index",
    "check_index                     Scan index and correct group ranges",
    "check_buckets                   Scan buckets and find any missing ones",
    "refeed                          Send articles again, to create fts index",
    "reload                          Reload news.conf ...",
    "reload_fts                      Get a new fts index from disk",
    "reject                          Reject a specific item from Ihave feed",
    "remove_lost                     Removes items not in history (medium speed)",
    "report                          EMail status to manager",
    "reque                           Requeue builtin feeds ",
    "resetall                        (ONLY FOR NEW SYSTEMS) Clears ALL item numbers",
    "rmgroup wild.group.name         Mark group as deleted",
    "rotate                          Rotate the .log files",
    "setused                         Set Megabytes used ",
    "showcached [rec.*]              Show list of cached news groups ",
    "showmem                         Show mem use in detail",
    "showqueue                       Show the contents of the update queue",
    "showusers                       Show users who have been connected and stats",
    "speed                           Show how fast articles are arriving",
    "speed_reset                     Reset the counters used above",
    "speed_test                      THROWS AWAY ARTICLES - TESTING ONLY",
    "stats_groups                    Show statistics on groups since startup",
    "stats_in                        Show statistics on incoming news since last expire",
    "stats_out                       Show statistics on outgoing feeds",
    "status                          Show what server is doing ",
    "status_hcache                   Show status of body caching",
    "test_mem                        Check how much mem vopal can allocate",
    "test_files                      Check number of file handles available",
    "test_sleep n                    Lock up Vopal for n seconds",
    "test_sockets                    Check how many sockets vopal can open",
    "trimgroups n                    Delete groups not on upstream site",
    "uncached wild                   Set a group to uncached  ",
    "undelete wild.group             Mark deleted groups as normal again",
    "update                          Start a suck update",
    "update2                         Start a suck update for suck2",
    "update3                         Start a suck update for suck3",
    "updateone wild [n]              Get matching cached groups from suck n",
    "update_clear                    Clear current update queue",
};

int do_help(CmdArgs &a) {
    chan_write_s(a.ch, "100 Legal manager commands\r\n");
    for (const char *line : kHelp) cmd_printf(a.ch, "%s\r\n", line);
    chan_write_s(a.ch, "Usage: vopalctl -s n            To send command to slave 'n'\r\n");
    chan_write_s(a.ch, ".\r\n");
    return 1;
}

// The connection gets every right of a reader and a peer for its life; the
// front end and the web manager use it and expect no answer at all.
int do_admin_tool(CmdArgs &a) {
    chan_allow(a.ch);
    return 1;
}

[[noreturn]] int do_exit(CmdArgs &a) {
    if (is_slave())
        chan_write_s(a.ch,
                     "SLAVE EXITING, USE:\r\n    vopalctl -s 0 exit \r\n to shutdown vmulti and "
                     "slaves.\r\n");
    wmsgf("ncmd: Exit requested, flushing files\n");
    chan_cleanup(a.ch);
    slave_shutdown();
    vopal_exit("Exit command", __FILE__, __LINE__);
}

int do_upgrade(CmdArgs &a) {
    chan_write_s(a.ch, " ** WRONG COMMAND, use DOUPGRADE to upgrade the database\r\n");
    chan_write_s(a.ch, " ** or use UPDATE to fetch new items\r\n");
    return 1;
}

int do_nothing(CmdArgs &) { return 1; }

// The wide-area login counter answers in its own line form, without the
// closing line; mcount_reset is an ordinary verb.
int do_mcount_login(CmdArgs &a) { return mcount_login(a.ch, a.p1, a.p2, a.p3, a.p4); }
int do_mcount_logout(CmdArgs &a) { return mcount_logout(a.ch, a.p1, a.p2); }
int do_mcount_reset(CmdArgs &a) {
    mcount_reset();
    chan_write_s(a.ch, "\tClearing mcount tables for widearea master\r\n");
    return 1;
}

const CmdVerb kCounterVerbs[] = {
    {"mcount_login", do_mcount_login, kCmdNoClose},
    {"mcount_logout", do_mcount_logout, kCmdNoClose},
    {"mcount_reset", do_mcount_reset, 0},
};

const CmdVerb kLastVerbs[] = {
    {"upgrade", do_upgrade, 0},
    {"help", do_help, 0},
    {"admin_tool", do_admin_tool, kCmdNoClose},
    {"exit", do_exit, 0},
    {"shutdown", do_exit, 0},
    {"test_dofree", do_nothing, 0},
    {"expire_spool", do_nothing, 0},
    {"test_user", do_nothing, 0},
    {"test_history", do_nothing, 0},
};

int counter_verbs(const CmdVerb **rows) {
    *rows = kCounterVerbs;
    return sizeof kCounterVerbs / sizeof kCounterVerbs[0];
}

// The tables before do_cmd2, in dispatch order.
int (*const kFirstTables[])(const CmdVerb **) = {
    cmd_group_verbs,  cmd_art_verbs,  cmd_store_verbs, cmd_feed_verbs,
    cmd_server_verbs, cmd_diag_verbs, counter_verbs,
};

// Linear: a few hundred rows, once per administrator command.
const CmdVerb *find_in(const CmdVerb *rows, int n, const char *cmd) {
    for (int i = 0; i < n; i++)
        if (strcmp(rows[i].name, cmd) == 0) return &rows[i];
    return nullptr;
}

// Runs one verb; 1 when the closing line is to follow. A group the verb
// made, removed or renamed is in active.dat before the closing line, so
// that a crash after the answer cannot lose it.
int run_verb(const CmdVerb *v, CmdArgs &a) {
    v->fn(a);
    group_save_changes();
    return !(v->flags & kCmdNoClose);
}

// Runs the verb; 1 when the closing line is to follow.
int dispatch(CmdArgs &a) {
    for (auto table : kFirstTables) {
        const CmdVerb *rows;
        int n = table(&rows);
        if (const CmdVerb *v = find_in(rows, n, a.cmd)) return run_verb(v, a);
    }
    if (do_cmd2(a.ch, a.cmd, a.p1)) {
        group_save_changes();
        return 1;
    }
    if (const CmdVerb *v = find_in(kLastVerbs, sizeof kLastVerbs / sizeof kLastVerbs[0], a.cmd))
        return run_verb(v, a);
    chan_write_s(a.ch, "181 Unknown Manager command, try HELP\r\n");
    return 1;
}

// 1 when the resolved path lies in the directory (or is it).
int inside(const char *resolved, const char *dir) {
    if (!dir || !*dir) return 0;
    char real[PATH_MAX];
    if (!realpath(dir, real)) return 0;
    size_t n = strlen(real);
    if (strncmp(resolved, real, n) != 0) return 0;
    return resolved[n] == 0 || resolved[n] == '/' || (n > 0 && real[n - 1] == '/');
}
}  // namespace

// ---- The command channel -------------------------------------------------------------

int ncmd_login(int ch, const char *) {
    cmd_printf(ch, "388 %d is hash code\r\n", chan_gethash(ch));
    return 1;
}

int ncmd_cmd(int ch, const char *in) {
    CmdArgs a{};
    a.ch = ch;
    a.line = in ? in : "";
    char pass[kCmdWord + 1];
    copy_word(a.cmd, get_word(a.line, 2));
    strlwr(a.cmd);
    copy_word(pass, get_word(a.line, 1));
    copy_word(a.p1, get_word(a.line, 3));
    copy_word(a.p2, get_word(a.line, 4));
    copy_word(a.p3, get_word(a.line, 5));
    copy_word(a.p4, get_word(a.line, 6));
    char shown[kCmdWord * 3 + 3];
    audit_text(a, shown, sizeof shown);
    imsg("Manager Command (fcmd PASSWORD %s)\n", shown);

    char reason[kCmdReason];
    if (!conf_pass_try(pass, ch, 0, 0, reason)) {
        cmd_printf(ch,
                   "481 Cannot access vopalctl.pass, check vopal.conf and file protections %s\r\n",
                   reason);
        emsg("cmd: administrator password refused from %s (%s): %s\n", chan_getipname(ch),
             chan_getipnum(ch), reason);
        telllog(chan_getipname(ch), "vopalctl.pass failure from this host");
        chan_write_s(ch, "281 Completed\r\n");
        return 1;
    }
    telllog(chan_getipname(ch), shown);
    if (dispatch(a)) chan_write_s(ch, "281 Completed\r\n");
    return 1;
}

int telllog(const char *ip, const char *rest) {
    const char *path = file_log("tell.log");
    FILE *f = myfopen(path, "a");
    if (!f) return 0;
    fprintf(f, "%s %s %s\n", emsg_time(), ip ? ip : "", rest ? rest : "");
    myfclosep(&f);
    if (lib_length_file(path) > kTellMax) unlink(path);
    return 1;
}

// ---- Helpers of the verb files ---------------------------------------------------------

void cmd_printf(int ch, const char *fmt, ...) {
    char buf[kCmdLine];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    chan_write_s(ch, buf);
}

void cmd_frame(int ch, const char *text) {
    chan_write_s(ch, "\r\n");
    if (text) chan_write_s(ch, text);
    chan_write_s(ch, ".\r\n");
}

void cmd_frame_str(int ch, String text) {
    chan_write_s(ch, "\r\n");
    if (text && str_len(text) > 0) chan_write(ch, text);
    chan_write_s(ch, ".\r\n");
}

int cmd_num(const char *text) {
    if (!text) return 0;
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' ||
           *text == '\v')
        text++;
    bool neg = *text == '-';
    if (*text == '+' || *text == '-') text++;
    long long v = 0;
    const char *end = text + strlen(text);
    auto r = std::from_chars(text, end, v);
    if (r.ptr == text) return 0;
    if (r.ec == std::errc::result_out_of_range) v = LLONG_MAX;
    if (neg) v = -v;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int cmd_saysoff(const char *text) { return text && mystrstrnc(text, "off") != nullptr; }

int cmd_upstream(const char *text) {
    int n = cmd_num(text);
    return n < 1 ? 0 : n - 1;
}

int cmd_name_ok(const char *name) {
    if (!name || !*name || strstr(name, "..")) return 0;
    for (const char *p = name; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              strchr("._-+:,", c)))
            return 0;
    }
    return 1;
}

const char *cmd_path_inside(const char *path) {
    static char resolved[PATH_MAX];
    if (!path || !*path || !realpath(path, resolved)) return nullptr;
    const int keys[] = {C_CONFIG, C_WORKAREA, C_LOGDIR, C_HISTORY, C_FTS_DIR};
    for (int k : keys)
        if (inside(resolved, config_get(k))) return resolved;
    for (int i = 0; i < db_nspool(); i++)
        if (inside(resolved, db_spool_dir(i))) return resolved;
    return nullptr;
}

