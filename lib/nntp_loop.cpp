// nntp_loop.cpp: the server's one loop, nntp_wait, and the short waits other
// modules use (nntp_iswaiting, nntp_chanwait), the slow-channel rule and the
// idle-time accounting.
// The wait is poll(), rebuilt from scratch each pass over every open channel,
// so any descriptor number works and nothing is ever written past a fixed set.
// One pass: decay speeds, close drained channels, build the watch list, wait
// (at most 1 s; 0 while a long answer can go on), accept, then serve every
// channel in ascending order (errors, long-answer steps, one read, one write
// chunk), then the background tick. M_MAIN is held except during the wait.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/hooks.h"
#include "lib/nntp.h"
#include "lib/nntp_int.h"
#include "lib/thread.h"
#include "lib/vopal.h"

using namespace netint;

namespace {
constexpr int kCloseWait = 20;        // seconds a close waits for queued output
constexpr int kPassSleepUs = 5000;    // the short sleep after an idle pass (every 10th, every one in a slave)
constexpr int kQuickPasses = 5;       // after more quick passes slow channels are served
constexpr int kDiscard = 65536;       // input read and dropped per pass from a closing channel

int sleep_sec = 1;
int master = -1;
int isslave;
long long passes;
bool last_idle;          // the previous pass found nothing ready and did nothing
long long short_sleeps;  // the short sleeps taken so far
time_t last_decay;
int stoppedat = -1, lastat = -1;
long long small_fast_kb;
long long small_speed;
time_t slow_stamp;
int quick;
int nskip, nall;

bool measuring = true;
bool started1, started2;
long long idle1, idle2, start1, start2;

// The watch list of the current pass and, per channel, where its entry is.
std::vector<pollfd> fds;
int pos[kMaxChan];
long long pos_pass[kMaxChan];   // the pass that filled pos[ch]
unsigned pos_gen[kMaxChan];     // the channel's generation when it was watched
int listen_pos;
int extra_pos[kMaxListen];
int nextra;

void take_main() { mutex_wait(M_MAIN); }
void give_main() { mutex_release(M_MAIN); }

// The loop's seconds and its wake-ups for the next second come from the same
// clock: time() may lag clock_gettime by a tick, and a pass woken at the turn
// of the second would then still see the old one and sleep a whole second more.
time_t now_sec() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec + lib_clock_skew();
}

int ms_to_next_second() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return 1000 - (int)(t.tv_nsec / 1000000) + 1;
}

short revents(int ch) {
    if (pos_pass[ch] != passes || pos_gen[ch] != net[ch].gen || pos[ch] < 0) return 0;
    return fds[pos[ch]].revents;
}

bool watched_in(int ch) {
    return pos_pass[ch] == passes && pos[ch] >= 0 && (fds[pos[ch]].events & POLLIN);
}

void decay_speeds() {
    if (xtime_now == last_decay) return;
    for (int ch = 0; ch < nchan; ch++) {
        nntp_speedin(ch, 0);
        nntp_speedout(ch, 0);
    }
    nntp_speedout(kChanTotal, 0);
    last_decay = xtime_now;
}

void close_pass() {
    for (int ch = 0; ch < nchan; ch++) {
        NetChan &c = net[ch];
        if (c.sock < 0 || !c.close_req) continue;
        if (!c.busy) {
            imsgf("Close later called and now closing chan [%d]\n", ch);
            nntp_doclose(ch);
        } else if (xtime_now - c.closetime > kCloseWait) {
            wmsg("nntp: Closing channel with data still in buffer %d\n", ch);
            nntp_doclose(ch);
        }
    }
}

// While accepting rests the listeners are left out: their waiting clients
// would wake every wait at once.
void watch_listeners(int *timeout_ms) {
    listen_pos = -1;
    nextra = 0;
    if (int rest = accept_rest_ms()) {
        if (*timeout_ms > rest) *timeout_ms = rest;
        return;
    }
    int ls = nntp_listen_sock();
    if (ls >= 0) {
        listen_pos = (int)fds.size();
        fds.push_back({ls, POLLIN, 0});
    }
    for (nextra = 0; nextra < kMaxListen; nextra++) {
        int s = listen_extra(nextra);
        if (s < 0) break;
        extra_pos[nextra] = (int)fds.size();
        fds.push_back({s, POLLIN, 0});
    }
}

// A long answer waiting for the clock (a posting delay): it has no step to
// take and its input stays unread until then.
bool waits_for_clock(const NetChan &c) { return c.cmd_busy && c.wake > xtime_now; }

