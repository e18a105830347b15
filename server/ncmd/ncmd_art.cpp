// ncmd_art.cpp: GROUP, LISTGROUP and the article commands (ncmd_art.h).
//
// Before touching it:
// - The look-up state (art_fail, find_mid, ismid, skip_used) is process-wide
//   and set by every ncmd_findart; the reply a failed command sends is
//   art_fail as the look-up left it.
// - Bodies are sent as the store holds them: articles are stored as they
//   arrived, dot-stuffed, so nothing is stuffed again here.
// - A body longer than one chunk goes out in steps (M_BODY), one chunk per
//   main-loop pass while the client's queue is short; the first chunk goes
//   with the reply line. A chunk that cannot be read once the reply line is
//   out closes the connection: the answer can be neither taken back nor
//   completed.
// - Header-only articles come from the header cache in pieces as they
//   arrive (M_HDR_ARTICLE, M_HDR_BODY); a step that finds nothing new waits
//   for the cache to wake the channel.
// - A LISTGROUP list goes out in steps (M_LISTGROUP): a group's list may be
//   longer than a channel's output queue may hold. Each step takes up the
//   group's list again after the last number it sent, since the directory
//   may have been dropped or changed in between.
#include "server/ncmd/ncmd_art.h"

#include <strings.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/maxchan.h"
#include "lib/nntp.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/auth/auth.h"
#include "server/chan/chan.h"
#include "server/store/db.h"
#include "server/group/group.h"
#include "server/hdr/hdrcache.h"
#include "server/hist/hist.h"
#include "server/overview/item.h"
#include "server/ncmd/ncmd.h"
#include "server/ncmd/ncmd_int.h"
#include "server/ncmd/ncmd_xover.h"
#include "server/ncmd/seq.h"
#include "server/proc/proc.h"
#include "server/pset/slave.h"
#include "server/fetch/suck.h"

