// dbpile.cpp: piles. With piles the groups are divided by the pile rules of
// expire.conf into numbered piles, each written to its own buckets; a pile
// expires by deleting its oldest whole buckets when it holds more than its
// share of the space or when they are older than its days. Between expiries
// the writing server trims piles over their share every minute, recording
// the buckets in dbtrim.dat so that readers stop seeing them at once; their
// index records are removed at the next expiry. Pile 0 is never trimmed or aged.
// Also the pile status report and the moving of buckets between piles.
// Before touching this file:
// - Every bucket deleted (by trimming or by pile expiry) is listed in
//   dbtrim.dat before its file goes, and marked dbn_istrim: its records are
//   hidden and its number is not reused, in this run and after a kill,
//   until the index records that point into it are zeroed and in the
//   kernel. Only then does db_reuse_buckets drop it from the list (the
//   others stay: written whole to a new file and renamed). dbn_piledel
//   marks the buckets the running pile expiry's index pass zeroes.
// - Each group's count is lowered by its visible records in a bucket when
//   the bucket is deleted, so that GROUP counts what readers can read; the
//   zeroing later changes no count.
// - dbtrim.dat is appended to by the writer and the expire process and
//   re-read by read-only servers, the expire process and the writer after
//   an expire process; a line is one bucket number.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/path.h"
#include "lib/vopal.h"
#include "server/chan/chan.h"
#include "server/store/db_int.h"
#include "server/store/dbf.h"
#include "server/store/dbjobs.h"
#include "server/group/group.h"
#include "server/proc/proc.h"

namespace {
constexpr int kReportMax = 4000;        // fixed: the report buffer
constexpr int kReportStop = 2000;       // the report ends after the line that passes this
constexpr int kTrimReloadSeconds = 60;  // dbtrim.dat is re-read at most this often
constexpr int kReuseTries = 11;
constexpr int kOddHours = 2001;         // a bucket this much older than the cut-off is left alone

int pile_count;         // buckets the last db_pile_used counted
time_t trim_loaded_at;
bool trim_loaded;
char report[kReportMax + 1];

const char *trim_path() { return file_work("dbtrim.dat"); }

char deleted_now[kMaxBuckets];  // deleted since their groups were last counted off

// The groups lose the visible records of the buckets just deleted from
// their counts (one walk of the index for all of them).
void count_off_deleted() {
    int n = 0;
    for (char d : deleted_now) n += d;
    if (n && !get_expire_mode()) db_count_off(deleted_now);
    memset(deleted_now, 0, sizeof deleted_now);
}

// dbtrim.dat with the lines given, "" removes it; false when it cannot be
// written (the old one stays).
bool write_trims(const std::string &lines) {
    for (int i = 0; lines.empty() && unlink(trim_path()) != 0 && errno != ENOENT; i++) {
        if (i >= kReuseTries - 1) return false;
        lib_sleep(1);
    }
    if (lines.empty()) {
        imsg("db_expire_pile - dbtrim.idx removed\n");
        return true;
    }
    std::string tmp = std::string(trim_path()) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "we");
    bool ok = f && fwrite(lines.data(), 1, lines.size(), f) == lines.size();
    if (f && fclose(f) != 0) ok = false;
    if (ok && rename(tmp.c_str(), trim_path()) == 0) return true;
    filemsg("pile: cannot write %s\n", trim_path());
    unlink(tmp.c_str());
    return false;
}

bool counts(int f, int pile) { return dbn[f].pile == pile && !dbn_istrim[f] && !dbn_piledel[f]; }

// The share a pile's use is compared against: use / space left for piles.
double actual_share(double used) {
    double left = db_total_space_left();
    if (left <= 0) left = 1;
    return used / (left * 1000000.0);
}
// The writing server keeps the pile's newest buckets open for appending and
// the expire process cannot see which: it leaves the pile's nopen youngest
// buckets alone.
bool among_youngest(int pile, int fid, int keep) {
    int younger = 0;
    for (int f = 0; f < kMaxBuckets; f++)
        if (f != fid && dbn[f].inuse && dbn[f].pile == pile &&
            (dbn[f].cdate > dbn[fid].cdate || (dbn[f].cdate == dbn[fid].cdate && f < fid)))
            younger++;
    return younger < keep;
}

