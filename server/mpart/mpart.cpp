// mpart.cpp: the multi-part assembler's set table and its index file
// part.idx (see mpart.h); the bucket files and the release of complete
// sets are in mpart_bkt.cpp.
//
// Before touching it:
// - Every set sits in one chain of the set table (slot: str_hash of its
//   key) and has exactly one entry in the message-id table (slot: str_hash
//   of its first message-id); parts_del keeps the two in step.
// - part.idx is a sequence of records: 40 bytes of fixed fields, then the
//   key and the message-id texts without terminators. Fixed fields, native
//   32-bit integers unless said: bkt, offset, len, maxparts, part, dbupto
//   (fast: group id), dbclear (fast: article number), dbbkt, then 16-bit
//   subj_len and mid_len, an 8-bit version (10 bucket mode, 11 fast mode)
//   and 3 bytes of padding. Texts are cut to 300 bytes.
// - Each new part is appended to part.idx and flushed to the kernel before
//   the pipeline answers, so a held part survives a kill; the file is
//   rewritten whole (new file renamed over it) after clearings and at
//   shutdown.
#include "server/mpart/mpart.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/memdebug.h"
#include "lib/path.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/store/db.h"
#include "server/mpart/mpart_int.h"

namespace {
constexpr int kRecordFixed = 40;   // fixed: the record's fixed part
constexpr int kTextMax = 300;      // fixed: texts are written cut to this
constexpr int kTextReadMax = 599;  // longer lengths read are taken as this
constexpr int kVerBucket = 10;     // fixed: record versions
constexpr int kVerFast = 11;
constexpr int kTotalAlwaysComplete = 900;  // sets this large are released at once
constexpr int kLetThru = 900;              // seconds of the first start that also store parts
constexpr int kInLogMax = 10000000;        // partin.log starts anew past this size

struct Hparts {
    Parts *parts;
    Hparts *next;
};

PartState state;
Parts *ptable[kPartSlots];
Hparts *htable[kPartSlots];
int nhist = 0;
time_t let_thru = 0;
Parts *store_pts = nullptr;  // fast mode: the set and part being stored
Part *store_p = nullptr;
int store_write = 0;
FILE *idx_f = nullptr;   // part.idx opened for appending
FILE *in_log = nullptr;  // partin.log
int index_size = -1;     // part_index_size, worked out once

char *dup_text(const char *t) { return mystrdup(t, SD_PARTS); }

void put32(unsigned char *at, int v) {
    int32_t x = v;
    memcpy(at, &x, 4);
}
int get32(const unsigned char *at) {
    int32_t x;
    memcpy(&x, at, 4);
    return x;
}

// One record: fixed part and the two texts, as one write.
int write_record(FILE *f, const Part *p, const Parts *set, int f5, int f6, int ver) {
    int sl = static_cast<int>(strnlen(set->subj, kTextMax));
    int ml = static_cast<int>(strnlen(set->mid, kTextMax));
    unsigned char rec[kRecordFixed + 2 * kTextMax] = {};
    put32(rec, p->bkt);
    put32(rec + 4, p->offset);
    put32(rec + 8, p->len);
    put32(rec + 12, p->maxparts);
    put32(rec + 16, p->part);
    put32(rec + 20, f5);
    put32(rec + 24, f6);
    put32(rec + 28, state.dbbkt);
    uint16_t l16 = static_cast<uint16_t>(sl);
    memcpy(rec + 32, &l16, 2);
    l16 = static_cast<uint16_t>(ml);
    memcpy(rec + 34, &l16, 2);
    rec[36] = static_cast<unsigned char>(ver);
    memcpy(rec + kRecordFixed, set->subj, sl);
    memcpy(rec + kRecordFixed + sl, set->mid, ml);
    size_t n = kRecordFixed + sl + ml;
    return fwrite(rec, 1, n, f) == n;
}

int record_fields5(const Part *p) { return state.isfast ? p->grp : state.dbupto; }
int record_fields6(const Part *p) { return state.isfast ? p->num : state.dbclear; }

int part_idx_open() {
    if (idx_f) return 1;
    idx_f = myfopen(file_work("part.idx"), "ab");
    if (!idx_f) emsg("couldn't open %s\n", file_work("part.idx"));
    return idx_f != nullptr;
}

void idx_append(const Part *p, const Parts *set) {
    if (!part_idx_open()) return;
    int ver = state.isfast ? kVerFast : kVerBucket;
    if (!write_record(idx_f, p, set, record_fields5(p), record_fields6(p), ver) ||
        fflush(idx_f) != 0)
        filemsg("part: cannot append to %s\n", file_work("part.idx"));
}

void part_idx_add(const Part *p, const Parts *set) { idx_append(p, set); }
void part_idx_add_new(const Part *p, const Parts *set) { idx_append(p, set); }

void part_log_in(const char *line) {
    if (!strstr(line, "rar")) return;
    if (!in_log) in_log = myfopen(file_log("partin.log"), "a");
    if (!in_log) return;
    fputs(line, in_log);
    fflush(in_log);
    if (ftell(in_log) > kInLogMax) {
        xfclose(in_log);
        in_log = nullptr;
        unlink(file_log("partin.log"));
    }
}

void part_hist_add(Parts *set) {
    Hparts *h = static_cast<Hparts *>(MALLOC2(sizeof(Hparts), M_PARTS));
    int slot = str_hash(set->mid, kPartSlots);
    h->parts = set;
    h->next = htable[slot];
    htable[slot] = h;
    nhist++;
}

int part_hist_del(Parts *set) {
    int slot = str_hash(set->mid, kPartSlots);
    for (Hparts **at = &htable[slot]; *at; at = &(*at)->next) {
        if ((*at)->parts != set) continue;
        Hparts *h = *at;
        *at = h->next;
        FREE2(h, M_PARTS);
        nhist--;
        return 1;
    }
    return 0;
}

Parts *parts_find_only(int slot, const char *key) {
    for (Parts *s = ptable[slot]; s; s = s->next)
        if (strcmp(s->subj, key) == 0) return s;
    return nullptr;
}

Parts *parts_find_add(int slot, const char *key, const char *mid) {
    if (Parts *s = parts_find_only(slot, key)) {
        dmsg("part: Found existing multi part index entry %d (%.90s)\n", slot, key);
        return s;
    }
    Parts *s = static_cast<Parts *>(MALLOC2(sizeof(Parts), M_PARTS));
    s->subj = dup_text(key);
    s->mid = dup_text(mid);
    s->parts = nullptr;
    s->next = ptable[slot];
    ptable[slot] = s;
    part_hist_add(s);
    dmsg("part: Created new multi part index entry %d (%.90s)\n", slot, key);
    return s;
}

Part *new_part(Parts *set, int total, int number) {
    Part *p = static_cast<Part *>(MALLOC2(sizeof(Part), M_PARTS));
    memset(p, 0, sizeof *p);
    p->maxparts = total;
    p->part = number;
    p->next = set->parts;
    set->parts = p;
    return p;
}

// Frees the set's parts and texts and its message-id entry; bytes freed.
double parts_free_parts(Parts *set) {
    double freed = 0;
    if (!part_hist_del(set)) {
        emsg("Could not find history parts entry to free\n");
        vopal_exit("no history parts entry", __FILE__, __LINE__);
    }
    for (Part *p = set->parts; p;) {
        Part *next = p->next;
        state.nparts--;
        state.partsize -= p->len;
        freed += p->len;
        FREE2(p, M_PARTS);
        p = next;
    }
    mystrfree(set->subj, SD_PARTS);
    mystrfree(set->mid, SD_PARTS);
    return freed;
}

// The multi-part test of a subject: key, part number and total, or false.
bool parse_subject(const char *subject, char *key, int *number, int *total) {
    char copy[303];
    snprintf(copy, sizeof copy, "%s", subject);
    char file[101];
    char base[600];
    if (!parts_subject(copy, base, file, number, total)) return false;
    if (strlen(base) >= kTextMax || *total <= 1) return false;
    if (strncasecmp(copy, "re: ", 4) == 0) return false;
    snprintf(key, kTextMax, "%s", base);
    return true;
}

// Keeps the index within its limit by clearing whole buckets, never the current one.
void trim_index() {
    int limit = part_index_size();
    if (state.nparts <= limit) return;
    int keep = limit / 10;
    for (int b = state.dbbkt + 1; b < state.ndbbkt && state.nparts > limit - keep; b++) {
        imsg(
            "part: Too many parts in index %lld, clearing bucket %d, In vopal.conf part_index=%d\n",
            static_cast<long long>(state.nparts), b, limit);
        part_clear_bkt(b);
    }
    for (int b = 0; b < state.dbbkt && state.nparts > limit - keep; b++) {
        imsg("part: Too many parts in index %lld, clearing bucket %d\n",
             static_cast<long long>(state.nparts), b);
        part_clear_bkt(b);
    }
    part_index_rewrite();
}

void release(int slot, Parts *set) {
    state.inprogress = 1;
    parts_send(set);
    parts_del(slot, set);
    state.inprogress = 0;
}

void part_idx_read() {
    imsg("part: Reading part index\n");
    FILE *f = myfopen(file_work("part.idx"), "rb");
    if (!f) return;
    int nread = 0, bad = 0, old = 0, newer = 0;
    unsigned char rec[kRecordFixed];
    char subj[kTextReadMax + 1], mid[kTextReadMax + 1];
    while (fread(rec, kRecordFixed, 1, f) == 1) {
        nread++;
        uint16_t sl16, ml16;
        memcpy(&sl16, rec + 32, 2);
        memcpy(&ml16, rec + 34, 2);
        int sl = sl16 > kTextReadMax ? kTextReadMax : sl16;
        int ml = ml16 > kTextReadMax ? kTextReadMax : ml16;
        if (sl && fread(subj, sl, 1, f) != 1) {
            emsg("part: subject read failed %d\n", sl);
            break;
        }
        if (ml && fread(mid, ml, 1, f) != 1) {
            emsg("part: mid read failed\n");
            break;
        }
        subj[sl] = 0;
        mid[ml] = 0;
        int ver = rec[36];
        if (ver != kVerBucket && ver != kVerFast) {
            bad++;
            continue;
        }
        if (ver == kVerBucket && state.isfast) {
            old++;
            continue;
        }
        if (ver == kVerFast && !state.isfast) {
            newer++;
            continue;
        }
        Parts *set = parts_find_add(part_slot(subj), subj, mid);
        Part *p = new_part(set, get32(rec + 12), get32(rec + 16));
        p->bkt = get32(rec);
        p->offset = get32(rec + 4);
        p->len = get32(rec + 8);
        if (state.isfast) {
            p->grp = get32(rec + 20);
            p->num = get32(rec + 24);
        } else {
            state.dbupto = get32(rec + 20);
            state.dbclear = get32(rec + 24);
        }
        int bkt = get32(rec + 28);
        if (!state.isfast && (bkt < 0 || bkt >= state.ndbbkt)) bkt = 0;
        state.dbbkt = bkt;
        state.nparts++;
        state.partsize += p->len;
    }
    xfclose(f);
    imsg("part: read %lld/%d parts %d bad, %d old, %d new, into index total %.2fmb/%dmb\n",
         static_cast<long long>(state.nparts), nread, bad, old, newer, state.partsize / 1000000,
         static_cast<int>(static_cast<double>(state.ndbbkt) * kPartBucketSize / 1000000));
}

// A set the index shows complete was released before the server stopped,
// or was still waiting for the sender thread: it is released now, here,
// and the index written anew without it. Bucket mode only: in fast mode a
// second release would index its parts twice.
void release_complete_at_start() {
    if (state.isfast) return;
    int released = 0;
    for (int slot = 0; slot < kPartSlots; slot++) {
        for (Parts *s = ptable[slot]; s;) {
            Parts *next = s->next;
            if (parts_complete(s)) {
                state.inprogress = 1;
                parts_send_direct(s, true);
                parts_del(slot, s);
                state.inprogress = 0;
                released++;
            }
            s = next;
        }
    }
    if (!released) return;
    imsg("part: Released %d sets the index showed complete\n", released);
    part_index_rewrite();
}
}  // namespace

