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
extern int scan_missing;               // 1: the next conversion only looks for missing items

// ============================================================================
// Spool areas, bucket files and the bucket table (dbspool.cpp)
// ============================================================================
int db_init();                         // starts the store (start-up order inside); 1
int db_isup();                         // 1 once db_init has read the per-group tables
// As at start (tests): every store file closed without a flush, every table
// and cache empty, the table sizes unset. Reads no setting. Each file of the
// store has its share (dbjobs.h).
void db_reset();
void db_init_spool();                  // reads SPOOL.. and DISKSPACE.. into the area table
void db_reload();                      // areas, their directories, total space, bucket size
const char *db_spool_dir(int area);    // "CORRUPT_IDX_ENTRY" out of range
const char *db_spool_dirh(int area, int h);  // with SPOOL_HASH: the sub-directory h (static)
int db_nspool();                       // spool areas, 1..30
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
int db_next_fid_type(int slot, int fresh);  // next bucket for a write slot, -1 none
int real_db_next_fid_type(int slot, int fresh);  // the bucket or -1
void debug_dbn();                      // bucket dump and stop: no bucket left
void db_init_fid();                    // loads dbpile.idx, sets the current write bucket
int db_write_fid();                    // rewrites dbpile.idx (new file, then rename)
int db_check_fid();                    // read-only: reloads dbpile.idx when it changed; 1
void db_slave_bucket(int fid, int area, int pile);  // read-only: a bucket the master made
int db_fidn();                         // buckets in use
void db_wasused_clear();               // clears the pass marks of db_nextused
int db_nextused(int fid);              // next bucket of a pass (-1 starts), -1 at the end
int item_open_append(const char *path);  // handle or -1
int item_open_read(const char *path);    // handle or -1
void db_init_hash();                   // moves flat files into the hashed layout
void db_move_hash(int area, const char *name);  // one flat bucket file into its sub-directory
void db_move_xov(const char *name);    // one flat overview file into its sub-directory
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
// The last article stored was refused after all: its text is listed dead in
// its bucket's deletion list, so that no start-up repair indexes it again.
// Once per article; the caller marks its index records deleted.
void db_forget_last();
const char *db_cheat_get();            // ":%d:%d:%d:%d:%d" of the last record, "" (static)
void db_cheat_set(const char *loc);    // the record the next read takes; null clears
const MREC *db_cheat_rec();            // that record while set, else null
int db_open_n_g(int g);                // a write bucket with room is open and current
int db_open_n();                       // the same with piles off; -1 on a read-only server
int db_choose_next();                  // closes the write bucket, opens the next
int out_init();                        // write slots and index batching set up; 1
int out_open(int slot);                // gives the slot a bucket and opens it
void out_close(int slot);              // closes the slot and takes its bucket
void out_closeall();                   // closes every slot's file, keeps its bucket
void out_reset();                      // closes every slot and takes its bucket
void out_close_id(int fid);            // closes the slots writing that bucket
void out_flush();                      // pushes every slot's buffered bytes out
void out_flush_id(int fid);            // the same for the slots writing that bucket
void out_switch();                     // a fresh bucket for every slot
void out_setlen(int len);              // length of the latest slot's bucket
void remove_later(int fid);            // lists the bucket in db_later.dat
void db_do_later();                    // removes the buckets listed there
// TEST_NULLS: 1 when the text holds a NUL (logged to null.log), else 0.
int db_test_nulls(const char *text, int len, const char *gname, int num, const char *word);
int db_fdbn();                         // handle of the current write bucket, -1 none
int db_fdbn_fid();                     // its bucket number, -1 none
void db_set_fdbn(int fid);             // makes fid the current write bucket (closed)
int db_close_fdbn();                   // closes the current write bucket; 1, 0 on error

