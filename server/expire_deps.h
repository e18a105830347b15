// expire_deps.h: what expiry, the expire process control, the coordination
// files and the store's long jobs call in modules that are not in the tree
// yet (the process set's links, header-only groups, statistics and status
// reports, the mail gateways), by the names
// those modules give them. server/expire_later.cpp holds the least version
// of each; an entry leaves this file when its module's header arrives.
#pragma once

#include "lib/str.h"

// ---- Process set (links of a master to its slaves) --------------------------------
#include "server/slave.h"  // slave_nregistered, slave_dbflush

// ---- Channels, feed queues ------------------------------------------------------------------
#include "server/chan.h"    // chan_write_s
#include "server/fqueue.h"  // feed_send

// ---- Group ages and piles, article deletion, the disk-use counter ---------------------------
#include "server/artdel.h"  // item_delete, item_delete_all, diskuse_*, kill_max
#include "server/gage.h"    // gage_add, gage_write, gage_sethash, get_sort_piles_nf

// ---- Header-only groups -----------------------------------------------------------------------
#include "server/hdrcache.h"  // ishdr_new, hdr_translate

// ---- Statistics, status, the manager's report, slaves, the import flag -----------------------------
// (stats_clear, vopal_manager_report, vopal_status, chan_showcon,
// slave_killslaves, scan_missing)
#include "server/admin_later.h"

// ---- Mail gateways -----------------------------------------------------------------------------
#include "server/m2n.h"  // getmail_idle
#include "server/n2m.h"  // tomail_idle
