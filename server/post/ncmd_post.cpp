// ncmd_post.cpp: the POST command, the collection of the posted lines, and
// the limits on how much one address or user may post.
//
// The delay: an address whose counted posts pass SPAM_NPOST waits (excess
// squared) seconds before its article is read. The channel is only marked
// busy in the dispatcher's delay mode with a wake time, so the main loop
// leaves it alone (it neither reads nor polls for it) until that second,
// calls delay_finish then, and reads the channel's held lines once it clears
// the mark; a poster that hangs up meanwhile is closed. A POST is counted
// when it is given (so that many at once wait longer each) and gives its
// count back when it brings no article: it ends empty, or the channel closes
// before its final dot. The silent limits (SPAM_NPOST_MAX per address,
// SPAM_USER_NPOST_MAX per user) answer "240 article posted ok" without posting.
// The counters are those of postip.dat (auth.h), shared by the
// processes of a set; the in-memory table below only feeds the
// administrator's spam_postshow and spam_postclear.
// Per channel: the end of its posting delay, and whether its article
// overflowed or lost data (a spill that failed, a line the line splitter
// cut or threw away) while it was collected; a damaged article is refused,
// never posted.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/big.h"
#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/maxchan.h"
#include "lib/memdebug.h"
#include "lib/msglog.h"
#include "lib/nntp.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/feed/feed.h"
#include "server/group/group.h"
#include "server/intake/pipe.h"
#include "server/ncmd/ncmd.h"
#include "server/post/post.h"
#include "server/post/post_int.h"
#include "server/auth/auth.h"
#include "server/proc/proc.h"
#include "server/pset/slave.h"

