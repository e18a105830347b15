// fetch_deps.h: what the fetch engine (scheduler, update queue, upstream
// client, transmit jobs, group list, pull links, imports) calls in modules
// whose headers are not in the tree yet (expiry and its control, the
// header-only cache, the process set; their stand-ins are in
// server/fetch_later.cpp until the modules land) and the feed queue files'
// batch reader.
#pragma once

// ---- Expiry and the long store jobs ------------------------------------------------
int is_spawn_expire();         // expiry runs as a separate process
void expire_do();              // one slice of the running expire or pass
const char *expire_getmode();  // what the running job is, for the queue report
int suck_spawned_expire();     // an expire process runs
int is_expiring();             // an expiry runs here or in an expire process
int suck_addlost();            // schedules the rebuild-index pass
int suck_resort();             // schedules the index resort
int suck_expire_groups(const char *pattern);
void db_set_rebuild(int flag);           // marks the article index for a rebuild
void db_convert_file(const char *path);  // one file of the server's older spool format

// ---- Feed queue files: transmit jobs and their batch reader -------------------------
#include "server/fqueue.h"
#include "server/live.h"  // feed_toname

// ---- Header-only groups and their body cache -----------------------------------------
int ishdr();  // HEADER_GROUPS is set
int ishdr_old();
int hdr_matchgroup(const char *name);                                   // the group is header-only
const char *hdr_link(const char *feed, const char *group, int number);  // link line, static
void hdr_setgrp(int g);
void hdr_setupstream(int number);
void db_trimgroup(const char *group, int *numbers, int count);

// ---- Statistics ------------------------------------------------------------------------
// One transfer summary into the per-site feed-in statistics.
void stats_feed(const char *site, int secs, int rejected, int accepted, int dups, double bytes,
                double ratio, double rbytes);

// ---- The process set ---------------------------------------------------------------------
void slave_flush(int on);  // asks slaves and read-only servers to close (1) / resume (0)
