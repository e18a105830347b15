// dbspool.cpp: spool areas, bucket file names, the bucket table and its saved
// form dbpile.idx, the choice of the next bucket, the hashed layout, and the
// store's start-up sequence db_init.
//
// Before touching this file:
// - dbpile.idx (work area) is a sequence of 56-byte DBN records, 14 little-
//   endian 32-bit words each. It is rewritten whole by db_write_fid (written
//   to dbpile.tmp, then renamed over the old file) and appended to when a new
//   bucket becomes current (the old current with cur 0, then the new one with
//   cur 1). A reader applies records in order, stops at a bucket number
//   outside 0..9999, and takes the last record with cur set as current.
// - Space figures are thousands of bytes in 64-bit arithmetic.
// - Only the writing server chooses buckets and writes dbpile.idx.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/path.h"
#include "server/store/db_int.h"
#include "server/group/group.h"
#include "server/store/dbf.h"
#include "server/store/dbjobs.h"  // db_resort_recover, dbn_trim_reload
#include "server/proc/proc.h"

// The bucket table, indexed by bucket number; reset_table keeps dbn[f].fid equal to f. The used
// field counts bytes, while the area figures below are in thousands. The disk and pile fields
// decide the file name, so they must be set before fid_name is asked for a bucket.
DBN dbn[kMaxBuckets];
int dbn_isbusy[kMaxBuckets];
char dbn_isdel[kMaxBuckets];
// A bucket marked here is passed over by both searches for the next bucket, find_unfull and
// find_fresh, in addition to the marks that busy() gathers.
int dbn_pending[kMaxBuckets];
int dbn_piledel[kMaxBuckets];
char dbn_istrim[kMaxBuckets];
int dbn_wasused[kMaxBuckets];
int dbn_start[kMaxBuckets];
int dbn_end[kMaxBuckets];
// The searches also skip this bucket number; -1 matches no bucket.
int fdbp_fid = -1;

namespace {

constexpr int kFillLimit = 9000000;   // a partly filled bucket is filled up only below this
constexpr int kDbnWords = 14;         // words of a dbpile.idx record (fixed format)
constexpr int kPath = 600;            // path buffers of this module
constexpr int kDirMax = 500;          // characters of a spool directory kept

int nspool = 1;
// Each entry is stored with a closing "/", so the name builders append a file name or a hash
// number directly.
char spool_dir[kMaxSpool][kPath];
long long spool_space[kMaxSpool];     // thousands of bytes
long long spool_used[kMaxSpool];      // thousands of bytes
int total_space = 0;                  // megabytes
int item_min = 200000000;             // bucket size in bytes
int next_wanted = 0;                  // 1-based wanted area of a write slot, 0 none
// The last two areas next_disk settled on by free space, -1 before there is one; with C_PILE_NOPEN
// they are held back from the next choice.
int chosen_last = -1, chosen_before = -1;
// Buckets still to be handed out in a renumbering walk; unlike dbn_wasused, the mark goes as soon
// as the bucket is returned.
int pass_mark[kMaxBuckets];           // db_nextused
int store_up = 0;                     // db_init has read the per-group tables
// Starts at -1, a length no file can have, so the first check of a read-only server loads the
// table.
long long fid_file_len = -1;          // dbpile.idx length last seen (read-only servers)
time_t space_left_at = 0;
int space_left = 0;

// Entry a here and entry a of kSpaceKeys describe the same area, so the two lists must keep the
// same order and length.
const int kSpoolKeys[kMaxSpool] = {
    C_SPOOL,   C_SPOOL2,  C_SPOOL3,  C_SPOOL4,  C_SPOOL5,  C_SPOOL6,  C_SPOOL7,  C_SPOOL8,
    C_SPOOL9,  C_SPOOL10, C_SPOOL11, C_SPOOL12, C_SPOOL13, C_SPOOL14, C_SPOOL15, C_SPOOL16,
    C_SPOOL17, C_SPOOL18, C_SPOOL19, C_SPOOL20, C_SPOOL21, C_SPOOL22, C_SPOOL23, C_SPOOL24,
    C_SPOOL25, C_SPOOL26, C_SPOOL27, C_SPOOL28, C_SPOOL29, C_SPOOL30};
const int kSpaceKeys[kMaxSpool] = {
    C_DISKSPACE,   C_DISKSPACE2,  C_DISKSPACE3,  C_DISKSPACE4,  C_DISKSPACE5,  C_DISKSPACE6,
    C_DISKSPACE7,  C_DISKSPACE8,  C_DISKSPACE9,  C_DISKSPACE10, C_DISKSPACE11, C_DISKSPACE12,
    C_DISKSPACE13, C_DISKSPACE14, C_DISKSPACE15, C_DISKSPACE16, C_DISKSPACE17, C_DISKSPACE18,
    C_DISKSPACE19, C_DISKSPACE20, C_DISKSPACE21, C_DISKSPACE22, C_DISKSPACE23, C_DISKSPACE24,
    C_DISKSPACE25, C_DISKSPACE26, C_DISKSPACE27, C_DISKSPACE28, C_DISKSPACE29, C_DISKSPACE30};

// Reads the number a setting begins with: "500mb" gives 500. from_chars does not skip blanks
// itself, hence the loop, and it leaves v untouched when there is no digit or the number does not
// fit, so both of those give 0.
long long leading_number(const char *text) {
    long long v = 0;
    while (*text == ' ' || *text == '\t') text++;
    std::from_chars(text, text + strlen(text), v);
    return v;
}

bool spool_hash() { return config_true(C_SPOOL_HASH); }

// The four marks that both searches respect. Callers test dbn_pending and fdbp_fid themselves, so
// a new search has to repeat those tests.
bool busy(int f) { return dbn_piledel[f] || dbn_wasused[f] || dbn_istrim[f] || dbn_isbusy[f]; }

// Creates every directory along path up to its last "/".
void make_dirs(const char *path) {
    std::string p(path);
    // Starting at 1 passes over the "/" of an absolute path. For "/a/b/db_0.itm" this makes /a and
    // /a/b; the part after the last "/" is never created, so callers pass a file name. A failure
    // is logged and the loop goes on.
    for (size_t i = 1; i < p.size(); i++) {
        if (p[i] != '/') continue;
        std::string d = p.substr(0, i);
        if (mkdir(d.c_str(), 0770) != 0 && errno != EEXIST) filemsg("db: cannot create %s\n", d.c_str());
    }
}

// Names in dir that begin with prefix and end with suffix.
std::vector<std::string> list_dir(const char *dir, const char *prefix, const char *suffix) {
    std::vector<std::string> out;
    DIR *d = opendir(dir);
    // A directory that cannot be opened gives an empty list, the same as one with no matches.
    if (!d) return out;
    size_t pl = strlen(prefix), sl = strlen(suffix);
    while (dirent *e = readdir(d)) {
        size_t n = strlen(e->d_name);
        // The length test keeps prefix and suffix from overlapping in a short name, and keeps the
        // suffix offset below from going negative.
        if (n < pl + sl || strncmp(e->d_name, prefix, pl) != 0) continue;
        if (strcmp(e->d_name + n - sl, suffix) != 0) continue;
        out.emplace_back(e->d_name);
    }
    closedir(d);
    return out;
}

// The dbpile.idx record of a DBN: its 14 words in field order.
void dbn_encode(const DBN &d, char *out) {
    // The word order is the file format: dbn_decode must list the fields in the same order, and 14
    // words of 4 bytes make the 56-byte record.
    const int w[kDbnWords] = {d.fid,  d.disk,  d.used,        d.free,        d.inuse,
                              d.cur,  d.found, d.pile,        d.cdate,       d.reserved[0],
                              d.reserved[1], d.reserved[2], d.reserved[3], d.reserved[4]};
    for (int i = 0; i < kDbnWords; i++) db_put32(out + 4 * i, w[i]);
}

void dbn_decode(const char *in, DBN &d) {
    int w[kDbnWords];
    for (int i = 0; i < kDbnWords; i++) w[i] = db_get32(in + 4 * i);
    d = DBN{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], {w[9], w[10], w[11], w[12], w[13]}};
}

