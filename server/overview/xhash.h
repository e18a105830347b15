// xhash.h: overview hash files (their few entry points for the rest of the
// server are in item.h), direct access to the overview line of any article
// by group id and number.
// Owns the files "<root>/hash/<gid % 100>/<gid>/x<num / 100>.xov": each holds
// the lines of 100 consecutive article numbers behind a header of 100 slots.
// The overview database builds the lines and decides what to store; this
// module only keeps them, deletes files that prove corrupt (the caller then
// builds the line anew) and drops files of blocks that expiry emptied.
//
// One file is open at a time and stays open until another group, block or
// mode is asked for, or until xhash_close; a changed header reaches the disk
// only at that close. Error texts are written into the caller's buffer of
// kXhashErr bytes. Main thread only, under M_MAIN.
#pragma once

#include "server/overview/item.h"

// ---- Fixed format -------------------------------------------------------------------
constexpr int kXhashSlots = 100;               // article numbers per file
constexpr int kXhashHeader = kXhashSlots * 8;  // {pnt, len} little-endian int32 per slot
constexpr int kXhashMaxLine = 100000;          // a longer slot means a corrupt file
constexpr int kXhashErr = 100;                 // size of the callers' error text buffers

// ---- Set-up and names (paths in static buffers) -------------------------------------------
const char *xhash_path(int gid);                   // the group's directory
const char *xhash_fname(int gid, int block);       // the file of one block
int xhash_bucket(int num, int *block, int *slot);  // block = num / 100, slot = num % 100; 1

// ---- The open file --------------------------------------------------------------------------
// 1 when the block's file is open in a suitable mode (created when updating);
// 0 when there is none (read mode) or it cannot be opened (err filled in for
// some failures).
int xhash_open(int gid, int block, int update, char *err);

// ---- Lines ------------------------------------------------------------------------------------
// xhash_get: 1 with the line (LF included, NUL-terminated) in buf and its
// length in *len; 0 when there is none (err empty) or it cannot be read (err
// says why; a corrupt file is deleted).
int xhash_get(int gid, int num, char *buf, int size, int *len, char *err);
int xhash_add(int gid, int num, const char *line, int len, char *err);  // appends; 1 or 0
int xhash_corrupt(int gid, int num);  // closes and deletes the number's file; 1
// Deletes the group's files of blocks outside low..high or holding no
// article of the store's list; force: every file of the group. 1.
int xhash_expire(int g, int gid, int low, int high, int force);
int xhash_remove(int gid, const char *name);  // one file of the group's directory; 1 or 0
// Reads size * count bytes at an offset of the open file through the read
// window; the byte count, or -1.
int fread_fast(char *buf, long offset, int size, int count);
