// ctl_later.cpp: least versions of the calls of ctl_later.h. Weak and built
// into the stand-in archive, so the owning module replaces each: no cancel
// list (nothing is cancelled), no feed list, no read statistics, no piles,
// never filing-only.
#include "server/ctl_later.h"

#include <cstdio>

#define WEAK __attribute__((weak))

WEAK void db_cancel(int, int) {}
WEAK void db_cancel_fast(int, int, const char *, int) {}
WEAK void db_cancel_start() {}

// An empty reply file, so that the sendsys answer is still mailed.
WEAK void feeds_write_sys(const char *path) {
    if (FILE *f = fopen(path, "we")) fclose(f);
}

WEAK int expire_npiles() { return 0; }
WEAK int expire_npiles_nf() { return 0; }
WEAK int expire_unread_pile() { return 0; }
WEAK int expire_pile_base(int) { return 0; }
WEAK int expire_pile_nopen(int) { return 0; }

WEAK int item_isfileonly() { return 0; }
