// nntp_io.cpp: channel output queues, reads, the per-second speed counters and
// their moving averages, and the timed and raw calls that threads use.
// Output goes out at once when the socket takes it, else it is queued and the
// main loop writes one chunk per pass. A queue never grows past max_strbf: a
// client that falls that far behind is closed with a log line, because dropping
// part of an answer would leave the peer reading a corrupt stream.
// Sockets are written with send(MSG_NOSIGNAL): a peer that went away gives an
// error return here, never a SIGPIPE.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/hooks.h"
#include "lib/nntp.h"
#include "lib/nntp_int.h"
#include "lib/vopal.h"

using namespace netint;

namespace {
constexpr int kDirectMinSpeed = 200000;     // limited channels above this still write at once
constexpr int kSmallWrite = 2000;           // answers below this go out in the call
constexpr int kWrapBack = 900;              // TCP_WRAPLF: how far back a chunk end may move
constexpr int kWrapMin = 1000;              // ... for chunks above this size
constexpr int kCompactAt = 65536;           // sent bytes kept in front before compaction
constexpr int kReadTries = 100;             // tuning: timed reads tried at once before the wait
constexpr long long kNoLimit = 100000000;   // bytes per second that mean "no limit"
constexpr long long kTotalBeforeFirst = 900000000;  // total limit until the first update
constexpr int kMinAllowance = 512;          // smallest chunk a speed-limited channel gets

long long max_out_total = kTotalBeforeFirst;
int strbf;                  // max_strbf, computed once
bool told_in, told_out, told_total;

void refresh_total_limit() {
    long long v = conf_int(C_MAX_OUT_TOTAL);
    max_out_total = v > 0 ? v : kNoLimit;
}

// Folds an earlier second's count into the average (gap capped at 20 s).
void fold(Speed &s, bool total_limit) {
    if (s.time == xtime_now) return;
    long long gap = xtime_now - s.time;
    if (gap > 20 || gap < 0) gap = 20;
    double w = 0.05 * (double)gap;
    s.avg = (1 - w) * s.avg + w * (double)s.count;
    if (s.avg < 0.0001) s.avg = 0;
    s.count = 0;
    s.time = xtime_now;
    if (total_limit) refresh_total_limit();
}

long long count_now(const Speed &s) { return s.time == xtime_now ? s.count : 0; }

int chunk_size() {
    int out = conf_int(C_OUT_SIZE);
    int big = nntp_bigsz();
    return (out > 0 && out < big) ? out : big - 1;
}

// A speed-limited channel gets no more than the rest of this second's
// allowance, so a large chunk cannot carry it far past its limit.
int limit_chunk(int ch, int chunk) {
    long long lim = lib_hooks.chan_outspeed(ch);
    if (lim <= 0 || lim >= kNoLimit) return chunk;
    long long left = lim - count_now(speed_out[ch]);
    if (left < kMinAllowance) left = kMinAllowance;
    return left < chunk ? (int)left : chunk;
}

int wrap_chunk(const char *p, int chunk) {
    if (!config_true(C_TCP_WRAPLF) || chunk <= kWrapMin) return chunk;
    for (int i = chunk - 1; i >= chunk - kWrapBack; i--) {
        if (p[i] == '\n') {
            dmsg("nntp: Wrapped at %d/%d\n", i + 1, chunk);
            return i + 1;
        }
    }
    return chunk;
}

void compact(int ch) {
    NetChan &c = net[ch];
    if (c.head == str_len(c.out)) {
        queue_clear(ch);
    } else if (c.head > kCompactAt && c.head * 2 > str_len(c.out)) {
        str_right(c.out, c.head);
        c.head = 0;
    }
}

// Appends to the queue; a queue past max_strbf closes the channel. 1 kept, 0 closed.
int enqueue(int ch, const char *bytes, int len) {
    NetChan &c = net[ch];
    if (queued(ch) + (long long)len > max_strbf()) {
        emsg("nntp_write: FATAL max_strlen exceeded %d\n", queued(ch) + len);
        emsg("nntp: closing chan[%d] %d, client is not taking its output\n", ch, c.sock);
        queue_clear(ch);
        c.overflow = 1;
        nntp_close_later(ch);
        return 0;
    }
    if (c.head > 0 && c.head == str_len(c.out)) queue_clear(ch);
    str_adds(c.out, bytes, len);
    return 1;
}

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// Whether the channel's output may be written at once rather than left to
// the loop: ready, and without a speed limit that holds it back.
bool writes_direct(int ch) {
    int lim = lib_hooks.chan_outspeed(ch);
    return lib_hooks.chan_isready(ch) && (lim == 0 || lim > kDirectMinSpeed);
}

// The common path of nntp_write and nntp_write_s.
int write_bytes(int ch, const char *bytes, int len) {
    if (!check_sock(ch, "nntp_write")) return 1;
    if (len <= 0) {
        imsg("nntp_write, empty string? \n");
        return 1;
    }
    NetChan &c = net[ch];
    if (c.overflow) return 0;
    c.total += len / 1000;
    int was_pending = c.busy;
    if (c.held) {
        if (!enqueue(ch, bytes, len)) return 0;
        c.busy = 1;
        return 1;
    }
    if (writes_direct(ch) && queued(ch) == 0 && !c.busy) {
        int r = nntp_write_direct(ch, bytes, len);
        if (r < 0) return 0;
        if (r == len) return 1;
        if (!enqueue(ch, bytes + r, len - r)) return 0;
    } else if (!enqueue(ch, bytes, len)) {
        return 0;
    }
    c.busy = 1;
    if (c.block) {
        nntp_write_now(ch);
    } else if (!config_true(C_NNTP_SLOW) && len < kSmallWrite && !was_pending) {
        nntp_write_now(ch);
    }
    return isopen(ch) ? 1 : 0;
}
}  // namespace

