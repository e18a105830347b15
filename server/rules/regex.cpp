// regex.cpp: the rule language's regular-expression engine: compiling a
// pattern into element chains and searching texts with them.
//
// Before touching this file:
// - Matching is a recursive walk. match_seq(e, pos) answers the end position
//   of the first way the chain from e matches at pos (-1 for none); reaching
//   the end of a chain is success. A group repeats its sub-pattern taking the
//   first way it matches each time, and tries the rest of its own chain after
//   every count; simple elements try every count, shortest first.
// - match_seq is a pure function of (element, position) for one text, which
//   the failure note of simple elements relies on: each simple element keeps
//   one interval of positions where the rest of its chain is known to fail
//   (and whose characters it takes), so that backtracking never tries the
//   rest of a chain twice at one position; overlapping intervals merge.
//   Failures caused by the recursion limit are not noted.
// - Every search has a step budget that grows with the text, so that no
//   pattern can make a search exponential; a search out of budget is no match.
// - The state is module-wide; one compile or search at a time (main thread).

#include "server/rules/regex.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/emsg.h"
#include "lib/memdebug.h"
#include "lib/vopal.h"

namespace {

constexpr int kCompDepth = 400;     // fixed: deepest nesting of sequences
constexpr int kMatchDepth = 500;    // fixed: deepest matching recursion
constexpr int kRepeatMax = 9999;    // fixed: the bound of + and *
constexpr int kErrMax = 400;        // fixed: error and match text
constexpr int kMatchShow = 20;      // fixed: characters of the match text
// Tuning: steps allowed per search, a base plus a share per text byte, so
// that a long header or body can still be searched by a linear pattern.
constexpr long kStepBase = 1000000;
constexpr long kStepsPerByte = 16;

char errtext[kErrMax + 1] = "None";
bool word_built;
bool word_char[256];

// Compile state.
const char *pat;      // the pattern position being read
int comp_depth;
int comp_failed;

// Search state.
const unsigned char *txt;
int tlen;
int icase;
int furthest;         // the furthest text position any element consumed up to
long steps, budget;
bool gave_up;
int depth;
int overflows;        // recursion-limit hits during this search
unsigned long long gen;  // search number; element failure notes of other searches are stale

void set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void set_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(errtext, sizeof errtext, fmt, ap);
    va_end(ap);
}

