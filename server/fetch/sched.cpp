// sched.cpp: the upstream site table, the minute scheduler, the retry table
// and the group-update request (sched.h).
// Before touching this file:
// - The table is rebuilt by suck_load on a settings reload; the texts are
//   std::string copies, so a reload simply replaces them.
// - The scheduler's memories start so that the first call only records the
//   month and the weekday (no rotation, no monthly copy at start), while the
//   first new minute comes at once (last_hour and last_min start at 0).
// - The retry table is consulted only when the update queue picks an NNTP
//   transmit job; nothing of it survives a restart.
#include "server/fetch/sched.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/match.h"
#include "lib/msglog.h"
#include "lib/path.h"
#include "lib/spawn.h"
#include "lib/words.h"
#include "server/coord/coord.h"
#include "server/expire/expire.h"
#include "server/feed/feed.h"
#include "server/fetch/fetch_int.h"
#include "server/group/group.h"
#include "server/proc/proc.h"
#include "server/fetch/upclient.h"
#include "server/fetch/updq.h"
#include "server/auth/auth.h"

namespace {
constexpr int kRetryN = 10;         // sites remembered as failing
constexpr int kRetrySeconds = 600;  // fixed: "Won't retry ... for 10 minutes"
constexpr int kFileLine = 589;      // a group-file line is read up to this many characters

// parse_site fills the first four texts from the setting line; file comes from a separate setting,
// and parse_site leaves it alone.
struct Site {
    std::string name, user, pass, groups, file;
};
Site sites[kSuckTable];
// Entries 0 .. nsuck-1 are loaded. Blank sites count too, so an index into sites is always the
// site number.
int nsuck;
bool loaded;        // suck_load has run
bool sched_loaded;  // the scheduler loaded the table at its first new minute

// The same index in retry_name and retry_after describes one entry, so the two must change
// together.
std::string retry_name[kRetryN];  // "" while the entry is free
time_t retry_after[kRetryN];

int last_hour, last_min, last_wday = -2, last_mon = -1, expire_hour;

// A numbered setting by its key word ("NNTP_SUCK", 5 -> NNTP_SUCK5).
const char *numbered(const char *base, int n) {
    char word[64];
    // With n 0 the bare word is looked up. A word the settings do not know gives "", the same as
    // an unset one, so callers only test for an empty text.
    if (n > 0)
        snprintf(word, sizeof word, "%s%d", base, n);
    else
        snprintf(word, sizeof word, "%s", base);
    int key = conf_lookup(word);
    return key < 0 ? "" : config_get(key);
}

// The setting line of site n: NNTP_FEEDER, NNTP_SUCK2 .. NNTP_SUCK30.
const char *site_line(int n) {
    return n == 0 ? config_get(kKeyFeeder) : numbered("NNTP_SUCK", n + 1);
}

// The line is split in a local copy, and the std::string members then hold their own text. "host
// comp.*" gives two words: groups is "comp.*" and the login is empty, except for site 0.
void parse_site(int n, const char *line) {
    char copy[kFetchText];
    ncpy(copy, line, sizeof copy - 1);
    char *w[10];
    int nw = token_split(copy, w, " \t\r\n", 10);
    Site &s = sites[n];
    s.name = nw > 0 ? w[0] : "";
    // A host without patterns takes all groups ("*"). A blank line leaves the patterns empty,
    // which makes suck_which pass the site over.
    s.groups = nw > 1 ? w[1] : (nw > 0 ? "*" : "");
    s.user = nw > 2 ? w[2] : "";
    s.pass = nw > 3 ? w[3] : "";
    // Only a site 0 line without a user word falls back to the general login. With three words the
    // user is its own and the password stays empty, so the two sources never mix.
    if (n == 0 && nw > 0 && nw < 3) {
        s.user = config_get(C_NNTP_USER);
        s.pass = config_get(C_NNTP_PASS);
    }
}

// The table's query functions call this first, so they work before the scheduler's first minute.
// suck_load itself does not test loaded, so calling it directly always reads the settings again.
void ensure_loaded() {
    if (!loaded) suck_load();
}

void copy_login(const Site &s) {
    ncpy(fs.cur_feeder, s.name.c_str(), kSuckText);
    ncpy(fs.cur_user, s.user.c_str(), kSuckText);
    ncpy(fs.cur_pass, s.pass.c_str(), kSuckText);
}

// One group-file line: lower-cased, cut at its first blank; "!" negates.
// Returns 1 wanted, -1 not wanted, 0 when the line does not match.
int file_verdict(char *line, const char *lcgroup) {
    // Changes the caller's buffer. A line that starts with a blank becomes empty here and gives no
    // verdict. The group must already be in lower case, as only the line is lowered.
    line[strcspn(line, " \r\n")] = 0;
    strlwr(line);
    if (!*line) return 0;
    bool neg = line[0] == '!';
    const char *pat = neg ? line + 1 : line;
    if (!match_wild(pat, lcgroup)) return 0;
    return neg ? -1 : 1;
}

// The schedule settings and the month and weekday changes are judged by these local-time fields,
// not by UTC.
struct tm local_tm() {
    time_t now = lib_gmtime();
    struct tm tm {};
    localtime_r(&now, &tm);
    return tm;
}

// Month and weekday changes: the monthly list copy, the daily rotation.
void calendar(const struct tm &tm) {
    // The monthly copy is left to a process that is neither read-only nor in expire mode. The
    // month is recorded in any case, so the change is noticed once.
    bool writer = !is_readonly() && !get_expire_mode();
    if (last_mon >= 0 && last_mon != tm.tm_mon && writer) group_monthly();
    last_mon = tm.tm_mon;
    if (last_wday >= 0 && last_wday != tm.tm_wday) {
        lib_tz_reset();
        if (!config_true(C_LOG_NODAILY)) {
            imsg("Rotating log file as wday changed\n");
            slave_flush_ask();
            emsg_rotate();
            slave_flush(0);
        }
        // This and the rejection rotation follow the weekday change even when C_LOG_NODAILY turns
        // off the log rotation. Unlike the monthly copy, rej_rotate also runs in expire mode.
        group_clearxsort();
        if (!is_readonly()) rej_rotate();
    }
    last_wday = tm.tm_wday;
}

void request_expire(const struct tm &tm, bool backup) {
    // While a spawned expire still runs, the request is dropped, not put off: no flag is set and
    // the next matching time has to ask again.
    if (suck_spawned_expire()) {
        imsg("suck: expire not scheduled because spawned expire already running hour=%d min=%d \n",
             tm.tm_hour, tm.tm_min);
        return;
    }
    // Expiry is only requested here through the two flags; this function does not run it.
    suck_set_sched_expire(1);
    suck_set_isexpire(1);
    imsg("suck: Scheduling EXPIRE hour=%d min=%d \n", tm.tm_hour, tm.tm_min);
    if (backup) group_write_backup();
}

// GROUPS_AT for site 0, GROUPS_AT2 .. GROUPS_AT12 for sites 1 .. 11.
void group_lists() {
    for (int n = 0; n < 12; n++) {
        const char *spec = n == 0 ? config_get(C_GROUPS_AT) : numbered("GROUPS_AT", n + 1);
        if (*spec && conf_isat(spec)) suck_update_groups_nq(n);
    }
}

// UPDATE_AT and the three UPDATE_GROUPS settings need NNTP_FEEDER to be set. The other sites
// depend only on their own line and their own UPDATE_AT<n+1>.
void group_fetches(const struct tm &tm) {
    const char *feeder = config_get(kKeyFeeder);
    const char *upd = config_get(C_UPDATE_AT);
    if (*upd && conf_isat(upd) && *feeder) {
        imsg("suck: Scheduling UPDATE hour=%d min=%d \n", tm.tm_hour, tm.tm_min);
        suck_update_cached();
    }
    const char *ucc = config_get(C_USER_CACHE_CLEAR);
    if (*ucc && conf_isat(ucc)) user_cache_free();
    for (int n = 1; n < kSuckSites; n++) {
        const char *spec = numbered("UPDATE_AT", n + 1);
        if (*site_line(n) && *spec && conf_isat(spec)) suck_update_n(n);
    }
    if (*feeder)
        for (int key : {C_UPDATE_GROUPS1, C_UPDATE_GROUPS2, C_UPDATE_GROUPS3})
            suck_isat(config_get(key));
}

// The work of a new minute, in its fixed order.
void new_minute(const struct tm &tm) {
    // This flag is separate from loaded because a query may have loaded the table earlier; the
    // first new minute reads it again regardless.
    if (!sched_loaded) {
        suck_load();
        sched_loaded = true;
    }
    const char *gup = config_get(C_GUP_AT);
    if (*gup && conf_isat(gup)) gup_send();
    const char *send = config_get(C_SEND_AT);
    // Without SEND_AT the queued feeds go out at minute 20 of every hour.
    if (conf_isat(*send ? send : "20 *")) feed_doit();
    for (int i = 1; i <= 9; i++) send_site(numbered("SEND_AT_SITE", i));
    group_lists();
    if (conf_isat("50 11")) group_age();
    group_fetches(tm);
    const char *exp = config_get(C_EXPIRE_AT);
    // Expiry to the minute, for C_EXPIRE_MINUTES only. Without that setting suck_sched tests
    // EXPIRE_AT once an hour, so the two paths never both ask.
    if (config_true(C_EXPIRE_MINUTES) && *exp && conf_isat(exp)) request_expire(tm, false);
    // Records the minute the work began in, not the present one. If the work runs past the
    // minute's end, the next call sees a new minute at once.
    last_hour = tm.tm_hour;
    last_min = tm.tm_min;
}
}  // namespace

