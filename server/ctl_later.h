// ctl_later.h: what control messages, article deletion and the group usage
// code call in modules that are not in the tree yet, declared by the names
// those modules give them: the store's cancel list, the connection read
// counter, the pile rules of expire.conf and the pipeline's filing-only
// mark. server/ctl_later.cpp holds the least
// version of each, weak, so the owning module's definition takes over; an
// entry leaves this file when its module's header arrives.
#pragma once

// ---- Store cancel list (server/dbjobs.h) ----------------------------------------------------
#include "server/dbjobs.h"

// ---- Feeds, connection statistics ----------------------------------------------------------
#include "server/fstats.h"               // feeds_write_sys: the sendsys reply into the file
void cstat_addnread(int ch, int n);      // articles read on the connection

// ---- Pile rules of expire.conf (server/expire.h) --------------------------------------------
#include "server/expire.h"

// ---- Acceptance pipeline --------------------------------------------------------------------
int item_isfileonly();  // 1 while incoming articles are only filed in the debug store
