// sched.h: the site table's and the scheduler's own names (their entry
// points for the rest of the server are in suck.h): the fetch engine's
// configuration and timing: the upstream site
// table (up to 30 NNTP servers the groups come from, with their group
// patterns, logins and optional group files), the minute scheduler that
// starts time-of-day work (queued feeds, group lists, group fetches, the
// daily ageing, expiry, the daily log rotation and the monthly list copy),
// the retry table of sites that failed recently, and the group-update
// request mail.
// Site n is 0 for NNTP_FEEDER and NNTP_SUCK<n+1> for 1..29. A site line is
// "host[:port] patterns user password"; site 0 alone defaults its login to
// NNTP_USER and NNTP_PASS.
// Main thread only (the background tick), under M_MAIN.
#pragma once

#include "lib/vopal.h"
#include "server/fetch/suck.h"

constexpr int kKeyFeeder = C_NNTP_SUCK1;  // the settings word NNTP_FEEDER (site 0)
constexpr int kSuckSites = 30;            // sites loaded: NNTP_FEEDER, NNTP_SUCK2 .. NNTP_SUCK30
constexpr int kSuckTable = 50;            // entries of the site arrays
constexpr int kSuckText = 100;            // host, user and password copied for a connection

// ---- Site table ----------------------------------------------------------------
int suck_nsites();                  // sites loaded (30 once loaded)
const char *suck_gethost(int n);    // host of site n; "" outside the table
int suck_which(const char *group);  // highest site whose patterns match; -1 none
// The group-file test of site n: 1 when the site has no group file or the
// file cannot be read, else the verdict of its last matching line (no
// matching line: 0).
int suck_infile(int n, const char *group);
// First word of NNTP_FEEDER (n 1) or NNTP_SUCK<n> (2..20), for newsfeeds.conf;
// "NNTP_SUCKn_NOT_DEFINED_PROPERLY" when missing. Static buffer.
const char *suck_getsuckn(int n);
// Make a site the client's upstream for the next open (host, user, password
// into the client's current values, logged without the password).
void suck_feeder(const char *group);      // the site of the current queue entry
void suck_feeder_name(const char *name);  // a transmit job's host, by host name

// ---- Minute scheduler --------------------------------------------------------------
void suck_sched();                    // once a second from the tick
void suck_isat(const char *setting);  // one UPDATE_GROUPS value: "patterns minutes hours"
void send_site(const char *setting);  // one SEND_AT_SITE value: "site minutes hours"

// ---- Retry table (10 sites) ----------------------------------------------------------
int suck_retryfind(const char *site);  // its entry, -1 when not held
int suck_dontretry(const char *site);  // 1 while its retry time lies ahead
void suck_trylater(const char *site);  // not retried for 10 minutes (logged)
