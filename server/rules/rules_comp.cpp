// rules_comp.cpp: the compiler of the article rule language, the built-in
// function table and the message function through which the compiler and
// the runner report (the log normally; the administrator's connection while
// the rules commands run).
//
// Before touching this file:
// - A statement is read from one or more physical lines (a trailing
//   backslash continues it), split into words, has its "$" variables
//   replaced (words 2 onwards) and its runs of "+"-joined words joined, and
//   then becomes at most one LINE.
// - Only an unreadable file and a condition expression that cannot be
//   compiled fail the whole compile; every other fault is reported with its
//   line number and costs only its statement (or leaves a line that does
//   nothing).
// - Names (headers, flags) are registered per program: a header's number is
//   its index in FPROG.headers, a flag's its index in FPROG.flags.
// - Programs, lines, expressions and names are charged to M_VFILTER and
//   SD_FILTER.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/emsg.h"
#include "lib/memdebug.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/rules/rules.h"
#include "server/rules/rules_int.h"

namespace {

constexpr int kPhysLineBuf = 9999;   // fixed: physical lines of at most 9,998 characters
constexpr int kStatementMax = 9999;  // fixed: a statement ends once it is longer
constexpr int kSourceMax = 100;      // fixed: a line's source text
constexpr int kNameMax = 100;        // fixed: header and flag names
constexpr int kWordsMax = 999;       // fixed: words of a statement
constexpr int kWordTextMax = 10010;  // fixed: bytes of word text of a statement
constexpr int kJoinedMax = 10000;    // fixed: bytes of the joined words
constexpr int kAssignMax = 9900;     // fixed: a variable's value
constexpr int kMessageMax = 1200;    // messages handed to the message function
constexpr int kRegexCaseBlind = 15;  // the flags the language passes: bit 2 set
constexpr int kRegexCaseSensitive = 13;
const char kNullToken[] = "(NULL_TOKEN)";

void log_message(const char *text) { imsg("%s", text); }

void (*fmsg)(const char *) = log_message;
int tracing;
char errtext[600] = "No Error";
FPROG *curprog;
int lineno;
std::string source;  // the current statement's source text

// A word of the statement being compiled; quoted words are never syntax.
struct Word {
    std::string text;
    bool quoted;
};
std::vector<Word> words;

// A compile-time variable: exists only while one file is compiled.
struct PAIRS {
    std::string var, val;
};
typedef PAIRS Pairs;
std::vector<Pairs> vars;

const char *const kActionNames[] = {
    "A_NONE", "A_ACCEPT", "A_REJECT", "A_THEN",   "A_ELSE",   "A_ENDIF",    "SETFLAG",
    "CLEARFLAG", "PRINT", "SET",     "ADD",      "SUB",      "MUL",        "DIV",
    "ADDVAR",    "SUBVAR", "EQ",     "SCORE_ONE", "SCORE_ALL"};
const char *const kOpNames[] = {"and", "lessthan", "greaterthan", "equals"};

// Word n of the current statement, or "(NULL_TOKEN)" past the end.
const char *gp(int n) {
    return n >= 0 && n < static_cast<int>(words.size()) ? words[n].text.c_str() : kNullToken;
}
bool sym(int n, const char *s) {
    return n >= 0 && n < static_cast<int>(words.size()) && !words[n].quoted && words[n].text == s;
}
int nwords() { return static_cast<int>(words.size()); }

int to_number(const char *s) {
    int v = 0;
    std::from_chars(s, s + strlen(s), v);
    return v;
}

char *dup(const char *s) { return mystrdup(s, SD_FILTER); }

// ---- Names -----------------------------------------------------------------------------

std::string clean_name(const char *name) {
    std::string n(name, strnlen(name, kNameMax));
    size_t colon = n.find(':');
    if (colon != std::string::npos) n.resize(colon);
    strlwr(n.data());
    return n;
}

// Index of a name in table, adding it while fewer than limit are held;
// -1 when the table is full.
int findadd(char **table, int *count, int limit, const char *name) {
    std::string n = clean_name(name);
    for (int i = 0; i < *count; i++)
        if (n == table[i]) return i;
    if (*count >= limit) return -1;
    table[*count] = dup(n.c_str());
    return (*count)++;
}

int vf_header_findadd(const char *name) {
    int i = findadd(curprog->headers, &curprog->nheaders, kRuleHeadersUsed, name);
    if (i >= 0) return i;
    vf_say("Too many different headers in rules file");
    return 0;
}

int vf_flag_findadd(const char *name) {
    int i = findadd(curprog->flags, &curprog->nflags, kRuleFlagsUsed, name);
    if (i >= 0) return i;
    vf_say("Too many different flags in rules file");
    return 0;
}

// ---- The compile operations of the function table ---------------------------------------

int comp_constant(FEXP *e, const char *a1, const char *) {
    e->header = to_number(a1);
    e->p2 = dup("");
    return 1;
}

// Compiles text into re; a failure is reported with the pattern as written.
int compile_pattern(REGEX_T *re, const char *text, int flags, const char *written) {
    if (reg_regcomp(re, text, flags) == 0) return 1;
    char err[200];
    reg_regerror(0, re, err, sizeof err);
    vf_say("Regular expression failed (%.40s) (%.40s)", err, written);
    return 0;
}

int comp_pattern_of(FEXP *e, const char *a1, const char *a2, int flags) {
    e->header = vf_header_findadd(a1);
    e->p2 = dup(a2);
    return compile_pattern(&e->reg, a2, flags, a2);
}
int comp_rexp(FEXP *e, const char *a1, const char *a2) {
    return comp_pattern_of(e, a1, a2, kRegexCaseBlind);
}
int comp_rexp_case(FEXP *e, const char *a1, const char *a2) {
    return comp_pattern_of(e, a1, a2, kRegexCaseSensitive);
}
int comp_inpath(FEXP *, const char *, const char *) { return 0; }
int comp_header_text(FEXP *e, const char *a1, const char *a2) {
    e->header = vf_header_findadd(a1);
    e->p2 = dup(a2);
    return 1;
}
int comp_noargs(FEXP *e, const char *, const char *) {
    e->p2 = dup("noargs");
    return 1;
}
int comp_number(FEXP *e, const char *a1, const char *) {
    e->header = to_number(a1);
    return 1;
}
int comp_flag(FEXP *e, const char *a1, const char *) {
    e->header = vf_flag_findadd(a1);
    return 1;
}
int comp_header(FEXP *e, const char *a1, const char *) {
    e->header = vf_header_findadd(a1);
    return 1;
}
int comp_attach(FEXP *e, const char *a1, const char *) {
    e->p2 = dup(a1);
    return 1;
}

// ---- The alternative pattern compile ----------------------------------------------------------

const char *class_of(char letter) {
    switch (letter) {
    case 's': return "[ \t]";
    case 'S': return "[^ \t]";
    case 'd': return "[0-9]";
    case 'D': return "[^0-9]";
    default: return nullptr;
    }
}

// Bytes of the set that opens at s[i], up to its "]" (or the end), read as
// the engine reads it: a leading "^", a backslash taking the next byte.
size_t set_len(const std::string &s, size_t i) {
    size_t j = i + 1;
    if (j < s.size() && s[j] == '^') j++;
    while (j < s.size() && s[j] != ']') j += s[j] == '\\' ? 2 : 1;
    return std::min(j + 1, s.size()) - i;
}

// Class escapes outside sets become sets; inside a set a backslash keeps
// the engine's own meaning.
std::string rewrite_classes(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t n = 1;
        if (s[i] == '[') {
            n = set_len(s, i);
        } else if (s[i] == '\\' && i + 1 < s.size()) {
            n = 2;
            if (const char *cls = class_of(s[i + 1])) {
                out += cls;
                i += n;
                continue;
            }
        }
        out.append(s, i, n);
        i += n;
    }
    return out;
}

