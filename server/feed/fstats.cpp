// fstats.cpp: feed statistics, the sendsys reply and the feeder programs.
// Owns the two report Strings, the summary's last sums per feed position,
// and the process ids of the feeder programs started by this server.
//
// Before touching this file:
// - The reports read the sender threads' counters without M_OUT (each is
//   written by one thread only) and the queue sizes from the file system.
// - No step here waits for a child: programs are started detached and
//   reaped later by spawn_isalive, which never blocks.
// - Column formats are fixed: the manager and operators' scripts read them.

#include "server/feed/fstats.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/path.h"
#include "lib/spawn.h"
#include "lib/vopal.h"
#include "server/feed/feed.h"
#include "server/feed/fqueue.h"
#include "server/feed/live.h"
#include "server/rules/rules.h"
#include "server/proc/proc.h"
#include "server/feed/thout.h"

namespace {

// Positions from 1000 up get no line in feed_out_summary, whose loop stops here to stay inside
// last_sum.
constexpr int kSummaryFeeds = 1000;  // summary sums kept per feed position
constexpr int kStatusLine = 199;     // vfeed.status lines shown
constexpr int kSpawnMax = 599;       // SPAWN_PROG command line
constexpr int kGroupsShown = 60;

// Each report has one buffer that is emptied and refilled by the next call, so a caller must be
// done with a returned String before asking for that report again.
String out_text, status_text;
long long last_sum[kSummaryFeeds];
// done_prog becomes 1 at the first start of SPAWN_PROG and keeps later passes from treating it as
// not yet started.
int vfeed_pid, prog_pid, done_prog;
bool vfeed_ended;  // vfeed_pid has ended (and was reaped)
int firsttime = 1;
time_t last_pass;
std::vector<int> udp_pids;  // transports started, reaped once they end

// At least 1, so callers can divide by it even in the second a feed starts or after the clock was
// set back.
double seconds_since(time_t start) {
    double s = static_cast<double>(lib_gmtime() - start);
    return s > 0 ? s : 1;
}

String reset(String &s) {
    if (!s) s = str_new();
    str_setlen(s, 0);
    return s;
}

// The queue size, after deleting a queue over its pending_max.
long long checked_size(int f, Feed *feed) {
    // Asking for the size has effects: feed_filesz flushes first, which closes the open .feed
    // files and queues transmit jobs for feeds with new lines.
    long long size = feed_filesz(f);
    if (size > feed->pending_max) {
        feed_del(f);
        feed->deleted += size;
        // Measured again rather than taken as 0, since a file that could not be removed still
        // counts.
        size = feed_filesz(f);
    }
    return size;
}

// The last match wins, so the order of the tests is the precedence: a live feed that also streams
// shows "S ", and a send thread hides all else. Each code is two characters wide to keep the
// columns aligned.
const char *type_column(const Feed &f) {
    const char *t = "  ";
    if (f.builtin) t = "B ";
    if (f.posting) t = "P ";
    if (f.smtp) t = "M ";
    if (f.live) t = "L ";
    if (f.isstream) t = "S ";
    if (f.isvfeed) t = "V ";
    if (f.issendthread) t = "X ";
    return t;
}

// Here a streaming feed is named only when it is live too; builtin and posting give way to SMTP,
// and SMTP to live.
const char *type_word(const Feed &f) {
    const char *t = "";
    if (f.builtin) t = "Bultin ";
    if (f.posting) t = "Posting ";
    if (f.smtp) t = "SMTP ";
    if (f.live) t = "Live ";
    if (f.live && f.isstream) t = "LiveStrm ";
    return t;
}

void thread_line(String s, const Thout *th) {
    double secs = seconds_since(th->start);
    str_printf(s,
               "--Thread Out nok=%d ndup=%d nbad=%d nbusy=%d q=%d Speed %6gk/s \r\n  Last: "
               "%.60s\r\n",
               th->nok.load(), th->ndup.load(), th->nbad.load(), th->nbusy.load(), tout_queued(th),
               th->ksent / secs, th->reason);
}

void table_line(String s, int f, Feed *feed) {
    str_addsn(s, type_column(*feed));
    // Must run before the Del column is printed: it may delete the queue and raise feed->deleted.
    long long size = checked_size(f, feed);
    double secs = seconds_since(feed->start);
    str_printf(s, "%7lld %6lld %7lld %7lld %7lld ", feed->nok, feed->nlost, feed->nrejects,
               feed->nreque, feed->ndup);
    // chomps counts tenths of a K. With 250000 chomps in 1000 seconds the rate is 250000 / 1000 /
    // 10 = 25.00 K/s and the total 250000 / 10000 = 25 MB.
    str_printf(s, "%5.2f %5.2f %6lld", feed->nok / secs, feed->chomps / secs / 10.0,
               feed->chomps / 10000);
    // Exactly 1000000 bytes still prints as 1000k, and 1 to 999 bytes as 0k. The blank filler is
    // six characters, as wide as the number with its unit and space.
    if (size > 1000000)
        str_printf(s, "%4lldM ", size / 1000000);
    else if (size > 0)
        str_printf(s, "%4lldk ", size / 1000);
    else
        str_addsn(s, "      ");
    if (feed->deleted > 0)
        str_printf(s, "%3lldM ", feed->deleted / 1000000);
    else
        str_addsn(s, "     ");
    str_printf(s, "%s\r\n", feed->site);
    if (feed->th) thread_line(s, feed->th);
}

void add_vfeed_status(String s) {
    FILE *in = xfopen(file_log("vfeed.status"), "r");
    if (!in) return;
    // Room for 199 characters, the line end and the terminator; a longer line continues as a
    // further line of the report.
    char line[kStatusLine + 2];
    while (fgets(line, sizeof line, in)) {
        line[strcspn(line, "\r\n")] = 0;
        str_printf(s, "%s\r\n", line);
    }
    xfclose(in);
}

void spam_line(String s) {
    // Stands in as divisor while nothing has been tested. With 2000 tested and 500 in the three
    // sums below, the share is 100 - 500 * 100 / 2000 = 75.
    long long tested = totspam > 0 ? totspam : 1;
    double accepted = 100.0 - static_cast<double>(totrej + totdup + totfrom) * 100.0 / tested;
    str_printf(s,
               "Spam filter.dat(%d)=%lld, body dup=%lld, from=%lld, subj=%lld, accepted=%lld %3.2g%% Lcl "
               "Rej %d\r\n",
               spam_nfile, totrej, totdup, totfrom, totsubj, tested, accepted, feed_post_nsilent());
}

// Reaps the transports that ended; they are not watched otherwise.
void reap_udp() {
    // The index moves on only past a live process, because erase shifts the next pid into the same
    // place.
    for (size_t i = 0; i < udp_pids.size();) {
        if (spawn_isalive(udp_pids[i]))
            i++;
        else
            udp_pids.erase(udp_pids.begin() + static_cast<long>(i));
    }
}

// vfeed ends only through vfeed.exit, with status 0: any other end (it
// could not read its settings, say, which it tells spawn.log) is an error,
// logged as soon as it is seen. The next feeder pass starts it again.
void note_vfeed_end() {
    int status = -1;
    // The tests before spawn_isalive matter: once vfeed has been reaped, its pid must not be asked
    // about again.
    if (vfeed_pid <= 0 || vfeed_ended || spawn_isalive(vfeed_pid, &status)) return;
    // The pid is kept, not zeroed, because start_vfeed uses it to tell a restart after a failure
    // from a start that follows no earlier process.
    vfeed_ended = true;
    if (status > 0) emsg("feed: vfeed (pid %d) ended with status %d, see spawn.log\n", vfeed_pid, status);
}

void start_vfeed() {
    vfeed_ended = false;
    std::string log = file_log("vfeed.log"), ded = file_log("vfeed.ded");
    // The first start drops the .ded of an earlier run, which would otherwise stay when there is
    // no vfeed.log to rename over it. Later starts keep the failed run's log under that name.
    if (firsttime)
        unlink(ded.c_str());
    else if (vfeed_pid > 0)
        imsg("Renaming vfeed.log to vfeed.ded, remove after examining the failure\n");
    firsttime = 0;
    rename(log.c_str(), ded.c_str());
    std::string prog = file_exe("vfeed");
    const char *const argv[] = {prog.c_str(), nullptr};
    vfeed_pid = lib_spawn_args(argv);
    imsg("Starting vfeed process, pid=%d\n", vfeed_pid);
}

// false when a running transport ends the pass.
bool udp_step(time_t now) {
    const char *list = config_get(C_MULTICAST_LIST);
    if (!*list) return true;
    time_t t = lib_file_mod(file_log("vudp.status"));
    // A recently changed status file means a transport is at work. The false also makes vfeed_idle
    // skip the SPAWN_PROG step for this pass.
    if (t && now - t < kVudpStale) return false;
    if (t) imsg("vudp: Better restart it as the status file is old\n");
    // Both forms end in "-m " so that the list appended below becomes that option's argument.
    std::string cmd = *config_get(C_VUDP_CMD)
                          ? std::string(config_get(C_VUDP_CMD)) + " -b -m "
                          : std::string(file_exe("vudp")) + " -p 1119 -t 127.0.0.1 -b -m ";
    // Blanks become commas to keep the list one word on the command line: "a b" is passed as
    // "a,b".
    for (const char *p = list; *p; p++) cmd.push_back(*p == ' ' ? ',' : *p);
    int pid = lib_spawn_cmd(cmd.c_str());
    if (pid > 0) udp_pids.push_back(pid);
    return true;
}

void start_spawn_prog(const char *cmd) {
    char line[kSpawnMax + 1];
    snprintf(line, sizeof line, "%s", cmd);
    imsg("Starting spawn_prog (%s)\n", line);
    prog_pid = lib_spawn_cmd(line);
    // Set whatever the spawn returned, so a start that gave no pid is not repeated at each pass.
    done_prog = 1;
}

void spawn_prog_step() {
    const char *cmd = config_get(C_SPAWN_PROG);
    if (prog_pid > 0 && !spawn_isalive(prog_pid)) {
        imsg("Oops %s seems to have died, restarting\n", cmd);
        // Cleared before the setting is tested, so with an empty SPAWN_PROG the death is reported
        // once and not at every pass.
        prog_pid = 0;
        if (*cmd) start_spawn_prog(cmd);
    } else if (!done_prog && *cmd) {
        start_spawn_prog(cmd);
    }
}

}  // namespace

