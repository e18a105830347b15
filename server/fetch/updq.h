// updq.h: the update queues' own names (their entry points for the rest of
// the server are in suck.h): the two queues the single upstream client works through, the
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
#include "server/fetch/suck.h"

// Priorities (fixed; those of the transmit jobs are in suck.h).
constexpr int kPriReader = 0;  // a reader touched a group not fetched yet
constexpr int kPriFetch = 1;   // a scheduled or administrative fetch
constexpr int kCmdqMax = 100;  // background commands held

// ---- Adding to the update queue ----------------------------------------------------------
// Appends (name, pri, site); 1, or 0 when the queue is full. An entry of the
// same name and site already queued is not added again; with SUCK_DISABLE
// fetches (priorities 0 and 1) are dropped. Nothing on a slave.
int suck_queue_feed(const char *name, int pri, int site);

// ---- Bulk triggers ---------------------------------------------------------------------------
void suck_update_n(int n);  // every cached group of site n
void suck_update_cached();  // site 0's cached groups, or its group list when there are many
int suck_bygroup();         // queues site 0's cached groups; 0 when too many for that

// ---- Requests for the client (flags; it acts when idle) ---------------------------------------
void suck_update_groups_n(int n);                             // fetch site n's group list
void suck_trim_groups_n(int n);                               // the same, trimming the table to it
void suck_matchsite(const char *site, const char *patterns);  // trim to a host's list
void suck_getactive(const char *host);                        // a one-off list from a named host

// ---- Taking from the update queue ---------------------------------------------------------------
int suck_ismail();         // an SMTP job is queued

// ---- Background command queue
// ----------------------------------------------------------------------
int cmdq_len();
const char *cmdq_name(int i);  // text of command i, "thats most strange" when none
int cmdq_do();                 // runs the oldest command; 1 when it ran one