// The main pattern (every look-ahead group deleted) and the mask (the
// top-level alternatives that held one, each "(?!" made "(", joined by
// "|"). Escapes and sets are copied whole, so their bars and brackets are
// no syntax; a look-ahead group runs to the next ")".
void alt_patterns(const std::string &s, std::string *main, std::string *mask) {
    std::string alt;  // the current alternative as the mask would hold it
    bool held = false;
    auto close_alt = [&] {
        if (held) *mask += (mask->empty() ? "" : "|") + alt;
        alt.clear();
        held = false;
    };
    int depth = 0;
    for (size_t i = 0; i < s.size();) {
        size_t n = 1;
        if (s.compare(i, 3, "(?!") == 0) {
            size_t j = i + 3;
            while (j < s.size() && s[j] != ')') j += s[j] == '\\' ? 2 : 1;
            j = std::min(j + 1, s.size());
            alt += "(" + s.substr(i + 3, j - i - 3);
            held = true;
            i = j;
            continue;
        }
        if (s[i] == '\\') {
            n = std::min<size_t>(2, s.size() - i);
        } else if (s[i] == '[') {
            n = set_len(s, i);
        } else if (s[i] == '(') {
            depth++;
        } else if (s[i] == ')' && depth > 0) {
            depth--;
        } else if (s[i] == '|' && depth == 0) {
            close_alt();
            *main += '|';
            i++;
            continue;
        }
        main->append(s, i, n);
        alt.append(s, i, n);
        i += n;
    }
    close_alt();
}

