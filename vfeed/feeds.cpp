// feeds.cpp: vfeed's site table, links and queue entries.
// Owns the table of up to 100 sites (fixed records, so pointers to them
// stay valid until the next load), the links of each site and the entries
// queued on them, and the settings read with the table (maxque, trysend,
// udp_packet).
//
// Before touching this file:
// - A link whose connection ends, for whatever reason, goes through
//   link_close: its entries are written back to the queue file with 100
//   added to their tries, and the link starts again from F_OPEN.
// - Entries of a link are freed only here or through xpending_release, which
//   also clears the link's current entry.
// - Site names become file names: a name that could leave the work area or
//   holds characters no site name has is refused when the table is loaded.

#include "vfeed/feeds.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vfeed/chan.h"
#include "vfeed/ini.h"
#include "vfeed/lib.h"
#include "vfeed/msg.h"
#include "vfeed/nntpout.h"
#include "vfeed/que.h"
#include "vfeed/stats.h"
#include "vfeed/tcplib.h"
#include "vfeed/udpout.h"
#include "vfeed/udppkt.h"
#include "vfeed/vfeed.h"

namespace vfeed {

namespace {

constexpr int kConfLineMax = 998;  // characters of a newsfeeds.conf line
constexpr int kWordMax = 100;      // characters of its key and value
constexpr int kMaxqueDefault = 15;
constexpr int kRetryAfterClose = 10;        // seconds before a closed link is opened again
constexpr int kIdleClose = 120;             // seconds without activity before a link is closed
constexpr int kEntryTimeout = 600;          // seconds an entry may wait for its answer
constexpr int kReasonCut = 100;             // characters kept of a close reason
constexpr int kTriesPerClose = 100;         // added to an entry's tries when its link closes
constexpr long long kSiteLogMax = 2000000;  // bytes before a site log starts afresh

// A plain array, filled from the front: slots 0 to nsites-1 are loaded, and feeds_site hands out
// pointers straight into it.
FSITE sites[FEEDS_MAX];
int nsites;
int maxque = kMaxqueDefault;
// Like maxque and udp_packet, this holds for the whole table, not for one site; feeds_load sets
// all three again.
int trysend;
int udp_packet = UDP_DATA_MAX;

// One newsfeeds.conf entry while it is read.
struct Entry {
    std::string site, type, to, bind;
    int nchan = 1, islog = 0, compress = 0, udp_speed = 0, udp_ttl = 0;
};

// Reads the leading digits and ignores what follows, so "12x" gives 12. Text that starts with no
// number, or a number too big for an int, leaves 0.
int number(const std::string &v) {
    int n = 0;
    std::from_chars(v.data(), v.data() + v.size(), n);
    return n;
}

// The n-th word of a newsfeeds.conf line, at most kWordMax characters.
std::string feed_word(const char *line, int n) {
    char w[kWordMax + 1];
    conf_word(line, n, w, sizeof w);
    return w;
}

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return s;
}

// Passes an entry on only when its type is vfeed. The empty entry that exists before the first
// "site" line has no type, so it drops out here too.
void store_entry(const Entry &e) {
    if (e.type != "vfeed") return;
    feeds_load_site(e.site.c_str(), e.to.c_str(), e.bind.c_str(), e.nchan, e.islog, e.udp_speed,
                    e.udp_ttl, e.compress);
}

// Collects one entry across several lines. A "site" line ends the entry before it and starts a new
// one with the defaults; unknown keys are ignored.
void read_conf_line(const char *line, Entry *e) {
    std::string key = lower(feed_word(line, 0));
    if (key.empty()) return;
    std::string value = feed_word(line, 1);
    // A key with no value still counts, which lets "log" and "compress" stand alone. A number key
    // without a value ends up as 0.
    if (value.empty()) value = "NONE";
    if (key == "site") {
        store_entry(*e);
        *e = Entry();
        e->site = value;
        return;
    }
    if (key == "to") {
        e->to = value;
        return;
    }
    // The site name and destination were taken above with their case kept. From here on values are
    // compared or parsed, so "VFEED" matches as a type.
    value = lower(value);
    if (key == "type")
        e->type = value;
    else if (key == "udp_speed")
        e->udp_speed = number(value);
    else if (key == "udp_ttl")
        e->udp_ttl = number(value);
    else if (key == "udp_packet")
        udp_packet = number(value);
    else if (key == "bind")
        e->bind = value;
    else if (key == "nchan")
        e->nchan = number(value);
    else if (key == "log")
        e->islog = 1;
    else if (key == "compress")
        e->compress = 1;
}

// Only the characters of host names, and never a way out of the work area.
bool site_name_ok(const char *name) {
    // Two dots in a row are refused anywhere in the name, even in "a..b". The slash is missing
    // from the set below, so a name cannot hold a directory.
    if (!*name || strstr(name, "..")) return false;
    for (const char *p = name; *p; p++) {
        bool ok = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
                  (*p >= '0' && *p <= '9') || strchr("._-+:", *p);
        if (!ok) return false;
    }
    return true;
}

// The copy comes from malloc and must go back through free, not delete; feeds_free and que_free do
// so.
char *dup_text(const char *s) {
    size_t n = strlen(s) + 1;
    char *p = static_cast<char *>(malloc(n));
    memcpy(p, s, n);
    return p;
}

// The field must have REASON_MAX bytes; the limit leaves one for the terminator.
void set_text(char *field, const char *text) { ncpy(field, text, REASON_MAX - 1); }

// Runs on each idle pass of a site with logging on. The first call appends to the file; later
// calls check its size and flush it.
void open_site_log(FSITE *s) {
    std::string path = file_feedlog(s->site);
    if (!s->flog) {
        s->flog = fopen(path.c_str(), "ae");
        imsg("Open log file %s %s\n", path.c_str(), strerror(errno));
        if (!s->flog) return;
        dmsg("\n");
        dmsg("\n");
        dmsg("------ VFEED %s Starting/reloading -------\n", VFEED_VERSION);
    } else if (file_size(s->flog) > kSiteLogMax) {
        // Past 2000000 bytes the file is reopened for writing, which empties it. If that fails,
        // flog is null and the next pass tries the first branch again.
        fclose(s->flog);
        s->flog = fopen(path.c_str(), "we");
    }
    if (s->flog) fflush(s->flog);
}

// Does nothing for a link whose channel is open, so feeds_idle_open can call it for every link of
// the site on each pass.
void open_link(FSITE *s, Flink *l) {
    if (!l->chan) l->chan = chan_new();
    if (chan_isopen(l->chan)) return;
    // Set before the attempt, so that a failed one is not repeated on every pass but about 10
    // seconds later.
    s->time_retry = time(nullptr) + kRetryAfterClose;
    set_text(s->reason, "Trying to open link");
    chan_setsending(l->chan, 0);
    if (s->isudp) {
        chan_open_udp(l->chan, s->to, s->bind);
        // The ttl is set on the socket itself, so it has to wait until the channel has opened.
        if (s->udp_ttl > 0 && chan_isopen(l->chan)) {
            imsg("Setting ttl to %d\n", s->udp_ttl);
            tcp_multicast_ttl(l->chan->sk, s->udp_ttl);
        }
        chan_setread(l->chan, feeds_read_udp, l);
        chan_setwrite(l->chan, feeds_write_udp, l);
    } else {
        chan_open(l->chan, s->to, s->bind);
        chan_setread(l->chan, feeds_read, l);
        chan_setwrite(l->chan, feeds_write, l);
    }
    l->state = F_OPEN;
    l->stream = 0;
    l->lastdata = vfeed_tick();
}

// Puts the connection state back to its start but keeps id, chan, feed, next and the last_data
// copy. It zeroes nque without touching the list, so the entries must have been freed first.
void reset_link(Flink *l) {
    l->inlen = l->outlen = 0;
    l->ihave = l->ihave_dud = 0;
    l->nretry = l->sendat = l->sendtake = 0;
    l->nque = 0;
    l->stream = l->wait = l->lastoffset = 0;
    l->state = F_OPEN;
    l->cur = nullptr;
    l->in[0] = l->outbf[0] = l->rest[0] = 0;
}

// Draws entries only in F_SENDING, because link_add_msg offers each one to the peer as soon as it
// is queued.
int link_que_fillx(Flink *l) {
    FSITE *s = l->feed;
    if (l->state != F_SENDING) {
        imsg("Link_que_fill %s:%d not in sending state yet\n", s->site, l->id);
        return 0;
    }
    int n = 0;
    while (!link_isfull(l)) {
        QUE *q = link_next(l);
        if (!q) break;
        link_add_msg(l, q);
        n++;
    }
    dmsg("Link_que_fill %s:%d, que'd %d, %d now in queue\n", s->site, l->id, n, l->nque);
    return n;
}

// Takes q off l's queue; prev is the entry before it, or null.
void unlink_entry(Flink *l, QUE *prev, QUE *q) {
    if (prev)
        prev->next = q->next;
    else
        l->que = q->next;
    q->next = nullptr;
    l->nque--;
}

// True when an entry queued before q is still being sent, meaning that the answer for q came ahead
// of an older one.
bool earlier_sending(Flink *l, QUE *q) {
    for (QUE *e = l->que; e && e != q; e = e->next)
        if (e->state == L_SENDING) return true;
    return false;
}

}  // namespace

