// headtest.cpp: the article-level operations of the acceptance pipeline that
// stand on their own: the head rewrite (a new head with this server's Path
// and Xref lines, put in place of the old head inside the article string),
// the tests for a missing body and for bare CR or LF bytes, the history note
// of refused message-ids, the news.answers reordering and the daily Path log.
// Before touching this file:
// - Articles are Strings whose lines end in CR LF; the head ends at the first
//   CR LF CR LF. Every scan is bounded by the String's length, never by a NUL
//   (an article may hold NUL bytes).
// - inpaths.new in the work area holds today's Path lines, inpaths.dat the
//   previous day's; the open handle and its day are module state.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/path.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/hist/hist.h"
#include "server/intake/intake_int.h"
#include "server/overview/item.h"
#include "server/intake/pipe.h"

namespace {
constexpr int kHugeHead = 30000;      // fixed: a head this long is worth a warning
constexpr int kPathLogMax = 200;      // fixed: characters of a logged Path line
constexpr char kRejectDate[] = "1-Jan-95 1:01:01 GMT";  // fixed: arrival of remembered ids

String newhead;        // item_fixhead's result
FILE *paths_file;      // inpaths.new while open
int paths_day = -1;    // day of the month of the last logged line

// Offset of the first CR LF CR LF in n bytes at p, -1 when none.
int find_blank_line(const char *p, int n) {
    for (int i = 0; i + 3 < n; i++)
        if (p[i] == '\r' && p[i + 1] == '\n' && p[i + 2] == '\r' && p[i + 3] == '\n') return i;
    return -1;
}

// Length of the line at p (up to n bytes) including its CR LF; *crlf says
// whether it had one (else the line runs to the end).
int head_line_len(const char *p, int n, int *crlf) {
    for (int i = 0; i + 1 < n; i++)
        if (p[i] == '\r' && p[i + 1] == '\n') {
            *crlf = 1;
            return i + 2;
        }
    *crlf = 0;
    return n;
}

int starts_nc(const char *p, int n, const char *word) {
    int w = static_cast<int>(strlen(word));
    return n >= w && strncmpnc(p, word, w) == 0;
}

// Path, Xref and Relay-Version lines are this server's to write.
int is_dropped_header(const char *p, int n) {
    return starts_nc(p, n, "xref:") || starts_nc(p, n, "path:") || starts_nc(p, n, "Relay-Version");
}

void fix_message_id(char *p, int n) {
    static const char kSpelling[] = "Message-ID:";
    if (starts_nc(p, n, kSpelling)) memcpy(p, kSpelling, sizeof kSpelling - 1);
}

int has_lines_header(String item) { return get_ahead(item, "Lines:")[0] != 0; }

int day_of_month() {
    time_t now = lib_time();
    struct tm tm;
    localtime_r(&now, &tm);
    return tm.tm_mday;
}

// A new day: today's file becomes the previous day's.
void rotate_paths() {
    if (paths_file) fclose(paths_file);
    paths_file = nullptr;
    char from[400];
    lprintf(from, sizeof from, "%s", file_work("inpaths.new"));
    rename(from, file_work("inpaths.dat"));
}

// ",news.answers" counts only as a whole group name.
const char *find_answers(char *groups) {
    static const char kKey[] = ",news.answers";
    constexpr int kLen = sizeof kKey - 1;
    for (char *p = strstr(groups, kKey); p; p = strstr(p + 1, kKey)) {
        char after = p[kLen];
        if (after == 0 || after == ',' || after == ' ' || after == '\t' || after == '\r' ||
            after == '\n')
            return p;
    }
    return nullptr;
}
}  // namespace

String item_fixhead(String item, String xref, String path) {
    if (!newhead) newhead = str_new();
    str_setlen(newhead, 0);
    char *s = str_s(item);
    int len = str_len(item), pos = 0, dropping = 0;
    while (pos < len) {
        int crlf = 0;
        int n = head_line_len(s + pos, len - pos, &crlf);
        if (n == 2 && crlf) break;  // the empty line ends the head
        char *line = s + pos;
        pos += n;
        if (line[0] == ' ' || line[0] == '\t') {  // continuation: goes with its header
            if (!dropping) str_adds(newhead, line, n);
            continue;
        }
        dropping = is_dropped_header(line, n);
        if (dropping) continue;
        fix_message_id(line, n);
        str_adds(newhead, line, n);
        if (!crlf) {
            str_addsn(newhead, "\r\n");
            break;
        }
    }
    str_add(newhead, path);
    if (xref && str_len(xref) > 0) str_add(newhead, xref);
    if (config_true(C_LINES_ADD) && !has_lines_header(item))
        str_printf(newhead, "Lines: %d\r\n", body_lines(item));
    str_addsn(newhead, "\r\n");
    return newhead;
}