// ---- Words ----------------------------------------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_special(char c) { return c && strchr("()!,<>=+", c) != nullptr; }

// Splits the statement into words: 1, 0 for a missing closing quote, -1 for
// a statement beyond the word buffers.
int vf_token(const std::string &s) {
    words.clear();
    size_t i = 0, n = s.size(), bytes = 0;
    while (i < n) {
        char c = s[i];
        if (is_blank(c)) {
            i++;
            continue;
        }
        Word w{"", false};
        if (c == '"') {
            w.quoted = true;
            bool closed = false;
            for (i++; i < n; i++) {
                char d = s[i];
                if (d == '"') {
                    closed = true;
                    i++;
                    break;
                }
                if (d == '\\' && i + 1 < n && strchr("\"rn\\", s[i + 1])) {
                    char e = s[++i];
                    w.text += e == 'r' ? '\r' : e == 'n' ? '\n' : e;
                    continue;
                }
                w.text += d;
            }
            if (!closed) return 0;
        } else if (is_special(c)) {
            w.text = c;
            i++;
        } else {
            size_t start = i;
            while (i < n && !is_blank(s[i]) && !is_special(s[i])) i++;
            w.text = s.substr(start, i - start);
        }
        bytes += w.text.size() + 1;
        if (nwords() >= kWordsMax || bytes > static_cast<size_t>(kWordTextMax)) return -1;
        words.push_back(std::move(w));
    }
    return 1;
}

// ---- Variables -------------------------------------------------------------------------------

const std::string *vf_var_get(const std::string &name) {
    for (const Pairs &p : vars)
        if (p.var == name) return &p.val;
    return nullptr;
}

void vf_var_set(const std::string &name, const std::string &val) {
    if (name.empty() || name[0] != '$') {
        vf_say("Variable name must begin with $ (%s) line %d", name.c_str(), lineno);
        return;
    }
    for (Pairs &p : vars) {
        if (p.var != name) continue;
        vf_say("Duplicate definition of variable (%s) line %d", name.c_str(), lineno);
        p.val = val;
        return;
    }
    vars.push_back({name, val});
}

void vf_var_free() {
    vars.clear();
    vars.shrink_to_fit();
}

// Words 2 onwards that begin with "$" take their variable's value.
void vf_var_replace() {
    for (int i = 1; i < nwords(); i++) {
        Word &w = words[i];
        if (w.text.empty() || w.text[0] != '$') continue;
        const std::string *v = vf_var_get(w.text);
        if (!v) {
            vf_say("vfilter: Undefined variable, line %d variable %s", lineno, w.text.c_str());
            continue;
        }
        w.text = *v;
        w.quoted = true;
    }
}

// Every run of words separated by single "+" words becomes one word. 0 when
// the joined words exceed their buffer.
int vf_concat() {
    std::vector<Word> out;
    size_t bytes = 0;
    for (int i = 0; i < nwords(); i++) {
        bool joins = sym(i, "+") && !out.empty() && i + 1 < nwords() &&
                     (out.back().quoted || !is_special(out.back().text[0]));
        if (joins) {
            out.back().text += words[i + 1].text;
            out.back().quoted = true;
            bytes += words[i + 1].text.size();
            i++;
        } else {
            out.push_back(words[i]);
            bytes += words[i].text.size() + 1;
        }
        if (bytes > static_cast<size_t>(kJoinedMax)) return 0;
    }
    words.swap(out);
    return 1;
}