const char *fid_path() { return db_workfile("dbpile.idx"); }

// Both loaders call this before applying records, because db_write_fid leaves out buckets not in
// use: a bucket missing from the file has to read as free.
void reset_table() {
    for (int f = 0; f < kMaxBuckets; f++) {
        dbn[f].fid = f;
        dbn[f].inuse = dbn[f].used = dbn[f].free = dbn[f].disk = dbn[f].cur = 0;
    }
}

// Applies the records of dbpile.idx in order; the current bucket or -1.
int load_fid_records(FILE *f, bool log_each) {
    int cur = -1;
    char rec[kDbnWords * 4];
    // A cut record at the end of the file is shorter than 56 bytes, so it ends the loop without
    // being applied.
    while (fread(rec, 1, sizeof rec, f) == sizeof rec) {
        DBN d;
        dbn_decode(rec, d);
        if (d.fid < 0 || d.fid >= kMaxBuckets) break;
        if (log_each && is_debug()) dmsg("db: Read dbn[%d] data used %d\n", d.fid, d.used);
        dbn[d.fid] = d;
        // A later record with cur 0 does not undo this. If the file holds bucket 3 with cur 1,
        // then 3 with cur 0, and the record of the new bucket never got written, 3 stays the
        // current one.
        if (d.cur) cur = d.fid;
    }
    // Several buckets may have been read with cur set, as happens when a new one was appended with
    // no valid previous bucket; only the last keeps the flag.
    for (int b = 0; b < kMaxBuckets; b++) dbn[b].cur = b == cur;
    return cur;
}

bool append_fid_record(FILE *f, const DBN &d) {
    char rec[kDbnWords * 4];
    dbn_encode(d, rec);
    return fwrite(rec, 1, sizeof rec, f) == sizeof rec;
}

// Area 0 alone carries the reserves for history, index and overview data. With 500000 of space,
// 300000 used and reserves of 50000 it has 150000 left. The result goes negative when an area is
// overbooked.
long long area_free(int a, long long hist_res, long long xov_res) {
    long long free = spool_space[a] - spool_used[a];
    if (a == 0) free -= hist_res + xov_res;
    return free;
}

