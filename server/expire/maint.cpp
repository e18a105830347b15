// maint.cpp: the long store jobs that run through the expiry driver instead
// of expiry: rebuild index, purge links, overview expiry, upgrade to the V4
// store, index resort, reindex, find lost and refeed. Each has a flag; the
// job functions of the expire control set it and schedule the expire state,
// and the driver runs the first pass whose flag is set, one slice per call.
// A pass ends by clearing its flag and returning the fetch engine to idle.
// After a normal expiry run the resort runs, then the overview expiry, whose
// end sends the daily report.
// Before touching this file:
// - Positions live here only; a restart begins a pass anew, except the
//   upgrade, which resumes after the group named in upgrade.dat.
// - In the spawned expire process the resort holds the writer's index from
//   its first step ("stop_write_dbi_index") to its end ("reread_dbi_index").
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "lib/sary.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/coord/coord.h"
#include "server/ctl/ctl.h"
#include "server/chan/chan.h"
#include "server/store/db.h"
#include "server/expire/expctl.h"
#include "server/expire/expire.h"
#include "server/expire/expire_int.h"
#include "server/feed/feed.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/intake/pipe.h"
#include "server/core/server.h"
#include "server/proc/proc.h"
#include "server/overview/item.h"

namespace {
constexpr int kRefeedSlice = 102;     // history lines offered per refeed slice
constexpr int kRefeedGroups = 20;     // group names of a line offered
constexpr int kUpgradeWide = 100000;  // a wider range is clipped during the upgrade
constexpr int kResortSlice = 2;       // seconds of resort steps per slice of the expire process

// The order is the priority: expire_maint_pending returns the lowest set flag, so a new entry's
// place decides which passes it goes ahead of. kPasses has to stay last because it sizes flags.
enum Pass { kPurge, kLinks, kXover, kUpgrade, kResort, kReindex, kFindlost, kRefeed, kPasses };
// Indexed by Pass. A flag stays set from the request until its pass ends, so it marks both a
// waiting and a running pass.
int flags[kPasses];
int refeed_num;
// Progress counter shared by several passes: a group index in the directory walks and the link
// purge, a file id in the rebuild, the number of lines offered in the refeed. It is for display;
// no pass finds its position from it.
int gupto;
// Backs the pointer expire_getmode returns, so a text obtained earlier changes with the next call.
char mode_text[200];

// Rebuild.
int curfid = -1, infid, npurged, g_max;
// Overview expiry.
int xg, xin, xover_a, xtot;
// Resort.
bool first_resort = true;
// Upgrade.
int ug, uin, uupto, ustart, uend;
// Reindex / find lost.
int rg, rin;
// Allocated on first use by walk_old_dirs and then kept. It holds one group's file names between
// the slice that lists them and the slice that goes through them.
Sary listed;
// Purge links.
int lg, lin, lupto;
// Refeed.
int rstate;
// History offset of the next line to offer. It is kept together with rmid, the message id of that
// line, so the next slice can find its place again.
long long roff;
char rmid[201];

// A slice of the overview or resort pass ends: in the expire process past
// its seconds of steps (its status is written between slices), in a
// serving process as expire_slice_over says of one step done of share.
bool slice_ended(time_t start, long long slice, int expire_seconds, int share) {
    // The comparison is strict on whole seconds: with 2, a slice begun at second 10 still goes on
    // at 12 and ends at 13; with 0 it ends as soon as the clock shows another second.
    if (get_expire_mode()) return lib_time() - start > expire_seconds;
    return expire_slice_over(slice, 1, share) != 0;
}

// The flag goes down before the engine returns to idle, so the finished pass is no longer pending
// by then.
void pass_done(Pass p) {
    flags[p] = 0;
    suck_expire_end();
}

int group_count() { return group_n(); }

// Reindex and find lost walk the old spool directories the same way.
void walk_old_dirs(Pass p, const char *pattern, bool info) {
    time_t start = lib_time();
    if (!listed) listed = s_alloc();
    // A slice lasts until the clock's second changes, thus at most about a second plus the step in
    // hand. The flag is tested too, so expire_clear also stops the loop.
    while (lib_time() == start && flags[p]) {
        if (rg == 0 && !rin) nntp_setsleep(0);
        // All groups are done. Position and list are reset here so that a later request starts
        // again from group 0 with an empty list.
        if (rg >= group_count()) {
            rg = rin = 0;
            nntp_setsleep(3);
            flags[kPurge] = 0;
            s_clear(listed);
            pass_done(p);
            return;
        }
        gupto = rg;
        // Listing a directory takes a slice of its own: rin records that listed is filled for
        // group rg, and the next call goes through the names. A group therefore spans two calls,
        // and the second goes straight on to list the following group.
        if (!rin) {
            s_wild(listed, sys_gdir(rg), pattern);
            rin = 1;
            return;
        }
        for (int i = 0; i < s_len(listed); i++) {
            const char *name = s_line(listed, i);
            int n = atoi(name);
            if (info) imsg("reindex: Processing {%s} {%s} %d \n", group_name(rg), name, n);
            else if (is_debug()) dmsg("findlost: Processing {%s} {%s} %d \n", group_name(rg), name, n);
        }
        group_setrange(rg, -1);
        s_clear(listed);
        rin = 0;
        rg++;
    }
}

// Shared end of a refeed, also used when the history is empty or the restart position can't be
// found. Setting rstate to 0 makes the next refeed begin at the first history line.
void refeed_end() {
    suck_expire_end();
    nntp_setsleep(3);
    expire_set_ended();
    flags[kRefeed] = 0;
    rstate = 0;
}
}  // namespace

