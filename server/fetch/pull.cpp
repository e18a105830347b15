// pull.cpp: pull link sites and links, the link state machine, article
// storing and the periodic driver (pull.h).
// Before touching this file:
// - Link records are never freed: a closed link is reopened before a new
//   record is made, so a site has at most con records.
// - A link's channel maps back to it through chan_links; the channel
//   callback is the only way in for its lines. Closing a channel reports
//   the close again through the callback: a module flag stops the re-entry.
// - The upto counter is stored when a group ends, every 200 articles, when
//   a link closes inside a group and by the corrections of the group
//   selection; the next pass starts at the counter plus one.
// - Every text formatted for a link's log line stays well below 800
//   characters; a longer one is a programming fault and stops the server.
#include "server/fetch/pull.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/big.h"
#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/memdebug.h"
#include "lib/msglog.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/auth/auth.h"
#include "server/chan/chan.h"
#include "server/expire/expire.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/intake/pipe.h"
#include "server/fetch/sched.h"
#include "server/proc/proc.h"

namespace {
constexpr int kChans = 3000;      // channel numbers a link can have
constexpr int kFetchLine = 600;   // reply lines and setting values (599 characters)
constexpr int kLogBuf = 900;      // fixed: a link log text is formatted here
constexpr int kLogFault = 800;    // a longer text is a programming fault
constexpr int kWriteMax = 400;    // fixed: a command is cut here
constexpr int kSkipMax = 50000;   // unwanted groups passed over for one link
constexpr int kTimeout = 120;     // seconds of silence before a link is given up
// This wait and the next are added to xtime as a moment in the future, and check_link still allows
// kTimeout on top. A silent open is therefore given up after more than 300 + 120 = 420 seconds, a
// silent GROUP after more than 150.
constexpr int kOpenWait = 300;    // the first line may take this long after the open
constexpr int kGroupWait = 30;    // ... and the GROUP reply this long
constexpr int kRest = 60;         // a site rests this long after a refused login
constexpr int kCheckpoint = 200;  // articles between stored counters
constexpr int kDay = 86400;
const char *const kTraceGroup = "alt.binaries.sounds.country.mp3";

Suck sucks[kPullSites];
Link *links;
// Indexed by channel number, null where no link owns the channel. Together with Link::chan it
// forms a pair that pull_open_link sets and pull_link_close clears; both sides must change
// together.
Link *chan_links[kChans];
int serial;
int trace_g = -1;
bool closing;  // a close callback is being handled
long long last_report, reset_time;

// Indexed by the state value, so the entries must follow the order of the enum. The repeated names
// at the end are the MODE READER exchange and the second login after it.
const char *const state_names[P_NSTATES] = {
    "Closed",  "Opening",    "User", "Pass", "Pass2", "Ready", "Group", "Stat", "Art_want",
    "Article", "Art_status", "Next", "Body", "Mode",  "Mode",  "User",  "Pass", "Pass"};


int code_of(const char *line) { return atoi(line); }

int word_int(const char *line, int n) { return atoi(get_word(line, n)); }

// The common end of the four log functions. It puts link id, site, group and article number before
// the text, and an error also stays in the site's lasterr, cut to 80 characters, until something
// overwrites or clears it.
void vlog(int level, Link *l, const char *fmt, va_list ap) {
    if (level == D_DEBUG && !is_debug()) return;
    char text[kLogBuf];
    // vsnprintf returns the length the whole text would have had, not what fitted, so an overlong
    // text is noticed even when it was cut at kLogBuf.
    int n = vsnprintf(text, sizeof text, fmt, ap);
    if (n > kLogFault) {
        emsg("pmsg string violation %d bytes", n);
        emsg("-> %.80s\n", text);
        vopal_exit("pmsg string violation", __FILE__, __LINE__);
    }
    char line[600];
    snprintf(line, sizeof line, "pull: [%d] %.80s %.80s:%d %.180s", l->id, l->suck->site, l->gname,
             l->uptoi, text);
    switch (level) {
        case D_ERROR:
            emsg("%.200s", line);
            break;
        case D_WARN:
            wmsg("%.200s", line);
            break;
        case D_INFO:
            imsg("%.200s", line);
            break;
        default:
            dmsg("%.200s", line);
            break;
    }
    if (level == D_ERROR) ncpy(l->suck->lasterr, line, 80);
}

// A link that has not selected a group yet has grp -1; without the test its number would be stored
// under a group that does not exist.
void store(Link *l, int value) {
    if (l->grp >= 0) pull_upto_set(l, l->grp, value);
}

void drop_download(Link *l) {
    if (l->grp >= 0) group_setupdate(l->grp, 0);
}

// The group is done for this pass: counter, download flag, next group.
void finish_group(Link *l, int value) {
    // Nothing is sent here. A caller that then returns true makes step run P_READY on the same
    // line, which asks for the next group.
    store(l, value);
    drop_download(l);
    l->state = P_READY;
}

// The line reads site, groups, user, password. It is split in a copy because the splitter writes
// into its input. Words that are absent become empty strings, and an empty user makes the state
// machine skip both logins.
void parse_site(Suck &s, const char *line) {
    char copy[kFetchLine];
    ncpy(copy, line, sizeof copy - 1);
    char *w[10];
    int n = token_split(copy, w, " \t\r\n", 10);
    ncpy(s.site, n > 0 ? w[0] : "", 90);
    ncpy(s.groups, n > 1 ? w[1] : "", 599);
    ncpy(s.user, n > 2 ? w[2] : "", 599);
    ncpy(s.pass, n > 3 ? w[3] : "", 599);
}

// Numbers are read by their leading digits; no digits give 0.
void apply_option(Suck &s, const char *w) {
    // Words are matched by prefix and the rest is the number: "con=4" stores 4 in s.con. The
    // comparison is case-sensitive and relies on apply_options having lowered the text first.
    struct Opt {
        const char *word;
        int *value;
    };
    const Opt opts[] = {{"con=", &s.con},           {"percent=", &s.percent},
                        {"maxitems=", &s.maxitems}, {"maxage=", &s.maxage},
                        {"speed=", &s.speed},       {"mb=", &s.mb}};
    for (const Opt &o : opts) {
        if (strncmp(w, o.word, strlen(o.word)) == 0) {
            *o.value = atoi(w + strlen(o.word));
            return;
        }
    }
    if (strncmp(w, "disable=", 8) == 0)
        ncpy(s.disable, w + 8, 30);
    else if (strncmp(w, "nonext", 6) == 0)
        s.nonext = 1;
    else
        emsg("Invalid pull setting (%.200s)\n", w);
}

void apply_options(Suck &s, const char *value) {
    char copy[kFetchLine];
    ncpy(copy, value, 599);
    strlwr(copy);
    char *w[20];  // 15 words: the splitter keeps 5 entries spare
    int n = token_split(copy, w, " \t\r\n", 20);
    for (int i = 0; i < n; i++) apply_option(s, w[i]);
}

// Looks up a setting whose name ends in a number, such as NNTP_SUCK2 for n = 2. A name that is not
// known gives an empty string, which the callers take as not configured.
const char *numbered(const char *base, int n) {
    char word[64];
    snprintf(word, sizeof word, "%s%d", base, n);
    int key = conf_lookup(word);
    return key < 0 ? "" : config_get(key);
}

// ---- Steps of the state machine (true: handle the same line again) ----------

bool login_user(Link *l, int next) {
    pull_write(l, "AUTHINFO USER %.200s\r\n", l->suck->user);
    l->state = next;
    return false;
}

// Only 381 (password wanted) goes on. Any other answer closes the link and rests the whole site,
// so that a refused login is not repeated at once.
bool login_pass(Link *l, const char *line, int code, int next) {
    if (code == 381) {
        pull_write(l, "AUTHINFO PASS %.200s\r\n", l->suck->pass);
        l->state = next;
        return false;
    }
    emsg("pull: Fatal bad response to authinfo user (%.200s)\n", line);
    pull_link_close_later(l);
    return false;
}

// Returning true hands the 281 line on to the next state. P_MODE and P_READY act without waiting
// for input, so the link would stand still if this returned false.
bool login_done(Link *l, const char *line, int code, int next) {
    if (code == 281) {
        l->state = next;
        return true;
    }
    pemsg(l, "Fatal bad response to authinfo pass (%.200s)\n", line);
    pull_link_close_later(l);
    return false;
}

// A line without a code and shorter than three characters is noise: the callers log it, keep their
// state and wait for the real answer.
bool blank(const char *line, int code) { return code == 0 && strlen(line) < 3; }

// Turns the GROUP answer "211 count first last name" into the range to pull. Up to the first STAT,
// uptoi means the last article already dealt with; after that it is the number being asked for.
// The limits below lower l->max in this link only, and the next GROUP answer sets it afresh.
bool group_select(Link *l, const char *line, int code) {
    if (blank(line, code)) {
        pemsg(l, "Got blank line from weird news server\n");
        return false;
    }
    // A refused group is passed over: its counter and download flag stay as they are, and the true
    // return starts the next group on this same line.
    if (code != 211) {
        pemsg(l, "GROUP response %.200s\n", line);
        l->state = P_READY;
        return true;
    }
    l->nitems = word_int(line, 1);
    l->min = word_int(line, 2);
    l->max = word_int(line, 3);
    l->uptoi = pull_upto_get(l, l->grp);
    if (l->grp >= 0 && l->grp == trace_g)
        sucklog("pull: nitems = %d min=%d max=%d uptoi=%d\n", l->nitems, l->min, l->max, l->uptoi);
    // The server's numbers went back, for instance after it was rebuilt. With a last article of
    // 500 and a counter of 900, 501 is stored here; a counter of exactly 501 is left to the later
    // check against max.
    if (l->max + 1 < l->uptoi) {
        pmsg(l, "Resetting upto to end of group as it was past it %d > %d\n", l->uptoi, l->max);
        l->uptoi = l->max + 1;
        store(l, l->uptoi);
    }
    l->batchsize = 0;
    pdmsg(l, "pull: nitems = %d min=%d max=%d uptoi=%d\n", l->nitems, l->min, l->max, l->uptoi);
    // Articles below min have expired there. Setting min - 1 makes the increment before the STAT
    // land on min: with min 1000 and counter 0, uptoi becomes 999 and STAT 1000 is sent.
    if (l->uptoi < l->min) l->uptoi = l->min - 1;
    int p = l->suck->percent ? l->suck->percent : 100;
    // A percent of 0 means not set and counts as 100, which ignores nothing. With 1000 items and
    // percent=75, 250 are ignored; the fraction is dropped.
    int ignore = static_cast<int>(l->nitems * ((100 - p) / 100.0));
    int batchn = atoi(config_get(C_SUCK_BATCHN));
    // The batch count replaces the percentage when it is smaller than the ignored number, or when
    // nothing is ignored. With counter 1000, last article 5000 and a batch of 200, max becomes
    // 1200 and the rest is left for later passes.
    if (batchn != 0 && (batchn < ignore || ignore == 0)) {
        if (l->uptoi + batchn < l->max) l->max = l->uptoi + batchn;
        ignore = 0;
    }
    if (ignore != 0) {
        if (batchn == 0)
            pmsg(l, "Limiting to %d%% of items, ignoring %d items, sucking to %d of %d\n", p,
                 ignore, l->max - ignore, l->nitems);
        // The cut comes off the newest end, so the articles left out are those with the highest
        // numbers. A cut that would fall below the first article is held at min.
        l->max -= ignore;
        if (l->max < l->min) {
            pemsg(l, "Limiting percent went below min %d-%d %d\n", l->min, l->max, p);
            l->max = l->min;
        }
    }
    // Also finishes the reset above: the 501 stored for a group ending at 500 becomes 500 here, so
    // the comparison before the STAT finds nothing to ask for.
    if (l->uptoi > l->max) {
        pmsg(l, "Correcting uptoi from %d to %d\n", l->uptoi, l->max);
        l->uptoi = l->max;
        store(l, l->uptoi);
    }
    // Limits how far behind max a pass may start: 2000 articles unless the setting or the site's
    // maxitems says otherwise. With max 10000 and counter 3000, uptoi becomes 8000 and the pass
    // runs from 8001, exactly 2000 numbers. It is measured from max as lowered above.
    int maxold = atoi(config_get(C_SUCK_MAXOLD));
    if (maxold == 0) maxold = 2000;
    if (l->suck->maxitems > 0) maxold = l->suck->maxitems;
    if (l->uptoi < l->max - maxold) {
        pmsg(l, "Correcting uptoi to limit maxold from %d to %d\n", l->uptoi, l->max - maxold);
        l->uptoi = l->max - maxold;
        store(l, l->uptoi);
    }
    if (l->uptoi < l->max) {
        l->uptoi++;
        pwmsg(l, "Pulling from %d to %d (up to %d new)\n", l->uptoi, l->max, l->max - l->uptoi + 1);
        pull_write(l, "STAT %d\r\n", l->uptoi);
        l->state = P_STAT;
        return false;
    }
    pmsg(l, "Nothing new\n");
    finish_group(l, l->uptoi);
    return true;
}

// Finds the first article that exists by asking for one number after another, one STAT per answer.
// If 1000 to 1040 are refused and 1041 answers 223, that line goes on to article_choice unchanged,
// as it already carries number and message id.
bool gap_search(Link *l, const char *line, int code) {
    if (blank(line, code)) {
        pemsg(l, "Got blank line from weird news server2 \n");
        return false;
    }
    if (code >= 400) {
        if (l->uptoi < l->max) {
            l->uptoi++;
            pull_write(l, "STAT %d\r\n", l->uptoi);
            return false;
        }
        pmsg(l, "Got to end of group while searching for end of gap\r\n");
        finish_group(l, l->max);
        return true;
    }
    if (code != 223) emsg("pull: bad code (%.200s)\n", line);
    // 211 answers GROUP, not STAT, so answers and commands no longer match up. The link is closed
    // because later answers would be taken for the wrong article.
    if (code == 211) {
        pemsg(l, "Lost sync, will close connection\n");
        pull_link_close(l);
        return false;
    }
    l->state = P_ARTICLE_WANT;
    return true;
}

// The group stopped at a limit; with SUCK_REQUEUE it goes back on the queue.
bool limit_reached(Link *l, int value) {
    finish_group(l, value);
    // Without requeueing, true starts the next group at once. With it, false ends the handling of
    // this line and the link stays in P_READY, where pull_start finds it through first_of.
    if (!config_true(C_SUCK_REQUEUE)) return true;
    pull_add(l->suck->id, l->grp, 0);
    return false;
}

// Handles the answer to STAT as well as to NEXT, "223 number message-id", and decides whether that
// article is fetched, passed over or ends the group.
bool article_choice(Link *l, const char *line, int code) {
    int n = word_int(line, 1);
    if (n == 0 && strlen(line) < 3) {
        pemsg(l, "Got blank line from weird news server\n");
        return false;
    }
    ncpy(l->mid, get_word(line, 2), 200);
    // An answer without a number reads as 0 and lands here. 421, no next article, is the ordinary
    // end of a group and is not logged as an error. The counter goes to max, so the next pass
    // starts after it.
    if (n < l->uptoi) {
        if (code != 421)
            pemsg(l, "Bad line when asked for stat %d/%d %.200s\n", l->uptoi, l->max, line);
        finish_group(l, l->max);
        return true;
    }
    // NEXT jumps over missing numbers, so the answer may be ahead of the expected one. The
    // server's number is taken over before the limits are checked; a jump past max ends the group
    // with max stored.
    if (n != l->uptoi) {
        pmsg(l, "Correcting uptoi was %d now %d\n", l->uptoi, n);
        l->uptoi = n;
    }
    if (l->uptoi > l->max) {
        pmsg(l, "Thats all we want from that group (Percentage or suck_batchn)\r\n");
        return limit_reached(l, l->max);
    }
    // batchsize counts the bytes of this group's articles, and 0 sets no limit. It is checked
    // between articles, so the last one is taken whole and the total may pass the limit.
    long batch = atol(config_get(C_SUCK_BATCHSIZE));
    if (batch != 0 && l->batchsize >= batch) {
        pmsg(l, "Thats all we want from that group (suck_batchsize)\r\n");
        return limit_reached(l, l->uptoi);
    }
    // Stores at 5, 205, 405 and so on. A gap that jumps over such a number skips that checkpoint,
    // so the distance between two stored counters can be more than kCheckpoint.
    if (l->uptoi % kCheckpoint == 5 && l->grp >= 0 && l->uptoi > 0) store(l, l->uptoi);
    // An article already in the history is not transferred. Either state sends its command on this
    // same line because of the true return below.
    if (hist_gotit2(l->mid, l->chan)) {
        l->suck->ndup++;
        pdmsg(l, "Already got %.200s\n", l->mid);
        l->state = P_NEXT;
    } else {
        l->state = P_ARTICLE;
    }
    return true;
}

bool article_status(Link *l, const char *line, int code) {
    if (code >= 200 && code <= 299) {
        // Buffer and body mode are set up before the state changes, as the following data goes
        // straight to pull_data_body, which appends to the buffer of this channel.
        big_init(l->chan);
        chan_setinbody(l->chan, 1);
        l->state = P_BODY;
        return false;
    }
    pmsg(l, "Missing article %.80s %.80s %.80s\n", l->suck->site, l->gname, line);
    // 501 is taken to mean that the plain ARTICLE or NEXT is not understood. From here on the
    // site's links send ARTICLE and STAT with explicit numbers, until pull_init_one clears the
    // setting.
    if (code == 501) {
        pmsg(l, "We'll avoid the next command as it seems to be broken on this system\n");
        l->suck->nonext = 1;
    }
    l->state = P_NEXT;
    return true;
}

// Returns true when the state changed without needing new input, so that pull_data runs the new
// state on the same line, and false when a command was sent or more input must come. States that
// send a command ignore the content of the line.
bool step(Link *l, const char *line, int code) {
    Suck *s = l->suck;
    switch (l->state) {
        case P_OPENING:
            if (code < 200 || code > 299) pemsg(l, "Open responded (%.200s)\n", line);
            l->state = *s->user ? P_USER : P_MODE;
            return true;
        case P_USER:
            return login_user(l, P_PASS);
        case P_PASS:
            return login_pass(l, line, code, P_PASS2);
        case P_PASS2:
            return login_done(l, line, code, P_MODE);
        case P_MODE:
            pull_write(l, "MODE READER\r\n");
            l->state = P_MODE2;
            return false;
        // Whatever MODE READER answers is accepted. The login is then done a second time when a
        // user is set, since a server may hand over to another process that knows nothing of the
        // first one.
        case P_MODE2:
            l->state = *s->user ? P_MUSER : P_READY;
            return true;
        case P_MUSER:
            return login_user(l, P_MPASS);
        case P_MPASS:
            return login_pass(l, line, code, P_MPASS2);
        case P_MPASS2:
            return login_done(l, line, code, P_READY);
        case P_READY:
            pull_start_link(l);
            return false;
        case P_GROUP:
            return group_select(l, line, code);
        case P_STAT:
            return gap_search(l, line, code);
        case P_ARTICLE_WANT:
            return article_choice(l, line, code);
        case P_ARTICLE:
            // The plain ARTICLE relies on the current article that the server keeps after STAT or
            // NEXT; with nonext the number is given instead.
            if (s->nonext)
                pull_write(l, "ARTICLE %d\r\n", l->uptoi);
            else
                pull_write(l, "ARTICLE\r\n");
            l->state = P_ARTICLE_STATUS;
            return false;
        case P_ARTICLE_STATUS:
            return article_status(l, line, code);
        case P_NEXT:
            // This is only the lowest number the next answer may carry; article_choice raises it
            // when the server skipped some.
            l->uptoi++;
            if (s->nonext)
                pull_write(l, "STAT %d\r\n", l->uptoi);
            else
                pull_write(l, "NEXT\r\n");
            l->state = P_ARTICLE_WANT;
            return false;
        default:
            return false;  // P_BODY (its data goes to pull_data_body), P_CLOSED
    }
}

Link *first_of(int n, int state) {
    for (Link *l = links; l; l = l->next)
        if (l->suck == &sucks[n] && l->state == state) return l;
    return nullptr;
}

void check_link(Link *l, long long t) {
    if (l->state == P_CLOSED) return;
    if (l->chan < 0) {  // lost under a handler: closed now, reopened on demand
        pull_link_close(l);
        return;
    }
    // While a wait lies ahead, xtime is in the future and the difference is negative, so the limit
    // cannot strike early.
    if (t - l->xtime > kTimeout) {
        pmsg(l, "Timeout link after %d seconds\n", static_cast<int>(t - l->xtime));
        if (l->grp >= 0 && l->uptoi > 0) store(l, l->uptoi + 1);
        pull_link_close(l);
    }
    // The channel is tested again because the timeout branch may just have closed the link and set
    // it to -1.
    if (l->chan >= 0 && !chan_isopen(l->chan)) {
        if (l->grp >= 0 && l->uptoi > 0) store(l, l->uptoi);
        pull_link_close(l);
    }
}

void report_site(Suck &s, long long t) {
    // Reports what was added since the last report: the totals minus their copies ending in 2,
    // which are then brought up to the totals.
    stats_feed(s.site, static_cast<int>(t - last_report), static_cast<int>(s.nrej - s.nrej2),
               static_cast<int>(s.nok - s.nok2), static_cast<int>(s.ndup - s.ndup2),
               s.bytes - s.bytes2, 0, 0);
    s.nrej2 = s.nrej;
    s.nok2 = s.nok;
    s.ndup2 = s.ndup;
    s.bytes2 = s.bytes;
}
}  // namespace

