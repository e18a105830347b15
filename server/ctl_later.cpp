// ctl_later.cpp: least versions of the calls of ctl_later.h. Weak and built
// into the stand-in archive, so the owning module replaces each: no cancel
// list (nothing is cancelled), no piles, never filing-only.
#include "server/ctl_later.h"

#define WEAK __attribute__((weak))

WEAK void db_cancel(int, int) {}
WEAK void db_cancel_fast(int, int, const char *, int) {}
WEAK void db_cancel_start() {}

WEAK int expire_npiles() { return 0; }
WEAK int expire_npiles_nf() { return 0; }
WEAK int expire_unread_pile() { return 0; }
WEAK int expire_pile_base(int) { return 0; }
WEAK int expire_pile_nopen(int) { return 0; }

WEAK int item_isfileonly() { return 0; }
