// srt.h: the bucket sorter vopalsrt. Sorts one spool bucket file by group id
// and article number into vopalsrt.itm beside it, and leaves the patch file
// vopalsrt.pat (PHEAD and ITEM, lib/vopal.h) in the work directory for the
// store, which replaces the bucket and patches its index. The sorter never
// changes the bucket or the index itself.
#pragma once

// Runs one sort. argv as the store starts the program:
//   vopalsrt bucket-file bucket-number patch-path start end [memory-limit]
// Only the directory of patch-path is used (the work directory, which also
// receives vopalsrt.log); bucket-number, start and end are copied into the
// patch header. Returns the exit status: 0 when the patch says sorted (or the
// usage line was printed for fewer than five arguments), 1 when it says failed.
int srt_main(int argc, char **argv);