// ---- Sites and links ---------------------------------------------------------------------

void pull_init() {
    trace_g = group_find(kTraceGroup);
    // Open links are closed first, so that they come back with the settings read below.
    for (Link *l = links; l; l = l->next)
        if (l->state != P_CLOSED && l->chan >= 0 && chan_isopen(l->chan)) pull_link_close(l);
    for (int n = 0; n < kPullConfigured; n++) pull_init_one(n);
}

// May run again on a live site. The totals are kept and their copies set equal to them, so the
// next report does not count old articles again. Site n reads the settings numbered n + 1, except
// that the first takes its server line from kKeyFeeder.
void pull_init_one(int n) {
    if (n < 0 || n >= kPullSites) return;
    Suck &s = sucks[n];
    s.lasterr[0] = s.user[0] = s.pass[0] = s.disable[0] = s.site[0] = 0;
    s.con = 1;
    s.percent = s.maxitems = s.maxage = s.speed = s.mb = s.nonext = s.ispull = 0;
    s.id = n;
    s.nok2 = s.nok;
    s.nrej2 = s.nrej;
    s.ndup2 = s.ndup;
    s.bytes2 = s.bytes;
    const char *line = n == 0 ? config_get(kKeyFeeder) : numbered("NNTP_SUCK", n + 1);
    if (!*line) return;
    parse_site(s, line);
    imsg("pull: initialized %.200s %.80s\n", s.site, s.groups);
    const char *opts = numbered("PULL", n + 1);
    if (!*opts) return;
    s.ispull = 1;
    apply_options(s, opts);
}

