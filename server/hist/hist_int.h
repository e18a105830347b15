// hist_int.h: what the history modules share among themselves and with the
// history rewrite code; nothing else includes it.
//   hist.cpp        lines, duplicate checks, look-ups, the reader, the in-memory index
//   hist_files.cpp  history.dat / pages / hist.ord / history.idx, start-up, catch-up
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
void hx_drop();                    // frees it; hx_loaded() becomes false
int hx_insert(int chain, int match, unsigned pnt, int page);  // 1, 0 no memory
int hx_insert_batch(const HxRec *recs, int n);  // the same for n records in order; 1 or 0
long long hx_entries();                         // live entries
long long hx_bytes();                           // bytes of the slot table

// ---- Reading lines (hist.cpp) --------------------------------------------------------
const char *hr_line_at(int handle, long long offset);  // positions the reader, reads a line
const char *hist_line_multi(const HistNode &node);    // the line a node points to, or null
void hr_set_chunk(int bytes);  // HISTORY_CHUNK: bytes per read (400 when <= 0, <= 3999)
void hr_forget(int handle);    // the handle is being closed: the reader lets go of it
// A line just appended at off of the current file: the reader keeps the
// newest ones, and reads them from memory.
void hr_appended(int handle, unsigned off, const char *line, size_t len);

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
int hist_handle_of(int page);  // read handle of a page (the current file without paging)
// Writes one complete line (LF included) for the id and indexes it; 1 when it
// is in the kernel or dropped by HIST_MAX, 0 after a failed write.
int hf_add_line(const char *mid, const char *line, int len);
time_t hist_now();  // the server's second, the clock before the loop runs
void hist_files_reset();  // hist_reset's share: the files' table and index batch as at start
