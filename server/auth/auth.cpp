// auth.cpp: AUTHINFO, xvauthent, the wrong-password throttle, the group
// read check and the re-check of logged-in users; the administrator
// password check with its address mask and break-in lock.
// Before touching this file:
// - No password reaches a log line: AUTHINFO PASS is logged as the verb and
//   " XXXXX", the gateway login logs addresses and user names only.
// - The password-checking bypass (auth_setok) is on only around the one
//   login evaluation of a vouched-for user, and off on every way out.
// - Every login attempt forgets the last group found readable: the rights
//   it leads to may differ from those the group was checked against.
// - The administrator failure counter and its clock are process-wide on
//   purpose: the lock is a guard of the server, not of one address.
// - A refusal for a second login from another address (USER_SINGLE) comes
//   only after the password was accepted, so that nobody can log a user off
//   by knowing the name alone, and it leaves this channel not logged in.
#include "server/auth/auth.h"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/maxchan.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/auth/auth_int.h"
#include "server/chan/chan.h"
#include "server/group/group.h"

namespace {
constexpr int kLine = 600;          // fixed: reply buffers (599 characters)
constexpr int kWordMax = 99;        // fixed: characters of a user name or password
constexpr int kSubMax = 200;        // fixed: characters of the AUTHINFO sub-command
constexpr int kFailList = 40;       // fixed: addresses in the failed-password list
constexpr int kPassTimeout = 4;     // PASS_TIMEOUT when 0 or unset, seconds
constexpr int kRecheckEvery = 180;  // seconds between re-checks of one channel
constexpr int kFreeDenials = 5;     // permission refusals answered 480 before 502
constexpr int kUserGroups = 400;    // fixed: groups of one look-up
constexpr int kPlaceholder = 12;    // characters of the vouched-for login's password
constexpr int kLockFailures = 9;    // fixed: the administrator lock holds past this many failures
constexpr int kLockSeconds = 60;    // fixed: a gap longer than this resets the count

struct Fail {
    std::string address;
    time_t when;
};
std::deque<Fail> pass_list;  // newest first
time_t lastcheck[kMaxChan];
int authcnt[kMaxChan], authgrp[kMaxChan];
int failed_pass_attempts;  // administrator failures, each within kLockSeconds of the one before
time_t failed_pass_last_attempt;
time_t (*clock_fn)() = nullptr;

time_t now() { return clock_fn ? clock_fn() : lib_time(); }

// Whether the word is the decimal hash of the connection's code and the
// password. A hash outside 0 .. 999999 matches nothing.
int is_hashed(const char *word, int ch, const char *password) {
    int h = pass_hash(chan_gethash(ch), password);
    if (h < 0 || h > 999999) return 0;
    char want[16];
    snprintf(want, sizeof want, "%d", h);
    return strcmp(word, want) == 0;
}

// The break-in lock: 1 while more than 9 failures have come, each within 60
// seconds of the one before; a command more than 60 seconds after the last
// failure finds the count reset.
int conf_pass_force() {
    if (now() - failed_pass_last_attempt > kLockSeconds) failed_pass_attempts = 0;
    return failed_pass_attempts > kLockFailures;
}

int valid(int ch) { return ch >= 0 && ch < kMaxChan; }

// Word n of the line, or with AUTH_SPACES the rest of the line from word n.
std::string argument(const char *line, int n) {
    std::string w = config_true(C_AUTH_SPACES) ? get_rest_better(line, n) : get_word(line, n);
    return w.substr(0, kWordMax);
}

int pass_timeout() {
    int t = atoi(config_get(C_PASS_TIMEOUT));
    return t > 0 ? t : kPassTimeout;
}

int authinfo_strict() {
    return config_has(C_AUTHINFO_STRICT) ? config_true(C_AUTHINFO_STRICT) : 1;
}

int any_right(int ch) { return chan_canread(ch) || chan_canpost(ch) || chan_canihave(ch); }

// The answer to an accepted password, and the login event.
void login_ok(int ch) {
    if (auth_single_refused(ch)) return;
    chan_write_s(ch, "281 Ok\r\n");
    auth_setchecked(ch);
    ncmd_pipe(ch, 0, "login");
}

void do_user(int ch, const char *line) {
    user_record(ch);
    std::string name = argument(line, 2);
    if (config_true(C_LOG_USERS))
        wmsg("users: %s authinfo user %s\n", chan_getipnum(ch), name.c_str());
    imsg("cmd: authinfo user %s\n", name.c_str());
    chan_write_s(ch, "381 PASS required\r\n");
    chan_setuser(ch, name.c_str());
    if (config_true(C_APPROVE_AUTHORIZED)) chan_setauth(ch, 0);
    if (authinfo_strict()) chan_setauth(ch, 0);
    chan_setauthgrp(ch, -1);
    if (!config_true(C_AUTH_USERDOMAIN)) return;
    std::string ip = chan_getipnum(ch);
    size_t at = name.find('@');
    if (ip.find('@') != std::string::npos || at == std::string::npos) return;
    char both[kLine];
    snprintf(both, sizeof both, "%.100s@%.100s", ip.c_str(), name.c_str() + at + 1);
    imsg("Using users domain for user (%s) ip (%s)\n", name.c_str(), both);
    chan_setipnum(ch, both);
}

void login_failed(int ch, const std::string &address) {
    if (config_true(C_LOG_USERS)) wmsg("users: %s login failed \n", address.c_str());
    std::string why = chan_reason();
    if (!config_true(C_AUTH_FRIENDLY)) {
        pass_fail_add(address.c_str());
        chan_printf(ch, "502 Authentication error %.300s\r\n", why.c_str());
        return;
    }
    std::string name = chan_getipname(ch);
    chan_setipname(ch, name.c_str());
    // "Ok" only when the address alone lets the reader in; rights that
    // still want a login would meet the login gate at the next command.
    if (any_right(ch) && chan_isauth(ch))
        chan_write_s(ch, "281 Ok (bad password but ip access allowed)\r\n");
    else chan_printf(ch, "502 Authentication error %.300s\r\n", why.c_str());
}

void login_passed(int ch, const std::string &address) {
    if (config_true(C_LOG_USERS)) wmsg("users: %s logged in ok\n", address.c_str());
    const char *mask = config_get(C_AUTH_MASK);
    if (*mask && !group_match(mask, address.c_str())) {
        chan_setauth(ch, 0);
        char text[kLine];
        snprintf(text, sizeof text, "502 Login from AUTH_MASK ip address only not (%.200s)",
                 address.c_str());
        imsg("%s\n", text);
        chan_printf(ch, "%s\r\n", text);
        return;
    }
    login_ok(ch);
}

void do_pass(int ch, const char *line) {
    std::string address = chan_getipnum(ch);
    if (pass_fail_recent(address.c_str())) {
        imsg("pass: too many attempts from (%s %.80s)\n", address.c_str(), chan_getuser(ch));
        chan_printf(ch, "502 Too many attempts in %d seconds - try later\r\n", pass_timeout());
        return;
    }
    std::string pw = argument(line, 2);
    imsg("cmd: authinfo XXXXX\n");
    std::string user = chan_getuser(ch);
    if (user.empty()) {
        chan_write_s(ch, "482 USER required\r\n");
        return;
    }
    chan_setpass(ch, pw.c_str());
    chan_setauthgrp(ch, -1);
    int max = atoi(config_get(C_AUTH_LOGIN_MAX));
    if (max > 0 && chan_nloggedin(user.c_str()) + (chan_isauth(ch) ? 0 : 1) > max) {
        chan_write_s(ch, "502 Authentication error, you are already connected too many times\r\n");
        return;
    }
    if (*config_get(C_AUTH_POPHOST)) {
        if (config_true(C_AUTH_LOCAL_TOO) && chan_check(ch, pw.c_str())) login_ok(ch);
        else pop_quelookup(ch, user.c_str(), pw.c_str());
        return;
    }
    if (chan_check(ch, pw.c_str())) login_passed(ch, address);
    else login_failed(ch, address);
}

// A password nobody can type: the bypass makes its value irrelevant, and a
// rule that has only a password must never be met by it.
std::string placeholder() {
    unsigned char raw[kPlaceholder];
    if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
        memset(raw, 0x5a, sizeof raw);
    std::string p;
    for (unsigned char c : raw) p += static_cast<char>('a' + c % 26);
    return p;
}
}  // namespace

