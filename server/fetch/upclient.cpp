// upclient.cpp: the single upstream client connection (upclient.h): the
// state machine, the login dialogue, the group fetch in sequential and
// pipelined form, the header-group trim and the in-process expire state.
// The transmit jobs and the group list are further states, in xmit.cpp and
// uplist.cpp; all share the record fs (fetch_int.h), defined here.
// Before touching this file:
// - A handler either awaits a reply (docheck: state F_WAIT, the channel in
//   C_CHECK or a fetch state) or moves on. go_on() runs the next state's
//   handler in the same step; plain assignment leaves it for the next tick.
//   A reply handler that must move on at once calls client_run().
// - The channel input state and fs.state must agree before any handler
//   runs: every reply handler sets both before calling client_run().
// - The connection is watched here, not by the channel layer: a channel
//   that closed, is closing, or has been silent for SUCK_TIMEOUT seconds is
//   given up on the next tick, so an upstream that never answers never
//   holds the client (and nothing here waits).
// - The site's upto counter (group_feedend and friends) rises article by
//   article; the catch-up mark is where the counter jumps when a group is
//   skipped or cut short.
#include "server/fetch/upclient.h"

#include <strings.h>

#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/big.h"
#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/msglog.h"
#include "lib/nntp.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/store/db.h"
#include "server/expire/expire.h"
#include "server/fetch/fetch_int.h"
#include "server/group/group.h"
#include "server/hdr/hdrcache.h"
#include "server/hist/hist.h"
#include "server/intake/pipe.h"
#include "server/fetch/sched.h"
#include "server/proc/proc.h"
#include "server/fetch/updq.h"
#include "server/fetch/xmit.h"

namespace {
// The state before the first fetch (at start and at a reset).
FetchState fresh_fetch_state() {
    // The braces zero everything first, so only fields whose resting value is not 0 follow. -1
    // stands for no channel and no group, gname points at an empty text instead of null, and the
    // last three values equal the fallbacks the tick applies.
    FetchState s{};
    s.t = -1;
    s.gg = -1;
    s.gname = "";
    s.tout = 300;
    s.suck_batchn = 100;
    s.suck_batchsize = 5000000;
    return s;
}
}  // namespace

FetchState fs = fresh_fetch_state();

