// hist.h: the history database, the server's memory of message-ids.
// Owns the history lines (one per stored or remembered article), the files
// that hold them (history.dat, or the pages hist0000.dat .. hist0255.dat with
// their order file hist.ord), the index file history.idx, the in-memory index
// that finds a line by message-id, the duplicate-check caches and the single
// line reader with its field accessors. Rewrites, page expiry and rebuilds
// (history.dat_new, history.idx_new, hist.exp) belong to the history rewrite
// code; it reaches the internals through server/hist_int.h.
//
// A history line is "%s\t%d~%d~%d\t" (message-id; arrival, expiry and posting
// time) followed by the group list "%s/%d" entries separated by one blank, and
// "\n". An empty group list marks an id that is remembered after its article
// went. Every line reaches the kernel when hist_add returns 1, before the
// caller answers the peer; its index record follows in a batch.
//
// Main thread only, under M_MAIN. Lines handed out (hist_line, hist_next,
// hist_exists ...) live in the one reader buffer and are overwritten by the
// next read; field accessors return static buffers. Functions return 1 for
// success and 0 for failure unless their line says otherwise.
#pragma once

#include <ctime>

// ---- Fixed values ------------------------------------------------------------
constexpr int kMidMax = 250;           // longest message-id taken anywhere
constexpr int kHistGroupsMax = 10000;  // longest group list of a line
constexpr int kHistPages = 256;        // page files hist0000.dat .. hist0255.dat
// The message-id of the placeholder article served for groups that are not
// fetched yet; the article items hand out exactly this text.
constexpr char kPlaceholderMid[] = "<download-placeholder@vopal.invalid>";

extern int hist_size;          // chains of the hash: 20000 until an index is loaded
extern int hist_test_consist;  // 1 while the history consistency check runs
extern int hist_isexpiring;    // set by page expiry while it holds the files open

// ---- Adding and duplicate checks ----------------------------------------------
// hist_add: writes the line for the id (arrival now) and indexes it. 1 when the
// line is in the kernel (or dropped by the HIST_MAX limit); 0 when refused: a
// bad or too long id, a too long group list, or a failed write (all logged).
int hist_add(const char *mid, const char *posted, const char *expires, const char *groups);
// As hist_add, but arrival = posting time when that is within 300 days of now.
int hist_add_fix(const char *mid, const char *posted, const char *expires, const char *groups);
int mid_isok(const char *mid);               // 1 for a usable id; 0 after an info line "mid: ..."
int hist_gotit(const char *mid);             // 1 known (history or multi-part store)
int hist_gotit2(const char *mid, int chan);  // hist_gotit, or in flight on another channel
int hist_freechan(int chan);                 // forgets the channel's in-flight ids; 1
int hist_setfast();                          // toggles fast mode (every id new); 1
void hist_set_part(int flag);                // 1: duplicate checks skip the multi-part store
void hist_set_test(int flag);                // the administrator's history test mode flag

// ---- Look-ups ----------------------------------------------------------------------
const char *hist_exists(const char *mid);  // the id's line (reader buffer) or null
// hist_find: *g holds the reader's group index (-1 none) on entry; on success
// *g and *num name the copy to read (the caller's group when the article is
// filed there too). 1 found (or the placeholder id), 0 unknown.
int hist_find(const char *mid, int *g, int *num);
int hist_forget(const char *mid);  // 1 when found and made unfindable until reload

// ---- The line reader (one per process; lines valid until the next read) ----------
// hist_line and hist_next walk the whole history: with pages, every page in
// age order as if one file, its 64-bit offsets counted from the oldest
// page's start. (history.idx keeps 32-bit offsets within a page or the
// single file, so no one file can be indexed past 4 GB.)
const char *hist_line(long long offset);  // line at an offset of the whole history, or null
const char *hist_next();                  // next line of the walk, null at the end
const char *hist_next_multi(int handle);  // next line of a given history file handle
const char *hist_line2(long long offset); // raw bytes from offset holding two LFs, or null
// hist_after: the first line arriving later than the time, with pages over
// every page in age order; hist_next and hist_line(hist_upto()) go on from it
// through the rest of the history (NEWNEWS). Null when none is later.
const char *hist_after(time_t when);
long long hist_upto();                    // offset just after the last line returned
int hist_seeked();                        // 1 when a look-up moved the reader since cleared
void hist_clear_seeked();

