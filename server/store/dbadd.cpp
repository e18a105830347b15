// dbadd.cpp: storing articles: the current write bucket (piles off) and the
// write slots (piles on), moving on to the next bucket, the location string
// of the record written last and its reader, and the deferred removal of
// bucket files through db_later.dat.
//
// Before touching this file:
// - A bucket record is "~%08d:%010d:%06d:" (text length, article number,
//   group id), the text, and "^". fdbn_len is the offset where the next record
//   starts and must equal the file's length: after any failed write the
//   handle is closed, so that the next open takes the length from the file.
// - db_add answers 1 only after the record's bytes reached the kernel
//   (dbf_flush); index blocks may still sit in the cache: start-up after a
//   kill completes the index from the current bucket (dbstat.cpp). Before the
//   store moves to another bucket, the index is flushed whole, so that only
//   the current bucket can hold records the index on disk lacks.
// - undo_* remembers where the last article's index records went, so that a
//   cross-post refused part way is marked deleted in every group again. A
//   text left in a bucket by a refusal gets its deletion-list line (as a
//   cancelled one does): the start-up repair after a kill reads the bucket
//   past the index, and would otherwise index the refused article again.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/path.h"
#include "lib/str.h"
#include "server/store/db_int.h"
#include "server/store/dbf.h"
#include "server/store/dbjobs.h"
#include "server/group/group.h"
#include "server/proc/proc.h"

