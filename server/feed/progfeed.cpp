// progfeed.cpp: program feeds and the administrator message helper.
// Owns prog_f (the running program of each feed number) and the list of
// ended programs not yet reaped.
//
// Before touching this file:
// - Children are started with fork and execv, never through a shell. The
//   argument vector is built before the fork; the child only moves the pipe
//   onto its standard input, restores default signal handling and execs. A
//   failed exec reaches the parent through a close-on-exec pipe, so the
//   parent logs it and reports the start as failed.
// - Closing a program never waits for it: a program still running after its
//   "EXIT\n" line is put on the reap list and collected later.
// - prog_f is indexed by feed number; the feed table closes every program
//   (prog_close) before it is torn down.
// - An article the program cannot take (it does not start, or a write
//   fails) is queued in the feed's .feed. The next article after a pause
//   of kRetryEvery seconds tries again: the queued articles, read back from
//   the store, go first; while any wait, new ones queue behind them.

#include "server/feed/progfeed.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/maxchan.h"
#include "lib/memdebug.h"
#include "lib/path.h"
#include "lib/vopal.h"
#include "server/chan/chan.h"
#include "server/feed/feed.h"
#include "server/feed/feed_int.h"
#include "server/feed/fqueue.h"
#include "server/overview/item.h"

namespace {

constexpr int kQuickReapMs = 20;  // how long a close looks for the program's end
constexpr int kRetryEvery = 60;   // seconds between tries of a program that failed (tuning choice)
constexpr int kRetryMost = 2000;  // queued articles sent per try (tuning choice)

Xpipe *prog_f[kMaxFeeds];
std::vector<int> unreaped;  // programs told to end that had not ended yet

// Articles of a feed whose program could not take them wait in its queue
// (.feed) for the next try.
struct Backlog {
    std::string feed;      // site and program it is for: a reload renumbers or changes feeds
    bool waiting = false;  // articles are queued
    time_t next_try = 0;   // not before this after a failure
};
Backlog backlog[kMaxFeeds];
String queued;  // a queued article read back from the store

void log_exit(int pid, int status) {
    imsg("feed: Process %d has exited, status %x\n", pid, status);
}

// Collects the programs of the reap list that have ended.
void reap_ended() {
    for (size_t i = 0; i < unreaped.size();) {
        int st = 0;
        pid_t r = waitpid(unreaped[i], &st, WNOHANG);
        if (r == 0) {
            i++;
            continue;
        }
        if (r > 0) log_exit(unreaped[i], st);
        unreaped.erase(unreaped.begin() + static_cast<long>(i));
    }
}

// Splits a command line at blanks; false when it has no word or too many.
bool split_words(const char *cmdline, std::vector<std::string> &words) {
    std::string w;
    for (const char *p = cmdline;; p++) {
        if (*p == ' ' || *p == '\t' || *p == 0) {
            if (!w.empty()) words.push_back(w);
            w.clear();
            if (!*p) break;
        } else {
            w.push_back(*p);
        }
    }
    return !words.empty() && static_cast<int>(words.size()) <= kProgArgsMax;
}

// The child's side: only async-signal-safe calls between fork and exec.
[[noreturn]] void run_child(int in, int err, char *const argv[]) {
    if (in != 0) dup2(in, 0);  // the copy on 0 is not close-on-exec
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv);
    int e = errno;
    ssize_t w = write(err, &e, sizeof e);
    (void)w;
    _exit(127);
}

void forget(int f) {
    if (prog_f[f]) ex_close(prog_f[f]);
    prog_f[f] = nullptr;
}

bool put(int f, const char *bytes, int n, const char *what) {
    if (n <= 0 || fex_write(bytes, 1, n, prog_f[f]) == n) return true;
    emsg("feed: [%d] pipe failed %s\n", f, what);
    forget(f);
    return false;
}

