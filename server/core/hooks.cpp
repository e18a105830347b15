// hooks.cpp: the server's answers to what the library asks of its program
// (lib/hooks.h) and to what the process folder asks of the folders above it
// (ProcHooks, proc.h): every member, from the module that owns it. The log
// stays the library's own (no log member): the server writes the log files.
// Then the connection layer's table (chan.h), which each folder fills itself,
// and the tables of the other server folders that ask a folder above them.
#include "lib/hooks.h"

#include "server/auth/auth.h"
#include "server/chan/chan.h"
#include "server/cmd/cmd.h"
#include "server/coord/coord.h"
#include "server/core/core_int.h"
#include "server/core/server.h"
#include "server/ctl/ctl.h"
#include "server/expire/expire.h"
#include "server/feed/feed.h"
#include "server/fetch/suck.h"
#include "server/group/group.h"
#include "server/hdr/hdrcache.h"
#include "server/hist/hist.h"
#include "server/intake/pipe.h"
#include "server/mail/mail.h"
#include "server/mpart/mpart.h"
#include "server/ncmd/ncmd.h"
#include "server/overview/item.h"
#include "server/proc/proc.h"
#include "server/post/post.h"
#include "server/pset/slave.h"
#include "server/rules/rules.h"
#include "server/store/db.h"

namespace {

// What the lower folders ask of the higher ones: each lower folder's table
// and observer lists, filled here since this folder stands above them all.
void register_folders() {
    // The administrator's commands, for the command channel.
    ncmd_admin_verbs_set(NcmdAdminVerbs{ncmd_cmd, ncmd_login});

    // The store.
    DbHooks db{};
    db.item_delete = item_delete;
    db.item_delete_all = item_delete_all;
    db.kill_max = kill_max;
    db.hist_check = hist_check;
    db.ishdr_new = ishdr_new;
    db.hdr_translate = hdr_translate;
    db.feed_isfeeder = feed_isfeeder;
    db.thin_release = thin_release;
    db.file_xwork = file_xwork;
    db.get_aheadraw = get_aheadraw;
    db_hooks_set(db);
    DbRebuildHooks rb{};
    rb.hist_exists = hist_exists;
    rb.hist_gname = hist_gname;
    rb.hist_group = hist_group;
    rb.hist_num = hist_num;
    rb.hist_add_fix = hist_add_fix;
    rb.hist_delete = hist_delete;
    rb.item_suck = item_suck;
    rb.item_tryagain = item_tryagain;
    rb.set_ignoreage = set_ignoreage;
    rb.set_ignorecontrol = set_ignorecontrol;
    rb.set_ignorehist = set_ignorehist;
    rb.set_item_rebuild = set_item_rebuild;
    rb.item_stopfeeds = item_stopfeeds;
    rb.feed_setnorules = feed_setnorules;
    rb.file_xover = file_xover;
    rb.slave_killslaves = slave_killslaves;
    db_rebuild_hooks_set(rb);
    db_space_users_set(DbSpaceUsers{hist_current_size, hist_diskspace, xov_total_get});
    // A cancel leaves the overview read cache, then the item cache.
    db_on_cancel(xcache_forget);
    db_on_cancel(item_freecache);
    db_on_bucket(slave_bucket);
    db_on_flush([] { slave_dbflush(); });

    // The group table.
    GroupHooks gh{};
    gh.item_findnum = item_findnum;
    gh.xcache_hitrate = xcache_hitrate;
    gh.xov_total_get = xov_total_get;
    gh.file_xover = file_xover;
    gh.xhash_delete = xhash_delete;
    gh.feed_wanted = feed_wanted;
    gh.feed_mask_reload = feed_mask_reload;
    gh.ishdr_old = ishdr_old;
    gh.hdr_matchgroup = hdr_matchgroup;
    gh.user_addinfo = user_addinfo;
    gh.db_scan_gids = db_scan_gids;
    gh.db_ispile = db_ispile;
    group_hooks_set(gh);
    group_on_added(feed_addgroup);
    group_on_made(slave_group_new);
    group_on_cleared(db_clear_group);
    group_on_write([] { db_flush(); });
    group_on_marks(slave_fixgroup);
    group_on_reader_cached(readonly_setcached);
    group_on_slave_cached(slave_tellmaster_cached);
    group_on_xoverhit(slave_xoverhit);

    // The rules' view of the feeds, and the posting layer's answers to them.
    rules_feed_view_set(RulesFeedView{feed_ispost, feed_getipname, feed_isskipdup, feed_isskipfrom,
                                      feed_isskipfilter, feed_rules_at});
    feed_post_sink_set(FeedPostSink{report_spammer, post_nsilent, post_delete});

    // The coordination of the processes sharing the store, and the process
    // set's relay of reader commands.
    coord_hooks_set(CoordHooks{db_flush2, db_clear_cache, db_hold_files, item_clearcache,
                               item_xover_close, hist_hold_adds, hist_reload, slave_nregistered});
    slave_relay_set(SlaveRelay{ncmd_head, ncmd_body, ncmd_article, ncmd_stat, set_failmid,
                               chan_setwaitdot});
    xidle_set_master_sort(slave_tellmaster_buildxover);
}

}  // namespace

