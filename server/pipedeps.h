// pipedeps.h: what the acceptance pipeline, the transit commands and the
// input threads call in other modules: the headers of those in the tree, and
// the names of calls into work that is not in the tree yet (control
// messages, multi-part sets, header-only groups, filters, gateways, piles,
// connection statistics), declared as their modules will give them.
// Their least versions are in server/pipe_standins.cpp; a declaration here
// gives way to the module's own header when it lands.
#pragma once

#include "lib/str.h"
#include "server/chan.h"
#include "server/db.h"
#include "server/feed.h"
#include "server/fqueue.h"  // feed_byposting
#include "server/hist.h"
#include "server/item.h"
#include "server/ncmd.h"
#include "server/post.h"
#include "server/read_later.h"  // hidden empty groups, until their module lands
#include "server/server.h"
#include "server/space.h"
#include "server/suck.h"
#include "server/usage.h"
#include "server/xcache.h"
#include "server/xover.h"

// Debug store, control messages, Supersedes, hidden groups and piles have landed.
#include "server/artdel.h"
#include "server/ctl.h"
#include "server/gage.h"
// The external filter, NoCeM and the news-to-mail gateway.
#include "server/filter.h"
#include "server/n2m.h"
#include "server/nocem.h"

// ---- Later work (least versions in server/pipe_standins.cpp) ----------------------------
int ishdr_old();                                      // header-only groups, old mode (later.h)
int hdr_matchgroup(const char *group);                // a header-only group (later.h)
int hdr_addmap(int g, int num);                       // header-only number map
int part_check(const char *subject, const char *mid, const char *text, int len);
int part_write_complete();                            // multi-part assembler
void db_setsplit(int flag);                           // next store write is for a split group
void chan_gotpost(int ch, int accepted, int size);    // per-channel feed counters
void chan_gotdup(int ch);
void chan_setused(int ch);                            // last-activity time is now
void chan_stats_add(int ch);                          // counters to the feed statistics
void chan_setpostchan(int ch, int slave_ch);          // forwarded-post mark (-1: none)