String feed_out() {
    String s = reset(out_text);
    str_addsn(s, "Typ Posts Queued Rejects   Reque     Dup Post/s K/s  Tot MB File Del  Feed\r\n");
    int n = feed_nfeeds();
    // Position 0 is left out; feeds_write_sys lists that entry under this server's own name.
    for (int f = 1; f < n; f++) {
        Feed *feed = feed_get(f);
        // A skipped UUCP feed is not held to its pending_max here either, since that check is part
        // of table_line; feed_status does it for every feed.
        if (!feed->uucp) table_line(s, f, feed);
    }
    str_addsn(s, "\r\n");
    add_vfeed_status(s);
    return s;
}

String feed_status() {
    String s = reset(status_text);
    int n = feed_nfeeds();
    for (int f = 0; f < n; f++) {
        Feed *feed = feed_get(f);
        str_printf(s, "Feed[%d]: %s ", f, feed->site ? feed->site : "");
        if (feed->onlyposts) str_addsn(s, "OP,");
        if (feed->posting) str_addsn(s, "Posting ");
        if (feed->builtin) str_addsn(s, "Builtin ");
        if (feed->smtp) str_addsn(s, "SMTP ");
        if (feed->builtin || feed->smtp || feed->live || feed->uucp) {
            double secs = seconds_since(feed->start);
            str_printf(s,
                       "Posts=%lld %.2f/s Rej=%lld Req=%lld Dup=%lld  R=%d:%lld:%lld Tot=%.2f/s "
                       "%.2fk/s ",
                       feed->nok, feed->nok / secs, feed->nrejects, feed->nreque, feed->ndup,
                       feed->nrecent, feed->nlost, feed->nspool,
                       (feed->nok + feed->nrejects + feed->ndup + feed->nreque) / secs,
                       feed->chomps / secs / 10.0);
        }
        // Comes before the del= figure, which must include what this call deletes.
        long long size = checked_size(f, feed);
        if (size > 0) str_printf(s, "file=%lldk ", size / 1000);
        if (feed->deleted > 0) str_printf(s, "del=%lldMB ", feed->deleted / 1000000);
        if (feed->isstream) str_addsn(s, "Strm ");
        str_printf(s, "%.*s\r\n", kGroupsShown, feed->groups ? feed->groups : "");
    }
    str_printf(s, "Live cache misses %d/%d\r\n", live_send_missed(), live_send_total());
    if (config_true(C_SPAM_STOP)) spam_line(s);
    str_addsn(s, "\r\n");
    return s;
}

