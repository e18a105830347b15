// slave.cpp: the links of a process set: the slave's master link, the
// master's slave table and broadcasts, forwarded look-ups and posts, and
// the front end's lines.
// Before touching this file:
// - Lines of the master link (fixed formats; the slaves and the front end
//   of the same release parse them):
//     slave -> master: "xvslave %s setslave %d", "xhlookup %d %s",
//                      "xvtakethis %d %s %s %s" + article + ".", "xvslave %s db_flush",
//                      "xvslave %s xcached|buildxover|xhit %s"
//     master -> slave: "xhresult %s %s %s %d" / "xhresult %s %s $unknown$ 0",
//                      "xvpost %d " + answer, "xactive %d %d %d %d %c %c",
//                      "xvslave %s newgroup %s %s %d", "xvslave %s xbucket %d %d %d",
//                      "xvslave %s shutdown", "fcmd %s reload"
//     master -> front end: "xvslave %s norestart|shutdown|kill %d"
//   Every "xvslave" and "fcmd" line carries the control password; none of
//   them is ever logged with it.
// - A reader channel waiting for the master is marked pending in the socket
//   layer, so none of its further input runs until the answer (or the
//   time-out) clears the mark. A pending request remembers its message-id,
//   so that an answer to an earlier, timed-out request cannot answer it.
// - The broadcast buffer holds whole lines only; a line that does not fit
//   sends the buffer first.
// - Main thread under M_MAIN. The broadcast wait and the shutdown sleeps
//   block the main loop, as the slaves and the front end expect.
#include "server/pset/slave.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/big.h"
#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/maxchan.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "server/chan/chan.h"
#include "server/coord/coord.h"
#include "server/store/db.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/overview/item.h"
#include "server/auth/auth.h"
#include "server/pset/pset_int.h"
#include "server/proc/proc.h"