// ============================================================================
// Flags
// ============================================================================

void expire_setpurge() { flags[kPurge] = 1; }
void expire_setlinks() { flags[kLinks] = 1; }
void expire_setdoxover() { flags[kXover] = 1; }
void expire_setupgrade() { flags[kUpgrade] = 1; }
void expire_setresort() { flags[kResort] = 1; }
void expire_setreindex() { flags[kReindex] = 1; }
void expire_setfindlost() { flags[kFindlost] = 1; }
void expire_setrefeed(int feed) {
    flags[kRefeed] = 1;
    refeed_num = feed;
}
int expire_upgrading() { return flags[kUpgrade]; }

// Drops the requests only. Positions stay as they are, so a pass requested again goes on where it
// stood; expire_maint_reset clears both.
void expire_clear() {
    for (int &f : flags) f = 0;
}

// Asked anew at each step, so a pass with a lower number requested meanwhile takes the next slice.
// The one it overtakes keeps its position in its own variables.
int expire_maint_pending() {
    for (int p = 0; p < kPasses; p++)
        if (flags[p]) return p;
    return -1;
}

void expire_maint_step() {
    switch (expire_maint_pending()) {
    case kPurge: expire_purgelost(); break;
    case kLinks: expire_purgelinks(); break;
    case kXover: expire_doxover(); break;
    case kUpgrade: expire_upgrade(); break;
    case kResort: expire_resort(); break;
    case kReindex: expire_reindex(); break;
    case kFindlost: expire_findlost(); break;
    case kRefeed: expire_refeed(); break;
    default: break;
    }
}

// ============================================================================
// The passes
// ============================================================================

