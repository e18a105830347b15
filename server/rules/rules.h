// rules.h: the article filters and rules, as the rest of the server sees
// them: the rule language (a feed's rules file compiled into a program and
// run on each article routed to that feed) with its own regular-expression
// engine, the spam filter of the local feed with the score words and the
// administrator's rules commands, the external article filter process, and
// NoCeM notices. One module each, in this header's order:
//   rules_comp.cpp  the rule compiler, the built-in function table, the message function
//   rules_run.cpp   the runner: the article scan, the flags, the blocks, the functions' values
//   regex.cpp       the regular-expression engine of the rule language
//   spam.cpp        the spam filter, kept refused articles, score words, the rules commands
//   filter.cpp      the external filter (FILTER_CMD) and its exchange
//   nocem.cpp       NoCeM notices, their queue, the filters' status line
//   spam.cpp also keeps the feed view below (what the rules ask of the feeds)
// What they share among themselves is in rules_int.h, regex.h, spam.h,
// filter.h and nocem.h; nothing outside server/rules includes them.
//
// A rules file holds one statement per line (continued by a trailing
// backslash), for example:
//     $big = "100" + "000"
//     if (size() > $big) reject "too big"
//     if (isin(subject, "make money")) and (!exists(approved)) then
//         setflag(skip_dup)
//     else
//         accept "ok"
//     end if
// Main thread only (NoCeM and the external filter under M_MAIN); one compile
// or run at a time.
#pragma once

#include "lib/str.h"

// ============================================================================
// The rule compiler (rules_comp.cpp)
// ============================================================================
struct FPROG;  // one compiled rules file, held by its feed (Feed.rules_code)

// ---- The feed view (spam.cpp) ---------------------------------------------------------
// What the rules ask of the feeds about the article being routed and of the
// feeds' rule files. The server fills it once at start
// (server_hooks_register); a member left null answers for no feed: not a
// local post, no peer name, nothing skipped, no rule files.
struct RulesFeedRules {
    const char *rules;  // the feed's rules file as configured, null when none
    const char *site;   // the feed's name
    FPROG **code;       // the feed's compiled program, replaced on a reload
};
struct RulesFeedView {
    int (*ispost)();             // a local post
    const char *(*ipname)();     // the peer that sent it
    int (*skipdup)();            // spam-filter parts to skip for it
    int (*skipfrom)();
    int (*skipfilter)();
    int (*rules_at)(int i, RulesFeedRules *out);  // feed i's rule file; 0 past the last
};
void rules_feed_view_set(const RulesFeedView &view);

// Compiles a rules file; null when it cannot be opened (vfilter_error tells
// why) or a condition cannot be compiled. Other faults cost only their
// statement and are reported through the message function. The caller owns
// the program and frees it with vfilter_free.
FPROG *vfilter_compile(const char *path);
void vfilter_free(FPROG *program);  // null is ignored
// Sets the function through which compiler and runner report: it gets one
// finished text ending in a line feed (never a format). Null: the log.
void vfilter_emsg(void (*fn)(const char *text));

// ============================================================================
// The rule runner (rules_run.cpp)
// ============================================================================
// Runs the program on an article (head, blank line, body; CR LF line ends)
// of len bytes; nothing past len is read. 1 accept, 0 reject. reason (600
// bytes) receives "No Rule Applied" when no accept or reject was reached,
// else "line %d: %.200s" with a "<hdr:NAME>" marker replaced by that
// header's value.
int vfilter_run(FPROG *program, const char *text, int len, char *reason);
// The flags skip_filter, skip_from and skip_dup of the last run (0 before any).
int skip_filter();
int skip_from();
int skip_dup();

// ============================================================================
// Regular expressions (regex.cpp)
// ============================================================================
// The server's own engine (not the C library's), for the patterns of rexp,
// rexp_case, splitrexp and lastrexp; its syntax and its bound on the work of
// a search are described in regex.h.
struct OBJ;  // one pattern element

// A compiled pattern. The caller allocates it (zeroed); reg_regcomp fills
// it and reg_regfree empties it.
struct REGEX_T {
    OBJ *list;           // the node of the last alternative; null when empty
    int overrun_logged;  // the step budget was exceeded and logged
    char src[101];       // the pattern's first 100 characters, for log lines
};

constexpr int kRegCaseBlind = 2;  // the flag bit that selects case-blind matching

// 0 on success, 1 on failure (reg_regerror then gives the message). Flag bit
// kRegCaseBlind selects case-blind matching; other bits are ignored.
int reg_regcomp(REGEX_T *re, const char *pattern, int flags);
// 0 when the pattern is found in the NUL-terminated text, 1 when not (also
// when the search ran out of its step budget).
int reg_regexec(REGEX_T *re, const char *text);
int reg_regfree(REGEX_T *re);  // frees every element and clears list; 1