int head_replace(String item, String head) {
    int h = find_blank_line(str_s(item), str_len(item));
    if (h < 0) {
        emsg("item: No body for item, junking it\n");
        return 0;
    }
    if (h > kHugeHead) emsg("HUGE: Huge total header found, warning %d\n", h);
    int n = find_blank_line(str_s(head), str_len(head));
    if (n < 0) {
        emsg("item: no new body for item, junking it\n");
        return 0;
    }
    int total = str_len(item), delta = n - h;
    if (total + delta < 0 || total - h < 0) {
        emsg("item: head_replace failed %d %d\n", total, delta);
        return 0;
    }
    str_expand(item, total + delta + 1);
    char *s = str_s(item);  // after the growth: the text may have moved
    memmove(s + n, s + h, total - h);
    memcpy(s, str_s(head), n);
    str_setlen(item, total + delta);
    return 1;
}

int item_hasbody(String item) {
    if (!item || str_len(item) == 0) return 0;
    int len = str_len(item);
    int h = find_blank_line(str_s(item), len);
    if (h < 0) return 0;
    if (item_getheader() || h + 4 < len) return 1;
    if (config_true(C_REJECT_EMPTY)) return 0;
    str_addsn(item, "\r\n");
    return 1;
}

int post_body_start(String article) {
    const char *s = str_s(article);
    int len = str_len(article);
    if (len >= 2 && s[0] == '\r' && s[1] == '\n') return 2;
    const char *at = static_cast<const char *>(memmem(s, static_cast<size_t>(len), "\n\r\n", 3));
    return at ? static_cast<int>(at - s) + 3 : -1;
}

int body_lines(String article) {
    const char *s = str_s(article);
    int len = str_len(article);
    int at = post_body_start(article);
    if (at < 0) return 0;
    int n = 0;
    for (int i = at; i < len; i++)
        if (s[i] == '\n') n++;
    if (at < len && s[len - 1] != '\n') n++;  // a last line without its line end
    return n;
}

int item_head_parses(String item) {
    if (!item) return 0;
    const char *s = str_s(item);
    int len = str_len(item);
    bool first = true;
    for (int pos = 0; pos < len;) {
        const char *lf = static_cast<const char *>(memchr(s + pos, '\n', len - pos));
        int end = lf ? static_cast<int>(lf - s) : len;  // the line is s[pos, end), LF excluded
        int n = end - pos;
        if (n > 0 && s[end - 1] == '\r') n--;
        if (n == 0) return !first;  // the empty line ends the head; a head of none is no head
        const char *line = s + pos;
        if (line[0] == ' ' || line[0] == '\t') {
            if (first) return 0;  // a continuation of nothing
        } else {
            int i = 0;
            while (i < n && line[i] > ' ' && line[i] < 127 && line[i] != ':') i++;
            if (i == 0 || i >= n || line[i] != ':') return 0;
        }
        first = false;
        pos = end + 1;
    }
    return 1;
}

int item_rejectmid(const char *mid) {
    if (!config_true(C_REJECT_ADDHIST)) return 0;
    if (hist_exists(mid)) return 1;
    return hist_add(mid, kRejectDate, "", "");
}

void fiddle_order(char *groups) {
    if (!groups) return;
    char *at = const_cast<char *>(find_answers(groups));
    if (!at) return;
    static const char kFront[] = "news.answers,";
    constexpr int kLen = sizeof kFront - 1;  // the comma moves from before to after
    memmove(groups + kLen, groups, at - groups);
    memcpy(groups, kFront, kLen);
}

int log_paths(String pathline) {
    int today = day_of_month();
    if (paths_day >= 0 && today != paths_day) rotate_paths();
    paths_day = today;
    if (!paths_file) {
        paths_file = myfopen(file_work("inpaths.new"), "a");
        if (!paths_file) return 0;
    }
    std::string_view text(str_s(pathline), str_len(pathline));
    if (text.size() > kPathLogMax) text = text.substr(0, kPathLogMax);
    fprintf(paths_file, "%.*s\n", static_cast<int>(text.size()), text.data());
    fflush(paths_file);
    return 1;
}

void log_paths_reset() {
    if (paths_file) fclose(paths_file);
    paths_file = nullptr;
    paths_day = -1;
}