namespace {
// When 64 handlers have run, client_run returns with the state kept, and the next tick goes on
// from there. States that chain to each other in a ring therefore cannot hold the main thread.
constexpr int kMaxChain = 64;      // handlers run in one step (a loop guard)
constexpr int kStatProbes = 3000;  // fixed: STAT probes for the first article
constexpr int kNextLoop = 2000;    // fixed: missing articles skipped with NEXT
constexpr int kFindFirst = 5000;   // fixed: first-article attempts, pipelined
constexpr int kBatch = 10;         // fixed: commands in flight per pipelined batch
constexpr int kBatchMissing = 5;   // fixed: failed replies that end a batch
constexpr int kListIds = 30000;    // fixed: numbers a header-group trim holds
constexpr int kListKeep = 29994;   // ... of which at most one more than this is used
constexpr int kFlushEvery = 890;   // articles between history and group flushes

// Indexed by FState, so the names must stand in the order of the enum. A state added to the enum
// without a name here would leave a null pointer that suck_statename hands out.
const char *const f_text[F_NSTATES] = {
    "F_IDLE",          "F_WAIT",        "F_OPEN",           "F_OPEN_AUTHUSER", "F_OPEN_AUTHPASS",
    "F_OPEN_MODE",     "F_OPEN2",       "F_LIST",           "F_LIST2",         "F_LIST3",
    "F_DOLIST",        "F_UPDATE",      "F_FORGROUP",       "F_GET",           "F_GROUPNEXT",
    "F_EXPIRE",        "F_FEED",        "F_FEED_OPEN",      "F_FEED_AUTHUSER", "F_FEED_AUTHUSER2",
    "F_FEED_AUTHPASS", "F_FEED_MODE",   "F_FEED_NEXT",      "F_FEED_SEND",     "F_FEED_SEND2",
    "F_FEED_CLOSE",    "F_MAIL_OPEN",   "F_MAIL_NEXT",      "F_MAIL_FROM",     "F_MAIL_RCPT",
    "F_MAIL_DATA",     "F_MAIL_SEND",   "F_MAIL_SEND2",     "F_MAIL_CLOSE",    "F_GENERATE",
    "F_STREAM_GROUP",  "F_STREAM_NEXT", "F_FORGROUP2",      "F_HEADER_EXPIRE", "F_STREAM_GROUP2",
    "F_OPEN_DOMODE",   "F_OPEN_END",    "F_OPEN_AUTHUSER2", "F_OPEN_AUTHPASS2"};

bool chained;  // the handler that ran asked for the next one at once
// Guards against client_run entering itself: a handler may cause a call to it, and that inner call
// must not run a second handler while the first is still at work.
bool running;  // client_run is active (a nested call only chains)
bool t_closed;  // fs.t's socket closed: the number may already be someone else's

// ---- The group being fetched ----
// The range is held in 64 bits: numbers reach the largest article number,
// and one past it ends a group.
long long item_i, item_end, xgroup_end, fend, instat;
// Of the five numbers above, item_i is the next one wanted, item_end the last one to take (limits
// may lower it), xgroup_end the last one upstream reported, fend the local upto counter, and
// instat the number being probed with STAT, or -1 once the group's first article has been found.
int oldlimit, stat_loop, nextloop;
int just_started, gap_skip, nntp_item, isheader, xinitem_failed;
double stat_size;
long long xstat_start;
// Articles counted across groups since the last history and group flush, so many small groups add
// up to one flush.
int gtotal;
// Pipelined batches.
int sbatch, batchi, nmissing, nsget, sgeti, infindfirst, infind_loop;
// Numbers a batch found worth fetching. sbatch replies to STAT and NEXT are due and batchi have
// come, nmissing of them failures; then nsget articles are asked for, and sgeti of their status
// lines have come.
int sget[100];
// Header-group trim.
int liststart, liststart_g, nlist;
std::vector<int> listid;

int code_of(const char *line) { return atoi(line); }
// Words count from 0: in "223 3000 id" word 0 is the code and word 1 the article number 3000. A
// missing or non-numeric word is read as 0.
int word_num(const char *line, int n) { return fetch_number(get_wordnolf(line, n), nullptr); }
bool stream_mode() { return config_true(C_SUCK_STREAM); }
// FEED_READER is true unless it says exactly "false" (any case).
bool feed_reader() { return strcasecmp(config_get(C_FEED_READER), "false") != 0; }
// Looks the group up by name on each call, so a group removed in the middle of a fetch shows as
// -1. Callers must test for that before touching its counters.
int cur_g() { return group_find(fs.cur_group); }

// The reply without its line end, for log lines.
const char *status_text() {
    // One static buffer, rewritten by each call, so the result is good for one log line and must
    // not be kept past the next reply.
    static char buf[kStatusMax + 3];
    ncpy(buf, fs.nntp_status, kStatusMax + 1);
    buf[strcspn(buf, "\r\n")] = 0;
    return buf;
}

void keep_status(const char *line, int len) {
    // A longer reply is cut to kStatusMax bytes. The copy outlives the line itself: st_get reads
    // the GROUP numbers from it, and end_of_article reads the article's number from it after the
    // whole body has come in.
    int n = len < kStatusMax ? len : kStatusMax;
    memcpy(fs.nntp_status, line, n);
    fs.nntp_status[n] = 0;
}

// Restarts the silence clock that lost() measures. Both writes and replies call it, so the wait
// for an answer counts from the last command sent.
void heard() { fs.heard = lib_gmtime(); }

void set_chan(int s) {
    if (fs.t >= 0) chan_setstate(fs.t, s);
}

// The format must hold exactly one %lld, because n is the one value passed to it.
void send_cmd(const char *fmt, long long n) {
    char line[100];
    snprintf(line, sizeof line, fmt, n);
    suck_write_s(fs.t, line);
}

void send_group_cmd(const char *verb) {
    char line[kFetchText + 20];
    snprintf(line, sizeof line, "%s %s\r\n", verb, fs.cur_group);
    suck_write_s(fs.t, line);
}

// Both logs: the server log at information level and the fetch log.
void both(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void both(const char *fmt, ...) {
    char buf[kFetchText];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    imsg("%s", buf);
    sucklog("%s", buf);
}

// ---- Login dialogue ------------------------------------------------------------

void send_user() {
    char line[kSuckText + 30];
    snprintf(line, sizeof line, "authinfo user %s\r\n", fs.cur_user);
    suck_write_s(fs.t, line);
}

void send_pass() {
    char line[kSuckText + 30];
    snprintf(line, sizeof line, "authinfo pass %s\r\n", fs.cur_pass);
    suck_write_s(fs.t, line);
}

void st_idle();
void st_wait() {}

// Makes sure the right site is connected, then leads to fs.endwait. With F_FORGROUP wanted and a
// user set, the path is greeting, F_OPEN_AUTHUSER, F_OPEN_AUTHPASS, F_OPEN_MODE, then F_FORGROUP.
// Without a user but with FEED_READER on, it is greeting, F_OPEN_DOMODE, F_FORGROUP.
void st_open() {
    if (!*fs.cur_feeder) {
        fs.state = F_IDLE;
        return;
    }
    if (fs.isopen) {
        // The same site is still connected from the previous queue entry, so the greeting and
        // login are skipped and the wanted state runs in this step.
        if (strcmp(fs.cur_open, fs.cur_feeder) == 0) {
            go_on(fs.endwait);
            return;
        }
        client_close(1);
    }
    if (!client_open(fs.cur_feeder)) {
        fs.state = F_IDLE;
        snprintf(fs.lastsuck, sizeof fs.lastsuck,
                 "last error: NNTP open of {%.500s} failed, check vopal.log\r\n", fs.cur_feeder);
        return;
    }
    // The greeting: a site with a user logs in; without one, FEED_READER
    // sends "mode reader" first (not for a one-off list from a named host).
    docheck(fs.endwait, C_CHECK, F_IDLE);
    // fs.open_end keeps the state the caller wanted, since endwait is now needed for the login
    // steps. With a user, a refused greeting also leads to the login; without one it ends in
    // F_IDLE.
    if (*fs.cur_user) {
        fs.open_end = fs.endwait;
        fs.endwait = fs.failwait = F_OPEN_AUTHUSER;
    } else if (feed_reader() && !fs.inactive) {
        fs.open_end = fs.endwait;
        fs.endwait = F_OPEN_DOMODE;
    }
}

// SUCK_NOAUTH1 leaves out this first login. The one after "mode reader" is governed by
// SUCK_NOAUTH2 in st_open_mode.
void st_open_authuser() {
    if (fs.nntp_bad) emsg("suck: Auth open failed %s \n", status_text());
    if (config_true(C_SUCK_NOAUTH1)) {
        go_on(F_OPEN_MODE);
        return;
    }
    send_user();
    await_reply(F_OPEN_AUTHPASS, F_OPEN_AUTHPASS);
}

void st_open_authpass() {
    // 381 is the reply that asks for the password. Any other code is logged, but the password is
    // sent all the same, and the dialogue goes on whatever the answer.
    if (fs.nntp_err != 381) emsg("suck: Auth user failed %s \n", status_text());
    send_pass();
    await_reply(F_OPEN_MODE, F_OPEN_MODE);
}

void st_open_mode() {
    if (fs.nntp_err != 281) emsg("suck: Auth pass failed %s \n", status_text());
    // Without reader mode the login is over. The wanted state is set by plain assignment, so it
    // runs on the next tick.
    if (!feed_reader()) {
        fs.state = fs.open_end;
        set_chan(C_WAIT);
        return;
    }
    suck_write_s(fs.t, "mode reader\r\n");
    // With a user set, the login is repeated after "mode reader" unless SUCK_NOAUTH2 is on. The
    // same state is given for success and failure, so a site that refuses the command is still
    // used.
    int next = !*fs.cur_user || config_true(C_SUCK_NOAUTH2) ? fs.open_end : F_OPEN_AUTHUSER2;
    await_reply(next, next);
}

void st_open2() { await_reply(fs.open_end, fs.open_end); }

void st_open_domode() {
    imsg("suck: %s Connected: %.80s\n", fs.cur_feeder, status_text());
    suck_write_s(fs.t, "mode reader\r\n");
    await_reply(fs.open_end, fs.open_end);
}

void st_open_end() {
    if (fs.nntp_err != 281) emsg("suck: Auth pass failed %s \n", status_text());
    fs.state = fs.open_end;
    set_chan(C_WAIT);
}

void st_open_authuser2() {
    imsg("Logging in again after mode reader command\n");
    send_user();
    await_reply(F_OPEN_AUTHPASS2, F_OPEN_AUTHPASS2);
}

void st_open_authpass2() {
    if (fs.nntp_err != 381) emsg("suck: Auth user failed2 %s \n", status_text());
    send_pass();
    await_reply(F_OPEN_END, F_OPEN_END);
}

// ---- Group start and the header-group trim ------------------------------------------

void st_update() {
    fs.state = F_OPEN;
    suck_feeder(fs.gname);
    fs.endwait = F_FORGROUP;
    go_on(F_OPEN);
}

// Asks for the numbers upstream still holds in a header group, so that suck_listgroup can pass
// them to db_trimgroup, and then goes on to fs.header_next. That field must be set by the caller.
// Groups that are not header groups chain straight on without a command.
void header_trim() {
    if (!*fs.cur_group) {
        fs.state = fs.header_next;
        return;
    }
    if (!hdr_matchgroup(fs.cur_group)) {
        go_on(fs.header_next);
        return;
    }
    liststart = 1;
    imsg("Expiring items in header group %s\n", fs.cur_group);
    // GROUP and XHDR go out together and bring two status lines, so both flags are set:
    // liststart_g for the GROUP reply and liststart for the XHDR reply. LISTGROUP brings one
    // status line and needs liststart alone.
    if (config_true(C_HEADER_NO_LISTGROUP)) {
        send_group_cmd("GROUP");
        suck_write_s(fs.t, "XHDR Date 1-\r\n");
        liststart_g = 1;
    } else {
        send_group_cmd("LISTGROUP");
    }
    set_chan(C_LISTGROUP);
    fs.state = F_WAIT;
}

// Chooses the fetch form once per group: pipelined through F_STREAM_GROUP2 when SUCK_STREAM is on,
// otherwise sequential through F_FORGROUP2. Both come after the trim.
void st_forgroup() {
    ncpy(fs.cur_group, fs.gname, kFetchText - 1);
    fs.header_next = stream_mode() ? F_STREAM_GROUP2 : F_FORGROUP2;
    header_trim();
}

void st_stream_group() {
    fs.header_next = F_STREAM_GROUP2;
    header_trim();
}

void st_header_expire() { header_trim(); }

void reset_group_stats() {
    xstat_start = lib_gmtime();
    fs.stat_n = 0;
    stat_size = 0;
}

// 1 when the local site's feed takes the group (else logged, back to idle).
bool me_wants() {
    if (group_wanted(fs.cur_group)) return true;
    imsg("Skipping group which is not in 'me' feed {%s}\n", fs.cur_group);
    fs.state = F_IDLE;
    return false;
}

void st_forgroup2() {
    reset_group_stats();
    if (!*fs.cur_group) {
        fs.state = F_IDLE;
        return;
    }
    dmsg("suck: forgroup {%s} \n", fs.cur_group);
    if (!me_wants()) return;
    // A good reply leads to st_get, which reads the range from the stored status line. A refusal
    // leads to F_IDLE, and suck_check clears the group's update mark.
    send_group_cmd("group");
    await_reply(F_GET, F_IDLE);
}

// SUCK_PERCENT: the newest percent of the group's article count stays for later.
void apply_percent(int g) {
    // With SUCK_PERCENT at 90, p is 10; for an item_end of 50000 and a range of 2000 the limit
    // becomes 50000 - 200 = 49800. A value of 0 gives p = 100 and no limit, and 100 gives p = 0,
    // which leaves item_end as it is.
    double p = 100 - atof(config_get(C_SUCK_PERCENT));
    if (p >= 100) return;
    int range = group_getrange(g);
    int limit = static_cast<int>(item_end - range * p / 100);
    imsg("suck_percent, only sucking up to %d of %lld (%d items in group).\n", limit, item_end,
         range);
    if (limit < item_end) item_end = limit;
}

// The GROUP reply's first and last numbers; ones past the largest article
// number are read as it, so the limits below still apply.
void read_range(const char *reply) {
    bool over_first = false, over_last = false;
    // In a reply such as "211 1500 3000 4499 misc.test" word 2 is the first number, 3000, and word
    // 3 the last, 4499. xgroup_end keeps the reported end even when apply_percent lowers item_end
    // later.
    item_i = fetch_number(get_wordnolf(reply, 2), &over_first);
    item_end = xgroup_end = fetch_number(get_wordnolf(reply, 3), &over_last);
    if (over_first || over_last)
        wmsg("suck: group %s: upstream numbers past %d read as %d {%s}\n", fs.cur_group, INT_MAX,
             INT_MAX, status_text());
}

void start_fetching(int g) {
    long long n = item_end - item_i + 1;
    wmsg("suck: Fetching group %s %lld new from %lld to %lld\n", fs.cur_group, n, item_i, item_end);
    sucklog("suck: Fetching group %s %lld new from %lld to %lld\n", fs.cur_group, n, item_i,
            item_end);
    isheader = hdr_matchgroup(fs.cur_group);
    if (isheader) imsg("suck: Only fetching headers for (%s)\n", fs.cur_group);
    // Set for every group, with -1 for ordinary ones, so the header group of an earlier fetch does
    // not stay in force.
    hdr_setgrp(isheader ? g : -1);
}

// Works out the range for the sequential form and sends the first STAT. The order matters: the
// percent lowers item_end first, so the catch-up mark, the old-item limit and the counter check
// that follow all use the lowered end.
void st_get() {
    nextloop = 0;
    read_range(fs.nntp_status);
    int g = cur_g();
    if (g < 0) {
        emsg("suck: skipping non existent group %s\n", fs.cur_group);
        go_on(F_GROUPNEXT);
        return;
    }
    apply_percent(g);
    group_setcatchup(g, fs.pop_feed, item_end);
    fend = group_feedend(g, fs.pop_feed);
    oldlimit = atoi(config_get(C_SUCK_MAXOLD));
    if (oldlimit == 0) oldlimit = 2000;
    // With item_end 10000, a counter of 5000 and the limit at 2000, fend becomes 8000 and fetching
    // starts at 8001. A setting of 0 means 2000 here, and a negative one switches the limit off.
    if (oldlimit > 0 && item_end - fend > oldlimit) {
        fend = item_end - oldlimit;
        imsg("Limiting number of old items to fetch to %d (suck_maxold)\n", oldlimit);
    }
    dmsg("suck: suck group %lld %lld, fend %lld\n", item_i, item_end, fend);
    // The counter stands past item_end, say 5000 against 1200, so it is set back to 1200 unless
    // SUCK_NOFIX is on. fend itself stays 5000, so this pass still finds nothing new, and a later
    // one starts at 1201.
    if (!config_true(C_SUCK_NOFIX) && item_end < fend) {
        group_setfeedend(g, fs.pop_feed, item_end);
        emsg("suck: Adjusting upto counter for {%s} from %lld to %lld\n", fs.cur_group, fend,
             item_end);
        group_setcatchup(g, fs.pop_feed, item_end);
    }
    if (item_i <= fend) item_i = fend + 1;
    // Also catches an empty group whose reply gives a last number below the first. Using the
    // catch-up mark here moves the counter past the numbers just skipped.
    if (item_end < item_i) {
        group_usecatchup(g, fs.pop_feed);
        imsg("suck: Skipping group %s (no new items) \n", fs.cur_group);
        go_on(F_GROUPNEXT);
        return;
    }
    start_fetching(g);
    just_started = 1;
    // instat at 0 or above tells missing_article that the first article is still being searched
    // for with STAT probes. The first 223 sets it to -1, and gaps after that are crossed with
    // NEXT.
    instat = item_i;
    stat_loop = 0;
    send_cmd("stat %lld\r\n", item_i);
    set_chan(C_GETITEM_NEXT);
    fs.state = F_WAIT;
}

// ---- End of a group ---------------------------------------------------------------------

void group_end(bool stream) {
    // Shared end of both fetch forms: writes the summary, clears the group's update mark and
    // chains to F_IDLE, so the next queue entry starts in the same step. It is reached after
    // success, a skip or a failure alike, so stat_n may be 0.
    nextloop = stat_loop = 0;
    if (*fs.cur_group) {
        snprintf(fs.lastsuck, sizeof fs.lastsuck,
                 "      Group %.500s    completed, got %d items\r\n", fs.cur_group, fs.stat_n);
        if (stream)
            wmsg("suck_stream: Articles fetched %s %d \n", fs.cur_group, fs.stat_n);
        else if (fs.stat_n > 0)
            imsg("suck: Articles fetched %s %d \n", fs.cur_group, fs.stat_n);
        sucklog("suck: Articles fetched %s %d \n", fs.cur_group, fs.stat_n);
    }
    int elapsed = static_cast<int>(lib_gmtime() - xstat_start);
    // A group done within one second counts as one second, which keeps the rate below from
    // dividing by zero.
    if (elapsed == 0) elapsed = 1;
    if (fs.stat_n > 0) {
        imsg("suck: Articles / Second %g \n", static_cast<double>(fs.stat_n) / elapsed);
        stats_feed(fs.cur_feeder, elapsed, 0, fs.stat_n, 0, stat_size, 0, 0);
    }
    int g = cur_g();
    if (g >= 0) group_setupdate(g, 0);
    gtotal += fs.stat_n;
    // The test is strict, so the flush comes at the end of the group that brings the total to 891
    // or more, never in the middle of a group.
    if (gtotal > kFlushEvery) {
        hist_flush();
        group_write_changed();
        gtotal = 0;
    }
    // SUCK_CLOSE acts in the sequential form alone, and just after more than one article, so a run
    // of groups with little or nothing new keeps its connection.
    if (!stream && config_true(C_SUCK_CLOSE) && fs.stat_n > 1) client_close(0);
    go_on(F_IDLE);
}

void st_groupnext() { group_end(false); }
void st_stream_next() { group_end(true); }

// The end-of-group step from a reply handler, at once.
void end_group_now(int s) {
    // Reply handlers run outside the tick's client step, so setting the state alone would wait for
    // the next tick. Calling client_run makes the group end, and the next group start, without
    // that pause.
    fs.state = s;
    client_run();
}

// ---- Expire state ---------------------------------------------------------------------------

void st_expire() {
    if (fs.isopen) {
        client_close(0);
        fs.cur_group[0] = 0;
        if (fs.isamail) suck_trylater(fs.gname);
    }
    suck_set_sched_expire(0);
    fs.isexpire = 0;
    expire_do();
}

// ---- Pipelined fetch -------------------------------------------------------------------------

void st_stream_group2() {
    ncpy(fs.cur_group, fs.gname, kFetchText - 1);
    reset_group_stats();
    if (!me_wants()) return;
    send_group_cmd("group");
    set_chan(C_STREAM_GROUP);
    fs.state = F_WAIT;
}

// The group's counter to its end when it stopped short of item_i.
void skip_to_end(int g) {
    // Without this, a group whose last numbers are missing upstream would keep its old counter and
    // be searched through again on every pass.
    if (g >= 0 && group_feedend(g, fs.pop_feed) < item_i)
        group_setfeedendif(g, fs.pop_feed, item_end);
}

bool over_limits() {
    // Strict tests: with a limit of 100 it takes the 101st article to stop. The sequential form
    // asks before each STAT or NEXT reply is used, the pipelined form between batches, so full
    // batches of ten end at 110.
    return fs.stat_n > fs.suck_batchn || stat_size > fs.suck_batchsize || fs.stopnow;
}

void stream_batch(int first);

// Second half of a batch: asks for all articles found by the STAT and NEXT replies in one go.
// Their status lines and bodies then come back in the order asked. With nothing to fetch, the next
// batch starts at once.
void stream_get() {
    sgeti = 0;
    dmsg("suck: stream_get %d \n", nsget);
    if (!lib_checkspace()) {
        end_group_now(F_STREAM_NEXT);
        return;
    }
    if (nsget == 0) {
        stream_batch(0);
        return;
    }
    for (int i = 0; i < nsget; i++) {
        dmsg("suck: stream asking for item %d\n", sget[i]);
        send_cmd(isheader ? "head %lld\r\n" : "article %lld\r\n", sget[i]);
    }
    set_chan(C_STREAM_ITEM);
}

// Ends a pipelined group that reached a limit. With SUCK_REQUEUE on, the group goes back into the
// queue so the rest follows later, but not when stopnow was set, since then the group is meant to
// be left.
void stream_stop() {
    int g = cur_g();
    if (config_true(C_SUCK_REQUEUE) && *fs.cur_group && !fs.stopnow) {
        suck_queue_feed(fs.cur_group, kPriFetch, fs.pop_feed);
        int counter = g >= 0 ? group_feedend(g, fs.pop_feed) : 0;
        // The counter already lies more than 10 past the current position, for example 500 against
        // 100, so the numbers between are taken as gaps and the catch-up mark is used. Otherwise
        // the mark is set to the counter, so that nothing still unfetched is jumped over.
        if (item_i + 10 < counter) {
            both("Reque: skipping gaps in the rest of {%s}  %lld %d\n", fs.cur_group, item_i,
                 counter);
            if (g >= 0) group_usecatchup(g, fs.pop_feed);
        } else {
            if (g >= 0) group_setcatchup(g, fs.pop_feed, counter);
            both("Requeing the rest of {%s}  %d items, %g bytes\n", fs.cur_group, fs.stat_n,
                 stat_size);
        }
    } else {
        imsg("That's enough from one group %d items, %g bytes\n", fs.stat_n, stat_size);
        sucklog("That's enough from one group %s %d items, %g bytes\n", fs.cur_group, fs.stat_n,
                stat_size);
    }
    fs.stopnow = 0;
    set_chan(C_WAIT);
    end_group_now(F_STREAM_NEXT);
}

// First half of a batch: sends the NEXT commands and sets how many replies batch_reply must wait
// for. first is 1 just after find_first has sent a STAT of its own, whose reply belongs to this
// batch.
void stream_batch(int first) {
    nmissing = 0;
    sbatch = kBatch;
    nsget = 0;
    // The limits are not tested before the group has yielded an article, so each group gets at
    // least one batch; a raised stopnow overrides that.
    bool check = (!first || fs.stopnow) && (fs.stat_n > 0 || fs.stopnow);
    if (check && over_limits()) {
        stream_stop();
        return;
    }
    // Near the end the batch shrinks: with 4 numbers left sbatch is 4. For a first batch 3 NEXT
    // commands go out, and sbatch returns to 4 to count the reply to the STAT already sent.
    int left = item_end - item_i + 1;
    if (left < kBatch) sbatch = left < 0 ? 0 : left;
    // The first batch's STAT is already out: one NEXT less, counted again below.
    if (first && sbatch > 0) sbatch--;
    dmsg("suck: stream_batch %d \n", sbatch);
    if (sbatch == 0 && !first) {
        set_chan(C_WAIT);
        end_group_now(F_STREAM_NEXT);
        return;
    }
    batchi = 0;
    for (int i = 0; i < sbatch; i++) suck_write_s(fs.t, "next\r\n");
    if (first) sbatch++;
    set_chan(C_STREAM_NEXT);
}

// The first-article search of a pipelined group: STAT item_i, item_i + 1 ...
void find_first(const char *line, int code) {
    infind_loop++;
    if (infind_loop <= kFindFirst && item_i <= item_end) {
        if (code < 300) {
            // The article found is asked for with STAT a second time, which makes its reply the
            // first of the batch, so batch_reply handles it like the others.
            int n = word_num(line, 1);
            if (n > 0)
                send_cmd("stat %lld\r\n", n);
            else
                suck_write_s(fs.t, "stat\r\n");
            infindfirst = 0;
            stream_batch(1);
            return;
        }
        if (code == 420 || code == 423 || code == 430) {
            imsg("suck: stream gap hit, searching %s:%lld/%lld (%s)\n", fs.cur_group, item_i,
                 item_end, status_text());
            // The STAT may go one past item_end. Its reply then fails the range test above
            // whatever its code, and the group is skipped. A group with no article in range ends
            // this way, as does one with more than 5000 attempts.
            item_i++;
            send_cmd("stat %lld\r\n", item_i);
            return;
        }
    }
    infindfirst = 0;
    int g = cur_g();
    int old = g >= 0 ? group_feedend(g, fs.pop_feed) : 0;
    skip_to_end(g);
    imsg("suck: Skipping group %s, was %d now %d %lld, item_i %lld, status %.60s \n", fs.cur_group,
         old, g >= 0 ? group_feedend(g, fs.pop_feed) : 0, item_end, item_i, status_text());
    set_chan(C_WAIT);
    end_group_now(F_STREAM_NEXT);
}

// One reply of a batch's STAT and NEXT commands.
void batch_reply(const char *line, int code) {
    batchi++;
    dmsg("suck: batch %d of %d \n", batchi, sbatch);
    // Five failures are tolerated; the reply after them marks the group as finished by moving
    // item_i past item_end. In a batch of one, the first failure does this. Articles already in
    // sget are still fetched, which sets item_i back, and the following batch then finds the end
    // again.
    if (nmissing >= kBatchMissing || nmissing >= sbatch || (code > 300 && nmissing + 1 >= sbatch)) {
        if (code != 421) imsg("End of group probably %s \n", fs.cur_group);
        item_i = item_end + 1;
    } else if (code > 300) {
        dmsg("suck: no article {%s}\n", status_text());
        nmissing++;
    } else {
        int n = word_num(line, 1);
        nntp_item = n;
        // 1LL makes the sum 64-bit, since n can be the largest int and the number after it must
        // still compare as past the end.
        item_i = n + 1LL;
        const char *mid = get_wordnolf(line, 2);
        int g = cur_g();
        if (hist_gotit(mid)) {
            imsg("suck: cross post duplicate item %d\n", n);
            if (g >= 0) group_setfeedendif(g, fs.pop_feed, n);
            int counter = g >= 0 ? group_feedend(g, fs.pop_feed) : 0;
            // This article is already here, and the counter is more than 10 ahead of it, say at
            // 900 while the article is 300. Walking through the stretch between would bring
            // little, so the catch-up mark is used and stopnow ends the group at the next batch.
            if (n + 10LL < counter) {
                if (g >= 0) group_usecatchup(g, fs.pop_feed);
                item_i = g >= 0 ? group_feedend(g, fs.pop_feed) : item_i;
                fs.stopnow = 1;
                imsg("stopnow set to skip group\n");
            }
        } else if (nsget < static_cast<int>(sizeof sget / sizeof sget[0])) {
            sget[nsget++] = n;
            dmsg("suck: stream ask for item %d (%s)\n", n, mid);
        }
    }
    if (batchi >= sbatch) stream_get();
}

// ---- Article intake --------------------------------------------------------------------------

void start_article() {
    xinitem_failed = 0;
    // The collecting buffer belongs to the channel, so it is prepared before the channel state
    // sends body lines to suck_getitem.
    big_init(fs.t);
    set_chan(C_GETITEM);
}

void store_article() {
    // A null article covers both an intake that failed part way and one the buffer cannot give
    // out. The sender is set before the test so that the rejection is logged with the right site.
    String art = xinitem_failed ? nullptr : big_get(fs.t);
    msg_from(fs.cur_feeder);
    if (!art) {
        msg_reject("Item far too big, ignoring it\n");
        return;
    }
    // item_setheader, group_use_xref and set_ignoreage switch on settings that outlast this call.
    // Each is switched off again after item_suck, so an early return added between them would
    // carry them over into the next article.
    if (isheader) item_setheader(1, fs.cur_group);
    bool hdr = ishdr();
    if (hdr) {
        hdr_setupstream(nntp_item);
        if (ishdr_old()) group_use_xref(1);
    }
    bool noage = !config_true(C_SUCK_CHECK_AGE);
    if (noage) set_ignoreage(1);
    item_suck(art);
    if (noage) set_ignoreage(0);
    if (hdr && ishdr_old()) group_use_xref(0);
    if (isheader) item_setheader(0, "");
}

// Runs on the closing dot line. The counter rises and the article is counted before it is stored,
// so a refused or oversized article also uses up the limits and is not asked for again. big_len
// must be read before big_free.
void end_of_article() {
    dmsg("suck: Got end of item\n");
    if (isheader) {
        const char *link = hdr_link(fs.cur_feeder, fs.cur_group, nntp_item);
        if (link && *link) big_add(fs.t, link, static_cast<int>(strlen(link)));
    }
    // Set before the rest because stream_batch at the end may choose another channel state. In
    // pipelined mode the next article's status line arrives in this state, and suck_getitem_next
    // hands it on to suck_stream_item.
    set_chan(C_GETITEM_NEXT);
    suck_setfeedend(fs.nntp_status);
    fs.stat_n++;
    stat_size += big_len(fs.t);
    store_article();
    big_free(fs.t);
    xinitem_failed = 0;
    // The last status line of the batch has been seen and its body is complete, so the next batch
    // can start. When the last reply is a failure instead, suck_stream_item does this.
    if (stream_mode() && sgeti >= nsget) stream_batch(0);
}

void requeue_or_stop(int num) {
    int g = cur_g();
    int counter = g >= 0 ? group_feedend(g, fs.pop_feed) : 0;
    if (config_true(C_SUCK_REQUEUE) && *fs.cur_group && !fs.stopnow) {
        suck_queue_feed(fs.cur_group, kPriFetch, fs.pop_feed);
        both("Requeing the rest of {%s}  %d items, %g bytes %d %d\n", fs.cur_group, fs.stat_n,
             stat_size, num, counter);
        // Puts the catch-up mark at the counter, so that the end of this pass cannot jump over
        // articles that the queued rest still has to bring.
        if (g >= 0) group_setcatchup(g, fs.pop_feed, counter);
    } else {
        both("Thats enough from one group %d items, %g bytes\n", fs.stat_n, stat_size);
    }
    fs.stopnow = 0;
}

// Steps 3 and 4 of a missing article: 1 when a further command went out.
bool missing_article(bool *first_search) {
    // Still searching for the first article: probe number after number, at most 3000 times, and at
    // most one past the end upstream gave. Giving up sets first_search, which makes the caller use
    // the catch-up mark.
    if (instat >= 0) {
        if (stat_loop < kStatProbes && instat <= xgroup_end && item_i <= item_end) {
            just_started = 0;
            instat++;
            send_cmd("stat %lld\r\n", instat);
            stat_loop++;
            return true;
        }
        emsg("Big gap in group, catching up %s\n", fs.cur_group);
        *first_search = true;
        return false;
    }
    imsg("Found gap from faulty news server\n");
    // Past the first article a gap is crossed with NEXT, which leaves it to the server to find the
    // following number. The counter is for the whole group, so a server that keeps answering with
    // failures cannot keep the client here forever.
    if (nextloop <= kNextLoop) {
        nextloop++;
        suck_write_s(fs.t, "next\r\n");
        return true;
    }
    emsg("Missing item loop, could not suck from faulty upstream server\n");
    return false;
}

// ---- The state table ---------------------------------------------------------------------------

void st_xmit() { xmit_state(fs.state); }
void st_list() { list_state(fs.state); }

typedef void (*StateFn)();
// Indexed by fs.state, so the order must follow FState exactly. An entry in the wrong place would
// run another state's handler, and one left out at the end would be called as a null pointer.
const StateFn kStates[F_NSTATES] = {
    st_idle,         st_wait,        st_open,           st_open_authuser, st_open_authpass,
    st_open_mode,    st_open2,       st_list,           st_list,          st_list,
    st_list,         st_update,      st_forgroup,       st_get,           st_groupnext,
    st_expire,       st_xmit,        st_xmit,           st_xmit,          st_xmit,
    st_xmit,         st_xmit,        st_xmit,           st_xmit,          st_xmit,
    st_xmit,         st_xmit,        st_xmit,           st_xmit,          st_xmit,
    st_xmit,         st_xmit,        st_xmit,           st_xmit,          st_list,
    st_stream_group, st_stream_next, st_forgroup2,      st_header_expire, st_stream_group2,
    st_open_domode,  st_open_end,    st_open_authuser2, st_open_authpass2};

// ---- Idle: what to do next ----------------------------------------------------------------

// 1 when an expire took over the client.
bool expire_next() {
    // A queued command may itself schedule an expire, so the flag is tested again after cmdq_do.
    // While one is already scheduled, no further command is taken.
    if (!suck_sched_expire()) cmdq_do();
    // The expire can run as a separate process: it is started, the request is cleared, and the
    // client goes on to its normal work. Otherwise the client itself enters F_EXPIRE below.
    if (suck_sched_expire() && fs.isexpire && is_spawn_expire()) {
        suck_expire();
        suck_set_sched_expire(0);
        fs.isexpire = 0;
    }
    if (!suck_sched_expire()) return false;
    fs.isexpire = 0;
    fs.state = F_EXPIRE;
    return true;
}

void one_off_list() {
    fs.getactive = 0;
    // The list comes from a host of its own and without a login, so any open connection is dropped
    // first. fs.inactive also keeps st_open from sending "mode reader" to it.
    if (fs.isopen) client_close(0);
    fs.inactive = 1;
    fs.sched_update = 0;
    ncpy(fs.cur_feeder, fs.active_host, kSuckText);
    fs.cur_user[0] = fs.cur_pass[0] = 0;
    fs.endwait = F_LIST2;
    fs.state = F_OPEN;
}

// Chooses the next job in a fixed order: expire and commands, then a one-off list, then the update
// queue, then the scheduled list when the queue is empty. Most other states lead back here, so
// what belonged to the last job is cleared first.
void st_idle() {
    fs.donames = fs.inlist = fs.inactive = 0;
    fs.cur_group[0] = 0;
    if (expire_next()) return;
    if (!lib_checkspace()) {
        // On a full disk fetching stops, but waiting mail may still go out, since sending it takes
        // no space for new articles.
        if (!suck_ismail()) return;
        imsg("Attempting to send email despite disk shortage\n");
    }
    if (fs.getactive) {
        one_off_list();
        return;
    }
    const char *name = suck_getnext();
    if (!name) {
        // The connection is closed just when the queue has run empty. As long as entries follow
        // each other it stays open for st_open to reuse.
        if (fs.isopen) client_close(0);
        if (fs.sched_update) {
            fs.state = F_LIST;
            fs.inlist = 1;
        }
        return;
    }
    dmsg("suck: idle {%s} \n", name);
    ncpy(fs.cur_group, name, kFetchText - 1);
    fs.gg = fs.isafeed || fs.isamail ? -1 : group_find(name);
    if (fs.isafeed) {
        suck_dofeed(name);
        return;
    }
    if (fs.isamail) {
        suck_domail(name);
        return;
    }
    go_on(F_UPDATE);
}

// ---- The connection watch ------------------------------------------------------------------

bool lost() {
    if (!fs.isopen) return false;
    // t_closed is tested first: once the socket has closed, the number in fs.t may belong to
    // another connection, and asking the channel layer about it would give that one's state.
    if (t_closed || !chan_isopen(fs.t) || nntp_isclosing(fs.t) || chan_getstate(fs.t) == C_CLOSED)
        return true;
    // With the usual 300 seconds, a silence of 301 counts as lost.
    if (lib_gmtime() - fs.heard > fs.tout) {
        imsg("suck: no answer from %s for %d seconds\n", fs.cur_open,
             static_cast<int>(lib_gmtime() - fs.heard));
        return true;
    }
    return false;
}

// Runs before the state handlers in each step, so none of them writes to a dead channel. An expire
// or F_GENERATE keeps its state. cur_open survives client_close, so the message can still name the
// site.
void check_lost() {
    if (!lost()) return;
    imsg("suck: Drat channel closed or failed to open properly or timed out\n");
    if (fs.state != F_EXPIRE && fs.state != F_GENERATE) fs.state = F_IDLE;
    client_close(0);
    fs.cur_group[0] = 0;
    snprintf(fs.lastsuck, sizeof fs.lastsuck,
             "info: (%s) NNTP closed unexpectedly {%.500s} check vopal.log\r\n", lib_hour(),
             fs.cur_open);
    int g = fs.isafeed || fs.isamail ? -1 : group_find(fs.gname);
    // The update mark is cleared here because the normal end of the group, which does this
    // otherwise, will not be reached.
    if (g >= 0) group_setupdate(g, 0);
    if (fs.isamail) suck_trylater(fs.gname);
}
}  // namespace

// ---- Driving the state machine (fetch_int.h) ------------------------------------------------

void docheck(int good, int chstate, int bad) {
    set_chan(C_CHECK);
    fs.state = F_WAIT;
    fs.endwait = good;
    fs.failwait = bad;
    fs.setchan = chstate;
}

void await_reply(int good, int bad) { docheck(good, C_WAIT, bad); }

void go_on(int state) {
    fs.state = state;
    chained = true;
}

void suck_write_s(int ch, const char *line) {
    if (ch < 0) return;
    chan_write_s(ch, line);
    heard();
    // The log text is built just when debugging is on, and the password command is replaced by a
    // masked line so that the password stays out of the log.
    if (!is_debug()) return;
    if (strncasecmp(line, "authinfo pass", 13) == 0)
        dmsg("suck: -->  authinfo pass XXXXX\n");
    else
        dmsg("suck: -->  %s\n", nocrlf(line));
}

void suck_write_str(int ch, String s) {
    if (ch < 0 || !s || str_len(s) == 0) return;
    chan_write_str(ch, s);
    heard();
}

// quit asks for a polite "quit" first, which is sent just on a channel that is still open. The
// article buffer is freed while the number is still ours. Calling it without a connection does no
// harm.
void client_close(int quit) {
    // A closed connection's number may already be another connection's.
    if (fs.t >= 0 && !t_closed) {
        if (quit && chan_isopen(fs.t) && !nntp_isclosing(fs.t)) suck_write_s(fs.t, "quit\r\n");
        big_free(fs.t);
        if (chan_isopen(fs.t)) chan_close(fs.t);
    }
    fs.t = -1;
    fs.isopen = 0;
}

int client_open(const char *host) {
    fs.t = chan_open(host);
    // Must be cleared for the new channel, since closing the previous one may have set it, and the
    // watch would otherwise give up the new connection at once.
    t_closed = false;
    fs.diskfull = 0;
    ncpy(fs.cur_open, host, kFetchText - 1);
    imsg("suck: Open channel %d to {%s} \n", fs.t, host);
    if (fs.t < 0) return 0;
    fs.isopen = 1;
    chan_settimeout(fs.t, fs.tout);
    heard();
    return 1;
}

// Reads leading digits: "12abc" gives 12 and "abc" gives 0. "99999999999" does not fit and gives
// INT_MAX with clamped set, while negative values of any size give 0. clamped may be null, word
// may not.
int fetch_number(const char *word, bool *clamped) {
    int n = 0;
    auto r = std::from_chars(word, word + strlen(word), n);
    bool over = r.ec == std::errc::result_out_of_range && *word != '-';
    if (clamped) *clamped = over;
    if (over) return INT_MAX;
    return n < 0 ? 0 : n;
}

void client_run() {
    // Called from within a running handler: the request is noted, and the loop below runs the new
    // state when that handler returns, so handlers never nest.
    if (running) {
        chained = true;
        return;
    }
    running = true;
    for (int i = 0; i < kMaxChain; i++) {
        // Cleared before each handler, so the loop goes on just when this handler, or something it
        // called, asked for it.
        chained = false;
        int s = fs.state;
        if (s < 0 || s >= F_NSTATES) {
            emsg("suck: bad client state %d\n", s);
            fs.state = F_IDLE;
            break;
        }
        kStates[s]();
        if (!chained) break;
    }
    running = false;
}

// ---- The tick's step -------------------------------------------------------------------------

void suck_client_step() {
    dmsg("lib: suck_do, State {%s}\n", suck_statename(fs.state));
    check_lost();
    // A read-only process still gets the connection check above but never runs a client state.
    if (is_readonly()) return;
    client_run();
}

void suck_closing(int ch) {
    if (ch >= 0 && ch == fs.t) t_closed = true;
}

// ---- Reply handlers ---------------------------------------------------------------------------

int suck_check(const char *line, int len) {
    heard();
    keep_status(line, len);
    // A dash after the code marks a reply of several lines: "250-SIZE" is passed over, and the
    // state changes just when the last line, such as "250 OK", arrives.
    if (len >= 4 && line[3] == '-') {
        imsg("Ignoring comment from mail server %s\n", status_text());
        return len;
    }
    // The next state is stored here but not run, so a dialogue through suck_check advances on the
    // tick after each reply.
    fs.state = fs.endwait;
    fs.nntp_bad = 0;
    fs.nntp_err = code_of(line);
    if (fs.nntp_err > 399) {
        // A greeting of 400 is accepted when "mode reader" is to follow, because a site that
        // cannot take articles may still let them be read.
        if (fs.nntp_err == 400 && fs.endwait == F_OPEN_DOMODE) {
            imsg("Ignoring disk full error as we want to suck\n");
            fs.diskfull = 1;
        } else {
            fs.nntp_bad = 1;
            fs.state = fs.failwait;
            if (fs.nntp_err != 423)
                wmsg("suck: BAD status code returned {%s} {%s} {%s}\n", status_text(),
                     *fs.cur_group ? fs.cur_group : "nocurrentgroup", fs.cur_open);
            if (fs.nntp_err == 423 || fs.nntp_err == 430) item_i++;
            // A refused GROUP ends the group here: let readers ask for it again.
            if (fs.endwait == F_GET && cur_g() >= 0) group_setupdate(cur_g(), 0);
            return len;
        }
    }
    set_chan(fs.setchan);
    if (fs.endwait == F_OPEN2) await_reply(fs.open_end, fs.open_end);
    return len;
}

// Takes the replies to STAT and NEXT in the sequential form and decides per article whether to
// fetch it. Both forms leave the channel in this state after an article body, so pipelined replies
// are passed on first.
int suck_getitem_next(const char *line, int len) {
    if (stream_mode()) return suck_stream_item(line, len);
    heard();
    int code = code_of(line);
    if (code == 480) imsg("suck: permission denied reading group %s\n", fs.cur_group);
    keep_status(line, len);
    dmsg("suck: next -- %s\n", status_text());
    int num = word_num(line, 1);
    if (over_limits()) {
        requeue_or_stop(num);
        end_group_now(F_GROUPNEXT);
        return len;
    }
    if (code == 223) {
        instat = -1;
        stat_loop = 0;
        const char *mid = get_wordnolf(line, 2);
        if (hist_gotit(mid)) {
            inmsg("suck: Already got %s\n", mid);
            suck_write_s(fs.t, "next\r\n");
            // The counter rises for an article already held as well, otherwise the next pass would
            // ask for it again.
            suck_setfeedend(line);
            set_chan(C_GETITEM_NEXT);
        } else {
            dmsg("suck: we want it {%s} \n", mid);
            suck_write_s(fs.t, isheader ? "head\r\n" : "article\r\n");
            set_chan(C_GETITEM_STATUS);
        }
        return len;
    }
    bool first_search = false;
    if ((code == 423 || code == 430) && missing_article(&first_search)) return len;
    int g = cur_g();
    // After a failed first search or a 420 the counter jumps to the catch-up mark. Other codes,
    // such as 421 at the normal end, leave it where the articles brought it.
    if ((first_search || code == 420) && g >= 0) group_usecatchup(g, fs.pop_feed);
    dmsg("suck: status!=223, doing next group %s \n", fs.cur_group);
    if (code == 480) dmsg("suck: permission denied, doing next group %s\n", fs.cur_group);
    end_group_now(F_GROUPNEXT);
    return len;
}

int suck_getitem_status(const char *line, int len) {
    heard();
    keep_status(line, len);
    dmsg("suck: item_status -- %s\n", status_text());
    int code = code_of(line);
    if (code == 480) imsg("suck: permission denied reading group %s\n", fs.cur_group);
    if (just_started) nextloop = 0;
    // After a missing article NEXT was sent without changing the channel state, so its 223 lands
    // here and is handed to the handler that decides about it.
    if (code == 223) return suck_getitem_next(line, len);
    if (just_started) gap_skip = 0;
    nntp_item = word_num(line, 1);
    int g = cur_g();
    group_xref_clear();
    // The upstream number is recorded for this group before the body arrives, so that it is in
    // place when the article is stored.
    if (g >= 0) group_xref_here(g, nntp_item);
    if (code >= 100 && code <= 299) {
        just_started = 0;
        if (!lib_checkspace()) {
            end_group_now(F_GROUPNEXT);
            return len;
        }
        // The next status arrives right behind the article.
        suck_write_s(fs.t, "next\r\n");
        start_article();
        return len;
    }
    if ((code == 423 || code == 430) && just_started) {
        dmsg("suck: status!=220, but ok here %s\n", status_text());
        just_started = 0;
        suck_write_s(fs.t, "next\r\n");
        return len;
    }
    if (code == 423 || code == 430) {
        // Shares nextloop with missing_article, so gaps met by either handler count towards the
        // same limit. The case above, right at the start of a group, is not counted.
        if (nextloop > kNextLoop) {
            emsg("Missing item loop, could not suck from faulty upstream server\n");
            end_group_now(F_GROUPNEXT);
            return len;
        }
        nextloop++;
        imsg("Missing item on upstream site - continuing %s\n", fs.cur_group);
        suck_write_s(fs.t, "next\r\n");
        return len;
    }
    dmsg("suck: status!=220, doing next group %s\n", fs.cur_group);
    end_group_now(F_GROUPNEXT);
    return len;
}

int suck_getitem(const char *line, int len) {
    heard();
    if (len == 3 && memcmp(line, ".\r\n", 3) == 0) {
        end_of_article();
        return len;
    }
    // Past the size limit the rest is received and dropped; the article is refused.
    if (xinitem_failed || big_len(fs.t) >= conf_item_max() || !big_add(fs.t, line, len))
        xinitem_failed = 1;
    return len;
}

// The pipelined counterpart of st_get: takes the GROUP reply directly, sets the limits and sends
// the first STAT. A refusal goes through F_STREAM_NEXT, so the group's update mark is cleared
// there.
int suck_stream_group(const char *line, int len) {
    heard();
    keep_status(line, len);
    dmsg("suck: stream_group -- %s\n", status_text());
    int code = code_of(line);
    if (code >= 400) {
        emsg("suck: Group command failed use matchgroups {%s} {%s} {%s}, \n",
             *fs.cur_group ? fs.cur_group : "unknown", status_text(), fs.cur_open);
        snprintf(fs.lastsuck2, sizeof fs.lastsuck2,
                 "info: (%s) {%.200s} Missing group? use matchfeed {%.300s}\r\n", lib_hour(),
                 status_text(), fs.cur_open);
        set_chan(C_WAIT);
        end_group_now(F_STREAM_NEXT);
        return len;
    }
    read_range(line);
    int g = cur_g();
    if (g < 0) {
        emsg("suck: skipping non existent group %s\n", fs.cur_group);
        set_chan(C_WAIT);
        end_group_now(F_STREAM_NEXT);
        return len;
    }
    group_setcatchup(g, fs.pop_feed, xgroup_end);
    fend = group_feedend(g, fs.pop_feed);
    oldlimit = atoi(config_get(C_SUCK_MAXOLD));
    // Unlike the sequential form, a setting of 0 gets no default here, and just a positive value
    // limits the old items.
    if (oldlimit > 0 && item_end - fend > oldlimit) {
        fend = item_end - oldlimit;
        imsg("Limiting number of old items to fetch to %d\n", oldlimit);
    }
    if (!config_true(C_SUCK_NOFIX) && item_end < fend) {
        group_setfeedend(g, fs.pop_feed, item_end);
        imsg("Adjusting stream upto counter for {%s} from %lld to %lld\n", fs.cur_group, fend,
             item_end);
        group_setcatchup(g, fs.pop_feed, item_end);
    }
    if (item_i <= fend) item_i = fend + 1;
    apply_percent(g);
    if (item_end < item_i) {
        skip_to_end(g);
        imsg("suck: Skipping group %s (no new items) \n", fs.cur_group);
        sucklog("suck: Skipping group %s (no new items) \n", fs.cur_group);
        set_chan(C_WAIT);
        end_group_now(F_STREAM_NEXT);
        return len;
    }
    start_fetching(g);
    send_cmd("stat %lld\r\n", item_i);
    set_chan(C_STREAM_NEXT);
    // The first replies go to find_first until an existing article is found; from then on they
    // belong to batches. Both flags are set after the STAT is sent but before its reply can be
    // handled.
    infindfirst = 1;
    infind_loop = 0;
    return len;
}

int suck_stream_next(const char *line, int len) {
    heard();
    keep_status(line, len);
    dmsg("suck: stream_next -- %s\n", status_text());
    int code = code_of(line);
    if (infindfirst)
        find_first(line, code);
    else
        batch_reply(line, code);
    return len;
}

int suck_stream_item(const char *line, int len) {
    heard();
    keep_status(line, len);
    dmsg("suck: stream_item -- %s\n", status_text());
    // Every status line counts, whether or not an article follows it, since the batch is complete
    // when as many have come as were asked for.
    sgeti++;
    int code = code_of(line);
    if (code == 220 || code == 221) {
        dmsg("suck: stream getting item %s\n", status_text());
        nntp_item = word_num(line, 1);
        item_i = nntp_item + 1LL;
        suck_setfeedend(line);
        int g = cur_g();
        group_xref_clear();
        if (g >= 0) group_xref_here(g, nntp_item);
        start_article();
        return len;
    }
    if (code == 423 || code == 430)
        imsg("Found gap from faulty news server\n");
    else
        emsg("suck: Item not available {%s} {%s}\n", status_text(), fs.cur_open);
    if (sgeti >= nsget) stream_batch(0);
    return len;
}

int suck_listgroup(const char *line, int len) {
    heard();
    char buf[kFetchText];
    int n = len < kFetchText - 1 ? len : kFetchText - 1;
    memcpy(buf, line, n);
    buf[n] = 0;
    buf[strcspn(buf, "\r\n")] = 0;
    int code = code_of(buf);
    // Status lines come before the list. With GROUP and XHDR the first clears liststart_g and the
    // second liststart, and just then do list lines begin.
    if (liststart_g || liststart) {
        bool was_group = liststart_g;
        if (code > 299) {
            emsg("suck: listgroup bad response {%s} {%s} {%s}\n", fs.cur_group, buf, fs.cur_open);
            liststart = liststart_g = 0;
            set_chan(C_WAIT);
            fs.state = fs.header_next;
            return len;
        }
        if (was_group)
            liststart_g = 0;
        else
            liststart = 0;
        // The buffer is made once, on first use, and kept for later trims, so servers without
        // header groups never allocate it.
        if (!was_group && listid.empty()) listid.resize(kListIds);
        nlist = 0;
        return len;
    }
    if (strcmp(buf, ".") == 0) {
        imsg("got list of items upstream, %d\n", nlist);
        db_trimgroup(fs.cur_group, listid.data(), nlist);
        set_chan(C_WAIT);
        fs.state = fs.header_next;
        return len;
    }
    // A LISTGROUP line is a bare number, while an XHDR line reads like "3000 Mon, 1 Jan";
    // fetch_number stops at the blank, so both give 3000.
    if (nlist <= kListKeep && nlist < static_cast<int>(listid.size()))
        listid[nlist++] = fetch_number(buf, nullptr);
    return len;
}

// ---- State ------------------------------------------------------------------------------

int suck_getstate() { return fs.state; }

int suck_setstate(int state) {
    if (fs.state != F_IDLE && state != F_IDLE) return 0;
    fs.state = state;
    return 1;
}

const char *suck_statename(int state) {
    return state >= 0 && state < F_NSTATES ? f_text[state] : "F_BAD";
}

void suck_set_isexpire(int on) { fs.isexpire = on; }

namespace {
// The client's expire state, as expiry asks it.
int client_in_expire() { return fs.state == F_EXPIRE; }
int client_idle() { return fs.state == F_IDLE; }
int client_start_expire() { return suck_setstate(F_EXPIRE); }
void client_end_expire() { suck_setstate(F_IDLE); }
}  // namespace

void suck_hooks_register() {
    // The functions fill the tables by position, so their order here must match the order of the
    // members.
    expire_set_client({client_in_expire, client_idle, client_start_expire, client_end_expire});
    group_set_fetch_queue({suck_queue, suck_queue_anyonex, suck_que_agroup, suck_queue_show,
                           suck_queue_hide, cmdq_add});
    hdr_set_sites({suck_info});
}
int suck_isopen() { return fs.isopen; }
const char *suck_curgroup() { return fs.cur_group; }

// ---- Helpers of the fetch -----------------------------------------------------------------

void suck_setfeedend(const char *reply) {
    int g = cur_g();
    if (g >= 0) group_setfeedendif(g, fs.pop_feed, word_num(reply, 1));
}

void xinitem_clear() {
    if (fs.t >= 0) big_free(fs.t);
}

void suck_clear_lastsuck2() { fs.lastsuck2[0] = 0; }

void upclient_reset() {
    // The three strings are freed before fs is overwritten, since that would lose the pointers to
    // them.
    str_free(fs.newlist);
    str_free(fs.xhead);
    str_free(fs.xbody);
    fs = fresh_fetch_state();
    chained = running = t_closed = false;
    item_i = item_end = xgroup_end = fend = oldlimit = instat = stat_loop = nextloop = 0;
    just_started = gap_skip = nntp_item = isheader = xinitem_failed = 0;
    stat_size = 0;
    xstat_start = 0;
    gtotal = 0;
    sbatch = batchi = nmissing = nsget = sgeti = infindfirst = infind_loop = 0;
    for (int &s : sget) s = 0;
    liststart = liststart_g = nlist = 0;
    listid.clear();
}

void suck_chan_hooks(ChanHooks &h) {
    // The channel number is dropped in each of these, because there is a single client connection
    // and the handlers use fs.t. The state set with set_chan therefore decides alone which handler
    // gets the next line.
    h.read[C_GETITEM] = [](int, const char *l, int n) { return suck_getitem(l, n); };
    h.read[C_CHECK] = [](int, const char *l, int n) { return suck_check(l, n); };
    h.read[C_GETLIST] = [](int, const char *l, int n) { return suck_getlist(l, n); };
    h.read[C_GETITEM_STATUS] = [](int, const char *l, int n) { return suck_getitem_status(l, n); };
    h.read[C_GETITEM_NEXT] = [](int, const char *l, int n) { return suck_getitem_next(l, n); };
    h.read[C_STREAM_NEXT] = [](int, const char *l, int n) { return suck_stream_next(l, n); };
    h.read[C_STREAM_ITEM] = [](int, const char *l, int n) { return suck_stream_item(l, n); };
    h.read[C_STREAM_GROUP] = [](int, const char *l, int n) { return suck_stream_group(l, n); };
    h.read[C_LISTGROUP] = [](int, const char *l, int n) { return suck_listgroup(l, n); };
    h.closing[CLOSE_FETCH] = suck_closing;
}