namespace netint {
void hold_output(int ch) {
    NetChan &c = net[ch];
    if (c.block || c.thread) return;  // a thread or a blocking write expects each write to go
    c.held = 1;
    c.held_direct = queued(ch) == 0 && !c.busy;
}

void release_output(int ch) {
    if (!isopen(ch)) return;
    NetChan &c = net[ch];
    if (!c.held) return;
    c.held = 0;
    // What nntp_write would have done with it all: at once when nothing was
    // queued before and the channel may be written directly, or the whole
    // is small; else the loop's.
    int q = queued(ch);
    if (c.held_direct && q > 0 && (writes_direct(ch) || (!config_true(C_NNTP_SLOW) && q < kSmallWrite)))
        nntp_write_now(ch);
}
}  // namespace netint

// ---- Output ------------------------------------------------------------------

int nntp_write(int ch, String s) { return write_bytes(ch, str_s(s), str_len(s)); }

int nntp_write_s(int ch, const char *text, int) {
    return write_bytes(ch, text, text ? (int)strlen(text) : 0);
}

int nntp_write_fast(int ch, const char *bytes, int len) {
    if (len <= 0) {
        imsg("nntp_write, empty string? \n");
        return 1;
    }
    if (!check_sock(ch, "nntp_write_fast")) return 0;
    NetChan &c = net[ch];
    if (c.overflow) return 0;
    if (c.held) {
        if (!enqueue(ch, bytes, len)) return 0;
        c.busy = 1;
        return 1;
    }
    if (queued(ch) > 0 || c.busy) return enqueue(ch, bytes, len);
    int r = (int)send(c.sock, bytes, len, MSG_NOSIGNAL);
    if (r < 0 && !would_block(errno)) {
        nntp_perror("socket_write error fast");
        emsg("nntp: closing chan[%d] %d\n", ch, c.sock);
        nntp_doclose(ch);
        return 0;
    }
    if (r < 0) r = 0;
    // Only what went out is counted now; the rest counts when the loop sends it.
    nntp_speedout(ch, r);
    nntp_speedout(kChanTotal, r);
    if (r == len) return len;
    if (!enqueue(ch, bytes + r, len - r)) return 0;
    c.busy = 1;
    return 1;
}

int nntp_write_direct(int ch, const char *bytes, int len) {
    if (!check_sock(ch, "nntp_write_direct")) return -1;
    NetChan &c = net[ch];
    int r = (int)send(c.sock, bytes, len, MSG_NOSIGNAL);
    if (r >= 0) {
        nntp_speedout(ch, r);
        nntp_speedout(kChanTotal, r);
        return r;
    }
    if (would_block(errno)) {
        c.busy = 1;
        return 0;
    }
    nntp_perror("socket_write error");
    emsg("nntp: closing chan[%d] %d\n", ch, c.sock);
    nntp_doclose(ch);
    return -1;
}

