// fqueue.cpp: the outgoing feeds' queue files and the batch feed reader.
// Owns the queue line format, the per-feed .feed writers, the hand-over
// renames, the batch reader's one open batch and its checkpoint, the
// transmit jobs of builtin and SMTP feeds and the routing of local posts.
//
// Before touching this file:
// - Queue lines go to the kernel with one write(2) each on an O_APPEND
//   descriptor: a line is never half in a buffer when another program (the
//   push transmitter, the standalone feeder) renames or reads the file, and
//   a killed server loses no line it wrote.
// - The push transmitter (-feed_file) takes .feed over itself, renaming it
//   while it holds an exclusive flock on it. Each line is written under a
//   shared flock after a check that the open file still has the name; a file
//   that was renamed is closed and .feed opened anew, so no line goes into a
//   file after it was taken over. The shared lock waits at most for the
//   other program's rename.
// - The server never renames onto an existing .send or .sending: the renames
//   refuse to replace (RENAME_NOREPLACE), so another program's batch is never
//   overwritten even if it appears between the test and the rename.
// - fout[f] is indexed by feed number, which changes at a reload; the feed
//   table flushes (feed_flush) before it reloads, and a writer whose feed
//   number now names another site is reopened for it.
// - The batch reader keeps one batch (fcur) at a time. Its checkpoint .upto
//   holds the number of lines of .sending fully handled; it is rewritten
//   through a temporary file and a rename, never removed first. The line in
//   hand counts as handled once it is requeued: the requeue writes the line
//   to .feed first and the checkpoint right after, so a line is never in
//   both places for a resumed batch (a crash between the two can only offer
//   it twice, never lose it).
// - Site names become file names; the feed table admits only names that
//   cannot leave the work area (letters, digits, ". _ - + :", no "..").

#include "server/feed/fqueue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/store/db.h"
#include "server/feed/feed.h"
#include "server/feed/feed_int.h"
#include "server/group/group.h"
#include "server/overview/item.h"

