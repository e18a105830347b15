// dbrebuild.cpp: rebuild and repair from the buckets, the store's ground
// truth. One pass walks the buckets article by article, in the mode the
// administrator chose: add missing history lines (no mode); re-index
// everything (rebuild); list articles history no longer knows as lost
// (add-lost, or only report them); store every article again under new
// numbers (renumber) or under its own Xref numbers after the group ids were
// renumbered (regid). Also the conversion of the older per-group spool
// layout, and the re-run of the filter rules over stored articles, which
// cancels what the rules now reject.
// Before touching this file:
// - db_addlost handles one article per call; the expiry driver's lost-items
//   step calls it bucket by bucket, so the server answers between calls.
// - A re-storing pass removes an old bucket only when its whole file was
//   read and the articles were stored again as the rules ask, never after
//   a failure that may pass (a full disk) or a read that stopped early.
// - The deletion list of the bucket being walked is loaded into the shared
//   deletion table (dbexpire.cpp) and appended to through purge_f.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/coord/coord.h"
#include "server/store/db_int.h"
#include "server/store/dbf.h"
#include "server/store/dbjobs.h"
#include "server/group/group.h"

namespace {

DbRebuildHooks up{};  // filled by the server at start
// The history's bounds on the lines the rebuild writes again (as hist.h's).
constexpr int kMidMax = 250;
// Upper limit in bytes for the group list that db_fix_hist builds for one history line. An entry
// that would pass it ends the list, and the line is written with the entries already gathered.
constexpr int kHistGroupsMax = 10000;
constexpr int kMaxRefs = 98;        // fixed: pairs one article is referenced under
constexpr int kNewsgroupsMax = 599;
constexpr int kXrefMax = 9999;
// Words taken from one Newsgroups or Xref header. The first word of an Xref is the host, so 97
// words give at most 96 group:number pairs, which fits the kMaxRefs arrays that callers pass to
// db_find_ref.
constexpr int kNamesMax = 97;
constexpr int kRemoveWaits = 100;   // seconds dbi.idx may resist removal

int isrebuild, rebuild_fast, isrenumber, isregid, isaddlost, rebuild_rules, fix_control, log_fixhist;
// Stays open between calls of db_addlost, so it also holds the position of the walk. A value below
// 0 means no walk is under way and the next call opens a bucket.
int f = -1;                 // the bucket being walked
int walk_fid = -1;
int nok, nfail, ntemp;      // stored again / refused / refused for a reason that may pass
int purge_fid = -2;         // the bucket whose deletion list is loaded
FILE *purge_f;              // that list, open for appending
// Side result of db_find_ref: nonzero when the last record it looked at had a Control header.
// db_fix_index reads it straight after its own call, before another record can change it.
int ref_control;

// Rule re-run.
std::vector<char> dbn_rerun;
// The bucket being filtered, or -1 when none is left. rerun_at is the offset to resume from when
// rerun_h has been closed between two time slices.
int rerun_bkt = -1;
long long rerun_at = -1;
int rerun_h = -1;
int rerun_tot, rerun_done, rerun_nok, rerun_nfail;
int is_rerun_filter;
std::string rerun_text;

// The name from fid_name wins when that file exists. Otherwise the pile name is returned without a
// check, so a missing bucket shows up only when the caller's open fails.
const char *bucket_path(int fid) {
    const char *p = fid_name(fid);
    if (lib_exists(p)) return p;
    return fid_name_pile(fid);
}

void close_purge_f() {
    if (purge_f) fclose(purge_f);
    purge_f = nullptr;
}

// The bucket's deletion list is the loaded one, open for appending.
void load_del(int fid) {
    // Both conditions matter. db_addlost sets purge_fid after reading the list but leaves purge_f
    // closed, so the first append for that bucket still comes through here, reads the list again
    // and opens the file.
    if (purge_fid == fid && purge_f) return;
    close_purge_f();
    del_read(fid);
    purge_fid = fid;
    purge_f = fopen(del_name(fid), "ae");
}

// Adds one "gid num len" line to the bucket's deletion list on disk. It changes neither the
// in-memory table nor the free count, so a caller that wants the bytes counted as free does that
// itself once this returns true.
bool append_del(int fid, int gid, int num, int len) {
    load_del(fid);
    if (!purge_f) {
        filemsg("Fatal: couldn't append to {%s} \n", del_name(fid));
        return false;
    }
    fprintf(purge_f, "%d %d %d\n", gid, num, len);
    // Flushed per line, so that a later del_read of the same list finds the entry although the
    // file stays open here.
    fflush(purge_f);
    return true;
}

// A header value of the record (after its bucket header).
std::string header(String item, const char *name, size_t max) {
    std::string v = db_aheadraw(item, name);
    // A longer value is cut, not refused. The last group name of an overlong Newsgroups header may
    // therefore be partial and is then looked up in its cut form.
    if (v.size() > max) v.resize(max);
    return v;
}

// Splits on commas and white space, so it serves both Newsgroups ("a,b") and Xref ("host a:1
// b:2"). token_split gets a writable copy with a closing zero byte, and words after the first max
// are dropped.
int split_names(std::string text, std::vector<std::string> *out, int max) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    std::vector<char *> words(static_cast<size_t>(max) + 6);
    int n = token_split(buf.data(), words.data(), ", \t\r\n", max + 5);
    for (int i = 0; i < n && i < max; i++) out->emplace_back(words[i]);
    return static_cast<int>(out->size());
}

