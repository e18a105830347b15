// slave_later.cpp: least versions of the entries of slave_later.h: until the
// read-only coordination files exist, an overview hit of a read-only
// server's top process is not passed on.
#include "server/slave_later.h"

#define WEAK __attribute__((weak))

WEAK void readonly_xhit(int) {}
