// db.h: the article store, as the rest of the server sees it. Articles live
// as records in bucket files spread over up to 30 spool areas; the article
// index dbi.idx maps (group, number) to a record; caches make recent and
// often-read articles cheap to find. The store is split by area, one module
// each, in this header's order:
//   dbspool.cpp    spool areas, bucket file names, the bucket table and dbpile.idx, db_init
//   dbadd.cpp      storing: write buckets, the location string, db_later.dat
//   dbidx.cpp      the index records, chains, dbfirst.idx / dblast.idx, idx.bf, db.log
//   dbget.cpp      finding and reading: recent-record cache, group directories, hanging entries
//   dbstat.cpp     table sizing, idle work, flushes, clean stop, status texts, checks, recovery
//   dbcancel.cpp   cancels: immediate, fast (cancel2.dat and the background pass)
//   dbexpire.cpp   store expiry: the kill list, the index pass, the deletion lists
//   dbpurge.cpp    compaction: squeezing buckets into the purge bucket
//   dbpile.cpp     piles: share and age, cyclic deletion, trimming, dbtrim.dat
//   dbresort.cpp   the index resort into dbi.new
//   bsortq.cpp     the bucket sorter queue
//   dbcsort.cpp    the continuous sort of the newest index block
//   dbrebuild.cpp  rebuild and repair from the buckets, conversion, rule re-runs
//   dbf.cpp        the file layer under all of them
//   diskuse.cpp    the administrator's disk-use reports
//   dbhooks.cpp    what the store asks of the folders above it, its observers
// What the modules share among themselves is in db_int.h, dbjobs.h (the long
// jobs) and dbf.h (the file layer); nothing outside the store includes them.
// Everything runs on the main thread under M_MAIN. Functions return 1 for
// success and 0 for failure unless their line says otherwise; texts and
// Strings handed out belong to the store and are reused by the next call.
#pragma once

#include "lib/str.h"

// ---- Fixed formats -------------------------------------------------------------
constexpr int kFrec = 20;            // bytes of an index record in dbi.idx (fixed format)
constexpr int kRecHead = 28;         // "~%08d:%010d:%06d:" (fixed format)
constexpr int kRecFrame = 29;        // header plus the end mark "^"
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

// ---- The running expiry (dbstat.cpp keeps the table) ----------------------------
// What the store's long jobs (expiry, compaction, the resort) and the
// history's expiry tell the running expiry or ask of it, and what the table
// sizing tells it. The expire folder fills the table at start
// (expire_hooks_register, from server_hooks_register) before any other call;
// it never changes after (a test registers it again). The members are named
// after the functions of expire.h that answer them, with their contracts.
struct ExpireContext {
    void (*ex_start)(const char *name);            // a timed phase starts
    void (*ex_end)(const char *name);              // and ends
    void (*ex_stat_add)(const char *name, int n);  // adds n to a named count
    void (*expire_failed)(const char *reason);
    int (*expire_isgiveup)();
    void (*expire_pile_del)(int gid, int num);  // a pair lost with a deleted bucket
    int (*min_get)(int g);  // lowest number history still holds, -1 none, 0 bad g
    void (*expire_write_current_status)(const char *msg);  // estatus.dat
    void (*expire_malloc_groups)();  // the store has sized its per-group tables
    void (*suck_malloc_groups)();    // the same, for the update queue's arrays
};
void db_set_expire_context(const ExpireContext &r);
const ExpireContext &db_expire_context();

