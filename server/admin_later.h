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
// (cmdq_add and expire_ispile are declared in server/dbdeps.h and
// server/group_int.h.)
int suck_queue_feed_pri(int g, int priority, int upstream);
void suck_update_clear();
int suck_quelen();
const char *suck_showque(int i);           // one line per entry
const char *suck_isbusy();                 // "181 VOPAL is not busy\r\n" when idle
const char *suck_getgroups(int upstream);  // that upstream's group patterns
void suck_set_import(int flag);
void suck_start_convert(const char *path);
void convert_vopalfmt();
void convert_msfmt();
extern int scan_missing;  // 1: the next conversion only looks for missing items
void suck_set_trimonly(int flag);
void trim_fix_mod(int flag);
void trim_file(int ch, const char *file);
int suck_update_names(int upstream);  // 0 when busy or the number is invalid
void feed_doit();
String feed_out();  // outgoing feed statistics; callee's String
void gup_send();
int pull_true(int upstream);  // 1 when that upstream is a pull link
void pull_add(int upstream, int g, int urgent);
void pull_clear();
void pull_getold(int g, int upstream, int count);
void pull_show(int ch, const char *group);
void pull_link_status(int ch);
void pull_die();

// ---- Wide-area login counter, mail gateways, NoCeM (their own modules) -------------
#include "server/wacount.h"
#include "server/n2m.h"
#include "server/nocem.h"
