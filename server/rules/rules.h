// rules.h: the article rule language: a feed's rules file compiled into a
// program (FPROG) and run on each article routed to that feed.
// rules_comp.cpp owns the compiler (statements, variables, conditions, the
// built-in function table) and the message function both halves report
// through; rules_run.cpp owns the runner (the one-pass article scan, the
// flags, then/else/end blocks, the built-in functions' values). Patterns are
// compiled and searched by the engine of regex.h.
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
// Main thread only; one compile or run at a time.
#pragma once

#include "server/rules/regex.h"

// ---- Program records ---------------------------------------------------------------
constexpr int kRuleHeaders = 100;       // header name slots of a program
constexpr int kRuleHeadersUsed = 91;    // names a rules file may register
constexpr int kRuleFlags = 300;         // flag slots (values of a run, names of a program)
constexpr int kRuleFlagsUsed = 291;     // names a rules file may register
constexpr int kRuleReasonMax = 599;     // reason texts (buffers of 600 bytes)

// Statement actions; their trace names are "A_NONE", "A_ACCEPT", "A_REJECT",
// "A_THEN", "A_ELSE", "A_ENDIF", "SETFLAG", "CLEARFLAG", "PRINT", "SET", "ADD",
// "SUB", "MUL", "DIV", "ADDVAR", "SUBVAR", "EQ", "SCORE_ONE", "SCORE_ALL".
enum RuleAction {
    A_NULL, A_ACCEPT, A_REJECT, A_THEN, A_ELSE, A_END, A_SETFLAG, A_CLEARFLAG, A_PRINT, A_SET,
    A_ADD, A_SUB, A_MUL, A_DIV, A_ADDVAR, A_SUBVAR, A_EQ, A_SCORE_ONE, A_SCORE_ALL
};
// How an expression meets the next one of its condition ("and", "lessthan",
// "greaterthan", "equals"): O_AND stands alone, the others compare the two.
enum RuleOp { O_AND, O_LESSTHAN, O_GREATERTHAN, O_EQUALS };

// One function call in a condition.
struct FEXP {
    int fn;         // row of the built-in function table; -1 while unset
    int binop;      // RuleOp
    int header;     // by function: a header number, a flag number or a number
    int isnot;      // written with a leading "!"
    REGEX_T reg;    // the compiled pattern of rexp, rexp_case, splitrexp, lastrexp
    REGEX_T mask;   // set only by the alternative compile: a match makes the test false
    char *p2;       // the function's text argument (owned)
    FEXP *next;
};

// One statement.
struct LINE {
    int action;     // RuleAction
    int lineno;     // the file line that ended the statement
    int p1;         // flag number of a flag action
    int p2;         // the number of set/add/sub/mul/div; the second flag of addvar/subvar/eq
    char *reason;   // the word after accept, reject or print (owned; null for others)
    char *src;      // the first 100 characters of the statement (owned)
    FEXP *elist;    // the condition, null for an unconditional statement
    LINE *next;
};
typedef LINE Linex;

// One compiled rules file, held by its feed (Feed.rules_code).
struct FPROG {
    Linex *lines;                 // the statements in file order
    char *headers[kRuleHeaders];  // lower-case names of the headers tested, by header number
    int nheaders;
    char *flags[kRuleFlags];      // lower-case flag names, by flag number
    int nflags;
    // This program's numbers of the flags every program has, so that each
    // feed's program reads its own skip flags.
    int skip_filter_flag, skip_from_flag, skip_dup_flag, last_flag;
};
typedef FPROG FProg;

// ---- Compiler (rules_comp.cpp) -------------------------------------------------------
// Compiles a rules file; null when it cannot be opened (vfilter_error tells
// why) or a condition cannot be compiled. Other faults cost only their
// statement and are reported through the message function. The caller owns
// the program and frees it with vfilter_free.
FPROG *vfilter_compile(const char *path);
void vfilter_free(FPROG *program);  // null is ignored
// Sets the function through which compiler and runner report: it gets one
// finished text ending in a line feed (never a format). Null: the log.
void vfilter_emsg(void (*fn)(const char *text));
void vfilter_trace(int on);   // trace lines of compiler and runner on or off
const char *vfilter_error();  // "No Error", or why the last file could not be read

// ---- Runner (rules_run.cpp) -------------------------------------------------------------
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
// Replaces the first "<hdr:NAME>" marker of the text (a buffer of size
// bytes) by the header's value in the run in progress (the runner calls it
// for its reasons); 1 when a marker was found.
int vfilter_sub_header(char *text, int size);