// ---- Site table ----------------------------------------------------------------

void suck_load() {
    // Clearing every entry first keeps texts of the old settings from surviving a reload. Pointers
    // handed out by suck_gethost and suck_getgroups must not be kept across this call.
    nsuck = 0;
    for (Site &s : sites) s = Site();
    sites[0].groups = "*";
    // SUCK_FILE1 .. SUCK_FILE4 belong to sites 0 .. 3. The other sites have no file, so
    // suck_infile accepts any group for them.
    for (int i = 0; i < 4; i++) sites[i].file = numbered("SUCK_FILE", i + 1);
    for (int n = 0; n < kSuckSites; n++) {
        parse_site(nsuck, site_line(n));
        nsuck++;
    }
    loaded = true;
}

int suck_nsites() {
    ensure_loaded();
    return nsuck;
}

const char *suck_getgroups(int n) {
    ensure_loaded();
    return n >= 0 && n < nsuck ? sites[n].groups.c_str() : "";
}

const char *suck_gethost(int n) {
    ensure_loaded();
    return n >= 0 && n < nsuck ? sites[n].name.c_str() : "";
}

int suck_which(const char *group) {
    ensure_loaded();
    // Searching downwards lets a specific site win over a general one. With "*" at site 0 and
    // "comp.*" at site 2, comp.lang.c gives 2 and rec.food gives 0.
    for (int n = nsuck - 1; n >= 0; n--)
        if (!sites[n].groups.empty() && group_match(sites[n].groups.c_str(), group)) return n;
    return -1;
}

