// pop.cpp: the POP3 password check and the ident query.
// Before touching this file:
// - One POP3 conversation at a time, for the head of the queue. pchan is
//   ours only while it is open and in state C_POP_READ: a slot that closed
//   and was given to another connection is never closed or read as ours.
// - A queued reader's input waits (nntp_setpending) until it is answered;
//   every way that answers it, or drops it, lets the input go again.
// - Ident links are tied both ways (reader → link, link → reader); either
//   end being reset or closed unties both, so a query never closes a
//   channel that belongs to someone else.
// - The POP3 PASS line is masked in every trace by the channel layer; the
//   pair is kept in the cache only after the server accepted it.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/maxchan.h"
#include "lib/nntp.h"
#include "lib/vopal.h"
#include "server/auth/auth.h"
#include "server/auth/auth_int.h"
#include "server/chan/chan.h"
#include "server/group/group.h"

namespace {
constexpr int kQueueMax = 501;       // fixed: checks waiting at once
constexpr int kPopTimeout = 120;     // seconds a conversation may take
constexpr int kCacheDefault = 1000;  // AUTH_POPCACHE when 0 or unset
constexpr int kPopLineMax = 199;        // fixed: characters of a server line used
constexpr int kHostMax = 599;        // fixed: characters of AUTH_POPHOST used
constexpr int kListMax = 10000;      // fixed: a server list read from a file
constexpr int kDomainsMax = 20000;   // fixed: AUTH_POP_DOMAINS read from a file
constexpr int kListSlack = 100;      // reading stops this close to the limit
constexpr int kPopPort = 110;        // fixed: the POP3 service
constexpr int kIdentPort = 113;      // fixed: the ident service
constexpr int kIdentTimeout = 3;     // IDENT_TIMEOUT when 0 or unset, seconds
constexpr int kIdWaitMs = 500;       // id_check's wait for an answer
constexpr int kIdWaitLateMs = 5;     // the same once the deadline has passed
constexpr int kLine = 600;           // fixed: line buffers

struct Pending {
    std::string user, pass;
    int ch;  // -1 once the reader has gone
};
std::deque<Pending> pque;  // the head is the check in progress
int pchan = -1;
int pop_open;
time_t pop_time;
int pstate;  // 0 greeting, 1 answer to USER, 2 answer to PASS, 3 failed

std::vector<std::pair<std::string, std::string>> c_cache;  // user, password
int nc, cupto;

int ident_port = kIdentPort;
struct IdentTable {
    int link[kMaxChan];      // reader → its ident channel, -1 none
    time_t when[kMaxChan];   // reader → deadline, 0 none
    int reader[kMaxChan];    // ident channel → its reader, -1 abandoned
    IdentTable() {
        for (int i = 0; i < kMaxChan; i++) {
            link[i] = reader[i] = -1;
            when[i] = 0;
        }
    }
};
IdentTable ident;
int id_answered;

int valid(int ch) { return ch >= 0 && ch < kMaxChan; }

std::string lowered(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// ---- POP3 -----------------------------------------------------------------------------------

// A file of entries, the first word of each line, joined by commas while
// the list stays within kListSlack of max.
std::string list_from_file(const char *path, int max) {
    FILE *f = fopen(path, "re");
    if (!f) {
        imsg("Could not read (%s)\n", path);
        return "";
    }
    std::string list, line;
    char buf[1024];
    while (static_cast<int>(list.size()) < max - kListSlack && fgets(buf, sizeof buf, f)) {
        std::string_view l(buf);
        size_t s = l.find_first_not_of(" \t");
        if (s == std::string_view::npos) continue;
        l.remove_prefix(s);
        std::string_view w = l.substr(0, l.find_first_of(" \t\r\n"));
        if (w.empty()) continue;
        if (!list.empty()) list += ',';
        list.append(w.substr(0, max - kListSlack));
    }
    fclose(f);
    return list;
}

std::string setting_list(int key, int max) {
    std::string v = std::string(config_get(key)).substr(0, kHostMax);
    if (v.find_first_of("/\\") != std::string::npos) return list_from_file(v.c_str(), max);
    return v;
}

std::string trimmed(std::string_view s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string_view::npos) return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(a, b - a + 1));
}

