// pipe.cpp: the acceptance pipeline (item_suck) and its mode switches.
// Before touching this file:
// - The checks run in a fixed order; a refusal records the log reason with
//   msg_reject and, where it has one, the short text with msg_show (the text
//   transit replies carry). Reason texts are read by operators and peers:
//   keep them byte for byte.
// - Storage comes before every other effect, and the history entry straight
//   after it: when the store or the history fails, the copies written so far
//   are taken back (db_add_link does so itself for a refused link; a refused
//   history line has the index records of every copy marked deleted here),
//   the groups' counts are lowered again (their numbers stay used), no
//   overview line, feed entry or mail has been made yet, and the caller
//   answers "try again later". So a peer never gets a refusal that leaves
//   half an article behind, and an accepted article is in the store and the
//   history before the peer hears of it.
// - Header values are copied into fixed module buffers, each cut at its
//   length below; the group list is split in place into at most 492 words.
// - Module state; the pipeline is not re-entrant (main thread, or an input
//   thread holding M_MAIN).
#include "server/intake/pipe.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/msglog.h"
#include "lib/path.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/ctl/ctl.h"
#include "server/store/db.h"
#include "server/feed/feed.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/intake/intake_int.h"
#include "server/overview/item.h"
#include "server/rules/rules.h"
#include "server/proc/proc.h"
#include "server/intake/transit.h"

