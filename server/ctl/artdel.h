// artdel.h: deleting articles, the administrator's cancel builder, the
// disk-use counter with its file diskuse.dat, the expiry chunk size and the
// debug store of incoming articles.
// Owns the disk-use figure (whole megabytes plus a byte remainder) and the
// debug-store counter; the store, the overview files and expiry report their
// growth and shrinkage here. Deletion itself is the store's: this module
// only forgets the article in the caches in front of it.
// Main thread, or a thread holding M_MAIN.
#pragma once

#include "lib/str.h"

// ---- Deleting articles ------------------------------------------------------------
int item_delete(int g, int num);  // from the overview read cache, the store and the header cache; 1
// Deletes from .. to of group g, clipped to the numbers readers see and the
// high mark; 0 when the range is empty (after clipping), else 1. ch unused.
int item_delete_range(int ch, int g, int from, int to);
// Deletes the article and every copy its Xref names, reporting each copy to
// ch (the log when ch < 0); 0 when its head cannot be read.
int item_delete_all(int ch, int g, int num);
// Posts a cancel for the article through local posting; reports to ch.
void item_cancel(int ch, int g, int num);

// ---- Disk use ----------------------------------------------------------------------
// diskuse.dat (work area): "megs %d bytes %d\n"; an older file holds one
// number counted in units of 100 bytes. 1 MB is 1,000,000 bytes.
int diskuse_get();            // hundredths of a megabyte (loads the file when due)
void diskuse_add(int bytes);  // negative removes; writes the file once a second at most
void diskuse_set(int units);  // the total from units of 100 bytes (0 before a recount)
void diskuse_flush();         // writes the file whatever changed
void diskuse_write();         // writes the file when the whole megabytes changed

// ---- Expiry chunk size, debug store ------------------------------------------------------
int kill_max();                    // articles the store's expiry may remove per pass
int debug_store_item(String item); // a copy of the article in the next store_N.itm; 1, 0 failed
const char *file_store(int n);     // "<SPOOL>/store_<n>.itm"; static buffer
void artdel_reset();  // as at start (tests): disk use not loaded, kill_max and store copies anew
