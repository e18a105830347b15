// xover.cpp: the overview line: the field list, building a line from an
// article, the LIST OVERVIEW.FMT list and the field look-up of XHDR.
//
// Before touching it:
// - The line format is fixed (xover.h); the expire process and read-only
//   servers read the same files. Positions never shift: a missing header
//   leaves an empty field between its tabs, extra fields are always written.
// - Bytes is the article length less the Lines value, not the length itself
//   (stored files and readers rely on it).
// - The value buffers (one of kXoverValue bytes per field) are allocated on
//   first use and live for the process.
#include "server/overview/xover.h"

#include <strings.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/memdebug.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/overview/item.h"

namespace {

constexpr int kNameCut = 500;          // fixed: a name asked for by XHDR
constexpr int kLineCopy = 19997;       // fixed: characters of a line split for one field
constexpr int kMaxParts = 85;          // fixed: tab-separated parts of a line
constexpr int kHeaderOnlyBytes = 10000;  // fixed: Bytes of a head kept without its body

const char *const kStd[kXoverStd] = {"Subject:",    "From:",  "Date:", "Message-ID:",
                                     "References:", "Bytes:", "Lines:"};
constexpr int kBytesField = 5;
constexpr int kLinesField = 6;

std::string wanted[kXoverSlots];
int (*header_only)();  // xover_set_header_only
int nwanted;
bool inited;
char *got[kXoverSlots];
String xov;
char detab_buf[kXoverValue + 1];
char value_buf[kXoverValue];

void ensure_fields() {
    if (!inited) init_xover();
}

void clear_values() {
    for (int i = 0; i < nwanted; i++) {
        if (!got[i]) got[i] = static_cast<char *>(MALLOC2(kXoverValue, M_XKEEP));
        got[i][0] = '\0';
    }
}

// The field position of a header line, -1 for none (first name that matches).
int line_field(const char *p, const char *end) {
    for (int i = 0; i < nwanted; i++) {
        size_t n = wanted[i].size();
        if (static_cast<size_t>(end - p) >= n && strncasecmp(p, wanted[i].c_str(), n) == 0)
            return i;
    }
    return -1;
}

int lines_value(const char *v) {
    int n = 0;
    std::from_chars(v, v + strlen(v), n);
    return n;
}

int bytes_value() {
    int b = item_last_len() - lines_value(got[kLinesField]);
    if (header_only && header_only() && b <= 49) b = kHeaderOnlyBytes;
    if (b < 0) b = 1000;
    if (b > 10000000) b = 4000000;
    return b;
}

void fill_values(String article) {
    const char *p = str_s(article), *end = p + str_len(article);
    bool have_subject = false;
    while (p < end) {
        if (have_subject && end - p >= 2 && p[0] == '\r' && p[1] == '\n') break;
        int f = line_field(p, end);
        if (f >= 0) {
            snprintf(got[f], kXoverValue, "%s", get_head(p));
            if (f == 0) have_subject = true;
        }
        const char *nl = static_cast<const char *>(memchr(p, '\n', end - p));
        if (!nl) break;
        p = nl + 1;
    }
}

}  // namespace

// ---- Field list ------------------------------------------------------------------------------

void xover_set_header_only(int (*ishdr)()) { header_only = ishdr; }

void init_xover() {
    inited = true;
    nwanted = 0;
    for (const char *s : kStd) wanted[nwanted++] = s;
    const char *e1 = config_get(C_XOVER_EXTRA1);
    if (!*e1) e1 = "Xref:";
    const char *extras[2] = {e1, config_get(C_XOVER_EXTRA2)};
    for (const char *e : extras) {
        if (!strchr(e, ':')) continue;
        wanted[nwanted++] = e;
        imsg("Extra xover field {%.200s} \n", e);
    }
}

// ---- The line ----------------------------------------------------------------------------------

String xover_make(String article, int num) {
    ensure_fields();
    clear_values();
    if (!xov) xov = str_new();
    char start[32];
    snprintf(start, sizeof start, "%d\t", num);
    str_copysn(xov, start);
    fill_values(article);
    snprintf(got[kBytesField], kXoverValue, "%d", bytes_value());
    for (int i = 0; i < kXoverStd; i++) {
        if (i) str_adds(xov, "\t", 1);
        str_addsn(xov, detabcr(got[i]));
    }
    for (int i = kXoverStd; i < nwanted; i++) {
        str_adds(xov, "\t", 1);
        str_addsn(xov, wanted[i].c_str());
        str_adds(xov, " ", 1);
        str_addsn(xov, detabcr(got[i]));
    }
    str_adds(xov, "\r\n", 2);
    return xov;
}

char *detabcr(const char *text) {
    int n = 0;
    for (; text[n] && n < kXoverValue; n++) {
        char c = text[n];
        detab_buf[n] = (c == '\r' || c == '\n' || c == '\t') ? ' ' : c;
    }
    detab_buf[n] = '\0';
    return detab_buf;
}

void item_xover_fmt(int ch) {
    ensure_fields();
    String s = str_new();
    char line[600];
    for (int i = 0; i < nwanted; i++) {
        snprintf(line, sizeof line, i < kXoverStd ? "%.200s\r\n" : "%.200sfull\r\n",
                 wanted[i].c_str());
        str_addsn(s, line);
    }
    str_addsn(s, ".\r\n");
    chan_write(ch, s);
    str_free(s);
}

int item_isxover(const char *name) {
    ensure_fields();
    char want[kNameCut + 2];
    snprintf(want, kNameCut + 1, "%s", name);
    if (!strchr(want, ':')) strcat(want, ":");
    for (int i = 0; i < nwanted; i++)
        if (strcasecmp(want, wanted[i].c_str()) == 0) return i;
    imsg("item: Not in xover database {%.200s} \n", name);
    return -1;
}

// The line's end (CR LF) is dropped before splitting, so that the last field
// never carries it into an XHDR answer.
char *item_getahead_x(int g, int num, int field, int flag) {
    ensure_fields();
    value_buf[0] = '\0';
    String line = item_xover(g, num, flag);
    if (!line) {
        imsg("xhdr: Xover record not found\n");
        return value_buf;
    }
    static char copy[kLineCopy + 1];
    snprintf(copy, sizeof copy, "%s", str_s(line));
    copy[strcspn(copy, "\r\n")] = '\0';
    char *parts[kMaxParts];
    int n = token_split2(copy, parts, "\t", kMaxParts);
    if (n < nwanted || field < 0 || field + 1 >= n) return value_buf;
    const char *part = parts[field + 1];
    if (field < kXoverStd) {
        snprintf(value_buf, sizeof value_buf, "%s", part);
        return value_buf;
    }
    const char *blank = strchr(part, ' ');
    if (blank) snprintf(value_buf, sizeof value_buf, "%s", blank + 1);
    return value_buf;
}
