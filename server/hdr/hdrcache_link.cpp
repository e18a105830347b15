// hdrcache_link.cpp: the body cache's own NNTP reader connections to the
// upstream site HEADER_HOST (see hdrcache.h). Each connection takes one
// queued request at a time: the body of one slot, written into the slot's
// file while readers already read from it, or a prefetch of a group's first
// heads, stored through the acceptance pipeline before the waiting reader
// gets its GROUP answer. Also the range purge and header.log.
//
// Before touching it: main thread only. The table has 100 entries that are
// reused, never removed; a link whose open failed goes back to S_CLOSED so
// that failures cannot use the table up. Readers waiting for a body are
// stepped once a second as well, so that a body request on an upstream that
// never answers times out (HEADER_TIMEOUT) rather than leaving them waiting.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/big.h"
#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/msglog.h"
#include "lib/path.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/ctl/ctl.h"
#include "server/store/db.h"
#include "server/group/group.h"
#include "server/hdr/hdr_int.h"
#include "server/hdr/hdrcache.h"
#include "server/intake/pipe.h"
#include "server/core/server.h"

namespace {
constexpr int kLinks = 100;        // fixed: size of the connection table
constexpr int kIdleTimeout = 200;  // seconds before the channel layer closes an idle link
constexpr int kWakeBytes = 2000;   // readers are stepped after this many new bytes
constexpr int kBlock = 5;          // HEAD/NEXT pairs sent at once in a prefetch
constexpr int kSiteText = 101;     // host, user and password buffers (100 characters)
constexpr int kSites = 30;         // fixed: upstream sites 0 (NNTP_FEEDER) to 29 (NNTP_SUCK30)

// Connection states; the names are shown in the trace line of every reply.
struct Hc {
    enum State : int {
        S_CLOSED,
        S_IDLE,
        S_OPEN,
        S_MODE,
        S_USER,
        S_PASS,
        S_GROUP1,
        S_GROUP2,
        S_ARTICLE1,
        S_ARTICLE2,
        S_ARTICLE3,
        S_SUCK_START,
        S_SUCK_GROUP,
        S_SUCK_BLOCK,
        S_SUCK_HEAD,
        S_SUCK_HEAD_DATA,
        S_SUCK_NEXT,
    };
};
constexpr const char *kStateNames[] = {"S_CLOSED",   "S_IDLE",     "S_OPEN",    "S_MODE",
                                       "S_USER",     "S_PASS",     "S_GROUP1",  "S_GROUP2",
                                       "S_ARTICLE1", "S_ARTICLE2", "S_ARTICLE3"};
enum HType : int { HT_BODY = 0, HT_GROUP = 1 };

struct Hchan {
    int chan, start, fromchan, block, ignore, state, next, id, grp, got, itemi, type;
    FILE *f;
};
Hchan hchan[kLinks];
int nchan = 0;
int nopen = 0;

int h_hosti = 0;
char h_host[kSiteText], h_user[kSiteText], h_pass[kSiteText];
HdrSites sites;  // filled by the fetch folder at start; never cleared


const char *state_name(int s) { return s >= 0 && s <= Hc::S_ARTICLE3 ? kStateNames[s] : "XX"; }

void send(const Hchan &c, const char *fmt, const char *arg) {
    char line[700];
    snprintf(line, sizeof line, fmt, arg);
    chan_write_s(c.chan, line);
}

int reply_code(const char *line) {
    int code = 0;
    std::from_chars(line, line + strlen(line), code);
    return code;
}

int word_int(const char *line, int n) {
    char w[40];
    snprintf(w, sizeof w, "%s", get_word(line, n));
    int v = 0;
    std::from_chars(w, w + strlen(w), v);
    return v;
}

void close_file(Hchan &c) {
    if (c.f) xfclose(c.f);
    c.f = nullptr;
}

// The body request ends without a body: the slot fails, its file goes.
void body_ending(Hchan &c) {
    if (Hslot *s = hcache_slot(c.id)) s->state = Hslot::S_FAILED;
    c.state = Hc::S_IDLE;
    close_file(c);
    if (hcache_slot(c.id)) unlink(hcache_fname(c.id));
}

// The prefetch ends: the link closes and the reader gets its GROUP answer.
void prefetch_ending(Hchan &c, bool channel_open = true) {
    if (channel_open) {
        int ch = c.chan;
        c.state = Hc::S_CLOSED;  // before the close: its callback then finds nothing to do
        big_free(ch);
        chan_close(ch);
        nopen--;
    }
    c.state = Hc::S_CLOSED;
    chan_mode_end(c.fromchan, M_SUCK_GROUP);
}

void close_link(Hchan &c) {
    int ch = c.chan;
    c.state = Hc::S_CLOSED;
    chan_close(ch);
    nopen--;
}

// ---- Login states ---------------------------------------------------------------------

int on_open(Hchan &c, const char *line, int code) {
    if (code > 0 && code < 400) {
        imsg("header: Successfully connected to server - %s\n", line);
        chan_write_s(c.chan, "MODE READER\r\n");
        c.state = Hc::S_MODE;
        return 0;
    }
    emsg("head: Bad open status (%s)\n", line);
    bool body = c.next != Hc::S_SUCK_START;
    close_link(c);
    if (body) {
        if (hcache_slot(c.id)) headmsg(c.id, 1, "Upstream site down (%s)", line);
    } else {
        prefetch_ending(c, false);
    }
    return 0;
}

int on_mode(Hchan &c) {
    if (h_user[0]) {
        imsg("header: Sending username (%s)\n", h_user);
        send(c, "AUTHINFO USER %s\r\n", h_user);
        c.state = Hc::S_USER;
        return 0;
    }
    c.state = c.next;
    return 1;
}

int on_user(Hchan &c) {
    imsg("header: Sending password\n");
    send(c, "AUTHINFO PASS %s\r\n", h_pass);
    c.state = Hc::S_PASS;
    return 0;
}

int on_pass(Hchan &c, const char *line) {
    imsg("header: authinfo response %s\n", line);
    c.state = c.next;
    return 1;
}

// ---- Body states ------------------------------------------------------------------------

int on_group1(Hchan &c) {
    Hslot *s = hcache_slot(c.id);
    const char *name = group_name_gid(s->gid);
    imsg("Fetching group  [%d] gid=%d (%s)\n", c.id, s->gid, name);
    send(c, "GROUP %s\r\n", name);
    c.state = Hc::S_GROUP2;
    return 0;
}

int on_group2(Hchan &c, const char *line, int code) {
    if (code > 300) {
        emsg("head: Bad group status (%s)\n", line);
        close_link(c);
        headmsg(c.id, 1, "Upstream group not available (%s)", line);
        return 0;
    }
    hdr_fixrange(hcache_slot(c.id)->gid, word_int(line, 2), word_int(line, 3));
    c.state = Hc::S_ARTICLE1;
    return 1;
}

int on_article1(Hchan &c) {
    Hslot *s = hcache_slot(c.id);
    if (!s) {
        imsg("id out of ranged %d\n", c.id);
        return 0;
    }
    imsg("Requesting article [%d](%s:%d)\n", c.id, group_name_gid(s->gid), s->num);
    char cmd[40];
    snprintf(cmd, sizeof cmd, "ARTICLE %d\r\n", s->num);
    chan_write_s(c.chan, cmd);
    c.state = Hc::S_ARTICLE2;
    return 0;
}

// 4xx to ARTICLE: the article expired upstream, so the local head goes too.
// Only in the old numbering mode, where local and upstream numbers agree.
void drop_expired(const Hslot &s) {
    if (!ishdr_old()) return;
    int g = gid_to_group(s.gid);
    imsg("head: Deleting remote expired article from local index\n");
    if (g >= 0) item_delete_all(-1, g, s.num);
}

int on_article2(Hchan &c, const char *line, int code) {
    Hslot *s = hcache_slot(c.id);
    if (code > 0 && code < 300) {
        const char *path = hcache_fname(c.id);
        c.f = myfopen(path, "wb");
        if (!c.f) {
            lib_createdir(path);
            c.f = myfopen(path, "wb");
        }
        if (c.f) {
            c.got = 0;
            c.state = Hc::S_ARTICLE3;
            return 0;
        }
        filemsg("Could not write to %s\n", path);
        headmsg(c.id, 1, "Error writing cache file");
        body_ending(c);
        return 0;
    }
    imsg("head: Bad article response (%s)\n", line);
    if (code >= 400 && code <= 499) {
        drop_expired(*s);
        headmsg(c.id, 0, "Expired on upstream machine (%s)", line);
    } else {
        headmsg(c.id, 1, "Error reading body from upstream site (%s)", line);
        emsg("head: Error reading upstream item %s\n", line);
    }
    body_ending(c);
    return 0;
}

int on_article3(Hchan &c, const char *line, int len) {
    Hslot *s = hcache_slot(c.id);
    s->tasked = lib_time();
    if (len == 3 && memcmp(line, ".\r\n", 3) == 0) {
        if (fflush(c.f) != 0) {
            headmsg(c.id, 1, "Error writing cache file");
            filemsg("Error writing to cache file\n");
            body_ending(c);
            return 0;
        }
        long size = ftell(c.f);
        close_file(c);
        hcache_complete(c.id, static_cast<int>(size));
        c.state = Hc::S_IDLE;
        ncmd_hdr_send();
        return 0;
    }
    // A dot-stuffed line keeps its stuffing: the file is sent to readers as is.
    size_t put = fwrite(line, 1, len, c.f);
    c.got += len;
    // Readers read the file through their own handles: the bytes reach it
    // before they are woken.
    bool wake = c.got > kWakeBytes;
    if (put < static_cast<size_t>(len) || (wake && fflush(c.f) != 0)) {
        headmsg(c.id, 1, "Error writing cache file");
        filemsg("Error writing to cache file\n");
        body_ending(c);
        return 0;
    }
    if (wake) {
        c.got = 0;
        ncmd_hdr_send();
    }
    return 0;
}

// ---- Prefetch states ----------------------------------------------------------------------

void ask_block(Hchan &c) {
    imsg("hdrsuck: Ask for BLOCK items\n");
    c.block = 0;
    c.ignore = 0;
    const char *verb = hdr_matchgroup(group_name(c.grp)) ? "HEAD" : "ARTICLE";
    for (int i = 0; i < kBlock; i++) {
        send(c, "%s\r\n", verb);
        chan_write_s(c.chan, "NEXT\r\n");
    }
    c.state = Hc::S_SUCK_HEAD;
}

int on_suck_start(Hchan &c) {
    const char *name = group_name(c.grp);
    imsg("hdrsuck: Suck start for group %s %d\n", name, c.grp);
    big_init(c.chan);
    c.start = lib_time();
    send(c, "GROUP %s\r\n", name);
    c.got = 0;
    c.state = Hc::S_SUCK_GROUP;
    return 0;
}

int on_suck_group(Hchan &c, const char *line, int code) {
    imsg("hdrsuck: group response (%s) \n", line);
    if (code > 0 && code < 300) {
        ask_block(c);
        return 0;
    }
    emsg("Group response %s\n", line);
    prefetch_ending(c);
    return 0;
}

int on_suck_head(Hchan &c, const char *line, int code) {
    imsg("hdrsuck: head response (%s) \n", line);
    big_init(c.chan);
    if (code >= 200 && code <= 399) {
        int n = word_int(line, 1);
        imsg("hdrsuck: Setting upto on feed to %d\n", n);
        group_setfeedendif(c.grp, h_hosti, n);
        c.itemi = n;
        c.state = Hc::S_SUCK_HEAD_DATA;
    } else if (code >= 400 && code <= 499) {
        c.state = Hc::S_SUCK_NEXT;
    } else {
        emsg("head response %s\n", line);
        prefetch_ending(c);
    }
    return 0;
}

// A complete prefetched head (or article) goes through the pipeline.
void store_prefetched(Hchan &c) {
    const char *name = group_name(c.grp);
    bool header_only = hdr_matchgroup(name);
    c.got++;
    if (header_only) {
        const char *link = hdr_link("header_feed", name, c.itemi);
        big_add(c.chan, link, static_cast<int>(strlen(link)));
    }
    msg_from(h_host);
    String text = big_get(c.chan);
    if (header_only) {
        item_setheader(1, name);
        if (ishdr_old()) {
            group_xref_clear();
            group_xref_here(c.grp, c.itemi);  // the stored article keeps the upstream number
        }
    }
    if (!c.ignore) set_ignoreage(1);
    if (text) item_suck(text);
    set_ignoreage(0);
    if (header_only) {
        item_setheader(0, "");
        if (ishdr_old()) group_use_xref(0);
    }
    big_init(c.chan);
}

int on_suck_head_data(Hchan &c, const char *line, int len) {
    if (len == 3 && memcmp(line, ".\r\n", 3) == 0) {
        store_prefetched(c);
        c.state = Hc::S_SUCK_NEXT;
        return 0;
    }
    if (big_len(c.chan) >= conf_item_max()) {
        prefetch_ending(c);
        return 0;
    }
    big_add(c.chan, line, len);
    return 0;
}

int on_suck_next(Hchan &c, const char *line, int code) {
    imsg("hdrsuck: next response (%s) \n", line);
    if (code < 200 || code > 499) {
        emsg("head response %s\n", line);
        prefetch_ending(c);
        return 0;
    }
    c.block++;
    if (lib_time() - c.start > hdr_suck_timeout()) {
        imsg("hdrsuck: timeout only got %d of %d items\n", c.got, hdr_prefetch());
        prefetch_ending(c);
        return 0;
    }
    if (c.block < kBlock) {
        if (code > 300) c.ignore = 1;
        c.state = Hc::S_SUCK_HEAD;
        return 0;
    }
    if (c.got >= hdr_prefetch() || code > 300) {
        imsg("hdr prefetch of group finished %s\n", group_name(c.grp));
        chan_mode_end(c.fromchan, M_SUCK_GROUP);
        big_free(c.chan);
        c.state = Hc::S_IDLE;
        return 0;
    }
    ask_block(c);
    return 0;
}

// One state step; 1 when the same line is to be handled again in the new state.
int step(Hchan &c, const char *line, int len, int code) {
    switch (c.state) {
        case Hc::S_IDLE:
            return 0;
        case Hc::S_OPEN:
            return on_open(c, line, code);
        case Hc::S_MODE:
            return on_mode(c);
        case Hc::S_USER:
            return on_user(c);
        case Hc::S_PASS:
            return on_pass(c, line);
        case Hc::S_GROUP1:
            return on_group1(c);
        case Hc::S_GROUP2:
            return on_group2(c, line, code);
        case Hc::S_ARTICLE1:
            return on_article1(c);
        case Hc::S_ARTICLE2:
            return on_article2(c, line, code);
        case Hc::S_ARTICLE3:
            return on_article3(c, line, len);
        case Hc::S_SUCK_START:
            return on_suck_start(c);
        case Hc::S_SUCK_GROUP:
            return on_suck_group(c, line, code);
        case Hc::S_SUCK_BLOCK:
            ask_block(c);
            return 0;
        case Hc::S_SUCK_HEAD:
            return on_suck_head(c, line, code);
        case Hc::S_SUCK_HEAD_DATA:
            return on_suck_head_data(c, line, len);
        case Hc::S_SUCK_NEXT:
            return on_suck_next(c, line, code);
        default:
            return 0;
    }
}

// The channel went away (upstream close or the idle time-out).
int on_closed(Hchan &c) {
    if (c.state == Hc::S_CLOSED) return 0;
    bool busy_body = c.type == HT_BODY && c.state != Hc::S_IDLE;
    bool prefetching = c.type == HT_GROUP && c.state >= Hc::S_SUCK_START;
    c.state = Hc::S_CLOSED;
    nopen--;
    close_file(c);
    if (busy_body && hcache_slot(c.id)) headmsg(c.id, 1, "Cannot open connection to (%s)", h_host);
    if (prefetching) {
        big_free(c.chan);
        chan_mode_end(c.fromchan, M_SUCK_GROUP);  // the reader waits for its GROUP answer
    }
    chan_close(c.chan);
    header_logstuff(nopen);
    return 1;
}

bool request_valid(const Hchan &c) {
    if (c.type == HT_BODY && !hcache_slot(c.id)) {
        emsg("Data for non existent cache entry\n");
        return false;
    }
    if (c.type == HT_GROUP && (c.grp < 0 || c.grp >= group_n())) {
        emsg("Can't fetch group grp=%d\n", c.grp);
        return false;
    }
    return true;
}

// A free entry for a new link: the first closed one, or a new one.
int new_entry() {
    for (int i = 0; i < nchan; i++)
        if (hchan[i].state == Hc::S_CLOSED) return i;
    if (nchan >= kLinks) return -1;
    hchan[nchan] = Hchan{};
    hchan[nchan].state = Hc::S_CLOSED;
    return nchan++;
}

// Opens a new link; -1 when none can be opened now (the request stays queued).
int open_link() {
    if (nopen >= hdr_nchan()) return -1;
    int site = hdr_host_site();
    if (site < 0) return -1;
    int i = new_entry();
    if (i < 0) return -1;
    Hchan &c = hchan[i];
    c.state = Hc::S_OPEN;
    h_hosti = site;
    sites.suck_info(h_hosti, h_host, h_user, h_pass);
    int ch = chan_open(h_host);
    imsg("header: open connection to (%s) \n", h_host);
    if (ch < 0) {
        emsg("Unable to open link to header host %s\n", h_host);
        c.state = Hc::S_CLOSED;  // reused by the next try
        return -1;
    }
    c.chan = ch;
    c.f = nullptr;
    chan_setfn(ch, hchan_data);
    chan_settimeout(ch, kIdleTimeout);
    nopen++;
    return i;
}

bool any_waiting_body() {
    for (int i = 0; i < nchan; i++)
        if (hchan[i].type == HT_BODY && hchan[i].state != Hc::S_CLOSED &&
            hchan[i].state != Hc::S_IDLE)
            return true;  // logging in counts: a greeting may never come
    return hque_first() != nullptr;
}
}  // namespace