namespace {

constexpr int kFlushLines = 200;   // lines between forced flushes (tuning choice)
constexpr int kLineMax = 1024;     // a queue line as written; longer ones are never made
constexpr int kSkipShown = 398;    // the debug copy of a skipped line
constexpr int kRestartSecs = 300;  // a batch is not restarted sooner than this
constexpr int kPriNntp = 10;       // update-queue priorities of the transmit jobs (fixed)
constexpr int kPriSmtp = 11;

// A feed's open .feed, with the site it was opened for (a reload can give
// the feed number to another site before the file is closed) and the file
// it is (another program may take the name over).
struct Out {
    int fd = -1;
    std::string site;
    dev_t dev = 0;
    ino_t ino = 0;
};
Out fout[kMaxFeeds];
int nout;  // lines written since the last flush

// The batch reader.
int fcur = -1;  // feed of the open batch, -1 none
FILE *fsend;    // the open .sending
std::string send_fname, upto_fname;
int nsent;  // lines read from .sending
bool done_in_hand;  // the line read last was put back in .feed: the checkpoint counts it
int isposting, issmtp;
char fmsgid[600];
int fgrp, fnum, fcount;
int doagain;

bool bad_field(const char *s) { return !*s || strpbrk(s, " \t\r\n") != nullptr; }

int as_int(const char *s) {
    int v = 0;
    while (*s == ' ' || *s == '\t') s++;
    std::from_chars(s, s + strlen(s), v);
    return v;
}

// The retry count of a third field: "f:<n>" as written, "tries=<n>" as older
// queues have it; 0 otherwise.
int tries_of(const char *field) {
    if (!strncmp(field, "f:", 2)) return as_int(field + 2);
    if (!strncmp(field, "tries=", 6)) return as_int(field + 6);
    return 0;
}

// Reads one line of any length; the line end is not kept. false at the end.
bool read_line(FILE *in, std::string &line) {
    line.clear();
    int c;
    while ((c = getc(in)) != EOF) {
        if (c == '\n') return true;
        line.push_back(static_cast<char>(c));
    }
    return !line.empty();
}

int nretry_limit() {
    int n = as_int(config_get(C_FEED_NRETRY));
    return n == 0 ? kQueueNretry : n;
}

bool exists(const std::string &path) { return lib_exists(path.c_str()); }

// rename that never replaces an existing target; 0 on success as rename(2).
int rename_new(const char *from, const char *to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: test, then rename.
    if (lib_exists(to)) {
        errno = EEXIST;
        return -1;
    }
    return rename(from, to);
}

// The queue path of feed f as a kept copy, "" when refused.
std::string qpath(int f, const char *ext) {
    const char *p = feed_qname(f, ext);
    return p ? p : "";
}

void close_out(int f) {
    if (fout[f].fd < 0) return;
    dmsg("feed: Close feed [%d] \n", f);
    if (xclose(fout[f].fd) != 0) filemsg("feed: close of the queue file of feed %d failed\n", f);
    fout[f].fd = -1;
}

int lock(int fd, int how) {
    int r;
    while ((r = flock(fd, how)) != 0 && errno == EINTR) {
    }
    return r;
}

// Whether the open .feed of feed f is still the file its name gives.
bool still_named(int f) {
    struct stat st {};
    const char *p = feed_qname(f, ".feed");
    return p && stat(p, &st) == 0 && st.st_dev == fout[f].dev && st.st_ino == fout[f].ino;
}

// Appends one line to feed f's .feed. The push transmitter takes the file
// over by renaming it under an exclusive lock; a shared lock held from the
// test of the name to the end of the write means that a line goes either
// into the file before it is taken, or into a fresh .feed.
bool append_line(int f, const char *line, int len) {
    for (int tries = 0; tries < 3; tries++) {
        if (fout[f].fd < 0 && !feed_open(f)) return false;
        int fd = fout[f].fd;
        bool locked = lock(fd, LOCK_SH) == 0;
        if (still_named(f)) {
            bool ok = write(fd, line, len) == len;
            if (locked) lock(fd, LOCK_UN);
            return ok;
        }
        if (locked) lock(fd, LOCK_UN);
        dmsg("feed: %s was taken over, a new one is opened\n", qpath(f, ".feed").c_str());
        close_out(f);
    }
    return false;
}

void queue_job(const Feed *feed, const char *nntp_text, const char *smtp_text) {
    if (feed->builtin) {
        imsg(nntp_text, feed->site);
        group_fetch_queue().suck_queue(feed->site, kPriNntp);
    }
    if (feed->smtp) {
        imsg(smtp_text, feed->site);
        group_fetch_queue().suck_queue(feed->site, kPriSmtp);
    }
}

void doit_one(Feed *feed) {
    if (!feed->builtin && !feed->smtp) return;
    feed->nsent = 0;
    feed->last_time = 0;
    queue_job(feed, "feed: Queued outgoing NNTP {%s} \n", "feed: Queued outgoing SMTP {%s} \n");
}

void close_batch() {
    if (fsend) xfclose(fsend);
    fsend = nullptr;
    fcur = -1;
}

// Skips the lines a resumed batch already handled.
void skip_done(int n) {
    std::string line;
    for (int i = 0; i < n && read_line(fsend, line); i++)
        dmsg("feed: Skipping lined {%.*s} \n", kSkipShown, line.c_str());
}

// Renames .feed to .sending for a new batch; 1 when a batch file is ready.
int take_feed_file(const std::string &feed_name) {
    if (!exists(feed_name)) {
        imsg("No feed file, nothing to send\n");
        return 0;
    }
    imsg("Start Rename %s %s\n", feed_name.c_str(), send_fname.c_str());
    if (rename_new(feed_name.c_str(), send_fname.c_str()) != 0) {
        emsg("feed: Rename failed {%s}->{%s}\n", feed_name.c_str(), send_fname.c_str());
        return 0;
    }
    feed_flush2(1);
    unlink(upto_fname.c_str());
    return 1;
}

int read_upto() {
    FILE *in = xfopen(upto_fname.c_str(), "r");
    if (!in) return 0;
    std::string line;
    int n = read_line(in, line) ? as_int(line.c_str()) : 0;
    xfclose(in);
    return n < 0 ? 0 : n;
}

// Lines of a queue file (one per article), -1 when it cannot be read.
long long count_lines(const std::string &path) {
    int fd = xopen(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    std::string buf(1 << 20, '\0');
    long long n = 0;
    for (ssize_t got; (got = read(fd, buf.data(), buf.size())) > 0;)
        n += std::count(buf.data(), buf.data() + got, '\n');
    xclose(fd);
    return n;
}

// Moves .reque onto the end of .send.
void append_reque(const std::string &send, const std::string &reque) {
    imsg("feed: Appending reque file %s %s \n", reque.c_str(), send.c_str());
    if (!lib_append(reque.c_str(), send.c_str())) {
        emsg("Append failed in flushsite\n");
        return;
    }
    if (unlink(reque.c_str()) != 0) emsg("removed %s failed \n", reque.c_str());
}

}  // namespace

// ---- The queue line ----------------------------------------------------------------

int fq_format(char *out, int size, const char *msgid, const char *pos, int tries) {
    if (!msgid || !pos || bad_field(msgid) || bad_field(pos)) return 0;
    if (static_cast<int>(strlen(msgid)) > kQueueMidMax) return 0;
    int n = tries > 0 ? snprintf(out, size, "%s %s f:%d\n", msgid, pos, tries)
                      : snprintf(out, size, "%s %s\n", msgid, pos);
    return n > 0 && n < size ? n : 0;
}

int fq_parse(const char *line, QueueLine *out) {
    char copy[kLineMax + 1];
    if (strlen(line) > kLineMax) return 0;
    strcpy(copy, line);
    char *save = nullptr;
    const char *w[3] = {};
    int n = 0;
    for (char *t = strtok_r(copy, " \t\r\n", &save); t && n < 3;
         t = strtok_r(nullptr, " \t\r\n", &save))
        w[n++] = t;
    if (n < 2 || strlen(w[0]) > kQueueMidMax || strlen(w[1]) > kQueuePosMax) return 0;
    strcpy(out->msgid, w[0]);
    strcpy(out->pos, w[1]);
    out->tries = n > 2 ? tries_of(w[2]) : 0;
    return 1;
}

// ---- File names ------------------------------------------------------------------

const char *feed_qname(int f, const char *ext) {
    const Feed *feed = feed_get(f);
    if (!feed || !feed->site) return nullptr;
    return feed_fname(feed->site, ext);
}

// ---- Writing -----------------------------------------------------------------------

int feed_send(int f, const char *msgid, const char *groupnum, int nfails) {
    Feed *feed = feed_get(f);
    if (!feed) return 1;
    int limit = nretry_limit();
    if (nfails > limit) {
        imsg("feed: dropping after %d attempts %s %s\n", limit, msgid, groupnum);
        return 1;
    }
    feed->nsent++;
    if (nout > kFlushLines) feed_flush();
    char line[kLineMax + 1];
    int len = fq_format(line, sizeof line, msgid, groupnum, nfails);
    if (len == 0) {
        emsg("feed: queue line refused for feed %d {%.60s} {%.60s}\n", f, msgid ? msgid : "",
             groupnum ? groupnum : "");
        return 1;
    }
    if (fout[f].fd >= 0 && fout[f].site != feed->site) close_out(f);
    if (!append_line(f, line, len)) {
        filemsg("fatal: feed: Feed failed to append to %s \n", qpath(f, ".feed").c_str());
        close_out(f);
    }
    if (feed->smtp && !config_true(C_SEND_LATER)) feed_queue(f);
    nout++;
    return 1;
}

int feed_open(int f) {
    if (f < 0 || f >= kMaxFeeds) return 0;
    if (fout[f].fd >= 0) return 1;
    const char *path = feed_qname(f, ".feed");
    if (!path) return 0;
    fout[f].fd = xopen(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    fout[f].site = feed_get(f)->site;
    struct stat st {};
    if (fout[f].fd >= 0 && fstat(fout[f].fd, &st) == 0) {
        fout[f].dev = st.st_dev;
        fout[f].ino = st.st_ino;
    }
    return fout[f].fd >= 0;
}

void feed_flush() { feed_flush2(0); }

void feed_flush2(int force) {
    if (!force && nout == 0) return;
    for (int f = 0; f < kMaxFeeds; f++) close_out(f);
    int n = feed_nfeeds();
    for (int f = 0; f < n; f++) {
        Feed *feed = feed_get(f);
        if (feed->nsent > 0) feed_queue(f);
        feed->nsent = 0;
    }
    nout = 0;
}

void feed_queue(int f) {
    const Feed *feed = feed_get(f);
    if (!feed || config_true(C_SEND_LATER)) return;
    queue_job(feed, "feed: Queued outgoing feed {%s}\n", "feed: Queued outgoing mail {%s}\n");
}

void feed_doit() {
    int n = feed_nfeeds();
    for (int f = 0; f < n; f++) doit_one(feed_get(f));
}

void feed_doit_name(const char *name) {
    int n = feed_nfeeds();
    for (int f = 0; f < n; f++) {
        Feed *feed = feed_get(f);
        if (feed->site && name && strcmpnc(feed->site, name) == 0) doit_one(feed);
    }
}

void feed_doit_if() {
    if (!config_true(C_SEND_LATER)) feed_doit();
}

int feed_flushsite(const char *site) {
    int f = feed_find(site);
    if (f < 0) return 0;
    item_flush();
    feed_flush2(1);
    std::string feed_name = qpath(f, ".feed"), send = qpath(f, ".send"), reque = qpath(f, ".reque");
    if (send.empty()) return 1;
    if (!exists(send)) {
        if (exists(feed_name)) {
            imsg("Rename %s %s\n", feed_name.c_str(), send.c_str());
            if (feed_get(f)->isvfeed) db_flush_quick();  // the feeder reads the buckets itself
            if (rename_new(feed_name.c_str(), send.c_str()) != 0) {
                emsg("Couldn't rename feed %s \n", feed_name.c_str());
                return 1;
            }
        } else {
            dmsg("Nothing to feed just now %s\n", site);
            if (!exists(reque)) return 1;
        }
    }
    if (exists(reque)) append_reque(send, reque);
    return 1;
}

// ---- Local posts -------------------------------------------------------------------

int feed_local(const char *groupnum, int ismod) {
    int n = feed_nfeeds(), pick = -1;
    if (ismod) {
        for (int f = 0; f < n && pick < 0; f++)
            if (feed_get(f)->smtp) pick = f;
        if (pick < 0) {
            imsg("Failed to find SMTP feed in newsfeeds.conf to send moderated post to\n");
            return 0;
        }
    } else {
        for (int f = 0; f < n && pick < 0; f++)
            if (feed_get(f)->posting) pick = f;
        for (int f = 0; f < n && pick < 0; f++)
            if (feed_get(f)->builtin) pick = f;
        if (pick < 0) {
            imsg("No feed found for local post, probably ok\n");
            return 0;
        }
        if (feed_postfeed() > 0) pick = feed_postfeed();
    }
    return feed_send(pick, "<local>", groupnum, 0);
}

int feed_smtp() {
    int n = feed_nfeeds();
    for (int f = 0; f < n; f++)
        if (feed_get(f)->smtp) return 1;
    return 0;
}

const char *feed_smtpname() {
    int n = feed_nfeeds();
    for (int f = 0; f < n; f++)
        if (feed_get(f)->smtp && feed_get(f)->site) return feed_get(f)->site;
    return "127.0.0.1";
}

void feed_addmail() {
    if (feed_smtp()) return;
    feed_defaults();  // nothing the routing test left in the record may be stored
    feed_add("site mail");
    feed_add("smtp");
    feed_new();
}

int feed_byposting() { return feed_npost() > 0; }

// ---- Batch reader --------------------------------------------------------------------

int feed_start(const char *site) {
    if (fcur >= 0) {
        dmsg("feed: Feed_start called when feed end had not been called\n");
        feed_end();
    }
    int f = feed_find(site);
    if (f < 0) {
        imsg("Nonexistent feed %s \n", site);
        return 0;
    }
    Feed *feed = feed_get(f);
    nsent = 0;
    feed_flush2(1);
    time_t now = lib_gmtime();
    if (now - feed->last_time < kRestartSecs) {
        imsg("Won't reopen link to {%s} for %d seconds as we just sent something recently\n",
             feed->site, static_cast<int>(kRestartSecs - (now - feed->last_time)));
        return 0;
    }
    std::string feed_name = qpath(f, ".feed");
    send_fname = qpath(f, ".sending");
    upto_fname = qpath(f, ".upto");
    if (feed_name.empty()) return 0;
    feed->last_time = now;
    isposting = feed->posting;
    issmtp = feed->smtp;
    imsg(issmtp ? "feed: Starting SMTP-feed to {%s} \n" : "feed: Starting NNTP-feed to {%s} \n",
         feed->site);
    if (exists(send_fname)) {
        doagain = 1;
    } else if (!take_feed_file(feed_name)) {
        return 0;
    }
    fsend = xfopen(send_fname.c_str(), "r");
    if (!fsend) {
        emsg("feed: Can't open-read feeding file %s \n", send_fname.c_str());
        return 0;
    }
    fcur = f;
    done_in_hand = false;
    nsent = read_upto();
    skip_done(nsent);
    return 1;
}

int feed_next(int *grp, int *num) {
    if (nsent % 10 == 0) feed_writeupto();
    if (!fsend) {
        emsg("feed: fatal, feed_next should not be called here\n");
        return 0;
    }
    std::string line;
    QueueLine q;
    for (;;) {
        if (!read_line(fsend, line)) {
            feed_done();
            return 0;
        }
        nsent++;
        done_in_hand = false;
        if (fq_parse(line.c_str(), &q)) break;
    }
    ncpy(fmsgid, q.msgid, sizeof fmsgid - 1);
    fcount = q.tries;
    char *colon = strchr(q.pos, ':');
    fnum = colon ? as_int(colon + 1) : 0;
    if (colon) *colon = 0;
    fgrp = !strcmp(q.pos, "#local") ? -2 : group_find(q.pos);
    *grp = fgrp;
    *num = fnum;
    dmsg("feed: next: %d %d \n", fgrp, fnum);
    return 1;
}

int feed_posting() { return isposting; }
int feed_firsttime() { return fcount == 0; }

void feed_stats(int ok) {
    Feed *feed = feed_get(fcur);
    if (!feed) return;
    if (ok)
        feed->nok++;
    else
        feed->nrejects++;
}

void feed_stats_dup() {
    if (Feed *feed = feed_get(fcur)) feed->ndup++;
}

int feed_reque(int itfailed) {
    if (itfailed) fcount++;
    if (fcount == 0) fcount = 1;
    if (fcount > kQueueMaxReque) {
        imsg("feed: Can't get message thru after 100 attempts\n");
        imsg("feed: Throwing message away, sorry\n");
        return 0;
    }
    char pos[kQueuePosMax + 1];
    if (isposting || issmtp) {
        snprintf(pos, sizeof pos, "#local:%d", fnum);
    } else {
        // A group that is gone cannot be read again: no line could name it.
        if (fgrp < 0) {
            imsg("feed: group of %s is gone, not queued again\n", fmsgid);
            return 0;
        }
        snprintf(pos, sizeof pos, "%s:%d", group_name(fgrp), fnum);
    }
    feed_send(fcur, fmsgid, pos, fcount);
    // The line is in .feed now: this batch must not read it again, neither
    // after a stop nor after a crash, or a later job offers it a second time.
    done_in_hand = true;
    feed_writeupto();
    return 1;
}

void feed_delete() {
    if (fgrp == -2) feed_post_delete(fnum);
}

void feed_done() {
    dmsg("feed: Feed_done called %p\n", static_cast<void *>(fsend));
    close_batch();
    if (unlink(send_fname.c_str()) == 0)
        imsg("feed_done, removed %s\n", send_fname.c_str());
    else
        emsg("Unable to delete (%s) %s\n", send_fname.c_str(), strerror(errno));
    unlink(upto_fname.c_str());
    if (doagain) {
        doagain = 0;
        feed_doit();
    }
}

void feed_end() {
    feed_writeupto();
    dmsg("feed: Feed_end called %p\n", static_cast<void *>(fsend));
    close_batch();
}

void feed_writeupto() {
    if (upto_fname.empty()) return;
    dmsg("feed: Checkpoint at %d items sent \n", nsent);
    int n = nsent > 0 && !done_in_hand ? nsent - 1 : nsent;
    std::string tmp = upto_fname + ".tmp";
    FILE *out = xfopen(tmp.c_str(), "w");
    if (!out) {
        emsg("feed: Can't open check file %s \n", upto_fname.c_str());
        return;
    }
    fprintf(out, "%d\n", n);
    if (xfclose(out) != 0 || rename(tmp.c_str(), upto_fname.c_str()) != 0) {
        filemsg("feed: Can't open check file %s \n", upto_fname.c_str());
        unlink(tmp.c_str());
    }
}

// ---- Backlog of feeds that write the articles themselves ---------------------------------

int fq_where(const char *pos, int *g, int *num) {
    *g = -1;
    *num = 0;
    const char *colon = strchr(pos, ':');
    if (!colon || colon == pos) return 0;
    std::string group(pos, colon - pos);
    if (group == "#local") return 0;
    *g = group_find(group.c_str());
    *num = as_int(colon + 1);
    return *g >= 0;
}

int feed_has_backlog(int f) {
    const char *p = feed_qname(f, ".sending");
    if (p && exists(p)) return 1;
    p = feed_qname(f, ".feed");
    return p && exists(p);
}

int feed_backlog(int f, int most, int (*take)(int f, const char *msgid, const char *pos),
                 int (*settle)(int f)) {
    if (f == fcur) return 0;  // the batch reader's own .sending
    std::string sending = qpath(f, ".sending"), feed_name = qpath(f, ".feed");
    if (sending.empty()) return 0;
    close_out(f);  // new lines go to a fresh .feed from here on
    if (!exists(sending)) {
        if (!exists(feed_name)) return 0;
        if (rename_new(feed_name.c_str(), sending.c_str()) != 0) {
            emsg("feed: Rename failed {%s}->{%s}\n", feed_name.c_str(), sending.c_str());
            return 0;
        }
    }
    FILE *in = xfopen(sending.c_str(), "r");
    if (!in) {
        emsg("feed: Can't open-read feeding file %s \n", sending.c_str());
        return 0;
    }
    int taken = 0;
    bool going = true;
    std::string line;
    QueueLine q;
    while (read_line(in, line)) {
        if (!fq_parse(line.c_str(), &q)) continue;
        if (going && taken < most && take(f, q.msgid, q.pos)) {
            taken++;
            continue;
        }
        going = false;
        feed_send(f, q.msgid, q.pos, q.tries);
    }
    xfclose(in);
    // Until the taken articles are written (or queued again), .sending is
    // the only place that has them.
    if (settle) settle(f);
    if (unlink(sending.c_str()) != 0) emsg("Unable to delete (%s) %s\n", sending.c_str(), strerror(errno));
    return taken;
}

// ---- Queue size ----------------------------------------------------------------------

long long feed_filesz(int f) {
    feed_flush();
    long long total = 0;
    // A missing file adds nothing: counting it -1 would understate every size.
    for (const char *ext : {".sending", ".send", ".feed", ".wat"}) {
        const char *p = feed_qname(f, ext);
        long long n = p ? lib_filesize(p) : -1;
        if (n > 0) total += n;
    }
    return total;
}

void feed_del(int f) {
    Feed *feed = feed_get(f);
    if (!feed) return;
    feed_flush();
    imsg("Deleting files that have exceeded PENDING_MAX setting in newsfeeds.conf %lld\n",
         feed->pending_max);
    const char *p = feed_qname(f, ".feed");
    if (!p) return;
    imsg("Deleting %s,.send,.sending\n", p);
    // Articles the peer will never get: the operator must hear of each one.
    long long lines = 0, bytes = 0;
    for (const char *ext : {".sending", ".send", ".feed", ".wat"}) {
        std::string path = qpath(f, ext);
        long long n = count_lines(path);
        if (n < 0) continue;
        lines += n;
        bytes += lib_filesize(path.c_str());
        unlink(path.c_str());
    }
    emsg("feed: %s: %lld queued articles removed (%lld bytes), past its pending_max of %lld bytes\n",
         feed->site, lines, bytes, feed->pending_max);
}

void fqueue_reset() {
    for (Out &o : fout) {
        if (o.fd >= 0) close(o.fd);
        o = Out{};
    }
    nout = 0;
    fcur = -1;
    if (fsend) fclose(fsend);
    fsend = nullptr;
    send_fname.clear();
    upto_fname.clear();
    nsent = isposting = issmtp = 0;
    fmsgid[0] = '\0';
    fgrp = fnum = fcount = doagain = 0;
}
