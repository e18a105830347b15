// read_later.cpp: the least version of each entry of read_later.h, for the
// modules that are not built yet. Every definition is weak and the file is
// built into the stand-in archive (with later.cpp) that links after the
// modules: the owning module's definition, or a test program's stand-in,
// replaces it without any change here.
// What each does until then: usage counts count nothing; no group is hidden, fetched upstream or header-only; the full-text index
// finds nothing; no process set, no disk-use tally. The upstream fetch
// queue, the header-only group test and the group-usage switch are the
// server core's stand-ins (later.cpp) until their modules come.
#include "server/read_later.h"

#include <cstdio>
#include <cstring>

#include "lib/emsg.h"
#include "lib/file.h"
#include "server/read_deps.h"

#define WEAK __attribute__((weak))

// ---- Usage counts ------------------------------------------------------------------------
WEAK void user_addgrp(int, int) {}

// ---- Group usage and hidden groups ----------------------------------------------------------

// ---- Upstream fetching, expiry control ----------------------------------------------------------


// ---- Process set ---------------------------------------------------------------------------------

// ---- Disk use, intake tests -------------------------------------------------------------