namespace {

constexpr int kLine = 600;            // fixed: reply buffers (599 characters)
constexpr int kMidKeep = 500;         // fixed: a longer Message-ID is cut here
constexpr int kArticleChunk = 64000;  // fixed: ARTICLE's first chunk when BODY_CHUNK is unset
constexpr int kBodyChunk = 20000;     // fixed: every other chunk when BODY_CHUNK is unset
constexpr int kMaxGroupFetches = 200; // fixed: whole-group header fetches per connection
constexpr int kListgroupStep = 2000;  // tuning: numbers per LISTGROUP step, about the 20000 queued bytes a step waits for

const char kFail423[] = "423 no such article number in this group\r\n";
const char kFail430[] = "430 no such article found\r\n";
const char kFailWrong[] = "430 Wrong article found sorry\r\n";

const char *art_fail = kFail423;
int ismid;
char find_mid[kLine];
int skip_used;
int fail_mid;
int dogap;
int nwrong;
int next_count;
int hdr_steps;
unsigned char chan_ismid[kMaxChan];

// Word n of the line, at most max characters.
char *word(const char *line, int n, char *out, int max) {
    ncpy(out, get_word_long(line, n), max);
    return out;
}

void lower(char *s) {
    for (; *s; s++)
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
}

// A number as written: one too large for an int reads as the largest (or,
// negative, the smallest), never as 0; no digits read as 0.
int to_int(const char *s) {
    int n = 0;
    auto r = std::from_chars(s, s + strlen(s), n);
    if (r.ec == std::errc::result_out_of_range) return *s == '-' ? INT_MIN : INT_MAX;
    return n;
}

int chunk_size(int unset) {
    int n = to_int(config_get(C_BODY_CHUNK));
    return n > 0 ? n : unset;
}

// The head's Message-ID for a reply line, cut to kMidKeep characters.
const char *reply_mid(String head, int g, int num) {
    static char mid[kMidKeep + 1];
    const char *m = get_ahead(head, "Message-ID:");
    if (strlen(m) > kMidKeep - 1) emsg("Way too big message ID %d:%d\n", g, num);
    ncpy(mid, m, kMidKeep);
    return mid;
}

// A look-up by message-id that found another article answers 430.
int mid_mismatch(int ch, String head, int g, int num) {
    if (!ismid) return 0;
    const char *mid = reply_mid(head, g, num);
    if (strcasecmp(mid, find_mid) == 0) return 0;
    nwrong++;
    emsg("Messageid wrong %s %d %s %s\n", group_name(g), num, mid, find_mid);
    art_fail = kFailWrong;
    chan_write_s(ch, art_fail);
    return 1;
}

int is_cancelled(int g, int num) {
    if (!db_iscancel(group_getgroupid(g), num)) return 0;
    imsg("item cancelled %s:%d\n", group_name(g), num);
    return 1;
}

int limits_refuse(int ch, int items, int bytes) {
    if (config_true(C_ML_DISABLE)) return 0;
    char reason[kLine] = "";
    if (ml_add(ch, items, bytes, reason)) return 0;
    ncmd_logoff(ch, reason);
    return 1;
}

// The reader's limits and, with AUTH_READART, the login layer let ch have
// the article; a refusal has logged the reader off. what names it in the
// pipe statistics.
bool may_send(int ch, int g, int num, int bytes, const char *what) {
    if (limits_refuse(ch, 1, bytes)) return false;
    ncmd_pipe(ch, bytes, what);
    if (!config_true(C_AUTH_READART)) return true;
    char reason[kLine] = "";
    if (chan_readart(ch, group_name(g), num, db_last_len(), reason)) return true;
    ncmd_logoff(ch, reason);
    return false;
}

// The group not kept locally is fetched from upstream (on a slave the
// master is told to keep it).
void fetch_if_uncached(int g) {
    if (group_iscached(g)) return;
    if (is_slave()) {
        group_setcached_slave(g);
        return;
    }
    if (!group_inupdate(g)) suck_queue_anyonex(group_name(g), 0, __FILE__, __LINE__);
    group_setupdate(g, 1);
}

void count_use(int ch, int g, int num, int bytes) {
    if (!skip_used) group_used(ch, g, num, bytes);
}

// ARTICLE and BODY share the reading: head and first chunk, or the header
// cache for a header-only article (g and num may change to the article a
// link line names). withhead: ARTICLE.
struct Read {
    String head = nullptr;
    String body = nullptr;
    int next = -1;
    bool via_cache = false;
};

Read read_article(int &g, int &num, bool withhead) {
    Read r;
    int chunk = chunk_size(withhead ? kArticleChunk : kBodyChunk);
    bool linked = false;
    for (;;) {
        bool header_only = hdr_matchgroup(group_name(g));
        if (header_only && group_isdownloading(g, num)) {
            imsg(withhead ? "Not fetching body of downloading message\n"
                          : "Not downloading body of downloading message \n");
            header_only = false;
        }
        if (header_only && !linked) {
            r.via_cache = true;
            return r;
        }
        stat_start(X_ART_GET);
        if (withhead) r.head = item_head(g, num);
        r.body = item_body_size(g, num, 0, chunk, &r.next);
        stat_end(X_ART_GET);
        int lg = g, ln = num;
        if (!linked && r.body && hdr_islink(r.body, &lg, &ln)) {
            linked = true;
            g = lg;
            num = ln;
            if (group_isdownloading(g, num)) {
                imsg("Not fetching body of downloading message\n");
                continue;
            }
            r.via_cache = true;
            return r;
        }
        if (!withhead) r.head = item_head(g, num);
        return r;
    }
}

// Starts the header-cache read of an article; 1 when it started.
int start_cache_read(int ch, int g, int num, bool withhead) {
    count_use(ch, g, num, 0);
    if (!ishdr_new()) return withhead ? hdr_article(ch, g, num) : hdr_body(ch, g, num);
    String body = item_body(g, num);
    int lg = g, ln = num;
    if (body && hdr_islink(body, &lg, &ln))
        return withhead ? hdr_article(ch, lg, ln) : hdr_body(ch, lg, ln);
    return 0;
}

int hdr_start(int ch, int g, int num, int mode) {
    int slot = hcache_findadd(group_getgroupid(g), num);
    chan_ismid[ch] = static_cast<unsigned char>(ismid);
    cmd_complete(ch, slot, to_int(art_fail), 0, 0, mode);
    ncmd_hdr_finish(ch, mode == M_HDR_ARTICLE);
    return 1;
}

// One answer as one write: the status line, the head (with the empty line
// after it when a body follows), the body, and the final dot when the
// answer is complete. Fewer writes, fewer system calls per article.
String answer_buf;
void send_answer(int ch, const char *status, String head, String body, bool blank, bool end) {
    if (!answer_buf) answer_buf = str_new();
    String a = answer_buf;
    str_copysn(a, status);
    if (head) str_add(a, head);
    if (blank) str_adds(a, "\r\n", 2);
    if (body) str_add(a, body);
    if (end) str_adds(a, ".\r\n", 3);
    chan_write(ch, a);
    str_clearbig(a);
}

const char *status_line(const char *fmt, int num, const char *mid) {
    static char buf[kLine];
    snprintf(buf, sizeof buf, fmt, num, mid);
    return buf;
}

// The slave asks its master for articles named by message-id.
int forward_to_master(int ch, const char *line, int kind) {
    if (!is_slave()) return 0;
    char arg[kLine];
    if (word(line, 1, arg, kMidMax)[0] != '<') return 0;
    slave_lookup(ch, arg, kind);
    return 1;
}

void send_group_selected(int ch, int g) {
    int low = group_getstart(g);
    chan_setgrp(ch, g);
    chan_setnum(ch, low);
    chan_printf(ch, "211 %d %d %d %s selected\r\n", group_getrange(g), low, group_getend(g),
          group_name(g));
}

// Walks from num towards the high mark (step 1) or the low mark (step -1)
// to the next article with a head; -1 when there is none.
int walk(int g, int num, int step) {
    int high = group_getend(g), low = group_getstart(g);
    for (int n = num;;) {
        n = step > 0 ? g_find_next(g, n) : g_find_last(g, n);
        if (n < 1 || n > high || n < low) return -1;
        if (item_head(g, n)) return n;
    }
}

int step_reply(int ch, const char *line, int step) {
    int g, num;
    if (!ncmd_getcur(ch, line, &g, &num)) return 0;
    int n = (step > 0 && num == group_getend(g)) ? -1 : walk(g, num, step);
    if (n < 0) {
        chan_write_s(ch, step > 0 ? "421 no next article in this group\r\n"
                                  : "422 no previous article in this group\r\n");
        return 0;
    }
    chan_setnum(ch, n);
    chan_printf(ch, "223 %d %s article retrieved - request text separately\r\n", n,
          reply_mid(item_head(g, n), g, n));
    return 1;
}

// The article a body-reading command names, when the reader may have it
// now; otherwise the refusal has been answered (or the reader logged off).
bool may_read(int ch, const char *line, int *g, int *num) {
    if (!ncmd_findart(ch, line, g, num)) return false;
    if (is_cancelled(*g, *num)) {
        chan_write_s(ch, art_fail);
        return false;
    }
    if (limits_refuse(ch, 0, 0)) return false;
    if (!ncmd_recheck(ch)) {
        ncmd_logoff(ch, "User limits exceeded");
        return false;
    }
    return true;
}

}  // namespace

