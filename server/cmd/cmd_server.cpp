// cmd_server.cpp: the administrator verbs for the server itself: reloads,
// status and statistics, connections, the users' caches and usage limits,
// pausing the incoming feeds, the control password, logging and adding a
// log listener (chan.h keeps them); also the file display, the log tail,
// the open-access warning and the memory test.
// Before touching this file:
// - Channel numbers from the operator are checked before they reach a
//   channel table (valid_chan); a descriptor to adopt must be a socket.
// - status.log and showmem.log are written whole to a new file that is
//   renamed over the old one.
// - showfile never shows users.dat or the control password file, and shows
//   the settings file, access.conf and getmail.conf with their passwords
//   masked.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/big.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/maxchan.h"
#include "lib/mem.h"
#include "lib/memdebug.h"
#include "lib/msglog.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "lib/str.h"
#include "lib/thread.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/auth/auth.h"
#include "server/chan/chan.h"
#include "server/cmd/cmd.h"
#include "server/cmd/cmd_int.h"
#include "server/expire/expire.h"
#include "server/fts/ftslib.h"
#include "server/group/group.h"
#include "server/mail/mail.h"
#include "server/ncmd/ncmd.h"
#include "server/intake/pipe.h"
#include "server/post/post.h"
#include "server/rules/rules.h"
#include "server/proc/proc.h"
#include "server/pset/slave.h"
#include "server/fetch/suck.h"

int xactive_disable;

namespace {
constexpr int kShowLines = 2000;    // fixed: most lines a file display or log tail sends
constexpr int kTailChars = 60;      // fixed: bytes per asked-for line the tail goes back
constexpr int kTailDefault = 2000;  // fixed: bytes the tail goes back without a count
constexpr int kTailExtra = 100;     // fixed: lines the tail sends beyond the count
constexpr int kMemDefault = 60;     // fixed: megabytes test_mem tries without a number
constexpr int kMemMax = 500;        // fixed: most megabytes it tries
constexpr int kPathShown = 100;     // fixed: characters of the file part of showfile's name

int speed_testing;

int valid_chan(CmdArgs &a, int n) {
    if (n >= 0 && n < kMaxChan) return 1;
    cmd_printf(a.ch, "Channel %d out of range\r\n", n);
    return 0;
}

// Writes the text to path through path.new, renamed over it.
void write_whole(String text, const char *path) {
    std::string tmp = std::string(path) + ".new";
    if (str_write(text, tmp.c_str()) && rename(tmp.c_str(), path) == 0) return;
    filemsg("cmd: cannot write %s\n", path);
    unlink(tmp.c_str());
}

// One line of a file display: its LF (and a CR before it) taken off, CR
// LF added, a lone "." doubled.
void send_line(int ch, std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line == ".") line = "..";
    line += "\r\n";
    chan_write_s(ch, line.c_str());
}

// Reads one line of any length; false at the end of the file.
bool read_line(FILE *f, std::string &line) {
    line.clear();
    int c;
    while ((c = fgetc(f)) != EOF) {
        line += static_cast<char>(c);
        if (c == '\n') return true;
    }
    return !line.empty();
}

// ---- Reloads and reports ---------------------------------------------------------------

int do_reload(CmdArgs &a) {
    ncmd_reload();
    imsgf("Reload slaves\n");
    slave_reload();
    expire_load();
    chan_write_s(a.ch,
                 " vopal.conf, newsfeeds.conf, access.conf, control.conf, expire.conf, nocem.conf "
                 "reloaded \r\n");
    user_cache_free();
    nocem_load();
    nntp_set_welcome(config_get(C_WELCOME));
    big_setgrow(cmd_num(config_get(C_BIG_NGROW)));
    dom_reload();
    pull_init();
    nntp_set_small_fast(cmd_num(config_get(C_SMALL_FAST)));
    nntp_set_small_speed(cmd_num(config_get(C_SMALL_SPEED)));
    return 1;
}

int do_reload_access(CmdArgs &a) {
    imsgf("Reload access.conf\n");
    access_read();
    chan_write_s(a.ch, " access.conf reloaded\r\n");
    return 1;
}

