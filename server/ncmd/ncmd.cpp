// ncmd.cpp: the NNTP command dispatcher, the verb table, the verbs that need
// no other state, and the stepping of long answers.
// Before touching this file:
// - The verb table is the only place a verb is tied to its handler; flags on
//   a row say which verbs run before login and which only on the links that
//   may send them (registered master/slave links, the local front end).
// - Lines carrying a password (authinfo, fcmd, fcmd_login, xvauthent,
//   xvrealip, xvrealip2, xvslave) are shown in every log line as the verb and
//   " XXXXX" (chan_logcopy).
// - Per-channel command state is kept in fixed arrays indexed by channel.
// - Reply lines are formatted into 600-byte buffers (599 characters).
#include "server/ncmd/ncmd.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/big.h"
#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/gstat.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "lib/str.h"
#include "lib/trace.h"
#include "lib/vopal.h"
#include "server/auth/auth.h"
#include "server/chan/chan.h"
#include "server/store/db.h"
#include "server/expire/expire.h"
#include "server/feed/feed.h"
#include "server/mail/mail.h"
#include "server/ncmd/ncmd_art.h"
#include "server/ncmd/ncmd_int.h"
#include "server/ncmd/ncmd_list.h"
#include "server/ncmd/ncmd_search.h"
#include "server/ncmd/ncmd_xover.h"
#include "server/intake/pipe.h"
#include "server/post/post.h"
#include "server/ncmd/seq.h"
#include "server/proc/proc.h"
#include "server/pset/slave.h"
#include "server/fetch/suck.h"

