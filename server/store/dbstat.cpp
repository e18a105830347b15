// dbstat.cpp: the store's table sizing, idle work, flushes, clean stop,
// status texts, the checks that reconcile the bucket table with the spool
// areas and the group ranges with the index, and the recovery after a kill.
//
// Before touching this file:
// - dbi.chk in the work area marks a running store; a clean stop (db_exit)
//   removes it after dblast.idx and dbpile.idx were written, unless index
//   writes were held (for the expire process) or refused by the disk. Its presence at
//   start-up makes db_init run the bucket check, the index check and the
//   recovery of the current bucket.
// - The index check is also the chain repair: a group's chain runs through
//   its records in file order (appends link the previous last record to the
//   new one), so every jump that does not name the group's next record in
//   the file is rewritten. After a kill the index blocks on disk may be any
//   mix of old and new, and this puts them in order again.
// - Recovery only looks at the current write bucket: the index is flushed
//   whole before the store moves to another bucket (dbadd.cpp).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/memdebug.h"
#include "lib/path.h"
#include "lib/str.h"
#include "server/store/db_int.h"
#include "server/store/dbf.h"
#include "server/store/dbjobs.h"
#include "server/group/group.h"
#include "server/proc/proc.h"

namespace {

constexpr int kPath = 600;
constexpr int kScanChunk = 20 * 400;  // index bytes read at a time by the full scans
constexpr int kXrefMax = 98;          // groups taken from one Xref header

short *re_grps = nullptr;
int remove_check = 0;
int noerror = 1;
time_t last60 = 0, last10 = 0;
int last_free = -1;
long long published_len = 0;  // index length the writer last pushed out for the readers
std::string showdbn_text, status_text;

std::vector<std::string> list_itm(const char *dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir);
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        size_t n = strlen(e->d_name);
        if (n > 7 && strncmp(e->d_name, "db_", 3) == 0 && strcmp(e->d_name + n - 4, ".itm") == 0)
            out.emplace_back(e->d_name);
    }
    closedir(d);
    return out;
}

// Calls f(offset, raw record, decoded, valid) for every whole record of the
// index; returns the bytes of a partial last record (0 when none).
template <class F>
int scan_index(F f) {
    if (db_fdbi() < 0 && !db_openi()) return 0;
    int h = db_fdbi();
    long long off = 0;
    std::vector<char> buf(kScanChunk);
    dbi_seek(h, 0, 0);
    for (;;) {
        int n = dbi_read(h, buf.data(), kScanChunk);
        if (n <= 0) return 0;
        int whole = n - n % kFrec;
        for (int i = 0; i < whole; i += kFrec) {
            MREC m;
            int ok = frec_to_mrec(buf.data() + i, static_cast<int>(off + i), &m);
            f(off + i, buf.data() + i, m, ok);
        }
        off += whole;
        if (n % kFrec) return n % kFrec;
        if (n < kScanChunk) return 0;
        dbi_seek(h, off, 0);
    }
}

void write_jump(int at, int jump) {
    char w[4];
    db_put32(w, jump);
    dbi_seek(db_fdbi(), at + 16, 0);
    dbi_write(db_fdbi(), w, 4);
}

// The high mark never goes down: every number up to it may have been given,
// and top is the highest number any index record of the group holds, live,
// dead or cancelled, so it was given too.
void set_ranges(const std::vector<int> &low, const std::vector<int> &top, const std::vector<int> &count) {
    for (size_t g = 0; g < low.size(); g++) {
        int gi = static_cast<int>(g);
        if (group_isdeleted(gi)) continue;
        int end = std::max(group_getend(gi), top[g]);
        if (count[g] == 0) {
            group_setend(gi, end);
            group_setstart(gi, end < INT_MAX ? end + 1 : INT_MAX);  // an end at the top stays there
            group_setrange(gi, 0);
            continue;
        }
        group_fix_byindex(gi, low[g], end, count[g]);
    }
}

// "Xref: host group:num group:num ..." of a record's head, lower-cased pairs.
int xref_pairs(const char *text, int len, char names[][101], int *nums) {
    const char *end = static_cast<const char *>(memmem(text, len, "\r\n\r\n", 4));
    if (!end) return 0;
    const char *p = text;
    for (;;) {
        const char *nl = static_cast<const char *>(memmem(p, end + 2 - p, "\r\n", 2));
        if (!nl) return 0;
        if (nl - p > 6 && strncasecmp(p, "Xref: ", 6) == 0) {
            std::string v(p + 6, nl);
            int n = 0;
            size_t i = v.find(' ');  // skip the host
            while (i != std::string::npos && n < kXrefMax) {
                while (i < v.size() && v[i] == ' ') i++;
                size_t e = v.find(' ', i);
                std::string ent = v.substr(i, e == std::string::npos ? std::string::npos : e - i);
                size_t c = ent.rfind(':');
                if (ent.empty() || c == std::string::npos || c == 0 || c > 100) break;
                int num = -1;
                auto r = std::from_chars(ent.data() + c + 1, ent.data() + ent.size(), num);
                if (r.ec != std::errc() || num < 0) break;
                snprintf(names[n], 101, "%.*s", static_cast<int>(c), ent.data());
                for (char *q = names[n]; *q; q++) *q = static_cast<char>(tolower(static_cast<unsigned char>(*q)));
                nums[n++] = num;
                i = e;
            }
            return n;
        }
        p = nl + 2;
        if (p >= end + 2) return 0;
    }
}