// The periodic driver: first drops dead or silent links, then reports and starts work per site. A
// site gets at most one pull_start per call, so con=4 is reached over several calls.
void pull_idle() {
    long long t = lib_gmtime();
    // Gives the first report an interval of 10 seconds instead of the whole time since 1970.
    if (last_report == 0) last_report = t - 10;
    if (is_readonly() || is_slave()) return;
    for (Link *l = links; l; l = l->next) check_link(l, t);
    for (int n = 0; n < kPullSites; n++) {
        Suck &s = sucks[n];
        if (s.nmask == 0) continue;
        report_site(s, t);
        if (pull_isstop(&s))
            pull_stop(&s);
        else if (pull_link_nbusy(&s) < s.con)
            pull_start(n);
    }
    last_report = t;
    if (t - reset_time > kDay) {
        imsgf("pull: Aging pull mb data as one day has passed\n");
        // Both fields go to zero together, otherwise the next report would subtract the old total
        // from a small new one. As reset_time begins at 0, the first pass comes here too.
        for (Suck &s : sucks) s.bytes = s.bytes2 = 0;
        reset_time = t;
    }
}

// Uses the cheapest way to get a link working: an idle one that is logged in, then a closed record
// to reopen, then a new record if con allows. Nothing is started while the site rests after a
// refused login.
void pull_start(int n) {
    if (n < 0 || n >= kPullSites) return;
    Suck &s = sucks[n];
    if (lib_gmtime() < s.later) {
        imsg("Not trying again for %d seconds\n", static_cast<int>(s.later - lib_gmtime()));
        return;
    }
    dmsg("pull: Start link %d (%.200s)\n", n, s.site);
    Link *ready = first_of(n, P_READY);
    dmsg("pull: Existing link found %p\n", static_cast<void *>(ready));
    if (ready) {
        dmsg("Start the link %d %d \n", ready->chan, ready->state);
        pull_start_link(ready);
        return;
    }
    if (Link *closed = first_of(n, P_CLOSED)) {
        dmsg("Found closed link to reopen\n");
        pull_open_link(closed);
        return;
    }
    if (s.nlinks < s.con)
        pull_new_link(n);
    else
        dmsg("pull: All links busy %d %d\n", s.nlinks, s.con);
}

