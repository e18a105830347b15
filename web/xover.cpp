// xover.cpp: listing pages and their rows. A page costs one "group" command
// and one or more "xover" commands; backward paging fetches further ranges
// only until a page is filled or the first article is reached, forward
// paging stops after 100 ranges. The tables live for the one request.
#include "web/xover.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/words.h"
#include "web/article.h"
#include "web/cgi.h"
#include "web/decode.h"
#include "web/encode.h"
#include "web/front.h"
#include "web/ini.h"
#include "web/msg.h"
#include "web/nntpc.h"
#include "web/tpl.h"
#include "web/user.h"

namespace {
constexpr size_t kEntries = 1801;  // fixed: the overview table's limit
constexpr int kRounds = 100;       // forward paging stops after this many ranges
// Sentinel for a row whose sort key is still open; sort_keys compares it by exact equality. Keys
// taken from a row's position go no lower than -1800 in a full table, so none of them can collide
// with it.
constexpr double kMarker = -9999.0;
// Paging state of the one request. The cmd_ handlers and r_xthread set fields here before they
// call r_xover, which reads them in preference to the query fields.
Listing state;
// table holds the rows to show. all is filled in the thread list alone and holds the replies too,
// so that estimate_thread_counts can count them.
std::vector<XEntry> table, all;

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The failure of "group": 411 is an unknown group, others a missing login.
void group_refused() {
    if (strncmp(nntp_status(), "411", 3) == 0) {
        zmsg("News host not responding: %s", nntp_status());
        return;
    }
    do_login(ini_get(I_VOPALCTL_PASS)[0] ? "Authenticaton required to read news group"
                                         : "To read protected news groups, define vopalctl_pass in vopalweb.ini "
                                           "to match (work)/vopalctl.pass on vopal");
}

// Both ends are inclusive, hence the + 1: 101 to 120 shows 20.
void set_range_vars() {
    var_set("group_from", int_str(state.gfrom));
    var_set("group_to", int_str(state.gto));
    var_set("group_shown", int_str(state.gto - state.gfrom + 1));
}

// Grows the shown range to cover one more fetched range; a gfrom of 0 means nothing is recorded
// yet. With 100-120 recorded, a further 79-99 gives 79-120.
void widen(int from, int to) {
    if (state.gfrom == 0 || from < state.gfrom) state.gfrom = from;
    if (to > state.gto) state.gto = to;
    set_range_vars();
}

// The thread subject and id of item n: "xover n", then its first reference.
bool thread_of(int n, std::string &subject, std::string &id) {
    if (!nntp_cmd("xover %d", n)) return false;
    read_xover();
    const char *l = get_line_nowrap();
    if (!l) return false;
    std::string line = l;
    char *f = xstrtok(line.data(), "\t");
    std::vector<std::string> fields;
    while (f) {
        fields.emplace_back(f);
        f = xstrtok(nullptr, "\t");
    }
    // Overview fields go by position: 0 is the number, 1 the subject, 4 the message id. A short
    // line leaves the missing part empty.
    subject = fields.size() > 1 ? lib_nore(fields[1].c_str()) : "";
    id = fields.size() > 4 ? fields[4] : "";
    get_line_clear();
    if (nntp_cmd("xhdr references %d", n)) {
        read_xover();
        const char *r = get_line_nowrap();
        if (r) {
            // Word 1 follows the article number in an xhdr reply. The first reference is the root
            // of the thread; a reply such as "(none)" fails the "<" test, so an article without
            // references keeps its own id.
            std::string w = get_word(r, 1);
            if (!w.empty() && w[0] == '<') id = w;
        }
        get_line_clear();
    }
    return true;
}

void add_lines() {
    for (const char *l; (l = get_line_nowrap());) show_xline(l);
}

// Sends a range, turns the reply into rows and moves on to the next range until the page is full
// or the group's end is reached. With related set no command is sent: related_view has already
// sent xvfind, its reply is read here, and one round is all.
void fetch_loop(int from, int to, int first, int last, int fetch, int pagesize, bool forward, int related) {
    int lowest = from;
    for (int round = 0; round < kRounds; round++) {
        if (!related) {
            if (!nntp_cmd("xover %d-%d", from, to)) {
                zmsg("News host not responding: %s", nntp_status());
                return;
            }
        }
        // Without I_PAGE_EXACT the range shown is the range asked for, even where articles are
        // missing; with it, the range is worked out below from the rows kept.
        if (!ini_true(I_PAGE_EXACT)) widen(from, to);
        read_xover();
        // Both the cut to pagesize below and the full-page stop in show_xline keep the rows that
        // arrive first, so when paging backward the order of the lines decides which rows survive.
        if (!forward && (state.rootonly || ini_true(I_PAGE_EXACT)) && !related) reverse_xover();
        add_lines();
        if (ini_true(I_PAGE_EXACT) && !table.empty()) {
            if (table.size() > static_cast<size_t>(pagesize)) table.resize(static_cast<size_t>(pagesize));
            // The rows may stand in either direction here, so both ends are searched for instead
            // of taking the first and the last row.
            int lo = table.front().item, hi = table.front().item;
            for (const XEntry &e : table) {
                lo = std::min(lo, e.item);
                hi = std::max(hi, e.item);
            }
            state.gfrom = lo;
            state.gto = hi;
            set_range_vars();
        }
        // lastxover is set by show_xline once a thread list has its page of roots.
        if (related || table.size() >= static_cast<size_t>(pagesize) || state.lastxover) break;
        if (forward || state.goingup) {
            if (state.rootonly) {
                from = to + 1;
                to = from + fetch - 1;
            } else {
                from = to;
                to += pagesize;
            }
            // Past the newest article: a reader who came by the up button has nowhere further to
            // go, so the button is withdrawn.
            if (from > last) {
                if (state.goingup) state.no_up_button = 1;
                break;
            }
        } else {
            int oldfrom = from;
            // The next older range ends just below the last one. With from 100 and pagesize 20 an
            // item list goes on with 79-99; a thread list with fetch 50 goes on with 50-99.
            to = from - 1;
            from = to - (state.rootonly ? fetch - 1 : pagesize);
            if (from < first) from = first;
            // Once from has been clamped to first, the next step cannot get lower than the range
            // before it, and that ends the loop.
            if (from >= oldfrom || to < first) break;
            lowest = from;
        }
    }
    // origfrom and origto span everything scanned for the thread list. r_xover hands them out as
    // rangefrom and rangeto, the links of the rows carry them, and related_view uses them to limit
    // its search.
    if (state.rootonly) {
        state.origfrom = std::min(state.origfrom ? state.origfrom : lowest, lowest);
        if (forward) state.origto = to;
    }
}

// Sends the search for the articles of one thread and leaves the reply unread for fetch_loop. On
// failure the message is already out and from is set to -1, which tells r_xover to stop.
void related_view(int related, int &from) {
    std::string subject, id;
    if (!thread_of(related, subject, id)) {
        zmsg("News host not responding thread: %s", nntp_status());
        from = -1;
        return;
    }
    // Blanks separate the arguments of xvfind, so a subject of several words has to travel as one
    // word.
    std::string s = blanks_to_plus(subject), i = blanks_to_plus(id);
    const char *rf = query_find("rangefrom"), *rt = query_find("rangeto");
    // A range is used when both ends came with the request; otherwise the whole group from article
    // 1 is searched.
    bool range = rf[0] && rt[0];
    int ok;
    if (!ini_true(I_THREAD_NO_SUBJECT))
        ok = range ? nntp_cmd("xvfind %d-%d %s %s", atoi(rf), atoi(rt), s.c_str(), i.c_str())
                   : nntp_cmd("xvfind 1- %s %s", s.c_str(), i.c_str());
    else
        ok = range ? nntp_cmd("xvfind %d-%d %s", atoi(rf), atoi(rt), i.c_str()) : nntp_cmd("xvfind 1- %s", i.c_str());
    if (!ok) {
        zmsg("News host not responding: %s", nntp_status());
        from = -1;
    }
}

void show_listing() {
    // The order matters to the template: sort_keys derives its keys from the position in the
    // table, so the rows must stand by article number before tpl_show_group expands them.
    sort_the_xover();
    tpl_set_buttons();
    tpl_show(state.viewitems ? "thread.tpl" : state.rootonly ? "threads.tpl" : "items.tpl");
}

// Finds the nearest article of the same thread after (next 1) or before (next 0) article xrelated
// and shows it. The group must be selected first, since article numbers have a meaning within a
// group only.
void cmd_thread_both(int next) {
    int n = atoi(query_find("xrelated"));
    std::string g = cut_eol(either_find("group"));
    if (!group_allow(g.c_str())) return;
    if (!news_ready("News host not responding1: %s")) return;
    if (!nntp_cmd("group %s", g.c_str())) {
        zmsg("News host not responding2: %s", nntp_status());
        return;
    }
    std::string subject, id;
    bool have = thread_of(n, subject, id);
    int found = -1;
    bool empty = true;
    if (have) {
        std::string s = blanks_to_plus(subject), i = blanks_to_plus(id);
        int ok;
        // The search starts at n + 1 or ends at n - 1, which keeps the current article out of its
        // own result.
        if (ini_true(I_NEXTLAST_REF))
            ok = next ? nntp_cmd("xvfind %d- %s", n + 1, i.c_str()) : nntp_cmd("xvfind 1-%d %s", n - 1, i.c_str());
        else
            ok = next ? nntp_cmd("xvfind %d- %s %s", n + 1, s.c_str(), i.c_str())
                      : nntp_cmd("xvfind 1-%d %s %s", n - 1, s.c_str(), i.c_str());
        if (ok && !read_xover()) {
            empty = false;
            for (const char *l; (l = get_line_nowrap());) {
                int num = atoi(l);
                if (next && num > n && found < 0) found = num;
                if (!next && num > 0 && num < n) found = num;
            }
            if (found < 0) {
                zmsg("Sorry, no next item in that thread");
                return;
            }
        }
    }
    // Reached when the article could not be read or the search brought no reply to read; the
    // reader gets a page that still knows the item it came from.
    if (!have || empty) {
        tpl_init();
        var_set("xrelated", int_str(n));
        var_set("msg", next ? "Sorry, no next item in that thread" : "Sorry, no previous item in that thread");
        var_set("item", int_str(n));
        do_content_force();
        tpl_show("item_nomore.tpl");
        return;
    }
    article_force(found, 0);
    r_article();
}
}  // namespace

