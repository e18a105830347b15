// thout.cpp: sender threads, their queues and the shared article copies.
// Owns M_OUT's users here, the routing's reference to the article being
// routed (pot), the last copy made, the channels threads gave up and the
// articles they give back, the debug switch and thout.log.
//
// Before touching this file:
// - Under M_OUT: every THOUT's queue (next), every Zitem's nref, pot,
//   last_copy, closelist, backlist and the log file. It is never held across
//   a socket read or write.
// - A thread never closes its channel through the connection layer (that
//   layer is the main thread's): it makes the socket unusable in one step,
//   dup2 of /dev/null over its descriptor, so the descriptor number stays
//   the channel's and the main loop sees nothing to do on it; it then puts
//   the channel on closelist and sets chan to -1 as its last step. The main
//   thread (tout_idle) releases and closes listed channels, and opens a new
//   connection only while chan is -1.
// - Nothing answered is lost and nothing unanswered is dropped: an article
//   sent but not answered when the connection is lost, one answered 4xx
//   but 439, one in hand when a write fails and those still queued when the
//   connection is lost or the thread ends go on backlist, and the main
//   thread writes them to the feed's queue file (found by site name, as
//   feed numbers change at a reload).
// - What a thread holds lives in memory only, so a kill would lose it: an
//   article enters a queue only once the store marks cover it (lmark.h),
//   and once a second tout_hold_marks names every article still held (the
//   queues, the articles in hand, sent, and on backlist) so the marks move
//   on no further. Articles move between those places only under M_OUT,
//   and every thread, also one detached at a reload and not yet ended, is
//   on the list threads.
// - Threads read the clock with time(), not the server's cached clock, and
//   use no String: Strings belong to the main thread.

#include "server/feed/thout.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/maxchan.h"
#include "lib/memdebug.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "lib/thread.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/feed/feed.h"
#include "server/feed/fqueue.h"
#include "server/feed/live.h"
#include "server/feed/lmark.h"
#include "server/intake/pipe.h"