namespace {

constexpr int kSlots = 100;          // write slots (piles)
constexpr int kPath = 600;
constexpr int kLaterLines = 7000;    // db_later.dat lines read per run
constexpr int kUndo = 100;           // index records of one article (a cross-post's groups)

int fdbn = -1;
int fdbn_fid = -1;
char fdbn_name[kPath];
int fdbn_len = 0;
int last_len = 0;
int waspile = 0;

int out_h[kSlots];
int out_fid[kSlots];
int out_len[kSlots];
int out_inited = 0;
int cur_out = -1;
int spool_read_once = 0;

MREC mcheat;
int ischeat = 0;

int undo_fid = -1, undo_pnt = -1, nundo = 0;
int undo_g = -1, undo_num = 0, undo_len = 0;  // the stored copy of the last article
int undo_ipnt[kUndo];

bool slots_on() { return db_ispile() && out_inited; }

const char *later_path() {
    static char buf[kPath];
    snprintf(buf, sizeof buf, "%s", file_work("db_later.dat"));
    return buf;
}

// The record's text in the bucket is dead, though no index record may say so.
void list_dead(int fid, int g, int num, int pnt, int len) {
    MREC m{-1, static_cast<short>(fid), static_cast<unsigned>(group_getgroupid(g)), num, len, pnt, -1, nullptr};
    db_del_item(g, num, &m);
}

void note_undo(int fid, int pnt, bool first, int g = -1, int num = 0, int len = 0) {
    if (first) {
        undo_fid = fid;
        undo_pnt = pnt;
        undo_g = g;
        undo_num = num;
        undo_len = len;
        nundo = 0;
    }
    if (nundo < kUndo) undo_ipnt[nundo++] = db_last_ipnt();
}

// Marks every index record of the last stored article deleted again.
void undo_last() {
    db_forget_last();
    for (int i = 0; i < nundo; i++) {
        MREC m;
        if (undo_ipnt[i] < 0 || idx_read_rec(undo_ipnt[i], &m) != 1) continue;
        if (m.fid != undo_fid || m.pnt != undo_pnt) continue;
        m_update_del(&m);
        int g = gid_to_group(static_cast<int>(m.gid));
        if (g >= 0) {
            db_del_in_cache(g, m.num);
            g_free_item(g, m.num);
        }
    }
    idx_write_forget(undo_fid, undo_pnt);
    nundo = 0;
}

// A write failed: forget the handle so that the next open measures the file.
void drop_write_handle() {
    if (fdbn >= 0) dbf_close(fdbn);
    fdbn = -1;
}

bool write_record(const char *head, int hlen, String item) {
    int len = str_len(item);
    bool ok = dbf_write(fdbn, head, hlen) == hlen;
    ok = ok && dbf_write(fdbn, str_s(item), len) == len;
    // The article counts as stored only once its bytes are in the kernel.
    ok = ok && dbf_flush(fdbn);
    if (!ok) filemsg("Writing item to disk failed\n");
    return ok;
}

// Digits of v, at least width of them (zeros in front); v is not negative.
char *put_padded(char *p, int v, int width) {
    char digits[16];
    char *end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    for (int pad = width - static_cast<int>(end - digits); pad > 0; pad--) *p++ = '0';
    memcpy(p, digits, end - digits);
    return p + (end - digits);
}

// The record head "~%08d:%010d:%06d:" (length, number, group id); its length.
// Written for every article stored, so not through printf.
int record_head(char *head, int size, int len, int num, int gid) {
    if (len < 0 || num < 0 || gid < 0) return snprintf(head, size, "~%08d:%010d:%06d:", len, num, gid);
    char *p = head;
    *p++ = '~';
    p = put_padded(p, len, 8);
    *p++ = ':';
    p = put_padded(p, num, 10);
    *p++ = ':';
    p = put_padded(p, gid, 6);
    *p++ = ':';
    *p = '\0';
    return static_cast<int>(p - head);
}

int parse_field(std::string_view f, int *out) {
    if (f.empty()) return 0;
    auto r = std::from_chars(f.data(), f.data() + f.size(), *out);
    return r.ec == std::errc() && r.ptr == f.data() + f.size();
}

int open_slot_file(int slot) {
    const char *path = fid_name(out_fid[slot]);
    imsg("reopen append (%d) %s\n", slot, path);
    out_h[slot] = item_open_append(path);
    if (out_h[slot] < 0) {
        filemsg("Unable to append to %s\n", path);
        return 0;
    }
    out_len[slot] = static_cast<int>(dbf_len(out_h[slot]));
    if (out_len[slot] == 0) {
        dblog("Opened a new EMPTY bucket (%s)\n", path);
        dbn_start[out_fid[slot]] = 1000000000;
        dbn_end[out_fid[slot]] = 0;
    }
    dbn_isbusy[out_fid[slot]] = 1;
    return 1;
}

int open_with_piles(int g) {
    waspile = 1;
    fdbn = -1;
    fdbn_fid = -1;
    if (is_readonly()) return 0;
    int slot = gage_getnext();
    if (slot == 0) emsg("gage_getnext zero %d = %d\n", g, 0);
    if (slot < 0 || slot >= kSlots) slot = 0;
    for (int tries = 0; tries < 101; tries++) {
        if (out_h[slot] < 0 && !out_open(slot)) return 0;
        fdbn = out_h[slot];
        fdbn_fid = out_fid[slot];
        fdbn_len = out_len[slot];
        cur_out = slot;
        dbn[fdbn_fid].used = out_len[slot];
        if (config_true(C_INDEX_DEBUG)) {
            char line[200];
            snprintf(line, sizeof line, "open [%d] fdbn=%d fid=%d pnt=%d\n", slot, fdbn, fdbn_fid, fdbn_len);
            index_log(line);
        }
        if (out_len[slot] <= db_bucket_size()) return 1;
        if (config_true(C_BUCKETS_SORT))
            bsort_que_add(fdbn_fid);
        else
            bsort_que_add_ifpile(fdbn_fid);
        out_close(slot);
        fdbn = -1;
        imsg("Choosing next bucket for pile %d\n", slot);
    }
    return 0;
}

}  // namespace

// ============================================================================
// Storing
// ============================================================================

