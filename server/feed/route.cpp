// route.cpp: the routing test and the fan-out of stored articles.
// Owns the test that decides whether one feed takes one article (run for
// feed 0 it is the server's own acceptance test), the fan-out that hands a
// stored article to every other feed by the feed's transmit method, the
// choice of the upstream posting feed for a local post, and the marks that
// describe the article being handled (local post, spam-stage skips, peer).
// The spam filter, rule programs and the deliveries belong to their modules.
//
// Before touching this file:
// - All state here is global and describes one article at a time; it runs
//   only under M_MAIN, never on a sender thread.
// - The test reads the feed through the working record of feed.cpp
//   (feed_cur_copy), which borrows the entry's texts and masks.
// - Stage order is fixed: local-only, Path, Path length, cross-posting,
//   size, groups, Distribution, rule program, header groups and spam, then
//   the accept/reject rules. The first refusal ends the test, with its
//   reason kept by msg_show.

#include <cstring>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/msglog.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/feed/feed.h"
#include "server/feed/feed_int.h"
#include "server/feed/fqueue.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/overview/item.h"
#include "server/feed/live.h"
#include "server/chan/chan.h"
#include "server/intake/pipe.h"
#include "server/feed/progfeed.h"
#include "server/rules/rules.h"
#include "server/proc/proc.h"
#include "server/feed/thout.h"
#include "server/feed/uucp.h"