namespace {

SlaveRelay relay{};  // the command layer, as the server registered it
constexpr int kMaxSlaves = 200;        // fixed: entries of the master's slave table
constexpr int kSendMax = 2000;         // fixed: bytes of the broadcast buffer
constexpr int kSendAt = 1500;          // a buffer past this is sent at once
constexpr int kLookupWait = 30;        // seconds a reader waits for a look-up
constexpr int kPostWait = 300;         // seconds a reader waits for a forwarded post
constexpr int kLinkTimeout = 31536000; // a year: links of the set are never idle-closed
constexpr int kDrainPasses = 190;      // seconds the master waits for a slave to drain
constexpr int kMidKeep = 199;           // characters of a message-id remembered
constexpr int kLine = 1200;            // one formatted link line (ids up to 250, names 500)
constexpr int kDefaultBasePort = 7500;

struct SlaveEntry {
    int ch;   // link channel, -1 = free
    int num;  // the slave's process number
};
SlaveEntry slaves[kMaxSlaves];
int nslaves;                 // entries ever used
char sndbuf[kSendMax + 1];
int sndlen;
int vmulti_chan = -1;
int fixgroup_on = 1;
// The groups made while this master runs, as their broadcast said them: a
// slave that registers later (its link was down, or it was started again
// from an older active.dat) is told them all.
struct MadeGroup {
    std::string name, status;
    int gid;
};
std::vector<MadeGroup> made;
std::unordered_map<std::string, size_t> made_at;

int set_lock = -1;           // the lock on pset<port>.lck, held while the process runs
int slave_chan = -1;         // the slave's master link
// Per reader channel: pending request, its deadline and message-id.
int req[kMaxChan];           // 0 none, else SlaveRequest
int deadline[kMaxChan];
std::string req_mid[kMaxChan];
// A look-up not yet written on the current master link: made while the link
// was down, or written on a link that closed before the answer came.
unsigned char req_unsent[kMaxChan];
int postchan[kMaxChan];      // reader channel + 1 on a slave link; 0 for a local post
unsigned char postslave[kMaxChan];
SlaveHooks hooks;

long (*clock_fn)();

int valid(int ch) { return ch >= 0 && ch < kMaxChan; }
int now() { return static_cast<int>(clock_fn ? clock_fn() : lib_time()); }

// The words of a line (blank, tab, CR and LF separate), each cut to max bytes.
std::vector<std::string> split(const char *line, size_t max = 600) {
    std::vector<std::string> out;
    std::string_view v(line ? line : "");
    size_t i = 0;
    while (i < v.size() && out.size() < 12) {
        while (i < v.size() && strchr(" \t\r\n", v[i])) i++;
        size_t j = i;
        while (j < v.size() && !strchr(" \t\r\n", v[j])) j++;
        if (j > i) out.emplace_back(v.substr(i, std::min(j - i, max)));
        i = j;
    }
    return out;
}
std::string arg(const std::vector<std::string> &w, size_t i) { return i < w.size() ? w[i] : ""; }
int argi(const std::vector<std::string> &w, size_t i) {
    if (i >= w.size()) return 0;
    int v = 0;
    const std::string &t = w[i];
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
}

const char *password() { return conf_getpass(); }

void say(int ch, const char *text) { chan_write_s(ch, text); }

int link_open() { return slave_chan >= 0 && chan_isopen(slave_chan); }

void send_master(const char *text) {
    if (link_open()) say(slave_chan, text);
}

// "xvslave PASSWORD <rest>" to the master; nothing without a password.
void send_xvslave(const char *rest) {
    const char *pw = password();
    if (!pw || !link_open()) return;
    char line[kLine];
    snprintf(line, sizeof line, "xvslave %s %s\r\n", pw, rest);
    say(slave_chan, line);
}

void clear_request(int ch) {
    req[ch] = 0;
    req_mid[ch].clear();
    req_unsent[ch] = 0;
}

bool is_lookup(int kind) { return kind >= SR_HEAD && kind <= SR_STAT; }

void send_lookup(int ch) {
    char line[kLine];
    snprintf(line, sizeof line, "xhlookup %d %s\r\n", ch, req_mid[ch].c_str());
    send_master(line);
    req_unsent[ch] = 0;
}

// The master link is (again) up: the look-ups that wait for it go out.
void send_waiting_lookups() {
    if (!link_open()) return;
    for (int ch = 0; ch < kMaxChan; ch++)
        if (req_unsent[ch] && is_lookup(req[ch])) send_lookup(ch);
}

int entry_of(int ch) {
    for (int i = 0; i < nslaves; i++)
        if (slaves[i].ch == ch) return i;
    return -1;
}

void free_entry(int i) {
    imsg("slave: Lost connection from SLAVE on channel %d\n", slaves[i].ch);
    slaves[i].ch = -1;
}

// Writes to every registered slave; a closed link leaves the table.
void to_kids(const char *bytes, int len) {
    for (int i = 0; i < nslaves; i++) {
        if (slaves[i].ch < 0) continue;
        if (!chan_isopen(slaves[i].ch)) {
            free_entry(i);
            continue;
        }
        chan_write_slen(slaves[i].ch, bytes, len);
    }
}

void broadcast(const char *line) {
    int len = static_cast<int>(strlen(line));
    if (sndlen + len > kSendMax) slave_flushsnd();
    if (len > kSendMax) {  // a line longer than the whole buffer goes alone
        to_kids(line, len);
        return;
    }
    memcpy(sndbuf + sndlen, line, len);
    sndlen += len;
    sndbuf[sndlen] = 0;
    if (sndlen > kSendAt) slave_flushsnd();
}

// Reads and throws away what a blocked slave sent, so that it can go on
// reading what we send it.
void clear_blocked(int ch) {
    char buf[4001];
    int got = nntp_socket_read(ch, buf, 4000);
    if (got <= 0) return;
    buf[got] = 0;
    imsg("Clearing blocked slave data %d bytes %.40s\n", got, buf);
}

// The master waits until every slave link has taken its queued output.
void flush_tcp() {
    int last_blocked = -1;
    for (int pass = 0; pass <= kDrainPasses; pass++) {
        last_blocked = -1;
        for (int i = 0; i < nslaves; i++) {
            int ch = slaves[i].ch;
            if (ch < 0 || !chan_isopen(ch)) continue;
            if (nntp_write_flush(ch)) continue;
            last_blocked = i;
            if (pass > 2) imsg("Waiting on slave on chan %d, %d/%d\n", ch, pass, kDrainPasses);
            if (pass > 20) clear_blocked(ch);
        }
        if (last_blocked < 0) return;
        if (pass < kDrainPasses) sleep(1);
    }
    if (last_blocked > 100) return;
    emsg("FATAL, Slave not responding, attempting to kill it %d, id=%d\n", last_blocked,
         slaves[last_blocked].num);
    const char *pw = password();
    if (vmulti_chan >= 0 && chan_isopen(vmulti_chan) && pw) {
        char line[kLine];
        snprintf(line, sizeof line, "xvslave %s kill %d\r\n", pw, slaves[last_blocked].num);
        say(vmulti_chan, line);
    }
}

void tell_vmulti(const char *what) {
    const char *pw = password();
    if (vmulti_chan < 0 || !chan_isopen(vmulti_chan) || !pw) return;
    char line[kLine];
    snprintf(line, sizeof line, "xvslave %s %s\r\n", pw, what);
    say(vmulti_chan, line);
    nntp_write_flush(vmulti_chan);
}

std::string newgroup_line(const char *pw, const char *name, const char *status, int gid) {
    char line[kLine];
    snprintf(line, sizeof line, "xvslave %s newgroup %.500s %.20s %d\r\n", pw, name, status, gid);
    return line;
}

// ---- "xvslave" verbs, one handler each ------------------------------------------------
void do_setslave(int ch, const std::vector<std::string> &w) {
    int e = entry_of(ch);
    if (e < 0) {
        for (int i = 0; i < nslaves && e < 0; i++)
            if (slaves[i].ch < 0) e = i;
    }
    if (e < 0) {
        if (nslaves >= kMaxSlaves) {
            emsg("slave: slave table full, refusing slave on channel %d\n", ch);
            return;
        }
        e = nslaves++;
    }
    slaves[e] = SlaveEntry{ch, argi(w, 3)};
    imsg("slave: Connection from slave on port %d, pid=%d\n", ch, slaves[e].num);
    chan_settimeout(ch, kLinkTimeout);
    const char *pw = password();
    for (const MadeGroup &m : made) {
        if (!pw) break;
        say(ch, newgroup_line(pw, m.name.c_str(), m.status.c_str(), m.gid).c_str());
    }
}

void do_xhit(int, const std::vector<std::string> &w) {
    std::string name = arg(w, 3);
    int g = group_find(name.c_str());
    if (g < 0) {
        imsg("slave: xhit failed group (%s) \n", name.c_str());
        return;
    }
    imsg("Xover hit from slave (%s) \n", name.c_str());
    group_hitxover(g);
}

void do_xcached(int, const std::vector<std::string> &w) {
    std::string name = arg(w, 3);
    int g = group_find(name.c_str());
    if (g < 0) {
        imsg("slave: xcached failed group (%s) \n", name.c_str());
        return;
    }
    if (!group_iscached(g) && !group_inupdate(g)) {
        imsg("Starting an initial suck for group (%s) which slave wants to read\n", name.c_str());
        group_fetch_queue().suck_queue_anyonex(group_name(g), 0, __FILE__, __LINE__);
    }
    group_setupdate(g, 1);
    int life = atoi(config_get(C_LIFE));
    if (group_getlife(g) < life) group_setlife(g, life);
    group_setcached(g, 1);
}

void do_buildxover(int, const std::vector<std::string> &w) {
    std::string name = arg(w, 3);
    int g = group_find(name.c_str());
    if (g < 0) {
        imsg("slave: buildxover failed group (%s) \n", name.c_str());
        return;
    }
    imsg("slave: asked us to re-build xover data for (%s) \n", name.c_str());
    xidle_sort(g);
}

void do_dbflush(int, const std::vector<std::string> &) { db_flush(); }

void do_newgroup(int, const std::vector<std::string> &w) {
    std::string name = arg(w, 3), status = arg(w, 4);
    int gid = argi(w, 5);
    // A group this slave knows takes the status only: the fixed group id is
    // for a group made now, and left set it would go to the next one.
    if (group_find(name.c_str()) < 0) {
        imsg("Creating new group (%s) gid=%d\n", name.c_str(), gid);
        group_slavegid(gid);
    }
    group_new(name.c_str(), "slave", status.c_str(), "");
}

void do_xbucket(int, const std::vector<std::string> &w) {
    db_slave_bucket(argi(w, 3), argi(w, 4), argi(w, 5));
}

void do_flushstop(int ch, const std::vector<std::string> &) {
    db_flush2();
    db_clear_cache("flushstop");
    hist_close();
    emsg("slave: master process asked us to close database files, waiting...\n");
    emsg_close();
    nntp_chanwait(ch, 300);
    emsg("slave: Starting again\n");
}

void do_flushstart(int, const std::vector<std::string> &) {
    emsg("slave: Master said we can start again :-)\n");
}

void do_shutdown(int, const std::vector<std::string> &) {
    wmsgf("slave: Master asked us to shut down\n");
    vopal_exit("Exit command", __FILE__, __LINE__);
}

struct XVerb {
    const char *name;
    void (*fn)(int ch, const std::vector<std::string> &w);
};
const XVerb kXVerbs[] = {
    {"setslave", do_setslave},     {"xhit", do_xhit},         {"xcached", do_xcached},
    {"buildxover", do_buildxover}, {"db_flush", do_dbflush},  {"newgroup", do_newgroup},
    {"xbucket", do_xbucket},       {"flushstop", do_flushstop}, {"flushstart", do_flushstart},
    {"shutdown", do_shutdown},
};

// The reader's command run again with "group:number", answered locally.
void rerun(int ch, int kind, const std::string &group, int num) {
    static const char *const kVerb[] = {"", "head", "body", "article", "stat"};
    char line[kLine];
    snprintf(line, sizeof line, "%s %.500s:%d", kVerb[kind], group.c_str(), num);
    if (relay.set_failmid) relay.set_failmid(1);
    int (*cmd)(int, const char *) = kind == SR_HEAD      ? relay.ncmd_head
                                    : kind == SR_BODY    ? relay.ncmd_body
                                    : kind == SR_ARTICLE ? relay.ncmd_article
                                                         : relay.ncmd_stat;
    if (cmd) cmd(ch, line);
    if (relay.set_failmid) relay.set_failmid(0);
}

// Takes the front end's address words when the password is right; 1 honoured.
int take_realip(int ch, const char *line) {
    std::vector<std::string> w = split(line, 100);
    std::string client = arg(w, 1), local = arg(w, 2), pw = arg(w, 3);
    if (local.empty()) local = "127.0.0.1";
    int lport = argi(w, 4), rport = argi(w, 5);
    if (w.size() > 5)
        imsg("pident: lclip=%s rmtip=%s lport=%d rport=%d\n", local.c_str(), client.c_str(), lport,
             rport);
    const char *want = password();
    if (!want || !*want || pw != want) {
        emsg("slave: front end on channel %d sent a wrong control password\n", ch);
        return 0;
    }
    if (client.empty()) return 0;
    if (config_true(C_LOG_USERS)) wmsg("users: %s realip %s\n", chan_getipnum(ch), client.c_str());
    imsg("Multi link from (%s) to (%s)\n", client.c_str(), local.c_str());
    nntp_setlocalip(ch, local.c_str());
    nntp_setip(ch, client.c_str());
    if (w.size() > 5) nntp_setports(ch, lport, rport);
    nntp_setmulti(ch, 1);
    if (config_true(C_PIDENT) && atoi(config_get(C_SLAVE_N)) > 0) id_ask(ch);
    return 1;
}
}  // namespace

