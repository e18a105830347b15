// thin.cpp: input threads for incoming feed channels.
// Before touching this file:
// - M_MAIN is the only lock. A thread takes it to set up and finish, for
//   every call into the transit commands (keeping it over a run of commands
//   already read, batch_take), for logging (tmsg), for captures and to join
//   the idle list; never while it reads or writes its socket.
// - Per channel: a 132000-byte command buffer (len bytes filled, upto
//   consumed) and an article buffer of the article size limit (at least the
//   command buffer's size) + 1, both from the guarded allocator under M_THIN;
//   the String the article is copied into for storing (touched only under
//   M_MAIN, since Strings live on the shared piece pool).
// - An idle thread (THREAD_REUSE) waits on an atomic slot of its own stack;
//   the main thread writes a channel number into it under M_MAIN, which is
//   the hand-over.
// - A channel is handed to a thread only once nothing is queued for it, so
//   the main loop never writes on the socket the thread has made blocking.
#include "server/intake/thin.h"

#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/date.h"
#include "lib/file.h"
#include "lib/gstat.h"
#include "lib/maxchan.h"
#include "lib/memdebug.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "lib/str.h"
#include "lib/thread.h"
#include "lib/trace.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/hist/hist.h"
#include "server/ncmd/ncmd.h"
#include "server/proc/proc.h"
#include "server/intake/intake_int.h"
#include "server/intake/transit.h"

