// feed_deps.h: what the feed table, the routing test, the disk-space guard
// and the usage records call in other modules: the includes of those in the
// tree, and declarations by name of the modules still to come (queue files,
// UUCP batches, live links, sender threads, program feeds, feeder programs,
// expiry, RADIUS, status reports, article headers). server/later.cpp holds their stand-ins; each declaration gives
// way to its module's header when that lands.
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
int feed_send(int f, const char *msgid, const char *groupnum, int nfails);  // queue line
void feed_flush();                               // closes queue files, queues the jobs
void feed_flushuucp();                           // closes the UUCP batches
int feed_uucp_write(int f, String article);
void live_feed(int f, const char *msgid, const char *groupnum, String article);
void program_feed(int f, const char *msgid, const char *groupnum, String article);
int tout_feed(int f, const char *msgid, const char *groupnum, String article);  // 1 queued
int tout_free_pot();
int tout_shutdown(int f);
void feed_init(int f);                           // transmit state of a freshly loaded feed
int feed_pool_flush();                           // live backlog pools back to the queue files
void prog_close(int f);
void feed_prog_kill();                           // stops the SPAWN_PROG child, forgets its pid
void vfeed_idle();
