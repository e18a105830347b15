// pipedeps.h: what the acceptance pipeline and the transit commands call in
// modules that are not in the tree yet, declared by the names those modules
// give them. Each block shrinks to an include of the module's own header
// once it lands. The least versions of the calls of later work (control
// messages, multi-part sets, header-only groups, filters, gateways, piles,
// hidden groups, posting) are in server/pipe_standins.cpp.
#pragma once

#include "lib/str.h"

#include "server/db.h"
#include "server/hist.h"

// ---- Articles and overview (server/item.h, server/xover.h, server/xcache.h) ----------
char *get_ahead(String text, const char *field);
void item_set_last_len(int len);
String xover_make(String article, int num);
void item_xover_write_cached(int g, int num, String line, int force);

#include "server/feed.h"
#include "server/fqueue.h"  // feed_byposting

#include "server/chan.h"
#include "server/ncmd.h"
#include "server/server.h"
#include "server/suck.h"

#include "server/space.h"
#include "server/usage.h"

// ---- Later work (least versions in server/pipe_standins.cpp) ----------------------------
int debug_store_item(String item);                    // debug store (article layer)
int filter_isok(const char *text, int len);           // external filter: < 400 accepts
int nocem_filter(String item, char **groups, int n);  // NoCeM; result unused
void tomail_feed(const char *subject, const char *refs, int *groupid, int n,
                 const char *position, int len);      // news-to-mail gateway
int ishdr_old();                                      // header-only groups, old mode (later.h)
int hdr_matchgroup(const char *group);                // a header-only group (later.h)
int hdr_addmap(int g, int num);                       // header-only number map
int part_check(const char *subject, const char *mid, const char *text, int len);
int part_write_complete();                            // multi-part assembler
int ctl_process(const char *control, String item);    // control messages: 0 refused
void item_super(const char *mid);                     // Supersedes: cancels mid
void post_setmodgrp(int g);                           // local posting's moderated group
int empty_isempty(const char *name);                  // hidden empty groups
int empty_unempty(const char *name);
void gage_choose(int *groups, int n);                 // store pile of the article
int body_lines(String item);                          // lines after the empty line
void db_setsplit(int flag);                           // next store write is for a split group
void db_add_undo();                                   // takes back the copies of the last db_add
void chan_gotpost(int ch, int accepted, int size);    // per-channel feed counters
void chan_gotdup(int ch);
void chan_setused(int ch);                            // last-activity time is now
void chan_stats_add(int ch);                          // counters to the feed statistics
