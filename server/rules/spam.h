// spam.h: the spam filter's own names (its entry points for the rest of the
// server are in rules.h): the single tests, the count tables, the settings
// and the score words as the rule runner reads them.
// Main thread only.
#pragma once

#include "lib/str.h"
#include "server/rules/rules.h"

// ---- Table sizes ---------------------------------------------------------------------------
extern int score_nfile;   // score words loaded
extern int spam_ncrc;     // body checksum entries held
extern int spam_ndup;     // sender entries held

// ---- The spam test -----------------------------------------------------------------------
// The other three tests (spam_reject is in rules.h), each 1 with a reason
// (600 bytes) or 0.
int spam_crc(String article, int ncross, char *reason);      // the same body again and again
int spam_from(String article, int ncross, char *reason);     // one sender or posting host
int spam_subject(String article, int ncross, char *reason);  // one sender with one subject

// ---- Count tables -------------------------------------------------------------------------------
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
int score_add(const char *word, int score);  // 1 added; 0 for a word of fewer than 3 characters
// The score of the first score word found in the text, with a hit counted;
// reason (600 bytes, may be null) tells which. 0 when none is found.
int score_one(const char *text, char *reason);
int score_all(const char *text);  // the sum over every occurrence of every score word