void server_hooks_register() {
    LibHooks h{};
    // Fatal stop and the process.
    h.exit = server_exit;
    h.memdebug = vopal_memdebug;
    h.slave_n = slave_n;
    h.slave_port = slave_port;
    h.stat_start = stat_start;
    h.stat_end = stat_end;
    h.stat_mutex = stat_mutex;
    // The log's watchers and the posting layer's last error.
    h.chan_sendlog = chan_sendlog;
    h.post_seterr = post_seterr;
    // Status lines, the store and the group table.
    h.hist_status = hist_status;
    h.hist_status_s = hist_status_s;
    h.group_status = group_status;
    h.fx_total = fx_total;
    h.group_namelc_x = group_namelc_x;
    h.group_getgroupid = group_getgroupid;
    h.diskuse_get = diskuse_get;
    h.db_total_space = db_total_space;
    h.db_spool_dir = db_spool_dir;
    h.post_local = post_local;
    h.dom_ini_get = dom_ini_get;
    h.dom_setdom = dom_setdom;
    // The connection layer and the modules the network layer reaches.
    h.chan_isfree = chan_isfree;
    h.chan_isready = chan_isready;
    h.chan_ismore = chan_ismore;
    h.chan_isihave = chan_isihave;
    h.chan_init = chan_init;
    h.chan_newchan = chan_newchan;
    h.chan_closing = chan_closing;
    h.chan_setipnum = chan_setipnum;
    h.chan_setipname = chan_setipname;
    h.chan_getipname = chan_getipname;
    h.chan_elimit = chan_elimit;
    h.chan_cantalk = chan_cantalk;
    h.chan_ihaveonly = chan_ihaveonly;
    h.chan_canpost = chan_canpost;
    h.chan_inspeed = chan_inspeed;
    h.chan_outspeed = chan_outspeed;
    h.channel_read = channel_read;
    h.cmd_finish = cmd_finish;
    h.ihavein_clear = ihavein_clear;
    h.suck_do = suck_do;
    h.user_addrej = user_addrej;
    h.access_read = access_read;
    h.lib_checkspace = lib_checkspace;
    lib_hooks_set(h);

    ProcHooks p{};
    p.slave_nregistered = slave_nregistered;
    p.server_term = server_term;
    p.server_crash = server_crash;
    p.vopal_flush = vopal_flush;
    p.item_xover_status = item_xover_status;
    p.feed_out_summary = feed_out_summary;
    p.vopal_manager_report = vopal_manager_report;
    p.hist_diskspace = hist_diskspace;
    p.hist_ispage = hist_ispage;
    p.diskuse_get = diskuse_get;
    p.in_expire_state = [] { return suck_getstate() == F_EXPIRE ? 1 : 0; };
    p.chan_cleardom = chan_cleardom;
    p.chan_getdom = chan_getdom;
    p.chan_setdom = chan_setdom;
    proc_hooks_set(p);
    // The connection layer's readers and observers, each folder its own.
    ChanHooks c{};
    auth_chan_hooks(c);
    feed_chan_hooks(c);
    hist_chan_hooks(c);
    intake_chan_hooks(c);
    ncmd_chan_hooks(c);
    post_chan_hooks(c);
    slave_chan_hooks(c);
    suck_chan_hooks(c);
    chan_hooks_set(c);

    // The other folders below their answerers ask through tables of their own.
    expire_hooks_register();
    suck_hooks_register();
    chan_set_status_report({vopal_status, vopal_manager_report});
    suck_set_tick({ncmd_backgnd});
    register_folders();

    // The lower folders' own tables and observers.
    intake_on_clear(ncmd_clear_chan);
    intake_hooks_set(IntakeHooks{part_check, part_write_complete, tomail_feed, ishdr_old,
                                 hdr_matchgroup, hdr_addmap, suck_setexit});
    ctl_hooks_set(CtlHooks{post_article, item_isfileonly, feeds_write_sys, feed_ispost});
    ncmd_pipe_set_postmid(post_this_mid);
    hist_set_part_check(part_hist);
    db_set_part_sink(part_callback);
    xover_set_header_only(ishdr);
    slave_hooks_set(SlaveHooks{ihavein_clear});
}