void reserves(long long &hist_res, long long &xov_res) {
    long long idx_len = db_fdbi_len();
    // One and a half times the present sizes, in thousands of bytes, to leave room for growth. A
    // history size of 10000000 and an index of 2000000 bytes give 10000 * 3 / 2 + 6000000 / 2000 =
    // 15000 + 3000 = 18000.
    hist_res = config_true(C_HISTORY_MOVED)
                   ? 0
                   : static_cast<long long>(db_hist_current_size()) / 1000 * 3 / 2 + idx_len * 3 / 2000;
    xov_res = config_true(C_XOVER_MOVED) ? 0 : db_xov_total();
}

// Counts afresh from the bucket table, so spool_used is only as current as the last call;
// next_disk and db_showdisks call it before they read the figures. Each bucket is rounded down on
// its own, so 1999 bytes count as 1. Buckets on an area that is not configured are left out.
void recount_used() {
    for (int a = 0; a < nspool; a++) spool_used[a] = 0;
    for (int f = 0; f < kMaxBuckets; f++)
        if (dbn[f].inuse && dbn[f].disk >= 0 && dbn[f].disk < nspool) spool_used[dbn[f].disk] += dbn[f].used / 1000;
}

// Fill search: a partly filled bucket of this pile that may be written further.
int find_unfull(int pile) {
    for (int f = 0; f < kMaxBuckets; f++) {
        if (dbn[f].pile != pile || busy(f) || dbn_pending[f] || f == fdbp_fid || dbn_isdel[f]) continue;
        // Bytes in a bucket count for more than its flag: without this line in both searches, a
        // bucket holding data but marked free could be handed out as an empty one.
        if (dbn[f].used > 0) dbn[f].inuse = 1;
        // Whichever limit is lower decides. With buckets of 200000000 bytes, one holding 9000000
        // is no longer topped up; with buckets of 1000000 bytes, filling ends at 1000000.
        if (dbn[f].inuse && dbn[f].used < kFillLimit && dbn[f].used < item_min) {
            imsg("Found un-full bucket, filling it up [%d] %d\n", f, dbn[f].used);
            return f;
        }
    }
    return -1;
}

// Gives the lowest free number, so numbers are used again once their buckets are freed; -1 when
// none is left.
int find_fresh() {
    for (int f = 0; f < kMaxBuckets; f++) {
        if (dbn_pending[f] || busy(f) || f == fdbp_fid) continue;
        if (dbn[f].used > 0) dbn[f].inuse = 1;
        if (!dbn[f].inuse) return f;
    }
    return -1;
}

}  // namespace

// ============================================================================
// Spool areas
// ============================================================================

const char *db_workfile(const char *name) {
    // The result lives in one static buffer that the next call overwrites, calls through fid_path
    // included. A caller that needs two names at once copies the first, as reindex_switch does.
    static char buf[kPath];
    snprintf(buf, sizeof buf, "%s", file_work(name));
    return buf;
}

int db_exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

void db_init_spool() {
    imsg("db_init_spool again nspool %d\n", nspool);
    nspool = 0;
    for (int a = 0; a < kMaxSpool; a++) {
        const char *dir = config_get(kSpoolKeys[a]);
        // The list ends at the first empty setting: with C_SPOOL3 empty, a C_SPOOL4 that is set is
        // not looked at. Area 0 is kept whatever its setting, so nspool is at least 1.
        if (a > 0 && !*dir) break;
        size_t n = strlen(dir);
        // 500 characters, the added "/" and the closing zero fill exactly the kDirMax + 2 bytes
        // allowed here.
        snprintf(spool_dir[a], kDirMax + 2, "%.500s%s", dir, n && dir[n - 1] == '/' ? "" : "/");
        // The setting is in megabytes; times 1000 it becomes thousands of bytes like the other
        // space figures.
        spool_space[a] = leading_number(config_get(kSpaceKeys[a])) * 1000;
        spool_used[a] = 0;
        nspool++;
    }
}

void db_reload() {
    db_init_spool();
    long long total = 0;
    for (int a = 0; a < nspool; a++) {
        // Bucket 0's name serves only to carry the directory of the area; no file is made.
        make_dirs(fid_name2(a, 0));
        total += spool_space[a] / 1000;
    }
    total_space = static_cast<int>(total);
    item_min = 200000000;
    // The tests run from large to small and each overrides the one before, so their order matters:
    // 5 MB in all passes through 50000000 and 1000000 and ends at 100000. A C_BUCKET_SIZE above 0
    // replaces the result, capped so that it fits an int.
    if (total_space < 20000) item_min = 50000000;
    if (total_space <= 99) item_min = 1000000;
    if (total_space <= 9) item_min = 100000;
    long long setting = leading_number(config_get(C_BUCKET_SIZE));
    if (setting > 0) item_min = static_cast<int>(setting > 2000000000 ? 2000000000 : setting);
    // A size below 1000 bytes would divide by zero in the count below; the
    // size itself is kept (every record then starts a bucket).
    long long per = item_min / 1000 > 0 ? item_min / 1000 : 1;
    // The number of buckets a full spool would take. 100000 MB in buckets of 10000000 bytes need
    // 100000000 / 10000 = 10000, over the 9500 that brings the warning; the size it proposes,
    // 100000 / 5 * 1000 = 20000000, would need 5000.
    long long need = static_cast<long long>(total_space) * 1000 / per;
    imsg("db_init: Bucket size %d total space %d (%lld/10000 when full)\n", item_min, total_space, need);
    if (need > 9500) emsg("db: WARNING BUCKET_SIZE IS TOO LOW, INCREASE TO %d\n", total_space / 5 * 1000);
}

