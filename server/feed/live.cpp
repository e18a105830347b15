// live.cpp: live streaming feeds.
// Owns the per-channel link tables (ring, state, feed, streaming flag, bytes
// sent, last activity, hit rate, the slot in the big buffer), the idle pass
// and the two send counters. Links are ordinary channels of the connection
// layer in input state C_LIVE.
//
// Before touching this file:
// - A ring belongs to a channel number and outlives the connection; a slot
//   with a message-id is outstanding. Whatever way a link ends, every
//   outstanding slot is requeued into its feed's queue file (one attempt
//   more) or counted as rejected: no slot is ever just dropped.
// - A channel number can be reused by another connection as soon as the
//   socket has closed, before this module notices. A link counts as alive
//   only while its channel is open, in state C_LIVE and recorded for the
//   same feed; a reused channel is never closed or written here, and its big
//   buffer is left to its new owner.
// - What a link writes is gathered in its out buffer, and the link is put in
//   busy mode M_FEED; the connection layer calls live_send_chunk once a pass
//   while it is busy, which hands the gathered output to the channel in one
//   write and, for an article read back from the store, sends its next chunk
//   (the last chunk ends the chunking). While busy, the link's reply lines
//   are held back until the busy mode ends, within the pass.
// - New articles are offered on a link whose ring has room unless it is
//   sending a chunked article; a ring slot of a new article is covered by
//   the store marks (lmark.h) before it is offered, one from the backlog
//   pool by its .send (backlog.h).
// - The article's end line is decided by the last two bytes actually sent,
//   so that an article not ending in CR LF always gets "\r\n.\r\n".

#include "server/feed/live.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/big.h"
#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/maxchan.h"
#include "lib/memdebug.h"
#include "lib/nntp.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/feed/backlog.h"
#include "server/chan/chan.h"
#include "server/feed/feed.h"
#include "server/feed/feed_int.h"
#include "server/feed/fqueue.h"
#include "server/feed/lmark.h"
#include "server/feed/thout.h"
#include "server/feed/uucp.h"
#include "server/group/group.h"
#include "server/overview/item.h"
#include "server/proc/proc.h"