Link *pull_new_link(int n) {
    if (n < 0 || n >= kPullSites) return nullptr;
    Link *l = static_cast<Link *>(check_calloc2(1, sizeof(Link), M_PULL, __FILE__, __LINE__));
    l->suck = &sucks[n];
    l->next = links;
    l->id = ++serial;
    // Zeroed memory would name channel 0 and group 0, which are valid numbers; -1 marks both as
    // none. If the open fails the record still joins the list as closed and is reopened later.
    l->chan = -1;
    l->grp = -1;
    sucks[n].nlinks++;
    pdmsg(l, "Creating new link structure\n");
    pull_open_link(l);
    links = l;
    return l;
}

void pull_open_link(Link *l) {
    if (l->chan >= 0) emsg("Channel not cleared!!!\n");
    Suck *s = l->suck;
    if (!*s->site) return;
    int ch = chan_open(s->site);
    pdmsg(l, "Opening channel %d %.200s\n", ch, s->site);
    if (ch < 0 || ch >= kChans) {
        pemsg(l, "Open (%.200s) failed\n", s->site);
        return;
    }
    if (s->speed > 0) {
        chan_setinspeed(ch, s->speed);
        pmsg(l, "Limiting incoming speed to %d bytes per second\n", s->speed);
    }
    // The map, channel and state are set before the callback is installed, since pull_data_chan
    // drops whatever comes for a channel without a link.
    chan_links[ch] = l;
    l->chan = ch;
    l->state = P_OPENING;
    l->xtime = lib_gmtime() + kOpenWait;
    chan_setfn(ch, pull_data_chan);
}

