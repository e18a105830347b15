// usage.h: what each reader does while connected, totals per user or host,
// and the job that ends IHAVE transfers on which no data arrives.
// Owns the per-channel counts (articles read, overview lines, bytes sent,
// group changes, refusals, start of the counting period), the list of
// totals the administrator lists, and the drop mark the transit intake reads
// while a stalled transfer is being ended. RADIUS accounting, the channel
// table and the intake belong to their modules.
// Main thread under M_MAIN.
#pragma once

// ---- Per-channel counts ------------------------------------------------------------
void user_starttime(int ch);       // a new connection: counts zeroed, period starts now
void user_addinfo(int ch, int reads, int overviews, int bytes);
void user_addgrp(int ch, int g);   // counts a group change when g differs from the last
void user_addrej(int ch);          // counts a refusal
// Adds the channel's counts to the totals of its key ("host:user", the user
// alone with SHOWUSERS_BYUSER, the host without a user), sends the RADIUS
// accounting record with RADIUS_ACCT, and starts a new counting period. With
// the list full (5001 keys) nothing is recorded and the counts stay.
void user_record(int ch);

// ---- Totals --------------------------------------------------------------------
// Writes the totals to the channel, fewest articles read first, with a
// header line and a "Grand Totals" line.
void user_report(int ch);
void user_clear();                 // empties the totals

// ---- Stalled IHAVE transfers ----------------------------------------------------------
// 10-second job: a channel receiving an IHAVE article whose last input is
// older than IHAVE_TIMEOUT seconds (600 when unset) gets a "." line with the
// drop mark set, so that the intake ends the transfer and drops the article.
void chan_purge_ihave();
int chan_isdrop();                 // 1 only while that "." line is being handled
void usage_reset();  // as at start (tests): no channel counted, no totals