// The article's lines as the program receives them (see progfeed.h).
std::string lf_lines(String article) {
    std::string out;
    const char *s = str_s(article);
    int n = str_len(article);
    out.reserve(n);
    for (int pos = 0; pos < n;) {
        const char *cr = static_cast<const char *>(memchr(s + pos, '\r', n - pos));
        if (!cr) break;  // bytes after the last CR are not sent
        int len = static_cast<int>(cr - (s + pos));
        out.append(s + pos, len > kProgLineMax ? kProgLineMax : len);
        out.push_back('\n');
        if (cr + 1 >= s + n || cr[1] != '\n') break;
        pos += len + 2;
    }
    return out;
}

std::string command_line(const Feed &feed) {
    return std::string(feed.prog_name ? feed.prog_name : "") + " " +
           (feed.prog_args ? feed.prog_args : "");
}

// What a feed's backlog state belongs to: a changed program is tried at once.
std::string backlog_key(const Feed &feed) {
    return std::string(feed.site ? feed.site : "") + "\n" + command_line(feed);
}

bool start_program(int f, const Feed &feed) {
    std::string cmd = command_line(feed);
    if (static_cast<int>(cmd.size()) > kProgCmdMax) cmd.resize(kProgCmdMax);
    char logname[40];
    snprintf(logname, sizeof logname, "prog_%d.log", f);
    imsg("feed: Pipe open {%s} (NT only, log=%s) \n", cmd.c_str(), file_work(logname));
    prog_f[f] = ex_open(cmd.c_str(), "w");
    if (prog_f[f]) return true;
    emsg("Pipe open failed (%s)\n", cmd.c_str());
    return false;
}

// One article to the feed's program, started when none runs; false when it
// cannot be started or written (logged, the program forgotten).
bool send_article(int f, Feed &feed, const char *msgid, const char *groupnum, String article) {
    if (prog_f[f] && !ex_isalive(prog_f[f])) {
        emsg("Program feed died\n");
        forget(f);
    }
    if (!prog_f[f] && !start_program(f, feed)) return false;
    std::string head = std::string("ARTICLE ") + groupnum + " " + msgid + "\n";
    if (!put(f, head.data(), static_cast<int>(head.size()), "write0")) return false;
    std::string body = lf_lines(article);
    if (!put(f, body.data(), static_cast<int>(body.size()), "write")) return false;
    if (!put(f, ".\n", 2, "write2")) return false;
    feed.nok++;
    if (feed.prog_single) forget(f);
    return true;
}

// The article waits in the feed's queue; the next try comes after a pause.
void queue_again(int f, const char *msgid, const char *groupnum) {
    feed_send(f, msgid, groupnum, 0);
    Feed *feed = feed_get(f);
    if (feed) feed->nreque++;
    imsg("feed: [%d] %s queued for the next try of the program\n", f, msgid);
    if (feed) backlog[f].feed = backlog_key(*feed);
    backlog[f].waiting = true;
    backlog[f].next_try = lib_gmtime() + kRetryEvery;
}

// feed_backlog's step: one queued article to the program; 0 when the
// program cannot take it (it stays queued with the rest).
int take_queued(int f, const char *msgid, const char *pos) {
    int g, num;
    if (!queued) queued = str_new();
    if (!fq_where(pos, &g, &num) || !item_whole(g, num, queued)) {
        imsg("feed: [%d] queued article %s %s is gone, not sent\n", f, msgid, pos);
        return 1;
    }
    bool ok = send_article(f, *feed_get(f), msgid, pos, queued);
    str_clearbig(queued);
    return ok ? 1 : 0;
}

// Sends what waits in the queue first; true when nothing waits any more.
bool send_queued(int f) {
    Backlog &b = backlog[f];
    std::string key = backlog_key(*feed_get(f));
    if (b.feed != key) b = Backlog{key, feed_has_backlog(f) != 0, 0};
    if (!b.waiting) return true;
    if (lib_gmtime() < b.next_try) return false;
    int n = feed_backlog(f, kRetryMost, take_queued, nullptr);  // each is in the pipe once taken
    b.waiting = feed_has_backlog(f);
    if (b.waiting && !prog_f[f]) b.next_try = lib_gmtime() + kRetryEvery;
    if (n > 0) imsg("feed: [%d] %d queued articles sent to the program\n", f, n);
    return !b.waiting;
}

}  // namespace

