// cmd_art.cpp: the administrator verbs for single articles and threads:
// finding, inspecting, deleting, cancelling, refusing and forgetting by
// message-id, listing a group's articles, and copying or moving articles
// between groups; also the private cancel builder and the copy's header.
// Before touching this file:
// - An article is named by a message-id (looked up in history) or by group
//   and number (cmd_findart).
// - Group walks first take the group's article numbers (at most MAX_ITEMS,
//   within its marks), then read them: deleting or storing during the walk
//   cannot upset it. The listings stop by time, tested at numbers ending in 3.
// - Heads and bodies from the article layer are its Strings, reused by its
//   next call: copy what must outlive that.
// - The cancel and copy builders keep one String each for the process.
// - Header texts from articles reach Strings through str_adds, never through
//   str_printf (which ends the server past 999 characters).
#include <strings.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/str.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/cmd/cmd.h"
#include "server/cmd/cmd_int.h"
#include "server/coord/coord.h"
#include "server/ctl/ctl.h"
#include "server/store/db.h"
#include "server/feed/feed.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/overview/item.h"
#include "server/intake/pipe.h"

namespace {
constexpr int kShowSeconds = 160;   // fixed: the group listings stop after this long
constexpr int kTestSeconds = 10;    // fixed: the test read stops after this long
constexpr int kBodyChunk = 20000;   // fixed: bytes of the body the listings read
constexpr int kMidShown = 100;      // fixed: characters of a Message-ID in the listings
constexpr int kFieldShown = 60;     // fixed: characters of a Subject or From there
constexpr int kSubjectCut = 590;    // fixed: characters of a Subject the selection compares
constexpr int kRefsMax = 400;       // fixed: characters of References a copy keeps
constexpr int kSubjectCopied = 50;  // fixed: characters of the Subject a copy reports
constexpr const char *kNoMid = "nomidfound>";  // fixed: tail of a new id without an old one

// ---- Small text helpers -------------------------------------------------------------

std::string field(String head, const char *name, size_t max) {
    std::string v = get_ahead(head, name);
    if (v.size() > max) v.resize(max);
    return v;
}

std::string lowered(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool starts_nc(std::string_view line, const char *name) {
    size_t n = strlen(name);
    return line.size() >= n && strncasecmp(line.data(), name, n) == 0;
}

void add(String s, std::string_view text) {
    str_adds(s, text.data(), static_cast<int>(text.size()));
}

// Calls fn(line, is_continuation) for each header line of text (without its
// CR LF), up to the empty line that ends the head or the end of the text.
// 1 when the empty line was found.
template <class F>
int each_header_line(String text, F fn) {
    std::string_view all(str_s(text), static_cast<size_t>(str_len(text)));
    size_t pos = 0;
    while (pos < all.size()) {
        size_t lf = all.find('\n', pos);
        size_t end = lf == std::string_view::npos ? all.size() : lf;
        std::string_view line = all.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return 1;
        fn(line, line[0] == ' ' || line[0] == '\t');
        pos = end + 1;
    }
    return 0;
}

// The text after the first "<" up to and including the next ">", or "".
std::string mid_tail(std::string_view line) {
    size_t lt = line.find('<');
    if (lt == std::string_view::npos) return "";
    size_t gt = line.find('>', lt);
    if (gt == std::string_view::npos) return "";
    return std::string(line.substr(lt + 1, gt - lt));
}

// ---- Group walks ----------------------------------------------------------------------

int find_group(const char *name) {
    char lc[kCmdLine];
    ncpy(lc, name ? name : "", sizeof lc - 1);
    strlwr(lc);
    return group_find(lc);
}

// The group's article numbers within its marks, however many.
std::vector<int> numbers_of(int g) {
    std::vector<int> out;
    int low = group_getfrom(g), high = group_getend(g);
    for (int n = g_list_start(g); n >= 0; n = g_list_next())
        if (n >= low && n <= high) out.push_back(n);
    return out;
}

struct Walk {
    time_t start = lib_time();
    int items = 0, lost = 0;
    long long bytes = 0;
    // The time limit is looked at on numbers ending in 3 only.
    bool over(int n, int seconds) const { return n % 10 == 3 && lib_time() - start > seconds; }
    void summary(int ch) const {
        long long secs = lib_time() - start;
        if (secs < 1) secs = 1;
        cmd_printf(ch, "Read %d items %dk bytes, %.2f items/sec %.2f k/sec, lost %d\r\n", items,
                   static_cast<int>(bytes / 1000), static_cast<double>(items) / secs,
                   static_cast<double>(bytes) / 1000 / secs, lost);
    }
    void missing(int ch, int g, int n);  // counts it lost and shows its index entry
};

void say_missing(int ch, int g, int n) {
    char line[kCmdLine];
    show_mrec_s(line, g, n);
    cmd_printf(ch, "%d Missing, %s", n, line);
}

void Walk::missing(int ch, int g, int n) {
    lost++;
    say_missing(ch, g, n);
}

// Calls fn(g, n, walk) for each article of the named group until the time
// limit, then writes the summary line; "412" for a missing group.
template <class F>
void walk_group(int ch, const char *group, int seconds, F fn) {
    int g = find_group(group);
    if (g < 0) {
        chan_write_s(ch, "412 no such newsgroup\r\n");
        return;
    }
    Walk w;
    for (int n : numbers_of(g)) {
        if (w.over(n, seconds)) break;
        fn(g, n, w);
    }
    w.summary(ch);
}

// The header facts the listings show, cut to their widths.
struct Facts {
    std::string mid, subject, poster;
    explicit Facts(String head)
        : mid(field(head, "Message-ID:", kMidShown)),
          subject(field(head, "Subject:", kFieldShown)),
          poster(field(head, "From:", kFieldShown)) {}
};

// ---- Copies ---------------------------------------------------------------------------------

enum CopyResult { kCopied, kUnreadable, kReplaceFailed, kHeadFailed, kNotStored };

// Copies one article of group from into group to; the result line goes to
// the channel (the short form for whole-group copies).
CopyResult copy_one(int ch, int from, int to, int num, bool whole_group) {
    String head = item_head(from, num);
    if (!head) {
        cmd_printf(ch, "Cannot read item %s:%d\r\n", group_name(from), num);
        return kUnreadable;
    }
    String article = str_new();
    str_add(article, head);
    str_adds(article, "\r\n", 2);
    String body = item_body(from, num);
    if (!body) {
        str_free(article);
        cmd_printf(ch, "Cannot read item %s:%d\r\n", group_name(from), num);
        return kUnreadable;
    }
    str_add(article, body);
    std::string subject = field(article, "Subject:", kSubjectCopied);
    String built = copy_replace(article, to);
    if (!built) {
        str_free(article);
        chan_write_s(ch, "copy_replace failed\r\n");
        return kReplaceFailed;
    }
    String newhead = str_new();
    str_add(newhead, built);
    str_adds(newhead, "\r\n", 2);
    int replaced = head_replace(article, newhead);
    str_free(newhead);
    if (!replaced) {
        str_free(article);
        chan_write_s(ch, "head_replace failed\r\n");
        return kHeadFailed;
    }
    std::string mid = field(article, "Message-ID:", kCmdLine - 100);
    item_setimport(1);
    item_stopfeeds(1);
    if (whole_group) feed_setnorules(1);
    int ok = item_suck(article);
    if (whole_group) feed_setnorules(0);
    item_stopfeeds(0);
    item_setimport(0);
    str_free(article);
    if (!ok) {
        cmd_printf(ch, "FAILED TO copy %s check vopal.log\r\n", mid.c_str());
        return kNotStored;
    }
    if (whole_group)
        cmd_printf(ch, "Copied item %s:%d %s\r\n", group_name(from), num, mid.c_str());
    else
        cmd_printf(ch, "Copied item %s:%d %s %s\r\n", group_name(from), num, mid.c_str(),
                   subject.c_str());
    return kCopied;
}

// Both groups of a copy; 0 after the refusal line when one is missing.
int copy_groups(int ch, const char *from, const char *to, int *gf, int *gt) {
    *gf = find_group(from);
    if (*gf < 0) {
        cmd_printf(ch, "Cannot find group (%s)\r\n", from);
        return 0;
    }
    *gt = find_group(to);
    if (*gt < 0) {
        cmd_printf(ch, "Cannot find group (%s), create it with vopalctl newgroup command\r\n", to);
        return 0;
    }
    return 1;
}

// Whether the article is one copy_items selects: by subject ("=" first: the
// whole subject) or by a message-id text in its Message-ID or References.
bool selected(String head, int num, const std::string &subject, const std::string &mid) {
    if (!subject.empty()) {
        std::string s = lowered(field(head, "Subject:", kSubjectCut));
        dmsg("ncmd: %d Find (%s) inside (%s)\n", num, subject.c_str(), s.c_str());
        if (subject[0] == '=') return s == subject.substr(1);
        return s.find(subject) != std::string::npos;
    }
    if (mid.empty()) return false;
    std::string m = lowered(field(head, "Message-ID:", kCmdLine));
    dmsg("ncmd: %d Find (%s) inside (%s)\n", num, mid.c_str(), m.c_str());
    if (m.find(mid) != std::string::npos) return true;
    return lowered(field(head, "References:", kCmdLine)).find(mid) != std::string::npos;
}

// ---- Verbs ------------------------------------------------------------------------------

int do_cancel(CmdArgs &a) {
    int g, num;
    if (!cmd_findart(a.p1, a.p2, &g, &num)) {
        cmd_printf(a.ch, "\tItem not found {%s}\r\n", a.p1);
        return 1;
    }
    cmd_printf(a.ch, "\tCancelling item %d from group %s\r\n", num, group_name(g));
    item_cancel(a.ch, g, num);
    return 1;
}

// The store's caches go and its cancel processing starts after every delete.
void after_delete(const char *reason) {
    db_clear_cache(reason);
    db_cancel_start();
}

// A pause the readers see once: their caches go, nothing waits for it.
void tell_slaves() {
    slave_flush_ask();
    slave_flush(0);
}

int do_killitem(CmdArgs &a) {
    int g, num;
    if (!cmd_findart(a.p1, a.p2, &g, &num)) {
        cmd_printf(a.ch, "Item not found {%s}\r\n", a.p1);
        return 1;
    }
    cmd_printf(a.ch, "Deleting item %d from group %s\r\n", num, group_name(g));
    item_delete_all(a.ch, g, num);
    after_delete("killitem");
    tell_slaves();
    return 1;
}

int do_killone(CmdArgs &a) {
    int g, num;
    if (!cmd_findart(a.p1, a.p2, &g, &num)) {
        cmd_printf(a.ch, "Item not found {%s}\r\n", a.p1);
        return 1;
    }
    cmd_printf(a.ch, "Deleting item %d from group %s\r\n", num, group_name(g));
    item_delete(g, num);
    after_delete("killone");
    return 1;
}

int do_delete_items(CmdArgs &a) {
    int g = find_group(a.p1);
    if (g < 0) {
        cmd_printf(a.ch, "Item not found {%s}\r\n", a.p1);
        chan_write_s(a.ch, "Usage: vopalctl delete_items group.name from to\r\n");
        return 1;
    }
    int from = cmd_num(a.p2), to = cmd_num(a.p3);
    cmd_printf(a.ch, "Deleting items %d-%d from group %s\r\n", from, to, group_name(g));
    item_delete_range(a.ch, g, from, to);
    after_delete("delete_items");
    tell_slaves();
    return 1;
}

int do_cancelitem(CmdArgs &a) {
    int g = -1, num = 0;
    if (a.p1[0] != '<' || !hist_find(a.p1, &g, &num) || g < 0) {
        cmd_printf(a.ch, "Item not found {%s}\r\n", a.p1);
        return 1;
    }
    cmd_printf(a.ch, "Generating cancel for item %d from group %s\r\n", num, group_name(g));
    make_cancel(g, num);
    return 1;
}

int do_iteminfo(CmdArgs &a) { return cmd_iteminfo(a.ch, a.p1, a.p2); }

// The posting date of a refused id is old enough that expiry may drop it
// with the oldest entries.
int do_reject(CmdArgs &a) {
    if (hist_exists(a.p1)) {
        cmd_printf(a.ch, "Item already in history file {%s}\r\n", a.p1);
    } else if (hist_add(a.p1, "1-Jan-95 1:01:01 GMT", "", "")) {
        cmd_printf(a.ch, "Item will be refused in future {%s}\r\n", a.p1);
    } else {
        cmd_printf(a.ch, "Item could not be added to the history file {%s}\r\n", a.p1);
    }
    return 1;
}

int do_histforget(CmdArgs &a) {
    chan_write_s(a.ch, hist_forget(a.p1) ? "Item temporarily removed from history (so it will be "
                                           "accepted next time it is offered)\r\n"
                                         : "Item NOT FOUND\r\n");
    return 1;
}

int do_showgroup(CmdArgs &a) {
    cmd_showgroup(a.ch, a.p1, a.p2, a.p3);
    chan_write_s(a.ch, " Usage: showgroup group.name [yyyy/mm/dd yyyy/mm/dd]\n");
    return 1;
}

int do_showgroup_hist(CmdArgs &a) { return cmd_showgroup_hist(a.ch, a.p1), 1; }

int do_copy_group(CmdArgs &a) {
    int gf = find_group(a.p1);
    if (strcasecmp(a.p1, a.p2) == 0 || (gf >= 0 && gf == find_group(a.p2))) {
        chan_write_s(a.ch, "   cannot copy a group to itself\r\n");
        return 1;
    }
    copy_group(a.ch, a.p1, a.p2);
    return 1;
}

int do_copy_item(CmdArgs &a) { return copy_item(a.ch, a.p1, a.p3, cmd_num(a.p2)), 1; }

// The subject or message-id text is the rest of the line, less its last
// character (the closing quote, or the blank vopalctl ends its line with).
const char *rest_from(CmdArgs &a, int word) { return get_rest2(a.line, word); }

int do_copy_thread(CmdArgs &a) { return copy_items(a.ch, a.p1, a.p2, "", rest_from(a, 5), 0), 1; }
int do_move_thread(CmdArgs &a) { return copy_items(a.ch, a.p1, a.p2, "", rest_from(a, 5), 1), 1; }
int do_delete_thread(CmdArgs &a) { return copy_items(a.ch, a.p1, "", "", rest_from(a, 4), 1), 1; }
int do_copy_subject(CmdArgs &a) { return copy_items(a.ch, a.p1, a.p2, rest_from(a, 5), "", 0), 1; }
int do_move_subject(CmdArgs &a) { return copy_items(a.ch, a.p1, a.p2, rest_from(a, 5), "", 1), 1; }
int do_delete_subject(CmdArgs &a) { return copy_items(a.ch, a.p1, "", rest_from(a, 4), "", 1), 1; }

const CmdVerb kVerbs[] = {
    {"cancel", do_cancel, 0},
    {"killitem", do_killitem, 0},
    {"killone", do_killone, 0},
    {"delete_items", do_delete_items, 0},
    {"cancelitem", do_cancelitem, 0},
    {"iteminfo", do_iteminfo, 0},
    {"showinfo", do_iteminfo, 0},
    {"reject", do_reject, 0},
    {"histforget", do_histforget, 0},
    {"showgroup", do_showgroup, 0},
    {"showgroup_hist", do_showgroup_hist, 0},
    {"copy_group", do_copy_group, 0},
    {"copy_item", do_copy_item, 0},
    {"copy_thread", do_copy_thread, 0},
    {"move_thread", do_move_thread, 0},
    {"delete_thread", do_delete_thread, 0},
    {"copy_subject", do_copy_subject, 0},
    {"move_subject", do_move_subject, 0},
    {"delete_subject", do_delete_subject, 0},
};
}  // namespace

int cmd_art_verbs(const CmdVerb **rows) {
    *rows = kVerbs;
    return sizeof kVerbs / sizeof kVerbs[0];
}

// ---- Finding and reporting an article -----------------------------------------------------

int cmd_findart(char *p1, const char *p2, int *grp, int *num) {
    if (p1[0] == '<') {
        *grp = -1;
        *num = 0;
        return hist_find(p1, grp, num) && *grp >= 0;
    }
    strlwr(p1);
    *grp = group_find(p1);
    *num = cmd_num(p2);
    return *grp >= 0;
}

int cmd_iteminfo(int ch, char *p1, const char *p2) {
    int g, num;
    if (!cmd_findart(p1, p2, &g, &num)) {
        cmd_printf(ch, "Item not found, group or mid=(%s) num=(%s) \r\n", p1, p2);
        return 1;
    }
    cmd_printf(ch, "Found item %s %d \r\n", group_name(g), num);
    char line[kCmdLine];
    show_mrec_s(line, g, num);
    chan_write_s(ch, line);
    chan_write_s(ch, item_head(g, num) ? "Retrieved header successfully\r\n"
                                       : "Header could not be Retrieved\r\n");
    chan_write_s(ch, item_body(g, num) ? "Retrieved body successfully\r\n"
                                       : "Body could not be Retrieved\r\n");
    if (p1[0] == '<')
        if (const char *rec = hist_exists(p1)) chan_write_s(ch, rec);
    return 1;
}

// ---- The private cancel -----------------------------------------------------------------------

void make_cancel(int grp, int item) {
    String head = item_head(grp, item);
    std::string mid = head ? field(head, "Message-ID:", kCmdLine - 1) : "";
    String built = head ? copy_cancel(head, mid.c_str()) : nullptr;
    if (!built) {
        emsg("copy_cancel failed\n");
        return;
    }
    String msg = str_new();
    str_add(msg, built);
    str_addsn(msg, "\r\nCancelling message on private group\r\n");
    feed_setpost(1);
    int ok = item_suck(msg);
    feed_setpost(0);
    str_free(msg);
    imsg(ok ? "Cancel successfully created\n" : "Cancel failed\n");
}

String copy_cancel(String item, const char *newmid) {
    static String out;
    if (!item) return nullptr;
    if (!out) out = str_new();
    str_setlen(out, 0);
    std::string tail = kNoMid;
    bool drop = false;
    each_header_line(item, [&](std::string_view line, bool cont) {
        if (!cont) {
            drop = starts_nc(line, "Path:") || starts_nc(line, "Message-ID:");
            if (starts_nc(line, "Message-ID:")) {
                std::string t = mid_tail(line);
                if (!t.empty()) tail = t;
            }
        }
        if (drop) return;
        add(out, line);
        add(out, "\r\n");
    });
    char stamp[40];
    snprintf(stamp, sizeof stamp, "Message-ID: <%lld_", static_cast<long long>(lib_gmtime()));
    add(out, stamp);
    add(out, tail);
    add(out, "\r\nControl: cancel ");
    add(out, newmid ? newmid : "");
    add(out, "\r\n");
    return out;
}

// ---- Group listings --------------------------------------------------------------------------

time_t cmd_time(const char *date) {
    int part[3];
    const char *p = date ? date : "", *end = p + strlen(p);
    for (int i = 0; i < 3; i++) {
        while (p < end && strchr("-:/\\,", *p)) p++;
        auto r = std::from_chars(p, end, part[i]);
        if (r.ec != std::errc() || r.ptr == p) return -1;
        p = r.ptr;
    }
    struct tm tm {};
    tm.tm_year = part[0] - 1900;
    tm.tm_mon = part[1] - 1;
    tm.tm_mday = part[2];
    return timegm(&tm);
}

void cmd_showgroup(int ch, const char *group, const char *from, const char *to) {
    time_t t1 = cmd_time(from), t2 = cmd_time(to);
    walk_group(ch, group, kShowSeconds, [&](int g, int n, Walk &w) {
        String head = item_head(g, n);
        if (!head) return w.missing(ch, g, n);
        Facts f(head);
        time_t date = parsedate(get_ahead(head, "Date:"));
        int hlen = str_len(head), next;
        String body = item_body_size(g, n, 0, kBodyChunk, &next);
        if (!body) return w.missing(ch, g, n);
        if (date < t1 || (t2 > 0 && date > t2)) return;
        cmd_printf(ch, "%d %s %s %s\r\n", n, f.subject.c_str(), f.poster.c_str(), f.mid.c_str());
        w.bytes += hlen + str_len(body);
        w.items++;
    });
}

// Missing heads are shown but not counted: lost counts what history lacks.
void cmd_showgroup_hist(int ch, const char *group) {
    walk_group(ch, group, kShowSeconds, [&](int g, int n, Walk &w) {
        String head = item_head(g, n);
        if (!head) return say_missing(ch, g, n);
        w.items++;
        Facts f(head);
        if (hist_exists(f.mid.c_str())) return;
        cmd_printf(ch, "MISSING %d %s %s %s\r\n", n, f.subject.c_str(), f.poster.c_str(),
                   f.mid.c_str());
        w.lost++;
    });
}

// A missing head and a missing body count one lost item each.
void item_test_read(int ch, const char *group) {
    walk_group(ch, group, kTestSeconds, [&](int g, int n, Walk &w) {
        String head = item_head(g, n);
        if (!head) w.lost++;
        int bytes = head ? str_len(head) : 0, next;
        String body = item_body_size(g, n, 0, kBodyChunk, &next);
        if (!body) w.lost++;
        bytes += body ? str_len(body) : 0;
        if (!head || !body) return;
        dmsg("db: Read %s:%d %d bytes\n", group_name(g), n, bytes);
        w.bytes += bytes;
        w.items++;
    });
}

// ---- Copies ------------------------------------------------------------------------------------

String copy_replace(String article, int g) {
    static String out;
    if (!out) out = str_new();
    str_setlen(out, 0);
    add(out, "Newsgroups: ");
    add(out, group_name(g));
    add(out, "\r\n");
    std::string tail = kNoMid, refs;
    bool drop = false, has_refs = false;
    int ended = each_header_line(article, [&](std::string_view line, bool cont) {
        if (!cont) {
            drop = starts_nc(line, "Newsgroups:") || starts_nc(line, "References:") ||
                   starts_nc(line, "Message-ID:");
            if (starts_nc(line, "Message-ID:")) {
                std::string t = mid_tail(line);
                if (!t.empty()) tail = t;
            } else if (starts_nc(line, "References:")) {
                std::string_view v = line.substr(strlen("References:"));
                while (!v.empty() && (v[0] == ' ' || v[0] == '\t')) v.remove_prefix(1);
                refs = std::string(v.substr(0, kRefsMax));
                has_refs = true;
            }
        }
        if (drop) return;
        add(out, line);
        add(out, "\r\n");
    });
    if (!ended) return nullptr;
    std::string gid = std::to_string(group_getgroupid(g));
    add(out, "Message-ID: <" + gid + "_" + tail + "\r\n");
    if (has_refs) {
        std::string line = "References:";
        size_t pos = 0;
        while (pos < refs.size() && line.size() <= static_cast<size_t>(kRefsMax)) {
            size_t sp = refs.find_first_of(" \t", pos);
            std::string w =
                refs.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
            pos = sp == std::string::npos ? refs.size() : sp + 1;
            if (w.size() >= 2 && w.front() == '<' && w.back() == '>')
                line += " <" + gid + "_" + w.substr(1);
        }
        add(out, line + "\r\n");
    }
    return out;
}

int copy_item(int ch, const char *from, const char *to, int num) {
    int gf, gt;
    if (!copy_groups(ch, from, to, &gf, &gt)) return 0;
    return copy_one(ch, gf, gt, num, false) == kCopied;
}

void copy_group(int ch, const char *from, const char *to) {
    int gf, gt;
    if (!copy_groups(ch, from, to, &gf, &gt)) return;
    for (int n : numbers_of(gf)) {
        CopyResult r = copy_one(ch, gf, gt, n, true);
        if (r == kReplaceFailed || r == kHeadFailed) return;
    }
}

void copy_items(int ch, const char *from, const char *to, const char *subject, const char *mid,
                int del) {
    const char *op = !*to ? "Delete" : del ? "Move" : "Copy";
    char line[kCmdLine];
    lprintf(line, sizeof line, "%s from (%s) to (%s) subject=\"%s\" mid=\"%s\" \n", op, from, to,
            subject, mid);
    chan_write_s(ch, line);
    imsg("ncmd: %s", line);
    int gf = find_group(from), gt = -1;
    if (gf < 0) {
        cmd_printf(ch, "Cannot find group (%s)\r\n", from);
        return;
    }
    if (*to && !copy_groups(ch, from, to, &gf, &gt)) return;
    std::string want_subject = lowered(subject), want_mid = lowered(mid);
    for (int n : numbers_of(gf)) {
        String head = item_head(gf, n);
        if (!head || !selected(head, n, want_subject, want_mid)) continue;
        cmd_printf(ch, "Processing item %d, %s\r\n", n,
                   field(head, "Subject:", kSubjectCut).c_str());
        // A move deletes only what it has copied: a failed copy keeps the original.
        bool copied = !*to || copy_one(ch, gf, gt, n, false) == kCopied;
        if (del && copied) {
            item_delete(gf, n);
            db_clear_cache("copy items");
        }
    }
}