// A deleted or unknown group is never usable. With rebuild set every other group is accepted.
// Without it, the C_CACHEDONLY setting limits the choice to groups that are cached.
bool is_usable_group(int g, int rebuild) {
    if (g < 0 || group_isdeleted(g)) return false;
    return rebuild || group_iscached2(g) || !config_true(C_CACHEDONLY);
}

// Undoes the switches the regid branch of db_addlost sets around item_suck. They are global to the
// server, so leaving one set would apply it to articles that arrive between two calls.
void reset_switches() {
    group_use_xref(0);
    up.set_ignoreage(0);
    up.set_ignorecontrol(0);
    up.set_item_rebuild(0);
    up.feed_setnorules(0);
}

// The old bucket of a re-storing pass goes when its articles exist again.
void finish_restore(int fid, bool whole) {
    const char *path = fid_name(fid);
    // At least one article must have been stored, none refused for a passing reason, and the file
    // read to its end. Permanent refusals are tolerated up to the number stored, or in any number
    // once 100 were stored: 3 stored with 2 refused removes the bucket, 3 with 5 keeps it, 120
    // with 400 removes it.
    bool gone = nok >= 1 && (nfail <= nok || nok >= 100) && ntemp == 0 && whole;
    if (!gone) {
        if (nfail) emsg("PANIC, Leaving bucket %s, failed=%d ok=%d\n", path, nfail, nok);
        imsg("Leaving bucket %s, failed=%d ok=%d\n", path, nfail, nok);
        return;
    }
    imsg("Removing empty bucket %s\n", path);
    dblog("Removed empty_bucket %s\n", path);
    dblog("Removed empty_  Pile %s\n", fid_name_pile(fid));
    // Must come before the counters are zeroed below, because the live size, used minus free, is
    // what is taken off the disk usage. With used 1000 and free 300 the total drops by 700.
    diskuse_add(-(dbn[fid].used - dbn[fid].free));
    unlink(fid_name_pile(fid));
    unlink(path);
    unlink(del_name(fid));
    dbn[fid].used = dbn[fid].free = dbn[fid].inuse = 0;
}
// Every number a record shows was given stays given, whether its copy is
// indexed again or left out as removed: the high marks cover them all.
void raise_over(int n, const int *groups, const int *nums) {
    // Marks are only moved up. A number at or below the current end changes nothing, so records
    // can be met in any order and more than once.
    for (int i = 0; i < n; i++)
        if (groups[i] >= 0 && nums[i] > group_getend(groups[i])) group_setend(groups[i], nums[i]);
}

void raise_marks(String rec, int gid, int num) {
    int groups[kMaxRefs], nums[kMaxRefs];
    raise_over(db_find_ref(rec, gid, num, groups, nums, 0), groups, nums);
}
}  // namespace

void db_rebuild_hooks_set(const DbRebuildHooks &h) { up = h; }

// ============================================================================
// Modes
// ============================================================================

int scan_missing = 0;

void db_set_rebuild(int flag) { isrebuild = flag; }
// Skips the history lookup in db_fix_hist, so every record with a Message-ID gets a line written.
// Setting it turns isrebuild on, but clearing it does not turn isrebuild off; the same holds for
// the renumber and regid switches.
void db_set_rebuild_fast(int flag) {
    rebuild_fast = flag;
    if (flag) isrebuild = 1;
}
void db_set_renumber(int flag) {
    isrenumber = flag;
    if (flag) isrebuild = 1;
}
void db_set_addlost(int flag) { isaddlost = flag; }
// Not a plain switch: setting it renumbers the group ids and writes the group file at once. From
// then on the gids stored in the old buckets no longer match the groups, which is why the regid
// pass finds its groups by name.
void db_set_regid(int flag) {
    isregid = flag;
    if (!flag) return;
    isrebuild = 1;
    group_regid();
    group_write();
}
void db_set_rebuild_rules() { rebuild_rules = 1; }
void db_fix_control() { fix_control = 1; }
int db_isregid() { return isregid; }
int db_isrebuild_renumber() { return isrenumber || isregid; }