namespace {

constexpr int kTextMax = 3999;       // Path and Distribution copies
constexpr int kPathSplit = 999;      // splitter size: at most 994 entries are taken
constexpr int kSiteMax = 100;        // a longer Path entry means a corrupt Path
constexpr int kReasonMax = 599;      // reason texts
constexpr int kHeadMax = 10000;      // "head" rules search this much of the head
constexpr int kHeaderMax = 599;      // header values searched by rules
constexpr int kDistItemMax = 90;     // distribution items compared
constexpr int kReportReasonMax = 100;
const char kSplitChars[] = " \t,;:!@";

int post_incoming;
int isspam;
int rulesonly;
int no_rules;
int feed_one_disable;
int post_feed = -1;
int is_skipdup, is_skipfrom, is_skipfilter;
char ipname[600];

// Outcome of a stage: go on to the next one, or end the test with a result.
enum Next { kGoOn, kAccept, kRefuse };

struct Test {
    int f;
    Feed *feed;
    const char *msgid;
    const char *distrib;
    char **groups;
    const int *groupid;
    const char *opath;
    int size;
    String xitem;
    int ngroups;
    int refuse_later;      // ME_CONTINUE: a poisoned group lets the rest run, then refuses
    const char *poisoned;  // that group
};

int count_groups(char **groups) {
    int n = 0;
    while (groups && groups[n] && groups[n][0]) n++;
    return n;
}

Next refuse(const char *reason) {
    msg_show(reason);
    return kRefuse;
}

// The result of a test that passed every stage it ran: a group poisoned
// under ME_CONTINUE still refuses, visibly, whichever stage ended the test.
int passed(const Test &t) {
    if (!t.refuse_later) return 1;
    char why[kReasonMax + 1];
    lprintf(why, sizeof why, "No newsgroups matched {%.80s}", t.poisoned);
    msg_show(why);
    set_rej_silent(0);
    return 0;
}

// Lower-cased copy of a header value cut into items at blanks, tabs and
// ",;:!@". Returns the count; items point into buf.
int split_items(const char *value, std::string &buf, char **items) {
    buf.assign(value ? value : "");
    if (static_cast<int>(buf.size()) > kTextMax) buf.resize(kTextMax);
    strlwr(buf.data());
    return token_split(buf.data(), items, kSplitChars, kPathSplit);
}

Next test_path(Test &t) {
    const Feed &f = *t.feed;
    if (f.nopath) return kGoOn;
    std::string buf;
    static char *items[kPathSplit + 1];
    int n = split_items(t.opath, buf, items);
    for (int i = 0; i < n; i++) {
        const char *e = items[i];
        if (strlen(e) > static_cast<size_t>(kSiteMax))
            return refuse("Very long site in path probably corrupt");
        if (f.site && !strcmp(e, f.site) && strcmp(f.site, "me") != 0)
            return refuse("Site already in path");
        if (f.exclude && *f.exclude && group_match(f.exclude, e)) return refuse("Site already in path");
    }
    if (f.path_max > 0 && n > f.path_max) {
        char why[kReasonMax + 1];
        lprintf(why, sizeof why, "Path too long [%d] npath %d > path_max %d", t.f, n, f.path_max);
        return refuse(why);
    }
    return kGoOn;
}

Next test_limits(Test &t) {
    const Feed &f = *t.feed;
    if (t.ngroups > f.cross) return refuse("Cross posted to too many groups");
    if (t.size > f.max) {
        if (t.msgid && strlen(t.msgid) <= 99)
            imsg("feed: [%s] Rejecting large item %d bytes  %s \n", f.site, t.size, t.msgid);
        return refuse("Item too big");
    }
    return kGoOn;
}

Next test_groups(Test &t) {
    bool nomask = config_true(C_FEED_NOMASK);
    int wanted = 0;
    for (int i = 0; i < t.ngroups; i++) {
        const char *name = t.groups[i];
        int poison = 0, hit;
        if (nomask) {
            hit = feed_wild_test(t.f, name, &poison);
        } else {
            int g = t.groupid ? t.groupid[i] : group_find(name);
            hit = feed_mask_test(t.f, g, &poison);
        }
        if (hit) {
            wanted = 1;
            continue;
        }
        if (!poison) continue;
        if (t.f == 0 && config_true(C_ME_CONTINUE)) {
            t.refuse_later = 1;
            t.poisoned = name;
            return kGoOn;
        }
        dmsg("feedtst: Reject: Due to @ match (%s) \n", name);
        wanted = 0;
        break;
    }
    if (wanted) return kGoOn;
    if (t.ngroups == 0) return refuse("No newsgroups match");
    char why[kReasonMax + 1];
    lprintf(why, sizeof why, "No newsgroups matched {%.80s}", t.groups[0]);
    return refuse(why);
}

Next test_distrib(Test &t) {
    const Feed &f = *t.feed;
    if (!f.distrib || !*f.distrib || !t.distrib || !*t.distrib) return kGoOn;
    std::string list = f.distrib;
    list += ',';
    std::string buf;
    static char *items[kPathSplit + 1];
    int n = split_items(t.distrib, buf, items);
    for (int i = 0; i < n; i++) {
        int r = feed_distmatch(list.c_str(), items[i]);
        if (r == 2) return refuse("Distribution Rule");
        if (r == 1) return kGoOn;
    }
    if (list.find('!') != std::string::npos) return kGoOn;
    return refuse("Distribution default");
}

// A refusal of the rule program or of the accept/reject rules. A local post
// to the ME feed with SPAM_POST_LOCAL_OK is stored but kept from the feeds;
// otherwise the poster is reported.
Next report_step(Test &t, const char *reason) {
    if (t.f == 0 && post_incoming) {
        if (config_true(C_SPAM_POST_LOCAL_OK)) {
            imsg("Allowing locally posted spam to be stored, but not allowing it to feed out\n");
            imsg("Reason %.100s\n", reason);
            feed_one_disable = 1;
            return passed(t) ? kAccept : kRefuse;
        }
        char cut[kReportReasonMax + 1];
        ncpy(cut, reason, kReportReasonMax);
        feed_report_spammer(t.xitem, cut);
    }
    return kRefuse;
}

Next test_program(Test &t) {
    const Feed &f = *t.feed;
    if (!f.rules_code) return kGoOn;
    if (config_true(C_RULES_LOCAL_ONLY) && !post_incoming) return kGoOn;
    char reason[kReasonMax + 1] = "";
    stat_start(X_RULES);
    int ok = vfilter_run(f.rules_code, str_s(t.xitem), str_len(t.xitem), reason);
    stat_end(X_RULES);
    if (!ok) {
        if (config_true(C_RULES_DEBUG)) set_rej_silent(0);
        imsg("rules: reject %s\n", reason);
        msg_show(reason);
        spam_store(t.xitem);
        if (t.f == 0 && post_incoming) return report_step(t, reason);
        return kRefuse;
    }
    if (config_true(C_LOG_ACCEPT)) imsg("rules: accept %s\n", reason);
    is_skipfilter |= skip_filter();
    is_skipfrom |= skip_from();
    is_skipdup |= skip_dup();
    return kGoOn;
}

bool all_groups_match(const Test &t, const char *patterns) {
    for (int i = 0; i < t.ngroups; i++)
        if (!group_match(patterns, t.groups[i])) return false;
    return true;
}

Next test_spam(Test &t) {
    isspam = 1;
    const char *hdr = config_get(C_HEADER_GROUPS);
    if (t.feed->live && t.f != 0 && *hdr) {
        for (int i = 0; i < t.ngroups; i++) {
            if (!group_match(hdr, t.groups[i])) continue;
            imsg("Can't feed item if it is cross posted to header groups\n");
            return refuse("Can't feed item if it is cross posted to header groups");
        }
    }
    if (t.f != 0 || !config_true(C_SPAM_STOP)) return kGoOn;
    char allowgroups[kReasonMax + 1];
    ncpy(allowgroups, config_get(C_SPAM_ALLOWGROUPS), kReasonMax);
    if (*allowgroups && all_groups_match(t, allowgroups)) return kGoOn;
    char reason[kReasonMax + 1] = "";
    if (!spam_test(t.xitem, t.ngroups, reason, t.msgid) || config_true(C_SPAM_TEST)) return kGoOn;
    if (post_incoming && config_true(C_SPAM_POST_LOCAL_OK)) {
        imsg("Allowing locally posted spam to be stored, but not allowing it to feed out\n");
        imsg("Reason %.100s\n", reason);
        feed_one_disable = 1;
        return kGoOn;
    }
    msg_show(reason);
    if (post_incoming) feed_report_spammer(t.xitem, reason);
    return kRefuse;
}

// The text a rule searches, by its header word; false when the article has
// no head/body separator for the words that need one.
bool rule_text(const Test &t, const char *head, std::string &own, const char **text) {
    const char *art = str_s(t.xitem);
    bool whole = !strcmp(head, "article");
    bool body = !strcmp(head, "body");
    bool header = !strcmp(head, "head") || !strcmp(head, "header");
    if (whole) {
        *text = art;
        return true;
    }
    if (body || header) {
        const char *sep = strstr(art, "\r\n\r\n");
        if (!sep) return false;
        if (body) {
            *text = sep;
            return true;
        }
        size_t n = static_cast<size_t>(sep - art);
        own.assign(art, n > static_cast<size_t>(kHeadMax) ? kHeadMax : n);
        *text = own.c_str();
        return true;
    }
    std::string name = head;
    name += ':';
    own = get_ahead(t.xitem, name.c_str());
    if (static_cast<int>(own.size()) > kHeaderMax) own.resize(kHeaderMax);
    strlwr(own.data());
    *text = own.c_str();
    return true;
}

// ">" and "<" rules test the article size first; a hit sets the verdict.
void size_rule(const Test &t, const Feed &f, int i, int *verdict_reject) {
    const char *head = f.rejhead[i];
    if (strcmp(head, ">") != 0 && strcmp(head, "<") != 0) return;
    int limit = feed_atoi(f.reject[i]);
    bool bigger = head[0] == '>';
    if (bigger ? t.size > limit : t.size < limit) {
        *verdict_reject = f.isreject[i];
        if (f.isreject[i]) {
            char why[kReasonMax + 1];
            lprintf(why, sizeof why, bigger ? "Reject rule (%s) < %d" : "Reject rule (%s) > %d",
                    f.reject[i], t.size);
            imsg("me: %s \n", why);
        }
    }
}

Next test_rules(Test &t) {
    const Feed &f = *t.feed;
    int default_mode = 0, has_accept = 0, verdict_reject = 0;
    for (int i = 0; i < f.nreject; i++) {
        const char *head = f.rejhead[i];
        dmsg("feed: Testing Rule [%d] (%s) (%s) state=%d\n", i, head, f.reject[i], default_mode);
        if (!f.isreject[i]) has_accept = 1;
        if (!strcmp(head, "default")) {
            default_mode = 1;
            verdict_reject = f.isreject[i];
            continue;
        }
        std::string own;
        const char *text = nullptr;
        if (!rule_text(t, head, own, &text)) return passed(t) ? kAccept : kRefuse;
        size_rule(t, f, i, &verdict_reject);
        bool match = f.reject[i][0] && mystrstrnc(text, f.reject[i]) != nullptr;
        if (f.isnot[i]) match = !match;
        if (!match) {
            dmsg("feed: Rule didn't match (%s)\n", f.reject[i]);
            continue;
        }
        verdict_reject = f.isreject[i];
        if (default_mode) dmsg("feed: rule matched (%s)\n", f.reject[i]);
        if (f.isreject[i]) {
            char why[kReasonMax + 1];
            lprintf(why, sizeof why, "Reject rule (%s)", f.reject[i]);
            msg_show(why);
            if (!default_mode) return report_step(t, why);
        } else if (!default_mode) {
            return passed(t) ? kAccept : kRefuse;
        }
    }
    if (default_mode) {
        if (!verdict_reject) return passed(t) ? kAccept : kRefuse;
        msg_show("Last matched rule was a reject");
        return report_step(t, "reject rule matched");
    }
    if (!has_accept) return passed(t) ? kAccept : kRefuse;
    msg_show("No accept rule matched");
    return report_step(t, "No accept rule matched");
}

int run_test(Test &t) {
    is_skipdup = is_skipfrom = is_skipfilter = 0;
    if (config_true(C_SKIP_DUP)) is_skipdup = 1;
    isspam = 0;
    const Feed &f = *t.feed;
    if (f.onlyposts && !post_incoming) {
        msg_show("onlyposts is set, and it's not a local post");
        return 0;
    }
    if (f.smtp) {
        msg_show("Me feed might be missing");
        return 0;
    }
    if (test_path(t) == kRefuse) return 0;
    if (f.groups) {
        if (test_limits(t) == kRefuse) return 0;
        if (test_groups(t) == kRefuse) return 0;
    }
    if (test_distrib(t) == kRefuse) return 0;
    if (!t.xitem) return passed(t);
    if (!config_true(C_SPAM_DEBUG)) set_rej_silent(1);
    if (config_true(C_SPAM_LOCALONLY) && !post_incoming) return passed(t);
    if (no_rules) return passed(t);
    Next n = test_program(t);
    if (n != kGoOn) return n == kAccept;
    if (!rulesonly) {
        n = test_spam(t);
        if (n != kGoOn) return n == kAccept;
    }
    set_rej_silent(0);
    if (f.nreject == 0) return passed(t);
    return test_rules(t) == kAccept;
}

int feed_test_real(int f, const char *msgid, const char *distrib, char **groups,
                   const int *groupid, const char *opath, int size, String xitem) {
    Feed *feed = feed_cur_copy(f);
    if (!feed) {
        msg_show("Me feed might be missing");
        return 0;
    }
    Test t{f, feed, msgid ? msgid : "", distrib, groups, groupid, opath, size, xitem,
           count_groups(groups), 0, ""};
    return run_test(t);
}

// Hands an article that feed f takes to the feed's transmit method.
void deliver(int f, const Feed &feed, const char *msgid, const char *groupnum, String xitem) {
    if (feed.uucp) {
        feed_uucp_write(f, xitem, msgid, groupnum);
    } else if (feed.live) {
        live_feed(f, msgid, groupnum, xitem);
    } else if (feed.isprog) {
        program_feed(f, msgid, groupnum, xitem);
    } else if (feed.issendthread) {
        if (!tout_feed(f, msgid, groupnum, xitem)) feed_send(f, msgid, groupnum, 0);
    } else {
        feed_send(f, msgid, groupnum, 0);
    }
}

}  // namespace