// Offset of the next "~" at or after from, -1 when there is none.
long long next_mark(int h, long long from, long long size) {
    char buf[4096];
    while (from < size && dbf_seek(h, from, 0)) {
        int n = dbf_read(h, buf, sizeof buf);
        if (n <= 0) break;
        if (const char *t = static_cast<const char *>(memchr(buf, '~', n))) return from + (t - buf);
        from += n;
    }
    return -1;
}

// Live index records per bucket, counted by the bucket check before it
// looks at the files. The index is read through a handle of its own: the
// check runs with the store's handles closed, at start-up before the index
// is opened too; without an index nothing is counted.
std::vector<int> live_records;

void count_live_records() {
    live_records.assign(kMaxBuckets, 0);
    FILE *f = fopen(db_workfile("dbi.idx"), "rbe");
    if (!f) return;
    std::vector<char> buf(kScanChunk);
    long long off = 0;
    for (size_t n; (n = fread(buf.data(), 1, buf.size(), f)) >= static_cast<size_t>(kFrec);) {
        for (size_t i = 0; i + kFrec <= n; i += kFrec) {
            MREC m;
            if (frec_to_mrec(buf.data() + i, static_cast<int>(off + i), &m) && m.len > 0) live_records[m.fid]++;
        }
        off += static_cast<long long>(n - n % kFrec);
        if (n % kFrec) break;  // a cut last record ends the count
    }
    fclose(f);
}

// Filled by the expire folder at start; never cleared, as lib's hook table.
ExpireContext expiry_run;

}  // namespace

// ============================================================================
// Sizing and switches
// ============================================================================

void db_set_expire_context(const ExpireContext &r) { expiry_run = r; }
const ExpireContext &db_expire_context() { return expiry_run; }

int db_malloc_groups() {
    int v = 0;
    const char *s = config_get(C_MAX_GROUPS);
    std::from_chars(s, s + strlen(s), v);
    if (v <= 0) v = 55000;
    if (v < 1000) v = 1000;
    if (v > 200000) v = 200000;
    max_groups = v;
    xmax_groups = max_groups + 5000;
    if (re_grps) FREE2(re_grps, M_DB);
    if (gid_last) FREE2(gid_last, M_DB);
    if (gid_first) FREE2(gid_first, M_DB);
    re_grps = static_cast<short *>(MALLOC2(max_groups * static_cast<int>(sizeof(short)), M_DB));
    gid_last = static_cast<int *>(MALLOC2(xmax_groups * static_cast<int>(sizeof(int)), M_DB));
    gid_first = static_cast<int *>(MALLOC2(xmax_groups * static_cast<int>(sizeof(int)), M_DB));
    memset(re_grps, 0, sizeof(short) * max_groups);
    for (int i = 0; i < xmax_groups; i++) gid_last[i] = gid_first[i] = -1;
    expiry_run.suck_malloc_groups();
    group_malloc_groups();
    expiry_run.expire_malloc_groups();
    return 1;
}

int db_set_check(int flag) {
    remove_check = flag;
    return 1;
}

int db_ischeck() { return remove_check; }

// ============================================================================
// Idle work
// ============================================================================

int db_idle() {
    db_rerun_dosome();
    int g = db_next_grp_free();
    if (g > 0 && g != last_free) {
        imsg("Freeing group dir  cache for group with expired items in it %s\n", group_name(g));
        db_free_cache(g, "idle_expired");
        last_free = g;
    }
    time_t now = lib_time();
    if (config_true(C_INDEX_CHANGES)) {
        // The processes that read the store learn of new articles from its
        // files alone: the writer pushes what it stored out every second,
        // and they take it up every second.
        if (!is_readonly() && db_fdbi_len() != published_len) {
            db_flush_quick();
            published_len = db_fdbi_len();
        }
        db_idle_slave();
    }
    if (now - last60 > 60) {
        last60 = now;
        if (is_readonly()) {
            if (is_debug()) dmsg("pile: readonly idle \n");
            dbn_trim_load();
            return 1;
        }
        db_write_fid();
        if (!(is_expiring() && config_true(C_SPAWN_EXPIRE))) db_piles_trim();
    }
    if (now - last10 > 10) {
        last10 = now;
        if (config_true(C_INDEX_CHANGES)) {
            db_flush_quick();
            db_close_index();
        }
    }
    return 1;
}

void db_publish(const char *reason) {
    if (is_readonly()) return;
    idx_write_flush(reason);
    db_flush_quick();
}

