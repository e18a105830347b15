// gage.cpp: group usage, ageing, hidden groups, read counters, reports and
// storage piles (see gage.h).
//
// This is part of the group layer: it reads and changes the group records
// of group_int.h directly (read counters, empty days, sorted marks), and
// goes through the accessors of group.h for everything that must tell the
// followers (life, cached flag, moderation).
//
// Hidden groups are kept in 5000 chains of never-freed entries, newest at
// the head; an entry brought back keeps its place with the flag 'z', so
// that empty.dat can be rewritten without it. Group ages live in arrays
// indexed by group index, sized from max_groups on first use.
// Files rewritten whole (empty.dat, active.age, nread_N.dat) go to a new
// file that is renamed over the old one.
#include "server/group/gage.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/memdebug.h"
#include "lib/path.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/store/db.h"
#include "server/group/group.h"
#include "server/group/group_int.h"
#include "server/proc/proc.h"

namespace {
// Keeps per-group bookkeeping that other code feeds one event at a time and that timers or
// commands later write out. Reads pass through group_used, which raises counters in the group
// record and may append a log line; the counters of several processes are merged through the nread
// files before a report. The hidden-group table is filled by empty_read and changed in memory,
// with empty_write rewriting the file when something changed. Ages flow from gage_add into a mean,
// from there through gage_spread into a pile number, and then gage_choose must run before
// gage_getnext can pick a file for an article.
constexpr int kEmptyHash = 5000;  // hidden-group chains: fixed
constexpr int kMaxSamples = 100;  // age samples per group
constexpr int kAgeCells = 60;     // age histogram, days 0..59
constexpr int kMaxPiles = 30;     // DB_SORT_PILES ceiling
constexpr int kReportRows = 40;
constexpr int kNreadEvery = 3600; // seconds between writes of nread_N.dat

// ---- Reader use
bool unknown;
// Opened on the first logged read and kept open until group_used_flush or gage_reset, so the date
// in its name is that of the opening, not of the line being written.
FILE *usef;
char usepath[300];

// ---- Hidden groups
struct Erec {
    char *name;
    // 'z' marks an entry that is no longer hidden; another letter is the moderation flag given
    // back to the group by empty_unempty.
    char mod;
    Erec *next;
};
Erec *empty[kEmptyHash];
// Set when an entry already in the table changes its flag, which appending a line cannot express;
// empty_write does nothing while it is false.
bool empty_changed;
// Append handle for empty.dat. It must be closed before the file is renamed over, or later appends
// would go to the replaced file; empty_write calls empty_close first for this reason.
FILE *emptyf;

// ---- Delayed write, read counters
long long towrite;
// Time of the last periodic write; 0 means none yet, so the first call of group_write_nread writes
// at once.
long long nread_last;

// ---- Ages and piles
std::vector<double> gage_avg;
// Number of samples behind the mean, 0 to kMaxSamples; 0 makes age_days treat the group as old.
std::vector<int> gage_n;
// Pile number per group. 0 is both the first pile and the initial value, which is why gage_hash
// asks the policy again when it finds 0.
std::vector<int> gage_h;
// Pile picked by the last gage_choose and used by gage_getnext.
int gage_next;
unsigned file_counter;  // wraps harmlessly

// Kept between calls and returned by stats_groups_read, so the next report overwrites the text a
// caller still holds.
String report;

// Room for group index g in the age tables; false when g is out of range.
bool age_slot(int g) {
    // This test also protects the vectors from a negative index, such as one from a failed
    // look-up.
    if (g < 0 || g >= max_groups) return false;
    // The three tables are resized together, so the size of one stands for all. They grow if
    // max_groups has grown, and existing values are kept.
    if (static_cast<int>(gage_avg.size()) < max_groups) {
        gage_avg.resize(max_groups, 0.0);
        gage_n.resize(max_groups, 0);
        gage_h.resize(max_groups, 0);
    }
    return true;
}

// dst needs room for max characters and the terminator: callers pass 599 for a 600-byte buffer. A
// null src becomes an empty string.
char *lower(char *dst, const char *src, int max) {
    ncpy(dst, src ? src : "", max);
    return strlwr(dst);
}

// Also returns entries marked 'z'; callers that care whether the group is still hidden must test
// mod themselves, as empty_isempty does.
Erec *find_entry(const char *name) {
    char lc[600];
    lower(lc, name, 599);
    for (Erec *e = empty[str_hash(lc, kEmptyHash)]; e; e = e->next)
        if (strcmp(e->name, lc) == 0) return e;
    return nullptr;
}

// A new entry at the head of its chain.
Erec *keep_entry(const char *name, char flag) {
    // No check for an existing entry is made here. A second entry for the same name would sit
    // nearer the head and hide the older one from find_entry, yet both would be counted by
    // empty_n.
    char lc[600];
    lower(lc, name, 599);
    Erec *e = static_cast<Erec *>(mykeep(sizeof(Erec)));
    e->name = mystrkeep(lc);
    e->mod = flag;
    int h = str_hash(lc, kEmptyHash);
    e->next = empty[h];
    empty[h] = e;
    return e;
}

// A negative channel means there is nobody to answer, so maintenance code can call the same
// functions as a command.
void tell(int ch, const char *text) {
    if (ch >= 0) chan_write_s(ch, text);
}

// A group that empty_hide takes: live in the table, no articles, none for days.
bool hide_candidate(int g, int days) {
    GRec *r = grec(g);
    if (!r || !r->name || r->mod == 'g') return false;
    int count = r->range;
    if (count < 0) {  // unknown: ask the index rather than hide a group with articles
        int lo = 0, hi = 0;
        count = gh_item_findnum(g, &lo, &hi);
    }
    // Both conditions must hold: with days 30, an empty group whose lastmsg is 29 stays visible.
    // lastmsg is counted up once per run of group_age.
    return count < 1 && r->lastmsg >= days;
}

// Writes text to a new file beside path and renames it over path.
bool replace_file(const std::string &path, const std::string &bytes) {
    // The new file lies in the same directory, so rename replaces the old one in a single step and
    // a reader sees either the old content or the new.
    std::string tmp = path + ".new";
    FILE *f = fopen(tmp.c_str(), "we");
    if (!f) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the expression so that it runs even after a failed write; its result
    // counts because buffered data may reach the disk only then.
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Appends the value low byte first, whatever the byte order of the machine: 258 becomes 02 01 00
// 00. Values outside 32 bits are clamped rather than wrapped, so a huge counter stays huge instead
// of turning negative.
void put32(std::string &out, int64_t v) {
    if (v > INT32_MAX) v = INT32_MAX;  // the record holds 32 bits
    if (v < INT32_MIN) v = INT32_MIN;
    uint32_t u = static_cast<uint32_t>(static_cast<int32_t>(v));
    for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

// Reverse of put32. The top byte is widened to unsigned before the shift, since shifting it into
// the sign bit of an int must be avoided.
int32_t get32(const unsigned char *p) {
    uint32_t u = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return static_cast<int32_t>(u);
}

// True for the process that merges counters: at least two processes are configured and this one is
// not a slave. Elsewhere the merging functions return without touching the counters.
bool set_master() { return atoi(config_get(C_SLAVE_N)) >= 2 && !is_slave(); }

// Clears reads and bytes read but leaves size, the received amount, which is not part of the nread
// files.
void zero_reads() {
    for (int g = 0; g < gt.ngroups; g++)
        if (GRec *r = grec(g)) r->nread = r->rsize = 0;
}

// One report table: the first rows of order that the pattern takes.
void report_rows(const std::vector<int> &order, size_t walk, int limit, const char *pattern) {
    // walk bounds how many groups of the order are looked at, limit how many rows are printed.
    // Groups passed over for the pattern or as deleted use up walk but not limit.
    int lines = 0;
    for (size_t i = 0; i < walk && lines < limit; i++) {
        int g = order[i];
        GRec *r = grec(g);
        if (!r || !r->name) continue;
        if (*pattern && !group_match(pattern, group_namelc(g))) continue;
        if (group_isdeleted(g)) continue;
        // rsize and size are divided by 10 to give kilobytes, as group_used counts in units of 100
        // bytes: 12300 bytes read are stored as 123 and printed as 12k.
        str_printf(report, "%39s  %7lld  %9.0fk %9.0fk\r\n", r->name, static_cast<long long>(r->nread),
                   r->rsize / 10.0, r->size / 10.0);
        lines++;
    }
}

constexpr const char *kColumns =
    "                                  Group    NRead      KBytes-Read Received\r\n";

// Rounded mean age as a histogram cell, 0 to 59: 12.5 gives 13, and 80 gives 59. A group without
// samples goes to the last cell, as if its articles were old. The caller must have made sure the
// tables cover g.
int age_days(int g) {
    if (gage_n[g] == 0) return kAgeCells - 1;
    int a = static_cast<int>(gage_avg[g] + 0.5);
    return a > kAgeCells - 1 ? kAgeCells - 1 : a < 0 ? 0 : a;
}
}  // namespace

// ---- Reader use ------------------------------------------------------------------------

int group_used(int ch, int g, int number, int bytes) {
    cstat_addnread(ch, 1);
    int life = atoi(config_get(C_LIFE));
    if (g >= 0 && g < gt.ngroups && grec(g)) {
        GRec *r = grec(g);
        // While the flag from group_unknown is set, the read is left out of the group's counters,
        // life and cached mark, but the user totals and the log line below still happen.
        if (unknown) {
            imsg("Use not logged as article referred by MSG ID %s:%d\n", r->name, number);
        } else {
            r->nread++;
            // Integer division drops the remainder for each read: 250 bytes add 2, and a read
            // under 100 bytes adds nothing.
            r->rsize += bytes / 100;
            // Life is only raised here, never shortened: a group given 365 days by group_cacheall
            // keeps them when C_LIFE is 7.
            if (group_getlife(g) < life) {
                if (is_slave()) group_setcached_slave(g);
                group_setlife(g, life);
            }
            group_setcached(g, number != 0);
        }
    }
    gh_user_addinfo(ch, 1, 0, 0);
    if (!config_true(C_LOGUSE)) return 1;
    if (!usef) {
        usef = fopen(used_fname(), "ae");
        if (!usef) {
            // usepath was filled by the used_fname call just above, so it names the file that
            // failed. The read itself has been counted, and the next one tries the open again.
            emsg("Unable to open %s \n", usepath);
            return 1;
        }
    }
    time_t now = lib_time();
    struct tm t;
    localtime_r(&now, &t);
    // A negative g stands for the end of a session's command rather than a group and is logged
    // under a fixed word, as there is no group name to look up.
    fprintf(usef, "%04d%02d%02d/%02d:%02d:%02d/%s/%s/%s/%d/%d\n", t.tm_year + 1900, t.tm_mon + 1,
            t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, chan_getuser(ch), chan_getipname(ch),
            g < 0 ? "finish_cmd" : group_name(g), number, bytes);
    return 1;
}

// Stays in force until the next call, so a caller that sets it must clear it again before ordinary
// reads are counted.
void group_unknown(int flag) { unknown = flag != 0; }

// Builds today's name in the shared usepath buffer, which the next call overwrites. Slaves add
// their number so that processes do not append to the same log.
const char *used_fname() {
    time_t now = lib_time();
    struct tm t;
    localtime_r(&now, &t);
    char name[64];
    if (is_slave())
        snprintf(name, sizeof name, "u_%04d%02d%02d.log_%d", t.tm_year + 1900, t.tm_mon + 1,
                 t.tm_mday, slave_n());
    else
        snprintf(name, sizeof name, "u_%04d%02d%02d.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    ncpy(usepath, file_log(name), sizeof usepath - 1);
    return usepath;
}

// Closing is also what moves logging to a new day: the next logged read opens the file under the
// date then current.
void group_used_flush() {
    if (usef) fclose(usef);
    usef = nullptr;
}

// ---- Fetch life and ageing -----------------------------------------------------------------

void group_uncache_most() {
    int life = atoi(config_get(C_LIFE));
    // With C_LIFE 7 the limit is 11, so groups with a life of 11 or more days survive; with C_LIFE
    // 0 the limit is 30.
    int limit = life == 0 ? 30 : life + 4;
    int n = 0;
    for (int g = 0; g < group_n(); g++) {
        if (!grec(g) || !group_iscachedreal(g) || group_getlife(g) >= limit) continue;
        imsg("group: Un-Caching group (%s) life was %d \n", group_name(g), group_getlife(g));
        group_setcached(g, 0);
        group_setlife(g, 0);
        n++;
    }
    emsg("group: Uncached %d groups due to suck_maxcache being exceeded\n", n);
}

// Meant to run once per day: each run takes one day off every positive life and adds one to the
// days since the last article and to the xover age. Running it twice would age the groups by two
// days.
void group_age() {
    int n = group_n();
    wmsg("group: Aging groups one day, ngroups %d \n", n);
    int xdays = xover_days();
    for (int g = 0; g < n; g++) {
        GRec *r = grec(g);
        if (!r) continue;
        r->isxsort = 0;
        // Stops at the largest 16-bit value, so a group silent for decades does not wrap round to
        // a small or negative count.
        if (r->lastmsg < INT16_MAX) r->lastmsg++;
        int life = r->life;
        if (life > 0) life--;
        // A negative life means "kept for ever" and is left alone.
        if (life == 0 && config_true(C_CACHE_ONXOVER) && group_isxover(g)) life = 3;
        if (life == 0) {
            if (!config_true(C_CACHEDALL)) {
                if (group_iscachedreal(g)) {
                    imsg("group: Un-Caching group (%s)\n", r->name);
                    group_setcached(g, 0);
                }
            }
        } else if (!group_iscachedreal(g)) {
            // Reached for a non-zero life, which includes the negative "for ever" value and the 3
            // days just granted above for xover groups; the cached mark is brought back in line
            // with the life.
            group_setcached(g, 1);
        }
        group_setlife(g, life);
        int x = group_getxover(g);
        // A window of six values rather than one: with xdays 10 the file is removed at 10 to 15,
        // so a removal missed on one run is tried again on the next ones. Past the window old
        // groups cost no further unlink calls.
        if (x >= xdays && x <= xdays + 5) {
            if (config_true(C_XOVER_XHASH)) gh_xhash_delete(r->groupid);
            const char *path = gh_file_xover(g);
            imsg("Removing old .xov file {%s} \n", path);
            unlink(path);
        }
        // Counts up to 100 and stays there.
        if (x <= 99) group_setxover(g, x + 1);
    }
    group_write();
    dmsg("group: New group file written %d lines \n", n);
}

void group_cacheall(int days) {
    wmsg("group: Setting all groups to cached for %d days \n", days);
    // 0 selects a year rather than no caching, since a life of 0 would be uncached by the next
    // group_age.
    if (days == 0) days = 365;
    int n = group_n();
    for (int g = 0; g < n; g++) {
        if (!grec(g)) continue;
        group_setcached(g, 1);
        group_setlife(g, days);
    }
    group_write();
    imsg("group: New group file written %d lines \n", n);
}

void group_clearxsort() {
    time_t now = lib_time();
    struct tm t;
    localtime_r(&now, &t);
    // tm_wday counts from Sunday as 0, so the marks are cleared on Tuesdays and a call on another
    // day does nothing.
    if (t.tm_wday != 2) return;
    imsgf("Clearing xover sorting flags\n");
    for (int g = 0; g < group_n(); g++)
        if (GRec *r = grec(g)) r->isxsort = 0;
}

// ---- Hidden empty groups ---------------------------------------------------------------------

int empty_read() {
    const char *path = file_work("empty.dat");
    FILE *f = fopen(path, "re");
    if (!f) return 0;
    imsgf("Reading (%s) ...\n", path);
    char line[600];
    int n = 0;
    while (fgets(line, 591, f)) {
        char *save = nullptr;
        char *name = strtok_r(line, " \t\r\n", &save);
        char *flag = name ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
        // A line needs both a name and a flag; one with a single word is skipped and not counted.
        if (!flag) continue;
        if (Erec *e = find_entry(name)) e->mod = flag[0];  // a repeated line updates
        else keep_entry(name, flag[0]);
        n++;
    }
    fclose(f);
    imsgf("Read info on %d empty groups\n", n);
    return 1;
}

int empty_add(const char *name, const char *flag) {
    char lc[600];
    lower(lc, name, 599);
    // A missing or empty flag becomes 'y', here and in the other functions that add entries.
    char fl = flag && *flag ? flag[0] : 'y';
    if (!emptyf) {
        emptyf = fopen(file_work("empty.dat"), "ae");
        if (!emptyf) {
            emsg("Cannot append to %s\n", file_work("empty.dat"));
            return 1;
        }
    }
    // Appended and flushed at once, so a new hidden group is on disk without a rewrite and
    // empty_changed need not be set.
    fprintf(emptyf, "%s %c\n", lc, fl);
    fflush(emptyf);
    keep_entry(lc, fl);
    return 1;
}

// Reuses an entry if there is one, including one marked 'z', so a group hidden, brought back and
// hidden again keeps a single entry. The change reaches the file at the next empty_write.
int empty_addif(const char *name, const char *flag) {
    if (Erec *e = find_entry(name)) {
        e->mod = flag && *flag ? flag[0] : 'y';
        empty_changed = true;
        return 1;
    }
    return empty_add(name, flag);
}

// Memory only: neither the file nor empty_changed is touched, so the entry is saved only if
// another change causes a full rewrite.
void empty_add_mem(const char *name, const char *flag) { keep_entry(name, flag && *flag ? flag[0] : 'y'); }

// True also for groups that were hidden once and brought back; use empty_isempty to ask whether
// one is hidden now.
int empty_find(const char *name) { return find_entry(name) != nullptr; }

int empty_isempty(const char *name) {
    Erec *e = find_entry(name);
    return e && e->mod != 'z';
}

int empty_unempty(const char *name) {
    Erec *e = find_entry(name);
    if (!e) return 0;
    imsg("Setting empty group to unhidden (%s)\n", name);
    // Copied before mod is overwritten with 'z' below, so the group returns with the moderation it
    // had when hidden.
    char flag[2] = {e->mod, 0};
    int g = group_find(e->name);
    // The group may already exist in the table; then its flag is corrected instead of creating it
    // a second time.
    if (g >= 0) {
        group_setmod(g, flag);
    } else if (group_new(e->name, "unempty", flag, nullptr) < 0) {
        return 0;  // not created (no group id left, or not wanted): stays hidden
    }
    e->mod = 'z';
    empty_changed = true;
    return 1;
}

void empty_close() {
    if (emptyf) fclose(emptyf);
    emptyf = nullptr;
}

int empty_n() {
    int n = 0;
    for (Erec *head : empty)
        for (Erec *e = head; e; e = e->next)
            if (e->mod != 'z') n++;
    return n;
}

int empty_write() {
    empty_close();
    if (!empty_changed) return 1;
    std::string path = file_work("empty.dat");
    std::string tmp = file_work("empty.new");
    imsg("Writing %s\n", path.c_str());
    FILE *f = fopen(tmp.c_str(), "we");
    if (!f) {
        emsg("Cannot append to %s\n", tmp.c_str());
        return 0;
    }
    // Cleared before the writing and set again on failure, so a failed rewrite leaves the old file
    // in place and is repeated by the next call.
    empty_changed = false;
    int lines = 0;
    bool ok = true;
    for (Erec *head : empty)
        for (Erec *e = head; e && ok; e = e->next)
            if (e->mod != 'z') {
                ok = fprintf(f, "%s %c\n", e->name, e->mod) > 0;
                lines++;
            }
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        emsg("Cannot write new empty groups file\n");
        unlink(tmp.c_str());
        empty_changed = true;  // the next full write tries again
        return 0;
    }
    imsg("Wrote %s, %d lines\n", path.c_str(), lines);
    return 1;
}

int empty_hide(int ch, int days) {
    char line[200];
    lprintf(line, sizeof line, "Currently %d empty groups are hidden\r\n", empty_n());
    tell(ch, line);
    int n = 0;
    for (int g = 0; g < group_n(); g++) {
        if (!hide_candidate(g, days)) continue;
        GRec *r = grec(g);
        char flag[2] = {r->mod, 0};
        // The entry is recorded before the group is removed, because name and flag are read from
        // the record that the removal gives up.
        empty_addif(r->name, flag);
        imsg("removing empty group (%s) \n", r->name);
        group_remove_now(g);
        n++;
    }
    lprintf(line, sizeof line, "Hiding %d new empty groups\r\n", n);
    tell(ch, line);
    return 1;
}

int empty_count(int ch, int days) {
    char line[200];
    lprintf(line, sizeof line, "Currently %d empty groups are hidden\r\n", empty_n());
    tell(ch, line);
    int n = 0;
    for (int g = 0; g < group_n(); g++)
        if (hide_candidate(g, days)) n++;
    lprintf(line, sizeof line, "%d empty groups  are not hidden\r\n", n);
    tell(ch, line);
    return 1;
}

int empty_unhide(int ch, const char *pattern) {
    const char *pat = pattern && *pattern ? pattern : "*";
    int n = 0;
    for (Erec *head : empty)
        for (Erec *e = head; e; e = e->next)
            if (e->mod != 'z' && group_match(pat, e->name) && empty_unempty(e->name)) n++;
    char line[200];
    lprintf(line, sizeof line, "unhiding %d empty groups\r\n", n);
    tell(ch, line);
    return 1;
}

// ---- Delayed write of changed groups -------------------------------------------------------

void group_write_changed_later() { towrite = lib_gmtime() + 1; }

void group_backgnd() {
    // 0 means nothing is pending. A further request from group_write_changed_later moves the time
    // to one second from now, so a burst of changes ends in one write.
    if (towrite < 1 || towrite > lib_gmtime()) return;
    group_write_changed();
    towrite = 0;
}

// ---- Read counters of a set of processes ---------------------------------------------------

const char *file_nread(int n) {
    // One static buffer: the path must be used before the next call.
    static char path[200];
    char name[40];
    snprintf(name, sizeof name, "nread_%d.dat", n);
    ncpy(path, file_work(name), sizeof path - 1);
    return path;
}

void group_write_nread() {
    long long now = lib_gmtime();
    if (nread_last && now - nread_last < kNreadEvery) return;
    nread_last = now;
    group_write_nread_now();
}

// Writes 12-byte records of reads, bytes read and group id, leaving out groups without reads. The
// id is stored instead of the table index, and the reader maps it back with gid_to_group.
void group_write_nread_now() {
    imsg("Writing list of read groups to a file for this slave\n");
    std::string bytes;
    int n = 0;
    for (int g = 0; g < gt.ngroups; g++) {
        GRec *r = grec(g);
        if (!r || r->nread == 0) continue;
        put32(bytes, r->nread);
        put32(bytes, r->rsize);
        put32(bytes, r->groupid);
        n++;
    }
    if (!replace_file(file_nread(slave_n()), bytes)) return;
    imsg("Wrote %d records\n", n);
}

void group_read_nread() {
    if (!set_master()) return;
    // The order matters: this process's own counters are saved to its file first, then cleared,
    // and then come back in the sum over files 0 to n-1. Clearing first would lose them; not
    // clearing would count them twice.
    group_write_nread_now();
    zero_reads();
    int n = atoi(config_get(C_SLAVE_N));
    for (int i = 0; i < n; i++) group_read_rsize(i);
}

void group_read_rsize(int n) {
    FILE *f = fopen(file_nread(n), "re");
    if (!f) return;
    unsigned char rec[12];
    // A truncated record at the end fails the size test and ends the loop without being used.
    while (fread(rec, 1, sizeof rec, f) == sizeof rec) {
        int g = gid_to_group(get32(rec + 8));
        GRec *r = grec(g);
        if (!r) continue;
        // Adds to what is there, so callers clear the counters before the first file of a sum.
        r->nread += get32(rec);
        r->rsize += get32(rec + 4);
    }
    fclose(f);
}

void group_reset_rsize() {
    if (!set_master()) return;
    // Undoes the merge made for a report: the sums are dropped and the counters of file 0 are
    // loaded alone, so that the next merge does not write the other processes' reads into this
    // process's file.
    zero_reads();
    group_read_rsize(0);
}

// ---- Reports and corrections ------------------------------------------------------------------

void stats_groups_clear() {
    for (int g = 0; g < gt.ngroups; g++)
        if (GRec *r = grec(g)) r->nread = r->size = r->rsize = 0;
}

String stats_groups_read(const char *pattern) {
    if (!pattern) pattern = "";
    group_read_nread();
    int n = group_n();
    std::vector<int> order;
    try {
        order.resize(n);
    } catch (const std::bad_alloc &) {
        emsg("group: Memory  allocation failure\n");
        return nullptr;
    }
    for (int i = 0; i < n; i++) order[i] = i;
    int limit = n < kReportRows ? n : kReportRows;
    // The pattern "*" lifts the 40-row limit and lists every group; other patterns filter within
    // it.
    if (strcmp(pattern, "*") == 0) limit = n;
    if (!report) report = str_new();
    str_setlen(report, 0);

    auto key = [](int g, bool by_size) -> int64_t {
        GRec *r = grec(g);
        // Empty slots get -1 and so sort behind groups with a count of 0.
        return r ? (by_size ? r->size : r->nread) : -1;
    };
    // A stable sort keeps groups with equal counts in table order; the second sort starts from
    // this order, so equal sizes stay ranked by reads.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key(a, false) > key(b, false); });
    str_addsn(report, "Top 40 groups sorted by number of articles read\r\n");
    str_addsn(report, kColumns);
    report_rows(order, order.size(), limit, pattern);

    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key(a, true) > key(b, true); });
    str_addsn(report, "\r\nTop 40 groups sorted by kbytes received since startup\r\n");
    str_addsn(report, kColumns);
    report_rows(order, static_cast<size_t>(limit), limit, pattern);

