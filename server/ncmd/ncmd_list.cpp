// ncmd_list.cpp: the listing commands (LIST and its forms, NEWGROUPS,
// NEWNEWS, XGTITLE), their long-answer steps, the date arguments and the
// distribution filter.
// Before touching this file:
// - Every list whose length grows with the group table, active.times or
//   history is a long answer: the handler writes the first reply line, marks
//   the channel busy (cmd_complete) and runs the first step; the loop runs
//   the next step whenever the channel's queue is short. Written at once, a
//   list of 200000 groups would pass the largest queue a channel may hold
//   and the client would be closed in the middle of it. One step's lines
//   stay well below that queue too: a group line is short (names hold at
//   most 98 characters), an active.times line is not, so its steps are also
//   bounded in bytes.
// - The modes are fixed (ncmd.h), so related lists share one: M_LIST serves
//   LIST ACTIVE, LIST ACTIVE/XACTIVE with a pattern and LIST ACTIVE.TIMES
//   (busy_p1 the kind); M_LIST_NAMES serves LIST NEWSGROUPS and XGTITLE.
// - Lines go through the shared answer buffer (chan_write_buff), which every
//   step flushes before it returns: no other channel may see its content.
// - A list leaves out the groups the client may not read (the access rules'
//   read list), unless AUTH_SHOWPROT is set; so does NEWNEWS.
// - The history reader is process-wide: each NEWNEWS step repositions it
//   from the offset the previous step stored.
#include "server/ncmd/ncmd_list.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/match.h"
#include "lib/maxchan.h"
#include "lib/path.h"
#include "lib/sary.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/auth/auth.h"
#include "server/chan/chan.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/ncmd/ncmd.h"
#include "server/ncmd/ncmd_int.h"
#include "server/proc/proc.h"
#include "server/overview/item.h"

namespace {
constexpr int kLine = 600;           // fixed: reply buffers (599 characters)
constexpr int kKindMax = 599;        // fixed: the list kind word of LIST
constexpr int kListStep = 15000;     // tuning: groups (or active.times lines) per LIST step
constexpr int kTimesStepBytes = 256000;  // tuning: active.times bytes per step, whatever the lines' length
constexpr int kLineGuess = 30;       // tuning: bytes a LIST line is counted as
constexpr int kListFlush = 64000;    // tuning: counted bytes between flushes of a LIST step
constexpr int kNamesStep = 500;      // tuning: groups per LIST NEWSGROUPS / XGTITLE step
constexpr int kNewgroupsStep = 500;  // tuning: creation entries per NEWGROUPS step
constexpr int kNewnewsCount = 5999;  // tuning: lines read plus lines sent per NEWNEWS step
constexpr int kNewnewsClock = 500;   // tuning: NEWNEWS lines read between clock checks
constexpr int kTimesLine = 590;      // fixed: longest active.times line taken
constexpr int kTimesName = 200;      // fixed: longest group name of an active.times line
constexpr int kSubscripMax = 3000;   // fixed: lines of subscrip.dat sent
constexpr int kDateWord = 100;       // fixed: the date word of NEWGROUPS and NEWNEWS
constexpr int kTimeWord = 10;        // fixed: the time word of NEWNEWS
constexpr int kDistMax = 500;        // fixed: distributions of NEWGROUPS
constexpr int kNewnewsPats = 3000;   // fixed: group patterns of NEWNEWS
constexpr int kXgtitlePat = 300;     // fixed: pattern of XGTITLE
constexpr int kCachePieces = 199;    // fixed: groups CACHE_ONNEWNEWS marks per NEWNEWS
constexpr int kCacheLife = 10;       // fixed: days of life a NEWNEWS gives such a group

// Kinds of the M_LIST answer (busy_p1) and of M_LIST_NAMES.
enum ListKind { L_ALL, L_ACTIVE_PAT, L_XACTIVE_PAT, L_TIMES };
enum NamesKind { N_NEWSGROUPS, N_XGTITLE };

// The text a long answer needs (busy_str1): the pattern of a LIST or
// XGTITLE, the distributions of NEWGROUPS, the group patterns of NEWNEWS.
struct Text {
    bool set = false;
    std::string s;
};
Text text[kMaxChan];

bool valid(int ch) { return ch >= 0 && ch < kMaxChan; }

void keep_text(int ch, const char *s) {
    text[ch].set = true;
    text[ch].s.assign(s);
}
void drop_text(int ch) {
    text[ch].set = false;
    text[ch].s.clear();
    text[ch].s.shrink_to_fit();
}

void end_answer(int ch) {
    chan_write_flush(ch);
    drop_text(ch);
    ncmd_end_answer(ch);
}

// Word n (0 first) of a line, at most max characters; out holds max + 1.
char *word(const char *line, int n, char *out, int max) {
    return ncpy(out, get_word_long(line, n), max);
}

bool is_gmt(const char *w) { return strcmp(w, "GMT") == 0 || strcmp(w, "gmt") == 0; }

// The read-right filter every list applies.
bool may_read(int ch, const char *name, bool showall) {
    return showall || chan_canreadgrp(ch, name);
}

// A line of a file inside a multi-line answer: a leading "." is doubled so
// that no line of the file can end the answer early.
void send_file_line(int ch, const char *line) {
    if (line[0] == '.') chan_write_buff(ch, ".");
    chan_write_buff(ch, line);
    chan_write_buff(ch, "\r\n");
}

// What a LIST ACTIVE step wrote counts against the reader's usage.
void charge_list(int ch, long long bytes) {
    if (bytes <= 0) return;
    int n = bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes);
    if (!config_true(C_ML_DISABLE)) {
        char reason[kLine] = "";
        ml_add(ch, 0, n, reason);
    }
    group_used(ch, -1, 0, n);
    ncmd_pipe(ch, n, "list");
}