// "$name = word + word ...": the words at positions 3, 5, 7 joined.
void vf_comp_assign() {
    std::string value;
    for (int i = 2; i < nwords(); i += 2) {
        value += words[i].text;
        if (i + 1 < nwords() && !sym(i + 1, "+")) {
            vf_say("vfilter: Missing '+' in assignment");
            return;
        }
    }
    if (value.size() > static_cast<size_t>(kAssignMax)) {
        vf_say("vfilter: Line too long in assign");
        return;
    }
    vf_var_set(words[0].text, value);
}

// ---- Lines and expressions ----------------------------------------------------------------------

LINE *new_line() {
    LINE *l = static_cast<LINE *>(check_calloc2(1, sizeof(LINE), M_VFILTER, __FILE__, __LINE__));
    return l;
}

FEXP *new_exp(int fn, int isnot) {
    FEXP *e = static_cast<FEXP *>(check_calloc2(1, sizeof(FEXP), M_VFILTER, __FILE__, __LINE__));
    e->fn = fn;
    e->binop = O_AND;
    e->isnot = isnot;
    return e;
}

void free_exp(FEXP *e) {
    if (e->p2) mystrfree(e->p2, SD_FILTER);
    reg_regfree(&e->reg);
    reg_regfree(&e->mask);
    check_free2(e, M_VFILTER, __FILE__, __LINE__);
}

void vline_free(LINE *l) {
    for (FEXP *e = l->elist; e;) {
        FEXP *next = e->next;
        free_exp(e);
        e = next;
    }
    if (l->reason) mystrfree(l->reason, SD_FILTER);
    if (l->src) mystrfree(l->src, SD_FILTER);
    check_free2(l, M_VFILTER, __FILE__, __LINE__);
}

int find_function(const char *name) {
    for (int i = 0; i < kFnCount; i++)
        if (!strcmp(flist[i].name, name)) return i;
    return -1;
}

bool is_constant_word(const char *w) {
    return (w[0] >= '0' && w[0] <= '9') || (w[0] == '-' && w[1] >= '0' && w[1] <= '9');
}

// The argument words of a call at *pos with narg arguments, when the
// brackets and comma stand exactly where they must; the words it takes.
int call_shape(int pos, int narg, const char **a1, const char **a2) {
    *a1 = *a2 = "";
    if (!sym(pos + 1, "(")) return 0;
    switch (narg) {
    case 0: return sym(pos + 2, ")") ? 3 : 0;
    case 1:
        if (pos + 2 >= nwords() || !sym(pos + 3, ")")) return 0;
        *a1 = gp(pos + 2);
        return 4;
    default:
        if (pos + 4 >= nwords() || !sym(pos + 3, ",") || !sym(pos + 5, ")")) return 0;
        *a1 = gp(pos + 2);
        *a2 = gp(pos + 4);
        return 6;
    }
}

// One expression at *pos; null when the compile must fail.
FEXP *vf_comp_exp(int *pos) {
    int isnot = 0;
    if (*pos < nwords() && sym(*pos, "!")) {
        isnot = 1;
        (*pos)++;
    }
    if (*pos >= nwords()) {
        vf_say("No expression on line %d", lineno);
        return nullptr;
    }
    const char *w = gp(*pos);
    int fn = words[*pos].quoted ? -1 : find_function(w);
    if (fn >= 0) {
        const char *a1, *a2;
        int taken = call_shape(*pos, flist[fn].narg, &a1, &a2);
        if (!taken) {
            vf_say("Invalid expression braces on line %d %s...", lineno, source.c_str());
            return nullptr;
        }
        FEXP *e = new_exp(fn, isnot);
        if (!flist[fn].compile(e, a1, a2)) {
            vf_say("Cant compile expression on line %d %s...", lineno, source.c_str());
            free_exp(e);
            return nullptr;
        }
        *pos += taken;
        return e;
    }
    if (is_constant_word(w)) {
        FEXP *e = new_exp(kFnConstant, isnot);
        comp_constant(e, w, "");
        (*pos)++;
        return e;
    }
    vf_say("No such function (%.40s) on line %d", w, lineno);
    vf_say("Invalid expression on line %d %s...", lineno, source.c_str());
    return nullptr;
}