// ---- The table ------------------------------------------------------------------------

int feeds_load() {
    trysend = ini_getd(I_VFEED_TRYSEND, 0);
    maxque = ini_getd(I_VFEED_NQUE, 0);
    // An unset, zero or negative setting gives 15, since a limit of 0 would make link_isfull true
    // for an empty queue.
    if (maxque <= 0) maxque = kMaxqueDefault;
    std::string path = file_config("newsfeeds.conf");
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        emsg("Cannot read %s %s\n", path.c_str(), strerror(errno));
        return 0;
    }
    // The old table goes only once the new file is open, so an unreadable newsfeeds.conf leaves
    // the sites as they were. FSITE and Flink pointers held from before are dead after this.
    feeds_free();
    // Zero marks the value as not given; after reading, anything outside 1 to UDP_DATA_MAX becomes
    // UDP_DATA_MAX.
    udp_packet = 0;
    Entry e;
    char line[kConfLineMax + 1];
    while (lib_readline(f, line, sizeof line)) read_conf_line(line, &e);
    fclose(f);
    if (udp_packet < 1 || udp_packet > UDP_DATA_MAX) udp_packet = UDP_DATA_MAX;
    if (udp_packet != UDP_DATA_MAX) imsg("UDP_PACKET size is %d\n", udp_packet);
    // No "site" line follows the last entry, so it has to be stored here.
    store_entry(e);
    return 1;
}