void db_take_up(int g, int num) {
    if (!is_readonly()) return;
    db_idle_slave();
    if (g_cache_find(g) >= 0 && !g_get_mrec_cache(g, num)) db_free_cache(g, "take_up");
}

void db_idle_slow() {
    if (!is_readonly()) return;
    if (db_fdbi() >= 0 && dbi_changed(db_fdbi())) {
        emsg("Slave detected master index changed, reloading\n");
        db_flush2();
        db_clear_cache("idle_slow");
    }
}

// ============================================================================
// Flushing and closing
// ============================================================================

void db_flush_quick() {
    out_flush();
    if (db_fdbn() >= 0) dbf_flush(db_fdbn());
    db_flush_index();
}

int db_flush() {
    if (db_fdbi() >= 0 && !db_flush_index()) filemsg("FATAL Error flushing index file\n");
    db_close_first();
    if (!db_ispile()) {
        if (!db_close_fdbn()) {
            filemsg("FATAL Error closing item file\n");
            lib_setpaused();
        }
    } else {
        out_closeall();
    }
    db_close_read();
    return 1;
}

void db_flush2() {
    idx_write_flush("db_flush2");
    db_flush();
    db_close_index();
}

void db_exit() {
    // A process stopped before the store read its tables (a fatal error in
    // the start-up) leaves the files as they are: writing the tables now
    // would cut every group's chain and clear the mark of an unclean stop.
    if (!db_isup()) return;
    idx_write_flush("db_flush");
    db_flush();
    db_close_index();
    int ok_last = db_write_last();
    int ok_fid = db_write_fid();
    // Index blocks the disk refused are not in dbi.idx, nor are the records
    // taken while the index was held for the expire process: the next start
    // must check it and take them from the buckets.
    bool held = db_stopdbi() || db_isinresort();
    if (held && !is_readonly())
        emsg("db: index writes were held for the expire process, the next start checks the store\n");
    // An expire process stopped part way may have deleted buckets whose
    // articles the group table still counts: the check at "expire_done"
    // never ran, so the next start runs it.
    bool unfinished = !held && suck_spawned_expire() && !is_readonly() && !get_expire_mode();
    if (unfinished) emsg("db: the expire process had not finished, the next start checks the store\n");
    if (!is_readonly() && ok_last && ok_fid && !dbi_kept() && !held && !unfinished) unlink(db_workfile("dbi.chk"));
}

// ============================================================================
// Status texts
// ============================================================================

const char *db_showdbn() {
    showdbn_text.clear();
    time_t now = lib_time();
    for (int f = 0; f < kMaxBuckets; f++) {
        if (!dbn[f].inuse && !dbn_istrim[f]) continue;
        char line[300];
        snprintf(line, sizeof line, "db[%d] used %d free %d, disk %d, age=%d pile %d, %s%s%s%s \r\n", f, dbn[f].used,
                 dbn[f].free, dbn[f].disk, static_cast<int>((now - dbn[f].cdate) / 86400), dbn[f].pile,
                 dbn_isbusy[f] ? "isbusy " : "", dbn_istrim[f] ? "istrim " : "", dbn_wasused[f] ? "wasused " : "",
                 dbn_piledel[f] ? "piledel " : "");
        showdbn_text += line;
    }
    return showdbn_text.c_str();
}

const char *db_status() {
    double used = 0, free = 0;
    for (int f = 0; f < kMaxBuckets; f++) {
        if (!dbn[f].inuse) continue;
        used += dbn[f].used;
        free += dbn[f].free;
    }
    char line[300];
    snprintf(line, sizeof line, "DB used %.2fMB, Slack %.2fMB %.2f%%, %s h=%d\r\n", used / 1000000, free / 1000000,
             free * 100 / (used == 0 ? 1 : used), dbf_status(), dbf_nfree());
    status_text = line;
    return status_text.c_str();
}

// ============================================================================
// The bucket check
// ============================================================================

int db_check_buckets() {
    if (is_readonly()) return 1;
    db_flush2();
    out_reset();
    count_live_records();
    for (int f = 0; f < kMaxBuckets; f++) dbn[f].found = 0;
    bool hash = config_true(C_SPOOL_HASH);
    for (int a = 0; a < db_nspool(); a++) {
        if (!hash) {
            std::vector<std::string> names = list_itm(db_spool_dir(a));
            if (names.empty()) imsg("spool_dir = (%s) \n", db_spool_dir(a));
            for (const std::string &n : names) check_bucket(a, n.c_str(), 0);
            continue;
        }
        for (int h = 0; h < 100; h++) {
            char dir[kPath];
            snprintf(dir, sizeof dir, "%s", db_spool_dirh(a, h));
            for (const std::string &n : list_itm(dir)) check_bucket(a, n.c_str(), h);
        }
    }
    int cur = db_fdbn_fid();
    for (int f = 0; f < kMaxBuckets; f++) {
        if (!dbn[f].inuse || dbn[f].found) continue;
        // The current write bucket has no file until its first article.
        if (f == cur && dbn[f].used == 0) continue;
        if (!noerror) emsg("Item bucket disappeared? {%s} \n", fid_name(f));
        if (dbn[f].used > 0 && !is_readonly()) {
            if (config_true(C_EXPIRE_LOST_BUCKETS)) {
                dbn_trim(f);
                imsg("Recording bucket as expired and not reusing till expire bkt=%d\n", f);
            } else {
                imsg("Missing bucket, bkt=%d\n", f);
            }
        }
        dbn[f].inuse = 0;
        dbn[f].used = 0;
    }
    // With every bucket file known: the copies a squeeze left on disk twice.
    db_moves_settle();
    imsg("db_write_fid\n");
    db_write_fid();
    imsg("db_correct_used() \n");
    db_correct_used();
    return 1;
}