void slave_relay_set(const SlaveRelay &r) { relay = r; }

// ---- Ports and links --------------------------------------------------------------

const char *slave_portn(int n) {
    static char buf[20];
    buf[0] = 0;
    if (atoi(config_get(C_SLAVE_N)) < 2) return buf;
    std::vector<std::string> w = split(config_get(C_SLAVE_PORTS), 20);
    int base = w.empty() ? 0 : atoi(w[0].c_str());
    if (base <= 0) base = kDefaultBasePort;
    snprintf(buf, sizeof buf, "%d", base + n);
    return buf;
}

const char *slave_port() { return slave_portn(slave_n()); }

int slave_islink(int ch) {
    if (ch < 0) return 0;
    if (ch == slave_chan) return 1;
    return entry_of(ch) >= 0;
}

int slave_nregistered() {
    int n = 0;
    for (int i = 0; i < nslaves; i++)
        if (slaves[i].ch >= 0) n++;
    return n;
}

int slave_vmulti_chan() { return vmulti_chan; }

void slave_hold_lock() {
    const char *port = slave_port();
    // At start-up no slave has registered yet: a master is one started as
    // process 0 of a set.
    if (set_lock >= 0 || !*port || !(is_slave() || is_master())) return;
    char name[40];
    snprintf(name, sizeof name, "pset%s.lck", port);
    const char *path = file_work(name);
    set_lock = lock_take(path);
    if (set_lock < 0) {
        filemsg("slave: cannot lock %s, a new vmulti will not know this process\n", path);
        return;
    }
    char pid[24];
    int n = snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
    if (ftruncate(set_lock, 0) != 0 || pwrite(set_lock, pid, n, 0) != n) filemsg("slave: cannot write %s\n", path);
}

