// cmd_store.cpp: the administrator verbs for the article store, its index
// and the history database: disk use, bucket sorting, purging, checks, the
// long rebuild jobs (the second verb table, do_cmd2), the rnews export to
// backup.bag and the clean-up of old spool files.
// Before touching this file:
// - A rebuild verb never works inside the command: it pauses the incoming
//   feeds with its reason, sets the store's mode switches and asks for an
//   expire pass (suck_addlost), in that order. Lifting the pause is the
//   operator's (unpause).
// - backup.bag is written to a new file renamed over the old one, only when
//   every article went in whole; it holds the same rnews records as the UUCP
//   batches (uucp_record), so the server's own import reads it back.
// - The spool walk never follows a symbolic link: it deletes only under SPOOL.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/path.h"
#include "lib/sary.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/cmd/cmd.h"
#include "server/cmd/cmd_int.h"
#include "server/ctl/ctl.h"
#include "server/store/db.h"
#include "server/expire/expire.h"
#include "server/feed/feed.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/overview/item.h"
#include "server/intake/pipe.h"
#include "server/proc/proc.h"
#include "server/fetch/suck.h"

namespace {
// Bounds both the list held in memory and the length of an export, which runs in one go inside the
// command. history_matches stops reading at this many matches, so matching entries further on in
// the history are left out.
constexpr int kExtractMax = 20000;  // fixed: articles one export takes

// ---- Verbs of the main table -------------------------------------------------------------

int do_bucket_sort(CmdArgs &a) { return bsort_que_add(cmd_num(a.p1)), 1; }
// The comma operator lets a handler of this form call its function and still yield 1. Whatever the
// called function reports is dropped, so such a handler returns 1 whether or not the work
// succeeded.
int do_buckets_sort(CmdArgs &) { return bsort_que_add_all(), 1; }
int do_pile_sort(CmdArgs &a) { return bsort_que_add_pile(cmd_num(a.p1)), 1; }
int do_pile_move(CmdArgs &a) { return db_pile_move(a.ch, a.p1, a.p2), 1; }

int do_diskuse(CmdArgs &a) {
    // With no argument the pattern becomes "*", so the totals cover the groups that match
    // everything. The argument must be an empty string rather than null, since it is dereferenced
    // here.
    const char *pattern = *a.p1 ? a.p1 : "*";
    int groups = 0, articles = 0;
    int size = cmd_du(a.ch, &groups, pattern, &articles);  // units of 100 bytes
    // Ten units of 100 bytes make one k of 1000 bytes. A size of 12345 units is 1234500 bytes and
    // prints as 1234k, the remainder being cut off.
    cmd_printf(a.ch, "%d groups matched {%s} total %dk bytes %d articles\r\n", groups, pattern,
               size / 10, articles);
    return 1;
}

int do_diskuse_all(CmdArgs &a) { return cmd_du_all(a.ch), 1; }
int do_showdbn(CmdArgs &a) { return cmd_frame(a.ch, db_showdbn()), 1; }
int do_showdisks(CmdArgs &a) { return cmd_frame(a.ch, db_showdisks()), 1; }
int do_showpiles(CmdArgs &a) { return db_show_pile(a.ch), 1; }
int do_show_dir(CmdArgs &a) { return g_show_dir(a.ch), 1; }
int do_choose(CmdArgs &) { return db_choose_next(), 1; }

int do_setused(CmdArgs &a) {
    // The correction has to come first, because diskuse_get below is meant to report the figure
    // after it.
    db_correct_used();
    chan_write_s(a.ch, "181 Use vopalctl check_buckets if this value is still not right\r\n");
    // Integer division: a value of 12345 prints as 123 MB.
    cmd_printf(a.ch, "181 Setting diskuse to %d MB\r\n", diskuse_get() / 100);
    return 1;
}

int do_purge_items(CmdArgs &) { return db_purge_items(), 1; }
int do_purge_one(CmdArgs &a) { return db_purge_test(cmd_num(a.p1)), 1; }
int do_purge_scan(CmdArgs &a) { return db_purge_scan_test(cmd_num(a.p1)), 1; }
int do_trim_range(CmdArgs &) { return db_trim_range(), 1; }
int do_check_group(CmdArgs &a) { return db_check_group(a.p1), 1; }
int do_debug_group(CmdArgs &a) { return debug_index_show(a.p1), 1; }
int do_free_gindex(CmdArgs &) { return g_free_all("free_gindex_cmd"), 1; }
int do_test_lastmb(CmdArgs &) { return db_sort_start(), 1; }

// Walks every group slot, passing over those with an empty name, and writes a line only for a
// group whose check returns 0. No output therefore means that no group failed.
int do_read_check(CmdArgs &a) {
    for (int g = 0; g < group_n(); g++)
        if (*group_name(g) && !item_read_check_group(g))
            cmd_printf(a.ch, "CORRUPT ITEMS in %s\r\n", group_name(g));
    return 1;
}

int do_fileonly(CmdArgs &) { return item_fileonly(), 1; }
int do_clear_cache(CmdArgs &) { return item_clearcache(), 1; }
int do_backup_groups(CmdArgs &a) { return cmd_extract(a.ch, a.p1), 1; }
int do_remove_tree(CmdArgs &a) { return remove_tree(a.ch), 1; }
int do_rebuild(CmdArgs &) { return hist_rebuild(), 1; }
int do_hist_analyze(CmdArgs &) { return hist_analyze(), 1; }
int do_hist_test_consistency(CmdArgs &a) { return hist_test_consistency(a.ch), 1; }

const CmdVerb kVerbs[] = {
    {"bucket_sort", do_bucket_sort, 0},
    {"buckets_sort", do_buckets_sort, 0},
    {"pile_sort", do_pile_sort, 0},
    {"pile_move", do_pile_move, 0},
    {"diskuse", do_diskuse, 0},
    {"diskuse_all", do_diskuse_all, 0},
    {"showdbn", do_showdbn, 0},
    {"showdisks", do_showdisks, 0},
    {"showpiles", do_showpiles, 0},
    {"show_dir", do_show_dir, 0},
    {"choose", do_choose, 0},
    {"setused", do_setused, 0},
    {"purge_items", do_purge_items, 0},
    {"purge_one", do_purge_one, 0},
    {"purge_scan", do_purge_scan, 0},
    {"trim_range", do_trim_range, 0},
    {"check_group", do_check_group, 0},
    {"debug_group", do_debug_group, 0},
    {"free_gindex", do_free_gindex, 0},
    {"test_lastmb", do_test_lastmb, 0},
    {"read_check", do_read_check, 0},
    {"fileonly", do_fileonly, 0},
    {"clear_cache", do_clear_cache, 0},
    {"backup_groups", do_backup_groups, 0},
    {"remove_tree", do_remove_tree, 0},
    {"rebuild", do_rebuild, 0},
    {"hist_analyze", do_hist_analyze, 0},
    {"hist_test_consistency", do_hist_test_consistency, 0},
};

// ---- The second table: rebuilds, conversions, checks ----------------------------------------

struct Verb2 {
    // Looked up by exact, case-sensitive comparison in do_cmd2.
    const char *name;
    // p1 is never null when called through do_cmd2, which puts an empty string in its place, so a
    // verb may read it without a test.
    void (*fn)(int ch, const char *p1);
};

// Pause, mode, pass: the order every rebuild keeps.
void pause_for(const char *reason) { cmd_pause(1, reason); }
void start_pass() { suck_addlost(); }

void r_doupgrade(int, const char *) { suck_upgrade(); }
// Does no rebuilding itself: it puts two commands in the queue and answers at once. The rebuild is
// queued ahead of the resort, which has to work on the index that the rebuild leaves.
void r_rebuild_index(int ch, const char *) {
    cmdq_add("rebuild_index");
    cmdq_add("resort_index");
    chan_write_s(ch, "    Rebuild_index queued to start\r\n");
}
void r_rebuild_index_fast(int, const char *) {
    pause_for("Rebuilding index faster");
    db_set_rebuild_fast(1);
    start_pass();
}
void r_rebuild_control(int, const char *) {
    db_fix_control();
    pause_for("Rebuilding index");
    db_set_rebuild(1);
    start_pass();
}
// Sets no mode switch and asks for no pause: a plain pass is what adds missing items to the
// history.
void r_rebuild_hist(int, const char *) { start_pass(); }
// The history is deleted before the pass is asked for, so that the pass fills an empty database
// instead of adding to the damaged one.
void r_repair_history(int, const char *) {
    hist_delete();
    start_pass();
}
void r_rebuild_ahist(int, const char *p1) { db_rebuild_ahist(cmd_num(p1)); }
// Shared by remove_lost and index_scan, which differ only in the check flag. The flag is written
// on both paths, so a value of 1 left by an earlier index_scan does not carry over into a
// remove_lost.
void lost_items(int check) {
    pause_for("Removing lost items");
    db_set_check(check);
    db_set_addlost(1);
    start_pass();
}
void r_remove_lost(int, const char *) { lost_items(0); }
void r_index_scan(int, const char *) { lost_items(1); }
void r_rebuild_numbers(int, const char *) {
    pause_for("Renumbering entire spool");
    db_set_renumber(1);
    start_pass();
}
// Numbering restarts at 3 in every group; the pass numbers each anew.
void r_rebuild_epoch(int, const char *) {
    pause_for("Renumbering entire spool with item numbers restarting at 2");
    // Resets every group before the pass is asked for, since the pass hands out numbers from these
    // ranges.
    for (int g = 0; g < group_n(); g++) {
        group_setstart(g, 3);
        // An end one below the start is an empty range: with start 3 and end 2 no article is in
        // the group, and the next number after the end is 3.
        group_setend(g, 2);
    }
    db_set_renumber(1);
    start_pass();
}
void r_rebuild_gids(int, const char *) {
    pause_for("Renumbering GID's for entire spool");
    db_set_regid(1);
    start_pass();
}
// Sets the same mode as rebuild_gids; only the pause reason and the reply to the operator differ.
void r_rebuild_piles(int ch, const char *) {
    pause_for("Rebuild piles for entire spool");
    db_set_regid(1);
    start_pass();
    chan_write_s(ch, "    Rebuild_piles queued to start\r\n");
}
// Two switches are needed here: the regid pass rebuilds the piles, and the rules switch makes the
// same pass apply the rules again.
void r_rebuild_rules(int, const char *) {
    pause_for("Rebuild piles for entire spool AND reapply rules");
    db_set_rebuild_rules();
    db_set_regid(1);
    start_pass();
}
void r_rerun_rules(int, const char *p1) { db_rerun_rules_start(cmd_num(p1)); }
void r_reindex(int, const char *) { suck_reindex(); }
// Kept as a verb only to point the operator to its replacements; it starts no job and changes no
// mode.
void r_addlost(int ch, const char *) {
    chan_write_s(ch, " ** Command replaced with \r\n");
    chan_write_s(ch,
                 " check_index     Check consistency of index, fix group ranges etc. (fast - 30 "
                 "sec)\r\n");
    chan_write_s(ch,
                 " check_buckets   Find any lost bucket files, correct disk usage (fast - 30 "
                 "sec)\r\n");
    chan_write_s(ch,
                 " rebuild_hist    Add any missing items to history database (slow - 1 hours)\r\n");
    chan_write_s(ch,
                 " rebuild_index   Deletes index and rebuilds from bucket files (Destructive! "
                 "very slow - 8 hours )\r\n");
}

// A spool to convert or import must lie in one of the server's directories.
void convert_from(int ch, const char *p1) {
    // Null means the path was refused. On success the conversion is given the path returned here
    // and not the operator's raw text, so that what was checked is also what is used.
    const char *path = cmd_path_inside(p1);
    if (!path) {
        cmd_printf(ch, "Refused (%s): not a directory of this server\r\n", p1);
        return;
    }
    suck_start_convert(path);
}
// Differs from upgrade_scan only in scan_missing. Each verb writes that global explicitly, because
// it keeps its value between commands.
void r_upgrade_check(int ch, const char *p1) {
    scan_missing = 1;
    convert_vopalfmt();
    convert_from(ch, p1);
}
void r_upgrade_scan(int ch, const char *p1) {
    scan_missing = 0;
    convert_vopalfmt();
    convert_from(ch, p1);
}
void r_spool_convert(int ch, const char *p1) {
    // The import flag outlives the command, so converting has to clear what an earlier
    // spool_import or ms_import may have set.
    suck_set_import(0);
    convert_from(ch, p1);
}
void r_spool_import(int ch, const char *p1) {
    suck_set_import(1);
    convert_from(ch, p1);
}
void r_ms_import(int ch, const char *p1) {
    suck_set_import(1);
    convert_msfmt();
    convert_from(ch, p1);
}
// Reached under two names in the table, check_index and fixrange.
void r_check_index(int, const char *) { db_check_index(); }
void r_check_buckets(int, const char *) { db_check_buckets(); }
void r_check_bucket_ages(int, const char *) { db_check_bucket_ages(); }
void r_hist_fast(int, const char *) { hist_setfast(); }
void r_hist_test(int, const char *) { hist_set_test(1); }

// do_cmd2 takes the first row whose name matches, so names must be unique; a second row of the
// same name would never run.
const Verb2 kVerbs2[] = {
    {"doupgrade", r_doupgrade},
    {"rebuild_index", r_rebuild_index},
    {"rebuild_index_fast", r_rebuild_index_fast},
    {"rebuild_control", r_rebuild_control},
    {"rebuild_hist", r_rebuild_hist},
    {"repair_history", r_repair_history},
    {"rebuild_ahist", r_rebuild_ahist},
    {"remove_lost", r_remove_lost},
    {"index_scan", r_index_scan},
    {"rebuild_numbers", r_rebuild_numbers},
    {"rebuild_epoch", r_rebuild_epoch},
    {"rebuild_gids", r_rebuild_gids},
    {"rebuild_piles", r_rebuild_piles},
    {"rebuild_rules", r_rebuild_rules},
    {"rerun_rules", r_rerun_rules},
    {"reindex", r_reindex},
    {"addlost", r_addlost},
    {"upgrade_check", r_upgrade_check},
    {"upgrade_scan", r_upgrade_scan},
    {"spool_convert", r_spool_convert},
    {"spool_import", r_spool_import},
    {"ms_import", r_ms_import},
    {"check_index", r_check_index},
    {"fixrange", r_check_index},
    {"check_buckets", r_check_buckets},
    {"check_bucket_ages", r_check_bucket_ages},
    {"hist_fast", r_hist_fast},
    {"hist_test", r_hist_test},
};

// ---- The export --------------------------------------------------------------------------------

struct Hlist {
    // An article is located by its group index and its number in that group; date is the posting
    // date and serves only as the sort key in cmd_extract.
    int group, num, date;
};

// The first 20000 history entries whose first matching group exists.
std::vector<Hlist> history_matches(const char *pattern) {
    std::vector<Hlist> out;
    // hist_next takes no argument, so the place in the history is kept inside the history code.
    // Nothing in this loop may start another walk of it.
    for (const char *line = hist_line(0); line && out.size() < kExtractMax; line = hist_next()) {
        // The group walk keeps its place in the same way. For an entry in a.x and b.y with pattern
        // b.*, a.x is skipped and b.y is taken together with the number read for it.
        for (const char *name = hist_groupfirst(line); name; name = hist_groupnext()) {
            if (!group_match(pattern, name)) continue;
            int g = group_find(name);
            // The number is read while b.y or its like is still the current name, before any
            // further hist_groupnext. An unknown group has a negative index and is dropped.
            if (g >= 0) out.push_back({g, hist_groupnextnum(), hist_date_posted(line)});
            // One match per entry is enough: an article posted to several matching groups is
            // exported once.
            break;
        }
    }
    return out;
}

// One article as an rnews record, as the UUCP batches hold it, built in
// text and rec; 0 on a failed write (logged). An article that is gone is
// passed over.
int write_article(FILE *f, const Hlist &e, String text, String rec) {
    // Returning 1 keeps the loop in cmd_extract going, so an article that went after the list was
    // built does not spoil the export.
    if (!item_whole(e.group, e.num, text)) return 1;
    // rec is reused from one article to the next; without the reset the previous record could be
    // written again.
    str_setlen(rec, 0);
    uucp_record(text, rec);
    if (fwrite(str_s(rec), 1, str_len(rec), f) != static_cast<size_t>(str_len(rec))) {
        filemsg("Write failed to uucp file\n");
        return 0;
    }
    return 1;
}

// ---- The spool walk ----------------------------------------------------------------------------
std::vector<std::string> xstack;  // paths still to look at; the last is taken first

// The name after the last "/".
const char *last_name(const char *path) {
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

// Names are kept by prefix, at every depth of the walk: "hist" also keeps "history", and "local"
// also keeps "localnews". Adding a short word to the list can therefore shield many directories.
// An empty name, as left by a path ending in "/", is kept too.
bool kept_name(const char *name) {
    static const char *const kKeep[] = {"db", "DB", "local", "hist", "HIST"};
    if (!*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return true;
    for (const char *k : kKeep)
        if (strncmp(name, k, strlen(k)) == 0) return true;
    return false;
}

// Takes the whole listing before any entry is looked at, so files deleted later in the walk do not
// disturb the reading of the directory.
void push_entries(const std::string &dir) {
    Sary entries = s_alloc();
    s_wild(entries, dir.c_str(), "*");
    for (int i = 0; i < s_len(entries); i++) xstack.push_back(dir + "/" + s_line(entries, i));
    s_free(entries);
}

// Gives the path without its last part: "/s/a/1.idx" becomes "/s/a", and a path with no "/"
// becomes empty.
std::string dir_of(const std::string &path) {
    size_t s = path.rfind('/');
    return s == std::string::npos ? "" : path.substr(0, s);
}
}  // namespace

// Hands out the static table itself, not a copy, and returns its number of rows, so the caller has
// nothing to free.
int cmd_store_verbs(const CmdVerb **rows) {
    *rows = kVerbs;
    return sizeof kVerbs / sizeof kVerbs[0];
}

// Returns 1 once a verb of that name was found and run, whatever its outcome, and 0 only for an
// unknown name.
int do_cmd2(int ch, const char *cmd, const char *p1) {
    for (const Verb2 &v : kVerbs2)
        if (strcmp(v.name, cmd) == 0) {
            v.fn(ch, p1 ? p1 : "");
            return 1;
        }
    return 0;
}

void cmd_extract(int ch, const char *pattern) {
    chan_write_s(ch, "500 Warning: this command locks up the server for several minutes\r\n");
    std::vector<Hlist> list = history_matches(pattern);
    // With no match no file is opened, so an existing backup.bag is left as it is.
    if (!list.empty()) {
        // Puts the oldest articles first. The sort is stable, so articles with equal dates stay in
        // the order of the history: dates 30, 10, 10 come out as the two tens in their old order,
        // then 30.
        std::stable_sort(list.begin(), list.end(),
                         [](const Hlist &x, const Hlist &y) { return x.date < y.date; });
        // The temporary name lies in the same directory as the final one, which lets rename
        // replace the old file in a single step.
        std::string path = file_work("backup.bag"), tmp = path + ".new";
        FILE *f = myfopen(tmp.c_str(), "w");
        if (!f) {
            filemsg("Unable to open output file\n");
            chan_write_s(ch, "Unable to open output file\r\n.\r\n");
            return;
        }
        imsg("done step one %d\n", static_cast<int>(list.size()));
        String text = str_new(), rec = str_new();
        bool ok = true;
        // The loop stops at the first failed write; ok then keeps the partial file from being
        // renamed into place.
        for (size_t i = 0; i < list.size() && ok; i++) ok = write_article(f, list[i], text, rec);
        str_free(text);
        str_free(rec);
        // A batch cut short would pass for a whole one: the old backup stays.
        if (myfclosep(&f) != 0 || !ok || rename(tmp.c_str(), path.c_str()) != 0) {
            // The file is closed on every way here, because myfclosep stands first in the
            // condition. That close can also report data that never reached the disk, so rename is
            // tried only after it succeeded and every write did.
            filemsg("Unable to write %s\n", path.c_str());
            unlink(tmp.c_str());
        }
    }
    cmd_printf(ch, "%d articles sent to bag file\r\n", static_cast<int>(list.size()));
    chan_write_s(ch, ".\r\n");
}

// Hands out one path per call and null at the end of the walk, depth first, using the shared
// xstack that the caller must have filled. The pointer refers to a static string that the next
// call may overwrite, so copy it before calling again.
const char *xspl_next() {
    static std::string file;
    while (!xstack.empty()) {
        std::string path = xstack.back();
        xstack.pop_back();
        const char *name = last_name(path.c_str());
        if (kept_name(name)) continue;
        struct stat st;
        // lstat looks at the entry itself, where stat would report a link's target and hide that
        // it is a link. An entry that has gone since it was listed fails here and is skipped.
        if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        // A dot in the name is what marks a file here. Such an entry is handed out without a look
        // at its type and is never descended into.
        if (strchr(name, '.')) {
            file = path;
            return file.c_str();
        }
        if (!S_ISDIR(st.st_mode)) continue;
        // Tried before the listing: if the directory was empty it is now gone and push_entries
        // finds nothing in it, otherwise the call fails and its entries are walked.
        lib_rmdir(path.c_str());  // only an empty directory goes
        push_entries(path);
    }
    return nullptr;
}

// The spool directory itself is never removed: the walk starts with its entries.
void remove_tree(int ch) {
    // Trailing slashes are cut so that dir_of of a top-level entry equals root: "/var/spool/"
    // becomes "/var/spool", as does the directory of "/var/spool/x.idx". The comparison with
    // previous below relies on it.
    std::string root = config_get(C_SPOOL);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // Drops whatever an earlier walk left on the stack. An empty spool setting adds nothing, as
    // its entries would otherwise be built as "/name", outside any spool.
    xstack.clear();
    if (!root.empty()) push_entries(root);
    std::string previous;
    while (const char *f = xspl_next()) {
        std::string path = f, dir = dir_of(path);
        // A directory is tried once the walk has moved on to a file elsewhere. With /s/a/1.idx and
        // /s/b/2.idx, b is visited first; when 1.idx turns up, previous is /s/b and that directory
        // is removed if empty. Paths containing a dot are left alone.
        if (!previous.empty() && dir != previous && previous != root &&
            !strchr(previous.c_str(), '.')) {
            cmd_printf(ch, "Deleting Directory %s\r\n", previous.c_str());
            lib_rmdir(previous.c_str());
        }
        // Set before the suffix test, so that a directory counts as visited even when its file is
        // one that stays.
        previous = dir;
        if (path.find(".idx") == std::string::npos && path.find(".itm") == std::string::npos)
            continue;
        cmd_printf(ch, "Deleting %s\r\n", path.c_str());
        unlink(path.c_str());
    }
}
