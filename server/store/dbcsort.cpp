// dbcsort.cpp: the continuous sort of the newest part of dbi.idx, and the
// index catch-up of slaves and read-only servers. Every SORT_FREQ minutes,
// or when the index has grown by the sort size, the writing server takes the
// newest records as one block, sorts the live ones in place by group and
// number and chains each group inside the block; then, in slices, it
// repoints the one record per group before the block whose jump led into it.
// Until that is done, db_jumpin corrects jumps into the block for readers.
// Before touching this file:
// - The sorted block is first written whole to dbsrt.blk (its offset, its
//   length, the records) and only then over the block in dbi.idx; the file
//   goes once the block is in the kernel. A kill in between leaves
//   dbsrt.blk, and db_sort_recover writes it again at the next start, so no
//   live record is lost to a half-written block.
// - resort.dat exists from before the block is written until the repointing
//   is complete; at start-up it queues a full resort, and the check after an
//   unclean stop puts every chain in file order again.
// - No block is sorted while the index is held for a resort or an expire
//   process, while an expiry runs, or while a cancel pass walks the index.
// - gid_first in memory is not kept by appends (they write dbfirst.idx
//   only); the end of a repointing reads the file before it writes the
//   table whole.
// - Dead records are sorted with the live ones (only invalid records become
//   empty ones), so that every group's last-record offset stays its own.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/path.h"
#include "lib/vopal.h"
#include "server/expire/expire.h"
#include "server/store/db_int.h"
#include "server/store/dbf.h"
#include "server/store/dbjobs.h"
#include "server/group/group.h"
#include "server/proc/proc.h"

namespace {
constexpr int kMinSortRecs = 10000;   // the sort size without SORT_SIZE, at least
constexpr int kRepointSlice = 50001;  // records looked at per repointing slice
constexpr int kReplicaBig = 50001;    // with REPLICATE, a cached group this big is dropped
constexpr int kRetryFirst = 60;       // seconds between tries of a failed last repointing step

int sortsz;
int srtbase;
int basep, baseend;
std::vector<int> srtgid;
int srtupto;
int insrt;
time_t first_failed;  // when the last step of a repointing last failed, 0 when it did not
time_t last_sort;
long long last_len;
// db_idle_slave: the index length seen last time, -1 before the first look.
long long seen_len = -1;

std::string journal() { return file_work("dbsrt.blk"); }

// The block image: records written at offset base. The journal holds two
// little-endian 32-bit words (offset, record count), then the records.
bool write_block(int base, const std::vector<char> &image) {
    std::string path = journal(), tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "we");
    if (!f) {
        filemsg("lastmb cannot write %s\n", tmp.c_str());
        return false;
    }
    char head[8];
    db_put32(head, base);
    db_put32(head + 4, static_cast<int>(image.size() / kFrec));
    bool ok =
        fwrite(head, 1, 8, f) == 8 && fwrite(image.data(), 1, image.size(), f) == image.size();
    if (fclose(f) != 0) ok = false;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        filemsg("lastmb cannot write %s\n", path.c_str());
        unlink(tmp.c_str());
        return false;
    }
    int h = db_fdbi();
    ok = dbi_seek(h, base, 0) && dbi_write(h, image.data(), static_cast<int>(image.size())) ==
                                     static_cast<int>(image.size());
    if (!ok) filemsg("lastmb update failed\n");
    if (db_flush_index()) unlink(path.c_str());
    return ok;
}

// gid_first from dbfirst.idx as it stands: a group's first record appended
// since the start is entered only in the file, so the table in memory may
// lack it, and writing that table whole would cut the group off.
bool load_first() {
    db_flush_index();
    const char *path = db_workfile("dbfirst.idx");
    FILE *f = fopen(path, "re");
    if (!f) return false;
    std::fill(gid_first, gid_first + xmax_groups, -1);
    char w[4];
    for (int i = 0; i < xmax_groups && fread(w, 1, 4, f) == 4; i++) gid_first[i] = db_get32(w);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

int number(int key) {
    const char *s = config_get(key);
    int v = 0;
    std::from_chars(s, s + strlen(s), v);
    return v;
}
}  // namespace