// ---- GROUP and LISTGROUP --------------------------------------------------------------------

int ncmd_group(int ch, const char *line) {
    if (config_true(C_VMULTI_SLAVE_ONLY) && !is_slave()) {
        chan_write_s(ch, "411 Please reconnect to port 119 or 7501 etc, not 7500\r\n");
        return 0;
    }
    seq_next(ch, S_GROUP, 1);
    char name[100];
    word(line, 1, name, 99);
    lower(name);
    const char *poison = config_get(C_POISON_GROUP);
    if (*poison && group_match(poison, name)) {
        imsg("Virus from (%s) attempted to read poison group (%s) (%s)\n", chan_getipnum(ch), name,
             poison);
        nntp_set_poison(chan_getipnum(ch));
        chan_write_s(ch, "411 Do not read that group it contains viruses, access blocked for "
                         "some time as you are probably a virus robot\r\n");
        do_ncmd(ch, "quit");
        return 0;
    }
    int g = group_find(name);
    if (g < 0 && config_true(C_EMPTY_ONGROUP) && empty_isempty(name)) {
        empty_unempty(name);
        g = group_find(name);
    }
    user_addgrp(ch, g);
    imsg("cmd: News Group {%s} %d \n", name, g);
    if (g < 0) {
        chan_setgrp(ch, -1);
        chan_write_s(ch, "411 no such news group\r\n");
        imsg("group command failed %.40s, no such group locally\n", name);
        return 0;
    }
    if (group_isdeleted(g)) {
        chan_write_s(ch, "411 group did exist but has been deleted\r\n");
        imsg("group command failed %.40s, group is deleted\n", name);
        return 0;
    }
    suck_isused();
    int count = group_getrange(g);
    chan_setgrp(ch, g);
    chan_setnum(ch, group_getstart(g));
    if (!chan_getdonedeny(ch) && !authent_group(ch, g)) {
        chan_setdonedeny(ch, 1);
        auth_deny(ch);
        imsg("User denied access to group\n");
        return 0;
    }
    if (config_true(C_CACHE_ONGROUP)) fetch_if_uncached(g);
    // Counting the use marks the group cached, so the prefetch test looks
    // at the state the reader found.
    bool was_cached = group_iscached(g);
    count_use(ch, g, 1, 0);
    if (!is_slave() && chan_getnsucked(ch) < kMaxGroupFetches && count < 2 && !was_cached &&
        to_int(config_get(C_HEADER_PREFETCH)) > 0 && !group_binsucked(g)) {
        // A full fetch queue answers at once rather than leave the reader waiting.
        if (hque_suck(g, ch)) {
            chan_setnsucked(ch, chan_getnsucked(ch) + 1);
            cmd_complete(ch, g, 0, 0, 0, M_SUCK_GROUP);
            return 1;
        }
    }
    send_group_selected(ch, g);
    return 1;
}

