// feed_deps.h: what the feed table, the routing test, the disk-space guard
// and the usage records call in other modules: the includes of those in the
// tree, and declarations by name of the modules still to come
// (expiry, RADIUS, status reports, article headers). server/later.cpp holds
// their stand-ins; each declaration gives way to its module's header when
// that lands, as the deliveries', the rule programs' and the spam filter's have.
#pragma once

#include <ctime>

#include "lib/file.h"   // lib_freespace, lib_file_mod, get_expire_mode, lib_pused
#include "lib/str.h"
#include "server/chan.h"   // channel state, input, output and identity
#include "server/db.h"     // max_groups
#include "server/group.h"  // group_match, group_match_none, group_find, group_n
#include "server/hist.h"   // kPlaceholderMid, hist_diskspace, hist_ispage
#include "server/rules.h"  // vfilter_compile, vfilter_run, skip_filter ...
#include "server/server.h" // is_reader
#include "server/spam.h"   // spam_test, spam_store, the word lists

struct FPROG;

// ---- History, expiry, reports -----------------------------------------------------
int is_expiring();                               // an expiry runs here or in a spawned process
int is_expring();                                // an expiry of either kind runs
void vopal_manager_report(const char *subject);  // mails the manager report
int rad_acct(const char *user, int bytes, const char *server, const char *secret);

// ---- Spam and score filters, rule programs -----------------------------------------
void report_spammer(String article, const char *reason);
void set_rej_silent(int flag);                   // the current refusal is silent to the peer
const char *get_ahead(String article, const char *name);  // header value, static buffer

// ---- Deliveries and transmit state --------------------------------------------------
#include "server/backlog.h"   // feed_init, feed_pool_flush
#include "server/fqueue.h"    // feed_send, feed_flush
#include "server/fstats.h"    // vfeed_idle, feed_prog_kill
#include "server/live.h"      // live_feed
#include "server/progfeed.h"  // program_feed, prog_close
#include "server/thout.h"     // tout_feed, tout_free_pot, tout_shutdown
#include "server/uucp.h"      // feed_uucp_write, feed_flushuucp
