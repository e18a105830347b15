// ncmd_search.cpp: xvsearch and vtier (ncmd_search.h).
// The search results live in a process-wide table of 200 names, valid until
// the next search; an empty name is no result.
#include "server/ncmd/ncmd_search.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/auth/auth.h"
#include "server/chan/chan.h"
#include "server/fts/ftslib.h"
#include "server/group/group.h"
#include "server/ncmd/ncmd.h"
#include "server/overview/item.h"

namespace {

constexpr int kWindowMax = 50;   // fixed: results of one search
constexpr int kResults = 200;    // fixed: the result table
constexpr int kMaxTerms = 21;    // fixed: terms taken from the request
constexpr int kOptions = 7;      // fixed: option words after the terms
constexpr int kLineCut = 4000;   // fixed: characters of an overview line sent
// Size of a word buffer with its terminator, so callers of word() pass kWord - 1 as the limit.
constexpr int kWord = 600;

// Parallel arrays: index pos in each one belongs to the same result. Only the names are cleared
// before a search, so the numbers and scores mean something only where the name is not empty.
char r_name[kResults][600];
int r_num[kResults], r_score[kResults], r_time[kResults];

// Reads the leading number and stops at the first other character, so "10-60" gives 10. Text that
// does not start with a number, or one outside the int range, gives 0.
int to_int(const char *s) {
    int n = 0;
    std::from_chars(s, s + strlen(s), n);
    return n;
}

void lower(char *s) {
    for (; *s; s++)
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
}

// Word n in lower case, which makes option names, terms and group names in a request insensitive
// to case.
char *word(const char *line, int n, char *out, int max) {
    ncpy(out, get_word_long(line, n), max);
    lower(out);
    return out;
}

// terms holds the pieces that token_split makes of terms_text, so the text must stay in place and
// unchanged while they are used.
struct Request {
    int first = 0, last = 0;
    char terms_text[kWord] = "";
    char *terms[kMaxTerms + 6] = {};
    int nterms = 0;
    int isand = 0;
    char groups[kWord] = "";
    int since = 0, before = 0;
    int sort = 1;
};

// Turns the 1-based "first-last" into a 0-based start and an end, at most 50 apart: "10-500" is
// cut to 10-60 and stored as 9 and 59. Without a dash the end comes out below the start and
// becomes start + 10, so "25" is stored as 24 and 34.
void parse_window(const char *line, Request &r) {
    char w[kWord];
    word(line, 1, w, kWord - 1);
    imsg("Range {%s} \n", w);
    // Wide arithmetic: a window at the ends of the int range must not overflow.
    long long first = to_int(w);
    const char *dash = strchr(w, '-');
    long long last = dash ? to_int(dash + 1) : (w[0] ? to_int(w + 1) : 0);
    if (first < last - kWindowMax) last = first + kWindowMax;
    if (first < 1) first = 1;
    if (last < first) last = first + 10;
    r.first = static_cast<int>(first - 1);
    r.last = static_cast<int>(std::min<long long>(last - 1, INT_MAX));
    imsg("Range %d %d \n", r.first, r.last);
}

// Options may come in any order in words 3 to 9. An unknown option or sort key is logged and
// ignored, and the search still runs with the values it has.
void parse_options(const char *line, Request &r) {
    for (int i = 0; i < kOptions; i++) {
        char w[kWord];
        word(line, 3 + i, w, kWord - 1);
        if (!w[0]) continue;
        imsg("search option [%d] = %s\n", i, w);
        if (strncmp(w, "groups=", 7) == 0) {
            ncpy(r.groups, w + 7, 590);
        } else if (strncmp(w, "since=", 6) == 0) {
            r.since = to_int(w + 6);
        } else if (strncmp(w, "before=", 7) == 0) {
            r.before = to_int(w + 7);
        } else if (strncmp(w, "sort=", 5) == 0) {
            const char *k = w + 5;
            if (strcmp(k, "score") == 0) r.sort = 1;
            else if (strcmp(k, "date") == 0) r.sort = 2;
            else if (strcmp(k, "group") == 0) r.sort = 3;
            else emsg("Invalid search sort option (%s)\n", k);
        } else if (strcmp(w, "match=and") == 0) {
            r.isand = 1;
        } else {
            emsg("Invalid search option (%s)\n", w);
        }
    }
}

bool may_read(int ch, int g) { return config_true(C_AUTH_SHOWPROT) || authent_group(ch, g); }

// "group:number" of a result, or of the first cached group its Xref names.
std::string result_group(int g, int num) {
    char text[kWord];
    snprintf(text, sizeof text, "%s:%d", group_name(g), num);
    const char *xref = item_getahead(g, num, "Xref:");
    if (!xref) return text;
    char copy[kWord * 4];
    // token_split and the cut at the colon both write into the text, hence the copy.
    ncpy(copy, xref, sizeof copy - 1);
    char *parts[120];
    int n = token_split(copy, parts, " ", 120);
    // An Xref value starts with the server's name, so the scan begins at the second piece. With
    // "host comp.a:12 comp.b:7" and only comp.b cached, the answer is "comp.b:7".
    for (int i = 1; i < n; i++) {
        char *colon = strchr(parts[i], ':');
        if (!colon) continue;
        *colon = '\0';
        int xg = group_find(parts[i]);
        if (xg >= 0 && group_iscached(xg)) {
            dmsg("ncmd: Cached group is %s\n", parts[i]);
            snprintf(text, sizeof text, "%s:%s", parts[i], colon + 1);
            break;
        }
    }
    return text;
}

// Appends one result to out. The table keeps names, not group indexes, so the group is looked up
// again here; a result whose group or item is gone, or that the client may not read, adds no line.
void add_result(int ch, String out, int pos, bool later) {
    if (!r_name[pos][0]) return;
    int g = group_find(r_name[pos]);
    if (g < 0) return;
    if (!may_read(ch, g)) {
        dmsg("search: access blocked\n");
        return;
    }
    String line = item_xover(g, r_num[pos], later);
    if (!line) {
        dmsg("search: item missing\n");
        return;
    }
    // The overview line's own ending is dropped, because tail adds two more tab-separated fields
    // and then the CR LF.
    std::string text(str_s(line), strcspn(str_s(line), "\r"));
    if (text.size() > kLineCut) text.resize(kLineCut);
    std::string group = result_group(g, r_num[pos]);
    char tail[kWord + 100];
    snprintf(tail, sizeof tail, "\tfts_score: %d\tfts_group: %s\t\r\n", r_score[pos],
             group.c_str());
    str_adds(out, text.data(), static_cast<int>(text.size()));
    str_addsn(out, tail);
}

}  // namespace

