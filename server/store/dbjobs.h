// dbjobs.h: what the article store's long jobs share among themselves; their
// entry points for the rest of the server are in db.h.
//   dbcancel.cpp   cancels: immediate, fast (cancel2.dat and the background pass)
//   dbexpire.cpp   store expiry: the kill list, the index pass, the deletion lists
//                  db_%d.del, cancel.exp, the index pass of pile expiry
//   dbpurge.cpp    compaction: squeezing buckets into the purge bucket, index patches
//   dbpile.cpp     piles: share and age, cyclic deletion, trimming, dbtrim.dat
//   dbresort.cpp   the index resort into dbi.new, dbfirst.idx / dblast.idx hooks
//   bsortq.cpp     the bucket sorter queue and the patch file of vopalsrt
//   dbcsort.cpp    the continuous sort of the newest index block; index catch-up
//   dbrebuild.cpp  rebuild and repair from the buckets, conversion, rule re-runs
// A long job runs as steps that its driver repeats: a step works until
// expire_quanta() seconds have passed or the clock second changes, keeps its
// position in the module's state and says whether work remains. One job of a
// kind runs at a time in a process. Every removal of an article zeroes the
// length of its 20-byte index record in place; its bucket learns of the dead
// record through a line of the bucket's deletion list and its free bytes.
// Main thread under M_MAIN, in the writing server or the spawned expire
// process; a read-only server runs none of them.
#pragma once

#include "lib/str.h"
#include "server/store/db.h"

// ============================================================================
// Cancels (dbcancel.cpp)
// ============================================================================
int xdb_cancel(int g, int num);    // the body of db_cancel
void db_cancel_add(int g, int num, int islink);  // one entry of the cancel table
void db_cancel_read();             // start-up: cancel2.dat back into the table
int db_incancel();                 // 1 while a background pass runs
void db_cancel_setdone();
void db_cancel_freedone();
int db_cancel_find(int g, int num, int *islink = nullptr);  // 1 when (group index, number) is cancelled
void db_del_item(int g, int num, const MREC *m);  // deletion-list line and free bytes of m's bucket

// ============================================================================
// Store expiry and deletion lists (dbexpire.cpp)
// ============================================================================
// db_%d.del beside each bucket: "%d %d %d\n" (group id, number, record length)
// per dead record, only ever appended. cancel.exp (work area): "%d %d\n" per
// cancel since the last pile expiry.
constexpr int P_INDEX = 0, P_FID_SORT = 1, P_FID = 2, P_PURGE = 3;  // db_doexpire states
int db_iskilled(int gid, int num, int fid, int len, int *islink);
int db_killhash(int gid, int num);
void db_kill_free();
int db_killfile_has(int gid, int num);  // 1 when an unfinished expiry condemned the copy
int db_nkill();                    // entries on the kill list
int idx_dokill();                  // one slice of the index pass; 1 when done
int db_expired(int fid);           // the bucket is deleted or about to be
int dbusy(int fid);                // the bucket must not be touched
void ex_cancel_add(int gid, int num);
void ex_cancel_read();             // cancel.exp pairs to expire_pile_del, then removed
void del_init();                   // sizes the deletion table (start-up)
int del_read(int fid);              // loads the bucket's whole list; 0 when it cannot be opened
int del_this(int gid, int num);    // 1 when the pair is in the loaded list
int del_hash(int gid, int num);
int del_read_total(int fid);       // bytes the bucket's list names (the bucket check)
// Calls fn(ctx, group id, number) for every pair of the bucket's list,
// however long; 0 when it cannot be opened.
int del_each(int fid, void (*fn)(void *ctx, int gid, int num), void *ctx);
int db_expire_state();             // the state db_doexpire is in

