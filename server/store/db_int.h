// db_int.h: what the store's modules share among themselves besides db.h:
// the bucket table and its limits, the per-group record tables, the fixed
// fields of the store's files, and the entry points that only other store
// modules call. Nothing outside server/store (and its tests) includes it.
// The same rules as db.h: main thread under M_MAIN, 1 for success and 0 for
// failure unless a line says otherwise.
#pragma once

#include "lib/str.h"
#include "server/store/db.h"

// ---- Limits ------------------------------------------------------------------
constexpr int kMaxBuckets = 10000;   // bucket numbers 0..9999 (fixed: names, dbpile.idx)
constexpr int kMaxSpool = 30;        // spool areas SPOOL..SPOOL30
constexpr int kDirSlots = 400;       // group directory cache slots
constexpr int kMaxRecLen = 10000000; // longest valid record length in the index
// Bucket table record; also the 56-byte record of dbpile.idx (14 little-endian
// 32-bit words in this order).
struct DBN {
    int fid;    // the bucket's own number
    int disk;   // spool area holding the file
    int used;   // bytes in the bucket file
    int free;   // bytes of dead records (its deletion list)
    int inuse;  // 1 while the bucket exists
    int cur;    // 1 for the current write bucket (piles off)
    int found;  // seen on disk by the bucket check
    int pile;   // 0 while piles are off
    int cdate;  // creation time, seconds since 1970
    int reserved[5];
};
static_assert(sizeof(DBN) == 56, "dbpile.idx record is 56 bytes");

// ---- Fixed-field helpers of the store's files (little-endian 32-bit words) ---
inline void db_put32(char *p, int v) {
    unsigned u = static_cast<unsigned>(v);
    for (int i = 0; i < 4; i++) p[i] = static_cast<char>((u >> (8 * i)) & 0xff);
}
inline unsigned db_get32u(const char *p) {
    unsigned u = 0;
    for (int i = 0; i < 4; i++) u |= static_cast<unsigned>(static_cast<unsigned char>(p[i])) << (8 * i);
    return u;
}
inline int db_get32(const char *p) { return static_cast<int>(db_get32u(p)); }
const char *db_workfile(const char *name);  // the work-area path of a store file (static)
int db_exists(const char *path);            // 1 when the path names a file

// ---- Per-group tables (dbstat.cpp sizes them) ---------------------------------
extern int *gid_first;    // offset of each group id's first record, -1 none
extern int *gid_last;     // offset of each group id's last record, -1 none

// ---- Bucket table (dbspool.cpp owns it; the other store modules set states) ---
extern DBN dbn[kMaxBuckets];
extern int dbn_isbusy[kMaxBuckets];    // open as a write slot's bucket
extern char dbn_isdel[kMaxBuckets];    // listed for removal in db_later.dat
extern int dbn_pending[kMaxBuckets];   // a removal is pending
extern int dbn_piledel[kMaxBuckets];   // being removed with its pile
extern char dbn_istrim[kMaxBuckets];   // recorded as expired, not to be reused
extern int dbn_wasused[kMaxBuckets];   // in use when a renumbering pass started
extern int dbn_start[kMaxBuckets];     // index record range pointing into the bucket;
extern int dbn_end[kMaxBuckets];       //   a start of -1: range not kept
extern int fdbp_fid;                   // bucket the purge copies into, -1 none

// ============================================================================
// Spool areas, bucket files and the bucket table (dbspool.cpp)
// ============================================================================
int db_isup();                         // 1 once db_init has read the per-group tables
void db_init_spool();                  // reads SPOOL.. and DISKSPACE.. into the area table
const char *db_spool_dirh(int area, int h);  // with SPOOL_HASH: the sub-directory h (static)
int db_total_space_left();             // megabytes after the reserves, once a second
int db_bucket_size();                  // bytes a write bucket may hold before the next
int next_disk();                       // spool area for a new bucket
int next_disk_free();                  // the area with the most free file-system space
void db_set_wanted(int area1);         // write slot's wanted area, 1-based; 0 none
const char *fid_name2(int area, int fid);      // bucket path on that area (static)
const char *fid_name_pile(int fid);            // path under the explicit pile name (static)
const char *file_spoolh(int area, const char *name, int h);  // file of an area (static)
int db_next_fid();                     // next bucket for the current write bucket
int db_next_fid_new();                 // a fresh bucket (purge bucket)
int db_next_fid_type(int slot, int fresh);  // next bucket for a write slot, -1 none
int real_db_next_fid_type(int slot, int fresh);  // the bucket or -1
void debug_dbn();                      // bucket dump and stop: no bucket left
void db_init_fid();                    // loads dbpile.idx, sets the current write bucket
int db_write_fid();                    // rewrites dbpile.idx (new file, then rename)
int db_check_fid();                    // read-only: reloads dbpile.idx when it changed; 1
int item_open_append(const char *path);  // handle or -1
void db_init_hash();                   // moves flat files into the hashed layout
void db_move_hash(int area, const char *name);  // one flat bucket file into its sub-directory
void db_move_xov(const char *name);    // one flat overview file into its sub-directory
void db_delete_old();                  // removes stale big_*.tmp and local_*.itm