int nntp_write_now(int ch) {
    if (!check_sock(ch, "nntp_write_now")) return 1;
    NetChan &c = net[ch];
    int q = queued(ch);
    if (q == 0) {
        c.busy = 0;
        return 0;
    }
    int chunk = limit_chunk(ch, chunk_size());
    if (chunk > q) chunk = q;
    const char *p = str_s(c.out) + c.head;
    chunk = wrap_chunk(p, chunk);
    dmsg("nntp: [%d:%d] write %d bytes \n", ch, c.sock, chunk);
    int r = nntp_write_direct(ch, p, chunk);
    if (r < 0) return 0;
    c.head += r;
    compact(ch);
    if (queued(ch) == 0) c.busy = 0;
    return r;
}

int nntp_write_flush(int ch) {
    nntp_write_now(ch);
    return nntp_outsz(ch) == 0;
}

int nntp_outsz(int ch) { return check_sock(ch, "nntp_outsz") ? queued(ch) : 0; }

int nntp_held(int ch) { return isopen(ch) && net[ch].held; }

int nntp_bigsz() {
    int v = conf_int(C_OUT_SIZE);
    if (v <= 0) return 64000;
    if (v < 4000) return 4000;
    return v > 100000 ? 100000 : v;
}

int max_strbf() {
    if (strbf) return strbf;
    long long item = conf_item_max();
    long long m = 2 * item;
    if (m < 3000000) m = 3000000;
    if (m > 5000000) m = item;
    if (m > 10000000) m = 5000000;
    if (m < item + 100000) m = item + 100000;
    if (m > 1000000000) m = 1000000000;
    strbf = (int)m;
    return strbf;
}

// ---- Input -------------------------------------------------------------------

namespace {
// Removes NUL bytes in place; returns the new length (a read of only NULs
// becomes one blank, so the caller still sees input).
int strip_nuls(char *buf, int n) {
    char *first = (char *)memchr(buf, 0, n);
    if (!first) return n;
    imsg("Found NULLs in input %d %d\n", (int)(first - buf), n);
    int k = (int)(first - buf);
    for (int i = k; i < n; i++)
        if (buf[i]) buf[k++] = buf[i];
    int removed = n - k;
    if (k == 0) buf[k++] = ' ';
    buf[k] = 0;
    imsg("Collapsed %d nulls in input %.80s\n", removed, buf);
    return k;
}
}  // namespace

int nntp_read(int ch, char *buf, int size) {
    if (!check_sock(ch, "nntp_read")) return -1;
    NetChan &c = net[ch];
    int r = 0, e = 0;
    if (size >= 1) {
        dmsg("nntp: Socket read %d bytes \n", size);
        r = (int)read(c.sock, buf, size);
        e = errno;
        if (r >= 0) buf[r] = 0;
        if (r > 0 && !config_true(C_NULL_NOSTRIP)) r = strip_nuls(buf, r);
        dmsg("nntp: Socket read_done, got %d bytes\n", r);
    }
    if (r < 0 && (would_block(e) || e == EINPROGRESS || e == 0)) {
        errno = e;
        fimsg("nntp: Socket reported EAGAIN , trying to continue\n");
        // Leave the channel alone until the next second.
        nntp_speedin(ch, 0);
        speed_in[ch].count = lib_hooks.chan_inspeed(ch) + 100LL;
        return 0;
    }
    if (r < 0) {
        emsg("nntp: Socket closed, errno=%d %s\n", e, lib_hooks.chan_getipname(ch));
        errno = e;
        nntp_perror("socket_read failed");
        emsg("nntp: Closing socket chan[%d] %d %s\n", ch, c.sock, lib_hooks.chan_getipname(ch));
        nntp_doclose(ch);
        return -1;
    }
    if (r == 0) {
        imsg("nntp: Socket closed by remote end [%d] %d %s\n", ch, c.sock,
             lib_hooks.chan_getipname(ch));
        nntp_doclose(ch);
        return -1;
    }
    nntp_speedin(ch, r);
    return r;
}