// ============================================================================
// The pass
// ============================================================================

void db_rebuild_start() {
    if (!isrebuild) return;
    db_flush();
    db_close_index();
    slave_flush(1);
    readonly_pause();
    lib_sleep(1);
    const char *idx = db_workfile("dbi.idx");
    // A file that is already absent counts as removed. For other errors the removal is tried again
    // every second, and after 100 waits the server exits, since a rebuild on top of the old index
    // would mix old and new entries.
    for (int waits = 0; unlink(idx) != 0 && errno != ENOENT; waits++) {
        if (waits >= kRemoveWaits) vopal_exit("Could not remove dbi.idx file", __FILE__, __LINE__);
        lib_sleep(1);
    }
    unlink(db_workfile("dbfirst.idx"));
    unlink(db_workfile("dblast.idx"));
    // With -1 as first and last, no group points into the index that was just removed. The tables
    // are written and the cache is cleared next, so neither disk nor memory keeps old positions.
    for (int i = 0; i < xmax_groups; i++) gid_first[i] = gid_last[i] = -1;
    imsg("Writefirst rebuild_start\n");
    db_write_first();
    db_write_last();
    db_clear_cache("writefirst");
    up.hist_delete();
    up.item_stopfeeds(1);
    slave_flush(0);
    readonly_unpause();
    // Overview files are kept by article number. Both modes store the articles again, so the old
    // files would describe numbers that may now belong to something else.
    if (isrenumber || isregid) {
        imsg("Removing .xov files\n");
        for (int g = 0; g < group_n(); g++)
            if (group_isxover(g)) unlink(up.file_xover(g));
    }
    if (isregid) up.slave_killslaves();
}

// Rebuilds only the index, in one call and without returning between articles. Unlike
// db_rebuild_start it leaves the history alone, so db_hist_lists can hold back copies the history
// no longer lists. Returns 0, before any table is reset, when the old index cannot be moved aside.
int db_rebuild_index_now() {
    db_flush2();
    const char *idx = db_workfile("dbi.idx");
    std::string kept = std::string(idx) + ".lost";
    // The old index is renamed to dbi.idx.lost, not deleted. Having no index at all is accepted,
    // because the walk creates the entries anew.
    if (rename(idx, kept.c_str()) != 0 && errno != ENOENT) {
        filemsg("db: cannot move %s aside, the index is not rebuilt\n", idx);
        return 0;
    }
    unlink(db_workfile("dbfirst.idx"));
    unlink(db_workfile("dblast.idx"));
    for (int i = 0; i < xmax_groups; i++) gid_first[i] = gid_last[i] = -1;
    db_write_first();
    db_write_last();
    db_clear_cache("rebuild_index");
    // db_addlost picks its action from isrebuild, so the flag is raised for the walk and then put
    // back to what the caller had.
    int was = isrebuild, buckets = 0;
    isrebuild = 1;
    for (int fid = db_nextused(-1); fid >= 0; fid = db_nextused(fid)) {
        while (db_addlost(fid) >= 0) {
        }
        buckets++;
    }
    isrebuild = was;
    db_wasused_clear();
    db_check_index();
    emsg("db: index rebuilt from %d buckets, %lld records\n", buckets, db_fdbi_len() / kFrec);
    return 1;
}