namespace {
// Header value lengths (fixed: the cuts every caller and log relies on).
constexpr int kMidLen = 500, kDateLen = 100, kRefsLen = 200, kTextLen = 500;
constexpr int kGroupsLen = 9900, kPathLen = 9999, kXrefLen = 9999, kListBuf = 10000;
constexpr int kMaxWords = 492;        // fixed: group words considered
constexpr int kSplitLimit = 497;      // fixed: the splitter's limit giving 492 words
constexpr int kMaxStore = 480;        // fixed: groups an article is stored in
constexpr int kGroupNameMax = 97;     // fixed: longer words refuse the article
constexpr int kAutoNameMax = 89;      // fixed: longest name NEWGROUP_AUTO creates
constexpr int kLargeItem = 1000000;   // fixed: larger articles are worth a log line
constexpr int kHistListMax = 9990;    // the history's longest group list, with room to spare
constexpr int kFewGroups = 9;         // a table this small was probably never loaded
constexpr int kStoreSlack = 100;      // the store takes articles up to the size limit less this
constexpr char kRejectDate[] = "1-Jan-95 1:01:01 GMT";  // fixed: arrival of remembered ids
constexpr char kPlaceholderReply[] =
    "Sorry replies not permitted to this message, post a new message. "
    "See http://www.vopal.invalid/help/download.html";

// Mode switches.
int fileonly;
int ihave_chan = -1;
int isuucp, isheader, feed_isoff, isreplic, isimport;
int ignore_age, ignore_control, ignore_hist, isrebuild, xspeed_test;
char header_group[501];
char offered[kMidLen + 1];  // the id the peer offered; empty for other roads

// Results of the last call.
IntakeHooks hooks;
int tryagain, iscrosspost, was_mod;
int mod_group = -1;  // the moderated group was_mod refused for
char last_mid[256];

// Speed counters (64-bit: a long-running feed passes 2^31 copies).
long long sum_posts, sum_cross;
time_t sum_start;
char speed_text[200];

// Working data of one call.
char mid[kMidLen + 1], date[kDateLen + 1], refs[kRefsLen + 1], subject[kTextLen + 1];
char supersedes[kTextLen + 1], approved[kTextLen + 1], control[kTextLen + 1];
char distrib[kTextLen + 1], grps[kListBuf], opath[kListBuf], inxref[kListBuf];
char xgrps[kListBuf], realgrps[kListBuf], wordbuf[kListBuf];
char empty_word[1];

// One group word list with its group indexes; ended by an empty entry and a
// null, so that readers stopping at either find the end.
struct Words {
    char *w[kMaxWords + 8];
    int gid[kMaxWords + 8];
    int n;
};
Words words;

struct Entry {
    int g, num;
};
Entry store[kMaxStore + 1];
int nstore;

String hline, xref, xpath;

void take(char *dst, String item, const char *field, int max) {
    ncpy(dst, get_ahead(item, field), max);
}

// Both texts: the log reason and the short text a transit reply carries.
int refuse(const char *log, const char *shown) {
    msg_reject("%s", log);
    msg_show(shown);
    return 0;
}
int refuse(const char *text) { return refuse(text, text); }
// A write of the article failed: the peer may offer it again later.
int refuse_unsaved() {
    tryagain = 1;
    return refuse("Item save failed, possible disk problem", "Save failed");
}

void split_words(Words *list, const char *text, char *buf) {
    ncpy(buf, text, kListBuf - 1);
    list->n = token_split(buf, list->w, " ,\t\r\n", kSplitLimit);
    list->w[list->n] = empty_word;
    list->w[list->n + 1] = nullptr;
    for (int i = 0; i < list->n; i++) list->gid[i] = -1;
    list->gid[list->n] = -1;
}

void lookup_words(Words *list) {
    for (int i = 0; i < list->n; i++) list->gid[i] = group_find(list->w[i]);
}

// "control.<verb>" when that group exists, else "control".
void control_group() {
    std::string name = "control.";
    name += get_word(control, 0);
    strlwr(name.data());
    if (group_find(name.c_str()) < 0) name = "control";
    ncpy(xgrps, name.c_str(), kListBuf - 1);
    ncpy(realgrps, grps, kListBuf - 1);
}

// The old Path goes into the new head: one too long to copy whole would be
// stored cut, so it refuses the article instead.
int take_heads(String item) {
    take(subject, item, "Subject:", kTextLen);
    take(supersedes, item, "Supersedes:", kTextLen);
    take(approved, item, "Approved:", kTextLen);
    take(grps, item, "Newsgroups:", kGroupsLen);
    strlwr(grps);
    fiddle_order(grps);
    take(control, item, "Control:", kTextLen);
    if (!control[0] && strncmp(subject, "cmsg ", 5) == 0) ncpy(control, subject + 5, kTextLen);
    xgrps[0] = 0;
    if (control[0]) control_group();
    take(distrib, item, "Distribution:", kTextLen);
    const char *path = get_ahead(item, "Path:");
    if (strlen(path) > static_cast<size_t>(kPathLen)) return refuse("Path header too long");
    ncpy(opath, path, kPathLen);
    return 1;
}

int has_cancel(const char *text) {
    return strstr(text, "cancel") || strstr(text, "Cancel") || strstr(text, "CANCEL");
}

// Steps before the group words: emptiness, message-id, duplicates, body,
// bare CR/LF, replies to the placeholder, age and the external filter.
int check_article(String item, int rerun) {
    int len = str_len(item);
    if (len == 0) return refuse("Item is completely empty, not even a header", "NULL Item");
    if (len > kLargeItem) imsg("item: item_suck large item %d bytes\n", len);
    // A head that does not parse would be stored unreadable, and its fields
    // (the Message-ID among them) cannot be trusted.
    if (!item_head_parses(item)) return refuse("Item head does not parse");
    take(mid, item, "Message-ID:", kMidLen);
    ncpy(last_mid, mid, sizeof last_mid - 1);
    if (!mid[0]) return refuse("No message id in headers", "No msgid in headers");
    if (!mid_isok(mid)) {
        wmsg("Rejecting faulty message id (%.200s)\n", mid);
        return refuse("Faulty message ID format");
    }
    // Stored under another id, the article would leave the offered one
    // unknown to history and the peer out of step with it. The id is used
    // up here: the parts of a set this article completes pass through the
    // pipeline inside this call, each under its own id.
    bool differs = offered[0] && strcmp(offered, mid) != 0;
    offered[0] = 0;
    if (differs) {
        char text[kMidLen + 100];
        lprintf(text, sizeof text, "Message-ID differs from the id offered {%.300s}", mid);
        return refuse(text, "Message-ID differs from the id offered");
    }
    iscrosspost = 0;
    if (!ignore_hist) {
        stat_start(X_HISTLUP);
        int known = hist_gotit(mid);
        stat_end(X_HISTLUP);
        if (known) {
            imsg("item: already got it {%.200s} {%.200s} already exists, ignoring it.\n", mid,
                 get_ahead(item, "Subject:"));
            iscrosspost = 1;
            return refuse("Already got message entire item", "Already in history file");
        }
    }
    if (!item_hasbody(item)) return refuse("Item body is empty");
    if (!rerun && !config_true(C_NAKED_ALLOW) && !item_isascii(item))
        return refuse("Item contains naked 'cr' or 'lf' characters");
    take(refs, item, "References:", kRefsLen);
    if (strstr(refs, kPlaceholderMid)) {
        wmsg("Reject reply to Group download message\n");
        return refuse(kPlaceholderReply);
    }
    if (isimport) return 1;
    if (!ignore_age) {
        take(date, item, "Date:", kDateLen);
        if (group_expire_policy().expire_toold(date)) {
            wmsg("item: Invalid date or too old={%.200s} %.200s\n", date, mid);
            return refuse("Message is too old");
        }
    }
    if (!*config_get(C_FILTER_CMD)) return 1;
    stat_start(X_FILTER);
    int code = filter_isok(str_s(item), str_len(item));
    stat_end(X_FILTER);
    if (code < 400) {
        imsg("filter: code (%d) accepted message %.100s\n", code, mid);
        return 1;
    }
    imsg("filter: code (%d) rejected message %.100s\n", code, mid);
    if (code == 435) item_rejectmid(mid);
    set_rej_silent(1);
    return refuse("External filter rejected message");
}

// Group words: length, NoCeM, the channel's posting patterns, the UUCP
// patterns, look-up and automatic creation.
int check_words(String item, int rerun) {
    split_words(&words, grps, wordbuf);
    for (int i = 0; i < words.n; i++)
        if (strlen(words.w[i]) > static_cast<size_t>(kGroupNameMax))
            return refuse("Group name too long");
    if (!rerun && !isimport && config_true(C_NOCEM)) nocem_filter(item, words.w, words.n);
    if (!rerun && ihave_chan >= 0 && config_true(C_IHAVE_ACCESS)) {
        for (int i = 0; i < words.n; i++)
            if (!chan_canpostgrp(ihave_chan, words.w[i])) {
                char text[200];
                lprintf(text, sizeof text, "access.conf rejected group %.100s", words.w[i]);
                return refuse(text);
            }
    }
    const char *uucp = config_get(C_SUCK_UUCP_GROUPS);
    if (isuucp && *uucp) {
        for (int i = 0; i < words.n; i++)
            if (!group_match(uucp, words.w[i])) {
                char text[300];
                lprintf(text, sizeof text, "suck_uucp_groups rejected group %.200s from uucp feed",
                        words.w[i]);
                return refuse(text);
            }
    }
    lookup_words(&words);
    if (words.n == 1 && words.gid[0] < 0 && config_true(C_NEWGROUP_AUTO) &&
        strlen(words.w[0]) <= static_cast<size_t>(kAutoNameMax)) {
        wmsg("Auto creating news group (%.200s)\n", words.w[0]);
        group_new(words.w[0], "NEWGROUP_AUTO", "y", "");
        words.gid[0] = group_find(words.w[0]);
    }
    return 1;
}

// Whether a control article meets the local feed's test, and with the spam
// stage skipped (*skipspam).
int control_meets_me(int *skipspam) {
    char lc[101];
    ncpy(lc, control, 100);
    strlwr(lc);
    *skipspam = 0;
    if (!config_true(C_CANCEL_ME) && strstr(lc, "cancel")) *skipspam = 1;
    else if (config_true(C_CONTROL_ME)) return 1;
    else if (config_true(C_CONTROL_RULES_ONLY)) *skipspam = 1;
    return *skipspam;
}

// The local feed's test. 1 go on (*passon set for a pass-on article, *skipped
// for a control article that skips the test and the multi-part step), 0 refused.
int check_me(String item, int *passon, int *skipped) {
    if (xgrps[0]) {
        split_words(&words, xgrps, wordbuf);
        lookup_words(&words);
        int skipspam;
        if (!control_meets_me(&skipspam)) return *skipped = 1;
        if (skipspam) feed_skipspam(1);
    }
    if (feed_me(mid, distrib, words.w, words.gid, opath, str_len(item), item)) return 1;
    feed_skipspam(0);
    if (db_isrerun()) return 0;
    item_rejectmid(mid);
    if (config_true(C_ME_CONTINUE) && !feed_wasspam()) {
        *passon = 1;
        return 1;
    }
    std::string reason = msg_reason();
    msg_reject("Feedrule: %s", reason.c_str());
    return 0;
}

// Control processing. 1 go on; 0 with *result the call's answer.
int run_control(String item, int *result) {
    int cancel = has_cancel(control);
    int run = (config_true(C_REBUILD_CANCEL) && cancel) || (!ignore_control && control[0]);
    if (!run || ctl_process(control, item)) return 1;
    msg_show("Unwanted control item");
    msg_reject("Control item rejected {%.100s}", control);
    if (!cancel) return 1;  // stored in its control group all the same
    if (!hist_exists(mid) && !hist_add(mid, kRejectDate, "", "")) {
        tryagain = 1;
        *result = refuse("Item save failed, possible disk problem", "Save failed");
        return 0;
    }
    *result = feed_ispost() ? 0 : 1;
    return 0;
}

void build_path() {
    str_setlen(xpath, 0);
    str_addsn(xpath, "Path: ");
    if (!isrebuild) {
        str_addsn(xpath, lib_hostnamex());
        str_addsn(xpath, opath[0] ? "!" : "!not-for-mail");
    }
    if (!config_true(C_STRIP_ALLPATHS)) str_addsn(xpath, opath);
    if (config_true(C_INPATHS)) log_paths(xpath);
    str_addsn(xpath, "\r\n");
}

// The first moderated group without approval refuses the article.
int check_moderation() {
    int nocheck = config_true(C_MODERATED_NOCHECK);
    for (int i = 0; i < words.n; i++) {
        if (i == 0) msg_group(words.w[0]);
        int g = words.gid[i];
        if (g < 0 || !group_ismod(g) || nocheck || approved[0]) continue;
        was_mod = 1;
        refuse("Not approved by moderator");
        group_addmrej(g);
        mod_group = g;
        return 0;
    }
    return 1;
}

// Header-only groups keep the upstream's numbers (HEADER_NEWNUMBERS off, as by default).
int hdr_old() { return hooks.ishdr_old ? hooks.ishdr_old() : 1; }

int in_store(int g) {
    for (int i = 0; i < nstore; i++)
        if (store[i].g == g) return 1;
    return 0;
}

// Whether group word i may take a copy; its group index in *g.
int wants_copy(int i, int *g) {
    const char *w = words.w[i];
    if (words.gid[i] < 0 && empty_isempty(w)) {
        empty_unempty(w);
        words.gid[i] = group_find(w);
    }
    *g = words.gid[i];
    if (*g < 0) {
        dmsg("item: No such group here {%.200s}\n", w);
        return 0;
    }
    if (group_isdeleted(*g)) {
        imsg("item: ignore message to deleted group %.200s\n", w);
        return 0;
    }
    int bypass = 0;
    if (config_true(C_CACHEDONLY) && !group_iscached3(*g)) {
        if (!isuucp || !config_true(C_UUCP_UNCACHED)) return 0;
        bypass = 1;
    }
    if (!bypass && !db_isrebuild_renumber() && !isheader && hdr_old() &&
        hooks.hdr_matchgroup && hooks.hdr_matchgroup(w)) {
        imsg("Skipping cross post to header cached groups from ihave feed %.200s\n", w);
        return 0;
    }
    return !in_store(*g);
}

// Numbers the article in every group that takes a copy, building the
// history list and the Xref line as it goes.
void number_groups() {
    nstore = 0;
    str_setlen(hline, 0);
    for (int i = 0; i < words.n; i++) {
        int g;
        if (!wants_copy(i, &g)) continue;
        if (group_expire_policy().split_check(g)) db_setsplit(1);
        int num = group_getnext(g);
        if (num < 0) continue;
        char entry[300];  // "%s%.200s/%d": a blank after the first, group, number
        char *e = entry;
        if (nstore) *e++ = ' ';
        const char *name = group_name(g);
        size_t nlen = strnlen(name, 200);
        memcpy(e, name, nlen);
        e += nlen;
        *e++ = '/';
        *std::to_chars(e, e + 12, num).ptr = '\0';
        if (nstore >= kMaxStore || str_len(hline) + static_cast<int>(strlen(entry)) > kHistListMax) {
            emsg("Item cross posted to too many groups %.200s \n", mid);
            continue;
        }
        store[nstore++] = Entry{g, num};
        if (hooks.hdr_addmap) hooks.hdr_addmap(g, num);
        str_addsn(hline, entry);
    }
}

void build_xref(char *position, int size) {
    str_setlen(xref, 0);
    position[0] = 0;
    if (nstore == 0) return;
    lprintf(position, size, "%.200s:%d", group_name(store[0].g), store[0].num);
    if (nstore <= 1 && !config_true(C_XREF_ALWAYS)) return;
    str_addsn(xref, "Xref: ");
    str_addsn(xref, dom_ini_get(C_MYNAME));
    for (int i = 0; i < nstore; i++)
        str_printf(xref, " %.200s:%d", group_name(store[i].g), store[i].num);
    str_addsn(xref, "\r\n");
}

// The counts number_groups raised, lowered again for an article that is in
// no group after all; its numbers stay used, as a number is never given twice.
struct CountsBack {
    bool stored = false;
    ~CountsBack() {
        if (stored) return;
        for (int i = 0; i < nstore; i++) group_addrange(store[i].g, -1);
    }
};

// Text and links; a failure leaves no copy behind.
int store_copies(String item, char *position, int size) {
    for (int i = 0; i < nstore; i++) {
        sum_cross++;
        stat_start(X_DBADD);
        int ok = i == 0 ? db_add(store[i].g, store[i].num, item)
                        : db_add_link(store[i].g, store[i].num);
        stat_end(X_DBADD);
        if (!ok) {
            db_setpart(0);
            return refuse_unsaved();
        }
    }
    db_setpart(0);
    if (hooks.part_write_complete) hooks.part_write_complete();
    ncat(position, db_cheat_get(), size);
    return 1;
}

// Marks the index records of the article's copies deleted again, as a
// refused link has the store do for the copies before it; the text goes on
// its bucket's deletion list, so that no repair after a kill indexes it.
void take_back_copies() {
    db_forget_last();
    for (int i = 0; i < nstore; i++) {
        MREC *m = db_item_read(store[i].g, store[i].num);
        if (!m) continue;
        MREC copy = *m;
        m_update_del(&copy);
        idx_write_forget(copy.fid, copy.pnt);
        db_del_in_cache(store[i].g, store[i].num);
        g_free_item(store[i].g, store[i].num);
    }
}

int add_history(String item, int stored) {
    if (ignore_hist) return 1;
    char posted[kDateLen + 1], expires[kDateLen + 1];
    take(posted, item, "Date:", kDateLen);
    take(expires, item, "Expires:", kDateLen);
    stat_start(X_WRITEHIST);
    int ok = hist_add(mid, posted, expires, stored ? str_s(hline) : "");
    stat_end(X_WRITEHIST);
    if (ok) return 1;
    if (stored) take_back_copies();
    return refuse_unsaved();
}

void write_overview(String item) {
    if (config_true(C_XOVER_ONDEMAND)) return;
    stat_start(X_WRITEXOV);
    for (int i = 0; i < nstore; i++) {
        if (!group_isxover(store[i].g)) continue;
        item_set_last_len(str_len(item));
        item_xover_write_cached(store[i].g, store[i].num, xover_make(item, store[i].num), 1);
    }
    stat_end(X_WRITEXOV);
}

void hand_out(String item, const char *position) {
    if (isheader || feed_isoff) return;
    stat_start(X_DBFEED);
    feed_link(mid, distrib, words.w, words.gid, opath, str_len(item), position, item);
    if (config_true(C_TOMAIL_ROUTE) || !get_ahead(item, "X-Gateway-From:")[0])
        if (hooks.tomail_feed) hooks.tomail_feed(subject, refs, words.gid, words.n, position, str_len(item));
    stat_end(X_DBFEED);
}

// The history group list of a stored record: its Xref entries as
// "group/number", or its own group and number when it has no Xref.
std::string record_groups(String text, int g, int num) {
    std::string xr = get_ahead(text, "Xref:");
    std::string list;
    size_t i = xr.find(' ');  // the host comes first
    while (i != std::string::npos) {
        while (i < xr.size() && xr[i] == ' ') i++;
        size_t e = xr.find(' ', i);
        std::string ent = xr.substr(i, e == std::string::npos ? std::string::npos : e - i);
        size_t c = ent.rfind(':');
        if (c != std::string::npos && c > 0) {
            if (!list.empty()) list += " ";
            list += ent.substr(0, c) + "/" + ent.substr(c + 1);
        }
        i = e;
    }
    if (list.empty()) list = std::string(group_name(g)) + "/" + std::to_string(num);
    return list;
}

int xitem_suck(String item) {
    msg_show("No reason");
    was_mod = 0;
    mod_group = -1;
    db_setsplit(0);
    set_rej_silent(0);
    msg_setlen(str_len(item));
    if (fileonly) {
        if (debug_store_item(item)) return 1;
        return refuse_unsaved();  // the debug store holds the only copy
    }
    if (*config_get(C_DEBUG_STORE)) debug_store_item(item);
    tryagain = 0;
    int rerun = db_isrerun();
    if (!check_article(item, rerun)) return 0;
    if (!take_heads(item)) return 0;
    // While an expire process switches the history files no article can be
    // taken: it is refused before anything it would do (a control message's
    // action, a new group), and offered again later.
    if (hist_adds_held()) {
        tryagain = 1;
        return refuse("History files being switched, try again later", "Try later");
    }
    if (config_true(C_REPLICATE) || isreplic || hdr_old()) {
        take(inxref, item, "Xref:", kXrefLen);
        group_xref(inxref);
    }
    if (!check_words(item, rerun)) return 0;
    if (xgrps[0] && rerun) return 1;
    int passon = 0, skipped = 0;
    if (!check_me(item, &passon, &skipped)) return 0;
    if (!skipped) {
        feed_skipspam(0);
        if (rerun) return 1;
        stat_start(X_PART);
        db_setpart(0);
        int kept = hooks.part_check && hooks.part_check(subject, mid, str_s(item), str_len(item));
        stat_end(X_PART);
        if (kept) {
            msg_ok("Item stored in parts buffer");
            return 1;
        }
    }
    int result = 0;
    if (!run_control(item, &result)) return result;
    build_path();
    if (!grps[0]) {
        emsg("item: No Newsgroups in header \n");
        return refuse("No newsgroups header");
    }
    if (xgrps[0]) {
        split_words(&words, xgrps, wordbuf);
        lookup_words(&words);
    }
    db_setsplit(0);
    if (!check_moderation()) return 0;
    number_groups();
    CountsBack counts;
    char position[400];
    build_xref(position, sizeof position);
    int groups[kMaxStore + 1];
    for (int i = 0; i < nstore; i++) groups[i] = store[i].g;
    gage_choose(groups, nstore);
    if (nstore == 0) {
        char text[300];
        if (words.n > 0) lprintf(text, sizeof text, "No newsgroups in active.dat matched {%.200s}", words.w[0]);
        else lprintf(text, sizeof text, "No newsgroups match");
        if (group_n() <= kFewGroups) emsg("item: YOU MAY NEED TO GET ACTIVE.DAT FROM YOUR FEED SITE\n");
        refuse(text);
        item_rejectmid(mid);
        return 0;
    }
    if (xgrps[0]) {
        split_words(&words, realgrps, wordbuf);
        lookup_words(&words);
    }
    if (!head_replace(item, item_fixhead(item, xref, xpath)))
        return refuse("Head replace failed", "Header bad or no body");
    // Refused for good: the store would refuse it at every later offer too.
    if (!passon && str_len(item) > conf_item_max() - kStoreSlack)
        return refuse("Article exceeded ITEM_MAX size", "Item too big");
    // A group made for this article (or just before it, by any road) goes
    // into active.dat first: stored and answered in a group that a crash
    // then forgot, the article would be lost for good.
    if (!passon && !group_save_changes()) {
        tryagain = 1;
        return refuse("Group list could not be saved, article not stored", "Save failed");
    }
    if (!passon && !store_copies(item, position, sizeof position)) return 0;
    if (!add_history(item, !passon)) return 0;
    if (!passon) write_overview(item);
    hand_out(item, position);
    if (supersedes[0] && !config_true(C_SUPER_IGNORE)) item_super(supersedes);
    msg_ok("Item stored on local system");
    counts.stored = !passon;
    return 1;
}
}  // namespace