// Takes groups from the queue until one is wanted and selects it. With an empty queue the link is
// closed rather than kept idle.
void pull_start_link(Link *l) {
    int g = -1;
    for (int i = 0; i < kSkipMax; i++) {
        if (!pull_next(&g, l->suck)) {
            pdmsg(l, "No groups queued to suck\n");
            pull_link_close(l);
            ncpy(l->gname, "none", 200);
            return;
        }
        ncpy(l->gname, group_name(g), 200);
        if (group_wanted(l->gname)) break;
        imsg("pull: Skipping group which is not in 'me' feed {%s}\n", l->gname);
    }
    l->grp = g;
    pull_write(l, "GROUP %.200s\r\n", l->gname);
    l->suck->ngot++;
    l->state = P_GROUP;
    l->xtime = lib_gmtime() + kGroupWait;
    // Loaded before the answer comes because pull_link_close stores uptoi in P_GROUP too;
    // otherwise the previous group's number would be stored under this one.
    l->uptoi = pull_upto_get(l, g);
    pdmsg(l, "Found next group to pull (%d)\n", g);
}

// Returns 1 when a channel was really closed and 0 otherwise, so it may be called twice. The
// record stays in the list for reopening.
int pull_link_close(Link *l) {
    if (l->state == P_CLOSED) return 0;
    if (l->chan < 0 || l->chan >= kChans) {
        // The channel closed under a handler (a write failed) that then set
        // the next state: without this the link stays busy for good.
        l->state = P_CLOSED;
        l->chan = -1;
        return 0;
    }
    // This range test depends on the enum order. P_READY lies outside it because finish_group has
    // stored the counter by then, and the login states because uptoi may still belong to an
    // earlier group.
    if (l->state >= P_GROUP && l->state <= P_BODY && l->grp >= 0 && l->uptoi > 0)
        store(l, l->uptoi);
    l->state = P_CLOSED;
    int ch = l->chan;
    // Cleared before chan_close, so that a close reported back through the callback finds no link
    // and ends there. The buffer is also freed first, as it is found by the channel number; a
    // half-received article is lost with it.
    chan_links[ch] = nullptr;
    pdmsg(l, "Closing\n");
    big_free(ch);
    chan_close(ch);
    l->chan = -1;
    return 1;
}