// Handles the next live record of the bucket and returns 0, or returns -1 when the bucket is
// finished or cannot be opened. While f is open the walk goes on in that file whatever fid says,
// so a caller must repeat the same fid until it gets -1.
int db_addlost(int fid) {
    if (fid < 0 || fid >= kMaxBuckets) {
        emsg("FATAL addlost bounds %d\n", fid);
        return -1;
    }
    if (f < 0) {
        const char *path = bucket_path(fid);
        f = item_open_read(path);
        imsg("Rebuild open %s\n", path);
        if (f < 0) {
            filemsg("Unable to read %s\n", path);
            return -1;
        }
        // A new bucket starts with fresh counts, since finish_restore judges each bucket by its
        // own numbers. The deletion list is read before the first record because the skip loop
        // below depends on del_this.
        walk_fid = fid;
        nok = nfail = ntemp = 0;
        purge_fid = -1;
        close_purge_f();
        del_read(fid);
        purge_fid = fid;
    }
    int gid = -1, num = 0;
    long long at = 0;
    String rec;
    for (;;) {
        // The offset is taken before each scan, so after skipped records it is still the start of
        // the record returned, which is the position the index entry needs.
        at = dbf_tell(f);
        rec = db_scanitem(fid, f, &gid, &num);
        if (!rec || !del_this(gid, num)) break;
        // A deleted record is not indexed, but its numbers were used and must not be given out
        // again, so the group's high mark is raised for it too. The re-storing modes skip this, as
        // they set numbers when they store.
        if (!isrenumber && !isregid) raise_marks(rec, gid, num);
    }
    if (!rec) {
        // Scanning also ends without a record when the read fails partway. Only a position at or
        // beyond the file's length shows that everything was seen, and finish_restore keeps the
        // bucket otherwise.
        bool whole = dbf_tell(f) >= dbf_len(f);
        imsg("rebuild closing bucket (%s)\n", fid_name(fid));
        dbf_close(f);
        f = -1;
        if (isrenumber || isregid) finish_restore(fid, whole);
        close_purge_f();
        purge_fid = -2;
        return -1;
    }
    int pnt = static_cast<int>(at);
    if (isrenumber) {
        // The bucket's own prefix has to go before the article is handed to item_suck as if it had
        // just arrived.
        db_trimold(rec);
        if (up.item_suck(rec)) nok++;
        else {
            nfail++;
            if (up.item_tryagain()) ntemp++;
        }
    } else if (isregid) {
        db_trimold(rec);
        int groups[kMaxRefs], nums[kMaxRefs];
        // Passes gid -1 because the id in the record dates from before the renumbering. The groups
        // then come from the names in Xref, or from the first usable Newsgroups entry if Xref
        // gives none.
        int n = db_find_ref(rec, -1, num, groups, nums, 1);
        // The pairs are handed over before group_use_xref turns them on, so that item_suck stores
        // the article under the numbers it already had. reset_switches must follow on both
        // outcomes.
        group_xref_ary(n, groups, nums);
        group_use_xref(1);
        up.set_ignoreage(1);
        up.set_ignorecontrol(1);
        up.set_item_rebuild(1);
        if (!rebuild_rules) up.feed_setnorules(1);
        if (up.item_suck(rec)) nok++;
        else {
            nfail++;
            if (up.item_tryagain()) ntemp++;
        }
        reset_switches();
    } else if (isrebuild) {
        // Zero from db_fix_index means that no group was found for the article, so it is treated
        // as lost. Any other result goes on to the history line. This order matters: db_fix_index
        // consults the history before db_fix_hist adds the article to it.
        if (db_fix_index(rec, gid, num, fid, pnt) != 0) db_fix_hist(rec, gid, num, fid, pnt);
        else db_purge_lost(rec, gid, num, fid, pnt);
    } else if (isaddlost) {
        db_purge_lost(rec, gid, num, fid, pnt);
    } else {
        db_fix_hist(rec, gid, num, fid, pnt);
    }
    return 0;
}

// Adds missing history lines for one bucket whatever mode is on. With all mode flags at zero
// db_addlost falls through to db_fix_hist. The flags are saved and put back, so an administrator's
// chosen mode survives the call.
int db_rebuild_ahist(int fid) {
    log_fixhist = 1;
    int r = isrebuild, rf = rebuild_fast, rn = isrenumber, rg = isregid, al = isaddlost;
    isrebuild = rebuild_fast = isrenumber = isregid = isaddlost = 0;
    while (db_addlost(fid) >= 0) {
    }
    isrebuild = r;
    rebuild_fast = rf;
    isrenumber = rn;
    isregid = rg;
    isaddlost = al;
    log_fixhist = 0;
    return 1;
}