namespace {

constexpr int kLongPass = 100;        // seconds between the passes that open links (fixed)
constexpr int kReplyShown = 200;      // replies longer than this are not logged
constexpr int kChunkDefault = 20000;  // chunk size when big_maxsz gives 0
constexpr double kHitStart = 0.89;    // a new link's hit rate: CHECK until replies raise it

struct Link {
    FeedMsg *ring = nullptr;  // ring_size() slots, allocated on first use
    int state = L_CLOSED;
    int feed = -1;
    int stream = 0;
    int sent = 0;       // bytes of the article in transmission already sent
    time_t hangup = 0;  // opened, or last transmission step
    double hitrate = 0;
    int ringbig = -1;       // slot whose article is in the big buffer
    char last[2] = {0, 0};  // the last two bytes sent of that article
    bool chunking = false;  // that article is being sent in chunks
    String out = nullptr;   // lines and articles not yet handed to the channel
};
Link links[kMaxChan];

int nring;  // RING_SIZE, read once
int send_total, send_missed;
time_t last_sec, last_long;

// The leading number of a reply line or text, 0 when there is none.
int lead_number(const char *text) {
    int v = 0;
    while (*text == ' ') text++;
    std::from_chars(text, text + strlen(text), v);
    return v;
}

bool valid_chan(int ch) { return ch >= 0 && ch < kMaxChan; }

int ring_size() {
    if (nring == 0) {
        nring = lead_number(config_get(C_RING_SIZE));
        if (nring < 1) nring = kLiveRingSize;
    }
    return nring;
}

Feed *link_feed(int ch) { return valid_chan(ch) ? feed_get(links[ch].feed) : nullptr; }

void alloc_ring(int ch) {
    Link &l = links[ch];
    if (l.ring) return;
    int n = ring_size();
    l.ring = static_cast<FeedMsg *>(MALLOC2(static_cast<int>(sizeof(FeedMsg)) * n, M_SUCK));
    memset(static_cast<void *>(l.ring), 0, sizeof(FeedMsg) * n);
}

// The channel is still this feed's live link (see the file comment).
bool link_alive(int ch, int f) {
    return valid_chan(ch) && chan_isopen(ch) && chan_getstate(ch) == C_LIVE && links[ch].feed == f;
}

// What a link sends is gathered and handed to the channel once a pass, in
// the busy step (live_send_chunk): the offers and articles of a whole batch
// of intake go out in one write, not one segment each (the links have
// TCP_NODELAY, and on a peer's side every segment costs).
void link_write(int ch, const char *bytes, int len) {
    Link &l = links[ch];
    if (!l.out) l.out = str_new();
    str_adds(l.out, bytes, len);
    if (!nntp_getbusy(ch)) cmd_complete(ch, 0, 0, 0, 0, M_FEED);
}

void link_write_s(int ch, const char *text) { link_write(ch, text, static_cast<int>(strlen(text))); }

int out_len(int ch) { return links[ch].out ? str_len(links[ch].out) : 0; }

void flush_out(int ch) {
    Link &l = links[ch];
    if (!l.out || str_len(l.out) == 0) return;
    chan_write_str(ch, l.out);
    str_clearbig(l.out);
}

// Forgets what a link had not yet written (it is closing or reused; its
// ring's articles are requeued).
void drop_out(Link &l) {
    if (l.out) str_clearbig(l.out);
    l.chunking = false;
}

void write_line(int ch, const char *verb, const char *arg) {
    char line[kQueueMidMax + 40];
    snprintf(line, sizeof line, "%s %s\r\n", verb, arg);
    link_write_s(ch, line);
}

// "TAKETHIS <id>\r\n" in a static buffer, valid until the next call.
const char *take_line(const char *msgid) {
    static char line[kQueueMidMax + 40];
    snprintf(line, sizeof line, "TAKETHIS %s\r\n", msgid);
    return line;
}

// ---- Ring slots ----------------------------------------------------------------

int live_ring_next(int ch) {
    if (!valid_chan(ch) || !links[ch].ring) return -1;
    for (int i = 0; i < ring_size(); i++)
        if (!links[ch].ring[i].msgid[0]) return i;
    return -1;
}

int ring_used(int ch) {
    int n = 0;
    for (int i = 0; links[ch].ring && i < ring_size(); i++)
        if (links[ch].ring[i].msgid[0]) n++;
    return n;
}

int live_ring_add(int ch, const char *msgid, const char *gnum, int nretry, String article,
                  int pooled) {
    int slot = live_ring_next(ch);
    if (slot < 0) return -1;
    FeedMsg &e = links[ch].ring[slot];
    ncpy(e.msgid, msgid, kQueueMidMax);
    ncpy(e.gnum, gnum, kGnumMax);
    e.nretry = nretry;
    e.isdud = 0;
    e.pooled = pooled;
    if (article && str_len(article) < big_maxsz()) {
        e.msg = str_new();
        str_copys(e.msg, str_s(article), str_len(article));
    }
    return slot;
}

void live_freeringmsg(FeedMsg &e) {
    if (e.msg) str_free(e.msg);
    e.msg = nullptr;
}

void ring_free(int ch, int slot) {
    FeedMsg &e = links[ch].ring[slot];
    e.msgid[0] = 0;
    e.isdud = 0;
    e.pooled = 0;
    live_freeringmsg(e);
}

// Splits the slot's entry into group index and number; 0 without a colon.
int live_getring(int ch, int slot, int *g, int *num) {
    const FeedMsg &e = links[ch].ring[slot];
    const char *colon = strchr(e.gnum, ':');
    if (!colon) {
        emsg("%s Live getring colon missing %d %d {%s} \n", linknamec(ch), ch, slot, e.gnum);
        return 0;
    }
    char group[kGnumMax + 1];
    ncpy(group, e.gnum, static_cast<int>(colon - e.gnum));
    *g = group_find(group);
    *num = lead_number(colon + 1);
    return 1;
}

// The slot a streaming reply names (its second word, cut after the ">").
int live_ring_find(int ch, const char *line) {
    char copy[kReplyShown + 1];
    ncpy(copy, line, kReplyShown);
    char *id = get_word(copy, 1);
    if (char *gt = strchr(id, '>')) gt[1] = 0;
    for (int i = 0; i < ring_size(); i++)
        if (links[ch].ring[i].msgid[0] && !strcmp(links[ch].ring[i].msgid, id)) return i;
    for (int i = 0; i < ring_size(); i++) {
        if (links[ch].ring[i].msgid[0] && !strcmpnc(links[ch].ring[i].msgid, id)) {
            imsg("live: remote end returned message id in lower case {%s} \n", id);
            return i;
        }
    }
    imsg("%s Couldn't find ring message %s\n", linknamec(ch), id);
    return -1;
}

// ---- Slot outcomes ------------------------------------------------------------------

// Empties a slot after its outcome; the big buffer goes with its slot.
void slot_done(int ch, int slot) {
    if (!valid_chan(ch)) return;
    Link &l = links[ch];
    if (l.ringbig == slot) {
        if (link_alive(ch, l.feed)) big_free(ch);
        l.ringbig = -1;
    }
    ring_free(ch, slot);
}

void live_ok(int ch, int slot) {
    if (Feed *f = link_feed(ch)) {
        f->nretry = 0;
        f->nok++;
    }
    slot_done(ch, slot);
}

void live_dup(int ch, int slot) {
    if (Feed *f = link_feed(ch)) f->ndup++;
    slot_done(ch, slot);
}

void live_reject(int ch, int slot) {
    if (Feed *f = link_feed(ch)) f->nrejects++;
    slot_done(ch, slot);
}

void live_reque(int ch, int slot) {
    FeedMsg &e = links[ch].ring[slot];
    if (e.isdud) {
        live_reject(ch, slot);
        return;
    }
    if (Feed *f = link_feed(ch)) {
        feed_pool_reque(links[ch].feed, e.msgid, e.gnum, e.nretry);
        f->nreque++;
    }
    slot_done(ch, slot);
}

void requeue_ring(int ch) {
    for (int i = 0; links[ch].ring && i < ring_size(); i++)
        if (links[ch].ring[i].msgid[0]) live_reque(ch, i);
}

// Ends feed f's link k: closes the channel while it is still ours, requeues
// its ring, and leaves the link slot closed.
void drop_link(int f, int k) {
    Feed *feed = feed_get(f);
    int ch = feed->live_chan[k];
    feed->live_chan[k] = -1;
    if (!valid_chan(ch)) return;
    bool ours = link_alive(ch, f);
    if (ours) chan_close(ch);
    dmsg("Live: Lost connection to [%d] {%s}\n", ch, feed->site);
    if (links[ch].feed == f) {
        requeue_ring(ch);
        drop_out(links[ch]);
        links[ch].state = L_OPEN_STATUS;
        links[ch].feed = -1;
    }
}

void close_link(int ch) {
    Feed *feed = link_feed(ch);
    if (!feed) return;
    int k = live_find_fchan(links[ch].feed, ch);
    if (k >= 0) {
        drop_link(links[ch].feed, k);
        return;
    }
    if (link_alive(ch, links[ch].feed)) chan_close(ch);
    requeue_ring(ch);
    drop_out(links[ch]);
    links[ch].state = L_OPEN_STATUS;
    links[ch].feed = -1;
}

void live_trylater(int ch) {
    Feed *feed = link_feed(ch);
    if (!feed) return;
    if (++feed->nretry <= kLiveTryLater) return;
    int delay = lead_number(config_get(C_LIVE_DELAY));
    if (delay <= 0) delay = kLiveDelay;
    wmsg("%s More than %d try-later replies, feed sleeps for %d seconds (live_delay)\n",
         linknamec(ch), kLiveTryLater, delay);
    feed->sleeping = static_cast<int>(lib_gmtime() + delay);
    close_link(ch);
}

// ---- Sending -------------------------------------------------------------------------

// Fills the big buffer with the slot's article (text: the routing's copy,
// else the slot's); false (slot marked dud) when it cannot be read.
bool load_article(int ch, int slot, String text) {
    FeedMsg &e = links[ch].ring[slot];
    big_init(ch);
    if (!text) text = e.msg;
    if (text) return big_add(ch, str_s(text), str_len(text));
    send_missed++;
    int g = -1, num = 0;
    String head = nullptr;
    if (live_getring(ch, slot, &g, &num) && g >= 0) head = item_head_cheat(g, num, e.gnum);
    String copy = head ? str_new() : nullptr;
    if (copy) str_copy(copy, head);  // the body read reuses the item module's buffers
    String body = copy ? item_body_cheat(g, num, e.gnum) : nullptr;
    bool ok = copy && body;
    if (ok) {
        big_add(ch, str_s(copy), str_len(copy));
        big_add(ch, "\r\n", 2);
        big_add(ch, str_s(body), str_len(body));
    } else {
        char group[kGnumMax + 1];
        ncpy(group, e.gnum, kGnumMax);
        if (char *c = strchr(group, ':')) *c = 0;
        emsg("Feed article missing %s:%d\n", group, num);
        e.isdud = 1;
    }
    if (copy) str_free(copy);
    return ok;
}

int chunk_size() { return big_maxsz() > 0 ? big_maxsz() : kChunkDefault; }

// An article held in memory that ends in CR LF goes out with its command
// line and end line as it is: the output queue takes it and drains over the
// passes, so the loop never waits, and it need not pass through the big
// buffer (which spills large articles to a file) to be sent in chunks.
bool send_whole(int ch, const char *line, String text) {
    int len = text ? str_len(text) : 0;
    if (len < 2 || len > max_strbf() / 4 || str_s(text)[len - 2] != '\r' || str_s(text)[len - 1] != '\n')
        return false;
    if (line) link_write_s(ch, line);
    link_write(ch, str_s(text), len);
    link_write(ch, ".\r\n", 3);
    return true;
}

// Starts the transmission of a ring slot's article, after its command line
// (the TAKETHIS line, or none for an IHAVE already answered 335). text: the
// routing's copy of the article when it has one, else null.
void live_start_send(int ch, int slot, const char *line, String text) {
    Link &l = links[ch];
    FeedMsg &e = l.ring[slot];
    l.sent = 0;
    l.hangup = lib_gmtime();
    l.last[0] = l.last[1] = 0;
    send_total++;
    Feed *f = l.feed > 0 ? link_feed(ch) : nullptr;
    String held = text ? text : e.msg;
    if (send_whole(ch, line, held)) {
        if (f) f->chomps += str_len(held) / 100;
        live_freeringmsg(e);
        return;
    }
    if (line) link_write_s(ch, line);
    l.ringbig = slot;
    if (!load_article(ch, slot, text)) {
        link_write_s(ch, ".\r\n");
        return;
    }
    live_freeringmsg(e);
    if (f) f->chomps += big_len(ch) / 100;
    // Read back whole into memory (a backlog article, most often): no chunks.
    String whole = big_len(ch) <= chunk_size() ? big_get(ch) : nullptr;
    if (whole && send_whole(ch, nullptr, whole)) {
        big_free(ch);
        l.ringbig = -1;
        return;
    }
    l.chunking = true;
    if (!nntp_getbusy(ch)) cmd_complete(ch, 0, 0, 0, 0, M_FEED);
    live_send_chunk(ch);
}

// The next chunk of the article in the big buffer; its end line after the
// last one (the chunking then ends).
void send_chunk(int ch) {
    Link &l = links[ch];
    Feed *feed = link_feed(ch);
    l.hangup = lib_gmtime();
    int total = big_len(ch);
    if (l.sent < total) {
        int n = 0;
        const char *piece = big_get_chunk(ch, l.sent, chunk_size(), &n);
        if (!piece || n <= 0) {
            emsg("%s Live link failed to send item [%d] feed [%d] \n", linknamec(ch), ch, l.feed);
            chan_write_s(ch, "\r\n.\r\n");
            if (l.ring) l.ring[l.ringbig >= 0 ? l.ringbig : 0].isdud = 1;
            l.chunking = false;
            return;
        }
        chan_write_slen(ch, piece, n);
        if (n >= 2) {
            l.last[0] = piece[n - 2];
            l.last[1] = piece[n - 1];
        } else {
            l.last[0] = l.last[1];
            l.last[1] = piece[0];
        }
        l.sent += n;
        if (l.sent < total) return;
    }
    if (total == 0 || (l.last[0] == '\r' && l.last[1] == '\n')) {
        chan_write_s(ch, ".\r\n");
    } else {
        imsg("lastbit (%.2s) len %d \n", l.last, total);
        emsg("%s Live link added crlf [%d] feed [%d] \n", linknamec(ch), ch, feed ? l.feed : -1);
        big_save(ch);
        chan_write_s(ch, "\r\n.\r\n");
    }
    l.chunking = false;
}

// The Xref placement of an XREPLIC offer; false when it cannot be made.
bool xreplic_line(int ch, int slot, String article, char *out, int size) {
    const FeedMsg &e = links[ch].ring[slot];
    int g = -1, num = 0;
    if (!live_getring(ch, slot, &g, &num) || g < 0) return false;
    String head = article ? article : item_head_cheat(g, num, e.gnum);
    if (!head) return false;
    const char *xref = get_ahead(head, "Xref:");
    if (!xref || !*xref) {
        snprintf(out, size, "XREPLIC %s:%d\r\n", group_name(g), num);
        return true;
    }
    const char *blank = strchr(xref, ' ');
    if (!blank) {
        emsg("%s fatal feed failure, Xref without places {%.100s}\n", linknamec(ch), xref);
        return false;
    }
    int n = snprintf(out, size, "XREPLIC %s", blank + 1);
    if (n < 0 || n + 3 > size) return false;
    for (char *p = out + 8; *p; p++)
        if (*p == ' ') *p = ',';
    strcat(out, "\r\n");
    return true;
}

void live_send(int ch, const char *msgid, const char *gnum, String article, int nretry,
               int pooled) {
    Link &l = links[ch];
    Feed *feed = link_feed(ch);
    if (!feed) return;
    if (l.hitrate < 0.000001) l.hitrate = 0;
    // Sent at once, the article needs no copy of its own in the ring.
    bool at_once = l.stream && (l.hitrate > 0.9 || feed->live_nocheck);
    int slot = live_ring_add(ch, msgid, gnum, nretry, at_once ? nullptr : article, pooled);
    if (slot < 0) return;
    l.sent = 0;
    if (l.stream) {
        l.state = L_TAKETHIS_STATUS;
        chan_sethitrate(ch, l.hitrate);
        if (at_once) {
            live_start_send(ch, slot, take_line(msgid), article);
        } else {
            write_line(ch, "CHECK", msgid);
        }
    } else if (!feed->isxreplic) {
        write_line(ch, "IHAVE", msgid);
        l.state = L_IHAVE_STATUS;
    } else {
        char line[8000];
        if (xreplic_line(ch, slot, article, line, sizeof line)) {
            link_write_s(ch, line);
            l.state = L_IHAVE_STATUS;
        } else {
            live_reject(ch, slot);
            l.state = L_READY;
        }
    }
}

// A link that may take another article now.
bool link_free(int ch, int outmax) {
    const Link &l = links[ch];
    return (l.state == L_TAKETHIS_STATUS || l.state == L_READY) &&
           nntp_outsz(ch) + out_len(ch) <= outmax && !l.chunking && live_ring_next(ch) >= 0;
}

// ---- Replies ------------------------------------------------------------------------------

void open_status(int ch, const char *line, int len) {
    if (lead_number(line) < 400) {
        link_write_s(ch, "MODE STREAM\r\n");
        links[ch].state = L_MODE_STATUS;
        return;
    }
    emsg("Live (%s) Open failed %.*s\n", linknamec(ch), len, line);
    close_link(ch);
}

void live_mode_status(int ch, const char *line, int len) {
    Link &l = links[ch];
    Feed *feed = link_feed(ch);
    int stream = lead_number(line) == 203 && config_true(C_LIVE_STREAM) && feed && !feed->isxreplic;
    if (l.feed < 1) {
        imsg("No feed for chan %d\n", ch);
    } else {
        feed->isstream = stream;
        l.stream = stream;
    }
    if (len < kReplyShown)
        imsg(stream ? "live: (%s) streaming %.*s\n" : "live: (%s) using basic ihave %.*s\n",
             linknamec(ch), len, line);
    l.state = L_READY;
}

void ihave_status(int ch, const char *line, int len) {
    Link &l = links[ch];
    int code = lead_number(line);
    if (!l.ring[0].msgid[0]) code = -1;  // a reply with nothing outstanding
    switch (code) {
        case 335:
            live_start_send(ch, 0, nullptr, nullptr);
            return;
        case 235:
            l.state = L_READY;
            live_ok(ch, 0);
            live_sendmore(ch);
            return;
        case 435:
            l.state = L_READY;
            live_dup(ch, 0);
            live_sendmore(ch);
            return;
        case 437:
            l.state = L_READY;
            live_reject(ch, 0);
            return;
        case 436:
        case 431:
            live_reque(ch, 0);
            l.state = L_READY;
            live_trylater(ch);
            return;
        default:
            if (len < kReplyShown)
                emsg("%s Unknown status returned %.*s, assuming the message was rejected\n",
                     linknamec(ch), len, line);
            if (l.ring[0].msgid[0]) live_reject(ch, 0);
            emsg("Closing channel to resync link %d\n", ch);
            close_link(ch);
    }
}

void takethis_status(int ch, const char *line, int len) {
    Link &l = links[ch];
    int code = lead_number(line);
    int slot = live_ring_find(ch, line);
    if (slot < 0) {
        if (code == 431 || code == 436) {
            if (Feed *f = link_feed(ch)) f->nretry = 100;
            live_trylater(ch);
            return;
        }
        emsg("%s Got status for unknown message, closing channel %.*s\n", linknamec(ch),
             len < kReplyShown ? len : kReplyShown, line);
        chan_savelog(ch);
        close_link(ch);
        return;
    }
    switch (code) {
        case 238:
            l.hitrate = l.hitrate * 0.99 + 0.01;
            live_start_send(ch, slot, take_line(l.ring[slot].msgid), nullptr);
            return;
        case 239:
            l.hitrate = l.hitrate * 0.99 + 0.01;
            live_ok(ch, slot);
            live_sendmore(ch);
            return;
        case 438:
            l.hitrate *= 0.99;
            live_dup(ch, slot);
            live_sendmore(ch);
            return;
        case 439:
            l.hitrate *= 0.99;
            live_reject(ch, slot);
            return;
        case 431:
        case 436:
            live_reque(ch, slot);
            live_trylater(ch);
            return;
        default:
            emsg("%s Takethis status unknown %.*s\n", linknamec(ch),
                 len < kReplyShown ? len : kReplyShown, line);
            emsg("Closing connection to resync\n");
            chan_savelog(ch);
            close_link(ch);
    }
}

// ---- Links and the idle pass ---------------------------------------------------------------

void open_link(int f, int k) {
    Feed *feed = feed_get(f);
    int ch = chan_open_bind(feed_to(f), feed->bind);
    if (!valid_chan(ch)) return;
    // A channel that still holds a ring of a link this module has not seen
    // end gives its articles back to their own feed first.
    if (links[ch].ring && ring_used(ch) > 0 && links[ch].feed != f) {
        int was = links[ch].feed;
        if (feed_get(was)) {
            int wk = live_find_fchan(was, ch);
            if (wk >= 0) feed_get(was)->live_chan[wk] = -1;
        }
        requeue_ring(ch);
    }
    chan_setstate(ch, C_LIVE);
    Link &l = links[ch];
    l.hitrate = kHitStart;
    l.hangup = lib_gmtime();
    l.stream = 0;
    l.ringbig = -1;
    drop_out(l);
    feed->nrecent = 100;
    if (feed->islog) chan_setlog(ch, 1);
    l.state = L_OPEN_STATUS;
    l.feed = f;
    alloc_ring(ch);
    requeue_ring(ch);  // leftovers of an earlier link of this feed on the channel
    feed->live_chan[k] = ch;
}

int live_timeout() {
    int t = lead_number(config_get(C_LIVE_TIMEOUT));
    return t > 0 ? t : kLiveTimeout;
}

void long_pass(time_t now) {
    int n = feed_nfeeds();
    for (int f = 0; f < n; f++) {
        Feed *feed = feed_get(f);
        if (!feed->live) continue;
        feed_pool_fill(f);
        feed->nretry = 0;
    }
    for (int f = 0; f < n; f++) {
        Feed *feed = feed_get(f);
        if (!feed->live) continue;
        if (feed->live_nchan < 1) feed->live_nchan = 2;
        if (feed->sleeping > now) {
            imsg("Feed %s sleeping for %d more seconds\n", feed->site,
                 static_cast<int>(feed->sleeping - now));
            continue;
        }
        for (int k = 0; k < feed->live_nchan && k < kMaxLiveChan; k++) {
            if (feed->nrecent < 100) feed->nrecent += 30;
            int ch = feed->live_chan[k];
            if (ch == -1) {
                open_link(f, k);
                continue;
            }
            const Link &l = links[ch];
            bool waiting = l.state == L_IHAVE_STATUS || l.state == L_TAKETHIS_STATUS;
            if (link_alive(ch, f) && waiting && now - l.hangup > live_timeout()) {
                emsg("%s Live no response for %d seconds, closing %d\n", linknamec(ch),
                     static_cast<int>(now - l.hangup), ch);
                drop_link(f, k);
            }
        }
    }
}

// Offers backlog articles on a link while it has room for them, keeping a
// quarter of its ring for new articles; at most most of them. The count.
int fill_backlog(int ch, int most) {
    int reserve = ring_size() / 4, n = 0;
    while (n < most && link_free(ch, kLiveBacklogOut) && ring_size() - ring_used(ch) > reserve) {
        if (!live_send_spooled(ch)) break;
        n++;
    }
    return n;
}

// Once a second: every link of the feed takes backlog while it has room
// (one article a link with LIVE_SPOOL_SLOW); answers pull more in between.
void send_backlog(int f) {
    Feed *feed = feed_get(f);
    int most = config_true(C_LIVE_SPOOL_SLOW) ? 1 : ring_size();
    for (int k = 0; k < feed->live_nchan && k < kMaxLiveChan; k++) {
        int ch = feed->live_chan[k];
        if (ch == -1 || !link_alive(ch, f)) continue;
        fill_backlog(ch, most);
    }
}

// The store marks move on to what the rings, the sender threads and the
// UUCP buffers still hold of new articles.
void move_marks() {
    lmark_begin();
    for (int ch = 0; ch < kMaxChan; ch++) {
        const Link &l = links[ch];
        const Feed *feed = l.ring ? feed_get(l.feed) : nullptr;
        if (!feed || !feed->site) continue;
        for (int i = 0; i < ring_size(); i++)
            if (l.ring[i].msgid[0] && !l.ring[i].pooled) lmark_hold(feed->site, l.ring[i].gnum);
    }
    tout_hold_marks();
    uucp_hold_marks();
    lmark_end();
}

void live_idlex() {
    time_t now = lib_gmtime();
    if (now == last_sec) return;
    last_sec = now;
    move_marks();
    if (now - last_long > kLongPass) {
        last_long = now;
        long_pass(now);
    }
    int n = feed_nfeeds();
    for (int f = 0; f < n; f++) {
        Feed *feed = feed_get(f);
        if (!feed->live) continue;
        for (int k = 0; k < feed->live_nchan && k < kMaxLiveChan; k++)
            if (feed->live_chan[k] != -1 && !link_alive(feed->live_chan[k], f)) drop_link(f, k);
        send_backlog(f);
    }
}

}  // namespace