PartState &part_state() { return state; }

// ---- Start-up and shutdown ------------------------------------------------------------

int part_init() {
    part_reset();
    if (config_true(C_PART_FAST)) {
        state.isfast = 1;
        state.disable = 0;
    } else if (!part_file_init()) {
        return 0;
    } else {
        state.disable = 0;
    }
    part_idx_read();
    imsg("part: after init, upto %d in bucket %d of %d\n", state.dbupto, state.dbbkt, state.ndbbkt);
    release_complete_at_start();
    char marker[400];
    snprintf(marker, sizeof marker, "%s", file_work("part.old"));
    if (lib_exists(marker)) {
        let_thru = 0;
    } else {
        let_thru = lib_time() + kLetThru;  // only the very first start lets parts through
        lib_mkfile(marker);
    }
    return 1;
}

void part_index_rewrite() {
    if (idx_f) {
        xfclose(idx_f);
        idx_f = nullptr;
    }
    part_close_f();
    char path[400], fresh[420];
    snprintf(path, sizeof path, "%s", file_work("part.idx"));
    snprintf(fresh, sizeof fresh, "%s_new", path);
    FILE *f = myfopen(fresh, "wb");
    if (!f) {
        emsg("part: Could not create (%s)\n", fresh);
        return;
    }
    // The sender's copies have left the table but not yet reached the
    // store: listed too, a kill before their release keeps them.
    std::vector<const Parts *> sets_out;
    for (int slot = 0; slot < kPartSlots; slot++)
        for (const Parts *s = ptable[slot]; s; s = s->next) sets_out.push_back(s);
    parts_queued(&sets_out);
    int parts = 0;
    bool ok = true;
    int ver = state.isfast ? kVerFast : kVerBucket;
    for (const Parts *s : sets_out) {
        for (const Part *p = s->parts; p; p = p->next, parts++)
            if (!write_record(f, p, s, record_fields5(p), record_fields6(p), ver)) ok = false;
    }
    int sets = static_cast<int>(sets_out.size());
    if (fflush(f) != 0 || fsync(fileno(f)) != 0) ok = false;
    if (xfclose(f) != 0) ok = false;
    if (!ok) {
        emsg("Writing part index failed - is workarea disk full? \n");
        unlink(fresh);
        return;
    }
    // rename replaces the old index in one step: there is never a moment without one.
    if (rename(fresh, path) != 0) {
        emsg("part: Rename to (%s) failed\n", path);
        return;
    }
    imsg("part: Re-written file part index with %d items %d parts\n", sets, parts);
}