void suck_info(int n, char *host, char *user, char *pass) {
    ensure_loaded();
    // The bound is the whole table, not nsuck: entries past the loaded ones are blank and give
    // three empty texts, as does an index outside the table.
    bool ok = n >= 0 && n < kSuckTable;
    ncpy(host, ok ? sites[n].name.c_str() : "", kSuckText);
    ncpy(user, ok ? sites[n].user.c_str() : "", kSuckText);
    ncpy(pass, ok ? sites[n].pass.c_str() : "", kSuckText);
}

int suck_infile(int n, const char *group) {
    ensure_loaded();
    if (n < 0 || n >= kSuckTable || sites[n].file.empty()) return 1;
    const char *path = file_work(sites[n].file.c_str());
    FILE *f = xfopen(path, "r");
    // An unreadable file counts as no restriction, so a missing file does not stop the site's
    // groups.
    if (!f) {
        filemsg("Unable to read (%s) \n", path);
        return 1;
    }
    char lc[kFetchText];
    ncpy(lc, group, sizeof lc - 1);
    strlwr(lc);
    int verdict = 0;
    char line[kFileLine + 2];
    while (fgets(line, sizeof line, f)) {
        // Lines that do not match leave the verdict alone, so order matters. With "alt.*" followed
        // by "!alt.test", alt.test goes to 1, then -1, and returns 0, while alt.misc returns 1.
        int v = file_verdict(line, lc);
        if (v) verdict = v;
    }
    xfclose(f);
    return verdict > 0;
}

