// xcache.h: the memory around the overview files (xover.h): the read cache of
// recently returned lines, the write-behind cache that batches the lines of
// newly accepted articles per group, the background sort queue that rebuilds
// files found out of order or full of gaps, and the repair of files that the
// spawned expire process rewrote while this server kept appending
// (xovpatch.dat). Read-only servers ask for sorts through xover_sort.do.
// Main thread only; the caches are module state.
#pragma once

#include "lib/str.h"

// ---- Read cache ------------------------------------------------------------------
String xcache_get(int g, int num);             // the cached line, null on a miss
void xcache_store(int g, int num, String line);  // lines of 401 bytes or more are not kept
void xcache_forget(int g, int num);            // an article went (deleted, expired, cancelled)
void xcache_init();                            // (re)creates the cache empty (XOVER_CACHE)
int xcache_hash(int g, int num);               // slot of (g, num)
double xcache_hitrate();                       // hits / (hits + misses)
void xcache_hit();                             // counts a hit (the overview readers)
void xcache_miss();                            // counts a miss

// ---- Write-behind cache ------------------------------------------------------------
// The acceptance pipeline's overview write: queued per group when the cache is
// on (XOVER_WRITE_CACHE; 0 or unset is 1000 lines), else appended at once.
void item_xover_write_cached(int g, int num, String line, int force);
void wcache_init();                    // at start-up
int wcache_on();                       // 1 when lines are queued rather than written
void wcache_shrink();                  // writes out one group's list, the groups in turn
void wcache_write_all();               // writes out every list (server exit)
void wcache_write_one(int g, int after);  // writes g's queued lines numbered above after
int wcache_find_first(int g);          // lowest number queued for g, -1 none

// ---- Background sort ----------------------------------------------------------------
void xidle_sort(int g);        // queues g's file for rebuilding (once until the mark clears)
void xidle_do();               // one step (every second, from the tick)
void xidle_do_file();          // sort requests of read-only servers (every 10 s)
const char *xidle_status();    // "xbuild: q=.." line, "" before the first sort; static

// ---- Repairs and tests --------------------------------------------------------------
int item_xover_test(int ch, int g);  // the administrator's read benchmark; 1
int item_xover_patchend(int g);      // re-appends lines missing after an outside rewrite; 1
int item_xover_findlast(int g);      // number of the file's last line, 0 none, -1 no file
int xtell_master_patch(const char *name);  // appends a group name to xovpatch.dat; 1
void xtell_master_reset();           // forgets and deletes xovpatch.dat
void xtell_check();                  // repairs the groups listed since the last call

// As at start (tests): both caches and the sort queue empty and unmade,
// the counters at 0; reads no setting.
void xcache_reset();