void expire_purgelost() {
    // Walks the store's used file ids, one db_addlost step per turn, for as long as the clock
    // shows the same second. infid says curfid is a file still in work; curfid below 0 with infid
    // 0 means the pass has not begun.
    time_t start = lib_time();
    ExpireRun &run = expire_run();
    while (lib_time() == start && flags[kPurge]) {
        if (curfid < 0 && !infid) {
            npurged = 0;
            db_rebuild_start();
            imsg("rebuild_start_done\n");
            nntp_setsleep(0);
            imsg("setsleep 0\n");
            g_max = db_fidn();
            imsg("db_fidn returned\n");
            db_wasused_clear();
            curfid = db_nextused(-1);
            infid = curfid >= 0;
        }
        if (infid) {
            gupto = curfid;
            // A result of 0 or more means this file has more to do, so the same curfid is taken
            // again; a negative one ends the file and db_nextused gives the next.
            if (db_addlost(curfid) >= 0) continue;
            infid = 0;
            npurged++;
            curfid = db_nextused(curfid);
            infid = curfid >= 0;
            if (infid) continue;
        }
        // Reached when no used file is left, which includes a store with none at all. The rebuild
        // switches are turned off before db_check_index runs.
        curfid = -1;
        infid = 0;
        nntp_setsleep(3);
        flags[kPurge] = 0;
        run.s_nhistdel = 0;
        cmd_pause(0, "Rebuilding index finished");
        db_wasused_clear();
        run.s_nhist = 0;
        db_set_rebuild(0);
        db_set_rebuild_fast(0);
        db_set_addlost(0);
        db_set_renumber(0);
        db_set_regid(0);
        wmsg("Now running check_index to complete rebuild operation\n");
        db_check_index();
        wmsg("Rebuild completed\n");
        item_stopfeeds(0);
        suck_expire_end();
        return;
    }
}

void expire_doxover() {
    time_t start = lib_time();
    long long slice = expire_slice_start();
    ExpireRun &run = expire_run();
    for (;;) {
        // xin set means group xg is in work. item_expire_xover returning 0 leaves it set and gives
        // up the slice, so the next call carries on with the same group.
        if (xin) {
            time_t t0 = lib_time();
            int done = item_expire_xover(xg);
            run.t_xover += static_cast<int>(lib_time() - t0);
            if (!done) return;
            xin = 0;
            xover_a++;
            xg++;
            if (slice_ended(start, slice, 0, 0)) return;
            continue;
        }
        // Runs once per pass, since xg is past 0 after the first group. The old total has to be
        // read into xtot before xov_total_clear, or the change reported at the end could not be
        // worked out.
        if (xg == 0) {
            run.t_xover = run.nold_trim = 0;
            xtot = xov_total_get();
            xov_total_clear();
            xover_a = 0;
            nntp_setsleep(0);
        }
        while (xg < group_count() && !group_isxover(xg)) xg++;
        if (xg >= group_count()) break;
        xin = 1;
    }
    // Totals are in K: with xtot 5000 and a new total of 4200 the change is -800K, and diskuse_add
    // gets -800000. With C_XOVER_MOVED set, overview data is left out of the disk-use counter.
    int now_total = xov_total_get();
    imsg("xover: Xover data now takes %d MB changed by %dK \n", now_total / 1000, now_total - xtot);
    if (!config_true(C_XOVER_MOVED)) diskuse_add((now_total - xtot) * 1000);
    xg = 0;
    nntp_setsleep(3);
    run.end_time = lib_time();
    expire_set_ended();
    char subject[200];
    if (config_true(C_REPORT_OLD))
        snprintf(subject, sizeof subject, "Daily expire report");
    else
        snprintf(subject, sizeof subject, "Daily expire report, start %d%% end %d%%", run.used_start, run.used_end);
    // The report goes out before the two clears below, which start the statistics afresh for the
    // next period. The spawned expire process sends none.
    if (!get_expire_mode()) chan_status_report().vopal_manager_report(subject);
    stats_clear();
    feed_statsclear();
    flags[kPurge] = 0;
    pass_done(kXover);
}

