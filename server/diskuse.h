// diskuse.h: how much the store holds. Owns the disk-use counter (the bytes
// of the buckets and overview files, kept in diskuse.dat so that it survives
// restarts and read-only servers share it), the expiry chunk size, and the
// administrator's disk-use reports over the article index ("diskuse" per pile
// for a group pattern, "diskuse_all" per group into diskuse.all).
// Main thread under M_MAIN.
#pragma once

// ---- Disk-use counter ----------------------------------------------------------------
// diskuse.dat (work area), one line "megs %d bytes %d\n"; an older file holds a
// single number in units of 100 bytes. 1 MB is 1,000,000 bytes.
int diskuse_get();             // hundredths of a megabyte (loads the file first when needed)
void diskuse_add(int bytes);   // adds, or removes when negative; never below zero
void diskuse_set(int units);   // the total from units of 100 bytes (the store's recount passes 0)
void diskuse_flush();          // loads when needed, then writes the file whatever changed
void diskuse_write();          // writes the file when the megabytes changed (not on read-only servers)

// ---- Expiry chunk size ------------------------------------------------------------------
// EXPIRE_CHUNK when set, else the spool megabytes times 30 (times 200 below
// 1000 MB) held within 50,000 .. 500,000; fixed at the first call.
int kill_max();

// ---- Reports over the article index -------------------------------------------------------
// Writes "Pile %d, %d items, %d MB\r\n" for piles 0..19 holding records of the
// groups matching pattern; *ngroups gets the matching groups, *nitems their
// records. Returns their size in units of 100 bytes, each record rounded.
int cmd_du(int ch, int *ngroups, const char *pattern, int *nitems);
// Rewrites diskuse.all ("%8.2fmb %8d %s\n" per group index) and tells the channel; 1.
int cmd_du_all(int ch);