// ---- Slave side -----------------------------------------------------------------------

void slave_open() {
    const char *addr = config_get(C_MASTER_ADDRESS);
    if (!*addr) addr = config_get(C_BIND_IN);
    if (!*addr) addr = "127.0.0.1";
    char target[300];
    snprintf(target, sizeof target, "%.200s:%s", addr, slave_portn(0));
    int ch = chan_open(target);
    if (ch < 0) {
        emsg("Could not open connection to master %s\n", target);
        return;
    }
    slave_chan = ch;
    nntp_setmaster(ch);
    // Our own link: the master's lines on it need no login of theirs.
    chan_setauth(ch, 1);
    const char *pw = password();
    if (!pw) emsg("slave: no control password, cannot register with master %s\n", target);
    char line[kLine];
    snprintf(line, sizeof line, "xvslave %s setslave %d\r\n", pw ? pw : "", slave_n());
    if (pw) say(ch, line);
    chan_settimeout(ch, kLinkTimeout);
    imsg("Opening connection to master %s\n", target);
    send_waiting_lookups();
}

int slave_isopen() {
    if (link_open()) return 1;
    if (slave_chan >= 0) {
        if (chan_isopen(slave_chan)) nntp_doclose(slave_chan);
        slave_chan = -1;
    }
    emsg("Slave channel to master closed, trying to re-open\n");
    slave_open();
    return link_open();
}

