// dbresort.cpp: the index resort. Articles are appended to dbi.idx in
// arrival order; the resort writes a new index dbi.new in which every
// group's records lie together in number order, each jump naming the next,
// and puts it in place of dbi.idx. On the way it drops dead records (not
// those at their group's high mark), orphaned, duplicate and over-age ones.
// Two ways: chunked (the index is read once per chunk of groups) and stacked (read once, records spilled to one stack
// file per chunk, "dbsrt_%d.tmp", each stack then sorted). Also the hooks the
// writing server runs when the expire process pauses and resumes the index.
// Before touching this file:
// - While inresort is set the store writes new index records to idx.bf;
//   they are replayed into the new index once it is in place.
// - dbi.new is renamed over dbi.idx in one step: at every moment one whole
//   index is there to find (a kill -9 between the old layout and the new
//   leaves the old one, and the next start checks the first/last tables).
// - gid_first and gid_last are rebuilt for the new file as it is written;
//   nothing reads them meanwhile, since every new record waits in idx.bf.
// - The spawned expire process never checks the index here: that check
//   rewrites active.dat from this process's copy of the group table, which
//   is older than the writer's. The writer checks it on "expire_done".
// Stack file records (32 bytes, little-endian, this process only):
//   ipnt int32 @0, fid int16 @4 (+2 pad), gid uint32 @8, num @12, len @16,
//   pnt @20, jump @24, 4 bytes unused @28.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/path.h"
#include "server/store/db_int.h"
#include "server/coord/coord.h"
#include "server/store/dbf.h"
#include "server/store/dbjobs.h"
#include "server/group/group.h"
#include "server/proc/proc.h"