// ============================================================================
// The article index (dbidx.cpp)
// ============================================================================
int db_add_idx(int fid, int g, int num, int pnt, int len);  // index record of a stored article
int db_write_idx(int g, const char *frec);  // appends and links into the group's chain
int db_write_idx_bf(int g, const char *frec);  // holds the write in idx.bf (index sorting); 1
int db_write_idx_now();                // replays idx.bf into the index
int m_update(const MREC *m);           // rewrites the record at m->ipnt
int m_update_del(const MREC *m);       // marks the record at m->ipnt deleted
const char *to_idx(int fid, int g, int num, int pnt, int len, int jump);  // static 20 bytes
int frec_to_mrec(const char *frec, int ipnt, MREC *m);  // 1 valid, 0 invalid (logged)
void mrec_to_frec(const MREC *m, char *frec);  // 20 bytes; a group id of no group: deleted
int db_openi();                        // dbi.idx and dbfirst.idx open
int idx_open(const char *path);         // dbi.idx handle (created on the writer), or -1
int dbg_open();                        // dbfirst.idx open (created with -1 entries)
void db_init_idx();                    // start-up: tables cleared, dblast.idx read, index open
int idx_write_add(int fid, int g, int num, int pnt, int len);  // batches one write; 1
int idx_write_flush(const char *reason);  // writes every batched record; 1
void idx_write_one(int g);             // writes one group's batch, ascending
void index_log(const char *text);       // appends a stamped line to index.log
void index2_log(const char *text);      // the same for index2.log
void dblog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));  // one db.log line
void show_mrec(int g, int num);         // logs the article's index record
void show_mrec_s(char *line, int g, int num);  // line holds 600 bytes
void db_test_idx(int chan, int gid, int len);  // logs an encode/decode round trip
void db_setpart(int flag);             // 1: new records go to the multi-part store
void db_setsplit(int flag);            // 1: the next store write is one for a split group
void db_set_stopdbi(int flag);         // 1: dbi.idx opens read-only (index paused)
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
int db_isinresort();                   // 1 while the index is sorted
void db_setinresort(int flag);         // 1: new index records are held in idx.bf
void db_refresh_len();                 // fdbi_len again from the file
int db_last_ipnt();                    // offset the last db_write_idx wrote at, -1 held back
void idx_write_forget(int fid, int pnt);  // drops batched writes of that record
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
String db_get_head(int g, int num);     // the head up to its last CR LF, or null
// A piece of the body from record offset off; *next is the offset of the
// next piece, -1 after the last one (and on failure).
String db_get_body(int g, int num, int off, int len, int *next);
String db_get(int g, int num, int off, int len, int *reclen);  // a byte range of the record
int db_last_len();                     // length of the whole record read last
// The bucket file of the record the last read found, "" when it found none
// (static, overwritten by the next call of the bucket path functions).
const char *db_last_file();
MREC *db_item_read(int g, int num);     // look-up by position, then by directory; null
MREC *g_get_mrec(int g, int num);       // from the group's directory (read when needed)
MREC *g_get_mrec_cache(int g, int num); // recent-record cache first, then the directory
int g_get_group(int g);                // the group's directory slot, -1 when empty
int g_group_read(int g);               // reads the group's chain into a slot; -1 none
int g_cache_find(int g);               // the slot holding the group, -1
void g_cache_add(int slot, const char *frec, int ipnt);  // a new record into a directory
void g_free(int slot, const char *reason);  // drops one directory
void db_free_cache(int g, const char *reason);  // drops the group's directory
void g_free_all(const char *reason);    // drops every directory and the iterator
void g_clear(const char *reason);       // the same, counting the records anew
void g_free_item(int g, int num);       // drops one entry of the group's directory
void db_clear_group(int g);             // the group changed: its directory goes
void db_clear_cache(const char *reason);  // every cache emptied (index offsets changed)
void m_cache_add(int fid, int g, int num, int pnt, int len);  // a stored record into the ring
MREC *m_cache_find(int gid, int num);   // a ring entry (valid until the next add), or null
void m_cache_clear();                  // empties the ring
void m_trimuse(int slot);              // trims the directories to their limit
int g_find_next(int g, int num);        // next existing number above num, -1
int g_find_last(int g, int num);        // last existing number below num, -1
int g_list_findnum(int g, int *low, int *high);  // entries of the directory, its range
int g_list_start(int g);               // starts the iterator; first number or low mark
int g_list_search(int num);            // first entry at or above num, -1
int g_list_next();                     // next existing number, -1 at the end
void g_list_clear(int slot);           // forgets the iterator (slot, or -1 for any)
void g_show_dir(int chan);             // writes the cached directories to a channel
void db_kill_lost(int g, int num);      // a damaged record: remove it (writer) or report it
void db_kill_lost_bkgnd();             // the writer works off lostidx.dat
void db_del_in_cache(int g, int num);   // the ring's copy reads as deleted
String db_scanitem(int fid, int h, int *gid, int *num);  // next whole record of a bucket, null at the end
void *dbmalloc(int size);              // the scratch area, at least size bytes, kept
void dbfree(void *area);               // nothing: the area lives for the run
int max_items();                       // MAX_ITEMS, 90000 when below 1
void db_dir_init();                    // marks every directory slot empty
void db_close_read();                  // closes the read handle
void db_read_forget();                 // the next read looks its record up and reads it afresh
int db_next_grp_free();                // group the next idle second frees, -1; cleared
int db_dir_count();                    // MRECs held by all directories