// ---- Entries of the other modules ---------------------------------------------------

void live_feed(int f, const char *msgid, const char *groupnum, String article) {
    Feed *feed = feed_get(f);
    if (!feed || !feed->live) return;
    if (!feed->xdelay) {
        for (int k = 0; k < feed->live_nchan && k < kMaxLiveChan; k++) {
            int ch = feed->live_chan[k];
            if (ch == -1) continue;
            if (!link_alive(ch, f)) {
                drop_link(f, k);
                continue;
            }
            if (!link_free(ch, max_strbf())) continue;
            // In a ring only, the article would die with the process: the
            // store marks must cover it first, or it waits in the queue file.
            if (!lmark_cover(f, groupnum)) break;
            live_send(ch, msgid, groupnum, article, 0, 0);
            feed->nrecent = feed->nrecent + 10 > 100 ? 100 : feed->nrecent + 10;
            return;
        }
    }
    feed->nlost++;
    if (feed->xdelay)
        feed->nrecent = 100;
    else
        feed->nrecent = feed->nrecent > 50 ? feed->nrecent - 50 : 0;
    if (feed->live_only) return;
    feed_send(f, msgid, groupnum, 0);
    feed_pool_wake(f);
}

void live_idle() {
    stat_start(X_LIVEIDLE);
    live_idlex();
    stat_end(X_LIVEIDLE);
}

