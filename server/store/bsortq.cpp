// bsortq.cpp: the bucket sorter queue. With piles a full bucket holds its
// groups' articles interleaved; the sorter program vopalsrt reads one bucket,
// writes it sorted by group and number as vopalsrt.itm beside it and leaves
// the patch file vopalsrt.pat (PHEAD, then one ITEM per record with its old
// and new offset, lib/vopal.h). This module queues buckets, starts the
// sorter for one at a time, and puts the sorted file in service. Also the
// per-bucket index record ranges that tell the sorter where its records lie.
// Before touching this file:
// - The sorted file becomes a bucket of a new number; the index records of
//   the old bucket are then repointed (bucket and offset), the index pushed
//   into the kernel, and only then is the old bucket removed. A kill at any
//   moment leaves every record pointing at a whole copy of its article.
// - Nothing is replaced unless every live index record of the bucket's
//   range is found in the patch (by group id and number, or for cross-post
//   links by old offset), the sorted file has the bucket's size, and every
//   patch record was read.
// - A sort that was running while an expiry ran is thrown away unread.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/path.h"
#include "lib/spawn.h"
#include "lib/vopal.h"
#include "server/expire/expire.h"
#include "server/store/db_int.h"
#include "server/group/group.h"
#include "server/store/dbf.h"
#include "server/store/dbjobs.h"
#include "server/proc/proc.h"

namespace {
constexpr int kQueLogMax = 20;          // queueings logged while fewer are waiting
constexpr int kIdleGap = 2;             // the driver acts when more seconds have passed
constexpr int kSortTimeout = 1800;      // a sort without a patch file by then is abandoned
constexpr int kRangeNone = 1000000000;  // fixed: start of a bucket without records

char sort_mask[kMaxBuckets];
int nqued;
int bsort_busy;
int bsort_cur = -1;
time_t bsort_started;
int bsort_pid;
int cancel_bsort;
time_t last_action;
char bsort_xstatus[600];

std::string patch_path() { return file_work("vopalsrt.pat"); }

std::string dir_of(const std::string &path) {
    size_t s = path.rfind('/');
    return s == std::string::npos ? "." : path.substr(0, s);
}

unsigned long long key_of(int gid, int num) {
    return (static_cast<unsigned long long>(static_cast<unsigned>(gid)) << 32) | static_cast<unsigned>(num);
}

struct Patch {
    std::unordered_map<unsigned long long, ITEM> by_id;
    std::unordered_map<int, ITEM> by_at;
    const ITEM *find(const MREC &m, bool *direct) const {
        auto a = by_id.find(key_of(static_cast<int>(m.gid), m.num));
        if (a != by_id.end()) {
            *direct = true;
            return &a->second;
        }
        auto b = by_at.find(m.pnt);
        *direct = false;
        return b == by_at.end() ? nullptr : &b->second;
    }
};

// Calls f(record) for every valid live record of the bucket in its range.
template <class F>
void each_in_range(int fid, int from, int to, F f) {
    if (from < 0) from = 0;
    if (to < 1) to = kRangeNone;
    for (int n = from; n <= to; n++) {
        MREC m;
        int r = idx_read_rec(static_cast<long long>(n) * kFrec, &m);
        if (r < 0) break;
        if (r == 1 && m.len > 0 && m.fid == fid) f(m);
    }
}

bool read_patch(FILE *f, const PHEAD &h, Patch *p) {
    for (int i = 0; i < h.nitem; i++) {
        ITEM it;
        if (fread(&it, sizeof it, 1, f) != 1) {
            emsg("Failed reading patch %d\n", i);
            return false;
        }
        it.next = -1;
        p->by_id[key_of(it.gid, it.item)] = it;
        p->by_at[it.wasat] = it;
    }
    return true;
}

// Repoints the bucket's index records to the new bucket.
void bsort_patch(const PHEAD &h, const Patch &p, int newfid) {
    time_t start = lib_time();
    int from = h.istart < 0 ? 0 : h.istart, to = h.iend < 1 ? kRangeNone : h.iend;
    imsg("bsort: patching from %d to %d\n", from, to);
    int direct = 0, patched = 0;
    each_in_range(h.ibkt, from, to, [&](MREC m) {
        bool d = false;
        const ITEM *it = p.find(m, &d);
        if (!it) {
            imsg("bsort: Patched item missing %d:%d\n", m.gid, m.num);
            return;
        }
        if (d) direct++;
        m.fid = static_cast<short>(newfid);
        m.pnt = it->start;
        m_update(&m);
        patched++;
    });
    imsg("bsort: patch done, took %d seconds, patched %d total %d\n", static_cast<int>(lib_time() - start),
         direct, patched);
    if (direct != h.nitem) imsg("bsort: must be some deleted items %d!=%d\n", direct, h.nitem);
    db_clear_cache("bsort_patch");
    g_free_all("bsort_patch");
}
}  // namespace

// ---- Queueing ------------------------------------------------------------------------