int slave_lookup(int ch, const char *mid, int kind) {
    if (!valid(ch)) return 1;
    req[ch] = kind;
    deadline[ch] = now() + kLookupWait;
    req_mid[ch].assign(mid ? mid : "", 0, kMidKeep);
    nntp_setpending(ch, 1);
    req_unsent[ch] = 1;
    // A lost link is opened again for the request; when that fails the
    // look-up waits for the link (slave_idle) until its deadline.
    if (link_open()) send_lookup(ch);
    else slave_isopen();  // a link opened sends the look-ups that wait for it
    return 1;
}

int slave_post(int ch, String article) {
    if (!is_slave() || !valid(ch)) return 0;
    if (!slave_isopen()) return 0;
    char mid[600];
    snprintf(mid, sizeof mid, "%s", get_ahead(article, "Message-ID:"));
    if (!mid[0]) snprintf(mid, sizeof mid, "<>");
    char line[kLine];
    snprintf(line, sizeof line, "xvtakethis %d %.300s %.100s %.100s\r\n", ch, mid, chan_getipnum(ch),
             nntp_localip(ch));
    send_master(line);
    chan_write_str(slave_chan, article);
    send_master(".\r\n");
    send_xvslave("db_flush");
    req[ch] = SR_POST;
    deadline[ch] = now() + kPostWait;
    req_mid[ch].assign(mid, 0, kMidKeep);
    nntp_setpending(ch, 1);
    db_flush2();
    return 1;
}

int slave_dbflush() {
    // The writer (or the expire process) after changing index records in
    // place: the processes that read the store drop what they hold of them.
    if (!is_readonly()) return readonly_tell_changed(), 1;
    if (!link_open()) return 0;
    db_flush2();
    send_xvslave("db_flush");
    return 1;
}

void slave_tellmaster_cached(int g) {
    if (!is_slave() || !link_open()) return;
    imsg("Telling master to cache %s\n", group_name(g));
    char rest[700];
    snprintf(rest, sizeof rest, "xcached %.600s", group_name(g));
    send_xvslave(rest);
}

void slave_tellmaster_buildxover(int g) {
    if (!is_slave() || !link_open()) return;
    imsg("Telling master to cache %s\n", group_name(g));
    char rest[700];
    snprintf(rest, sizeof rest, "buildxover %.600s", group_name(g));
    send_xvslave(rest);
}

