// updq.cpp: the update queue, the background command queue, the requests
// they carry to the upstream client and their status texts (updq.h).
// Before touching this file:
// - Entries keep arrival order (index 0 the oldest); only a priority insert
//   goes to the front. The choice of the next entry scans from the front.
// - The queue holds at most max_groups - 10 entries (the group table's
//   capacity); a duplicate (same name and site) is found through a hash
//   set, except during a bulk add that started small once more than 1000
//   entries are queued, when the test is skipped as it always was.
// - The client reads the flags set here in its idle state (fetch_int.h).
#include "server/fetch/updq.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/store/db.h"
#include "server/expire/expire.h"
#include "server/fetch/fetch_int.h"
#include "server/group/group.h"
#include "server/fetch/pull.h"
#include "server/fetch/sched.h"
#include "server/proc/proc.h"
#include "server/fetch/upclient.h"

namespace {
constexpr int kNameMax = 100;        // fixed: the current entry's name buffer
constexpr int kShowMax = 6;          // entries of each kind in the report
constexpr int kClearMax = 20000;     // entries dropped by one clear
constexpr int kNoCheckAbove = 1000;  // a bulk add stops testing duplicates past this

// One waiting request. For the priorities kPriNntp and kPriSmtp the name is that of a feed,
// otherwise that of a group; feed is the index of the upstream site, counted from 0.
struct Entry {
    std::string name;
    int pri;
    int feed;
};
std::vector<Entry> que;
// Holds counts rather than plain marks because an add with the duplicate test skipped can queue
// the same pair twice; the key may go only with the last copy. Every change to que must be matched
// here, which is why adding and removing go through insert and erase.
std::unordered_map<std::string, int> held;  // site + name -> entries queued
// Set by suck_update_n for the length of its loop and read by suck_queue_feed.
int feed_nocheck;
// fs.gname points here after suck_getnext, so the name outlives the erased queue entry but is
// overwritten by the next pop.
char gname[kNameMax + 1];

std::deque<std::string> cmdq;

// The number comes first and holds no space, so two different pairs cannot give the same text:
// site 2 and misc.test give "2 misc.test".
std::string key(const char *name, int site) { return std::to_string(site) + " " + name; }

bool is_job(int pri) { return pri == kPriNntp || pri == kPriSmtp; }

// The capacity, SUCK_DISABLE and slave rules shared by both adders; 1 when
// the entry may go in, else the adder's answer in *answer.
bool may_add(const char *name, int pri, int *answer) {
    *answer = 1;
    // A slave answers 1, so its callers carry on as if the entry had been queued.
    if (is_slave()) return false;
    // With max_groups at 1000 the last entry accepted is the 990th: at 989 queued the sum is 999,
    // at 990 it reaches 1000 and the add is refused. This is the one refusal answered with 0.
    if (static_cast<int>(que.size()) + 10 >= max_groups) {
        emsg("fatal: Too many groups in update queue, panic\n");
        *answer = 0;
        return false;
    }
    // Transmit jobs pass this test, since the setting stops fetching only.
    if (config_true(C_SUCK_DISABLE) && (pri == kPriReader || pri == kPriFetch)) {
        dmsg("suck: suck_disable'd so not fetching %s\n", name);
        return false;
    }
    return true;
}

void insert(int at, const char *name, int pri, int site) {
    que.insert(que.begin() + at, Entry{name, pri, site});
    held[key(name, site)]++;
}

// The count is lowered first, because the key is built from the entry that the last line removes.
// Indexes above i move down by one, so an index kept from before the call is stale.
void erase(int i) {
    auto it = held.find(key(que[i].name.c_str(), que[i].feed));
    if (it != held.end() && --it->second <= 0) held.erase(it);
    que.erase(que.begin() + i);
}

// Compares the name with its case, as the keys in held do, and returns the copy nearest the front.
int find(const char *name, int site) {
    for (size_t i = 0; i < que.size(); i++)
        if (que[i].feed == site && que[i].name == name) return static_cast<int>(i);
    return -1;
}

int first_of(int pri) {
    for (size_t i = 0; i < que.size(); i++)
        if (que[i].pri == pri) return static_cast<int>(i);
    return -1;
}

// Picks an index by rank, then by age: SMTP jobs first while disk space is short, NNTP jobs not
// held back by suck_dontretry, reader requests, any transmit job, and last the front entry. With a
// scheduled fetch at 0, a reader's group at 1 and a ready NNTP job at 2 it returns 2; without the
// job it returns 1. The queue must not be empty, as the fallback is index 0.
int choose_next() {
    if (!lib_checkspace()) {
        int i = first_of(kPriSmtp);
        if (i >= 0) return i;
    }
    for (size_t i = 0; i < que.size(); i++) {
        if (que[i].pri != kPriNntp) continue;
        if (!suck_dontretry(que[i].name.c_str())) return static_cast<int>(i);
        imsg("Skipping {%s} until retry time is up\n", que[i].name.c_str());
    }
    int i = first_of(kPriReader);
    if (i >= 0) return i;
    for (size_t k = 0; k < que.size(); k++)
        if (is_job(que[k].pri)) return static_cast<int>(k);
    // Only scheduled fetches can be left here, so the front entry is the oldest of them.
    return 0;
}

// Site 0 with a pattern list and a group file that allow the group.
bool site0_takes(int g) {
    const char *pats = suck_getgroups(0);
    const char *name = group_name(g);
    // An empty pattern list or feeder setting refuses the group before the group file is asked.
    return *pats && *config_get(kKeyFeeder) && suck_infile(0, name) && group_match(pats, name);
}

// ---- The queue report --------------------------------------------------------------

// The reader's view hides every other reader's group; the full view hides
// nothing.
struct View {
    bool hide;
    int g;  // the reader's group, -1 none
    const char *own() const { return g >= 0 ? group_name(g) : ""; }
    // With no group of the reader's own, own() is empty and every name counts as somebody else's.
    bool mine(const char *name) const { return !hide || (*own() && strcasecmp(name, own()) == 0); }
    bool shows_status(const char *line) const {
        // The test for an empty own() is needed because strcasestr finds an empty string in any
        // line, which would show every status line to a reader without a group.
        return !hide || (*own() && strcasestr(line, own()));
    }
    const char *name(const char *n) const { return mine(n) ? n : "other.users.request"; }
};

// Formats with a single %s simply ignore b. The result is cut to the buffer before it is appended.
void add(String s, const char *fmt, const char *a, const char *b = "") {
    char line[kFetchText + 2 * kFetchText];
    snprintf(line, sizeof line, fmt, a, b);
    str_addsn(s, line);
}

void status_lines(String s, const View &v) {
    if (v.shows_status(fs.lastsuck)) str_addsn(s, fs.lastsuck);
    if (v.shows_status(fs.lastsuck2)) str_addsn(s, fs.lastsuck2);
}

void current_entry(String s, const View &v) {
    // cur_group may still hold a name while the client is idle, so the state is tested too.
    if (!*fs.cur_group || fs.state == F_IDLE) return;
    const char *kind = fs.isafeed ? "(Feed)" : fs.isamail ? "(SMTP)" : "";
    char line[3 * kFetchText];
    // Feeds have no group counters to show, and a name absent from the group table is listed the
    // same way.
    if (group_find(fs.cur_group) < 0 || fs.isafeed || fs.isamail)
        snprintf(line, sizeof line, "    Feed %s    %s\r\n", fs.cur_group, kind);
    else
        snprintf(line, sizeof line, "    Group %s    fetching, got %d items %s\r\n",
                 v.name(fs.cur_group), fs.stat_n, kind);
    str_addsn(s, line);
}

void pending(String s, const View &v) {
    for (const std::string &c : cmdq) add(s, "    cmd: %s    pending\r\n", c.c_str());
    // n goes up only for entries of the wanted kind, since the priority is tested first. Nine
    // reader entries thus print the first six, and entries of other kinds between them use up
    // nothing.
    int n = 0;
    for (const Entry &e : que)
        if (e.pri == kPriReader && n++ < kShowMax)
            add(s, "    Group %s    pending \r\n", v.name(e.name.c_str()));
    n = 0;
    for (const Entry &e : que)
        if (is_job(e.pri) && n++ < kShowMax) add(s, "    Feed %s    pending\r\n", e.name.c_str());
    n = 0;
    for (const Entry &e : que)
        if (e.pri == kPriFetch && n++ < kShowMax)
            add(s, "    Group %s    pending (%s)\r\n", v.name(e.name.c_str()),
                suck_gethost(e.feed));
}

void report(String s, const View &v) {
    if (que.empty() && fs.state == F_IDLE) {
        str_addsn(s, "Nothing is being sucked at present.\r\n");
        status_lines(s, v);
        return;
    }
    char head[200];
    snprintf(head, sizeof head, "Contents of %s group fetching queue, %d entries:\r\n", "VOPAL",
             static_cast<int>(que.size()));
    str_addsn(s, head);
    status_lines(s, v);
    if (!lib_checkspace()) str_addsn(s, " *** Feeds PAUSED due to disk space shortage *** \r\n");
    if (fs.state == F_EXPIRE) add(s, "    Background process running job %s\r\n", expire_getmode());
    if (fs.inlist) {
        // The list does not exist until suck_getlist stores its first line, hence the 0; after
        // that the figure grows as the reply arrives.
        snprintf(head, sizeof head, "    Getting list of news groups (%d bytes)\r\n",
                 fs.newlist ? str_len(fs.newlist) : 0);
        str_addsn(s, head);
    }
    if (fs.state == F_GENERATE) {
        // Both figures are byte positions in the list text, set by generate_start and moved on by
        // next_line, not numbers of groups.
        snprintf(head, sizeof head, "    Adding new groups from feeder %d/%d\r\n", fs.gen_upto,
                 fs.gen_len);
        str_addsn(s, head);
    }
    current_entry(s, v);
    pending(s, v);
    str_addsn(s, "End of queue.\r\n\r\n");
}

// ---- Background commands ---------------------------------------------------------------

struct Cmd {
    const char *word;
    void (*run)(const char *a1, const char *a2);
};
// Text that is not a number gives 0, which the callers take as site 0.
int number(const char *w) { return atoi(w); }
void do_trimgroups(const char *a, const char *) { suck_trim_groups_n(number(a)); }
void do_matchsite(const char *a, const char *b) { suck_matchsite(a, b); }
void do_getactive(const char *a, const char *) { suck_getactive(a); }
void do_getgroups(const char *a, const char *) { suck_update_groups_n(number(a)); }
// 0 or no number means the usual update of site 0. Other numbers are site indexes from 0, so
// "update 1" takes the second site, which the log calls suck2.
void do_update(const char *a, const char *) {
    int n = number(a);
    if (n)
        suck_update_n(n);
    else
        suck_update_cached();
}
void do_rebuild(const char *, const char *) {
    cmd_pause(1, "Rebuilding index");
    db_set_rebuild(1);
    suck_addlost();
}
void do_resort(const char *, const char *) { suck_resort(); }
void do_expire(const char *, const char *) { suck_expire(); }
void do_expire_groups(const char *a, const char *) { suck_expire_groups(a); }
// The words must be in lower case, because cmdq_do lowers the typed word and then compares
// exactly.
const Cmd kCmds[] = {
    {"trimgroups", do_trimgroups}, {"matchsite", do_matchsite}, {"getactive", do_getactive},
    {"getgroups", do_getgroups},   {"update", do_update},       {"rebuild_index", do_rebuild},
    {"resort_index", do_resort},   {"expire", do_expire},       {"expire_groups", do_expire_groups},
};

// The count of sites is an exclusive limit: with three sites, 0 to 2 pass.
bool valid_site(int n) {
    if (n >= 0 && n < suck_nsites()) return true;
    emsg("Invalid suck feed number %d\n", n);
    return false;
}
}  // namespace