void expire_upgrade() {
    time_t start = lib_time();
    while (lib_time() - start <= 2 && flags[kUpgrade]) {
        if (!uin && ug == 0) {
            cmd_pause(1, "Upgrading database to v4 format");
            hist_delete();
            nntp_setsleep(0);
            // The file holds the number of the group last begun. With 7 in it the pass goes on at
            // group 8; a number outside the present groups is ignored and the pass starts at 0.
            FILE *f = fopen(file_log("upgrade.dat"), "re");
            if (f) {
                char line[100] = "";
                if (fgets(line, sizeof line, f)) {
                    int at = atoi(line);
                    if (at >= 0 && at < group_count()) {
                        emsg("Found %s restarting upgrade from %d %s, previous group may not be completed\n",
                             file_log("upgrade.dat"), at, group_name(at));
                        ug = at + 1;
                    }
                }
                fclose(f);
            }
        }
        if (!uin && ug < group_count()) {
            // Written before the group's first conversion, through a temporary file and a rename,
            // so a crash leaves either the old number or the new one and never half a line.
            // Failure to open it is logged and the upgrade goes on.
            std::string path = file_log("upgrade.dat"), tmp = path + ".tmp";
            FILE *f = fopen(tmp.c_str(), "we");
            if (f) {
                fprintf(f, "%d\n", ug);
                fclose(f);
                rename(tmp.c_str(), path.c_str());
            } else {
                emsg("Can't open upgrade.dat\n");
            }
            ustart = group_getstart(ug);
            uend = group_getend(ug);
            uupto = ustart;
            // Example: a group from 1 to 250000 is converted from 150000 on. Only uupto moves;
            // ustart keeps the group's real start.
            if (uend - ustart > kUpgradeWide) {
                emsg("Range of items in group %s is wrong, adjusting during rebuild\n", group_name(ug));
                uupto = uend - kUpgradeWide;
            }
            uin = 1;
            continue;
        }
        if (uin) {
            // Hundreds are compared, not article numbers, because uupto need not start on a
            // multiple of 100. From 250 to 430 the steps are 250, 350 and 450; comparing 450 with
            // 430 directly would leave out the last hundred.
            if (uupto / 100 <= uend / 100) {
                imsg("expire: Upgrading group file {%s}  %d \n", group_name(ug), uupto);
                if (ustart < uend) db_convert(ug, uupto);
                uupto += 100;
            } else {
                uin = 0;
                ug++;
            }
            continue;
        }
        // Reached once no group is left. The resort is requested last, after suck_expire_end has
        // returned the engine to idle, so that this return can't undo the new request.
        imsgf("Upgrade completing...\n");
        ug = 0;
        nntp_setsleep(3);
        flags[kUpgrade] = 0;
        suck_expire_end();
        unlink(file_log("upgrade.dat"));
        db_check_index();
        db_correct_used();
        cmd_pause(0, "Upgrade finished");
        wmsg("Upgrade finished, sorting new index file... (this will take 10 minutes)");
        suck_resort();
        return;
    }
}

void expire_resort() {
    ExpireRun &run = expire_run();
    time_t start = lib_time();
    long long slice = expire_slice_start();
    // True only before the first step of a resort. The master is told to stop writing before
    // db_flush2 and before any step touches the index, so that two processes don't write it at
    // once.
    if (first_resort) {
        // Its steps follow each other with no wait of the loop between.
        nntp_setsleep(0);
        if (get_expire_mode()) {
            tell_master("stop_write_dbi_index");
            db_flush2();
        }
    }
    int r;
    do {
        // One step per call of db_reindex; a negative result means the index is finished. The loop
        // takes at least one step, so a resort advances however short its slice is.
        r = db_reindex();
        if (first_resort) {
            run.t_resort = 0;
            first_resort = false;
        }
    } while (r >= 0 && !slice_ended(start, slice, kResortSlice, 1));
    int took = static_cast<int>(lib_time() - start);
    run.t_resort += took;
    if (took > 5) imsg("expire_resort: Delay %d seconds\n", took);
    if (r >= 0) return;
    first_resort = true;
    flags[kResort] = 0;
    nntp_setsleep(3);
    suck_expire_end();
    // Overview expiry follows only while donetoday is 0, so a further resort doesn't start it
    // again. It is requested after suck_expire_end for the same reason as the resort at the end of
    // the upgrade.
    if (!run.donetoday) suck_doxover();
    run.donetoday = 1;
    // The master is told to reread last: the index has to be flushed and written out first, or it
    // would load an old state.
    if (get_expire_mode()) {
        db_flush2();
        db_clear_cache("expire3");
        db_write_last();
        tell_master("reread_dbi_index");
    }
    imsg("Resort Index Finished %d\n", r);
}

