// nntpout.cpp: vfeed's NNTP dialogue on a link.
// Owns nothing beyond the links' own fields (feeds.h) and the flag that
// the out-of-order report was made in this run.
//
// Before touching this file:
// - Offers go into the link's outbf (at most 999 bytes) and out in one
//   write; an entry that does not fit stays in L_CHECK for a later pass.
//   While an article goes out, the offers waiting, its TAKETHIS line, its
//   text and its end line leave in one gathered write; what the socket did
//   not take is resumed from sendtake, sendat and rest.
// - The article text is written from the link's own copy (last_data), made
//   on the first read, because the shared buffer of que.cpp may meanwhile
//   hold another article.
// - A write that fails closes the link through link_close, so the entries
//   it held go back to the queue file instead of waiting on a dead link.
// - In IHAVE mode an article that turns out unreadable after the peer said
//   "send it" is ended with an empty transfer; the peer's answer to that
//   transfer is awaited (ihave_dud) before the next offer, so that it is
//   not taken for the answer to the next article.

#include "vfeed/nntpout.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vfeed/chan.h"
#include "vfeed/feeds.h"
#include "vfeed/lib.h"
#include "vfeed/msg.h"
#include "vfeed/que.h"
#include "vfeed/tcplib.h"
#include "vfeed/vfeed.h"