const char *suck_getsuckn(int n) {
    static char buf[kFetchText];
    // Here n counts from 1 as in the settings words, so n 5 is site 4 of the table. The settings
    // are read directly, without loading the table.
    const char *line = n == 1 ? config_get(kKeyFeeder) : numbered("NNTP_SUCK", n);
    const char *w = n >= 1 && n <= 20 ? get_wordnolf(line, 0) : "";
    ncpy(buf, *w ? w : "NNTP_SUCKn_NOT_DEFINED_PROPERLY", sizeof buf - 1);
    return buf;
}

void suck_feeder(const char *group) {
    ensure_loaded();
    // The site comes from fs.pop_feed; group only goes into the log. An index outside the table
    // copies a blank Site, so no earlier login stays in place.
    int n = fs.pop_feed;
    copy_login(n >= 0 && n < kSuckTable ? sites[n] : Site());
    imsg("suck: group %s from %s (%s ****) \n", group, fs.cur_feeder, fs.cur_user);
}

void suck_feeder_name(const char *name) {
    ensure_loaded();
    for (int n = nsuck - 1; n >= 0; n--) {
        // The whole name must be equal, including case and any port. If two sites share a name,
        // the higher one's login is used.
        if (sites[n].name == name) {
            copy_login(sites[n]);
            imsg("suck: upstream name %s (%s ****) \n", fs.cur_feeder, fs.cur_user);
            return;
        }
    }
    imsg("suck: No user-pass for %s (probably fine, ignore)\n", name);
    ncpy(fs.cur_feeder, name, kSuckText);
    // An unknown host is used without a login. Clearing both fields keeps the previous site's user
    // and password from going to this host.
    fs.cur_user[0] = fs.cur_pass[0] = 0;
}

// ---- Minute scheduler --------------------------------------------------------------

void suck_sched() {
    struct tm tm = local_tm();
    // Comes before the read-only and expire-mode return, because those processes also have to
    // rotate their logs.
    calendar(tm);
    if (is_readonly() || get_expire_mode()) return;
    if (tm.tm_hour != last_hour || tm.tm_min != last_min) new_minute(tm);
    if (!config_true(C_EXPIRE_MINUTES) && tm.tm_hour != expire_hour) {
        const char *exp = config_get(C_EXPIRE_AT);
        if (*exp && conf_isat_hour(exp)) request_expire(tm, true);
        // Stored whether or not the hour matched, so EXPIRE_AT is tested once per change of hour.
        expire_hour = tm.tm_hour;
    }
}

void suck_isat(const char *setting) {
    if (!setting || !*setting) return;
    char pats[kFetchText], mins[kFetchText], hours[kFetchText];
    ncpy(pats, get_wordnolf(setting, 0), sizeof pats - 1);
    ncpy(mins, get_wordnolf(setting, 1), sizeof mins - 1);
    ncpy(hours, get_wordnolf(setting, 2), sizeof hours - 1);
    if (!*mins) {
        imsg("suck: update_groups didn't have time minutes \n");
        return;
    }
    if (!*hours) {
        imsg("suck: update_groups didn't have time hours \n");
        return;
    }
    char spec[2 * kFetchText + 2];
    // Only the time words go to conf_isat: "comp.* 20 4" is tested as "20 4", and the patterns
    // choose among the cached groups below.
    snprintf(spec, sizeof spec, "%s %s", mins, hours);
    if (!conf_isat(spec)) return;
    for (int g = 0; g < group_n(); g++) {
        if (!group_iscachedreal(g) || !group_match(pats, group_name(g))) continue;
        imsg("suck: update_groupsN  {%s}\n", group_name(g));
        suck_queue(group_name(g), 1);
        group_setcatchup(g, 0, group_feedend(g, 0));
    }
}