// The POP3 server for the user; "" when none serves the user's domain.
std::string pop_host(const std::string &user) {
    std::string list = setting_list(C_AUTH_POPHOST, kListMax);
    size_t at = user.find('@');
    if (at == std::string::npos) {
        std::string first = trimmed(std::string_view(list).substr(0, list.find(',')));
        size_t eq = first.find('=');
        return eq == std::string::npos ? first : trimmed(std::string_view(first).substr(eq + 1));
    }
    std::string domain = lowered(user.substr(at + 1));
    std::string_view rest(list = lowered(list));
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
    for (int first = 1; !rest.empty(); first = 0) {
        size_t sep = rest.find_first_of(first ? " ,\n" : ",\n");
        std::string entry = trimmed(rest.substr(0, sep));
        rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
        if (entry.empty()) continue;
        size_t eq = entry.find('=');
        std::string dom = eq == std::string::npos ? entry : trimmed(entry.substr(0, eq));
        std::string server = eq == std::string::npos ? entry : trimmed(entry.substr(eq + 1));
        if (dom == domain) return server;
    }
    imsg("User attempted to use invalid pop server (%s)\n", user.c_str());
    return "";
}

// The name the POP3 server knows the user by.
std::string pop_user(const std::string &user) {
    size_t at = user.find('@');
    if (at == std::string::npos) return user;
    std::string domains = setting_list(C_AUTH_POP_DOMAINS, kDomainsMax);
    if (!domains.empty() && group_match(domains.c_str(), user.c_str() + at + 1)) {
        imsg("Domain matched auth_pop_domains so sending full (%.100s) to pop server\n",
             user.c_str());
        return user;
    }
    return user.substr(0, at);
}

int our_channel() {
    return pchan >= 0 && chan_isopen(pchan) && chan_getstate(pchan) == C_POP_READ;
}

void pop_close() {
    if (our_channel()) chan_close(pchan);
    pchan = -1;
    pop_open = 0;
}

void pop_pop() {
    if (!pque.empty()) pque.pop_front();
    while (!pque.empty() && pque.front().ch < 0) pque.pop_front();
}

// The reader's password passed: the rules decide without testing it again.
void pop_doauth(int ch) {
    auth_setok(1);
    nntp_setpending(ch, 0);
    int ok = chan_check(ch, chan_getpass(ch));
    auth_setok(0);
    if (!ok) chan_write_s(ch, "502 Authentication error\r\n");
    else if (!auth_single_refused(ch)) chan_write_s(ch, "281 Ok\r\n");
}

void pop_fail(const char *reason) {
    imsg("pop_fail: %s\n", reason);
    pop_close();
    pstate = 3;
    if (pque.empty() || pque.front().ch < 0) return;
    Pending p = pque.front();
    imsg("Trying access.conf since pop lookup failed for %s\n", p.user.c_str());
    nntp_setpending(p.ch, 0);
    if (!chan_check(p.ch, p.pass.c_str()))
        chan_write_s(p.ch, (std::string("502 Authentication error, ") + chan_reason() + "\r\n").c_str());
    else if (!auth_single_refused(p.ch))
        chan_write_s(p.ch, "281 Ok\r\n");
    pop_pop();
}

void pop_addcache(const std::string &user, const std::string &pass) {
    pop_init();
    int n = static_cast<int>(c_cache.size());
    for (int i = 0; i < nc; i++) {
        if (c_cache[i].first == user) {
            c_cache[i].second = pass;
            return;
        }
    }
    int at;
    if (nc < n) {
        at = nc++;
    } else {
        at = cupto;
        cupto = (cupto + 1) % n;
    }
    c_cache[at] = {user, pass};
}

void pop_send(const char *verb, const std::string &arg) {
    std::string line = std::string(verb) + " " + arg + "\r\n";
    chan_write_s(pchan, line.c_str());
}

void pop_start() {
    while (!pque.empty() && pque.front().ch < 0) pque.pop_front();
    if (pque.empty()) return;
    std::string server = pop_host(pque.front().user);
    if (server.empty()) {
        pop_fail("Invalid domain for pop lookups sorry");
        return;
    }
    std::string dest = server.find(':') == std::string::npos
                           ? server + ":" + std::to_string(kPopPort)
                           : server;
    imsg("Open pop connection (%s) \n", dest.c_str());
    pstate = 0;
    pop_open = 1;
    pop_time = lib_time();
    pchan = chan_open(dest.c_str());
    if (pchan < 0) {
        pop_fail("Could not open connection to pop server, try later");
        return;
    }
    chan_setstate(pchan, C_POP_READ);
}

// ---- Ident ------------------------------------------------------------------------------------