// Adds one site at the end of the table. A refused name or a full table is logged and leaves the
// table unchanged. No link is made yet; feeds_idle_open does that.
void feeds_load_site(const char *site, const char *to, const char *bind, int nchan, int islog,
                     int udp_speed, int udp_ttl, int compress) {
    imsg("feeds_load site (%s) to (%s) bind (%s) nchan %d islog %d udp_speed %d\n", site, to, bind,
         nchan, islog, udp_speed);
    if (!site_name_ok(site)) {
        emsg("Site name (%s) cannot name queue files, site not loaded\n", site);
        return;
    }
    if (nsites >= FEEDS_MAX) {
        emsg("Site table full (%d sites), site (%s) not loaded\n", FEEDS_MAX, site);
        return;
    }
    FSITE *s = &sites[nsites];
    *s = FSITE();
    s->site = dup_text(site);
    s->to = dup_text(*to ? to : site);
    s->bind = dup_text(bind);
    s->nchan = nchan;
    s->n = nsites;
    s->fid = -1;
    s->islog = islog;
    s->trycompress = compress;
    s->udp_speed = udp_speed;
    s->udp_ttl = udp_ttl;
    // A positive udp_speed is what makes a site a UDP site; there is no separate key for it.
    s->isudp = udp_speed > 0 ? 1 : 0;
    nsites++;
    imsg("Created Feed %p %s\n", static_cast<void *>(s), s->to);
}

// Entries still on links are freed, not written back. To keep them, feeds_reque_all must run
// first.
void feeds_free() {
    for (int i = 0; i < nsites; i++) {
        FSITE *s = &sites[i];
        if (s->flog) fclose(s->flog);
        if (s->fscan) fclose(s->fscan);
        links_free(s);
        free(s->site);
        free(s->to);
        free(s->bind);
        *s = FSITE();
    }
    nsites = 0;
}

// Writes entries back without raising their tries and leaves them on their links. Follow it with
// feeds_free rather than link_close, which would write them a second time.
void feeds_reque_all() {
    for (int i = 0; i < nsites; i++)
        for (Flink *l = sites[i].links; l; l = l->next)
            for (QUE *q = l->que; q; q = q->next) feed_reque(q, &sites[i]);
}

void feeds_exit() {
    feeds_free();
    que_exit();
}

