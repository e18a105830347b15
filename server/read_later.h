// read_later.h: entries of modules that the reader commands and the overview
// database call but that are not built yet: per-user usage counts, the
// upstream fetch queue, the header-only body cache, the full-text index and
// the process-set link.
// server/read_later.cpp holds the least version of each, weak, so that the
// owning module's definition replaces it as soon as it lands; an entry
// leaves this file when its module's header arrives.
#pragma once

#include "lib/str.h"
#include "server/postcount.h"  // ncmd_iswronghost, ncmd_pipe

// ---- Usage counts -----------------------------------------------------------------
void user_addgrp(int ch, int g);
void user_addinfo(int ch, int reads, int overviews, int bytes);

// Group usage, hidden empty groups and disk use have landed.
#include "server/artdel.h"
#include "server/gage.h"

// ---- Upstream fetching, expiry control ------------------------------------------------
int suck_queue_anyonex(const char *name, int pri, const char *file, int line);  // 1
void suck_queue_show(String text);         // appends the fetch queue report
void suck_queue_hide(String text, int g);  // the same with other readers' groups hidden
void suck_isused();
int suck_spawned_expire();                 // non-zero while a spawned expire process runs
int expire_quanta();                       // seconds one slice of expiry work may take

// ---- Header-only groups and their body cache ---------------------------------------------
int ishdr();                               // header-only groups are configured
int ishdr_new();                           // they number their articles locally
int hdr_matchgroup(const char *name);
int hdr_islink(String body, int *g, int *num);  // 1 when body is a link line (g, num set)
int hque_suck(int g, int ch);              // 1 when the group's headers were queued
int hcache_findadd(int gid, int num);      // the slot of that body, -1 none
String hcache_get(int slot, int offset, int chunk, int *pos);  // next piece, "" wait, null failed
int hcache_num(int slot);
const char *hcache_error(int slot);
int hcache_retry(int slot);

// ---- Full-text index -------------------------------------------------------------------------
// Fills the result arrays for the positions first .. last - 1 (counted from 0):
// names (200 entries of 600 bytes), numbers, scores, times; counts gets each
// term's match count and, after them, the total. The number of matches.
int fts_search(char **terms, int nterms, int isand, const char *groups, int since, int before,
               int sort, int *counts, int first, int last, char (*names)[600], int *nums,
               int *scores, int *times);
void fts_trigger();

// ---- Process set --------------------------------------------------------------------------------
#include "server/slave.h"  // slave_lookup, slave_tellmaster_buildxover
void slave_flush_cmd(int on, const char *text);
void slave_flush(int on);
