// regex.h: the regular-expression engine's own names (its entry points for
// the rest of the server are in rules.h): the server's own engine, a small
// backtracking matcher over a list of pattern elements. Its only user is the
// article rule language (rexp, rexp_case, splitrexp, lastrexp). It does not
// use the C library's regular expressions.
//
// Syntax: literals, ".", "^", "$", sets "[a-z]" and "[^...]", groups "(...)"
// and "(?:...)", negative look-aheads "(?!...)", alternatives "|", the
// quantifiers * + ? {n} {n,m}, and the escapes \s \S \w \W \d \D \b \B \< \>
// \xHH \r \n \t. Case-blind patterns fold ASCII letters of literals only; sets
// always compare exactly.
//
// Work per search is bounded: a search that runs out of its step budget
// counts as no match and is logged once per compiled pattern.
// Module-wide state: one compile or search at a time, main thread only.
#pragma once

#include "server/rules/rules.h"

// Element kinds, in this order.
enum RegType : char {
    T_CHAR,        // one literal character
    T_MASK,        // a character set
    T_ANY,         // any character, CR and LF included
    T_OR,          // head of an alternative
    T_OR_TOP,      // an alternation bar while compiling
    T_START,       // beginning of the text
    T_END,         // end of the text, or before CR or LF
    T_NOT,         // negative look-ahead
    T_GROUP,       // group
    T_BOUNDARY,    // \b
    T_NBOUNDARY,   // \B
    T_BEGIN_WORD,  // \<
    T_END_WORD,    // \>
};

// One pattern element. A compiled pattern is a chain of alternatives: each
// T_OR node starts one alternative, its next chain is that alternative's
// elements, and its or_ points to the alternative written before it.
struct OBJ {
    char type;              // RegType
    unsigned char c;        // the character of a T_CHAR
    int min, max;           // repetition bounds (1 and 1 without a quantifier)
    unsigned char *mask;    // 256 entries: a T_MASK's set; on the list's first
                            // element the first-character table
    int icase;              // on the list's first element: 1 for case-blind
    OBJ *next;              // the following element of the sequence
    OBJ *or_;               // T_OR: the previous alternative; T_GROUP, T_NOT: the
                            // sub-pattern ("or" is a C++ keyword)
    // The engine's own note, for the search numbered gen, of positions where
    // the rest of this element's chain fails; nothing outside regex.cpp reads it.
    unsigned long long gen;
    int fail_lo, fail_hi;
};
typedef OBJ Obj;

// ---- Errors ------------------------------------------------------------------------------
// Copies the module's error text (at most size - 2 characters) into buf;
// code and re are ignored.
void reg_regerror(int code, const REGEX_T *re, char *buf, int size);
// The error text after a failed compile; after a search the first 20
// characters of the text where the match starts, or "None". Static buffer.
const char *reg_error();