const char *db_spool_dir(int area) {
    if (area < 0 || area >= nspool) return "CORRUPT_IDX_ENTRY";
    return spool_dir[area];
}

const char *db_spool_dirh(int area, int h) {
    static char buf[kPath];
    // The double remainder brings a negative h into 0..99 as well: -7 gives 93. The hashed form
    // has no closing "/" while the plain one has, so a caller adds its own.
    if (spool_hash())
        snprintf(buf, sizeof buf, "%.500s%d", db_spool_dir(area), ((h % 100) + 100) % 100);
    else
        snprintf(buf, sizeof buf, "%.500s", db_spool_dir(area));
    return buf;
}

int db_nspool() { return nspool; }

int db_total_space() { return total_space; }

int db_bucket_size() { return item_min; }

int db_total_space_left() {
    time_t now = lib_time();
    // Worked out at most once per second of clock time; calls within the same second get the
    // stored answer.
    if (now == space_left_at) return space_left;
    space_left_at = now;
    long long reserve = 0;
    if (!config_true(C_HISTORY_MOVED))
        reserve += 2LL * db_hist_current_size() / 1000 + db_fdbi_len() / 500;
    if (!config_true(C_XOVER_MOVED)) reserve += db_xov_total();
    // Megabytes: the configured total less the reserves for history, index and overview, and
    // possibly negative. What the buckets already hold is not taken off. The reserve is twice the
    // sizes here, against one and a half times in reserves(): 10000000 of history and 2000000 of
    // index give 24000, so 24 MB.
    space_left = static_cast<int>(total_space - reserve / 1000);
    return space_left;
}

int next_disk_free() {
    int best = 0;
    long long best_free = 0;
    for (int a = 0; a < nspool; a++) {
        // A failed call is no free space, never a guess at it.
        long long free_k = -1;
        struct statvfs v;
        if (statvfs(spool_dir[a], &v) == 0)
            free_k = static_cast<long long>(v.f_bavail) * static_cast<long long>(v.f_frsize) / 1000;
        else
            filemsg("statfs failed for %s\n", spool_dir[a]);
        // Only a strictly larger figure wins, so a tie goes to the lower area, and area 0 is the
        // answer when every call failed or every disk is full.
        if (free_k > best_free) {
            best_free = free_k;
            best = a;
        }
    }
    imsg("Chose spool area %s with %lldMB's free\n", spool_dir[best], best_free / 1000);
    return best;
}

void db_set_wanted(int area1) { next_wanted = area1; }

int next_disk() {
    if (nspool <= 1) return 0;
    // This way looks at what the file systems report; the configured sizes, the wanted area and
    // the C_PILE_NOPEN rule play no part in it.
    if (config_true(C_SPOOL_FREE)) return next_disk_free();
    recount_used();
    long long hist_res, xov_res;
    reserves(hist_res, xov_res);
    if (config_true(C_PILE_SEPARATE) && next_wanted > 0) {
        // Wanted areas beyond the configured ones wrap round: 5 with three areas gives (5 - 1) % 3
        // = 1. The area is taken only if it has more room than one whole bucket; otherwise the
        // choice by free space below decides. This return leaves chosen_last and chosen_before as
        // they are.
        int w = (next_wanted - 1) % nspool;
        if (area_free(w, hist_res, xov_res) > item_min / 1000) return w;
    }
    long long best_free = area_free(0, hist_res, xov_res);
    imsg("spool[%d] used=%lld free=%lld hist=%lld xov=%lld\n", 0, spool_used[0], best_free, hist_res, xov_res);
    int best = 0;
    bool nopen = config_true(C_PILE_NOPEN);
    for (int a = 1; a < nspool; a++) {
        // Keeps successive buckets off the same area. Three areas bar only the last choice, four
        // or more bar the last two: with four areas, after 1 and then 2, only 0 and 3 compete.
        // Area 0 is the starting candidate and is not barred.
        if (nopen && ((nspool >= 3 && a == chosen_last) || (nspool >= 4 && a == chosen_before))) continue;
        long long free = area_free(a, hist_res, xov_res);
        imsg("spool[%d] used=%lld free=%lld \n", a, spool_used[a], free);
        if (free > best_free) {
            best_free = free;
            best = a;
        }
    }
    imsg("Chosen next disk spool[%d] used=%lld \n", best, spool_used[best]);
    chosen_before = chosen_last;
    chosen_last = best;
    return best;
}

const char *db_showdisks() {
    static std::string out;
    int next = next_disk();
    recount_used();
    long long hist_res, xov_res;
    reserves(hist_res, xov_res);
    char line[300];
    snprintf(line, sizeof line, "spool[%d] used=%lld free=%lld hist=%lld xov=%lld\n", 0, spool_used[0],
             area_free(0, hist_res, xov_res), hist_res, xov_res);
    out = line;
    for (int a = 1; a < nspool; a++) {
        snprintf(line, sizeof line, "spool[%d] used=%lld free=%lld \n", a, spool_used[a],
                 area_free(a, hist_res, xov_res));
        out += line;
    }
    snprintf(line, sizeof line, "Next disk chosen [%d]\n", next);
    out += line;
    return out.c_str();
}