int db_check_buckets_noerror() {
    noerror = 1;
    db_check_buckets();
    noerror = 0;
    return 1;
}

void check_bucket(int area, const char *name, int h) {
    imsg("Bucket check {%s} \n", name);
    const char *u = strchr(name, '_');
    if (!u || u[1] < '0' || u[1] > '9') return;
    int fid = -1, pile = 0;
    auto r = std::from_chars(u + 1, u + 1 + strlen(u + 1), fid);
    if (fid < 0 || fid >= kMaxBuckets) return;
    if (*r.ptr == '_') std::from_chars(r.ptr + 1, r.ptr + 1 + strlen(r.ptr + 1), pile);
    char path[kPath];
    snprintf(path, sizeof path, "%s", file_spoolh(area, name, h));
    struct stat st;
    long long size = -1;
    int ctime_ = 0;
    if (stat(path, &st) == 0) {
        size = st.st_size;
        ctime_ = static_cast<int>(st.st_mtime);
    }
    DBN &d = dbn[fid];
    d.found = 1;
    if (!d.inuse) {
        d.inuse = 1;
        d.disk = area;
        d.used = size < 0 ? 0 : static_cast<int>(size);
        d.cur = 0;
        d.fid = fid;
        d.pile = pile;
        d.cdate = ctime_;
        emsg("Found lost fid %s size %d pile %d\n", path, d.used, pile);
    } else {
        if (d.pile != pile) {
            imsg("Bucket in wrong pile, moving %s from %d to %d\n", path, d.pile, pile);
            d.pile = pile;
        }
        if (d.disk == area) {
            if (size >= 0 && size != d.used) {
                emsg("Correcting usage for %s from %d to %lld\n", path, d.used, size);
                d.used = static_cast<int>(size);
            }
            if (d.cdate == 0) {
                imsg("Correcting creation date [%d] to %d\n", fid, ctime_);
                d.cdate = ctime_;
            }
        } else {
            imsg("Bucket moved disks, correcting index {%s} was=%d is=%d\n", path, d.disk, area);
            d.used = size < 0 ? 0 : static_cast<int>(size);
            d.pile = pile;
            d.disk = area;
        }
    }
    int dead = del_read_total(fid);
    if (dead != d.free) {
        imsg("Correcting free space in file from %d to %d\n", d.free, dead);
        d.free = dead;
    }
    // Nothing live in it; the current write bucket is kept whatever it holds.
    // The deletion list is named by number only, so lines for records of an
    // earlier bucket of that number count here too: a bucket the index still
    // reads from is not empty, whatever its list says.
    int live = static_cast<size_t>(fid) < live_records.size() ? live_records[fid] : 0;
    if (d.used <= d.free && fid != db_fdbn_fid() && live > 0)
        wmsg("db: %s holds %d live records though its deletion list covers it, kept\n", path, live);
    if (d.used <= d.free && fid != db_fdbn_fid() && live == 0) {
        if (d.used > 0)
            emsg("Removing empty lost bucket [%d] free %d of %d\n", fid, d.free, d.used);
        else
            imsg("Removing empty lost bucket [%d] free %d of %d\n", fid, d.free, d.used);
        dblog("Removing empty lost %s\n", path);
        if (unlink(path) == 0 || errno == ENOENT) {
            unlink(del_name(fid));
            d.inuse = d.used = d.free = d.pile = 0;
        } else {
            filemsg("Couldn't remove empty bucket\n");
        }
    }
}

int db_check_bucket_ages() {
    db_check_buckets();
    for (int f = 0; f < kMaxBuckets; f++)
        if (dbn[f].inuse) db_check_bucket_age(f);
    db_write_fid();
    return 1;
}

int db_check_bucket_age(int fid) {
    const char *path = fid_name(fid);
    FILE *f = fopen(path, "re");
    if (!f) {
        filemsg("Failed to open (%s) to check dates\n", path);
        return 0;
    }
    char line[202];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        if (strncmp(line, "Date: ", 6) != 0) continue;
        time_t t = parsedate(line + 6);
        imsg("Check age %d, is %d (%s)\n", dbn[fid].cdate, static_cast<int>(t), line + 6);
        if (t > 0) {
            dbn[fid].cdate = static_cast<int>(t);
            break;
        }
    }
    fclose(f);
    return 1;
}