// ---- Handing out requests -------------------------------------------------------------------

void hque_bkgnd() {
    // Readers waiting on a body are looked at every second, so that their
    // time-out is noticed even when the upstream sends nothing.
    if (any_waiting_body()) ncmd_hdr_send();
    const Hque *q = hque_first();
    if (!q) return;
    dmsg("hque: Hque_background\n");
    int i = -1;
    for (int k = 0; k < nchan && i < 0; k++)
        if (hchan[k].state == Hc::S_IDLE) i = k;
    bool was_idle = i >= 0;
    if (!was_idle) i = open_link();
    if (i < 0) return;
    Hchan &c = hchan[i];
    if (q->type == Q_SUCK) {
        c.next = Hc::S_SUCK_START;
        c.fromchan = q->chan;
        c.grp = q->id;
        c.type = HT_GROUP;
        imsg("suck group %d %s\n", q->id, q->id < group_n() ? group_name(q->id) : "");
    } else {
        c.next = Hc::S_GROUP1;
        c.id = q->id;
        c.type = HT_BODY;
    }
    hque_pop();
    if (was_idle) {
        c.state = c.next;
        hchan_data(c.chan, "", 0);
    }
}

// ---- The state machine ----------------------------------------------------------------------

int hchan_data(int ch, const char *line, int len) {
    char text[1024];
    int n = len > 0 ? (len < static_cast<int>(sizeof text) - 1 ? len : sizeof text - 1) : 0;
    if (n > 0) memcpy(text, line, n);
    // Replies are handled and quoted without their line end.
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) n--;
    text[n] = 0;
    int code = reply_code(text);
    int i = hchan_find(ch);
    if (i < 0 && len < 0) return 0;  // a link this module closed itself
    if (i < 0) {
        emsg("Data for non existent header channel\n");
        return 0;
    }
    Hchan &c = hchan[i];
    if (!request_valid(c)) return 0;
    if (c.state != Hc::S_ARTICLE3 && c.state != Hc::S_SUCK_HEAD_DATA) {
        char shown[sizeof text];
        memcpy(shown, text, n + 1);
        for (char *p = shown; *p; p++)
            if (*p == '\r' || *p == '\n') *p = ' ';
        imsg("header: hchan_data(%d,%s) state=%s\n", ch, shown, state_name(c.state));
    }
    if (len < 0) return on_closed(c);
    // Article lines go to the file as received, whatever their length.
    const char *data = (c.state == Hc::S_ARTICLE3 || c.state == Hc::S_SUCK_HEAD_DATA) ? line : text;
    int dlen = data == line ? len : n;
    for (int guard = 0; guard < 20 && step(c, data, dlen, code); guard++) {
    }
    return 1;
}