Listing &listing() { return state; }
std::vector<XEntry> &xtable() { return table; }
std::vector<XEntry> &xtable_all() { return all; }

// Returns 1 when the login page has been sent as the answer; the caller must then return without
// output of its own.
int require_login() {
    if (!ini_true(I_REQUIRE_LOGIN) && !ws().web_login) return 0;
    // The profile has to be read before islogin, which decides from it.
    user_read(utag());
    if (islogin()) return 0;
    do_content_force();
    do_login("Sorry, you are not logged in");
    return 1;
}

void r_xover() {
    int from = atoi(query_find("from"));
    int max = atoi(query_find("max"));
    snprintf(ws().main_type, sizeof ws().main_type, "xover");
    if (require_login()) return;
    // A page_from of 0 or more was set by cmd_up, cmd_down or cmd_latest and overrides the field
    // from; xrelated overrides related in the same way below.
    if (state.page_from >= 0) from = state.page_from;
    if (from < 0) from = 0;
    int related = atoi(query_find("related"));
    if (state.xrelated > 0) related = state.xrelated;
    bool forward = strcmp(query_find("forward"), "TRUE") == 0;
    state.group = cut_eol(either_find("group"));
    if (!group_allow(state.group.c_str())) return;
    // Reading subscribes only from a page of the login: a link on another
    // site lists the group without touching the profile.
    if (!ini_true(I_SUBSCRIBE_MANUAL) && utag()[0] && token_given()) {
        user_read(utag());
        group_add(state.group.c_str());
        user_write(utag());
    }
    int pagesize = max > 0 ? max : page_size();
    if (pagesize > 1000) pagesize = 1000;
    // Many articles are replies and give no row in a thread list, so it may fetch in larger chunks
    // than a page has rows.
    int fetch = state.rootonly && ini_int(I_XOVER_CHUNK) > 0 ? ini_int(I_XOVER_CHUNK) : pagesize;
    state.gmax = pagesize;
    if (!news_ready("News host not responding: %s")) return;
    if (!nntp_cmd("group %s", state.group.c_str())) {
        group_refused();
        return;
    }
    int count = 0, first = 0, last = 0;
    // The reply to "group" is code, count, first, last, name. "211 350 1001 1500 misc.test" gives
    // 350, 1001 and 1500; the code is skipped. The count may be smaller than the span, as numbers
    // can have gaps.
    sscanf(nntp_status(), "%*d %d %d %d", &count, &first, &last);
    state.group_from = first;
    state.group_to = last;
    if (related >= 1) {
        related_view(related, from);
        if (from < 0) return;
        fetch_loop(0, 0, first, last, fetch, pagesize, false, related);
        var_set("group_n", "");
        show_listing();
        nntp_cmd("quit");
        return;
    }
    // No start given means the newest page. With last 1500 and pagesize 20 an item list starts at
    // 1480 and runs to 1500; a thread list starts at 1500 and looks back, with fetch 100 over
    // 1401-1500.
    if (!query_find("from")[0] && from == 0) from = state.rootonly ? last : last - pagesize;
    if (from < first) from = first;
    int lo, hi;
    if (!state.rootonly) {
        lo = from;
        hi = from + pagesize;
    } else if (!forward) {
        hi = from;
        lo = from + 1 - fetch;
    } else {
        lo = from;
        hi = from + fetch - 1;
    }
    // The start is held to the group's first article and the end to its last.
    if (lo < first) lo = first;
    if (hi > last) hi = last;
    // Fixes the end the scan starts from; fetch_loop moves the other one as it takes in further
    // ranges.
    if (state.rootonly) {
        if (forward) state.origfrom = lo;
        else state.origto = hi;
    }
    fetch_loop(lo, hi, first, last, fetch, pagesize, forward, 0);
    if (state.rootonly) {
        // Must come after the whole scan and before the page is shown, because the rows print
        // titems.
        estimate_thread_counts();
        var_set("rangefrom", int_str(state.origfrom));
        var_set("rangeto", int_str(state.origto));
    }
    var_set("group_n", int_str(count));
    show_listing();
    nntp_cmd("quit");
}