void slave_xoverhit(int g) {
    if (is_readmaster()) {
        imsg("slave: readonly slave master so tell real master to xhit (%s)\n", group_name(g));
        readonly_xhit(g);
        return;
    }
    if (!is_slave()) return;
    if (!link_open()) {
        imsg("Cannot tell master about xover hit as link isn't open %s\n", group_name(g));
        return;
    }
    char rest[700];
    snprintf(rest, sizeof rest, "xhit %.600s", group_name(g));
    send_xvslave(rest);
    imsg("slave: tell master to xhit %s\n", group_name(g));
}

int slave_xhresult(int, const char *line) {
    std::vector<std::string> w = split(line);
    int rch = argi(w, 1);
    if (!valid(rch) || w.size() < 4) return 1;
    std::string mid = arg(w, 2), group = arg(w, 3);
    int pending = req[rch] >= SR_HEAD && req[rch] <= SR_STAT && req_mid[rch] == mid.substr(0, kMidKeep);
    if (!pending) {
        emsg("Got response for timed out request on chan %d\n", rch);
        return 1;
    }
    nntp_setpending(rch, 0);
    int kind = req[rch];
    clear_request(rch);
    if (!chan_isopen(rch)) return 1;
    if (group == "$unknown$") {
        say(rch, "430 no such article found\r\n");
        return 1;
    }
    // The master pushed the article out before it answered; this process's
    // view of the group may still be older.
    int g = group_find(group.c_str());
    if (g >= 0) db_take_up(g, argi(w, 4));
    rerun(rch, kind, group, argi(w, 4));
    return 1;
}

int slave_xvpost(int, const char *line) {
    std::vector<std::string> w = split(line);
    int rch = argi(w, 1);
    // The answer: everything after the reader channel, up to the line end.
    const char *p = line;
    for (int i = 0; i < 2 && *p; i++) {
        while (*p == ' ' || *p == '\t') p++;
        while (*p && *p != ' ' && *p != '\t') p++;
    }
    while (*p == ' ' || *p == '\t') p++;
    std::string text(p, strcspn(p, "\r\n"));
    const char *after = text.c_str() + strcspn(text.c_str(), " \t");
    while (*after == ' ') after++;
    imsg("Got post response from [%d] %d %.300s\n", rch, atoi(text.c_str()), after);
    if (!valid(rch)) return 1;
    if (req[rch] != SR_POST) {
        emsg("Got response for timed out post on chan %d\n", rch);
        return 1;
    }
    nntp_setpending(rch, 0);
    clear_request(rch);
    if (!chan_isopen(rch)) return 1;
    text += "\r\n";
    say(rch, text.c_str());
    return 1;
}

int slave_xactive(int, const char *line) {
    std::vector<std::string> w = split(line);
    int gid = argi(w, 1);
    int g = gid_to_group(gid);
    if (g < 0) {
        emsg("slave: invalid gid %d, restart slaves\n", gid);
        return 1;
    }
    int low = argi(w, 2), high = argi(w, 3), range = argi(w, 4);
    std::string cached = arg(w, 5), status = arg(w, 6);
    char c = cached.empty() ? 'n' : cached[0];
    dmsg("slave: xactive %s %d-%d, %d items, %c\n", group_name(g), low, high, range, c);
    // The master's count as of its line: this process may since have taken
    // up index records the count holds or not, so a count that differs is
    // taken again from the index at the group's next use; nor does the
    // master's high mark, older than what this process may have taken up,
    // lower its own.
    group_setend(g, std::max(group_getend(g), high));
    group_setstart(g, low);
    if (range != group_rawrange(g)) group_setrange(g, -1);
    group_setcachedc(g, c);
    group_setmod(g, status.substr(0, 1).c_str());
    db_free_cache(g, "xactive");
    return 1;
}

// ---- Master side ---------------------------------------------------------------------

int slave_xhlookup(int ch, const char *line) {
    std::vector<std::string> w = split(line);
    std::string rch = arg(w, 1), mid = arg(w, 2);
    if (rch.empty() || mid.empty()) return 1;
    int g = -1, num = 0;
    stat_start(X_LOOKUP);
    int found = hist_find(mid.c_str(), &g, &num);
    stat_end(X_LOOKUP);
    char out[kLine];
    // The slave reads the article from the files: what is still buffered
    // here goes out before the answer.
    if (found && g >= 0) db_publish("xhlookup");
    if (found && g >= 0)
        snprintf(out, sizeof out, "xhresult %.20s %.300s %.500s %d\r\n", rch.c_str(), mid.c_str(),
                 group_name(g), num);
    else
        snprintf(out, sizeof out, "xhresult %.20s %.300s $unknown$ 0\r\n", rch.c_str(), mid.c_str());
    say(ch, out);
    return 1;
}