namespace {
constexpr int kStackRec = 32;           // fixed: a stack file record
constexpr int kMaxStacks = 5000;        // fixed: more means the chunk is too small
constexpr size_t kStackFlush = 10000;   // buffer bytes before a stack is written out
constexpr int kRenameTries = 930;
constexpr int kChunkFloor = 10000, kChunkCeil = 300000, kChunkCap = 1000000;

std::vector<MREC> resort;
int chunk_size;
std::vector<short> re_grps;

// db_reindex's own position.
int upto;              // first group of the next chunk
bool cancel_started;
bool stacked;
bool in_chunk;         // a chunk is half read
bool switch_waits;     // the last chunk is written: the switch waits for the readers' pause

// reindex_pass's position.
bool pass_open;
int pass_rec;          // next record to read
int ncorrupt, nremoved;

int fdbs = -1;
long long fdbs_len;

struct Stack {
    std::string buf;
    int count = 0;     // records written to the file
};
std::vector<Stack> stacks;
int nstk;
int stack_state;       // 0 scan, 1 sort, 2 the switch waits for the readers' pause
int stack_cursor;
int stack_rec;

void put32(char *p, int v) { db_put32(p, v); }

void stack_encode(const MREC &m, char *out) {
    memset(out, 0, kStackRec);
    put32(out, m.ipnt);
    out[4] = static_cast<char>(m.fid & 0xff);
    out[5] = static_cast<char>((m.fid >> 8) & 0xff);
    put32(out + 8, static_cast<int>(m.gid));
    put32(out + 12, m.num);
    put32(out + 16, m.len);
    put32(out + 20, m.pnt);
    put32(out + 24, m.jump);
}

MREC stack_decode(const char *in) {
    MREC m{};
    m.ipnt = db_get32(in);
    m.fid = static_cast<short>(static_cast<unsigned char>(in[4]) | (static_cast<unsigned char>(in[5]) << 8));
    m.gid = db_get32u(in + 8);
    m.num = db_get32(in + 12);
    m.len = db_get32(in + 16);
    m.pnt = db_get32(in + 20);
    m.jump = db_get32(in + 24);
    return m;
}

bool readd(const MREC &m) {
    if (resort.size() + 10 > resort.capacity())
        resort.reserve(resort.capacity() + resort.capacity() / 4 + 10000);
    resort.push_back(m);
    return true;
}

void sort_buffer() {
    if (resort.size() > 1)
        std::sort(resort.begin(), resort.end(), [](const MREC &a, const MREC &b) { return resort_cmp(&a, &b) < 0; });
}

// Appends the sorted buffer to dbi.new, linking each group's records; false
// on a short write.
bool write_sorted() {
    for (size_t i = 0; i < resort.size(); i++) {
        MREC m = resort[i];
        if (static_cast<int>(m.gid) < 0 || static_cast<int>(m.gid) >= xmax_groups) {
            emsg("resort gid funny %d %d \n", m.gid, m.num);
            continue;
        }
        bool next_same = i + 1 < resort.size() && resort[i + 1].gid == m.gid;
        if (next_same && resort[i + 1].num == m.num) {
            imsg("db: Removing duplicate item from group gid=%d:%d\n", m.gid, m.num);
            continue;
        }
        int off = static_cast<int>(fdbs_len);
        if (gid_first[m.gid] < 0) gid_first[m.gid] = off;
        m.jump = next_same ? off + kFrec : -1;
        if (!next_same) gid_last[m.gid] = off;
        char frec[kFrec];
        mrec_to_frec(&m, frec);
        if (dbf_write(fdbs, frec, kFrec) != kFrec) {
            filemsg("Failed writing new index file \n");
            return false;
        }
        fdbs_len += kFrec;
    }
    return true;
}

// Reads index records from *cursor: every live record of a group that
// wants(g) names and that the filters keep goes to keep(m). 1 at the end of
// the index, 0 when the slice ran out (cursor saved), -1 when the index
// cannot be opened.
template <class Wants, class Keep>
int read_slice(int *cursor, Wants wants, Keep keep) {
    long long slice = expire_slice_start();
    int from = *cursor;
    if (db_fdbi() < 0 && !db_openi()) return -1;
    int h = db_fdbi();
    bool hist_max = *config_get(C_HIST_MAX) && strcmp(config_get(C_HIST_MAX), "0") != 0;
    long long len = dbi_len(h);
    for (int n = *cursor; static_cast<long long>(n) * kFrec < len; n++) {
        char frec[kFrec];
        if (!dbi_seek(h, static_cast<long long>(n) * kFrec, 0)) break;
        int got = dbi_read(h, frec, kFrec);
        if (got == 0) break;
        if (got != kFrec) {
            emsg("FATAL, idx is corrupt length, panic, got %d bytes\n", got);
            break;
        }
        MREC m;
        if (!frec_to_mrec(frec, n * kFrec, &m)) {
            ncorrupt++;
            continue;
        }
        if (n % 5000 == 500 && expire_slice_over(slice, n - from, 1)) {
            *cursor = n;
            imsg("reindex_reading %d seconds done %d \n", static_cast<int>((expire_slice_start() - slice) / 1000), n);
            return 0;
        }
        int g = gid_to_group(static_cast<int>(m.gid));
        // A group the writer made since this expire process read the table
        // keeps all its records, dead ones too (they may hold its high
        // mark), sorted in with the last chunk: the writer checks the index
        // at the end of the run.
        if (g < 0 && db_gid_newer(m.gid)) {
            if (wants(-1)) keep(-1, m);
            continue;
        }
        // A dead record at or over its group's high mark stays: active.dat
        // may be older than the number (the expire process reads it), and
        // the record is then the only sign that the number was given.
        if (m.len == 0 && (g < 0 || m.num < group_getend(g))) {
            nremoved++;
            continue;
        }
        if (g < 0) {
            imsg("gidtogroup lost %d %d\n", m.gid, -1);
            continue;
        }
        // Every live record of a group stays, however many the group has:
        // what goes is decided by the expiry's rules, not by the group's size.
        if (!wants(g)) continue;
        if (!hist_max && m.num < db_expire_context().min_get(g)) {
            imsg("Triming item not in history index %s:%d\n", group_name(g), m.num);
            continue;
        }
        keep(g, m);
    }
    if (ncorrupt) emsg("Removed %d corrupt lines, a rebuild_index might be needed\n", ncorrupt);
    return 1;
}

// A group made since this expire process read the table goes with the last chunk.
bool in_this_chunk(int g) {
    if (g < 0) return upto >= group_n();
    return g < static_cast<int>(re_grps.size()) && re_grps[g] == 1;
}
bool any_group(int) { return true; }
void to_buffer(int, const MREC &m) { readd(m); }

// Whether a chunk holding total articles is closed before a group of count
// more: at the chunk size, or when the group would carry it past the chunk
// size less 5000 (a single group bigger than a chunk is a chunk of its own).
bool chunk_full(long long total, int count, bool any) {
    if (!any) return false;
    if (total >= chunk_size) return true;
    return total + count > 5000 && total + count > chunk_size - 5000;
}

int group_count(int g) {
    int c = group_rawrange(g);
    return c < 0 ? 0 : c;
}

// Marks the groups of the next chunk from `from`; the first group after it.
int take_chunk(int from) {
    long long total = 0;
    int g = from;
    for (bool any = false; g < group_n(); g++, any = true) {
        if (chunk_full(total, group_count(g), any)) break;
        total += group_count(g);
        re_grps[g] = 1;
    }
    return g;
}

// The reading processes hold their index files before the new index takes
// the old one's place: in a serving process the switch waits, a slice at a
// time, until their pause is in force. 1 switched, 0 not yet.
bool switch_ready() {
    if (get_expire_mode()) return true;  // the writer pauses them for the expire process
    slave_flush_ask();
    readonly_ask();
    return slave_flush_ready() && readonly_ready();
}

bool finish_resort(const char *reason) {
    if (!switch_ready()) return false;
    imsg("Finished reindex procedure\n");
    reindex_switch();
    db_setinresort(0);
    if (!get_expire_mode()) db_write_idx_now();
    g_free_all(reason);
    std::vector<MREC>().swap(resort);
    imsg("mem: dbmmem freed RESORT\n");
    db_clear_cache(reason);
    return true;
}

// The last chunk is written: the switch, now or in a later step.
int finish_chunks() {
    switch_waits = !finish_resort("reindex");
    if (switch_waits) return 0;
    upto = 0;
    cancel_started = false;
    return -1;
}

// The stacks are sorted into the new index: the switch, now or later; a run
// that gave up throws the new index away.
int finish_stacks() {
    if (!db_expire_context().expire_isgiveup()) {
        if (!finish_resort("reindex_new")) return 0;
    } else {
        if (fdbs >= 0) dbf_close(fdbs);
        fdbs = -1;
        unlink(db_workfile("dbi.new"));
        std::vector<MREC>().swap(resort);
    }
    stack_state = 0;
    return 1;
}
}  // namespace

