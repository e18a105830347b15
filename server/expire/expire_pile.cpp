// expire_pile.cpp: the pile-mode run. The store deletes the whole buckets of
// piles over their share or older than their days and zeroes the index
// records that pointed into them; every (group id, number) pair lost that
// way comes here, and a walk over the history drops those pairs. Also the
// small-block pool the pairs live in, the per-group lowest numbers the walk
// records for the index resort, hist.exp for paged history, and the end of
// a history walk that both modes share.
// Before touching this file:
// - The lost-pair hash lives from the index patch of one run to its end.
// - In the spawned expire process the writing server is paused twice: its
//   index from the bucket deletion to the end of the index patch, its
//   history while the lines it appended meanwhile are walked and the new
//   history is switched in.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/path.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/coord/coord.h"
#include "server/store/db.h"
#include "server/expire/expctl.h"
#include "server/expire/expire.h"
#include "server/expire/expire_int.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/overview/item.h"

namespace {
constexpr int kChains = 10000;       // fixed: chains of the lost-pair hash
constexpr int kBlock = 796;          // fixed: bytes of a pool chunk
constexpr int kLinesFirst = 1000;    // lines a walk slice handles before it looks at the clock
constexpr int kLoggedOld = 100;      // entries below the low mark logged per run
// Seconds a walk slice may take before it is logged as a warning.
constexpr int kSlowSlice = 5;

// Pairs are matched on gid, while the chain is chosen from the group's index. They live in the
// phead pool and are freed together, not singly.
struct Pair {
    int gid, num;
    Pair *next;
};
Pair *pile_h[kChains];
// Pairs recorded since the last reset. expire_gone_free leaves this count alone, and expire_save
// writes pairs only when it is not 0.
int expired_count;
GetmemBlock *phead;
bool pool_failed_told;
std::vector<int> min_vals;
// 0 means the next walk call starts a new walk; 1 means it resumes at walk_off, with walk_mid
// naming the line expected there.
int walk_state;
long long walk_off;
char walk_mid[201];
std::string last_mid;

// Group 800, number 5 gives 10405 % 10000 = chain 405. A negative sum leaves a negative remainder,
// so the sign is dropped to keep the index in range.
int chain_of(int g, int num) {
    long long h = (13LL * g + num) % kChains;  // no int overflow
    return static_cast<int>(h < 0 ? -h : h);
}

struct Entry {
    std::string name;
    int g, num;
};

// A walk's lines go through this one function.
int walk_line(const char *line) {
    expire_run().s_nhist++;
    return expire_pile_line(line);
}

// Clearing walk_state makes the next walk start over instead of resuming. The -1 sends expire_pile
// to its end state.
int fail_walk() {
    ex_end("History");
    walk_state = 0;
    return -1;
}
}  // namespace

// ============================================================================
// The run
// ============================================================================

void expire_pile() {
    ExpireRun &run = expire_run();
    if (is_debug()) dmsg("Expire pile %d\n", run.estate);
    // Each call does one step: 0 deletes buckets, 1 patches the index, 2 walks the history. State
    // 3 is tested separately below, so a step that sets it also ends the run in the same call.
    if (run.estate == 0) {
        run.t_pile_hist = run.t_xover = run.t_resort = run.nold_trim = 0;
        run.npass = 1;
        expire_gone_free();
        expire_run_begin("Expire starting at %d\n");
        walk_state = 0;
        // Any other result means there is nothing to patch or walk, and the run ends in this call.
        if (db_expire_pile() == 1) {
            imsg("expire: pile, piles deleted, now patch the index\n");
            run.estate = 1;
            if (get_expire_mode()) {
                tell_master("index_pause");
                db_flush2();
                db_clear_cache("index pause");
            }
        } else {
            run.estate = 3;
        }
    } else if (run.estate == 1) {
        run.t_pile_hist = 0;
        int r = db_expire_index();
        // A result of 0 means the patch needs another call, so the state and the index pause both
        // stay. Success and failure alike must release the pause, after the flush.
        if (r != 0 && get_expire_mode()) {
            db_flush2();
            db_clear_cache("expire2");
            tell_master("index_unpause");
        }
        if (r == 1) {
            run.estate = 2;
            imsg("expire: pile, now process history file\n");
        } else if (r < 0) {
            run.estate = 3;
        }
    } else if (run.estate == 2) {
        // Paged history is not rewritten here; its lost pairs are appended to hist.exp at the end
        // state instead.
        if (hist_ispage()) {
            run.estate = 3;
        } else {
            time_t t0 = lib_time();
            int r = expire_history_pile();
            run.t_pile_hist += static_cast<int>(lib_time() - t0);
            if (r == 1) imsg("expire: pile, finished, now switch to new index \n");
            // Failure ends the run just as success does; only 0 keeps state 2 for another slice.
            if (r != 0) run.estate = 3;
        }
    }
    if (run.estate == 3) {
        bool paged = hist_ispage() != 0;
        // Must come before expire_gone_free, which empties the chains that are written out here.
        if (paged) expire_save();
        expire_gone_free();
        if (paged) {
            expired_count = 0;
            if (!get_expire_mode()) hist_expire_oldest_file();
        }
        expire_run_end("Expire completed\n");
    }
    if (is_debug()) dmsg("Expire pile done %d\n", run.estate);
}

