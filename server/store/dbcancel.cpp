// dbcancel.cpp: cancels of the article store. An immediate cancel zeroes the
// article's index record at once; a fast cancel records the pair in
// cancel2.dat and in the cancel table (so that readers lose the article at
// once) and leaves the zeroing to one background pass over dbi.idx. Either way
// the bucket learns of the dead record through its deletion list and free bytes.
// Also the purge of deleted groups' records and a debug listing of one group.
// Before touching this file:
// - The table holds group indexes of this run, not group ids; cancel2.dat
//   holds group ids, so that a restart maps them anew.
// - An entry is freed only by the pass that covered it: entries added while
//   a pass runs keep done 0 and wait for the next one.
// - cancel2.dat is the only record of a fast cancel that survives a kill
//   until the pass has zeroed its index record and the zeroing is in the
//   kernel: a pass covers the file as it stood when the pass began, and
//   only once the index is written out at its end do those lines go (the
//   lines appended meanwhile are kept, in a new file renamed over it).
//   Only the writer's pass removes lines; the expire process's leaves them.
// - The origin text may come from a cancel message's sender: it is written
//   with control bytes and blanks replaced, so that it cannot end the line
//   and smuggle another cancel into cancel2.dat.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/memdebug.h"
#include "lib/path.h"
#include "lib/vopal.h"
#include "server/store/db_int.h"
#include "server/coord/coord.h"
#include "server/store/dbf.h"
#include "server/store/dbjobs.h"
#include "server/group/group.h"
#include "server/proc/proc.h"

namespace {
constexpr int kChains = 5000;        // fixed: chain count of the cancel table
constexpr int kDefaultLimit = 10000; // CANCEL_STORE when 0 or unset
constexpr int kClockEvery = 101;     // records between clock checks of the pass
constexpr int kCancelShare = 3000;   // records of a serving process's slice of the pass (tuning)
constexpr int kLineMax = 590;        // fixed: cancel2.dat lines read
constexpr int kOriginMax = 200;      // characters of the origin kept

struct CAN {
    int grp;      // group index of this run
    int num;
    CAN *next;
    char done;    // the running pass covers it
    char islink;  // the cancelled copy is a cross-post link
};

CAN *can_h[kChains];
int ncan;
FILE *cancel_fp;     // cancel2.dat, kept open for appending
int incancel;
int canupto;         // next dbi.idx record of the running pass
long covered = -1;   // bytes of cancel2.dat the running pass applies, -1 none
int overflow_told;

int chain_of(int g, int num) {
    long long h = (static_cast<long long>(g) + num + 2) % kChains;  // no int overflow
    return static_cast<int>(h < 0 ? -h : h);
}

int limit() {
    const char *s = config_get(C_CANCEL_STORE);
    int v = 0;
    std::from_chars(s, s + strlen(s), v);
    return v > 0 ? v : kDefaultLimit;
}

const char *cancel_path() { return file_work("cancel2.dat"); }

void close_cancel_file() {
    if (cancel_fp) fclose(cancel_fp);
    cancel_fp = nullptr;
}

// The length of cancel2.dat with every line written so far, 0 without it.
long cancel_file_size() {
    if (cancel_fp) fflush(cancel_fp);
    long long n = lib_filesize(cancel_path());
    return n > 0 ? static_cast<long>(n) : 0;
}

// The bytes of the file from offset on; "" when there are none.
std::string read_from(const char *path, long offset) {
    std::string out;
    FILE *f = fopen(path, "re");
    if (!f) return out;
    if (fseek(f, offset, SEEK_SET) == 0) {
        char buf[8192];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    }
    fclose(f);
    return out;
}

// The lines the finished pass applied leave cancel2.dat; those written
// since it began stay. Called only once the zeroings are in the kernel.
void drop_covered() {
    close_cancel_file();
    std::string rest = read_from(cancel_path(), covered);
    if (rest.empty()) {
        unlink(cancel_path());
        return;
    }
    std::string tmp = std::string(cancel_path()) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "we");
    bool ok = f && fwrite(rest.data(), 1, rest.size(), f) == rest.size();
    if (f && fclose(f) != 0) ok = false;
    if (!ok || rename(tmp.c_str(), cancel_path()) != 0) {
        // The whole file stays: its lines are applied again, which is harmless.
        filemsg("db: cannot rewrite %s\n", cancel_path());
        unlink(tmp.c_str());
    }
}

std::string clean_origin(const char *origin) {
    std::string o = origin ? origin : "";
    if (o.size() > static_cast<size_t>(kOriginMax)) o.resize(kOriginMax);
    for (char &c : o)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) c = '_';
    if (o.empty()) o = "-";
    return o;
}