namespace {
constexpr int kCmdBuf = 132000;     // fixed: command buffer
constexpr int kLineMax = 131970;    // fixed: longest command line taken
constexpr int kLineSlack = 100;     // fixed: room kept free when reading more of a line
constexpr int kCmdReadMs = 120000;  // fixed: wait for the next command
constexpr int kBodyRead = 65900;    // fixed: largest read of article bytes
// Smallest article buffer: room for everything a command read can bring
// after a TAKETHIS line, so that handing it over never overflows (the size
// limit itself is checked when the article is complete).
constexpr int kMinItem = kCmdBuf + 1;
constexpr int kKeepTail = 10;       // fixed: bytes kept after an overflow to find a split end mark
constexpr int kHeadLineMax = 15001; // fixed: a header line this long refuses the article
constexpr int kMidStore = 401;      // fixed: ids this long are not stored
constexpr int kMidMax = 250;        // longest message-id taken anywhere
constexpr int kCapture = 500000;    // fixed: traffic capture per channel
constexpr int kMaxWords = 25;       // fixed: words of a command line
constexpr int kDefaultBodyMs = 50000;
constexpr size_t kOutFlush = 32768; // answers held before a write (a tuning choice)

struct ThinChan {
    char *bf = nullptr;    // command buffer
    int len = 0, upto = 0;
    char *item = nullptr;  // article buffer
    int maxlen = 0;
    char *line = nullptr;  // the current command line
    String str = nullptr;  // the article as stored
    char *fault = nullptr; // traffic capture (thread debugging)
    int faultat = 0;
    time_t stime = 0;      // first read
    double total = 0;      // bytes read
    std::string out;       // answers not written yet
    std::string pending;   // input read by the main loop before the hand-over
};
ThinChan tc[kMaxChan];
int are_threads;
int isdebug;
int thin_trace = -1;
int body_ms;
int fault_once;

struct Order {
    std::atomic<int> *slot;
    Order *next;
};
Order *orders;  // idle threads, newest first (M_MAIN)
constexpr int kEndOrder = kMaxChan;  // handed to an idle thread: end instead (tests)
std::atomic<int> live_threads;       // started and not yet returned

struct Held {  // M_MAIN for one scope
    Held() { mutex_wait(M_MAIN); }
    ~Held() { mutex_release(M_MAIN); }
    Held(const Held &) = delete;
};

int valid(int ch) { return ch >= 0 && ch < kMaxChan; }

// M_MAIN across commands: a thread keeps it from one command to the next
// while their bytes are already read, at most kBatch of them, and lets go
// before any read or write of its socket. A busy feed's commands come in
// runs, and each take of a contended M_MAIN costs a wake-up on both sides.
constexpr int kBatch = 64;  // tuning: commands under one take (32 streamed articles)
thread_local bool batch_held;
thread_local int batch_n;

void batch_take() {
    if (batch_held) return;
    mutex_wait(M_MAIN);
    batch_held = true;
    batch_n = 0;
}
void batch_give() {
    if (!batch_held) return;
    batch_held = false;
    mutex_release(M_MAIN);
}
void batch_done() {
    if (++batch_n >= kBatch) batch_give();
}

int body_timeout() {
    if (body_ms == 0) {
        int s = atoi(config_get(C_IHAVE_TIMEOUT));
        body_ms = s > 0 ? s * 1000 : kDefaultBodyMs;
    }
    return body_ms;
}

void denul(char *p, int n) {
    char *end = p + n;
    while ((p = static_cast<char *>(memchr(p, 0, end - p)))) *p++ = ' ';
}

// Traffic capture while thread debugging is on.
void fault_log(int ch, const char *bytes, int n, int sent) {
    if (!isdebug) return;
    if (!bytes) {
        tmsg("fault_log passed null line %d\n", n);
        abort();
    }
    if (n <= 0) return;
    Held m;
    ThinChan &t = tc[ch];
    if (!t.fault) t.fault = static_cast<char *>(MALLOC2(kCapture + 1, M_THIN));
    if (ch == thin_trace) {
        if (FILE *f = myfopen(file_work("thin_trace.log"), "a")) {
            fputs(sent ? "\r\nTHIN< " : "\r\nTHIN> ", f);
            fwrite(bytes, 1, n, f);
            fclose(f);
        }
    }
    const char *head = sent ? "Sent (" : "Got  (";
    int need = 6 + n + 3;
    if (t.faultat + need + 100 > kCapture) t.faultat = 0;
    if (need + 100 > kCapture) {
        t.faultat = 0;
        const char lost[] = "Lost data\r\n";
        memcpy(t.fault, lost, sizeof lost - 1);
        t.faultat = sizeof lost - 1;
        return;
    }
    memcpy(t.fault + t.faultat, head, 6);
    memcpy(t.fault + t.faultat + 6, bytes, n);
    memcpy(t.fault + t.faultat + 6 + n, ")\r\n", 3);
    t.faultat += need;
}

void fault_text(int ch, const char *text) { fault_log(ch, text, static_cast<int>(strlen(text)), 0); }

// Writes the capture to thin_<ch>.log (thin_cmd_<ch>.log for a command fault).
void thin_fault(int ch, const char *reason) {
    Held m;
    ThinChan &t = tc[ch];
    if (!isdebug || !t.fault) return;
    char name[100];
    lprintf(name, sizeof name, strstr(reason, "command fault") ? "thin_cmd_%d.log" : "thin_%d.log", ch);
    if (FILE *f = myfopen(file_work(name), "w")) {
        fwrite(t.fault, 1, t.faultat, f);
        fclose(f);
    }
}

int write_all(int ch, const char *text, int n) {
    fault_log(ch, text, n, 1);
    for (int off = 0; off < n;) {
        int w = nntp_socket_write(ch, text + off, n - off);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return w;
        }
        off += w;
    }
    return n;
}
// Answers wait until the thread next waits for input (or enough pile up), so
// that a pipelined feed gets them in few writes. Above 0 when written.
int send_out(int ch) {
    ThinChan &t = tc[ch];
    if (t.out.empty()) return 1;
    batch_give();
    int w = write_all(ch, t.out.data(), static_cast<int>(t.out.size()));
    t.out.clear();
    return w;
}
int write_text(int ch, const char *text) {
    tc[ch].out += text;
    return tc[ch].out.size() >= kOutFlush ? send_out(ch) : 1;
}

// Bytes read from the socket into p, counted, captured and de-NULed; the
// answers held are written first.
int read_some(int ch, char *p, int want, int msec) {
    batch_give();
    int w = send_out(ch);
    if (w <= 0) {
        tmsg("thin: [%d] error writing to socket - it must have closed\n", ch);
        return w < 0 ? w : -1;
    }
    int got = thin_socket_read(ch, p, want, msec);
    if (got <= 0) return got;
    ThinChan &t = tc[ch];
    if (t.stime == 0) t.stime = lib_time();
    t.total += got;
    fault_log(ch, p, got, 0);
    denul(p, got);
    return got;
}