void db_correct_used() {
    if (get_expire_mode()) return;
    diskuse_set(0);
    for (int f = 0; f < kMaxBuckets; f++)
        if (dbn[f].inuse && dbn[f].used > 0) diskuse_add(dbn[f].used);
    if (!config_true(C_XOVER_MOVED)) {
        // Thousands of bytes, added in pieces that fit an int.
        long long bytes = static_cast<long long>(db_xov_total()) * 1000;
        while (bytes > 0) {
            int part = bytes > 1000000000 ? 1000000000 : static_cast<int>(bytes);
            diskuse_add(part);
            bytes -= part;
        }
    }
    lib_recheck_space();
}

// ============================================================================
// The index check
// ============================================================================

int db_check_index() {
    idx_write_flush("check_index");
    g_free_all("check_index");
    for (int i = 0; i < xmax_groups; i++) gid_first[i] = gid_last[i] = -1;
    int ng = group_n();
    std::vector<int> low(ng, INT_MAX), top(ng, 0), count(ng, 0);
    std::vector<int> prev_off(xmax_groups, -1), prev_jump(xmax_groups, -1);
    int nrec = 0, ncorrupt = 0, nfixed = 0;
    int partial = scan_index([&](long long off, const char *, const MREC &m, int ok) {
        nrec++;
        if (!ok) {
            ncorrupt++;
            return;
        }
        int at = static_cast<int>(off);
        int gid = static_cast<int>(m.gid);
        if (gid > 0) {
            if (prev_off[gid] >= 0 && prev_jump[gid] != at) {
                write_jump(prev_off[gid], at);
                nfixed++;
            }
            prev_off[gid] = at;
            prev_jump[gid] = m.jump;
        }
        int g = gid_to_group(gid);
        if (g >= 0 && g < ng && m.num > top[g]) top[g] = m.num;
        if (!db_visible(m)) return;
        if (g >= 0 && g < ng) {
            if (m.num < low[g]) low[g] = m.num;
            count[g]++;
        }
        gid_last[gid] = at;
        if (gid_first[gid] < 0) gid_first[gid] = at;
    });
    for (int gid = 1; gid < xmax_groups; gid++)
        if (prev_off[gid] >= 0 && prev_jump[gid] != -1) {
            write_jump(prev_off[gid], -1);
            nfixed++;
        }
    if (partial) {
        emsg("Correcting last record in index, was %d \n", partial);
        long long at = dbi_len(db_fdbi()) - partial;
        char zero[kFrec] = {};
        dbi_seek(db_fdbi(), at, 0);
        dbi_write(db_fdbi(), zero, kFrec);
        db_flush_index();
        db_refresh_len();
    }
    if (nfixed) {
        emsg("check_index: repaired %d chain links\n", nfixed);
        db_flush_index();
    }
    dbi_seek(db_fdbi(), 0, 2);
    if (nrec == 0) fimsg("check_index: Read no records from index file eof=%d last rec len=%d\n", 1, partial);
    if (ncorrupt) emsg("Skipped %d corrupt records, a rebuild_index might be needed\n", ncorrupt);
    char up[kPath];
    snprintf(up, sizeof up, "%s", file_log("upgrade.dat"));
    if (db_exists(up))
        emsg("Not fixing group ranges because upgrade is in progress\n");
    else
        set_ranges(low, top, count);
    group_write();
    db_write_first();
    db_write_last();
    return 1;
}

int db_visible(const MREC &m) {
    if (m.len == 0) return 0;
    // A deleted bucket's records wait for the index pass that zeroes them.
    if (m.fid >= 0 && m.fid < kMaxBuckets && (dbn_istrim[m.fid] || dbn_piledel[m.fid])) return 0;
    int g = gid_to_group(static_cast<int>(m.gid));
    return g < 0 || !db_cancel_find(g, m.num);
}

int db_count_off(const char *buckets) {
    int n = 0;
    scan_index([&](long long, const char *, const MREC &m, int ok) {
        if (!ok || m.len == 0 || m.fid < 0 || m.fid >= kMaxBuckets || !buckets[m.fid]) return;
        int g = gid_to_group(static_cast<int>(m.gid));
        if (g < 0 || db_cancel_find(g, m.num)) return;
        group_addrange(g, -1);
        n++;
    });
    if (n) imsg("db: %d articles of deleted buckets counted off their groups\n", n);
    return n;
}

// ============================================================================
// Start-up repair after a kill
// ============================================================================

