// dbidx.cpp: the article index dbi.idx, its group chains, the first- and
// last-record tables dbfirst.idx / dblast.idx, writes held back in idx.bf
// while the index is sorted, batched index writes, and the store's logs
// index.log, index2.log and db.log.
//
// Before touching this file:
// - dbi.idx is a headerless sequence of 20-byte little-endian records:
//     0  2  bucket (16 bits, read back signed)
//     2  2  group id bits 0-15
//     4  4  article number
//     8  4  offset of the record's "~" in the bucket
//    12  4  bits 0-27 record length (all set reads -1), bits 28-31 group id
//           bits 16-19 (all set read 0)
//    16  4  jump: offset of the group's next record, -1 at the end
//   A record of length 0 is deleted and stays in its chain. Record n is at
//   offset 20*n. Records are appended or rewritten in place, never removed.
// - dbfirst.idx and dblast.idx hold one little-endian 32-bit offset per group
//   id (-1 none). dbfirst.idx stays open and is written in place when a group
//   gets its first record; dblast.idx is written at a clean stop and by the
//   checks, each time to a new file renamed over the old.
// - fdbi_len is the only index length the appending code trusts.
// - Batched writes of one group are written in ascending number order, so
//   that the group's chain ascends and look-up by position can find them.
// - dbtail.dat names the buckets whose newest records the index on disk may
//   lack, each with the offset from which on it may lack them (text lines
//   "%d %d\n": bucket, offset; written whole to a new file, then renamed).
//   A bucket joins it before its first index record of a run is written
//   (the article is answered only after that), and the offsets move on only
//   after every index record written so far has reached the kernel with
//   nothing held back (batched, held in idx.bf, paused). Everything before
//   an offset is therefore in the index on disk, live or dead, or was
//   removed from it on purpose; start-up repair looks only behind them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/memdebug.h"
#include "lib/path.h"
#include "server/store/db_int.h"
#include "server/store/dbf.h"
#include "server/store/dbjobs.h"
#include "server/group/group.h"
#include "server/proc/proc.h"

int *gid_first = nullptr;
int *gid_last = nullptr;