void feed_out_summary() {
    int n = feed_nfeeds();
    for (int f = 1; f < n && f < kSummaryFeeds; f++) {
        Feed *feed = feed_get(f);
        // A feed started within this second, or in the future by the clock, has no meaningful rate
        // yet.
        if (feed->uucp || lib_gmtime() - feed->start <= 0) continue;
        // Rejects and requeues are not in the sum, so a feed where only those moved since the last
        // summary logs no new line. Sums start at 0, which keeps an idle feed silent from the
        // start.
        long long sum = feed->nok + feed->ndup + feed->nlost;
        if (sum == last_sum[f]) continue;
        last_sum[f] = sum;
        double secs = seconds_since(feed->start);
        // The size comes straight from feed_filesz, so unlike the two reports the summary does not
        // delete a queue past its limit.
        imsg(
            "Feed out summary %s Posts=%lld Rejects=%lld Dup=%lld Queued=%lld Requed=%lld "
            "File=%lldM Posts=%.2f/s Total=%.2f/s Total=%.0fk Type=%s\n",
            feed->site, feed->nok, feed->nrejects, feed->ndup, feed->nlost, feed->nreque,
            feed_filesz(f) / 1000000, feed->nok / secs,
            (feed->nok + feed->nrejects + feed->ndup + feed->nreque) / secs, feed->chomps / 10.0,
            type_word(*feed));
    }
}

