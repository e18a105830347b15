// dbexpire.cpp: the store's side of expiry. The expiry pass hands every
// condemned article copy to db_kill; db_doexpire then zeroes their index
// records (idx_dokill), writes one deletion-list line per dead stored record
// and hands over to compaction. Also the index pass of pile expiry, the
// header expire of one group, cancel.exp, and the deletion lists' reader.
// Before touching this file:
// - The kill list lives from the first db_kill of a pass until P_PURGE
//   completes; entries learn their bucket and length in the index pass.
// - Only the copy that owns the stored text (islink 0) adds free bytes and
//   gets a deletion-list line: link records point at the owner's record.
// - The deletion list of a bucket is only appended to; it is the evidence
//   compaction works from, so a line is written only for a record whose
//   index entry has already been zeroed.
// - db_doexpire and idx_dokill keep their positions in module state; one
//   expiry pass runs at a time in a process.
// - Every entry of the kill list is also written to expkill.dat in the work
//   area ("%d %d %d\n": group id, number, islink) and pushed to the kernel
//   before the new history replaces the old (db_kill_sync), since the new
//   history no longer names what it condemned. The file goes only once the
//   zeroed records are in the kernel; a pass killed before that leaves it,
//   the next pass starts with its entries, and start-up repair never
//   brings back a copy it names.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/memdebug.h"
#include "lib/path.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/store/db_int.h"
#include "server/coord/coord.h"
#include "server/store/dbf.h"
#include "server/store/dbjobs.h"
#include "server/group/group.h"
#include "server/proc/proc.h"

namespace {
constexpr int kKillChains = 10000;    // fixed: chains of the kill list
constexpr int kDelChains = 1000;      // fixed: chains of the deletion table
constexpr int kLoopMax = 1000000;     // a chain longer than this is corruption
constexpr int kDelLine = 590;         // fixed: deletion-list lines read
constexpr int kPattern = 599;         // fixed: set_egroups keeps this much
constexpr int kDelShare = 5000;       // deletion-list lines of a serving process's slice (tuning)

struct KILL {
    int gid;
    int num;
    int sz;       // bucket record length, 0 until the index pass finds it
    char islink;
    short fid;    // bucket, -1 until the index pass finds it
    int next;     // next entry of the chain, -1 at the end
};

std::vector<KILL> kills;
int kill_hash[kKillChains];
bool kill_ready;     // the list was sized for this pass
long long kill_held; // bytes of the list's room, charged to the memory report
int pstate = P_INDEX;
bool index_first = true;
size_t fid_cursor;
int dokill_cursor;

// The deletion table.
int max_del;
std::vector<int> del_gid, del_num, del_sz, del_next;
int ndel;
int del_hashp[kDelChains];

void resize_del(int n) {
    for (std::vector<int> *v : {&del_gid, &del_num, &del_sz, &del_next}) v->resize(n);
}

// A table grown for a long list goes back to its first size once the pass
// is over.
void del_release() {
    if (del_gid.size() <= static_cast<size_t>(max_del)) return;
    resize_del(max_del);
    for (std::vector<int> *v : {&del_gid, &del_num, &del_sz, &del_next}) v->shrink_to_fit();
}

// cancel.exp
FILE *exp_fp;

std::vector<unsigned char> e_groups;

// Up to three numbers of a deletion-list line; how many.
int parse_numbers(const char *line, int *v, int max) {
    const char *p = line, *end = line + strlen(line);
    int n = 0;
    while (n < max) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) p++;
        auto r = std::from_chars(p, end, v[n]);
        if (r.ec != std::errc()) break;
        p = r.ptr;
        n++;
    }
    return n;
}

// expkill.dat
FILE *kill_fp;
std::unordered_set<unsigned long long> killfile;  // what start-up repair reads
bool killfile_loaded;

const char *killfile_path() { return file_work("expkill.dat"); }

unsigned long long kill_key(int gid, int num) {
    return (static_cast<unsigned long long>(static_cast<unsigned>(gid)) << 32) | static_cast<unsigned>(num);
}