// The next command line (without its LF) into t.line; its length, -1 on failure.
int read_line(int ch) {
    ThinChan &t = tc[ch];
    for (;;) {
        int avail = t.len - t.upto;
        int reach = std::min(avail, kLineMax);
        const char *start = t.bf + t.upto;
        const char *nl = static_cast<const char *>(memchr(start, '\n', reach));
        if (nl || avail >= kLineMax) {
            int n = nl ? static_cast<int>(nl - start) : kLineMax - 1;
            memcpy(t.line, start, n);
            t.line[n] = 0;
            t.upto += nl ? n + 1 : kLineMax;  // a cut line loses the byte that did not fit
            return n;
        }
        if (t.upto < 0 || t.upto > t.len || t.len > kCmdBuf) thin_abort("Bounds nleft<0");
        memmove(t.bf, start, avail);
        t.len = avail;
        t.upto = 0;
        if (t.len >= kLineMax - kLineSlack) {  // no room left to read into
            tmsg("Chucking away part of long line\n");
            t.len = 0;
        }
        int got = read_some(ch, t.bf + t.len, kLineMax - t.len - kLineSlack, kCmdReadMs);
        if (got <= 0) {
            tmsg("thin: Cannot read command line chan %d %d\n", ch, got);
            if (got < 0) tmsg("thin: read error %s\n", strerror(errno));
            thin_fault(ch, "cmd_read");
            return -1;
        }
        t.len += got;
    }
}

// End of the article in item[from, to): the offset just after its final LF,
// -1 when not there yet. first: the scan starts at the article's first byte.
int find_eom(const char *item, int from, int to, bool first) {
    if (first && from == 0 && to >= 3 && memcmp(item, ".\r\n", 3) == 0) return 3;
    // From line feed to line feed: only a line that begins with "." can end it.
    for (int i = from; i + 2 < to; i++) {
        const char *nl = static_cast<const char *>(memchr(item + i, '\n', to - 2 - i));
        if (!nl) break;
        i = static_cast<int>(nl - item);
        if (item[i + 1] != '.') continue;
        if (item[i + 2] == '\n') return i + 3;
        if (item[i + 2] == '\r' && i + 3 < to && item[i + 3] == '\n') return i + 4;
    }
    return -1;
}

// The longest distance between line feeds in the head of n bytes.
int longest_head_line(const char *p, int n) {
    int longest = 0, last = -1;
    for (int i = 0; i < n; i++) {
        if (p[i] != '\n') continue;
        longest = std::max(longest, i - last);
        int next = i + 1;
        if (next < n && (p[next] == '\n' || (p[next] == '\r' && next + 1 < n && p[next + 1] == '\n')))
            return longest;  // the empty line ends the head
        last = i;
    }
    return std::max(longest, n - last - 1);
}

std::string answer_text(const char *fmt, const std::string &mid, int n) {
    std::vector<char> buf(mid.size() + 200);
    snprintf(buf.data(), buf.size(), fmt, mid.c_str(), n);
    return buf.data();
}

// A body that never came: the peer is told and the link ends.
void body_failed(int ch, int got, time_t started) {
    int secs = static_cast<int>(lib_time() - started);
    char note[300];
    lprintf(note, sizeof note, "(socket_read_failed %d seconds) %d %s", secs, got, strerror(errno));
    fault_text(ch, note);
    tmsg("thin: Closing link as message body wasn't sent for %d seconds, %s\n", secs, strerror(errno));
    thin_fault(ch, "body_read");
    write_text(ch, "437 FATAL PROTOCOL FAULT, NO DATA WAS SENT SO CLOSING LINK TO TRY AND FIX\r\n");
    char junk[201];
    read_some(ch, junk, 200, 1000);
}

