// nntp_accept.cpp: accepting clients: a channel for each, the peer's address
// and name, the access check with its refusal lines, the greeting, the poison
// list and the limit on simultaneous users; and the same checks for a relayed
// client whose real address the front end reports later.
// Reply texts here are what clients and the front end parse: keep them byte
// for byte. A refused client gets one line and is closed after it; its
// further input is never dispatched (the loop only drains it).
// Out of descriptors: accepted sockets never take the last kFdReserve
// descriptors, which stay for the server's own files (logs, history, index,
// buckets, pipes). When the next descriptor would be one of them, or an
// accept fails for want of descriptors or memory, accepting rests for kRestMs
// and the clients wait in the listen queue: a queue the server cannot take
// from then keeps no wait short, and the condition is logged once a minute
// at most. Accepting goes on as soon as descriptors are free again.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/hooks.h"
#include "lib/nntp.h"
#include "lib/nntp_int.h"
#include "lib/scarce.h"
#include "lib/vopal.h"

using namespace netint;

namespace {
constexpr const char *kVersion = "5.6f3";
constexpr int kWelcomeMax = 500;
constexpr int kPoisonMax = 200;      // the list is emptied past this before an add
constexpr int kPoisonAddrMax = 100;
constexpr int kRereadRefusals = 29;  // access.conf is re-read after each of the first 29
constexpr int kSlowReverse = 3;      // seconds: a reverse look-up worth a log line
constexpr int kVerySlowReverse = 14; // ... worth an error and the status line
constexpr int kFdReserve = 32;       // descriptors accepted sockets leave free (tuning)
constexpr int kRestMs = 1000;        // accepting rests this long when short of them (tuning)
constexpr int kShortReportEvery = 60;  // seconds between reports of the shortage

char welcome[kWelcomeMax + 1];
int hide_version = -1;   // -1: HIDE_VERSION decides, until nntp_set_hide_ver
char poison[kPoisonMax + kPoisonAddrMax + 4];
int nfailed;
AcceptRest rest;

const char *version_text() {
    static char buf[32];
    if (hide_version < 0 ? config_true(C_HIDE_VERSION) : hide_version) return "";
    snprintf(buf, sizeof buf, " %s,", kVersion);
    return buf;
}

void reread_rules() {
    nfailed++;
    if (nfailed <= kRereadRefusals) lib_hooks.access_read();
}

// Looks the peer's name up, timing it; falls back to the dotted address.
void reverse_name(const sockaddr_in *sin, const char *num, char *name, bool relayed) {
    time_t t0 = time(nullptr);
    int found = nntp_getname(name, sin);
    int took = (int)(time(nullptr) - t0);
    if (took > kSlowReverse) imsg("Reverse Name lookup took %d seconds \n", took);
    if (took > kVerySlowReverse) {
        if (relayed)
            wmsg("Reverse Name lookup took %d seconds, disable lookups if possible \n", took);
        else
            emsg("Reverse Name lookup took %d seconds, disable lookups if possible \n", took);
        set_status("Reverse lookup took %d seconds, disable if possible (see nodns)\r\n", took);
    }
    if (!found || !*name) {
        snprintf(name, 100, "%s", num);
        if (!config_true(C_NODNS)) imsg("Reverse Name lookup failed for {%s}\n", num);
    }
}

const char *refusal_text() {
    const char *logoff = config_get(C_NNTP_LOGOFF);
    if (*logoff) return logoff;
    if (config_true(C_NODNS))
        return "You have no permission to talk, (reverse dns disabled, see nodns in vopal.conf)";
    return "You have no permission to talk";
}

void send_line(int ch, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void send_line(int ch, const char *fmt, ...) {
    char line[kLineMax];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    nntp_write_s(ch, line, (int)strlen(line));
}

// Refuses a client the access rules did not let in. Returns true when the
// client goes on all the same (a limit with LIMIT_CONNECTOK), skipping the disk check.
bool refuse_or_pass(int ch, const char *name) {
    const char *limit = lib_hooks.chan_elimit();
    if (config_true(C_NODNS))
        imsg("Refusing {%s} (nodns true in vopal.conf so name was not looked up)\n", name);
    if (*limit) {
        imsg("Refusing connection from {%s}, reason (%s)\n", name, limit);
        if (config_true(C_LIMIT_CONNECTOK)) return true;
    } else if (!*dns_check_msg()) {
        imsg("Refusing connection from {%s}, not in access.conf\n", name);
        status_recent("Refused connection, not in access.conf {%s:read,post:::*}", name);
    } else {
        imsg("Refusing connection from {%s}, dns_check true and ip number didn't match (%s)\n", name,
             dns_check_msg());
        imsg("Either set dns_check false in vopal.conf, or correct dns so forward and reverse "
             "lookups match, or it could be a spammer attack!\n");
        status_recent("Refused connection, dns_check true and number didn't match name %s", dns_check_msg());
    }
    lib_hooks.user_addrej(ch);
    if (*limit)
        send_line(ch, "502 %.200s {%.100s}, Goodbye\r\n", limit, name);
    else
        send_line(ch, "502 %.200s {%.200s},%.100s Goodbye\r\n", refusal_text(), dns_check_msg(), name);
    nntp_close(ch);
    reread_rules();
    return false;
}

// The rules let the client talk. A usage limit that refused it leaves the
// rule's rights in place (LIMIT_CONNECTOK lets it in with them), so its
// refusal text decides first.
bool let_in(int ch) { return !*lib_hooks.chan_elimit() && lib_hooks.chan_cantalk(ch); }

// With ACCESS_TWICE the rules are first asked with the dotted address alone.
bool access_by_number(int ch, const char *num) {
    if (!config_true(C_ACCESS_TWICE)) return false;
    lib_hooks.chan_setipname(ch, num);
    if (!let_in(ch)) return false;
    imsg("nntp: access by number worked for %s\n", num);
    return true;
}

// How a new client got past the access rules.
enum class Admit { kRules, kByNumber, kLocal, kLimitPass, kRefused };

// Names the client and asks the rules; a refused client has had its line.
Admit admit(int ch, int sock, const sockaddr_in *sin, const char *num, char *name) {
    if (access_by_number(ch, num)) return Admit::kByNumber;
    reverse_name(sin, num, name, false);
    lib_hooks.chan_setipname(ch, name);
    int skip, all;
    loop_counts(&skip, &all);
    wmsg("nntp: connection [%d:%d] From %s %s\n", ch, sock, name, num);
    imsg("skip %d all %d\n", skip, all);
    nntp_chan_init(ch);
    if (config_true(C_SENDBF_GROW)) nntp_setsndbf(ch, 21000);
    if (let_in(ch)) return Admit::kRules;
    if (strcmp(num, "127.0.0.1") == 0 && !*lib_hooks.chan_elimit())
        return Admit::kLocal;  // always let in
    return refuse_or_pass(ch, name) ? Admit::kLimitPass : Admit::kRefused;
}

void send_greeting(int ch, int code, const char *local) {
    const char *posting = code == 200 ? "posting OK" : "posting disabled";
    if (!nntp_isopen(ch)) return;
    if (local) nntp_setlocalip(ch, local);
    lib_hooks.dom_setdom(ch);
    snprintf(welcome, sizeof welcome, "%s", lib_hooks.dom_ini_get(C_WELCOME));
    if (*welcome)
        send_line(ch, "%d %s, %s, S%d\r\n", code, welcome, version_text(), lib_hooks.slave_n());
    else
        send_line(ch, "%d %.200s %s Version %s, S%d, %s \r\n", code,
                  lib_hooks.dom_ini_get(C_MYNAME), "VOPAL", version_text(), lib_hooks.slave_n(),
                  posting);
}

// The checks after the greeting: poison list, then the user limits. True when
// the client may stay.
bool after_greeting(int ch, const char *num) {
    if (nntp_ispoison(num)) {
        imsg("nntp: Rejecting user who recently read poison virus group (%s)\n", num);
        send_line(ch, "502 You recently read a virus group that doesn't exist so we think you are "
                      "a robot, try later\r\n");
        lib_hooks.user_addrej(ch);
        nntp_close(ch);
        return false;
    }
    int dt = xgetdtablesize();
    int users = ch > dt - 2 ? dt : (ch > kChanAcceptStop ? kMaxChan : 0);
    if (users) {
        send_line(ch, "502 Sorry only %d simultaneous users permitted, try later\r\n", users);
        nntp_close(ch);
        imsg("User rejected because %d users already connected\n", users);
        return false;
    }
    return true;
}

// Takes the client's socket: the handed-over one, or one accepted on listen_sock.
int take_socket(int ch, int handed, int listen_sock) {
    if (handed >= 0) return handed;
    socklen_t len = sizeof net[ch].sin;
    int flags = SOCK_CLOEXEC | (nntp_ifnoblock() ? SOCK_NONBLOCK : 0);
    return accept4(listen_sock, (sockaddr *)&net[ch].sin, &len, flags);
}

// Accepting rests a moment. The shortage is reported at most once a minute:
// -1 when it is to stay quiet, else the times it went unreported since the
// last report, which the caller makes with its own lines and report_rest.
int rest_accepting() { return accept_rest(&rest, kRestMs, kShortReportEvery); }

void report_rest(const char *why, int missed) {
    wmsg("nntp: %s: new clients wait, accepting rests %d ms at a time (%d more times since the last report)\n",
         why, kRestMs, missed);
}

// Takes a channel and the client's socket; fills in the dotted address.
// -1 on failure, kNoneWaiting when the accept queue was empty.
constexpr int kNoneWaiting = -2;
int take_client(int handed, const char *addr, int listen_sock, char *num, int size) {
    if (handed < 0 && fd_reserve_reached(listen_sock, kFdReserve)) {
        if (int missed = rest_accepting(); missed >= 0)
            report_rest("out of descriptors (the last ones are kept for the server's files)", missed);
        return -1;
    }
    int ch = nntp_getchan();
    if (ch < 0) {
        int missed = handed < 0 ? rest_accepting() : 0;
        if (missed >= 0) filemsg("Socket newchan accept() call failed as n was less than zero\n");
        if (handed < 0 && missed >= 0) report_rest("no free channel", missed);
        return -1;
    }
    dns_check_msg()[0] = 0;
    echan_set(ch);
    dmsg("nntp: Newchan step 1 [%d]\n", ch);
    int sock = take_socket(ch, handed, listen_sock);
    if (sock > xgetdtablesize()) emsg("FATAL, channel is > than dtablesize %d %d\n", sock, xgetdtablesize());
    dmsg("nntp: Newchan step 2 %d \n", sock);
    if (sock < 0 && handed < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        nntp_closeit(ch);  // nothing left in the queue: not a failure
        echan_set(-1);
        return kNoneWaiting;
    }
    if (sock < 0 && handed < 0 && fd_short_error(errno)) {
        int e = errno;
        nntp_closeit(ch);
        errno = e;
        if (int missed = rest_accepting(); missed >= 0) {
            nntp_perror("Socket newchan accept() call failed");
            filemsg("Socket newchan accept() call failed\n");
            report_rest("out of descriptors", missed);
        }
        echan_set(-1);
        return -1;
    }
    if (sock < 0) {
        nntp_perror("Socket newchan accept() call failed");
        filemsg("Socket newchan accept() call failed\n");
        nntp_closeit(ch);
        echan_set(-1);
        return -1;
    }
    NetChan &c = net[ch];
    c.sock = sock;
    nntp_chan_init(ch);
    close_on_exec(sock);
    if (handed >= 0) {
        c.sin = sockaddr_in{};
        c.sin.sin_family = AF_INET;
        if (!addr || inet_pton(AF_INET, addr, &c.sin.sin_addr) != 1) c.sin.sin_addr.s_addr = 0;
    }
    dotted(&c.sin, num, size);
    lib_hooks.chan_setipnum(ch, num);
    return ch;
}

// One new client, accepted on listen_sock or handed over, through the
// checks to its greeting. 1 when a client was taken (kept or refused), 0
// when none was: no free channel, an empty queue or a failed accept.
int new_client(int handed, const char *addr, const char *local, int listen_sock) {
    char num[32];
    int ch = take_client(handed, addr, listen_sock, num, sizeof num);
    if (ch < 0) return 0;
    char name[100];
    snprintf(name, sizeof name, "%s", num);
    Admit how = admit(ch, net[ch].sock, &net[ch].sin, num, name);
    if (how == Admit::kRefused) {
        echan_set(-1);
        return 1;
    }
    int code = how == Admit::kLocal ? 200 : 0;
    bool skip_disk = how == Admit::kLocal || how == Admit::kLimitPass;
    if (!skip_disk && !config_true(C_IHAVE_NOCLOSE) && lib_hooks.chan_ihaveonly(ch) &&
        !lib_hooks.lib_checkspace()) {
        send_line(ch, "400 Sorry, disk full, cannot take ihave feed just now, Goodbye %s\r\n", name);
        nntp_close(ch);
        echan_set(-1);
        return 1;
    }
    if (!code) code = lib_hooks.chan_canpost(ch) ? 200 : 201;
    if (nntp_isopen(ch) && nntp_ifnoblock()) nntp_setblock(ch, 0);
    send_greeting(ch, code, local);
    if (after_greeting(ch, num) && nntp_isopen(ch) && !nntp_isclosing(ch)) {
        lib_hooks.chan_newchan(ch);
        if (local) nntp_setlocalip(ch, local);
    }
    echan_set(-1);
    return 1;
}
}  // namespace

void nntp_newchan_all() { accept_all(nntp_listen_sock()); }

void nntp_newchan() { nntp_newchanx(-1, nullptr, nullptr, nntp_listen_sock()); }

int nntp_newchan_waiting() {
    pollfd p{nntp_listen_sock(), POLLIN, 0};
    if (p.fd < 0) return 0;
    int r = poll(&p, 1, 0);
    if (r < 0) {
        nntp_perror("Select3 call failed");
        return 0;
    }
    return r > 0 && (p.revents & POLLIN);
}

void nntp_accept(int sock, const char *addr, const char *local) {
    nntp_newchanx(sock, addr, local, -1);
}

void nntp_newchanx(int handed, const char *addr, const char *local, int listen_sock) {
    new_client(handed, addr, local, listen_sock);
}

namespace netint {
int accept_rest_ms() { return accept_rest_left(&rest); }

void accept_all(int listen_sock) {
    if (listen_sock < 0 || accept_rest_ms()) return;
    int n = 0;
    while (nntp_nchan() <= kChanAcceptStop && new_client(-1, nullptr, nullptr, listen_sock)) n++;
    if (n > 2) wmsg("Processed %d pending new channel requests\n", n);
}
}  // namespace netint

void nntp_setip(int ch, const char *addr) {
    if (!valid(ch) || !addr) return;
    lib_hooks.chan_setipnum(ch, addr);
    net[ch].total = 0;
    char name[100];
    snprintf(name, sizeof name, "%s", addr);
    bool number_ok = access_by_number(ch, addr);
    if (!number_ok) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &sin.sin_addr);
        reverse_name(&sin, addr, name, true);
        lib_hooks.chan_setipname(ch, name);
    }
    wmsg("nntp: multi connection [%d:%d] From %s %s\n", ch, net[ch].sock, name, addr);
    if (let_in(ch)) return;
    imsg("Refusing connection from {%s}, not in access.conf\n", name);
    const char *limit = lib_hooks.chan_elimit();
    send_line(ch, "502 %.200s {%.100s}, Goodbye\r\n", *limit ? limit : refusal_text(), name);
    nntp_close(ch);
    reread_rules();
}

