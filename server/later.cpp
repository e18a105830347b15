// later.cpp: the entries of later.h that no module owns: hooks the
// background tick calls at fixed points. Weak, so that a module that comes to
// own one (or a test program's own version) takes its place.
#include "lib/mem.h"
#include "server/chan.h"

#define WEAK __attribute__((weak))

WEAK void ras_hangup() {}  // dial-up hang-up: nothing to hang up on this host
WEAK void mem_flush() {}   // the guarded allocator keeps nothing to give back