void r_xthread() {
    // Must be set before r_xover, which chooses range, chunk size and template by it.
    state.rootonly = 1;
    r_xover();
}

void cmd_up() {
    // Makes fetch_loop page towards newer articles although the field forward is not set.
    state.goingup = 1;
    // At least 1, because a start of 0 without a field from would mean the newest page to r_xover.
    state.page_from = std::max(1, atoi(query_find("from_up")));
    r_xover();
}
void cmd_down() {
    state.page_from = std::max(1, atoi(query_find("from_down")));
    r_xover();
}
void cmd_latest() {
    // 0 replaces the start; with no field from in the request, r_xover then takes the newest page.
    state.page_from = 0;
    state.no_up_button = 1;
    r_xover();
}
void cmd_related() {
    // Any text in viewitems counts as set; the rows then show whole articles through thread.tpl.
    state.viewitems = query_find("viewitems")[0] != 0;
    state.xrelated = atoi(query_find("xrelated"));
    r_xover();
}
void cmd_next() {
    article_force(atoi(query_find("xrelated")) + 1, 0);
    r_article();
}
void cmd_last() {
    article_force(atoi(query_find("xrelated")) - 1, 1);
    r_article();
}
void cmd_thread_next() { cmd_thread_both(1); }
void cmd_thread_last() { cmd_thread_both(0); }