// Adds ch to the watch list; lowers *timeout_ms when its work can go on at once.
void watch_channel(int ch, bool over, int *timeout_ms) {
    NetChan &c = net[ch];
    int q = queued(ch);
    short ev = POLLPRI;
    bool held = false;
    if (waits_for_clock(c)) {
        // Only its hang-up is watched for; it wakes when its second comes.
        ev |= POLLRDHUP;
        if (c.wake <= xtime_now + 1 && *timeout_ms > ms_to_next_second()) *timeout_ms = ms_to_next_second();
    } else if (c.close_req && !c.thread) {
        ev |= POLLIN;  // drained and dropped, so the peer's unread bytes never reset the close
    } else if (!c.pend && q < kQueueHold && !c.cmd_busy && !c.thread) {
        if (!nntp_toofast(ch))
            ev |= POLLIN;
        else
            held = true;
    }
    if (ch == master) ev |= POLLIN;
    if (q < kQueueHold && !c.close_req && !c.thread && !waits_for_clock(c)) {
        if (c.cmd_busy || (!c.pend && lib_hooks.chan_ismore(ch))) *timeout_ms = 0;
    }
    if (c.busy && !over) {
        if (!nntp_fastout(ch))
            ev |= POLLOUT;
        else
            held = true;
    }
    // A channel held by its speed limit is served again when the second turns.
    if (held && *timeout_ms > ms_to_next_second()) *timeout_ms = ms_to_next_second();
    pos[ch] = (int)fds.size();
    pos_pass[ch] = passes;
    pos_gen[ch] = c.gen;
    fds.push_back({c.sock, ev, 0});
}

void probe_bad_channels() {
    for (int ch = 0; ch < nchan; ch++) {
        if (net[ch].sock < 0) continue;
        pollfd p{net[ch].sock, POLLIN, 0};
        int r = poll(&p, 1, 0);
        if (r < 0 || (p.revents & POLLNVAL)) {
            filemsg("nntp: which bad Status [%d] %d =%d \n", ch, net[ch].sock, r);
            nntp_doclose(ch);
        }
    }
}

void accept_waiting() {
    if (listen_pos >= 0 && (fds[listen_pos].revents & POLLIN)) nntp_newchan_all();
    for (int i = 0; i < nextra; i++) {
        if (fds[extra_pos[i]].revents & POLLIN) accept_all(fds[extra_pos[i]].fd);
    }
}

void discard_input(int ch) {
    static char scratch[kDiscard + 1];
    nntp_read(ch, scratch, kDiscard);
}

// Serves one channel; counts reads and long-answer steps in *work, writes in *nwrite.
void serve_channel(int ch, time_t after, int *work, int *nwrite) {
    NetChan &c = net[ch];
    unsigned gen = c.gen;
    short re = revents(ch);
    bool slow = small_fast_kb && slow_stamp == after && nntp_isslowdown(ch);
    if (slow) nskip++;
    nall++;
    // A hang-up or error on a thread's channel is the thread's to see: closing
    // the socket under it could let it read a descriptor given to someone else.
    short fatal = c.thread ? (POLLNVAL | POLLPRI) : (POLLERR | POLLNVAL | POLLPRI);
    if ((re & fatal) || (!c.thread && (re & POLLHUP) && !watched_in(ch))) {
        emsg("nntp: Channel closed or didn't open [%d] %d {%s}\n", ch, c.sock,
             lib_hooks.chan_getipname(ch));
        nntp_except(ch);
        return;
    }
    // What it sent while it waited is dropped with it: none of it was answered.
    if (waits_for_clock(c) && (re & POLLRDHUP)) {
        imsg("nntp: Channel [%d] %d {%s} hung up while it waited, closing\n", ch, c.sock,
             lib_hooks.chan_getipname(ch));
        nntp_doclose(ch);
        return;
    }
    if (!slow && !waits_for_clock(c)) {
        if (c.close_req) {
            if (watched_in(ch) && (re & (POLLIN | POLLHUP))) discard_input(ch);
        } else {
            hold_output(ch);
            if (!c.thread && queued(ch) < kQueueHold && (c.cmd_busy || lib_hooks.chan_ismore(ch))) {
                lib_hooks.cmd_finish(ch);
                (*work)++;
            }
            if (c.sock >= 0 && c.gen == gen && watched_in(ch) && (re & (POLLIN | POLLHUP))) {
                dmsg("nntp: chan_read %d\n", ch);
                lib_hooks.stat_start(X_CHAN_READ);
                lib_hooks.channel_read(ch);
                lib_hooks.stat_end(X_CHAN_READ);
                dmsg("nntp: chan_read_done \n");
                (*work)++;
                // A long answer that the command just began takes its next
                // step now, so a short one ends in the same write.
                if (c.sock >= 0 && c.gen == gen && !c.thread && c.cmd_busy && queued(ch) < kQueueHold) {
                    lib_hooks.cmd_finish(ch);
                    (*work)++;
                }
            }
            if (c.sock >= 0 && c.gen == gen) release_output(ch);
        }
    }
    if (c.sock >= 0 && c.gen == gen && c.busy && (re & POLLOUT) && ch >= lastat) {
        lib_hooks.stat_start(X_NNTP_WRITE);
        if (!nntp_fastout_total()) {
            nntp_write_now(ch);
            (*nwrite)++;
        } else if (stoppedat < 0) {
            stoppedat = ch;
        }
        lib_hooks.stat_end(X_NNTP_WRITE);
    }
}