int bsort_que_add(int fid) {
    if (!db_ispile() || is_readonly()) return 1;
    if (db_isfeeder()) {
        imsg("Cannot sort buckets with outgoing live/vfeed feeds\n");
        return 1;
    }
    if (fid < 0 || fid >= kMaxBuckets) return 1;
    nqued++;
    if (nqued < kQueLogMax) imsg("bsort: Qued sort of bucket %d\n", fid);
    sort_mask[fid] = 1;
    return 1;
}

int bsort_que_add_all() {
    for (int f = 0; f < kMaxBuckets; f++)
        if (dbn[f].inuse) bsort_que_add(f);
    return 1;
}

int bsort_que_add_pile(int pile) {
    for (int f = 0; f < kMaxBuckets; f++)
        if (dbn[f].inuse && dbn[f].pile == pile) bsort_que_add(f);
    return 1;
}

int bsort_que_add_ifpile(int fid) {
    if (fid < 0 || fid >= kMaxBuckets) return 1;
    int pile = dbn[fid].pile;
    if (!group_expire_policy().expire_pile_sort(pile)) return 1;
    imsg("bsort: Sorting as pile is set to sort, bkt %d, pile %d\n", fid, pile);
    return bsort_que_add(fid);
}

// ---- The driver --------------------------------------------------------------------

int bsort_idle() {
    if (is_readonly()) return 1;
    time_t now = lib_time();
    if (now - last_action <= kIdleGap) return 1;
    if (is_expiring() && bsort_busy) {
        cancel_bsort = 1;
        imsg("Cancelling current sort as we are expiring\n");
    }
    last_action = now;
    if (!bsort_busy) {
        if (is_expiring() || nqued <= 0) return 1;
        int f = 0;
        while (f < kMaxBuckets && !sort_mask[f]) f++;
        if (f == kMaxBuckets) {
            nqued = 0;
            return 1;
        }
        unlink(patch_path().c_str());
        imsg("bsort: spawn bucket sort %d\n", f);
        bsort_spawn(f);
        bsort_cur = f;
        bsort_started = now;
        bsort_busy = 1;
        sort_mask[f] = 0;
        nqued--;
        return 1;
    }
    if (lib_exists(patch_path().c_str())) {
        imsg("Yes it does exist\n");
        if (!cancel_bsort) {
            stat_start(X_BSORT);
            bsort_process(patch_path().c_str());
            stat_end(X_BSORT);
        } else {
            imsg("Cancelled bsort during expire\n");
        }
        cancel_bsort = 0;
        if (unlink(patch_path().c_str()) != 0) filemsg("Remove of (%s) failed \n", patch_path().c_str());
        bsort_spawn_release();
        bsort_busy = 0;
    }
    if (bsort_busy && now - bsort_started > kSortTimeout) {
        imsg("bsort: timeout\n");
        if (bsort_pid > 0) spawn_kill(bsort_pid);
        bsort_pid = 0;
        if (bsort_cur > 0)
            snprintf(bsort_xstatus, sizeof bsort_xstatus, "Killed vopalsrt process as it didn't finish %d %.400s\n",
                     bsort_cur, fid_name(bsort_cur));
        bsort_busy = 0;
    }
    return 1;
}

int bsort_spawn(int fid) {
    if (dbn_start[fid] < 0) {
        imsgf("bsort: Finding bucket ranges for sorting...\n");
        db_bucket_ranges();
    }
    int max = 0;
    const char *s = config_get(C_BUCKET_SORT_MAX);
    std::from_chars(s, s + strlen(s), max);
    // An argument vector, never a command line split at blanks: install
    // paths may be long and hold blanks.
    std::string prog = file_exe("vopalsrt"), bucket = fid_name(fid), patch = patch_path();
    std::string nums[4] = {std::to_string(fid), std::to_string(dbn_start[fid]),
                           std::to_string(dbn_end[fid]), std::to_string(max)};
    const char *argv[] = {prog.c_str(),    bucket.c_str(),  nums[0].c_str(), patch.c_str(),
                          nums[1].c_str(), nums[2].c_str(), nums[3].c_str(), nullptr};
    bsort_pid = lib_spawn_args(argv);
    std::string shown = prog + " " + bucket + " " + nums[0] + " " + patch + " " + nums[1] + " " +
                        nums[2] + " " + nums[3];
    imsg("Spawned bucket sorter %d %s\n", bsort_pid, shown.c_str());
    return 1;
}

int bsort_spawn_release() {
    if (bsort_pid <= 0) return 1;
    if (spawn_isalive(bsort_pid)) {
        imsgf("Waiting for sort process ...\n");
        lib_spawn_wait_finished(bsort_pid);
        imsgf("Finished waiting it has finished\n");
    }
    bsort_pid = 0;
    return 1;
}