// "port , port : USERID : opsys : user-id"; the user id runs to the end of
// the line, its leading blanks included. 0 when the line is not that.
int parse_ident(const std::string &l, std::string *user) {
    size_t pos = 0;
    auto token = [&](std::string *out) {
        size_t a = l.find_first_not_of(",: \t", pos);
        if (a == std::string::npos) return false;
        size_t b = l.find_first_of(",: \t", a);
        *out = l.substr(a, b == std::string::npos ? std::string::npos : b - a);
        pos = b == std::string::npos ? l.size() : b;
        return true;
    };
    std::string p1, p2, what;
    if (!token(&p1) || !token(&p2) || !token(&what)) return 0;
    if (p1.find_first_not_of("0123456789") != std::string::npos ||
        p2.find_first_not_of("0123456789") != std::string::npos || what != "USERID")
        return 0;
    size_t c1 = l.find(':', pos);
    if (c1 == std::string::npos) return 0;
    size_t c2 = l.find(':', c1 + 1);
    if (c2 == std::string::npos) return 0;
    *user = l.substr(c2 + 1);
    return 1;
}

int ident_open(int ic, int reader) {
    return valid(ic) && ident.reader[ic] == reader && chan_isopen(ic) &&
           chan_getstate(ic) == C_ID_READ;
}
}  // namespace

// ---- POP3 checks ---------------------------------------------------------------------------

void pop_init() {
    if (!c_cache.empty()) return;
    int n = atoi(config_get(C_AUTH_POPCACHE));
    c_cache.resize(n > 0 ? n : kCacheDefault);
}

int pop_quelookup(int ch, const char *user, const char *pass) {
    pop_init();
    for (int i = 0; i < nc; i++) {
        if (c_cache[i].first == user && c_cache[i].second == pass) {
            imsg("Found user (%s) in cache\n", user);
            pop_doauth(ch);
            return 1;
        }
    }
    if (static_cast<int>(pque.size()) < kQueueMax) {
        nntp_setpending(ch, 1);
        pque.push_back(Pending{user, pass, ch});
        pop_backgnd();
        return 1;
    }
    chan_write_s(ch, "502 Authentication error, pop server not responding\r\n");
    emsg("POP lookup queue is full, pop server must be failing\n");
    return 0;
}

void pop_backgnd() {
    if (!pop_open) {
        pop_start();
        return;
    }
    if (lib_time() - pop_time > kPopTimeout) {
        pop_fail("Timeout waiting for pop response, try later");
    } else if (!our_channel()) {
        pop_fail("Could not open connection to pop server, try later");
    }
}

int pop_read(int ch, const char *line, int len) {
    if (ch != pchan || !pop_open) return 1;
    std::string l(line, len > 0 ? len : 0);
    l = l.substr(0, std::min(l.find_first_of("\r\n"), static_cast<size_t>(kPopLineMax)));
    dmsg("pop: Response (%s)\n", l.c_str());
    if (pstate == 3) {
        imsg("Pop got extra data %.100s\n", l.c_str());
        return 1;
    }
    if (pque.empty() || pque.front().ch < 0) return 1;
    const Pending &head = pque.front();
    char why[kLine];
    if (pstate == 0 || pstate == 1) {
        if (l.empty() || l[0] != '+') {
            snprintf(why, sizeof why, "Bad pop welcome message (%s)", l.c_str());
            pop_fail(why);
            return 1;
        }
        if (pstate == 0) pop_send("USER", pop_user(head.user));
        else pop_send("PASS", head.pass);
        pstate++;
        return 1;
    }
    if ((!l.empty() && l[0] == '+') || l.find("get lock") != std::string::npos ||
        l.find("already connected") != std::string::npos) {
        imsg("Pop lookup succeeded %s\n", head.user.c_str());
        chan_write_s(pchan, "QUIT\r\n");
        pop_close();
        pop_addcache(head.user, head.pass);
        int reader = head.ch;
        pop_doauth(reader);
        pop_pop();
        pstate = 0;
        return 1;
    }
    pop_fail(l.c_str());
    return 1;
}

void pop_free(int ch) {
    int n = 0;
    for (Pending &p : pque) {
        if (p.ch == ch) {
            p.user.clear();
            p.pass.clear();
            p.ch = -1;
            if (n == 0 && pop_open) pop_fail("User disconnected so aborting pop lookup");
        }
        n++;
    }
}

void pop_cache_freeall() {
    for (auto &e : c_cache) e = {};
    nc = cupto = 0;
}

