// transit.cpp: IHAVE, CHECK, TAKETHIS and XREPLIC, the C_IHAVE collector and
// the answers the input threads ask for.
// Before touching this file:
// - Reply texts are what peers parse: keep them byte for byte, spacing and
//   all. Streaming answers (238/438, 239/431/439) carry the message-id.
// - Per-channel intake state (the TAKETHIS or IHAVE message-id, the XREPLIC
//   filing list, the too-big and cut marks) lives in arrays by channel and is
//   cleared at every command here; the article bytes live in the channel's
//   spill buffer (lib/big.h).
// - An article whose data was cut (a line longer than the line layer keeps,
//   or input thrown away) is refused like one over the size limit: it is
//   never stored damaged.
// - Main thread under M_MAIN; the threaded forms run on input threads that
//   hold M_MAIN for the call.
#include "server/intake/transit.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/big.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/hooks.h"
#include "lib/maxchan.h"
#include "lib/msglog.h"
#include "lib/nntp.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/feed/feed.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/intake/intake_int.h"
#include "server/ncmd/ncmd.h"
#include "server/intake/pipe.h"
#include "server/proc/proc.h"
#include "server/pset/slave.h"
#include "server/auth/auth.h"

namespace {
constexpr int kReply = 600;           // fixed: reply lines (599 characters)
constexpr int kCheckReply = 2000;     // fixed: CHECK's answer buffer
constexpr int kMidKeep = 300;         // ids longer than 250 are refused by invalid_mid
constexpr int kMidMaxLen = 250;       // fixed: longest message-id taken
constexpr int kXreplicMax = 15990;    // fixed: characters of an XREPLIC filing list

const char kSend335[] = "335 send article to be transferred.  End with <CR-LF>.<CR-LF>\r\n";

struct Intake {
    std::string mid;      // message-id of the transfer (IHAVE or TAKETHIS)
    bool take = false;    // a TAKETHIS article is being collected
    bool toobig = false;  // passed the size limit
    bool cut = false;     // a line reached us cut
    std::string xreplic;  // XREPLIC filing list for the article
};
Intake intake[kMaxChan];

int lastihaveok;
int xon;
int warned_ihave, warned_take;
ObserverList<void (*)(int)> on_clear;  // ihavein_clear's observers, registered at start

int valid(int ch) { return ch >= 0 && ch < kMaxChan; }

// Formats one answer line into out (kReply bytes). A line that would be
// longer is cut and still ends in CR LF: a peer must never lose its place.
void fit_line(char *out, const char *fmt, va_list ap) {
    char full[4000];
    int n = vsnprintf(full, sizeof full, fmt, ap);
    if (n < 0) n = 0;
    if (n > kReply - 1 || n >= static_cast<int>(sizeof full)) {
        memcpy(out, full, kReply - 3);
        memcpy(out + kReply - 3, "\r\n", 3);
        return;
    }
    memcpy(out, full, n + 1);
}

void answer_fmt(char *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void answer_fmt(char *out, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fit_line(out, fmt, ap);
    va_end(ap);
}

void reply(int ch, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void reply(int ch, const char *fmt, ...) {
    char buf[kReply];
    va_list ap;
    va_start(ap, fmt);
    fit_line(buf, fmt, ap);
    va_end(ap);
    chan_write_s(ch, buf);
}

// The second word of a command line, cut at max characters.
std::string second_word(const char *line, size_t max) {
    const char *p = line;
    while (*p && *p != ' ' && *p != '\t') p++;
    while (*p == ' ' || *p == '\t') p++;
    const char *w = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') p++;
    size_t n = static_cast<size_t>(p - w);
    return std::string(w, n < max ? n : max);
}

void reset_intake(int ch) {
    Intake &in = intake[ch];
    in.mid.clear();
    in.take = in.toobig = in.cut = false;
    in.xreplic.clear();
}

void note_source(int ch, const char *mid) {
    msg_from(chan_getipname(ch));
    msg_id(mid);
}

// The refusal log lines of a channel without the feed right.
void deny_log(int ch) {
    emsg("Transfer permission denied for {%s} \n", chan_getipname(ch));
    status_recent("Refused feed, add (%s:ihave:::*) to access.conf to fix", chan_getipname(ch));
}

void warn_posting(int *once, const char *text) {
    if (*once || !feed_byposting()) return;
    *once = 1;
    imsg("%s", text);
}

// The refusals a transfer meets before its article is taken: a read-only
// process, a missing feed right, a pause, a full disk. Each command has its
// own texts and order (the order decides when several hold at once).
struct Gate {
    const char *slave_log;  // error line for a read-only process (host), or null
    const char *slave;      // answer for a read-only process (prefix, host)
    const char *denied;     // answer without the feed right (host)
    const char *paused;     // answer while paused (prefix, reason)
    const char *full;       // answer with the disk full (prefix, message-id)
    bool rights_first;      // the feed right is tested before the process kind
    bool space_first;       // the disk is tested before the pause
    bool ihave_pause;       // the IHAVE-only pause stops this command too
    bool count_paused;      // a paused transfer counts as a refused article
    bool log_denied;        // the refusal goes to the reject log as well
};

int gate_slave(int ch, const Gate &g, char *out) {
    if (!is_readonly()) return 0;
    const char *host = chan_getipname(ch);
    if (g.slave_log) {
        emsg(g.slave_log, host);
        if (strstr(g.slave_log, "slave_feed")) status_recent("Refused feed, add to slave_feed ...,%s to fix", host);
    }
    answer_fmt(out, g.slave, "", host);
    return 1;
}

int gate_rights(int ch, const Gate &g, char *out) {
    if (chan_canihave(ch)) return 0;
    deny_log(ch);
    answer_fmt(out, g.denied, chan_getipname(ch));
    if (g.log_denied) msg_reject("Transfer permission denied");
    return 1;
}

int gate_pause(int ch, const Gate &g, char *out) {
    if (!lib_ispause() && !(g.ihave_pause && lib_ispause_ihave())) return 0;
    if (g.count_paused) chan_gotpost(ch, 0, 0);
    answer_fmt(out, g.paused, "", get_reason());
    return 1;
}

int gate_space(const Gate &g, const char *mid, char *out) {
    if (lib_checkspace()) return 0;
    answer_fmt(out, g.full, "", mid);
    return 1;
}

// Who may feed: 1 with the refusal in out (kReply bytes).
int gate_who(int ch, const Gate &g, char *out) {
    return g.rights_first ? gate_rights(ch, g, out) || gate_slave(ch, g, out)
                          : gate_slave(ch, g, out) || gate_rights(ch, g, out);
}
// Whether articles may come in now.
int gate_when(int ch, const Gate &g, const char *mid, char *out) {
    return g.space_first ? gate_space(g, mid, out) || gate_pause(ch, g, out)
                         : gate_pause(ch, g, out) || gate_space(g, mid, out);
}
int gate_refuses(int ch, const Gate &g, const char *mid, char *out) {
    return gate_who(ch, g, out) || gate_when(ch, g, mid, out);
}

constexpr char kSlaveLog[] = "slave: Transfer permission denied for {%s} \n";
constexpr char kSlave[] = "%s480 transfer permission denied (%s) slave\r\n";
constexpr char kDenied[] = "480 transfer permission denied (%s)\r\n";

const Gate kIhaveGate = {kSlaveLog, kSlave, kDenied, "%s436 Sorry Paused (%s) \r\n",
                         "%s436 sorry disk full - try again later\r\n", false, false, true, false, false};
const Gate kXreplicGate = {kSlaveLog, kSlave, kDenied, "%s436 Sorry Paused (%s) \r\n",
                           "%s436 sorry disk full - try again later\r\n", false, false, false, false, false};
const Gate kCheckGate = {"slave: Transfer permission denied for {%s}, slave_feed incorrect \n",
                         "%s480 transfer permission denied (%s) slave_feed incorrect\r\n",
                         "480 transfer permission denied (%s) \r\n", "%s431 Sorry Paused (%s) \r\n",
                         "%s431 %.100s try again later (disk full) \r\n", true, false, true, false, false};
const Gate kIhaveResultGate = {nullptr, "%s480 transfer permission denied (%s) slave_feed incorrect\r\n",
                               "480 transfer permission denied (%s) \r\n", "%s431 Sorry Paused (%s) \r\n",
                               "%s431 %s try again later (disk full) \r\n", false, false, true, false, false};
// TAKETHIS at its article's end and the threads' store: the size test sits
// between the rights and the disk, so these gates are used in two halves.
const Gate kStoreGate = {kSlaveLog, kSlave, kDenied, "%s431 Sorry Paused (%s) \r\n",
                         "%s431 sorry disk full - try again later\r\n", false, true, true, true, true};

// Runs the pipeline for one collected article from ch, offered under mid
// (empty for XREPLIC, which names none). 1 accepted.
int store_article(int ch, String text, const std::string &xreplic, const std::string &mid) {
    if (!xreplic.empty()) group_setxreplic(xreplic.c_str());
    item_setchan(ch);
    item_setoffered(mid.c_str());
    int ok = item_suck(text);
    item_setoffered(nullptr);
    item_setchan(-1);
    group_setxreplic("");
    if (!ok && is_silent()) msg_show("Spam rejection");
    return ok;
}

// The IHAVE collector's verdict on a complete article.
void finish_ihave(int ch) {
    Intake &in = intake[ch];
    std::string xreplic;
    xreplic.swap(in.xreplic);
    if (chan_isdrop()) {
        reply(ch, "%d article rejected - do not try again, (timeout)\r\n", 437);
        msg_reject("Channel timed out no . received ");
    } else if (in.toobig || in.cut) {
        int code = atoi(config_get(C_NNTP_BIGREJECT));
        reply(ch, "%d article rejected - do not try again, too BIG\r\n", code > 0 ? code : 437);
        msg_reject(in.cut ? "Article line too long or data cut" : "Article exceeded ITEM_MAX size");
    } else if (String text = big_get(ch); !text) {
        chan_gotpost(ch, 0, 0);
        lastihaveok = 0;
        chan_write_s(ch, "437 article rejected by big logic\r\n");
    } else {
        int len = str_len(text);
        if (store_article(ch, text, xreplic, in.mid)) {
            lastihaveok = 1;
            chan_gotpost(ch, 1, len);
            chan_write_s(ch, "235 article transferred ok\r\n");
        } else {
            chan_gotpost(ch, 0, len);
            lastihaveok = 0;
            if (item_tryagain()) chan_write_s(ch, "436 transfer failed - try again later\r\n");
            else reply(ch, "437 article rejected - do not try again (%s)\r\n", msg_reason());
        }
    }
    in.toobig = in.cut = false;
    big_free(ch);
    chan_setstate(ch, C_CMD);
}

// The answer to a stored or refused streamed (or threaded IHAVE) article.
void stream_verdict(int ch, int ok, int len, const char *mid, int isihave, char *out) {
    chan_gotpost(ch, ok, len);
    if (ok)
        answer_fmt(out, "%s%d %.900s article transferred ok\r\n", "", isihave ? 235 : 239, mid);
    else if (item_tryagain())
        answer_fmt(out, "%s%d %.900s transfer failed - try again later (%s)\r\n", "", isihave ? 436 : 431,
                   mid, msg_reason());
    else
        answer_fmt(out, "%s%d %.900s transfer failed - do not try again later (%s)\r\n", "",
                   isihave ? 437 : 439, mid, msg_reason());
}

void append_line(int ch, const char *line, int len) {
    Intake &in = intake[ch];
    // Whole lines end in a line feed (a block's last line may end in a bare
    // one); a piece that does not is a line the line layer cut short.
    if (len < 1 || line[len - 1] != '\n') in.cut = true;
    // The line layer hands over blocks of whole lines, so the limit is
    // checked again after each block: text past it makes the article too big.
    if (big_len(ch) < conf_item_max()) {
        if (!big_add(ch, line, len)) in.cut = true;
        if (big_len(ch) > conf_item_max()) in.toobig = true;
    } else {
        in.toobig = true;
    }
    if (config_true(C_FEED_BUG) && big_len(ch) > 10000) {
        emsg("Closing channel like fake bug\n");
        chan_close(ch);
    }
}
}  // namespace

// ---- A channel's transfer state -------------------------------------------------------------

void ihavein_clear(int ch) {
    if (!valid(ch)) return;
    big_free(ch);
    pop_free(ch);
    chan_setauthgrp(ch, -1);
    chan_setauthcnt(ch, 0);
    nntp_setbusy(ch, 0);
    on_clear(ch);
}

void intake_on_clear(void (*fn)(int ch)) { on_clear.add(fn); }

// ---- Commands --------------------------------------------------------------------------

int ncmd_ihave(int ch, const char *line) {
    if (!valid(ch)) return 1;
    ihavein_clear(ch);
    reset_intake(ch);
    big_init(ch);
    chan_setisihave(ch, 1);
    chan_setreject(ch, 0);
    std::string mid = second_word(line, kMidKeep);
    note_source(ch, mid.c_str());
    warn_posting(&warned_ihave, "ncmd: incoming ihave with a POSTING outward feed is a really bad idea\n");
    char refusal[kReply];
    if (gate_refuses(ch, kIhaveGate, mid.c_str(), refusal)) {
        chan_write_s(ch, refusal);
        return 1;
    }
    intake[ch].mid = mid;
    if (config_true(C_IHAVE_GUESS) && lastihaveok) {
        chan_write_s(ch, kSend335);
        chan_setstate(ch, C_IHAVE);
        hist_gotit(mid.c_str());
        return 1;
    }
    char reason[200];
    if (invalid_mid(mid.c_str(), reason)) {
        reply(ch, "435 article not wanted - %s\r\n", reason);
        msg_reject("%s", reason);
        chan_gotdup(ch);
        lastihaveok = 0;
        return 1;
    }
    if (!hist_gotit2(mid.c_str(), ch) && mid[0] == '<') {
        lastihaveok = 1;
        chan_setpostchan(ch, -1);
        chan_setstate(ch, C_IHAVE);
        chan_write_s(ch, kSend335);
        return 1;
    }
    chan_write_s(ch, "435 article not wanted - do not send it\r\n");
    msg_reject("Article in history file or not valid");
    chan_gotdup(ch);
    lastihaveok = 0;
    return 1;
}

int ncmd_check(int ch, const char *line) {
    if (!valid(ch)) return 1;
    char answer[kCheckReply];
    std::string mid = second_word(line, 700);
    note_source(ch, mid.c_str());
    ncmd_check_result(ch, mid.c_str(), answer);
    chan_write_s(ch, answer);
    return 1;
}

int ncmd_takethis(int ch, const char *line) {
    if (!valid(ch)) return 1;
    if (config_true(C_TAKETHIS_FAIL)) {
        chan_write_s(ch, "502 Takethis Fail Enabled\r\n");
        return 1;
    }
    chan_setisihave(ch, 1);
    chan_setreject(ch, 0);
    ihavein_clear(ch);
    reset_intake(ch);
    big_init(ch);
    Intake &in = intake[ch];
    in.mid = second_word(line, kMidKeep);
    in.take = true;
    note_source(ch, in.mid.c_str());
    chan_setstate(ch, C_IHAVE);
    chan_setpostchan(ch, -1);
    return 1;
}

int ncmd_xreplic(int ch, const char *line) {
    if (!valid(ch)) return 1;
    ihavein_clear(ch);
    reset_intake(ch);
    big_init(ch);
    note_source(ch, "xreplic");
    char refusal[kReply];
    if (gate_refuses(ch, kXreplicGate, "", refusal)) {  // the IHAVE-only pause lets XREPLIC through
        chan_write_s(ch, refusal);
        return 1;
    }
    intake[ch].xreplic = second_word(line, kXreplicMax);
    chan_setpostchan(ch, -1);
    chan_setstate(ch, C_IHAVE);
    chan_write_s(ch, kSend335);
    return 1;
}

// ---- Collecting the article ------------------------------------------------------------

int ncmd_getihave(int ch, const char *line, int len) {
    if (!valid(ch) || len < 0) return 1;
    if (len != 3 || memcmp(line, ".\r\n", 3) != 0) {
        append_line(ch, line, len);
        return 1;
    }
    Intake &in = intake[ch];
    msg_from(chan_getipname(ch));
    msg_id(in.mid.c_str());
    if (config_true(C_IHAVE_BUG)) {
        emsg("Ignoring end of item due to IHAVE_BUG\n");
        return 1;
    }
    if (chan_isreject(ch)) in.cut = true;  // the line layer threw input away
    if (in.take) {
        int toobig = in.toobig || in.cut;
        String text = toobig ? nullptr : big_get(ch);
        ncmd_gettake(ch, text, toobig);
        in.take = in.toobig = in.cut = false;
        big_free(ch);
        return 1;
    }
    finish_ihave(ch);
    return 1;
}

void ncmd_gettake(int ch, String text, int toobig) {
    if (!valid(ch)) return;
    Intake &in = intake[ch];
    std::string mid = in.mid;
    note_source(ch, mid.c_str());
    chan_setstate(ch, C_CMD);
    warn_posting(&warned_take, "ncmd: incoming IHAVE with a POSTING outward is not recommended\n");
    char refusal[kReply];
    if (gate_who(ch, kStoreGate, refusal)) {
        chan_write_s(ch, refusal);
    } else if (toobig) {
        int code = atoi(config_get(C_NNTP_BIGREJECT2));
        reply(ch, "%s%d %.400s transfer failed - do not try again later\r\n", "", code > 0 ? code : 439,
              mid.c_str());
        msg_reject(in.cut ? "Article line too long or data cut" : "Article exceeded ITEM_MAX size");
    } else if (gate_when(ch, kStoreGate, mid.c_str(), refusal)) {
        chan_write_s(ch, refusal);
    } else if (!text) {
        chan_gotpost(ch, 0, 0);
        reply(ch, "%s431 %s transfer failed - try again later (Disk error writing temp file)\r\n", "",
              mid.c_str());
    } else if (chan_isdrop()) {
        reply(ch, "%s439 %.800s transfer failed - do not try again later (timeout)\r\n", "", mid.c_str());
        emsg("Dropping connection to channel %d as we have lost sync\n", ch);
        chan_close(ch);
    } else {
        int ok = store_article(ch, text, std::string(), mid);
        char verdict[kReply];
        stream_verdict(ch, ok, str_len(text), mid.c_str(), 0, verdict);
        chan_write_s(ch, verdict);
    }
    in.mid.clear();
}

// ---- Forms for the input threads ----------------------------------------------------------

void ncmd_check_result(int ch, const char *mid, char *answer) {
    note_source(ch, mid);
    if (gate_refuses(ch, kCheckGate, mid, answer)) return;
    char reason[200];
    if (invalid_mid(mid, reason)) {
        answer_fmt(answer, "438 %s article not wanted - %s\r\n", mid, reason);
        msg_reject("%s", reason);
        chan_gotdup(ch);
        return;
    }
    if (config_true(C_CHECK_SECOND)) xon = !xon;
    if (!(config_true(C_CHECK_SECOND) && xon) && !hist_gotit2(mid, ch) && mid[0] == '<') {
        answer_fmt(answer, "238 %s not here, please send it to me\r\n", mid);
        return;
    }
    answer_fmt(answer, "438 %s already have it\r\n", mid);
    msg_reject("Article in history file");
    chan_gotdup(ch);
}

int ncmd_ihave_result(int ch, const char *mid, char *answer) {
    note_source(ch, mid);
    if (gate_refuses(ch, kIhaveResultGate, mid, answer)) return 0;
    char reason[200];
    if (invalid_mid(mid, reason)) {
        answer_fmt(answer, "435 article not wanted - %s\r\n", reason);
        msg_reject("%s", reason);
        chan_gotdup(ch);
        return 0;
    }
    if (!hist_gotit2(mid, ch) && mid[0] == '<') {
        answer_fmt(answer, "%s", kSend335);
        return 1;
    }
    answer_fmt(answer, "435 already have it\r\n");
    msg_reject("Article in history file or not valid");
    chan_gotdup(ch);
    return 0;
}

int ncmd_item_suck(int ch, const char *mid, String text, char *answer, int toobig, int isihave) {
    note_source(ch, mid);
    if (gate_refuses(ch, kStoreGate, mid, answer)) return 1;
    if (toobig || !text) {
        chan_gotpost(ch, 0, 1000000);
        msg_reject("Article exceeded ITEM_MAX size");
        if (isihave) answer_fmt(answer, "%s437 transfer failed item too big\r\n", "");
        else answer_fmt(answer, "%s439 %.900s transfer failed item too big\r\n", "", mid);
        return 1;
    }
    int ok = store_article(ch, text, std::string(), mid);
    stream_verdict(ch, ok, str_len(text), mid, isihave, answer);
    return 1;
}

// ---- Others --------------------------------------------------------------------------------

int invalid_mid(const char *mid, char *reason) {
    size_t n = strlen(mid);
    if (mid[0] != '<') {
        strcpy(reason, "Missing opening angle bracket");
        return 1;
    }
    if (n > static_cast<size_t>(kMidMaxLen)) {
        strcpy(reason, "MessageID is too long");
        return 1;
    }
    if (mid[n - 1] != '>') {
        strcpy(reason, "Closing angle bracket missing");
        return 1;
    }
    const char *gt = strchr(mid, '>');
    if (gt != mid + n - 1) {
        snprintf(reason, 100, "Closing angle bracket at %dth char of MID", static_cast<int>(gt - mid) + 1);
        return 1;
    }
    return 0;
}


void transit_reset() {
    for (Intake &i : intake) i = Intake{};
    lastihaveok = xon = 0;
    set_rej_silent(0);
    warned_ihave = warned_take = 0;
}

void intake_chan_hooks(ChanHooks &h) {
    h.read[C_IHAVE] = ncmd_getihave;
    h.closing[CLOSE_INTAKE] = ihavein_clear;
    h.init_intake = ihavein_clear;
    h.thread_owns = thin_busy;
    h.thread_start = thin_start;
}