// ---- LIST forms --------------------------------------------------------------------

// Writes the first reply line, marks the channel busy in the mode and runs
// the first step at once.
int start_long(int ch, const char *head, int kind, int mode) {
    chan_write_s(ch, head);
    cmd_complete(ch, kind, 0, 0, 0, mode);
    if (mode == M_LIST)
        ncmd_list_finish(ch);
    else
        ncmd_list_names_finish(ch);
    return 1;
}

int not_available(int ch) {
    chan_write_s(ch, "503 That list is not available at this site, sorry.\r\n");
    return 1;
}

int list_all(int ch) { return start_long(ch, "215 list of newsgroups follows\r\n", L_ALL, M_LIST); }

// A pattern without "*" names one group: a group the client may not read is
// not found, like one that does not exist.
int list_one(int ch, const char *name, bool extended) {
    int g = group_find(name);
    if (g < 0 || group_isdeleted(g) || !may_read(ch, group_name(g), config_true(C_AUTH_SHOWPROT))) {
        chan_write_s(ch, "503 newsgroup not found\r\n");
        return 1;
    }
    char head[kLine];
    lprintf(head, sizeof head, "215 list active %s\r\n", name);
    chan_write_buff(ch, head);
    chan_write_buff(ch, extended ? group_getlistx(g) : group_getlist(g));
    chan_write_buff(ch, ".\r\n");
    chan_write_flush(ch);
    return 1;
}

int list_active_pattern(int ch, const char *pattern, bool extended) {
    if (!strchr(pattern, '*')) return list_one(ch, pattern, extended);
    char head[kLine];
    lprintf(head, sizeof head, "215 list active %s\r\n", pattern);
    keep_text(ch, pattern);
    return start_long(ch, head, extended ? L_XACTIVE_PAT : L_ACTIVE_PAT, M_LIST);
}

int syntax_error(int ch) {
    chan_write_s(ch, "501 command syntax error (or un-implemented option)\r\n");
    return 1;
}

int list_active(int ch, const char *pattern) {
    return *pattern ? list_active_pattern(ch, pattern, false) : list_all(ch);
}

int list_xactive(int ch, const char *pattern) {
    return *pattern ? list_active_pattern(ch, pattern, true) : syntax_error(ch);
}

int list_times(int ch, const char *) {
    group_times_flush();  // lines still in the append buffer belong in the answer
    if (!lib_exists(file_work("active.times"))) return not_available(ch);
    return start_long(ch, "215 list of active.times follows\r\n", L_TIMES, M_LIST);
}

int list_overview_fmt(int ch, const char *) {
    if (config_true(C_XOVER_DISABLE)) return syntax_error(ch);
    chan_write_s(ch, "215 information follows\r\n");
    item_xover_fmt(ch);
    return 1;
}

