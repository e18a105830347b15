// fresh.cpp: what the server tests reset around each test: the library and
// the server modules whose tables outlive a test.
#include "server/access.h"
#include "server/artdel.h"
#include "server/auth.h"
#include "server/backlog.h"
#include "server/chan.h"
#include "server/chanstat.h"
#include "server/cmd.h"
#include "server/db.h"
#include "server/domain.h"
#include "server/expctl.h"
#include "server/expire.h"
#include "server/feed.h"
#include "server/filter.h"
#include "server/fqueue.h"
#include "server/fstats.h"
#include "server/ftslib.h"
#include "server/gage.h"
#include "server/group.h"
#include "server/hist.h"
#include "server/item.h"
#include "server/limits.h"
#include "server/live.h"
#include "server/m2n.h"
#include "server/mpart.h"
#include "server/n2m.h"
#include "server/ncmd.h"
#include "server/ncmd_art.h"
#include "server/ncmd_list.h"
#include "server/ncmd_xover.h"
#include "server/nocem.h"
#include "server/pipe.h"
#include "server/pop.h"
#include "server/post.h"
#include "server/postcount.h"
#include "server/pull.h"
#include "server/roserv.h"
#include "server/sched.h"
#include "server/server.h"
#include "server/slave.h"
#include "server/space.h"
#include "server/spam.h"
#include "server/stats.h"
#include "server/thin.h"
#include "server/thout.h"
#include "server/transit.h"
#include "server/upclient.h"
#include "server/updq.h"
#include "server/uplist.h"
#include "server/usage.h"
#include "server/user.h"
#include "server/xcache.h"
#include "server/xover.h"
#include "tests/hermetic.h"
#include "tests/lib_fresh.h"

namespace {

// The log first, so that what the resets say stays below the log level; the
// threads next (sender threads, then input threads), since they work on the
// feed table and on channels; the settings and the rest of the library last,
// so that no reset finds the settings gone and loads them from the default
// file.
const int registered = hermetic::add_resets({
    emsg_reset, tout_reset, thin_reset,
    feed_reset, live_reset, backlog_reset, fqueue_reset, updq_reset, transit_reset, upclient_reset,
    sched_reset, pull_reset,
    db_reset, hist_reset, item_reset, pipe_reset, log_paths_reset, xcache_reset, xover_reset, artdel_reset,
    part_reset, fts_reset, expire_reset, expctl_reset,
    group_reset, gage_reset, uplist_reset, ncmd_list_reset,
    auth_reset, user_reset, pop_reset, ml_reset, filter_reset, spam_reset, postcount_reset,
    usage_reset, post_reset, slave_reset, space_reset, nocem_reset, stats_reset,
    chanstat_reset_all, getmail_reset, tomail_reset, fstats_reset,
    ncmd_reset, ncmd_post_reset, ncmd_art_reset, ncmd_xover_reset, access_reset, dom_reset,
    cmd_reset, chan_reset, server_reset, roserv_reset,
    LIB_FRESH,
});

}  // namespace