int hchan_find(int ch) {
    for (int i = 0; i < nchan; i++)
        if (hchan[i].state != Hc::S_CLOSED && hchan[i].chan == ch) return i;
    return -1;
}

int hdr_nchan() {
    int n = atoi(config_get(C_HEADER_CHAN_N));
    return n > 0 ? n : 1;
}

int hdr_host_site() {
    static std::string refused;  // the value last refused, so that it is logged once
    const char *v = config_get(C_HEADER_HOST);
    const char *end = v + strlen(v);
    int n = 0;
    auto r = std::from_chars(v, end, n);
    if (!*v || (r.ec == std::errc() && r.ptr == end && n >= 0 && n < kSites)) {
        refused.clear();
        return *v ? n : 0;
    }
    if (refused != v) {
        emsg("header: HEADER_HOST (%s) is not an upstream site number (0 to %d), no header links "
             "are opened\n",
             v, kSites - 1);
        refused = v;
    }
    return -1;
}

int hdr_suck_timeout() {
    int n = atoi(config_get(C_HEADER_TIMEOUT));
    return n > 0 ? n : 20;
}

// ---- Range purge ------------------------------------------------------------------------------

void hdr_fixrange(int gid, int first, int last) {
    int g = gid_to_group(gid);
    if (g < 0) return;
    // Local numbers differ from upstream ones in the new numbering mode:
    // comparing them would delete the wrong articles.
    if (!ishdr_old()) return;
    int start = group_getstart(g);
    int end = group_getend(g);
    imsg("Purging range for %s, now %d->%d\n", group_name(g), first, last);
    if (start >= first && end <= last) return;
    std::vector<int> doomed;
    for (int n = g_list_start(g); n >= 0; n = g_list_next())
        if (n < first || n > last) doomed.push_back(n);
    // Deleting while walking would move the walk's cursor under it.
    for (int n : doomed) item_delete_all(-1, g, n);
    if (first > start) group_setstart(g, first);
}

int header_logstuff(int count) {
    char path[400], fresh[420];
    snprintf(path, sizeof path, "%s", file_log("header.log"));
    snprintf(fresh, sizeof fresh, "%s.new", path);
    FILE *f = myfopen(fresh, "w");
    if (!f) return 1;
    fprintf(f, "After closing failed channel I have %d open\n", count);
    String status = chan_status_report().vopal_status();
    if (status) fwrite(str_s(status), 1, str_len(status), f);
    if (xfclose(f) == 0)
        rename(fresh, path);
    else
        unlink(fresh);
    return 1;
}

void hdr_set_sites(const HdrSites &s) { sites = s; }