// Fills groups and nums with the places an article is filed under and returns how many. The
// record's own group, or with gid below 0 the first usable Newsgroups entry, gives a fallback
// pair. If Xref names known groups, those pairs replace it. Returns 0 when no group fits, and then
// Xref is not read. The arrays need room for kMaxRefs entries.
int db_find_ref(String item, int gid, int num, int *groups, int *nums, int rebuild) {
    ref_control = !header(item, "Control:", 600).empty();
    std::vector<std::string> names;
    split_names(header(item, "Newsgroups:", kNewsgroupsMax), &names, kNamesMax);
    int n = 0;
    if (gid < 0) {
        for (const std::string &name : names) {
            int g = group_find(name.c_str());
            if (!is_usable_group(g, rebuild)) continue;
            groups[0] = g;
            nums[0] = num;
            n = 1;
            break;
        }
    } else {
        int g = gid_to_group(gid);
        if (g < 0) {
            imsg("Gid/group deleted? gid=%d\n", gid);
        } else {
            // A control message is filed in a control group that its Newsgroups header need not
            // name, so those groups pass without a match.
            bool named = strncmp(group_namelc(g), "control", 7) == 0;
            for (const std::string &name : names)
                if (strcmpnc(name.c_str(), group_name(g)) == 0) named = true;
            if (named) {
                groups[0] = g;
                nums[0] = num;
                n = 1;
            } else {
                imsg("Gid/group deleted? gid=%d %s\n", gid, group_name(g));
            }
        }
    }
    if (n == 0) {
        std::string t(str_s(item), str_len(item) < 150 ? str_len(item) : 150);
        imsg("Can't find groups this item is in %s\n", t.c_str());
        return 0;
    }
    std::vector<std::string> xref;
    split_names(header(item, "Xref:", kXrefMax), &xref, kNamesMax);
    int found = 0;
    // Entry 0 is the host. For "host alt.a:12 alt.b:40" the result is (alt.a, 12) and (alt.b, 40),
    // returning 2. An unknown group is skipped, but an entry without a colon or number ends the
    // list, and the pairs found before it count.
    for (size_t i = 1; i < xref.size() && found < kMaxRefs; i++) {
        const std::string &e = xref[i];
        size_t c = e.rfind(':');
        if (c == std::string::npos || c == 0) break;
        int xn = -1;
        auto r = std::from_chars(e.data() + c + 1, e.data() + e.size(), xn);
        if (r.ec != std::errc() || r.ptr == e.data() + c + 1) break;
        int g = group_find(e.substr(0, c).c_str());
        if (g < 0) continue;
        groups[found] = g;
        nums[found++] = xn;
    }
    return found > 0 ? found : n;
}

int db_fix_index(String item, int gid, int num, int fid, int pnt) {
    int groups[kMaxRefs], nums[kMaxRefs];
    int n = db_find_ref(item, gid, num, groups, nums, 0);
    if (n == 0) return 0;
    // With fix_control set, control messages go onto the deletion list in place of the index.
    // Returning 1 keeps db_addlost from treating the article as lost.
    if (fix_control && ref_control) {
        if (!append_del(fid, group_getgroupid(groups[0]), num, str_len(item))) return -1;
        return 1;
    }
    if (is_debug()) dmsg("db: fix_index, num=%d fid=%d len=%d pnt=%d\n", num, fid, str_len(item), pnt);
    // A copy the server removed (its deletion-list line, a cancel not yet
    // carried out, a history line that no longer lists it) is not indexed
    // again: a rebuild never brings back what expiry or a cancel took.
    std::string mid = header(item, "Message-ID:", kMidMax);
    raise_over(n, groups, nums);
    for (int i = 0; i < n; i++) {
        int copy_gid = group_getgroupid(groups[i]);
        if (i > 0 && (del_this(copy_gid, nums[i]) || db_cancel_find(groups[i], nums[i]))) continue;
        // In a full rebuild the history starts empty, so an article's first record passes here.
        // When only the index is rebuilt, the kept history decides which copies come back.
        if (!db_hist_lists(mid.c_str(), groups[i], nums[i])) continue;
        db_add_idx(fid, groups[i], nums[i], pnt, str_len(item));
    }
    return 1;
}

// Answers 1 when nothing speaks against the copy: no Message-ID, or no history line. It answers 0
// only if a line exists and does not list this group and number.
int db_hist_lists(const char *mid, int g, int num) {
    if (!mid || !*mid) return 1;
    const char *line = up.hist_exists(mid);
    if (!line) return 1;
    std::string copy = line;
    for (int n = 0; up.hist_gname(copy.c_str(), n); n++)
        if (up.hist_group(copy.c_str(), n) == g && up.hist_num(copy.c_str(), n) == num) return 1;
    return 0;
}

// Writes a history line for an article that has none and returns 1 if it did. fid and pnt serve
// only the debug messages, so db_convert can pass zeros. An article without a Message-ID is left
// out, since that is the key of the line.
int db_fix_hist(String item, int gid, int num, int fid, int pnt) {
    std::string mid = header(item, "Message-ID:", kMidMax);
    if (mid.empty()) return 0;
    if (!rebuild_fast && up.hist_exists(mid.c_str())) {
        if (is_debug()) dmsg("fixhist: ok from fid=%d pnt=%d %s\n", fid, pnt, mid.c_str());
        return 0;
    }
    if (log_fixhist) imsg("db: Adding missing (%s)\n", mid.c_str());
    int groups[kMaxRefs], nums[kMaxRefs];
    int n = db_find_ref(item, gid, num, groups, nums, 1);
    std::string list;
    for (int i = 0; i < n; i++) {
        char e[220];
        // The group name is cut at 200 characters, so separator, slash and the longest int fit in
        // 220 bytes. Two groups give "alt.a/12 alt.b/40".
        snprintf(e, sizeof e, "%s%.200s/%d", i ? " " : "", group_name(groups[i]), nums[i]);
        if (list.size() + strlen(e) > static_cast<size_t>(kHistGroupsMax)) {
            emsg("FATAL, hline is too long\n");
            break;
        }
        list += e;
    }
    std::string date = header(item, "Date:", 200), expires = header(item, "Expires:", 200);
    up.hist_add_fix(mid.c_str(), date.c_str(), expires.c_str(), list.c_str());
    if (is_debug()) dmsg("db: Added lost message %s:%d from fid=%d pnt=%d\n", mid.c_str(), num, fid, pnt);
    return 1;
}

