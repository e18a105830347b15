// dbdeps.h: what the article store calls in other modules (process kinds, the
// group table, paths, disk use, the disk-space guard, expiry and piles, the
// process set, the scheduler's command queue, multi-part storage, dates).
// Declared here, by the names those modules give them, until their own
// headers are in the tree; then this file shrinks to includes of them.
#pragma once

#include <ctime>

#include "lib/date.h"      // parsedate
#include "lib/path.h"      // file_work, file_log
#include "server/group.h"  // the group table
#include "server/hist.h"   // hist_current_size

// ---- Server process kinds ----------------------------------------------------
int is_readonly();      // slave of a set or read-only reader: never writes the store
int slave_n();          // process number in a set, 0 for the master or a single server
int get_expire_mode();  // 1 in the spawned expire process

// ---- Per-group tables of expiry and fetching ------------------------------------
void expire_malloc_groups();
void suck_malloc_groups();

// ---- Articles, overview and disk use ----------------------------------------
#include "server/artdel.h"  // item_delete, diskuse_add, diskuse_set
int xov_total_get();              // overview files, thousands of bytes
const char *file_xwork(const char *name, int gid);  // overview path (gid -1: flat)

// ---- Channels -----------------------------------------------------------
void chan_write_s(int ch, const char *text);  // queues a text to a channel

// ---- Disk-space guard, process set, scheduler ------------------------------
void lib_setpaused();
void lib_recheck_space();
void slave_bucket(int fid, int disk, int pile);
int cmdq_add(const char *cmd);
int suck_spawned_expire();        // non-zero while a spawned expire process runs
int is_expiring();                // an expiry runs (here or in a spawned process)

// ---- Expiry rules and piles ------------------------------------------------
int expire_ispile();
int expire_htopile(int slot);
#include "server/gage.h"  // get_sort_piles_nf, gage_getnext

// ---- Multi-part storage ------------------------------------------------------
int part_callback(int fid, int g, int num, int pnt, int len);