void slow_clock(time_t after, long long t_after, int work, int nwrite, int skipped) {
    if (slow_stamp != after) slow_stamp = now_sec();
    if (small_fast_kb) {
        dmsg("xloop: took %d msec, nsmall %d, nwrite %d, skipped %d \n",
             (int)(mono_ms() - t_after), work, nwrite, skipped);
        if (now_sec() == after)
            quick++;
        else
            quick = 0;
        if (quick > kQuickPasses) {
            slow_stamp -= 10;
            quick = 0;
        }
    }
    if (work == 0) slow_stamp -= 10;
}
}  // namespace

namespace netint {
long long mono_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void loop_counts(int *skip, int *all) {
    *skip = nskip;
    *all = nall;
}
}  // namespace netint

void nntp_wait() {
    dmsg("nntp: Wait start\n");
    sleep_sec = 1;
    xtime_now = now_sec();
    take_main();
    for (;;) nntp_wait_pass();
}

void nntp_wait_pass() {
    fds.clear();
    passes++;
    xtime_now = now_sec();
    decay_speeds();
    close_pass();
    int timeout_ms = sleep_sec * 1000;
    watch_listeners(&timeout_ms);
    bool over = nntp_fastout_total();
    for (int ch = 0; ch < nchan; ch++) {
        pos[ch] = -1;
        if (net[ch].sock >= 0) watch_channel(ch, over, &timeout_ms);
    }
    // The short sleeps only ever follow a pass that found nothing to do: a
    // sleep while input or output waits would hold every reader back by it
    // (and in a slave, which sleeps on each such pass, cap its passes at 200
    // a second), whatever DONT_SLEEP says.
    if (last_idle && (passes % 10 == 4 || isslave)) {
        short_sleeps++;
        nntp_usleep(kPassSleepUs);
    }

    lib_hooks.stat_start(X_SELECT);
    give_main();
    long long t0 = mono_ms();
    int n = poll(fds.data(), fds.size(), timeout_ms);
    int e = errno;
    long long t_after = mono_ms();
    take_main();
    lib_hooks.stat_end(X_SELECT);
    if (t_after > t0) nntp_addidle(t_after - t0);
    time_t after = now_sec();
    xtime_now = after;
    errno = e;
    nntp_lasterror();
    if (n < 0 && e != EINTR) {
        nntp_perror("Main Select call failed");
        probe_bad_channels();
        return;
    }

    accept_waiting();
    if (!nntp_fastout_total()) stoppedat = -1;
    lib_hooks.stat_start(X_LOOP);
    int work = 0, nwrite = 0, skip0 = nskip;
    for (int ch = 0; ch < nchan; ch++) {
        if (net[ch].sock < 0) continue;
        echan_set(ch);
        lib_hooks.dom_setdom(ch);
        serve_channel(ch, after, &work, &nwrite);
        echan_set(-1);
    }
    slow_clock(after, t_after, work, nwrite, nskip - skip0);
    last_idle = n == 0 && work == 0 && nwrite == 0;
    lastat = stoppedat;
    if (!nntp_fastout_total()) stoppedat = -1;
    lib_hooks.stat_end(X_LOOP);

    dmsg("nntp: background\n");
    lib_hooks.stat_start(X_BACKGROUND);
    lib_hooks.suck_do();
    nntp_idle();
    lib_hooks.stat_end(X_BACKGROUND);
    dmsg("nntp: background_returned\n");
}

void nntp_setsleep(int seconds) {
    sleep_sec = seconds < 0 ? 0 : (seconds < 2 ? seconds : 1);
    dmsg("nntp: setsleep %d \n", sleep_sec);
}

int nntp_getsleep() { return sleep_sec; }

void nntp_usleep(int usec) {
    if (usec > 0 && !config_true(C_DONT_SLEEP)) usleep(usec);
}

long long nntp_short_sleeps() { return short_sleeps; }

