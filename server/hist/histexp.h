// histexp.h: how history shrinks and how it is repaired. A rewrite writes
// the lines to keep into history.dat_new and its index history.idx_new, and
// a switch puts them in place of the current files; a page expiry drops the
// oldest page of a paged history, appending again the lines that must stay;
// a delete starts history empty; a rebuild rewrites the current file without
// duplicate ids. Also hist.exp, the article copies expiry removed, which page
// expiry matches against the oldest page's lines.
// Main thread under M_MAIN, in the writing server or the spawned expire
// process (which rewrites and switches but leaves the re-reading to the
// writer). Read-only servers are paused around every removal and rename.
#pragma once

#include <ctime>

// ---- Rewrite into new files ---------------------------------------------------------------
// history.idx_new: words 5,5,5, chains,0,0, then 12-byte records {chain,
// offset in history.dat_new, match} (little-endian 32-bit words).
// One line without its LF; 1 when written or skipped (no tab, or an id not
// ending in ">"), 0 when the new files failed (they are then discarded).
int hnew_write(const char *line);
void hnew_idx_add(int chain, unsigned offset, int match);
void hnew_idx_flush();
int hnew_close();          // records out, history.dat_new closed; 0 when anything failed
void hnew_setfail();       // closes and removes the new files; the rewrite has failed
void hnew_begin();         // a rewrite starts: what a failed one left is forgotten
// Puts the new files in place of the current ones; 1, 0 when the new files
// were incomplete (the current ones stay). history.dat_new is renamed over
// the current file: no moment without a whole history file.
int hist_switch();
void hist_delete();        // removes every history file; history starts empty
void hist_rebuild();       // the current file again without duplicate ids, switched in

// ---- Page expiry and hist.exp ------------------------------------------------------------
// hist.exp (history directory): int32 pairs {group id, number} in the host's order.
int hist_expire_oldest_file();           // 1; 0 in the spawned expire process
int hist_expire_item_hash(int gid, int num);
void hist_expire_item_add(int gid, int num);
int hist_open_expired_list();            // 1, -1 when hist.exp cannot be opened
int hist_save_expired_list();            // 1, 0 when it cannot be written
void hist_expire_list_free();