// ---- The overview table -------------------------------------------------------------------------
const char *lib_nore(const char *subject) {
    // The result lives in a static string and is overwritten by the next call, so callers copy it
    // at once. One prefix and one blank are removed: "Re: Hello" gives "hello", "Re: Re: Hello"
    // gives "re: hello".
    static std::string s;
    s = lower(subject);
    if (s.rfind("re:", 0) == 0) s.erase(0, 3);
    if (!s.empty() && s[0] == ' ') s.erase(0, 1);
    return s.c_str();
}

// Turns one overview line into an entry and decides whether it becomes a row. An item list takes
// every line the table has room for; a thread list records the line in all and makes rows of
// articles without references.
void show_xline(const char *raw) {
    std::string line = raw;
    const char *names[8] = {};
    std::vector<std::string> f;
    for (char *p = xstrtok(line.data(), "\t"); p; p = xstrtok(nullptr, "\t")) f.emplace_back(p);
    (void)names;
    XEntry e;
    auto field = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
    // An empty line or the closing "." of a reply is no article.
    if (f.empty() || f[0] == ".") return;
    e.item = atoi(f[0].c_str());
    e.subject = field(1);
    e.subjectsrt = lib_nore(e.subject.c_str());
    e.from = field(2);
    e.date = field(3);
    e.mid = field(4);
    e.ref = field(5);
    e.bytes = field(6);
    e.lines = field(7);
    // Search results append tagged fields after the eight standard ones. The tag has 10 characters
    // and is followed by one more, hence 11: "fts_score: 0.75" gives "0.75". The min keeps substr
    // within a field that ends with its tag.
    for (size_t i = 8; i < f.size() && i < 18; i++) {
        if (f[i].rfind("fts_score:", 0) == 0) e.score = f[i].substr(std::min<size_t>(11, f[i].size()), 10);
        if (f[i].rfind("fts_group:", 0) == 0) e.group = f[i].substr(std::min<size_t>(11, f[i].size()), 80);
    }
    // Decoding comes after subjectsrt was taken, so subjects are compared in their raw form
    // throughout.
    if (ini_true(I_NON_ASCII)) {
        e.subject = rfc1522s(e.subject.c_str());
        e.from = rfc1522s(e.from.c_str());
    }
    if (state.rootonly) {
        xover_add_all(e);
        // After the page is full the remaining lines of the reply still go to all, so their
        // replies are counted, but they give no more rows.
        if (!e.ref.empty() || state.lastxover) return;
        if (table.size() >= static_cast<size_t>(page_size())) {
            // The page is full and another root has turned up: the range is cut back to the last
            // root shown, so that the next page can go on from there.
            int lastroot = table.back().item;
            if (strcmp(query_find("forward"), "TRUE") == 0) state.gto = lastroot;
            else state.gfrom = lastroot;
            state.lastxover = 1;
            return;
        }
    }
    xover_add(e);
}