int do_reload_fts(CmdArgs &) { return fts_reload(), 1; }
int do_killslaves(CmdArgs &) { return slave_killslaves(), 1; }

// The report goes to the channel and, built once more, to status.log.
int do_status(CmdArgs &a) {
    chan_write_s(a.ch, "\r\n");
    chan_write(a.ch, chan_status_report().vopal_status());
    if (!config_true(C_ALLOW_WORLD)) check_world(a.ch);
    chan_write_s(a.ch, ".\r\n");
    write_whole(chan_status_report().vopal_status(), file_log("status.log"));
    return 1;
}

int do_stats(CmdArgs &a) { return cmd_frame_str(a.ch, stats_show()), 1; }

int do_stats_in(CmdArgs &a) {
    chan_purge();
    cmd_frame_str(a.ch, stats_show_in());
    return 1;
}

int do_in_clear(CmdArgs &) { return stats_clear(), 1; }
int do_stats_clear(CmdArgs &) { return xstats_clear(), 1; }
int do_stats_groups(CmdArgs &a) { return cmd_frame_str(a.ch, stats_groups_read(a.p1)), 1; }

int do_stats_groups_clear(CmdArgs &a) {
    stats_groups_clear();
    chan_write_s(a.ch, "stats_groups cleared\r\n");
    return 1;
}

// ---- Connections -----------------------------------------------------------------------------

int do_showcon(CmdArgs &a) {
    chan_write_s(a.ch, chan_showcon());
    chan_write_s(a.ch, "\r\n");
    return 1;
}

int do_disconnect(CmdArgs &a) {
    int n = cmd_num(a.p1);
    if (valid_chan(a, n) && chan_isopen(n)) chan_close(n);
    return 1;
}

int do_channel_read(CmdArgs &a) {
    int n = cmd_num(a.p1);
    if (valid_chan(a, n) && chan_isopen(n)) channel_read(n);
    return 1;
}

// Only a socket is taken: any other descriptor of the server (a spool or
// index file) would get the greeting written into it.
int do_accept(CmdArgs &a) {
    int fd = cmd_num(a.p1);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        cmd_printf(a.ch, "Descriptor %d is not a socket\r\n", fd);
        return 1;
    }
    nntp_accept(fd, a.p2, a.p3);
    return 1;
}

int do_logchan(CmdArgs &a) {
    int n = cmd_num(a.p1);
    if (valid_chan(a, n)) chan_setlog(n, !cmd_saysoff(a.p2));
    return 1;
}

int do_sendlogx(CmdArgs &a) {
    chan_write_s(a.ch, chan_addlog(a.ch) ? "ok\r\n" : "Too many log listeners\r\n");
    return 1;
}

// ---- Users, caches, usage limits ---------------------------------------------------------------

int do_showusers(CmdArgs &a) { return user_report(a.ch), 1; }

int do_users_clear(CmdArgs &) {
    user_clear();
    pop_cache_freeall();
    return 1;
}

int do_users_clearone(CmdArgs &a) {
    user_clear();
    int cached = user_cache_free_single(a.p1);
    int pop = pop_cache_freeone(a.p1);
    cmd_printf(a.ch,
               cached || pop ? "User (%s) removed from cache\r\n" : "User (%s) not in cache\r\n",
               a.p1);
    return 1;
}

int do_spawn_exit(CmdArgs &) { return spawn_exit(), 1; }

// An empty password leaves a blank file, which the next read replaces by a
// new random one.
int do_password(CmdArgs &a) { return conf_setapass(a.p1), 1; }

int do_ml_login(CmdArgs &a) {
    int n = cmd_num(a.p1);
    if (!valid_chan(a, n)) return 1;
    char reason[kCmdLine] = "";
    ml_login(n, a.p2, a.p3, 2, 4, 100, reason, 1);
    cmd_printf(a.ch, "ml: %s\n", reason);
    return 1;
}

int do_ml_add(CmdArgs &a) {
    int n = cmd_num(a.p1);
    if (!valid_chan(a, n)) return 1;
    char reason[kCmdLine] = "";
    ml_add(n, 1, cmd_num(a.p2), reason);
    cmd_printf(a.ch, "ml: %s\n", reason);
    return 1;
}