// ---- The continuous sort ---------------------------------------------------------------

int db_sortsz() {
    if (sortsz) return sortsz;
    int v = number(C_SORT_SIZE);
    if (v < 1) {
        long long bytes = db_fdbi_len();
        v = static_cast<int>(bytes / 300);
        if (v < kMinSortRecs) v = kMinSortRecs;
    }
    sortsz = v;
    imsg("Continuous sort size is %dk\n", sortsz * kFrec / 1024);
    return sortsz;
}

void db_sort_bk() {
    int period = number(C_SORT_FREQ);
    if (period <= 0) period = 60;
    if (insrt) {
        db_srt_finish();
        return;
    }
    if (is_readonly() || !config_true(C_SORT_LASTMB)) return;
    if (db_isinresort() || is_expiring() || db_incancel()) return;
    time_t now = lib_time();
    bool due = now - last_sort > static_cast<time_t>(period) * 60;
    if (!due)
        due = db_fdbi_len() - last_len > static_cast<long long>(db_sortsz()) * kFrec &&
              now != last_sort;
    if (!due) return;
    last_sort = now;
    db_sort_lastmb();
    if (db_fdbi_len() > 0) last_len = db_fdbi_len();
}

int db_sort_start() {
    if (!insrt) db_sort_lastmb();
    return 1;
}

void db_sort_lastmb() {
    if (db_fdbi() < 0 && !db_openi()) return;
    imsg("Starting sort lastmb\n");
    int size = db_sortsz();
    // Dead records are sorted along with the live ones: a group whose last
    // record is a dead one inside the block must find it at its own place,
    // or the next append would link another group's record.
    std::vector<MREC> live;
    live.reserve(static_cast<size_t>(size));
    if (srtgid.empty()) srtgid.assign(static_cast<size_t>(xmax_groups), -1);
    long long nrec = db_fdbi_len() / kFrec;
    srtbase = static_cast<int>(nrec - size > 0 ? nrec - size : 0);
    basep = srtbase * kFrec;
    imsg("Starting sort lastmb from %d\n", basep);
    int h = db_fdbi(), nread = 0;
    for (long long off = basep; static_cast<int>(live.size()) < size; off += kFrec) {
        char frec[kFrec];
        if (!dbi_seek(h, off, 0) || dbi_read(h, frec, kFrec) != kFrec) break;
        nread++;
        MREC m;
        if (frec_to_mrec(frec, static_cast<int>(off), &m)) live.push_back(m);
    }
    if (live.size() > 2)
        std::sort(live.begin(), live.end(),
                  [](const MREC &a, const MREC &b) { return resort_cmp(&a, &b) < 0; });
    imsg("Writing new data %d records\n", static_cast<int>(live.size()));
    baseend = basep + nread * kFrec;
    std::vector<char> image(static_cast<size_t>(nread) * kFrec, 0);
    for (size_t i = 0; i < live.size(); i++) {
        MREC m = live[i];
        bool next_same = i + 1 < live.size() && live[i + 1].gid == m.gid;
        m.jump = next_same ? basep + static_cast<int>(i + 1) * kFrec : -1;
        m.ipnt = basep + static_cast<int>(i) * kFrec;
        mrec_to_frec(&m, image.data() + i * kFrec);
        live[i] = m;
    }
    if (static_cast<int>(live.size()) < nread) {
        imsg("Filling in gap of %d records\n", nread - static_cast<int>(live.size()));
        for (int i = static_cast<int>(live.size()); i < nread; i++)
            db_put32(image.data() + i * kFrec + 16, -1);
    }
    FILE *r = fopen(file_work("resort.dat"), "we");
    if (r) {
        fputs("Need resort", r);
        fclose(r);
    }
    write_block(basep, image);
    imsg("Finding first gid's\n");
    std::fill(srtgid.begin(), srtgid.end(), -1);
    for (size_t i = 0; i < live.size(); i++) {
        unsigned gid = live[i].gid;
        if (static_cast<int>(gid) >= xmax_groups) continue;
        if (i == 0 || live[i - 1].gid != gid) srtgid[gid] = live[i].ipnt;
        if (i + 1 == live.size() || live[i + 1].gid != gid) gid_last[gid] = live[i].ipnt;
    }
    imsg("Now scan any still left and set gid_first correctly\n");
    insrt = 1;
    srtupto = 0;
    db_clear_cache("sortlastmb");
}