// ============================================================================
// File names
// ============================================================================

const char *fid_name_line(int fid, int line) {
    // Out of range gives a fixed text instead of a path, so callers always get a string. The line
    // argument serves only the debug message.
    if (fid < 0 || fid >= kMaxBuckets) return "FID_NAME_RANGE";
    if (group_expire_policy().expire_ispile() && dbn[fid].pile == 0 && is_debug())
        dmsg("db: db:%d, pile 0 used fid=db_%d.itm\n", line, fid);
    return fid_name2(dbn[fid].disk, fid);
}

const char *fid_name2(int area, int fid) {
    static char buf[kPath];
    if (area < 0 || area >= nspool) {
        emsg("FATAL, DISK OUT OF RANGE spool[%d] fid=%d\n", area, fid);
        area = 0;
    }
    // The pile comes from the table but the area from the caller, so a name can be built for an
    // area other than the bucket's own, as db_reload does.
    int pile = fid >= 0 && fid < kMaxBuckets ? dbn[fid].pile : 0;
    // Hashing takes precedence over piles. Bucket 1234 becomes "34/db_1234.itm" when hashed,
    // "db_1234_3.itm" in pile 3 under pile expiry, and "db_1234.itm" otherwise.
    if (spool_hash())
        snprintf(buf, sizeof buf, "%.500s%d/db_%d.itm", spool_dir[area], fid % 100, fid);
    else if (group_expire_policy().expire_ispile() && pile > 0)
        snprintf(buf, sizeof buf, "%.500sdb_%d_%d.itm", spool_dir[area], fid, pile);
    else
        snprintf(buf, sizeof buf, "%.500sdb_%d.itm", spool_dir[area], fid);
    return buf;
}

// Unlike fid_name2 this puts the pile number in the name in every case, pile 0 and the hashed
// layout included.
const char *fid_name_pile(int fid) {
    static char buf[kPath];
    if (fid < 0 || fid >= kMaxBuckets) return "FID_NAME_RANGE";
    int area = dbn[fid].disk;
    if (area < 0 || area >= nspool) {
        emsg("FATAL, DISK OUT OF RANGE spool[%d] fid=%d\n", area, fid);
        area = 0;
    }
    if (spool_hash())
        snprintf(buf, sizeof buf, "%.500s%d/db_%d_%d.itm", spool_dir[area], fid % 100, fid, dbn[fid].pile);
    else
        snprintf(buf, sizeof buf, "%.500sdb_%d_%d.itm", spool_dir[area], fid, dbn[fid].pile);
    return buf;
}

const char *del_name(int fid) {
    static char buf[kPath];
    if (fid < 0 || fid >= kMaxBuckets) {
        emsg("del_name with bad fid %d\n", fid);
        fid = 0;
    }
    int area = dbn[fid].disk >= 0 && dbn[fid].disk < nspool ? dbn[fid].disk : 0;
    if (spool_hash())
        snprintf(buf, sizeof buf, "%.500s%d/db_%d.del", spool_dir[area], fid % 100, fid);
    else
        snprintf(buf, sizeof buf, "%.500sdb_%d.del", spool_dir[area], fid);
    return buf;
}

const char *file_spoolh(int area, const char *name, int h) {
    static char buf[kPath];
    // The directory is worked out as in db_spool_dirh. For a bucket number it agrees with
    // fid_name2: 1234 goes to directory 34 in both, which is what lets db_move_hash use it.
    if (spool_hash())
        snprintf(buf, sizeof buf, "%.500s%d/%.90s", db_spool_dir(area), ((h % 100) + 100) % 100, name);
    else
        snprintf(buf, sizeof buf, "%.500s%.90s", db_spool_dir(area), name);
    return buf;
}

// ============================================================================
// Choosing the next bucket
// ============================================================================

int db_next_fid() { return db_next_fid_type(0, 0); }

int db_next_fid_new() { return db_next_fid_type(0, 1); }

int db_next_fid_type(int slot, int fresh) { return real_db_next_fid_type(slot, fresh); }

