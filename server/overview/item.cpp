// item.cpp: the article items: heads, bodies and header fields read through
// the header cache, the placeholder article of groups still being fetched,
// and the read checks.
//
// Before touching it:
// - Three result Strings: store heads and the placeholder head share one,
//   cache hits use another, bodies a third. Callers copy before the next read.
// - The header cache is direct-mapped: slot (g + n + 500) mod max_cache holds
//   one private copy of a head with its length and Message-ID at the time it
//   was stored; a copy that no longer matches them is reported and missed,
//   never returned. Slots start at group 0, number 0, which never hits.
// - A head the store cannot give for the group's first visible number moves
//   the group's start past it only when the index holds no record of it: a
//   read that failed for another reason changes nothing, and neither does a
//   miss in a process that only reads the store (a slave's view of the index
//   lags the writer's).
#include "server/overview/item.h"

#include <strings.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/memdebug.h"
#include "lib/path.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/store/db.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/proc/proc.h"
#include "server/overview/xover.h"

namespace {

constexpr int kCacheSlots = 11000;     // fixed: the table's size
constexpr int kCacheMaxSet = 10998;    // HEAD_CACHE above the table is cut to this
constexpr int kCacheStart = 200;       // tuning: slots in use until HEAD_CACHE says otherwise
constexpr int kBiggestStart = 3000;    // tuning: largest head cached until HEAD_LIMIT says
constexpr int kMidBuf = 80;            // fixed: cached Message-ID, 79 characters
constexpr int kFieldBuf = 11000;       // fixed: get_head's buffer
constexpr int kFieldMax = 10000;       // fixed: characters of one value
constexpr int kBodyAll = 7000000;      // fixed: item_body's whole-body limit
constexpr int kPlaceholderLen = 10000; // fixed: article length reported for the placeholder
constexpr int kAsciiFirst = 1;         // fixed: bytes tested for bare CR or LF ...
constexpr int kAsciiLast = 2602;       // ... from offset 1 up to this one
constexpr long kPlaceholderAge = 5184000;  // fixed: placeholder Date, 60 days back
constexpr int kFirstLineScan = 80;     // fixed: characters of a head's first line checked

struct Cache {
    int grp;       // group index; -2 for a slot emptied by a delete or clear
    int num;
    String str;    // private copy of the head
    int len;       // its length when stored
    char *mid;     // kMidBuf bytes: the head's Message-ID
    int artlen;    // the article's length as the store gave it
};

Cache cache[kCacheSlots];
int max_cache = kCacheStart;
int bigest_cache = kBiggestStart;
int last_len;
String head_str, hit_str, body_str;
char field_buf[kFieldBuf];
char empty_value[1];

String want(String &s) {
    if (!s) s = str_new();
    return s;
}

int setting_int(int key) {
    const char *v = config_get(key);
    int n = 0;
    std::from_chars(v, v + strlen(v), n);
    return n;
}

int slot_of(int g, int num) {
    long long x = static_cast<long long>(g) + num + 500;
    long long m = max_cache > 0 ? max_cache : 1;
    return static_cast<int>(((x % m) + m) % m);
}

void free_slot(Cache &c) {
    if (c.str) {
        mem_log(M_HEAD, -c.str->total);
        str_free(c.str);
        c.str = nullptr;
    }
    c.grp = -2;
}

// The placeholder rule: which number of a group not (fully) fetched is the
// made-up first article.
bool is_placeholder(int g, int num, int start, int cached) {
    if (group_nodownload()) return false;
    if (num != start && num != start - 1) return false;
    if (group_inupdate(g) && num == start) return true;
    if (cached && num == start - 1) return true;
    return !cached && num == start;
}

// The last chunk of a long body may be just the LF of its final CR LF.
bool lone_lf(String chunk) { return str_len(chunk) == 1 && str_s(chunk)[0] == '\n'; }

void queue_download(int g) {
    group_fetch_queue().suck_queue_anyonex(group_name(g), 0, __FILE__, __LINE__);
    group_setupdate(g, 1);
}

void add_line(String s, const char *fmt, const char *value) {
    char line[600];
    snprintf(line, sizeof line, fmt, value);
    str_addsn(s, line);
    str_adds(s, "\r\n", 2);
}

int fold(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Searches the lines of a head for a field; lines end at LF (sep_crlf 0) or at
// CR LF (sep_crlf 1). An empty line or the end of the text ends the search.
char *find_field(const char *text, int len, const char *field, bool sep_crlf) {
    char name[600];
    size_t nlen = strnlen(field, sizeof name - 1);
    memcpy(name, field, nlen);
    name[nlen] = '\0';
    if (!memchr(name, ':', nlen) && nlen + 1 < sizeof name) {
        name[nlen++] = ':';
        name[nlen] = '\0';
    }
    // Most lines differ in their first letter: that is tested before the rest.
    const int first = fold(static_cast<unsigned char>(name[0]));
    const char *p = text, *end = text + len;
    while (p < end) {
        if (*p == '\n' || (end - p >= 2 && p[0] == '\r' && p[1] == '\n')) break;
        if (fold(static_cast<unsigned char>(*p)) == first && static_cast<size_t>(end - p) >= nlen &&
            strncasecmp(p, name, nlen) == 0) {
            char *v = get_head(p);
            if (strstr(field, "Message-ID")) return lib_trim_msg(v);
            return v;
        }
        const char *nl;
        if (sep_crlf) {
            nl = static_cast<const char *>(memmem(p, end - p, "\r\n", 2));
            if (nl) nl++;
        } else {
            nl = static_cast<const char *>(memchr(p, '\n', end - p));
        }
        if (!nl) break;
        p = nl + 1;
    }
    empty_value[0] = '\0';
    return empty_value;
}

// The cached copy's Message-ID as the cache keeps it.
void copy_mid(char *dst, String head) {
    snprintf(dst, kMidBuf, "%s", get_ahead(head, "Message-ID:"));
}

void report_bad_copy(const Cache &c, int slot, String original) {
    emsg("item: cache len %d, %d\n", str_len(c.str), c.len);
    emsg("item: cache[%d] read %d:%d subject {%.200s} %p %p\n", slot, c.grp, c.num,
         get_ahead(c.str, "Subject:"), static_cast<const void *>(c.str),
         static_cast<const void *>(str_s(c.str)));
    emsg("item: CACHE FAILED, RETURNING NULL, BUG IN STR ROUTINES\n");
    char now[kMidBuf];
    copy_mid(now, original);
    emsg("item: Check mid's {%.200s} {%.200s} \n", c.mid ? c.mid : "", now);
    str_write(c.str, file_work("string.bad"));
}

// Lines of a made-up body that begin with "." get it doubled, as stored
// articles have them: a line "." must not end the reader's answer early.
void dot_stuff(String b) {
    std::string t(str_s(b), str_len(b)), out;
    for (size_t at = 0; at < t.size();) {
        size_t nl = t.find('\n', at);
        size_t end = nl == std::string::npos ? t.size() : nl + 1;
        if (t[at] == '.') out += '.';
        out.append(t, at, end - at);
        at = end;
    }
    str_copys(b, out.data(), static_cast<int>(out.size()));
}

String placeholder_body(int g) {
    String b = want(body_str);
    if (!str_read(b, file_config("nocached.body"))) str_setlen(b, 0);
    if (config_true(C_NO_QUEUE)) {
        if (config_true(C_HIDE_QUEUE))
            group_fetch_queue().suck_queue_hide(b, g);
        else
            group_fetch_queue().suck_queue_show(b);
    }
    dot_stuff(b);
    return b;
}

}  // namespace

// ---- Reading articles ---------------------------------------------------------------------

String item_head(int g, int num) {
    if (g < 0 || g >= group_n()) {
        emsg("item: Bad group number for head %d %d \n", g, num);
        return nullptr;
    }
    String out = want(head_str);
    str_setlen(out, 0);
    if (String hit = item_getcache(want(hit_str), g, num)) return hit;
    int start = group_getstart(g);
    int cached = group_iscached(g);
    if (is_placeholder(g, num, start, cached)) {
        if (!group_inupdate(g) && !cached && !item_in_expire_xover()) {
            if (is_slave()) group_setcached_slave(g);
            else queue_download(g);
        }
        item_loading(out, g);
        last_len = kPlaceholderLen;
        return out;
    }
    String h = db_get_head(g, num);
    if (!h) {
        // Only the writer's own index tells that a number is not there: a
        // process that reads the store may not have taken up the writer's
        // newest records yet, and moving its start would hide the article.
        if (num == start && !is_readonly() && !g_get_mrec(g, num)) {
            group_setstart(g, num + 1);
            group_setrange(g, -1);
            imsg("Correcting group start {%.200s} %d\n", group_name(g), num + 1);
        }
        return nullptr;
    }
    // The store counts its record framing in the length; readers and the
    // overview's Bytes field want the article's own.
    last_len = db_last_len();
    if (last_len >= kRecFrame) last_len -= kRecFrame;
    str_copy(out, h);
    if (!check_head(out, g, num)) return nullptr;
    item_addcache(out, g, num, last_len);
    return out;
}

String item_body(int g, int num) {
    int next;
    return item_body_size(g, num, 0, kBodyAll, &next);
}

String item_body_size(int g, int num, int from, int max, int *next) {
    *next = -1;
    String out = want(body_str);
    str_setlen(out, 0);
    if (g < 0 || g >= group_n()) {
        emsg("item: Bad group number %d %d \n", g, num);
        return nullptr;
    }
    int cached = group_iscached(g);
    if (is_placeholder(g, num, group_getstart(g), cached)) {
        if (!group_inupdate(g) && !cached) queue_download(g);
        return placeholder_body(g);
    }
    String b = db_get_body(g, num, from, max, next);
    if (!b) return nullptr;
    str_copy(out, b);
    if (*next == -1 && !(from > 0 && lone_lf(out)) && !check_body(out)) return nullptr;
    return out;
}

String item_head_cheat(int g, int num, const char *position) {
    db_cheat_set(position);
    String h = item_head(g, num);
    db_cheat_set(nullptr);
    return h;
}

String item_body_cheat(int g, int num, const char *position) {
    db_cheat_set(position);
    String b = item_body(g, num);
    db_cheat_set(nullptr);
    return b;
}

char *item_getahead(int g, int num, const char *field) {
    String h = item_head(g, num);
    return h ? get_ahead(h, field) : nullptr;
}

int item_whole(int g, int num, String out) {
    String head = item_head(g, num);
    if (!head) return 0;
    str_copy(out, head);
    String body = item_body(g, num);
    if (!body) return 0;
    str_adds(out, "\r\n", 2);
    str_add(out, body);
    return 1;
}

int item_last_len() { return last_len; }
void item_set_last_len(int len) { last_len = len; }

int item_findnum(int g, int *low, int *high) { return g_list_findnum(g, low, high); }
int item_findfirst(int g) { return g_list_start(g); }

// The numbers are taken first: reading articles may reorganise the store's
// directory that the list walks. The placeholder number is no stored article.
int item_read_check_group(int g) {
    imsg("Read check group %.200s\n", group_name(g));
    std::vector<int> nums;
    for (int n = g_list_start(g); n >= 0; n = g_list_next())
        if (n >= group_getfrom(g)) nums.push_back(n);
    int ok = 1;
    for (int n : nums) {
        if (!item_body(g, n) || !item_head(g, n)) {
            emsg("Read failed %.200s:%d\n", group_name(g), n);
            ok = 0;
        }
    }
    return ok;
}

String item_loading(String out, int g) {
    const char *subject = config_get(C_NOCACHED_SUBJECT);
    add_line(out, "From: %.200s", config_get(C_FROM));
    if (*subject) add_line(out, "Subject: %.200s", subject);
    else add_line(out, "%s", "Subject: Group download in progress...");
    add_line(out, "Date: %.200s", lib_strdate2(-kPlaceholderAge));
    add_line(out, "%s", "Path: download.vopal.invalid!cache.vopal.invalid!not-for-mail");
    add_line(out, "Expires: %.200s", lib_strdate2(0));
    add_line(out, "Message-ID: %s", kPlaceholderMid);
    add_line(out, "%s", "Distribution: local");
    add_line(out, "%s", "Followup-To: local.news");
    if (g >= 0 && g < group_n()) {
        char line[201];
        snprintf(line, sizeof line, "Newsgroups: %s", group_name(g));
        add_line(out, "%s", line);
    }
    return out;
}

// ---- Header fields -------------------------------------------------------------------------

char *get_ahead(String text, const char *field) {
    return find_field(str_s(text), str_len(text), field, false);
}

char *get_aheadraw(String record, const char *field) {
    const char *t = str_s(record);
    int len = str_len(record);
    int skip = 0;
    if (len > 0 && t[0] == '~') {
        const char *end = t + len;
        const char *c1 = static_cast<const char *>(memchr(t, ':', len));
        const char *c2 = c1 ? static_cast<const char *>(memchr(c1 + 1, ':', end - c1 - 1)) : nullptr;
        if (!c2) {
            imsg("item: getaheadraw failed to find colons\n");
            empty_value[0] = '\0';
            return empty_value;
        }
        const char *p = c2 + 1;
        if (p < end && *p >= '0' && *p <= '9') {
            const char *c3 = static_cast<const char *>(memchr(p, ':', end - p));
            if (!c3) {
                imsg("item: getaheadraw failed to find colons\n");
                empty_value[0] = '\0';
                return empty_value;
            }
            p = c3 + 1;
        }
        skip = static_cast<int>(p - t);
    }
    return find_field(t + skip, len - skip, field, true);
}

char *get_head(const char *line) {
    const char *p = strchr(line, ':');
    if (!p) {
        snprintf(field_buf, sizeof field_buf, "FSRV-ERROR");
        return field_buf;
    }
    p++;
    while (*p == ' ' || *p == '\t') p++;
    int n = 0;
    while (*p && n < kFieldMax) {
        if (*p == '\r') {
            // A blank or tab after CR LF continues the header (folding).
            if (p[1] && (p[2] == ' ' || p[2] == '\t')) {
                p += 3;
                while (*p == ' ' || *p == '\t') p++;
                if (*p == '<') field_buf[n++] = ' ';
                continue;
            }
            break;
        }
        field_buf[n++] = *p == '\t' ? ' ' : *p;
        p++;
    }
    field_buf[n] = '\0';
    return field_buf;
}

// ---- Header cache ---------------------------------------------------------------------------

int item_clearcache() {
    for (int i = 0; i < max_cache && i < kCacheSlots; i++) free_slot(cache[i]);
    int n = setting_int(C_HEAD_CACHE);
    if (n > 0) max_cache = n > kCacheSlots - 1 ? kCacheMaxSet : n;
    int lim = setting_int(C_HEAD_LIMIT);
    if (lim >= 1) bigest_cache = lim;
    return 1;
}

void item_addcache(String head, int g, int num, int artlen) {
    if (str_len(head) > bigest_cache) return;
    Cache &c = cache[slot_of(g, num)];
    if (!c.str) c.str = str_new();
    int before = c.str->total;
    str_copy(c.str, head);
    mem_log(M_HEAD, c.str->total - before);
    c.grp = g;
    c.num = num;
    c.artlen = artlen;
    if (!c.mid) c.mid = static_cast<char *>(MALLOC2(kMidBuf, M_HEAD));
    copy_mid(c.mid, head);
    c.len = str_len(head);
}

String item_getcache(String out, int g, int num) {
    int slot = slot_of(g, num);
    Cache &c = cache[slot];
    if (c.grp != g || c.num != num || num == 0 || !c.str) return nullptr;
    if (str_len(c.str) != c.len) {
        report_bad_copy(c, slot, c.str);
        return nullptr;
    }
    char now[kMidBuf];
    copy_mid(now, c.str);
    if (strcmp(now, c.mid ? c.mid : "") != 0) {
        emsg("item: CACHE FAILED, MID didn't match {%.200s} {%.200s} \n", c.mid ? c.mid : "", now);
        return nullptr;
    }
    last_len = c.artlen;
    str_copy(out, c.str);
    return out;
}

void item_freecache(int g, int num) {
    Cache &c = cache[slot_of(g, num)];
    if (c.grp == g && c.num == num && num != 0) free_slot(c);
}

void xover_clear_cache() {
    for (Cache &c : cache) free_slot(c);
}

int item_init() {
    init_xover();
    item_clearcache();
    return 1;
}

// ---- Read checks ------------------------------------------------------------------------------

int check_head(String head, int g, int num) {
    const char *t = str_s(head);
    int len = str_len(head);
    if (len <= 1) {
        emsg("Retrieved item with nothing in its head? \n");
        return 0;
    }
    if (t[len - 2] != '\r' || t[len - 1] != '\n') {
        for (int i = -1; i <= 1; i++)
            if (len - 2 + i >= 0 && len - 2 + i < len)
                imsg("Byte [%d]  %d\n", i, static_cast<unsigned char>(t[len - 2 + i]));
        emsg("FATAL: Retrieved item head did not end with CRLF, throwing it away \n");
        return 0;
    }
    for (int i = 0; i < kFirstLineScan && i < len; i++) {
        char ch = t[i];
        if (ch == ':') return 1;
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
            emsg("Retrieved head did not contain any colon, %.200s:%d {%.80s} \n", group_name(g),
                 num, t);
            show_mrec(g, num);
            return 0;
        }
    }
    return 1;
}