void ncmd_group_finish(int ch) {
    NcmdBusy *b = ncmd_busy(ch);
    if (!b) return;
    // The reader may have gone while the fetch ran, and its channel number
    // gone to another connection that never asked for this group.
    if (!nntp_getbusy(ch) || ncmd_getmode(ch) != M_SUCK_GROUP) return;
    nntp_setbusy(ch, 0);
    send_group_selected(ch, b->p1);
}

int ncmd_listgroup(int ch, const char *line) {
    seq_next(ch, S_OTHER, 0);
    char name[300];
    word(line, 1, name, 299);
    lower(name);
    int g = name[0] ? group_find(name) : chan_getgrp(ch);
    if (g < 0) {
        chan_write_s(ch, name[0] ? "411 no such news group\r\n" : "412 no such newsgroup\r\n");
        return 0;
    }
    if (!chan_canreadgrp(ch, group_name(g))) {
        chan_setgrp(ch, -1);
        chan_write_s(ch, "411 no permission to read that group\r\n");
        return 0;
    }
    chan_setgrp(ch, g);
    cmd_complete(ch, g, 0, -1, 0, M_LISTGROUP);
    ncmd_listgroup_finish(ch);
    return 1;
}

// busy_p1 is the group, busy_from the first number of the next step (-1
// before the first), busy_p2 and busy_to the marks the first step found.
void ncmd_listgroup_finish(int ch) {
    NcmdBusy *b = ncmd_busy(ch);
    if (!b) return;
    int g = b->p1;
    bool first = b->from < 0;
    bool more = false;
    std::vector<int> nums = ncmd_step_numbers(g, b->from, INT_MAX, kListgroupStep, &more);
    String out = str_new();
    if (first) {
        // The marks after the list's start: reading the group's directory
        // there may correct them (a reading process counts the group from it).
        b->p2 = group_getstart(g);
        b->to = group_getend(g);
        str_addsn(out, "211 Article list follows\r\n");
    }
    size_t todo = more ? nums.size() - 1 : nums.size();
    for (size_t i = 0; i < todo; i++) {
        int n = nums[i];
        if (n < b->p2 || n > b->to) {
            imsg("Not showing item outside range %d\n", n);
            continue;
        }
        char num[24];
        snprintf(num, sizeof num, "%d\r\n", n);
        str_addsn(out, num);
    }
    if (more) {
        b->from = nums[todo];
    } else {
        str_addsn(out, ".\r\n");
        nntp_setbusy(ch, 0);
    }
    chan_write(ch, out);
    str_free(out);
}