int do_ml_clear(CmdArgs &a) {
    char reason[kCmdLine] = "";
    ml_clear(a.ch, a.p1, reason);
    cmd_printf(a.ch, "ml: clearing (%s) %s\n", a.p1, reason);
    return 1;
}

int do_ml_logout(CmdArgs &a) {
    int n = cmd_num(a.p1);
    if (valid_chan(a, n)) ml_logout(n);
    return 1;
}

int do_ml_flush(CmdArgs &) { return ml_flush(), 1; }
int do_ml_newday(CmdArgs &) { return ml_do_newday(), 1; }
int do_ml_blank(CmdArgs &) { return ml_blank_file(), 1; }
int do_ml_show(CmdArgs &a) { return ml_show_areas(a.ch, 0), 1; }
int do_ml_showall(CmdArgs &a) { return ml_show_areas(a.ch, 1), 1; }

int do_ml_debug(CmdArgs &a) {
    ml_show(a.ch);
    chan_write_s(
        a.ch,
        "ml_login chan user area, ml_read chan bytes, ml_logout chan, ml_flush, ml_newday, "
        "ml_show, ml_showall, ml_debug\r\n");
    return 1;
}

int do_report_limit(CmdArgs &a) { return chan_write_s(a.ch, ml_report_show()), 1; }
int do_show_pf(CmdArgs &a) { return pf_show(a.ch), 1; }

// ---- Pausing the incoming feeds ----------------------------------------------------------------

// The reason is the rest of the line from the verb on, so it begins with the verb.
int do_pause(CmdArgs &a) {
    cmd_pause(1, get_rest(a.line, 2));
    cmd_printf(a.ch, "Pausing incoming feeds, reason (%s) \r\n", get_reason());
    return 1;
}

int do_pause_ihave(CmdArgs &a) {
    cmd_pause_ihave(1, get_rest(a.line, 2));
    cmd_printf(a.ch, "Pausing incoming IHAVE feeds, reason (%s) \r\n", get_reason());
    return 1;
}

int do_unpause(CmdArgs &a) {
    cmd_pause(0, "");
    chan_write_s(a.ch, "Un Pausing incoming feeds\r\n");
    return 1;
}

int do_unpause_ihave(CmdArgs &a) {
    cmd_pause_ihave(0, "");
    chan_write_s(a.ch, "Un Pausing incoming IHAVE feeds\r\n");
    return 1;
}

int do_stop_xactive(CmdArgs &) { return xactive_disable = 1, 1; }
int do_start_xactive(CmdArgs &) { return xactive_disable = 0, 1; }

// ---- Logs -------------------------------------------------------------------------------------

int do_loglvl(CmdArgs &a) { return debug_setlvl(a.p1), 1; }
int do_debug(CmdArgs &a) { return debug_str_set(a.p1), 1; }
int do_log(CmdArgs &a) { return cmd_emsg_tail(a.ch, a.p1), 1; }
int do_showfile(CmdArgs &a) { return cmd_showfile(a.ch, a.p1), 1; }

int do_rotate(CmdArgs &a) {
    emsg_rotate();
    chan_write_s(a.ch, "Log files rotated, log,in,out.\r\n");
    return 1;
}

int do_rotate_rej(CmdArgs &) { return rej_rotate(), 1; }
int do_report(CmdArgs &) { return chan_status_report().vopal_manager_report("Manager report"), 1; }
int do_dns_show(CmdArgs &a) { return cmd_frame_str(a.ch, nntp_show_dns()), 1; }

int do_dns_clear(CmdArgs &a) {
    dns_clear();
    chan_write_s(a.ch, "All cached DNS entries removed.\r\n");
    return 1;
}

// ---- Memory and speed ---------------------------------------------------------------------------

int do_showmem(CmdArgs &a) {
    String table = lib_showmem();
    cmd_frame_str(a.ch, table);
    write_whole(table, file_log("showmem.log"));
    return 1;
}

int do_showblocks(CmdArgs &a) {
    String s = str_new();
    mem_blocks_show_str(s);
    cmd_frame_str(a.ch, s);
    str_free(s);
    return 1;
}