namespace {
constexpr int kTable = 1000;       // entries of the in-memory address table
constexpr int kShowSize = 2000;    // fixed: bytes of the spam_postshow text
constexpr int kShowStop = 1500;    // no further lines once the text is longer
constexpr int kAgeEvery = 600;     // seconds between agings of the counters
constexpr int kDefaultNpost = 300; // SPAM_NPOST when unset

struct Spost {
    char *ipnum;  // owned copy, null for an unused entry
    int n;        // posts counted
    time_t last;  // time of the last one
};
Spost table[kTable];
int next_entry;          // rotating index of the next new address

time_t delay_until[kMaxChan];
unsigned char counted[kMaxChan];     // its open POST is counted in postip.dat and the table
unsigned char overflowed[kMaxChan];  // lines dropped past the size limit
unsigned char lost[kMaxChan];        // the spill buffer could not keep a line
time_t last_age;

int valid(int ch) { return ch >= 0 && ch < kMaxChan; }

// The channel's open POST brought no article: its count goes back.
void give_back(int ch) {
    if (!counted[ch]) return;
    counted[ch] = 0;
    const char *ipnum = chan_getipnum(ch);
    pf_addone(ipnum, -1);
    int i = spam_postfind(ipnum);
    if (i >= 0 && table[i].n > 0) table[i].n--;
}

void say(int ch, const char *prefix, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void say(int ch, const char *prefix, const char *fmt, ...) {
    char text[kPostText], line[kPostText + 40];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    lprintf(line, sizeof line, "%s%s\r\n", prefix, text);
    chan_write_s(ch, line);
}

int delay_for(long long count, const char *ipnum) {
    long long excess = count - spam_postn();
    if (excess <= 0) return 0;
    long long delay = excess * excess;
    if (delay > INT_MAX) delay = INT_MAX;
    emsg("spam: Detected local spammer, %d posts from (%s) using delay of %d seconds (increase "
         "spam_npost to disable this check)\n",
         static_cast<int>(count), ipnum, static_cast<int>(delay));
    return static_cast<int>(delay);
}

// The silent limits of a local post at its final dot; 1 when it was dropped.
int over_limits(int ch) {
    const char *ipnum = chan_getipnum(ch);
    int max = post_setting_int(C_SPAM_NPOST_MAX);
    if (max > 0) {
        int count = pf_addone(ipnum, 0);
        if (count > max) {
            emsg("Silently rejecting post as spam_npost_max exceeded %d posts from %s\n", count,
                 ipnum);
            chan_write_s(ch, "240 article posted ok\r\n");
            return 1;
        }
    }
    const char *user = chan_getuser(ch);
    int umax = post_setting_int(C_SPAM_USER_NPOST_MAX);
    if (!*user || umax < 1) return 0;
    int count = pf_addone(user, 1);
    imsg("spam_user_npost_max %d %d %s\n", count, umax, user);
    if (count <= umax) return 0;
    emsg("Silently rejecting post as spam_user_npost_max exceeded %d posts from %s\n", count, user);
    chan_write_s(ch, "240 article posted ok\r\n");
    return 1;
}

// The final dot: the collected article goes to posting, or is refused.
void finish_post(int ch, const char *prefix) {
    if (!*prefix && over_limits(ch)) return;
    int len = big_len(ch);
    if (len == 0) {
        give_back(ch);
        say(ch, prefix, "441 Article is empty?");
        msg_reject("Article is empty?");
        return;
    }
    if (overflowed[ch]) {
        overflowed[ch] = 0;
        say(ch, prefix, "441 Articles may not be larger than %d bytes", conf_item_max());
        msg_reject("Articles may not be larger than %d bytes", conf_item_max());
        return;
    }
    String article = lost[ch] ? nullptr : big_get(ch);
    if (!article) {
        say(ch, prefix, "441 Temporary store failed or item too large");
        msg_reject("Temporary store failed or item too large");
        return;
    }
    post_article(ch, article, prefix);
    ncmd_pipe(ch, len, "post");
    feed_flush();
    if (config_true(C_POST_NOSUCK)) return;
    int g = chan_getgrp(ch);
    if (g >= 0) group_fetch_queue().suck_que_agroup(g);
}
}  // namespace

// ---- The POST command --------------------------------------------------------------

int ncmd_post(int ch, const char *) {
    if (!valid(ch)) return 1;
    ihavein_clear(ch);
    big_init(ch);
    chan_setpostchan(ch, -1);
    chan_setreject(ch, 0);
    overflowed[ch] = lost[ch] = 0;
    counted[ch] = 0;
    if (lib_ispause()) {
        say(ch, "", "441 Sorry Paused, try later (%s) ", get_reason());
        return 1;
    }
    if (!chan_canpost(ch)) {
        chan_write_s(ch, "440 posting not allowed\r\n");
        return 1;
    }
    chan_setstate(ch, C_POST);
    say(ch, "", "340 Ok, recommended ID %s", lib_messageid());
    if (spam_hostok(ch)) {
        imsg("User matched spam_allowhosts so spam_npost doesn't apply\n");
        return 1;
    }
    const char *ipnum = chan_getipnum(ch);
    spam_postadd(ipnum);
    int delay = spam_postdelay(ipnum);
    counted[ch] = 1;
    if (delay > 0) {
        delay_until[ch] = lib_gmtime() + delay;
        cmd_complete(ch, static_cast<int>(delay_until[ch]), 0, 0, 0, M_XDELAY);
        nntp_setwake(ch, delay_until[ch] + 1);  // delay_finish ends it once the time is past
    }
    return 1;
}

int ncmd_getpost(int ch, const char *line, int len) {
    if (!valid(ch) || len < 0) return 1;
    if (len != 3 || memcmp(line, ".\r\n", 3) != 0) {
        if (big_len(ch) >= conf_item_max()) overflowed[ch] = 1;
        else if (!big_add(ch, line, len)) lost[ch] = 1;
        // The line splitter hands on an over-long line cut, without its line
        // end: the article would be stored damaged.
        if (len == 0 || line[len - 1] != '\n') lost[ch] = 1;
        return 1;
    }
    if (chan_isreject(ch)) {  // the line splitter threw away a record too big to hold
        lost[ch] = 1;
        chan_setreject(ch, 0);
    }
    char prefix[40] = "";
    int slave_ch = chan_getpostchan(ch);
    if (slave_ch >= 0) {
        imsg("post: Got post from slave\n");
        lprintf(prefix, sizeof prefix, "xvpost %d ", slave_ch);
        chan_setpostchan(ch, -1);
    }
    imsg("Processing local post\n");
    chan_setstate(ch, C_CMD);
    finish_post(ch, prefix);
    counted[ch] = 0;  // it brought its article: the count stays
    big_free(ch);
    overflowed[ch] = lost[ch] = 0;
    return 1;
}

void ncmd_post_closing(int ch) {
    if (!valid(ch)) return;
    give_back(ch);
    delay_until[ch] = 0;
}

void delay_finish(int ch) {
    if (!valid(ch) || lib_gmtime() <= delay_until[ch]) return;
    imsg("Posting delay (see spam_npost) finished for channel %d\n", ch);
    nntp_setbusy(ch, 0);
}

// ---- Limits ----------------------------------------------------------------------

int spam_hostok(int ch) {
    const char *hosts = config_get(C_SPAM_ALLOWHOSTS);
    if (!*hosts) return 0;
    return group_match(hosts, chan_getipnum(ch)) || group_match(hosts, chan_getipname(ch));
}

int spam_postn() {
    int n = post_setting_int(C_SPAM_NPOST);
    return n > 0 ? n : kDefaultNpost;
}

int spam_postdelay(const char *ipnum) { return delay_for(pf_addone(ipnum, 1), ipnum); }

void spam_postage() {
    if (is_readonly()) return;
    time_t now = lib_gmtime();
    if (now - last_age < kAgeEvery) return;
    last_age = now;
    int n = spam_postn() / 3;
    pf_age(n < 1 ? 1 : n);
}

// ---- In-memory address table ---------------------------------------------------------

int spam_postfind(const char *ipnum) {
    for (int i = 0; i < kTable; i++)
        if (table[i].ipnum && strcmp(table[i].ipnum, ipnum) == 0) return i;
    return -1;
}

int spam_postadd(const char *ipnum) {
    int i = spam_postfind(ipnum);
    if (i < 0) {
        if (++next_entry > kTable - 1) next_entry = 0;
        i = next_entry;
        mystrfree(table[i].ipnum, SD_NCMD);
        table[i].ipnum = mystrdup(ipnum, SD_NCMD);
        table[i].n = 0;
    }
    table[i].n++;
    table[i].last = lib_gmtime();
    return table[i].n;
}

int spam_postdelay_old(const char *ipnum) {
    int i = spam_postfind(ipnum);
    return i < 0 ? 0 : delay_for(table[i].n, ipnum);
}

void spam_postclear() {
    for (Spost &e : table) e.n = 0;
}

const char *spam_postshow() {
    static char text[kShowSize];
    text[0] = 0;
    time_t now = lib_gmtime();
    for (const Spost &e : table) {
        if (!e.ipnum) continue;
        if (strlen(text) > kShowStop) break;
        char line[200];
        lprintf(line, sizeof line, "%.100s %d posts, last post %d seconds ago\r\n", e.ipnum, e.n,
                static_cast<int>(now - e.last));
        ncat(text, line, sizeof text);
    }
    return text;
}

void ncmd_post_reset() {
    for (Spost &s : table) {
        if (s.ipnum) mystrfree(s.ipnum, SD_NCMD);
        s = Spost{};
    }
    next_entry = 0;
    for (int ch = 0; ch < kMaxChan; ch++) {
        delay_until[ch] = 0;
        overflowed[ch] = lost[ch] = counted[ch] = 0;
    }
    last_age = 0;
}

void post_chan_hooks(ChanHooks &h) {
    h.read[C_POST] = ncmd_getpost;
    h.closing[CLOSE_POST] = ncmd_post_closing;
    h.steps[M_XDELAY] = {delay_finish, -1, nullptr};
}