namespace {

constexpr int kClosedWaitMs = 10000;  // a thread without connection looks again after this
constexpr int kIdleMs = 10;           // an idle thread's poll of its queue
constexpr int kStepMs = 100;          // waits are cut into steps to notice finish
constexpr int kReadWaitMs = 180000;   // a greeting or answer not seen in this time ends the link
constexpr int kWriteWaitMs = 180000;  // a peer that takes nothing for this long ends the link
constexpr int kInHeld = 500;          // reply bytes held while looking for a line end
constexpr int kReasonMax = 99;
constexpr int kMidShown = 200;
constexpr int kExitWaitMs = 5000;     // threads end within a wait step (kStepMs); this is ample

struct Back {
    std::string site, mid, gnum;
};

Zitem *pot;                  // routing's reference to the article being routed
Zitem *last_copy;            // the last copy made
std::vector<int> closelist;  // channels threads gave up
std::vector<Back> backlist;  // articles to write back to queue files
std::vector<Thout *> threads; // every THOUT not yet freed
int debug_on;
std::atomic<int> alive{0};  // threads started and not yet ended (tout_reset waits for them)
FILE *logf;
std::string log_path;
int devnull = -1;

// The leading number of a reply line or text, 0 when there is none.
int lead_number(const char *text) {
    int v = 0;
    while (*text == ' ') text++;
    std::from_chars(text, text + strlen(text), v);
    return v;
}

struct Held {
    Held() { tout_mutex_wait(); }
    ~Held() { tout_mutex_release(); }
    Held(const Held &) = delete;
};

// reason becomes the pieces joined, cut to kReasonMax characters.
void set_reason(Thout *th, std::initializer_list<const char *> pieces) {
    std::string r;
    for (const char *p : pieces) r += p;
    ncpy(th->reason, r.c_str(), kReasonMax);
}

// Under M_OUT: the article goes to backlist and the reference is dropped.
void give_back(Thout *th, Zitem **z) {
    if (!*z) return;
    backlist.push_back(Back{th->site, (*z)->mid, (*z)->gnum});
    tout_release(z);
}

// Under M_OUT: th leaves the list and is freed.
void free_thout(Thout *th) {
    for (size_t i = 0; i < threads.size(); i++)
        if (threads[i] == th) threads.erase(threads.begin() + static_cast<long>(i));
    if (th->outbf) FREE2(th->outbf, M_SUCK);
    th->~Thout();
    FREE2(th, M_SUCK);
}

void free_zitem(Zitem *z) {
    if (last_copy == z) last_copy = nullptr;
    if (z->body) FREE2(z->body, M_SUCK);
    FREE2(z, M_SUCK);
}

// ---- Socket I/O of a thread --------------------------------------------------------

// 1 when the socket is ready for ev within msec, 0 on time-out, -1 on
// error or when the thread is told to finish.
int wait_for(Thout *th, short ev, int msec) {
    for (int waited = 0;;) {
        if (th->finish) return -1;
        pollfd p{th->sock, ev, 0};
        int step = msec - waited < kStepMs ? msec - waited : kStepMs;
        int r = poll(&p, 1, step < 0 ? 0 : step);
        if (r > 0) return 1;  // errors and hang-ups show in the read or write that follows
        if (r < 0 && errno != EINTR) return -1;
        waited += step;
        if (waited >= msec) return 0;
    }
}

// Writes all n bytes; 0 (logged) when the socket fails or takes nothing for
// kWriteWaitMs.
int send_all(Thout *th, const char *p, int n) {
    for (int off = 0; off < n;) {
        ssize_t r = send(th->sock, p + off, n - off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            off += static_cast<int>(r);
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            int w = wait_for(th, POLLOUT, kWriteWaitMs);
            if (w == 0) thmsg("thout: error: write to %s stalled, closing", th->to);
            if (w != 1) return 0;
        } else {
            thmsg("thout: error: write to %s failed: %s", th->to, strerror(errno));
            return 0;
        }
    }
    return 1;
}

int tout_write_now(Thout *th) {
    int n = th->outlen;
    th->outlen = 0;
    return n == 0 || send_all(th, th->outbf, n);
}

// The length taken or written, -1 when the socket failed.
int tout_write_bf(Thout *th, const char *data, int len) {
    if (!th->outbf) {
        th->outbf = static_cast<char *>(MALLOC2(kToutOutBuf, M_SUCK));
        th->outmax = kToutOutMax;
    }
    if (th->outlen + len >= th->outmax && !tout_write_now(th)) return -1;
    if (len < th->outmax) {
        memcpy(th->outbf + th->outlen, data, len);
        th->outlen += len;
        return len;
    }
    return send_all(th, data, len) ? len : -1;
}

// Moves one complete line (CR removed) from inbf into out; 0 when none.
int take_line(Thout *th, char *out, int size) {
    char *nl = static_cast<char *>(memchr(th->inbf, '\n', th->inlen));
    if (!nl) return 0;
    int n = static_cast<int>(nl - th->inbf);
    int keep = n > 0 && th->inbf[n - 1] == '\r' ? n - 1 : n;
    if (keep > size - 1) keep = size - 1;
    memcpy(out, th->inbf, keep);
    out[keep] = 0;
    th->inlen -= n + 1;
    memmove(th->inbf, nl + 1, th->inlen);
    return 1;
}

// Reads what the socket holds into inbf, waiting at most msec: bytes read,
// 0 when nothing came, -1 when the peer closed or the socket failed.
int fill_in(Thout *th, int msec) {
    int w = wait_for(th, POLLIN, msec);
    if (w <= 0) return w;
    ssize_t r = recv(th->sock, th->inbf + th->inlen, kInHeld - th->inlen, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    if (r <= 0) return -1;
    th->inlen += static_cast<int>(r);
    return static_cast<int>(r);
}

void tout_close(Thout *th, const char *why);

// One reply line, waiting for it; 0 (connection closed) when none comes.
int tout_read_line(Thout *th, char *out, int size) {
    if (!tout_write_now(th)) {
        tout_close(th, "write");
        return 0;
    }
    time_t started = lib_time();
    while (!take_line(th, out, size)) {
        int r = th->inlen >= kInHeld ? -1 : fill_in(th, kReadWaitMs);
        if (r > 0) continue;
        if (!th->finish)
            thmsg("thout: socked closed on read after %d seconds chan=%d %s",
                  static_cast<int>(lib_time() - started), th->chan.load(),
                  r == 0 ? "no answer" : strerror(errno));
        tout_close(th, "read_line");
        return 0;
    }
    if (debug_on) thmsg("thout: read line got %s", out);
    return 1;
}

// ---- Answers --------------------------------------------------------------------------

// Counts the answer of the oldest article sent and lets it go.
void take_answer(Thout *th, const char *line) {
    if (debug_on) thmsg("thout: response %s", line);
    set_reason(th, {line, "\n"});
    if (th->ntoread <= 0) return;
    Held h;
    Zitem *z = th->sent[0];
    memmove(th->sent, th->sent + 1, sizeof(Zitem *) * kToutAhead);
    th->sent[kToutAhead] = nullptr;
    th->ntoread--;
    int code = lead_number(line);
    if (code < 300) {
        th->nok++;
    } else if (code == 439) {
        th->ndup++;
    } else if (code / 100 == 4) {
        // 431 and 436: the peer wants it later; any other 4xx (400 from a
        // peer that goes away) did not take it either.
        give_back(th, &z);
    } else {
        th->nbad++;
    }
    tout_release(&z);
}

// Takes the answers that arrive within msec (a peer that went away shows
// here as well); 0 when the connection was lost.
int read_ready(Thout *th, int msec) {
    char line[600];
    for (;;) {
        while (take_line(th, line, sizeof line)) take_answer(th, line);
        if (th->inlen >= kInHeld) {
            tout_close(th, "read_line");
            return 0;
        }
        int r = fill_in(th, msec);
        if (r < 0 && !th->finish) {
            thmsg("thout: socked closed on read chan=%d %s", th->chan.load(), strerror(errno));
            tout_close(th, "read_line");
            return 0;
        }
        if (r <= 0) return 1;
        msec = 0;
    }
}

// ---- The thread --------------------------------------------------------------------------

void tout_close(Thout *th, const char *why) {
    if (debug_on) thmsg("thout: tout_close(%s)", why);
    int ch = th->chan;
    if (ch >= 0) {
        if (th->sock >= 0) {
            nntp_setnolinger(th->sock);
            shutdown(th->sock, SHUT_RDWR);
            dup2(devnull, th->sock);
        }
        // The queue goes back too: without a connection it would wait for
        // the next article to open one, while new ones go to the queue file.
        Held h;
        th->state = TOUT_NONE;  // the main thread queues no more from here on
        for (Zitem *&z : th->sent) give_back(th, &z);
        give_back(th, &th->item);
        for (Zitem *&z : th->next) give_back(th, &z);
        closelist.push_back(ch);
    }
    th->ntoread = 0;
    th->sock = -1;
    th->inlen = th->outlen = 0;
    th->state = TOUT_NONE;
    th->chan = -1;  // last: the main thread may open a new connection from now on
}

int tout_open(Thout *th) {
    Held h;
    if (th->chan == -1) return 0;
    if (th->sock < 0) {
        tout_close(th, "inopen");
        return 0;
    }
    return 1;
}

void tout_read_open(Thout *th) {
    char line[600];
    if (!tout_read_line(th, line, sizeof line)) return;
    set_reason(th, {"Open (", th->to, ") ", line, "\n"});
    th->state = TOUT_SEND;
    int code = lead_number(line);
    if (code >= 199 && code <= 299) return;
    set_reason(th, {"ERROR Open (", th->to, ") ", line, "\n"});
    th->state = TOUT_NONE;
    tout_close(th, "read open");
}

// Sends the oldest queued article; 0 when none was queued or sending failed.
int tout_send_one(Thout *th) {
    {
        Held h;
        th->item = th->next[0];
        memmove(th->next, th->next + 1, sizeof(Zitem *) * (kToutQueue - 1));
        th->next[kToutQueue - 1] = nullptr;
    }
    Zitem *z = th->item;
    if (!z) return 0;
    if (debug_on)
        thmsg("thout: Send one item %p next %p", static_cast<void *>(z),
              static_cast<void *>(th->next[0]));
    char cmd[kMidShown + 20];
    snprintf(cmd, sizeof cmd, "TAKETHIS %.200s\r\n", z->mid);
    if (debug_on) thmsg("thout: Sending: TAKETHIS %s", z->mid);
    if (tout_write_bf(th, cmd, static_cast<int>(strlen(cmd))) < 1) {
        tout_close(th, "takethis");
        th->nbad++;
        return 0;
    }
    if (debug_on) thmsg("thout: sending body %d bytes", z->body_len);
    if (z->body_len > 0 && tout_write_bf(th, z->body, z->body_len) < 1) {
        tout_close(th, "body");
        th->nbad++;
        return 0;
    }
    bool lf = z->body_len > 0 && z->body[z->body_len - 1] == '\n';
    const char *end = lf ? ".\r\n" : "\r\n.\r\n";
    if (tout_write_bf(th, end, static_cast<int>(strlen(end))) < 1) {
        tout_close(th, "body");
        th->nbad++;
        return 0;
    }
    {
        Held h;
        th->sent[th->ntoread++] = z;  // the answer decides what becomes of it
        th->item = nullptr;
    }
    th->ksent += z->body_len / 1000;
    set_reason(th, {"TAKETHIS ", z->mid, "\n"});
    if (th->ntoread > kToutAhead) {
        char line[600];
        if (!tout_read_line(th, line, sizeof line)) {
            th->nbad++;
            return 0;
        }
        take_answer(th, line);
    }
    return 1;
}

void tout_finish(Thout *th) {
    Held h;
    for (Zitem *&z : th->next) give_back(th, &z);
    if (th->chan >= 0) tout_close(th, "finish");
    free_thout(th);
}

void *tout_main(void *arg) {
    Thout *th = static_cast<Thout *>(arg);
    thmsg("thout: Output thread starting");
    while (!th->finish) {
        if (!tout_open(th)) {
            // Wait for the main thread to open a connection.
            for (int w = 0; w < kClosedWaitMs && th->chan == -1 && !th->finish; w += kIdleMs)
                usleep(kIdleMs * 1000);
            continue;
        }
        if (th->state == TOUT_OPEN) {
            tout_read_open(th);
        } else if (th->state == TOUT_SEND) {
            if (tout_send_one(th)) {
                read_ready(th, 0);
            } else if (th->chan >= 0) {
                // Nothing queued: what is buffered goes out now, then answers are awaited.
                if (!tout_write_now(th))
                    tout_close(th, "write");
                else
                    read_ready(th, kIdleMs);
            }
        } else {
            usleep(kIdleMs * 1000);
        }
    }
    tout_finish(th);
    alive--;
    return nullptr;
}

int tout_start(Thout *th) {
    alive++;
    Thread t = th_new(tout_main, th);
    if (!t) {
        alive--;
        emsg("Thread creation failed\n");
        return 0;
    }
    th_free(&t);
    return 1;
}

// Gives back what a thread that never ran still holds, then frees it.
void free_unstarted(Thout *th) {
    Held h;
    for (Zitem *&z : th->next) give_back(th, &z);
    if (th->chan >= 0) closelist.push_back(th->chan);
    free_thout(th);
}

// Waits at most ms for every started thread to end; true when none runs.
bool wait_threads(int ms) {
    for (int i = 0; i < ms / 10 && alive.load() > 0; i++) usleep(10000);
    return alive.load() == 0;
}

void release_channel(int ch) {
    thin_setbusy(ch, 0);
    nntp_setthread(ch, 0);
    ncmd_set_mode(ch, -1);
    chan_close(ch);
}

}  // namespace

// ---- The mutex ---------------------------------------------------------------------

int tout_mutex_wait() {
    mutex_wait(M_OUT);
    return 1;
}

int tout_mutex_release() {
    mutex_release(M_OUT);
    return 1;
}

// ---- Main thread ---------------------------------------------------------------------

int tout_feed(int f, const char *msgid, const char *groupnum, String article) {
    Feed *feed = feed_get(f);
    if (!feed || !article) return 0;
    tout_idle();
    Held h;
    if (!feed->th) {
        imsg("thout: Creating new thread for this feed (%s)\n", feed->site);
        if (config_true(C_DEBUG_THOUT)) tout_setdebug(1);
        feed->th = tout_new(feed_to(f), feed->bind);
        ncpy(feed->th->site, feed->site, sizeof feed->th->site - 1);
    }
    Thout *th = feed->th;
    tout_reopen(th);
    if (th->state == TOUT_SEND) {
        for (Zitem *&slot : th->next) {
            if (slot) continue;
            // In the queue only, the article would die with the process: the
            // store marks must cover it first, or it waits in the queue file.
            if (!lmark_cover(f, groupnum)) break;
            if (!pot) pot = tout_getref(th, article, groupnum, msgid);
            slot = tout_getref(th, article, groupnum, msgid);
            if (debug_on) thmsg("thout: main thread running - send message");
            return 1;
        }
    }
    th->nbusy++;
    return 0;
}

int tout_free_pot() {
    if (pot) tout_release(&pot);
    return 1;
}

int tout_shutdown(int f) {
    Feed *feed = feed_get(f);
    if (!feed || !feed->th) return 1;
    Held h;
    Thout *th = feed->th;
    feed->th = nullptr;
    if (th->thread_running)
        th->finish = 1;
    else
        free_unstarted(th);
    return 1;
}

int tout_reopen(Thout *th) {
    if (th->chan != -1 || !th->thread_running) return 1;
    Held h;
    if (th->chan != -1) return 1;
    int ch = chan_open_bind(th->to, th->bind);
    if (ch < 0) return 1;
    nntp_setsndbf(ch, kToutSndBuf);
    thout_start_setup(ch);
    th->sock = nntp_chan(ch);
    th->inlen = th->outlen = 0;
    th->state = TOUT_OPEN;
    th->chan = ch;
    return 1;
}

Thout *tout_new(const char *to, const char *bind) {
    Held h;
    if (devnull < 0) devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (log_path.empty()) log_path = file_log("thout.log");
    void *mem = MALLOC2(static_cast<int>(sizeof(Thout)), M_SUCK);
    memset(mem, 0, sizeof(Thout));
    Thout *th = new (mem) Thout;
    ncpy(th->to, to ? to : "", 100);
    ncpy(th->bind, bind ? bind : "", 100);
    th->chan = -1;
    th->sock = -1;
    th->outmax = kToutOutMax;
    th->start = static_cast<int>(lib_time() - 1);
    threads.push_back(th);
    if (!th->thread_running && tout_start(th)) th->thread_running = 1;
    return th;
}

Zitem *tout_getref(Thout *, String article, const char *groupnum, const char *msgid) {
    Held h;
    if (last_copy && !strcmp(last_copy->gnum, groupnum) && !strcmp(last_copy->mid, msgid)) {
        last_copy->nref++;
        if (debug_on)
            thmsg("thout: getref %p (%s) %d", static_cast<void *>(last_copy), msgid,
                  last_copy->nref);
        return last_copy;
    }
    auto *z = static_cast<Zitem *>(MALLOC2(static_cast<int>(sizeof(Zitem)), M_SUCK));
    memset(z, 0, sizeof *z);
    z->body_len = str_len(article);
    z->body = static_cast<char *>(MALLOC2(z->body_len + 1, M_SUCK));
    memcpy(z->body, str_s(article), z->body_len);
    z->body[z->body_len] = 0;
    ncpy(z->mid, msgid, kMidShown);
    ncpy(z->gnum, groupnum, sizeof z->gnum - 1);
    z->nref = 1;
    last_copy = z;
    if (debug_on) thmsg("thout: getref %p (%s) %d", static_cast<void *>(z), msgid, z->nref);
    return z;
}

int tout_release(Zitem **place) {
    Held h;
    Zitem *z = *place;
    *place = nullptr;
    if (!z) return 1;
    z->nref--;
    if (debug_on) thmsg("thout: Release ref for %p %d", static_cast<void *>(z), z->nref);
    if (z->nref <= 0) free_zitem(z);
    return 1;
}

int thout_start_setup(int ch) {
    if (ch < 0 || ch >= kMaxChan) return 1;
    thin_setbusy(ch, 1);
    nntp_setthread(ch, 1);
    ncmd_set_mode(ch, M_THREAD);
    nntp_setblock(ch, 1);
    return 1;
}

void tout_idle() {
    std::vector<int> chans;
    std::vector<Back> back;
    {
        Held h;
        chans.swap(closelist);
        back.swap(backlist);
    }
    for (int ch : chans) release_channel(ch);
    for (const Back &b : back) {
        int f = feed_find(b.site.c_str());
        if (f >= 0)
            feed_send(f, b.mid.c_str(), b.gnum.c_str(), 1);
        else
            imsg("thout: feed %s is gone, %s not queued again\n", b.site.c_str(), b.mid.c_str());
    }
}

void tout_hold_marks() {
    Held h;
    for (const Thout *th : threads) {
        for (const Zitem *z : th->next)
            if (z) lmark_hold(th->site, z->gnum);
        if (th->item) lmark_hold(th->site, th->item->gnum);
        for (const Zitem *z : th->sent)
            if (z) lmark_hold(th->site, z->gnum);
    }
    for (const Back &b : backlist) lmark_hold(b.site.c_str(), b.gnum.c_str());
}

int tout_exit() {
    for (int f = 0; f < feed_nfeeds(); f++) tout_shutdown(f);
    bool ended = wait_threads(kExitWaitMs);
    if (!ended) emsg("thout: sender threads still running at exit, their store marks are kept\n");
    tout_idle();
    return ended ? 1 : 0;
}

int tout_queued(const Thout *th) {
    Held h;
    int n = 0;
    for (Zitem *z : th->next)
        if (z) n++;
    return n;
}

// ---- Log ----------------------------------------------------------------------------

int tout_setdebug(int flag) {
    debug_on = flag;
    return 1;
}

void thmsg(const char *fmt, ...) {
    char text[600];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    size_t n = strlen(text);
    const char *nl = n > 0 && text[n - 1] == '\n' ? "" : "\n";
    Held h;
    if (log_path.empty()) return;
    if (!logf) logf = fopen(log_path.c_str(), "ae");
    if (!logf) return;
    fprintf(logf, "th=%d %.900s%s", th_id(), text, nl);
    fflush(logf);
    if (ftell(logf) > kToutLogMax) {
        fclose(logf);
        logf = nullptr;
        unlink(log_path.c_str());
    }
}

void tout_reset() {
    for (int f = 0; f < feed_nfeeds(); f++) tout_shutdown(f);
    wait_threads(kExitWaitMs);
    Held h;
    pot = last_copy = nullptr;
    threads.clear();
    for (int ch : closelist) release_channel(ch);  // as the main loop would have done
    closelist.clear();
    backlist.clear();
    debug_on = 0;
    if (logf) fclose(logf);
    logf = nullptr;
    log_path.clear();
    if (devnull >= 0) close(devnull);
    devnull = -1;
}