// ---- Adding to the update queue ----------------------------------------------------------

int suck_queue_feed(const char *name, int pri, int site) {
    int answer;
    if (!may_add(name, pri, &answer)) return answer;
    // Both conditions are needed: an ordinary add is tested however long the queue is, and a bulk
    // add is tested until more than 1000 entries wait.
    bool check = !(feed_nocheck && que.size() > kNoCheckAbove);
    // A duplicate is answered as success, and the entry already waiting keeps its place and
    // priority.
    if (check && held.count(key(name, site))) return 1;
    insert(static_cast<int>(que.size()), name, pri, site);
    sucklog("Adding %s to queue entry %d\n", name, static_cast<int>(que.size()) - 1);
    return 1;
}

// Moves a waiting entry to the front with the new priority, or adds it there. The old copy is
// removed only after may_add agrees, so a refusal leaves it where it was.
int suck_queue_feed_pri(const char *name, int pri, int site) {
    int answer;
    if (!may_add(name, pri, &answer)) return answer;
    int old = find(name, site);
    if (old >= 0) erase(old);
    insert(0, name, pri, site);
    sucklog("Insert %s to queue entry %d\n", name, 0);
    return 1;
}

int suck_queue(const char *name, int pri) {
    if (is_slave()) return 1;
    // A job's name is a feed, so it must skip the group lookup below, which would drop it.
    if (is_job(pri)) return suck_queue_feed(name, pri, 0);
    int g = group_find(name);
    if (g < 0) {
        imsg("suck_queue (%s) group doesn't exist\n", name);
        return 1;
    }
    // When pull_suck answers nonzero nothing is queued here. The function returns 0 only when the
    // queue is full.
    if (pull_suck(0, g, 0)) return 1;
    return suck_queue_feed(name, pri, 0);
}