int real_db_next_fid_type(int slot, int fresh) {
    int prev = db_fdbn_fid();
    // With no valid current bucket there is no old one to write out with cur 0, and only the new
    // record is appended.
    if (prev < 0 || prev >= kMaxBuckets) prev = -1;
    const ExpirePolicy &ep = group_expire_policy();
    int pile = ep.expire_ispile() ? ep.expire_htopile(slot) : 0;
    int f = -1;
    // A file found for a bucket marked free makes the check take it in; a few
    // rounds are enough, each one takes the file it found.
    for (int round = 0; round < 20; round++) {
        f = -1;
        if ((config_true(C_BUCKET_FILL) || db_ispile()) && !fresh) {
            f = find_unfull(pile);
            // A bucket that is filled up keeps its area, pile and creation date. It leaves here
            // before the steps for a new bucket, so nothing is appended to dbpile.idx.
            if (f >= 0) return f;
        }
        f = find_fresh();
        if (f < 0) {
            emsg("FATAL: Used up all file names\n");
            debug_dbn();
            return -1;
        }
        imsg("next bucket chosen %d pile %d\n", f, pile);
        // All of these come before fid_name, which builds the path from the area and pile set
        // here.
        dbn[f].inuse = 1;
        dbn[f].disk = next_disk();
        dbn[f].cdate = static_cast<int>(lib_time());
        dbn[f].fid = f;
        dbn[f].pile = pile;
        const char *path = fid_name(f);
        if (!db_exists(path)) break;
        emsg("Lost bucket found %s, checking buckets\n", path);
        db_check_buckets();
        // Forgets the number, so that running out of rounds ends in -1 and not in a bucket whose
        // file already exists.
        f = -1;
    }
    if (f < 0) return -1;
    db_bucket_made(f, dbn[f].disk, dbn[f].pile);
    // A .del file left from an earlier use of this number must not stay beside the new bucket.
    // Usually there is none, so the result is not looked at.
    unlink(del_name(f));
    FILE *fp = fopen(fid_path(), "ae");
    if (!fp) {
        filemsg("FATAL Cannot append to {%s} \n", fid_path());
        return -1;
    }
    if (prev >= 0) {
        dbn[prev].fid = prev;
        dbn[prev].cur = 0;
        // The old bucket goes first and the new one last, because a reader takes the last record
        // with cur set. The old record also carries the bucket's figures as they stand at the
        // change.
        if (!append_fid_record(fp, dbn[prev])) filemsg("while writing to file_fid\n");
    }
    for (int b = 0; b < kMaxBuckets; b++) dbn[b].cur = 0;
    dbn[f].cur = 1;
    if (!append_fid_record(fp, dbn[f])) filemsg("error writing to file_fid\n");
    if (fclose(fp) != 0) filemsg("closing file_fid\n");
    return f;
}

void debug_dbn() {
    for (int f = 0; f < kMaxBuckets; f++) {
        imsg("find_free [%d] used %d, inuse %d  pending=%d isbusy=%d, piledel=%d wasused=%d istrim=%d\n", f,
             dbn[f].used, dbn[f].inuse, dbn_pending[f], dbn_isbusy[f], dbn_piledel[f], dbn_wasused[f],
             dbn_istrim[f]);
        // The same test as find_fresh: the listing stops at the first bucket that could be taken.
        // When called because none was found, it prints the whole table with the marks that kept
        // each bucket out.
        if (!dbn_pending[f] && !busy(f) && f != fdbp_fid && !dbn[f].inuse) break;
    }
    emsg("All buckets used, this can be caused by two things\n");
    emsg("Either you have a large spool (e.g. 100gig or more) and \n");
    emsg("you haven't increased bucket_size in vopal.conf\n");
    emsg("Or, your directory protections are wrong so vopal can't\n");
    emsg("create buckets (Check this first)\n");
    emsg("Then increase bucket_size to 50000000 (50mb,or 200mb) in vopal.conf and\n");
    emsg("immediately run an expire, also you should be using piles based expiration\n");
    emsg("IF that doesn't do the trick, delete the oldest 20 bucket files, and try again (run another expire)\n");
    vopal_exit("dbn ran out", __FILE__, __LINE__);
}

// ============================================================================
// The bucket table and dbpile.idx
// ============================================================================

void db_init_fid() {
    reset_table();
    int cur = -1;
    FILE *f = fopen(fid_path(), "re");
    if (!f) {
        fimsg("Couldn't read (%s), searching for existing buckets\n", fid_path());
        // The search fills the table but names no current bucket, so cur stays -1 and the writing
        // server picks one below. A read-only server never picks; it passes the -1 on.
        db_check_buckets();
    } else {
        cur = load_fid_records(f, true);
        fclose(f);
    }
    if (cur < 0 && !is_readonly()) cur = db_next_fid();
    db_set_fdbn(cur);
}

int db_write_fid() {
    if (is_readonly()) {
        imsg("slave: not writing FID\n");
        // Counts as success: the file belongs to the writing server.
        return 1;
    }
    char tmp[kPath];
    snprintf(tmp, sizeof tmp, "%s", file_work("dbpile.tmp"));
    FILE *f = fopen(tmp, "we");
    if (!f) {
        filemsg("FATAL Cannot append to {%s} \n", tmp);
        return 0;
    }
    bool ok = true;
    for (int b = 0; b < kMaxBuckets && ok; b++)
        if (dbn[b].inuse) ok = append_fid_record(f, dbn[b]);
    // Buffered data may reach the disk only at the close, so its result has to be known before the
    // rename. On a full disk the old dbpile.idx then stays in place and the temporary file is
    // removed.
    if (fclose(f) != 0) ok = false;
    if (!ok || rename(tmp, fid_path()) != 0) {
        filemsg("Cannot write %s\n", fid_path());
        unlink(tmp);
        return 0;
    }
    return 1;
}

int db_check_fid() {
    if (!is_readonly()) return 1;
    FILE *f = fopen(fid_path(), "re");
    if (!f) {
        fimsg("Couldn't read (%s), will try later\n", fid_path());
        return 1;
    }
    struct stat st;
    // Opening a new current bucket lengthens the file by 56 or 112 bytes, so the length is what
    // tells the reader to load again. The current bucket that load_fid_records returns is not used
    // here.
    if (fstat(fileno(f), &st) == 0 && st.st_size != fid_file_len) {
        fid_file_len = st.st_size;
        imsg("Reading new FID data from master\n");
        reset_table();
        load_fid_records(f, false);
    }
    fclose(f);
    return 1;
}

