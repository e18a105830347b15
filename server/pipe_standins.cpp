// pipe_standins.cpp: least versions of the calls the acceptance pipeline,
// the transit commands and the input threads make into work that is not in
// the tree yet: the debug store, control
// messages, Supersedes, store piles, the store's split mark and the per-channel
// feed counters.
// Built into the stand-in archive with later.cpp and weak, so the module
// that owns a name (or a test program's stand-in) takes its place; each does
// nothing, or answers "taken / not kept / not found".
#include "lib/str.h"
#include "server/db.h"

#define WEAK __attribute__((weak))

WEAK void db_setsplit(int) {}