// ============================================================================
// Spool areas, bucket files and the bucket table (dbspool.cpp)
// ============================================================================
int db_init();                         // starts the store (start-up order inside); 1
// As at start (tests): every store file closed without a flush, every table
// and cache empty, the table sizes unset. Reads no setting. Each file of the
// store has its share (dbjobs.h).
void db_reset();
void db_reload();                      // areas, their directories, total space, bucket size
const char *db_spool_dir(int area);    // "CORRUPT_IDX_ENTRY" out of range
int db_nspool();                       // spool areas, 1..30
int db_total_space();                  // megabytes
const char *fid_name_line(int fid, int line);  // bucket path; "FID_NAME_RANGE" (static)
const char *del_name(int fid);                 // path of the deletion list (static)
void db_slave_bucket(int fid, int area, int pile);  // read-only: a bucket the master made
int db_fidn();                         // buckets in use
void db_wasused_clear();               // clears the pass marks of db_nextused
int db_nextused(int fid);              // next bucket of a pass (-1 starts), -1 at the end
int item_open_read(const char *path);    // handle or -1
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
int db_choose_next();                  // closes the write bucket, opens the next
void out_flush();                      // pushes every write slot's buffered bytes out
void db_do_later();                    // removes the buckets listed in db_later.dat
int db_fdbn_fid();                     // bucket number of the current write bucket, -1 none
int db_repaired_fid(int i);            // the i-th bucket the start-up repair read, -1 past the last
void db_repair_done();                 // an unclean start's history recovery ran: the tail marks move on

// ============================================================================
// The article index (dbidx.cpp)
// ============================================================================
int db_add_idx(int fid, int g, int num, int pnt, int len);  // index record of a stored article
int m_update_del(const MREC *m);       // marks the record at m->ipnt deleted
int idx_write_flush(const char *reason);  // writes every batched record; 1
void show_mrec(int g, int num);         // logs the article's index record
void show_mrec_s(char *line, int g, int num);  // line holds 600 bytes
void db_test_idx(int chan, int gid, int len);  // logs an encode/decode round trip
void db_setpart(int flag);             // 1: new records go to the multi-part store
// Where those records go in place of the index (the multi-part store's fast
// mode), filled at start (server_hooks_register); null: they are dropped.
void db_set_part_sink(int (*part_callback)(int fid, int g, int num, int pnt, int len));
void db_setsplit(int flag);            // 1: the next store write is one for a split group
void db_set_stopdbi(int flag);         // 1: dbi.idx opens read-only (index paused)
int db_write_last();                   // gid_last into dblast.idx (new file, then rename)
// Reads the record at off: 1 valid, 0 invalid, -1 nothing readable there.
int idx_read_rec(long long off, MREC *m);
int db_isinresort();                   // 1 while the index is sorted
void db_setinresort(int flag);         // 1: new index records are held in idx.bf
void idx_write_forget(int fid, int pnt);  // drops batched writes of that record

// ============================================================================
// Finding and reading articles (dbget.cpp)
// ============================================================================
String db_get_head(int g, int num);     // the head up to its last CR LF, or null
// A piece of the body from record offset off; *next is the offset of the
// next piece, -1 after the last one (and on failure).
String db_get_body(int g, int num, int off, int len, int *next);
int db_last_len();                     // length of the whole record read last
// The bucket file of the record the last read found, "" when it found none
// (static, overwritten by the next call of the bucket path functions).
const char *db_last_file();
MREC *db_item_read(int g, int num);     // look-up by position, then by directory; null
MREC *g_get_mrec(int g, int num);       // from the group's directory (read when needed)
int g_group_read(int g);               // reads the group's chain into a slot; -1 none
int g_cache_find(int g);               // the slot holding the group, -1
void db_free_cache(int g, const char *reason);  // drops the group's directory
void g_free_all(const char *reason);    // drops every directory and the iterator
void g_free_item(int g, int num);       // drops one entry of the group's directory
void db_clear_group(int g);             // the group changed: its directory goes
void db_clear_cache(const char *reason);  // every cache emptied (index offsets changed)
MREC *m_cache_find(int gid, int num);   // a ring entry (valid until the next add), or null
int g_find_next(int g, int num);        // next existing number above num, -1
int g_find_last(int g, int num);        // last existing number below num, -1
int g_list_findnum(int g, int *low, int *high);  // entries of the directory, its range
int g_list_start(int g);               // starts the iterator; first number or low mark
int g_list_search(int num);            // first entry at or above num, -1
int g_list_next();                     // next existing number, -1 at the end
void g_show_dir(int chan);             // writes the cached directories to a channel
void db_kill_lost_bkgnd();             // the writer works off lostidx.dat
void db_del_in_cache(int g, int num);   // the ring's copy reads as deleted
String db_scanitem(int fid, int h, int *gid, int *num);  // next whole record of a bucket, null at the end
// MAX_ITEMS, 90000 when below 1: the group size the directory cache is
// sized for (it holds two such groups). No bound on a group: its directory,
// listings and the index resort take every article it has.
int max_items();

