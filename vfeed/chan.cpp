// chan.cpp: the feeder daemons' channel list.
// Owns the list of FCHAN records (newest first) and each record's input
// buffer. Records are made by chan_new and freed only by chan_idle, so a
// pointer stays valid through every callback of a pass. The input buffer
// (vudp) always holds insz+1 bytes and is NUL-terminated at inat.

#include "vfeed/chan.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "vfeed/lib.h"
#include "vfeed/msg.h"
#include "vfeed/stats.h"
#include "vfeed/tcplib.h"

namespace vfeed {

namespace {

// Arrays that take a destination's host are declared one larger, for the closing NUL.
constexpr int kToMax = 200;  // characters of a destination text
constexpr int kDefaultPort = 119;
constexpr int kSendBuf = 128000;    // vfeed raises every connection's send buffer to this
constexpr int kInFirst = 4000;      // first size of a vudp input buffer
// The test is on the present size, so the last growth may pass the limit: from 4000 the sizes run
// 9000, 19000, 39000 and so on to 5119000, then 10239000, which is final.
constexpr int kInLimit = 10000001;  // an input buffer this large is never grown

FCHAN *list;
int initem;

// "host" or "host:port" into its parts.
void split_to(const char *to, char *host, int *port) {
    ncpy(host, to, kToMax);
    *port = kDefaultPort;
    char *colon = strchr(host, ':');
    if (!colon) return;
    *colon = 0;
    int p = 0;
    const char *num = colon + 1;
    auto r = std::from_chars(num, num + strlen(num), p);
    // from_chars stops at the first non-digit and leaves p at 0 when there is none. "news:8119"
    // gives 8119, "news:81x" gives 81, while "news:", "news:0" and "news:70000" keep 119.
    if (r.ec == std::errc() && p > 0 && p < 65536) *port = p;
}

}  // namespace

// ---- The list ----------------------------------------------------------------------

int chan_init() {
    tcp_startup();
    return 1;
}

FCHAN *chan_new() {
    FCHAN *c = new FCHAN();
    // The zeroed record would otherwise name descriptor 0, which is a valid one.
    c->sk = -1;
    chan_add(c);
    return c;
}

// c must not be on the list already. chan_new has added its own record, and adding the head a
// second time would make it point to itself and every walk endless.
void chan_add(FCHAN *c) {
    c->next = list;
    list = c;
}

FCHAN *chan_getlist() { return list; }
int chan_run() { return tcp_waitchans(list); }

void chan_idle() {
    // at points to the link that leads to c, either list itself or the previous record's next, so
    // unlinking the head needs no special case. It moves on only past a record that is kept; after
    // a removal the link already holds the successor.
    for (FCHAN **at = &list; *at;) {
        FCHAN *c = *at;
        if (c->sk != -1 || !c->canclose) {
            at = &c->next;
            continue;
        }
        imsg("Removing channel %p from list\n", static_cast<void *>(c));
        *at = c->next;
        free(c->in);
        delete c;
    }
    // The program's hook runs after the sweep, so a walk of the list from there meets no freed
    // record.
    if (lib_prog().chan_idle) lib_prog().chan_idle();
}

void chan_loop() {
    chan_idle();
    if (lib_prog().idle) lib_prog().idle();
}

void chan_exit() {
    for (FCHAN *c = list; c; c = c->next) {
        // chan_close leaves the record linked, so the walk can go on through c->next; freeing
        // waits for the chan_idle below. Outside vudp, only channels their owner has released are
        // freed there.
        chan_close(c);
        if (lib_isvudp()) chan_release(c);
    }
    chan_idle();
}

void chan_release(FCHAN *c) { c->canclose = 1; }

// ---- Opening and closing ---------------------------------------------------------------

int chan_open(FCHAN *c, const char *to, const char *bind) {
    char host[kToMax + 1];
    int port;
    split_to(to, host, &port);
    // Reopening drops the old socket first, or its descriptor would leak. If the new open then
    // fails, the channel stays closed, with its callbacks and p1 kept.
    chan_close(c);
    imsg("Open chan=%p (%s) port (%d) bind (%s) \n", static_cast<void *>(c), host, port, bind);
    c->sk = (int16_t)tcp_openx(host, port, bind);
    if (c->sk < 0) {
        // Any negative result becomes exactly -1, because the other routines test for closed by
        // comparing with -1.
        c->sk = -1;
        emsg("Open failed to (%s) (%s) \n", host, tcperror());
        return 0;
    }
    if (!lib_isvudp()) {
        tcp_setsndbf_raw(c->sk, kSendBuf);
        // Offers and end lines are small writes: under Nagle each would wait
        // for the acknowledgement of the data before it, which the peer delays.
        tcp_setdelay(c->sk, 1);
        c->iscompress = 0;
    }
    return 1;
}

int chan_open_udp(FCHAN *c, const char *to, const char *bind) {
    char host[kToMax + 1];
    int port;
    split_to(to, host, &port);
    chan_close(c);
    imsg("Open UDP chan=%p (%s) port (%d) bind (%s) \n", static_cast<void *>(c), host, port, bind);
    c->sk = (int16_t)tcp_create_udp(bind, 0, host, port);
    if (c->sk < 0) {
        c->sk = -1;
        emsg("Open failed to (%s) (%s) \n", host, tcperror());
        return 0;
    }
    return 1;
}

// Harmless on a closed channel, which the error paths rely on. Only the socket goes: the record,
// its input buffer and the sending flag stay, and fn_close is not called.
int chan_close(FCHAN *c) {
    if (c->sk != -1) {
        if (!lib_isvudp()) dmsg("Closing chan %p\n", static_cast<void *>(c));
        close(c->sk);
    }
    c->sk = -1;
    return 1;
}

int chan_isopen(FCHAN *c) { return c->sk != -1; }

int chan_isreallyopen(FCHAN *c) {
    if (c->sk == -1) return 0;
    // With a zero timeout poll only looks and never waits.
    pollfd p{c->sk, POLLIN | POLLPRI, 0};
    int r = poll(&p, 1, 0);
    emsg("********** CHAN_ISREALLYOPEN nc:%d\n", c->sk);
    emsg("********** FD_ISSET(c->sk,&exceptfd) %d\n", (p.revents & POLLPRI) ? 1 : 0);
    return r > 0 ? 1 : 0;
}

int chan_setdelay(FCHAN *c, int t) { return c->sk != -1 ? tcp_setdelay(c->sk, t) : 0; }

// ---- Callbacks and fields ---------------------------------------------------------------

void chan_setread(FCHAN *c, ChanFn fn, void *p1) {
    c->fn_read = fn;
    // The three setters share the one p1, so the latest call decides what all the callbacks
    // receive.
    c->p1 = p1;
}

void chan_setwrite(FCHAN *c, ChanFn fn, void *p1) {
    c->fn_write = fn;
    c->p1 = p1;
}

void chan_setclose(FCHAN *c, ChanFn fn, void *p1) {
    c->fn_close = fn;
    c->p1 = p1;
}

void chan_setcode(FCHAN *c, int r) { c->code = r; }
int chan_getcode(FCHAN *c) { return c->code; }
void chan_setsending(FCHAN *c, int t) { c->sending = t; }
void chan_sethost(FCHAN *c, int h) { c->hostid = h; }

// With duplicates the newest channel wins. hostid is 0 until chan_sethost, so a search for 0 finds
// channels that were never given a host.
FCHAN *chan_findhost(int h) {
    for (FCHAN *c = list; c; c = c->next)
        if (c->hostid == h) return c;
    return nullptr;
}

int chan_setinitem(int t) {
    initem = t;
    return 1;
}

void chan_listen_read() {}

// ---- Reads and writes -------------------------------------------------------------------

int chan_write(FCHAN *c, const char *data, int len) {
    if (c->sk == -1) return -1;
    bool vudp = lib_isvudp();
    if (!vudp) errno = 0;
    stats_start(T_WRITE);
    int n = tcp_write(c->sk, data, len);
    stats_end(T_WRITE);
    if (n > 0 && !vudp) dmsg_data(data, n);
    if (n < 0) {
        if (vudp)
            emsg("Write failed (%s)\n", tcperror());
        else
            emsg("Chan write %d bytes failed (%s)\n", len, tcperror());
        chan_close(c);
    }
    return n;
}

int chan_write_s(FCHAN *c, const char *text) { return chan_write(c, text, (int)strlen(text)); }

int chan_writev(FCHAN *c, const ChanPiece *pieces, int n) {
    if (c->sk == -1) return -1;
    constexpr int kPiecesMax = 8;
    iovec iov[kPiecesMax];
    int k = 0, len = 0;
    // Empty pieces take no slot. At most eight others go out in one call; the returned count
    // covers only what was written, so the caller can tell what remains.
    for (int i = 0; i < n && k < kPiecesMax; i++) {
        if (pieces[i].len <= 0) continue;
        iov[k].iov_base = const_cast<char *>(pieces[i].data);
        iov[k++].iov_len = (size_t)pieces[i].len;
        len += pieces[i].len;
    }
    if (!k) return 0;
    errno = 0;
    stats_start(T_WRITE);
    int w = tcp_writev(c->sk, iov, k);
    stats_end(T_WRITE);
    if (w < 0) {
        emsg("Chan write %d bytes failed (%s)\n", len, tcperror());
        chan_close(c);
        return -1;
    }
    // The site log shows each piece as a write of its own.
    for (int i = 0, left = w; i < k && left > 0; i++) {
        int part = left < (int)iov[i].iov_len ? left : (int)iov[i].iov_len;
        dmsg_data(static_cast<const char *>(iov[i].iov_base), part);
        left -= part;
    }
    return w;
}

int chan_read(FCHAN *c, char *buf, int len) {
    if (c->sk == -1) return -1;
    int n = tcp_read(c->sk, buf, len);
    if (n < 0) chan_close(c);
    return n;
}

void chan_instart(FCHAN *c) { c->inget = 0; }

// The NUL kept at inat ends the reading, and inget does not move past it, so further calls also
// give 0. The cast keeps bytes above 127 positive.
int chan_ingetc(FCHAN *c) {
    if (!c->in || !c->in[c->inget]) return 0;
    return (unsigned char)c->in[c->inget++];
}

// ---- vudp input buffer --------------------------------------------------------------------

int chan_readin(FCHAN *c) {
    if (!c->in) {
        c->in = static_cast<char *>(malloc(kInFirst + 1));
        if (!c->in) return 0;
        c->insz = kInFirst;
        c->inat = 0;
        c->in[0] = 0;
    }
    if (c->insz - c->inat <= 0 && !chan_growin(c)) {
        emsg("CHAN_READIN, header request too big\n");
        chan_close(c);
        return 0;
    }
    // The room offered leaves out the extra byte at insz, so the NUL below fits even when the read
    // fills the buffer.
    int n = chan_read(c, c->in + c->inat, c->insz - c->inat);
    if (n < 0) {
        emsg("chan_readin() Socket closed on read\n");
        chan_close(c);
        return 0;
    }
    c->inat += n;
    c->in[c->inat] = 0;
    return 1;
}

// The buffer may move, so pointers into the old one are dead afterwards. When realloc fails, the
// old buffer stays in place and valid.
int chan_growin(FCHAN *c) {
    if (c->insz >= kInLimit) return 0;
    imsg("Grow cin %p, was %d\n", static_cast<void *>(c->in), c->insz);
    int size = 2 * c->insz + 1000;
    char *p = static_cast<char *>(realloc(c->in, (size_t)size + 1));
    if (!p) return 0;
    imsg("Grow cin, now %p, was %d\n", static_cast<void *>(p), size);
    c->in = p;
    c->insz = size;
    return 1;
}

// Lines are cut in place, so the pointer fn gets is good only during that call. fn may close or
// release c but must not free it, since c is used afterwards; closing does not end the loop, only
// returning 0 does.
void chan_lines(FCHAN *c, int (*fn)(FCHAN *c, char *line)) {
    if (!c->in) return;
    int start = 0;
    while (start < c->inat) {
        char *nl = static_cast<char *>(memchr(c->in + start, '\n', (size_t)(c->inat - start)));
        if (!nl) break;
        int end = (int)(nl - c->in);
        c->in[end] = 0;
        // The guard keeps an empty line from looking at the byte before its own start.
        if (end > start && c->in[end - 1] == '\r') c->in[end - 1] = 0;
        int r = fn(c, c->in + start);
        // Advancing before r is tested consumes the line fn stopped on; later lines wait for the
        // next call. With "AB\r\nCD" fn gets "AB", start becomes 4, and "CD" moves to the front
        // with inat 2.
        start = end + 1;
        if (!r) break;
    }
    int rest = c->inat - start;
    if (rest < 0) {
        emsg("PANIC, REST IS NEGATIVE\n");
        rest = 0;
    }
    memmove(c->in, c->in + start, (size_t)rest);
    c->inat = rest;
    c->in[rest] = 0;
}

void chan_reset() {
    while (FCHAN *c = list) {
        // The head moves on before the delete, because next lives in the record. Release flags are
        // ignored, so pointers owners still hold become invalid.
        list = c->next;
        if (c->sk >= 0) close(c->sk);
        free(c->in);
        delete c;
    }
    initem = 0;
}

}  // namespace vfeed