bool writer_may_hold(int pile) {
    int n = 0;
    for (int f = 0; f < kMaxBuckets; f++)
        if (dbn[f].inuse && dbn[f].pile == pile && !dbusy(f)) n++;
    return n <= group_expire_policy().expire_pile_nopen(pile);
}
}  // namespace

int db_ispile() { return group_expire_policy().expire_ispile() || config_true(C_DB_SORT); }

double db_pile_used(int pile) {
    double used = 0;
    pile_count = 0;
    for (int f = 0; f < kMaxBuckets; f++) {
        if (!counts(f, pile)) continue;
        if (!dbn[f].inuse && dbn[f].used == 0) continue;
        used += dbn[f].used;
        pile_count++;
    }
    return used;
}

int db_pile_nbuckets() { return pile_count; }

int db_pile_over(int pile) {
    double share = group_expire_policy().expire_pile_get(pile);
    if (share < 0) share = 0;
    double used = db_pile_used(pile);
    double actual = actual_share(used);
    if (is_debug()) dmsg("pile: pile_over Share %g actual %g\n", share, actual);
    if (share <= 0) return 0;
    if (pile_count == 1) return 0;
    if (share < actual) {
        if (is_debug()) dmsg("pile: pile_over true %g<%g used=%g \n", share, actual, used);
        return 1;
    }
    return 0;
}

int pile_remove_oldest(int pile, int trim) {
    time_t now = lib_time();
    if (get_expire_mode() && writer_may_hold(pile)) return 0;
    int best = -1;
    for (int f = 0; f < kMaxBuckets; f++) {
        if (!dbn[f].inuse || dbn[f].pile != pile || dbusy(f)) continue;
        if (dbn[f].cdate >= now) continue;
        if (best < 0 || dbn[f].cdate < dbn[best].cdate) best = f;
    }
    if (best < 0) {
        if (pile > 0) {
            if (db_isrebuild_renumber() && db_isregid())
                imsg("Couldn't find an oldest one to remove %d\n", pile);
            else
                imsg("Couldn't find an oldest one to remove PILE %d %d\n", pile, static_cast<int>(now));
        }
        return 0;
    }
    return pile_remove_one(pile, best, trim);
}

int pile_remove_one(int pile, int fid, int trim) {
    if (trim) out_closeall();
    // The mark is on disk before the file goes: without it a kill would
    // leave records pointing at a bucket whose number is free again.
    if (!dbn_trim(fid)) {
        emsg("pile: not deleting bucket %d, it could not be recorded in %s\n", fid, trim_path());
        return 0;
    }
    if (!trim) dbn_piledel[fid] = 1;
    deleted_now[fid] = 1;
    if (trim) db_clear_cache("remove_one");
    imsg("Cyclic, deleting oldest bucket %d for pile %d \n", fid, pile);
    char path[600];
    snprintf(path, sizeof path, "%s", fid_name(fid));
    dbn[fid].inuse = 0;
    dbn_pending[fid] = 0;
    diskuse_add(-dbn[fid].used);
    dbn[fid].used = dbn[fid].free = dbn[fid].cdate = 0;
    unlink(del_name(fid));
    stat_start(X_DBDEL);
    dblog("Pile remove one %s\n", path);
    if (unlink(path) == 0) {
        imsg("Successfully deleted (%s) %d\n", path, lib_exists(path));
    } else if (errno == ENOENT) {
        fimsg("Can't remove (%s)\n", path);
    } else {
        filemsg("Remove {%s} failed\n", path);
        remove_later(fid);
        dbn_pending[fid] = 1;
        dbn[fid].inuse = 1;
    }
    stat_end(X_DBDEL);
    return 1;
}