int do_memlog(CmdArgs &) { return mem_blocks_show(), 1; }
int do_speed(CmdArgs &a) { return chan_write_s(a.ch, item_speed()), 1; }

int do_speed_reset(CmdArgs &a) {
    item_speed_reset();
    chan_write_s(a.ch, "Speed statistics zeroed\r\n");
    return 1;
}

int do_speed_test(CmdArgs &) {
    speed_testing = !speed_testing;
    item_speed_test(speed_testing);
    imsg(speed_testing ? "Speed test, junking articles\n" : "Speed test finished\n");
    return 1;
}

int do_user_hide(CmdArgs &a) {
    cmd_printf(a.ch, "Hidden string is (%s)\r\n", hide_user(a.p1));
    return 1;
}

int do_user_unhide(CmdArgs &a) {
    cmd_printf(a.ch, "UnHidden string is (%s)\r\n", unhide_user(a.p1));
    return 1;
}

int do_show_tomail(CmdArgs &a) {
    chan_write_s(a.ch, "\r\n");
    tomail_show(a.ch);
    return 1;
}

const CmdVerb kVerbs[] = {
    {"reload", do_reload, 0},
    {"reload_access", do_reload_access, 0},
    {"reload_fts", do_reload_fts, 0},
    {"killslaves", do_killslaves, 0},
    {"status", do_status, 0},
    {"stats", do_stats, 0},
    {"stats_in", do_stats_in, 0},
    {"in_clear", do_in_clear, 0},
    {"stats_clear", do_stats_clear, 0},
    {"stats_groups", do_stats_groups, 0},
    {"stats_groups_clear", do_stats_groups_clear, 0},
    {"showcon", do_showcon, 0},
    {"disconnect", do_disconnect, 0},
    {"channel_read", do_channel_read, 0},
    {"accept", do_accept, 0},
    {"logchan", do_logchan, 0},
    {"sendlogx", do_sendlogx, 0},
    {"showusers", do_showusers, 0},
    {"users_clear", do_users_clear, 0},
    {"users_clearone", do_users_clearone, 0},
    {"spawn_exit", do_spawn_exit, 0},
    {"password", do_password, 0},
    {"pause", do_pause, 0},
    {"pause_ihave", do_pause_ihave, 0},
    {"unpause", do_unpause, 0},
    {"unpause_ihave", do_unpause_ihave, 0},
    {"stop_xactive", do_stop_xactive, 0},
    {"start_xactive", do_start_xactive, 0},
    {"ml_login", do_ml_login, 0},
    {"ml_add", do_ml_add, 0},
    {"ml_clear", do_ml_clear, 0},
    {"ml_logout", do_ml_logout, 0},
    {"ml_flush", do_ml_flush, 0},
    {"ml_newday", do_ml_newday, 0},
    {"ml_blank", do_ml_blank, 0},
    {"ml_show", do_ml_show, 0},
    {"ml_showall", do_ml_showall, 0},
    {"ml_debug", do_ml_debug, 0},
    {"report_limit", do_report_limit, 0},
    {"show_pf", do_show_pf, 0},
    {"loglvl", do_loglvl, 0},
    {"debug", do_debug, 0},
    {"log", do_log, 0},
    {"showfile", do_showfile, 0},
    {"rotate", do_rotate, 0},
    {"rotate_rej", do_rotate_rej, 0},
    {"report", do_report, 0},
    {"dns_show", do_dns_show, 0},
    {"dns_clear", do_dns_clear, 0},
    {"showmem", do_showmem, 0},
    {"showblocks", do_showblocks, 0},
    {"memlog", do_memlog, 0},
    {"speed", do_speed, 0},
    {"speed_reset", do_speed_reset, 0},
    {"speed_test", do_speed_test, 0},
    {"user_hide", do_user_hide, 0},
    {"user_unhide", do_user_unhide, 0},
    {"show_tomail", do_show_tomail, 0},
};

