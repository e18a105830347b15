// rules_int.h: what the rule compiler (rules_comp.cpp) and the runner
// (rules_run.cpp) share: the program records, the built-in function table
// and the message and trace switches; also the compiler's and the runner's
// entry points that only the folder calls (the rules commands of spam.cpp
// switch tracing). Nothing outside server/rules (and its tests) includes it.
#pragma once

#include "lib/emsg.h"  // VOPAL_PRINTF
#include "server/rules/regex.h"
#include "server/rules/rules.h"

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

// ---- Compiler and runner entry points used only inside the folder ------------------
void vfilter_trace(int on);   // trace lines of compiler and runner on or off
const char *vfilter_error();  // "No Error", or why the last file could not be read
// Replaces the first "<hdr:NAME>" marker of the text (a buffer of size
// bytes) by the header's value in the run in progress (the runner calls it
// for its reasons); 1 when a marker was found.
int vfilter_sub_header(char *text, int size);

// One row of the built-in function table: compile fills an expression from
// its argument words (0: it cannot be compiled); run gives its value for the
// article of the current run.
struct FNS {
    const char *name;
    int narg;  // 0, 1 or 2
    int (*compile)(FEXP *e, const char *a1, const char *a2);
    int (*run)(FEXP *e);
};
extern const FNS flist[];
extern const int kFnCount;
constexpr int kFnConstant = 0;  // row of bare numbers

// The alternative pattern compile, a compile operation of the table's form
// bound to no row: a1 the header, a2 the pattern, compiled case-blind by
// vf_comp_alt. Only while a file is compiled (it registers the header).
int gnu_comp_rexp(FEXP *e, const char *a1, const char *a2);
// Its pattern half, for an engine without look-aheads or class escapes:
// \s \S \d \D become "[ \t]" "[^ \t]" "[0-9]" "[^0-9]"; each "(?!" group (to
// the next ")") is deleted from the pattern compiled into e->reg, and every
// top-level alternative that held one, its "(?!" made "(", joins the pattern
// compiled into e->mask. Replaces what e->reg and e->mask held; reg_regcomp's
// flags. 1, or 0 after "Regular expression failed" with both left empty.
int vf_comp_alt(FEXP *e, const char *pattern, int flags);

// Run values of the table's rows (rules_run.cpp), in table order.
int run_constant(FEXP *e);
int run_rexp(FEXP *e);
int run_splitrexp(FEXP *e);
int run_lastrexp(FEXP *e);
int run_match(FEXP *e);
int run_strcmp(FEXP *e);
int run_size(FEXP *e);
int run_matchall(FEXP *e);
int run_matchone(FEXP *e);
int run_split(FEXP *e);
int run_isin(FEXP *e);
int run_isinlist(FEXP *e);
int run_isflag(FEXP *e);
int run_exists(FEXP *e);
int run_isbinary(FEXP *e);
int run_isbinaryn(FEXP *e);
int run_ishtml(FEXP *e);
int run_isencodedtext(FEXP *e);
int run_isencodedhtml(FEXP *e);
int run_isencodedurl(FEXP *e);
int run_isencodedexe(FEXP *e);
int run_isuuencoded(FEXP *e);
int run_isbase64(FEXP *e);
int run_isimage(FEXP *e);
int run_lines(FEXP *e);
int run_allmod(FEXP *e);
int run_anymod(FEXP *e);
int run_get(FEXP *e);
int run_islocalpost(FEXP *e);
int run_attach(FEXP *e);
int run_isinc(FEXP *e);

// Formats a message and hands it, ended by a line feed, to the message function.
void vf_say(const char *fmt, ...) VOPAL_PRINTF(1, 2);
int vf_tracing();                       // the trace switch
const char *vf_action_name(int action);  // trace name of a RuleAction
const char *vf_op_name(int op);          // trace name of a RuleOp

// ---- The feed view (spam.cpp) ------------------------------------------------------
int rules_feed_ispost();  // the article being routed is a local post