namespace {

// The buckets the last repair read, for the history's own recovery.
std::vector<int> repaired;

// One copy of a record the repair found behind a bucket's tail mark.
struct Found {
    int fid, pnt, len;
    unsigned gid;
    int num, g;
    int owner;        // index in the list of the stored copy of the same record
    std::string mid;  // the record's Message-ID
};

unsigned long long copy_key(unsigned gid, int num) {
    return (static_cast<unsigned long long>(gid & 0xfffff) << 32) | static_cast<unsigned>(num);
}

// The value of a header of a record's text (after its 28-byte header), "".
std::string head_field(const char *text, int len, const char *name) {
    const char *end = static_cast<const char *>(memmem(text, len, "\r\n\r\n", 4));
    size_t nlen = strlen(name);
    for (const char *p = text; end && p < end;) {
        const char *nl = static_cast<const char *>(memmem(p, end + 2 - p, "\r\n", 2));
        if (!nl) break;
        if (static_cast<size_t>(nl - p) > nlen && strncasecmp(p, name, nlen) == 0) {
            const char *v = p + nlen;
            while (v < nl && (*v == ' ' || *v == '\t')) v++;
            return std::string(v, nl);
        }
        p = nl + 2;
    }
    return "";
}

// Every copy of every whole record of the bucket from offset from on: the
// stored one from the record's own header, the others from an Xref header
// written for this very copy. Gives the offset where the whole records end.
int scan_tail(int fid, int from, std::vector<Found> *out) {
    return db_each_record(
        fid, from,
        [](void *ctx, int fid, const char *t, int reclen, int pnt, int gid, int num) {
            auto *out = static_cast<std::vector<Found> *>(ctx);
            static char names[kXrefMax][101];
            int nums[kXrefMax];
            int owner = static_cast<int>(out->size());
            std::string mid = head_field(t + kRecHead, reclen - kRecFrame, "Message-ID:");
            out->push_back({fid, pnt, reclen, static_cast<unsigned>(gid), num, gid_to_group(gid), owner, mid});
            int n = xref_pairs(t, reclen, names, nums);
            if (n < 2 || nums[0] != num || group_find(names[0]) != gid_to_group(gid)) return;
            for (int i = 1; i < n; i++) {
                int g2 = group_find(names[i]);
                if (g2 < 0) continue;
                out->push_back(
                    {fid, pnt, reclen, static_cast<unsigned>(group_getgroupid(g2)), nums[i], g2, owner, mid});
            }
        },
        out);
}

// The server's own record of removing this copy, or null when it has none:
// the group removed, a deletion-list line (of the copy, or of the stored
// copy, which takes every copy with it), a cancel not yet carried out, an
// expiry's decision, or a history line that no longer lists the copy.
const char *removed_by(const Found &f, const std::vector<Found> &all) {
    if (f.g < 0 || group_isdeleted(f.g)) return "group removed";
    const Found &owner = all[f.owner];
    if (del_this(static_cast<int>(owner.gid), owner.num)) return "deletion list";
    if (del_this(static_cast<int>(f.gid), f.num)) return "deletion list";
    if (db_cancel_find(f.g, f.num)) return "cancelled";
    if (db_killfile_has(static_cast<int>(f.gid), f.num)) return "expired";
    return db_hist_lists(f.mid.c_str(), f.g, f.num) ? nullptr : "history";
}

// Indexes the copies the index lacks unless the server removed them, and
// zeroes the live links of an article its deletion list names; raises each
// group's high mark over every number a record shows was given. The number
// of index records added; *zeroed counts the links zeroed, *raised the high
// marks raised.
int repair_copies(std::vector<Found> &all, int *raised, int *zeroed) {
    std::unordered_set<unsigned long long> want, have;
    std::unordered_map<unsigned long long, MREC> live;  // the live records of those copies
    for (const Found &f : all) want.insert(copy_key(f.gid, f.num));
    if (want.empty()) return 0;
    scan_index([&](long long, const char *, const MREC &m, int ok) {
        unsigned long long k = copy_key(m.gid, m.num);
        if (!ok || !want.count(k)) return;
        have.insert(k);
        if (m.len != 0) live[k] = m;
    });
    int added = 0, left = 0, loaded = -1;
    *zeroed = 0;
    std::unordered_set<int> raised_groups;
    for (const Found &f : all) {
        if (f.g >= 0 && !group_isdeleted(f.g) && f.num > group_getend(f.g)) {
            group_setend(f.g, f.num);
            raised_groups.insert(f.g);
        }
        if (f.fid != loaded) {
            del_read(f.fid);
            loaded = f.fid;
        }
        if (have.count(copy_key(f.gid, f.num))) {
            // A link record that reached the file before its article was
            // taken back: the stored copy's deletion-list line takes it too.
            auto it = live.find(copy_key(f.gid, f.num));
            const Found &owner = all[f.owner];
            if (it != live.end() && it->second.fid == f.fid && it->second.pnt == f.pnt &&
                del_this(static_cast<int>(owner.gid), owner.num)) {
                MREC dead = it->second;
                dead.len = 0;
                if (m_update(&dead)) ++*zeroed;
                live.erase(it);
            }
            continue;
        }
        if (const char *why = removed_by(f, all)) {
            if (is_debug()) dmsg("db: not recovering %s:%d from bucket %d (%s)\n", group_name_gid(f.gid), f.num, f.fid, why);
            // A cancel not yet carried out gets its deletion-list line now,
            // so that the bucket's dead bytes are counted and the cancel is
            // remembered once the cancel list has let it go.
            if (f.owner == &f - all.data() && strcmp(why, "cancelled") == 0) {
                MREC m{-1, static_cast<short>(f.fid), f.gid, f.num, f.len, f.pnt, -1, nullptr};
                db_del_item(f.g, f.num, &m);
            }
            left++;
            continue;
        }
        if (db_add_idx(f.fid, f.g, f.num, f.pnt, f.len)) {
            added++;
            imsg("db: recovered index record %s:%d from %s\n", group_name(f.g), f.num, fid_name(f.fid));
        }
    }
    if (left) emsg("db: left %d removed article copies out of the index\n", left);
    if (*zeroed) emsg("db: zeroed %d index records of copies taken back with their article\n", *zeroed);
    *raised = static_cast<int>(raised_groups.size());
    return added;
}

// Repairs the buckets of the list (bucket, offset) pairs; the records added
// or zeroed.
int repair(const std::vector<std::pair<int, int>> &scope) {
    std::vector<Found> all;
    for (auto [fid, from] : scope) {
        if (fid < 0 || fid >= kMaxBuckets) continue;
        size_t before = all.size();
        int end = scan_tail(fid, from, &all);
        imsg("db: repair read %s from %d to %d, %d article copies\n", fid_name(fid), from, end,
             static_cast<int>(all.size() - before));
        db_tail_scanned(fid, end);
        if (std::find(repaired.begin(), repaired.end(), fid) == repaired.end()) repaired.push_back(fid);
    }
    int raised = 0, zeroed = 0;
    int added = repair_copies(all, &raised, &zeroed);
    if (added) emsg("db: recovered %d index records\n", added);
    if (added || zeroed) db_flush_index();
    if (raised) {
        emsg("db: raised the high marks of %d groups over the numbers the buckets hold\n", raised);
        group_write();
    }
    return added + zeroed;
}
}  // namespace