// Finds the site through suck_which and queues the group for it. It returns 1 on every path, even
// when the queue was full; file and line serve only the log.
int suck_queue_anyonex(const char *name, int pri, const char *file, int line) {
    int n = suck_which(name);
    if (is_slave()) return 1;
    // Case is ignored here, unlike in the duplicate test. The group being fetched has already left
    // the queue, so that test could not catch it.
    if (strcasecmp(name, fs.cur_group) == 0) {
        imsg("Not requeing group as we are still sucking it %s %s:%d\n", name, file, line);
        return 1;
    }
    if (n < 0) {
        imsg("Cannot find site to suck (%s) from. (ignore if local group or ihave feed)\n", name);
        return 1;
    }
    if (config_true(C_SUCK_LATER)) {
        imsg("Not sucking group %s right now because suck_later is set\n", name);
        return 1;
    }
    int g = group_find(name);
    if (g < 0) {
        imsg("suck_que_anyone(%s) group doesn't exist\n", name);
        return 1;
    }
    if (pull_suck(n, g, 1)) return 1;
    suck_queue_feed(name, pri, n);
    return 1;
}

void suck_que_agroup(int g) {
    if (g < 0 || !site0_takes(g) || pull_suck(0, g, 0)) return;
    suck_queue_feed(group_name(g), kPriFetch, 0);
}

