// gage.h: the names of gage.cpp that only the group layer and its tests use;
// the rest of the module is declared in group.h. Main thread only (callers
// hold M_MAIN).
#pragma once

// ---- Reader use ------------------------------------------------------------------------
const char *used_fname();       // the usage log's path; static buffer

// ---- Hidden empty groups ---------------------------------------------------------------------
// empty.dat: "name flag" per hidden group, appended "%s %s\n" on hiding,
// rewritten "%s %c\n" (through empty.new) with the entries not brought back.
int empty_read();                                   // at load; 1, 0 when there is no file
int empty_write();                                  // rewrite when changed; 1, 0 failed
int empty_add(const char *name, const char *flag);  // appended to the file and kept; 1
int empty_addif(const char *name, const char *flag);  // updates a kept entry, else empty_add
void empty_add_mem(const char *name, const char *flag);  // kept in memory only
int empty_find(const char *name);     // 1 when an entry exists (brought back or not)
void empty_close();                   // closes the append handle
int empty_n();                        // groups hidden now

// ---- Read counters of a set of processes ---------------------------------------------------
void group_read_nread();        // master of a set: sums every process's file
void group_read_rsize(int n);   // adds the records of process n's file
void group_reset_rsize();       // master of a set: back to its own counts

// ---- Corrections ------------------------------------------------------------------------------
// Applies the moderation flags of a list ("name ... flag" lines, as an INN
// active file); the number corrected, -1 when the file cannot be opened.
int group_matchmod(int ch, const char *file);

// ---- Group ages and storage piles --------------------------------------------------------------
void gage_init();               // loads active.age, then spreads the groups over the piles
void gage_spread();             // sort piles from the age histogram (not with pile expiry)
int get_sort_piles_np();        // number of piles