void pull_link_close_later(Link *l) {
    imsg("pull: Due to failure will not retry link for 60 seconds\n");
    // The rest belongs to the site: pull_start refuses all its links until then, while links
    // already running go on.
    l->suck->later = lib_gmtime() + kRest;
    pull_link_close(l);
}

void pull_die() {
    for (Link *l = links; l; l = l->next)
        if (l->state != P_CLOSED) pull_link_close(l);
}

// A negative length reports a closed channel. In P_BODY the data is passed on untouched, since the
// end mark is recognized by its CR LF; otherwise it is copied, cut to 599 characters, ended with a
// zero and stripped of its line end.
int pull_data_chan(int ch, const char *data, int len) {
    if (ch < 0 || ch >= kChans) return 1;
    Link *l = chan_links[ch];
    if (!l) {
        dmsg("pull: Unknown channel-link %d\n", ch);
        return 1;
    }
    if (len < 0) {
        if (closing) return 1;
        closing = true;
        pemsg(l, "Channel closed s=%d\n", l->state);
        if (l->chan >= 0) pull_link_close(l);
        closing = false;
        return 1;
    }
    l->xtime = lib_gmtime();
    if (l->state == P_BODY) {
        pull_data_body(l, data, len);
        return 1;
    }
    char line[kFetchLine];
    int n = len < kFetchLine - 1 ? len : kFetchLine - 1;
    memcpy(line, data, n);
    line[n] = 0;
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = 0;
    pull_data(l, line);
    return 1;
}