// ============================================================================
// Status, checks and idle work (dbstat.cpp)
// ============================================================================
int db_malloc_groups();                // sizes the per-group tables here and elsewhere; 1
int db_set_check(int flag);            // lost-item recovery flag; 1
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
// A reading process in a pause of the writer holds the index and group table
// it has open (flag 1 opens them first): closing them waits for the end of
// the hold (flag 0 closes them), so that every read until then sees the one
// pair, which the writer may rename new files over; the take-up of new
// records waits with it.
void db_hold_files(int flag);
int db_files_held();                   // 1 while held
void db_exit();                        // clean stop: tables written, dbi.chk removed; none before db_init
const char *db_showdbn();              // one line per bucket in use or trimmed
const char *db_status();               // one line of store size and slack
int db_check_buckets();                // the bucket table against the files on disk; 1
int db_check_buckets_noerror();        // the same without disappeared-bucket reports; 1
int db_check_bucket_ages();            // creation times from the first Date lines; 1
void db_correct_used();                // recounts the store's disk use
int db_check_index();                  // full scan: chains, first/last tables, ranges; 1
int db_check_group(const char *gname);  // logs the index state of one group's records; 1
void db_scan_gids(unsigned char *used, int size);  // marks group ids with live records
void db_trim_range();                  // deletes records 15000 below their high mark
// Calls fn with every whole record of the bucket from offset from on (its
// text, length, offset, group id and number; the text is valid during the
// call only), past the records a kill tore. The offset where they end.
int db_each_record(int fid, int from,
                   void (*fn)(void *ctx, int fid, const char *rec, int len, int pnt, int gid, int num),
                   void *ctx);

// ============================================================================
// Cancels (dbcancel.cpp)
// ============================================================================
// cancel2.dat (work area): "%d %d %d %s\n" per fast cancel: group id, number,
// islink, origin (control bytes and blanks of the origin become "_").
int db_cancel(int g, int num);     // immediate; 1 when the record was found
// Fast cancel: hidden from readers at once, index record zeroed by the
// background pass. Nothing for a bad group index or a negative number.
void db_cancel_fast(int g, int num, const char *origin, int islink);
void db_cancel_start();            // starts a background pass unless one runs or the index is sorted
int db_cancel_backgnd();           // one slice of the pass; 1 while it goes on
int db_iscancel(int gid, int num); // 1 when (group id, number) is cancelled (the readers' form)
int db_purge_items();              // zeroes the records of deleted groups; 0
void debug_index_show(const char *gname);  // logs every index record of the group

// ============================================================================
// Store expiry (dbexpire.cpp)
// ============================================================================
int db_kill(int g, int num, int islink);  // one condemned copy; 0 when the list is full
void db_kill_resume();             // takes up the decisions of an expiry killed part way, if any
int db_kill_sync();                // the decisions so far into the kernel; 0 on a failed write
int db_doexpire();                 // one slice; the state reached, -1 when complete
int db_expire_index();             // pile expiry's index pass (one call); 1, -1 read-only
void set_egroups(const char *pattern);  // groups whose records the next db_expire_index removes
void db_trimgroup(const char *gname, int *list, int n);  // header expire of one group