int feed_test(int f, const char *msgid, const char *distrib, char **groups, const int *groupid,
              const char *opath, int size, String xitem) {
    stat_start(X_FEEDTST);
    int r = feed_test_real(f, msgid, distrib, groups, groupid, opath, size, xitem);
    stat_end(X_FEEDTST);
    return r;
}

int feed_me(const char *msgid, const char *distrib, char **groups, const int *groupid,
            const char *opath, int size, String xitem) {
    return feed_test(0, msgid, distrib, groups, groupid, opath, size, xitem);
}

int feed_link(const char *msgid, const char *distrib, char **groups, const int *groupid,
              const char *opath, int size, const char *groupnum, String xitem) {
    if (!xitem) return 1;
    if (!msgid) msgid = "";
    if (!groupnum) groupnum = "";
    if (strstr(msgid, kPlaceholderMid)) {
        imsg("Not feeding fake message out to other sites\n");
        return 1;
    }
    if (feed_one_disable) {
        imsg("Bouncing local spam post from feeds\n");
        feed_one_disable = 0;
        return 1;
    }
    // Group indexes are looked up once for all feeds, not once per feed.
    std::vector<int> ids;
    if (!groupid) {
        for (int i = 0; groups && groups[i] && groups[i][0]; i++) ids.push_back(group_find(groups[i]));
        groupid = ids.data();
    }
    int n = feed_nfeeds();
    for (int f = 1; f < n; f++) {
        const Feed *feed = feed_get(f);
        if (feed->posting && !post_incoming && !config_true(C_POST_ROUTE)) {
            dmsg("feedtst: Don't route to a posting feed\n");
            continue;
        }
        if (!feed_test(f, msgid, distrib, groups, groupid, opath, size, xitem)) {
            dmsg("feedtst: To (%s) rule rejected %s %s \n", feed->site, groupnum, msgid);
            continue;
        }
        deliver(f, *feed, msgid, groupnum, xitem);
    }
    tout_free_pot();
    // The other feeds' spam and rule stages mark their refusals silent; the
    // article itself was taken, so no such mark may outlive the fan-out.
    set_rej_silent(0);
    return 1;
}