int nntp_socket_read(int ch, char *buf, int len) {
    return isopen(ch) ? (int)read(net[ch].sock, buf, len) : -1;
}

int nntp_socket_write(int ch, const char *buf, int len) {
    return isopen(ch) ? (int)send(net[ch].sock, buf, len, MSG_NOSIGNAL) : -1;
}

int nntp_read_timed(int ch, char *buf, int len, int msec, char *reason) {
    if (!isopen(ch)) {
        snprintf(reason, 200, "c=%d not open", ch);
        return -1;
    }
    int sock = net[ch].sock;
    nntp_setblockraw(sock, 0);
    // A read that would block is tried again at once, kReadTries times (the
    // peer's next command is often on its way), then waits in poll for input,
    // up to msec: an input thread wakes as its peer's bytes arrive. Sleeps of
    // growing length between further tries held each IHAVE exchange back by
    // the first of them, and without the sleeps (DONT_SLEEP) the tries spun.
    for (int tries = 0;; tries++) {
        int r = (int)read(sock, buf, len);
        int e = errno;
        if (r > 0) {
            snprintf(reason, 200, "Normal read");
            nntp_setblockraw(sock, 1);
            return r;
        }
        if (r == 0) {
            snprintf(reason, 200, "closed normally %d", e);
            return 0;
        }
        if (!would_block(e)) {
            snprintf(reason, 200, "c=%d sk=%d r=%d err=%d", ch, sock, r, e);
            nntp_setblockraw(sock, 1);
            return r;
        }
        if (tries < kReadTries) continue;
        if (!tcp_waitfor_reason(sock, msec, reason)) {
            nntp_setblockraw(sock, 1);
            return -3;
        }
    }
}

int tcp_waitfor_reason(int sock, int msec, char *reason) {
    pollfd p{sock, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, msec);
    } while (r < 0 && errno == EINTR);
    if (r > 0) return 1;
    snprintf(reason, 200, "nc=%d sk=%d %s", r, sock, r < 0 ? strerror(errno) : "timed out");
    return 0;
}

int tcp_waitfor(int sock, int msec) {
    char reason[200];
    return tcp_waitfor_reason(sock, msec, reason);
}

int chan_waitfor(int ch, int msec) { return isopen(ch) ? tcp_waitfor(net[ch].sock, msec) : 0; }

// ---- Speeds ------------------------------------------------------------------

void nntp_speedin(int ch, long long bytes) {
    if (!valid(ch)) return;
    fold(speed_in[ch], false);
    speed_in[ch].count += bytes;
}

void nntp_speedout(int ch, long long bytes) {
    if (!valid(ch)) return;
    fold(speed_out[ch], true);
    speed_out[ch].count += bytes;
}

int nntp_toofast(int ch) {
    if (!valid(ch)) return 0;
    long long lim = lib_hooks.chan_inspeed(ch);
    if (lim <= 0 || count_now(speed_in[ch]) <= lim) return 0;
    if (!told_in) imsg("Limiting speed for channel [%d] %s\n", ch, lib_hooks.chan_getipname(ch));
    told_in = true;
    return 1;
}

int nntp_fastout(int ch) {
    if (!valid(ch)) return 0;
    long long lim = lib_hooks.chan_outspeed(ch);
    if (lim <= 0 || count_now(speed_out[ch]) <= lim) return 0;
    if (!told_out)
        imsg("Limiting outgoing speed for channel [%d] %s\n", ch, lib_hooks.chan_getipname(ch));
    told_out = true;
    return 1;
}

int nntp_fastout_total() {
    long long n = count_now(speed_out[kChanTotal]);
    if (n <= max_out_total) return 0;
    if (!told_total)
        imsg("max_out_total Limiting speed [%d] %lld > %lld\n", kChanTotal, n, max_out_total);
    told_total = true;
    return 1;
}

int nntp_curspeed(int ch) { return valid(ch) ? (int)speed_in[ch].avg : 0; }
int nntp_curspeedout(int ch) { return valid(ch) ? (int)speed_out[ch].avg : 0; }

void netint::reset_io() {
    max_out_total = kTotalBeforeFirst;
    strbf = 0;
    told_in = told_out = told_total = false;
}