int db_srt_finish() {
    imsg("Scanning for inbound pointers %d/%d \n", srtupto, srtbase);
    if (db_fdbi() < 0 && !db_openi()) return 0;
    int h = db_fdbi();
    bool cut = false;
    for (int done = 0; srtupto < srtbase; srtupto++, done++) {
        if (done >= kRepointSlice) return 1;
        char frec[kFrec];
        long long off = static_cast<long long>(srtupto) * kFrec;
        if (!dbi_seek(h, off, 0) || dbi_read(h, frec, kFrec) != kFrec) {
            cut = true;
            break;
        }
        MREC m;
        if (!frec_to_mrec(frec, static_cast<int>(off), &m) ||
            static_cast<int>(m.gid) >= xmax_groups)
            continue;
        if (m.jump < basep || m.jump >= baseend || srtgid[m.gid] < 0) continue;
        m.jump = srtgid[m.gid];
        m_update(&m);
        srtgid[m.gid] = -1;
    }
    if (cut) imsg("lastmb: index ends before the block, repointing stops there\n");
    // Until the new first entries are on disk the readers' jumps stay
    // corrected, and the last step is tried again a minute later.
    time_t now = lib_time();
    if (first_failed && now - first_failed < kRetryFirst) return 1;
    if (!load_first()) {
        filemsg("lastmb: cannot read %s, will try again\n", db_workfile("dbfirst.idx"));
        first_failed = now;
        return 1;
    }
    for (int gid = 0; gid < xmax_groups && gid < static_cast<int>(srtgid.size()); gid++)
        if (srtgid[gid] >= 0) gid_first[gid] = srtgid[gid];
    if (!db_write_first()) {
        first_failed = now;
        return 1;
    }
    first_failed = 0;
    insrt = 0;
    db_write_last();
    std::vector<int>().swap(srtgid);
    unlink(file_work("resort.dat"));
    db_clear_cache("resort_Finish");
    db_flushed();
    imsg("lastmb sort completed\n");
    return 0;
}

void db_srt_flush() {
    while (insrt && db_srt_finish()) {
    }
}

int db_insrt() { return insrt; }

int db_jumpin(int gid, int jump, int from) {
    if (!insrt || jump < basep || jump >= baseend) return jump;
    if (from >= basep) return jump;
    if (gid < 0 || gid >= static_cast<int>(srtgid.size()) || srtgid[gid] < 0) return jump;
    imsg("Sort in progress, patching jump %d:%d->%d\n", gid, jump, srtgid[gid]);
    return srtgid[gid];
}