void pull_data(Link *l, const char *line) {
    int code = code_of(line);
    l->suck->bytes += strlen(line);
    l->xtime = lib_gmtime();
    pdmsg(l, "<--[%d] %.200s\n", l->state, line);
    // The bound keeps a chain of states that return true from looping forever on one line.
    for (int i = 0; i < P_NSTATES && step(l, line, code); i++) {
    }
}

void pull_data_body(Link *l, const char *data, int len) {
    l->suck->bytes += len;
    l->batchsize += len;
    // The end mark is recognized only when it arrives alone as exactly these three bytes, so the
    // channel has to deliver the body line by line.
    if (len == 3 && memcmp(data, ".\r\n", 3) == 0) {
        pull_store(l);
        l->state = P_NEXT;
        // A made-up line that drives P_NEXT, which ignores its text and sends the next command.
        // The state must be set before it.
        pull_data(l, "200 Internal, Get next item");
        return;
    }
    // Past the size limit the rest is dropped; the length then refuses it.
    if (big_len(l->chan) < conf_item_max()) big_add(l->chan, data, len);
}

// Hands the collected article to the pipeline and books the outcome. Body mode is switched off
// first, so that the answers that follow arrive as ordinary lines.
void pull_store(Link *l) {
    Suck *s = l->suck;
    pdmsg(l, "<--[%d] ...End of data\n", l->state);
    chan_setinbody(l->chan, 0);
    msg_from(s->site);
    // pull_data_body stops adding once the limit is reached, so a length at or above it means the
    // article may be incomplete. One of exactly the maximum size is refused as well.
    String art = big_len(l->chan) >= conf_item_max() ? nullptr : big_get(l->chan);
    if (!art) {
        msg_reject("Item far too big, ignoring it\n");
    } else {
        set_useage(s->maxage);
        if (item_suck(art)) {
            pdmsg(l, "Stored item ok %.200s\n", l->mid);
            s->nok++;
            // A success clears the last error only in second 30 of a minute, so the error stays
            // visible for a while although other articles are stored.
            if (lib_gmtime() % 60 == 30) s->lasterr[0] = 0;
        } else {
            pmsg(l, "Rejected (%.200s) %.200s\n", l->mid, msg_reason());
            ncpy(s->lasterr, msg_reason(), 80);
            s->nrej++;
        }
    }
    big_free(l->chan);
}