// ---- Bulk triggers ---------------------------------------------------------------------------

void suck_update_n(int n) {
    if (is_readonly()) return;
    // Sites are accepted from 0 to 40 and only below the configured count.
    if (n < 0 || n > 40 || n >= suck_nsites()) {
        emsg("Suckn out of range %d\n", n);
        return;
    }
    const char *pats = suck_getgroups(n);
    if (!*pats) {
        emsg("suck_update_n for suck that doesn't exist (%d) \n", n);
        return;
    }
    imsg("suck: suck%d %.80s\n", n + 1, pats);
    // Must be decided before the loop. The loop visits each group once, so with the test off it
    // could only double the few entries, at most four, that were waiting at the start.
    if (que.size() < 5) feed_nocheck = 1;
    int count = 0;
    bool pull = pull_true(n);
    for (int g = 0; g < group_n(); g++) {
        const char *name = group_name(g);
        if (!group_iscachedreal(g) || group_isdeleted(g)) continue;
        if (!suck_infile(n, name) || !group_match(pats, name)) continue;
        if (pull) {
            pull_add(n, g, 0);
        } else {
            suck_queue_feed(name, kPriFetch, n);
            // The mark is set level with the site's counter, whether or not the entry went in;
            // queue_if_new sets it to the list's last number instead.
            group_setcatchup(g, n, group_feedend(g, n));
        }
        // Counts the groups that matched, including those already queued or dropped by the adder.
        count++;
    }
    // Left set, this would also switch off the test for later single adds to a long queue.
    feed_nocheck = 0;
    if (n >= 1) imsg("suck: UPDATE_AT%d  Added %d groups to queue\n", n + 1, count);
}

