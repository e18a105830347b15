// file.h: opening and closing files so that no descriptor leaks into spawned
// programs, small file queries (exists, size, time, free space), directory
// creation and listing, path splitting, feed queue and old spool path names,
// appending one file to another, the administrator's open-file test, and the
// process-wide expire-mode flag.
// Every descriptor opened here is close-on-exec from the moment it exists.
// Paths come in static buffers that the next call of the same routine
// overwrites. Not re-entrant: in the server callers hold M_MAIN.
#pragma once

#include <cstdio>
#include <ctime>

#include "lib/sary.h"

// ---- Opening and closing -------------------------------------------------------
FILE *myfopen(const char *path, const char *mode);  // null when it cannot be opened
FILE *xfopen(const char *path, const char *mode);   // myfopen, counted, with a debug line
FILE *fopen_log(const char *path, const char *mode);  // the same as xfopen
int xfclose(FILE *f);              // counted off and closed; fclose's result
// Closes *place and sets it to null. A null stream is a caller's bug: it is
// logged and the process aborts, leaving a core image.
int myfclosep(FILE **place);
int xopen(const char *path, int flags, int mode);  // open(2), counted; -1 on failure
int open_log(const char *path, int flags, int mode);  // the same as xopen
int xclose(int fd);                // counted off and closed; close's result

// ---- File queries --------------------------------------------------------------
int lib_exists(const char *path);           // 1 when the file can be opened for reading
void lib_mkfile(const char *path);          // creates the file when missing, content kept
long long file_length(int fd);              // size of an open file; 0 (logged) on failure
long long lib_length_file(const char *path);  // size; 0 when missing
long long lib_filesize(const char *path);   // size; -1 when missing
time_t lib_cdate(const char *path);         // modification time; -1 when missing
time_t lib_file_mod(const char *path);      // modification time; 0 when missing
// Free space for unprivileged writers on the path's file system, in thousands
// of bytes; 4000000 with NOSPACECHECK; -1 (logged) when it cannot be had.
long long lib_freespace(const char *path);
int lib_pused();  // spool use in percent: disk use / total spool space (30 MB when unknown)

// ---- Directories and paths -----------------------------------------------------
// Creates, mode 0770, every directory along the path up to its last "/" (or
// backslash); the first two characters are never a split point.
void lib_createdir(const char *path);
int lib_rmdir(const char *path);  // removes a file or an empty directory; 1/0
// Replaces a's lines by the names in directory that match the glob pattern,
// "." and ".." left out; a directory that cannot be read leaves a empty.
void s_wild(Sary a, const char *directory, const char *pattern);
int lib_wild_total();  // names kept by the last s_wild
// Splits at the last "/", ":", backslash or "]" (a "]" stays with the
// directory). directory and name need 101 bytes each; without a split point
// an error is logged, name is empty and directory left as it was.
void lib_dir_split(const char *path, char *directory, char *name);
const char *lib_samepath(const char *path, const char *name);  // name beside path's last part
// Work-area file of a feed: the site with "." and ":" as "_", then ext.
const char *feed_fname(const char *site, const char *ext);
char *lib_tounix(char *text);  // in place: "." to "/", "&" and "'" to "#"
const char *sys_gdir(int group);               // SPOOL/comp/lang/c
const char *sys_gname(int group, int article); // SPOOL/comp/lang/c/1200.itm; DIRFAST: SPOOL/7_1200.itm
const char *sys_iname(int group, int article); // the same with .idx
// Appends the file from to the file to; 1, or 0 (logged) when either cannot
// be opened or the write fails.
int lib_append(const char *from, const char *to);
// Opens work-area files test0.tmp, test1.tmp ... until 1000 are open or one
// fails, then closes and removes them; gives how many opened.
int lib_test_files();

// ---- Process flag --------------------------------------------------------------
int get_expire_mode();            // 1 in the expire process
void set_expire_mode(int flag);
// As at start (tests): not the expire process, the last paths forgotten, the
// counts of open files at 0.
void file_reset();