// Action words: what follows the word, at fixed positions.
struct ActionRow {
    const char *word;
    int action;
    char kind;  // 'r' reason text, 'f' flag, 'n' flag and number, 'g' two flags, 't' then
};
const ActionRow kActionRows[] = {
    {"accept", A_ACCEPT, 'r'},     {"reject", A_REJECT, 'r'},     {"print", A_PRINT, 'r'},
    {"then", A_THEN, 't'},         {"setflag", A_SETFLAG, 'f'},   {"clearflag", A_CLEARFLAG, 'f'},
    {"set", A_SET, 'n'},           {"add", A_ADD, 'n'},           {"sub", A_SUB, 'n'},
    {"mul", A_MUL, 'n'},           {"div", A_DIV, 'n'},           {"addvar", A_ADDVAR, 'g'},
    {"subvar", A_SUBVAR, 'g'},     {"eq", A_EQ, 'g'},             {"score_one", A_SCORE_ONE, 'f'},
    {"score_all", A_SCORE_ALL, 'f'},
};

const ActionRow *action_row(int pos) {
    if (pos >= nwords() || words[pos].quoted) return nullptr;
    for (const ActionRow &r : kActionRows)
        if (words[pos].text == r.word) return &r;
    return nullptr;
}

// The action at pos into the line; 0 when the word there is none. The
// argument words are taken at fixed positions, brackets and comma unchecked.
int vf_find_action(int pos, LINE *l) {
    const ActionRow *r = action_row(pos);
    if (!r) return 0;
    switch (r->kind) {
    case 't':
        if (pos != nwords() - 1) {
            vf_say("'then' must be the last statement on the line");
            return 0;
        }
        break;
    case 'r': l->reason = dup(gp(pos + 1)); break;
    case 'f': l->p1 = vf_flag_findadd(gp(pos + 2)); break;
    case 'n':
        l->p1 = vf_flag_findadd(gp(pos + 2));
        l->p2 = to_number(gp(pos + 4));
        break;
    default:
        l->p1 = vf_flag_findadd(gp(pos + 2));
        l->p2 = vf_flag_findadd(gp(pos + 4));
        break;
    }
    l->action = r->action;
    return 1;
}

void append_exp(LINE *l, FEXP **tail, FEXP *e) {
    if (!l->elist) l->elist = e;
    else (*tail)->next = e;
    *tail = e;
}

// "if ( exp [op exp] ) [and ( ... )] action". 0 when an expression cannot
// be compiled (the whole compile fails); a faulty shape leaves the line
// without action.
int vf_comp_if(LINE *l) {
    int pos = 1;
    FEXP *tail = nullptr;
    if (!sym(pos, "(")) {
        vf_say("If must be followed by left bracket not (%.40s)", gp(pos));
        return 1;
    }
    for (;;) {
        pos++;
        FEXP *e = vf_comp_exp(&pos);
        if (!e) return 0;
        append_exp(l, &tail, e);
        int op = sym(pos, "<") ? O_LESSTHAN : sym(pos, ">") ? O_GREATERTHAN : sym(pos, "=") ? O_EQUALS : O_AND;
        if (op != O_AND) {
            e->binop = op;
            pos++;
            FEXP *right = vf_comp_exp(&pos);
            if (!right) return 0;
            append_exp(l, &tail, right);
        }
        if (!sym(pos, ")")) {
            vf_say("If exp must be followed by right bracket not (%.40s)", gp(pos));
            return 1;
        }
        pos++;
        if (pos < nwords() && !words[pos].quoted && words[pos].text == "and") {
            pos++;
            if (!sym(pos, "(")) {
                vf_say("If must be followed by left bracket not (%.40s)", gp(pos));
                return 1;
            }
            continue;
        }
        break;
    }
    if (pos >= nwords()) {
        vf_say("Expecting action, e.g. reject,accept,then..");
        return 1;
    }
    if (!vf_find_action(pos, l)) vf_say("Unknown action (%.40s)", gp(pos));
    return 1;
}

bool first_is(const char *w) { return nwords() > 0 && !words[0].quoted && words[0].text == w; }