// The first update after a start, or after a reload changed NNTP_FEEDER,
// also takes site 0's group list: only the list makes the groups the line's
// patterns name and queues those with new articles.
void suck_update_cached() {
    // finish_generate stores the feeder setting in fs.listed once a list of site 0 is worked
    // through, so a difference means no list was processed under the present setting.
    bool listed = strcmp(fs.listed, config_get(kKeyFeeder)) == 0;
    // suck_bygroup runs first in any case, so the cached groups are queued even when the list is
    // then requested as well.
    if (!suck_bygroup() || (!listed && *config_get(kKeyFeeder))) suck_update_groups_n(0);
}

// Queues the cached groups that site 0 takes. The answer 0 comes before anything is queued and
// makes suck_update_cached ask for the whole list instead.
int suck_bygroup() {
    int count = 0;
    for (int g = 0; g < group_n(); g++)
        if (group_iscached(g)) count++;
    int maxg = atoi(config_get(C_SUCK_MAXGROUPS));
    if (!config_true(C_CACHEDALL) && maxg >= 1 && count > maxg) {
        emsg("suck: SUCK_MAXGROUPS exceeded %d>%d, uncaching groups\n", count, maxg);
        group_uncache_most();
        // Waiting entries may name groups that have just lost their cached state, so the queue is
        // emptied too.
        suck_update_clear();
    }
    int limit = atoi(config_get(C_LIST_MIN));
    // An unset, zero or non-numeric setting gives 3000. With pull on for site 0 the limit is
    // 100000 whatever the setting says.
    if (limit == 0) limit = 3000;
    if (pull_true(0)) limit = 100000;
    if (count > limit) return 0;
    if (!*config_get(kKeyFeeder)) return 1;
    for (int g = 0; g < group_n(); g++) {
        if (group_isdeleted(g) || !group_iscached(g) || !site0_takes(g)) continue;
        if (!pull_suck(0, g, 0)) suck_queue_feed(group_name(g), kPriFetch, 0);
        // The mark is set on both ways, pulled or queued.
        group_setcatchup(g, 0, group_feedend(g, 0));
    }
    return 1;
}

// ---- Requests for the client ---------------------------------------------------------------

void suck_update_groups_n(int n) {
    if (!valid_site(n)) return;
    // There is one slot, not a queue: a second request before the client starts replaces the site
    // of the first. st_list clears sched_update when it takes the request up.
    fs.get_n = n;
    fs.sched_update = 1;
    fs.inlist = 1;
}