int xover_add(const XEntry &e) {
    if (table.size() >= kEntries) return 0;
    // In a thread list one subject gives one row, the first to arrive. Without this a reply that
    // lost its references would appear as a thread of its own.
    if (state.rootonly && !ini_true(I_THREAD_NO_SUBJECT))
        for (const XEntry &t : table)
            if (t.subjectsrt == e.subjectsrt) return 0;
    table.push_back(e);
    return 1;
}

// Duplicates stay in: each article counts towards its thread.
int xover_add_all(const XEntry &e) {
    if (all.size() >= kEntries) return 0;
    all.push_back(e);
    return 1;
}

// Each article is counted for the first root it fits, by id, by reference or by subject. The root
// matches itself, so a root with two replies gives 3.
void estimate_thread_counts() {
    for (const XEntry &a : all) {
        for (XEntry &root : table) {
            // The test for an empty id is needed because searching for an empty string succeeds in
            // any text.
            bool same = root.mid == a.mid || (!root.mid.empty() && a.ref.find(root.mid) != std::string::npos) ||
                        (!ini_true(I_THREAD_NO_SUBJECT) && root.subjectsrt == a.subjectsrt);
            if (same) {
                root.titems++;
                break;
            }
        }
    }
}

void sort_the_xover() {
    std::stable_sort(table.begin(), table.end(), [](const XEntry &a, const XEntry &b) { return a.item < b.item; });
}

// ---- Order and threading -------------------------------------------------------------------------
int srt_order() {
    std::string s = user_get("sort")[0] ? user_get("sort") : ini_get(I_SORT_ORDER);
    s = lower(s);
    if (s == "subject") return 1;
    if (s == "date") return 2;
    return 0;
}

int ref_depth(const char *refs) {
    std::string r = refs;
    char *w[60];
    int n = token_split_words(r, w, 50);
    // The article stands one level below its last reference: two references give depth 3. Deeper
    // threads are held at 9.
    return std::min(9, 1 + n);
}

// Index of the nearest ancestor present in the table, or -1. References run from the root to the
// direct parent, so they are tried from the end: for a, b, c with only a and b listed, b is found.
int ref_find(const char *refs) {
    std::string r = refs;
    std::vector<std::string> ids;
    for (char *t = strtok(r.data(), " \t"); t && ids.size() < 800; t = strtok(nullptr, " \t")) ids.emplace_back(t);
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
        for (size_t i = 0; i < table.size(); i++)
            if (table[i].mid == *it) return static_cast<int>(i);
    return -1;
}

// Unlike strcmp this returns 1 for a match. Prefixes and case are ignored and the first 30
// characters decide.
int subj_cmp(const char *a, const char *b) {
    auto strip = [](const char *s) {
        std::string t = lower(s);
        if (t.rfind("re: ", 0) == 0) t.erase(0, 4);
        if (t.rfind("re:", 0) == 0) t.erase(0, 3);
        return t.substr(0, 30);
    };
    return strip(a) == strip(b);
}

