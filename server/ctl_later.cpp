// ctl_later.cpp: least versions of the calls of ctl_later.h. Weak and built
// into the stand-in archive, so the owning module replaces each: never
// filing-only.
#include "server/ctl_later.h"

#define WEAK __attribute__((weak))

WEAK int item_isfileonly() { return 0; }