namespace vfeed {

namespace {

constexpr int kReadMax = 900;   // bytes held in a link's in buffer at most
constexpr int kLongLine = 300;  // a peer sending more without CR LF is cut off
constexpr int kOutbfMax = 999;  // bytes of offers queued in outbf
constexpr int kAnswerCut = 60;  // characters of an answer kept as the site's reason
constexpr int kTrimCut = 100;
constexpr int kUptoEvery = 300;      // the restart point is written at nok % 300 == 2
constexpr int kRetryBadAnswer = 60;  // seconds before a link is reopened after a bad answer
constexpr int kRetryLater = 300;     // ... after too many "try later" answers
constexpr int kLaterMax = 100;
constexpr int kCopySlack = 1000;  // room the link's copy keeps beyond a text
constexpr int kCopyEnd = 100;
constexpr int kLineMax = 600;

bool fault_reported;

int code_of(const char *line) {
    int code = 0;
    std::from_chars(line, line + strlen(line), code);
    return code;
}

void set_reason(FSITE *s, const char *text, int cut) {
    int n = cut < REASON_MAX - 1 ? cut : REASON_MAX - 1;
    ncpy(s->reason, text, n);
}

void write_failed(Flink *l) { link_close(l, "Channel closed while writing data"); }

// Drops the first n bytes written from outbf (at most what it holds); the count dropped.
int take_out(Flink *l, int n) {
    if (n > l->outlen) n = l->outlen;
    if (n <= 0) return 0;
    memmove(l->outbf, l->outbf + n, (size_t)(l->outlen - n));
    l->outlen -= n;
    return n;
}

void write_outbf(FCHAN *chan, Flink *l) {
    int n = chan_write(chan, l->outbf, l->outlen);
    dmsg("feeds_write_outbf %d/%d bytes\n", n, l->outlen);
    if (n < 0) {
        imsg("Channel closed while writing data\n");
        write_failed(l);
        return;
    }
    take_out(l, n);
}

// The current entry cannot be sent (unreadable, or holding a NUL byte).
void drop_current(FCHAN *chan, Flink *l) {
    FSITE *s = l->feed;
    QUE *q = l->cur;
    l->cur = nullptr;
    if (QUE *r = link_que_remove(l, q->mid)) que_free(r);
    l->sendtake = 0;
    s->ndel++;
    l->ihave = 0;
    if (l->stream) {
        feeds_write_next(chan, l);
        return;
    }
    if (chan_write(chan, "\r\n.\r\n", 5) < 0) {
        write_failed(l);
        return;
    }
    l->ihave = 1;
    l->ihave_dud = 1;
    link_sendmore(l);
}

// The position of the first NUL byte in the chunk, -1 for none.
int find_nul(const char *text, int len) {
    const void *p = memchr(text, 0, (size_t)len);
    return p ? (int)(static_cast<const char *>(p) - text) : -1;
}

void report_nul(Flink *l, int at, int got, int total) {
    QUE *q = l->cur;
    char report[kLineMax];
    snprintf(report, sizeof report,
             "%s Null at %d, sendat=%d, got=%d total=%d, %s, bkt=%d offset=%d", lib_showtime(), at,
             l->sendat, got, total, q->mid, q->bkt, q->offset);
    vfeed_count_null(report);
    emsg("%s\n", report);
}

// Writes the rest of a partly written end line; true once nothing is left.
bool write_rest(FCHAN *chan, Flink *l) {
    int len = (int)strlen(l->rest);
    if (!len) return true;
    int n = chan_write(chan, l->rest, len);
    if (n < 0) {
        imsg("Chan_write failed\n");
        write_failed(l);
        return false;
    }
    memmove(l->rest, l->rest + n, (size_t)(len - n) + 1);
    return n == len;
}

// One round of a write event; true when the next article follows at once.
bool write_round(FCHAN *chan, Flink *l, int *total) {
    FSITE *s = l->feed;
    if (!write_rest(chan, l)) return false;
    l->lastdata = vfeed_tick();
    if (!feeds_write_next(chan, l)) {
        dmsg("Nothing to write to this channel just now\n");
        return false;
    }
    if (!l->cur) {
        write_outbf(chan, l);
        // With the offers out and nothing else waiting, stop asking to
        // write: the next wait would come back at once with nothing to do.
        if (l->outlen == 0 && chan_isopen(chan)) feeds_write_next(chan, l);
        return l->cur != nullptr;
    }
    if (!chan_isopen(chan)) return false;
    int got = 0, tot = 0;
    const char *text = que_get_link(l, l->cur, l->sendat, &got, &tot);
    if (!text) {
        drop_current(chan, l);
        return false;
    }
    if (int at = find_nul(text, got); at >= 0) {
        report_nul(l, at, got, tot);
        drop_current(chan, l);
        return false;
    }
    if (vfeed_nnull() > 0) imsg("Nulls found %lld %s\n", vfeed_nnull(), vfeed_null_report());
    dmsg("Sending %s %d bytes %d\n", l->cur->mid, got, l->sendtake);
    // One write: the offers waiting, the rest of the TAKETHIS line, the rest
    // of the text and its end line; each small piece on its own would be a
    // packet and a wake-up of the peer.
    char take[kLineMax];
    int take_len = 0;
    bool taking = l->stream && l->sendtake != -1;
    if (taking) {
        que_show(l);
        take_len = snprintf(take, sizeof take, "TAKETHIS %s\r\n", l->cur->mid);
    }
    const ChanPiece pieces[] = {{l->outbf, l->outlen},
                                {taking ? take + l->sendtake : take, taking ? take_len - l->sendtake : 0},
                                {text, got},
                                {".\r\n", 3}};
    int n = chan_writev(chan, pieces, 4);
    dmsg("wrote: %d/%d total=%d \n", n, got, tot);
    *total += got;
    if (n < 0) {
        if (taking) {
            imsg("takethis write failed %s\n", tcperror());
            link_close(l, tcperror());
        } else {
            imsg("Channel closed while writing data\n");
            write_failed(l);
        }
        return false;
    }
    n -= take_out(l, n);
    if (taking) {
        int t = n < take_len - l->sendtake ? n : take_len - l->sendtake;
        l->sendtake += t;
        n -= t;
        if (l->sendtake < take_len) return false;
        l->sendtake = -1;
    }
    int t = n < got ? n : got;
    l->sendat += t;
    s->nbytes += t;
    n -= t;
    if (l->sendat < tot) return false;
    ncpy(l->rest, &".\r\n"[n], 3);
    l->cur = nullptr;
    l->sendtake = 0;
    feeds_write_next(chan, l);
    if (l->cur && *total < feeds_trysend()) {
        imsg("And next one %d/%d sent now\n", *total, feeds_trysend());
        return true;
    }
    return false;
}

// The answer to an empty IHAVE transfer: it ends the dud, nothing else.
bool dud_answer(Flink *l, int code) {
    if (!l->ihave_dud || (code != 235 && code != 436 && code != 437)) return false;
    dmsg("Answer %d to an empty transfer\n", code);
    l->ihave_dud = 0;
    l->ihave = 0;
    link_sendmore(l);
    return true;
}

void close_for_retry(Flink *l, const char *reason, int seconds) {
    FSITE *s = l->feed;
    link_close(l, reason);
    s->time_retry = time(nullptr) + seconds;
}

// The common part of the answer actions that free an entry.
void answered(Flink *l, QUE *q, long long *counter) {
    (*counter)++;
    xpending_release(q, l);
    link_sendmore(l);
}

struct FaultList {
    Flink *l;
    QUE *last;
};

// The link's entries up to the answered one, each with its article text.
void write_fault(FILE *f, void *arg) {
    const FaultList *fl = static_cast<const FaultList *>(arg);
    for (QUE *e = fl->l->que; e; e = e->next) {
        fprintf(f, "Entry in Queue %s\r\n", e->mid);
        log_fault_one(f, e, fl->l->feed);
        fprintf(f, "}End of entry\r\n\r\n");
        if (e == fl->last) break;
    }
}

void temporary_problem(Flink *l, const char *, const char *line) {
    imsg("Temporary problem, will try later (%s), closing link\n", line);
    link_later(l, nullptr);
    close_for_retry(l, line, kRetryBadAnswer);
}

// What each answer on a sending link does; any other code closes the link.
struct Answer {
    int code;
    void (*act)(Flink *l, const char *mid, const char *line);
};
const Answer kAnswers[] = {
    {235, [](Flink *l, const char *, const char *) { link_ihave_ok(l); }},
    {238, [](Flink *l, const char *mid, const char *) { link_takethis(l, mid); }},
    {239, [](Flink *l, const char *mid, const char *) { link_ok(l, mid); }},
    {335, [](Flink *l, const char *, const char *) { link_ihave_send(l); }},
    {431, [](Flink *l, const char *mid, const char *) { link_later(l, mid); }},
    {435, [](Flink *l, const char *, const char *) { link_ihave_dup(l); }},
    {436, temporary_problem},
    {437, [](Flink *l, const char *, const char *) { link_ihave_rej(l); }},
    {438, [](Flink *l, const char *mid, const char *) { link_dup(l, mid); }},
    {439, [](Flink *l, const char *mid, const char *) { link_rej(l, mid); }},
};

}  // namespace

// ---- Channel callbacks -------------------------------------------------------------

void feeds_read(FCHAN *chan, void *link) {
    Flink *l = static_cast<Flink *>(link);
    FSITE *s = l->feed;
    feeds_context(s, l->id);
    int room = kReadMax - l->inlen;
    int n = room > 0 ? chan_read(chan, l->in + l->inlen, room) : 0;
    if (n > 0) {
        l->lastdata = vfeed_tick();
        l->inlen += n;
        while (l->inlen > 0) {
            char *crlf = static_cast<char *>(memmem(l->in, (size_t)l->inlen, "\r\n", 2));
            if (!crlf) {
                if (l->inlen > kLongLine) {
                    imsg("Thats odd, connection sent 300 char with no end of line\n");
                    link_close(l, "Long line");
                }
                break;
            }
            *crlf = 0;
            int used = (int)(crlf - l->in) + 2;
            feeds_read_line(chan, s, l, l->in);
            if (!chan_isopen(chan)) break;
            memmove(l->in, l->in + used, (size_t)(l->inlen - used));
            l->inlen -= used;
        }
    } else if (!chan_isopen(chan)) {
        char reason[kLineMax];
        snprintf(reason, sizeof reason, "Channel closed %s", tcperror());
        imsg("Channel closed %s\n", tcperror());
        link_close(l, reason);
    }
    feeds_context(nullptr, 0);
    // What the answers made ready goes out now, not a wait later: in IHAVE
    // mode that is every offer and every article.
    if (n > 0 && chan_isopen(chan) && chan->sending) feeds_write(chan, l);
}

void feeds_write(FCHAN *chan, void *link) {
    Flink *l = static_cast<Flink *>(link);
    if (l->state != F_SENDING) return;
    feeds_context(l->feed, l->id);
    int total = 0;
    while (write_round(chan, l, &total)) {
    }
    link_ifempty(l);
    feeds_context(nullptr, 0);
}

// ---- Lines and answers -----------------------------------------------------------------

void feeds_read_line(FCHAN *chan, FSITE *s, Flink *l, char *line) {
    int code = code_of(line);
    dmsg("Read %s\n", trimit(line));
    if (l->state == F_OPEN) {
        if (code < 200 || code > 299) {
            imsg("Open to %s failed %s\n", s->to, line);
            link_close(l, line);
            return;
        }
        if (chan_write_s(chan, "MODE STREAM\r\n") < 0) {
            write_failed(l);
            return;
        }
        set_reason(s, "Got Welcome", REASON_MAX);
        l->state = F_MODE;
        return;
    }
    if (l->state != F_MODE) {
        feeds_read_sending(chan, s, l, line);
        return;
    }
    if (code == 203) l->stream = 1;
    if (code == 500) l->stream = 0;
    imsg(l->stream ? "Streaming mode set\n" : "IHAVE mode set\n");
    if (s->trycompress)
        imsg("Sorry, this build/platform of vfeed does not include support for compressed feeds\n");
    l->state = F_SENDING;
    set_reason(
        s, l->stream ? "Got Stream Response - streaming ok" : "Got Stream Response - cannot stream",
        REASON_MAX);
    link_send(l);
    feeds_write_next(chan, l);
}

void feeds_read_sending(FCHAN *, FSITE *s, Flink *l, const char *line) {
    set_reason(s, line, kAnswerCut);
    std::string mid = get_word(line, 1);
    int code = code_of(line);
    if (dud_answer(l, code)) return;
    for (const Answer &a : kAnswers) {
        if (a.code != code) continue;
        a.act(l, mid.c_str(), line);
        return;
    }
    imsg("Bad Status (%s), closing link\n", line);
    close_for_retry(l, line, kRetryBadAnswer);
}

void link_ok(Flink *l, const char *mid) {
    QUE *q = link_que_remove(l, mid);
    if (!q) return;
    FSITE *s = l->feed;
    l->nretry = 0;
    s->nok++;
    if (s->nok % kUptoEvery == 2) feed_write_upto(s, q->mid);
    set_reason(s, "Sent Message Ok", REASON_MAX);
    s->nlater = 0;
    xpending_release(q, l);
    link_sendmore(l);
}

void link_rej(Flink *l, const char *mid) {
    if (QUE *q = link_que_remove(l, mid)) answered(l, q, &l->feed->nrej);
}

void link_dup(Flink *l, const char *mid) {
    if (QUE *q = link_que_remove(l, mid)) answered(l, q, &l->feed->ndup);
}

void link_later(Flink *l, const char *mid) {
    QUE *q = link_que_remove(l, mid);
    if (!q) return;
    FSITE *s = l->feed;
    s->nlater++;
    l->nretry++;
    feed_reque(q, s);
    xpending_release(q, l);
    link_sendmore(l);
    if (l->nretry <= kLaterMax) return;
    imsg("Trying that link later as 100 try later errors occured\n");
    close_for_retry(l, "Told to try laster", kRetryLater);
    l->nretry = 0;
}

void link_takethis(Flink *l, const char *mid) {
    QUE *q = link_que_find(l, mid);
    if (!q) return;
    q->state = L_SEND;
    chan_setsending(l->chan, 1);
}

void link_ihave_ok(Flink *l) {
    if (QUE *q = link_que_remove(l, nullptr)) {
        l->ihave = 0;
        answered(l, q, &l->feed->nok);
    }
}

void link_ihave_rej(Flink *l) {
    if (QUE *q = link_que_remove(l, nullptr)) {
        l->ihave = 0;
        answered(l, q, &l->feed->nrej);
    }
}

void link_ihave_dup(Flink *l) {
    if (QUE *q = link_que_remove(l, nullptr)) {
        l->ihave = 0;
        answered(l, q, &l->feed->ndup);
    }
}

void link_ihave_send(Flink *l) {
    QUE *q = link_que_find_state(l, L_CHECKED);
    if (!q) return;
    q->state = L_SEND;
    chan_setsending(l->chan, 1);
}

// ---- Offers and flow ---------------------------------------------------------------------

void link_send_check(Flink *l, QUE *q) {
    if (q->state != L_CHECK || l->state != F_SENDING || l->ihave) return;
    l->lastdata = vfeed_tick();
    char line[kLineMax];
    int n;
    if (l->stream) {
        n = snprintf(line, sizeof line, "CHECK %s\r\n", q->mid);
    } else {
        dmsg("send ihave %s\n", q->mid);
        n = snprintf(line, sizeof line, "IHAVE %s\r\n", q->mid);
    }
    if (l->outlen + n + 10 <= kOutbfMax) {
        memcpy(l->outbf + l->outlen, line, (size_t)n);
        l->outlen += n;
        q->state = L_CHECKED;
        if (!l->stream) l->ihave = 1;
    }
    chan_setsending(l->chan, 1);
}

int link_send_checks(FCHAN *, Flink *l) {
    for (QUE *q = l->que; q; q = q->next)
        if (q->state == L_CHECK) link_send_check(l, q);
    return l->outlen > 0 ? 1 : 0;
}

void link_send(Flink *l) { link_que_fill(l); }

void link_sendmore(Flink *l) {
    dmsg("link_sendmore, %d currently ready to send\n", l->nque);
    if (!l->stream) link_send_checks(l->chan, l);
    int mq = feeds_maxque();
    if (l->nque < mq && l->nque <= mq / 2) link_que_fill(l);
}

void link_ifempty(Flink *l) {
    if (l->nque == 0) link_sendmore(l);
}

int feeds_write_next(FCHAN *chan, Flink *l) {
    if (!l->cur) {
        link_que_fill(l);
        for (QUE *q = l->que; q; q = q->next) {
            if (q->state == L_SEND) {
                l->cur = q;
                l->sendtake = 0;
                l->sendat = 0;
                q->state = L_SENDING;
                dmsg("state=sending %s\n", q->mid);
                break;
            }
            if (link_send_checks(chan, l)) break;
        }
        if (!l->cur && l->outlen == 0 && !l->rest[0]) {
            chan_setsending(chan, 0);
            return 0;
        }
    }
    chan_setsending(chan, 1);
    return 1;
}

const char *que_get_link(Flink *l, QUE *q, int from, int *got, int *total) {
    int L = q->len - 29;
    if (l->last_data && l->last_text == L && strcmp(l->last_mid, q->mid) == 0) {
        if (from > L) from = L;
        *got = L - from;
        *total = L;
        dmsg("link: found  (%s) len %d from %d tot %d\n", q->mid, L, from, L);
        return l->last_data + from;
    }
    l->last_mid[0] = 0;
    l->last_text = -1;
    if (!l->last_data) {
        l->last_len = que_bufsize();
        l->last_data = static_cast<char *>(malloc((size_t)l->last_len));
        if (!l->last_data) return nullptr;
    }
    if ((long long)L + kCopySlack > l->last_len) {
        emsg("GETFAIL Item is too large to send %d>%d, increase item_max in vopal.conf\n",
             L + kCopySlack, l->last_len);
        return nullptr;
    }
    int n = 0, t = 0;
    const char *text = que_get(q, 0, &n, &t);
    if (!text) return nullptr;
    ncpy(l->last_mid, q->mid, LINK_BUF - 1);
    if ((long long)n + kCopyEnd > l->last_len) {
        emsg("GETFAIL Item2 is too large to send %d>%d, increase item_max in vopal.conf\n",
             L + kCopySlack, l->last_len);
        l->last_mid[0] = 0;
        return nullptr;
    }
    memcpy(l->last_data, text, (size_t)n + 1);
    l->last_text = n;
    dmsg("link: saving (%s) len %d\n", q->mid, n);
    if (from > n) from = n;
    *got = n - from;
    *total = n;
    return l->last_data + from;
}

// ---- The out-of-order report ----------------------------------------------------------------

void log_fault(Flink *l, QUE *q, const char *) {
    if (fault_reported) return;
    fault_reported = true;
    que_show(l);
    FaultList fl{l, q};
    std::string ord = file_work("vfeed.ord");
    if (!lib_rewrite(ord.c_str(), write_fault, &fl)) return;
    FSITE *s = l->feed;
    if (s->flog) {
        fclose(s->flog);
        s->flog = nullptr;
    }
    std::string copylog = file_work("vfeed.copylog");
    std::string from = file_feedlog(s->site);
    unlink(copylog.c_str());
    imsg("Response in wrong order, trying to copy log file %s to %s\n", from.c_str(),
         copylog.c_str());
    if (rename(from.c_str(), copylog.c_str()) != 0) imsg("Rename failed %s\n", strerror(errno));
}

void nntpout_reset() { fault_reported = false; }

void log_fault_one(FILE *f, QUE *q, FSITE *) {
    int got = 0, total = 0;
    const char *text = que_get(q, 0, &got, &total);
    if (text) fwrite(text, 1, (size_t)got, f);
}

const char *trimit(const char *text) {
    static char buf[kTrimCut + 1];
    return ncpy(buf, text, kTrimCut);
}

}  // namespace vfeed