namespace {
// Splits the part of a date after its first comma into day, month, year,
// hour and minute.
std::vector<std::string> date_parts(const char *date) {
    const char *c = strchr(date, ',');
    // "Mon, 05 Jan 2004 10:20:30 GMT" gives 05, Jan, 2004, 10, 20. Missing parts are filled with
    // empty strings, so callers can index all five.
    std::string s = c ? c + 1 : date;
    std::vector<std::string> p;
    for (char *t = strtok(s.data(), " ,:"); t && p.size() < 5; t = strtok(nullptr, " ,:")) p.emplace_back(t);
    while (p.size() < 5) p.emplace_back("");
    return p;
}

// Gives each row a numeric key and fills order with row indices sorted by it. The table itself is
// not moved, since parents are held as indices into it.
void sort_keys(std::vector<int> &order) {
    int rev = strcmp(ini_get(I_SORT_REV), "false") == 0 ? 1 : -1;
    if (table.size() > 4009) table.resize(4000);
    for (XEntry &e : table) e.f = kMarker;
    int mode = srt_order();
    size_t n = table.size();
    if (mode == 1) {
        for (size_t i = 0; i < n; i++) {
            table[i].f = static_cast<double>(i) * rev;
            for (size_t j = 0; j < i; j++)
                if (subj_cmp(table[i].subject.c_str(), table[j].subject.c_str())) {
                    // A repeated subject gets the key of its first occurrence plus a fraction
                    // below 1, which keeps it ahead of the next whole key. Reversed, row 5
                    // matching row 2 gets -2 + 1 - 1/6 = -1.17, between -2 and row 1 at -1.
                    double k = 1.0 / static_cast<double>(i + 1);
                    table[i].f = rev > 0 ? table[j].f + k : table[j].f + 1 - k;
                    break;
                }
        }
    } else if (mode == 2) {
        for (size_t i = 0; i < n; i++)
            table[i].f = ini_true(I_SORT_POST_DATE) ? static_cast<double>(date_tonum(table[i].date.c_str())) * rev
                                                    : static_cast<double>(i) * rev;
    } else {
        for (size_t i = 0; i < n; i++) {
            XEntry &e = table[i];
            e.fi = static_cast<int>(i);
            int parent = e.ref.empty() ? -1 : ref_find(e.ref.c_str());
            e.depth = e.ref.empty() ? 0 : ref_depth(e.ref.c_str());
            // A row without a listed parent starts a thread and gets a whole number. An article
            // that names itself as reference is treated the same, as it would otherwise wait for
            // its own key.
            if (parent < 0 || parent == static_cast<int>(i)) e.f = static_cast<double>(i) * rev;
            else e.fi = parent;
        }
        const double cap = pow(40.0, 8);
        // A child gets its key once its parent has one. Parents later in the table need another
        // pass, so there are several; rows that refer to each other in a circle stay at the marker
        // and sort to the front.
        for (int pass = 0; pass < 10; pass++) {
            bool changed = false;
            for (size_t i = 0; i < n; i++) {
                XEntry &e = table[i];
                if (e.f != kMarker) continue;
                int d = std::clamp(e.depth, 0, 7);
                double div = std::max(1.0, pow(40.0, d));
                const XEntry &p = table[static_cast<size_t>(e.fi)];
                if (p.f == kMarker) continue;
                // The deeper the row, the smaller its step, so answers stay close behind their
                // parent. Row 7 at depth 2 below a parent at -3 gets -3 + 7/1600 = -2.9956; an
                // answer to it at depth 3 moves on by 64000ths.
                e.f = std::min(cap, p.f + static_cast<double>(i) / div);
                changed = true;
            }
            if (!changed) break;
        }
    }
    order.resize(n);
    for (size_t i = 0; i < n; i++) order[i] = static_cast<int>(i);
    // Search results keep the order of the table.
    if (!state.search_result && n >= 2)
        std::stable_sort(order.begin(), order.end(), [](int a, int b) { return table[a].f < table[b].f; });
}

void set_row_vars(const XEntry &e, int level, const std::string &group, int item) {
    std::string script = ws().path_script;
    // towww takes a writable buffer, so it gets a copy of the name.
    std::string g = group;
    std::string ge = towww(g.data());
    char b[1500];
    var_set("h_group", value_encode(group.c_str()));
    snprintf(b, sizeof b, "%s?cmd=article&group=%s&item=%d&utag=%s", script.c_str(), ge.c_str(), item, utage());
    var_set("b_item", b);
    var_set("item_n", pad_right(int_str(item), 3));
    std::string subj = e.subject.empty() ? "(No subject)" : e.subject;
    var_set("h_subject", value_encode(subj.c_str()));
    std::string arrows;
    // Level 2 gives "->", level 3 gives "-->"; a thread's first row has none.
    if (level >= 2) arrows = std::string(static_cast<size_t>(std::min(level - 1, 10)), '-') + ">";
    var_set("arrows", value_encode(arrows.c_str()));
    int sp = ini_true(I_NO_DOUBLE_SPACE) ? level - 1 : level;
    var_set("spaces", level >= 2 ? do_spaces(std::min(sp, 10)).c_str() : "");
    var_set("h_from", value_encode(e.from.c_str()));
    var_set("h_message-id", value_encode(e.mid.c_str()));
    var_set("h_date", value_encode(e.date.c_str()));
    var_set("h_lines", value_encode(e.lines.c_str()));
    var_set("h_bytes", value_encode(e.bytes.c_str()));
    var_set("h_score", value_encode(e.score.c_str()));
    var_set("h_kbytes", show_kbytes(atoll(e.bytes.c_str())).c_str());
    var_set("h_date_trim", value_encode(h_date_trim(e.date.c_str()).c_str()));
    var_set("h_date_numeric", value_encode(h_date_numeric(e.date.c_str()).c_str()));
    var_set("h_from_trim", value_encode(h_from_trim(e.from.c_str()).c_str()));
    var_set("h_from_email", value_encode(h_from_email(e.from.c_str()).c_str()));
    var_set("h_subject_60", value_encode(h_trim(subj.c_str(), 60).c_str()));
    var_set("h_subject_40", value_encode(h_trim(subj.c_str(), 40).c_str()));
    var_set("h_subject_30", value_encode(h_trim(subj.c_str(), 30).c_str()));
    if (state.rootonly) {
        var_set("titems", int_str(e.titems));
        // The link carries the login's token because r_xover subscribes to a group it lists only
        // when the token came along.
        snprintf(b, sizeof b,
                 "%s?cmd_related=Related+Items&viewitems=true&group=%s&xrelated=%d&rangefrom=%s&rangeto=%s&utag=%s%s",
                 script.c_str(), ge.c_str(), item, var_find("rangefrom"), var_find("rangeto"), utage(),
                 token_link().c_str());
        var_set("b_thread", b);
    }
    // An article with no size given counts as 0 bytes here.
    if (atoll(e.bytes.c_str()) <= ini_int(I_ISBINARY_SIZE)) {
        var_set("istext", ini_get(I_ISTEXT_IMG));
        var_set("isbinary", "");
    } else {
        var_set("isbinary", ini_get(I_ISBINARY_IMG));
        var_set("istext", "");
    }
}

// With viewitems the block is written in two halves around the article, which is put out directly
// between them. A block without the %%show_item%% mark prints nothing in that mode.
void print_row(const std::string &block, const std::string &group, int item) {
    if (!state.viewitems) {
        tpl_write(tpl_replace_vars(block.c_str()));
        out_s("\n");
        return;
    }
    size_t at = block.find("%%show_item%%");
    if (at == std::string::npos) return;
    tpl_write(tpl_replace_vars(block.substr(0, at).c_str()));
    std::string g = group;
    var_set("item", int_str(item));
    var_set("group", value_encode(group.c_str()));
    var_set("groupe", towww(g.data()));
    article_show_inline(group.c_str(), item);
    // 13 is the length of the mark itself.
    tpl_write(tpl_replace_vars(block.substr(at + 13).c_str()));
    out_s("\n");
}
}  // namespace

