// chanstat.cpp: per-connection feed and I/O counters, the connection reports,
// the idle checks and the protocol trace of one channel.
// Before touching this file:
// - Every array is indexed by channel number; chanstat_reset (from chan_init)
//   restarts a slot for a new connection, so nothing of the previous peer
//   survives into the next one's counters or trace.
// - Only one trace file is open at a time (trace_fp for trace_ch); an entry
//   for another channel closes it first.
// - The daily I/O line (cstat_log) is a fixed format read by operators' tools:
//   "%02d%02d%02d/%02d:%02d:%02d/IO1/%d/%s/%s/%d/%d/%d/\n" (date, local time,
//   record type, seconds, user, host, bytes in, bytes out, articles read).
// - Main thread under M_MAIN (input threads take it before they call in).
#include "server/chan/chan_int.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/maxchan.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "server/chan/chan.h"
#include "server/proc/proc.h"

namespace {
constexpr int kMinOffers = 10;          // offers before a feed's counters are worth handing over
constexpr int kMaxUnique = 2001;        // distinct addresses the summary collects
constexpr long kTraceMax = 3000000;     // traced bytes before a trace file starts again
constexpr int kTraceCut = 200;          // bytes of a line traced without CHAN_LOGALL
constexpr int kForceGrace = 10;         // seconds past the time-out before a close is forced
constexpr int kRcvDefault = 65535;      // receive buffer of feeds when TCP_RCVBF is unset

unsigned char xisihave[kMaxChan], rcvset[kMaxChan];
int npost[kMaxChan], nreject[kMaxChan], ndup[kMaxChan];
double size[kMaxChan], rsize[kMaxChan], hitrate[kMaxChan];
int chan_time[kMaxChan];
int cs_time[kMaxChan], cs_nread[kMaxChan];
long long cs_in[kMaxChan], cs_out[kMaxChan];
unsigned char dolog[kMaxChan];
long loglen[kMaxChan];

FILE *trace_fp;       // the one open trace file
int trace_ch = -1;    // the channel it belongs to

String status_str;    // chan_status's reused listing
char showcon_buf[500];

// Input state names for the listing, in state order (C_ID_READ shows as C_ID).
const char *const kModeStr[] = {
    "C_CMD",          "C_POST",         "C_GETITEM",    "C_CHECK",       "C_GETLIST",
    "C_WAIT",         "C_IHAVE",        "C_GETITEM_STATUS", "C_GETITEM_NEXT", "C_STREAM_NEXT",
    "C_STREAM_ITEM",  "C_STREAM_GROUP", "C_LIVE",       "C_ID",          "C_CLOSED",
    "C_POP_READ",     "C_FN",           "C_LISTGROUP"};
static_assert(sizeof kModeStr / sizeof kModeStr[0] == C_LISTGROUP + 1, "one name per state");

int valid(int ch) { return ch >= 0 && ch < kMaxChan; }

const char *mode_str(int state) {
    if (state < 0 || state > C_LISTGROUP) return "C_?";
    return kModeStr[state];
}

int offers(int ch) { return npost[ch] + ndup[ch] + nreject[ch]; }

void reset_feed(int ch) {
    npost[ch] = nreject[ch] = ndup[ch] = 0;
    size[ch] = rsize[ch] = 0;
    chan_time[ch] = lib_time();
}

// One channel's counters to the feed-in statistics.
void hand_over(int ch, int secs) {
    dmsg("chan: chan_stats_add %d %d\n", ch, offers(ch));
    dmsg("chan: stats_feed %d %d\n", ch, secs);
    stats_feed(chan_getipname(ch), secs, nreject[ch], npost[ch] - nreject[ch], ndup[ch], size[ch],
               0.0, rsize[ch]);
    reset_feed(ch);
}

void close_trace() {
    if (trace_fp) fclose(trace_fp);
    trace_fp = nullptr;
    trace_ch = -1;
}

const char *trace_path(int ch, const char *ext) {
    char name[40];
    snprintf(name, sizeof name, "chan_%d.%s", ch, ext);
    return file_log(name);
}

FILE *open_trace(int ch) {
    if (trace_fp && trace_ch == ch) return trace_fp;
    close_trace();
    const char *path = trace_path(ch, "log");
    trace_fp = fopen(path, "ae");
    if (!trace_fp) {
        emsg("Cannot write to %s", path);
        return nullptr;
    }
    trace_ch = ch;
    return trace_fp;
}

// Length of the first word of a line (up to a blank, tab or line end).
int first_word(const char *b, int len, char *word, int size) {
    int i = 0;
    while (i < len && i < size - 1 && b[i] != ' ' && b[i] != '\t' && b[i] != '\r' && b[i] != '\n') {
        char c = b[i];
        word[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        i++;
    }
    word[i] = 0;
    return i;
}

// The secret verb that starts the line, or null.
const char *secret_verb(const char *b, int len, char *word, int size) {
    first_word(b, len, word, size);
    return word[0] && chan_issecret(word) ? word : nullptr;
}

// Writes bytes as they are, but every line whose first word carries a
// password as that word and " XXXXX".
long write_masked(FILE *f, const char *b, int len) {
    long wrote = 0;
    int pos = 0;
    while (pos < len) {
        const char *nl = static_cast<const char *>(memchr(b + pos, '\n', len - pos));
        int end = nl ? static_cast<int>(nl - b) + 1 : len;
        char word[40];
        const char *verb = secret_verb(b + pos, end - pos, word, sizeof word);
        if (verb) {
            wrote += fprintf(f, "%s XXXXX%s", verb, nl ? "\n" : "");
        } else {
            fwrite(b + pos, 1, end - pos, f);
            wrote += end - pos;
        }
        pos = end;
    }
    return wrote;
}

// The listing line of one open channel.
void status_line(String s, int ch, long long *total_out) {
    const char *num = chan_getipnum(ch), *name = chan_getipname(ch);
    int sock = nntp_chan(ch);
    if (strcmp(num, "panicipnum") == 0 || strcmp(name, "NULL_ipname") == 0) {
        str_printf(s, "Chan[%d:%d]: NULL???\r\n", ch, sock);
        return;
    }
    char limit[30] = "";
    if (chan_xoutspeed(ch) > 0) snprintf(limit, sizeof limit, "/%d", chan_xoutspeed(ch));
    char who[200];
    int t = lib_time();
    if (chan_isihave(ch))
        snprintf(who, sizeof who, "In %d rej %d age %d open %d last %d", npost[ch], nreject[ch],
                 t - chan_time[ch], t - chan_opentime(ch), t - chan_lasttime(ch));
    else if (strcmp(chan_getid(ch), "Unknown") != 0)
        snprintf(who, sizeof who, "%.100s", chan_getid(ch));
    else
        snprintf(who, sizeof who, "%.100s", chan_getuser(ch));
    int out = nntp_curspeedout(ch);
    str_printf(s, "Chan[%d:%d] %s%s o=%d in=%d/s out=%d%s/s %lldk %.2g %.100s %.100s %s %s %s %s %s %s%s",
               ch, sock, nntp_isslowdown(ch) ? "S" : "", nntp_isbusy(ch) ? "B" : " ",
               nntp_outsz(ch), nntp_curspeed(ch), out, limit, nntp_gettotal(ch), hitrate[ch], num,
               name, mode_str(chan_getstate(ch)), chan_busystr(ch), who,
               nntp_isthread(ch) ? "ISTH" : "", nntp_ismulti(ch) ? "VM " : " ",
               nntp_getpending(ch) ? "P" : "", nntp_getbusy(ch) ? "B" : "");
    if (chan_isihave(ch) && nntp_ismulti(ch))
        str_adds(s, "\r\nPANIC++++PANIC FEED IS COMING FROM VMULTI - SEND FEEDS TO PORT 7500", 68);
    str_adds(s, "\r\n", 2);
    *total_out += out;
}

// Closes a channel that has been quiet longer than its time-out.
void close_if_idle(int ch) {
    int idle = lib_time() - chan_lasttime(ch), limit = chan_gettimeout(ch);
    if (idle > limit + kForceGrace) {
        wmsg("chan: Forcing closed idle channel %d, idle for %d seconds, limit=%d\n", ch, idle, limit);
        nntp_doclose(ch);
    } else if (idle > limit) {
        wmsg("chan: Closing idle channel %d, idle for %d seconds limit %d\n", ch, idle, limit);
        chan_close(ch);
    }
}

StatusReport status_report;  // filled by core at start; never cleared
}  // namespace

// ---- Connection start and end ---------------------------------------------------------

void chanstat_reset(int ch) {
    if (!valid(ch)) return;
    xisihave[ch] = rcvset[ch] = 0;
    hitrate[ch] = 0;
    reset_feed(ch);
    if (trace_ch == ch) close_trace();
    dolog[ch] = 0;
    loglen[ch] = 0;
}

void chanstat_closed(int ch) {
    if (!valid(ch) || npost[ch] <= 0) return;
    int secs = lib_time() - chan_time[ch];
    stats_feed(chan_getipname(ch), secs, nreject[ch], npost[ch] - nreject[ch], ndup[ch], size[ch],
               0.0, rsize[ch]);
    double speed = secs > 0 ? static_cast<double>(npost[ch]) / secs : 1.0;
    imsg("chan: Channel %d closed Total %d, failed %d, speed %g \n", ch, npost[ch], nreject[ch],
         speed);
    npost[ch] = 0;
}

// ---- Marks and counters ------------------------------------------------------------------

void chan_setisihave(int ch, int flag) {
    if (!valid(ch)) return;
    if (!rcvset[ch]) {
        rcvset[ch] = 1;
        int want = atoi(config_get(C_TCP_RCVBF));
        nntp_setrcvbf_chan(ch, want > 0 ? want : kRcvDefault);
    }
    int tout = atoi(config_get(C_IHAVE_CHAN_TIMEOUT));
    if (flag && !xisihave[ch] && tout > 0) chan_settimeout(ch, tout);
    xisihave[ch] = flag ? 1 : 0;
}

int chan_isihave(int ch) { return valid(ch) && xisihave[ch]; }

void chan_gotpost(int ch, int accepted, int bytes) {
    if (!valid(ch)) return;
    npost[ch]++;
    size[ch] += bytes;
    if (!accepted) {
        nreject[ch]++;
        rsize[ch] += bytes;
    }
}

void chan_gotdup(int ch) {
    if (valid(ch)) ndup[ch]++;
}

void chan_setused(int ch) {
    if (valid(ch)) chan_setlasttime(ch, lib_time());
}

void chan_sethitrate(int ch, double rate) {
    if (valid(ch)) hitrate[ch] = rate;
}

void cstat_init(int ch) {
    if (!valid(ch)) return;
    cs_time[ch] = lib_time();
    cs_in[ch] = cs_out[ch] = 0;
    cs_nread[ch] = 0;
}

void cstat_addin(int ch, int bytes) {
    if (valid(ch)) cs_in[ch] += bytes;
}
void cstat_addout(int ch, int bytes) {
    if (valid(ch)) cs_out[ch] += bytes;
}
void cstat_addnread(int ch, int count) {
    if (valid(ch)) cs_nread[ch] += count;
}

// ---- Reports --------------------------------------------------------------------------------

String chan_status() {
    if (!status_str) status_str = str_new();
    String s = status_str;
    str_setlen(s, 0);
    long long total_out = 0;
    int n = chan_nchan();
    for (int ch = 0; ch < n; ch++) {
        if (!chan_isopen(ch)) {
            if (!chan_isfree(ch)) str_printf(s, "Chan[%d]: Lost channel, never closed \r\n", ch);
            continue;
        }
        status_line(s, ch, &total_out);
    }
    str_printf(s, "Total out %lld/s\n", total_out);
    str_adds(s, "\r\n\r\n", 4);
    return s;
}

const char *chan_showcon() {
    std::unordered_set<std::string> seen;
    int con = 0, feeds_in = 0, feeds_out = 0;
    long long in = 0, out = 0;
    int n = chan_nchan();
    for (int ch = 0; ch < n; ch++) {
        if (!chan_isopen(ch)) continue;
        const char *addr = chan_getipnum(ch);
        // The address table is full: the count stops here.
        if (static_cast<int>(seen.size()) >= kMaxUnique && !seen.count(addr)) break;
        seen.insert(addr);
        con++;
        if (chan_isihave(ch)) feeds_in++;
        if (chan_getstate(ch) == C_GETITEM) feeds_in++;
        if (chan_getstate(ch) == C_LIVE) feeds_out++;
        in += nntp_curspeed(ch);
        out += nntp_curspeedout(ch);
    }
    snprintf(showcon_buf, sizeof showcon_buf,
             "Con %d, Unique %d, Feeds_in %d, Feeds_out %d, Total_in %lldk/s, Total_out %lldk/s\n",
             con, static_cast<int>(seen.size()), feeds_in, feeds_out, in / 1000, out / 1000);
    return showcon_buf;
}

void chan_stats_add(int ch) {
    if (!valid(ch) || offers(ch) < kMinOffers) return;
    // The time is counted once per peer: the other channels of the same host
    // hand over their counts with 0 seconds.
    std::string host = chan_getipname(ch);
    int n = chan_nchan();
    for (int i = 0; i < n; i++) {
        if (i == ch || !chan_isopen(i) || offers(i) == 0) continue;
        if (host == chan_getipname(i)) hand_over(i, 0);
    }
    hand_over(ch, lib_time() - chan_time[ch]);
}

void cstat_log(int ch) {
    if (ch < 0 || !valid(ch) || !config_true(C_LOG_IO)) return;
    time_t t = lib_time();
    struct tm tm;
    localtime_r(&t, &tm);
    char name[40];
    snprintf(name, sizeof name, "io_%04d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    const char *path = file_log(name);
    FILE *f = fopen(path, "ae");
    if (!f) {
        filemsg("Could not append to %s\n", path);
        return;
    }
    fprintf(f, "%02d%02d%02d/%02d:%02d:%02d/IO1/%d/%s/%s/%lld/%lld/%d/\n", tm.tm_year % 100,
            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
            static_cast<int>(t) - cs_time[ch], chan_getuser(ch), chan_getipname(ch), cs_in[ch],
            cs_out[ch], cs_nread[ch]);
    fclose(f);
    cstat_init(ch);
}

// ---- Idle checks ------------------------------------------------------------------------------

void chan_purge() {
    int n = chan_nchan();
    for (int ch = 0; ch < n; ch++) {
        if (!chan_isopen(ch)) continue;
        chan_stats_add(ch);
        const ChanHooks &h = chan_hooks();
        if (h.thread_owns && h.thread_owns(ch)) continue;
        if (nntp_getpending(ch) && h.pending_timeout) h.pending_timeout(ch);
        close_if_idle(ch);
    }
}

void chan_purge2() {
    int n = chan_nchan();
    for (int ch = 0; ch < n; ch++)
        if (chan_isopen(ch) && nntp_getpending(ch) && chan_hooks().pending_timeout)
            chan_hooks().pending_timeout(ch);
}

// ---- Protocol trace -----------------------------------------------------------------------------

void chan_setlog(int ch, int flag) {
    if (!valid(ch)) return;
    dolog[ch] = flag ? 1 : 0;
    if (!flag && trace_ch == ch) close_trace();
}

int chan_islogging(int ch) { return valid(ch) && dolog[ch]; }

void chan_writelog(int ch, int out, const char *bytes, int len) {
    if (!valid(ch) || !bytes || len < 0) return;
    if (trace_fp && trace_ch != ch) close_trace();
    if (loglen[ch] > kTraceMax) {
        close_trace();
        unlink(trace_path(ch, "log"));
        loglen[ch] = 0;
    }
    FILE *f = open_trace(ch);
    if (!f) return;
    const char *dir = out ? "<-- " : "--> ";
    char word[40];
    if (config_true(C_CHAN_LOGALL)) {
        fprintf(f, "%s{", dir);
        loglen[ch] += write_masked(f, bytes, len) + 6;
        fputs("}\n", f);
    } else if (const char *verb = secret_verb(bytes, len, word, sizeof word)) {
        loglen[ch] += fprintf(f, "%s%s XXXXX\n", dir, verb);
    } else {
        int n = len < kTraceCut ? len : kTraceCut;
        for (int i = 0; i < n; i++)
            if (bytes[i] == '\r' || bytes[i] == '\n') n = i;
        loglen[ch] += fprintf(f, "%s%.*s\n", dir, n, bytes);
    }
    fflush(f);
}

void chan_savelog(int ch) {
    if (!chan_islogging(ch)) return;
    close_trace();
    std::string from = trace_path(ch, "log");
    std::string to = trace_path(ch, "err");
    emsg("Copying log of failure to %s\n", to.c_str());
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    int outfd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (outfd >= 0) {
        char buf[1000];
        ssize_t got;
        while ((got = read(in, buf, sizeof buf)) > 0)
            if (write(outfd, buf, got) != got) break;
        close(outfd);
    }
    close(in);
}

void chanstat_reset_all() {
    for (int ch = 0; ch < kMaxChan; ch++) {
        xisihave[ch] = rcvset[ch] = 0;
        npost[ch] = nreject[ch] = ndup[ch] = 0;
        size[ch] = rsize[ch] = hitrate[ch] = 0;
        chan_time[ch] = cs_time[ch] = cs_nread[ch] = 0;
        cs_in[ch] = cs_out[ch] = 0;
        dolog[ch] = 0;
        loglen[ch] = 0;
    }
    if (trace_fp) fclose(trace_fp);
    trace_fp = nullptr;
    trace_ch = -1;
    showcon_buf[0] = '\0';
}

void chan_set_status_report(const StatusReport &r) { status_report = r; }
const StatusReport &chan_status_report() { return status_report; }