// ============================================================================
// Storing articles (dbadd.cpp)
// ============================================================================
int db_open_n_g(int g);                // a write bucket with room is open and current
int db_open_n();                       // the same with piles off; -1 on a read-only server
int out_init();                        // write slots and index batching set up; 1
int out_open(int slot);                // gives the slot a bucket and opens it
void out_close(int slot);              // closes the slot and takes its bucket
void out_closeall();                   // closes every slot's file, keeps its bucket
void out_reset();                      // closes every slot and takes its bucket
void out_close_id(int fid);            // closes the slots writing that bucket
void out_flush_id(int fid);            // pushes out the bytes of the slots writing that bucket
void out_switch();                     // a fresh bucket for every slot
void out_setlen(int len);              // length of the latest slot's bucket
void remove_later(int fid);            // lists the bucket in db_later.dat
// TEST_NULLS: 1 when the text holds a NUL (logged to null.log), else 0.
int db_test_nulls(const char *text, int len, const char *gname, int num, const char *word);
int db_fdbn();                         // handle of the current write bucket, -1 none
void db_set_fdbn(int fid);             // makes fid the current write bucket (closed)
int db_close_fdbn();                   // closes the current write bucket; 1, 0 on error

// ============================================================================
// The article index (dbidx.cpp)
// ============================================================================
int db_write_idx(int g, const char *frec);  // appends and links into the group's chain
int db_write_idx_bf(int g, const char *frec);  // holds the write in idx.bf (index sorting); 1
int db_write_idx_now();                // replays idx.bf into the index
int m_update(const MREC *m);           // rewrites the record at m->ipnt
const char *to_idx(int fid, int g, int num, int pnt, int len, int jump);  // static 20 bytes
int frec_to_mrec(const char *frec, int ipnt, MREC *m);  // 1 valid, 0 invalid (logged)
void mrec_to_frec(const MREC *m, char *frec);  // 20 bytes; a group id of no group: deleted
bool db_gid_newer(unsigned gid);       // expire process: the GID of a group made since it read the table
int db_openi();                        // dbi.idx and dbfirst.idx open
int idx_open(const char *path);         // dbi.idx handle (created on the writer), or -1
int dbg_open();                        // dbfirst.idx open (created with -1 entries)
void db_init_idx();                    // start-up: tables cleared, dblast.idx read, index open
int idx_write_add(int fid, int g, int num, int pnt, int len);  // batches one write; 1
void idx_write_one(int g);             // writes one group's batch, ascending
void index_log(const char *text);       // appends a stamped line to index.log
void index2_log(const char *text);      // the same for index2.log
void dblog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));  // one db.log line
int db_read_last();                    // dblast.idx into gid_last
int db_stopdbi();                      // 1 while the index is paused (db_set_stopdbi)
int db_write_first();                  // gid_first into dbfirst.idx (new file, then rename)
int db_fdbi();                         // handle of dbi.idx, -1 closed
long long db_fdbi_len();               // its length as the appending code trusts it
void db_close_index();                 // closes dbi.idx (changed blocks written first)
void db_close_first();                 // closes dbfirst.idx
int db_flush_index();                  // every changed index block into the kernel
int db_first_of(int gid);              // dbfirst.idx entry, -1 none or unreadable
void db_refresh_len();                 // fdbi_len again from the file
int db_last_ipnt();                    // offset the last db_write_idx wrote at, -1 held back
void idx_write_setup(int on, const char *value);  // IDX_WRITE_CACHE: on, and the batch limit
// dbtail.dat: the buckets whose newest records the index on disk may lack,
// each from an offset on (the writing server only; elsewhere these do
// nothing). db_tail_note lists the bucket before a record of it is indexed
// (0: the list could not be written, so the record must not be stored);
// db_tail_mark moves every offset to the end of what is indexed once the
// index is in the kernel with nothing held back, and drops the buckets no
// longer written (1 when the file says so now).
// db_tail_load reads the list (0 when there is none) and holds every mark
// until db_tail_release: the start-up checks flush the index before repair
// has looked behind the marks.
int db_tail_load();
void db_tail_release();
int db_tail_note(int fid, int pnt, int len);
int db_tail_mark();
int db_tail_count();                   // buckets listed, -1 when the store has no list
int db_tail_at(int i, int *fid);       // offset of the i-th listed bucket, -1 none
void db_tail_scanned(int fid, int end);  // repair looked at the bucket up to end

