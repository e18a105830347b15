// chanstat.h: per-connection counters and marks that tell feeds from readers,
// the reports made from them (the per-channel status listing, the one-line
// connection summary, the hand-over of feed counters to the feed-in
// statistics, the daily I/O log io_YYYYMMDD.log), the idle checks that close
// quiet connections, and the protocol trace chan_<n>.log of one channel.
// The connection state itself (rights, identity, input state, time-outs)
// belongs to chan.h; the log watchers belong to the administration module.
// Main thread under M_MAIN; an input thread calls chan_stats_add and
// chan_setused only while it holds M_MAIN.
#pragma once

#include "lib/str.h"

// ---- Connection start and end (called by the connection layer) ------------------
void chanstat_reset(int ch);   // a channel is prepared: feed counters, trace, marks restart
void chanstat_closed(int ch);  // a channel closes: its feed totals go to the statistics

// ---- Marks and counters -------------------------------------------------------------
// Marks ch as a feed (or not). The first call for a channel raises its
// receive buffer to TCP_RCVBF (65535 when unset); a channel becoming a feed
// gets IHAVE_CHAN_TIMEOUT as its idle time-out when that is positive.
void chan_setisihave(int ch, int flag);
int chan_isihave(int ch);                           // the feed mark; 0 for a bad channel
void chan_gotpost(int ch, int accepted, int size);  // one article received (rejected unless accepted)
void chan_gotdup(int ch);                           // one duplicate offered
void chan_setused(int ch);                          // the last-activity time is now
void chan_sethitrate(int ch, double rate);          // a live feed's hit rate
// The daily I/O counters; input and output are counted by the line layer.
void cstat_init(int ch);
void cstat_addin(int ch, int bytes);
void cstat_addout(int ch, int bytes);
void cstat_addnread(int ch, int count);

// ---- Reports ------------------------------------------------------------------------
String chan_status();            // one line per channel; callee's String, reused by the next call
const char *chan_showcon();      // "Con %d, Unique %d, ..." line; static buffer of 500 bytes
// After at least 10 offers: the counters of ch (with its seconds) and of the
// other open channels from the same host (with 0 seconds) go to stats_feed,
// and theirs restart.
void chan_stats_add(int ch);
void cstat_log(int ch);          // with LOG_IO, the daily I/O line of ch; its counters restart

// ---- Idle checks (background tick, administrator) -------------------------------------
void chan_purge();   // statistics hand-over, master time-outs, closes idle channels
void chan_purge2();  // ends the master requests whose deadline has passed

// ---- Protocol trace ---------------------------------------------------------------------
void chan_setlog(int ch, int flag);   // switches the trace of ch
int chan_islogging(int ch);           // the trace of ch is on
// One trace entry: out 0 for input ("--> "), 1 for output ("<-- "). Lines
// whose first word carries a password are traced as that word and " XXXXX".
void chan_writelog(int ch, int out, const char *bytes, int len);
void chan_savelog(int ch);            // copies chan_<n>.log to chan_<n>.err after a failure
void chanstat_reset_all();  // as at start (tests): every channel's counters at 0, no trace file