void live_read(int ch, const char *line, int len) {
    if (!valid_chan(ch) || len < 0) return;
    alloc_ring(ch);
    switch (links[ch].state) {
        case L_OPEN_STATUS:
            open_status(ch, line, len);
            break;
        case L_MODE_STATUS:
            live_mode_status(ch, line, len);
            break;
        case L_IHAVE_STATUS:
            ihave_status(ch, line, len);
            break;
        case L_TAKETHIS_STATUS:
            takethis_status(ch, line, len);
            break;
        default:
            break;
    }
}

void live_send_chunk(int ch) {
    if (!valid_chan(ch)) return;
    Link &l = links[ch];
    flush_out(ch);
    if (l.chunking) send_chunk(ch);
    if (!l.chunking) nntp_setbusy(ch, 0);
}

void live_close(int ch) { close_link(ch); }

void live_open_soon() { last_long = 0; }

void live_sendmore(int ch) {
    Feed *feed = link_feed(ch);
    if (!feed || config_true(C_LIVE_SPOOL_SLOW)) return;
    fill_backlog(ch, ring_size());
}

int live_send_spooled(int ch) {
    Feed *feed = link_feed(ch);
    if (!feed) return 0;
    int f = links[ch].feed;
    if (feed_pool_next(f) < 0) return 0;
    char msgid[kQueueMidMax + 1], gnum[kGnumMax + 1];
    int nretry = 0;
    feed_pool_get(f, msgid, gnum, &nretry);
    if (!msgid[0]) return 0;
    feed->nspool++;
    live_send(ch, msgid, gnum, nullptr, nretry, 1);
    return 1;
}