// Puts an article on the deletion list if the history does not know it, which includes one without
// a Message-ID. In check mode nothing is removed: lost articles are only reported, and for known
// ones each place in the history line is tested against the index.
void db_purge_lost(String item, int gid, int num, int fid, int pnt) {
    std::string mid = header(item, "Message-ID:", kMidMax);
    bool check = db_ischeck() != 0;
    if (!mid.empty()) {
        const char *line = up.hist_exists(mid.c_str());
        if (line) {
            if (!check) return;
            std::string copy = line;
            load_del(fid);
            if (del_this(gid, num)) return;
            bool any = false;
            for (int i = 0;; i++) {
                const char *name = up.hist_gname(copy.c_str(), i);
                if (!name) break;
                std::string n = name;
                any = true;
                db_check_item(gid, num, fid, n.c_str(), up.hist_num(copy.c_str(), i));
            }
            if (any) return;
        }
    }
    load_del(fid);
    if (!purge_f || del_this(gid, num)) return;
    std::string groups = header(item, "Newsgroups:", 50);
    if (groups.empty()) groups = "None";
    if (check) {
        imsg("remove_check: not in history %d:%d fid=%d pnt=%d (%s)\n", gid, num, fid, pnt, groups.c_str());
        return;
    }
    imsg("Removing lost item %d:%d fid=%d pnt=%d (%s)\n", gid, num, fid, pnt, groups.c_str());
    // The bytes count as free only when the line was really written, so the bucket's free total
    // stays in step with its deletion list.
    if (append_del(fid, gid, num, str_len(item))) dbn[fid].free += str_len(item);
}

void db_check_item(int gid, int num, int fid, const char *gname, int anum) {
    int g = group_find(gname);
    if (g < 0) {
        imsg("remove_check: group doesnt exist %d:%d fid=%d (%s:%d)\n", gid, num, fid, gname, anum);
        return;
    }
    MREC *m = m_cache_find(static_cast<unsigned>(group_getgroupid(g)), anum);
    // Looks in the entry cache first, then in the group's cached index if it is loaded, and only
    // then reads from disk. Finding nothing is just logged.
    if (!m) m = g_cache_find(g) >= 0 ? g_get_mrec(g, anum) : db_item_read(g, anum);
    if (!m) imsg("remove_check: no index entry %d:%d fid=%d (%s:%d)\n", gid, num, fid, gname, anum);
}

// Strips the bucket prefix in place, so callers go on using the same String. It cuts after the
// second colon, or after the third when a digit follows the second: "5:120:Path" loses 6 bytes and
// "5:120:900:Path" loses 10. The record's last byte is dropped as well. With fewer than two colons
// it returns 0 and changes nothing.
int db_trimold(String item) {
    const char *t = str_s(item);
    int len = str_len(item);
    const char *c1 = static_cast<const char *>(memchr(t, ':', len));
    const char *c2 = c1 ? static_cast<const char *>(memchr(c1 + 1, ':', t + len - c1 - 1)) : nullptr;
    if (!c2) return 0;
    const char *end = c2 + 1;
    if (end < t + len && isdigit(static_cast<unsigned char>(*end))) {
        const char *c3 = static_cast<const char *>(memchr(end, ':', t + len - end));
        if (c3) end = c3 + 1;
    }
    int skip = static_cast<int>(end - t);
    int keep = len - skip - 1;
    if (keep < 0) keep = 0;
    // Copied out first, because str_copys writes to the same string that t points into.
    std::string body(t + skip, static_cast<size_t>(keep));
    str_copys(item, body.data(), keep);
    return 1;
}

// ============================================================================
// The older per-group layout
// ============================================================================