// ============================================================================
// Compaction (dbpurge.cpp)
// ============================================================================
void db_purge_test(int fid);       // administrator "purge_one"
void db_purge_scan_test(int fid);  // administrator "purge_scan"

// ============================================================================
// Piles (dbpile.cpp)
// ============================================================================
// dbtrim.dat (work area): "%d\n" per bucket deleted (trimmed or by pile
// expiry) whose index records are not yet known zeroed on disk.
int db_ispile();                   // pile storage: expire.conf piles or DB_SORT
int db_expire_pile();
int dbn_trim_reload();             // dbtrim.dat again now
// Once the index pass's zeroings are in the kernel: the buckets it zeroed
// leave dbtrim.dat (which the writer, told by the expire process, reads).
void db_reuse_buckets();
int db_get_age(int fid);           // creation time; 0 when gone, trimmed, recently used or unused
const char *db_pile_status();      // the report (static, overwritten by the next call)
int db_show_pile(int ch);
void db_pile_move(int ch, const char *oldp, const char *newp);

// ============================================================================
// Index resort (dbresort.cpp)
// ============================================================================
int db_reindex();                  // one step; 0 while steps remain, -1 when finished or failed
void db_set_in_resort();
void db_clear_in_resort();
void db_index_unpause();
void db_slave_flush_pause();
void db_slave_flush_unpause();
void db_master_dbi_close();

// ============================================================================
// Bucket sorter queue (bsortq.cpp)
// ============================================================================
int bsort_que_add(int fid);
int bsort_que_add_all();
int bsort_que_add_pile(int pile);
int bsort_idle();
const char *bsort_status();
int db_bucket_ranges_clear();

// ============================================================================
// Continuous sort and index catch-up (dbcsort.cpp)
// ============================================================================
// resort.dat (work area) holds "Need resort" while a sorted block's inbound
// jumps are not all repointed.
void db_sort_bk();
int db_sort_start();
void db_srt_flush();

// ============================================================================
// Rebuild and repair (dbrebuild.cpp)
// ============================================================================
extern int scan_missing;           // 1: the next conversion only looks for missing items
void db_set_rebuild(int flag);
void db_set_rebuild_fast(int flag);
void db_set_renumber(int flag);
void db_set_addlost(int flag);
void db_set_regid(int flag);
void db_set_rebuild_rules();
void db_fix_control();
int db_isregid();
int db_isrebuild_renumber();       // a renumbering or group-id rebuild runs
void db_rebuild_start();
int db_addlost(int fid);           // one article; 0, or -1 at the end of the bucket
int db_rebuild_ahist(int fid);
void db_convert(int g, int num);
void db_convert_file(const char *path);
int db_rerun_rules_start(int pile);
const char *db_rerun_status();
int db_isrerun();                  // 1 while a stored article goes through the rules again: the pipeline only judges it

// ============================================================================
// The file layer (dbf.cpp)
// ============================================================================
int dbf_closex(int h, int line);   // drains the thread, closes; 1, or 0 on a failed close
int dbf_nfree();                   // free store file handles
#define dbf_close(h) dbf_closex((h), __LINE__)
// Access to dbi.idx, chosen once at start-up; the block cache wins over the
// memory image, which wins over the plain handle.
void dbi_setmap(int flag);         // INDEX_MAP: 1 selects the memory image
void dbi_setfx(int n);             // INDEX_BUFFER: >0 cache on, <0 off, 0 unchanged
int fx_setmax(int n);              // INDEX_NBUFFER: cache slots (n < 1: from DISKSPACE); 1
long long fx_total();              // bytes of cache slots
int thout_n();                     // write-behind threads running

// ============================================================================
// Disk use and its reports (diskuse.cpp)
// ============================================================================
// The figure is whole megabytes plus a byte remainder; the store, the
// overview files and expiry report their growth and shrinkage here.
// diskuse.dat (work area): "megs %d bytes %d\n"; an older file holds one
// number counted in units of 100 bytes. 1 MB is 1,000,000 bytes.
int diskuse_get();            // hundredths of a megabyte (loads the file when due)
void diskuse_add(int bytes);  // negative removes; writes the file once a second at most
void diskuse_set(int units);  // the total from units of 100 bytes (0 before a recount)
void diskuse_flush();         // writes the file whatever changed