// ---- The pipeline ------------------------------------------------------------------------

int item_suck(String item) {
    if (!hline) {
        hline = str_new();
        xref = str_new();
        xpath = str_new();
    }
    stat_start(X_STORE);
    if (sum_start == 0) item_speed_reset();
    sum_posts++;
    String work = item, copy = nullptr;
    if (config_true(C_ITEM_ADD)) {
        String add = str_new();
        if (str_read(add, file_config("item.add"))) {
            copy = str_new();
            str_copy(copy, item);
            str_add(copy, add);
            work = copy;
        }
        str_free(add);
    }
    int result = xspeed_test ? 1 : xitem_suck(work);
    str_free(copy);
    stat_end(X_STORE);
    return result;
}

namespace {
// The history lines of one bucket's stored articles that history lacks;
// records a kill tore are passed over, whole ones after them are not.
struct Recovered {
    String text;
    int added;
    bool failed;
};

void hist_recover_record(void *ctx, int, const char *rec, int len, int, int gid, int num) {
    auto *r = static_cast<Recovered *>(ctx);
    if (r->failed || len <= kRecFrame) return;
    int g = gid_to_group(gid);
    if (g < 0 || !db_get_head(g, num)) return;  // not stored, or taken back
    str_copys(r->text, rec + kRecHead, len - kRecFrame);
    char id[kMidLen + 1], posted[kDateLen + 1], expires[kDateLen + 1];
    take(id, r->text, "Message-ID:", kMidLen);
    if (!id[0] || !mid_isok(id) || hist_exists(id)) return;
    take(posted, r->text, "Date:", kDateLen);
    take(expires, r->text, "Expires:", kDateLen);
    if (!hist_add(id, posted, expires, record_groups(r->text, g, num).c_str())) {
        r->failed = true;
        return;
    }
    imsg("item: history line recovered for %.200s\n", id);
    r->added++;
}

int hist_recover_bucket(int fid) {
    Recovered r{str_new(), 0, false};
    db_each_record(fid, 0, hist_recover_record, &r);
    str_free(r.text);
    return r.added;
}
}  // namespace