// ---- Look-ups ------------------------------------------------------------------------------------

int ncmd_findart(int ch, const char *line, int *g, int *num) {
    find_mid[0] = '\0';
    group_unknown(0);
    *g = chan_getgrp(ch);
    ismid = 0;
    art_fail = fail_mid ? kFail430 : kFail423;
    skip_used = 0;
    char arg[kLine];
    word(line, 1, arg, kMidMax);
    if (arg[0] == '<') {
        ncpy(find_mid, arg, sizeof find_mid - 1);
        ismid = 1;
        art_fail = kFail430;
        if (!hist_find(arg, g, num)) {
            chan_write_s(ch, kFail430);
            return 0;
        }
        dmsg("ncmd: findart %d %d \n", *g, *num);
    } else if (const char *colon = strchr(arg, ':')) {
        char name[kLine];
        ncpy(name, arg, static_cast<int>(colon - arg));
        *num = to_int(colon + 1);
        skip_used = 1;
        *g = group_find(name);
        if (*g < 0) {
            chan_write_s(ch, "411 no such group found\r\n");
            return 0;
        }
    } else {
        if (*g < 0) {
            chan_write_s(ch, "412 no newsgroup has been selected\r\n");
            return 0;
        }
        *num = arg[0] ? to_int(arg) : chan_getnum(ch);
        chan_setnum(ch, *num);
        if (*num < 0) {
            chan_write_s(ch, "420 no current article has been selected\r\n");
            return 0;
        }
    }
    if (ismid && config_true(C_READ_MID_OK)) return 1;
    if (!authent_group(ch, *g)) {
        auth_deny(ch);
        return 0;
    }
    return 1;
}

int ncmd_getcur(int ch, const char *line, int *g, int *num) {
    *g = chan_getgrp(ch);
    if (*g < 0) {
        chan_write_s(ch, "412 no newsgroup has been selected\r\n");
        return 0;
    }
    char arg[kLine];
    word(line, 1, arg, kMidMax);
    *num = arg[0] ? to_int(arg) : chan_getnum(ch);
    if (*num < 0) {
        chan_write_s(ch, "420 no current article has been selected\r\n");
        return 0;
    }
    return 1;
}