int db_each_record(int fid, int from,
                   void (*fn)(void *ctx, int fid, const char *rec, int len, int pnt, int gid, int num),
                   void *ctx) {
    char path[kPath];
    snprintf(path, sizeof path, "%s", fid_name(fid));
    int h = item_open_read(path);
    if (h < 0) return from;
    long long size = dbf_len(h);
    int whole_end = from;
    if (from > 0 && !dbf_seek(h, from, 0)) {
        dbf_close(h);
        return from;
    }
    for (;;) {
        int gid = -1, num = 0;
        long long at = dbf_tell(h);
        String rec = db_scanitem(fid, h, &gid, &num);
        if (!rec) {
            // A torn record whose length runs past the end stops the scan
            // there; what follows it is looked at from its next byte on.
            long long next = next_mark(h, at + 1, size);
            if (next < 0) break;
            dbf_seek(h, next, 0);
            continue;
        }
        int reclen = str_len(rec);
        int pnt = static_cast<int>(dbf_tell(h)) - reclen;
        const char *t = str_s(rec);
        if (t[reclen - 1] != '^') {
            // Torn by a kill, so never stored; its length may reach into the
            // records written after it, so the scan goes on from its next byte.
            long long next = next_mark(h, pnt + 1, size);
            if (next < 0) break;
            dbf_seek(h, next, 0);
            continue;
        }
        whole_end = pnt + reclen;
        fn(ctx, fid, t, reclen, pnt, gid, num);
    }
    dbf_close(h);
    return whole_end;
}

int db_repaired_fid(int i) { return i >= 0 && i < static_cast<int>(repaired.size()) ? repaired[i] : -1; }

int db_recover_bucket(int fid) {
    if (fid < 0 || fid >= kMaxBuckets || is_readonly()) return 0;
    return repair({{fid, 0}});
}

int db_recover_tails() {
    if (is_readonly()) return 0;
    std::vector<std::pair<int, int>> scope;
    int n = db_tail_count();
    // A store from before the tail list: the current bucket whole.
    if (n < 0) scope.emplace_back(db_fdbn_fid(), 0);
    for (int i = 0; i < n; i++) {
        int fid = -1, from = db_tail_at(i, &fid);
        scope.emplace_back(fid, from);
    }
    return repair(scope);
}

int db_drop_listed() {
    if (is_readonly()) return 0;
    // Per bucket, the copies its deletion list names; the lists hold only
    // what waits for compaction, so they stay small beside the index.
    std::unordered_map<int, std::unordered_set<unsigned long long>> listed;
    for (int f = 0; f < kMaxBuckets; f++) {
        if (!dbn[f].inuse) continue;
        std::unordered_set<unsigned long long> pairs;
        del_each(
            f,
            [](void *ctx, int gid, int num) {
                static_cast<std::unordered_set<unsigned long long> *>(ctx)->insert(
                    copy_key(static_cast<unsigned>(gid), num));
            },
            &pairs);
        if (!pairs.empty()) listed.emplace(f, std::move(pairs));
    }
    if (listed.empty()) return 0;
    int zeroed = 0;
    scan_index([&](long long, const char *, const MREC &m, int ok) {
        if (!ok || m.len == 0) return;
        auto it = listed.find(m.fid);
        if (it == listed.end() || !it->second.count(copy_key(m.gid, m.num))) return;
        MREC dead = m;
        dead.len = 0;
        if (m_update(&dead)) zeroed++;
    });
    if (zeroed) {
        emsg("db: zeroed %d index records of copies their buckets' deletion lists name\n", zeroed);
        db_flush_index();
    }
    return zeroed;
}