int db_add(int g, int num, String item) {
    int len = str_len(item);
    group_addsize(g, len);
    int limit = conf_item_max() - 100;
    if (len > limit) {
        emsg("db_add: rejecting item too big %d max is %d\n", len, limit);
        return 0;
    }
    char head[64];
    int hlen = record_head(head, sizeof head, len, num, group_getgroupid(g));
    int reclen = hlen + len + 1;
    if (!memmem(str_s(item), len, "\r\n\r\n", 4)) {
        emsg("item: Item has no body, will not save \n");
        return 0;
    }
    str_adds(item, "^", 1);
    struct Restore {
        String s;
        int len;
        ~Restore() { str_setlen(s, len); }
    } restore{item, len};
    if (db_open_n_g(g) <= 0) {
        emsg("db_open_n_g() failed\n");
        return 0;
    }
    if (fdbn_fid < 0) {
        emsg("fdbn_fid < 0\n");
        return 0;
    }
    if (fdbn_fid >= kMaxBuckets) {
        emsg("fdbn_Fid bounds failed\n");
        return 0;
    }
    dbf_seek(fdbn, 0, 2);
    if (config_true(C_TEST_NULLS)) db_test_nulls(str_s(item), len, group_name(g), num, "db_add");
    if (!write_record(head, hlen, item)) {
        drop_write_handle();
        lib_setpaused();
        return 0;
    }
    int pnt = fdbn_len;
    if (!db_add_idx(fdbn_fid, g, num, pnt, reclen)) {
        // The record stays in the bucket without an index entry.
        fdbn_len += reclen;
        dbn[fdbn_fid].used += reclen;
        list_dead(fdbn_fid, g, num, pnt, reclen);
        return 0;
    }
    note_undo(fdbn_fid, pnt, true, g, num, reclen);
    m_cache_add(fdbn_fid, g, num, pnt, reclen);
    last_len = reclen;
    fdbn_len += reclen;
    out_setlen(fdbn_len);
    DBN &d = dbn[fdbn_fid];
    d.used += reclen;
    if (d.used != fdbn_len) {
        emsg("Disk usage drifted for bucket db_%d.itm corrected from %d to %d\n", fdbn_fid, d.used, fdbn_len);
        d.used = fdbn_len;
    }
    d.fid = fdbn_fid;
    diskuse_add(reclen);
    return 1;
}

int db_add_link(int g, int num) {
    if (fdbn < 0) {
        emsg("db_add_link: Thats odd, fdbn is closed %d\n", fdbn);
        undo_last();
        return 0;
    }
    int pnt = fdbn_len - last_len;
    if (!db_add_idx(fdbn_fid, g, num, pnt, last_len)) {
        undo_last();
        return 0;
    }
    if (undo_fid == fdbn_fid && undo_pnt == pnt) note_undo(fdbn_fid, pnt, false);
    return 1;
}

void db_forget_last() {
    if (undo_g < 0 || undo_fid < 0 || undo_fid >= kMaxBuckets) return;
    list_dead(undo_fid, undo_g, undo_num, undo_pnt, undo_len);
    undo_g = -1;
}

const char *db_cheat_get() {
    static char buf[100];
    if (fdbn < 0 || fdbn_fid < 0 || fdbn_fid >= kMaxBuckets) return "";
    // ":%d:%d:%d:%d:%d": bucket, offset, length, disk, pile (once per article).
    char *p = buf;
    for (int v : {fdbn_fid, fdbn_len - last_len, last_len, dbn[fdbn_fid].disk, dbn[fdbn_fid].pile}) {
        *p++ = ':';
        p = std::to_chars(p, p + 12, v).ptr;
    }
    *p = '\0';
    return buf;
}

void db_cheat_set(const char *loc) {
    ischeat = 0;
    if (!loc) return;
    char buf[600];
    snprintf(buf, sizeof buf, "%s", loc);
    std::string_view rest(buf);
    std::string_view f[5];
    for (int i = 0; i < 5; i++) {
        size_t c = rest.find(':');
        f[i] = rest.substr(0, c);
        if (c == std::string_view::npos) {
            if (i < 4) return;
            break;
        }
        rest.remove_prefix(c + 1);
    }
    int num, fid, pnt, len;
    if (!parse_field(f[1], &num) || !parse_field(f[2], &fid) || !parse_field(f[3], &pnt) ||
        !parse_field(f[4], &len))
        return;
    mcheat = MREC{0, static_cast<short>(fid), 0, num, len, pnt, -1, nullptr};
    ischeat = 1;
}

const MREC *db_cheat_rec() { return ischeat ? &mcheat : nullptr; }

// ============================================================================
// The write bucket
// ============================================================================

int db_open_n_g(int g) {
    if (!out_inited) out_init();
    if (!db_ispile()) {
        if (waspile) {
            emsg("FATAL, PILE settings changed on live system, piles cannot be switched off while the "
                 "server runs: restore expire.conf and report this to your vopal support contact\n");
            vopal_exit("FATAL, PILES EXPIRE.CONF CHANGED", __FILE__, __LINE__);
        }
        return db_open_n();
    }
    return open_with_piles(g);
}