const char *nntp_getwelcome(int ch) {
    static char line[kLineMax];
    int code = lib_hooks.chan_canpost(ch) ? 200 : 201;
    const char *posting = code == 200 ? "posting OK" : "posting disabled";
    if (nntp_isopen(ch)) {
        lib_hooks.dom_setdom(ch);
        snprintf(welcome, sizeof welcome, "%s", lib_hooks.dom_ini_get(C_WELCOME));
    }
    const char *local = valid(ch) && net[ch].lclip ? net[ch].lclip : "";
    if (*welcome)
        snprintf(line, sizeof line, "%d %s,%s S%d\r\n", code, welcome, version_text(),
                 lib_hooks.slave_n());
    else
        snprintf(line, sizeof line, "%d %.200s %s%s S%d, %s %.100s\r\n", code,
                 lib_hooks.dom_ini_get(C_MYNAME), "VOPAL", version_text(), lib_hooks.slave_n(),
                 posting, local);
    return line;
}

void nntp_set_welcome(const char *text) { snprintf(welcome, sizeof welcome, "%s", text ? text : ""); }
void nntp_set_hide_ver(int flag) { hide_version = flag ? 1 : 0; }

void nntp_set_poison(const char *addr) {
    if (!addr || strlen(addr) > kPoisonAddrMax || nntp_ispoison(addr)) return;
    if (strlen(poison) > kPoisonMax) poison[0] = 0;
    size_t n = strlen(poison);
    snprintf(poison + n, sizeof poison - n, "%s%s,", n ? "" : ",", addr);
}

int nntp_ispoison(const char *addr) {
    if (!addr || !*poison) return 0;
    char key[kPoisonAddrMax + 4];
    snprintf(key, sizeof key, ",%.100s,", addr);
    return strstr(poison, key) != nullptr;
}

void netint::reset_accept() {
    welcome[0] = '\0';
    hide_version = -1;
    poison[0] = '\0';
    nfailed = 0;
    rest = AcceptRest{};
}