// ============================================================================
// Status, checks and idle work (dbstat.cpp)
// ============================================================================
int db_malloc_groups();                // sizes the per-group tables here and elsewhere; 1
int db_set_check(int flag);            // lost-item recovery flag; 1
int db_ischeck();                      // that flag: rebuild passes only report
int db_idle();                         // work of every second; 1
void db_idle_slow();                   // read-only: reload when the master replaced the index
void db_flush_quick();                 // buffered bucket and index bytes into the kernel
// The writer: batched index records and buffered bytes into the kernel, so
// that the processes reading the store find every article stored so far.
void db_publish(const char *reason);
// A reading process told that the writer holds (g, num): takes up the
// writer's new index records and drops the group's directory when it still
// lacks the record, so that the next read looks in the files.
void db_take_up(int g, int num);
int db_flush();                        // flushes the index, closes the other store files; 1
void db_flush2();                      // batched writes out, db_flush, index closed
void db_exit();                        // clean stop: tables written, dbi.chk removed; none before db_init
const char *db_showdbn();              // one line per bucket in use or trimmed
const char *db_status();               // one line of store size and slack
int db_check_buckets();                // the bucket table against the files on disk; 1
int db_check_buckets_noerror();        // the same without disappeared-bucket reports; 1
int db_check_bucket_ages();            // creation times from the first Date lines; 1
int db_check_bucket_age(int fid);      // one bucket's creation time; 0 when unreadable
void check_bucket(int area, const char *name, int h);  // one bucket file found on disk
void db_correct_used();                // recounts the store's disk use
int db_check_index();                  // full scan: chains, first/last tables, ranges; 1
int db_check_group(const char *gname);  // logs the index state of one group's records; 1
void db_scan_gids(unsigned char *used, int size);  // marks group ids with live records
void db_trim_range();                  // deletes records 15000 below their high mark
// After a kill: adds index records for the whole records of the bucket that
// the index lacks (first group from the record, further groups from its
// Xref header), unless the server's own records say it removed the copy
// (deleted group, deletion list, cancel list, expiry's decisions, history);
// raises each group's high mark over the numbers the records hold (and
// writes the group files then). The number of index records added.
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

// ============================================================================
// The store's long jobs: cancels, expiry, compaction, piles, sorting, rebuild
// ============================================================================
#include "server/store/dbjobs.h"