namespace {
// The largest record offset a side table file (dbfirst.idx, dblast.idx)
// names, -1 none.
long long largest_named(const char *name) {
    FILE *f = fopen(db_workfile(name), "re");
    if (!f) return -1;
    long long top = -1;
    char w[4];
    for (int i = 0; i < xmax_groups && fread(w, 1, 4, f) == 4; i++) top = std::max<long long>(top, db_get32(w));
    fclose(f);
    return top;
}
}  // namespace

int db_index_lost() {
    long long len = 0;
    struct stat st;
    if (stat(db_workfile("dbi.idx"), &st) == 0) len = st.st_size;
    if (len < kFrec) {
        int live = 0;
        for (int f = 0; f < kMaxBuckets; f++) live += dbn[f].inuse && dbn[f].used > dbn[f].free;
        if (!live) return 0;
        emsg("db: dbi.idx is missing or empty (%lld bytes) while %d buckets hold articles, "
             "rebuilding it from the buckets\n", len, live);
        return 1;
    }
    long long need = std::max(largest_named("dbfirst.idx"), largest_named("dblast.idx"));
    if (need < 0 || need + kFrec <= len) return 0;
    emsg("db: dbi.idx holds %lld bytes but its tables name a record at %lld, rebuilding it from the "
         "buckets\n", len, need);
    return 1;
}


int db_check_group(const char *gname) {
    int g = group_find(gname);
    if (g < 0) return 1;
    int c = g_group_read(g);
    int gid = group_getgroupid(g);
    int n1 = 0, n2 = 0, first = -1, ndup = 0;
    std::vector<char> seen(10000, 0);
    scan_index([&](long long off, const char *, const MREC &m, int ok) {
        if (!ok || static_cast<int>(m.gid) != gid) return;
        n1++;
        const char *what;
        bool in_dir = c >= 0 && g_get_mrec(g, m.num);
        if (in_dir) {
            what = "OK  ";
            n2++;
        } else if (db_cancel_find(g, m.num)) {
            what = "CanPend ";
        } else if (m.len == 0) {
            what = "CanDone ";
        } else {
            what = "Missing  ";
        }
        if (what[0] == 'M')
            emsg("%s%x %x [%d/%d] %s:%d len %d\n", what, static_cast<int>(off), m.jump, n1, n2, gname, m.num, m.len);
        else
            imsg("%s%x %x [%d/%d] %s:%d len %d\n", what, static_cast<int>(off), m.jump, n1, n2, gname, m.num, m.len);
        if (first < 0) first = m.num;
        int d = m.num - first;
        if (d >= 0 && d < 10000) {
            if (seen[d]) {
                emsg("Duplicate %d\n", m.num);
                ndup++;
            }
            seen[d] = 1;
        }
    });
    emsg("nduplicates %d\n", ndup);
    return 1;
}

void db_scan_gids(unsigned char *used, int size) {
    scan_index([&](long long, const char *, const MREC &m, int ok) {
        if (!ok || m.len == 0) return;
        if (static_cast<int>(m.gid) < size)
            used[m.gid] = 1;
        else
            wmsg("Bad gid in database %d\n", m.gid);
    });
}

void db_trim_range() {
    std::vector<MREC> gone;
    scan_index([&](long long, const char *, const MREC &m, int ok) {
        if (!ok || m.len == 0) return;
        int g = gid_to_group(static_cast<int>(m.gid));
        if (g >= 0 && m.num < group_getend(g) - 15000) gone.push_back(m);
    });
    for (MREC m : gone) {
        imsg("Removing item %s:%d\n", group_name(gid_to_group(static_cast<int>(m.gid))), m.num);
        m.len = 0;
        m_update(&m);
    }
}

void db_reset() {
    dbf_reset();
    db_spool_reset();
    db_add_reset();
    db_idx_reset();
    db_get_reset();
    db_pile_reset();
    db_cancel_reset();
    db_csort_reset();
    db_expire_reset();
    db_purge_reset();
    db_rebuild_reset();
    db_resort_reset();
    db_bsort_reset();
    db_diskuse_reset();
    if (re_grps) FREE2(re_grps, M_DB);
    if (gid_last) FREE2(gid_last, M_DB);
    if (gid_first) FREE2(gid_first, M_DB);
    re_grps = nullptr;
    gid_last = gid_first = nullptr;
    max_groups = xmax_groups = 0;
    remove_check = 0;
    noerror = 1;
    last60 = last10 = 0;
    last_free = -1;
    repaired.clear();
}
