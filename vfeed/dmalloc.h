// dmalloc.h: the feeder daemons' debug allocator: a table of live blocks
// with the source file and line of each allocation, checked at exit.
// The daemons allocate with the ordinary allocator, so the table normally
// stays empty; it serves code that wants its blocks accounted.
#pragma once

#include <cstddef>

namespace vfeed {

void *d_malloc(size_t size, const char *file, int line);
char *d_strdup(const char *text, const char *file, int line);
void *d_realloc(void *block, size_t size, const char *file, int line);
void d_free(void *block, const char *file, int line);  // aborts on a block it never gave
long long d_total();                                   // bytes in live blocks
void d_check();  // logs every live block, or that all were freed
int d_upto();    // a free slot of the table; ends the program when there is none

}  // namespace vfeed