// Hands the article in item[0, len) to the transit commands and answers.
int store_item(int ch, const std::string &mid, int isihave, int len, int toobig) {
    ThinChan &t = tc[ch];
    int longest = longest_head_line(t.item, len);
    std::string answer;
    {
        batch_take();
        str_copys(t.str, t.item, len);
        gstat_xadd("Total In bytes/s", len);
        nntp_speedin(ch, len);
        thin_trim_dot(t.str);
        if (longest >= kHeadLineMax) {
            answer = answer_text(isihave ? "437 %.4000s header line too long %d bytes\r\n"
                                         : "439 %.4000s header line too long %d bytes\r\n",
                                 mid, longest);
            imsg("Rejecting item with long header line %d bytes, %.100s", longest, mid.c_str());
        } else if (mid.size() < static_cast<size_t>(kMidStore)) {
            char buf[kTransitAnswer];
            ncmd_item_suck(ch, mid.c_str(), t.str, buf, toobig, isihave);
            answer = buf;
        } else {
            answer = answer_text(isihave ? "437 %.4000s mid is too long\r\n" : "439 %.4000s mid is too long\r\n",
                                 mid, 0);
        }
        chan_setused(ch);
        str_clearbig(t.str);
        batch_done();
    }
    return write_text(ch, answer.c_str()) > 0;
}

// Reads the article that follows a TAKETHIS or an accepted IHAVE and stores it.
int read_store(int ch, const std::string &mid, int isihave) {
    ThinChan &t = tc[ch];
    int rest = t.len - t.upto;
    if (rest < 0) thin_abort("len<0");
    if (rest >= t.maxlen) thin_abort("len>maxlen");
    memcpy(t.item, t.bf + t.upto, rest);
    t.len = t.upto = 0;
    int ilen = rest, toobig = 0;
    int end = rest > 0 ? find_eom(t.item, 0, ilen, true) : -1;
    time_t started = lib_time();
    while (end < 0) {
        if (t.maxlen - ilen < kKeepTail + 1) {
            if (!toobig) tmsg("thin: Input message over-flow, throwing away this item (item_max exceeded)\n");
            toobig = 1;
            memmove(t.item, t.item + ilen - kKeepTail, kKeepTail);
            ilen = kKeepTail;
        }
        int want = std::min(t.maxlen - ilen - 1, kBodyRead);
        int got = read_some(ch, t.item + ilen, want, body_timeout());
        if (got <= 0) {
            body_failed(ch, got, started);
            return 0;
        }
        int from = std::max(0, ilen - 4);
        ilen += got;
        end = find_eom(t.item, from, ilen, !toobig);
    }
    // An article that is only the "." line is empty; the buffer may be larger
    // than the size limit, so the limit is checked here.
    int len = !toobig && end == 3 && memcmp(t.item, ".\r\n", 3) == 0 ? 0 : end;
    if (len > conf_item_max()) toobig = 1;
    if (!store_item(ch, mid, isihave, len, toobig)) return 0;
    int left = ilen - end;
    if (left < 0 || left > kCmdBuf - 1) {
        tmsg("FATAL Thin_putrest failed [%d] %p %d %.20s\n", ch, static_cast<void *>(t.item), left, t.item + end);
        thin_abort("putrest");
    }
    memcpy(t.bf, t.item + end, left);
    t.len = left;
    t.upto = 0;
    return 1;
}

int cmd_check(int ch, const std::string &mid) {
    if (mid.empty() || mid.size() > static_cast<size_t>(kMidMax)) {
        tmsg("rejecting large message2 id (%.200s)\n", mid.c_str());
        return write_text(ch, answer_text("438 %.34000s not wanted, mid too long\r\n", mid, 0).c_str()) > 0;
    }
    char answer[kTransitAnswer];
    batch_take();
    ncmd_check_result(ch, mid.c_str(), answer);
    chan_setused(ch);
    batch_done();
    int w = write_text(ch, answer);
    if (w <= 0) tmsg("thin: check socket write returned %d %s\n", w, strerror(errno));
    return w > 0;
}