namespace {
constexpr int kLine = 600;          // fixed: reply and line buffers (599 characters)
constexpr int kLineLimit = 512;     // fixed: longest command line taken
constexpr int kLongReply = 20000;   // fixed: buffer of the too-long replies
constexpr int kVerbMax = 99;        // fixed: characters of a verb
constexpr int kLogged = 100;        // fixed: characters of a line in the command log

int busy_senddot[kMaxChan];
// While a channel's entry is nonzero, do_ncmd swallows its lines unanswered up to and including a
// line that is exactly ".". Both refuse_long and chan_setwaitdot set it. ncmd_chan_init clears it,
// because channel numbers index the array and a new connection must not inherit the mark.
int wait_for_dot[kMaxChan];
int donedeny[kMaxChan];
int nsucked[kMaxChan];
int first_line_done;

// Guards the fixed arrays: for a channel number out of range the accessors below read 0 and the
// setters do nothing.
int valid(int ch) { return ch >= 0 && ch < kMaxChan; }

// Word n (0 first) of a line, at most max characters, into out.
const char *word(const char *line, int n, char *out, int size, int max) {
    const char *p = line;
    for (int i = 0;; i++) {
        while (*p == ' ' || *p == '\t') p++;
        const char *w = p;
        while (*p && *p != ' ' && *p != '\t') p++;
        // Tested before the end-of-line check, so a last word that runs up to the terminator is
        // still returned. With "mode reader" and n = 1, the pass for i = 1 ends at the NUL and
        // yields "reader".
        if (i == n) {
            int len = static_cast<int>(p - w);
            // Both caps cut silently: a 250-character word with max 200 and a 600-byte buffer
            // comes back as 200 characters. The size - 1 cap keeps room for the terminator.
            if (len > max) len = max;
            if (len > size - 1) len = size - 1;
            memcpy(out, w, len);
            out[len] = 0;
            return out;
        }
        // The line ran out before word n, so the result is an empty string. Callers rely on that:
        // do_mode then answers as for an unknown mode, and do_fpassword ends its loop.
        if (!*p) {
            out[0] = 0;
            return out;
        }
    }
}

// Changes ASCII letters in place, whatever the locale, and leaves other bytes alone. The names in
// kVerbs are lower case and compared with strcmp, so the typed verb has to pass through here
// first.
void lower(char *s) {
    for (; *s; s++)
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
}

int is_local_peer(int ch) { return strcmp(chan_getipnum(ch), "127.0.0.1") == 0; }

// ---- Verbs answered here ------------------------------------------------------------

int do_quit(int ch, const char *) {
    chan_write_s(ch, "205 closing connection - goodbye!\r\n");
    chan_close(ch);
    chan_setauthcnt(ch, 0);
    return 1;
}

int do_slave(int ch, const char *) {
    chan_write_s(ch, "202 slave status noted\r\n");
    return 1;
}

int do_mode(int ch, const char *line) {
    char what[kLine];
    word(line, 1, what, sizeof what, 200);
    lower(what);
    if (strcmp(what, "reader") == 0) {
        seq_next(ch, S_MODE, 1);
        // The code itself tells the client whether it may post, 200 for yes and 201 for no. A
        // configured welcome therefore replaces the text but not the code.
        int code = chan_canpost(ch) ? 200 : 201;
        const char *welcome = config_get(C_WELCOME);
        if (*welcome) chan_printf(ch, "%d %s\r\n", code, welcome);
        else chan_printf(ch, "%d Vopal is in reader mode - %s.\r\n", code,
                   code == 200 ? "posting OK" : "posting disabled");
    } else if (strcmp(what, "stream") == 0) {
        // With C_NOSTREAM set the reply is the same 500 that an unknown mode gets, so the peer
        // sees a server without streaming.
        chan_write_s(ch, config_true(C_NOSTREAM) ? "500 Syntax error or bad command\r\n"
                                                 : "203 StreamOK\r\n");
    } else if (strcmp(what, "compress") == 0) {
        chan_write_s(ch, "500 mode compress only supported on other VOPAL platforms sorry\r\n");
    } else {
        chan_write_s(ch, "500 Syntax error or bad command\r\n");
    }
    return 1;
}

// Plain text, not built from kVerbs: a verb added to the table appears in HELP only when a line is
// added here too. do_help does no dot doubling, so an entry must not begin with a dot; it indents
// by two blanks, which also keeps a dot out of the first column.
const char *const kHelp[] = {
    "authinfo user Name|pass Password",
    "article [MessageID|Number]",
    "body [MessageID|Number]",
    "check MessageID",
    "date",
    "group newsgroup",
    "head [MessageID|Number]",
    "help",
    "ihave",
    "last",
    "list [active|active.times|newsgroups|subscriptions]",
    "listgroup newsgroup",
    "mode stream",
    "mode reader",
    "newgroups yymmdd hhmmss [GMT] [<distributions>]",
    "newnews newsgroups yymmdd hhmmss [GMT] [<distributions>]",
    "next",
    "post",
    "slave",
    "stat [MessageID|Number]",
    "takethis MessageID ",
    "xgtitle [group_pattern]",
    "xhdr header [range|MessageID]",
    "xover [range]",
    "xpat header range|MessageID pat [morepat...]",
};

int do_help(int ch, const char *) {
    chan_write_buff(ch, "100 Legal commands\r\n");
    for (const char *h : kHelp) {
        char buf[kLine];
        snprintf(buf, sizeof buf, "  %s\r\n", h);
        chan_write_buff(ch, buf);
    }
    // The lone dot ends the multi-line answer. It is buffered like the lines before it, and the
    // flush comes after it so that the whole answer is pushed out.
    chan_write_buff(ch, ".\r\n");
    chan_write_flush(ch);
    return 1;
}

int do_date(int ch, const char *) {
    time_t t = lib_time();
    struct tm tm;
    // gmtime_r returns null when the year does not fit in struct tm; the answer is normally in
    // UTC, and local time is just the fallback.
    if (!gmtime_r(&t, &tm)) localtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0, hence the additions: 99 and 0 print as 199901.
    // The zero-padded fields make 14 digits without separators.
    chan_printf(ch, "111 %4.4d%2.2d%2.2d%2.2d%2.2d%2.2d\r\n", tm.tm_year + 1900, tm.tm_mon + 1,
          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return 1;
}

int do_xpath(int ch, const char *) {
    chan_write_s(ch, "500 xpath is meaningless in VOPAL, see docs\r\n");
    return 1;
}

int do_xdomain(int ch, const char *) {
    chan_printf(ch, "500 Domain (%s) (%s)\r\n", dom_ini_get(C_ORG), dom_ini_get(C_MYNAME));
    return 1;
}

int do_flushsite(int ch, const char *line) {
    char site[200];
    word(line, 1, site, sizeof site, 199);
    chan_write_s(ch, feed_flushsite(site) ? "280 Site flushed\r\n"
                                          : "480 Site does not exist or couldn't flush it\r\n");
    return 1;
}

// An empty answer means the gateway is off; the client still gets a reply.
int do_xtomail(int ch, const char *line) {
    String out = str_new();
    tomail_nntp_cmd(line, chan_getuser(ch), out);
    if (str_len(out) > 0) chan_write(ch, out);
    else chan_write_s(ch, "500 command not recognized\r\n");
    str_free(out);
    return 1;
}

int do_fpassword(int ch, const char *line) {
    int found = 0;
    for (int i = 1;; i++) {
        char w[kLine];
        word(line, i, w, sizeof w, kLine - 1);
        if (!w[0]) break;
        if (strcmp(w, "quintet") == 0) found = 1;
    }
    chan_write_s(ch, found ? "481 Password accepted (obsolete) \r\n"
                           : "481 Password failed (obsolete) \r\n");
    return 1;
}

// ---- Handlers of other modules, adapted to the table's form ------------------------
NcmdAdminVerbs admin_verbs;
// kVerbs needs fixed function addresses, while the real handlers are handed in at start, so these
// wrappers call through admin_verbs. Its pointers are null until ncmd_admin_verbs_set has run,
// which must happen before an fcmd or fcmd_login line is dispatched.
int do_fcmd(int ch, const char *line) { return admin_verbs.ncmd_cmd(ch, line); }
int do_fcmd_login(int ch, const char *line) { return admin_verbs.ncmd_login(ch, line); }
int do_xvmulti(int ch, const char *) { return slave_xvmulti(ch); }

// Bits that a row may combine. A row with 0 needs a login where the channel requires one, is held
// to kLineLimit and is accepted from any peer. gate_refuses tests V_OPEN, link_refused tests
// V_LINK, and do_ncmd tests the other two.
enum VerbFlags {
    V_OPEN = 1,   // runs before the connection has logged in
    V_LINK = 2,   // obeyed only on a registered master, slave or front-end link
    V_LOCAL = 4,  // obeyed only from 127.0.0.1; silence from anywhere else
    V_LONG = 8,   // exempt from the line-length limit
};

// A handler gets the whole line, verb included, so its first argument is word 1. do_ncmd ignores
// what the handler returns; a handler has to report failure to the client itself.
struct Verb {
    const char *name;
    int (*fn)(int ch, const char *line);
    int flags;
};

// find_verb takes the first row whose name matches completely, so abbreviations are unknown verbs
// and a second row with the same name would not be reached. xvslave carries V_OPEN beside V_LINK
// because a link has to register before it counts as one or has logged in.
const Verb kVerbs[] = {
    {"authinfo", ncmd_authinfo, V_OPEN},
    {"xvauthent", ncmd_xvauthent, V_OPEN},
    {"fcmd", do_fcmd, V_OPEN},
    {"fcmd_login", do_fcmd_login, V_OPEN},
    {"group", ncmd_group, 0},
    {"listgroup", ncmd_listgroup, 0},
    {"article", ncmd_article, 0},
    {"head", ncmd_head, 0},
    {"body", ncmd_body, 0},
    {"stat", ncmd_stat, 0},
    {"next", ncmd_next, 0},
    {"last", ncmd_last, 0},
    {"xvarticle", ncmd_xvarticle, 0},
    {"list", ncmd_list, 0},
    {"newgroups", ncmd_newgroups, 0},
    {"newnews", ncmd_newnews, V_LONG},
    {"xgtitle", ncmd_xgtitle, 0},
    {"xover", ncmd_xover, 0},
    {"xhdr", ncmd_xhdr, 0},
    {"xpat", ncmd_xpat, 0},
    {"xvfind", ncmd_xvfind, 0},
    {"xvsearch", ncmd_vsearch, 0},
    {"vtier", ncmd_vtier, 0},
    {"xvlist", ncmd_vtier, 0},
    {"ihave", ncmd_ihave, 0},
    {"check", ncmd_check, 0},
    {"takethis", ncmd_takethis, 0},
    {"xreplic", ncmd_xreplic, V_LONG},
    {"xvtakethis", ncmd_xvtakethis, V_LINK},
    {"xvslave", slave_xcmd, V_OPEN | V_LINK},
    {"xhlookup", slave_xhlookup, V_LINK},
    {"xhresult", slave_xhresult, V_LINK},
    {"xactive", slave_xactive, V_LINK},
    {"xvpost", slave_xvpost, V_LINK},
    {"xvmulti", do_xvmulti, V_OPEN | V_LOCAL},
    {"xvrealip", slave_xvrealip, V_OPEN},
    {"xvrealip2", slave_xvrealip2, V_OPEN},
    {"post", ncmd_post, 0},
    {"quit", do_quit, V_OPEN},
    {"slave", do_slave, 0},
    {"mode", do_mode, V_OPEN},
    {"help", do_help, 0},
    {"date", do_date, 0},
    {"xpath", do_xpath, 0},
    {"xdomain", do_xdomain, V_OPEN},
    {"flushsite", do_flushsite, 0},
    {"xtomail", do_xtomail, 0},
    {"fpassword", do_fpassword, 0},
};

const Verb *find_verb(const char *verb) {
    for (const Verb &v : kVerbs)
        if (strcmp(v.name, verb) == 0) return &v;
    return nullptr;
}

// A master-link line on a channel that is no such link is not obeyed. The
// registration line itself ("xvslave PASSWORD setslave N") may come on any
// channel: its password is checked by the link code.
int link_refused(int ch, const Verb *v, const char *line) {
    // Returns 0 when the handler may run, and 1 when the line was refused and already answered, so
    // the caller must not reply again.
    if (!(v->flags & V_LINK) || slave_islink(ch)) return 0;
    if (strcmp(v->name, "xvslave") == 0) {
        char sub[kLine];
        // Word 1 is the password, so the subcommand is word 2: "xvslave PASSWORD SetSlave 3" gives
        // "setslave" after lower and is let through.
        word(line, 2, sub, sizeof sub, kVerbMax);
        lower(sub);
        if (strcmp(sub, "setslave") == 0) return 0;
    }
    // Logs the verb name and not the line, since an xvslave line holds a password.
    wmsg("ncmd: %s refused, channel %d is no master or slave link\n", v->name, ch);
    chan_write_s(ch, "500 command not recognized\r\n");
    return 1;
}

// Runs once, at the first command line after start or after ncmd_reset. The result of unlink is
// ignored because the file need not exist.
void first_line() {
    first_line_done = 1;
    pop_init();
    unlink(file_work("spam.brief"));
}

// Lines longer than the limit get the refusal of their verb.
void refuse_long(int ch, const char *line, const char *logged) {
    emsg("Got garbage from chan[%d]{%.100s}\n", ch, logged);
    // Holds 11 characters, enough for the longest prefix tested below, "takethis " with 9; the
    // rest of the line is cut on purpose.
    char start[12];
    snprintf(start, sizeof start, "%s", line);
    lower(start);
    // Static, to keep 20000 bytes off the stack, so this must not run on two threads at once. The
    // message-id is capped at 3000 characters and the reply text is short, so the replies fit.
    static char buf[kLongReply];
    char mid[3001];
    word(line, 1, mid, sizeof mid, 3000);
    // The blank in the prefix keeps longer verbs that begin the same way from matching. The check
    // and takethis refusals repeat the message-id, because a streaming peer sends several commands
    // ahead and matches replies by id.
    if (strncmp(start, "check ", 6) == 0) {
        snprintf(buf, sizeof buf, "438 %.3000s article rejected - command too long\r\n", mid);
    } else if (strncmp(start, "ihave ", 6) == 0) {
        snprintf(buf, sizeof buf, "435 article not wanted - command too long\r\n");
    } else if (strncmp(start, "takethis ", 9) == 0) {
        snprintf(buf, sizeof buf, "439 %.3000s article not wanted - command too long\r\n", mid);
        // The sender of takethis does not wait for a reply: the article follows at once. Without
        // this mark its lines would be run as commands; with it they are dropped up to the closing
        // dot.
        wait_for_dot[ch] = 1;
    } else {
        snprintf(buf, sizeof buf, "500 command too long\r\n");
    }
    chan_write_s(ch, buf);
}

// Looks for substrings, so "xvtakethis" counts as a feed verb through "takethis". The count n must
// match the length of the array passed.
int contains_any(const char *verb, const char *const *words, int n) {
    for (int i = 0; i < n; i++)
        if (strstr(verb, words[i])) return 1;
    return 0;
}

void log_command(int ch, const char *verb, const char *logged, int secret) {
    // A line with a password is left out here altogether, even in its masked form. For the others,
    // feed verbs need C_LOG_IHAVE as well as C_LOG_NNTP to reach the command log, while the debug
    // line is written in either case.
    if (secret) return;
    if (config_true(C_LOG_NNTP)) {
        static const char *const kFeedVerbs[] = {"ihave", "takethis", "xactive", "check"};
        if (config_true(C_LOG_IHAVE) || !contains_any(verb, kFeedVerbs, 4))
            imsg("cmd: Do cmdx[%d:%s] {%s} {%s} \n", ch, chan_getipname(ch), logged, verb);
    }
    dmsg("cmd: %s\n", logged);
}

void run_unknown(int ch, const char *verb) {
    // A line that starts with a number, such as "435 not wanted", is taken for a peer's reply.
    // Answering it with a 500 could make two servers answer each other's errors without end, so it
    // gets no reply.
    if (atoi(verb) >= 1) {
        imsg("Ignoring status when expecting command \n");
        return;
    }
    seq_next(ch, S_OTHER, 0);
    chan_write_s(ch, "500 command not recognized\r\n");
    dmsg("ncmd: Unknown command (%.60s) \n", verb);
}

int gate_refuses(int ch, const Verb *v, const char *verb) {
    // An unknown verb has v null and is held back too: before login it gets the 480, not the 500
    // of run_unknown.
    if (!chan_needauth(ch) || (v && (v->flags & V_OPEN))) return 0;
    imsg("User authentication required, ignoring command (%.20s)\n", verb);
    const char *msg = config_get(C_AUTH_MESSAGE);
    if (*msg) chan_printf(ch, "480 %s\r\n", msg);
    else chan_write_s(ch, "480 User and password still required, authinfo command\r\n");
    chan_setauthcnt(ch, 0);
    return 1;
}

void after_command(const char *line, const char *logged, time_t started) {
    trace_add(__FILE__, __LINE__);
    dmsg("cmd: DONE %s\n", logged);
    int took = static_cast<int>(lib_time() - started);
    // Whole seconds are compared, so a command is reported from a difference of 4 on.
    if (took <= 3) return;
    char start[81];
    snprintf(start, sizeof start, "%s", line);
    lower(start);
    // The test covers the first 80 characters of the line, not just the verb: a slow line with
    // "fcmd" anywhere in them goes unreported. One with "authinfo" is reported by that word alone.
    if (strstr(start, "fcmd")) return;
    if (strstr(start, "authinfo")) imsg("ncmd: slow cmd {authinfo} %d Seconds\n", took);
    else imsg("ncmd: slow cmd {%.80s} %d Seconds\n", logged, took);
}

// ---- Long-answer steps, one per mode -----------------------------------------------
void step_xover(int ch) { xover_finish(ch); }
void step_xhdr(int ch) { xhdr_finish(ch); }
void step_body(int ch) { ncmd_body_finish(ch); }
void step_list(int ch) { ncmd_list_finish(ch); }
void step_list_names(int ch) { ncmd_list_names_finish(ch); }
void step_newgroups(int ch) { ncmd_newgroups_finish(ch); }
void step_newnews(int ch) { ncmd_newnews_finish(ch, nullptr); }
// Two modes share one finisher; the second argument tells it which is running, 0 for M_HDR_BODY
// and 1 for M_HDR_ARTICLE.
void step_hdr_body(int ch) { ncmd_hdr_finish(ch, 0); }
void step_hdr_article(int ch) { ncmd_hdr_finish(ch, 1); }
void step_listgroup(int ch) { ncmd_listgroup_finish(ch); }

// Graph statistics clock.
time_t gstat_last_sample, gstat_last_rewrite;
}  // namespace

// Copies the two pointers, so the caller's struct need not outlive the call.
void ncmd_admin_verbs_set(const NcmdAdminVerbs &v) { admin_verbs = v; }

// ---- Dispatch ----------------------------------------------------------------------

int do_ncmd(int ch, const char *line) {
    // Taken before anything else so that after_command measures the whole command. The checks then
    // run in a fixed order: skipped article text, blank line, local-only verbs, length, login,
    // link, handler. The first that applies decides the reply, and the return value is 1 in every
    // case.
    time_t started = lib_time();
    if (!first_line_done) first_line();
    // Comes before parsing and logging, so skipped article text is neither run nor logged. The
    // match is exact: a doubled dot inside an article does not end the skipping.
    if (valid(ch) && wait_for_dot[ch]) {
        if (strcmp(line, ".") == 0) wait_for_dot[ch] = 0;
        return 1;
    }
    char verb[kVerbMax + 1];
    word(line, 0, verb, sizeof verb, kVerbMax);
    lower(verb);
    int len = static_cast<int>(strlen(line));
    char logged[kLogged + 8];
    // From here on log calls must use this masked copy, cut to kLogged characters, and not line,
    // which may hold a password.
    chan_logcopy(line, len, kLogged, logged, sizeof logged);
    int secret = chan_issecret(verb);
    if (config_true(C_LOG_EVERYTHING))
        imsg("cmd: Do cmdx[%d:%.100s] {%.100s}\n", ch, chan_getipname(ch), logged);
    if (!verb[0]) return 1;
    const Verb *v = find_verb(verb);
    // Tested before length and login, so a remote peer gets no answer to such a verb even when its
    // line is too long or it has not logged in.
    if ((v && (v->flags & V_LOCAL)) && !is_local_peer(ch)) return 1;  // xvmulti: no answer
    // These verbs bypass both the length limit and log_command, which is why they have log lines
    // of their own here.
    if (v && (v->flags & V_LONG)) {
        if (strcmp(verb, "xreplic") == 0 && config_true(C_LOG_IHAVE))
            imsg("%.90s (%d total)\n", logged, len);
        else if (strcmp(verb, "newnews") == 0)
            imsg("cmd: Do cmdx[%d:%.100s] {%.80s}\n", ch, chan_getipname(ch), logged);
    } else if (len > kLineLimit) {
        // Length is judged before login: an overlong line from a client that still has to log in
        // gets the refusal of its verb, not the 480.
        refuse_long(ch, line, logged);
        after_command(line, logged, started);
        return 1;
    } else {
        log_command(ch, verb, logged, secret);
    }
    if (gate_refuses(ch, v, verb)) {
        after_command(line, logged, started);
        return 1;
    }
    trace_add(__FILE__, __LINE__);
    trace_addmsg(logged);
    if (!v) run_unknown(ch, verb);
    else if (!link_refused(ch, v, line)) v->fn(ch, line);
    after_command(line, logged, started);
    return 1;
}

// ---- Long answers ----------------------------------------------------------------

void ncmd_end_answer(int ch) {
    // The dot line tells the client that the answer is complete, so call this after the last data
    // line has been written.
    chan_write_s(ch, ".\r\n");
    if (valid(ch)) nntp_setbusy(ch, 0);
}

// ---- Per-channel command state -----------------------------------------------------

void ncmd_chan_init(int ch) {
    if (!valid(ch)) return;
    // Resets what a previous connection on this channel number left behind. donedeny and nsucked
    // are not touched here; ncmd_clear_chan zeroes them.
    id_close(ch);
    wait_for_dot[ch] = 0;
    busy_senddot[ch] = 0;
    seq_init(ch);
}

void ncmd_clear_chan(int ch) {
    if (!valid(ch)) return;
    donedeny[ch] = nsucked[ch] = 0;
    // The mode has to be read before the next line overwrites it with -1, the value for no mode.
    if (ncmd_getmode(ch) == M_THREAD) imsg("ihavein_clear [%d] clearing thread flag!!!\n", ch);
    ncmd_set_mode(ch, -1);
}

void chan_setwaitdot(int ch, int flag) {
    if (valid(ch)) wait_for_dot[ch] = flag;
}
int chan_getdonedeny(int ch) { return valid(ch) ? donedeny[ch] : 0; }
void chan_setdonedeny(int ch, int flag) {
    if (valid(ch)) donedeny[ch] = flag;
}
int chan_getnsucked(int ch) { return valid(ch) ? nsucked[ch] : 0; }
void chan_setnsucked(int ch, int n) {
    if (valid(ch)) nsucked[ch] = n;
}

// ---- Operations ----------------------------------------------------------------------

void ncmd_reload() {
    imsgf("Reload vopal.conf\n");
    // Loaded first, so the steps below already run with the new settings.
    config_load();  // a missing or empty file keeps the settings in force
    imsgf("Reload newsfeeds.conf\n");
    db_reload();
    feed_reload();
    imsgf("Reload access.conf\n");
    access_read();
    imsgf("Reinit debug mode\n");
    debug_init();
    suck_load();
    lib_recheck_space();
    imsgf("Reload expire.conf\n");
    expire_pile_load();
    imsgf("Reload Done\n");
}

void ncmd_backgnd() {
    if (!config_true(C_GSTAT)) return;
    time_t now = lib_time();
    // The first call just starts both clocks; without this the difference from 0 would trigger a
    // sample and a rewrite straight away.
    if (gstat_last_sample == 0) gstat_last_sample = gstat_last_rewrite = now;
    // Samples fall on seconds divisible by 10, and the lower bound stops a second one within the
    // same second. After a start at 1005, 1010 is too early (5 seconds), so the first sample comes
    // at 1020. A tick that misses such a second waits for a later one.
    if (now - gstat_last_sample > 8 && now % 10 == 0) {
        long long elapsed = 0;
        long long idle = nntp_getidle2(&elapsed);
        // Drops an unusable reading and keeps the division below from dividing by zero. The clocks
        // stay as they are, and the rewrite check is skipped for this call too.
        if (elapsed < 1 || idle > elapsed) return;
        // Busy time in tenths of a percent: elapsed 10000 and idle 7500 give 2500 * 1000 / 10000 =
        // 250. The debug line shows 25, while the graph gets 250.
        long long busy10 = (elapsed - idle) * 1000 / elapsed;
        dmsg("ncmd: Busy %d %d %d\n", static_cast<int>(busy10 / 10), static_cast<int>(idle),
             static_cast<int>(elapsed));
        gstat_xadd("Busy %", static_cast<int>(busy10));
        gstat_xsend();
        gstat_last_sample = now;
    }
    if (now - gstat_last_rewrite > 500) {
        gstat_rewrite();
        gstat_last_rewrite = now;
    }
}

void ncmd_reset() {
    for (int ch = 0; ch < kMaxChan; ch++) {
        busy_senddot[ch] = wait_for_dot[ch] = donedeny[ch] = nsucked[ch] = 0;
    }
    // The next do_ncmd runs first_line again. The handlers in admin_verbs are kept.
    first_line_done = 0;
    gstat_last_sample = gstat_last_rewrite = 0;
}

void ncmd_chan_hooks(ChanHooks &h) {
    h.command = do_ncmd;
    h.init_commands = ncmd_chan_init;
    // The reader commands' long answers, with the profiler point of each.
    // GROUP_SUCK ends when the header cache has the group (chan_mode_end),
    // THREAD when its thread gives the channel back.
    h.steps[M_XOVER] = {step_xover, X_XOVER, nullptr};
    // The M_ constants index the table, so a new long-answer mode needs its own entry here. -1
    // stands where a mode has no profiler point.
    h.steps[M_XHDR] = {step_xhdr, X_XHDR, nullptr};
    h.steps[M_BODY] = {step_body, X_FBODY, nullptr};
    h.steps[M_LIST] = {step_list, X_FLIST, nullptr};
    h.steps[M_LIST_NAMES] = {step_list_names, -1, nullptr};
    h.steps[M_NEWGROUPS] = {step_newgroups, X_FNEWGROUPS, nullptr};
    h.steps[M_NEWNEWS] = {step_newnews, X_FNEWNEWS, nullptr};
    h.steps[M_HDR_BODY] = {step_hdr_body, -1, nullptr};
    h.steps[M_HDR_ARTICLE] = {step_hdr_article, -1, nullptr};
    // Has no step to run per pass, since the channel is just waiting; ncmd_group_finish gives the
    // answer once the group has been fetched.
    h.steps[M_SUCK_GROUP] = {nullptr, -1, ncmd_group_finish};
    h.steps[M_LISTGROUP] = {step_listgroup, -1, nullptr};
}