// ============================================================================
// The spam filter, score words and the rules commands (spam.cpp)
// ============================================================================
// Four kinds of evidence kept in memory: reject words (filter.dat,
// filter.net and the hash rules of newsfeeds.conf), checksums of article
// bodies, counts per sender or posting host, and counts per sender and
// subject; counts are aged every SPAM_AGE seconds. The last refused articles
// are kept as spam_N.tmp and rules_N.tmp in the work area. The score words
// (filter.scr) are a second word list with a score each. Routing (route.cpp)
// decides when the filter runs and what a refusal means for the peer.

// ---- Figures shown by the feed status ---------------------------------------------------
extern int spam_nfile;    // reject words loaded
extern long long totspam; // articles tested
extern long long totrej;  // reject-word hits
extern long long totdup;  // duplicate bodies
extern long long totfrom; // sender counts that found spam
extern long long totsubj; // sender-and-subject counts that found spam

// ---- The spam test -----------------------------------------------------------------------
// 1 when the article is spam, with reason (600 bytes) filled; else 0.
// ncross: the article's number of newsgroups. Ages the counts when SPAM_AGE
// has passed; the skip flags of routing (feed_isskip*) leave tests out.
int spam_test(String article, int ncross, char *reason, const char *msgid);
// Keeps an article refused by a rule program as the next rules_N.tmp.
void spam_store(String article);
int spam_reject(const char *text, int ncross, char *reason);  // reject words in the text

// ---- Reject words ---------------------------------------------------------------------------
// Loads one word per line (only while SPAM_STOP is true); 1, or 0 when the
// file is missing.
int spam_rej_load(const char *path);
int spam_rej_add(const char *word);  // 1 added; 0 for a word of fewer than 3 characters
void spam_rej_free();
void spam_rej_show(int ch);  // "%08d %s\r\n" (hits, word) for every word, to the channel

// ---- Count tables -------------------------------------------------------------------------------
void spam_crc_age();   // every checksum entry loses SPAM_DUP_HITS and SPAM_DUP_CROSS
void spam_from_age();  // every sender entry loses SPAM_FROM_HITS and SPAM_FROM_CROSS

// ---- Score words ------------------------------------------------------------------------------------
int score_load(const char *path);          // "score:word" lines; 0 when the file is missing
void score_free();

// ---- Administrator commands ------------------------------------------------------------------------
// Re-reads filter.scr and recompiles every feed's rules file, the compiler's
// messages going to the channel. A file that no longer compiles leaves its
// feed with the program it had.
void cmd_rules_reload(int ch);
// Compiles rulefile with tracing to the channel, runs it on the article in
// msgfile and writes the result line. Names without a "/" are files of the
// configuration directory; the caller has checked the names.
void cmd_rules_trace(int ch, const char *rulefile, const char *msgfile);
void cmd_rules_group(int ch, const char *group, const char *action);  // does nothing
void spam_reset();  // as at start (tests): every table and list empty

// ============================================================================
// The external article filter (filter.cpp)
// ============================================================================
// The one FILTER_CMD process of the server: started without a shell, with an
// empty environment; one article and one reply code over its two pipes.
// Only on a server that writes the store (not read-only, not the expire
// process). The exchange stalls the server while it waits.
void filter_init();   // start-up: starts the filter when FILTER_CMD is set
void filter_idle();   // every 10 s or more: starts it again when none runs
void filter_close();  // stops it (after a failed exchange and at exit)
void filter_reset();  // as at start (tests): the process a test left killed, counters at 0
// Judges an article (header, empty line, body, CR LF lines): below 400
// accepts, 400 and above rejects. Besides the filter's own 100..999: 235
// longer than SPAWN_FILTER_MAX (not shown to the filter), 236 no filter
// running (accepted unfiltered), 503 the exchange failed and the filter was
// stopped (kFilterTooBig, kFilterNone, kFilterFailed of filter.h).
int filter_isok(const char *text, int len);

// ============================================================================
// NoCeM notices and the filters' status line (nocem.cpp)
// ============================================================================
// The issuer rules of nocem.conf, the check of incoming notices (group,
// "@@NCM" subject, issuer and type, PGP signature; the check waits for its
// program), the queue of listed message-ids in the work area and the
// once-a-second job that cancels listed articles or enters unseen ids into
// the history so that they are refused later.
int nocem_load();  // (re)reads nocem.conf; 1, or 0 when it is missing
// An incoming article with its lower-cased group names: 1 when it was an
// accepted notice whose ids were queued, else 0 (the article is stored anyway).
int nocem_filter(String article, char **groups, int ngroups);
void nocem_background();                    // once a second: works on the queue
void nocem_test(int ch, const char *file);  // verb test_nocem: checks a notice file
// Status line of NoCeM and the external filter (static text; "" when neither runs).
const char *filter_status();
void nocem_reset();  // as at start (tests): no rule, nothing queued or counted