int ncmd_range(int ch, const char *range, int *g, int *first, int *last) {
    if (range[0] == '<') {
        *g = -1;
        int num = 0;
        if (!hist_find(range, g, &num)) {
            chan_write_s(ch, "430 item not found\r\n");
            return 0;
        }
        *first = *last = num;
        return 1;
    }
    *g = chan_getgrp(ch);
    if (*g < 0) {
        chan_write_s(ch, "412 no newsgroup has been selected\r\n");
        return 0;
    }
    if (!range[0]) {
        *first = *last = chan_getnum(ch);
        return 1;
    }
    if (!strchr(range, '-')) {
        *first = *last = to_int(range);
        return 1;
    }
    int low = group_getstart(*g), high = group_getend(*g);
    const char *pieces[2] = {nullptr, nullptr};
    int n = 0;
    for (const char *p = range; *p && n < 2;) {
        while (*p == '-') p++;
        if (!*p) break;
        pieces[n++] = p;
        while (*p && *p != '-') p++;
    }
    *first = pieces[0] ? to_int(pieces[0]) : low;
    *last = pieces[1] ? to_int(pieces[1]) : high;
    if (*last > high) *last = high;
    if (*first < low) *first = low;
    return 1;
}

int ncmd_skip_used() { return skip_used; }

// ---- ARTICLE, BODY, HEAD, STAT -----------------------------------------------------------------------

int ncmd_article(int ch, const char *line) {
    if (ncmd_iswronghost(ch)) return 0;
    if (config_true(C_ARTICLE_430)) {
        chan_write_s(ch, "430 no such article found (FAKE GAP2)\r\n");
        return 0;
    }
    seq_next(ch, S_ARTICLE, strlen(line) > 7);
    if (dogap) {
        dogap = 0;
        chan_write_s(ch, "423 no such article found (FAKE GAP)\r\n");
        return 0;
    }
    if (forward_to_master(ch, line, 3)) return 1;
    int g, num;
    if (!may_read(ch, line, &g, &num)) return 0;
    Read r = read_article(g, num, true);
    if (r.via_cache && start_cache_read(ch, g, num, true)) return 1;
    count_use(ch, g, num, r.body ? str_len(r.body) : 0);
    if (!r.head) {
        chan_write_s(ch, art_fail);
        return 0;
    }
    if (!r.body) {
        imsg("ncmd: Body of article missing, maybe expired {%s} %d \n", group_name(g), num);
        chan_write_s(ch, art_fail);
        return 0;
    }
    if (mid_mismatch(ch, r.head, g, num)) return 0;
    int bytes = str_len(r.head) + str_len(r.body);
    if (!may_send(ch, g, num, bytes, "article")) return 0;
    stat_start(X_ART_SEND);
    send_answer(ch,
                status_line("220 %d %s article retrieved - head and body follows\r\n", num,
                            reply_mid(r.head, g, num)),
                r.head, r.body, true, r.next == -1);
    if (r.next != -1) {
        imsg("body_todo sent %d so far\n", str_len(r.body));
        cmd_complete(ch, g, num, r.next, 0, M_BODY);
    }
    stat_end(X_ART_SEND);
    return 1;
}

// A cancelled article is refused here as it is by ARTICLE and HEAD.
int ncmd_body(int ch, const char *line) {
    if (ncmd_iswronghost(ch)) return 0;
    seq_next(ch, S_BODY, strlen(line) > 4);
    if (forward_to_master(ch, line, 2)) return 1;
    int g, num;
    if (!may_read(ch, line, &g, &num)) return 0;
    Read r = read_article(g, num, false);
    if (r.via_cache && start_cache_read(ch, g, num, false)) return 1;
    count_use(ch, g, num, r.body ? str_len(r.body) : 0);
    if (!r.head || !r.body) {
        chan_write_s(ch, art_fail);
        return 0;
    }
    if (mid_mismatch(ch, r.head, g, num)) return 0;
    int bytes = str_len(r.body);
    if (!may_send(ch, g, num, bytes, "body")) return 0;
    stat_start(X_ART_SEND);
    send_answer(ch,
                status_line("222 %d %s article retrieved - body follows\r\n", num,
                            reply_mid(r.head, g, num)),
                nullptr, r.body, false, r.next == -1);
    if (r.next != -1) cmd_complete(ch, g, num, r.next, 0, M_BODY);
    stat_end(X_ART_SEND);
    return 1;
}

