// db.h: the article store. Articles live as records in bucket files spread
// over up to 30 spool areas; the article index dbi.idx maps (group, number)
// to a record; caches make recent and often-read articles cheap to find.
// The store is split by area, one module each:
//   dbspool.cpp  spool areas, bucket file names, the bucket table and dbpile.idx, db_init
//   dbadd.cpp    storing: write buckets, the location string, db_later.dat
//   dbidx.cpp    the index records, chains, dbfirst.idx / dblast.idx, idx.bf, db.log
//   dbget.cpp    finding and reading: recent-record cache, group directories, hanging entries
//   dbstat.cpp   table sizing, idle work, flushes, clean stop, status texts, checks, recovery
//   dbhooks.cpp  least versions of what piles, cancels, expiry and the sorter fill in later
//   dbf.cpp      the file layer under all of them (dbf.h)
// Everything runs on the main thread under M_MAIN. Functions return 1 for
// success and 0 for failure unless their line says otherwise; texts and
// Strings handed out belong to the store and are reused by the next call.
#pragma once

#include "lib/str.h"

// ---- Limits and fixed formats -------------------------------------------------
constexpr int kMaxBuckets = 10000;   // bucket numbers 0..9999 (fixed: names, dbpile.idx)
constexpr int kMaxSpool = 30;        // spool areas SPOOL..SPOOL30
constexpr int kFrec = 20;            // bytes of an index record in dbi.idx (fixed format)
constexpr int kRecHead = 28;         // "~%08d:%010d:%06d:" (fixed format)
constexpr int kRecFrame = 29;        // header plus the end mark "^"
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

// The in-memory index record handed to the article and command layers.
struct MREC {
    int ipnt;        // offset of this record in dbi.idx
    short fid;       // bucket number
    unsigned gid;    // group id (20 bits)
    int num;         // article number
    int len;         // length of the whole bucket record; 0: deleted
    int pnt;         // offset of the bucket record in the bucket
    int jump;        // offset in dbi.idx of the group's next record, -1 none
    MREC *next;      // next entry of a list in memory
};

// ---- Per-group tables (dbstat.cpp sizes them) ---------------------------------
extern int max_groups;    // size of the group table: MAX_GROUPS within 1000..200000
extern int xmax_groups;   // max_groups + 5000: size of every per-group-id table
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
int db_init();                         // starts the store (start-up order inside); 1
void db_init_spool();                  // reads SPOOL.. and DISKSPACE.. into the area table
void db_reload();                      // areas, their directories, total space, bucket size
const char *db_spool_dir(int area);    // "CORRUPT_IDX_ENTRY" out of range
const char *db_spool_dirh(int area, int h);  // with SPOOL_HASH: the sub-directory h (static)
int db_nspool();
int db_total_space();                  // megabytes
int db_total_space_left();             // megabytes after the reserves, once a second
int db_bucket_size();                  // bytes a write bucket may hold before the next
int next_disk();                       // spool area for a new bucket
int next_disk_free();                  // the area with the most free file-system space
void db_set_wanted(int area1);         // write slot's wanted area, 1-based; 0 none
const char *fid_name_line(int fid, int line);  // bucket path; "FID_NAME_RANGE" (static)
const char *fid_name2(int area, int fid);      // bucket path on that area (static)
const char *fid_name_pile(int fid);            // path under the explicit pile name (static)
const char *del_name(int fid);                 // path of the deletion list (static)
const char *file_spoolh(int area, const char *name, int h);  // file of an area (static)
int db_next_fid();                     // next bucket for the current write bucket
int db_next_fid_new();                 // a fresh bucket (purge bucket)
int db_next_fid_type(int slot, int fresh);
int real_db_next_fid_type(int slot, int fresh);  // the bucket or -1
void debug_dbn();                      // bucket dump and stop: no bucket left
void db_init_fid();                    // loads dbpile.idx, sets the current write bucket
int db_write_fid();                    // rewrites dbpile.idx (new file, then rename)
int db_check_fid();                    // read-only: reloads dbpile.idx when it changed; 1
void db_slave_bucket(int fid, int area, int pile);
int db_fidn();                         // buckets in use
void db_wasused_clear();
int db_nextused(int fid);              // next bucket of a pass (-1 starts), -1 at the end
int item_open_append(const char *path);  // handle or -1
int item_open_read(const char *path);    // handle or -1
void db_init_hash();                   // moves flat files into the hashed layout
void db_move_hash(int area, const char *name);
void db_move_xov(const char *name);
void db_delete_old();                  // removes stale big_*.tmp and local_*.itm
const char *db_showdisks();            // the space of each area and the next choice (static)
#define fid_name(fid) fid_name_line((fid), __LINE__)