int part_index_size() {
    if (index_size >= 0) return index_size;
    index_size = atoi(config_get(C_PART_INDEX));
    if (index_size <= 0) {
        int buckets = atoi(config_get(C_PART_BUCKETS));
        index_size = buckets > 100 ? 40000 : buckets > 50 ? 20000 : 10000;
    }
    return index_size;
}

// ---- Called by the acceptance pipeline and the store ---------------------------------------

int part_check(const char *subject, const char *mid, const char *text, int len) {
    if (state.inprogress || state.disable) return 0;
    store_write = 0;
    char key[kTextMax];
    int number = 0, total = 0;
    if (!subject || !parse_subject(subject, key, &number, &total)) return 0;
    dmsg("part: Incoming multi part message %d/%d  %.180s\n", number, total, subject);
    char line[400];
    snprintf(line, sizeof line, "%d/%d %.300s\n", number, total, subject);
    part_log_in(line);
    if (!state.isfast) part_findgap(len);
    int slot = part_slot(key);
    if (number == 0 && !parts_find_only(slot, key)) return 0;  // a description part on its own
    Parts *set = parts_find_add(slot, key, mid);
    Part *p = new_part(set, total, number);
    if (!state.isfast && !part_store(p, text, len)) {
        // A part that is not on disk is not held: the pipeline stores it
        // as it is, rather than answer it accepted and lose it on release.
        set->parts = p->next;
        FREE2(p, M_PARTS);
        if (!set->parts) parts_del(slot, set);
        return 0;
    }
    state.nparts++;
    state.partsize += p->len;
    if (!state.isfast) part_idx_add(p, set);
    state.initems++;
    state.insize += p->len;
    if (state.isfast) {
        store_pts = set;
        store_p = p;
        db_setpart(1);
        store_write = parts_complete(set);
        return 0;
    }
    if (parts_complete(set)) release(slot, set);
    trim_index();
    time_t now = lib_time();
    if (let_thru > now) {
        imsg("part: Letting multi part item thru still as we have just started %d, part_index=%d\n",
             static_cast<int>((let_thru - now) / 60), part_index_size());
        return 0;
    }
    return 1;
}