void db_convert(int g, int num) {
    char art[600], idx[600];
    snprintf(art, sizeof art, "%s", sys_gname(g, num));
    snprintf(idx, sizeof idx, "%s", sys_iname(g, num));
    int h = dbf_open(art, "r");
    if (h < 0) {
        if (is_debug()) dmsg("db: Could not read {%s}\n", art);
        unlink(idx);
        return;
    }
    int total = 0, done = 0, failed = 0;
    for (;;) {
        int gid = -1, n = 0;
        String rec = db_scanitem(-1, h, &gid, &n);
        if (!rec) break;
        total++;
        db_trimold(rec);
        if (db_convert_item(rec, n)) {
            done++;
            db_fix_hist(rec, -1, n, 0, 0);
        } else {
            failed++;
        }
    }
    dbf_close(h);
    unlink(idx);
    if (total > 0 && failed == 0) {
        imsg("Converted %d/%d items, removing %s\n", done, total, idx);
        unlink(art);
    } else {
        imsg("Converted %d/%d items, leaving %s\n", done, total, idx);
    }
}

void db_convert_file(const char *path) {
    if (strstr(path, ".idx")) {
        imsg("Removing index file %s\n", path);
        unlink(path);
        return;
    }
    int h = dbf_open(path, "r");
    if (h < 0) {
        if (is_debug()) dmsg("db: Could not read {%s}\n", path);
        return;
    }
    int total = 0, failed = 0;
    for (;;) {
        int gid = -1, n = 0;
        String rec = db_scanitem(-1, h, &gid, &n);
        if (!rec) break;
        total++;
        db_trimold(rec);
        // With scan_missing set the article goes through item_suck like an incoming one. Otherwise
        // it is stored directly under the number it had.
        int ok = scan_missing ? up.item_suck(rec) : db_convert_item(rec, n);
        if (!ok) failed++;
    }
    dbf_close(h);
    if (total > 0 && failed == 0) {
        imsg("dbConverted %d/%d items, removing %s\n", total - failed, total, path);
        unlink(path);
    } else {
        imsg("dbConverted %d/%d items leaving %s\n", total - failed, total, path);
    }
}

// Stores one old article under its old number and links it to its other groups. Returns 0 if it
// could not be stored, which makes the caller keep the old file.
int db_convert_item(String item, int num) {
    std::string control = header(item, "Control:", 600);
    std::string subject = header(item, "Subject:", 600);
    // An older form of control message carries the command in the subject: "cmsg cancel <id>" is
    // treated as "cancel <id>". The prefix is matched in lower case only.
    if (control.empty() && strncmp(subject.c_str(), "cmsg ", 5) == 0) control = subject.substr(5);
    if (!control.empty()) {
        for (char &c : control) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        int g = -1;
        if (control.find("cancel") != std::string::npos) g = group_find("control.cancel");
        if (g < 0) g = group_find("control");
        // Without a control group there is nowhere to put the message. It counts as converted, so
        // it does not hold back the removal of the old file.
        if (g < 0) return 1;
        return db_add(g, num, item);
    }
    std::vector<std::string> names;
    split_names(header(item, "Newsgroups:", kNewsgroupsMax), &names, kNamesMax);
    int g = -1;
    for (const std::string &name : names) {
        int c = group_find(name.c_str());
        if (is_usable_group(c, 0)) {
            g = c;
            break;
        }
    }
    if (g < 0) {
        std::string t(str_s(item), str_len(item) < 150 ? str_len(item) : 150);
        imsg("convert: Can't find groups this item is in %s\n", t.c_str());
        return 0;
    }
    if (is_debug()) dmsg("db: Add item %s:%d\n", group_name(g), num);
    if (!db_add(g, num, item)) return 0;
    std::vector<std::string> xref;
    split_names(header(item, "Xref:", kXrefMax), &xref, kNamesMax);
    // Starts at 2 because entry 0 is the host and entry 1 is taken to be the copy just stored. For
    // "host alt.a:12 alt.b:40" only alt.b:40 is linked. db_add_link gets no article, only a place,
    // so it has to come after db_add.
    for (size_t i = 2; i < xref.size(); i++) {
        size_t c = xref[i].rfind(':');
        if (c == std::string::npos || c == 0) break;
        int xn = -1;
        auto r = std::from_chars(xref[i].data() + c + 1, xref[i].data() + xref[i].size(), xn);
        if (r.ec != std::errc()) break;
        int xg = group_find(xref[i].substr(0, c).c_str());
        if (xg < 0) continue;
        if (is_debug()) dmsg("db: Add item %s:%d link\n", group_name(xg), xn);
        db_add_link(xg, xn);
    }
    return 1;
}

// ============================================================================
// Re-running the rules
// ============================================================================

int db_rerun_rules_start(int pile) {
    rerun_tot = rerun_done = rerun_nok = rerun_nfail = 0;
    dbn_rerun.assign(kMaxBuckets, 0);
    for (int b = 0; b < kMaxBuckets; b++) {
        if (!dbn[b].inuse || (pile > 0 && dbn[b].pile != pile)) continue;
        dbn_rerun[b] = 1;
        rerun_tot++;
    }
    db_rerun_next();
    return 1;
}

