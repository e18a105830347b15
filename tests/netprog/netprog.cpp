// netprog.cpp: a small NNTP-style server on the network layer alone, for the
// end-to-end tests and the network benchmark. It supplies its own connection
// layer (line splitting and a handful of commands) in place of the server's, so
// that the channel table, queues, speed limits, loop and greeting are exercised
// as the server uses them.
//
//   netprog -config FILE [-p FD] [-deny] [-limit TEXT]
//
// -p adopts a bound listening socket; -deny makes the access rules refuse every
// peer; -limit gives every peer that usage-limit refusal text.
// Commands (one per line): ECHO text, BIG bytes (a long answer in steps),
// LIMIT IN|OUT bytes-per-second (this channel), SINK (count and drop all
// further input), WHO (this channel), COUNT channel (its input bytes), STAT,
// QUIT.
#include <signal.h>
#include <sys/resource.h>

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/hooks.h"
#include "lib/nntp.h"
#include "lib/str.h"
#include "lib/vopal.h"

namespace {
constexpr int kBuf = 30000;          // input line buffer, as the server's
constexpr int kReadMax = 29900;      // bytes asked of one read
constexpr int kStep = 16000;         // bytes of a long answer per step
constexpr int kLineLen = 78;         // body line of a long answer, before CR LF
constexpr int kHoldLines = 100000;   // queued bytes past which line processing pauses
constexpr int kNoLimit = 100000000;

struct Conn {
    bool used = false;
    bool ready = false;
    bool sink = false;
    bool skipping = false;   // inside a line too long for the buffer
    bool more = false;
    char *buf = nullptr;
    int n = 0;
    long long received = 0;
    long long big_left = 0;
    int inlim = 0, outlim = 0;
    char name[100] = {};
};

Conn conns[kMaxChan];
bool deny;
const char *limit_text = "";
int refused;
String out;

long long number(std::string_view s) {
    long long v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

void reply(int ch, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void reply(int ch, const char *fmt, ...) {
    char line[600];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    nntp_write_s(ch, line, (int)strlen(line));
}

void big_step(int ch) {
    Conn &c = conns[ch];
    str_setlen(out, 0);
    char line[kLineLen + 2];
    memset(line, 'x', kLineLen);
    line[kLineLen] = '\r';
    line[kLineLen + 1] = '\n';
    while (c.big_left > 0 && str_len(out) < kStep) {
        str_adds(out, line, kLineLen + 2);
        c.big_left -= kLineLen + 2;
    }
    if (c.big_left <= 0) {
        str_adds(out, ".\r\n", 3);
        nntp_setbusy(ch, 0);
    }
    nntp_write(ch, out);
}

int open_channels() {
    int n = 0;
    for (int ch = 0; ch < nntp_nchan(); ch++) n += nntp_isopen(ch);
    return n;
}

long long queued_total() {
    long long q = 0;
    for (int ch = 0; ch < nntp_nchan(); ch++)
        if (nntp_isopen(ch)) q += nntp_outsz(ch);
    return q;
}

void dispatch(int ch, std::string_view line) {
    Conn &c = conns[ch];
    size_t sp = line.find(' ');
    std::string_view verb = line.substr(0, sp);
    std::string_view arg = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    auto is = [&](const char *v) {
        return verb.size() == strlen(v) && strncasecmp(verb.data(), v, verb.size()) == 0;
    };
    if (is("ECHO")) {
        reply(ch, "200 %.*s\r\n", (int)arg.size(), arg.data());
    } else if (is("BIG")) {
        c.big_left = number(arg);
        reply(ch, "222 %lld bytes follow\r\n", c.big_left);
        nntp_setbusy(ch, 1);
        big_step(ch);
    } else if (is("LIMIT")) {
        int v = (int)number(arg.substr(arg.find(' ') + 1));
        if (arg.substr(0, 2) == "IN")
            c.inlim = v;
        else
            c.outlim = v;
        reply(ch, "200 limit %d\r\n", v);
    } else if (is("SINK")) {
        c.sink = true;
        reply(ch, "200 sinking\r\n");
    } else if (is("WHO")) {
        reply(ch, "200 %d\r\n", ch);
    } else if (is("COUNT")) {
        int other = (int)number(arg);
        if (other < 0 || other >= kMaxChan) other = 0;
        reply(ch, "200 %lld %d\r\n", conns[other].received, nntp_isopen(other));
    } else if (is("STAT")) {
        reply(ch, "200 open=%d nchan=%d queued=%lld refused=%d\r\n", open_channels(), nntp_nchan(),
              queued_total(), refused);
    } else if (is("QUIT")) {
        reply(ch, "205 bye\r\n");
        nntp_close(ch);
    } else {
        reply(ch, "500 what?\r\n");
    }
}

bool paused(int ch) {
    return nntp_getbusy(ch) || nntp_outsz(ch) > kHoldLines || !nntp_isopen(ch) ||
           nntp_isclosing(ch);
}

// Hands complete lines to the dispatcher until the channel must wait.
void process(int ch) {
    Conn &c = conns[ch];
    c.more = false;
    while (c.buf && c.n > 0) {
        char *lf = (char *)memchr(c.buf, '\n', c.n);
        if (!lf) {
            if (c.n >= kBuf) {
                c.n = 0;
                if (!c.skipping) reply(ch, "501 line too long\r\n");
                c.skipping = true;
            }
            return;
        }
        if (paused(ch)) {
            c.more = true;
            return;
        }
        int len = (int)(lf - c.buf);
        int end = len > 0 && c.buf[len - 1] == '\r' ? len - 1 : len;
        c.ready = true;
        if (c.skipping)
            c.skipping = false;
        else if (len > 0)
            dispatch(ch, std::string_view(c.buf, end));
        c.n -= len + 1;
        memmove(c.buf, lf + 1, c.n);
        if (c.sink) c.n = 0;  // the rest was counted when read
    }
}

// ---- What the library asks of this program (lib/hooks.h); the rest keep their defaults

void fatal_stop(const char *reason, const char *file, int line) {
    fprintf(stderr, "vopal_exit: %s (%s:%d)\n", reason, file, line);
    exit(1);
}
const char *hist_status_s() { return nullptr; }

int chan_isfree(int ch) { return !conns[ch].used; }
void chan_init(int ch) {
    delete[] conns[ch].buf;
    conns[ch] = Conn{};
}
void chan_newchan(int ch) { conns[ch].used = true; }
void chan_closing(int ch) {
    Conn &c = conns[ch];
    delete[] c.buf;
    c.buf = nullptr;
    c.used = false;
    c.n = 0;
    c.more = false;
}
void chan_setipname(int ch, const char *name) {
    snprintf(conns[ch].name, sizeof conns[ch].name, "%s", name);
}
const char *chan_getipname(int ch) { return ch >= 0 && ch < kMaxChan ? conns[ch].name : ""; }
int chan_cantalk(int) { return !deny && !*limit_text; }
const char *chan_elimit() { return limit_text; }
int chan_isready(int ch) { return conns[ch].ready; }
int chan_inspeed(int ch) { return conns[ch].inlim > 0 ? conns[ch].inlim : kNoLimit; }
int chan_outspeed(int ch) { return conns[ch].outlim > 0 ? conns[ch].outlim : kNoLimit; }

int read_size(int ch) {
    int lim = chan_inspeed(ch);
    return lim + 100 < kReadMax ? lim + 100 : kReadMax;
}

void channel_read(int ch) {
    Conn &c = conns[ch];
    if (!c.buf) c.buf = new char[kBuf + 1];
    int room = kBuf - c.n;
    int size = read_size(ch);
    if (size > room) size = room;
    if (size <= 0) return;
    int r = nntp_read(ch, c.buf + c.n, size);
    if (r <= 0) return;
    c.received += r;
    if (c.sink) return;
    c.n += r;
    process(ch);
}
int chan_ismore(int ch) { return conns[ch].more; }
void cmd_finish(int ch) {
    if (conns[ch].big_left > 0 || nntp_getbusy(ch)) {
        if (conns[ch].big_left > 0)
            big_step(ch);
        else
            nntp_setbusy(ch, 0);
    }
    if (!nntp_getbusy(ch) && conns[ch].more) process(ch);
}
void ihavein_clear(int ch) { conns[ch].big_left = 0; }
void user_addrej(int) { refused++; }

void register_hooks() {
    LibHooks h{};
    h.exit = fatal_stop;
    h.hist_status_s = hist_status_s;
    h.chan_isfree = chan_isfree;
    h.chan_isready = chan_isready;
    h.chan_ismore = chan_ismore;
    h.chan_init = chan_init;
    h.chan_newchan = chan_newchan;
    h.chan_closing = chan_closing;
    h.chan_setipname = chan_setipname;
    h.chan_getipname = chan_getipname;
    h.chan_elimit = chan_elimit;
    h.chan_cantalk = chan_cantalk;
    h.chan_inspeed = chan_inspeed;
    h.chan_outspeed = chan_outspeed;
    h.channel_read = channel_read;
    h.cmd_finish = cmd_finish;
    h.ihavein_clear = ihavein_clear;
    h.user_addrej = user_addrej;
    lib_hooks_set(h);
}

}  // namespace

int main(int argc, char **argv) {
    register_hooks();
    int adopted = -1;
    const char *config = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-config") && i + 1 < argc)
            config = argv[++i];
        else if (!strcmp(argv[i], "-p") && i + 1 < argc)
            adopted = (int)number(argv[++i]);
        else if (!strcmp(argv[i], "-deny"))
            deny = true;
        else if (!strcmp(argv[i], "-limit") && i + 1 < argc)
            limit_text = argv[++i];
    }
    if (!config) {
        fprintf(stderr, "usage: netprog -config FILE [-p FD] [-deny] [-limit TEXT]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    config_set_path(config);
    config_load();
    out = str_new();
    nntp_startup();
    nntp_init(adopted);
    nntp_wait();
}
