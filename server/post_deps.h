// post_deps.h: the headers of the modules posting calls, and what it calls
// in modules that are not in the tree yet, declared by the names those
// modules give them. Each block shrinks to an include of the module's own
// header once it lands. The least versions of the missing calls are in
// server/post_standins.cpp.
#pragma once

#include "lib/str.h"
#include "server/chan.h"
#include "server/ctl.h"  // fix_address
#include "server/feed.h"
#include "server/fqueue.h"  // feed_local, feed_smtp, feed_doit_if
#include "server/hist.h"
#include "server/item.h"
#include "server/later.h"  // feed_flush
#include "server/ncmd.h"
#include "server/pipe.h"
#include "server/pop.h"  // id_check
#include "server/server.h"
#include "server/space.h"
#include "server/transit.h"

// ---- Calls of modules nobody builds yet (weak least versions: post_standins.cpp) --------
void suck_que_agroup(int g);                      // queues a group for the upstream client
void tell_user(const char *head, const char *body, const char *status);  // posting confirmation
const char *email_fix(const char *text);          // "<addr>", "<>" none; static buffer
int slave_post(int ch, String article);           // forwards to the master; 0 no link
int readonly_post(int ch, String article);        // post file for the writer; answers
int hdr_matchgroup(const char *group);            // a header-only group (stand-in: later.cpp)
int filter_isok(const char *text, int len);       // external filter (stand-in: pipe_standins.cpp)
// The slave's reader channel of a post forwarded over the slave link, -1 for
// a local post (the connection layer's chan_postchan).
int chan_getpostchan(int ch);
void chan_setpostchan(int ch, int slave_ch);