// Takes the lowest marked bucket and clears its mark, so each is visited once per run. When none
// is left rerun_bkt becomes -1, which ends the run.
void db_rerun_next() {
    if (rerun_h >= 0) dbf_close(rerun_h);
    rerun_h = -1;
    for (int b = 0; b < static_cast<int>(dbn_rerun.size()); b++) {
        if (!dbn_rerun[b]) continue;
        dbn_rerun[b] = 0;
        rerun_bkt = b;
        rerun_done++;
        rerun_at = 0;
        return;
    }
    rerun_bkt = -1;
    rerun_at = -1;
}

// Filters stored articles for about expire_quanta() seconds and returns, so that the server can do
// other work. The next call reopens the bucket where this one stopped.
int db_rerun_dosome() {
    if (rerun_bkt < 0) return 0;
    if (rerun_bkt >= kMaxBuckets) {
        emsg("FATAL addlost bounds %d\n", rerun_bkt);
        return -1;
    }
    time_t start = lib_time();
    if (rerun_h < 0) {
        const char *path = bucket_path(rerun_bkt);
        imsg("Rerun rules open %s\n", path);
        rerun_h = item_open_read(path);
        if (rerun_h < 0) {
            filemsg("Unable to read %s\n", path);
            db_rerun_next();
            return 0;
        }
        // Read again at every reopening, because the shared table may have been loaded for a
        // different bucket between two slices.
        del_read(rerun_bkt);
        purge_fid = rerun_bkt;
        if (rerun_at > 0) dbf_seek(rerun_h, rerun_at, 0);
    }
    for (;;) {
        int gid = -1, num = 0;
        String rec = db_scanitem(rerun_bkt, rerun_h, &gid, &num);
        if (!rec) break;
        if (del_this(gid, num)) continue;
        db_trimold(rec);
        int groups[kMaxRefs], nums[kMaxRefs];
        int n = db_find_ref(rec, -1, num, groups, nums, 1);
        // The switches are held only for the one item_suck call and put back before anything else
        // happens, since ordinary incoming articles use the same settings.
        up.set_ignoreage(1);
        up.set_ignorecontrol(1);
        up.set_ignorehist(1);
        is_rerun_filter = 1;
        int kept = up.item_suck(rec);
        is_rerun_filter = 0;
        up.set_ignoreage(0);
        up.set_ignorecontrol(0);
        up.set_ignorehist(0);
        if (kept) {
            rerun_nok++;
        } else {
            rerun_nfail++;
            // Every place the article is filed under is cancelled, not just the one being read.
            // The last argument is 0 for the first copy and 1 for the others.
            for (int i = 0; i < n; i++) db_cancel_fast(groups[i], nums[i], "rurun_rules", i > 0);
        }
        if (lib_time() - start >= expire_quanta()) {
            // Taken after a whole record was handled, so the next slice starts with the following
            // one and no article is run twice or missed.
            rerun_at = dbf_tell(rerun_h);
            dbf_close(rerun_h);
            rerun_h = -1;
            return 1;
        }
    }
    imsg("rebuild closing bucket (%s)\n", fid_name(rerun_bkt));
    db_rerun_next();
    return 1;
}

const char *db_rerun_status() {
    rerun_text.clear();
    // After a run has ended the totals are still shown if any article was kept. The text lives in
    // rerun_text, so the returned pointer holds until the next call.
    if (rerun_bkt < 0 && rerun_nok == 0) return "";
    char line[200];
    snprintf(line, sizeof line, "Rerun_rules ok=%d del=%d, Upto bucket %d of %d\r\n", rerun_nok, rerun_nfail,
             rerun_done, rerun_tot);
    rerun_text = line;
    return rerun_text.c_str();
}

int db_is_rerun_filter() { return is_rerun_filter; }
int db_isrerun() { return is_rerun_filter; }

// Returns modes, counters and positions to their starting values. The hooks in up and the
// scan_missing switch are not touched.
void db_rebuild_reset() {
    isrebuild = rebuild_fast = isrenumber = isregid = isaddlost = rebuild_rules = 0;
    fix_control = log_fixhist = 0;
    f = walk_fid = -1;
    nok = nfail = ntemp = 0;
    purge_fid = -2;
    if (purge_f) fclose(purge_f);
    purge_f = nullptr;
    ref_control = 0;
    dbn_rerun.clear();
    rerun_bkt = -1;
    rerun_at = -1;
    rerun_h = -1;
    rerun_tot = rerun_done = rerun_nok = rerun_nfail = 0;
    is_rerun_filter = 0;
    rerun_text.clear();
}