// ============================================================================
// Finding and reading articles (dbget.cpp)
// ============================================================================
String db_get(int g, int num, int off, int len, int *reclen);  // a byte range of the record
MREC *g_get_mrec_cache(int g, int num); // recent-record cache first, then the directory
int g_get_group(int g);                // the group's directory slot, -1 when empty
void g_cache_add(int slot, const char *frec, int ipnt);  // a new record into a directory
// A record appended to the group's chain (linked: the previous last record,
// or dbfirst.idx, names it): the group's marks follow it.
void db_marks_add(int gid, int num, int ipnt, int linked);
void g_free(int slot, const char *reason);  // drops one directory
void g_clear(const char *reason);       // drops every directory and the iterator, counting anew
void m_cache_add(int fid, int g, int num, int pnt, int len);  // a stored record into the ring
void m_cache_clear();                  // empties the ring
void m_trimuse(int slot);              // trims the directories to their limit
void g_list_clear(int slot);           // forgets the iterator (slot, or -1 for any)
void db_kill_lost(int g, int num);      // a damaged record: remove it (writer) or report it
void *dbmalloc(int size);              // the scratch area, at least size bytes, kept
void dbfree(void *area);               // nothing: the area lives for the run
void db_dir_init();                    // marks every directory slot empty
void db_close_read();                  // closes the read handle
void db_read_forget();                 // the next read looks its record up and reads it afresh
int db_next_grp_free();                // group the next idle second frees, -1; cleared
int db_dir_count();                    // MRECs held by all directories

// ============================================================================
// Status, checks and idle work (dbstat.cpp)
// ============================================================================
int db_ischeck();                      // db_set_check's flag: rebuild passes only report
int db_check_bucket_age(int fid);      // one bucket's creation time; 0 when unreadable
void check_bucket(int area, const char *name, int h);  // one bucket file found on disk
// After a kill: adds index records for the whole records of the bucket that
// the index lacks (first group from the record, further groups from its
// Xref header), unless the server's own records say it removed the copy
// (deleted group, deletion list, cancel list, expiry's decisions, history);
// zeroes the live link records of an article whose stored copy its deletion
// list names (taken back, the zeroing lost to the kill); raises each group's
// high mark over the numbers the records hold (and writes the group files
// then). The number of index records added or zeroed.
int db_recover_bucket(int fid);
// 1 when readers see the record: live, not cancelled, its bucket not deleted.
int db_visible(const MREC &m);
// Lowers each group's count by its visible records in the marked buckets
// (a char per bucket, non-zero marked); the records counted.
int db_count_off(const char *buckets);
// The same over every bucket of dbtail.dat from its offset on (the whole
// current bucket for a store without the list).
int db_recover_tails();
// After a kill: zeroes the live index records of copies that their bucket's
// deletion list names (a removal whose zeroing had not reached the disk);
// the number zeroed.
int db_drop_listed();
// Start-up, after the bucket check: 1 (after an error line saying why) when
// dbi.idx is missing or empty while buckets hold live articles, or shorter
// than a record that dbfirst.idx or dblast.idx names; 0 when it will do.
int db_index_lost();

// The disk-use counter (diskuse.cpp): writes diskuse.dat when the whole
// megabytes changed (never on a read-only server).
void diskuse_write();

// ---- The folders above, through the hooks of db.h (dbhooks.cpp) -------------
// Each answers as its member does, or as the store alone would when null.
int db_item_delete(int g, int num);
int db_item_delete_all(int ch, int g, int num);
int db_kill_max();
void db_hist_check(const char *reason);
int db_ishdr_new();
int db_hdr_translate(int g, int *list, int count);
int db_isfeeder();
void db_thin_release();
const char *db_file_xwork(const char *name, int gid);
const char *db_aheadraw(String record, const char *field);
int db_hist_current_size();
int db_hist_diskspace();
int db_xov_total();
void db_cancelled(int g, int num);
void db_bucket_made(int fid, int area, int pile);
void db_flushed();

// ============================================================================
// The store's long jobs: cancels, expiry, compaction, piles, sorting, rebuild
// ============================================================================

#include "server/store/dbjobs.h"