// The path showfile may show for a lower-cased argument, or "" when none.
std::string showfile_path(const std::string &arg) {
    size_t colon = arg.find(':');
    std::string area = colon == std::string::npos ? "config" : arg.substr(0, colon);
    std::string file = colon == std::string::npos ? arg : arg.substr(colon + 1, kPathShown);
    if (file == "vopal.conf") return get_dconfig();
    if (area == "config") return file_config(file.c_str());
    if (area == "workarea") return file_work(file.c_str());
    if (area == "log") return file_log(file.c_str());
    return "";
}

// Files whose lines may hold passwords are shown with them masked: the
// values of password settings and the password words of the upstream site
// lines, the password field of access rules, the pass values of getmail.conf.
enum Secrets { kNoSecrets, kSettingsFile, kAccessFile, kMailRules };

Secrets secrets_of(const std::string &arg) {
    std::string file = arg.substr(arg.find(':') == std::string::npos ? 0 : arg.find(':') + 1);
    if (file == "vopal.conf") return kSettingsFile;
    if (file == "access.conf") return kAccessFile;
    if (file == "getmail.conf") return kMailRules;
    return kNoSecrets;
}

constexpr const char *kMask = "XXXXX";
constexpr int kSiteUserWords = 3;  // fixed: host, groups and user come before the password

// An upstream site line: host, groups, user, password.
bool site_key(const std::string &key) {
    int k = conf_lookup(key.c_str());
    return k >= C_NNTP_SUCK1 && k <= C_NNTP_SUCK30;
}

// The settings line with its secret words masked: the whole value of a key
// that names a password or a secret, everything after the user word of an
// upstream site line.
std::string masked_setting(const std::string &line) {
    size_t key_at = line.find_first_not_of(" \t");  // the loader skips leading blanks too
    if (key_at == std::string::npos) return line;
    size_t key_end = line.find_first_of(" \t\r\n", key_at);
    std::string key = line.substr(key_at, key_end == std::string::npos ? key_end : key_end - key_at);
    for (char &c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t at = key_end == std::string::npos ? key_end : line.find_first_not_of(" \t", key_end);
    if (at == std::string::npos || line[at] == '\r' || line[at] == '\n') return line;
    if (key.find("pass") != std::string::npos || key.find("secret") != std::string::npos)
        return line.substr(0, at) + kMask + "\n";
    if (!site_key(key)) return line;
    for (int word = 0; word < kSiteUserWords; word++) {
        at = line.find_first_of(" \t\r\n", at);
        if (at != std::string::npos) at = line.find_first_not_of(" \t", at);
        if (at == std::string::npos || line[at] == '\r' || line[at] == '\n') return line;
    }
    return line.substr(0, at) + kMask + "\n";
}

// A getmail.conf line with the value of each pass setting masked (the word
// after "=", quoted or not).
std::string masked_mail_rule(std::string line) {
    const char *blank = " \t\r\n";
    for (size_t at = line.find("pass"); at != std::string::npos; at = line.find("pass", at + 1)) {
        if (at > 0 && !strchr(" \t", line[at - 1])) continue;
        size_t eq = line.find_first_not_of(" \t", at + 4);
        if (eq == std::string::npos || line[eq] != '=') continue;
        size_t v = line.find_first_not_of(" \t", eq + 1);
        if (v == std::string::npos || strchr("\r\n", line[v])) continue;
        size_t end = line[v] == '"' ? line.find('"', v + 1) : line.find_first_of(blank, v);
        if (end == std::string::npos) end = line.find_first_of("\r\n", v);
        else if (line[v] == '"') end++;
        if (end == std::string::npos) end = line.size();
        line.replace(v, end - v, kMask);
        at = v;
    }
    return line;
}

std::string masked(Secrets kind, std::string line) {
    if (kind == kSettingsFile) return masked_setting(line);
    if (kind == kMailRules) return masked_mail_rule(line);
    if (kind == kAccessFile && !line.empty() && line[0] != '#') {
        size_t c1 = line.find(':'), c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
        size_t c3 = c2 == std::string::npos ? c2 : line.find(':', c2 + 1);
        if (c3 == std::string::npos) return line;
        size_t end = line.find_first_of(":#\r\n", c3 + 1);
        if (end == std::string::npos) end = line.size();
        std::string pw = line.substr(c3 + 1, end - c3 - 1);
        if (!pw.empty() && pw != "$lookup$") line.replace(c3 + 1, end - c3 - 1, kMask);
    }
    return line;
}

bool showfile_refused(const std::string &arg) {
    for (const char *no : {"users.dat", "vopalctl.", "passwd", "/", "\\", ".."})
        if (arg.find(no) != std::string::npos) return true;
    for (const char *ok : {".log", ".conf", ".dat"})
        if (arg.find(ok) != std::string::npos) return false;
    return true;
}
}  // namespace