// intrim sends the finished list to do_trim instead of generate_chunk. get_n names the site the
// list comes from and trim_n the one whose patterns limit the trim, so both are set.
void suck_trim_groups_n(int n) {
    if (!valid_site(n)) return;
    fs.get_n = n;
    fs.sched_update = 1;
    fs.inlist = 1;
    fs.intrim = 1;
    fs.trim_n = n;
}

// get_n stays as it was: st_list reads that site's login, then puts match_site in place of its
// host and drops the login if the hosts differ. do_trim uses match_groups as its patterns when not
// empty, and clears both texts at its end.
void suck_matchsite(const char *site, const char *patterns) {
    ncpy(fs.match_site, site ? site : "", kFetchText - 1);
    ncpy(fs.match_groups, patterns ? patterns : "", kFetchText - 1);
    fs.inlist = fs.intrim = fs.sched_update = 1;
}

void suck_getactive(const char *host) {
    fs.getactive = 1;
    ncpy(fs.active_host, host ? host : "", kFetchText - 1);
}

// A zero leaves the flag as it was. While it is set, do_trim adds and undeletes nothing and only
// removes groups.
void suck_set_trimonly(int flag) {
    if (flag) fs.trim_only = 1;
}

// The number is checked before the client is claimed: an invalid one must
// not leave it fetching the whole group list instead of the descriptions.
int suck_update_names(int n) {
    // n counts from 1, and 0 or less also means the first site: 3 gives index 2, 0 gives index 0.
    int site = n - 1 < 0 ? 0 : n - 1;
    if (site >= suck_nsites()) {
        emsg("Invalid suck feed number %d\n", site);
        return 1;
    }
    // The answer 0 means the state was refused and nothing was changed, so the request can be made
    // again; an invalid number answers 1.
    if (!suck_setstate(F_LIST)) return 0;
    fs.get_n = site;
    // Makes st_list2 send "list newsgroups" and st_dolist hand the result to do_names.
    fs.donames = 1;
    return 1;
}

// ---- Taking from the update queue -----------------------------------------------------------

const char *suck_getnext() {
    // Cleared before the test for an empty queue, so that no job kind is left over from the
    // previous entry.
    fs.isafeed = fs.isamail = 0;
    if (que.empty()) return nullptr;
    int i = choose_next();
    // The name must be copied before erase destroys the entry's string; it is cut at 100
    // characters.
    ncpy(gname, que[i].name.c_str(), kNameMax);
    fs.gname = gname;
    fs.pop_feed = que[i].feed;
    fs.isafeed = que[i].pri == kPriNntp;
    fs.isamail = que[i].pri == kPriSmtp;
    erase(i);
    imsg("suck: Pop group {%.80s} \n", gname);
    return gname;
}

// Sets stopnow for the client and drops the waiting entries and background commands. Popping
// through suck_getnext keeps held in step with que.
void suck_update_clear() {
    fs.stopnow = 1;
    for (int i = 0; i < kClearMax && suck_getnext(); i++) {
    }
    cmdq.clear();
}

int suck_ismail() { return first_of(kPriSmtp) >= 0; }
int suck_quelen() { return static_cast<int>(que.size()); }

// ---- Status texts
// -----------------------------------------------------------------------------------

const char *suck_showque(int i) {
    // The text is valid until the next call, and an index outside the queue gives an empty one.
    // Names are not hidden here.
    static char buf[3 * kFetchText];
    buf[0] = 0;
    if (i < 0 || i >= static_cast<int>(que.size())) return buf;
    const Entry &e = que[i];
    if (e.pri == kPriReader)
        snprintf(buf, sizeof buf, "  Group %s    pending \r\n", e.name.c_str());
    else if (is_job(e.pri))
        snprintf(buf, sizeof buf, "  Feed %s    pending \r\n", e.name.c_str());
    else
        snprintf(buf, sizeof buf, "  Group %s    pending (%s)\r\n", e.name.c_str(),
                 suck_gethost(e.feed));
    return buf;
}

