// updq.h: the two queues the single upstream client works through, the
// triggers that fill them and the texts that show them.
// The update queue holds groups to fetch and the transmit jobs of builtin
// and SMTP feeds; readers, the minute scheduler, feed flushing and the
// administrator add to it, and the client takes one entry whenever it is
// idle. The background command queue holds short text commands (fetch a
// group list, trim groups, expire, re-sort the index) run one at a time
// while the client is idle. Both live in memory only.
// Main thread only, under M_MAIN.
#pragma once

#include "lib/str.h"

// Priorities (fixed).
constexpr int kPriReader = 0;  // a reader touched a group not fetched yet
constexpr int kPriFetch = 1;   // a scheduled or administrative fetch
constexpr int kPriNntp = 10;   // a builtin NNTP transmit job
constexpr int kPriSmtp = 11;   // an SMTP transmit job
constexpr int kCmdqMax = 100;  // background commands held

// ---- Adding to the update queue ----------------------------------------------------------
// Appends (name, pri, site); 1, or 0 when the queue is full. An entry of the
// same name and site already queued is not added again; with SUCK_DISABLE
// fetches (priorities 0 and 1) are dropped. Nothing on a slave.
int suck_queue_feed(const char *name, int pri, int site);
int suck_queue_feed_pri(const char *name, int pri, int site);  // the same, at the front
// Transmit jobs (10, 11) for site 0; groups must exist, and go to site 0's
// pull links when they take them. 1.
int suck_queue(const char *name, int pri);
// A reader touched a group not fetched yet: queued for the site that serves
// it (or handed to its pull links); file and line name the caller. 1.
int suck_queue_anyonex(const char *name, int pri, const char *file, int line);
void suck_que_agroup(int g);  // a posted-to group, for site 0 when its patterns take it

// ---- Bulk triggers ---------------------------------------------------------------------------
void suck_update_n(int n);  // every cached group of site n
void suck_update_cached();  // site 0's cached groups, or its group list when there are many
int suck_bygroup();         // queues site 0's cached groups; 0 when too many for that

// ---- Requests for the client (flags; it acts when idle) ---------------------------------------
void suck_update_groups_n(int n);                             // fetch site n's group list
void suck_trim_groups_n(int n);                               // the same, trimming the table to it
void suck_matchsite(const char *site, const char *patterns);  // trim to a host's list
void suck_getactive(const char *host);                        // a one-off list from a named host
void suck_set_trimonly(int flag);  // trims only remove groups (once set, stays set)
// Fetch the descriptions of site n - 1 (at least 0): 1 when the client was
// idle and took the request, or the number is out of range (logged); 0 busy.
int suck_update_names(int n);

// ---- Taking from the update queue ---------------------------------------------------------------
// The next entry by the fixed preference (short disk: SMTP jobs; NNTP jobs
// not in their retry wait; reader requests; any transmit job; the oldest),
// removed; its name in a static buffer (100 characters), null when empty.
const char *suck_getnext();
void suck_update_clear();  // stops the current group, drops every entry and command
int suck_ismail();         // an SMTP job is queued
int suck_quelen();

// ---- Status texts
// -----------------------------------------------------------------------------------
const char *suck_showque(int i);           // line of entry i; static buffer, "" out of range
void suck_queue_show(String text);         // appends the queue report
void suck_queue_hide(String text, int g);  // the report for a reader waiting for group g
String suck_status();                      // the queue report in a String owned here
const char *suck_isbusy();  // "481 VOPAL is still busy\r\n" or "181 VOPAL is not busy\r\n"
int is_expring();           // an expire runs, in either form
void suck_isused();         // a reader selected a group (nothing reads the mark)

// ---- Background command queue
// ----------------------------------------------------------------------
int cmdq_add(const char *text);     // the count queued; a 101st is refused (logged)
void suck_update_groups_nq(int n);  // queues "getgroups <n>"
const char *cmdq_pop();             // oldest command in a static buffer (600 bytes), null none
int cmdq_len();
const char *cmdq_name(int i);  // text of command i, "thats most strange" when none
int cmdq_do();                 // runs the oldest command; 1 when it ran one
void updq_reset();  // as at start (tests): both queues empty
