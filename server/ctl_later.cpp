// ctl_later.cpp: least versions of the calls of ctl_later.h. Weak and built
// into the stand-in archive, so the owning module replaces each: no
// feed list, no read statistics, never filing-only.
#include "server/ctl_later.h"

#include <cstdio>

#define WEAK __attribute__((weak))

// An empty reply file, so that the sendsys answer is still mailed.
WEAK void feeds_write_sys(const char *path) {
    if (FILE *f = fopen(path, "we")) fclose(f);
}
WEAK void cstat_addnread(int, int) {}
WEAK int item_isfileonly() { return 0; }