// Both count from dbi.idx alone: every live record counts with the length of
// its bucket record, so a cross-post counts in every group.
// Writes "Pile %d, %d items, %d MB\r\n" for piles 0..19 holding records of the
// groups matching pattern; *ngroups gets the matching groups, *nitems their
// records. Returns their size in units of 100 bytes, each record rounded as
// (length + 50) / 100.
int cmd_du(int ch, int *ngroups, const char *pattern, int *nitems);
// Rewrites diskuse.all ("%8.2fmb %8d %s\n" per group index, through a new
// file renamed over the old) and tells the channel; 1.
int cmd_du_all(int ch);

// ============================================================================
// What the store asks of the folders above it (dbhooks.cpp)
// ============================================================================
// The server fills these once at start (server_hooks_register), before any
// store call; they never change after. A member left null answers as a
// store alone would: nothing deleted, a kill list of 10000, no feeds, no
// space used beside the buckets, overview files in the work area.
struct DbHooks {
    // Deletions (ctl): an article out of every cache, the store and the
    // header cache; with ch >= 0 or -1, also its other groups' copies; the
    // articles one expiry pass may remove.
    int (*item_delete)(int g, int num);
    int (*item_delete_all)(int ch, int g, int num);
    int (*kill_max)();
    void (*hist_check)(const char *reason);      // history: verify the index (HIST_DEBUG)
    int (*ishdr_new)();                           // header-only groups number locally
    int (*hdr_translate)(int g, int *list, int count);
    int (*feed_isfeeder)();                       // a live or standalone-feeder feed exists
    void (*thin_release)();                       // lets waiting input threads in
    // The overview's directory for name (gid -1: no subdirectory) and a
    // header field of a raw store record.
    const char *(*file_xwork)(const char *name, int gid);
    char *(*get_aheadraw)(String record, const char *field);
};
// The other users of the store's disks, for its reserves and space reports.
struct DbSpaceUsers {
    int (*hist_current_size)();  // bytes of the current history file
    int (*hist_diskspace)();     // bytes of all history files / 1000
    int (*xov_total_get)();      // bytes of all overview files / 1000
};
void db_hooks_set(const DbHooks &h);
// What the administrator's rebuild from the buckets asks of the folders
// above the store: the history it writes again, the pipeline it feeds each
// record through (with its checks switched off as the rebuild needs), the
// feeds' rules, the overview files it removes and the slaves it ends.
struct DbRebuildHooks {
    const char *(*hist_exists)(const char *mid);
    const char *(*hist_gname)(const char *line, int n);
    int (*hist_group)(const char *line, int n);
    int (*hist_num)(const char *line, int n);
    int (*hist_add_fix)(const char *mid, const char *posted, const char *expires, const char *groups);
    void (*hist_delete)();
    int (*item_suck)(String item);
    int (*item_tryagain)();
    void (*set_ignoreage)(int flag);
    void (*set_ignorecontrol)(int flag);
    void (*set_ignorehist)(int flag);
    void (*set_item_rebuild)(int flag);
    void (*item_stopfeeds)(int flag);
    void (*feed_setnorules)(int flag);
    const char *(*file_xover)(int g);
    void (*slave_killslaves)();
};
void db_rebuild_hooks_set(const DbRebuildHooks &h);
void db_space_users_set(const DbSpaceUsers &u);
// Observers, called in the order they were added (adding one twice adds it
// once): an article cancelled; a bucket made or reused (for the reading
// processes); index records changed in place, which readers must flush.
void db_on_cancel(void (*fn)(int g, int num));
void db_on_bucket(void (*fn)(int fid, int area, int pile));
void db_on_flush(void (*fn)());