void nntp_setmaster(int ch) { master = ch; }
void nntp_set_isslave() { isslave = 1; }
void nntp_set_small_fast(int bytes) { small_fast_kb = bytes / 1000; }
void nntp_set_small_speed(int bytes) { small_speed = bytes; }

int nntp_isslowdown(int ch) {
    if (!valid(ch)) return 0;
    return net[ch].total >= small_fast_kb && nntp_curspeedout(ch) >= small_speed;
}

void nntp_idle() {
    if (xtime_now % 10 != 2) return;
    dmsg("nntp: idle, releasing empty output buffers\n");
    for (int ch = 0; ch < nchan; ch++) {
        NetChan &c = net[ch];
        if (c.out && queued(ch) == 0 && c.out->total > 0) {
            str_clear(c.out);
            c.head = 0;
        }
    }
    dmsg("nntp: idle, output buffers released\n");
}

int nntp_iswaiting() {
    for (int ch = 0; ch < nchan; ch++)
        if (net[ch].sock >= 0 && net[ch].cmd_busy && queued(ch) < kQueueHold) return 1;
    std::vector<pollfd> w;
    int ls = accept_rest_ms() ? -1 : nntp_listen_sock();
    if (ls >= 0) w.push_back({ls, POLLIN, 0});
    for (int ch = 0; ch < nchan; ch++) {
        NetChan &c = net[ch];
        if (c.sock < 0) continue;
        short ev = POLLPRI;
        if (queued(ch) < kQueueHold && !nntp_toofast(ch)) ev |= POLLIN;
        if (c.busy) ev |= POLLOUT;
        w.push_back({c.sock, ev, 0});
    }
    int r = poll(w.data(), w.size(), 0);
    if (r < 0) {
        nntp_perror("Select2 call failed");
        return 0;
    }
    return r > 0;
}

int nntp_chanwait(int ch, int seconds) {
    if (!isopen(ch)) return 0;
    time_t start = now_sec();
    pollfd p{net[ch].sock, POLLIN, 0};
    int r = poll(&p, 1, seconds * 1000);
    if (r >= 0) return r > 0;
    int e = errno;
    emsg("nntp_chanwait error %d %s\n", e, strerror(e));
    emsg("nntp_chanwait [%d] sk=%d/%d timeout=%d\n", ch, net[ch].sock, xgetdtablesize(), seconds);
    errno = e;
    filemsg("nntp: chanwait gave error\n");
    return now_sec() - start < 2 ? 1 : 0;
}

// ---- Idle accounting -----------------------------------------------------------

void nntp_measure_idle(int flag) {
    measuring = flag;
    if (!flag) return;
    idle1 = idle2 = 0;
    start1 = start2 = mono_ms();
    started1 = started2 = true;
}

// An idle span is counted only for the part of it that lies inside each
// accumulator's period: a wait that began before a reading (or before the first
// one) would otherwise make idle exceed elapsed and the busy share negative.
void nntp_addidle(long long msec) {
    if (!measuring || msec <= 0) return;
    long long now = mono_ms();
    if (!started1) {
        start1 = now - msec;
        started1 = true;
    }
    if (!started2) {
        start2 = now - msec;
        idle2 = 0;
        started2 = true;
    }
    idle1 += std::min(msec, now - start1);
    idle2 += std::min(msec, now - start2);
}

long long nntp_getidle(long long *elapsed) {
    long long now = mono_ms();
    if (!started1) {
        start1 = start2 = now;
        started1 = true;
    }
    *elapsed = now - start1;
    long long r = idle1;
    idle1 = 0;
    start1 = now;
    return r;
}

long long nntp_getidle2(long long *elapsed) {
    long long now = mono_ms();
    if (!started2) {
        start2 = now;
        idle2 = 0;
        started2 = true;
        *elapsed = 1;
        return 1;
    }
    *elapsed = now - start2;
    long long r = idle2;
    idle2 = 0;
    start2 = now;
    return r;
}

void netint::reset_loop() {
    sleep_sec = 1;
    master = -1;
    isslave = 0;
    passes = 0;
    last_idle = false;
    last_decay = 0;
    stoppedat = lastat = -1;
    small_fast_kb = small_speed = 0;
    slow_stamp = 0;
    quick = nskip = nall = 0;
    measuring = true;
    started1 = started2 = false;
    idle1 = idle2 = start1 = start2 = 0;
    fds.clear();
    for (int ch = 0; ch < kMaxChan; ch++) {
        pos[ch] = 0;
        pos_pass[ch] = 0;
        pos_gen[ch] = 0;
    }
    listen_pos = 0;
    nextra = 0;
}