int item_hist_recover() {
    if (is_readonly()) return 0;
    // Every bucket the store's repair read: each pile writes its own, and
    // the article stored last before the stop may be in any of them.
    std::vector<int> fids;
    if (db_fdbn_fid() >= 0) fids.push_back(db_fdbn_fid());
    for (int i = 0, fid; (fid = db_repaired_fid(i)) >= 0; i++)
        if (std::find(fids.begin(), fids.end(), fid) == fids.end()) fids.push_back(fid);
    int added = 0;
    for (int fid : fids) added += hist_recover_bucket(fid);
    if (added) emsg("item: %d history lines recovered from the store\n", added);
    return added;
}

int item_tryagain() { return tryagain; }
int item_iscrosspost() { return iscrosspost; }
int item_was_mod() { return was_mod; }
int item_modgrp() { return mod_group; }

void item_setchan(int ch) {
    ihave_chan = ch;
    feed_setipname(ch >= 0 ? chan_getipname(ch) : "local");
}
void item_setoffered(const char *id) { ncpy(offered, id ? id : "", kMidLen); }
void item_setuucp(int flag) { isuucp = flag; }
void item_setimport(int flag) { isimport = flag; }
void item_stopfeeds(int flag) { feed_isoff = flag; }
void set_ignoreage(int flag) { ignore_age = flag; }
void set_ignorecontrol(int flag) { ignore_control = flag; }
void set_ignorehist(int flag) { ignore_hist = flag; }
void set_item_rebuild(int flag) { isrebuild = flag; }