void build_word_table() {
    if (word_built) return;
    for (int c = 0; c < 256; c++)
        word_char[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_';
    word_built = true;
}

int fold(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// ---- Compiling ------------------------------------------------------------------------

OBJ *reg_newobj(int type) {
    // The guarded allocator aborts with a report when memory is exhausted.
    OBJ *o = static_cast<OBJ *>(check_calloc2(1, sizeof(OBJ), M_VFILTER, __FILE__, __LINE__));
    o->type = static_cast<char>(type);
    o->min = o->max = 1;
    return o;
}

unsigned char *new_table() {
    return static_cast<unsigned char *>(check_calloc2(1, 256, M_VFILTER, __FILE__, __LINE__));
}

// The one compile failure reported through the error text.
void rfail(const char *rest) {
    set_error("No right brace found %s", rest);
    comp_failed = 1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// After "\x": two hexadecimal digits give that byte (consumed); else -1.
int get_hex() {
    int hi = hex_value(pat[0]);
    int lo = hi < 0 ? -1 : hex_value(pat[1]);
    if (lo < 0) return -1;
    pat += 2;
    return hi * 16 + lo;
}

// One member character of a set, escapes decoded; pat moves past it.
int set_char() {
    unsigned char c = static_cast<unsigned char>(*pat++);
    if (c != '\\' || !*pat) return c;
    char e = *pat++;
    switch (e) {
    case 'r': return '\r';
    case 'n': return '\n';
    case 't': return '\t';
    case 'x': {
        int v = get_hex();
        return v < 0 ? 'x' : v;
    }
    default: return static_cast<unsigned char>(e);
    }
}

// pat is just after "[".
OBJ *r_comp_set() {
    OBJ *o = reg_newobj(T_MASK);
    o->mask = new_table();
    bool negate = false;
    if (*pat == '^') {
        negate = true;
        pat++;
    }
    if (*pat == ']') {
        pat++;
    } else {
        while (*pat && *pat != ']') {
            int lo = set_char();
            int hi = lo;
            if (pat[0] == '-' && pat[1] && pat[1] != ']') {
                pat++;
                hi = set_char();
            }
            for (int c = lo; c <= hi; c++) o->mask[c] = 1;
        }
        if (*pat == ']') pat++;
    }
    if (negate)
        for (int c = 0; c < 256; c++) o->mask[c] = !o->mask[c];
    return o;
}

OBJ *class_set(const char *members, bool negate) {
    OBJ *o = reg_newobj(T_MASK);
    o->mask = new_table();
    for (const char *m = members; *m; m++) o->mask[static_cast<unsigned char>(*m)] = 1;
    if (negate)
        for (int c = 0; c < 256; c++) o->mask[c] = !o->mask[c];
    return o;
}

OBJ *word_set(bool negate) {
    OBJ *o = reg_newobj(T_MASK);
    o->mask = new_table();
    for (int c = 0; c < 256; c++) o->mask[c] = word_char[c] != negate;
    return o;
}

OBJ *literal(int c) {
    OBJ *o = reg_newobj(T_CHAR);
    o->c = static_cast<unsigned char>(c);
    return o;
}

// "{n}" or "{n,m}"; pat is just after "{". An empty m gives 0.
void read_braces(OBJ *o) {
    const char *close = strchr(pat, '}');
    if (!close) {
        rfail(pat);
        return;
    }
    int n = atoi(pat);
    int m = n;
    const char *comma = static_cast<const char *>(memchr(pat, ',', close - pat));
    if (comma) m = atoi(comma + 1);
    o->min = n;
    o->max = m;
    pat = close + 1;
}

// A quantifier after an element, if any.
void r_comp_modifier(OBJ *o) {
    switch (*pat) {
    case '+': o->min = 1, o->max = kRepeatMax, pat++; break;
    case '*': o->min = 0, o->max = kRepeatMax, pat++; break;
    case '?': o->min = 0, o->max = 1, pat++; break;
    case '{': pat++, read_braces(o); break;
    default: return;
    }
    // Anchors read their quantifier and ignore it.
    if (o->type == T_START || o->type == T_END) o->min = o->max = 1;
}

OBJ *r_comp_all(bool top);

// After a backslash. Assertions take no quantifier.
OBJ *r_comp_escape() {
    char e = *pat;
    if (!e) return literal('\\');
    pat++;
    switch (e) {
    case 's': return class_set(" \t", false);
    case 'S': return class_set(" \t", true);
    case 'w': return word_set(false);
    case 'W': return word_set(true);
    case 'd': return class_set("0123456789", false);
    case 'D': return class_set("0123456789", true);
    case 'b': return reg_newobj(T_BOUNDARY);
    case 'B': return reg_newobj(T_NBOUNDARY);
    case '<': return reg_newobj(T_BEGIN_WORD);
    case '>': return reg_newobj(T_END_WORD);
    case 'r': return literal('\r');
    case 'n': return literal('\n');
    case 't': return literal('\t');
    case 'x': {
        int v = get_hex();
        return literal(v < 0 ? 'x' : v);
    }
    default: return literal(static_cast<unsigned char>(e));
    }
}

bool takes_quantifier(const OBJ *o) {
    return o->type != T_BOUNDARY && o->type != T_NBOUNDARY && o->type != T_BEGIN_WORD &&
           o->type != T_END_WORD && o->type != T_NOT;
}

// One element at pat, with its quantifier.
OBJ *r_comp_any() {
    char ch = *pat++;
    OBJ *o;
    switch (ch) {
    case '.': o = reg_newobj(T_ANY); break;
    case '$': o = reg_newobj(T_END); break;
    case '^': o = reg_newobj(T_START); break;
    case '[': o = r_comp_set(); break;
    case '\\': o = r_comp_escape(); break;
    case '(':
        if (pat[0] == '?' && pat[1] == '!') {
            pat += 2;
            o = reg_newobj(T_NOT);
        } else {
            if (pat[0] == '?' && pat[1] == ':') pat += 2;
            o = reg_newobj(T_GROUP);
        }
        o->or_ = r_comp_all(false);
        break;
    default: o = literal(static_cast<unsigned char>(ch)); break;
    }
    if (!comp_failed && takes_quantifier(o)) r_comp_modifier(o);
    return o;
}

void regfree_list(OBJ *o);

// A sequence into a new T_OR node, up to the end of the pattern or a ")"
// (consumed). At the outermost level a ")" ends the pattern.
OBJ *r_comp_all(bool top) {
    if (++comp_depth > kCompDepth) {
        emsg("r_comp_all stack overflow\n");
        set_error("r_comp_all stack overflow");
        comp_failed = 1;
        comp_depth--;
        return nullptr;
    }
    OBJ *alt = reg_newobj(T_OR);
    OBJ **tail = &alt->next;
    while (*pat && !comp_failed) {
        if (*pat == ')') {
            pat++;
            if (top) pat += strlen(pat);  // the rest of the pattern is ignored
            break;
        }
        if (*pat == '|') {
            pat++;
            OBJ *n = reg_newobj(T_OR);
            n->or_ = alt;
            alt = n;
            tail = &alt->next;
            continue;
        }
        OBJ *e = r_comp_any();
        *tail = e;
        tail = &e->next;
    }
    comp_depth--;
    return alt;
}

bool has_type(const OBJ *o, int type) {
    for (; o; o = o->next) {
        if (o->type == type) return true;
        if ((o->type == T_OR || o->type == T_GROUP || o->type == T_NOT) && o->or_ &&
            has_type(o->or_, type))
            return true;
    }
    return false;
}

// ---- Matching -----------------------------------------------------------------------------

int match_seq(OBJ *e, int pos);

// Alternatives in the order they were written.
int reg_match_list(OBJ *alt, int pos) {
    if (!alt) return pos;
    if (alt->or_) {
        int r = reg_match_list(alt->or_, pos);
        if (r >= 0 || gave_up) return r;
    }
    return match_seq(alt->next, pos);
}

bool one_matches(const OBJ *e, unsigned char c) {
    switch (e->type) {
    case T_ANY: return true;
    case T_CHAR: return icase ? fold(c) == fold(e->c) : c == e->c;
    default: return e->mask[c] != 0;
    }
}

bool word_at(int pos) { return pos < tlen && word_char[txt[pos]]; }

void took(int pos) {
    if (pos > furthest) furthest = pos;
}

// T_CHAR, T_MASK, T_ANY: every count from min up to the run, shortest first.
// The element's failure note [fail_lo, fail_hi] holds positions where the
// rest of its chain is known to fail, and whose characters up to fail_hi - 1
// it takes: counts landing there are passed over in one step.
int match_simple(OBJ *e, int pos) {
    bool noted = e->gen == gen;
    int before = overflows;
    int k = 0;
    for (;;) {
        if (k >= e->min) {
            int at = pos + k;
            if (noted && at >= e->fail_lo && at <= e->fail_hi) {
                k = e->fail_hi - pos < e->max ? e->fail_hi - pos : e->max;
                took(pos + k);
            } else {
                int r = match_seq(e->next, at);
                if (r >= 0 || gave_up) return r;
            }
        }
        if (k >= e->max) break;
        if (pos + k >= tlen || !one_matches(e, txt[pos + k])) break;
        k++;
        took(pos + k);
        if (++steps > budget) {
            gave_up = true;
            return -1;
        }
    }
    if (k >= e->min && overflows == before) {
        int lo = pos + e->min, hi = pos + k;
        if (noted && lo <= e->fail_hi && hi >= e->fail_lo) {
            if (e->fail_lo < lo) lo = e->fail_lo;
            if (e->fail_hi > hi) hi = e->fail_hi;
        }
        e->gen = gen;
        e->fail_lo = lo;
        e->fail_hi = hi;
    }
    return -1;
}

// T_GROUP: each repetition takes the first way the sub-pattern matches.
int match_group(OBJ *e, int pos) {
    int k = 0, p = pos;
    for (;;) {
        if (p >= tlen) break;
        if (k >= e->min) {
            int r = match_seq(e->next, p);
            if (r >= 0 || gave_up) return r;
        }
        if (k >= e->max) break;
        int q = reg_match_list(e->or_, p);
        if (q < 0) {
            if (gave_up) return -1;
            break;
        }
        k++;
        if (q == p) {
            // An empty repetition can be made any number of times: only the
            // rest of the chain at p is left to try.
            if (k < e->min && e->min <= e->max) k = e->min;
            break;
        }
        p = q;
    }
    return k >= e->min ? match_seq(e->next, p) : -1;
}

int reg_match_one(OBJ *e, int pos) {
    switch (e->type) {
    case T_CHAR:
    case T_MASK:
    case T_ANY: return match_simple(e, pos);
    case T_GROUP: return match_group(e, pos);
    case T_NOT: {
        int r = reg_match_list(e->or_, pos);
        if (gave_up || r >= 0) return -1;
        return match_seq(e->next, pos);
    }
    case T_START: return pos == 0 ? match_seq(e->next, pos) : -1;
    case T_END:
        return pos >= tlen || txt[pos] == '\r' || txt[pos] == '\n' ? match_seq(e->next, pos) : -1;
    case T_BOUNDARY:
        return pos == 0 || word_at(pos - 1) != word_at(pos) ? match_seq(e->next, pos) : -1;
    case T_NBOUNDARY:
        return pos != 0 && word_at(pos - 1) == word_at(pos) ? match_seq(e->next, pos) : -1;
    case T_BEGIN_WORD:
        return word_at(pos) && (pos == 0 || !word_at(pos - 1)) ? match_seq(e->next, pos) : -1;
    case T_END_WORD:
        return pos != 0 && !word_at(pos) && word_at(pos - 1) ? match_seq(e->next, pos) : -1;
    default: return reg_match_list(e, pos);
    }
}

int match_seq(OBJ *e, int pos) {
    if (!e) return pos;
    if (++steps > budget) {
        gave_up = true;
        return -1;
    }
    if (depth >= kMatchDepth) {
        if (!overflows) emsg("Stack overflow in reg_match()\n");
        overflows++;
        return -1;
    }
    depth++;
    int r = reg_match_one(e, pos);
    depth--;
    return r;
}

void start_search(const char *text, int case_blind) {
    txt = reinterpret_cast<const unsigned char *>(text);
    tlen = static_cast<int>(strlen(text));
    icase = case_blind;
    furthest = 0;
    steps = 0;
    budget = kStepBase + kStepsPerByte * tlen;
    gave_up = false;
    depth = 0;
    overflows = 0;
    gen++;
}

// Marks each byte value the pattern can consume first: the pattern is tried
// on the one-character text holding it. A pattern with an assertion that
// never holds at the start of a text (\B, \>) can begin a match at any byte.
void first_char_table(OBJ *list) {
    list->mask = new_table();
    if (has_type(list, T_NBOUNDARY) || has_type(list, T_END_WORD)) {
        memset(list->mask, 1, 256);
        list->mask[0] = 0;
        return;
    }
    for (int c = 1; c < 256; c++) {
        char one[2] = {static_cast<char>(c), 0};
        start_search(one, list->icase);
        reg_match_list(list, 0);
        if (furthest > 0) list->mask[c] = 1;
    }
}

}  // namespace

// ---- Public ---------------------------------------------------------------------------------

int reg_regcomp(REGEX_T *re, const char *pattern, int flags) {
    build_word_table();
    re->list = nullptr;
    re->overrun_logged = 0;
    snprintf(re->src, sizeof re->src, "%s", pattern ? pattern : "");
    pat = pattern ? pattern : "";
    comp_depth = 0;
    comp_failed = 0;
    OBJ *list = r_comp_all(true);
    if (comp_failed) {
        regfree_list(list);
        return 1;
    }
    list->icase = (flags & kRegCaseBlind) ? 1 : 0;
    first_char_table(list);
    re->list = list;
    return 0;
}

int reg_regexec(REGEX_T *re, const char *text) {
    set_error("None");
    if (!re || !re->list || !text) return 1;
    OBJ *list = re->list;
    start_search(text, list->icase);
    for (int pos = 0; pos < tlen; pos++) {
        if (!list->mask[txt[pos]]) continue;
        if (reg_match_list(list, pos) >= 0) {
            set_error("%.*s", kMatchShow, text + pos);
            return 0;
        }
        if (gave_up) {
            if (!re->overrun_logged)
                emsg("regex: pattern (%s) gave up after %ld steps, counted as no match\n", re->src,
                     steps);
            re->overrun_logged = 1;
            return 1;
        }
    }
    return 1;
}

void reg_regerror(int, const REGEX_T *, char *buf, int size) {
    if (!buf || size < 1) return;
    int n = size - 2;
    if (n < 0) n = 0;
    snprintf(buf, static_cast<size_t>(n) + 1, "%s", errtext);
}

int reg_regfree(REGEX_T *re) {
    if (!re) return 1;
    regfree_list(re->list);
    re->list = nullptr;
    return 1;
}

const char *reg_error() { return errtext; }

namespace {

void reg_freeobj(OBJ *o) {
    if (o->mask) check_free2(o->mask, M_VFILTER, __FILE__, __LINE__);
    check_free2(o, M_VFILTER, __FILE__, __LINE__);
}

// Every element of the chain, with the chains its alternatives, groups and
// look-aheads hold; alternatives are walked without recursion.
void regfree_list(OBJ *o) {
    while (o) {
        OBJ *next = o->type == T_OR ? nullptr : o->next;
        if (o->type == T_OR) {
            regfree_list(o->next);
            next = o->or_;
        } else if ((o->type == T_GROUP || o->type == T_NOT) && o->or_) {
            regfree_list(o->or_);
        }
        reg_freeobj(o);
        o = next;
    }
}

}  // namespace