int pop_cache_freeone(const char *user) {
    for (int i = 0; i < nc; i++) {
        if (c_cache[i].first != user) continue;
        c_cache.erase(c_cache.begin() + i);
        c_cache.emplace_back();
        nc--;
        if (cupto >= nc && nc > 0) cupto = 0;
        return 1;
    }
    return 0;
}

// ---- Ident -----------------------------------------------------------------------------------

void id_ask(int ch) {
    if (!chan_isopen(ch)) {
        imsg("pidentd failed because channel no longer open [%d], not serious\n", ch);
        return;
    }
    int local = 0, remote = 0;
    if (!nntp_getports(ch, &local, &remote)) {
        imsg("pidentd: Get ports failed so couldn't do pidentd for chan %d\n", ch);
        return;
    }
    id_close(ch);
    char dest[300];
    snprintf(dest, sizeof dest, "%.200s:%d", chan_getipnum(ch), ident_port);
    imsg("ncmd: pidentd open {%s}, ask about %u, %u\n", dest, static_cast<unsigned>(remote),
         static_cast<unsigned>(local));
    int ic = chan_open(dest);
    if (ic < 0) {
        imsg("pidentd: Channel open failed for {%s} (not serious) \n", dest);
        return;
    }
    chan_setstate(ic, C_ID_READ);
    char ask[60];
    snprintf(ask, sizeof ask, "%u , %u\r\n", static_cast<unsigned>(remote),
             static_cast<unsigned>(local));
    chan_write_s(ic, ask);
    int timeout = atoi(config_get(C_IDENT_TIMEOUT));
    if (timeout <= 0) timeout = kIdentTimeout;
    ident.link[ch] = ic;
    ident.reader[ic] = ch;
    ident.when[ch] = lib_time() + timeout;
    chan_settimeout(ic, timeout + 1);
}

int id_read(int ic, const char *line, int len) {
    int reader = valid(ic) ? ident.reader[ic] : -1;
    if (reader < 0 || ident.link[reader] != ic) {
        if (valid(ic)) ident.reader[ic] = -1;
        if (chan_isopen(ic)) chan_close(ic);
        return 1;
    }
    std::string l(line, len > 0 ? len : 0);
    l = l.substr(0, l.find_first_of("\r\n"));
    std::string user;
    if (parse_ident(l, &user)) {
        chan_setident(reader, user.c_str());
        imsg("ncmd: pidentd Authenticated user for channel %d is {%s} \n", reader, user.c_str());
        id_answered = 1;
    } else {
        imsg("pidentd: Invalid response from PIDENTD %s\n", l.c_str());
    }
    id_close(reader);
    return 1;
}

void id_background() {
    time_t now = lib_time();
    int n = chan_nchan();
    for (int ch = 0; ch < n; ch++) {
        if (ident.link[ch] < 0 || ident.when[ch] == 0 || now <= ident.when[ch]) continue;
        imsg("pidentd: Lookup timed out\n");
        id_close(ch);
    }
}

int id_check(int ch) {
    if (!valid(ch) || ident.link[ch] < 0) return 0;
    int ic = ident.link[ch];
    int ms = lib_time() >= ident.when[ch] ? kIdWaitLateMs : kIdWaitMs;
    id_answered = 0;
    if (ident_open(ic, ch) && chan_waitfor(ic, ms)) {
        imsg("Calling channel_read for ident channel for %d %d\n", ch, ic);
        channel_read(ic);
    }
    if (ident.link[ch] >= 0) {
        imsg("pidentd: id_check, no response so closing link\n");
        id_close(ch);
    }
    return id_answered;
}

int id_close(int ch) {
    if (!valid(ch)) return 1;
    int ic = ident.link[ch];
    if (ic >= 0) {
        if (ident_open(ic, ch)) chan_close(ic);
        if (valid(ic) && ident.reader[ic] == ch) ident.reader[ic] = -1;
        ident.link[ch] = -1;
        ident.when[ch] = 0;
    }
    // ch itself may be an ident channel whose slot is being reset.
    int r = ident.reader[ch];
    if (r >= 0) {
        if (ident.link[r] == ch) {
            ident.link[r] = -1;
            ident.when[r] = 0;
        }
        ident.reader[ch] = -1;
    }
    return 1;
}

void id_setport(int port) { ident_port = port > 0 ? port : kIdentPort; }

void pop_reset() {
    pque.clear();
    pchan = -1;
    pop_open = 0;
    pop_time = 0;
    pstate = 0;
    c_cache.clear();
    nc = cupto = 0;
    ident_port = kIdentPort;
    ident = IdentTable{};
    id_answered = 0;
}
