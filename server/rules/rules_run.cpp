// rules_run.cpp: the runner of the article rule language: one scan of the
// article (the header values the program tests, content kinds, binary
// evidence, attachment names, line count), then a walk of the program's
// lines with then/else/end blocks, integer flags and the built-in functions,
// ending at the first accept or reject.
//
// Before touching this file:
// - The scan and flag state is module-wide and describes the article of the
//   current run; header values are owned copies released when a run ends.
// - A header line belongs to a program header when the line begins (case
//   ignored) with the name followed by a colon; the value starts after the
//   colon and one blank.
// - Flag values are ints; arithmetic on them saturates instead of
//   overflowing.
// - Main thread only.

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/match.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/proc/proc.h"
#include "server/group/group.h"
#include "server/rules/rules.h"
#include "server/rules/rules_int.h"
#include "server/rules/spam.h"

namespace {

constexpr int kLineMax = 9899;        // fixed: scanned lines are cut to this
constexpr int kValueMax = 9900;       // fixed: a continued header value stays under this
constexpr int kHeadTextMax = 31000;   // fixed: the "head" pseudo-header
constexpr int kFnameMax = 600;        // fixed: the attachment name list
constexpr int kAttachArg = 100;       // fixed: text after "name=" or "begin " looked at
constexpr int kSplitMax = 590;        // fixed: values split into words or fields
constexpr int kPatternItemMax = 100;  // fixed: items of a pattern list
constexpr int kBinaryLines = 100;     // default of VFILTER_BINARY_LINES
constexpr int kBinaryThreshold = 20;  // evidence count that makes isbinary true
constexpr int kSubValueMax = 99;      // fixed: a header value put into a reason
constexpr int kSubRestMax = 598;      // fixed: the reason text after a marker
constexpr size_t kKeepCapacity = 65536;  // a bigger value buffer is given back after a run

// Per-run state.
FPROG *prog;
// Slot i belongs to prog->headers[i]. An absent header and one with an empty value both hold an
// empty string here, so has[i] is what tells them apart for run_exists.
std::string hdrs[kRuleHeaders];
bool has[kRuleHeaders];
int flags[kRuleFlags];
int item_ishtml, item_isbinary, item_isuuencoded, item_isimage, item_isbase64;
int item_isencodedexe, item_isencodedurl, item_isencodedtext, item_isencodedhtml, item_istext;
// Counts body lines that look like encoded data, one for each line and 30 for a "=ybegin" line.
// run_isbinary and run_isbinaryn compare it with their thresholds.
int nbin;
int item_size, item_lines;
std::string cur_fname;
// Borrowed from the caller of vfilter_run and valid only until finish() clears it; the two score
// actions need the raw article text.
const char *the_item;
// Flag values of the last run that routing reads.
int last_skip_filter, last_skip_from, last_skip_dup;

bool starts_nc(const char *line, const char *prefix) {
    return strncmpnc(line, prefix, static_cast<int>(strlen(prefix))) == 0;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool valid_flag(int f) { return f >= 0 && f < kRuleFlags; }
int vf_flag_get(int f) { return valid_flag(f) ? flags[f] : 0; }

// Callers compute in long long and narrow here: 2000000000 plus 2000000000 is 4000000000, which
// comes back as 2147483647.
int clamp(long long v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

const std::string kEmpty;
// Returns a reference, so the result lasts until vf_hdrs_free clears the slot. A bad number or an
// absent header yields the shared empty string, which spares the run functions a check of their
// own.
const std::string &value_of(const FEXP *e) {
    int h = e->header;
    return h >= 0 && h < kRuleHeaders && has[h] ? hdrs[h] : kEmpty;
}

// ---- The scan ----------------------------------------------------------------------------

// The line from *pos to the next LF (a last line without LF is not taken),
// cut to kLineMax characters and at its first CR; advances *pos.
bool vf_getline(const char *text, int len, int *pos, std::string &line) {
    if (*pos >= len) return false;
    const char *start = text + *pos;
    const char *lf = static_cast<const char *>(memchr(start, '\n', len - *pos));
    // *pos stays where it was, so when the head ends in an unfinished line the body value starts
    // at that line.
    if (!lf) return false;
    size_t n = static_cast<size_t>(lf - start);
    *pos += static_cast<int>(n) + 1;
    // The position has already moved past the whole line, so the tail of a long one is dropped
    // rather than read as the next line: of 12000 characters 9899 are kept and the next call
    // starts after the line feed.
    if (n > static_cast<size_t>(kLineMax)) n = kLineMax;
    const char *cr = static_cast<const char *>(memchr(start, '\r', n));
    if (cr) n = static_cast<size_t>(cr - start);
    line.assign(start, n);
    return true;
}

// The name that follows "name=" or "begin ": quoted, or up to the first
// blank after its dot, or up to the first blank.
void vf_attach_add(const char *after) {
    std::string t(after, strnlen(after, kAttachArg));
    std::string name;
    size_t q = t.find('"');
    if (q != std::string::npos) {
        size_t e = t.find('"', q + 1);
        name = t.substr(q + 1, e == std::string::npos ? std::string::npos : e - q - 1);
    } else {
        // Searching for the blank from the dot onwards keeps blanks inside a name: "my pic.jpg
        // (1/2)" has its dot at 6 and the next blank at 10, giving "my pic.jpg". Without a dot the
        // first blank ends the name.
        size_t dot = t.find('.');
        size_t blank = t.find(' ', dot == std::string::npos ? 0 : dot);
        name = t.substr(0, blank);
    }
    // A name that does not fit is left out whole, never cut. With 480 characters in the list a
    // name of 20 still goes in (480 + 20 + 100 is below 601) and one of 21 does not.
    if (cur_fname.size() + name.size() + 100 >= static_cast<size_t>(kFnameMax + 1)) return;
    if (!cur_fname.empty()) cur_fname += ',';
    cur_fname += name;
}

int header_of_line(const std::string &line) {
    for (int i = 0; i < prog->nheaders; i++) {
        const char *name = prog->headers[i];
        size_t n = strlen(name);
        // The size test comes first so that line[n] is a real character. Demanding the colon right
        // after the name keeps a longer header name with the same beginning from matching.
        if (line.size() > n && line[n] == ':' && strncmpnc(line.c_str(), name, static_cast<int>(n)) == 0)
            return i;
    }
    return -1;
}

// Facts carried from line to line during one scan. multipart passes from the head to the body
// scan; html, text and base64 describe the current body part and are cleared at its empty line;
// part_seen stays set once a body line begins with "Content-Type:".
struct Marks {
    int html, text, base64, part_seen, multipart;
};

void scan_head_line(const std::string &line, Marks &m) {
    const char *l = line.c_str();
    if (starts_nc(l, "Content-Transfer-Encoding: base64")) item_isbase64 = 1;
    if (starts_nc(l, "Content-Type: image")) item_isimage = 1;
    if (starts_nc(l, "Content-Type: text/html")) item_ishtml = m.html = 1;
    if (starts_nc(l, "Content-Type: text")) item_istext = m.text = 1;
    if (const char *n = strstr(l, "name=")) vf_attach_add(n + 5);
    if (starts_nc(l, "Subject: ")) {
        char base[600], fname[101];
        int part, total;
        if (parts_subject(l + 9, base, fname, &part, &total)) m.multipart = 1;
    }
    // Recomputed after each head line, so the encoding and the content type may come in either
    // order.
    item_isencodedtext = item_isbase64 && m.text;
    item_isencodedhtml = item_isbase64 && m.html;
}

// Head lines up to the empty line; the values of the program's headers.
void scan_head(const char *text, int len, int *pos, Marks &m, std::string &head) {
    std::string line;
    // Number of the header that a continuation line extends; -1 after a header the program does
    // not test, whose continuations are then skipped.
    int last = -1;
    while (vf_getline(text, len, pos, line)) {
        // The empty line has been consumed at this point, so *pos is left at the first body line.
        // A line holding just CR LF counts as empty because vf_getline cuts at the CR.
        if (line.empty()) break;
        if (line[0] == ' ' || line[0] == '\t') {
            // The 1 stands for the joining blank. A piece that would reach the limit is dropped
            // whole, but a later, shorter one may still be added.
            if (last >= 0 && hdrs[last].size() + 1 + line.size() < static_cast<size_t>(kValueMax)) {
                hdrs[last] += ' ';
                hdrs[last] += line;
            }
        } else {
            last = header_of_line(line);
            if (last >= 0) {
                // For "Subject: Hi" the name has 7 characters, so v is 8, the blank moves it to 9
                // and the value is "Hi". For a bare "Subject:" v equals the line size and substr
                // gives an empty value, which still counts as present.
                size_t v = strlen(prog->headers[last]) + 1;
                if (v < line.size() && (line[v] == ' ' || line[v] == '\t')) v++;
                // Assignment, not appending: when a header is repeated, the last one wins.
                hdrs[last] = line.substr(v);
                has[last] = true;
            }
        }
        // Continuation lines go through this too, so a "name=" on a folded line is still found.
        scan_head_line(line, m);
        if (head.size() + line.size() + 1 <= static_cast<size_t>(kHeadTextMax)) {
            head += line;
            head += '\n';
        }
    }
}

// Takes the line already lower-cased, which is why the endings are compared in lower case and why
// names added from here are lower case. uumode is only ever switched on; a ".vcf" line leaves it
// as it was.
void scan_begin_line(const std::string &low, bool &uumode) {
    if (low.find(".vcf") == std::string::npos) uumode = true;
    for (const char *ext : {".jpg", ".jpeg", ".bmp", ".tif", ".gif"})
        if (low.find(ext) != std::string::npos) item_isimage = 1;
    if (low.find(".txt") != std::string::npos || low.find(".text") != std::string::npos)
        item_isencodedtext = 1;
    if (low.find(".htm") != std::string::npos) item_isencodedhtml = 1;
    if (low.find(".url") != std::string::npos) item_isencodedurl = 1;
    if (low.find(".exe") != std::string::npos) item_isencodedexe = 1;
    vf_attach_add(low.c_str() + 6);
}

// Runs on each scanned body line, not just on real part headers. The item_ values last for the
// article, while the marks in m last until the next empty line.
void scan_part_header(const char *l, Marks &m) {
    if (starts_nc(l, "Content-Transfer-Encoding: base64")) item_isbase64 = m.base64 = 1;
    if (starts_nc(l, "Content-Type: image")) item_isimage = 1;
    if (starts_nc(l, "Content-Type: text")) item_istext = m.text = 1;
    if (starts_nc(l, "Content-Type: text/html")) item_ishtml = m.html = 1;
    if (starts_nc(l, "Content-Type:")) m.part_seen = 1;
}

// The first VFILTER_BINARY_LINES body lines: content kinds and binary evidence.
void scan_body(const char *text, int len, int pos, Marks &m) {
    // The head's content type must not leak into the body parts; each part sets these marks again
    // from its own header lines.
    m.html = m.text = 0;
    bool uumode = false;
    // A subject with part numbering is taken as part of a uuencoded post. Later parts need not
    // contain a "begin " line, so uumode is opened in advance.
    if (m.multipart) {
        item_isuuencoded = 1;
        uumode = true;
    }
    int limit = atoi(config_get(C_VFILTER_BINARY_LINES));
    // Zero, a negative number or text that atoi reads as 0 falls back to 100 lines.
    if (limit <= 0) limit = kBinaryLines;
    std::string line;
    for (int n = 1; n <= limit && vf_getline(text, len, &pos, line); n++) {
        const char *l = line.c_str();
        if (starts_nc(l, "=ybegin")) {
            item_isbinary = 1;
            // More than kBinaryThreshold, so this single line is enough to make isbinary true.
            nbin += 30;
        }
        if (starts_nc(l, "begin ")) scan_begin_line(lower(line), uumode);
        // A full uuencoded line carries 45 bytes: the length character 'M' and 60 data characters,
        // 61 in all. Shorter last lines are not counted.
        if (uumode && line.size() == 61 && line[0] == 'M') {
            item_isuuencoded = 1;
            nbin++;
        }
        if (item_isbase64 && line.size() > 40 && line.find(' ') == std::string::npos) nbin++;
        std::string low = lower(line);
        if (n <= 3 && low.find("<html>") != std::string::npos) item_ishtml = 1;
        scan_part_header(l, m);
        // An empty line ends a part's header, so what was gathered is judged here and cleared for
        // the next part. Done earlier, the result would depend on the order of the part's header
        // lines.
        if (line.empty()) {
            if (m.base64 && m.text) item_isencodedtext = 1;
            if (m.base64 && m.html) item_isencodedhtml = 1;
            m.base64 = m.text = m.html = 0;
        }
        size_t nm = low.find("name=");
        // Plain text containing "name=" is ignored until a "Content-Type:" line has been seen in
        // the body.
        if (m.part_seen && nm != std::string::npos) vf_attach_add(low.c_str() + nm + 5);
    }
}

int find_pseudo(const char *name) {
    for (int i = 0; i < prog->nheaders; i++)
        if (!strcmp(prog->headers[i], name)) return i;
    return -1;
}

void vf_hdrs_free() {
    for (int i = 0; i < kRuleHeaders; i++) {
        has[i] = false;
        hdrs[i].clear();
        // clear() keeps the buffer for the next article, which saves allocations; a huge value,
        // typically "body", would otherwise hold its memory from then on.
        if (hdrs[i].capacity() > kKeepCapacity) hdrs[i].shrink_to_fit();
    }
}

// Needs prog set, as the header lookups read its names. The head scan has to come first because it
// finds where the body starts and fills the marks that scan_body uses.
void vf_hdrs_process(const char *text, int len) {
    item_ishtml = item_isbinary = item_isuuencoded = item_isimage = item_isbase64 = 0;
    item_isencodedexe = item_isencodedurl = item_isencodedtext = item_isencodedhtml = 0;
    item_istext = nbin = 0;
    cur_fname.clear();
    vf_hdrs_free();
    Marks m{};
    std::string head;
    int pos = 0;
    scan_head(text, len, &pos, m, head);
    int body = find_pseudo("body");
    if (body >= 0) {
        // The body value is the raw text with its line ends, not limited by kLineMax or the
        // scanned line count. Assigned after the head scan, it replaces the value of a real header
        // named "Body".
        hdrs[body].assign(text + pos, static_cast<size_t>(len - pos));
        has[body] = true;
    }
    scan_body(text, len, pos, m);
    // These kinds alone do not make isbinary true: run_isbinary also wants 20 lines of evidence in
    // nbin.
    if (item_isuuencoded || item_isbase64 || item_isimage) item_isbinary = 1;
    int h = find_pseudo("head");
    if (h >= 0) {
        hdrs[h] = head;
        has[h] = true;
    }
    // Each run starts with all flags at 0; no flag value carries over from the previous article.
    memset(flags, 0, sizeof flags);
    item_size = len;
    item_lines = 0;
    // Counts the line feeds of the whole article, head included, without the limit of the body
    // scan.
    for (const char *p = text; (p = static_cast<const char *>(memchr(p, '\n', text + len - p))); p++)
        item_lines++;
}

// ---- Group matching ------------------------------------------------------------------------

// Pieces between single separator characters, empty ones included.
std::vector<std::string> split_keep(std::string_view s, const char *seps) {
    std::vector<std::string> out;
    size_t start = 0;
    // Going one step past the end closes the last piece. "a,,b" gives "a", "" and "b", and an
    // empty string gives one empty piece, so callers deal with empty input before they split.
    for (size_t i = 0; i <= s.size(); i++) {
        if (i < s.size() && !strchr(seps, s[i])) continue;
        out.emplace_back(s.substr(start, i - start));
        start = i + 1;
    }
    return out;
}

// Runs of non-separator characters.
std::vector<std::string> split_words(std::string_view s, const char *seps) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && strchr(seps, s[i])) i++;
        size_t start = i;
        while (i < s.size() && !strchr(seps, s[i])) i++;
        if (i > start) out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

// The view points into s, so s has to outlive it; do not pass a temporary whose view is kept.
std::string_view head_of(const std::string &s, size_t n) {
    return std::string_view(s).substr(0, n);
}

// The last pattern item that matches decides: 1 positive, 0 negative ("!"
// or "@"); no match gives 0.
int vf_group_match(const char *patterns, const std::string &name) {
    std::string n = lower(head_of(name, kSplitMax));
    int result = 0;
    // Order matters because the loop does not stop at a match. If both items of
    // "comp.*,!comp.test" match a name the result is 0; with the items swapped it is 1.
    for (const std::string &raw : split_keep(patterns, ",")) {
        std::string item = lower(head_of(raw, kPatternItemMax));
        const char *p = item.c_str();
        bool negative = false;
        if (*p == '!') negative = true, p++;
        if (*p == '@') negative = true, p++;
        if (match_wild(p, n.c_str())) result = negative ? 0 : 1;
    }
    return result;
}

// 1 when every name matches (also for none), 2 when some do, 0 when none does.
int all_some(const std::vector<std::string> &names, auto test) {
    bool all = true, some = false;
    for (const std::string &n : names) {
        bool hit = test(n);
        all = all && hit;
        some = some || hit;
    }
    return all ? 1 : some ? 2 : 0;
}

int vf_group_match_list(const char *patterns, const std::string &names) {
    // Tested before the split, which would otherwise produce one empty name and check it. As a
    // result matchall and matchany both hold for an absent or empty header.
    if (names.empty()) return 1;
    return all_some(split_keep(names, ",!| \t"),
                    [&](const std::string &n) { return vf_group_match(patterns, n) != 0; });
}

int vf_ismod(const std::string &name) {
    int g = group_find(name.c_str());
    return g >= 0 && group_ismod(g);
}

int vf_match_mod(const std::string &names) {
    if (names.empty()) return 1;
    return all_some(split_keep(names, ",!|"), [](const std::string &n) { return vf_ismod(n) != 0; });
}

// ---- Text helpers --------------------------------------------------------------------------

// ASCII letters, digits and blanks only, lower-cased.
std::string clean_str(const std::string &s) {
    std::string out;
    for (char c : s)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ')
            out += c;
    return lower(out);
}

// Occurrences of a word in the text; a word with a dot stands for the part
// before it, any one character, then the part after it.
int count_word(const std::string &text, const std::string &word) {
    size_t dot = word.find('.');
    std::string pre = word.substr(0, dot);
    std::string post = dot == std::string::npos ? "" : word.substr(dot + 1);
    size_t need = dot == std::string::npos ? word.size() : pre.size() + 1 + post.size();
    int n = 0;
    // The bound also keeps both compare positions inside the text, where std::string would throw
    // otherwise.
    for (size_t i = 0; i + need <= text.size();) {
        bool hit = text.compare(i, pre.size(), pre) == 0 &&
                   (dot == std::string::npos ||
                    text.compare(i + pre.size() + 1, post.size(), post) == 0);
        if (hit) {
            n++;
            // Jumping over the whole hit means hits never overlap; the 1 keeps an empty word from
            // looping forever.
            i += need ? need : 1;
        } else {
            i++;
        }
    }
    return n;
}

void trace_exp(const char *fmt, const char *a, const char *b) {
    if (vf_tracing()) vf_say(fmt, a, b);
}

// A mask (set by the alternative compile) that matches makes the test false;
// it is searched first so that reg_error tells where the pattern matched.
bool search(FEXP *e, const std::string &text) {
    // mask.list is null unless the alternative compile set a mask, so ordinary patterns skip this
    // search. reg_regexec returns 0 for a match.
    if (e->mask.list && reg_regexec(&e->mask, text.c_str()) == 0) return false;
    return reg_regexec(&e->reg, text.c_str()) == 0;
}

// Returns the number of matching words, or 0 or 1 for the last word alone. The value is cut to 590
// characters before splitting, so in a longer one the last word is that of the cut text.
int splitrexp_words(FEXP *e, bool last_only) {
    std::vector<std::string> w = split_words(head_of(value_of(e), kSplitMax), "!, \t|");
    if (last_only) return !w.empty() && search(e, w.back());
    int n = 0;
    for (const std::string &s : w) {
        if (!search(e, s)) continue;
        n++;
        dmsg("splitreg_match: Found from (%.30s)\n", reg_error());
    }
    return n;
}

// ---- Actions -------------------------------------------------------------------------------

void flag_action(const LINE *l) {
    if (!valid_flag(l->p1)) return;
    int &f = flags[l->p1];
    // The work is done in 64 bits, where the product of two ints fits, and even the lowest int
    // divided by -1 gives 2147483648, which clamp then brings down to 2147483647.
    long long v = f;
    switch (l->action) {
    case A_SETFLAG: v = 1; break;
    case A_CLEARFLAG: v = 0; break;
    case A_SET: v = l->p2; break;
    case A_ADD: v += l->p2; break;
    case A_SUB: v -= l->p2; break;
    case A_MUL: v *= l->p2; break;
    case A_DIV:
        if (l->p2 != 0) v /= l->p2;  // a divisor of 0 leaves the flag as it is
        break;
    case A_ADDVAR: v += vf_flag_get(l->p2); break;
    case A_SUBVAR: v -= vf_flag_get(l->p2); break;
    case A_EQ: v = vf_flag_get(l->p2); break;
    case A_SCORE_ONE: v += score_one(the_item, nullptr); break;
    case A_SCORE_ALL: v += score_all(the_item); break;
    // Actions that change no flag end here, among them an A_END met while statements are being
    // run.
    default: return;
    }
    f = clamp(v);
}

// The value is taken, then negated, then stored in the last flag, in that order. Negation reduces
// it to 0 or 1, so a count of 3 becomes 0.
int eval_exp(const FEXP *e) {
    int v = e->fn >= 0 && e->fn < kFnCount ? flist[e->fn].run(const_cast<FEXP *>(e)) : 0;
    if (e->isnot) v = !v;
    // Constants are left out so that a comparison with a number keeps the measured value: after
    // lines lessthan 50 on an article of 12 lines the last flag holds 12, not 50.
    if (e->fn != kFnConstant && valid_flag(prog->last_flag)) flags[prog->last_flag] = v;
    if (vf_tracing()) vf_say("vrun: Result=%d", v);
    return v;
}

// Clause by clause; stops at the first that does not hold.
bool eval_condition(const FEXP *e) {
    while (e) {
        int v = eval_exp(e);
        // A comparison takes two expressions as one clause, so the walk moves on by two and the
        // right one's own binop is not looked at. An operator with nothing after it is treated as
        // a plain truth test.
        if (e->binop != O_AND && e->next) {
            int right = eval_exp(e->next);
            if (vf_tracing()) vf_say("vrun: Result %d %s %d", v, vf_op_name(e->binop), right);
            v = e->binop == O_GREATERTHAN ? v > right : e->binop == O_LESSTHAN ? v < right : v == right;
            e = e->next->next;
        } else {
            e = e->next;
        }
        if (!v) return false;
    }
    return true;
}

void keep_skip_flags() {
    last_skip_filter = vf_flag_get(prog->skip_filter_flag);
    last_skip_from = vf_flag_get(prog->skip_from_flag);
    last_skip_dup = vf_flag_get(prog->skip_dup_flag);
}

// The one way out of a completed walk. Header values are gone afterwards, so whatever needs them,
// such as the reason text, has to be finished before this call.
int finish(int result) {
    keep_skip_flags();
    vf_hdrs_free();
    the_item = nullptr;
    return result;
}

}  // namespace

// ---- Run values of the function table (rules_int.h) ---------------------------------------------

int run_constant(FEXP *e) {
    if (vf_tracing()) vf_say("vrun: exp: constant(%d)", e->header);
    return e->header;
}

int run_rexp(FEXP *e) {
    const std::string &v = value_of(e);
    trace_exp("vrun: exp: rexp(%.40s,%.200s)", v.c_str(), e->p2);
    if (!search(e, v)) return 0;
    dmsg("reg_match: Found from (%.30s)\n", reg_error());
    return 1;
}

int run_splitrexp(FEXP *e) {
    trace_exp("vrun: exp: splitrexp(%.40s,%.200s)", value_of(e).c_str(), e->p2);
    return splitrexp_words(e, false);
}

int run_lastrexp(FEXP *e) {
    trace_exp("vrun: exp: lastrexp(%.40s,%.200s)", value_of(e).c_str(), e->p2);
    return splitrexp_words(e, true);
}

// The whole header value is matched as a single name; matchall and matchany are the ones that
// split it into a list.
int run_match(FEXP *e) {
    trace_exp("vrun: exp: match(%.40s,%.40s)", value_of(e).c_str(), e->p2);
    return vf_group_match(e->p2, value_of(e));
}

int run_matchall(FEXP *e) {
    trace_exp("vrun: exp: matchall(%.40s,%.40s)", value_of(e).c_str(), e->p2);
    return vf_group_match_list(e->p2, value_of(e)) == 1;
}

int run_matchone(FEXP *e) {
    trace_exp("vrun: exp: matchany(%.40s,%.40s)", value_of(e).c_str(), e->p2);
    return vf_group_match_list(e->p2, value_of(e)) != 0;
}

int run_attach(FEXP *e) {
    trace_exp("vrun: exp: attach(%.40s,%.40s)", cur_fname.c_str(), e->p2);
    // Without attachments the test fails, unlike the header list tests, which hold for an empty
    // value.
    if (cur_fname.empty()) return 0;
    for (const std::string &name : split_keep(cur_fname, ","))
        if (vf_group_match(e->p2, name)) return 1;
    return 0;
}

int run_strcmp(FEXP *e) {
    trace_exp("vrun: exp: equals(%.40s,%.40s)", value_of(e).c_str(), e->p2);
    return value_of(e) == e->p2;
}

int run_isin(FEXP *e) {
    trace_exp("vrun: exp: isin(%.40s,%.40s)", value_of(e).c_str(), e->p2);
    return lower(value_of(e)).find(lower(e->p2)) != std::string::npos;
}

// Both sides lose their punctuation first, so "free" is found in "F-R-E-E". The blanks stay and
// must agree.
int run_isinc(FEXP *e) {
    trace_exp("vrun: exp: isin(%.40s,%.40s)", value_of(e).c_str(), e->p2);
    return clean_str(value_of(e)).find(clean_str(e->p2)) != std::string::npos;
}

int run_isinlist(FEXP *e) {
    const std::string &v = value_of(e);
    trace_exp("vrun: exp: isinlist(%.40s,%.40s)", v.c_str(), e->p2);
    std::string text = lower(v);
    // The word list is cut to 590 characters, the header value is not.
    std::string list = lower(std::string_view(e->p2).substr(0, kSplitMax));
    long long n = 0;
    // Hits inside longer words count too, and the counts add up: for the list "free,cash" the text
    // "Free cash, free" gives 2 + 1 = 3.
    for (const std::string &w : split_words(list, "\t ,")) n += count_word(text, w);
    return clamp(n);
}

// Here p2 is a set of separator characters. Runs of them count as one, so "a,b;;c" with ",;" gives
// 3.
int run_split(FEXP *e) {
    trace_exp("vrun: exp: split(%.40s,%.40s)", value_of(e).c_str(), e->p2);
    return static_cast<int>(split_words(head_of(value_of(e), kSplitMax), e->p2).size());
}

int run_size(FEXP *) { return item_size; }
int run_lines(FEXP *) { return item_lines; }
int run_isbinary(FEXP *) { return item_isbinary && nbin >= kBinaryThreshold; }
int run_isbinaryn(FEXP *e) { return item_isbinary && nbin >= e->header; }
int run_ishtml(FEXP *) { return item_ishtml; }
int run_isencodedtext(FEXP *) { return item_isencodedtext; }
int run_isencodedhtml(FEXP *) { return item_isencodedhtml; }
int run_isencodedurl(FEXP *) { return item_isencodedurl; }
int run_isencodedexe(FEXP *) { return item_isencodedexe; }
int run_isuuencoded(FEXP *) { return item_isuuencoded; }
int run_isbase64(FEXP *) { return item_isbase64; }
int run_isimage(FEXP *) { return item_isimage; }

int run_allmod(FEXP *e) {
    if (vf_tracing()) vf_say("vrun: exp: allmod(%.40s)", value_of(e).c_str());
    return vf_match_mod(value_of(e)) == 1;
}

int run_anymod(FEXP *e) {
    if (vf_tracing()) vf_say("vrun: exp: allmod(%.40s)", value_of(e).c_str());
    return vf_match_mod(value_of(e)) != 0;
}

int run_isflag(FEXP *e) {
    if (vf_tracing()) vf_say("vrun: exp: ifflag(%d)", e->header);
    return vf_flag_get(e->header);
}

int run_get(FEXP *e) {
    if (vf_tracing()) vf_say("vrun: exp: get(%d)", e->header);
    return vf_flag_get(e->header);
}

int run_exists(FEXP *e) {
    // Checked before has[] and the name table are indexed. A header with an empty value still
    // exists.
    bool known = e->header >= 0 && e->header < prog->nheaders;
    if (vf_tracing()) vf_say("vrun: exp: exists(%.40s)", known ? prog->headers[e->header] : "");
    return known && has[e->header];
}

int run_islocalpost(FEXP *) { return rules_feed_ispost(); }

// ---- Public --------------------------------------------------------------------------------------

int vfilter_run(FPROG *program, const char *text, int len, char *reason) {
    snprintf(reason, kRuleReasonMax + 1, "No Rule Applied");
    if (!program || !text || len < 0) return 1;
    prog = program;
    the_item = text;
    stat_start(X_FHDRS);
    vf_hdrs_process(text, len);
    stat_end(X_FHDRS);
    // 0 while statements run, otherwise the depth of blocks inside the skipped part. A false
    // "then" sets 1, a nested "then" makes it 2, its "else" changes nothing, its "end" brings back
    // 1, and an "else" at 1 starts the other branch.
    int skip = 0;
    for (const LINE *l = program->lines; l; l = l->next) {
        if (vf_tracing() && strlen(l->src) < 1000)
            vf_say("vrun: %saction=%s Line: %.40s...", skip ? "SKIP " : "", vf_action_name(l->action),
                   l->src);
        if (skip >= 1) {
            // Conditions of skipped statements are not evaluated, so they neither cost time nor
            // change the last flag.
            if (l->action == A_THEN) skip++;
            else if (l->action == A_END) skip--;
            else if (l->action == A_ELSE && skip == 1) skip = 0;
            continue;
        }
        // Reaching an "else" while running means its "then" branch has just been done, so the rest
        // of the block is skipped up to its "end".
        if (l->action == A_ELSE) {
            skip = 1;
            continue;
        }
        bool holds = eval_condition(l->elist);
        if (l->action == A_THEN) {
            if (!holds) skip = 1;
            continue;
        }
        if (!holds) continue;
        switch (l->action) {
        case A_ACCEPT:
        case A_REJECT:
            // The reason word is cut to 200 characters before the marker is replaced. The
            // replacement has to come before finish(), which clears the header values it reads.
            snprintf(reason, kRuleReasonMax + 1, "line %d: %.200s", l->lineno, l->reason);
            vfilter_sub_header(reason, kRuleReasonMax + 1);
            return finish(l->action == A_ACCEPT);
        case A_PRINT: vf_say("PRINT line %d:%s", l->lineno, l->reason); break;
        default: flag_action(l); break;
        }
    }
    if (vf_tracing()) vf_say("vfilter: No rules applied, so accepting");
    return finish(1);
}

int skip_filter() { return last_skip_filter; }
int skip_from() { return last_skip_from; }
int skip_dup() { return last_skip_dup; }

int vfilter_sub_header(char *text, int size) {
    if (!text || size < 1) return 0;
    char *m = strstr(text, "<hdr:");
    if (!m) return 0;
    const char *gt = strchr(m + 5, '>');
    // The result is built in a separate string because it is written back over text, which m and
    // gt still point into.
    std::string out(text, static_cast<size_t>(m - text));
    // A marker without a closing ">" has no usable name; the text is then cut off where the marker
    // began.
    if (gt) {
        std::string name = lower(std::string_view(m + 5, static_cast<size_t>(gt - m - 5)));
        int h = -1;
        // prog is null before the first run, and the loop then finds no name.
        for (int i = 0; prog && i < prog->nheaders; i++)
            if (name == prog->headers[i]) h = i;
        if (h < 0) {
            // Stands for a name the program does not list. A listed header that the article lacks
            // puts in an empty value instead.
            out += "<header " + name + " was not present in item>";
        } else {
            std::string v = hdrs[h].substr(0, kSubValueMax);
            // The pseudo-headers "head" and "body" contain line ends; replacing them keeps the
            // reason on one line.
            for (char &c : v)
                if (c == '\r' || c == '\n') c = '.';
            out += v;
        }
        out.append(gt + 1, strnlen(gt + 1, kSubRestMax));
    }
    snprintf(text, static_cast<size_t>(size), "%s", out.c_str());
    return 1;
}