int resort_cmp(const void *a, const void *b) {
    const MREC *x = static_cast<const MREC *>(a), *y = static_cast<const MREC *>(b);
    if (x->gid != y->gid) return x->gid < y->gid ? -1 : 1;
    if (x->num != y->num) return x->num < y->num ? -1 : 1;
    return 0;
}

int rechunk() {
    if (chunk_size) return chunk_size;
    int v = 0;
    const char *s = config_get(C_SORT_CHUNK);
    std::from_chars(s, s + strlen(s), v);
    if (v == 0) {
        long long c = 20LL * db_total_space();
        if (c < kChunkFloor) c = kChunkFloor;
        if (c > kChunkCeil) c = kChunkCeil;
        v = static_cast<int>(c);
    }
    if (v > kChunkCap) v = kChunkCap;
    if (v < 1) v = kChunkFloor;
    imsg("Index Sort chunk size is %d items\n", v);
    return chunk_size = v;
}

// ============================================================================
// The steps
// ============================================================================

int db_reindex() {
    if (switch_waits) return finish_chunks();
    if (!in_chunk) {
        if (resort.capacity() == 0) {
            resort.reserve(static_cast<size_t>(rechunk()) + 1000);
            imsg("mem: dbmmem malloced RESORT\n");
        }
        db_setinresort(1);
        if (stacked && config_true(C_REINDEX_STACK)) {
            if (db_reindex_new(0) == 1) {
                upto = 0;
                stacked = false;
                cancel_started = false;
                db_setinresort(0);
                return -1;
            }
            return 0;
        }
        if (upto == 0 && !cancel_started) {
            imsg("Processing cancelled items, this could take some time\n");
            db_setinresort(0);
            cancel_started = true;
            db_cancel_start();
        }
        if (upto == 0 && cancel_started) {
            if (db_cancel_backgnd() == 1) return 0;
            db_setinresort(1);
            imsg("Checking index for consistency (nightly check)\n");
            if (!get_expire_mode()) db_check_index();
            imsgf("Index check completed\n");
            if (!reindex_start()) {
                db_setinresort(0);
                cancel_started = false;
                return -1;
            }
            db_clear_cache("db_reindex");
            if (config_true(C_REINDEX_STACK)) {
                db_reindex_new(1);
                stacked = true;
                return 0;
            }
        }
        re_grps.assign(static_cast<size_t>(group_n()), 0);
        imsg("Resort upto group %d/%d\n", upto, group_n());
        upto = take_chunk(upto);
        in_chunk = true;
        pass_open = false;
    }
    if (!reindex_pass()) {
        imsg("Reindex_pass failed?\n");
        db_setinresort(0);
        upto = 0;
        in_chunk = false;
        cancel_started = false;
        return -1;
    }
    if (pass_open) return 0;
    in_chunk = false;
    if (upto < group_n()) return 0;
    return finish_chunks();
}


