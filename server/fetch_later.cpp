// fetch_later.cpp: the least versions of what the fetch engine calls in
// modules that are not in the tree yet (declared in server/fetch_deps.h):
// expiry ends at once, no group is header-only. Weak, in the stand-in
// archive, so each module's own entry takes over once it lands.
#include "server/fetch_deps.h"
#include "server/upclient.h"

#define WEAK __attribute__((weak))

// ---- Expiry: nothing to expire; a requested run ends on its first slice ---------------
WEAK int is_spawn_expire() { return 0; }
WEAK void expire_do() { suck_setstate(F_IDLE); }
WEAK const char *expire_getmode() { return "expire"; }
WEAK int suck_resort() { return 0; }
WEAK int suck_expire_groups(const char *) { return 1; }
WEAK void db_convert_file(const char *) {}

// ---- Header-only groups: none ----------------------------------------------------------------
WEAK const char *hdr_link(const char *, const char *, int) { return ""; }
WEAK void hdr_setgrp(int) {}
WEAK void hdr_setupstream(int) {}
WEAK void db_trimgroup(const char *, int *, int) {}