int ncmd_vsearch(int ch, const char *line) {
    Request r;
    parse_window(line, r);
    word(line, 2, r.terms_text, kWord - 1);
    r.nterms = token_split(r.terms_text, r.terms, ",", kMaxTerms + 5);
    // The split may return up to 26 pieces. counts has 22 entries and is read at index nterms, so
    // more than 21 terms would run past it.
    if (r.nterms > kMaxTerms) r.nterms = kMaxTerms;
    parse_options(line, r);
    imsg("Start search groups=%s, since %d before %d sort=%d isand=%d\n", r.groups, r.since,
         r.before, r.sort, r.isand);
    int counts[kMaxTerms + 1] = {};
    // The loop below walks the whole window whatever the search found; without this, names left by
    // an earlier search would be sent as results.
    for (auto &n : r_name) n[0] = '\0';
    int total = fts_search(r.terms, r.nterms, r.isand, r.groups, r.since, r.before, r.sort, counts,
                           r.first, r.last, r_name, r_num, r_score, r_time);
    imsg("Finish  search %d matches\n", total);
    if (total == 0) fts_trigger();
    String out = str_new();
    char buf[100];
    snprintf(buf, sizeof buf, "229 Matches: %d, Individuals: ", counts[r.nterms]);
    str_addsn(out, buf);
    for (int i = 0; i < r.nterms; i++) {
        snprintf(buf, sizeof buf, "%d ", counts[i]);
        str_addsn(out, buf);
    }
    str_addsn(out, "\r\n");
    for (int pos = 0; pos < r.last - r.first && pos < kResults; pos++)
        add_result(ch, out, pos, pos > 0);
    str_addsn(out, ".\r\n");
    chan_write(ch, out);
    str_free(out);
    return 1;
}

// Runs the same search count times, at least once, each run writing a full answer to ch. The 0-100
// range is cut by parse_window to 0 and 49.
int ncmd_vsearch_test(int ch, const char *term, int count) {
    char line[kWord];
    snprintf(line, sizeof line, "xvsearch 0-100 %.500s", term);
    for (int i = 0; i < (count > 0 ? count : 1); i++) ncmd_vsearch(ch, line);
    return 1;
}

// Lists one level of the group tree: groups directly under the prefix get their own line, deeper
// ones are counted in a "+ level count" line. An empty prefix gives the top level.
int ncmd_vtier(int ch, const char *line) {
    chan_write_buff(ch, "215 vtier follows\r\n");
    char prefix[kWord + 2];
    word(line, 1, prefix, kWord - 1);
    size_t plen = strlen(prefix);
    // The closing dot keeps "comp" from also matching "computer.x"; prefix has two spare bytes for
    // it.
    if (plen > 0 && prefix[plen - 1] != '.') {
        prefix[plen++] = '.';
        prefix[plen] = '\0';
    }
    // Levels are counted by comparing with the previous one only, so groups of one level must be
    // neighbours or it would be reported more than once.
    group_sort();
    std::string sub;
    int count = 0;
    auto flush_sub = [&] {
        if (count <= 0) return;
        char out[kWord + 40];
        snprintf(out, sizeof out, "+ %s %d\r\n", sub.c_str(), count);
        chan_write_buff(ch, out);
    };
    int n = group_n();
    for (int i = 0; i < n; i++) {
        int g = group_ord(i);
        if (g < 0 || group_isdeleted(g) || !may_read(ch, g)) continue;
        char name[kWord];
        ncpy(name, group_name(g), kWord - 1);
        lower(name);
        if (strncmp(name, prefix, plen) != 0) continue;
        const char *dot = strchr(name + plen, '.');
        // This line goes out at once, while a level waits until the next one starts or the loop
        // ends. After comp.lang.c and comp.lang.java, comp.misc is therefore written before "+
        // comp.lang 2".
        if (!dot) {
            chan_write_buff(ch, group_getlist2(g));
            continue;
        }
        std::string level(name, dot - name);
        if (level != sub) {
            flush_sub();
            sub = level;
            count = 1;
        } else {
            count++;
        }
    }
    // The last level has no successor to trigger its line.
    flush_sub();
    // The buffered lines must leave before the final ".", which is written directly.
    chan_write_flush(ch);
    chan_write_s(ch, ".\r\n");
    return 1;
}