void item_setheader(int flag, const char *group) {
    if (!group) return;
    isheader = flag;
    ncpy(header_group, group, sizeof header_group - 1);
}
int item_getheader() { return isheader; }

void item_set_xreplic(int flag) {
    isreplic = flag;
    group_use_xref(flag);
}

void item_fileonly() {
    fileonly = !fileonly;
    if (fileonly) emsg("Now only filing incoming articles\n");
    else emsg("Now storing incoming articles properly again\n");
}

int item_isfileonly() { return fileonly; }

void item_speed_test(int flag) {
    xspeed_test = flag;
    if (flag) item_speed_reset();
}

int item_speed_reset() {
    sum_start = lib_gmtime();
    sum_posts = sum_cross = 0;
    return 1;
}

const char *item_speed() {
    long long secs = lib_gmtime() - sum_start;
    if (secs < 1) secs = 1;
    lprintf(speed_text, sizeof speed_text, "Posts %lld, Cross %lld, Time %lld,   Speed %g  %g /second \n",
            sum_posts, sum_cross, secs, static_cast<double>(sum_posts) / secs,
            static_cast<double>(sum_cross) / secs);
    return speed_text;
}

void intake_hooks_set(const IntakeHooks &h) { hooks = h; }
const IntakeHooks &intake_hooks() { return hooks; }

void pipe_reset() {
    fileonly = 0;
    ihave_chan = -1;
    isuucp = isheader = feed_isoff = isreplic = isimport = 0;
    ignore_age = ignore_control = ignore_hist = isrebuild = xspeed_test = 0;
    header_group[0] = '\0';
    tryagain = iscrosspost = was_mod = 0;
    mod_group = -1;
    last_mid[0] = '\0';
    sum_posts = sum_cross = 0;
    sum_start = 0;
    speed_text[0] = '\0';
    nstore = 0;
}
