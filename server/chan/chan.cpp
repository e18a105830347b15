// chan.cpp: per-channel connection state, line input and connection writes.
// Before touching this file:
// - Every array is indexed by the channel number (0..kMaxChan-1); no channel
//   structure exists. A bad number reaching a guarded accessor is fatal.
// - Input bytes wait in xbuf[ch] (xn[ch] unprocessed bytes, xbufmax[ch]
//   allocated). Lines are found by scanning with explicit bounds, never by a
//   NUL from the peer. A line ends at LF, at CR LF (the LF) or at a CR
//   followed by anything else (the CR); a CR as the last byte waits.
// - A handler may close its own channel (QUIT): the buffer is then released
//   by chan_dorest after the handler returns, never underneath it.
// - All of this runs on the main thread under M_MAIN, or on an input thread
//   holding it.
#include "server/chan/chan.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/gstat.h"
#include "lib/match.h"
#include "lib/memdebug.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "server/chan/chan_int.h"
#include "server/proc/proc.h"

namespace {
constexpr int kBufFull = 30000;     // full input buffer: one line of the protocol's limit
constexpr int kBufFirst = 2000;     // first buffer: most channels never need more
constexpr int kRoomMax = 29996;     // fixed: bytes a channel may hold unprocessed
constexpr int kLineCut = 29900;     // fixed: longest line handed on (longer ones are cut)
constexpr int kQueueYield = 100000; // queued output at which line handling yields
constexpr int kLogMax = 199;        // characters of a line shown in debug lines
constexpr int kAnswerFirst = 4000;  // first size of the shared answer buffer

int state[kMaxChan];
ChanFn fn[kMaxChan];
char *xbuf[kMaxChan];
int xbufmax[kMaxChan], xn[kMaxChan];
int more[kMaxChan];
unsigned char isinbody[kMaxChan];
int reject[kMaxChan];
int xisready[kMaxChan];
int canreadit[kMaxChan], canpostit[kMaxChan], canihaveit[kMaxChan], isauth[kMaxChan];
std::string readgrps[kMaxChan], postgrps[kMaxChan], usergroups[kMaxChan];
std::string user[kMaxChan], pass[kMaxChan], ipnum[kMaxChan], ipname[kMaxChan];
std::string ident[kMaxChan], area[kMaxChan];
DOM *curdom[kMaxChan];
int grp[kMaxChan], num[kMaxChan];
int xinspeed[kMaxChan], xoutspeed[kMaxChan];
int lasttime[kMaxChan], opentime[kMaxChan];
int tout[kMaxChan];
int isused[kMaxChan];
int hash[kMaxChan];
unsigned char indorest[kMaxChan];

int in_size;                 // per-read limit, derived once from IN_SIZE / MAX_SPEED
char line_buf[kBufFull + 3]; // shared single-line copy (a cut line gets CR LF after it)
char scratch[kBufFull + 1];  // read area while a channel's buffer is still small
String wstr;                 // chan_write_s's reusable string
String answer;               // the shared answer buffer of chan_write_buff

// The retry hold-off of outgoing opens: only the latest failed host.
char failed_host[600];
time_t failed_until;

// Verbs whose lines carry a password: logged as the verb and " XXXXX".
const char *const kSecretVerbs[] = {"authinfo", "fcmd",      "fcmd_login", "xvauthent",
                                    "xvrealip", "xvrealip2", "xvslave",    "pass"};

void check_chan(int ch) {
    if (ch < 0 || ch >= kMaxChan) {
        emsg("chan: bad channel, PANIC %d\n", ch);
        vopal_exit("Bad Channel", __FILE__, __LINE__);
    }
}

int valid(int ch) { return ch >= 0 && ch < kMaxChan; }

void free_buf(int ch) {
    if (xbuf[ch]) FREE2(xbuf[ch], M_CHAN);
    xbuf[ch] = nullptr;
    xbufmax[ch] = xn[ch] = 0;
    more[ch] = 0;
}

int random_hash() {
    unsigned int v = 0;
    if (getrandom(&v, sizeof v, 0) != sizeof v) v = static_cast<unsigned>(lib_time()) ^ getpid();
    return static_cast<int>(v % 10000000u);
}

void derive_in_size() {
    long v = atol(config_get(C_IN_SIZE));
    if (v > 20000 || v <= 0) v = 29900;
    long speed = atol(config_get(C_MAX_SPEED));
    if (speed > 0 && speed < v) v = speed + 100;
    if (v > 20000) v = 29900;
    in_size = static_cast<int>(v);
}

void xbuf_grow(int ch, int want) {
    char *nb = static_cast<char *>(MALLOC2(want, M_CHAN));
    if (xbuf[ch]) {
        if (xn[ch] > 0) {
            memcpy(nb, xbuf[ch], xn[ch]);
            imsg("Grow input buffer from %d to %d bytes\n", xbufmax[ch], want);
        }
        FREE2(xbuf[ch], M_CHAN);
    }
    xbuf[ch] = nb;
    xbufmax[ch] = want;
}

// The buffer holds one record too long to be a line: it is thrown away, the
// article it belonged to rejected, and reading goes on with an empty buffer.
void drop_record(int ch) {
    emsg("chan: Record too big in item, throwing it away, tough\n");
    chan_record_junk(xbuf[ch], xn[ch]);
    if (memchr(xbuf[ch], '\r', xn[ch]))
        emsg("chan: Found CR !! Record too big in item, throwing it away, tough\n");
    reject[ch] = 1;
    xn[ch] = 0;
}

// Length of the complete line starting at b (up to n bytes), 0 when it is
// not complete yet. *crlf tells whether it ends in CR LF. Only a line feed
// ends a line: a bare CR is data, so an article keeps the bytes it was sent
// with and the pipeline's own test sees them (a CR that ended a line would
// make a header line of whatever followed it).
int line_len(const char *b, int n, int *crlf) {
    const char *lf = static_cast<const char *>(memchr(b, '\n', n));
    if (!lf) return 0;
    int i = static_cast<int>(lf - b);
    *crlf = i > 0 && b[i - 1] == '\r';
    return i + 1;
}

// A run of complete body lines handed on in place: starts with a line longer
// than one byte that ends in CR LF, does not begin with "." and is at most
// kLineCut long; extends while each added line ends in CR LF, is shorter
// than kLineCut and the line after it does not begin with ".". Returns the
// run's bytes, 0 when the first line does not qualify.
int body_run(const char *b, int n, int first, int first_crlf) {
    if (first <= 1 || !first_crlf || b[0] == '.' || first > kLineCut) return 0;
    int run = first;
    while (run < n && b[run] != '.') {
        int crlf = 0;
        int len = line_len(b + run, n - run, &crlf);
        if (len == 0 || len >= kLineCut) break;
        run += len;
        if (!crlf) break;
    }
    return run;
}

// Copies one line into the shared line buffer with a CR LF end.
int copy_line(const char *b, int len, int crlf) {
    if (len > kLineCut - 1) {
        emsg("Record too big %d \n", len);
        memcpy(line_buf, b, kLineCut);
        line_buf[kLineCut] = 0;
        return kLineCut;
    }
    memcpy(line_buf, b, len);
    if (!crlf) {
        line_buf[len - 1] = '\r';  // the bare LF becomes CR LF
        line_buf[len++] = '\n';
    }
    line_buf[len] = 0;
    return len;
}

// Pipelined commands get their replies in full segments: the socket holds
// partial segments while the waiting lines run, and sends them when uncorked.
int cork(int ch, int on) {
    int sock = nntp_chan(ch);
    if (sock < 0) return 0;
    return setsockopt(sock, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
}

int must_yield(int ch, int handled, time_t started) {
    if (handled % 1000 == 999 && lib_time() - started > 1) return 1;
    return nntp_getbusy(ch) || nntp_getpending(ch) || nntp_outsz(ch) > kQueueYield;
}

ChanHooks hooks;  // filled at start by the folders above; never cleared

// ---- Input state handlers: chan's own states; the others are read above ------
int on_wait(int, const char *, int) { return 0; }
int on_closed(int ch, const char *l, int n) {
    char shown[kLogMax + 1];
    imsg("Data from channel that is closed [%d] %s\n", ch, chan_logcopy(l, n, 60, shown, sizeof shown));
    return 0;
}
int on_fn(int ch, const char *l, int n) {
    if (fn[ch]) fn[ch](ch, l, n);
    return 0;
}

void run_close_step(ChanCloseStep step, int ch) {
    if (hooks.closing[step]) hooks.closing[step](ch);
}

void run_observer(ChanObserver f, int ch) {
    if (f) f(ch);
}

// The debug copy of a line: masked, cut, and ending in a line feed.
const char *shown_line(const char *line, int len, char *out, int size) {
    chan_logcopy(line, len, kLogMax, out, size - 1);
    size_t n = strlen(out);
    if (n == 0 || out[n - 1] != '\n') {
        out[n] = '\n';
        out[n + 1] = 0;
    }
    return out;
}

String answer_buf() {
    if (!answer) {
        answer = str_new();
        str_expand(answer, kAnswerFirst);
    }
    return answer;
}
}  // namespace

const ChanHooks &chan_hooks() { return hooks; }

void chan_hooks_set(const ChanHooks &h) {
    for (int s = 0; s <= C_LISTGROUP; s++)
        if (h.read[s]) hooks.read[s] = h.read[s];
    for (int step = 0; step < CLOSE_STEPS; step++)
        if (h.closing[step]) hooks.closing[step] = h.closing[step];
    for (int m = 0; m <= M_LISTGROUP; m++)
        if (h.steps[m].fn || h.steps[m].end) hooks.steps[m] = h.steps[m];
    auto take = [](auto &to, auto from) {
        if (from) to = from;
    };
    take(hooks.command, h.command);
    take(hooks.init_usage, h.init_usage);
    take(hooks.init_intake, h.init_intake);
    take(hooks.init_commands, h.init_commands);
    take(hooks.newchan_ident, h.newchan_ident);
    take(hooks.ipnum_set, h.ipnum_set);
    take(hooks.login_check, h.login_check);
    take(hooks.written, h.written);
    take(hooks.thread_owns, h.thread_owns);
    take(hooks.thread_start, h.thread_start);
    take(hooks.pending_timeout, h.pending_timeout);
}

// ---- Connection lifecycle ---------------------------------------------------

void chan_init(int ch) {
    check_chan(ch);
    if (!indorest[ch]) free_buf(ch);
    xn[ch] = 0;
    more[ch] = 0;
    curdom[ch] = nullptr;
    fn[ch] = nullptr;
    reject[ch] = xisready[ch] = 0;
    isinbody[ch] = 0;
    grp[ch] = num[ch] = -1;
    xinspeed[ch] = xoutspeed[ch] = 0;
    canreadit[ch] = canpostit[ch] = canihaveit[ch] = isauth[ch] = 0;
    hash[ch] = random_hash();
    lasttime[ch] = opentime[ch] = lib_time();
    int minutes = atoi(config_get(C_TIMEOUT));
    tout[ch] = minutes > 0 ? minutes * 60 : 3600;
    state[ch] = C_CMD;
    chanstat_reset(ch);
    isused[ch] = 1;
    nntp_setmulti(ch, 0);
    run_observer(hooks.init_usage, ch);
    cstat_init(ch);
    ident[ch].clear();
    usergroups[ch].clear();
    user[ch].clear();
    pass[ch].clear();
    run_observer(hooks.init_intake, ch);
    run_observer(hooks.init_commands, ch);
}

void chan_newchan(int ch) {
    // Replies are many small writes; without this a pipelining client waits
    // on delayed acknowledgements between them.
    int sock = nntp_chan(ch);
    if (sock >= 0 && config_true(C_TCP_NODELAY)) {
        int one = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (config_true(C_PIDENT) && atoi(config_get(C_SLAVE_N)) < 1)
        run_observer(hooks.newchan_ident, ch);
}

void chan_closing(int ch) {
    if (!valid(ch)) return;
    for (int step = 0; step < CLOSE_STEPS; step++)
        if (step != CLOSE_LOGINS || !config_true(C_ML_DISABLE))
            run_close_step(static_cast<ChanCloseStep>(step), ch);
    if (fn[ch]) fn[ch](ch, "Channel Closing", -1);
    // The socket is gone, so the slot is free for the next connection: a peer
    // that just hangs up never passes through chan_close.
    isused[ch] = 0;
    if (!indorest[ch]) free_buf(ch);
}

void chan_cleanup(int ch) {
    int n = chan_nchan();
    for (int i = 0; i < n; i++)
        if (i != ch && chan_isopen(i)) chan_closing(i);
}

void chan_close2(int ch) {
    check_chan(ch);
    chanstat_closed(ch);
    nntp_close(ch);
    state[ch] = C_CLOSED;
    cstat_log(ch);
    area[ch].clear();
    if (!indorest[ch]) free_buf(ch);
}

void chan_close(int ch) {
    chan_close2(ch);
    isused[ch] = 0;
}

// Hangs up a dial-up link once fetching is idle; this host dials none.
void ras_hangup() {}

int chan_isopen(int ch) { return valid(ch) && nntp_isopen(ch); }
// A slot whose socket never opened (an outgoing open or an accept that
// failed) holds no connection: it is free, or every such failure would keep
// one slot for good.
int chan_isfree(int ch) { return !valid(ch) || !isused[ch] || !nntp_isopen(ch); }
int chan_nchan() { return nntp_nchan(); }

// ---- Input --------------------------------------------------------------------

void chan_reset_insize() { in_size = 0; }

void channel_read(int ch) {
    check_chan(ch);
    if (in_size == 0) derive_in_size();
    if (!xbuf[ch]) xbuf_grow(ch, kBufFirst);
    int room = kRoomMax - xn[ch];
    if (room <= 0) {
        if (memchr(xbuf[ch], '\n', xn[ch])) {
            imsg("chan: minor bug in processing data\n");
            return;
        }
        drop_record(ch);
        room = kRoomMax;
    }
    if (room > in_size) room = in_size;
    lasttime[ch] = lib_time();
    int got;
    if (xbufmax[ch] >= kBufFull) {
        got = nntp_read(ch, xbuf[ch] + xn[ch], room);
    } else {
        got = nntp_read(ch, scratch, room);
        if (got > 0) {
            if (xn[ch] + got + 1 > xbufmax[ch]) xbuf_grow(ch, kBufFull);
            memcpy(xbuf[ch] + xn[ch], scratch, got);
        }
    }
    if (got < 0) {
        chan_close2(ch);
        free_buf(ch);
        return;
    }
    if (got == 0) {
        wmsg("fatal: Read zero bytes, asked for %d bytes \n", room);
    } else {
        xn[ch] += got;
        gstat_xadd("Total In bytes/s", got);
    }
    if (xn[ch] > 0) chan_dorest(ch);
    // A pipelined feed always has bytes waiting, so it is handed over between
    // commands with those bytes, which the thread takes first.
    if (xbuf[ch] && chan_isihave(ch) && state[ch] == C_CMD && config_true(C_THREAD_IN) &&
        chan_isopen(ch) && (xinspeed[ch] == 0 || xinspeed[ch] > 1000000)) {
        imsg("thin: spawning threaded input\n");
        if (hooks.thread_start) hooks.thread_start(ch, xbuf[ch], &xn[ch]);
        if (xn[ch] == 0) more[ch] = 0;
    }
}

void chan_dorest(int ch) {
    check_chan(ch);
    if (!xbuf[ch] || xn[ch] <= 0 || indorest[ch]) return;
    // A long answer is unfinished, or a login waits for its POP3 check: the
    // next command waits for it.
    if (nntp_getbusy(ch) || nntp_getpending(ch)) {
        more[ch] = 1;
        return;
    }
    indorest[ch] = 1;
    more[ch] = 0;
    int crlf0 = 0;
    int first = line_len(xbuf[ch], xn[ch], &crlf0);
    // (The loop gathers a channel's answers itself while it serves it.)
    int corked = first > 0 && first < xn[ch] && !nntp_held(ch) && cork(ch, 1);
    time_t started = lib_time();
    int pos = 0, handled = 0;
    while (pos < xn[ch]) {
        const char *b = xbuf[ch] + pos;
        int n = xn[ch] - pos, crlf = 0;
        int len = line_len(b, n, &crlf);
        if (len == 0) break;
        int run = chan_inbody(ch) ? body_run(b, n, len, crlf) : 0;
        if (run > 0) {
            pos += run;
            chan_read(ch, b, run);
        } else {
            pos += len;
            chan_read(ch, line_buf, copy_line(b, len, crlf));
        }
        handled++;
        if (state[ch] == C_CLOSED && !isused[ch]) break;
        if (pos < xn[ch] && must_yield(ch, handled, started)) {
            more[ch] = 1;
            break;
        }
    }
    indorest[ch] = 0;
    if (corked) cork(ch, 0);
    if (!xbuf[ch]) return;
    if (state[ch] == C_CLOSED && !isused[ch]) {  // QUIT: the rest is never read
        free_buf(ch);
        return;
    }
    xn[ch] -= pos;
    if (xn[ch] > 0) memmove(xbuf[ch], xbuf[ch] + pos, xn[ch]);
    int crlf = 0;
    if (more[ch] && !line_len(xbuf[ch], xn[ch], &crlf)) more[ch] = 0;
}

int chan_ismore(int ch) { return valid(ch) && more[ch] && xn[ch] > 0; }

const char *chan_inpending(int ch, int *len) {
    *len = valid(ch) && xbuf[ch] ? xn[ch] : 0;
    return *len > 0 ? xbuf[ch] : nullptr;
}

void chan_inclear(int ch) {
    if (valid(ch)) xn[ch] = 0;
}

int chan_read(int ch, const char *line, int len) {
    check_chan(ch);
    if (chan_islogging(ch)) chan_writelog(ch, 0, line, len);
    cstat_addin(ch, len);
    xisready[ch] = 1;
    if (is_debug()) {
        char shown[kLogMax + 2];
        dmsg("chan_read: %d:%d, %s", len, len < kLogMax ? len : kLogMax,
             shown_line(line, len, shown, sizeof shown));
    }
    switch (int s = state[ch]) {
    case C_CMD: return do_cmd(ch, line, len);
    case C_WAIT: return on_wait(ch, line, len);
    case C_CLOSED: return on_closed(ch, line, len);
    case C_FN: return on_fn(ch, line, len);
    default:
        if (s < 0 || s > C_LISTGROUP || !hooks.read[s]) return 0;
        return hooks.read[s](ch, line, len);
    }
}

int do_cmd(int ch, const char *line, int len) {
    const char *cr = static_cast<const char *>(memchr(line, '\r', len));
    if (!cr) {
        dmsg("cmd: Waiting for EOL \n");
        return 0;
    }
    int n = static_cast<int>(cr - line);
    char cmd[kBufFull + 1];
    memcpy(cmd, line, n);
    cmd[n] = 0;
    if (hooks.command) hooks.command(ch, cmd);
    return 1;
}

void chan_setstate(int ch, int s) {
    check_chan(ch);
    state[ch] = s;
}
int chan_getstate(int ch) { return valid(ch) ? state[ch] : C_CLOSED; }

void chan_setfn(int ch, ChanFn f) {
    check_chan(ch);
    fn[ch] = f;
    state[ch] = C_FN;
}

void chan_setinbody(int ch, int flag) {
    if (ch < 0) return;
    check_chan(ch);
    isinbody[ch] = flag ? 1 : 0;
}

int chan_inbody(int ch) {
    if (!valid(ch)) return 0;
    return isinbody[ch] || state[ch] == C_IHAVE;
}

void chan_record_junk(const char *buf, int len) {
    char path[700];
    snprintf(path, sizeof path, "%s", file_work("junkrecord.dat"));
    char tmp[720];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE *f = fopen(tmp, "we");
    if (f) {
        size_t w = fwrite(buf, 1, len, f);
        if (fclose(f) == 0 && w == static_cast<size_t>(len)) rename(tmp, path);
        else unlink(tmp);
    }
    emsg("Bad record stored as %s\n", path);
}

// ---- Output ----------------------------------------------------------------

void chan_write(int ch, String s) {
    if (!chan_isopen(ch)) {
        char shown[kLogMax + 1];
        int n = str_len(s);
        const char *t = str_s(s);
        while (n > 0 && (t[n - 1] == '\n' || t[n - 1] == '\r')) n--;
        emsg("Channel not open (%s)\n", chan_logcopy(t, n, kLogMax, shown, sizeof shown));
        return;
    }
    int len = str_len(s);
    cstat_addout(ch, len);
    if (chan_islogging(ch)) chan_writelog(ch, 1, str_s(s), len);
    if (is_debug()) {
        char shown[kLogMax + 2];
        dmsg("chan_write: %s", shown_line(str_s(s), len, shown, sizeof shown));
    }
    if (hooks.written) hooks.written(ch, len);
    gstat_xadd("Total Out bytes/s", len);
    nntp_write(ch, s);
}

void chan_write_s(int ch, const char *text) {
    if (!text || !*text) return;
    chan_write_slen(ch, text, static_cast<int>(strlen(text)));
}

void chan_printf(int ch, const char *fmt, ...) {
    char buf[600];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    chan_write_s(ch, buf);
}

void chan_write_slen(int ch, const char *text, int len) {
    if (!text || len <= 0) return;
    if (config_true(C_NNTP_WRITE_FAST)) {
        nntp_write_fast(ch, text, len);
        return;
    }
    if (!wstr) wstr = str_new();
    str_copys(wstr, text, len);
    chan_write(ch, wstr);
    str_clearbig(wstr);
}

void chan_write_str(int ch, String s) { chan_write(ch, s); }

void chan_write_buff(int ch, const char *text) {
    if (!text || !*text) return;
    if (config_true(C_CHAN_NOBUFF)) {
        chan_write_s(ch, text);
        return;
    }
    String a = answer_buf();
    if (str_len(a) > max_strbf()) {
        chan_write(ch, a);
        str_setlen(a, 0);
        emsg("FATAL, 5mb data buffered on this channel, loosing data [%d]\n", ch);
    }
    str_addsn(a, text);
}

void chan_write_buff_str(int ch, String s) {
    if (config_true(C_CHAN_NOBUFF)) {
        chan_write(ch, s);
        return;
    }
    String a = answer_buf();
    str_add(a, s);
    if (str_len(a) > max_strbf()) {
        chan_write(ch, a);
        str_setlen(a, 0);
        emsg("FATAL, chan_write buffer exceeded, dumping data\n");
    }
}

void chan_write_flush(int ch) {
    if (!answer || str_len(answer) == 0) return;
    chan_write(ch, answer);
    str_clearbig(answer);
}

// ---- Outgoing channels -------------------------------------------------------

int chan_open(const char *host) {
    imsg("chan: chan_open {%s} \n", host);
    char name[600];
    snprintf(name, sizeof name, "%s", host);
    // Test hosts "_xxxx_realname" stand for realname, so feeds can be pointed
    // at a local test server without touching newsfeeds.conf.
    if (config_true(C_FEED_TESTING) && name[0] == '_' && strlen(name) > 5) {
        const char *u = strchr(name + 5, '_');
        if (!u) return -1;
        memmove(name, u + 1, strlen(u + 1) + 1);
        imsg("Converted host name to (%s)\n", name);
    }
    time_t t = lib_time();
    if (failed_host[0] && strcmp(failed_host, name) == 0 && t < failed_until) {
        emsg("chan: open won't retry {%s} for another %d minutes\n", name,
             static_cast<int>((failed_until - t) / 60));
        return -1;
    }
    int ch = nntp_open(name);
    int took = static_cast<int>(lib_time() - t);
    if (took > 4) emsg("chan: Channel open took a long time {%s} %d secs \n", name, took);
    int retry = atoi(config_get(C_OPEN_RETRY));
    if (ch < 0 && retry > 0) {
        imsg("chan: Site {%s} is down, won't retry for %d minutes\n", name, retry);
        snprintf(failed_host, sizeof failed_host, "%s", name);
        failed_until = lib_time() + retry * 60;
    }
    dmsg("chan: chan_opened {%s} %d\n", name, ch);
    if (ch >= 0 && ch < kMaxChan) isused[ch] = 1;
    return ch;
}

int chan_open_bind(const char *host, const char *local) {
    if (!local || !*local) return chan_open(host);
    nntp_set_bind(local);
    int ch = chan_open(host);
    nntp_set_bind("");
    return ch;
}

// ---- Rights and identity -------------------------------------------------------

void chan_allow(int ch) {
    check_chan(ch);
    isauth[ch] = canreadit[ch] = canpostit[ch] = canihaveit[ch] = 1;
    readgrps[ch] = "*";
    postgrps[ch] = "*";
}

int chan_cantalk(int ch) {
    check_chan(ch);
    if (!canreadit[ch] && !canpostit[ch] && !canihaveit[ch]) return 0;
    if (config_true(C_AUTH_SPAWN_IP)) {
        chan_setuser(ch, "(NULL)");
        return hooks.login_check ? hooks.login_check(ch, "") : 0;
    }
    return 1;
}

int chan_canread(int ch) { return valid(ch) && canreadit[ch]; }
int chan_canpost(int ch) {
    check_chan(ch);
    return canpostit[ch];
}
int chan_canihave(int ch) {
    check_chan(ch);
    return canihaveit[ch];
}
int chan_ihaveonly(int ch) {
    check_chan(ch);
    return canihaveit[ch] && !canreadit[ch] && !canpostit[ch];
}

int chan_canreadgrp(int ch, const char *group) {
    check_chan(ch);
    if (config_true(C_GROUP_DLL)) return 1;
    return canreadit[ch] && match_grouplist(readgrps[ch].c_str(), group, nullptr);
}

int chan_canpostgrp(int ch, const char *group) {
    check_chan(ch);
    if (config_true(C_GROUP_DLL)) return 1;
    return canpostit[ch] && match_grouplist(postgrps[ch].c_str(), group, nullptr);
}

int chan_needauth(int ch) { return valid(ch) && !isauth[ch]; }
int chan_isauth(int ch) { return valid(ch) && isauth[ch]; }
void chan_setauth(int ch, int flag) {
    check_chan(ch);
    isauth[ch] = flag ? 1 : 0;
}

void chan_setuser(int ch, const char *name) {
    check_chan(ch);
    user[ch] = name ? name : "";
    if (!config_true(C_AUTH_CASE))
        for (char &c : user[ch])
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

void chan_setpass(int ch, const char *p) {
    check_chan(ch);
    pass[ch] = p ? p : "";
}

const char *chan_getuser(int ch) { return valid(ch) ? user[ch].c_str() : ""; }
const char *chan_getpass(int ch) { return valid(ch) ? pass[ch].c_str() : ""; }
const char *chan_getusergroups(int ch) { return valid(ch) ? usergroups[ch].c_str() : ""; }
void chan_setusergroups(int ch, const char *list) {
    if (valid(ch)) usergroups[ch] = list ? list : "";
}

const char *chan_getipname(int ch) {
    check_chan(ch);
    return ipname[ch].empty() ? "NULL_ipname" : ipname[ch].c_str();
}
const char *chan_getipnum(int ch) {
    if (!valid(ch) || ipnum[ch].empty()) return "panicipnum";
    return ipnum[ch].c_str();
}
void chan_setipnum(int ch, const char *text) {
    check_chan(ch);
    ipnum[ch] = text ? text : "";
    run_observer(hooks.ipnum_set, ch);
}
void chan_setipname_raw(int ch, const char *name) {
    check_chan(ch);
    ipname[ch] = name ? name : "";
    for (char &c : ipname[ch])
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}
void chan_setident(int ch, const char *name) {
    check_chan(ch);
    ident[ch] = name ? name : "";
}
const char *chan_getid(int ch) {
    if (!valid(ch) || ident[ch].empty()) return "Unknown";
    return ident[ch].c_str();
}

const char *chan_getarea(int ch) {
    if (!valid(ch) || area[ch].empty()) return "none";
    return area[ch].c_str();
}
void chan_setarea(int ch, const char *a) {
    check_chan(ch);
    area[ch].assign(a ? a : "", 0, 80);
}

DOM *chan_getdom(int ch) { return valid(ch) ? curdom[ch] : nullptr; }
void chan_setdom(int ch, DOM *d) {
    if (valid(ch)) curdom[ch] = d;
}
void chan_cleardom() {
    for (DOM *&d : curdom) d = nullptr;
}

int chan_getgrp(int ch) {
    check_chan(ch);
    return grp[ch];
}
void chan_setgrp(int ch, int g) {
    check_chan(ch);
    grp[ch] = g;
}
int chan_getnum(int ch) {
    check_chan(ch);
    return num[ch];
}
void chan_setnum(int ch, int n) {
    check_chan(ch);
    num[ch] = n;
}
void chan_settimeout(int ch, int seconds) {
    check_chan(ch);
    tout[ch] = seconds;
}
int chan_gettimeout(int ch) { return valid(ch) ? tout[ch] : 0; }
int chan_gethash(int ch) { return valid(ch) ? hash[ch] : 0; }
int chan_isready(int ch) { return valid(ch) && xisready[ch]; }
int chan_lasttime(int ch) { return valid(ch) ? lasttime[ch] : 0; }
void chan_setlasttime(int ch, int t) {
    if (valid(ch)) lasttime[ch] = t;
}
int chan_opentime(int ch) { return valid(ch) ? opentime[ch] : 0; }

int chan_otheruser(int ch) {
    check_chan(ch);
    int n = chan_nchan();
    for (int i = 0; i < n; i++) {
        if (i == ch || !isused[i] || !isauth[i] || !chan_isopen(i)) continue;
        if (user[i] == user[ch] && ipnum[i] != ipnum[ch]) {
            imsg("User already connected on channel %d \n", i);
            isauth[i] = 0;
            return 1;
        }
    }
    return 0;
}

int chan_nsim(const char *address) {
    int n = chan_nchan(), count = 0;
    for (int i = 0; i < n; i++)
        if (isused[i] && chan_isopen(i) && ipnum[i] == address) count++;
    return count;
}

// Login counts limit logins, so only channels that did log in count.
int chan_nloggedin(const char *name) {
    int n = chan_nchan(), count = 0;
    for (int i = 0; i < n; i++)
        if (isused[i] && isauth[i] && chan_isopen(i) && user[i] == name) count++;
    return count;
}

int chan_readart(int, const char *, int, int, char *) {
    imsg("readart not linked into this platform sorry\n");
    return 1;
}

void chan_setreject(int ch, int flag) {
    if (valid(ch)) reject[ch] = flag;
}
int chan_isreject(int ch) { return valid(ch) && reject[ch]; }

void chan_setrights(int ch, int canread, int canpost, int canihave, int auth) {
    check_chan(ch);
    canreadit[ch] = canread;
    canpostit[ch] = canpost;
    canihaveit[ch] = canihave;
    isauth[ch] = auth;
}

void chan_setgroups(int ch, const char *r, const char *p) {
    check_chan(ch);
    readgrps[ch] = r ? r : "";
    postgrps[ch] = p ? p : "";
}
const char *chan_getreadgrps(int ch) { return valid(ch) ? readgrps[ch].c_str() : ""; }
const char *chan_getpostgrps(int ch) { return valid(ch) ? postgrps[ch].c_str() : ""; }

void chan_setspeeds(int ch, int in, int out) {
    check_chan(ch);
    xinspeed[ch] = in;
    xoutspeed[ch] = out;
}
int chan_xinspeed(int ch) { return valid(ch) ? xinspeed[ch] : 0; }
int chan_xoutspeed(int ch) { return valid(ch) ? xoutspeed[ch] : 0; }

// ---- Log masking ---------------------------------------------------------------

char *chan_logcopy(const char *line, int len, int max, char *out, int outsize) {
    int i = 0;
    while (i < len && (line[i] == ' ' || line[i] == '\t')) i++;
    int w = i;
    while (w < len && line[w] != ' ' && line[w] != '\t' && line[w] != '\r' && line[w] != '\n') w++;
    int wlen = w - i;
    for (const char *verb : kSecretVerbs) {
        if (static_cast<int>(strlen(verb)) == wlen && strncasecmp(line + i, verb, wlen) == 0) {
            snprintf(out, outsize, "%.*s XXXXX", wlen, line + i);
            return out;
        }
    }
    int n = len < max ? len : max;
    if (n > outsize - 1) n = outsize - 1;
    if (n < 0) n = 0;
    memcpy(out, line, n);
    out[n] = 0;
    return out;
}

int chan_issecret(const char *verb) {
    for (const char *v : kSecretVerbs)
        if (strcmp(v, verb) == 0) return 1;
    return 0;
}

void chan_reset() {
    for (int ch = 0; ch < kMaxChan; ch++) {
        indorest[ch] = 0;
        free_buf(ch);
        state[ch] = 0;
        fn[ch] = nullptr;
        more[ch] = reject[ch] = xisready[ch] = 0;
        isinbody[ch] = 0;
        canreadit[ch] = canpostit[ch] = canihaveit[ch] = isauth[ch] = 0;
        readgrps[ch].clear();
        postgrps[ch].clear();
        usergroups[ch].clear();
        user[ch].clear();
        pass[ch].clear();
        ipnum[ch].clear();
        ipname[ch].clear();
        ident[ch].clear();
        area[ch].clear();
        curdom[ch] = nullptr;
        grp[ch] = num[ch] = 0;
        xinspeed[ch] = xoutspeed[ch] = 0;
        lasttime[ch] = opentime[ch] = tout[ch] = 0;
        isused[ch] = hash[ch] = 0;
    }
    chanmode_reset();
    in_size = 0;
    failed_host[0] = '\0';
    failed_until = 0;
}