int reindex_pass() {
    time_t start = lib_time();
    if (db_fdbi() < 0 && !db_openi()) return 0;
    if (!pass_open) {
        imsg("reindex_pass starts\n");
        pass_rec = 0;
        ncorrupt = nremoved = 0;
        pass_open = true;
    }
    int r = read_slice(&pass_rec, in_this_chunk, to_buffer);
    if (r < 0) return 0;
    if (r == 0) return 1;
    pass_open = false;
    imsg("reindex_sort %d\n", static_cast<int>(resort.size()));
    sort_buffer();
    imsg("reindex_write %d records removed %d records\n", static_cast<int>(resort.size()), nremoved);
    if (!write_sorted()) {
        resort.clear();
        return 0;
    }
    imsg("reindex_done %d seconds \n", static_cast<int>(lib_time() - start));
    resort.clear();
    g_clear("reindex done");
    return 1;
}

int reindex_start() {
    if (is_readonly()) {
        imsg("cannot reindex from slave!!!\n");
        return 1;
    }
    if (fdbs >= 0) {
        imsg("New index already open?\n");
        dbf_close(fdbs);
        fdbs = -1;
    }
    char path[600];
    snprintf(path, sizeof path, "%s", db_workfile("dbi.new"));
    unlink(path);
    fdbs = dbf_open(path, "w+");
    fdbs_len = 0;
    for (int i = 0; i < xmax_groups; i++) gid_first[i] = gid_last[i] = -1;
    if (fdbs < 0) {
        filemsg("Problem opening %s\n", path);
        return 0;
    }
    return 1;
}

namespace {
const char *const kSwitchMark = "dbi.switch";

// Creates the mark of an index switch under way; true when written.
bool mark_switch(const char *path) {
    FILE *f = fopen(path, "we");
    if (!f) return false;
    bool ok = fputs("Index switch\n", f) >= 0;
    if (fclose(f) != 0) ok = false;
    if (!ok) unlink(path);
    return ok;
}
}  // namespace

void db_resort_recover() {
    char mark[600];
    snprintf(mark, sizeof mark, "%s", db_workfile(kSwitchMark));
    if (!db_exists(mark)) return;
    emsg("Index switch was cut short, rebuilding the group tables from the index\n");
    db_check_index();
    unlink(mark);
}