// ---- Commands ------------------------------------------------------------------------------

int ncmd_authinfo(int ch, const char *line) {
    std::string sub = std::string(get_word(line, 1)).substr(0, kSubMax);
    for (char &c : sub)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (sub == "user") do_user(ch, line);
    else if (sub == "pass") do_pass(ch, line);
    else chan_write_s(ch, "481 bad authinfo param\r\n");
    return 1;
}

int ncmd_xvauthent(int ch, const char *line) {
    std::string address = get_word(line, 1), user = get_word(line, 2), pw = get_word(line, 3);
    if (config_true(C_LOG_USERS)) wmsg("users: %s authent %s\n", chan_getipnum(ch), user.c_str());
    char reason[kLine] = "";
    if (!conf_pass_try(pw.c_str(), ch, 0, 0, reason)) {
        chan_printf(ch,
              "502 Authentication error, vopalctl_pass set incorrectly in vopalweb.ini get it "
              "from vopalctl.pass file %.200s\r\n",
              reason);
        return 1;
    }
    nntp_setip(ch, address.c_str());
    if (!chan_isopen(ch) || nntp_isclosing(ch)) return 1;
    chan_setauthgrp(ch, -1);
    if (user == "(none)") {
        chan_write_s(ch, "281 Ok, Authentication accepted\r\n");
        return 1;
    }
    chan_setuser(ch, user.c_str());
    auth_setok(1);
    int ok = chan_check(ch, placeholder().c_str());
    auth_setok(0);
    if (!ok) {
        chan_write_s(ch, "502 Authentication error\r\n");
        return 1;
    }
    if (auth_single_refused(ch)) return 1;
    if (config_true(C_LOG_USERS)) wmsg("users: %s authent ok\n", chan_getipnum(ch));
    chan_write_s(ch, "281 Ok, Authentication accepted\r\n");
    auth_setchecked(ch);
    return 1;
}