// ---- Program feeds --------------------------------------------------------------------

void program_feed(int f, const char *msgid, const char *groupnum, String article) {
    Feed *feed = feed_get(f);
    if (!feed || !article || f < 0 || f >= kMaxFeeds) return;
    reap_ended();
    // Queued articles go first; while they wait, new ones queue behind them.
    if (!send_queued(f) || !send_article(f, *feed, msgid, groupnum, article))
        queue_again(f, msgid, groupnum);
}

void prog_close(int f) {
    if (f >= 0 && f < kMaxFeeds) forget(f);
}

// ---- Programs behind a pipe -------------------------------------------------------------

Xpipe *ex_open(const char *cmdline, const char *) {
    imsg("Create program process (%s) \n", cmdline);
    std::vector<std::string> words;
    if (!split_words(cmdline, words)) {
        emsg("pipe: command line needs 1 to %d words (%.200s)\n", kProgArgsMax, cmdline);
        return nullptr;
    }
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int data[2], err[2];
    if (pipe2(data, O_CLOEXEC) != 0) {
        filemsg("pipe failed\n");
        return nullptr;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        filemsg("pipe failed\n");
        close(data[0]);
        close(data[1]);
        return nullptr;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) run_child(data[0], err[1], argv.data());
    close(data[0]);
    close(err[1]);
    if (pid < 0) {
        emsg("pipe: Create child process failed\n");
        close(data[1]);
        close(err[0]);
        return nullptr;
    }
    int e = 0;
    ssize_t got;
    do got = read(err[0], &e, sizeof e);
    while (got < 0 && errno == EINTR);
    close(err[0]);
    if (got == static_cast<ssize_t>(sizeof e)) {
        emsg("Could not create child process %s %s\n", argv[0], strerror(e));
        waitpid(pid, nullptr, 0);  // it has exited already
        close(data[1]);
        return nullptr;
    }
    imsg("pipe: Created child process %d\n", static_cast<int>(pid));
    auto *x = static_cast<Xpipe *>(MALLOC2(static_cast<int>(sizeof(Xpipe)), M_SUCK));
    x->h = static_cast<int>(pid);
    x->f = data[1];
    return x;
}

int fex_write(const void *bytes, int size, int count, Xpipe *x) {
    if (!x || x->f < 0 || size <= 0 || count <= 0) return 0;
    const char *p = static_cast<const char *>(bytes);
    int want = size * count, done = 0;
    while (done < want) {
        ssize_t r = write(x->f, p + done, want - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<int>(r);
    }
    if (done < want) {
        close(x->f);
        x->f = -1;
    }
    return done;
}

int ex_flush(Xpipe *) { return 0; }

int ex_isalive(Xpipe *x) {
    if (!x || x->h <= 0) return 0;
    int st = 0;
    pid_t r = waitpid(x->h, &st, WNOHANG | WUNTRACED);
    if (r == 0) return 1;
    imsg("pipe: Feed Process %d has exited, status %x\n", x->h, st);
    if (x->f >= 0) close(x->f);
    x->f = -1;
    x->h = -1;
    return 0;
}

void ex_close(Xpipe *x) {
    if (!x) return;
    dmsg("pipe: ex_close %p\n", static_cast<void *>(x));
    if (x->f >= 0) {
        ssize_t w = write(x->f, "EXIT\n", 5);
        (void)w;
        close(x->f);
    }
    int pid = x->h;
    FREE2(x, M_SUCK);
    if (pid <= 0) return;
    for (int waited = 0; waited <= kQuickReapMs; waited++) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            log_exit(pid, st);
            return;
        }
        if (r < 0) return;
        usleep(1000);
    }
    unreaped.push_back(pid);
}