int feeds_count() { return nsites; }
FSITE *feeds_site(int i) { return i >= 0 && i < nsites ? &sites[i] : nullptr; }
int feeds_maxque() { return maxque; }
int feeds_trysend() { return trysend; }
int feeds_udp_packet() { return udp_packet; }

// Hands over the address of flog, not its value, because open_site_log may open or replace the
// file while this context is set.
void feeds_context(FSITE *s, int link) {
    if (s)
        imsg_feed(s->site, &s->flog, link);
    else
        imsg_feed(nullptr, nullptr, 0);
}

// ---- Links ---------------------------------------------------------------------------------

void feeds_idle_open() {
    time_t tick = vfeed_tick();
    for (int i = 0; i < nsites; i++) {
        FSITE *s = &sites[i];
        feeds_context(s, 0);
        if (s->islog) open_site_log(s);
        // time_retry belongs to the site, so one closed link delays reopening and idle checks for
        // all its links.
        if (tick >= s->time_retry) {
            if (!s->links)
                for (int id = 0; id < s->nchan; id++) link_new(s, id);
            for (Flink *l = s->links; l; l = l->next) {
                feeds_context(s, l->id);
                open_link(s, l);
            }
            for (Flink *l = s->links; l; l = l->next) {
                // With lastdata 1000 a link stays at tick 1120 and is closed at 1121. link_close
                // leaves it in the list, so the walk can go on.
                if (l->lastdata + kIdleClose >= tick) continue;
                feeds_context(s, l->id);
                imsg("Closing idle channel feed %s %d qued\n", s->site, l->nque);
                char reason[64];
                snprintf(reason, sizeof reason, "Idle, %d queued", l->nque);
                link_close(l, reason);
            }
        }
        feeds_context(nullptr, 0);
    }
}

Flink *link_new(FSITE *s, int id) {
    Flink *l = new Flink();
    l->id = id;
    l->feed = s;
    l->next = s->links;
    s->links = l;
    return l;
}

// Ends the connection but not the link: the Flink and its channel stay for the next open_link. On
// return the queue is empty, and entry pointers held by the caller are dead.
void link_close(Flink *l, const char *reason) {
    FSITE *s = l->feed;
    for (QUE *q = l->que; q; q = q->next) {
        imsg("CloseEntry? %s state=%d %d:db_%d_%d.itm at=%d len=%d \n", q->mid, q->state, q->spool,
             q->bkt, q->pile, q->offset, q->len);
        // An entry with 2 tries goes back with 102. This must come before fque_free, which
        // destroys the entries.
        q->ntries += kTriesPerClose;
        feed_reque(q, s);
    }
    char cut[kReasonCut + 1];
    ncpy(cut, reason, kReasonCut);
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    imsg("%02d:%02d:%02d Closing link %.80s\n", tm.tm_hour, tm.tm_min, tm.tm_sec, cut);
    char when[kReasonCut + 16];
    snprintf(when, sizeof when, "%02d:%02d:%02d %s", tm.tm_hour % 100, tm.tm_min % 100,
             tm.tm_sec % 100, cut);
    // The time and its blank take 9 of the 100 characters, so at most 91 of the reason remain.
    ncpy(s->problem, when, kReasonCut);
    set_text(s->reason, s->problem);
    fque_free(l);
    if (l->chan) {
        chan_close(l->chan);
        chan_setsending(l->chan, 0);
    }
    reset_link(l);
    // Allows for the 10 seconds before reopening, so the wait does not count as idle time.
    l->lastdata = now + kRetryAfterClose;
    s->time_retry = now + kRetryAfterClose;
}

// Frees the links for good, without writing entries back. Each link is taken off the list before
// it is deleted.
void links_free(FSITE *s) {
    while (Flink *l = s->links) {
        s->links = l->next;
        if (l->chan) {
            chan_release(l->chan);
            chan_close(l->chan);
        }
        fque_free(l);
        free(l->last_data);
        delete l;
    }
}

int link_que_fill(Flink *l) {
    stats_start(T_QUE_FILL);
    int n = link_que_fillx(l);
    stats_end(T_QUE_FILL);
    return n;
}

int link_isfull(Flink *l) { return l->nque >= maxque; }

