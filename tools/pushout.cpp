// pushout.cpp: the push transmitter's command line, work files, run cycle,
// report and site log (pushout.h).
//
// Work files, in the work area, named by feed_fname from the base name:
// base.log (this log, emptied at start), base.send (the queue the server
// handed over; removed when sent to its end), base.upto (the restart point:
// one message-id), base.reque (lines to offer again; the server merges it).
//
// The restart point names a queue line before which every line is finished
// (sent, refused, requeued or skipped), so a run that stops anywhere offers
// again only what may not have reached its end: lines are finished out of
// order when a peer answers streamed offers out of order.
#include "tools/pushout.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "lib/words.h"
#include "server/fts/ftslib.h"
#include "tools/toollog.h"

// Sends a queue of articles to a peer, a mail server, a UUCP directory or the search index, and
// can repeat at set times. pushout_main reads the options into po, opens the log and calls
// send_start, which opens the links; pushout_tick watches the counters in pr and calls
// pushout_done when a run is finished or a link has closed. pushout_done removes the work files of
// a complete run, then exits or, with -at, waits for the next run. line_read and line_done track
// queue lines, so that write_upto_safe stores a restart point with no unfinished line before it.
PushOpts po;
PushRun pr;

namespace {

constexpr int kDebugLine = 99;      // fixed: characters of pushout.debug's line
constexpr int kMaxArgs = 60;
constexpr int kLogCloseEvery = 11;  // seconds: the log reaches the disk this often
constexpr int kLogRotate = 50000;   // lines before the log starts again
constexpr int kAtSkip = 70;         // a second match this soon after a start is skipped
constexpr int kQuitWait = 4;        // seconds the links get to take QUIT

// ---- Command line ------------------------------------------------------------------------

struct Opt {
    const char *name;
    int words;     // values it takes
    char *text;    // where the value goes (size bytes), or null
    int size;
    int *flag;     // set to value
    int value;
};

// An entry either sets an int (flag and value) or copies words into a text of po. -lf and -crlf
// write the same int, so the later one on the command line wins.
const Opt kOpts[] = {
    {"-nostream", 0, nullptr, 0, &po.nostream, 1},
    {"-mail", 1, po.mail, sizeof po.mail, nullptr, 0},
    {"-smtp", 1, po.smtp, sizeof po.smtp, nullptr, 0},
    {"-all", 1, po.all, sizeof po.all, nullptr, 0},
    {"-to", 1, po.to, sizeof po.to, nullptr, 0},
    {"-from", 1, po.from, sizeof po.from, nullptr, 0},
    {"-bounce_user", 0, nullptr, 0, &po.bounce_user, 1},
    {"-dots", 0, nullptr, 0, &po.dots, 1},
    {"-strip_newsgroups", 0, nullptr, 0, &po.strip_newsgroups, 1},
    {"-strip_to", 0, nullptr, 0, &po.strip_to, 1},
    {"-keep_path", 0, nullptr, 0, &po.keep_path, 1},
    {"-uucp", 1, po.uucp, sizeof po.uucp, nullptr, 0},
    {"-lf", 0, nullptr, 0, &po.crlf, 0},
    {"-crlf", 0, nullptr, 0, &po.crlf, 1},
    {"-fts", 0, nullptr, 0, &po.fts, 1},
    {"-feed_file", 0, nullptr, 0, &po.feed_file, 1},
    {"-user", 1, po.user, sizeof po.user, nullptr, 0},
    {"-pass", 1, po.pass, sizeof po.pass, nullptr, 0},
    {"-name", 1, po.base, sizeof po.base, nullptr, 0},
    {"-at", 2, po.at, sizeof po.at, nullptr, 0},
    {"-detach", 0, nullptr, 0, &po.detach, 1},
    {"-debug", 0, nullptr, 0, &po.debug, 1},
    {"-logdata", 0, nullptr, 0, &po.logdata, 1},
};

void usage() {
    printf("Usage: pushout sitename [-nostream] [-at minutes hours] [-mail address] "
           "[-uucp directory] [-lf]\n");
}

// A site or base name becomes part of the work files' names.
bool name_ok(const char *s) {
    // A slash is not among the allowed characters, so the name cannot lead out of the work area:
    // news.example:119 passes, while an empty name, .log and a..b do not.
    if (!*s || *s == '.' || strstr(s, "..")) return false;
    for (; *s; s++)
        if (!isalnum(static_cast<unsigned char>(*s)) && !strchr("._+:-", *s)) return false;
    return true;
}

bool has_crlf(const char *s) { return strpbrk(s, "\r\n") != nullptr; }

// The words of pushout.debug's first line, when the file is there.
int debug_words(char *line, char **words) {
    FILE *f = fopen("pushout.debug", "re");
    if (!f) return 0;
    char buf[kDebugLine + 2] = "";
    if (!fgets(buf, sizeof buf, f)) buf[0] = '\0';
    fclose(f);
    buf[strcspn(buf, "\r\n")] = '\0';
    ncpy(line, buf, kDebugLine);
    printf("Using DEBUG command line: %s\n", line);
    return token_split(line, words, " \t", kMaxArgs);
}

const Opt *find_opt(const char *w) {
    for (const Opt &o : kOpts)
        if (strcmp(o.name, w) == 0) return &o;
    return nullptr;
}

// Takes an option's value words; false when they are missing.
bool take_value(const Opt &o, char **argv, int argc, int *i) {
    // The last value sits at *i + words, which must stay below argc: -at at index 2 with argc 5
    // uses 3 and 4 and just fits. Its two words are joined into one text such as "0,30 *".
    if (*i + o.words >= argc) return false;
    std::string v;
    for (int k = 1; k <= o.words; k++) {
        const char *w = argv[*i + k];
        if (strcmp(o.name, "-pass") != 0) printf("args [%d] %s \n", *i + k, w);
        if (k > 1) v += " ";
        v += w;
    }
    ncpy(o.text, v.c_str(), o.size - 1);
    *i += o.words;
    return true;
}

// ---- Site log ------------------------------------------------------------------------------

FILE *logf;
char log_name[600];
time_t log_closed_at;
int log_lines;

// Closing is how the log is flushed. It leaves logf null, and the next log_line opens the file
// again for appending, so this may be called between any two lines.
void log_close() {
    if (logf) fclose(logf);
    logf = nullptr;
    log_closed_at = lib_time();
}

void log_line(const char *text) {
    if (!*log_name) {
        fputs(text, stdout);
        fflush(stdout);
        return;
    }
    if (!logf) logf = fopen(log_name, "ae");
    if (!logf) {
        fputs(text, stdout);
        return;
    }
    // The 50001st line starts the file again: the notice reports 50000, and the count goes on from
    // 1 for the line written below.
    if (++log_lines > kLogRotate) {
        fclose(logf);
        logf = fopen(log_name, "we");
        if (!logf) return;
        fprintf(logf, "Log file rotated with %d lines\n", log_lines - 1);
        log_lines = 1;
    }
    time_t t = lib_time();
    struct tm tm{};
    localtime_r(&t, &tm);
    fprintf(logf, "%02d %02d:%02d:%02d: %s", tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text);
    if (t - log_closed_at >= kLogCloseEvery) log_close();
}

void log_sink(int level, const char *text, const char *syserr, int too_long) {
    char buf[5200];
    switch (level) {
    case TL_DEBUG:
        return;
    case TL_ERROR:
        log_line(text);
        log_close();  // so that the error reaches the disk
        return;
    case TL_FILE:
        log_line(text);
        snprintf(buf, sizeof buf, "file: %s \n", syserr);
        log_line(buf);
        return;
    case TL_FILEINFO:
        if (too_long) {
            log_line("FATAL, fiMSG ERROR TOO LONG\n");
            return;
        }
        snprintf(buf, sizeof buf, "(%s) %s", syserr, text);
        log_line(buf);
        return;
    default:
        log_line(text);
    }
}

// ---- Run cycle -------------------------------------------------------------------------------

struct Inflight {
    long idx;
    std::string mid;
    bool done;
};
// Queue lines read but not yet taken off, in queue order; a finished line stays while one before
// it is still open.
std::deque<Inflight> inflight;
// Not set back between runs, so a late line_done with a number from an earlier run matches
// nothing.
long next_idx;
std::string safe_mid;

void detach() {
    pid_t p = fork();
    if (p < 0) {
        printf("Detach(), fork failed %s\n", strerror(errno));
        return;
    }
    if (p > 0) exit(0);
    if (setsid() < 0) printf("Detach(), child setsid failed %s\n", strerror(errno));
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
}

void remove_file(const char *path) {
    imsg("Remove file %s \n", path);
    unlink(path);
}

// QUIT on both links, then at most kQuitWait seconds for the output to
// leave and the peers to close.
void quit_links() {
    // A copy, so that the loop can mark a link as gone with -1 while pr still holds the numbers
    // for the closing pass at the end.
    int links[2] = {pr.local, pr.dest};
    for (int ch : links)
        if (ch >= 0 && nntp_isopen(ch)) c_print(ch, "QUIT\r\n");
    time_t until = lib_time() + kQuitWait;
    while (lib_time() < until) {
        bool any = false;
        for (int &ch : links) {
            if (ch < 0 || !nntp_isopen(ch)) {
                ch = -1;
                continue;
            }
            any = true;
            if (nntp_isbusy(ch)) nntp_write_now(ch);
            pollfd p{nntp_chan(ch), POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char scratch[4097];
                if (nntp_read(ch, scratch, 4096) < 0) ch = -1;
            }
        }
        if (!any) break;
    }
    for (int ch : {pr.local, pr.dest})
        if (ch >= 0 && nntp_isopen(ch)) nntp_doclose(ch);
    pr.local = pr.dest = -1;
}

void wait_for_at() {
    for (;;) {
        for (int i = 0; i < 5; i++) {
            sleep(1);
            if (po.fts) fts_background();
        }
        if (!conf_isat(po.at)) continue;
        // The time pattern is given in minutes and hours but tested about every five seconds, so a
        // run that starts at 10:00:03 and ends at 10:00:20 would match 10:00 again. A start within
        // 70 seconds of the last one is therefore passed over.
        if (lib_time() - pr.last_start < kAtSkip) continue;
        return;
    }
}

// nntp_open logs its own failure.
void open_link(int *ch, const char *dest) { *ch = nntp_open(dest); }

}  // namespace