void expire_reindex() { walk_old_dirs(kReindex, "*.itm", true); }

void expire_findlost() { walk_old_dirs(kFindlost, "*.idx", false); }

void expire_purgelinks() {
    ExpireRun &run = expire_run();
    if (is_debug()) dmsg("expire: purgelinks g=%d upto=%d ingroup=%d \n", lg, lupto, lin);
    // Each call does one thing: it either picks the next group that has a range, passing over
    // those whose start lies above their end, or moves one block on in the current group.
    if (!lin) {
        if (lg == 0) nntp_setsleep(0);
        while (lg < group_count() && group_getfrom(lg) > group_getend(lg)) lg++;
        if (lg >= group_count()) {
            lg = lin = 0;
            nntp_setsleep(3);
            flags[kPurge] = 0;
            run.s_nhistdel = run.s_nhist = 0;
            pass_done(kLinks);
            return;
        }
        // The start is read before group_setrange is called on the group, so that the walk keeps
        // the range's original beginning.
        lupto = group_getfrom(lg);
        group_setrange(lg, 0);
        lin = 1;
        return;
    }
    // Blocks end on the last number of a hundred or at the group's end. From 250 to 430 they are
    // 250-299, 300-399 and 400-430; lupto is then 431, past the end, and the walk moves to the
    // next group.
    int end = (lupto / 100 + 1) * 100 - 1;
    if (end > group_getend(lg)) end = group_getend(lg);
    lupto = end + 1;
    gupto = lg;
    if (lupto > group_getend(lg)) {
        lin = 0;
        lg++;
    }
}

void expire_refeed() {
    ExpireRun &run = expire_run();
    const char *line = nullptr;
    // The first call sets up the counters, offers just the first history line and notes the
    // second. Later calls find that line again and offer up to kRefeedSlice lines each.
    if (rstate == 0) {
        gupto = 0;
        roff = 0;
        run.s_nhist = run.s_nhistdel = run.s_nart = run.s_nartdel = 0;
        run.s_time = lib_time();
        run.end_time = 0;
        nntp_setsleep(0);
        expire_set_started();
        line = hist_line(0);
        if (!line) {
            emsg("Nothing to expire\n");
            refeed_end();
            return;
        }
        std::string copy = line;
        refeed_line(copy.c_str());
        roff = hist_upto();
        line = hist_line(roff);
        gupto++;
        if (!line) {
            refeed_end();
            return;
        }
        copy_mid(rmid, line);
        rstate = 1;
        return;
    }
    if (is_debug()) dmsg("expire: restart search from {%s} \n", rmid);
    // The position is searched for again by message id rather than trusted as an offset, since the
    // history may have changed between slices. If the line isn't found the refeed ends.
    line = expire_restart(roff, rmid, "expire: refeed Found restart position {%s} \n");
    if (!line) {
        refeed_end();
        return;
    }
    for (int n = 0; n < kRefeedSlice; n++) {
        std::string copy = line;
        refeed_line(copy.c_str());
        gupto++;
        run.s_nhist = gupto;
        roff = hist_upto();
        line = hist_line(roff);
        if (!line) {
            refeed_end();
            return;
        }
    }
    // Names the line after the last one offered, which the next slice offers first, so none is
    // sent twice or left out between slices.
    copy_mid(rmid, line);
}