// ============================================================================
// Compaction (dbpurge.cpp)
// ============================================================================
int db_purge();                    // one step; 0 while work remains, -1 when finished
void db_open_purge();              // a purge bucket open for appending (fdbp_fid), when possible
void purge_one(int fid);           // sequential squeeze; -1 continues the one half done
void purge_scan(int fid);          // seek squeeze of the whole bucket
int find_empty(int fid);
int find_empty_scan();
void scan_free_all();
void free_scan_list(int fid);
// Copies one record, found in bucket ofid at opnt; 1, 0 when it was not written.
int db_unpurge(int gid, int num, String rec, int ofid, int opnt);
void idx_patch(int g, int num, int fid, int pnt);
void patch_add(int fid);
int idx_dopatch_part();            // one slice of applying the patches; 1 when done
void idx_dopatch();
// Removes the squeezed buckets of a finished patch pass, as many as the
// slice begun at slice allows; 1 when all are gone.
int patch_del(long long slice);
void patch_free();
// Expire process: the buckets the writing server lists in dbpile.idx as
// current, or has made or grown since this process loaded the table, become
// busy (dbn_isbusy) and handled here, so that no job touches them.
void db_note_writer();
// A bucket number that neither the table nor the spool areas use, taken on
// the area disk (pile 0, creation time now); from the top of the range for
// the expire process. -1 when none is left. dbpile.idx is the caller's.
int db_fresh_fid(int disk, int from_top);
// dbmoved.dat in the work area: "%d %d %d %d %d %d %d\n" (old bucket, old
// offset, new bucket, new offset, group id, number, record length) per
// record a squeeze copies, written before the copy; removed once the old
// copies are gone. db_moves_settle deals with the lines a squeeze left (a
// kill, a stop, a squeezed bucket that stayed): the index records still on
// an old copy move to its new one, the old copy gets its deletion-list line,
// and so does the new one when the server removed the article, or the index
// has records of it and none uses the copy. Nothing while this process has
// copies unpatched or an expire process runs, or when the index cannot be
// written (the file waits). The deletion-list lines written.
int db_moves_settle();
extern int dbn_expired[];          // chosen for squeezing in this pass
extern int dbn_purged[];           // already handled by compaction in this pass

// ============================================================================
// Piles (dbpile.cpp)
// ============================================================================
double db_pile_used(int pile);     // bytes of the pile's buckets (not trimmed or pile-deleted)
int db_pile_nbuckets();            // buckets the last db_pile_used counted
int db_pile_over(int pile);
int pile_remove_oldest(int pile, int trim);
int pile_remove_one(int pile, int fid, int trim);  // 0: it could not be recorded, nothing deleted
void pile_remove_days(int pile);
int db_piles_trim();
int dbn_trim(int fid);             // lists and hides the bucket; 0 when dbtrim.dat cannot be appended
int dbn_trim_load();               // dbtrim.dat again, at most once a minute

// ============================================================================
// Index resort (dbresort.cpp)
// ============================================================================
int reindex_pass();
int reindex_start();
int reindex_switch();
void db_resort_recover();          // at start: a switch cut short gets its group tables rebuilt
int rechunk();
int db_reindex_new(int start);
int db_reindex_new_scan(int *cursor);
int db_reindex_new_sort(int *cursor);
const char *db_stack_file(int stack);

// ---- db_reset's shares, one per file of the store (tests) ---------------------
void db_spool_reset();
void db_add_reset();
void db_idx_reset();
void db_get_reset();
void db_pile_reset();
void db_cancel_reset();
void db_csort_reset();
void db_expire_reset();
void db_purge_reset();
void db_rebuild_reset();
void db_resort_reset();
void db_bsort_reset();
void db_diskuse_reset();
int resort_cmp(const void *a, const void *b);  // group id (unsigned), then number

// ============================================================================
// Bucket sorter queue (bsortq.cpp)
// ============================================================================
int bsort_que_add_ifpile(int fid);
int bsort_spawn(int fid);
int bsort_spawn_release();
int bsort_process(const char *patch_path);
int db_bucket_ranges();

// ============================================================================
// Continuous sort and index catch-up (dbcsort.cpp)
// ============================================================================
void db_sort_lastmb();
int db_srt_finish();
int db_sortsz();
int db_insrt();                    // 1 while a repointing is unfinished
int db_jumpin(int gid, int jump, int from);  // the jump to follow while repointing
void db_sort_recover();            // start-up: a sorted block cut by a stop is written again
int db_idle_slave();
int db_idle_addnew(long long oldlen, long long newlen);

// ============================================================================
// Rebuild and repair (dbrebuild.cpp)
// ============================================================================
// Start-up, for an index db_index_lost refused: a new dbi.idx (and first and
// last tables) from the records of every bucket in use, then the index check.
// History is kept and only gains the lines it lacks. The old file, when there
// is one, is kept as dbi.idx.lost. 1, or 0 when the old index cannot be moved.
int db_rebuild_index_now();
int db_find_ref(String item, int gid, int num, int *groups, int *nums, int rebuild);
int db_fix_index(String item, int gid, int num, int fid, int pnt);
// 0 when history knows the message-id and its line does not list (group
// index, number): the server removed that copy. 1 otherwise.
int db_hist_lists(const char *mid, int g, int num);
int db_fix_hist(String item, int gid, int num, int fid, int pnt);
void db_purge_lost(String item, int gid, int num, int fid, int pnt);
void db_check_item(int gid, int num, int fid, const char *gname, int anum);
int db_trimold(String item);
int db_convert_item(String item, int num);
void db_rerun_next();
int db_rerun_dosome();             // 0 at once when no re-run is active
int db_is_rerun_filter();