int bsort_process(const char *path) {
    imsg("bsort: Processing patch file from vopalsrt for\n");
    FILE *f = fopen(path, "rbe");
    if (!f) {
        imsg("Can't open %s %s\n", path, strerror(errno));
        return 0;
    }
    struct Close {
        FILE *f;
        ~Close() { fclose(f); }
    } close_f{f};
    PHEAD h;
    if (fread(&h, sizeof h, 1, f) != 1) {
        imsg("Failed to read header %s %s\n", path, strerror(errno));
        return 0;
    }
    h.msg[sizeof h.msg - 1] = 0;
    if (h.version != kPatchVersion) {
        emsg("bsort mismatch version with vopalsrt program %d\n", h.version);
        return 0;
    }
    int old = h.ibkt;
    if (old < 0 || old >= kMaxBuckets) {
        emsg("bsort mismatch version with vopalsrt program %d\n", kPatchVersion);
        return 0;
    }
    if (!h.isok) {
        emsg("vopalsrt failed, examine vopalsrt.log %s\n", h.msg);
        return 0;
    }
    snprintf(bsort_xstatus, sizeof bsort_xstatus, "BSort %d qued, %.80s", nqued, h.msg);
    imsg("bsort: Patching %d entries\n", h.nitem);
    out_close_id(old);
    db_close_read();
    std::string bucket = fid_name(old);
    std::string sorted = dir_of(bucket) + "/vopalsrt.itm";
    long long want = lib_filesize(bucket.c_str()), have = lib_filesize(sorted.c_str());
    if (want < 0 || want != have) {
        fimsg("bsort: sorted bucket is wrong size, ignoring it %d!=%d %s\n", static_cast<int>(have),
              static_cast<int>(want), sorted.c_str());
        unlink(sorted.c_str());
        return 0;
    }
    Patch p;
    if (h.nitem < 0 || !read_patch(f, h, &p)) {
        unlink(sorted.c_str());
        return 0;
    }
    int missing = 0;
    each_in_range(old, h.istart, h.iend, [&](const MREC &m) {
        bool d;
        if (!p.find(m, &d)) missing++;
    });
    if (missing) {
        emsg("bsort: %d index records of bucket %d are not in the patch, the bucket stays as it was\n", missing, old);
        unlink(sorted.c_str());
        return 0;
    }
    int nf = db_fresh_fid(dbn[old].disk, 0);
    if (nf < 0) {
        unlink(sorted.c_str());
        return 0;
    }
    DBN keep = dbn[old];
    dbn[nf].pile = keep.pile;
    std::string target = fid_name(nf);
    if (rename(sorted.c_str(), target.c_str()) != 0) {
        filemsg("bsort: rename of bucket failed %s\n", target.c_str());
        dbn[nf].inuse = 0;
        unlink(sorted.c_str());
        return 0;
    }
    dbn[nf] = DBN{nf, keep.disk, keep.used, keep.free, 1, 0, 0, keep.pile, keep.cdate, {0, 0, 0, 0, 0}};
    dbn_start[nf] = dbn_start[old];
    dbn_end[nf] = dbn_end[old];
    db_bucket_made(nf, keep.disk, keep.pile);
    db_write_fid();
    db_slave_flush_pause();
    bsort_patch(h, p, nf);
    bool pushed = db_flush_index();
    db_slave_flush_unpause();
    if (!pushed) {
        filemsg("bsort: cannot flush the index, bucket %s stays beside %s\n", bucket.c_str(), target.c_str());
        return 0;
    }
    rename(del_name(old), del_name(nf));
    if (unlink(bucket.c_str()) != 0 && errno != ENOENT) {
        filemsg("bsort: remove of bucket failed bkt %d %s\n", old, bucket.c_str());
        remove_later(old);
    } else {
        dbn[old].inuse = 0;
    }
    dbn[old].used = dbn[old].free = 0;
    dbn_start[old] = -1;
    dbn_end[old] = 0;
    db_write_fid();
    imsg("bsort: Patch file processed for vopalsrt\n");
    return 1;
}

const char *bsort_status() { return bsort_xstatus; }

// ---- Record ranges ------------------------------------------------------------------

int db_bucket_ranges() {
    for (int f = 0; f < kMaxBuckets; f++) {
        dbn_start[f] = kRangeNone;
        dbn_end[f] = 0;
    }
    if (db_fdbi() < 0 && !db_openi()) return 1;
    for (int n = 0;; n++) {
        MREC m;
        int r = idx_read_rec(static_cast<long long>(n) * kFrec, &m);
        if (r < 0) break;
        if (r != 1 || m.fid < 0 || m.fid >= kMaxBuckets) continue;
        if (n < dbn_start[m.fid]) dbn_start[m.fid] = n;
        if (n > dbn_end[m.fid]) dbn_end[m.fid] = n;
    }
    return 1;
}

int db_bucket_ranges_clear() {
    for (int f = 0; f < kMaxBuckets; f++) {
        dbn_start[f] = -1;
        dbn_end[f] = 0;
    }
    return 1;
}

void db_bsort_reset() {
    if (bsort_pid > 0) {
        kill(bsort_pid, SIGKILL);
        waitpid(bsort_pid, nullptr, 0);
    }
    bsort_pid = 0;
    for (char &m : sort_mask) m = 0;
    nqued = bsort_busy = 0;
    bsort_cur = -1;
    bsort_started = 0;
    cancel_bsort = 0;
    last_action = 0;
    bsort_xstatus[0] = '\0';
}
