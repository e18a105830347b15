// spam.h: the spam filter of the local feed, the score words of the rule
// language, and the administrator's rules commands.
// Owns four kinds of evidence kept in memory: reject words (filter.dat,
// filter.net and the hash rules of newsfeeds.conf), checksums of article
// bodies, counts per sender or posting host, and counts per sender and
// subject; counts are aged every SPAM_AGE seconds. Keeps the last refused
// articles as spam_N.tmp and rules_N.tmp in the work area. The score words
// (filter.scr) are a second word list with a score each. Routing (route.cpp)
// decides when the filter runs and what a refusal means for the peer.
// Main thread only.
#pragma once

#include "lib/str.h"

// ---- Figures shown by the feed status ---------------------------------------------------
extern int spam_nfile;    // reject words loaded
extern int score_nfile;   // score words loaded
extern int spam_ncrc;     // body checksum entries held
extern int spam_ndup;     // sender entries held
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

// The four tests, each 1 with a reason (600 bytes) or 0.
int spam_reject(const char *text, int ncross, char *reason);  // reject words in the text
int spam_crc(String article, int ncross, char *reason);      // the same body again and again
int spam_from(String article, int ncross, char *reason);     // one sender or posting host
int spam_subject(String article, int ncross, char *reason);  // one sender with one subject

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
void spam_crc_trim();  // empties whole checksum chains until the table is under SPAM_DUP_TOTAL
void spam_dup_free();  // empties the sender table and its key pool
// Copies a key into the key pool; null (logged) when the pool is full.
char *spam_dup(const char *text);
// The checksummed length of a body (from its blank line, len bytes): the
// body less its last line (a changing tag) when enough stays before it.
int spam_skip_line(const char *body, int len);

// Settings with their defaults (a value below 1, or unset, gives the default).
int spam_dup_total();
int spam_dup_cross();
int spam_dup_hits();
int spam_from_total();
int spam_from_cross();
int spam_from_hits();
int spam_subject_hits();

// ---- Score words ------------------------------------------------------------------------------------
int score_load(const char *path);          // "score:word" lines; 0 when the file is missing
int score_add(const char *word, int score);  // 1 added; 0 for a word of fewer than 3 characters
void score_free();
// The score of the first score word found in the text, with a hit counted;
// reason (600 bytes, may be null) tells which. 0 when none is found.
int score_one(const char *text, char *reason);
int score_all(const char *text);  // the sum over every occurrence of every score word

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