namespace {

constexpr int kPath = 600;
constexpr int kCorruptReports = 100;    // invalid records reported per run
constexpr int kDbLogMax = 1000000;      // db.log moves to db2.log beyond this
constexpr int kBatchDefault = 20000;    // IDX_WRITE_CACHE without a number

int fdbi = -1;
long long fdbi_len = 0;
int fdbg = -1;
// The writing server's copy of the dbfirst.idx entries it has read or written
// since the file was opened (kFirstUnknown for the others): look-ups by
// position ask for a group's first record at every article read. Only this
// file's code writes the table, and every write goes through the copy; a
// read-only server reads the file each time, as the writer changes it.
constexpr int kFirstUnknown = -2;
std::vector<int> first_memo;
int stopdbi = 0;
int inresort = 0;
int ispart = 0;
int (*part_sink)(int fid, int g, int num, int pnt, int len);  // db_set_part_sink
int issplit = 0;  // the next write is one for a split group
int idx_write_cache = 0;
bool files_held = false;  // a reading process holds fdbi and fdbg through a pause
int idx_write_size = kBatchDefault;
int last_ipnt = -1;
int ncorrupt = 0;

struct Widx {
    int fid, grp, num, pnt, len;
    Widx *next;
};
std::vector<Widx *> group_widx;
int nwidx = 0;
int ncontig = 0;

FILE *idxbf = nullptr;
int nidxbf = 0;

FILE *index_fp = nullptr, *index2_fp = nullptr;

// dbtail.dat in memory: from is the offset written to the file, end the end
// of the furthest record indexed since.
struct Tail {
    int fid, from, end;
};
std::vector<Tail> tails;
bool tails_known = false;  // the file was read (or found missing) in this run
bool tails_found = false;  // and it was there
bool tails_held = false;   // start-up: no mark moves before repair has read the tails

bool tails_kept_here() { return !is_readonly() && !get_expire_mode(); }

int write_tails() {
    char path[kPath], tmp[kPath + 8];
    snprintf(path, sizeof path, "%s", db_workfile("dbtail.dat"));
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE *f = fopen(tmp, "we");
    if (!f) {
        filemsg("db: cannot write %s\n", tmp);
        return 0;
    }
    bool ok = true;
    for (const Tail &t : tails) ok = ok && fprintf(f, "%d %d\n", t.fid, t.from) > 0;
    if (fclose(f) != 0) ok = false;
    if (!ok || rename(tmp, path) != 0) {
        filemsg("db: cannot write %s\n", path);
        unlink(tmp);
        return 0;
    }
    return 1;
}

Tail *find_tail(int fid) {
    for (Tail &t : tails)
        if (t.fid == fid) return &t;
    return nullptr;
}

void put16(char *p, int v) {
    p[0] = static_cast<char>(v & 0xff);
    p[1] = static_cast<char>((v >> 8) & 0xff);
}

void encode(int fid, unsigned gid, int num, int pnt, int len, int jump, char *out) {
    put16(out, fid);
    put16(out + 2, static_cast<int>(gid & 0xffff));
    db_put32(out + 4, num);
    db_put32(out + 8, pnt);
    unsigned w = (static_cast<unsigned>(len) & 0x0fffffffu) | (((gid >> 16) & 0xfu) << 28);
    db_put32(out + 12, static_cast<int>(w));
    db_put32(out + 16, jump);
}

void stamp(char *buf, int size) {
    time_t now = lib_time();
    struct tm tm;
    localtime_r(&now, &tm);
    snprintf(buf, size, "%02d %02d:%02d:%02d", tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void log_to(FILE *&fp, const char *name, const char *text) {
    if (!fp) {
        char path[kPath];
        snprintf(path, sizeof path, "%s", file_log(name));
        fp = fopen(path, "ae");
        if (!fp) return;
    }
    char ts[32];
    stamp(ts, sizeof ts);
    fprintf(fp, "%s %s", ts, text);
    fflush(fp);
}

// Writes one table of xmax_groups offsets to name (new file, then rename).
int write_table(const char *name, const int *table) {
    char path[kPath], tmp[kPath + 8];
    snprintf(path, sizeof path, "%s", db_workfile(name));
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE *f = fopen(tmp, "we");
    if (!f) {
        filemsg("Cannot write %s\n", tmp);
        return 0;
    }
    std::vector<char> buf(static_cast<size_t>(xmax_groups) * 4);
    for (int i = 0; i < xmax_groups; i++) db_put32(buf.data() + 4 * i, table[i]);
    bool ok = fwrite(buf.data(), 1, buf.size(), f) == buf.size();
    if (fclose(f) != 0) ok = false;
    if (!ok || rename(tmp, path) != 0) {
        filemsg("Cannot write %s\n", path);
        unlink(tmp);
        return 0;
    }
    return 1;
}

}  // namespace

// ============================================================================
// Adding records
// ============================================================================

int db_add_idx(int fid, int g, int num, int pnt, int len) {
    if (!db_tail_note(fid, pnt, len)) return 0;
    if (idx_write_cache) return idx_write_add(fid, g, num, pnt, len);
    if (config_true(C_INDEX_DEBUG)) {
        char line[300];
        snprintf(line, sizeof line, "%.100s:%d %d %d %d\n", group_name(g), num, fid, pnt, len);
        index_log(line);
    }
    if (ispart) {
        if (part_sink) part_sink(fid, g, num, pnt, len);
        last_ipnt = -1;
        return 1;
    }
    if (is_debug()) dmsg("db: Add_idx %s:%d %d:%d len=%d\n", group_name(g), num, fid, pnt, len);
    if (fdbi < 0 && !db_openi()) {
        filemsg("Cant open index");
        return 0;
    }
    if (fid >= 0 && fid < kMaxBuckets && dbn_start[fid] >= 0) {
        int n = static_cast<int>(fdbi_len / kFrec);
        if (dbn_start[fid] > n) dbn_start[fid] = n;
        if (dbn_end[fid] < n + 2) dbn_end[fid] = n + 2;
    }
    char frec[kFrec];
    memcpy(frec, to_idx(fid, g, num, pnt, len, -1), kFrec);
    long long at = fdbi_len;
    if (!db_write_idx(g, frec)) return 0;
    int slot = g_cache_find(g);
    if (slot >= 0 && last_ipnt >= 0) {
        if (is_debug()) dmsg("db: Add_cache[%d] %s:%d %d:%d\n", slot, group_name(g), num, fid, pnt);
        g_cache_add(slot, frec, static_cast<int>(at));
    }
    return 1;
}

int db_write_idx(int g, const char *frec) {
    int gid = group_getgroupid(g);
    last_ipnt = -1;
    if (gid < 0) {
        emsg("Write to negative gid %d\n", gid);
        return 0;
    }
    // Group id 0 is no group (a bad group index gives it): such a record
    // could never be found again and would only mislead the checks.
    if (gid == 0) {
        emsg("db: no group for index record of group index %d\n", g);
        return 0;
    }
    if (gid >= xmax_groups) {
        emsg("Gid out of bounds in write_idx %d\n", gid);
        return 0;
    }
    if (inresort) return db_write_idx_bf(g, frec);
    if (fdbi < 0 && !db_openi()) return 0;
    int at = static_cast<int>(fdbi_len);
    if (!dbi_seek(fdbi, at, 0) || dbi_write(fdbi, frec, kFrec) != kFrec) {
        filemsg("Cannot append idx data to %s\n", db_workfile("dbi.idx"));
        lib_setpaused();
        db_flush2();
        return 0;
    }
    bool linked = true;
    if (gid_last[gid] != -1) {
        if (gid_last[gid] + kFrec <= fdbi_len) {
            char j[4];
            db_put32(j, at);
            dbi_seek(fdbi, gid_last[gid] + 16, 0);
            dbi_write(fdbi, j, 4);
        } else {
            emsg("Add idx past end gid=%d, at %d past %lld\n", gid, gid_last[gid] + 16, fdbi_len);
            linked = false;
        }
        dbi_seek(fdbi, 0, 2);
    } else {
        if (!dbg_open()) return 0;
        char j[4];
        db_put32(j, at);
        dbf_seek(fdbg, static_cast<long long>(gid) * 4, 0);
        dbf_write(fdbg, j, 4);
        if (static_cast<size_t>(gid) < first_memo.size()) first_memo[gid] = at;
    }
    fdbi_len += kFrec;
    gid_last[gid] = at;
    last_ipnt = at;
    db_marks_add(gid, db_get32(frec + 4), at, linked);
    return 1;
}

int db_write_idx_bf(int g, const char *frec) {
    const char *path = db_workfile("idx.bf");
    if (!idxbf) {
        idxbf = fopen(path, "we");
        if (!idxbf) {
            filemsg("Could not write to (%s) \n", path);
            return 1;
        }
    }
    char gi[4];
    db_put32(gi, g);
    if (fwrite(gi, 1, 4, idxbf) != 4 || fwrite(frec, 1, kFrec, idxbf) != kFrec) {
        emsg("Error writing to (%s) \n", path);
        fclose(idxbf);
        idxbf = nullptr;
        unlink(path);
        return 1;
    }
    nidxbf++;
    return 1;
}

int db_write_idx_now() {
    imsg("Sending buffered data to index, %d records\n", nidxbf);
    if (nidxbf == 0) return 1;
    if (!db_openi()) {
        emsg("Unable to write buffered data to index\n");
        return 0;
    }
    if (idxbf) fclose(idxbf);
    idxbf = nullptr;
    nidxbf = 0;
    const char *path = db_workfile("idx.bf");
    FILE *f = fopen(path, "re");
    if (!f) {
        filemsg("Could not read (%s) \n", path);
        return 1;
    }
    int n = 0;
    char pair[4 + kFrec];
    for (;;) {
        size_t got = fread(pair, 1, sizeof pair, f);
        if (got == 0) break;
        if (got != sizeof pair) {
            emsg("Buffered read failed in resort %d\n", n);
            break;
        }
        db_write_idx(db_get32(pair), pair + 4);
        n++;
    }
    fclose(f);
    nidxbf = 0;
    imsg("Finished sending buffered index data, %d items\n", n);
    return 1;
}

// ============================================================================
// Batched writes
// ============================================================================

int idx_write_add(int fid, int g, int num, int pnt, int len) {
    if (group_widx.empty()) group_widx.assign(xmax_groups, nullptr);
    if (g < 0 || g >= static_cast<int>(group_widx.size())) return 0;
    Widx *w = static_cast<Widx *>(MALLOC2(sizeof(Widx), M_DB));
    *w = Widx{fid, g, num, pnt, len, nullptr};
    Widx **p = &group_widx[g];
    while (*p && (*p)->num > num) p = &(*p)->next;
    w->next = *p;
    *p = w;
    last_ipnt = -1;
    if (++nwidx > idx_write_size) idx_write_flush("Buffer size reached");
    return 1;
}

int idx_write_flush(const char *reason) {
    ncontig = 0;
    if (nwidx == 0) return 1;
    imsg("idx_write_flush %d items %s\n", nwidx, reason);
    for (int g = 0; g < static_cast<int>(group_widx.size()); g++)
        if (group_widx[g]) idx_write_one(g);
    imsg("idx_write_flush %d/%d contiguous finished %s\n", ncontig, nwidx, reason);
    nwidx = 0;
    return 1;
}

void idx_write_one(int g) {
    if (g < 0 || g >= static_cast<int>(group_widx.size())) return;
    // The list runs from the highest number down; written reversed, the
    // group's chain ascends.
    std::vector<Widx *> nodes;
    for (Widx *w = group_widx[g]; w; w = w->next) nodes.push_back(w);
    group_widx[g] = nullptr;
    int save = idx_write_cache;
    idx_write_cache = 0;
    for (size_t i = nodes.size(); i-- > 0;) {
        Widx *w = nodes[i];
        db_add_idx(w->fid, w->grp, w->num, w->pnt, w->len);
        FREE2(w, M_DB);
    }
    idx_write_cache = save;
    if (!nodes.empty()) ncontig += static_cast<int>(nodes.size()) - 1;
}

void idx_write_forget(int fid, int pnt) {
    if (nwidx == 0) return;
    for (Widx *&head : group_widx) {
        for (Widx **p = &head; *p;) {
            if ((*p)->fid == fid && (*p)->pnt == pnt) {
                Widx *gone = *p;
                *p = gone->next;
                FREE2(gone, M_DB);
                nwidx--;
            } else {
                p = &(*p)->next;
            }
        }
    }
}

void idx_write_setup(int on, const char *value) {
    int n = 0;
    auto r = std::from_chars(value, value + strlen(value), n);
    idx_write_size = r.ptr != value && n > 0 ? n : kBatchDefault;
    // Turning batching off writes what is held; nothing batched is dropped.
    if (!on && nwidx) idx_write_flush("IDX_WRITE_CACHE off");
    idx_write_cache = on ? 1 : 0;
}

// ============================================================================
// Updating records in place
// ============================================================================

int m_update(const MREC *m) {
    db_read_forget();
    if (is_readonly()) {
        emsg("slave: cannot update record\n");
        return 1;
    }
    if (!m || (fdbi < 0 && !db_openi())) return 0;
    if (m->ipnt < 0 || m->ipnt + kFrec > fdbi_len) {
        emsg("Update past end of index %d %lld \n", m ? m->ipnt : -1, fdbi_len);
        return 0;
    }
    char frec[kFrec];
    mrec_to_frec(m, frec);
    dbi_seek(fdbi, m->ipnt, 0);
    if (dbi_write(fdbi, frec, kFrec) != kFrec) emsg("m_update, rebuild_index needed\n");
    dbi_seek(fdbi, 0, 2);
    return 1;
}

int m_update_del(const MREC *m) {
    db_read_forget();
    if (is_readonly()) {
        emsg("slave: cannot update record\n");
        return 1;
    }
    if (!m) return 0;
    if (fdbi < 0 && !db_openi()) return 0;
    if (m->ipnt < 0 || m->ipnt + kFrec > fdbi_len) {
        emsg("Update past end of index %d %lld \n", m->ipnt, fdbi_len);
        return 0;
    }
    char frec[kFrec];
    dbi_seek(fdbi, m->ipnt, 0);
    if (dbi_read(fdbi, frec, kFrec) != kFrec) return 0;
    unsigned w = db_get32u(frec + 12) & 0xf0000000u;  // keep the group id bits, length 0
    db_put32(frec + 12, static_cast<int>(w));
    dbi_seek(fdbi, m->ipnt, 0);
    if (dbi_write(fdbi, frec, kFrec) != kFrec) emsg("m_update, rebuild_index needed\n");
    dbi_seek(fdbi, 0, 2);
    return 1;
}

// ============================================================================
// Encoding and decoding
// ============================================================================

const char *to_idx(int fid, int g, int num, int pnt, int len, int jump) {
    static char buf[kFrec];
    encode(fid, static_cast<unsigned>(group_getgroupid(g)), num, pnt, len, jump, buf);
    return buf;
}

int frec_to_mrec(const char *frec, int ipnt, MREC *m) {
    int fid = static_cast<short>(static_cast<unsigned char>(frec[0]) | (static_cast<unsigned char>(frec[1]) << 8));
    unsigned lo = static_cast<unsigned char>(frec[2]) | (static_cast<unsigned>(static_cast<unsigned char>(frec[3])) << 8);
    unsigned w = db_get32u(frec + 12);
    int len = static_cast<int>(w & 0x0fffffffu);
    if (len == 0x0fffffff) len = -1;
    unsigned top = w >> 28;
    if (top == 0xf) top = 0;
    *m = MREC{ipnt, static_cast<short>(fid), lo | (top << 16), db_get32(frec + 4), len, db_get32(frec + 8),
              db_get32(frec + 16), nullptr};
    int r = 0;
    if (fid < 0) r = 1;
    else if (fid >= kMaxBuckets) r = 2;
    else if (static_cast<int>(m->gid) >= xmax_groups) r = 4;
    else if (m->num < 0) r = 5;
    else if (m->pnt < 0) r = 6;
    else if (m->len < 0) r = 7;
    else if (m->len > kMaxRecLen) r = 8;
    if (r == 0) return 1;
    if (ncorrupt++ < kCorruptReports)
        emsg("Corrupt [%x] fid=%x gid=%x num=%x pnt=%x len=%x r=%d\n", ipnt, fid, m->gid, m->num, m->pnt, m->len, r);
    return 0;
}

// The writer hands out group ids upwards: one past the highest this expire
// process loaded is a group made since it read the table, not a removed one.
bool db_gid_newer(unsigned gid) {
    return get_expire_mode() && static_cast<int>(gid) > group_lastgid() && static_cast<int>(gid) < xmax_groups;
}

void mrec_to_frec(const MREC *m, char *frec) {
    if (gid_to_group(static_cast<int>(m->gid)) >= 0 || db_gid_newer(m->gid))
        encode(m->fid, m->gid, m->num, m->pnt, m->len, m->jump, frec);
    else
        encode(m->fid, static_cast<unsigned>(group_getgroupid(0)), m->num, m->pnt, 0, m->jump, frec);
}

// ============================================================================
// Opening the index
// ============================================================================

int idx_open(const char *path) {
    bool ro = is_readonly() || stopdbi;
    if (!db_exists(path)) {
        if (is_readonly()) {
            emsg("slave: Can't find index\n");
            return -1;
        }
        if (!stopdbi) return dbi_open(path, "w+", 0, 0);
    }
    return dbi_open(path, ro ? "r" : "r+", 0, 0);
}

int dbg_open() {
    if (fdbg >= 0) return 1;
    first_memo.clear();
    char path[kPath];
    snprintf(path, sizeof path, "%s", db_workfile("dbfirst.idx"));
    if (!db_exists(path)) {
        if (is_readonly()) return 0;
        fdbg = dbf_open(path, "w+");
        if (fdbg < 0) {
            emsg("FATAL: Could not create groups file\n");
            return 0;
        }
        std::vector<char> buf(static_cast<size_t>(xmax_groups) * 4, static_cast<char>(0xff));
        dbf_write(fdbg, buf.data(), static_cast<int>(buf.size()));
        dbf_flush(fdbg);
        return 1;
    }
    fdbg = dbf_open(path, is_readonly() ? "r" : "r+");
    if (fdbg < 0) {
        filemsg("Cannot open %s\n", path);
        return 0;
    }
    // A table written for fewer group ids (MAX_GROUPS raised since) is
    // extended with -1: a gap written as zeros would name offset 0 as the
    // first record of every group id in it.
    long long have = dbf_len(fdbg);
    long long want = static_cast<long long>(xmax_groups) * 4;
    if (!is_readonly() && have < want) {
        std::vector<char> pad(static_cast<size_t>(want - have), static_cast<char>(0xff));
        dbf_seek(fdbg, have - have % 4, 0);
        dbf_write(fdbg, pad.data(), static_cast<int>(pad.size()));
        dbf_flush(fdbg);
    }
    return 1;
}

int db_openi() {
    if (!dbg_open()) return 0;
    if (fdbi >= 0) return 1;
    char path[kPath];
    snprintf(path, sizeof path, "%s", db_workfile("dbi.idx"));
    fdbi = idx_open(path);
    if (fdbi < 0) {
        filemsg("Can't open append to {%s} \n", path);
        return 0;
    }
    fdbi_len = dbi_len(fdbi);
    long long min = 0;
    const char *v = config_get(C_INDEX_MIN);
    std::from_chars(v, v + strlen(v), min);
    if (min >= 1 && min > fdbi_len) {
        emsg("Index is below min size, copy vopal*.log and expire*.log then remove index_min setting and "
             "restart vopal\n");
        vopal_exit("Index is below min size, copy vopal*.log and expire*.log then remove index_min setting "
                   "and restart vopal",
                   __FILE__, __LINE__);
    }
    dbi_seek(fdbi, 0, 2);
    if (fdbi_len % kFrec == 0) return 1;
    if (is_readonly()) {
        fdbi_len -= fdbi_len % kFrec;
        return 1;
    }
    emsg("FATAL: dbi.idx is corrupt, performing consistency check, rebuild_index may be needed\n");
    db_check_index();
    fdbi_len = dbi_len(fdbi);
    dbi_seek(fdbi, 0, 2);
    return 1;
}

void db_init_idx() {
    if (!gid_last) db_malloc_groups();
    db_dir_init();
    imsg("db_init_idx: clearing gid_first[]\n");
    for (int i = 0; i < xmax_groups; i++) gid_first[i] = gid_last[i] = -1;
    imsg("db_read_last()\n");
    db_read_last();
    imsg("db_openi()\n");
    db_openi();
    if (tails_kept_here()) db_tail_load();
}

int db_read_last() {
    const char *path = db_workfile("dblast.idx");
    FILE *f = fopen(path, "re");
    if (!f) {
        fimsg("Can't read {%s} \n", path);
        return 0;
    }
    char w[4];
    for (int i = 0; i < xmax_groups && fread(w, 1, 4, f) == 4; i++) gid_last[i] = db_get32(w);
    fclose(f);
    return 1;
}

int db_write_last() { return write_table("dblast.idx", gid_last); }

int db_write_first() {
    db_close_first();
    return write_table("dbfirst.idx", gid_first);
}

// ============================================================================
// Logs and diagnostics
// ============================================================================

void index_log(const char *text) { log_to(index_fp, "index.log", text); }

void index2_log(const char *text) { log_to(index2_fp, "index2.log", text); }

void dblog(const char *fmt, ...) {
    char msg[600];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    char path[kPath];
    snprintf(path, sizeof path, "%s", file_log("db.log"));
    FILE *f = fopen(path, "ae");
    if (!f) return;
    char ts[32];
    stamp(ts, sizeof ts);
    fprintf(f, "%s id=%s s=%d e=%d %s", ts, config_get(C_READONLY_ID), slave_n(), get_expire_mode() ? 1 : 0, msg);
    long size = ftell(f);
    fclose(f);
    if (size > kDbLogMax) {
        char old[kPath];
        snprintf(old, sizeof old, "%s", file_log("db2.log"));
        unlink(old);
        rename(path, old);
    }
}

void show_mrec(int g, int num) {
    MREC *m = g_get_mrec(g, num);
    if (m) emsg("Corrupt item? [%d] fid=%d gid=%d num=%d pnt=%d len=%d\n", m->ipnt, m->fid, m->gid, m->num, m->pnt, m->len);
}

void show_mrec_s(char *line, int g, int num) {
    MREC *m = g_get_mrec(g, num);
    if (!m) {
        snprintf(line, 600, "No index entry found for that item\n");
        return;
    }
    snprintf(line, 600, "Index Entry [%d] gid=%d num=%d, at=%d len=%d %s\n", m->ipnt, m->gid, m->num, m->pnt, m->len,
             fid_name(m->fid));
}

void db_test_idx(int, int gid, int len) {
    imsg("Testing gid %d len %d", gid, len);
    char frec[kFrec];
    encode(0, static_cast<unsigned>(gid), 0, 0, len, -1, frec);
    MREC m;
    frec_to_mrec(frec, 0, &m);
    imsg("Result %d==%d %d==%d\n", gid, m.gid, len, m.len);
}

void db_setpart(int flag) { ispart = flag; }
void db_set_part_sink(int (*part_callback)(int fid, int g, int num, int pnt, int len)) {
    part_sink = part_callback;
}

void db_setsplit(int flag) { issplit = flag; }

void db_set_stopdbi(int flag) { stopdbi = flag; }

int db_stopdbi() { return stopdbi; }

// ============================================================================
// Index state for the other store modules
// ============================================================================

int db_fdbi() { return fdbi; }

long long db_fdbi_len() { return fdbi_len; }

void db_close_index() {
    if (fdbi < 0) return;
    // A held index stays open, but what was read of it goes as with a
    // close: the writer changes records in place in it.
    if (files_held) {
        dbi_reread(fdbi);
        return;
    }
    dbi_close(fdbi);
    fdbi = -1;
    db_tail_mark();
}

void db_close_first() {
    if (files_held) return;
    first_memo.clear();
    if (fdbg < 0) return;
    if (!dbf_close(fdbg)) filemsg("FATAL Error closing gid_last index file\n");
    fdbg = -1;
}

void db_hold_files(int flag) {
    if (flag) {
        db_openi();
        files_held = true;
        return;
    }
    files_held = false;
    db_close_index();
    db_close_first();
}

int db_files_held() { return files_held ? 1 : 0; }

int db_flush_index() {
    int ok = 1;
    if (fdbi >= 0)
        while (dbi_flush(fdbi) == 0) {
        }
    if (fdbg >= 0) ok = dbf_flush(fdbg);
    db_tail_mark();
    return ok;
}

// ============================================================================
// The buckets whose tails the index may lack (dbtail.dat)
// ============================================================================

int db_tail_load() {
    tails.clear();
    tails_known = true;
    tails_held = true;
    FILE *f = fopen(db_workfile("dbtail.dat"), "re");
    tails_found = f != nullptr;
    if (!f) return 0;
    char line[100];
    while (fgets(line, sizeof line, f)) {
        int v[2], n = 0;
        const char *p = line, *end = line + strlen(line);
        while (n < 2) {
            while (p < end && *p == ' ') p++;
            auto r = std::from_chars(p, end, v[n]);
            if (r.ec != std::errc()) break;
            p = r.ptr;
            n++;
        }
        if (n == 2 && v[0] >= 0 && v[0] < kMaxBuckets && v[1] >= 0 && !find_tail(v[0]))
            tails.push_back({v[0], v[1], v[1]});
    }
    fclose(f);
    return 1;
}

int db_tail_count() { return tails_found ? static_cast<int>(tails.size()) : -1; }

int db_tail_at(int i, int *fid) {
    if (i < 0 || i >= static_cast<int>(tails.size())) return -1;
    *fid = tails[i].fid;
    return tails[i].from;
}

void db_tail_scanned(int fid, int end) {
    if (Tail *t = find_tail(fid))
        if (end > t->end) t->end = end;
}

int db_tail_note(int fid, int pnt, int len) {
    if (!tails_kept_here() || fid < 0 || fid >= kMaxBuckets || pnt < 0) return 1;
    if (!tails_known) {
        db_tail_load();
        tails_held = false;  // no start-up repair is coming in this process
    }
    if (Tail *t = find_tail(fid)) {
        if (pnt + len > t->end) t->end = pnt + len;
        // A bucket written again below its mark (a purge bucket refilled):
        // the mark moves down before the record is indexed.
        if (pnt >= t->from) return 1;
        t->from = pnt;
        return write_tails();
    }
    tails.push_back({fid, pnt, pnt + len});
    if (write_tails()) return 1;
    tails.pop_back();
    return 0;
}

void db_tail_release() { tails_held = false; }

int db_tail_mark() {
    if (!tails_kept_here() || !tails_known || tails_held) return 0;
    if (nwidx || inresort || stopdbi || nidxbf || ispart) return 0;
    bool changed = false;
    std::vector<Tail> kept;
    for (const Tail &t : tails) {
        bool written = dbn_isbusy[t.fid] || t.fid == db_fdbn_fid();
        if (!written) {
            changed = true;
            continue;
        }
        if (t.end != t.from) changed = true;
        kept.push_back({t.fid, t.end, t.end});
    }
    if (!changed) return 1;
    std::vector<Tail> old = tails;
    tails = kept;
    if (write_tails()) return 1;
    tails = old;
    return 0;
}


int db_first_of(int gid) {
    if (gid < 0 || gid >= xmax_groups || !dbg_open()) return -1;
    bool memo = !is_readonly();
    if (memo && static_cast<size_t>(gid) < first_memo.size() && first_memo[gid] != kFirstUnknown)
        return first_memo[gid];
    char w[4];
    // A positional read: a seek on the stream would drop its buffer and
    // refill all of it for these 4 bytes.
    if (dbf_pread(fdbg, w, 4, static_cast<long long>(gid) * 4) != 4) return -1;
    int first = db_get32(w);
    if (memo) {
        if (first_memo.size() != static_cast<size_t>(xmax_groups)) first_memo.assign(xmax_groups, kFirstUnknown);
        first_memo[gid] = first;
    }
    return first;
}

int idx_read_rec(long long off, MREC *m) {
    if (fdbi < 0 && !db_openi()) return -1;
    char frec[kFrec];
    if (off < 0 || !dbi_seek(fdbi, off, 0) || dbi_read(fdbi, frec, kFrec) != kFrec) return -1;
    return frec_to_mrec(frec, static_cast<int>(off), m);
}

int db_isinresort() { return inresort; }

void db_setinresort(int flag) { inresort = flag ? 1 : 0; }

void db_refresh_len() {
    if (fdbi >= 0) fdbi_len = dbi_len(fdbi);
}

int db_last_ipnt() { return last_ipnt; }

void db_idx_reset() {
    fdbi = fdbg = -1;
    files_held = false;
    fdbi_len = 0;
    first_memo.clear();
    stopdbi = inresort = ispart = issplit = 0;
    idx_write_cache = 0;
    idx_write_size = kBatchDefault;
    last_ipnt = -1;
    ncorrupt = 0;
    for (Widx *&head : group_widx) {
        for (Widx *w = head, *next; w; w = next) {
            next = w->next;
            FREE2(w, M_DB);
        }
        head = nullptr;
    }
    group_widx.clear();
    nwidx = ncontig = 0;
    if (idxbf) fclose(idxbf);
    idxbf = nullptr;
    nidxbf = 0;
    if (index_fp) fclose(index_fp);
    if (index2_fp) fclose(index2_fp);
    index_fp = index2_fp = nullptr;
    tails.clear();
    tails_known = tails_found = tails_held = false;
}
