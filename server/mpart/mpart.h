// mpart.h: the multi-part assembler. Articles whose subjects carry a part
// marker such as (3/12) or [3/12] are held back until every part of their
// set has arrived; the whole set is then released into the store at once,
// so readers never see a partial set. Held parts wait in part bucket files
// (PART_DIR, mpart_bkt.cpp) and are listed in part.idx in the work area so
// that a restart keeps them; in fast mode (PART_FAST) parts are stored at
// once and only indexed when their set is complete.
//   mpart.cpp      the set table, part.idx, the pipeline's and the store's calls, reports
//   mpart_bkt.cpp  the part buckets, the release of a complete set, the sender thread
// Main thread with M_MAIN held, except the threads of mpart_bkt.cpp.
#pragma once

// ---- Start-up and shutdown ------------------------------------------------------------
// Writing server only: enables assembly (fast mode, or the bucket files),
// reads part.idx and opens the let-through window of the first start.
// 0 when assembly stays off (no PART_DIR and no PART_FAST).
int part_init();
void part_index_rewrite();  // part.idx anew from the set table (by rename)
// As at start (part_init begins with it; tests): no set held, files closed,
// assembly off, counters at 0, the sender thread ended (waited for at most 5 s).
void part_reset();

// ---- Called by the acceptance pipeline and the store ---------------------------------------
// 1 when the article is held (the pipeline reports it accepted), 0 when it goes on.
int part_check(const char *subject, const char *mid, const char *text, int len);
int part_write_complete();  // after a store: fast-mode release and trimming; 1
// In the store's parts mode, in place of an index record (fast mode); 1.
int part_callback(int fid, int g, int num, int pnt, int len);
int part_hist(const char *mid);  // 1 when mid is the id of a held set (bucket mode)

// ---- Reports ---------------------------------------------------------------------------------
const char *part_status();    // the status text, "" when assembly is off; static buffer
void part_showindex(int ch);  // every held set and its parts to the channel