    // Must come after both tables, which print the merged counters.
    group_reset_rsize();
    return report;
}

int group_matchmod(int ch, const char *file) {
    char line[700];
    FILE *f = fopen(file, "re");
    if (!f) {
        lprintf(line, sizeof line, "group_matchmod - Could not open %.200s (%.200s)\r\n", file,
                strerror(errno));
        tell(ch, line);
        emsg("%s", line);
        return -1;
    }
    int n = 0;
    char buf[600];
    while (fgets(buf, sizeof buf, f)) {
        buf[strcspn(buf, "\r\n")] = 0;
        // The flag is the character after the last blank and the name ends at the first, so
        // "misc.jobs 120 5 m" gives misc.jobs and 'm'; fields between them are ignored.
        char *last = strrchr(buf, ' ');
        if (!last) continue;
        char want = last[1];
        char name[600];
        ncpy(name, buf, sizeof name - 1);
        name[strcspn(name, " ")] = 0;
        int g = group_find(name);
        if (g < 0) {
            imsg("group_matchmod - Group %s does not exist, ignoring\r\n", name);
            continue;
        }
        int ismod = group_ismod(g);
        // Acts only on a disagreement: 'y' for a group now moderated, or 'm' for one that is not.
        // Other flags are left alone.
        if (!((want == 'y' && ismod) || (want == 'm' && !ismod))) continue;
        lprintf(line, sizeof line, "Correcting moderation setting for %.200s to %c)\r\n", name, want);
        tell(ch, line);
        imsg("%s", line);
        char flag[2] = {want, 0};
        group_setmod(g, flag);
        n++;
    }
    fclose(f);
    return n;
}