int reindex_switch() {
    dblog("stack: reindex switching\n");
    bool spawned = get_expire_mode() != 0;
    auto pause = [&](int on) {
        if (spawned) {
            tell_master(on ? "slave_flush_pause" : "slave_flush_unpause");
        } else if (on) {
            slave_flush(1);
            readonly_pause();
        } else {
            slave_flush(0);
            readonly_unpause();
        }
    };
    pause(1);
    int closed = fdbs >= 0 ? dbf_close(fdbs) : 0;
    fdbs = -1;
    if (!closed) {
        imsg("DBf close failed, index switch failed\n");
        pause(0);
        return 0;
    }
    imsg("Switching to new index file\n");
    db_close_index();
    char idx[600], nw[600], old[600];
    snprintf(idx, sizeof idx, "%s", db_workfile("dbi.idx"));
    snprintf(nw, sizeof nw, "%s", db_workfile("dbi.new"));
    snprintf(old, sizeof old, "%s", db_workfile("dbi.old"));
    m_cache_clear();
    unlink(old);
    // Until the first and last tables of the new index are written, those on
    // disk point into the old one: a kill in between must make the next
    // start rebuild them from the index (db_resort_recover).
    char mark[600];
    snprintf(mark, sizeof mark, "%s", db_workfile(kSwitchMark));
    bool marked = mark_switch(mark);
    dblog("stack: renaming NEW (%s) %lld\n", nw, static_cast<long long>(lib_filesize(nw)));
    int fails = 0;
    while (rename(nw, idx) != 0) {
        filemsg("Rename to old failed, waiting for slaves...(%s->%s)\n", nw, idx);
        lib_sleep(1);
        fails++;
        if (fails == 60 || fails == 160) slave_flush(1);
        if (fails > kRenameTries) vopal_exit("Couldn't rename dbi.idx", __FILE__, __LINE__);
    }
    if (fails) imsg("Rename suceeded ok at last, ignore previous error\n");
    imsg("Writing new first stuff\n");
    if (db_write_first() && db_write_last() && marked) unlink(mark);
    db_refresh_len();
    pause(0);
    db_bucket_ranges_clear();
    return 1;
}

// ============================================================================
// The stacked way
// ============================================================================

const char *db_stack_file(int stack) {
    static char path[600];
    char name[40];
    snprintf(name, sizeof name, "dbsrt_%d.tmp", stack);
    snprintf(path, sizeof path, "%s", file_work(name));
    return path;
}

namespace {
bool stack_flush(int s) {
    Stack &st = stacks[s];
    if (st.buf.empty()) return true;
    const char *path = db_stack_file(s);
    if (is_debug()) dmsg("db: Stack flush %d bytes to %s\n", static_cast<int>(st.buf.size()), path);
    FILE *f = fopen(path, "ae");
    if (!f) {
        filemsg("%s\n", path);
        db_expire_context().expire_failed("Writing new index file 2 ");
        return false;
    }
    bool ok = fwrite(st.buf.data(), 1, st.buf.size(), f) == st.buf.size();
    if (fclose(f) != 0) ok = false;
    if (!ok) {
        emsg("expire writing new index failed\n");
        db_expire_context().expire_failed("Writing new index files");
        return false;
    }
    st.count += static_cast<int>(st.buf.size() / kStackRec);
    st.buf.clear();
    return true;
}

void stack_take(int g, const MREC &m) {
    int s = g < 0 ? nstk - 1 : g < static_cast<int>(re_grps.size()) ? re_grps[g] : -1;
    if (s < 0 || s >= nstk) return;
    char rec[kStackRec];
    stack_encode(m, rec);
    stacks[s].buf.append(rec, kStackRec);
    if (stacks[s].buf.size() > kStackFlush) stack_flush(s);
}

// Every group gets the stack of its chunk; the group that closes a chunk
// begins the next one.
void assign_stacks() {
    re_grps.assign(static_cast<size_t>(group_n()), -1);
    int s = 0;
    long long total = 0;
    for (int g = 0; g < group_n(); g++) {
        if (chunk_full(total, group_count(g), g > 0)) {
            s++;
            total = 0;
        }
        total += group_count(g);
        re_grps[g] = static_cast<short>(s);
    }
    nstk = s + 1;
}
}  // namespace