// At most 3000 lines: small enough to go in one answer.
int list_subscriptions(int ch, const char *) {
    const char *path = file_work("subscrip.dat");
    Sary a = s_alloc();
    s_read_max(a, path, kSubscripMax);
    char buf[kLine];
    if (s_len(a) == 0) {
        lprintf(buf, sizeof buf, "503 list not available {%s} \r\n", path);
        chan_write_s(ch, buf);
        s_free(a);
        return 1;
    }
    chan_write_buff(ch, "215 list of default group subscriptions follow\r\n");
    for (int i = 0; i < s_len(a); i++) {
        char *l = s_line(a, i);
        l[strcspn(l, "\r\n")] = 0;
        send_file_line(ch, l);
    }
    chan_write_buff(ch, ".\r\n");
    chan_write_flush(ch);
    s_free(a);
    return 1;
}

int list_newsgroups(int ch, const char *) {
    if (group_n() == 0) return not_available(ch);
    return start_long(ch, "215 list of newsgroup names follow\r\n", N_NEWSGROUPS, M_LIST_NAMES);
}

struct ListForm {
    const char *kind;
    int (*fn)(int ch, const char *pattern);
};
const ListForm kForms[] = {
    {"", list_active},
    {"active", list_active},
    {"xactive", list_xactive},
    {"active.times", list_times},
    {"overview.fmt", list_overview_fmt},
    {"subscriptions", list_subscriptions},
    {"newsgroups", list_newsgroups},
};

// ---- LIST steps ----------------------------------------------------------------------

// Group lines from busy_from on: of every group, or of those matching the
// kept pattern. Flushed every 64000 counted bytes, or at the channel's
// speed, so that a slow reader's queue gets the lines in pieces.
void groups_step(int ch, NcmdBusy *b) {
    int n = group_n();
    bool showall = config_true(C_AUTH_SHOWPROT);
    const char *pattern = b->p1 == L_ALL ? nullptr : text[ch].s.c_str();
    int speed = chan_outspeed(ch);
    int g = std::max(b->from, 0);
    int end = std::min(n, g + kListStep);
    int wrote = 0;
    long long counted = 0, unflushed = 0;
    for (; g < end; g++) {
        if (group_isdeleted(g)) continue;
        if (pattern && !group_match(pattern, group_namelc(g))) continue;
        if (!may_read(ch, group_name(g), showall)) continue;
        chan_write_buff(ch, b->p1 == L_XACTIVE_PAT ? group_getlistx(g) : group_getlist(g));
        wrote++;
        unflushed += kLineGuess;
        if (unflushed > kListFlush || (speed > 0 && unflushed > speed)) {
            chan_write_flush(ch);
            counted += unflushed;
            unflushed = 0;
        }
    }
    chan_write_flush(ch);
    counted += unflushed;
    b->from = g;
    // The last lines go out in one step, the final "." in the next.
    if (g >= n && wrote == 0) {
        end_answer(ch);
        return;
    }
    if (b->p1 == L_ALL) charge_list(ch, counted);
}

// One line of active.times into line (kTimesLine characters at most, the rest
// of a longer line skipped), CR and LF removed. false at the end of the file.
bool read_times_line(FILE *f, char *line, int size) {
    if (!fgets(line, size, f)) return false;
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] != '\n') {
        int c;
        while ((c = getc(f)) != EOF && c != '\n') {
        }
    }
    line[strcspn(line, "\r\n")] = 0;
    return true;
}

// Reopens active.times at the offset the last step stored. The file may have
// been rewritten since (a renamed new copy): an offset that is not at the
// start of a line moves on to the next line rather than send a torn one.
FILE *reopen_times(long offset) {
    FILE *f = fopen(file_work("active.times"), "re");
    if (!f || offset <= 0) return f;
    if (fseek(f, offset - 1, SEEK_SET) != 0) {
        fclose(f);
        return nullptr;
    }
    int c = getc(f);
    while (c != EOF && c != '\n') c = getc(f);
    return f;
}

void times_step(int ch, NcmdBusy *b) {
    FILE *f = reopen_times(b->from);
    if (!f) {
        emsg("list: active.times unreadable during the list on channel %d\n", ch);
        end_answer(ch);
        return;
    }
    bool showall = config_true(C_AUTH_SHOWPROT);
    char line[kTimesLine + 2];
    char name[kTimesName + 1];
    // Lines may be as long as kTimesLine: a step of kListStep of them could
    // pass the output queue's limit, so the bytes bound it too.
    long long sent = 0;
    for (int i = 0; i < kListStep && sent < kTimesStepBytes; i++) {
        if (!read_times_line(f, line, kTimesLine + 1)) {
            fclose(f);
            end_answer(ch);
            return;
        }
        if (!line[0]) continue;
        word(line, 0, name, kTimesName);
        if (!may_read(ch, name, showall)) continue;
        send_file_line(ch, line);
        sent += static_cast<long long>(strlen(line)) + 3;
    }
    long at = ftell(f);
    fclose(f);
    chan_write_flush(ch);
    if (at < 0 || at > INT_MAX) {
        emsg("list: active.times position lost on channel %d\n", ch);
        ncmd_end_answer(ch);
        drop_text(ch);
        return;
    }
    b->from = static_cast<int>(at);
}