// ---- Group ages and storage piles --------------------------------------------------------------

void gage_init() {
    // Called for its side effect of sizing the tables before they are filled.
    age_slot(0);
    std::fill(gage_avg.begin(), gage_avg.end(), 0.0);
    std::fill(gage_n.begin(), gage_n.end(), 0);
    const char *path = file_work("active.age");
    FILE *f = fopen(path, "re");
    if (!f) {
        imsg("Could not read (%s) not serious\n", path);
        return;
    }
    char line[200];
    while (fgets(line, sizeof line, f)) {
        char *save = nullptr;
        char *w1 = strtok_r(line, " \t\r\n", &save);
        char *w2 = w1 ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
        char *w3 = w2 ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
        if (!w3) continue;
        int g = gid_to_group(atoi(w1));
        if (!age_slot(g)) continue;
        int count = atoi(w2);
        double avg = strtod(w3, nullptr);
        // Values from the file are forced into the ranges the code relies on: a count of 0 to 100
        // and a finite mean of at least 0, since age_days converts the mean to int.
        gage_n[g] = count < 0 ? 0 : count > kMaxSamples ? kMaxSamples : count;
        gage_avg[g] = std::isfinite(avg) && avg > 0 ? avg : 0.0;
    }
    fclose(f);
    gage_spread();
}