int auth_single_refused(int ch) {
    if (!config_true(C_USER_SINGLE) || !chan_otheruser(ch)) return 0;
    chan_setauth(ch, 0);
    chan_write_s(ch, "502 Authentication error, you are already connected from another address\r\n");
    return 1;
}

// ---- Group read right -----------------------------------------------------------------------

int authent_group(int ch, int g) {
    if (g < 0) return 1;
    if (chan_getauthgrp(ch) == g) return 1;
    if (!chan_canreadgrp(ch, group_name(g))) return 0;
    chan_setauthgrp(ch, g);
    return 1;
}

int auth_deny(int ch) {
    imsg("User denied access\n");
    int n = chan_getauthcnt(ch) + 1;
    chan_setauthcnt(ch, n);
    chan_write_s(ch, n <= kFreeDenials ? "480 Permission denied\r\n" : "502 Permission denied\r\n");
    return 1;
}

// ---- Wrong-password throttle ------------------------------------------------------------------

int pass_fail_recent(const char *address) {
    if (config_true(C_PASS_NOLIMIT)) return 0;
    time_t now = lib_time();
    for (const Fail &f : pass_list)
        if (f.address == address) return now - f.when < pass_timeout();
    return 0;
}

void pass_fail_add(const char *address) {
    time_t now = lib_time();
    for (Fail &f : pass_list) {
        if (f.address == address) {
            f.when = now;
            return;
        }
    }
    if (static_cast<int>(pass_list.size()) >= kFailList) pass_list.pop_back();
    pass_list.push_front(Fail{address ? address : "", now});
}

