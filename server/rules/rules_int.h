// rules_int.h: what the rule compiler (rules_comp.cpp) and the runner
// (rules_run.cpp) share: the built-in function table and the message and
// trace switches. Nothing outside those two files includes it.
#pragma once

#include "lib/emsg.h"  // VOPAL_PRINTF
#include "server/rules/rules.h"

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
