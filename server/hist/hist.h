// hist.h: the history database, the server's memory of message-ids.
// Owns the history lines (one per stored or remembered article), the files
// that hold them (history.dat, or the pages hist0000.dat .. hist0255.dat with
// their order file hist.ord), the index file history.idx, the in-memory index
// that finds a line by message-id, the duplicate-check caches and the single
// line reader with its field accessors; and the rewrites, page expiry and
// rebuilds (history.dat_new, history.idx_new, hist.exp). One module each, in
// this header's order:
//   hist.cpp        lines, duplicate checks, look-ups, the reader, the in-memory index
//   hist_files.cpp  history.dat / pages / hist.ord / history.idx, start-up, catch-up
//   histexp.cpp     rewrites, switches, page expiry, hist.exp, rebuild
// What they share among themselves is in hist_int.h and histexp.h; nothing
// outside server/hist includes them.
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

struct ChanHooks;
// At start: this folder's readers and observers in the connection layer's
// table (chan.h).
void hist_chan_hooks(ChanHooks &h);

// ---- Fixed values ------------------------------------------------------------
constexpr int kMidMax = 250;           // longest message-id taken anywhere
constexpr int kHistGroupsMax = 10000;  // longest group list of a line
// The message-id of the placeholder article served for groups that are not
// fetched yet; the article items hand out exactly this text.
constexpr char kPlaceholderMid[] = "<download-placeholder@vopal.invalid>";
extern int hist_size;          // chains of the hash: 20000 until an index is loaded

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
// The multi-part store's check (1 when it holds a set of that id), filled at
// start (server_hooks_register); null: it holds none.
void hist_set_part_check(int (*part_hist)(const char *mid));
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
void hx_drop();                       // frees the in-memory index
long long hx_bytes();                 // bytes of its slot table
void hist_check(const char *reason);  // with HIST_DEBUG: verifies the index, stops on damage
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
void hist_close();                              // closes every history file
void hist_flush();                              // pending index records to history.idx
void hist_cache_flush();                        // the same, the NEWNEWS entry point
// While an expire process switches the history files under the writer, the
// writer reads on in the files it holds open and writes nothing to them:
// with the hold on, every new line is refused (hist_add returns 0, logged
// once a hold) and its caller asks for the article again later. A read-only
// server holds the same way through the writer's switch: no catch-up until
// its reload.
void hist_hold_adds(int flag);
int hist_adds_held();  // 1 while the hold is on
void hist_catchup();    // read-only server: loads records appended since
void hist_reload();     // re-opens the files and reloads the whole index
int hist_current_size();  // bytes of the current file

// ---- Rewrites (histexp.cpp) ----------------------------------------------------------------
// One line without its LF into history.dat_new; 1 when written or skipped (no
// tab, or an id not ending in ">"), 0 when the new files failed (they are
// then discarded).
int hnew_write(const char *line);
void hnew_setfail();       // closes and removes the new files; the rewrite has failed
void hnew_begin();         // a rewrite starts: what a failed one left is forgotten
// Puts the new files in place of the current ones; 1, 0 when the new files
// were incomplete (the current ones stay). history.dat_new is renamed over
// the current file: no moment without a whole history file.
int hist_switch();
void hist_delete();        // removes every history file; history starts empty
void hist_rebuild();       // the current file again without duplicate ids, switched in

// ---- Page expiry and hist.exp (histexp.cpp) ------------------------------------------------
// hist.exp (history directory): int32 pairs {group id, number} in the host's order.
int hist_expire_oldest_file();           // 1; 0 in the spawned expire process
int hist_expire_item_hash(int gid, int num);