// ---- Re-check while a usage pipe runs --------------------------------------------------------

int ncmd_recheck(int ch) {
    if (!*config_get(C_PIPE_USE) || !valid(ch) || !*chan_getuser(ch)) return 1;
    time_t now = lib_time();
    if (now - lastcheck[ch] < kRecheckEvery) return 1;
    const char *user = chan_getuser(ch);
    imsg("Rechecking user is still allowed to download data (%s)\n", user);
    lastcheck[ch] = now;
    if (user_recheck(ch)) {
        imsg("User %s is still ok\n", user);
        return 1;
    }
    imsg("User %s is now disabled\n", user);
    return 0;
}

int user_recheck(int ch) {
    char *groups[kUserGroups];
    int n = 0, mb = 0;
    return user_lookup(chan_getuser(ch), chan_getpass(ch), groups, &n, kUserGroups,
                       chan_getipnum(ch), 1, &mb);
}

void auth_setchecked(int ch) {
    if (valid(ch)) lastcheck[ch] = lib_time();
}

void auth_reset() {
    pass_list.clear();
    for (time_t &t : lastcheck) t = 0;
    for (int ch = 0; ch < kMaxChan; ch++) authcnt[ch] = authgrp[ch] = 0;
    failed_pass_attempts = 0;
    failed_pass_last_attempt = 0;
    clock_fn = nullptr;
}

// ---- The administrator password ---------------------------------------------------------------

int conf_pass_try(const char *pass, int ch, int, int, char *reason) {
    const char *ip = chan_getipnum(ch);
    lprintf(reason, kCmdReason, "Not from vopalctl_pass_mask (%s)", ip);
    const char *mask = config_get(C_VOPALCTL_PASS_MASK);
    if (!*mask) mask = "*";
    if (!ip_match(mask, ip)) {
        imsg("vopalctl_pass_mask failed (%s) (%s)\n", mask, ip);
        return 0;
    }
    lprintf(reason, kCmdReason, "Breakin detection, restart vopal");
    if (conf_pass_force()) return 0;
    lprintf(reason, kCmdReason, "..");
    const char *password = conf_getpass();
    int ok = 0;
    if (password && pass) {
        if (strcmp(pass, password) == 0) {
            ok = 1;
        } else if (is_hashed(pass, ch, password)) {
            imsg("cmd: manager logged in using the hashed password\n");
            ok = 1;
        }
    }
    if (ok) {
        failed_pass_attempts = 0;
        return 1;
    }
    failed_pass_last_attempt = now();
    failed_pass_attempts++;
    return 0;
}

void conf_pass_setclock(time_t (*fn)()) { clock_fn = fn; }

int chan_getauthcnt(int ch) { return valid(ch) ? authcnt[ch] : 0; }
void chan_setauthcnt(int ch, int n) {
    if (valid(ch)) authcnt[ch] = n;
}
int chan_getauthgrp(int ch) { return valid(ch) ? authgrp[ch] : -1; }
void chan_setauthgrp(int ch, int g) {
    if (valid(ch)) authgrp[ch] = g;
}

void auth_chan_hooks(ChanHooks &h) {
    h.read[C_ID_READ] = [](int ch, const char *l, int n) {
        id_read(ch, l, n);
        return 0;
    };
    h.read[C_POP_READ] = [](int ch, const char *l, int n) {
        pop_read(ch, l, n);
        return 0;
    };
    h.closing[CLOSE_LOGOUT] = [](int ch) { ncmd_pipe(ch, 0, "logout"); };
    h.closing[CLOSE_USAGE] = user_record;
    h.closing[CLOSE_COUNTS] = mcount_clearchan;
    h.closing[CLOSE_LOGINS] = ml_logout;
    h.init_usage = user_starttime;
    h.newchan_ident = id_ask;
    h.ipnum_set = [](int) { access_reset_maxout(); };
    h.login_check = chan_check;
    h.written = [](int ch, int bytes) { user_addinfo(ch, 0, 0, bytes); };
}