void ncmd_body_finish(int ch) {
    NcmdBusy *b = ncmd_busy(ch);
    if (!b) return;
    int next = -1;
    String body = item_body_size(b->p1, b->p2, b->from, chunk_size(kBodyChunk), &next);
    if (!body) {
        // Part of the article is out already: an end line would pass the cut
        // article off as complete, so the client sees the connection end.
        emsg("ncmd: Closing channel %d part way through {%s:%d} as %s could not be read\n", ch,
             group_name(b->p1), b->p2, db_last_file());
        b->from = -1;
        nntp_setbusy(ch, 0);
        chan_close(ch);
        return;
    }
    int len = str_len(body);
    count_use(ch, b->p1, b->p2, len);
    if (!config_true(C_ML_DISABLE)) {
        char reason[kLine];
        ml_add(ch, 0, len, reason);
    }
    ncmd_pipe(ch, len, "body");
    b->from = next;
    send_answer(ch, "", nullptr, body, false, next == -1);
    if (next == -1) nntp_setbusy(ch, 0);
}

int ncmd_head(int ch, const char *line) {
    if (forward_to_master(ch, line, 1)) return 1;
    seq_next(ch, S_HEAD, strlen(line) > 4);
    int g, num;
    if (!ncmd_findart(ch, line, &g, &num)) return 0;
    String head = is_cancelled(g, num) ? nullptr : item_head(g, num);
    if (!head) {
        chan_write_s(ch, art_fail);
        return 0;
    }
    if (mid_mismatch(ch, head, g, num)) return 0;
    send_answer(ch,
                status_line("221 %d %s article retrieved - head follows\r\n", num,
                            reply_mid(head, g, num)),
                head, nullptr, false, true);
    return 1;
}

int ncmd_stat(int ch, const char *line) {
    seq_next(ch, S_STAT, strlen(line) > 4);
    if (forward_to_master(ch, line, 4)) return 1;
    int cur = chan_getgrp(ch);
    if (config_true(C_STAT_BUG) && cur >= 0) {
        imsg("resetting counter due to stat_bug\n");
        chan_setnum(ch, group_getstart(cur));
    }
    int g, num;
    if (!ncmd_findart(ch, line, &g, &num)) return 0;
    String head = is_cancelled(g, num) ? nullptr : item_head(g, num);
    if (!head) {
        chan_write_s(ch, art_fail);
        return 0;
    }
    if (config_true(C_INN_BUG) && (num % 4 != 0 || (num >= 101 && num <= 199))) {
        chan_write_s(ch, kFail430);
        int low = group_getstart(g);
        chan_setnum(ch, low);
        emsg("Dummy gaps for testing %d, current now %d\n", num, low);
        return 0;
    }
    chan_printf(ch, "223 %d %s article retrieved - request text separately\r\n", num,
          reply_mid(head, g, num));
    return 1;
}

int ncmd_next(int ch, const char *line) {
    next_count++;
    seq_next(ch, S_NEXT, 0);
    if (config_true(C_NEXT_BUG) && next_count % 7 == 3) {
        chan_write_s(ch, "423 no next article in this group\r\n");
        return 0;
    }
    return step_reply(ch, line, 1);
}

int ncmd_last(int ch, const char *line) { return step_reply(ch, line, -1); }

int ncmd_xvarticle(int ch, const char *line) {
    int g, num;
    if (!ncmd_findart(ch, line, &g, &num)) return 0;
    String head = item_head(g, num);
    if (!head) {
        chan_write_s(ch, art_fail);
        return 0;
    }
    int next;
    String body = item_body_size(g, num, 0, chunk_size(kBodyChunk), &next);
    if (!body) {
        emsg("fatal: Body of article missing, very strange {%s} %d \n", group_name(g), num);
        chan_write_s(ch, art_fail);
        return 0;
    }
    count_use(ch, g, num, str_len(body));
    int len = str_len(body);
    if (len == 0 || str_s(body)[len - 1] != '\n') str_adds(body, "\r\n", 2);
    send_answer(ch,
                status_line("220 %d %s article retrieved - head and body follows\r\n", num,
                            reply_mid(head, g, num)),
                head, body, true, true);
    return 1;
}