// One statement; 0 when the whole compile must fail. A line it makes is
// appended at *tail.
int compile_statement(const std::string &stmt, LINE ***tail) {
    source = stmt.substr(0, kSourceMax);
    if (tracing)
        vf_say("vfilter: Compile %.55s%s", source.c_str(), source.size() >= 56 ? "..." : "");
    int t = vf_token(stmt);
    if (t == 0) {
        vf_say("Terminating quote missing, on line %d,  %.40s", lineno, source.c_str());
        return 1;
    }
    if (t > 0) {
        vf_var_replace();
        t = vf_concat();
    }
    if (t <= 0) {
        vf_say("vfilter: Statement too long, on line %d", lineno);
        return 1;
    }
    if (words.empty() || words[0].text[0] == '#') return 1;
    LINE *l = new_line();
    int ok = 1;
    bool keep = true;
    if (action_row(0)) {
        if (!vf_find_action(0, l)) {
            vf_say("Invalid statement (%.40s)", source.c_str());
            keep = false;
        }
    } else if (first_is("else")) {
        l->action = A_ELSE;
    } else if (nwords() == 1) {
        vf_say("Invalid statement %.40s", source.c_str());
        keep = false;
    } else if (sym(1, "=")) {
        vf_comp_assign();
        keep = false;
    } else if (first_is("if")) {
        ok = vf_comp_if(l);
        keep = ok != 0;
    } else if (first_is("end")) {
        l->action = A_END;
    } else {
        vf_say("Invalid statement (%.40s)", source.c_str());
        keep = false;
    }
    if (!keep) {
        vline_free(l);
        return ok;
    }
    l->lineno = lineno;
    l->src = dup(source.c_str());
    **tail = l;
    *tail = &l->next;
    return 1;
}

// The next statement of the file into stmt; false at the end of the file.
bool read_statement(FILE *f, std::string &stmt) {
    stmt.clear();
    char buf[kPhysLineBuf + 1];
    bool any = false;
    while (fgets(buf, kPhysLineBuf, f)) {
        lineno++;
        any = true;
        size_t n = strlen(buf);
        if (n && buf[n - 1] == '\n') buf[--n] = '\0';
        if (n && buf[n - 1] == '\r') buf[--n] = '\0';  // a CR is a blank; strip it before the backslash test
        const char *first = buf + strspn(buf, " \t");
        stmt += buf;
        if (*first == '#') return true;
        if (stmt.empty() || stmt.back() != '\\' || stmt.size() > static_cast<size_t>(kStatementMax))
            return true;
        stmt.pop_back();
    }
    return any;
}

// The flags every program has, beyond the file's own limit.
int register_fixed_flag(const char *name) {
    return findadd(curprog->flags, &curprog->nflags, kRuleFlags, name);
}

void free_program(FPROG *p) {
    for (LINE *l = p->lines; l;) {
        LINE *next = l->next;
        vline_free(l);
        l = next;
    }
    for (int i = 0; i < p->nheaders; i++) mystrfree(p->headers[i], SD_FILTER);
    for (int i = 0; i < p->nflags; i++) mystrfree(p->flags[i], SD_FILTER);
    check_free2(p, M_VFILTER, __FILE__, __LINE__);
}

}  // namespace

// ---- The built-in function table (row number = fn) ---------------------------------------------