// ---- NEWNEWS helpers ------------------------------------------------------------------

// CACHE_ONNEWNEWS: groups named in the patterns are kept fetched.
void cache_named_groups(const char *patterns) {
    char copy[kNewnewsPats + 1];
    ncpy(copy, patterns, kNewnewsPats);
    strlwr(copy);
    char *pieces[kCachePieces + 6];
    int n = token_split(copy, pieces, ",*", kCachePieces + 5);
    for (int i = 0; i < n; i++) {
        int g = group_find(pieces[i]);
        if (g < 0) continue;
        group_setlife(g, kCacheLife);
        group_setcached(g, 1);
    }
}

// ctime's 24 characters of t, or null when it has none.
const char *date_text(time_t t, char *out, int size) {
    char buf[64];
    if (t <= 0 || !ctime_r(&t, buf)) return nullptr;
    buf[strcspn(buf, "\n")] = 0;
    ncpy(out, buf, size - 1);
    return out;
}

// An article is listed when one of its groups matches the patterns and may
// be read: ids of articles only in unreadable groups stay unknown.
bool line_wanted(int ch, const char *line, const char *patterns, bool showall) {
    for (const char *g = hist_groupfirst(line); g; g = hist_groupnext())
        if (group_match(patterns, g) && may_read(ch, g, showall)) return true;
    return false;
}

// The message-id of a history line (the text before its first TAB) with
// CR LF; a line without one, or with a longer id than history takes, is
// damaged and sends nothing.
void send_mid(int ch, const char *line) {
    const char *tab = strchr(line, '\t');
    if (!tab || tab == line || tab - line > kMidMax) return;
    char out[kMidMax + 3];
    int len = static_cast<int>(tab - line);
    memcpy(out, line, len);
    memcpy(out + len, "\r\n", 3);
    chan_write_buff(ch, out);
}

// Two digits (or width digits) of text at p as a number; -1 when they are
// not all digits.
int digits(const char *p, int width) {
    int v = 0;
    auto r = std::from_chars(p, p + width, v);
    if (r.ec != std::errc() || r.ptr != p + width || *p == '-' || *p == '+') return -1;
    return v;
}

int gmt_fix() {
    const char *s = config_get(C_GMT_FIX);
    int v = 0;
    std::from_chars(s, s + strlen(s), v);
    return v;
}
}  // namespace

// ---- Command handlers ------------------------------------------------------------------

int ncmd_list(int ch, const char *line) {
    if (!valid(ch)) return 1;
    char kind[kKindMax + 1], pattern[kKindMax + 1];
    strlwr(word(line, 1, kind, kKindMax));
    strlwr(word(line, 2, pattern, kKindMax));
    for (const ListForm &f : kForms)
        if (strcmp(f.kind, kind) == 0) return f.fn(ch, pattern);
    return syntax_error(ch);
}

int ncmd_newgroups(int ch, const char *line) {
    if (!valid(ch)) return 1;
    char date[2 * kDateWord + 1], timew[kDateWord + 1], zone[kDateWord + 1];
    char dists[kDistMax + 1];
    word(line, 1, date, kDateWord);
    word(line, 2, timew, kDateWord);
    strcat(date, timew);
    bool gmt = is_gmt(word(line, 3, zone, kDateWord));
    word(line, gmt ? 4 : 3, dists, kDistMax);
    time_t when = nntp_time(date, gmt);
    char shown[32];
    if (date_text(when, shown, sizeof shown))
        imsg("Date: %s\n", shown);
    else
        imsg("Date: Invalid Time\n");
    // Creation times are 32-bit: a later date than they reach finds none.
    int since = when > INT_MAX ? INT_MAX : static_cast<int>(when);
    int first = group_times_after(since);
    int n = group_times_n();
    if (first >= n) {
        chan_write_s(ch, "231 list of new newsgroups follows\r\n.\r\n");
        drop_text(ch);
        return 1;
    }
    chan_write_s(ch, "231 list of new newsgroups follows\r\n");
    keep_text(ch, dists);
    cmd_complete(ch, since, 0, first, n, M_NEWGROUPS);
    ncmd_newgroups_finish(ch);
    return 1;
}