// Calls f(gid, num, islink) for every line of expkill.dat; false without it.
template <class F>
bool read_killfile(F f) {
    FILE *in = fopen(killfile_path(), "re");
    if (!in) return false;
    char line[100];
    while (fgets(line, sizeof line, in)) {
        int v[3];
        if (parse_numbers(line, v, 3) == 3) f(v[0], v[1], v[2]);
    }
    fclose(in);
    return true;
}

void close_killfile() {
    if (kill_fp) fclose(kill_fp);
    kill_fp = nullptr;
}

void clear_kill_hash() {
    for (int &h : kill_hash) h = -1;
}

// Writes the record back in place; false on a short write.
bool rewrite(const MREC &m, const char *fail_text) {
    char frec[kFrec];
    mrec_to_frec(&m, frec);
    int h = db_fdbi();
    if (!dbi_seek(h, m.ipnt, 0) || dbi_write(h, frec, kFrec) != kFrec) {
        filemsg("%s", fail_text);
        return false;
    }
    return true;
}

void stamp_all(int *marks, int v) {
    for (int f = 0; f < kMaxBuckets; f++) marks[f] = v;
}
}  // namespace

// ============================================================================
// The kill list
// ============================================================================

int db_killhash(int gid, int num) {
    long long h = (static_cast<long long>(gid) + num) % kKillChains;  // no int overflow
    return static_cast<int>(h < 0 ? -h : h);
}

namespace {
bool add_kill(int gid, int num, int islink) {
    if (static_cast<int>(kills.size()) >= db_kill_max()) {
        emsg("fatal: item kill exceeded, bug in code \n");
        return false;
    }
    int h = db_killhash(gid, num);
    kills.push_back(KILL{gid, num, 0, static_cast<char>(islink ? 1 : 0), -1, kill_hash[h]});
    kill_hash[h] = static_cast<int>(kills.size()) - 1;
    return true;
}

// The list's room goes back once its pass is over: kept for the next
// expiry, often a day later, it would hold up to EXPIRE_CHUNK entries of
// 20 bytes for nothing.
void release_kills() {
    std::vector<KILL>().swap(kills);
    mem_log(M_DBMEM, static_cast<int>(-kill_held));
    kill_held = 0;
}

// The first entry of a pass sets the list up, taking first what a pass
// that was killed before its deletions were done had decided.
void start_kills() {
    if (kill_ready) return;
    int max = db_kill_max();
    imsg("kill_max is set to %d history records \n", max);
    kills.clear();
    kills.reserve(static_cast<size_t>(max));
    long long room = static_cast<long long>(kills.capacity() * sizeof(KILL));
    mem_log(M_DBMEM, static_cast<int>(room - kill_held));
    kill_held = room;
    clear_kill_hash();
    imsg("mem: dbmmem malloced KILL\n");
    kill_ready = true;
    int resumed = 0;
    read_killfile([&](int gid, int num, int islink) { resumed += add_kill(gid, num, islink); });
    if (resumed) wmsg("expire: taking up %d condemned copies of an expiry that did not finish\n", resumed);
    close_killfile();
    kill_fp = fopen(killfile_path(), "ae");
    if (!kill_fp) filemsg("expire: cannot append to %s\n", killfile_path());
}
}  // namespace

int db_kill(int g, int num, int islink) {
    start_kills();
    int gid = group_getgroupid(g);
    if (!add_kill(gid, num, islink)) return 0;
    if (kill_fp) fprintf(kill_fp, "%d %d %d\n", gid, num, islink ? 1 : 0);
    return 1;
}

void db_kill_resume() {
    if (!kill_ready && access(killfile_path(), F_OK) == 0) start_kills();
}

int db_kill_sync() {
    if (!kill_fp) return 1;
    if (fflush(kill_fp) == 0) return 1;
    filemsg("expire: cannot write %s\n", killfile_path());
    return 0;
}

int db_killfile_has(int gid, int num) {
    if (!killfile_loaded) {
        killfile_loaded = true;
        read_killfile([](int g, int n, int) { killfile.insert(kill_key(g, n)); });
    }
    return !killfile.empty() && killfile.count(kill_key(gid, num)) ? 1 : 0;
}