int db_open_n() {
    if (is_readonly()) return -1;
    if (fdbn < 0) {
        if (!fdbn_name[0]) {
            emsg("Db_current should be set by db_init from last entry in dbfid.idx\n");
            fdbn_fid = 0;
            snprintf(fdbn_name, sizeof fdbn_name, "%s", fid_name(0));
        }
        fdbn = item_open_append(fdbn_name);
        imsg("fid_name dbn_name {%s} %d\n", fdbn_name, fdbn);
        if (fdbn < 0) {
            filemsg("%s\n", fdbn_name);
            return 0;
        }
        fdbn_len = static_cast<int>(dbf_len(fdbn));
    }
    if (fdbn_len > db_bucket_size() && !db_choose_next()) return 0;
    return 1;
}

int db_choose_next() {
    if (db_ispile()) {
        out_switch();
        return 1;
    }
    // Everything indexed so far reaches the kernel before another bucket is
    // written, so that a restart after a kill only has to look at one bucket.
    idx_write_flush("choose_next");
    db_flush_index();
    drop_write_handle();
    int f = db_next_fid();
    if (f < 0) return 0;
    fdbn_fid = f;
    fdbn_len = 0;
    snprintf(fdbn_name, sizeof fdbn_name, "%s", fid_name(f));
    // BUCKET_NOFILL starts the bucket afresh, but never at the cost of stored
    // articles: a bucket the fill search chose keeps its file.
    if (config_true(C_BUCKET_NOFILL) && dbn[f].used == 0) {
        dblog("Removed choose_next %s\n", fdbn_name);
        unlink(fdbn_name);
    }
    dblog("Choose next bucket %s\n", fdbn_name);
    fdbn = item_open_append(fdbn_name);
    imsg("fdbn_name aaa %s %d\n", fdbn_name, fdbn);
    if (fdbn < 0) {
        filemsg("Could not append to {%s} \n", fdbn_name);
        return 0;
    }
    fdbn_len = static_cast<int>(dbf_len(fdbn));
    return 1;
}

int db_fdbn() { return fdbn; }

int db_fdbn_fid() { return fdbn_fid; }

void db_set_fdbn(int fid) {
    drop_write_handle();
    fdbn_fid = fid;
    fdbn_len = 0;
    if (fid >= 0 && fid < kMaxBuckets)
        snprintf(fdbn_name, sizeof fdbn_name, "%s", fid_name(fid));
    else
        fdbn_name[0] = 0;
}

int db_close_fdbn() {
    if (fdbn < 0) return 1;
    int ok = dbf_close(fdbn);
    fdbn = -1;
    return ok;
}

// ============================================================================
// Write slots (piles)
// ============================================================================

int out_init() {
    if (!spool_read_once) {
        spool_read_once = 1;
        db_init_spool();
    }
    dbn_trim_load();
    idx_write_setup(config_true(C_IDX_WRITE_CACHE), config_get(C_IDX_WRITE_CACHE));
    if (!db_ispile() || out_inited) {
        if (!db_ispile()) out_inited = 1;
        return 1;
    }
    int n = get_sort_piles_nf();
    if (n > kSlots) n = kSlots;
    imsg("Out init called %d piles\n", n);
    out_inited = 1;
    for (int s = 0; s < kSlots; s++) out_h[s] = out_fid[s] = -1;
    if (!is_readonly() && !get_expire_mode())
        for (int s = 0; s < n; s++) out_open(s);
    return 1;
}

int out_open(int slot) {
    if (is_readonly()) return 1;
    if (slot < 0 || slot >= kSlots) return 0;
    if (out_fid[slot] < 0) {
        db_set_wanted(slot % db_nspool() + 1);
        out_fid[slot] = db_next_fid_type(slot, 0);
        db_set_wanted(0);
        imsg("Opening bucket %d for pile [%d]=%d\n", out_fid[slot], slot,
             group_expire_policy().expire_htopile(slot));
        if (out_fid[slot] < 0) return 0;
    }
    return open_slot_file(slot);
}

void out_close(int slot) {
    if (!slots_on() || slot < 0 || slot >= kSlots) return;
    if (out_fid[slot] >= 0) dbn_isbusy[out_fid[slot]] = 0;
    if (out_h[slot] >= 0) dbf_close(out_h[slot]);
    out_h[slot] = out_fid[slot] = -1;
}

void out_closeall() {
    if (!slots_on()) return;
    for (int s = 0; s < kSlots; s++) {
        if (out_h[s] >= 0) dbf_close(out_h[s]);
        out_h[s] = -1;
    }
}

