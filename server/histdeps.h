// histdeps.h: what history and the overview hash files call in other modules
// (process kinds, the group table, the store, expiry, the multi-part store),
// and the library headers it uses. Declared here by the names those modules
// give them until their own headers are in the tree; then this file shrinks
// to includes of them.
#pragma once

#include <ctime>

#include "lib/date.h"
#include "lib/file.h"
#include "lib/nntp.h"
#include "lib/path.h"

// ---- Server process -----------------------------------------------------------------
int is_slave();            // slave of a process set: holds no history
int is_readonly();         // never writes history, spool, index, overview or groups

// ---- Group table --------------------------------------------------------------------
int group_find(const char *name);                             // index or -1
const char *group_name_x(int g, const char *file, int line);  // static text
int group_getfake(int g);                                     // placeholder article number
void group_unknown(int flag);   // 1: the next read is left out of per-group usage

// ---- Store, expiry, multi-part store, channels --------------------------------------
int db_total_space();           // megabytes of spool
int g_list_start(int g);        // first number of the group's article list, -1 none
int g_list_next();              // next number, -1 at the end
int expire_getremember();       // days an expired id stays in history
int part_hist(const char *mid); // 1 when the multi-part collector holds the id
