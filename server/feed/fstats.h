// fstats.h: the feed reports' own names (their entry points for the rest of
// the server are in feed.h): reports on the outgoing feeds, and the feeder
// programs.
// Owns the statistics table (administrator and manager report), the
// per-feed status text of the server status, the periodic summary lines,
// the sendsys reply, and the start and restart of the standalone feeder
// (vfeed), the UDP/multicast transport (vudp) and the SPAWN_PROG program.
// Building the table or the status text also enforces each feed's
// pending_max queue limit. The counters shown belong to the feed table.
//
// Main thread only.
#pragma once

#include "lib/str.h"
#include "server/feed/feed.h"

constexpr int kFeederPass = 60;    // seconds between feeder passes
constexpr int kVudpStale = 120;    // a vudp.status older than this means a dead transport
constexpr int kTrimWildMax = 300;  // trim_wild's result

// The pattern list with every ".*" removed ("*" alone stays), cut to 300
// characters; static buffer.
const char *trim_wild(const char *patterns);
// At most once a minute: hands vfeed feeds' queues over and starts the
// standalone feeder, the UDP transport and SPAWN_PROG when they are not
// running. Nothing on a read-only server.
void vfeed_idle();
void feed_prog_kill();  // kills the SPAWN_PROG child and forgets it (shutdown)