const FNS flist[] = {
    {"constant", 1, comp_constant, run_constant},
    {"rexp", 2, comp_rexp, run_rexp},
    {"splitrexp", 2, comp_rexp, run_splitrexp},
    {"lastrexp", 2, comp_rexp, run_lastrexp},
    {"rexp_case", 2, comp_rexp_case, run_rexp},
    {"inpath", 1, comp_inpath, run_rexp},
    {"match", 2, comp_header_text, run_match},
    {"strcmp", 2, comp_header_text, run_strcmp},
    {"size", 0, comp_noargs, run_size},
    {"matchall", 2, comp_header_text, run_matchall},
    {"matchone", 2, comp_header_text, run_matchone},
    {"split", 2, comp_header_text, run_split},
    {"isin", 2, comp_header_text, run_isin},
    {"isinlist", 2, comp_header_text, run_isinlist},
    {"isflag", 1, comp_flag, run_isflag},
    {"exists", 1, comp_header, run_exists},
    {"isbinary", 0, comp_noargs, run_isbinary},
    {"isbinaryn", 1, comp_number, run_isbinaryn},
    {"ishtml", 0, comp_noargs, run_ishtml},
    {"isencodedtext", 0, comp_noargs, run_isencodedtext},
    {"isencodedhtml", 0, comp_noargs, run_isencodedhtml},
    {"isencodedurl", 0, comp_noargs, run_isencodedurl},
    {"isencodedexe", 0, comp_noargs, run_isencodedexe},
    {"isuuencoded", 0, comp_noargs, run_isuuencoded},
    {"isbase64", 0, comp_noargs, run_isbase64},
    {"isimage", 0, comp_noargs, run_isimage},
    {"lines", 0, comp_noargs, run_lines},
    {"allmod", 1, comp_header, run_allmod},
    {"anymod", 1, comp_header, run_anymod},
    {"get", 1, comp_flag, run_get},
    {"islocalpost", 0, comp_noargs, run_islocalpost},
    {"attach", 1, comp_attach, run_attach},
    {"isinc", 2, comp_header_text, run_isinc},
};
const int kFnCount = static_cast<int>(sizeof flist / sizeof flist[0]);

// ---- Shared with the runner (rules_int.h) ---------------------------------------------------------

void vf_say(const char *fmt, ...) {
    char text[kMessageMax + 2];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, kMessageMax, fmt, ap);
    va_end(ap);
    size_t n = strlen(text);
    if (!n || text[n - 1] != '\n') {
        text[n] = '\n';
        text[n + 1] = '\0';
    }
    fmsg(text);
}

int vf_tracing() { return tracing; }

const char *vf_action_name(int action) {
    return action >= A_NULL && action <= A_SCORE_ALL ? kActionNames[action] : "A_NONE";
}

const char *vf_op_name(int op) { return op >= O_AND && op <= O_EQUALS ? kOpNames[op] : "and"; }

int gnu_comp_rexp(FEXP *e, const char *a1, const char *a2) {
    e->header = vf_header_findadd(a1);
    e->p2 = dup(a2);
    return vf_comp_alt(e, a2, kRegexCaseBlind);
}

int vf_comp_alt(FEXP *e, const char *pattern, int flags) {
    reg_regfree(&e->reg);
    reg_regfree(&e->mask);
    std::string main, mask;
    alt_patterns(rewrite_classes(pattern), &main, &mask);
    if (compile_pattern(&e->reg, main.c_str(), flags, pattern) &&
        (mask.empty() || compile_pattern(&e->mask, mask.c_str(), flags, pattern)))
        return 1;
    reg_regfree(&e->reg);
    reg_regfree(&e->mask);
    return 0;
}

// ---- Public ---------------------------------------------------------------------------------------

FPROG *vfilter_compile(const char *path) {
    vf_say("Compiling %s", path);
    vf_var_free();
    snprintf(errtext, sizeof errtext, "No Error");
    FILE *f = fopen(path, "re");
    if (!f) {
        snprintf(errtext, sizeof errtext, "Can't read (%s) (%s)", path, strerror(errno));
        vf_say("%s", errtext);
        return nullptr;
    }
    curprog = static_cast<FPROG *>(check_calloc2(1, sizeof(FPROG), M_VFILTER, __FILE__, __LINE__));
    lineno = 0;
    LINE **tail = &curprog->lines;
    std::string stmt;
    while (read_statement(f, stmt)) {
        if (compile_statement(stmt, &tail)) continue;
        fclose(f);
        vf_var_free();
        free_program(curprog);
        curprog = nullptr;
        return nullptr;
    }
    fclose(f);
    curprog->skip_filter_flag = register_fixed_flag("skip_filter");
    curprog->skip_from_flag = register_fixed_flag("skip_from");
    curprog->skip_dup_flag = register_fixed_flag("skip_dup");
    curprog->last_flag = register_fixed_flag("_last");
    vf_var_free();
    FPROG *p = curprog;
    curprog = nullptr;
    return p;
}

void vfilter_free(FPROG *program) {
    if (program) free_program(program);
}

void vfilter_emsg(void (*fn)(const char *text)) { fmsg = fn ? fn : log_message; }

void vfilter_trace(int on) { tracing = on; }

const char *vfilter_error() { return errtext; }
