// expire_deps.h: what expiry, the expire process control, the coordination
// files and the store's long jobs call in modules that are not in the tree
// yet (the process set's links, header-only groups, statistics and status
// reports, the mail gateways), by the names
// those modules give them. server/expire_later.cpp holds the least version
// of each; an entry leaves this file when its module's header arrives.
#pragma once

#include "lib/str.h"

// ---- Process set (links of a master to its slaves) --------------------------------
int slave_nregistered();      // slave links registered with this master
void slave_dbflush();         // asks slaves and read-only servers to drop their store caches
void slave_killslaves();      // ends the slave processes (their supervisor restarts them)

// ---- Channels ------------------------------------------------------------------------------
void chan_write_s(int ch, const char *text);

// ---- Group ages and piles, article deletion, the disk-use counter ---------------------------
#include "server/artdel.h"  // item_delete, item_delete_all, diskuse_*, kill_max
#include "server/gage.h"    // gage_add, gage_write, gage_sethash, get_sort_piles_nf

// ---- Header-only groups -----------------------------------------------------------------------
int ishdr_new();                                 // they number their articles locally
void hdr_translate(int g, int *list, int n);     // upstream numbers to local ones, in place

// ---- Statistics, status and the manager's report ------------------------------------------------
void stats_clear();                              // zeroes the feed-in statistics
void vopal_manager_report(const char *subject);  // mails the manager report
const char *vopal_status();                      // the server status text
const char *chan_showcon();                      // one-line channel summary

// ---- Feeds ---------------------------------------------------------------------------------------
int feed_send(int f, const char *msgid, const char *groupnum, int nfails);  // a queue line for feed f

// ---- Administration ------------------------------------------------------------------------------
int scan_missing();                              // the administrator's import of spool files runs

// ---- Mail gateways -----------------------------------------------------------------------------
void tomail_idle();
void getmail_idle();