int part_write_complete() {
    if (!state.isfast) return 1;
    if (store_write && store_pts) {
        Parts *set = store_pts;
        store_pts = nullptr;
        store_p = nullptr;
        store_write = 0;
        release(part_slot(set->subj), set);
        return 1;
    }
    store_pts = nullptr;
    store_p = nullptr;
    if (state.nparts > part_index_size()) part_clear_oldest();
    return 1;
}

int part_callback(int fid, int g, int num, int pnt, int len) {
    if (!store_p || !store_pts) return 1;
    store_p->bkt = fid;
    store_p->grp = g;
    store_p->num = num;
    store_p->offset = pnt;
    store_p->len = len;
    state.insize += len;
    state.partsize += len;
    part_idx_add_new(store_p, store_pts);
    return 1;
}

int part_hist(const char *mid) {
    if (state.isfast || state.disable || !mid) return 0;
    for (Hparts *h = htable[str_hash(mid, kPartSlots)]; h; h = h->next)
        if (strcmp(h->parts->mid, mid) == 0) return 1;
    return 0;
}

// ---- Reports ---------------------------------------------------------------------------------

const char *part_status() {
    static char text[800];
    if (state.disable) return "";
    const PartState &s = state;
    snprintf(
        text, sizeof text,
        "Parts %lld:%d %.0fmb, In %lld %.0fmb, Complete %lld %.0fmb, %.0f%% %.0f%%, Rej %.0f%%\r\n"
        "Drop %.0fmb, Err %lld %lld Rotated %d minutes ago, Upto %d %0.2f %d, Thread send "
        "%lld drop %lld, sync %lld/%lld\r\n",
        static_cast<long long>(s.nparts), nhist, s.partsize / 1000000,
        static_cast<long long>(s.initems), s.insize / 1000000, static_cast<long long>(s.okitems),
        s.oksize / 1000000, 100.0 * s.okitems / (s.initems + 1), 100.0 * s.oksize / (s.insize + 1),
        100.0 * s.nrej / (s.initems + 1), s.dropsize / 1000000, static_cast<long long>(s.nfailed),
        static_cast<long long>(s.readfail), part_age() / 60, s.dbbkt,
        static_cast<double>(s.dbupto) / kPartBucketSize, s.ndbbkt, static_cast<long long>(s.nsend),
        static_cast<long long>(s.ndrop), static_cast<long long>(s.nsync),
        static_cast<long long>(s.nasync));
    return text;
}