// Makes the next expire_pile call begin with the index patch, skipping the bucket deletion and the
// counter resets of state 0.
void pile_expire_pile() { expire_run().estate = 1; }

// ============================================================================
// The lost pairs
// ============================================================================

void expire_pile_del(int gid, int num) {
    if (gid < 0) return;
    Pair *p = static_cast<Pair *>(getmem_malloc(&phead, sizeof(Pair)));
    if (!p) {
        if (!pool_failed_told) emsg("expire: no memory to record lost articles, their history entries stay\n");
        pool_failed_told = true;
        return;
    }
    // The chain must come from the group index, not the gid, because expire_pile_gone hashes the
    // index it is given. Hashing the gid here would hide the pair from that lookup.
    int h = chain_of(gid_to_group(gid), num);
    *p = Pair{gid, num, pile_h[h]};
    // There is no check for duplicates: a pair reported twice is held, counted and saved twice,
    // which does not change a lookup.
    pile_h[h] = p;
    expired_count++;
}

int expire_pile_gone(int g, int num) {
    int gid = group_getgroupid(g);
    for (Pair *p = pile_h[chain_of(g, num)]; p; p = p->next)
        if (p->gid == gid && p->num == num) return 1;
    // Numbers below the group's low mark count as gone even if no pair was recorded. With a low
    // mark of 500, 499 goes and 500 stays.
    if (num < group_getfrom(g)) {
        ExpireRun &run = expire_run();
        if (run.nold_trim++ < kLoggedOld) imsg("expire: Removing old history entry %s:%d\n", group_name(g), num);
        return 1;
    }
    return 0;
}

// The chain heads must be cleared along with the pool, since they point into its chunks. Calling
// this twice does no harm.
void expire_gone_free() {
    for (Pair *&h : pile_h) h = nullptr;
    getmem_free(&phead);
}

// Appends each pair as two raw 32-bit integers in machine byte order, gid first, so 8 bytes a
// pair. Records already in the file are kept.
void expire_save() {
    FILE *f = fopen(file_hist("hist.exp"), "abe");
    if (!f) {
        filemsg("expire: cannot append to %s\n", file_hist("hist.exp"));
        return;
    }
    if (expired_count != 0)
        for (Pair *h : pile_h)
            for (Pair *p = h; p; p = p->next) {
                int32_t pair[2] = {p->gid, p->num};
                fwrite(pair, sizeof pair, 1, f);
            }
    fclose(f);
}

// ============================================================================
// The history walk
// ============================================================================