void feeds_write_sys(const char *path) {
    FILE *out = xfopen(path, "w");
    if (!out) return;
    const char *me = config_get(C_MYNAME);
    fprintf(out, "Responding-System: %s\n", me);
    int n = feed_nfeeds();
    for (int f = 0; f < n; f++) {
        const Feed *feed = feed_get(f);
        // Entry 0 is written whatever its type; the others only when builtin or live.
        if (f > 0 && !feed->builtin && !feed->live) continue;
        fprintf(out, "%s:%s:F:None\n", f == 0 ? me : feed->site, trim_wild(feed->groups));
    }
    // The fprintf results are not looked at, so a failed write is reported from the close.
    if (xfclose(out) != 0) emsg("feed: sendsys reply %s could not be written\n", path);
}

const char *trim_wild(const char *patterns) {
    // The result lives in this static buffer until the next call and is cut at kTrimWildMax
    // characters; null patterns give an empty string.
    static char buf[kTrimWildMax + 1];
    std::string s = patterns ? patterns : "";
    if (s != "*") {
        // Turns "comp.*,!alt.bin.*" into "comp,!alt.bin". The search restarts from the front after
        // each cut, so a ".*" formed by a removal goes too.
        for (size_t at; (at = s.find(".*")) != std::string::npos;) s.erase(at, 2);
    }
    snprintf(buf, sizeof buf, "%s", s.c_str());
    return buf;
}

void vfeed_idle() {
    if (is_readonly()) return;
    // Runs before the interval test, so an end is logged at the next idle call even though the
    // restart waits for a pass.
    note_vfeed_end();
    time_t now = lib_gmtime();
    if (now - last_pass < kFeederPass) return;
    last_pass = now;
    reap_udp();
    bool any = false;
    int n = feed_nfeeds();
    for (int f = 0; f < n; f++) {
        Feed *feed = feed_get(f);
        if (!feed->isvfeed) continue;
        // Hands the collected lines over as .send before vfeed may be started below.
        feed_flushsite(feed->site);
        any = true;
    }
    if (any && (vfeed_pid <= 0 || vfeed_ended)) start_vfeed();
    if (!udp_step(now)) return;
    spawn_prog_step();
}

void feed_prog_kill() {
    if (prog_pid > 0) spawn_kill(prog_pid);
    // done_prog stays 1, so the idle passes do not start the program again after this.
    prog_pid = 0;
}

void fstats_reset() {
    std::vector<int> pids = udp_pids;
    pids.push_back(vfeed_pid);
    pids.push_back(prog_pid);
    for (int pid : pids) {
        // Needed for more than tidiness: kill with 0 signals the server's own process group, and
        // with -1 every process it may signal.
        if (pid <= 0) continue;
        kill(pid, SIGKILL);
        // This wait blocks, but only briefly as a rule, since SIGKILL cannot be caught or ignored;
        // it leaves no zombie behind.
        waitpid(pid, nullptr, 0);
    }
    udp_pids.clear();
    vfeed_pid = prog_pid = done_prog = 0;
    firsttime = 1;
    last_pass = 0;
    for (long long &s : last_sum) s = 0;
}