int db_iskilled(int gid, int num, int fid, int len, int *islink) {
    if (kills.empty()) return 0;
    int n = 0;
    for (int i = kill_hash[db_killhash(gid, num)]; i >= 0; i = kills[i].next) {
        if (++n > kLoopMax) {
            emsg("loop detected %d %d \n", gid, num);
            vopal_exit("db_iskilled", __FILE__, __LINE__);
        }
        KILL &k = kills[i];
        if (k.gid != gid || k.num != num) continue;
        k.fid = static_cast<short>(fid);
        k.sz = len;
        *islink = k.islink;
        return 1;
    }
    return 0;
}

void db_kill_free() {
    release_kills();
    kill_ready = false;
    clear_kill_hash();
    imsg("mem: dbmmem freed KILL\n");
}

int db_nkill() { return static_cast<int>(kills.size()); }

int db_expire_state() { return pstate; }

// ============================================================================
// The state machine
// ============================================================================

namespace {
void step_index() {
    if (index_first) {
        imsg("expire: dokill\n");
        scan_free_all();
        stamp_all(dbn_expired, 0);
        index_first = false;
    }
    db_expire_context().ex_start("IDX Kill");
    int done = idx_dokill();
    db_expire_context().ex_end("IDX Kill");
    if (done == 1) {
        pstate = P_FID_SORT;
        index_first = true;
    }
    fid_cursor = 0;
}

void step_sort() {
    imsg("expire: sort fid \n");
    db_hist_check("sort");
    pstate = P_FID;
    db_expire_context().ex_start("Sort");
    std::stable_sort(kills.begin(), kills.end(), [](const KILL &a, const KILL &b) { return a.fid < b.fid; });
    // Sorting moved the entries: the chains are rebuilt over their new places.
    clear_kill_hash();
    for (size_t i = 0; i < kills.size(); i++) {
        int h = db_killhash(kills[i].gid, kills[i].num);
        kills[i].next = kill_hash[h];
        kill_hash[h] = static_cast<int>(i);
    }
    db_expire_context().ex_end("Sort");
}

// Writes the deletion-list lines; false when a list cannot be appended to.
bool step_fid(long long slice) {
    imsg("expire: write .del files \n");
    db_expire_context().ex_start("Write Del");
    FILE *f = nullptr;
    int open_fid = -1;
    bool ok = true;
    for (int lines = 0; fid_cursor < kills.size() && !expire_slice_over(slice, lines, kDelShare); lines++) {
        const KILL &k = kills[fid_cursor];
        if (k.fid < 0) {
            if (is_debug()) dmsg("dbk: Can't find items FID %d:%d (probably already cancel'd)\n", k.gid, k.num);
        } else if (!k.islink) {
            if (k.fid != open_fid) {
                if (f) fclose(f);
                open_fid = k.fid;
                f = fopen(del_name(k.fid), "ae");
                if (!f) {
                    filemsg("Fatal: couldn't append to {%s} \n", del_name(k.fid));
                    db_expire_context().expire_failed("Writing *.del files");
                    ok = false;
                    break;
                }
            }
            fprintf(f, "%d %d %d\n", k.gid, k.num, k.sz);
        }
        fid_cursor++;
    }
    if (ok && fid_cursor >= kills.size()) pstate = P_PURGE;
    if (f) fclose(f);
    db_expire_context().ex_end("Write Del");
    imsg("expire: purge db files\n");
    stamp_all(dbn_purged, 0);
    stamp_all(dbn_pending, 0);
    return ok;
}

void step_purge(long long slice) {
    if (is_debug()) dmsg("db: P_PURGE\n");
    int r = 0;
    do {
        db_expire_context().ex_start("Purge");
        r = db_purge();
        db_expire_context().ex_end("Purge");
    } while (r == 0 && !expire_slice_over(slice, 1, 1));
    if (r >= 0) return;
    pstate = -1;
    // The decisions are carried out: once the zeroed records are in the
    // kernel, their list may go.
    if (db_flush_index()) {
        close_killfile();
        unlink(killfile_path());
    }
    db_kill_free();
    del_release();
    g_free_all("expire");
    db_hist_check("finished db purge");
}
}  // namespace