// Returns -1 without a channel. A failing write can close the link through the callback before
// this returns, so the caller must not count on l->chan afterwards. The callers here cut their
// argument at 200 characters, which keeps the longest command at 216, well under kWriteMax.
int pull_write(Link *l, const char *fmt, ...) {
    char buf[kLogBuf];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > kWriteMax) {
        buf[kWriteMax] = 0;
        emsg("Wrote too much data to pull_write %.80s\n", buf);
    }
    if (l->chan < 0) return -1;
    chan_write_s(l->chan, buf);
    // The password must not reach the log, so this command is shown with a fixed text.
    if (strncasecmp(buf, "AUTHINFO PASS", 13) == 0) {
        dmsg("-> AUTHINFO PASS XXXXX\n");
    } else {
        char shown[kWriteMax + 1];
        ncpy(shown, buf, kWriteMax);
        shown[strcspn(shown, "\r")] = 0;
        dmsg("-> %.200s\n", shown);
    }
    return 1;
}

// A va_list has to be started in the variadic function itself, so the four functions are generated
// with the same body and differ only in level. Of these, pemsg also sets the site's lasterr.
#define PULL_LOG(name, level)                  \
    void name(Link *l, const char *fmt, ...) { \
        va_list ap;                            \
        va_start(ap, fmt);                     \
        vlog(level, l, fmt, ap);               \
        va_end(ap);                            \
    }
PULL_LOG(pmsg, D_INFO)
PULL_LOG(pwmsg, D_WARN)
PULL_LOG(pemsg, D_ERROR)
PULL_LOG(pdmsg, D_DEBUG)
#undef PULL_LOG

Suck *pull_site(int n) { return n >= 0 && n < kPullSites ? &sucks[n] : nullptr; }
Link *pull_links() { return links; }
int pull_trace_group() { return trace_g; }
const char *pull_statename(int state) {
    return state >= 0 && state < P_NSTATES ? state_names[state] : "Bad";
}

// Returns the module to its starting state and frees the records, so no Link pointer may be used
// afterwards. It closes no channel; a callback that still arrives finds an empty map and is
// ignored.
void pull_reset() {
    while (Link *l = links) {
        links = l->next;
        check_free2(l, M_PULL, __FILE__, __LINE__);
    }
    for (Link *&l : chan_links) l = nullptr;
    for (Suck &s : sucks) {
        // Must come before the assignment, which overwrites the pointer.
        iffree2(s.mask, M_PULL);
        s = Suck{};
    }
    serial = 0;
    trace_g = -1;
    closing = false;
    last_report = reset_time = 0;
    pullq_reset();
}
