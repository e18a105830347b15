// admin_later.h: entries of subsystems not built yet that the administrator
// verbs call by name: expiry, the store's piles, purges and rebuilds,
// fetching and pull links, the header-only cache, multi-part, the
// wide-area login counter, the mail gateways and NoCeM.
// server/admin_later.cpp holds the least version of each: weak, in the
// stand-in archive, so that the owning module's definition (or a test
// program's own stand-in) takes over without an edit there. Each does
// nothing, finds nothing, or tells the operator the thing is not available;
// an entry leaves this file when its module lands. The process set, the
// statistics and the connection listings have landed: their headers follow.
#pragma once

#include "lib/str.h"
#include "server/chanstat.h"
#include "server/hdrcache.h"
#include "server/mpart.h"
#include "server/slave.h"
#include "server/stats.h"

// ---- Declared by server/later.h and server/feed_deps.h too, which clash with db.h -----
void slave_flushsnd();                           // sends pending group changes to the slaves
void vopal_manager_report(const char *subject);  // mails the manager report (server/feed_deps.h)

// ---- Expiry, the store's long jobs, disk use, history rebuilds, expire passes --------
#include "server/dbjobs.h"
#include "server/diskuse.h"
#include "server/expctl.h"
#include "server/expire.h"
#include "server/histexp.h"

// ---- Fetching, pull links, feeds, filters ------------------------------------------
// The update queue, site table, group-list trims, imports and pull links.
#include "server/import.h"
#include "server/pull.h"
#include "server/sched.h"
#include "server/updq.h"
#include "server/uplist.h"
extern int scan_missing;  // 1: the next conversion only looks for missing items
void feed_doit();
String feed_out();  // outgoing feed statistics; callee's String

// ---- Wide-area login counter, mail gateways, NoCeM (their own modules) -------------
#include "server/wacount.h"
#include "server/n2m.h"
#include "server/nocem.h"