int db_doexpire() {
    long long slice = expire_slice_start();
    if (is_readonly()) {
        imsg("expire does nothing from slave\n");
        return -1;
    }
    if (pstate < 0) pstate = P_INDEX;
    if (pstate == P_INDEX) {
        step_index();
    } else {
        if (pstate == P_FID_SORT) step_sort();
        if (pstate == P_FID && !step_fid(slice)) {
            if (is_debug()) dmsg("db: doexpire_exit state=%d\n", pstate);
            return -1;
        }
        if (pstate == P_PURGE) step_purge(slice);
    }
    if (is_debug()) dmsg("db: doexpire_exit state=%d\n", pstate);
    return pstate;
}

int idx_dokill() {
    long long slice = expire_slice_start();
    long long len = db_fdbi_len();
    imsgf("idx_dokill processing upto %d/%d\n", dokill_cursor, static_cast<int>(len / kFrec));
    if (db_fdbi() < 0 && !db_openi()) return 1;
    len = db_fdbi_len();
    int h = db_fdbi();
    for (int n = dokill_cursor; static_cast<long long>(n) * kFrec < len; n++) {
        if (n % 3000 == 2000 && expire_slice_over(slice, n - dokill_cursor, 1)) {
            dokill_cursor = n;
            return 0;
        }
        char frec[kFrec];
        if (!dbi_seek(h, static_cast<long long>(n) * kFrec, 0)) break;
        int got = dbi_read(h, frec, kFrec);
        if (got == 0) break;
        if (got != kFrec) {
            emsg("FATAL, idx is corrupt length, panic, got %d bytes\n", got);
            break;
        }
        MREC m;
        if (!frec_to_mrec(frec, n * kFrec, &m)) continue;
        if (m.fid < 0 || m.fid >= kMaxBuckets) {
            emsg("idx_dokill: Corrupt %s:%d m.fid=%d\n", group_name_gid(static_cast<int>(m.gid)), m.num, m.fid);
            continue;
        }
        int islink = 0;
        if (!db_iskilled(static_cast<int>(m.gid), m.num, m.fid, m.len, &islink)) continue;
        if (is_debug())
            dmsg("dbk: Kill Index Entry %s:%d %d\n", group_name_gid(static_cast<int>(m.gid)), m.num, islink);
        if (!islink) dbn[m.fid].free += m.len;
        // The count follows what readers can read, as a cancel's does: a
        // stop before the passes that count the groups again keeps it.
        int g = gid_to_group(static_cast<int>(m.gid));
        if (g >= 0 && db_visible(m)) group_addrange(g, -1);
        m.len = 0;
        rewrite(m, "Fatal error writing IDX file, rebuild_index will be needed\n");
    }
    imsgf("Finished idx_dokill\n");
    dokill_cursor = 0;
    return 1;
}

// ============================================================================
// Pile expiry's index pass, the expire groups, header expire
// ============================================================================

