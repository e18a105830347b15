// diskuse.h: the administrator's disk-use reports over the article index:
// "diskuse" per pile for a group pattern, "diskuse_all" per group into
// diskuse.all. Both count from dbi.idx alone: every live record counts with
// the length of its bucket record, so a cross-post counts in every group.
// (The disk-use counter itself and diskuse.dat belong to server/artdel.h.)
// Main thread under M_MAIN.
#pragma once

// Writes "Pile %d, %d items, %d MB\r\n" for piles 0..19 holding records of the
// groups matching pattern; *ngroups gets the matching groups, *nitems their
// records. Returns their size in units of 100 bytes, each record rounded as
// (length + 50) / 100.
int cmd_du(int ch, int *ngroups, const char *pattern, int *nitems);
// Rewrites diskuse.all ("%8.2fmb %8d %s\n" per group index, through a new
// file renamed over the old) and tells the channel; 1.
int cmd_du_all(int ch);