// Returns 1 to go on; 0 means stop, with the exit code in *status: 0 after a usage text, 1 after a
// missing or refused value. The names are checked after base has taken the site as its default, so
// both are tested before they form file names.
int pushout_args(int argc, char **argv, int *status) {
    static char dline[kDebugLine + 1];
    static char *dwords[kMaxArgs];
    int n = debug_words(dline, dwords);
    // The first word of the debug line stands for the program name, as argv[0] does, and is
    // skipped by the loop. Without the file the real command line stays in force.
    if (n > 0) {
        argc = n;
        argv = dwords;
    }
    *status = 0;
    for (int i = 1; i < argc; i++) {
        const char *w = argv[i];
        printf("args [%d] %s \n", i, w);
        if (strncmp(w, "-con", 4) == 0) {
            if (i + 1 >= argc) {
                printf("Option %s needs a value\n", w);
                *status = 1;
                return 0;
            }
            ncpy(po.conf, argv[++i], sizeof po.conf - 1);
            printf("args [%d] %s \n", i, po.conf);
            continue;
        }
        if (const Opt *o = find_opt(w)) {
            if (o->flag) *o->flag = o->value;
            if (o->words && !take_value(*o, argv, argc, &i)) {
                if (o->words == 2) {
                    printf("Usage: -at minutes hours (e.g. -at 0,30 *)\n");
                    return 0;
                }
                printf("Option %s needs a value\n", w);
                *status = 1;
                return 0;
            }
            continue;
        }
        if (*w != '-' && !po.site[0]) {
            ncpy(po.site, w, sizeof po.site - 1);
            continue;
        }
        printf("Unrecognized %s \n", w);
    }
    if (po.feed_file) po.fts = 1;
    if (!po.site[0]) {
        usage();
        return 0;
    }
    if (!po.base[0]) ncpy(po.base, po.site, sizeof po.base - 1);
    if (!name_ok(po.site) || !name_ok(po.base)) {
        printf("Site name {%s} or base name {%s} may hold only letters, digits and ._+:- "
               "and no ..\n", po.site, po.base);
        *status = 1;
        return 0;
    }
    if (has_crlf(po.user) || has_crlf(po.pass)) {
        printf("-user and -pass may not hold line ends\n");
        *status = 1;
        return 0;
    }
    return 1;
}

