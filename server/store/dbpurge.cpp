// dbpurge.cpp: compaction. Expiry and cancels only mark records dead; this
// gives the space back: it removes buckets with nothing live left and, while
// the dead share of the store is above EXPIRE_MIN percent, squeezes the
// bucket with the most free bytes by copying its live records to the end of
// the purge bucket. Every moved record leaves an index patch (its new bucket
// and offset); the patches are applied to dbi.idx in time-bounded passes,
// after which the emptied buckets are removed.
// Before touching this file:
// - Order that keeps every article reachable through a kill -9: a record is
//   copied, the purge bucket is pushed into the kernel, then the index is
//   patched, then the index is pushed, and only then is an old bucket
//   removed. A bucket is removed only when the patch pass that ran through
//   the whole index found no live record still pointing into it; a record
//   the squeeze could not read or write (a failed read, a record over the
//   size limit, a short write, a link outside the Xref header) keeps its
//   bucket for a later pass.
// - Patches are keyed by group id and number, so cross-post links of a
//   moved record move with it, and apply only to index records that point
//   at the record copied: a bucket may also hold an older record under the
//   same numbers (one whose index records were lost before the numbers
//   were given again), and its copy must not take the live one's place.
// - The purge bucket gets a bucket number of its own choosing, never the
//   current write bucket's mark in dbpile.idx: a restart after a kill must
//   still find the bucket the articles were written to. The spawned expire
//   process takes its purge buckets from the top of the number range and
//   keeps off every bucket the writing server lists as current or has
//   changed since the expire process started.
// - dbmoved.dat (work area) names every copy before it is written: a kill
//   after the copies reached the disk and before the old buckets went
//   leaves two copies of each moved record, neither on a deletion list, and
//   only this file tells which one is the copy. Its lines stay until the
//   old buckets are removed; one a squeeze left (a kill, a stop, a bucket
//   that had to stay) is settled (db_moves_settle) by the next start or
//   bucket check, or before the next squeeze: the index records still on
//   an old copy move to the new one, and the copy no index record uses any
//   more gets its deletion-list line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/memdebug.h"
#include "lib/path.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/coord/coord.h"
#include "server/store/db_int.h"
#include "server/store/dbf.h"
#include "server/store/dbjobs.h"
#include "server/group/group.h"
#include "server/proc/proc.h"

int dbn_expired[kMaxBuckets];
int dbn_purged[kMaxBuckets];