// ---- Fields of a line (none changes it; names in static buffers) -------------------
const char *hist_mid(const char *line);   // the id, at most kMidMax characters
int hist_date_arrived(const char *line);  // 0 after a corrupt-line message
int hist_date_expires(const char *line);
int hist_date_posted(const char *line);
const char *hist_groupfirst(const char *line);    // starts the entry iterator; first name or null
const char *hist_groupnext();                     // next name, null at the end
int hist_groupnextnum();                          // number of the entry returned last
const char *hist_gname(const char *line, int n);  // name of entry n (0 first), or null
int hist_group(const char *line, int n);          // group index of entry n, -1 none
int hist_num(const char *line, int n);            // article number of entry n, 0 none

// ---- Index and memory ----------------------------------------------------------------
int hist_hash(const char *mid, int size, int *match);  // chain 0..size-1; *match second hash
int hist_addidx(const char *mid, unsigned offset);     // record + in-memory entry, current page
int hist_addone(int chain, unsigned offset, int match, int page);  // in-memory entry only
void hist_check(const char *reason);  // with HIST_DEBUG: verifies the index, stops on damage
void blocks_show();                   // logs the index table's occupancy
void hist_analyze();                  // logs chain statistics
const char *hist_status();            // "History: ..." line; kept String reused per call
const char *hist_status_s();          // the same, 200-byte static buffer
int hist_diskspace();                 // bytes of all history files / 1000
// Samples every 100th line against the article index and writes what does
// not agree, and a summary, to the channel.
void hist_test_consistency(int chan);

// ---- History files, pages and history.idx -------------------------------------------
int hist_init();                        // start-up: open, load or build, recover; 1 or 0
// As at start (tests): every file closed, the in-memory index dropped, no id
// remembered or in flight, the reader and the group iterator at rest.
void hist_reset();
int hist_ispage();                      // 1 with HISTORY_PAGE_SIZE set
int hist_open_read(const char *name);   // handle or -1
int hist_open_write(const char *name);  // append handle or -1 (-1 on read-only servers)
int hist_open(const char *name, int flags, int isread);    // opens with retries; handle
int hist_raw_open(const char *name, int flags, int mode);  // a file of the history directory
void hist_raw_close(int handle);
int hist_open_files(int isread);                // current file, or every page by age; 1
int hist_load_curr_file(int page, int isread);  // opens one page and makes it current
void hist_close();                              // closes every history file
void hist_flush();                              // pending index records to history.idx
void hist_cache_flush();                        // the same, the NEWNEWS entry point
int hist_append(const char *line);              // appends a whole line; 1, or 0 on a failed write
int hist_new_file();                            // starts a new page; its handle, 0 when none free
int hist_load_file_history();                   // reads hist.ord (or guesses the order); 1
int hist_save_file_order();                     // rewrites hist.ord (new file, then rename); 1 or 0
int hist_guess_file_order();                    // ranks the page files by age; the page count
int hist_find_age(int rank);                    // page of that rank, -1 none
int hist_find_oldest_file();                    // oldest page, ranks renumbered from 1; -1 none
int hist_rename_old_new();                      // paging turned on: history.dat becomes page 0
void hist_idx_add(int chain, unsigned offset, int match, int page);  // buffers a record
int hist_idx_flush();   // appends the buffered records; 1, 0 kept on failure
int hist_idx_read();    // drops the index, loads history.idx; 1 loaded
void hist_idx_clear();  // frees the in-memory index
int hist_idx_new();     // an empty index when none is loaded; 1
void hist_catchup();    // read-only server: loads records appended since
void hist_reload();     // re-opens the files and reloads the whole index
long long h_seek(int handle, long long offset, int whence);  // new position, -1 on error
long long hist_file_length(int handle);
int hist_current_size();  // bytes of the current file