int expire_history_pile() {
    // Returns 1 when the new history is switched in, 0 when the slice ended with lines left, and
    // -1 on failure.
    ExpireRun &run = expire_run();
    ex_start("History");
    time_t start = lib_time();
    long long slice = expire_slice_start();
    const char *line = nullptr;
    if (walk_state == 0) {
        min_clear();
        hist_flush();
        hnew_begin();
        last_mid.clear();
        walk_off = 0;
        long long hist_max = atoll(config_get(C_HIST_MAX));
        long long size = hist_current_size();
        // With a size of 1000 and a limit of 300, the walk skips to offset 700 and starts at the
        // line after it. If no line can be read there, walk_off stays 0 and the whole history is
        // walked.
        if (hist_max > 0 && size > hist_max) {
            imsg("expire: apply hist_max %d to trim history, skip to %d\n", static_cast<int>(hist_max),
                 static_cast<int>(size - hist_max));
            // The lines before are left out; the line cut by the offset too.
            if (hist_line(size - hist_max)) walk_off = hist_upto();
        }
        line = hist_line(walk_off);
        if (!line) {
            emsg("Nothing to expire\n");
            return fail_walk();
        }
        std::string copy = line;
        if (!walk_line(copy.c_str()) || run.giveup) return fail_walk();
        walk_off = hist_upto();
        line = hist_line(walk_off);
        if (!line) {
            int ok = expire_walk_tail(walk_off, walk_line);
            ex_end("History");
            walk_state = 0;
            return ok ? 1 : -1;
        }
        copy_mid(walk_mid, line);
        walk_state = 1;
    } else {
        line = expire_restart(walk_off, walk_mid, "expire: pile Found restart position {%s} \n");
        if (!line) return fail_walk();
    }
    for (int n = 0;; n++) {
        std::string copy = line;
        // Cleared before each line, so the test below reports only a seek made while this line was
        // handled.
        hist_clear_seeked();
        if (!walk_line(copy.c_str()) || run.giveup) return fail_walk();
        walk_off = hist_upto();
        line = hist_seeked() ? hist_line(walk_off) : hist_next();
        if (!line) {
            int ok = expire_walk_tail(walk_off, walk_line);
            ex_end("History");
            walk_state = 0;
            return ok ? 1 : -1;
        }
        // The clock is not consulted until n passes 1000. The line just read is not handled yet:
        // its id and offset are kept, and the next slice begins with it.
        if (n > kLinesFirst && expire_slice_over(slice, n, kLinesFirst)) {
            copy_mid(walk_mid, line);
            break;
        }
    }
    ex_end("History");
    int took = static_cast<int>(lib_time() - start);
    if (took > kSlowSlice)
        wmsg("expire: pile Expire took %d seconds. state=%d upto=%d\n", took, walk_state, run.purge_upto);
    return 0;
}

// Returns 0 only when writing the new history fails; a line that is dropped on purpose still
// returns 1.
int expire_pile_line(const char *line) {
    ExpireRun &run = expire_run();
    std::string mid = hist_mid(line);
    // Only neighbouring lines with the same id are caught. The repeat is left out of the new
    // history, and last_mid carries the check across slices.
    if (!last_mid.empty() && mid == last_mid) return 1;
    last_mid = mid;
    time_t now = lib_time();
    int arrived = hist_date_arrived(line);
    const char *t1 = strchr(line, '\t');
    const char *t2 = t1 ? strchr(t1 + 1, '\t') : nullptr;
    std::vector<Entry> list;
    bool goes = false;
    if (t2) {
        for (const char *p = t2 + 1;;) {
            while (*p == ' ') p++;
            if (!*p) break;
            const char *e = p;
            while (*e && *e != ' ') e++;
            std::string ent(p, e);
            p = e;
            size_t slash = ent.rfind('/');
            // Entries have the form group/number, split at the last slash. One without a slash, or
            // with nothing before it, is skipped.
            if (slash == std::string::npos || slash == 0) continue;
            int num = atoi(ent.c_str() + slash + 1);
            std::string name = ent.substr(0, slash);
            run.s_nart++;
            int g = group_find(name.c_str());
            // Entries of unknown groups do not join the list, so a line with no other entries is
            // treated below as one without articles.
            if (g < 0) {
                imsg("Couldn't find group {%s} \n", name.c_str());
                continue;
            }
            min_set(g, num);
            if (expire_isdel(group_namelc(g)) || expire_pile_gone(g, num)) goes = true;
            list.push_back(Entry{name, g, num});
        }
    }
    if (list.empty()) {
        run.s_nold++;
        long remember = static_cast<long>(expire_getremember()) * 86400;
        // A line without articles is kept until its arrival is more than the remember days ago: 7
        // days give 604800 seconds. When expire_hasdel is true it is dropped at once.
        if (expire_hasdel() || now > arrived + remember) {
            run.s_nhistdel++;
            return 1;
        }
        if (!hnew_write(line)) {
            expire_failed("Writing new history file");
            return 0;
        }
        return 1;
    }
    if (!goes) {
        if (!hnew_write(line)) {
            expire_failed("Writing new history file");
            return 0;
        }
        return 1;
    }
    // One lost entry condemns the whole line: a crossposted article loses its entries in all its
    // groups, including those not recorded as lost.
    for (const Entry &e : list) {
        xcache_forget(e.g, e.num);
        run.s_nartdel++;
        run.nkill++;
    }
    run.s_nrealdel++;
    expire_log(list[0].g, list[0].num);
    // Keeps the line up to and including its second tab, so the id and dates remain without
    // entries. A later walk finds no articles on it and applies the remember days. t2 is set here,
    // because the list is filled only when it is.
    std::string out(line, static_cast<size_t>(t2 + 1 - line));
    if (!hnew_write(out.c_str())) {
        expire_failed("Writing new history file");
        return 0;
    }
    return 1;
}

