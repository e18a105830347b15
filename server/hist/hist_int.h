// hist_int.h: what the history modules (hist.cpp, hist_files.cpp and the
// rewrite code of histexp.cpp) share among themselves besides hist.h;
// nothing outside server/hist (and its tests) includes it.
// The in-memory index is an open-addressing table keyed by the pair (chain,
// match) of hist_hash, the two values every history.idx record carries, so it
// is rebuilt from history.idx without reading a line. Slots are 12 bytes; a
// look-up costs one probe run and one line read per slot whose pair agrees.
#pragma once

#include <cstdint>

#include "server/hist/hist.h"

// Lines of the legal forms stay below 11000 bytes; a "line" longer than this
// is taken as a damaged file and skipped with an error line.
constexpr int kHistLineMax = 1 << 20;
// hist_hash's second modulus (fixed format): every match value lies strictly
// between -kHistMatchMod and kHistMatchMod.
constexpr int kHistMatchMod = 98765;

constexpr int kHistPages = 256;        // page files hist0000.dat .. hist0255.dat
extern int hist_test_consist;  // 1 while the history consistency check runs
extern int hist_isexpiring;    // set by page expiry while it holds the files open

// ---- The in-memory index (hist.cpp) ----------------------------------------------
struct HistNode {
    unsigned pnt;  // byte offset of the line in its file
    int page;      // page 0..255 (0 without paging)
};
struct HxRec {  // one decoded history.idx record
    int chain, match;
    unsigned pnt;
    int page;
};
bool hx_loaded();                  // an index is in memory ("hidx" is set)
int hx_start(long long expected);  // empty index sized for that many entries; 1, 0 no memory
int hx_insert(int chain, int match, unsigned pnt, int page);  // 1, 0 no memory
int hx_insert_batch(const HxRec *recs, int n);  // the same for n records in order; 1 or 0
long long hx_entries();                         // live entries
int hist_addidx(const char *mid, unsigned offset);     // record + in-memory entry, current page
int hist_addone(int chain, unsigned offset, int match, int page);  // in-memory entry only
void blocks_show();                   // logs the index table's occupancy

// ---- Reading lines (hist.cpp) --------------------------------------------------------
const char *hr_line_at(int handle, long long offset);  // positions the reader, reads a line
const char *hist_line_multi(const HistNode &node);    // the line a node points to, or null
void hr_set_chunk(int bytes);  // HISTORY_CHUNK: bytes per read (400 when <= 0, <= 3999)
void hr_forget(int handle);    // the handle is being closed: the reader lets go of it
// A line just appended at off of the current file: the reader keeps the
// newest ones, and reads them from memory.
void hr_appended(int handle, unsigned off, const char *line, size_t len);
const char *hist_next_multi(int handle);  // next line of a given history file handle
const char *hist_line2(long long offset); // raw bytes from offset holding two LFs, or null

// ---- The history files (hist_files.cpp) ----------------------------------------------
struct Hfile {
    int file = -1;  // open handle, -1 closed
    int ord = -1;   // age rank, 1 = oldest; -1 not in use
};
struct HistFiles {
    unsigned page_size = 0;    // HISTORY_PAGE_SIZE; 0: one file
    int hver = 5, hwords = 3;  // history.idx version and words per record
    Hfile hfiles[kHistPages];
    int file_count = 0;       // pages in use
    int current_page_id = 0;  // page appended to
    int h_his = -1;           // handle of the current file
    int writable = 0;         // h_his is open for appending
    unsigned file_size = 0;   // bytes in the current file
    char last_hist_file[600] = "history.dat";
};
extern HistFiles hf;
int hist_open_read(const char *name);   // handle or -1
int hist_open_write(const char *name);  // append handle or -1 (-1 on read-only servers)
int hist_open(const char *name, int flags, int isread);    // opens with retries; handle
int hist_raw_open(const char *name, int flags, int mode);  // a file of the history directory
void hist_raw_close(int handle);
int hist_open_files(int isread);                // current file, or every page by age; 1
int hist_load_curr_file(int page, int isread);  // opens one page and makes it current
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
long long h_seek(int handle, long long offset, int whence);  // new position, -1 on error
long long hist_file_length(int handle);
int hist_handle_of(int page);  // read handle of a page (the current file without paging)
// Writes one complete line (LF included) for the id and indexes it; 1 when it
// is in the kernel or dropped by HIST_MAX, 0 after a failed write.
int hf_add_line(const char *mid, const char *line, int len);
time_t hist_now();  // the server's second, the clock before the loop runs
void hist_files_reset();  // hist_reset's share: the files' table and index batch as at start