int db_expire_index() {
    bool debug = config_true(C_INDEX_DEBUG);
    if (is_readonly()) return -1;
    if (db_fdbi() < 0 && !db_openi()) return 1;
    db_expire_context().ex_start("PatchIndex");
    ex_cancel_read();
    int h = db_fdbi();
    int changed = 0;
    for (long long off = 0;; off += kFrec) {
        char frec[kFrec];
        if (!dbi_seek(h, off, 0) || dbi_read(h, frec, kFrec) != kFrec) break;
        MREC m;
        if (!frec_to_mrec(frec, static_cast<int>(off), &m) || m.fid < 0) continue;
        bool by_group = !e_groups.empty() && static_cast<int>(m.gid) < xmax_groups && e_groups[m.gid];
        if (!by_group && !dbn_piledel[m.fid]) continue;
        if (debug) {
            char line[200];
            snprintf(line, sizeof line, "del fid[%d] gid=%d num=%d len=%d pnt=%d\n", m.fid, m.gid, m.num, m.len,
                     static_cast<int>(off));
            index2_log(line);
        }
        db_expire_context().expire_pile_del(static_cast<int>(m.gid), m.num);
        if (m.len == 0) continue;
        m.len = 0;
        if (rewrite(m, "m_update, rebuild_index needed\n")) changed++;
    }
    if (changed) imsg("db: Patched %d records in dbi.idx, handle %d\n", changed, h);
    e_groups.clear();
    e_groups.shrink_to_fit();
    db_expire_context().ex_end("PatchIndex");
    db_clear_cache("patchindex");
    db_flushed();
    // The deleted buckets' numbers are free again only once no record on
    // disk points into them; a failed write keeps them listed, and the next
    // pile expiry zeroes them again.
    if (db_flush_index()) {
        db_reuse_buckets();
        if (get_expire_mode()) tell_master("reuse_buckets");
    }
    return 1;
}

void set_egroups(const char *pattern) {
    char pat[kPattern + 1];
    ncpy(pat, pattern ? pattern : "", kPattern);
    strlwr(pat);
    e_groups.assign(static_cast<size_t>(xmax_groups), 0);
    for (int g = 0; g < group_n(); g++) {
        int gid = group_getgroupid(g);
        if (gid > 0 && gid < xmax_groups) e_groups[gid] = group_match(pat, group_namelc(g)) ? 1 : 0;
    }
}

void db_trimgroup(const char *gname, int *list, int n) {
    int g = group_find(gname);
    if (g < 0) return;
    if (db_ishdr_new() && n > 0) db_hdr_translate(g, list, n);
    std::vector<int> keep(list, list + (n > 0 ? n : 0));
    std::sort(keep.begin(), keep.end());
    std::vector<int> gone;
    int limit = max_items();
    for (int num = g_list_start(g), seen = 0; num >= 0 && seen < limit; num = g_list_next(), seen++)
        if (!std::binary_search(keep.begin(), keep.end(), num)) gone.push_back(num);
    bool careful = config_true(C_HEADER_EXPIRE_CAREFUL);
    for (int num : gone) {
        imsg("header: Expire %s:%d\n", group_name(g), num);
        if (careful)
            db_item_delete_all(-1, g, num);
        else
            db_item_delete(g, num);
    }
    db_clear_cache("trimgroups");
}

// ============================================================================
// Bucket marks
// ============================================================================

int db_expired(int fid) {
    if (fid < 0 || fid >= kMaxBuckets) return 0;
    return dbn_isdel[fid] || dbn_piledel[fid] || dbn_istrim[fid];
}

int dbusy(int fid) {
    if (fid < 0 || fid >= kMaxBuckets) return 1;
    return dbn_piledel[fid] || dbn_wasused[fid] || dbn_istrim[fid] || dbn_isbusy[fid];
}

// ============================================================================
// cancel.exp
// ============================================================================

void ex_cancel_add(int gid, int num) {
    // Appended to, never started afresh: pairs recorded before a restart are
    // still owed to the next pile expiry.
    if (!exp_fp) {
        exp_fp = fopen(file_work("cancel.exp"), "ae");
        if (!exp_fp) {
            filemsg("Could no write %s\n", file_work("cancel.exp"));
            return;
        }
    }
    fprintf(exp_fp, "%d %d\n", gid, num);
    fflush(exp_fp);
}

void ex_cancel_read() {
    if (exp_fp) fclose(exp_fp);
    exp_fp = nullptr;
    char path[600];
    snprintf(path, sizeof path, "%s", file_work("cancel.exp"));
    FILE *f = fopen(path, "re");
    if (!f) {
        imsg("No cancel.exp data waiting\n");
        return;
    }
    char line[200];
    while (fgets(line, sizeof line, f)) {
        int v[2];
        if (parse_numbers(line, v, 2) == 2) db_expire_context().expire_pile_del(v[0], v[1]);
    }
    fclose(f);
    unlink(path);
}