int cmd_ihave(int ch, const std::string &mid) {
    if (mid.empty() || mid.size() > static_cast<size_t>(kMidMax)) {
        tmsg("rejecting large message id (%.200s)\n", mid.c_str());
        return write_text(ch, "435 article not wanted, mid too long\r\n") > 0;
    }
    char answer[kTransitAnswer];
    batch_take();
    int wanted = ncmd_ihave_result(ch, mid.c_str(), answer);
    chan_setused(ch);
    batch_done();
    if (write_text(ch, answer) <= 0) return 0;
    if (!wanted) return 1;
    if (read_store(ch, mid, 1)) return 1;
    tmsg("thin: cmd_takethis is not happy\n");
    return 0;
}

// Reads and runs one command; 0 ends the thread.
int one_command(int ch) {
    ThinChan &t = tc[ch];
    int n = read_line(ch);
    if (n < 0) {
        tmsg("thin_read_line failed\n");
        return 0;
    }
    char trace[120];
    lprintf(trace, sizeof trace, "[%d] len=%d %.80s", th_id(), n, t.line);
    trace_addmsg(trace);
    char *words[kMaxWords];
    if (token_split(t.line, words, " \t\r\n", kMaxWords) == 0) return 1;
    strlwr(words[0]);
    std::string verb = words[0], mid = words[1] ? words[1] : "";
    if (verb == "takethis") {
        if (read_store(ch, mid.empty() ? "null" : mid, 0)) return 1;
        tmsg("exit_takethis\n");
        return 0;
    }
    if (verb == "check") {
        if (cmd_check(ch, mid)) return 1;
        tmsg("exit_check\n");
        return 0;
    }
    if (verb == "ihave") {
        if (cmd_ihave(ch, mid)) return 1;
        tmsg("exit_ihave\n");
        return 0;
    }
    if (verb == "quit") {
        write_text(ch, "205 Closing connection goodbye!\r\n");
        tmsg("exit_quit\n");
        return 0;
    }
    if (verb == "xvrealip2") return 1;
    int w = write_text(ch, "500 Invalid command in thread_input feeding mode\r\n");
    tmsg("thin: [%d] error: Invalid command in thread_input feeding mode (%.90s)\n", ch, verb.c_str());
    if (!fault_once) {
        fault_once = 1;
        thin_fault(ch, "command fault");
    }
    if (w > 0) return 1;
    tmsg("thin: [%d] error writing to socket - it must have closed\n", ch);
    tmsg("exit_cmd_error\n");
    return 0;
}

void setup(int ch) {
    ThinChan &t = tc[ch];
    t.maxlen = std::max(conf_item_max(), kMinItem);
    t.bf = static_cast<char *>(MALLOC2(kCmdBuf + 1, M_THIN));
    t.item = static_cast<char *>(MALLOC2(t.maxlen + 1, M_THIN));
    t.line = static_cast<char *>(MALLOC2(kLineMax + 1, M_THIN));
    t.str = str_new();
    // At most the main loop's input buffer, far below the command buffer.
    t.len = static_cast<int>(std::min(t.pending.size(), static_cast<size_t>(kCmdBuf)));
    memcpy(t.bf, t.pending.data(), t.len);
    std::string().swap(t.pending);
    t.upto = 0;
    t.stime = 0;
    t.total = 0;
}

void finish(int ch) {
    ThinChan &t = tc[ch];
    chan_stats_add(ch);
    FREE2(t.bf, M_THIN);
    FREE2(t.item, M_THIN);
    FREE2(t.line, M_THIN);
    if (t.fault) FREE2(t.fault, M_THIN);
    str_free(t.str);
    t = ThinChan{};
    thin_setbusy(ch, 0);
    nntp_setthread(ch, 0);
    ncmd_set_mode(ch, -1);
    nntp_close_later(ch);
    lib_thread_add(-1);
}

void check_guards(int ch) {
    ThinChan &t = tc[ch];
    if (!check_cell(t.item, "chan_item")) thin_abort("chan_item corrupt");
    if (!check_cell(t.bf, "chan_bf")) thin_abort("chan_bf corrupt");
}