void db_sort_recover() {
    std::string path = journal();
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return;
    char head[8];
    std::vector<char> image;
    bool ok = fread(head, 1, 8, f) == 8;
    int base = ok ? db_get32(head) : -1, n = ok ? db_get32(head + 4) : -1;
    if (ok && base >= 0 && base % kFrec == 0 && n >= 0) {
        image.resize(static_cast<size_t>(n) * kFrec);
        ok = fread(image.data(), 1, image.size(), f) == image.size();
    } else {
        ok = false;
    }
    fclose(f);
    if (!ok || is_readonly() || (db_fdbi() < 0 && !db_openi())) {
        if (!ok) emsg("db: %s is cut, the block it held was not written\n", path.c_str());
        if (!ok) unlink(path.c_str());
        return;
    }
    int h = db_fdbi();
    // The block sorted records the index held; past its end the index was
    // lost or cut since, and writing it would leave a gap before it.
    if (base + static_cast<long long>(image.size()) > db_fdbi_len()) {
        emsg("db: %s names records past the end of dbi.idx, dropped\n", path.c_str());
        unlink(path.c_str());
        return;
    }
    emsg("db: a sorted index block was cut by a stop, writing it again from %s\n", path.c_str());
    if (dbi_seek(h, base, 0) &&
        dbi_write(h, image.data(), static_cast<int>(image.size())) ==
            static_cast<int>(image.size()) &&
        db_flush_index())
        unlink(path.c_str());
    else
        filemsg("db: cannot write the sorted block again\n");
}

// ---- Index catch-up ------------------------------------------------------------------

int db_idle_slave() {
    if (!config_true(C_INDEX_CHANGES) || is_mastermaster() || db_files_held()) return 1;
    struct stat st;
    long long len = stat(db_workfile("dbi.idx"), &st) == 0 ? st.st_size : 0;
    // An empty index is a first look too: the store's first records come
    // after it and must be taken up like any others.
    if (seen_len >= 0 && len > seen_len) {
        seen_len = db_idle_addnew(seen_len, len);
        return 1;
    }
    seen_len = len;
    return 1;
}

int db_idle_addnew(long long oldlen, long long newlen) {
    time_t start = lib_time();
    db_close_index();
    if (!db_openi()) return static_cast<int>(oldlen);
    int h = db_fdbi();
    if (!dbi_seek(h, oldlen, 0)) {
        filemsg("dbi: Seek failed %d\n", static_cast<int>(oldlen));
        return static_cast<int>(oldlen);
    }
    int ncached = 0, nnew = 0, nfreed = 0;
    long long off = oldlen - oldlen % kFrec;
    for (; off + kFrec <= newlen; off += kFrec) {
        char frec[kFrec];
        if (!dbi_seek(h, off, 0) || dbi_read(h, frec, kFrec) != kFrec) break;
        MREC m;
        if (!frec_to_mrec(frec, static_cast<int>(off), &m)) {
            emsg("Idx read bad item from index? :%d\n", static_cast<int>(off / kFrec));
            continue;
        }
        if (m.len == 0 || dbn_istrim[m.fid]) continue;
        int g = gid_to_group(static_cast<int>(m.gid));
        if (g < 0) continue;
        nnew++;
        // A number above the high mark is an article this process has not
        // counted. One at or below it may already be in the count, taken
        // from a directory read or a count of the index since the last look:
        // the count is taken again from the index at the group's next use.
        if (m.num > group_getend(g)) {
            group_setend(g, m.num);
            group_addrange(g, 1);
        } else {
            group_setrange(g, -1);
        }
        int slot = g_cache_find(g);
        if (slot < 0) continue;
        if (config_true(C_REPLICATE) && group_getrange(g) >= kReplicaBig) {
            imsg("index_changes: freeing index (%s)\n", group_name(g));
            g_free(slot, "index_changes");
            nfreed++;
            continue;
        }
        g_cache_add(slot, frec, static_cast<int>(off));
        ncached++;
    }
    imsg("changes: Cached=%d New=%d start=%d end=%d, freed=%d, In %d seconds\n", ncached, nnew,
         static_cast<int>(oldlen), static_cast<int>(newlen), nfreed,
         static_cast<int>(lib_time() - start));
    return static_cast<int>(off);
}

void db_csort_reset() {
    sortsz = srtbase = basep = baseend = 0;
    srtgid.clear();
    srtupto = insrt = 0;
    first_failed = 0;
    last_sort = 0;
    last_len = 0;
    seen_len = -1;
}