// With a UUCP directory or the search index there is no remote peer: send_start opens just the
// local link and pushout_tick does not ask for the other.
int no_end() { return po.uucp[0] || po.fts; }

void pushout_log_open() {
    ncpy(log_name, feed_fname(po.base, ".log"), sizeof log_name - 1);
    FILE *f = fopen(log_name, "we");
    if (f) fclose(f);
    log_lines = 0;
    log_closed_at = lib_time();
    toollog_set(log_sink);
}

int pushout_main(int argc, char **argv) {
    int status;
    if (!pushout_args(argc, argv, &status)) return status;
    if (po.conf[0]) config_set_path(po.conf);
    // The work files (queue, restart point, log) live in the work area only.
    if (!*config_get(C_WORKAREA)) {
        printf("pushout: no work area (WORKAREA) in %s, nothing done\n", get_dconfig());
        return 1;
    }
    if (po.detach) detach();
    pushout_log_open();
    if (po.fts && !fts_init(get_fts_dir(), 0)) return 1;
    ncpy(pr.send_name, feed_fname(po.base, ".send"), sizeof pr.send_name - 1);
    ncpy(pr.reque_name, feed_fname(po.base, ".reque"), sizeof pr.reque_name - 1);
    ncpy(pr.upto_name, feed_fname(po.base, ".upto"), sizeof pr.upto_name - 1);
    imsg("Sitename {%s} files {%s} send %s\n", po.site, po.base, pr.send_name);
    for (SendSlot &s : pr.slots) s.text = str_new();
    pr.item = str_new();
    // A write to a link the peer has closed then fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    pr.last_start = pr.last_flush = lib_time();
    if (po.feed_file) pushout_file_fts();
    nntp_startup();
    send_start();
    nntp_wait();
}