void serve(int ch) {
    tmsg("Input thread running 1 chan=%d\n", ch);
    {
        Held m;
        setup(ch);
    }
    while (one_command(ch)) check_guards(ch);
    batch_give();
    send_out(ch);
    tmsg("thin: Input thread exiting %d\n", ch);
    {
        Held m;
        finish(ch);
    }
    lib_msleep(100);
}

// THREAD_REUSE: waits until the main thread hands this thread a channel.
int wait_orders() {
    std::atomic<int> slot{-1};
    {
        Held m;
        Order *o = static_cast<Order *>(MALLOC2(sizeof(Order), M_THIN));
        o->slot = &slot;
        o->next = orders;
        orders = o;
        imsg("Input thread waiting for more orders ...\n");
    }
    while (slot.load() < 0) lib_msleep(100);
    int ch = slot.load();
    tmsg("Orders arrived for me, chan [%d]\n", ch);
    return ch;
}

int reuse() {
    Held m;
    return config_true(C_THREAD_REUSE);
}

void *thin_thread(void *arg) {
    int ch = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    for (;;) {
        serve(ch);
        if (!reuse()) break;
        ch = wait_orders();
        if (ch == kEndOrder) break;
    }
    live_threads--;
    return nullptr;
}

void undo_start(int ch) {
    thin_setbusy(ch, 0);
    nntp_setthread(ch, 0);
    ncmd_set_mode(ch, -1);
    nntp_setblock(ch, 0);
}
}  // namespace

// ---- Handing channels to threads -----------------------------------------------------------

int thin_start(int ch, const char *pending, int *npending) {
    if (!valid(ch)) return 1;
    are_threads = 1;
    if (thin_busy(ch)) {
        emsg("thin_start called twice for chan %d\n", ch);
        vopal_exit("thin_start called twice", __FILE__, __LINE__);
    }
    // Answers the loop gathered for the channel go out first, while its socket
    // still does not block; what the socket does not take now waits for the
    // loop, and the next read tries again.
    while (nntp_outsz(ch) > 0 && nntp_write_now(ch) > 0) {
    }
    if (!nntp_isopen(ch) || nntp_outsz(ch) > 0) return 1;
    thin_setbusy(ch, 1);
    nntp_setthread(ch, 1);
    ncmd_set_mode(ch, M_THREAD);
    nntp_setblock(ch, 1);
    imsg("thin: thread_fake=%d, threading chan %d\n", config_true(C_THREAD_FAKE), ch);
    // The thread sets up under M_MAIN, which the caller holds: the bytes are
    // in place before it looks.
    auto hand_over = [&] {
        if (!pending || !npending || *npending <= 0) return;
        tc[ch].pending.assign(pending, static_cast<size_t>(*npending));
        *npending = 0;
    };
    if (orders) {
        Order *o = orders;
        orders = o->next;
        hand_over();
        o->slot->store(ch);
        FREE2(o, M_THIN);
        lib_thread_add(1);
        return 1;
    }
    if (config_true(C_THREAD_FAKE)) {
        emsg("running FAKE thread\n");
        lib_thread_add(1);
        hand_over();
        serve(ch);
        return 1;
    }
    live_threads++;
    Thread t = th_new(thin_thread, reinterpret_cast<void *>(static_cast<intptr_t>(ch)));
    if (!t) {
        live_threads--;
        emsg("Thread creation failed\n");
        undo_start(ch);
        return 0;
    }
    hand_over();
    th_free(&t);
    lib_thread_add(1);
    return 1;
}

void thin_release() {
    if (!are_threads) return;
    stat_start(X_THINRELEASE);
    mutex_release(M_MAIN);
    sched_yield();
    mutex_wait(M_MAIN);
    stat_end(X_THINRELEASE);
}

// ---- For the threads ----------------------------------------------------------------------

void tmsg(const char *fmt, ...) {
    char full[2000];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(full, sizeof full, fmt, ap);
    va_end(ap);
    char text[600];
    lprintf(text, sizeof text, "%s", full);
    Held m;
    if (n > 1999) imsg("FATAL, IMSG ERROR TOO LONG %.100s\n", full);
    imsg("th=%d %.900s", th_id(), text);
}