int ncmd_xvtakethis(int ch, const char *line) {
    if (!valid(ch)) return 1;
    std::vector<std::string> w = split(line, 100);
    if (hooks.ihavein_clear) hooks.ihavein_clear(ch);
    big_init(ch);
    std::string user = arg(w, 3), local = arg(w, 4);
    if (!user.empty()) {
        imsg("xvtakethis from user (%s) interface (%s)\n", user.c_str(), local.c_str());
        chan_setipnum(ch, user.c_str());
        nntp_setlocalip(ch, local.c_str());
        chan_setdom(ch, nullptr);
        dom_setdom(ch);
    }
    int rch = argi(w, 1);
    if (lib_ispause()) {
        char out[kLine];
        snprintf(out, sizeof out, "xvpost %d 441 Sorry Paused, try later (%.300s) \r\n", rch,
                 get_reason());
        say(ch, out);
        if (relay.chan_setwaitdot) relay.chan_setwaitdot(ch, 1);
        return 1;
    }
    chan_setpostchan(ch, rch);
    postslave[ch] = 1;
    chan_setstate(ch, C_POST);
    return 1;
}

int slave_xcmd(int ch, const char *line) {
    std::vector<std::string> w = split(line);
    std::string pw = arg(w, 1);
    char reason[400] = "";
    if (!conf_pass_try(pw.c_str(), ch, 1, 0, reason)) {
        emsg("slave: xvslave password failed on channel %d (%.200s)\n", ch, reason);
        return 1;
    }
    chan_setauth(ch, 1);
    std::string verb = arg(w, 2);
    for (char &c : verb)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const XVerb &v : kXVerbs) {
        if (verb == v.name) {
            v.fn(ch, w);
            return 1;
        }
    }
    imsg("xvslave unknown command (%.100s) \n", verb.c_str());
    return 1;
}

void slave_group_new(const char *name, const char *, const char *status, const char *, int gid) {
    if (!name || is_slave()) return;
    const char *st = status && *status ? status : "y";
    auto at = made_at.find(name);
    if (at == made_at.end()) {
        made_at.emplace(name, made.size());
        made.push_back(MadeGroup{name, st, gid});
    } else {
        made[at->second].status = st;
        made[at->second].gid = gid;
    }
    const char *pw = password();
    if (slave_nregistered() == 0 || !pw) return;
    broadcast(newgroup_line(pw, name, st, gid).c_str());
}

void slave_bucket(int fid, int disk, int pile) {
    const char *pw = password();
    if (slave_nregistered() == 0 || !pw) return;
    char line[kLine];
    snprintf(line, sizeof line, "xvslave %s xbucket %d %d %d\r\n", pw, fid, disk, pile);
    broadcast(line);
}

void slave_fixgroup(int g, int low, int high, int range, int cached, int status) {
    if (slave_nregistered() == 0 || !fixgroup_on || config_true(C_SLAVE_BYFILE)) return;
    if (status < 32 || status > 127) status = 'y';
    if (cached < 33 || cached > 126) cached = 'n';
    char line[200];
    snprintf(line, sizeof line, "xactive %d %d %d %d %c %c\r\n", group_getgroupid(g), low, high,
             range, cached, status);
    broadcast(line);
}

void slave_setfixgroup(int on) { fixgroup_on = on ? 1 : 0; }

void slave_flushsnd() {
    if (sndlen == 0) return;
    db_flush_quick();
    to_kids(sndbuf, sndlen);
    sndlen = 0;
    sndbuf[0] = 0;
    flush_tcp();
}

void slave_closing(int ch) {
    if (!valid(ch)) return;
    int e = entry_of(ch);
    if (e >= 0) free_entry(e);
    if (ch == vmulti_chan) vmulti_chan = -1;
    // A lost master link is forgotten here, not only in slave_isopen: its
    // channel number may go to a reader before that runs, and the link's
    // lines must never reach that reader.
    if (ch == slave_chan) {
        slave_chan = -1;
        nntp_setmaster(-1);
        // Their answers will not come on this link: they go out again on the next.
        for (int r = 0; r < kMaxChan; r++)
            if (is_lookup(req[r])) req_unsent[r] = 1;
    }
    // The channel number goes to the next connection: nothing of this
    // reader's request or post marks may answer it.
    clear_request(ch);
    postchan[ch] = 0;
    postslave[ch] = 0;
}