// ---- Header-cache reads ------------------------------------------------------------------------

int hdr_article(int ch, int g, int num) { return hdr_start(ch, g, num, M_HDR_ARTICLE); }
int hdr_body(int ch, int g, int num) { return hdr_start(ch, g, num, M_HDR_BODY); }

String hdr_strip(String s) {
    const char *t = str_s(s);
    const char *end = static_cast<const char *>(memmem(t, str_len(s), "\r\n\r\n", 4));
    if (end) str_right(s, static_cast<int>(end - t) + 4);
    return s;
}

void ncmd_hdr_finish(int ch, int withhead) {
    NcmdBusy *b = ncmd_busy(ch);
    if (!b || b->from < 0) return;
    int slot = b->p1;
    int pos = b->from;
    String piece = hcache_get(slot, b->from, chunk_size(kBodyChunk), &pos);
    if (pos == -1) imsg("Got END of item %d\n", hcache_num(slot));
    else if (++hdr_steps % 200 == 0) imsg("Still waiting for end of item %d\n", hcache_num(slot));
    if (b->from == 0) {
        if (!piece) {
            if (hcache_retry(slot)) chan_printf(ch, "503 Try later, %s\r\n", hcache_error(slot));
            else chan_printf(ch, chan_ismid[ch] ? "430 %s\r\n" : "423 %s\r\n", hcache_error(slot));
            b->from = -1;
            nntp_setbusy(ch, 0);
            return;
        }
        if (str_len(piece) == 0) return;
        imsg("Read %d bytes\n", str_len(piece));
        char mid[kMidKeep + 1];
        ncpy(mid, get_ahead(piece, "Message-ID:"), kMidKeep);
        if (withhead) {
            chan_printf(ch, "220 %d %s article retrieved - head and body follows\r\n", hcache_num(slot),
                  mid);
        } else {
            chan_printf(ch, "222 %d %s article retrieved - body follows\r\n", hcache_num(slot), mid);
            hdr_strip(piece);
        }
    } else {
        if (!piece) {
            emsg("Header fetch failed part way %s\n", hcache_error(slot));
            emsg("Closing channel %d as part way thru sending item when something went wrong\n",
                 ch);
            chan_printf(ch, "503 Fatal error closing link, %s\r\n", hcache_error(slot));
            b->from = -1;
            nntp_setbusy(ch, 0);
            chan_close(ch);
            return;
        }
        // Nothing new, unless the body just completed at the bytes already sent.
        if (str_len(piece) == 0 && pos != -1) return;
    }
    int len = str_len(piece);
    if (!config_true(C_ML_DISABLE)) {
        char reason[kLine];
        ml_add(ch, 0, len, reason);
    }
    ncmd_pipe(ch, len, "xhdr");
    count_use(ch, chan_getgrp(ch), chan_getnum(ch), len);
    chan_write(ch, piece);
    b->from = pos;
    if (pos == -1) ncmd_end_answer(ch);
}

// ---- Other --------------------------------------------------------------------------------------

int ncmd_logoff(int ch, const char *reason) {
    chan_printf(ch, "502 Limit exceeded %s\r\n", reason);
    chan_close(ch);
    chan_setauthcnt(ch, 0);
    return 1;
}

void set_failmid(int flag) { fail_mid = flag; }
void ncmd_set_gap() { dogap = 1; }
int ncmd_nwrong() { return nwrong; }

void ncmd_art_reset() {
    ismid = skip_used = fail_mid = dogap = nwrong = next_count = hdr_steps = 0;
    find_mid[0] = '\0';
    for (unsigned char &m : chan_ismid) m = 0;
}