namespace {
constexpr int kPrecChains = 8000;       // fixed: patch chains
constexpr int kPatchMax = 14000;        // pending patches before all are applied (tuning)
constexpr int kPatchFiMax = 100;        // squeezed buckets before all patches are applied
constexpr int kPausePatch = 13000;      // a sequential squeeze pauses for patching beyond these
constexpr int kPauseFi = 90;
constexpr int kScanBuckets = 200;       // buckets collected by one seek-scan index pass
constexpr double kScanBudget = 100000000.0;  // live bytes collected by one such pass
constexpr int kLoopMax = 1000000;
constexpr int kXrefMax = 97;
constexpr int kSqueezeShare = 1000;     // records a serving process's slice squeezes (tuning)

struct PREC {
    int pnt;
    int num;
    unsigned gid;
    short fid;
    short ofid;  // where the copied record was (bucket, offset); -1: any record of the pair
    int opnt;
    PREC *next;
};

struct Pairs {
    int id;
    int free;
};

int fdbp = -1;
long long fdbp_len;
PREC *prec[kPrecChains];
int nprec;
std::vector<int> patch_fi;
int bkt_left[kMaxBuckets];
std::vector<MREC> bkt_m[kMaxBuckets];
std::vector<char> dangling;     // per bucket: live records the patch pass left pointing into it
std::vector<char> listed;       // per bucket: listed for removal

bool in_purge_one;
int squeeze_fid = -1;
long long squeeze_off;
bool squeeze_bad;               // a record of the running squeeze could not be copied
bool in_patch;
bool patch_part;
bool in_removal;                // the patch pass is done; its squeezed buckets are being removed
size_t removal_cursor;          // the next of patch_fi to remove
int patch_cursor;
time_t patch_started;
int npatched;
std::vector<char> mine;         // buckets this process created or removed (expire process)
int moved_fd = -1;              // dbmoved.dat, open for appending
bool copying;                   // a bucket is being squeezed: the lines of its copies stay
bool moved_keep;                // a copied bucket stayed: its lines are settled before they go

unsigned chain_of(unsigned gid, int num) { return (gid + static_cast<unsigned>(num)) % kPrecChains; }

int write_fid() { return db_fdbn_fid(); }

bool is_bucket(int fid) { return fid >= 0 && fid < kMaxBuckets; }

const char *moved_path() { return db_workfile("dbmoved.dat"); }

// Cuts the file back to the length it had (a line whose copy failed).
void moved_cut(off_t end) {
    if (moved_fd >= 0 && end >= 0 && ftruncate(moved_fd, end) != 0)
        filemsg("purge: cannot cut %s back\n", moved_path());
}

// The line of one copy, in the kernel before the copy can be: "old bucket,
// old offset, new bucket, new offset, group id, number, length". The
// file's length before the line (for moved_cut), -1 when the line cannot
// be written (the file is cut back to its whole lines).
off_t moved_note(int ofid, int opnt, int pfid, int ppnt, int gid, int num, int len) {
    if (moved_fd < 0) moved_fd = open(moved_path(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (moved_fd < 0) {
        filemsg("purge: cannot append to %s, the record stays where it is\n", moved_path());
        return -1;
    }
    char line[120];
    int n = snprintf(line, sizeof line, "%d %d %d %d %d %d %d\n", ofid, opnt, pfid, ppnt, gid, num, len);
    off_t end = lseek(moved_fd, 0, SEEK_END);
    if (end >= 0 && write(moved_fd, line, n) == n) return end;
    filemsg("purge: cannot write to %s, the record stays where it is\n", moved_path());
    moved_cut(end);
    return -1;
}

// Every copy the file names is settled, or its old copy is gone: the file goes.
void moved_done() {
    if (moved_fd >= 0) close(moved_fd);
    moved_fd = -1;
    if (unlink(moved_path()) != 0 && errno != ENOENT) filemsg("purge: cannot remove %s\n", moved_path());
}

// A squeeze that stops before its bucket is listed: what it copied waits
// for db_moves_settle.
void squeeze_stops() {
    copying = false;
    moved_keep = true;
}

void add_patch(unsigned gid, int num, int fid, int pnt, int ofid, int opnt) {
    if (nprec > kPatchMax) idx_dopatch();
    // A pass half done has passed records this patch may be for: it starts
    // again, so that the pass that ends has applied every patch.
    patch_cursor = 0;
    PREC *p = static_cast<PREC *>(MALLOC2(sizeof(PREC), M_DB));
    *p = PREC{pnt, num, gid, static_cast<short>(fid), static_cast<short>(ofid), opnt, nullptr};
    unsigned h = chain_of(gid, num);
    p->next = prec[h];
    prec[h] = p;
    nprec++;
}

void close_purge() {
    if (fdbp < 0) return;
    if (!dbf_close(fdbp)) filemsg("purge: error closing %s\n", fid_name(fdbp_fid));
    fdbp = -1;
}

// Removes an emptied bucket's file and marks.
void remove_bucket(int f, const char *logword, const char *failword) {
    if (fdbp_fid == f) close_purge();
    db_close_read();
    dbn[f].inuse = 0;
    dblog("Removed %s %s\n", logword, fid_name(f));
    // The file goes before its deletion list: a stop between the two must
    // not leave dead records that no list names.
    if (unlink(fid_name(f)) != 0 && errno != ENOENT) {
        filemsg("%s {%s} failed\n", failword, fid_name(f));
        remove_later(f);
        dbn[f].inuse = 1;
    } else {
        unlink(del_name(f));
    }
    if (!mine.empty()) mine[f] = 1;
}

// A squeezed bucket that must stay: its table entry describes the file again.
void keep_bucket(int f, int n) {
    emsg("purge: %d live index records still point into bucket %s, keeping it (a rebuild_index may be needed)\n",
         n, fid_name(f));
    long long size = lib_filesize(fid_name(f));
    dbn[f].used = size > 0 ? static_cast<int>(size) : 0;
    dbn[f].free = del_read_total(f);
    diskuse_add(dbn[f].used);
    dbn_pending[f] = 0;
    moved_keep = true;
}

// A bucket whose records are all copied (or all dead) waits for the patch pass.
void list_bucket(int f) {
    copying = false;
    diskuse_add(-dbn[f].used);
    patch_add(f);
    dbn[f].free = 0;
    dbn[f].used = 1;
}

bool give_up_slice(long long slice, int done) { return expire_slice_over(slice, done, kSqueezeShare) != 0; }

// The pairs of the record's Xref header (groups that exist here).
int xref_pairs(String rec, int *gids, int *nums) {
    std::string v = db_aheadraw(rec, "Xref:");
    std::vector<char> buf(v.begin(), v.end());
    buf.push_back(0);
    char *words[kXrefMax + 5];
    int n = token_split(buf.data(), words, ", \t\r\n", kXrefMax + 5);
    int found = 0;
    for (int i = 1; i < n && found < kXrefMax; i++) {
        char *c = strrchr(words[i], ':');
        if (!c || c == words[i]) break;
        *c = 0;
        int num = -1;
        auto r = std::from_chars(c + 1, c + 1 + strlen(c + 1), num);
        if (r.ec != std::errc()) break;
        int g = group_find(words[i]);
        if (g < 0 || num < 0) continue;
        gids[found] = group_getgroupid(g);
        nums[found++] = num;
    }
    return found;
}

void scan_collect(int f) {
    std::vector<MREC> &list = bkt_m[f];
    std::sort(list.begin(), list.end(), [](const MREC &a, const MREC &b) { return a.pnt < b.pnt; });
}
}  // namespace

// ============================================================================
// Fresh bucket numbers
// ============================================================================

int db_fresh_fid(int disk, int from_top) {
    for (int i = 0; i < kMaxBuckets; i++) {
        int f = from_top ? kMaxBuckets - 1 - i : i;
        if (dbn[f].inuse || dbn[f].used > 0 || dbn_pending[f] || dbusy(f) || dbn_isdel[f]) continue;
        if (f == write_fid() || f == fdbp_fid) continue;
        int pile = dbn[f].pile;
        dbn[f].pile = 0;
        bool taken = db_exists(fid_name2(disk, f));  // a file the table does not know: no free number
        dbn[f].pile = pile;
        if (taken) continue;
        dbn[f] = DBN{f, disk, 0, 0, 1, 0, 0, 0, static_cast<int>(lib_time()), {0, 0, 0, 0, 0}};
        unlink(del_name(f));
        if (get_expire_mode()) {
            if (mine.empty()) mine.assign(kMaxBuckets, 0);
            mine[f] = 1;
        }
        return f;
    }
    emsg("FATAL: Used up all file names\n");
    return -1;
}

// ============================================================================
// The writing server's buckets, seen from the expire process
// ============================================================================

void db_note_writer() {
    if (!get_expire_mode()) return;
    FILE *f = fopen(file_work("dbpile.idx"), "re");
    if (!f) return;
    if (mine.empty()) mine.assign(kMaxBuckets, 0);
    char rec[56];
    while (fread(rec, 1, sizeof rec, f) == sizeof rec) {
        int w[14];
        for (int i = 0; i < 14; i++) w[i] = db_get32(rec + 4 * i);
        DBN d{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], {w[9], w[10], w[11], w[12], w[13]}};
        if (!is_bucket(d.fid) || d.fid == fdbp_fid || mine[d.fid]) continue;
        bool busy = d.cur != 0;
        if (d.inuse && !dbn[d.fid].inuse) {
            dbn[d.fid] = d;
            dbn[d.fid].cur = 0;
            busy = true;
        } else if (d.inuse && d.used != dbn[d.fid].used) {
            busy = true;
        }
        if (busy) {
            dbn_isbusy[d.fid] = 1;
            dbn_purged[d.fid] = 1;
        }
    }
    fclose(f);
}

namespace {
bool open_purge_or_fail() {
    db_open_purge();
    if (fdbp >= 0) return true;
    emsg("Purge couldn't write new file, probably no disk space left\n");
    db_expire_context().expire_failed("Writing new bucket file");
    return false;
}
}  // namespace

// ============================================================================
// One step of compaction
// ============================================================================

namespace {
// Step 5's walk: a wholly dead bucket is listed at once (1), else the
// bucket with the most free bytes is chosen (*best) with the slack totals.
int search(int *best, double *tused, double *tfree) {
    *best = -1;
    *tused = *tfree = 0;
    int bestfree = 0;
    for (int f = 0; f < kMaxBuckets; f++) {
        if (f == fdbp_fid || f == write_fid() || !dbn[f].inuse || dbn_purged[f] || dbn_isbusy[f]) continue;
        if (is_debug()) dmsg("db: purge[%d] used=%d free=%d\n", f, dbn[f].used, dbn[f].free);
        if (dbn_expired[f]) continue;
        if (dbn[f].used > 0 && dbn[f].used == dbn[f].free) {
            dbn_purged[f] = 1;
            imsg("Removing empty bucket %s %d/%d\n", fid_name(f), dbn[f].free, dbn[f].used);
            db_expire_context().ex_stat_add("BucketsDeleted", 1);
            dbn_pending[f] = 1;
            list_bucket(f);
            return 1;
        }
        if (dbn[f].free > bestfree) {
            bestfree = dbn[f].free;
            *best = f;
        }
        *tused += dbn[f].used;
        *tfree += dbn[f].free;
    }
    return 0;
}
}  // namespace

int db_purge() {
    if (patch_part) {
        if (idx_dopatch_part() == 0) return 0;
        patch_part = false;
        return -1;
    }
    db_note_writer();
    db_moves_settle();
    if (!open_purge_or_fail()) return -1;
    if (in_purge_one) {
        db_expire_context().ex_start("Purge One");
        purge_one(-1);
        db_expire_context().ex_end("Purge One");
        return 0;
    }
    if (fdbp_fid > 0) dbn_purged[fdbp_fid] = 1;
    if (write_fid() > 0) dbn_purged[write_fid()] = 1;
    if (db_ispile())
        for (int f = 0; f < kMaxBuckets; f++)
            if (dbn_isbusy[f]) dbn_purged[f] = 1;
    imsg("purge search\n");
    int best;
    double tused, tfree;
    if (search(&best, &tused, &tfree)) return 0;
    double slack = tused > 0 ? tfree * 100 / tused : 0;
    int limit = 0;
    const char *s = config_get(C_EXPIRE_MIN);
    std::from_chars(s, s + strlen(s), limit);
    if (limit <= 0) limit = 10;
    if (lib_pused() > 90) limit /= 2;
    if (slack <= limit || best < 0) {
        if (best < 0) imsg("expire: Can't find any more db files to delete\n");
        imsg("db: Slack down to %g%% which should be less than expire_min %d%%\n", slack, limit);
        close_purge();
        patch_part = true;
        return 0;
    }
    dbn_expired[best] = 1;
    imsg("dbk: Purging file %d, used %d/%d free=%d\n", best, dbn[best].used - dbn[best].free, dbn[best].used,
         dbn[best].free);
    dbn_purged[best] = 1;
    dbn_pending[best] = 1;
    db_expire_context().ex_stat_add("BucketsPurged", 1);
    if (config_true(C_PURGE_SEEK)) {
        purge_scan(best);
    } else {
        db_expire_context().ex_start("Purge One");
        purge_one(best);
        db_expire_context().ex_end("Purge One");
    }
    return 0;
}

void db_open_purge() {
    if (fdbp >= 0 && fdbp_len <= db_bucket_size()) return;
    if (fdbp >= 0) imsg("Purge switch to next file, was %d \n", fdbp_fid);
    close_purge();
    int f = fdbp_fid;
    bool reusable = is_bucket(f) && dbn[f].inuse && dbn[f].used < db_bucket_size() && f != write_fid() &&
                    !dbusy(f) && !dbn_isdel[f];
    if (!reusable) {
        f = db_fresh_fid(next_disk(), get_expire_mode() != 0);
        if (f < 0) return;
        if (!get_expire_mode()) {
            db_bucket_made(f, dbn[f].disk, 0);
            db_write_fid();
        }
        fdbp_len = 0;
    }
    fdbp_fid = f;
    const char *path = fid_name(f);
    if (is_debug()) dmsg("db: fid_open append %s %d\n", path, f);
    fdbp = item_open_append(path);
    if (fdbp < 0) {
        filemsg("Could not append to {%s} \n", path);
        return;
    }
    dbf_seek(fdbp, 0, 2);
    fdbp_len = dbf_tell(fdbp);
    dbn[f].used = static_cast<int>(fdbp_len);
}

// ============================================================================
// Squeezing
// ============================================================================

void purge_one(int fid) {
    if (in_patch) {
        if (idx_dopatch_part() == 1) in_patch = false;
        return;
    }
    time_t start = lib_time();
    long long slice = expire_slice_start();
    if (fid >= 0) {
        del_read(fid);
        if (dbusy(fid) || fid == write_fid() || fid == fdbp_fid) return;
        squeeze_fid = fid;
        squeeze_off = 0;
        squeeze_bad = false;
        copying = true;
    }
    fid = squeeze_fid;
    if (!is_bucket(fid)) {
        in_purge_one = false;
        squeeze_stops();
        return;
    }
    if (fdbp >= 0 && fdbp == db_fdbn()) {
        imsg("Using same handle %d %d \n", fdbp_fid, write_fid());
        in_purge_one = false;
        squeeze_stops();
        return;
    }
    if (fdbp_fid == write_fid()) {
        imsg("Using same fid %d %d \n", fdbp_fid, write_fid());
        in_purge_one = false;
        squeeze_stops();
        return;
    }
    const char *path = fid_name(fid);
    int h = item_open_read(path);
    if (h < 0) {
        filemsg("Couldn't open (%s) for read\n", path);
        in_purge_one = false;
        squeeze_stops();
        return;
    }
    if (in_purge_one) {
        del_read(fid);
        dbf_seek(h, squeeze_off, 0);
    }
    in_purge_one = true;
    int count = 0;
    for (int scanned = 1;; scanned++) {
        int gid = -1, num = 0;
        String rec = db_scanitem(fid, h, &gid, &num);
        if (!rec) break;
        if (gid < 0) {
            emsg("Scan Item GID -ve? [fid=%d] num=%d\n", fid, num);
            continue;
        }
        int g = gid_to_group(gid);
        if (g < 0 && !get_expire_mode()) {
            imsg("Removing item from deleted group %d:%d\n", gid, num);
        } else {
            // The expire process's group table may predate a group the
            // writer created since: its records are kept.
            if (is_debug()) dmsg("dbk: Unpurge [%d] %s:%d \n", fid, group_name_gid(gid), num);
            if (del_this(gid, num)) {
                if (is_debug()) dmsg("db: Removing %d:%d\n", gid, num);
            } else {
                long long at = dbf_tell(h) - str_len(rec);
                if (db_unpurge(gid, num, rec, fid, static_cast<int>(at))) count++;
                if (is_debug()) dmsg("dbk: Unpurge %d %s:%d\n", gid, group_name_gid(gid), num);
            }
        }
        bool over = static_cast<int>(patch_fi.size()) > kPauseFi || nprec > kPausePatch;
        if (give_up_slice(slice, scanned) || over) {
            if (over) imsg("Starting idx_patch as %d>90 or %d>13000\n", static_cast<int>(patch_fi.size()), nprec);
            squeeze_off = dbf_tell(h);
            dbf_close(h);
            db_expire_context().ex_stat_add("ItemsMoved", count);
            if (over) in_patch = true;
            return;
        }
    }
    db_expire_context().ex_stat_add("ItemsMoved", count);
    imsg("Purge-done Seconds %d, items %d\n", static_cast<int>(lib_time() - start), count);
    dbf_close(h);
    in_purge_one = false;
    if (squeeze_bad) {
        emsg("purge: not every record of %s could be copied, it stays for now\n", path);
        dbn_pending[fid] = 0;
        squeeze_stops();
        return;
    }
    list_bucket(fid);
}

void purge_scan(int fid) {
    if (bkt_m[fid].empty()) find_empty(fid);
    scan_collect(fid);
    imsg("purge_scan bucket %d\n", fid);
    std::vector<MREC> list = bkt_m[fid];
    const char *path = fid_name(fid);
    int h = item_open_read(path);
    if (h < 0) {
        filemsg("Couldn't open (%s) for read\n", path);
        return;
    }
    copying = true;
    time_t start = lib_time();
    int count = 0;
    bool complete = true;
    int prev = -1;
    long long newpnt = -1;
    for (const MREC &m : list) {
        if (m.pnt != prev) {
            prev = m.pnt;
            newpnt = -1;
            int gid = -1, num = 0;
            if (!dbf_seek(h, m.pnt, 0)) {
                complete = false;
                break;
            }
            String rec = db_scanitem(fid, h, &gid, &num);
            if (!rec || dbf_tell(h) - str_len(rec) != m.pnt) {
                complete = false;  // not the record the index names: nothing moves
                break;
            }
            if (gid < 0) {
                emsg("Scan Item GID -ve? [fid=%d] num=%d\n", fid, num);
                continue;
            }
            int g = gid_to_group(gid);
            if (g < 0 && !get_expire_mode()) {
                imsg("Removing item from deleted group %d:%d\n", gid, num);
                continue;
            }
            if (is_debug()) {
                dmsg("dbk: seek: Unpurge [%d] %s:%d \n", fid, group_name_gid(gid), num);
                dmsg("dbk: Unpurge [%d] %s:%d \n", fid, group_name_gid(gid), num);
            }
            long long at = fdbp_len;
            if (!db_unpurge(gid, num, rec, fid, m.pnt)) {
                complete = false;
                break;
            }
            newpnt = at;
            count++;
        }
        // Every live record that named this stored record follows it, even
        // one its Xref header does not list.
        if (newpnt >= 0) add_patch(m.gid, m.num, fdbp_fid, static_cast<int>(newpnt), fid, m.pnt);
    }
    free_scan_list(fid);
    db_expire_context().ex_stat_add("ItemsMoved", count);
    imsg("PurgeScan-done Seconds %d, items %d\n", static_cast<int>(lib_time() - start), count);
    dbf_close(h);
    in_purge_one = false;
    if (!complete) {
        emsg("purge: could not copy every live record of %s, it stays for now\n", path);
        dbn_pending[fid] = 0;
        squeeze_stops();
        return;
    }
    list_bucket(fid);
}

int find_empty(int fid) {
    static Pairs bktfree[kMaxBuckets];
    for (int f = 0; f < kMaxBuckets; f++) {
        bktfree[f] = Pairs{f, 0};
        if (f == fdbp_fid || f == write_fid() || !dbn[f].inuse || dbn[f].free == dbn[f].used) continue;
        if (dbn_purged[f] || dbn_expired[f]) continue;
        bktfree[f].free = dbn[f].free;
    }
    std::stable_sort(bktfree, bktfree + kMaxBuckets, [](const Pairs &a, const Pairs &b) { return a.free > b.free; });
    for (int &b : bkt_left) b = 0;
    if (is_bucket(fid)) bkt_left[fid] = 1;
    double budget = kScanBudget;
    for (int i = 0, taken = 0; i < kMaxBuckets && taken < kScanBuckets && budget > 0; i++) {
        int f = bktfree[i].id;
        if (bktfree[i].free <= 0) break;
        bkt_left[f] = 1;
        budget -= dbn[f].used - dbn[f].free;
        if (taken < 5) imsg("Found next empty bucket is [%d] %d %d\n", f, bktfree[i].free, bktfree[i].free);
        taken++;
    }
    find_empty_scan();
    return 1;
}

int find_empty_scan() {
    if (db_fdbi() < 0 && !db_openi()) return 1;
    db_expire_context().ex_start("EmptyScan");
    int h = db_fdbi();
    for (long long off = 0;; off += kFrec) {
        char frec[kFrec];
        if (!dbi_seek(h, off, 0) || dbi_read(h, frec, kFrec) != kFrec) break;
        MREC m;
        if (!frec_to_mrec(frec, static_cast<int>(off), &m) || m.fid < 0 || !bkt_left[m.fid] || m.len <= 0) continue;
        int islink = 0;
        if (db_iskilled(static_cast<int>(m.gid), m.num, m.fid, m.len, &islink)) continue;
        if (is_debug()) dmsg("dbk: Not killed %s:%d %d\n", group_name_gid(static_cast<int>(m.gid)), m.num, m.len);
        bkt_m[m.fid].push_back(m);
    }
    db_expire_context().ex_end("EmptyScan");
    return 1;
}

void scan_free_all() {
    for (int f = 0; f < kMaxBuckets; f++) free_scan_list(f);
}

void free_scan_list(int fid) {
    if (!is_bucket(fid)) return;
    std::vector<MREC>().swap(bkt_m[fid]);
}

int db_unpurge(int gid, int num, String rec, int ofid, int opnt) {
    if (fdbp < 0 || !is_bucket(fdbp_fid)) {
        emsg("fatal fdbp_fid unpurge %d\n", fdbp_fid);
        squeeze_bad = true;
        return 0;
    }
    int pnt = static_cast<int>(fdbp_len);
    int len = str_len(rec);
    off_t noted = moved_note(ofid, opnt, fdbp_fid, pnt, gid, num, len);
    if (noted < 0) {
        squeeze_bad = true;
        return 0;
    }
    dbf_seek(fdbp, 0, 2);
    if (dbf_write(fdbp, str_s(rec), len) != len) {
        filemsg("Fatal error during purge.  You must leave enough space for vopal to rewrite it's files, "
                "decrease diskspace setting\n");
        // The copy may be cut: the index keeps pointing at the old record,
        // and no line may name the cut copy.
        moved_cut(noted);
        squeeze_bad = true;
        dbf_seek(fdbp, 0, 2);
        fdbp_len = dbf_tell(fdbp);
        return 0;
    }
    int gids[kXrefMax], nums[kXrefMax];
    int n = xref_pairs(rec, gids, nums);
    for (int i = 0; i < n; i++) add_patch(static_cast<unsigned>(gids[i]), nums[i], fdbp_fid, pnt, ofid, opnt);
    add_patch(static_cast<unsigned>(gid), num, fdbp_fid, pnt, ofid, opnt);
    diskuse_add(len);
    dbn[fdbp_fid].used += len;
    fdbp_len += len;
    return 1;
}

void idx_patch(int g, int num, int fid, int pnt) {
    if (g < 0) return;
    if (is_debug()) dmsg("dbk: idx_patch %s:%d fid=%d\n", group_name(g), num, fid);
    add_patch(static_cast<unsigned>(group_getgroupid(g)), num, fid, pnt, -1, -1);
}

void patch_add(int fid) {
    if (listed.empty()) listed.assign(kMaxBuckets, 0);
    patch_fi.push_back(fid);
    if (is_bucket(fid)) listed[fid] = 1;
    patch_cursor = 0;
    if (static_cast<int>(patch_fi.size()) > kPatchFiMax) idx_dopatch();
}

// ============================================================================
// Applying the patches
// ============================================================================

namespace {
// The end of a patch pass: the squeezed buckets go, a slice's share at a time.
int finish_patch(long long slice) {
    db_expire_context().ex_start("PatchDel");
    int done = patch_del(slice);
    db_expire_context().ex_end("PatchDel");
    if (!done) return 0;
    in_removal = false;
    db_clear_cache("dopatch");
    db_flushed();
    imsg("idx: dopatch took %d seconds %d items\n", static_cast<int>(lib_time() - patch_started), npatched);
    return 1;
}
}  // namespace

int idx_dopatch_part() {
    if (is_readonly()) return 1;
    if (db_fdbi() < 0 && !db_openi()) return 1;
    time_t start = lib_time();
    long long slice = expire_slice_start();
    if (in_removal) return finish_patch(slice);
    int from = patch_cursor;
    if (patch_cursor == 0) {
        patch_started = start;
        npatched = 0;
        dangling.assign(kMaxBuckets, 0);
        if (listed.empty()) listed.assign(kMaxBuckets, 0);
        // The copies reach the kernel before any record points at them.
        if (fdbp >= 0 && !dbf_flush(fdbp)) {
            filemsg("purge: cannot write %s, patches wait\n", fid_name(fdbp_fid));
            return 0;
        }
    }
    db_expire_context().ex_start("PatchMoved");
    int h = db_fdbi();
    long long nrec = db_fdbi_len() / kFrec;
    imsg("idx: dopatch upto %d/%d\n", patch_cursor, static_cast<int>(nrec));
    for (int n = patch_cursor;; n++) {
        if (n % 5000 == 1000 && expire_slice_over(slice, n - from, 1)) {
            imsg("idx: dopatch returning\n");
            patch_cursor = n;
            db_expire_context().ex_end("PatchMoved");
            return 0;
        }
        char frec[kFrec];
        long long off = static_cast<long long>(n) * kFrec;
        if (!dbi_seek(h, off, 0) || dbi_read(h, frec, kFrec) != kFrec) break;
        MREC m;
        if (!frec_to_mrec(frec, static_cast<int>(off), &m)) continue;
        int k = 0;
        for (PREC *p = prec[chain_of(m.gid, m.num)]; p; p = p->next) {
            if (++k > kLoopMax) {
                emsg("loop detected patch \n");
                vopal_exit("patch_free", __FILE__, __LINE__);
            }
            if (p->gid != m.gid || p->num != m.num) continue;
            if (p->ofid >= 0 && (m.fid != p->ofid || m.pnt != p->opnt)) continue;
            m.fid = p->fid;
            m.pnt = p->pnt;
            mrec_to_frec(&m, frec);
            dbi_seek(h, off, 0);
            if (dbi_write(h, frec, kFrec) != kFrec) emsg("m_update, rebuild_index needed\n");
            npatched++;
        }
        // A record of a group this server no longer has is gone for readers;
        // the expire process's table may just be older than the writer's.
        bool live = m.len > 0 && (get_expire_mode() || gid_to_group(static_cast<int>(m.gid)) >= 0);
        if (live && is_bucket(m.fid) && listed[m.fid]) dangling[m.fid] = 1;
    }
    db_expire_context().ex_end("PatchMoved");
    patch_cursor = 0;
    patch_free();
    imsg("idx: dopatch delete and slave sync\n");
    in_removal = true;
    removal_cursor = 0;
    return finish_patch(slice);
}

void idx_dopatch() {
    // All at once: the removal's wait for the readers' pause is a wait here.
    while (idx_dopatch_part() == 0)
        if (!slave_flush_ready()) slave_flush(1);
}

int patch_del(long long slice) {
    if (patch_fi.empty()) return 1;
    // The patched records reach the kernel before any old copy goes.
    if (removal_cursor == 0 && !db_flush_index()) {
        filemsg("purge: cannot flush the index, squeezed buckets stay\n");
        for (int f : patch_fi)
            if (is_bucket(f)) keep_bucket(f, 0);
        patch_fi.clear();
        listed.assign(kMaxBuckets, 0);
        return 1;
    }
    // The reading processes drop what they hold of the old copies before any
    // goes: the removal waits, a slice at a time, for their pause.
    if (removal_cursor == 0) slave_flush_ask();
    if (!slave_flush_ready()) return 0;
    for (int removed = 0; removal_cursor < patch_fi.size(); removed++) {
        // Each removal of a big bucket file takes the kernel a while. A call
        // removes one at least, so the flush above comes once a pass.
        if (expire_slice_over(slice, removed, 1)) return 0;
        int f = patch_fi[removal_cursor++];
        if (!is_bucket(f)) {
            emsg("patch_del bounds %d\n", f);
            continue;
        }
        listed[f] = 0;
        if (!dangling.empty() && dangling[f]) {
            keep_bucket(f, 1);
            continue;
        }
        imsg("Removing squeezed bucket %s \n", fid_name(f));
        dbn[f].free = dbn[f].used = 0;
        remove_bucket(f, "patch_del", "Removex");
    }
    slave_flush(0);
    patch_fi.clear();
    removal_cursor = 0;
    if (!get_expire_mode()) db_write_fid();
    // The old copies are gone, unless a bucket half squeezed or one that
    // stayed still holds some.
    if (!copying && !moved_keep) moved_done();
    return 1;
}

void patch_free() {
    for (PREC *&head : prec) {
        int n = 0;
        while (head) {
            if (++n > kLoopMax) {
                emsg("loop detected patch \n");
                vopal_exit("patch_free", __FILE__, __LINE__);
            }
            PREC *next = head->next;
            FREE2(head, M_DB);
            head = next;
        }
    }
    nprec = 0;
}

// ============================================================================
// Copies a squeeze left
// ============================================================================

namespace {
// One line of dbmoved.dat, and what the index says of its two copies.
struct Moved {
    int ofid, opnt, pfid, ppnt, gid, num, len;
    int refs;        // live index records on the new copy, after the old ones were moved to it
    bool seen;       // the index holds a record of the stored pair
    bool other_old;  // a live record of the pair is elsewhere in the old bucket
    bool other_new;  // ... or elsewhere in the new one
};

unsigned long long loc_key(int fid, int pnt) {
    return (static_cast<unsigned long long>(static_cast<unsigned>(fid)) << 32) | static_cast<unsigned>(pnt);
}

unsigned long long pair_key(unsigned gid, int num) {
    return (static_cast<unsigned long long>(gid) << 32) | static_cast<unsigned>(num);
}

std::vector<Moved> moved_read() {
    std::vector<Moved> out;
    FILE *f = fopen(moved_path(), "re");
    if (!f) return out;
    char line[200];
    while (fgets(line, sizeof line, f)) {
        Moved m{};
        if (sscanf(line, "%d %d %d %d %d %d %d", &m.ofid, &m.opnt, &m.pfid, &m.ppnt, &m.gid, &m.num, &m.len) == 7)
            out.push_back(m);
    }
    fclose(f);
    return out;
}

// Both copies are on disk whole, with the head the line names: a copy that
// never reached the disk, or a bucket removed (its number perhaps given
// again), leaves nothing to settle.
bool moved_whole(const Moved &m, std::unordered_map<int, int> &fds) {
    if (!is_bucket(m.ofid) || !is_bucket(m.pfid) || m.ofid == m.pfid || m.len <= kRecFrame) return false;
    if (!dbn[m.ofid].inuse || !dbn[m.pfid].inuse || m.opnt < 0 || m.ppnt < 0) return false;
    char want[kRecHead + 8];
    if (snprintf(want, sizeof want, "~%08d:%010d:%06d:", m.len - kRecFrame, m.num, m.gid) != kRecHead) return false;
    for (auto [fid, pnt] : {std::pair{m.ofid, m.opnt}, std::pair{m.pfid, m.ppnt}}) {
        auto it = fds.find(fid);
        if (it == fds.end()) it = fds.emplace(fid, open(fid_name(fid), O_RDONLY | O_CLOEXEC)).first;
        char head[kRecHead], end = 0;
        if (it->second < 0 || pread(it->second, head, kRecHead, pnt) != kRecHead ||
            memcmp(head, want, kRecHead) != 0 || pread(it->second, &end, 1, pnt + m.len - 1) != 1 || end != '^')
            return false;
    }
    return true;
}

// Appends the lines to the buckets' deletion lists; false when one cannot be.
bool append_dels(const std::unordered_map<int, std::string> &lines) {
    bool ok = true;
    for (const auto &[fid, text] : lines) {
        FILE *f = fopen(del_name(fid), "ae");
        if (!f || fputs(text.c_str(), f) < 0) ok = false;
        if (f && fclose(f) != 0) ok = false;
        if (!ok) filemsg("purge: cannot append to %s\n", del_name(fid));
    }
    return ok;
}

// Moves the index records still on an old copy to the new one, as the patch
// pass would have, and notes what the index says of each line's copies;
// pushes the index out. The records moved, -1 when the index cannot be
// opened, written or pushed out.
int roll_forward(std::vector<Moved> &lines) {
    std::unordered_map<unsigned long long, int> at_old, at_new;
    std::unordered_multimap<unsigned long long, int> by_pair;
    for (int i = 0; i < static_cast<int>(lines.size()); i++) {
        const Moved &m = lines[i];
        at_old.emplace(loc_key(m.ofid, m.opnt), i);  // a record copied twice follows its first copy
        at_new.emplace(loc_key(m.pfid, m.ppnt), i);
        by_pair.emplace(pair_key(static_cast<unsigned>(m.gid), m.num), i);
    }
    if (db_fdbi() < 0 && !db_openi()) return -1;
    int h = db_fdbi(), moved = 0;
    for (long long off = 0;; off += kFrec) {
        char frec[kFrec];
        if (!dbi_seek(h, off, 0) || dbi_read(h, frec, kFrec) != kFrec) break;
        MREC m;
        if (!frec_to_mrec(frec, static_cast<int>(off), &m)) continue;
        auto o = at_old.find(loc_key(m.fid, m.pnt));
        if (o != at_old.end()) {
            m.fid = static_cast<short>(lines[o->second].pfid);
            m.pnt = lines[o->second].ppnt;
            mrec_to_frec(&m, frec);
            dbi_seek(h, off, 0);
            if (dbi_write(h, frec, kFrec) != kFrec) return -1;
            moved++;
        }
        auto n = at_new.find(loc_key(m.fid, m.pnt));
        if (n != at_new.end() && m.len > 0) lines[n->second].refs++;
        auto same = by_pair.equal_range(pair_key(m.gid, m.num));
        for (auto it = same.first; it != same.second; ++it) {
            Moved &l = lines[it->second];
            l.seen = true;
            if (m.len <= 0) continue;
            if (m.fid == l.ofid) l.other_old = true;
            if (m.fid == l.pfid && m.pnt != l.ppnt) l.other_new = true;
        }
    }
    // No old copy is listed dead while an index record on disk still uses it.
    if (moved && !db_flush_index()) return -1;
    return moved;
}

// The pairs each bucket's deletion list names.
std::unordered_map<int, std::unordered_set<unsigned long long>> listed_pairs(const std::vector<Moved> &lines) {
    std::unordered_map<int, std::unordered_set<unsigned long long>> named;
    for (const Moved &m : lines)
        for (int f : {m.ofid, m.pfid}) {
            if (named.count(f)) continue;
            del_each(
                f,
                [](void *ctx, int gid, int num) {
                    static_cast<std::unordered_set<unsigned long long> *>(ctx)->insert(
                        pair_key(static_cast<unsigned>(gid), num));
                },
                &named[f]);
        }
    return named;
}

// Deletion-list lines to append, per bucket, and the bytes they free.
struct Dels {
    std::unordered_map<int, std::string> old_copies, new_copies;
    std::unordered_map<int, int> bytes;
    int dead_old = 0, dead_new = 0;
    int left = 0;  // copies dead that no line may name
};

// The lines of the copies that are dead: every old copy, and the new one
// when the server removed the article (a line in either list, read as the
// lists were) or when the index has records of the pair and none uses the
// copy (no record at all says nothing: it stays). A list names group and
// number only, so no line goes to a bucket where a live record of the pair
// stays.
Dels dead_copies(const std::vector<Moved> &lines) {
    auto named = listed_pairs(lines);
    std::unordered_map<int, std::unordered_set<unsigned long long>> adds;
    Dels d;
    auto list = [&](int fid, unsigned long long k, const Moved &m, std::unordered_map<int, std::string> &to) {
        if (named[fid].count(k) || !adds[fid].insert(k).second) return 0;
        char line[80];
        snprintf(line, sizeof line, "%d %d %d\n", m.gid, m.num, m.len);
        to[fid] += line;
        d.bytes[fid] += m.len;
        return 1;
    };
    for (const Moved &m : lines) {
        unsigned long long k = pair_key(static_cast<unsigned>(m.gid), m.num);
        bool removed = named[m.ofid].count(k) || named[m.pfid].count(k);
        bool new_dead = removed || (m.refs == 0 && m.seen);
        if (new_dead && m.other_new) d.left++;
        else if (new_dead) d.dead_new += list(m.pfid, k, m, d.new_copies);
        if (m.other_old) d.left++;
        else d.dead_old += list(m.ofid, k, m, d.old_copies);
    }
    return d;
}
}  // namespace

int db_moves_settle() {
    if (is_readonly() || !db_exists(moved_path())) return 0;
    // Lines of copies this process has not finished with, or of an expire
    // process that runs, are not this call's to settle.
    if (copying || in_purge_one || in_patch || patch_part || in_removal || nprec > 0 || !patch_fi.empty()) return 0;
    if (lock_taken(db_workfile("expire.lck"))) return 0;
    std::vector<Moved> all = moved_read(), lines;
    std::unordered_map<int, int> fds;
    for (const Moved &m : all)
        if (moved_whole(m, fds)) lines.push_back(m);
    for (auto &[fid, fd] : fds)
        if (fd >= 0) close(fd);
    int moved = lines.empty() ? 0 : roll_forward(lines);
    if (moved < 0) {
        filemsg("purge: cannot write the index, %s waits\n", moved_path());
        return 0;
    }
    Dels d = dead_copies(lines);
    // The new copies' lines first: an old bucket wholly listed may go at the
    // next start, and the lines that name it with it.
    if (!append_dels(d.new_copies) || !append_dels(d.old_copies)) return 0;
    for (auto [fid, bytes] : d.bytes) dbn[fid].free += bytes;
    if (!all.empty())
        emsg("purge: a squeeze had not finished: %d of the %d records it copied are on disk twice; %d index "
             "records moved to the copies, %d old and %d new copies listed dead\n",
             static_cast<int>(lines.size()), static_cast<int>(all.size()), moved, d.dead_old, d.dead_new);
    if (d.left)
        emsg("purge: %d copies left unlisted: their bucket holds a live record of the same numbers\n", d.left);
    moved_keep = false;
    moved_done();
    return d.dead_old + d.dead_new;
}

// ============================================================================
// Administrator tests
// ============================================================================

void db_purge_test(int fid) {
    if (!open_purge_or_fail()) return;
    purge_one(fid);
    while (in_purge_one) purge_one(-1);
    close_purge();
    idx_dopatch();
}

void db_purge_scan_test(int fid) {
    if (!open_purge_or_fail()) return;
    purge_scan(fid);
    close_purge();
    idx_dopatch();
}

void db_purge_reset() {
    for (int f = 0; f < kMaxBuckets; f++) {
        dbn_expired[f] = dbn_purged[f] = 0;
        bkt_left[f] = 0;
        bkt_m[f].clear();
    }
    fdbp = -1;
    fdbp_len = 0;
    for (PREC *&head : prec) {
        for (PREC *p = head, *next; p; p = next) {
            next = p->next;
            FREE2(p, M_DB);
        }
        head = nullptr;
    }
    nprec = 0;
    patch_fi.clear();
    dangling.clear();
    listed.clear();
    in_purge_one = false;
    squeeze_fid = -1;
    squeeze_off = 0;
    squeeze_bad = in_patch = patch_part = in_removal = false;
    removal_cursor = 0;
    patch_cursor = 0;
    patch_started = 0;
    npatched = 0;
    mine.clear();
    if (moved_fd >= 0) close(moved_fd);
    moved_fd = -1;
    copying = moved_keep = false;
}
