// xcache.h: the overview caches' own names (their entry points for the rest
// of the server are in item.h). The memory around the overview files: the
// read cache of recently returned lines, the write-behind cache that batches
// the lines of newly accepted articles per group, the background sort queue
// that rebuilds files found out of order or full of gaps, and the repair of
// files that the spawned expire process rewrote while this server kept
// appending (xovpatch.dat). Read-only servers ask for sorts through xover_sort.do.
// Main thread only; the caches are module state.
#pragma once

#include "lib/str.h"
#include "server/overview/item.h"

// ---- Read cache ------------------------------------------------------------------
String xcache_get(int g, int num);             // the cached line, null on a miss
void xcache_store(int g, int num, String line);  // lines of 401 bytes or more are not kept
void xcache_init();                            // (re)creates the cache empty (XOVER_CACHE)
int xcache_hash(int g, int num);               // slot of (g, num)
void xcache_hit();                             // counts a hit (the overview readers)
void xcache_miss();                            // counts a miss

// ---- Write-behind cache ------------------------------------------------------------
int wcache_on();                       // 1 when lines are queued rather than written
void wcache_write_one(int g, int after);  // writes g's queued lines numbered above after
int wcache_find_first(int g);          // lowest number queued for g, -1 none

// ---- Repairs and tests --------------------------------------------------------------
int item_xover_findlast(int g);      // number of the file's last line, 0 none, -1 no file
int xtell_master_patch(const char *name);  // appends a group name to xovpatch.dat; 1