void pile_remove_days(int pile) {
    int n = 0, youngest = -1;
    for (int f = 0; f < kMaxBuckets; f++) {
        if (!dbn[f].inuse || dbn[f].pile != pile) continue;
        n++;
        if (dbn[f].cdate > 0 && (youngest < 0 || dbn[f].cdate > dbn[youngest].cdate)) youngest = f;
    }
    if (n < 3) return;
    int keep = get_expire_mode() ? group_expire_policy().expire_pile_nopen(pile) : 1;
    double days = group_expire_policy().expire_pile_days(pile);
    time_t cutoff = lib_time() - static_cast<time_t>(std::lround(days * 24 * 3600));
    for (int f = 0; f < kMaxBuckets; f++) {
        if (!dbn[f].inuse || dbn[f].pile != pile || dbusy(f) || dbn[f].cdate == 0) continue;
        if (f == youngest) {
            imsg("Not deleting youngest bucket for this pile %d\n", f);
            continue;
        }
        if (keep > 1 && among_youngest(pile, f, keep)) continue;
        long hours = static_cast<long>((cutoff - dbn[f].cdate) / 3600);
        if (hours >= kOddHours) {
            imsg("Not deleting bucket of 'odd' age [%d] %d\n", f, static_cast<int>(hours));
            continue;
        }
        if (dbn[f].cdate < cutoff) {
            imsg("Deleting pile which is older than %g days\n", days);
            pile_remove_one(pile, f, 0);
        }
    }
}

int db_expire_pile() {
    out_closeall();
    db_note_writer();
    for (int &d : dbn_piledel) d = 0;
    // The list as on disk: the expire process learns the writer's trims,
    // the writer what an expire process that died had deleted.
    dbn_trim_reload();
    // Every bucket deleted since the last index pass, trimmed or by a pass
    // that did not finish, has its records zeroed by this one.
    for (int f = 0; f < kMaxBuckets; f++)
        if (dbn_istrim[f]) dbn_piledel[f] = 1;
    for (int p = 1; p < group_expire_policy().expire_npiles(); p++)
        while (db_pile_over(p) && pile_remove_oldest(p, 0)) {
        }
    for (int p = 1; p < group_expire_policy().expire_npiles(); p++)
        if (group_expire_policy().expire_pile_days(p) >= 0) pile_remove_days(p);
    count_off_deleted();
    return 1;
}

int db_piles_trim() {
    if (!config_true(C_DISKIO_MIN)) imsg("db_piles_trim called\n");
    if (is_debug()) dmsg("pile: piles trim called\n");
    for (int p = 1; p < group_expire_policy().expire_npiles(); p++) {
        int over = db_pile_over(p);
        if (is_debug()) dmsg("pile: pile trim called %d %d\n", p, over);
        while (over) {
            if (is_debug()) dmsg("pile: Removing oldest  %d %d\n", p, over);
            if (!pile_remove_oldest(p, 1)) break;
            over = db_pile_over(p);
        }
    }
    count_off_deleted();
    return 1;
}

int dbn_trim(int fid) {
    if (fid < 0 || fid >= kMaxBuckets) return 1;
    FILE *f = fopen(trim_path(), "ae");
    bool ok = f && fprintf(f, "%d\n", fid) > 0;
    if (f && fclose(f) != 0) ok = false;
    if (!ok) {
        filemsg("pile: cannot append to %s\n", trim_path());
        return 0;
    }
    dbn_istrim[fid] = 1;
    return 1;
}

int dbn_trim_load() {
    time_t now = lib_time();
    if (trim_loaded && now - trim_loaded_at < kTrimReloadSeconds) return 1;
    return dbn_trim_reload();
}

int dbn_trim_reload() {
    trim_loaded = true;
    trim_loaded_at = lib_time();
    for (char &t : dbn_istrim) t = 0;
    FILE *f = fopen(trim_path(), "re");
    if (!f) return 1;
    char line[601];
    while (fgets(line, sizeof line, f)) {
        if (line[0] < '0' || line[0] > '9') break;
        int n = -1;
        std::from_chars(line, line + strlen(line), n);
        if (n < 0 || n >= kMaxBuckets) continue;
        if (is_debug()) dmsg("db: Cyclic remembered to delete %d\n", n);
        dbn_istrim[n] = 1;
    }
    fclose(f);
    return 1;
}

void db_reuse_buckets() {
    // What this process's index pass zeroed leaves the list; a bucket
    // deleted since (a trim while the pass ran) stays on it.
    bool zeroed = false;
    std::string kept;
    for (int f = 0; f < kMaxBuckets; f++) {
        if (dbn_piledel[f]) zeroed = true;
        else if (dbn_istrim[f]) kept += std::to_string(f) + "\n";
    }
    if (zeroed && !write_trims(kept))
        vopal_exit("Could not rewrite dbtrim.dat, the trim file must be removed, please report this", __FILE__,
                   __LINE__);
    for (int &d : dbn_piledel) d = 0;
    // The writer told by the expire process takes the list it left.
    dbn_trim_reload();
}

