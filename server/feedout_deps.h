// feedout_deps.h: what the outgoing-feed deliveries (queue files, UUCP
// batches, statistics and feeder programs, live links, sender threads,
// program feeds, backlog pools) call in modules that are not in the tree
// yet, declared by their names. The stand-ins the server links until those
// modules land are in server/fqueue_later.cpp, server/live_later.cpp and
// server/fstats_later.cpp; each declaration gives way to its module's header.
#pragma once

// ---- Update queue of the upstream client ---------------------------------------------
// Queues a job: priority 10 an NNTP transmit job, 11 an SMTP job, named by
// the site; 1 when queued.
int suck_queue(const char *name, int pri);

// ---- Connection layer: protocol traces and feed link figures ---------------------------
void chan_setlog(int ch, int flag);         // the channel's protocol trace chan_N.log on or off
void chan_savelog(int ch);                  // copies the trace to chan_N.err after a failure
void chan_sethitrate(int ch, double rate);  // a feed link's hit rate, for the status display
