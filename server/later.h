// later.h: what the core calls by name in the server's other subsystems,
// gathered for the core's files: the headers of the modules that own them,
// and a few declarations of their entries. The hooks that no module owns
// have their empty versions in server/later.cpp.
#pragma once

#include "lib/str.h"
// Modules that have landed, for the core files that reach them through here.
#include "server/cmd.h"
#include "server/item.h"
#include "server/ncmd_art.h"
#include "server/ncmd_search.h"
#include "server/ncmd_xover.h"
#include "server/seq.h"
#include "server/xcache.h"
#include "server/xover.h"
#include "server/ncmd_list.h"
// Expiry, its control, the coordination files, disk use and the store's long jobs.
#include "server/dbjobs.h"
#include "server/diskuse.h"
#include "server/expctl.h"
#include "server/expire.h"
#include "server/roserv.h"
#include "server/hdrcache.h"
#include "server/mpart.h"
#include "server/rules.h"
#include "server/fqueue.h"
#include "server/live.h"
#include "server/thout.h"
#include "server/uucp.h"
#include "server/wacount.h"
#include "server/filter.h"
#include "server/nocem.h"
#include "server/n2m.h"
#include "server/m2n.h"

// The process set, connection statistics and the profiler have landed.
#include "server/chanstat.h"
#include "server/slave.h"
#include "server/stats.h"

// Upstream fetching: the scheduler, the queues, the client, imports (pull
// links in server/pull.h).
#include "server/import.h"
#include "server/sched.h"
#include "server/updq.h"
#include "server/upclient.h"
#include "server/uplist.h"
#include "server/xmit.h"

// ---- Line handlers of other input states ------------------------------------------------

// ---- Connection statistics, accounting, usage ----------------------------------------------

// ---- Group table, articles, overview ---------------------------------------------------------
#include "server/artdel.h"  // diskuse_flush
#include "server/gage.h"    // group_used_flush, group_backgnd, group_write_nread

// ---- What the group table needs of the store, feeds, articles and the process set --------------
// Declared by the group table itself (server/group_int.h); stand-ins in later.cpp.

// ---- What history and the overview hash files need -----------------------------------------------
// Declared by history itself (server/histdeps.h; it cannot be included beside
// group_int.h, which defines kLineMax too); stand-ins in later.cpp.

// ---- Store, history, overview hash files ------------------------------------------------------
void db_malloc_groups();
void db_init();
void db_exit();
void db_reload();
void db_idle();
void db_idle_slow();
int db_flush();
void db_do_later();
void db_kill_lost_bkgnd();
void dbi_setmap(int flag);
void fx_setmax(int n);
void dbi_setfx(int n);
void idx_write_flush(const char *caller);
void out_flush();

// ---- Feeds, fetching, pulls, multi-part, header cache -------------------------------------------
void ras_hangup();

// ---- Administration, gateways, filter, full-text index -------------------------------------------
void fts_init(const char *dir, int readonly);
void fts_background();
void fts_reload();

// ---- Read-only servers, process set, disk guard ---------------------------------------------------
void mem_flush();  // gives unused memory back; the allocators keep nothing to give yet