int thin_socket_read(int ch, char *buf, int size, int msec) {
    if (!config_true(C_THREAD_TIMEOUT)) {
        int r = nntp_socket_read(ch, buf, size);
        if (r == 0) tmsg("nntp_read - close %d %s\n", errno, strerror(errno));
        return r;
    }
    if (msec == 0) {
        int s = atoi(config_get(C_THREAD_TIMEOUT_WAIT));
        msec = (s > 0 ? s : 180) * 1000;
    }
    time_t first = 0;
    for (;;) {
        char reason[200];
        int r = nntp_read_timed(ch, buf, size, msec, reason);
        if (r == 0) tmsg("nntp_read - close %d %s\n", errno, strerror(errno));
        if (r == -3) {
            tmsg("Timeout, on thin_socket_read, no data for at least %d seconds \n", msec / 1000);
            return -1;
        }
        if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return r;
        if (first == 0) first = lib_time();
        if (lib_time() - first >= msec / 1000) {
            tmsg("Timeout, on thin_socket_read, no data for at least %d seconds \n", msec / 1000);
            return r;
        }
        lib_msleep(10);
    }
}

int thin_trim_dot(String s) {
    const char *p = str_s(s);
    int n = str_len(s);
    if (n >= 3 && memcmp(p + n - 3, "\n.\n", 3) == 0) str_setlen(s, n - 2);
    else if (n >= 4 && memcmp(p + n - 4, "\n.\r\n", 4) == 0) str_setlen(s, n - 3);
    return 1;
}

void thin_abort(const char *reason) {
    emsg("FATAL ERROR OCCURED %.90s\n", reason);
    mutex_wait(M_MAIN);
    emsg("FATAL ERROR IN THIN THREADING MODULE\n");
    if (intake_hooks().suck_setexit) intake_hooks().suck_setexit();
    mutex_release(M_MAIN);
    abort();
}

// ---- Debugging ------------------------------------------------------------------------------

void thin_setdebug() { isdebug = !isdebug; }

void thin_set_trace(int ch) {
    thin_trace = ch;
    isdebug = 1;
    thin_report();
}

void thin_report() {
    time_t now = lib_time();
    for (int ch = 0; ch < kMaxChan; ch++) {
        if (tc[ch].total <= 0) continue;
        int secs = static_cast<int>(now - tc[ch].stime);
        if (secs < 1) secs = 1;
        tmsg("thin_report chan[%d] bytes %g average speed %9.0fk/s delay=%d\n", ch, tc[ch].total,
             tc[ch].total / 1000 / secs, secs);
    }
}

void thin_reset() {
    for (int ch = 0; ch < kMaxChan; ch++)
        if (thin_busy(ch) && nntp_chan(ch) >= 0) shutdown(nntp_chan(ch), SHUT_RDWR);
    for (int i = 0; i < 500; i++) {
        bool busy = false;
        for (int ch = 0; ch < kMaxChan && !busy; ch++) busy = thin_busy(ch) != 0;
        if (!busy) break;
        lib_msleep(10);
    }
    // A thread that gave its channel back still reads the settings before it
    // ends or waits idle; idle ones are told to end.
    for (int i = 0; i < 500; i++) {
        {
            Held m;
            while (Order *o = orders) {
                orders = o->next;
                o->slot->store(kEndOrder);
                FREE2(o, M_THIN);
            }
        }
        if (live_threads.load() == 0) break;
        lib_msleep(10);
    }
    Held m;
    for (int ch = 0; ch < kMaxChan; ch++) {
        if (thin_busy(ch)) continue;  // a thread that did not end still uses its buffers
        ThinChan &t = tc[ch];
        if (t.bf) FREE2(t.bf, M_THIN);
        if (t.item) FREE2(t.item, M_THIN);
        if (t.line) FREE2(t.line, M_THIN);
        if (t.fault) FREE2(t.fault, M_THIN);
        str_free(t.str);
        t = ThinChan{};
    }
    are_threads = isdebug = 0;
    thin_trace = -1;
    body_ms = fault_once = 0;
}