// ============================================================================
// Storing articles (dbadd.cpp)
// ============================================================================
// db_add: 1 when the record reached the kernel and is indexed, 0 when nothing
// is stored (too big, no body, no bucket, a failed write). The String gets
// the end mark appended during the call and is given back unchanged.
int db_add(int g, int num, String item);
// Indexes the record written last under another group; on failure the
// records of that article written so far are marked deleted again, so that
// a refused cross-post leaves no copy in any group.
int db_add_link(int g, int num);
const char *db_cheat_get();            // ":%d:%d:%d:%d:%d" of the last record, "" (static)
void db_cheat_set(const char *loc);    // the record the next read takes; null clears
const MREC *db_cheat_rec();            // that record while set, else null
int db_open_n_g(int g);                // a write bucket with room is open and current
int db_open_n();                       // the same with piles off; -1 on a read-only server
int db_choose_next();                  // closes the write bucket, opens the next
int out_init();
int out_open(int slot);
void out_close(int slot);
void out_closeall();
void out_reset();
void out_close_id(int fid);
void out_flush();
void out_flush_id(int fid);
void out_switch();
void out_setlen(int len);
void remove_later(int fid);            // lists the bucket in db_later.dat
void db_do_later();                    // removes the buckets listed there
int db_test_nulls(const char *text, int len, const char *gname, int num, const char *word);
int db_fdbn();                         // handle of the current write bucket, -1 none
int db_fdbn_fid();                     // its bucket number, -1 none
void db_set_fdbn(int fid);             // makes fid the current write bucket (closed)
int db_close_fdbn();                   // closes the current write bucket; 1, 0 on error

// ============================================================================
// The article index (dbidx.cpp)
// ============================================================================
int db_add_idx(int fid, int g, int num, int pnt, int len);
int db_write_idx(int g, const char *frec);
int db_write_idx_bf(int g, const char *frec);
int db_write_idx_now();
int m_update(const MREC *m);
int m_update_del(const MREC *m);
const char *to_idx(int fid, int g, int num, int pnt, int len, int jump);  // static 20 bytes
int frec_to_mrec(const char *frec, int ipnt, MREC *m);  // 1 valid, 0 invalid (logged)
void mrec_to_frec(const MREC *m, char *frec);
int db_openi();
int idx_open(const char *path);
int dbg_open();
void db_init_idx();
int idx_write_add(int fid, int g, int num, int pnt, int len);
int idx_write_flush(const char *reason);
void idx_write_one(int g);
void index_log(const char *text);
void index2_log(const char *text);
void dblog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void show_mrec(int g, int num);
void show_mrec_s(char *line, int g, int num);  // line holds 600 bytes
void db_test_idx(int chan, int gid, int len);
void db_setpart(int flag);
void db_set_stopdbi(int flag);
int db_read_last();                    // dblast.idx into gid_last
int db_write_last();                   // gid_last into dblast.idx (new file, then rename)
int db_write_first();                  // gid_first into dbfirst.idx (new file, then rename)
int db_fdbi();                         // handle of dbi.idx, -1 closed
long long db_fdbi_len();               // its length as the appending code trusts it
void db_close_index();                 // closes dbi.idx (changed blocks written first)
void db_close_first();                 // closes dbfirst.idx
int db_flush_index();                  // every changed index block into the kernel
int db_first_of(int gid);              // dbfirst.idx entry, -1 none or unreadable
// Reads the record at off: 1 valid, 0 invalid, -1 nothing readable there.
int idx_read_rec(long long off, MREC *m);
int db_isinresort();
void db_refresh_len();                 // fdbi_len again from the file
int db_last_ipnt();                    // offset the last db_write_idx wrote at, -1 held back
void idx_write_forget(int fid, int pnt);  // drops batched writes of that record
void idx_write_setup(int on, const char *value);  // IDX_WRITE_CACHE: on, and the batch limit