// ============================================================================
// Deletion lists
// ============================================================================

void del_init() {
    int items = 0;
    const char *s = config_get(C_BUCKET_ITEMS);
    std::from_chars(s, s + strlen(s), items);
    if (items <= 0) {
        long long size = 0;
        const char *b = config_get(C_BUCKET_SIZE);
        std::from_chars(b, b + strlen(b), size);
        items = size > 10000000 ? static_cast<int>(size / 1000) : 15000;
    }
    if (max_del == items) return;
    max_del = items;
    imsg("Items in a bucket (bucket_items) set to %d\n", max_del);
    del_gid.clear();
    del_num.clear();
    del_sz.clear();
    del_next.clear();
    ndel = 0;
}

int del_hash(int gid, int num) {
    long long h = (static_cast<long long>(gid) + num) % kDelChains;  // no int overflow
    return static_cast<int>(h < 0 ? -h : h);
}

namespace {
// Calls f(v, n) with the numbers of every line of the bucket's deletion list
// (n of them, at most three) until f returns false; false without the file.
template <class F>
bool each_del_line(int fid, F f) {
    FILE *in = fopen(del_name(fid), "re");
    if (!in) return false;
    char line[kDelLine + 1];
    while (fgets(line, sizeof line, in)) {
        int v[3] = {0, 0, 0};
        if (!f(v, parse_numbers(line, v, 3))) break;
    }
    fclose(in);
    return true;
}
}  // namespace

int del_read(int fid) {
    if (max_del == 0) del_init();
    for (int &h : del_hashp) h = -1;
    ndel = 0;
    // BUCKET_ITEMS only sizes the table at first: it grows to hold the
    // whole list, since a dead record left out of it would be copied as
    // live by a squeeze (its space never given back) and read as live by a
    // rebuild.
    if (del_gid.size() < static_cast<size_t>(max_del)) resize_del(max_del);
    return each_del_line(fid, [&](const int *v, int n) {
        if (n < 2) return true;
        if (static_cast<size_t>(ndel) == del_gid.size()) resize_del(ndel * 2);
        int i = ndel++;
        del_gid[i] = v[0];
        del_num[i] = v[1];
        del_sz[i] = n == 3 ? v[2] : 0;
        int h = del_hash(v[0], v[1]);
        del_next[i] = del_hashp[h];
        del_hashp[h] = i;
        return true;
    }) ? 1 : 0;
}

int del_this(int gid, int num) {
    if (ndel == 0) return 0;
    int n = 0;
    for (int i = del_hashp[del_hash(gid, num)]; i >= 0; i = del_next[i]) {
        if (++n > kLoopMax) {
            emsg("Loop in del_this() %d:%d\n", gid, num);
            vopal_exit("loop in del_this ", __FILE__, __LINE__);
        }
        if (del_gid[i] == gid && del_num[i] == num) return 1;
    }
    return 0;
}

int del_read_total(int fid) {
    long long total = 0;
    each_del_line(fid, [&](const int *v, int n) {
        if (n == 3 && v[2] > 0) total += v[2];
        return true;
    });
    return total > 2000000000 ? 2000000000 : static_cast<int>(total);
}

int del_each(int fid, void (*fn)(void *ctx, int gid, int num), void *ctx) {
    return each_del_line(fid, [&](const int *v, int n) {
        if (n >= 2) fn(ctx, v[0], v[1]);
        return true;
    }) ? 1 : 0;
}

void db_expire_reset() {
    close_killfile();
    killfile.clear();
    killfile_loaded = false;
    release_kills();
    for (int &h : kill_hash) h = 0;
    kill_ready = false;
    pstate = P_INDEX;
    index_first = true;
    fid_cursor = 0;
    dokill_cursor = 0;
    max_del = 0;
    del_gid.clear();
    del_num.clear();
    del_sz.clear();
    del_next.clear();
    ndel = 0;
    for (int &h : del_hashp) h = 0;
    if (exp_fp) fclose(exp_fp);
    exp_fp = nullptr;
    e_groups.clear();
}