int ncmd_newnews(int ch, const char *line) {
    if (!valid(ch)) return 1;
    char buf[kLine];
    if (config_true(C_NO_NEWNEWS)) {
        chan_write_s(ch, "230 newnews disabled by admin, empty list follows \r\n.\r\n");
        return 1;
    }
    const char *users = config_get(C_NEWNEWS_USERS);
    if (*users && !group_match(users, chan_getipname(ch)) &&
        !group_match(users, chan_getipnum(ch))) {
        lprintf(buf, sizeof buf, "230 newnews disabled by admin for (%.200s) \r\n.\r\n",
                chan_getipname(ch));
        chan_write_s(ch, buf);
        return 1;
    }
    char patterns[kNewnewsPats + 1], date[kDateWord + kTimeWord + 1], timew[kTimeWord + 1];
    char zone[kDateWord + 1];
    word(line, 1, patterns, kNewnewsPats);
    word(line, 2, date, kDateWord);
    strcat(date, word(line, 3, timew, kTimeWord));
    bool gmt = is_gmt(word(line, 4, zone, kDateWord));
    if (config_true(C_CACHE_ONNEWNEWS) && strlen(patterns) > 1) cache_named_groups(patterns);
    keep_text(ch, patterns);
    time_t when = nntp_time(date, gmt);
    char shown[32];
    if (date_text(when, shown, sizeof shown))
        imsg("Date: %s (%d)\n", shown, static_cast<int>(when));
    else
        imsg("Date: Invalid date\n");
    chan_write_s(ch, "230 list of new articles by message-id follows\r\n");
    imsg("Newnews, date=%d\n", static_cast<int>(when));
    hist_cache_flush();
    const char *first = hist_after(when);
    if (!first) {
        chan_write_s(ch, ".\r\n");
        drop_text(ch);
        return 1;
    }
    cmd_complete(ch, 0, 0, 0, 0, M_NEWNEWS);
    ncmd_busy(ch)->hpos = hist_upto();
    ncmd_newnews_finish(ch, first);
    return 1;
}

int ncmd_xgtitle(int ch, const char *line) {
    if (!valid(ch)) return 1;
    char pattern[kXgtitlePat + 1];
    word(line, 1, pattern, kXgtitlePat);
    keep_text(ch, pattern);
    return start_long(ch, "282 list follows\r\n", N_XGTITLE, M_LIST_NAMES);
}

// ---- Steps of the long answers -----------------------------------------------------------

void ncmd_list_finish(int ch) {
    NcmdBusy *b = ncmd_busy(ch);
    if (!b) return;
    if (b->p1 == L_TIMES)
        times_step(ch, b);
    else
        groups_step(ch, b);
}

// Lines "name TAB title" of the groups that have a title. XGTITLE takes only
// the names its pattern matches; both leave out groups the client may not
// read.
void ncmd_list_names_finish(int ch) {
    NcmdBusy *b = ncmd_busy(ch);
    if (!b) return;
    int n = group_n();
    bool showall = config_true(C_AUTH_SHOWPROT);
    const char *pattern = b->p1 == N_XGTITLE ? text[ch].s.c_str() : nullptr;
    int g = std::max(b->from, 0);
    int end = std::min(n, g + kNamesStep);
    for (; g < end; g++) {
        if (group_isdeleted(g)) continue;
        const char *title = group_gettitle(g);
        if (!title || !*title) continue;
        const char *name = group_name(g);
        if (pattern && !match_wild(pattern, name)) continue;
        if (!may_read(ch, name, showall)) continue;
        chan_write_buff(ch, name);
        chan_write_buff(ch, "\t");
        chan_write_buff(ch, title);
        chan_write_buff(ch, "\r\n");
    }
    chan_write_flush(ch);
    b->from = g;
    if (g >= n) end_answer(ch);
}