void db_slave_bucket(int fid, int area, int pile) {
    imsg("Master just told us bucket %d is on disk %d\n", fid, area);
    if (fid < 0 || fid >= kMaxBuckets) return;
    // Sets what fid_name needs to build the path, so the bucket's file can be found before
    // dbpile.idx is read again; its byte count is left alone.
    dbn[fid].inuse = 1;
    dbn[fid].disk = area;
    dbn[fid].fid = fid;
    dbn[fid].pile = pile;
}

int db_fidn() {
    int n = 0;
    for (int f = 0; f < kMaxBuckets; f++) n += dbn[f].inuse != 0;
    return n;
}

void db_wasused_clear() {
    for (int f = 0; f < kMaxBuckets; f++) dbn_wasused[f] = 0;
}

// A walk starts with a negative fid, then passes in the bucket it was last given, until -1 comes
// back. Normally buckets come in number order. While renumbering they come oldest first and a fid
// of 0 or more is not looked at: creation times 300, 100 and 200 for buckets 2, 5 and 7 give 5, 7,
// 2.
int db_nextused(int fid) {
    bool rebuild = db_isrebuild_renumber();
    if (fid < 0) {
        if (rebuild) db_choose_next();
        for (int f = 0; f < kMaxBuckets; f++) pass_mark[f] = dbn_wasused[f] = dbn[f].inuse ? 1 : 0;
    }
    if (!rebuild) {
        for (int f = fid < 0 ? 0 : fid + 1; f < kMaxBuckets; f++)
            if (dbn[f].inuse) return f;
        return -1;
    }
    // The starting bound lies a little over a day ahead of the clock; a bucket dated at or beyond
    // it is not picked.
    long long oldest = static_cast<long long>(lib_time()) + 100000;
    int best = -1;
    for (int f = 0; f < kMaxBuckets; f++) {
        // Copied before the chosen bucket loses its mark, so that bucket still counts as busy
        // while the caller works on it and is released by the next call. Buckets not yet reached
        // stay busy too, which keeps new records out of them.
        dbn_wasused[f] = pass_mark[f];
        if (pass_mark[f] && dbn[f].cdate < oldest) {
            oldest = dbn[f].cdate;
            best = f;
        }
    }
    if (best < 0) return -1;
    imsg("Next oldest bucket that was being used %d\n", best);
    pass_mark[best] = 0;
    return best;
}

int item_open_append(const char *path) {
    // A read-only process gets a handle for reading only, even from the append call.
    if (is_readonly()) return dbf_open(path, "r");
    int h = dbf_open(path, "a+");
    if (h >= 0 && config_true(C_THREAD_WRITE)) dbf_usethread(h);
    return h;
}

int item_open_read(const char *path) { return dbf_open(path, "r"); }

// ============================================================================
// The hashed layout
// ============================================================================

void db_move_hash(int area, const char *name) {
    int fid = 0;
    // Skips "db_", which list_dir has already checked for; the digits end at the first other
    // character, so "db_1234.itm" gives 1234.
    const char *p = name + 3;
    std::from_chars(p, p + strlen(p), fid);
    char from[kPath], to[kPath];
    snprintf(from, sizeof from, "%.500s%.90s", db_spool_dir(area), name);
    snprintf(to, sizeof to, "%s", file_spoolh(area, name, fid));
    imsg("Moving (%s) to (%s) \n", from, to);
    if (rename(from, to) != 0) {
        filemsg("Failed moving (%s) to (%s) \n", from, to);
        // Going on would leave a bucket under its old path while fid_name2 looks for it in the
        // hash directory.
        vopal_exit("Fatal error, cannot continue", __FILE__, __LINE__);
    }
}

void db_move_xov(const char *name) {
    int gid = 0;
    // The number starts after the first two characters of the name and selects the hash directory;
    // -1 gives the directory that db_init_hash listed.
    const char *p = name + 2;
    std::from_chars(p, p + strlen(p), gid);
    char from[kPath], to[kPath];
    snprintf(from, sizeof from, "%s", db_file_xwork(name, -1));
    snprintf(to, sizeof to, "%s", db_file_xwork(name, gid));
    imsg("Moving (%s) to (%s) \n", from, to);
    if (rename(from, to) != 0) {
        filemsg("Failed moving (%s) to (%s) \n", from, to);
        vopal_exit("Fatal error, cannot continue", __FILE__, __LINE__);
    }
}

void db_init_hash() {
    if (is_readonly()) return;
    if (spool_hash()) {
        for (int a = 0; a < nspool; a++) {
            for (int h = 0; h < 100; h++) {
                char p[kPath];
                // The file name is only there because make_dirs stops at the last "/"; no such
                // file is written.
                snprintf(p, sizeof p, "%.500s/test.file", db_spool_dirh(a, h));
                make_dirs(p);
            }
            // The names are collected before the first move, so the directory is not being read
            // while it changes. Files already moved lie one level deeper and are not listed again,
            // so a start after an interrupted move carries on with the rest.
            std::vector<std::string> names = list_dir(spool_dir[a], "db_", "");
            std::vector<std::string> files;
            for (const std::string &n : names)
                if (n.find('.') != std::string::npos) files.push_back(n);
            if (!files.empty()) wmsg("Moving files to hashed structure\n");
            for (const std::string &n : files) db_move_hash(a, n.c_str());
        }
    }
    if (config_true(C_XOVER_HASH)) {
        for (int h = 0; h < 100; h++) make_dirs(db_file_xwork("test.file", h));
        char dir[kPath];
        snprintf(dir, sizeof dir, "%s", db_file_xwork("", -1));
        std::vector<std::string> files = list_dir(dir, "", ".xov");
        if (!files.empty()) wmsg("Moving files to hashed structure\n");
        for (const std::string &n : files) db_move_xov(n.c_str());
    }
}