// Calls f(record) for each valid record from record number `from` on; f
// returns false to stop. Gives the number of the record it stopped at.
template <class F>
int walk_index(int from, F f) {
    int n = from;
    for (;; n++) {
        MREC m;
        int r = idx_read_rec(static_cast<long long>(n) * kFrec, &m);
        if (r < 0) break;
        if (r == 0) continue;
        if (!f(n, m)) break;
    }
    return n;
}
}  // namespace

// ---- Immediate cancel ---------------------------------------------------------------------

int db_cancel(int g, int num) {
    stat_start(X_CANCEL);
    int r = xdb_cancel(g, num);
    stat_end(X_CANCEL);
    return r;
}

int xdb_cancel(int g, int num) {
    MREC *found = db_item_read(g, num);
    if (!found) return 0;
    MREC m = *found;
    // The count follows what readers can read; a copy cancelled fast was
    // counted off when it was hidden.
    if (!db_cancel_find(g, num)) group_addrange(g, -1);
    db_del_item(g, num, &m);
    m.len = 0;
    m_update_del(&m);
    if (is_debug()) dmsg("db: Removing item %s:%d\n", group_name(g), num);
    if (m_cache_find(m.gid, num)) db_del_in_cache(g, num);
    // The group's cached directory must not keep serving it either.
    g_free_item(g, num);
    return 1;
}

void db_del_item(int g, int num, const MREC *m) {
    if (!m || m->fid < 0 || m->fid >= kMaxBuckets) {
        emsg("db_del_item, invalid %d:%d %d\n", g, num, m ? m->fid : -1);
        return;
    }
    FILE *f = fopen(del_name(m->fid), "ae");
    if (!f) return;
    fprintf(f, "%d %d %d\n", static_cast<int>(m->gid), num, m->len);
    fclose(f);
    dbn[m->fid].free += m->len;
}

// ---- Fast cancel -------------------------------------------------------------------------

void db_cancel_fast(int g, int num, const char *origin, int islink) {
    if (g < 0 || g >= group_n() || num < 0) return;
    if (!cancel_fp) {
        cancel_fp = fopen(cancel_path(), "ae");
        if (!cancel_fp) {
            filemsg("Can't append to (%s)\n", cancel_path());
            return;
        }
    }
    int gid = group_getgroupid(g);
    fprintf(cancel_fp, "%d %d %d %s\n", gid, num, islink ? 1 : 0, clean_origin(origin).c_str());
    fflush(cancel_fp);
    db_cancel_add(g, num, islink);
    ex_cancel_add(gid, num);
    if (is_debug()) dmsg("db: Cancel %s:%d\n", group_name(g), num);
    g_free_item(g, num);
    group_addrange(g, -1);
}

void db_cancel_add(int g, int num, int islink) {
    if (is_debug()) dmsg("dbk: cancel_fast %s:%d %d\n", group_name(g), num, islink);
    int l = limit();
    if (ncan > 2 * l) {
        if (!overflow_told) emsg("db: Cancel overflow, some cancels ignored\n");
        overflow_told = 1;
        return;
    }
    CAN *c = static_cast<CAN *>(MALLOC2(sizeof(CAN), M_DB));
    *c = CAN{g, num, nullptr, 0, static_cast<char>(islink ? 1 : 0)};
    int h = chain_of(g, num);
    c->next = can_h[h];
    can_h[h] = c;
    ncan++;
    db_cancelled(g, num);
    if (ncan > l) {
        imsg("Cancel start %d>%d\n", ncan, l);
        db_cancel_start();
    }
}

void db_cancel_read() {
    close_cancel_file();
    FILE *f = fopen(cancel_path(), "re");
    if (!f) return;
    imsg("Reading %s\n", cancel_path());
    char line[kLineMax + 1];
    int nlines = 0;
    while (fgets(line, sizeof line, f)) {
        nlines++;
        int v[3], n = 0;
        const char *p = line, *end = line + strlen(line);
        while (n < 3) {
            while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) p++;
            auto r = std::from_chars(p, end, v[n]);
            if (r.ec != std::errc()) break;
            p = r.ptr;
            n++;
        }
        if (n < 3) continue;
        int g = gid_to_group(v[0]);
        if (g >= 0) db_cancel_add(g, v[1], v[2]);
    }
    fclose(f);
    imsg("Read %d lines from cancel.dat\n", nlines);
}

// ---- The background pass --------------------------------------------------------------------

void db_cancel_start() {
    if (incancel || db_isinresort()) return;
    incancel = 1;
    canupto = 0;
}