void feed_setpost(int t) {
    post_incoming = t;
    inmsg_setpost(t);
}

int feed_ispost() { return post_incoming; }
void feed_skipspam(int x) { rulesonly = x; }
int feed_wasspam() { return isspam; }
void feed_setnorules(int x) { no_rules = x; }
void feed_setipname(const char *address) { ncpy(ipname, address ? address : "", sizeof ipname - 1); }
const char *feed_getipname() { return ipname; }

int feed_posttest(char **groups, int n) {
    post_feed = -1;
    int nf = feed_nfeeds();
    for (int f = 0; f < nf; f++) {
        const Feed *feed = feed_get(f);
        if (!feed->posting || !feed->groups) continue;
        for (int i = 0; i < n && groups && groups[i] && groups[i][0]; i++) {
            if (!group_match(feed->groups, groups[i])) continue;
            post_feed = f;
            return 1;
        }
    }
    return 0;
}

int feed_thisposting() {
    const Feed *feed = feed_get(post_feed);
    return feed && feed->posting;
}

int feed_postfeed() { return post_feed; }

int feed_distmatch(const char *list, const char *dist) {
    char item[kDistItemMax + 2];
    ncpy(item, dist, kDistItemMax);
    strcat(item, ",");
    std::string neg = "!";
    neg += item;
    if (strstr(list, neg.c_str())) return 2;
    return strstr(list, item) ? 1 : 0;
}

int feed_isskipdup() { return is_skipdup; }
int feed_isskipfrom() { return is_skipfrom; }
int feed_isskipfilter() { return is_skipfilter; }

void route_reset() {
    post_incoming = isspam = rulesonly = no_rules = feed_one_disable = 0;
    post_feed = -1;
    is_skipdup = is_skipfrom = is_skipfilter = 0;
    ipname[0] = '\0';
}
