// dbhooks.cpp: the least versions of the store operations that pile storage,
// cancels, store expiry, purging, the bucket sorter and rebuilds provide.
// Until that work arrives the store has no piles, no cancel list, no
// deletion lists and nothing queued for sorting; each function answers so.
#include "server/db.h"

int db_ispile() { return 0; }
void dbn_trim_load() {}
void dbn_trim(int fid) {
    if (fid >= 0 && fid < kMaxBuckets) dbn_istrim[fid] = 1;
}
int db_cancel_find(int, int) { return 0; }
int db_iscancel(int, int) { return 0; }
void db_cancel_load() {}
void del_init() {}
int del_read_total(int) { return 0; }
void bsort_que_add(int) {}
void bsort_que_add_ifpile(int) {}
void db_bucket_ranges_clear() {
    for (int f = 0; f < kMaxBuckets; f++) {
        dbn_start[f] = -1;
        dbn_end[f] = 0;
    }
}
int db_jumpin(int off) { return off; }
void db_idle_slave() {}
int db_isrerun() { return 0; }
void db_rerun_dosome() {}
void db_piles_trim() {}
int db_isrebuild_renumber() { return 0; }