const char *feed_to(int f) {
    const Feed *feed = feed_get(f);
    if (!feed) return "";
    if (feed->to && *feed->to) return feed->to;
    return feed->site ? feed->site : "";
}

const char *feed_toname(const char *site) {
    int f = feed_find(site);
    return f < 0 ? site : feed_to(f);
}

const char *linknamec(int ch) {
    static char buf[300];
    if (!valid_chan(ch)) return "bad channel number";
    int f = links[ch].feed;
    if (f < 0 || f >= kMaxFeeds) return "bad channel feed number";
    const Feed *feed = feed_get(f);
    if (!feed || !feed->site) return "site name is null";
    snprintf(buf, sizeof buf, "c=%d %.200s", ch, feed->site);
    return buf;
}

int live_find_fchan(int f, int ch) {
    const Feed *feed = feed_get(f);
    for (int k = 0; feed && k < kMaxLiveChan; k++)
        if (feed->live_chan[k] == ch) return k;
    dmsg("live: channel %d is no link of feed %d\n", ch, f);
    return -1;
}

int live_pooled_out(int f) {
    int n = 0;
    for (const Link &l : links) {
        if (!l.ring || l.feed != f) continue;
        for (int i = 0; i < ring_size(); i++) n += l.ring[i].msgid[0] && l.ring[i].pooled;
    }
    return n;
}

int live_send_total() { return send_total; }
int live_send_missed() { return send_missed; }
int live_chan_state(int ch) { return valid_chan(ch) ? links[ch].state : L_CLOSED; }
double live_chan_hitrate(int ch) { return valid_chan(ch) ? links[ch].hitrate : 0; }

void live_reset() {
    for (Link &l : links) {
        if (l.ring) {
            for (int i = 0; i < nring; i++) live_freeringmsg(l.ring[i]);
            FREE2(l.ring, M_SUCK);
        }
        str_free(l.out);
        l = Link{};
    }
    nring = 0;
    send_total = send_missed = 0;
    last_sec = last_long = 0;
}

void feed_chan_hooks(ChanHooks &h) {
    h.read[C_LIVE] = [](int ch, const char *l, int n) {
        live_read(ch, l, n);
        return 0;
    };
    h.steps[M_FEED] = {live_send_chunk, -1, nullptr};
}