// Starts one run. pushout_done calls it again for the next -at time, so counters and line tracking
// are cleared first. It returns 0 only when the local link fails; a failed destination is left to
// pushout_tick, which finds it not open.
int send_start() {
    pr.nread = pr.nsent = pr.nrejected = 0;
    pr.start = lib_time();
    pr.ready = pr.streaming = 0;
    pr.ended = 0;
    inflight.clear();
    safe_mid.clear();
    const char *local = config_get(C_MYNAME);
    imsg("Local site {%s} \n", local);
    pr.lstate = H_HELLO;
    open_link(&pr.local, local);
    if (pr.local < 0) return 0;
    if (no_end()) return 1;
    char dest[400];
    // -smtp names the host only together with -mail; otherwise the site is the host. In mail mode
    // mx.example becomes mx.example:25.
    const char *host = po.mail[0] && po.smtp[0] ? po.smtp : po.site;
    // A mail server given with its own port keeps it (a test's stand-in).
    if (po.mail[0] && !strchr(host, ':'))
        snprintf(dest, sizeof dest, "%s:25", host);
    else
        snprintf(dest, sizeof dest, "%s", host);
    imsg("Destination  site {%s} \n", dest);
    pr.dstate = po.mail[0] ? M_HELLO : T_HELLO;
    open_link(&pr.dest, dest);
    return 1;
}

void pushout_tick() {
    if (po.fts) fts_background();
    logit("nget %d nsendque %d ncheck %d nsending %d \n", pr.nget, pr.nsendque, pr.nchecks, pr.nsending);
    if (lib_time() - pr.last_flush > 10) {
        log_close();
        pr.last_flush = lib_time();
    }
    // end_run only leaves a mark, 1 for complete or 2 for broken off; the links are closed and the
    // files removed from here, not in the middle of the code that reported the end.
    if (pr.ended) {
        int complete = pr.ended == 1;
        pr.ended = 0;
        pushout_done(complete);
        return;
    }
    bool local_open = pr.local >= 0 && nntp_isopen(pr.local);
    bool dest_open = no_end() || (pr.dest >= 0 && nntp_isopen(pr.dest));
    if (!local_open || !dest_open) {
        emsg("Thats odd, channel closed from %d to %d \n", pr.local, pr.dest);
        // A lost link ends the run as incomplete, so the queue and the restart point stay for the
        // next one.
        pushout_done(0);
        return;
    }
    // pushout_done(1) deletes the queue, so it must be open and read to its end, and all four
    // counters must be zero: work still under way would have no queue line to be offered from
    // again.
    if ((no_end() || pr.ready) && pr.nget == 0 && pr.nsendque == 0 && pr.nchecks == 0 &&
        pr.nsending == 0 && pr.send && pr.send_eof) {
        imsg("Closing because nget is empty and feof\n");
        pushout_done(1);
        return;
    }
    send_ifready();
}