// ============================================================================
// Finding and reading articles (dbget.cpp)
// ============================================================================
String db_get_head(int g, int num);
String db_get_body(int g, int num, int off, int len, int *next);
String db_get(int g, int num, int off, int len, int *reclen);
int db_last_len();
MREC *db_item_read(int g, int num);
MREC *g_get_mrec(int g, int num);
MREC *g_get_mrec_cache(int g, int num);
int g_get_group(int g);
int g_group_read(int g);
int g_cache_find(int g);
void g_cache_add(int slot, const char *frec, int ipnt);
void g_free(int slot, const char *reason);
void db_free_cache(int g, const char *reason);
void g_free_all(const char *reason);
void g_clear(const char *reason);
void g_free_item(int g, int num);
void db_clear_group(int g);
void db_clear_cache(const char *reason);
void m_cache_add(int fid, int g, int num, int pnt, int len);
MREC *m_cache_find(int gid, int num);
void m_cache_clear();
void m_trimuse(int slot);
int g_find_next(int g, int num);
int g_find_last(int g, int num);
int g_list_findnum(int g, int *low, int *high);
int g_list_start(int g);
int g_list_search(int num);
int g_list_next();
void g_list_clear(int slot);
void g_show_dir(int chan);
void db_kill_lost(int g, int num);
void db_kill_lost_bkgnd();
void db_del_in_cache(int g, int num);
String db_scanitem(int fid, int h, int *gid, int *num);
void *dbmalloc(int size);
void dbfree(void *area);
int max_items();                       // MAX_ITEMS, 90000 when below 1
void db_dir_init();                    // marks every directory slot empty
void db_close_read();                  // closes the read handle
int db_next_grp_free();                // group the next idle second frees, -1; cleared
int db_dir_count();                    // MRECs held by all directories

// ============================================================================
// Status, checks and idle work (dbstat.cpp)
// ============================================================================
int db_malloc_groups();
int db_set_check(int flag);
int db_idle();
void db_idle_slow();
void db_flush_quick();
int db_flush();
void db_flush2();
void db_exit();
const char *db_showdbn();
const char *db_status();
int db_check_buckets();
int db_check_buckets_noerror();
int db_check_bucket_ages();
int db_check_bucket_age(int fid);
void check_bucket(int area, const char *name, int h);
void db_correct_used();
int db_check_index();
int db_check_group(const char *gname);
void db_scan_gids(unsigned char *used, int size);
void db_trim_range();
// After a kill: adds index records for the whole records of the bucket that
// the index lacks (first group from the record, further groups from its
// Xref header); the number added.
int db_recover_bucket(int fid);

// ============================================================================
// Filled in by pile, cancel, expiry and sorter work (dbhooks.cpp): no piles,
// no cancels, nothing queued.
// ============================================================================
int db_ispile();
void dbn_trim_load();
void dbn_trim(int fid);
int db_cancel_find(int g, int num);
int db_iscancel(int gid, int num);
void db_cancel_load();
void del_init();
int del_read_total(int fid);           // bytes listed in the bucket's deletion list
void bsort_que_add(int fid);
void bsort_que_add_ifpile(int fid);
void db_bucket_ranges_clear();
int db_jumpin(int off);
void db_idle_slave();
int db_isrerun();
void db_rerun_dosome();
void db_piles_trim();
int db_isrebuild_renumber();           // a renumbering or group-id rebuild runs