int db_reindex_new(int start) {
    if (start) {
        dblog("stack: resort: dbi size is %lld \n", db_fdbi_len());
        rechunk();
        assign_stacks();
        imsgf("Sorting dbi.idx into %d stacks\n", nstk);
        if (nstk >= kMaxStacks) vopal_exit("sort_chunk is too small dieing", __FILE__, __LINE__);
        stacks.assign(static_cast<size_t>(nstk), Stack{});
        for (int s = 0; s < nstk; s++)
            if (unlink(db_stack_file(s)) == 0) dblog("stack: Remove at start of resort %s\n", db_stack_file(s));
        stack_state = 0;
        stack_rec = 0;
        ncorrupt = nremoved = 0;
        return 0;
    }
    if (stack_state == 2) return finish_stacks();
    if (stack_state == 0) {
        imsg("db_reindex_new_scan %d\n", stack_rec);
        if (!db_reindex_new_scan(&stack_rec)) return 0;
        for (int s = 0; s < nstk; s++) stack_flush(s);
        stack_state = 1;
        stack_cursor = 0;
        return 0;
    }
    imsg("db_reindex_new_sort %d\n", stack_cursor);
    if (!db_reindex_new_sort(&stack_cursor)) return 0;
    for (int s = 0; s < nstk; s++) {
        unlink(db_stack_file(s));
        dblog("stack: resort: finished removing %s \n", db_stack_file(s));
    }
    stacks.clear();
    stack_state = 2;
    imsg("Finished reindex_new procedure\n");
    return finish_stacks();
}


int db_reindex_new_scan(int *cursor) {
    int r = read_slice(cursor, any_group, stack_take);
    return r != 0 ? 1 : 0;
}

int db_reindex_new_sort(int *cursor) {
    if (*cursor >= nstk) return 1;
    time_t start = lib_time();
    int s = (*cursor)++;
    const char *path = db_stack_file(s);
    FILE *f = fopen(path, "re");
    if (!f) {
        imsg("No stack %s found, %d written\n", path, stacks[s].count);
        return *cursor >= nstk ? 1 : 0;
    }
    dblog("stack: Process file %s %lld\n", path, static_cast<long long>(lib_filesize(path)));
    resort.clear();
    char rec[kStackRec];
    while (fread(rec, 1, kStackRec, f) == static_cast<size_t>(kStackRec)) readd(stack_decode(rec));
    fclose(f);
    imsg("new_reindex_sort %d / %d\n", static_cast<int>(resort.size()), stacks[s].count);
    sort_buffer();
    dblog("stack: Sorted %d  %d\n", static_cast<int>(resort.size()), stacks[s].count);
    if (!write_sorted()) db_expire_context().expire_failed("Writing new index file");
    imsg("new_reindex_done %d seconds \n", static_cast<int>(lib_time() - start));
    resort.clear();
    g_clear("newreindexdone");
    return *cursor >= nstk ? 1 : 0;
}

// ============================================================================
// The writing server's hooks for the expire process
// ============================================================================

void db_set_in_resort() { db_setinresort(1); }

void db_clear_in_resort() {
    db_setinresort(0);
    imsg("db_read_last()\n");
    db_read_last();
    db_write_idx_now();
}

void db_index_unpause() {
    db_setinresort(0);
    imsg("expire: Told us to continue writing to the dbi.idx file again\n");
    db_clear_cache("index_unpause");
    db_flush2();
    db_write_idx_now();
}

void db_slave_flush_pause() {
    slave_flush(1);
    readonly_pause();
}

void db_slave_flush_unpause() {
    slave_flush(0);
    readonly_unpause();
}

void db_master_dbi_close() { db_close_index(); }

void db_resort_reset() {
    resort.clear();
    chunk_size = 0;
    re_grps.clear();
    upto = 0;
    cancel_started = stacked = in_chunk = switch_waits = false;
    pass_open = false;
    pass_rec = ncorrupt = nremoved = 0;
    fdbs = -1;
    fdbs_len = 0;
    stacks.clear();
    nstk = stack_state = stack_cursor = stack_rec = 0;
}