void tpl_show_group() {
    std::string block = tpl_block_item();
    std::vector<int> order;
    sort_keys(order);
    // cur is the indent level now open. Each row opens or closes levels until its own is reached,
    // so the markup stays balanced.
    int cur = 1;
    bool indent = !state.search_result;
    if (indent) out_s(tpl_indenton(1));
    for (size_t r = 0; r < order.size(); r++) {
        const XEntry &e = table[static_cast<size_t>(order[r])];
        int level = ref_depth(e.ref.c_str());
        if (e.ref.empty()) level = 1;
        // A reply that carries no references is still indented by its subject.
        if (level < 2 && strncasecmp(e.subject.c_str(), "re:", 3) == 0) level = 2;
        // A change of the key's whole part means a new thread, which starts at level 1. The offset
        // puts answers with their root: -3 and -2.9956 both come out as -3, while the next root at
        // -2 comes out as -2.
        if (r == 0) level = 1;
        else if (static_cast<long long>(e.f - 0.99999999) != static_cast<long long>(table[order[r - 1]].f - 0.99999999))
            level = 1;
        level = std::min(level, 9);
        if (indent) {
            for (int l = cur + 1; l <= level; l++) out_s(tpl_indenton(l));
            for (int l = cur; l > level; l--) out_s(tpl_indentoff(l));
        }
        cur = level;
        std::string group = state.group;
        int item = e.item;
        // A search can span groups, so a row may name its own place: "misc.test:42" is item 42 of
        // misc.test, and links must use that rather than the listing's group.
        if (state.search_result && e.group.find(':') != std::string::npos) {
            group = e.group.substr(0, e.group.find(':'));
            item = atoi(e.group.c_str() + e.group.find(':') + 1);
        }
        // Such a row is left out without a message; cur was updated before, so the indents still
        // close properly.
        if (!group_allow_silent(group.c_str())) continue;
        set_row_vars(e, level, group, item);
        print_row(block, group, item);
    }
    if (indent) {
        for (int l = cur; l >= 2; l--) out_s(tpl_indentoff(l));
        out_s(tpl_indentoff(1));
    }
}