int expire_walk_tail(long long offset, int (*line_fn)(const char *)) {
    bool spawned = get_expire_mode() != 0;
    // The writer is paused before the remaining lines are read, so it cannot append one between
    // the last read and the switch.
    if (spawned) tell_master("history_flush_pause");
    bool ok = true;
    for (const char *l; ok && (l = hist_line(offset)) != nullptr;) {
        std::string copy = l;
        // Taken before line_fn runs, so that history reads made there cannot shift the walk.
        offset = hist_upto();
        ok = line_fn(copy.c_str()) != 0 && !expire_isgiveup();
    }
    // The new history is switched in only if every remaining line was handled and no give-up was
    // asked for.
    if (ok) ok = hist_switch() != 0;
    else hnew_setfail();
    // Reached on failure too; an early return above would leave the writer paused.
    if (spawned) tell_master("history_flush_unpause");
    return ok ? 1 : 0;
}

// ============================================================================
// Lowest numbers and the small-block pool
// ============================================================================

void min_clear() {
    int n = max_groups > 0 ? max_groups : group_n();
    // -1 marks a group for which the walk has seen no number.
    min_vals.assign(static_cast<size_t>(n > 0 ? n : 0), -1);
}

void min_set(int g, int n) {
    if (g < 0 || g >= static_cast<int>(min_vals.size())) return;
    if (min_vals[g] < 0 || n < min_vals[g]) min_vals[g] = n;
}

// Callers must tell two cases apart: 0 for a group outside the table, -1 for a group with no
// number seen.
int min_get(int g) {
    if (g < 0 || g >= static_cast<int>(min_vals.size())) return 0;
    return min_vals[g];
}

// Serves requests from the newest chunk only. With 16-byte pairs a chunk holds 49, and the last 12
// bytes stay unused when the next chunk is added.
void *getmem_malloc(GetmemBlock **pool, int size) {
    if (size < 0) return nullptr;
    if (*pool && (*pool)->left >= size) {
        // The used part is kBlock minus left: with 780 bytes left, the next piece starts at offset
        // 16.
        void *p = (*pool)->data + (kBlock - (*pool)->left);
        (*pool)->left -= size;
        return p;
    }
    if (size > kBlock && *pool) return nullptr;
    GetmemBlock *b = static_cast<GetmemBlock *>(malloc(sizeof(GetmemBlock)));
    if (!b) return nullptr;
    b->left = kBlock;
    b->next = *pool;
    *pool = b;
    if (size > kBlock) return nullptr;
    void *p = b->data;
    b->left -= size;
    return p;
}

void getmem_free(GetmemBlock **pool) {
    while (*pool) {
        // Read before the free, as the link is inside the chunk being released.
        GetmemBlock *next = (*pool)->next;
        free(*pool);
        *pool = next;
    }
}

// Also forgets the walk position, so a walk that was under way starts again from the beginning.
void expire_pile_reset() {
    expire_gone_free();
    expired_count = 0;
    pool_failed_told = false;
    min_vals.clear();
    walk_state = 0;
    walk_off = 0;
    walk_mid[0] = '\0';
    last_mid.clear();
}
