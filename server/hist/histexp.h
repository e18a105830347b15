// histexp.h: the history rewrite code's own names (its entry points for the
// rest of the server are in hist.h). How history shrinks and how it is
// repaired: a rewrite writes the lines to keep into history.dat_new and its
// index history.idx_new, and a switch puts them in place of the current
// files; a page expiry drops the oldest page of a paged history, appending
// again the lines that must stay; a delete starts history empty; a rebuild
// rewrites the current file without duplicate ids. Also hist.exp, the article
// copies expiry removed, which page expiry matches against the oldest page's
// lines.
// Main thread under M_MAIN, in the writing server or the spawned expire
// process (which rewrites and switches but leaves the re-reading to the
// writer). Read-only servers are paused around every removal and rename.
#pragma once

#include <ctime>

#include "server/hist/hist.h"

// ---- Rewrite into new files ---------------------------------------------------------------
// history.idx_new: words 5,5,5, chains,0,0, then 12-byte records {chain,
// offset in history.dat_new, match} (little-endian 32-bit words).
void hnew_idx_add(int chain, unsigned offset, int match);
void hnew_idx_flush();
int hnew_close();          // records out, history.dat_new closed; 0 when anything failed
// The bytes one new file may hold: 4 GB less a byte (the index's offsets are
// 32 bits), less for tests; 0 restores it. A line past it fails the rewrite.
void hnew_set_room(unsigned long long bytes);

// ---- Page expiry and hist.exp ------------------------------------------------------------
void hist_expire_item_add(int gid, int num);
int hist_open_expired_list();            // 1, -1 when hist.exp cannot be opened
int hist_save_expired_list();            // 1, 0 when it cannot be written
void hist_expire_list_free();