void gage_add(int g, int age) {
    if (!age_slot(g)) return;
    int days = age / 86400;
    if (days < 0) days = 0;
    // The count stops at 100, so from then on a new sample weighs one hundredth and old ones fade
    // out. With mean 10 and n going from 4 to 5, a sample of 20 days gives 4/5*10 + 20/5 = 12; at
    // the cap it gives 10.1.
    if (gage_n[g] <= kMaxSamples - 1) gage_n[g]++;
    double n = gage_n[g];
    gage_avg[g] = (n - 1) / n * gage_avg[g] + days / n;
}

void gage_write() {
    age_slot(0);
    std::string text;
    char line[100];
    for (int g = 0; g < gt.ngroups && g < max_groups; g++) {
        GRec *r = grec(g);
        if (!r) continue;
        snprintf(line, sizeof line, "%d %d %g\n", r->groupid, gage_n[g], gage_avg[g]);
        text += line;
    }
    const char *path = file_work("active.age");
    if (!replace_file(path, text)) emsg("Could not write to (%s) \n", path);
    gage_spread();
}

void gage_spread() {
    // When the policy manages piles itself, the assignment made here is not used and the stored
    // numbers are left as they are.
    if (group_expire_policy().expire_ispile() || !age_slot(0)) return;
    int piles = get_sort_piles_np();
    int n = gt.ngroups < max_groups ? gt.ngroups : max_groups;
    int cells[kAgeCells] = {};
    for (int g = 0; g < n; g++)
        if (grec(g)) cells[age_days(g)]++;
    std::vector<int> bounds;
    // Takes the most populated ages one by one, clearing each cell so the next round finds
    // another; on a tie the lower age wins. Once the cells are empty, 0 is picked repeatedly, and
    // the duplicates go in the unique step below.
    for (int i = 0; i < piles; i++) {
        int best = 0;
        for (int c = 1; c < kAgeCells; c++)
            if (cells[c] > cells[best]) best = c;
        bounds.push_back(best);
        cells[best] = 0;
    }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    int k = static_cast<int>(bounds.size());
    for (int g = 0; g < n; g++) {
        if (!grec(g)) continue;
        // A group goes to the first bound not below its age; one older than the last bound stays
        // in the last pile. With bounds 3 and 20, age 2 gives pile 0, age 8 pile 1 and age 40 pile
        // 1.
        int a = age_days(g), pile = k - 1;
        for (int i = 0; i < k; i++)
            if (a <= bounds[i]) {
                pile = i;
                break;
            }
        gage_h[g] = pile;
    }
}