int db_get_age(int fid) {
    if (fid < 0 || fid >= kMaxBuckets) return 0;
    if (dbn_piledel[fid] || dbn_wasused[fid] || dbn_istrim[fid] || !dbn[fid].inuse) return 0;
    return dbn[fid].cdate;
}

const char *db_pile_status() {
    const ExpirePolicy &ep = group_expire_policy();
    int hist = config_true(C_HISTORY_MOVED) ? 0 : db_hist_diskspace() * 2 / 1000;
    int xov = config_true(C_XOVER_MOVED) ? 0 : db_xov_total() / 1000;
    int idx = config_true(C_HISTORY_MOVED) ? 0 : static_cast<int>(db_fdbi_len() / 500 / 1000);
    snprintf(report, sizeof report, "Disk space %dMB - history*2=%dMB,xover=%dMB,dbi.idx*2=%dMB = %dMB for piles\r\n",
             db_total_space(), hist, xov, idx, db_total_space_left());
    for (int p = 0; p < ep.expire_npiles() && strlen(report) <= static_cast<size_t>(kReportStop);
         p++) {
        if (is_debug()) dmsg("pile_status %d\n", p);
        double share = ep.expire_pile_get(p);
        double used = db_pile_used(p);
        double actual = actual_share(used);
        char use[80];
        if (share >= 0)
            snprintf(use, sizeof use, "%3.1f/%3.1f%% ", actual * 100 * share / (share + 0.00001), share * 100);
        else
            snprintf(use, sizeof use, "%3.1f/(nolimit) ", actual * 100 * 1 / (1 + 0.00001));
        char nopen[40] = "", days[40] = "      ";
        if (ep.expire_pile_nopen(p) >= 2)
            snprintf(nopen, sizeof nopen, "nopen=%d ", ep.expire_pile_nopen(p));
        if (ep.expire_pile_days(p) >= 0)
            snprintf(days, sizeof days, "days=%g ", ep.expire_pile_days(p));
        char line[600];
        snprintf(line, sizeof line, "  Pile %d, %s%8.0fMB, %s%s%s%s%.300s\n", p, use,
                 used / 1000000, ep.expire_pile_sort(p) ? "Sort " : "",
                 ep.expire_unread_pile() == p ? "Unread " : "", nopen, days,
                 ep.expire_pile_groups(p));
        size_t have = strlen(report);
        snprintf(report + have, sizeof report - have, "%s", line);
    }
    if (is_debug()) dmsg("Pile status finished\n");
    return report;
}

int db_show_pile(int ch) {
    chan_write_s(ch, db_pile_status());
    return 1;
}

void db_pile_move(int ch, const char *oldp, const char *newp) {
    char line[1400];
    snprintf(line, sizeof line, "  Moving buckets in pile (%.100s) to (%.100s) \r\n", oldp, newp);
    chan_write_s(ch, line);
    if (!*oldp || !*newp) return;
    // A pile that is not a plain number would send buckets to no pile at all.
    int from = -1, to = -1;
    auto [oe, oerr] = std::from_chars(oldp, oldp + strlen(oldp), from);
    auto [ne, nerr] = std::from_chars(newp, newp + strlen(newp), to);
    if (oerr != std::errc() || *oe || nerr != std::errc() || *ne || from < 0 || to < 0) return;
    db_flush();
    out_reset();
    for (int f = 0; f < kMaxBuckets; f++) {
        if (!dbn[f].inuse || dbn[f].pile != from) continue;
        std::string was = fid_name(f);
        dbn[f].pile = to;
        std::string now = fid_name(f);
        if (was == now) continue;
        if (rename(was.c_str(), now.c_str()) == 0) {
            snprintf(line, sizeof line, "  Renamed (%.600s) -> (%.600s) \r\n", was.c_str(), now.c_str());
        } else {
            snprintf(line, sizeof line, "  Rename failed (%.500s) (%.500s) (%.200s) \r\n", was.c_str(), now.c_str(),
                     strerror(errno));
            dbn[f].pile = from;
        }
        chan_write_s(ch, line);
    }
    db_write_fid();
}

void db_pile_reset() {
    pile_count = 0;
    trim_loaded_at = 0;
    trim_loaded = false;
    memset(deleted_now, 0, sizeof deleted_now);
    report[0] = '\0';
}