// Expects a message id, a tab, a field it ignores, a tab, then group/number entries parted by
// spaces. "<a@b>", a field and "comp.x/45 misc.y/7" give two groups, and feed_send gets
// "comp.x:45". A line lacking either tab, or without a usable entry, is passed over.
void refeed_line(const char *line) {
    const char *tab = strchr(line, '\t');
    if (!tab) return;
    std::string mid(line, std::min<size_t>(static_cast<size_t>(tab - line), 599));
    const char *t2 = strchr(tab + 1, '\t');
    if (!t2) return;
    std::vector<std::string> names;
    std::vector<int> nums;
    for (const char *p = t2 + 1; *p && static_cast<int>(names.size()) < kRefeedGroups;) {
        while (*p == ' ') p++;
        const char *e = p;
        while (*e && *e != ' ') e++;
        std::string ent(p, e);
        // Moved on before the checks below, so that a rejected entry can't hold the loop in place.
        // The last slash divides name and number; an entry with no slash or nothing before it is
        // dropped.
        p = e;
        size_t slash = ent.rfind('/');
        if (slash == std::string::npos || slash == 0) continue;
        names.push_back(ent.substr(0, std::min<size_t>(slash, 99)));
        nums.push_back(atoi(ent.c_str() + slash + 1));
    }
    if (names.empty()) return;
    // Holds pointers into the strings of names, closed by a null pointer, so names must not be
    // changed until feed_test has returned.
    std::vector<char *> groups;
    for (std::string &n : names) groups.push_back(n.data());
    groups.push_back(nullptr);
    if (!feed_test(refeed_num, mid.c_str(), "", groups.data(), nullptr, "", 1000, nullptr)) return;
    char gnum[200];
    // Only the first group and its number go into the queue line; the others serve just for the
    // feed_test match.
    snprintf(gnum, sizeof gnum, "%.150s:%d", names[0].c_str(), nums[0]);
    feed_send(refeed_num, mid.c_str(), gnum, 0);
}

// Each set flag overwrites the text, so with several set the last test that matches is shown,
// which need not be the pass now running. Without a flag the text is empty.
const char *expire_getmode() {
    mode_text[0] = 0;
    ExpireRun &run = expire_run();
    if (flags[kRefeed]) snprintf(mode_text, sizeof mode_text, "(Refeed %d/%d) ", gupto, run.s_nhist);
    if (flags[kPurge]) snprintf(mode_text, sizeof mode_text, "(Rebuild_index %d/%d) ", npurged, g_max);
    if (flags[kLinks]) snprintf(mode_text, sizeof mode_text, "(Purge %d/%d) ", gupto, group_count());
    if (flags[kXover]) snprintf(mode_text, sizeof mode_text, "(Expire Xover %d/%d) ", xover_a, group_nxover());
    if (flags[kUpgrade]) snprintf(mode_text, sizeof mode_text, "(Upgrade %d/%d) ", gupto, group_count());
    if (flags[kResort]) snprintf(mode_text, sizeof mode_text, "(Resort Index)");
    if (flags[kReindex]) snprintf(mode_text, sizeof mode_text, "(Reindex %d/%d) ", gupto, group_count());
    if (flags[kFindlost]) snprintf(mode_text, sizeof mode_text, "(Findlost %d/%d) ", gupto, group_count());
    return mode_text;
}

// Puts flags and positions back to their values at process start. curfid has to be -1 and
// first_resort true, as these are what make the rebuild and the resort run their opening steps.
void expire_maint_reset() {
    expire_clear();
    refeed_num = gupto = 0;
    mode_text[0] = '\0';
    curfid = -1;
    infid = npurged = g_max = 0;
    xg = xin = xover_a = xtot = 0;
    first_resort = true;
    ug = uin = uupto = ustart = uend = 0;
    rg = rin = 0;
    lg = lin = lupto = 0;
    rstate = 0;
    roff = 0;
    rmid[0] = '\0';
}
