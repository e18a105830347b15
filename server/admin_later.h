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
#include "server/slave.h"
#include "server/stats.h"

// ---- Declared by server/later.h and server/feed_deps.h too, which clash with db.h -----
void slave_flushsnd();                           // sends pending group changes to the slaves
void vopal_manager_report(const char *subject);  // mails the manager report (server/feed_deps.h)

// ---- Expiry -----------------------------------------------------------------------
void expire_tracemid(const char *mid);  // the next expiry logs what it does with it

// ---- Store ----------------------------------------------------------------------
void bsort_que_add_all();
void bsort_que_add_pile(int pile);
void db_pile_move(int ch, int from, int to);
// Size of the matching groups in units of 100 bytes; *groups and *articles
// get their counts. Writes one line per pile.
int cmd_du(int ch, int *groups, const char *pattern, int *articles);
void cmd_du_all(int ch);  // writes diskuse.all and names it
void db_show_pile(int ch);
void db_purge_items();
void db_purge_test(int fid);
void db_purge_scan_test(int fid);
void debug_index_show(const char *group);
void db_sort_start();
void db_fix_control();
void db_rebuild_ahist(int fid);
void db_rerun_rules_start(int pile);
void db_set_addlost(int flag);  // rebuild-mode switches of the next expire pass
void db_set_renumber(int flag);
void db_set_regid(int flag);
void db_set_rebuild(int flag);
void db_set_rebuild_fast(int flag);
void db_set_rebuild_rules();
void set_egroups(const char *patterns);
void hist_rebuild();
void hist_delete();

// ---- Fetching, pull links, feeds, filters ------------------------------------------
// The update queue, site table, group-list trims, imports and pull links.
#include "server/import.h"
#include "server/pull.h"
#include "server/sched.h"
#include "server/updq.h"
#include "server/uplist.h"
// (cmdq_add, expire_ispile and suck_upgrade are declared in server/dbdeps.h
// and server/group_int.h, with their stand-ins in server/later.cpp.)
int suck_upgrade();  // an expire pass in upgrade mode; 1 scheduled
// Expire passes in a mode: 1 scheduled, 0 (logged "Already doing expire")
// when one runs.
int suck_addlost();
int suck_reindex();
int suck_refeed(int feed);
int suck_doxover();
extern int scan_missing;  // 1: the next conversion only looks for missing items
void feed_doit();
String feed_out();  // outgoing feed statistics; callee's String
const char *hcache_status();
void hcache_rebuild();
void part_showindex(int ch);

// ---- Wide-area login counter, mail gateways, NoCeM (their own modules) -------------
#include "server/wacount.h"
#include "server/n2m.h"
#include "server/nocem.h"
