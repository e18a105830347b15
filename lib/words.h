// words.h: the text routines every parser of the server uses: word pickers,
// in-place tokenizers, case-folding compares and searches, bounded copies and
// trims, escape decoders, a string hash, two check values and the parser of
// multi-part subjects.
// Routines that give text give it in a static buffer of their own that the
// next call of the same routine overwrites: copy what you keep. None of them
// is re-entrant; in the server callers hold M_MAIN or run on the main thread.
// Case folding touches ASCII letters only; other bytes compare unchanged.
#pragma once

#include "lib/emsg.h"  // VOPAL_PRINTF

// ---- Word pickers ----------------------------------------------------------
// A word is a run of characters other than blank and tab; words count from 0
// after the blanks that begin the line. Each gives the n-th word, cut at its
// end (empty when the line has fewer words), in its own buffer.
char *get_word(const char *line, int n);       // at most 499 characters
char *get_word_long(const char *line, int n);  // at most 14000 (long command arguments)
char *get_wordv(const char *line, int n);      // at most 14990 (newsfeeds.conf values)
char *get_wordnolf(const char *line, int n);   // at most 499; CR and LF also separate
// The rest of the line from the n-th word on (at most 499 characters), not
// cut at blanks. A leading "!" sets the negation flag and is dropped; text
// that then begins with a double quote gives what lies up to the next one.
char *get_wordq(const char *line, int n);
int word_isnot();  // 1 when the last get_wordq met a "!"

// ---- Rest of a line (at most 399 characters; empty with fewer words) --------
char *get_rest(const char *line, int n);         // leading blanks count as an empty word 0
char *get_rest_better(const char *line, int n);  // leading blanks skipped first
char *get_rest2(const char *line, int n);        // get_rest less its last character

// ---- Tokenizers --------------------------------------------------------------
// All split text in place (separators become NUL), fill array with pointers
// into it followed by a null entry and return the count. array must hold max
// entries; at most max - 5 tokens are taken and the rest of the text ignored.
int token_split(char *text, char **array, const char *separators, int max);  // no empty tokens
// Pieces between single occurrences of separator[0], empty ones included;
// logs "Too many tokens in this header line\n" when it stops early.
int token_split2(char *text, char **array, const char *separator, int max);
// Blank- and tab-separated; a token opened by a double quote runs to the next
// one (quotes dropped, a backslash inside is an ordinary character); outside
// quotes "=" is always a token of its own (a=b gives a, =, b).
int token_quote(char *text, char **array, int max);

// ---- Compares and searches -------------------------------------------------
int strcmpnc(const char *a, const char *b);          // folded difference at the first mismatch
int strncmpnc(const char *a, const char *b, int n);  // the same over at most n characters
char *mystrchr(const char *text, int c);             // first c, null when absent
char *mystrchrnc(const char *text, int c);           // the same ignoring case
char *mystrstr(const char *text, const char *pattern);    // null for an empty pattern
char *mystrstrnc(const char *text, const char *pattern);  // the same ignoring case
char *strupr(char *text);  // in place; returns text
char *strlwr(char *text);  // in place; returns text
// Warns once per call that holds a capital letter (AUTH_CASE advice), then
// lower-cases the password in place.
void strlwr_warn(char *password);

// ---- Copies and trims ------------------------------------------------------
// snprintf into buffer (at most size - 1 characters and a NUL); a null buffer
// or format or a size of 0 does nothing.
void lprintf(char *buffer, int size, const char *format, ...) VOPAL_PRINTF(3, 4);
char *ncpy(char *dst, const char *src, int n);    // at most n characters; dst needs n + 1 bytes
char *ncat(char *dst, const char *src, int size); // dst, a buffer of size bytes, keeps size - 1
char *xtrunc(const char *text);             // copy cut to 80 characters
char *str_trunc(const char *text, int n);   // copy cut to n characters, at most 300
char *lib_safe(const char *text);           // copy cut to 90 characters
char *nocrlf(const char *text);             // copy cut to 200, CR and LF turned into blanks
// From the first "<" to the next ">" inclusive (to the end without one);
// empty when there is no "<" or that part is longer than 200 characters.
char *lib_trim_msg(const char *text);
void str_trimspace(char *text);  // cuts at the first blank
void str_trimtabs(char *text);   // strips blanks and tabs at both ends (keeps at most 599)
void struntab(char *text);       // tabs become blanks
// Copy with \n, \r and \\ decoded; a backslash before anything else, or at
// the end, stays as written.
char *str_decodelf(const char *text);
// Copy with "+" as a blank and a backslash making the next character literal;
// null gives an empty text.
char *lib_unescape(const char *text);

// ---- Numbers, hashes and check values --------------------------------------
void cvt_numfile(int n, int *a, int *b);   // a = n / 100, b = n % 100
void cvt_numfile2(int n, int *a, int *b);  // a = (n / 100) * 100, b = n % 100
int str_hash(const char *text, int max);   // 0 .. max - 1 (0 when max < 1); a fixed formula
int lib_crc(const char *text);             // 16-bit check value, 0 .. 65535
int lib_ncrc32(const char *text, int length);  // 32-bit value over 16-bit words, >= 0

// ---- Multi-part subjects -----------------------------------------------------
// "name.ext (3/12)": base gets the text before the bracket (buffer of 600
// bytes), file_name the word holding the base's last "." ("file.dat" when
// none; buffer of 101 bytes). 1 when 1 <= total <= 1000 and 0 <= part <= total.
int parts_subject(const char *subject, char *base, char *file_name, int *part, int *total);
// For the web news reader: the last "(" (else the last "["), base before it
// (at most 599 characters), part after it and total after the next "/".
// 0 when there is no bracket or no "/".
int parts_subject_yenc(const char *subject, char *base, int *part, int *total);

// Times the system's substring search against mystrstr once at start and
// logs which one is faster; nothing depends on the answer.
void strstr_test();

// The users-file password hash, 0 .. 999999: a stored password is
// "$1<salt>.<hash>" (both decimal). The server, the manager and vopalctl
// must compute it alike, so it lives here once.
int pass_hash(int salt, const char *text);
// The stored form of a password with a random salt (0 .. 99999); static;
// null when the system gives no randomness.
const char *pass_encrypt(const char *password);