int cmd_server_verbs(const CmdVerb **rows) {
    *rows = kVerbs;
    return sizeof kVerbs / sizeof kVerbs[0];
}

// ---- Files, logs, access, memory --------------------------------------------------------------

void cmd_showfile(int ch, const char *file) {
    std::string arg = file ? file : "";
    for (char &c : arg)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (showfile_refused(arg)) {
        chan_write_s(ch, "Access denied sorry\r\n.\r\n");
        return;
    }
    std::string path = showfile_path(arg);
    errno = ENOENT;  // what an area without a path reports
    FILE *f = path.empty() ? nullptr : myfopen(path.c_str(), "r");
    if (!f) {
        cmd_printf(ch, "Could not read %s %s\r\n", path.c_str(), strerror(errno));
        chan_write_s(ch, ".\r\n");
        return;
    }
    Secrets kind = secrets_of(arg);
    std::string line;
    for (int n = 0; n < kShowLines && read_line(f, line); n++) send_line(ch, masked(kind, line));
    myfclosep(&f);
    chan_write_s(ch, ".\r\n");
}

void cmd_emsg_tail(int ch, const char *count) {
    long long n = cmd_num(count);
    if (n < 0) n = 0;
    emsg_flush();
    const char *path = file_log("vopal.log");
    FILE *f = myfopen(path, "r");
    if (!f) {
        filemsg("cmd: cannot read the log %s\n", path);
        cmd_printf(ch, "Could not read %s\r\n", path);
        return;
    }
    long long back = n ? n * kTailChars : kTailDefault;
    long long size = lib_length_file(path);
    std::string line;
    if (back < size) {
        fseeko(f, static_cast<off_t>(size - back), SEEK_SET);
        read_line(f, line);  // the partial first line
    }
    long long most = n + kTailExtra < kShowLines ? n + kTailExtra : kShowLines;
    for (long long i = 0; i < most && read_line(f, line); i++) send_line(ch, line);
    myfclosep(&f);
    chan_write_s(ch, ".\r\n");
}

void check_world(int ch) {
    char post[kAccessGroups] = "", read[kAccessGroups] = "";
    int canpost = 0, canread = 0, canihave = 0, isauth = 0;
    access_check("dummyname", "dummyname", "", "", post, read, &canpost, &canread, &canihave,
                 &isauth);
    if (!(canread || canpost) || !group_match(post, "anygroup")) return;
    emsg("WARNING: your access.conf appears to allow anyone to read and post to your server\n");
    emsg("If this is ok set in vopal.conf  allow_world true\n");
    emsg("Otherwise examine ACCESS.CONF and remove lines like '*:read,post:::*\n");
    chan_write_s(ch,
                 "\r\nWARNING: your access.conf appears to allow \r\nanyone to read and post to "
                 "your server\r\n");
    chan_write_s(ch, "If this is ok set in vopal.conf    allow_world true\r\n");
    chan_write_s(ch, "Otherwise examine ACCESS.CONF and remove lines like '*:read,post:::*'\r\n");
}

void cmd_test_malloc(int ch, int megabytes) {
    if (megabytes <= 0) megabytes = kMemDefault;
    if (megabytes > kMemMax) megabytes = kMemMax;
    emsg("Testing memory %d mbytes \n", megabytes);
    int got = lib_test_malloc(megabytes);
    cmd_printf(ch, "Allocated %d of %d MB's attempted\r\n", got, megabytes);
    chan_write_s(ch, "IT IS ESSENTIAL THAT YOU RESTART VOPAL NOW\r\n");
}