void suck_queue_show(String text) { report(text, View{false, -1}); }

// A negative g hides every group name. With pull on for site 0 the pull status takes the place of
// the report.
void suck_queue_hide(String text, int g) {
    if (pull_true(0)) {
        str_addsn(text, pull_status());
        return;
    }
    report(text, View{true, g});
}

// Reuses one String, created on the first call, so callers must not free it and lose its text at
// the next call.
String suck_status() {
    static String s;
    if (!s) s = str_new();
    str_setlen(s, 0);
    suck_queue_show(s);
    return s;
}

// Looks at the client's state only: an expire counts as not busy, and so does an idle client with
// entries waiting.
const char *suck_isbusy() {
    int s = suck_getstate();
    return s != F_IDLE && s != F_EXPIRE ? "481 VOPAL is still busy\r\n"
                                        : "181 VOPAL is not busy\r\n";
}

void suck_isused() {}

// ---- Background command queue
// ----------------------------------------------------------------------

int cmdq_add(const char *text) {
    // A null text is stored as an empty command. The answer is the queue's length, also when the
    // text was refused at 100.
    if (static_cast<int>(cmdq.size()) < kCmdqMax)
        cmdq.push_back(text ? text : "");
    else
        emsg("Cannot add to cmd que %s\n", text ? text : "");
    return static_cast<int>(cmdq.size());
}

// Stored as text, so the site number is checked only when cmdq_do runs the command.
void suck_update_groups_nq(int n) {
    char cmd[40];
    snprintf(cmd, sizeof cmd, "getgroups %d", n);
    cmdq_add(cmd);
}

// The text is copied out before pop_front destroys it and stays valid until the next pop.
const char *cmdq_pop() {
    static char buf[kFetchText];
    if (cmdq.empty()) return nullptr;
    ncpy(buf, cmdq.front().c_str(), sizeof buf - 1);
    cmdq.pop_front();
    return buf;
}

int cmdq_len() { return static_cast<int>(cmdq.size()); }

// The pointer leads into the queue itself and must not be used after that command is popped or the
// queue cleared.
const char *cmdq_name(int i) {
    if (i < 0 || i >= static_cast<int>(cmdq.size())) return "thats most strange";
    return cmdq[i].c_str();
}

// Takes one command per call and looks its first word up in kCmds: "GetGroups 2" becomes getgroups
// and calls suck_update_groups_n(2). While a spawned expire runs, the commands stay queued.
int cmdq_do() {
    if (suck_spawned_expire()) return 0;
    // Texts left from an earlier matchsite would send the next list fetch to that host;
    // do_matchsite fills them again when it runs.
    fs.match_site[0] = fs.match_groups[0] = 0;
    const char *cmd = cmdq_pop();
    if (!cmd) return 0;
    char w0[100], w1[100], w2[100];
    ncpy(w0, get_word(cmd, 0), sizeof w0 - 1);
    ncpy(w1, get_word(cmd, 1), sizeof w1 - 1);
    ncpy(w2, get_word(cmd, 2), sizeof w2 - 1);
    // Only the command word is lowered; hosts and patterns keep their case.
    strlwr(w0);
    imsgf("cmdq: Processing next background command (%s)\n", cmd);
    for (const Cmd &c : kCmds) {
        if (strcmp(c.word, w0) == 0) {
            c.run(w1, w2);
            return 1;
        }
    }
    emsg("Unknown que'd command (%s) \n", cmd);
    // An unknown command has been popped too, so it counts as run and cannot block those behind
    // it.
    return 1;
}

// que and held must be emptied together, or stale counts would make later adds look like
// duplicates.
void updq_reset() {
    que.clear();
    held.clear();
    feed_nocheck = 0;
    gname[0] = '\0';
    cmdq.clear();
}