void db_delete_old() {
    char dir[kPath];
    snprintf(dir, sizeof dir, "%s", file_work(""));
    std::vector<std::string> files = list_dir(dir, "big_", ".tmp");
    for (const std::string &n : list_dir(dir, "local_", ".itm")) files.push_back(n);
    for (const std::string &n : files) {
        char p[kPath];
        snprintf(p, sizeof p, "%s", file_work(n.c_str()));
        imsg("Remove old file %s\n", p);
        unlink(p);
    }
}

// ============================================================================
// Start-up
// ============================================================================

int db_init() {
    db_delete_old();
    char path[kPath];
    snprintf(path, sizeof path, "%s", file_work("resort.dat"));
    if (db_exists(path)) {
        // Removed at once, so an interrupted sort is reported and queued for a new sort only once.
        unlink(path);
        emsg("Shutdown occurred while index was sorting do a vopalctl resort_index soon\n");
        group_fetch_queue().cmdq_add("resort_index");
    }
    del_init();
    db_bucket_ranges_clear();
    db_cancel_read();
    // Has to come before the hashed layout and the bucket table: both use nspool and the area
    // directories, and db_init_fid may already choose an area for a new bucket.
    db_reload();
    db_init_hash();
    // The deleted buckets first: their numbers are not to be given again,
    // and their records neither counted nor repaired.
    dbn_trim_reload();
    db_init_fid();
    imsg("Init_idx()\n");
    db_init_idx();
    // From here db_isup answers 1, although the recovery and the checks below are still to run.
    store_up = 1;
    if (!is_readonly() && !get_expire_mode()) db_sort_recover();
    if (!is_readonly() && !get_expire_mode()) db_resort_recover();
    if (!is_readonly() && !get_expire_mode()) {
        snprintf(path, sizeof path, "%s", file_work("dbi.chk"));
        // The mark is written further down, once the checks are through; finding it at the next
        // start is taken as the sign of an unclean stop.
        bool dirty = db_exists(path);
        if (dirty) emsg("Database not shutdown cleanly, doing consistency check\n");
        else imsg("Checking buckets on startup, not strictly necessary\n");
        db_check_buckets();
        if (!dirty) imsg("Checking buckets completed\n");
        // An index lost or cut while the server was down would answer every
        // stored article as missing while history refuses it as a duplicate:
        // it is made again from the buckets before anyone is served.
        bool rebuilt = db_index_lost() && db_rebuild_index_now();
        if (dirty && !rebuilt) {
            db_drop_listed();
            db_check_index();
            // What the kill kept from the index is completed from the
            // buckets it may lack records of; the ranges are then counted
            // again with the records added and the high marks raised.
            if (db_recover_tails() > 0) db_check_index();
        }
        // The index as repaired is in the kernel. After an unclean stop the
        // tail marks wait for the history's own recovery (db_repair_done):
        // a kill before it has written every missing line must find the
        // same buckets to read again.
        if (!dirty) db_tail_release();
        db_flush_index();
        if (dirty) emsg("Database consistency check completed\n");
        FILE *f = fopen(path, "we");
        if (!f || fputs("Database Check File\n", f) < 0 || fclose(f) != 0) {
            filemsg("Cannot create DB check file \n");
            return 1;
        }
    }
    imsg("out_init() nspool=%d\n", nspool);
    out_init();
    imsg("db_correct_used()\n");
    db_correct_used();
    imsg("db_init_done()\n");
    return 1;
}

// The second half of the repair after an unclean stop, for when the history has written its
// missing lines. Called earlier, it would give up the tail marks that a further kill still needs.
void db_repair_done() {
    db_tail_release();
    db_flush_index();
}

int db_isup() { return store_up; }

// Puts the tables and positions of this module back to their values at program start. It closes no
// handle and touches no file, so db_init has to run again before the store is used.
void db_spool_reset() {
    store_up = 0;
    for (int f = 0; f < kMaxBuckets; f++) {
        dbn[f] = DBN{};
        dbn_isbusy[f] = dbn_pending[f] = dbn_piledel[f] = 0;
        dbn_isdel[f] = dbn_istrim[f] = 0;
        dbn_wasused[f] = dbn_start[f] = dbn_end[f] = 0;
        pass_mark[f] = 0;
    }
    fdbp_fid = -1;
    nspool = 1;
    for (int a = 0; a < kMaxSpool; a++) {
        spool_dir[a][0] = '\0';
        spool_space[a] = spool_used[a] = 0;
    }
    total_space = 0;
    item_min = 200000000;
    next_wanted = 0;
    chosen_last = chosen_before = -1;
    fid_file_len = -1;
    space_left_at = 0;
    space_left = 0;
}