// Creation entries from busy_from on. Entries are appended in time order,
// but a hand-edited or merged active.times need not be: each entry's own
// time is tested too, so that no older group is listed.
void ncmd_newgroups_finish(int ch) {
    NcmdBusy *b = ncmd_busy(ch);
    if (!b) return;
    if (!text[ch].set) {
        emsg("newgroups_finish failed as it's null\n");
        ncmd_end_answer(ch);
        return;
    }
    const char *dists = text[ch].s.c_str();
    bool showall = config_true(C_AUTH_SHOWPROT);
    int n = std::min(group_times_n(), b->to);  // the table may have been reset meanwhile
    int i = std::max(b->from, 0);
    int end = std::min(n, i + kNewgroupsStep);
    for (; i < end; i++) {
        int g = group_times_g(i);
        if (g < 0 || group_times_time(i) <= b->p1) continue;
        const char *name = group_name(g);
        if (!*name) continue;
        if (*dists && !dist_match(dists, group_namelc(g))) continue;
        if (!may_read(ch, name, showall)) continue;
        chan_write_buff(ch, group_getlist(g));
    }
    chan_write_flush(ch);
    b->from = i;
    if (i >= n) end_answer(ch);
}

// History lines from the stored offset (or the given first line) on; the
// id of each line filed in a group the patterns match. A step stops after
// about 6000 lines read and sent, or after a second; it stores the offset of
// the first line it has not examined.
void ncmd_newnews_finish(int ch, const char *histline) {
    NcmdBusy *b = ncmd_busy(ch);
    if (!b) return;
    if (!text[ch].set) {
        emsg("ncmd: newnews step without its patterns on channel %d\n", ch);
        ncmd_end_answer(ch);
        return;
    }
    const char *patterns = text[ch].s.c_str();
    dmsg("ncmd: newnews from (%lld) \n", b->hpos);
    const char *line = histline ? histline : hist_line(b->hpos);
    bool showall = config_true(C_AUTH_SHOWPROT);
    long long started = lib_mono_ns();
    int count = 0, nread = 0;
    while (line) {
        nread++;
        count++;
        if (line_wanted(ch, line, patterns, showall)) {
            send_mid(ch, line);
            count++;
        }
        bool slow = nread % kNewnewsClock == 0 && lib_mono_ns() - started > 1000000000LL;
        if (count > kNewnewsCount || slow) {
            b->hpos = hist_upto();
            chan_write_flush(ch);
            return;
        }
        line = hist_next();
    }
    end_answer(ch);
    if (is_slave()) hist_close();
}

// ---- Date arguments and distributions ------------------------------------------------------

time_t nntp_time(const char *text, int isgmt) {
    if (!text) return 0;
    int len = static_cast<int>(strlen(text));
    imsgf("nntp_time (%.80s) len=%d\n", text, len);
    int ylen = len == 13 ? 3 : len == 14 ? 4 : 2;
    if (len < ylen + 10) return 0;
    time_t now = lib_time();
    struct tm tm;
    if (!localtime_r(&now, &tm)) return 0;
    int year = digits(text, ylen);
    const char *p = text + ylen;
    int mon = digits(p, 2), day = digits(p + 2, 2);
    int hour = digits(p + 4, 2), min = digits(p + 6, 2), sec = digits(p + 8, 2);
    if (year < 0 || mon < 0 || day < 0) return 0;
    if (year < 50)
        year += 100;
    else if (year > 200)
        year -= 1900;
    if (year < 71) return 0;
    imsgf("Date day=%02d mon=%02d year=%02d\n", day, mon - 1, year);
    if (year > 140 || hour < 0 || hour > 26 || min < 0 || min > 61 || sec < 0 || sec > 61) return 0;
    tm.tm_year = year;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    if (isgmt) return timegm(&tm) + gmt_fix();
    tm.tm_isdst = -1;  // the date's own daylight time, not today's
    return lib_fixtime(mktime(&tm));
}

// Each distribution is compared whole with the group's first name part, so
// that "<xcomp>" does not pass the comp groups.
int dist_match(const char *dists, const char *group) {
    if (!dists || !*dists) return 1;
    if (!group) return 0;
    size_t keylen = strcspn(group, ".");
    const char *p = dists;
    while (*p) {
        p += strspn(p, "<>, \t");
        size_t len = strcspn(p, "<>, \t");
        if (len == 0) break;
        if (len == keylen && strncmp(p, group, len) == 0) return 1;
        p += len;
    }
    return 0;
}

int dist_matchlist(const char *dists, const char *groups) {
    if (!groups) return 0;
    char name[kLine];
    const char *p = groups;
    while (*p) {
        size_t len = strcspn(p, ",");
        if (len > 0 && len < sizeof name) {
            memcpy(name, p, len);
            name[len] = 0;
            if (dist_match(dists, name)) return 1;
        }
        p += len;
        if (*p == ',') p++;
    }
    return 0;
}

void ncmd_list_reset() {
    for (Text &t : text) t = Text{};
}
