// histdeps.h: what history and the overview hash files call in other modules:
// the headers of those in the tree, and declarations by the names the others
// give them (process kinds, group usage, expiry, the multi-part store, piles,
// channel output) until their own headers arrive; then this file shrinks to
// includes of them.
#pragma once

#include <ctime>

#include "lib/date.h"
#include "lib/file.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "server/db.h"
#include "server/group.h"

// ---- Server process -----------------------------------------------------------------
int is_slave();     // slave of a process set: holds no history
int is_readonly();  // never writes history, spool, index, overview or groups

// ---- Group usage, expiry, multi-part store, piles, channels --------------------------
void group_unknown(int flag);    // 1: the next read is left out of per-group usage
int expire_getremember();        // days an expired id stays in history
int part_hist(const char *mid);  // 1 when the multi-part collector holds the id
int db_get_age(int fid);         // a bucket's creation time, 0 when it is gone or unused
void chan_write_s(int ch, const char *text);  // queues a text to a channel