void end_run(int complete) {
    // The first caller decides: after end_run(0) a later end_run(1) cannot turn the run into a
    // complete one, which would delete the queue.
    if (!pr.ended) pr.ended = complete ? 1 : 2;
}

void pushout_done(int complete) {
    imsg("Done pushout\n");
    if (pr.send) fclose(pr.send);
    if (pr.reque) fclose(pr.reque);
    pr.send = pr.reque = nullptr;
    if (complete) {
        remove_file(pr.send_name);
        remove_file(pr.upto_name);
    }
    if (!po.feed_file) {
        send_report();
        uucp_close();
        quit_links();
    }
    if (po.at[0]) {
        if (!po.feed_file) dns_clear();
        imsg("Waiting for next pushout time {%s} \n", po.at);
        // What a broken-off run left in the slots and link buffers must not carry over into the
        // next run.
        slots_reset();
        link_buffers_reset();
        wait_for_at();
        pr.last_start = lib_time();
        if (!po.feed_file) send_start();
        return;
    }
    if (!po.feed_file) send_report();
    if (po.fts) fts_close();  // the cached postings and the total reach the files
    imsg("Exiting\n");
    imsg("Exit completed\n");
    log_close();
    exit(1);
}

void send_report() {
    long secs = lib_time() - pr.start;
    // A run shorter than a second counts as one, which avoids dividing by zero; 120 articles in 60
    // seconds give 2 per second.
    if (secs < 1) secs = 1;
    double rate = static_cast<double>(pr.nsent) / static_cast<double>(secs);
    if (po.fts)
        imsg("%d processed,  %g per second \n", pr.nsent, rate);
    else
        imsg("%d read, %d sent, %d rejected, %g per second \n", pr.nread, pr.nsent, pr.nrejected, rate);
    logit("nget %d nsendque %d ncheck %d nsending %d, ready %d \n", pr.nget, pr.nsendque, pr.nchecks,
          pr.nsending, pr.ready);
    log_close();
}

void logit(const char *fmt, ...) {
    if (!po.debug) return;
    char buf[5000];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_line(buf);
}

long line_read(const char *line) {
    long idx = ++next_idx;
    inflight.push_back({idx, queue_msgid(line), false});
    return idx;
}

void line_done(long idx) {
    for (Inflight &f : inflight)
        if (f.idx == idx) f.done = true;
    while (!inflight.empty() && inflight.front().done) {
        safe_mid = inflight.front().mid;
        inflight.pop_front();
    }
}

void write_upto_safe() {
    // Stored only when the read count is a multiple of 50, which spares a file write per line.
    // While no line is finished safe_mid is empty, and the check keeps an empty restart point from
    // being written.
    if (pr.nread % 50 == 0 && !safe_mid.empty()) write_upto(safe_mid.c_str(), 1);
}

int write_upto(const char *msgid, int newline) {
    char tmp[620];
    // The text goes to a side file that is renamed into place, so a stop in between leaves the old
    // restart point whole.
    snprintf(tmp, sizeof tmp, "%s.new", pr.upto_name);
    FILE *f = fopen(tmp, "we");
    if (!f) {
        emsg("Can't open %s \n", pr.upto_name);
        return 0;
    }
    fprintf(f, "%s%s", msgid, newline ? "\n" : "");
    if (fclose(f) != 0 || rename(tmp, pr.upto_name) != 0) {
        emsg("Can't open %s \n", pr.upto_name);
        unlink(tmp);
        return 0;
    }
    return 1;
}

// Leaves without pushout_done, so the queue and the last stored restart point stay for another
// run; send_report also closes the log before the exit.
void pushout_fatal(const char *reason) {
    emsg("VOPAL_EXIT %s\n", reason);
    send_report();
    exit(1);
}