void slave_killslaves() {
    const char *pw = password();
    if (!pw) return;
    char line[kLine];
    snprintf(line, sizeof line, "xvslave %s shutdown\r\n", pw);
    to_kids(line, static_cast<int>(strlen(line)));
}

void slave_reload() {
    slave_flushsnd();
    const char *pw = password();
    if (!pw) return;
    char line[kLine];
    snprintf(line, sizeof line, "fcmd %s reload\r\n", pw);
    to_kids(line, static_cast<int>(strlen(line)));
}

void slave_shutdown() {
    if (!is_master()) return;
    if (vmulti_chan >= 0) {
        imsg("Tell master we are shutting down %d\n", vmulti_chan);
        tell_vmulti("norestart");
    }
    sleep(2);
    FILE *f = fopen(file_log("vmulti.exit"), "we");
    if (f) {
        fputs("shutting requested", f);
        fclose(f);
    }
    imsg("Waiting for slaves to exit...\n");
    slave_killslaves();
    sleep(2);
    tell_vmulti("shutdown");
    sleep(2);
}

// ---- The forwarded-post marks ------------------------------------------------------------

int chan_getpostchan(int ch) { return valid(ch) ? postchan[ch] - 1 : -1; }

void chan_setpostchan(int ch, int slave_ch) {
    if (!valid(ch)) return;
    postchan[ch] = valid(slave_ch) ? slave_ch + 1 : 0;  // no reader channel is outside the table
    if (slave_ch < 0) postslave[ch] = 0;
}

int chan_getpostslave(int ch) { return valid(ch) && postslave[ch]; }

// ---- Front end ------------------------------------------------------------------------------

int slave_xvrealip(int ch, const char *line) {
    take_realip(ch, line);
    return 1;
}

int slave_xvrealip2(int ch, const char *line) {
    if (!take_realip(ch, line)) return 1;
    if (!chan_isopen(ch)) return 1;
    chan_setdom(ch, nullptr);
    say(ch, nntp_getwelcome(ch));
    return 1;
}

int slave_xvmulti(int ch) {
    say(ch, "Hi there vmulti, nice to hear from you\r\n");
    imsg("slave: Connection from vmulti on port %d\n", ch);
    chan_settimeout(ch, kLinkTimeout);
    vmulti_chan = ch;
    return 1;
}

// Right after a start the master may not take connections yet, and a link
// that is down loses the master's broadcasts as well as look-ups: it is
// tried again every second (the connect does not block).
void slave_idle() {
    if (is_slave() && !link_open()) slave_isopen();
}

void slave_setclock(long (*fn)()) { clock_fn = fn; }

void ncmd_timeout(int ch) {
    if (!valid(ch) || req[ch] == 0 || now() <= deadline[ch]) return;
    emsg("slave: request type %d timed out, master not responding\n", req[ch]);
    if (chan_isopen(ch))
        say(ch, req[ch] == SR_POST ? "441 post failed, master did not respond\r\n"
                                   : "430 no such article found\r\n");
    nntp_setpending(ch, 0);
    clear_request(ch);
}

void slave_hooks_set(const SlaveHooks &h) { hooks = h; }

void slave_reset() {
    for (SlaveEntry &e : slaves) e = SlaveEntry{};
    nslaves = 0;
    sndlen = 0;
    sndbuf[0] = '\0';
    vmulti_chan = -1;
    fixgroup_on = 1;
    if (set_lock >= 0) close(set_lock);
    set_lock = -1;
    slave_chan = -1;
    for (int ch = 0; ch < kMaxChan; ch++) {
        req[ch] = deadline[ch] = postchan[ch] = 0;
        req_mid[ch].clear();
        postslave[ch] = 0;
    }
    clock_fn = nullptr;
}

void slave_chan_hooks(ChanHooks &h) {
    h.closing[CLOSE_SLAVE] = slave_closing;
    h.pending_timeout = ncmd_timeout;
}