// A sort key in minutes, counting a year as 365 days and a month as 31; seconds and time zone are
// left out.
long long date_tonum(const char *date) {
    std::vector<std::string> p = date_parts(date);
    long long y = atoll(p[2].c_str());
    // Brings years to a count from 1900: 2004 gives 104, 99 stays 99, and a two-digit 04 gives
    // 104.
    if (y > 200) y -= 1900;
    else if (y <= 49) y += 100;
    return (y - 70) * 525600 + atoll(month_n(p[1].c_str())) * 44640 + atoll(p[0].c_str()) * 1440 +
           atoll(p[3].c_str()) * 60 + atoll(p[4].c_str());
}

std::string do_spaces(int n) {
    const char *sp = ini_get(I_SPACES);
    if (!sp[0]) return std::string(static_cast<size_t>(std::max(0, n)), ' ');
    std::string o;
    // The configured text may be long markup, so adding stops once 3000 characters are reached.
    for (int i = 0; i < n && o.size() < 3000; i++) o += sp;
    return o;
}

std::string show_kbytes(long long bytes) {
    char b[20];
    double k = static_cast<double>(bytes) / 1000.0;
    // Units are decimal and the precision falls with the size: 1000 gives "1.00k", 4500 "4.5k",
    // 250000 "250k", 2500000 "2.5M".
    if (bytes <= 1000) snprintf(b, sizeof b, "%.2fk", k);
    else if (bytes <= 10000) snprintf(b, sizeof b, "%.1fk", k);
    else if (bytes <= 1000000) snprintf(b, sizeof b, "%.0fk", k);
    else snprintf(b, sizeof b, "%.1fM", static_cast<double>(bytes) / 1000000.0);
    return b;
}

std::string h_from_email(const char *from) {
    std::string s = from;
    // The first piece containing "@" wins, with brackets and quotes cut away as separators;
    // without one the whole text is returned.
    for (char *t = strtok(s.data(), " \t<>(){}\""); t; t = strtok(nullptr, " \t<>(){}\""))
        if (strchr(t, '@')) return t;
    return from;
}

std::string h_from_trim(const char *from) {
    std::string s = from;
    size_t a = s.find('(');
    // The old form puts the name in parentheses after the address. If the closing one is missing
    // the text is returned unchanged.
    if (a != std::string::npos) {
        size_t b = s.find(')', a);
        return b == std::string::npos ? s : s.substr(a + 1, b - a - 1);
    }
    a = s.find('<');
    if (a != std::string::npos) {
        size_t nb = s.find_first_not_of(' ');
        // Nothing but blanks before "<" means there is no name, so the address between the
        // brackets serves instead.
        if (nb == a) {
            size_t b = s.find('>', a);
            return b == std::string::npos ? s : s.substr(a + 1, b - a - 1);
        }
        return s.substr(0, a);
    }
    if (s.find('@') != std::string::npos) {
        size_t nb = s.find_first_not_of(' ');
        if (nb == std::string::npos) return s;
        // Without a later blank find returns npos, and the huge length that follows makes substr
        // take the rest of the text.
        return s.substr(nb, s.find(' ', nb) - nb);
    }
    return s;
}

std::string h_trim(const char *text, size_t n) {
    std::string s = text;
    // The dots come on top of n, so the result can be n + 3 long.
    return s.size() > n ? s.substr(0, n) + "..." : s;
}

std::string h_date_trim(const char *date) {
    const char *c = strchr(date, ',');
    std::string s = c ? c + 1 : date;
    size_t b = s.find_first_not_of(' ');
    s = b == std::string::npos ? "" : s.substr(b);
    size_t at = 0;
    // Steps over three words, which leaves "05 Jan 2004" of a full date. With fewer words the text
    // is returned whole.
    for (int w = 0; w < 3 && at != std::string::npos; w++) {
        at = s.find_first_not_of(' ', at);
        if (at == std::string::npos) break;
        at = s.find(' ', at);
    }
    return at == std::string::npos ? s : s.substr(0, at);
}

std::string h_date_numeric(const char *date) {
    std::vector<std::string> p = date_parts(date);
    // The parts are joined as they came, so 05 Jan 2004 10:20 gives "05.1.2004 10:20".
    return p[0] + "." + month_n(p[1].c_str()) + "." + p[2] + " " + p[3] + ":" + p[4];
}

const char *month_n(const char *month) {
    static const char *const names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
    static const char *const nums[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"};
    for (int i = 0; i < 12; i++)
        if (strncasecmp(month, names[i], 3) == 0) return nums[i];
    // An unknown or empty month counts as January, so callers get a usable number and no null.
    return "1";
}

void xover_reset() {
    // State and both tables belong together: rows left from an earlier request would be listed and
    // counted in the next one.
    state = Listing();
    table.clear();
    all.clear();
}
