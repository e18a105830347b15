// admin_later.cpp: what admin_later.h still declares without an owner of
// its own: the rebuild's scan switch, which the administrator's verbs set.
// Weak, and built into the stand-in archive, like every other least version.
#include "server/db.h"

#define WEAK __attribute__((weak))

WEAK int scan_missing;
