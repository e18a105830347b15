// memdebug.h: the guarded allocator every allocation of the server's own code
// goes through, with per-tag and per-category accounting and the memory report.
// A guarded block is framed as size (4) | debug index (4) | magic 0x12345678 (4)
// | data | "yxwv"; blocks below 50001 bytes come from the cell classes
// (mem.h), larger ones from the system. Damage and exhaustion abort after a
// report so that the operator gets a core image. Safe to call from several
// threads at once (the allocator has a lock of its own).
#pragma once

#include <cstddef>

#include "lib/vopal.h"

struct STRING;

// ---- Guarded blocks --------------------------------------------------------
void *check_malloc(int size, const char *file, int line);
void *check_malloc2(int size, int tag, const char *file, int line);  // charged to tag; 0: null
void *check_calloc(int count, int size, const char *file, int line);
void *check_calloc2(int count, int size, int tag, const char *file, int line);
void check_free(void *data, const char *file, int line);
void check_free2(void *data, int tag, const char *file, int line);
void iffree2(void *data, int tag);         // check_free2 unless null
int check_cell(void *data, const char *label);  // 1 when the frame is intact

// ---- String copies and never-freed storage ----------------------------------
char *mystrdup(const char *text, int category);   // guarded copy, bytes added to category
int mystrfree(char *copy, int category);          // returns the size freed; null gives 0
const char *mystrdup_get(int category, int *bytes);  // name and bytes, null when total is 0
void *mykeep(int n);                              // bump storage, never freed
void mykeep_reset();  // as at start (tests): the next mykeep starts a chunk; old ones stay
char *mystrkeep(const char *text);                // never-freed copy, charged to M_STRKEEP
void *r_malloc(int size);                         // raw block (full-text index)
void r_free(void *data);
char *xstrdup(const char *text);
void xstrfree(char *copy);

// ---- Accounting ------------------------------------------------------------
void mem_log(int tag, int amount);         // adds amount (may be negative) to a tag
long long check_total2();                  // bytes of live check_malloc2 blocks
long long mem_total();                     // bytes of all live guarded and raw blocks
long long mem_biggest();                   // peak of mem_total
long long mem_wasted();                    // 16 bytes per live guarded block
long long mem_tag_total(int tag);          // bytes now charged to a tag
long long mem_tag_max(int tag);            // their peak
const char *mem_tag_name(int tag);         // report name, "" for unnamed tags

// ---- Checks and reports ----------------------------------------------------
int mem_check();                 // verifies every debug-table block; 1 (aborts on damage)
int mem_report();                // corruption report of the debug table
void trace_flush();              // closes the allocation trace file
void mem_exit();                 // shutdown hook
STRING *lib_showmem();           // memory status report, one String reused by every call
void lib_logmem();               // memory log at exit
void lib_grow_memory();          // raises the data-size and open-files limits
int lib_test_malloc(int megabytes);  // allocates and frees 1 MB blocks; returns the count

// Shorthands that name the caller.
#define MALLOC2(size, tag) check_malloc2((size), (tag), __FILE__, __LINE__)
#define FREE2(data, tag) check_free2((data), (tag), __FILE__, __LINE__)