// Takes ownership of q: a duplicate is freed at once and the earlier entry stays, so the caller
// must not use q afterwards without looking it up.
void link_add_msg(Flink *l, QUE *q) {
    // Walks the address of each next pointer, so an empty queue and a longer one are appended to
    // in the same way.
    QUE **tail = &l->que;
    for (; *tail; tail = &(*tail)->next) {
        if (strcmp((*tail)->mid, q->mid) != 0) continue;
        imsg("Ignoring duplicate entry in feed file %s\n", q->mid);
        que_free(q);
        return;
    }
    q->state = L_CHECK;
    q->next = nullptr;
    *tail = q;
    link_send_check(l, q);
    l->nque++;
    dmsg("link_add_msg %s\n", q->mid);
}

// Handles at most one entry per call, then returns, since the close below may have freed the rest
// of the queue.
void link_que_trim(Flink *l) {
    FSITE *s = l->feed;
    time_t tick = vfeed_tick();
    QUE *prev = nullptr;
    for (QUE *q = l->que; q; prev = q, q = q->next) {
        // An entry exactly 600 seconds old still stays.
        if (tick - q->tread <= kEntryTimeout) continue;
        vfeed_count_timeout();
        imsg("Que entry timed out %s %d seconds\n", q->mid, (int)(tick - q->tread));
        que_store(q, s);
        unlink_entry(l, prev, q);
        s->nrej++;
        // The comparison has to happen before q is freed. If its text was partly written, the
        // connection cannot go on to another article, so the link is closed. q is already off the
        // queue by then, so link_close does not write it back.
        bool was_current = l->cur == q;
        if (was_current) l->cur = nullptr;
        que_free(q);
        if (was_current) {
            imsg("Timeout on sending entry, will close link\n");
            link_close(l, "Timeout sending que entry took over 10 minutes");
        }
        return;
    }
}

void que_store(QUE *q, FSITE *) {
    int got = 0, total = 0;
    // The text is not freed here; without any, no file is written.
    const char *text = que_get(q, 0, &got, &total);
    if (!text) return;
    std::string path = file_work("vfeed.tout");
    if (!lib_writefile(path.c_str(), text, (size_t)got))
        emsg("Cannot write %s %s\n", path.c_str(), strerror(errno));
}

// ---- Entries ------------------------------------------------------------------------------

QUE *link_que_remove(Flink *l, const char *mid) {
    QUE *prev = nullptr, *q = l->que;
    for (; q; prev = q, q = q->next) {
        // IHAVE answers carry no message-id here, so the first entry offered or being sent is
        // taken as the one meant.
        if (mid ? strcmpnc(q->mid, mid) == 0 : (q->state == L_CHECKED || q->state == L_SENDING))
            break;
    }
    if (!q) {
        emsg("FATAL ERROR, could not find that entry in the que (%s) \n", mid ? mid : "ihave");
        return nullptr;
    }
    if (mid && q->state == L_SENDING && earlier_sending(l, q)) log_fault(l, q, mid);
    // The entry now belongs to the caller. It may still be l->cur, which xpending_release clears
    // when it frees it.
    unlink_entry(l, prev, q);
    return q;
}

QUE *link_que_find(Flink *l, const char *mid) {
    for (QUE *q = l->que; q; q = q->next)
        if (strcmp(q->mid, mid) == 0) return q;
    return nullptr;
}

QUE *link_que_find_state(Flink *l, int state) {
    for (QUE *q = l->que; q; q = q->next)
        if (q->state == state) return q;
    return nullptr;
}

// Expects q to be off the queue already, as link_que_remove leaves it; it does not unlink it.
void xpending_release(QUE *q, Flink *l) {
    if (l->cur == q) {
        imsg("Thats odd, releasing que entry I was sending\n");
        l->cur = nullptr;
    }
    que_free(q);
}

QUE *que_new(const char *mid) {
    QUE *q = new QUE();
    q->mid = dup_text(mid);
    q->state = L_NONE;
    // link_que_trim measures the 600 seconds from this moment.
    q->tread = time(nullptr);
    return q;
}

void que_free(QUE *q) {
    if (!q) return;
    dmsg("Free q=%p\n", static_cast<void *>(q));
    free(q->mid);
    delete q;
}

// Drops the entries without writing them back; link_close does that before calling here.
void fque_free(Flink *l) {
    while (QUE *q = l->que) {
        l->que = q->next;
        que_free(q);
    }
    l->nque = 0;
    l->cur = nullptr;
}

void que_show(Flink *l) {
    for (QUE *q = l->que; q; q = q->next) dmsg(" -que entry %d %s\n", q->state, q->mid);
}

}  // namespace vfeed