int db_cancel_backgnd() {
    bool release = config_true(C_CANCEL_RELEASE) && !get_expire_mode();
    if (!incancel) return 0;
    // While the index is held for an expire process, dbi.idx is open
    // read-only: the blocks the pass changed would be kept and written back
    // whole later, over what the expire process put in them, or dropped with
    // the cancels in them. The pass waits, and starts over once the hold
    // ends, as a resort may have moved the records meanwhile. (The sort flag
    // alone does not stop it: the index resort sets it at each of its slices
    // and runs its own cancel pass inside them.)
    if (db_stopdbi()) {
        canupto = 0;
        return 1;
    }
    imsg("db: cancel upto %d\n", canupto);
    if (canupto == 0) {
        idx_write_flush("cancel");
        db_cancel_setdone();
        covered = cancel_file_size();
    }
    if (db_fdbi() < 0 && !db_openi()) {
        incancel = 0;
        return 0;
    }
    long long slice = expire_slice_start();
    int from = canupto;
    imsg("Cancel processing %d buffered cancels, upto %d \n", ncan, canupto);
    bool more = false;
    int since = 0;
    walk_index(canupto, [&](int n, MREC &m) {
        if (++since >= kClockEvery) {
            since = 0;
            if (expire_slice_over(slice, n - from, kCancelShare)) {
                canupto = n;
                more = true;
                return false;
            }
            if (release) {
                db_thin_release();
                if (db_fdbi() < 0) db_openi();
            }
        }
        if (m.len == 0) return true;
        int g = gid_to_group(static_cast<int>(m.gid));
        int islink = 0;
        if (g < 0 || !db_cancel_find(g, m.num, &islink)) return true;
        if (!islink) db_del_item(g, m.num, &m);
        m.len = 0;
        m_update(&m);
        return true;
    });
    if (more) return 1;
    db_cancel_freedone();
    // cancel2.dat is the writer's: the expire process knows only the lines
    // it read at its start, and the writer appends more meanwhile, for
    // records it may still hold back from the index. Its own pass removes them.
    if (db_flush_index() && !get_expire_mode()) drop_covered();
    covered = -1;
    canupto = 0;
    incancel = 0;
    db_clear_cache("cancel_background");
    db_flushed();
    return 0;
}

int db_incancel() { return incancel; }

void db_cancel_setdone() {
    for (CAN *c : can_h)
        for (; c; c = c->next) c->done = 1;
}

void db_cancel_freedone() {
    for (CAN *&head : can_h) {
        CAN *kept = nullptr;
        for (CAN *c = head; c;) {
            CAN *next = c->next;
            if (c->done) {
                FREE2(c, M_DB);
                ncan--;
            } else {
                c->next = kept;
                kept = c;
            }
            c = next;
        }
        head = kept;
    }
}

int db_cancel_find(int g, int num, int *islink) {
    if (ncan == 0) return 0;
    for (CAN *c = can_h[chain_of(g, num)]; c; c = c->next) {
        if (c->grp == g && c->num == num) {
            if (islink) *islink = c->islink;
            return 1;
        }
    }
    return 0;
}

int db_iscancel(int gid, int num) {
    if (ncan == 0) return 0;
    int g = gid_to_group(gid);
    return g >= 0 && db_cancel_find(g, num);
}

// ---- Deleted groups and the debug listing ---------------------------------------------------

int db_purge_items() {
    if (db_fdbi() < 0 && !db_openi()) return 0;
    imsgf("Purge_items processing starts\n");
    walk_index(0, [](int n, MREC &m) {
        if (n % 10000 == 0) imsgf("Upto %d \n", n);
        if (m.len == 0) return true;
        int g = gid_to_group(static_cast<int>(m.gid));
        if (g < 0 || !group_isdeleted(g)) return true;
        db_del_item(g, m.num, &m);
        m.len = 0;
        m_update(&m);
        return true;
    });
    return 0;
}

void debug_index_show(const char *gname) {
    if (db_fdbi() < 0 && !db_openi()) return;
    int g = group_find(gname);
    imsgf("debug_index_show for %s %d\n", gname, g);
    if (g < 0) return;
    for (int n = 0;; n++) {
        MREC m;
        int r = idx_read_rec(static_cast<long long>(n) * kFrec, &m);
        if (r < 0) break;
        if (gid_to_group(static_cast<int>(m.gid)) != g) continue;
        imsg("[%d] %s:%d ok=%d len=%d pnt=%d jump=%d\n", n * kFrec, gname, m.num, r, m.len, m.pnt, m.jump);
    }
}

void db_cancel_reset() {
    for (CAN *&head : can_h) {
        for (CAN *c = head, *next; c; c = next) {
            next = c->next;
            FREE2(c, M_DB);
        }
        head = nullptr;
    }
    ncan = 0;
    if (cancel_fp) fclose(cancel_fp);
    cancel_fp = nullptr;
    incancel = canupto = overflow_told = 0;
    covered = -1;
}