void send_site(const char *setting) {
    if (!setting || !*setting) return;
    const char *blank = strchr(setting, ' ');
    if (!blank) {
        emsg("Expecting \"site.name minutes hours \" %s\n", setting);
        return;
    }
    // Split at the first blank: "news.a 15 *" gives the site "news.a" and the time "15 *".
    std::string site(setting, blank - setting);
    if (!conf_isat(blank + 1)) return;
    imsg("Sending any que'd items due to sent_at_siteN rule (%s)\n", setting);
    feed_doit_name(site.c_str());
}

void gup_send() {
    const char *path = file_work("gupsend.tmp");
    FILE *f = xfopen(path, "w");
    if (!f) {
        filemsg("Unable to write to %s\n", path);
        return;
    }
    const char *mask = config_get(C_GUP_MASK);
    fprintf(f, "site %s\n", config_get(C_GUP_SITE));
    // Written ahead of the include lines, so each request carries the full group list and not just
    // the changes.
    fprintf(f, "delete *\n");
    for (int g = 0; g < group_n(); g++) {
        if (group_isdeleted(g) || !group_iscached(g)) continue;
        // An empty mask lets every cached group through that is not deleted.
        if (*mask && !group_match(mask, group_name(g))) continue;
        fprintf(f, "include %s\n", group_name(g));
    }
    const char *add = config_get(C_GUP_ADD);
    if (*add) fprintf(f, "include %s\n", add);
    fprintf(f, "quit\n\n");
    // Closed before mailing, so the buffered text is in the file when lib_mail_msg is given its
    // path.
    xfclose(f);
    const char *to = config_get(C_GUP_TO);
    imsg("Generated gup file %s, sending to %s\n", path, to);
    lib_mail_msg(to, "Group Update (gup) generated by vopal", path);
}

// ---- Retry table ----------------------------------------------------------------------

int suck_retryfind(const char *site) {
    for (int i = 0; i < kRetryN; i++)
        if (!retry_name[i].empty() && retry_name[i] == site) return i;
    return -1;
}

int suck_dontretry(const char *site) {
    int i = suck_retryfind(site);
    // A passed time no longer blocks the site, though its entry stays. A failure at 1000 sets
    // 1600, and at 1600 the site may be tried again.
    return i >= 0 && retry_after[i] > lib_gmtime();
}

// A new site takes a free entry, else the one whose wait ends first.
void suck_trylater(const char *site) {
    imsg("Won't retry sending feed to {%s} for 10 minutes\n", site);
    int i = suck_retryfind(site);
    // A site already held keeps its entry and only gets a new time, so no name appears twice.
    if (i < 0) {
        i = 0;
        for (int k = 0; k < kRetryN; k++) {
            if (retry_name[k].empty()) {
                i = k;
                break;
            }
            // With all entries taken, waits ending at 500, 300 and 400 would give up the one at
            // 300. The site pushed out may be tried again at once.
            if (retry_after[k] < retry_after[i]) i = k;
        }
        retry_name[i] = site;
    }
    retry_after[i] = lib_gmtime() + kRetrySeconds;
}

void sched_reset() {
    for (Site &s : sites) s = Site{};
    nsuck = 0;
    loaded = sched_loaded = false;
    for (int i = 0; i < kRetryN; i++) {
        retry_name[i].clear();
        retry_after[i] = 0;
    }
    // These must equal the starting values above. The negative weekday and month make the next
    // suck_sched record the date without treating it as a change.
    last_hour = last_min = expire_hour = 0;
    last_wday = -2;
    last_mon = -1;
}
