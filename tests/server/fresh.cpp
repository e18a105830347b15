// fresh.cpp: what the server tests reset around each test: the library and
// the server modules whose tables outlive a test.
#include "server/auth/auth.h"
#include "server/chan/chan.h"
#include "server/cmd/cmd.h"
#include "server/coord/coord.h"
#include "server/ctl/ctl.h"
#include "server/store/db.h"
#include "server/expire/expire.h"
#include "server/feed/feed.h"
#include "server/fts/ftslib.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/overview/item.h"
#include "server/mail/mail.h"
#include "server/mpart/mpart.h"
#include "server/ncmd/ncmd.h"
#include "server/intake/pipe.h"
#include "server/post/post.h"
#include "server/rules/rules.h"
#include "server/core/server.h"
#include "server/proc/proc.h"
#include "server/pset/slave.h"
#include "server/fetch/suck.h"
#include "tests/hermetic.h"
#include "tests/lib_fresh.h"

namespace {

// The log first, so that what the resets say stays below the log level; the
// threads next (sender threads, then input threads), since they work on the
// feed table and on channels; the settings and the rest of the library last,
// so that no reset finds the settings gone and loads them from the default
// file.
const int registered = hermetic::add_resets({
    server_hooks_register,  // the server's modules answer the library, as in vopal_main
    log_reset, tout_reset, thin_reset,
    feed_reset, live_reset, lmark_reset, backlog_reset, fqueue_reset, updq_reset, transit_reset, upclient_reset,
    sched_reset, pull_reset,
    db_reset, hist_reset, item_reset, pipe_reset, log_paths_reset, xcache_reset, xover_reset, artdel_reset,
    part_reset, fts_reset, expire_reset, expctl_reset,
    group_reset, gage_reset, uplist_reset, ncmd_list_reset,
    auth_reset, user_reset, pop_reset, ml_reset, filter_reset, spam_reset, postcount_reset,
    usage_reset, post_reset, slave_reset, space_reset, nocem_reset, stats_reset,
    chanstat_reset_all, getmail_reset, tomail_reset, fstats_reset,
    ncmd_reset, ncmd_post_reset, ncmd_art_reset, ncmd_xover_reset, access_reset, dom_reset,
    chan_reset, server_reset, proc_reset, roserv_reset,
    LIB_FRESH,
});

}  // namespace