void part_showindex(int ch) {
    char line[500];
    for (int slot = 0; slot < kPartSlots; slot++) {
        for (Parts *s = ptable[slot]; s; s = s->next) {
            snprintf(line, sizeof line, "Item %.70s\r\n", s->subj);
            chan_write_s(ch, line);
            for (Part *p = s->parts; p; p = p->next) {
                snprintf(line, sizeof line, "Part %d/%d at %d len %d bucket %d\r\n", p->part,
                         p->maxparts, p->offset, p->len, p->bkt);
                chan_write_s(ch, line);
            }
        }
    }
}

// ---- Set table, for mpart_bkt.cpp -------------------------------------------------------------

Parts *part_chain(int slot) { return slot >= 0 && slot < kPartSlots ? ptable[slot] : nullptr; }
int part_slot(const char *key) { return str_hash(key, kPartSlots); }

void parts_del(int slot, Parts *set) {
    bool found = false;
    for (Parts **at = &ptable[slot]; *at; at = &(*at)->next) {
        if (*at != set) continue;
        *at = set->next;
        found = true;
        break;
    }
    if (!found) {
        emsg("Unable to find part to free\n");
        return;
    }
    parts_free_parts(set);
    FREE2(set, M_PARTS);
}

int parts_total(const Parts *set) {
    int total = 0;
    for (const Part *p = set->parts; p; p = p->next)
        if (p->maxparts > total) total = p->maxparts;
    return total;
}

int parts_complete(const Parts *set) {
    int total = parts_total(set);
    if (total > kTotalAlwaysComplete) return 1;
    if (total < 1) return 0;
    bool held[kTotalAlwaysComplete + 1] = {};
    for (const Part *p = set->parts; p; p = p->next)
        if (p->part >= 0 && p->part <= total) held[p->part] = true;
    for (int n = 1; n <= total; n++)
        if (!held[n]) return 0;
    return 1;
}

void part_reset() {
    for (Hparts *&head : htable) {
        while (Hparts *h = head) {
            head = h->next;
            FREE2(h, M_PARTS);
        }
    }
    for (Parts *&head : ptable) {
        while (Parts *set = head) {
            head = set->next;
            for (Part *p = set->parts, *next; p; p = next) {
                next = p->next;
                FREE2(p, M_PARTS);
            }
            mystrfree(set->subj, SD_PARTS);
            mystrfree(set->mid, SD_PARTS);
            FREE2(set, M_PARTS);
        }
    }
    nhist = 0;
    let_thru = 0;
    store_pts = nullptr;
    store_p = nullptr;
    store_write = 0;
    if (idx_f) xfclose(idx_f);
    idx_f = nullptr;
    if (in_log) xfclose(in_log);
    in_log = nullptr;
    part_bkt_reset();
    state = PartState{};
    index_size = -1;
}