void out_reset() {
    if (!slots_on()) return;
    out_closeall();
    for (int s = 0; s < kSlots; s++) out_close(s);
}

void out_close_id(int fid) {
    if (!slots_on()) return;
    for (int s = 0; s < kSlots; s++)
        if (out_fid[s] == fid && out_h[s] >= 0) out_close(s);
}

void out_flush() {
    if (!slots_on()) return;
    for (int s = 0; s < kSlots; s++)
        if (out_h[s] >= 0) dbf_flush(out_h[s]);
}

void out_flush_id(int fid) {
    if (!slots_on()) return;
    for (int s = 0; s < kSlots; s++)
        if (out_fid[s] == fid && out_h[s] >= 0) dbf_flush(out_h[s]);
}

void out_switch() {
    if (!slots_on()) return;
    int n = get_sort_piles_nf();
    if (n > kSlots) n = kSlots;
    for (int s = 0; s < n; s++) {
        out_close(s);
        db_set_wanted(s % db_nspool() + 1);
        out_fid[s] = db_next_fid_type(s, 1);
        db_set_wanted(0);
        if (out_fid[s] >= 0) dbn_isbusy[out_fid[s]] = 1;
    }
}

void out_setlen(int len) {
    if (cur_out >= 0 && cur_out < kSlots) out_len[cur_out] = len;
}

// ============================================================================
// Deferred removal and NUL test
// ============================================================================

void remove_later(int fid) {
    FILE *f = fopen(later_path(), "ae");
    if (!f) {
        filemsg("Cannot write %s\n", later_path());
    } else {
        fprintf(f, "%d\n", fid);
        fclose(f);
    }
    if (fid >= 0 && fid < kMaxBuckets) dbn_isdel[fid] = 1;
}

void db_do_later() {
    if (is_readonly()) return;
    FILE *f = fopen(later_path(), "re");
    if (!f) return;
    int fids[kLaterLines];
    int n = 0;
    char line[600];
    while (n < kLaterLines && fgets(line, 591, f)) {
        if (line[0] < '0' || line[0] > '9') continue;
        int v = 0;
        std::from_chars(line, line + strlen(line), v);
        fids[n++] = v;
    }
    fclose(f);
    unlink(later_path());
    for (int i = 0; i < n; i++) {
        int fid = fids[i];
        if (fid < 0 || fid >= kMaxBuckets) continue;
        char path[kPath];
        snprintf(path, sizeof path, "%s", fid_name(fid));
        imsg("Remove Later (%s) \n", path);
        dbn[fid].inuse = 0;
        dbn_isdel[fid] = 0;
        dbn_pending[fid] = 0;
        dblog("Removing later %s\n", path);
        if (unlink(path) != 0 && errno != ENOENT) {
            filemsg("Remove later {%s} failed\n", path);
            remove_later(fid);
            dbn[fid].inuse = 1;
            dbn_isdel[fid] = 1;
        }
        dbn[fid].used = 0;
        dbn[fid].free = 0;
    }
}

int db_test_nulls(const char *text, int len, const char *gname, int num, const char *word) {
    if (!config_true(C_TEST_NULLS)) return 0;
    const char *nul = static_cast<const char *>(memchr(text, 0, len));
    if (!nul) return 0;
    int left = static_cast<int>(text + len - nul);
    if (left < 2) return 1;
    emsg("null found in item we are writing %d  %s:%d\n", left, gname, num);
    char path[kPath];
    snprintf(path, sizeof path, "%s", file_log("null.log"));
    if (FILE *f = fopen(path, "ae")) {
        fprintf(f, "%s Null found in item %d/%d left %s:%d \n", word, static_cast<int>(nul - text), len, gname,
                num);
        fclose(f);
    }
    return 1;
}

void db_add_reset() {
    fdbn = fdbn_fid = -1;
    fdbn_name[0] = '\0';
    fdbn_len = last_len = waspile = 0;
    for (int s = 0; s < kSlots; s++) out_h[s] = out_fid[s] = out_len[s] = 0;
    out_inited = 0;
    cur_out = -1;
    spool_read_once = 0;
    mcheat = MREC{};
    ischeat = 0;
    undo_fid = undo_pnt = undo_g = -1;
    nundo = 0;
}