int gage_get(int g) { return age_slot(g) ? static_cast<int>(gage_avg[g] + 0.5) : 0; }

int gage_hash(int g) {
    if (!age_slot(g)) return 0;
    if (gage_h[g] == 0) {
        // The table is read again after this call, so a pile the policy stores through
        // gage_sethash is the one returned.
        group_expire_policy().gage_setpile(g);
        imsg("gage_hash zero? %s is now %d\n", group_name(g), gage_h[g]);
    }
    return gage_h[g];
}

void gage_sethash(int g, int pile) {
    if (age_slot(g)) gage_h[g] = pile;
}

void gage_choose(int *groups, int n) {
    if (!gh_ispile()) return;
    bool any = config_true(C_EXPIRE_ANY);
    int pile = any ? -1 : get_sort_piles_np() - 1;
    bool cached = false;
    for (int i = 0; i < n; i++) {
        int h = gage_hash(groups[i]);
        // An article posted to several groups gets one pile: the highest among them with
        // C_EXPIRE_ANY, otherwise the lowest. Groups in piles 1 and 4 give 4 or 1. The starting
        // values, -1 and the last pile, are chosen so the first group can replace them.
        pile = any ? std::max(pile, h) : std::min(pile, h);
        if (group_iscached(groups[i])) cached = true;
    }
    gage_next = pile;
    int unread = group_expire_policy().expire_unread_pile();
    // If none of the groups is cached and the policy names an unread pile of 1 or more, that pile
    // overrides the choice above.
    if (unread >= 1 && !cached) gage_next = unread;
}