int item_isascii(String item) {
    if (!item || str_len(item) == 0) return 0;
    const char *s = str_s(item);
    int len = str_len(item);
    int end = len < kAsciiLast + 1 ? len : kAsciiLast + 1;  // one past the last byte tested
    // Jumps from line end to line end: every intake runs this.
    for (const char *p = s + kAsciiFirst; p < s + end;) {
        p = static_cast<const char *>(memchr(p, '\n', s + end - p));
        if (!p) break;
        if (p[-1] != '\r') return 0;
        p++;
    }
    for (const char *p = s + kAsciiFirst; p < s + end;) {
        p = static_cast<const char *>(memchr(p, '\r', s + end - p));
        if (!p) break;
        if (p + 1 >= s + len || p[1] != '\n') return 0;
        p++;
    }
    return 1;
}

int check_body(String body) {
    const char *t = str_s(body);
    int len = str_len(body);
    if (len <= 1) {
        wmsg("Retrieved item with nothing in it? %d bytes\n", len);
        return 0;
    }
    if (t[len - 2] != '\r' || t[len - 1] != '\n') {
        emsg("Retrieved item did not end with CRLF, throwing it away {%.2s} \n", t + len - 2);
        return 0;
    }
    if (config_true(C_NAKED_REMOVE) && !item_isascii(body)) {
        imsg("Dropping item with naked cr or lf characters\n");
        return 0;
    }
    return 1;
}

void item_reset() {
    for (Cache &c : cache) {
        free_slot(c);
        if (c.mid) FREE2(c.mid, M_HEAD);
        c = Cache{};
    }
    max_cache = kCacheStart;
    bigest_cache = kBiggestStart;
    last_len = 0;
}
