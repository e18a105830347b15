// upclient.h: the server's single upstream client connection. A state
// machine, one handler step per background tick, opens and logs into
// upstream sites, fetches groups article by article (sequentially with
// STAT, NEXT and ARTICLE, or in pipelined batches with SUCK_STREAM), trims
// header-only groups against the upstream, and runs the group-list fetch,
// the builtin NNTP and SMTP transmit jobs and the in-process expire as
// further states. The channel layer hands the replies on the connection to
// the reply handlers (suck.h) by the channel's input state.
// Fetched articles go through the acceptance pipeline (item_suck); the
// group's per-site upto counter and catch-up mark in the group table say
// where the next fetch starts.
// Not used on read-only processes. Main thread only, under M_MAIN.
// The client's states (FState) and its entry points for the rest of the
// server are in suck.h; this header holds the fetch modules' own names.
#pragma once

#include "server/fetch/suck.h"

// ---- The tick's step --------------------------------------------------------------
// Checks the connection (lost, closed or silent for SUCK_TIMEOUT seconds:
// logged, back to idle) and, unless read-only, runs the current state.
void suck_client_step();

// ---- State ------------------------------------------------------------------------------
const char *suck_statename(int state);  // debug name of a state
void suck_set_isexpire(int on);  // the scheduler's expire request
int suck_isopen();               // the connection is open
const char *suck_curgroup();     // group being fetched, "" none

// ---- Helpers of the fetch -----------------------------------------------------------------
void suck_setfeedend(const char *reply);  // raises the site's counter to the reply's number
void xinitem_clear();                     // drops the connection's article buffer
void suck_clear_lastsuck2();              // the tick clears the second status line