int gage_getnext() {
    // Moves on with each call so that successive articles are spread over the open files of a
    // pile: with base 12, 4 open files and a counter of 7, the result is 12 + 3 = 15.
    file_counter++;
    int base = group_expire_policy().expire_pile_base(gage_next);
    int nopen = group_expire_policy().expire_pile_nopen(gage_next);
    // A pile without open files has only its first file.
    return nopen > 0 ? base + static_cast<int>(file_counter % static_cast<unsigned>(nopen)) : base;
}

int get_sort_piles_np() {
    if (group_expire_policy().expire_ispile()) return group_expire_policy().expire_npiles();
    int n = atoi(config_get(C_DB_SORT_PILES));
    // An unset, zero or negative setting gives 5 piles, and 30 is the ceiling.
    if (n <= 0) n = 5;
    return n > kMaxPiles ? kMaxPiles : n;
}

int get_sort_piles_nf() { return group_expire_policy().expire_npiles_nf(); }

void gage_reset() {
    unknown = false;
    if (usef) fclose(usef);
    usef = nullptr;
    usepath[0] = '\0';
    // Entries come from the never-freed pool: dropping them is all there is.
    for (Erec *&e : empty) e = nullptr;
    empty_changed = false;
    if (emptyf) fclose(emptyf);
    emptyf = nullptr;
    towrite = nread_last = 0;
    // Emptied tables are sized again, with zeros, by the next age_slot call.
    gage_avg.clear();
    gage_n.clear();
    gage_h.clear();
    gage_next = 0;
    file_counter = 0;
}
