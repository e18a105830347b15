// search.cpp: searches and mail subscriptions, both carried out by the news
// server through its private commands. Every value from the request is cut
// at its first CR or LF before it reaches a command line.
#include "web/search.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/words.h"
#include "web/cgi.h"
#include "web/decode.h"
#include "web/encode.h"
#include "web/front.h"
#include "web/ini.h"
#include "web/msg.h"
#include "web/nntpc.h"
#include "web/tpl.h"
#include "web/user.h"
#include "web/xover.h"

namespace {
// Turns request fields into private commands on the news connection, passes the reply lines to
// show_xline and shows the outcome through a template. The variables here carry the window chosen
// by cmd_search_up or cmd_search_down into r_search, so they must be set before it runs. The
// subscription handlers check the login, then the group, then send the command, and tomail_result
// picks the page from the status of the last reply.
int win_from, win_to;
bool win_set;

// The thread id and subject of an item.
bool tomail_read_item(const char *group, int item, std::string &thread, std::string &subject) {
    if (!news_ready("News host not happy %s")) return false;
    if (!nntp_cmd("group %s", group)) {
        zmsg("News host group: %s", nntp_status());
        return false;
    }
    if (!nntp_cmd("xover %d", item)) {
        zmsg("News host not responding: %s", nntp_status());
        return false;
    }
    read_xover();
    const char *l = get_line_nowrap();
    if (!l) {
        zmsg("News host not responding thread: %s", nntp_status());
        return false;
    }
    std::string line = l;
    std::vector<std::string> f;
    for (char *p = xstrtok(line.data(), "\t"); p; p = xstrtok(nullptr, "\t")) f.emplace_back(p);
    subject = f.size() > 1 ? std::string(lib_nore(f[1].c_str())).substr(0, 599) : "";
    thread = f.size() > 4 ? f[4] : "";
    // The first reference is the root of the thread and replaces the article's own id; without
    // references the article itself is taken as the root. Of several references only the part
    // before the first blank is kept.
    if (f.size() > 5 && !f[5].empty() && f[5][0] == '<') thread = f[5];
    thread = thread.substr(0, thread.find(' '));
    get_line_clear();
    return true;
}

// Must run right after the xtomail command, since nntp_status still has to hold that reply: one
// that starts with "200" selects ok_tpl, every other one tomail_bad.tpl.
void tomail_result(const char *group, const char *to, const char *ok_tpl) {
    std::string g = group;
    var_set("group", value_encode(group));
    var_set("groupe", towww(g.data()));
    var_set("to", value_encode(to));
    var_set("status", value_encode(nntp_status()));
    tpl_show(strncmp(nntp_status(), "200", 3) == 0 ? ok_tpl : "tomail_bad.tpl");
}

// The returned text sits in a static string that the next call overwrites.
const char *reply_address() {
    static std::string r;
    user_read(utag());
    r = cut_eol(rfc1522s(user_get("reply")));
    // The address goes unquoted into "to=%s", so it ends at the first blank or tab; otherwise the
    // rest would read as further arguments.
    r = r.substr(0, r.find_first_of(" \t"));
    return r.c_str();
}

// A mail subscription goes to the profile's reply address: only the
// logged-in user may ask for one, from a page of that login.
bool tomail_may() {
    user_read(utag());
    if (!islogin() || !utag()[0]) {
        zmsg("Sorry, you are not logged in\n");
        return false;
    }
    return login_acts();
}

void tomail_group(bool add) {
    tpl_init();
    if (!tomail_may()) return;
    if (!news_ready("News host not happy %s")) return;
    std::string group = cut_eol(either_find("group"));
    if (!group_allow_silent(group.c_str())) {
        zmsg("Cannot read that group");
        return;
    }
    if (!nntp_cmd("group %s", group.c_str())) {
        zmsg("News host group: %s", nntp_status());
        return;
    }
    const char *to = reply_address();
    if (!nntp_cmd(add ? "xtomail add group=%s to=%s" : "xtomail del group=%s to=%s", group.c_str(), to)) {
        zmsg("News host group: %s", nntp_status());
        return;
    }
    tomail_result(group.c_str(), to, add ? "tomail_ok.tpl" : "tomail_del.tpl");
}
}  // namespace

void f_search() {
    tpl_init();
    tpl_show("search.tpl");
}

void f_find() {
    tpl_init();
    tpl_show("xsearch.tpl");
}

// Missing text and values of -9999 or less mean no limit. "-7" gives now minus 604800 seconds;
// text that is no number counts as 0 days and gives the current time.
long form_date(const char *text) {
    if (!text[0]) return 0;
    long n = atol(text);
    if (n <= -9999) return 0;
    return static_cast<long>(lib_time()) + n * 86400;
}

void r_search() {
    int from = atoi(query_find("from")), to = atoi(query_find("to"));
    // A window from the up or down button wins over from and to, unless both its ends are 0.
    if (win_set && (win_from || win_to)) {
        from = win_from;
        to = win_to;
    }
    // A previous-page window may start below zero; shifting both ends keeps its width. From -30 to
    // 20 becomes 0 to 50.
    if (from < 0) {
        to -= from;
        from = 0;
    }
    std::string key = cut_eol(query_find("key")).substr(0, 400);
    std::string k = key;
    std::vector<std::string> words;
    // Runs of separators count as one, so "red, blue" yields two words and the list sent is
    // "red,blue"; words after the hundredth are dropped.
    for (char *t = strtok(k.data(), ",+ \t\n"); t && words.size() < 100; t = strtok(nullptr, ",+ \t\n"))
        words.emplace_back(t);
    std::string list;
    for (const std::string &w : words) list += (list.empty() ? "" : ",") + w;
    if (!news_ready("News host not responding: %s")) return;
    tpl_init();
    const char *names[] = {"search_groups", "search_since", "search_before", "search_match", "search_sort"};
    for (const char *n : names) var_set(n, value_encode(query_find(n)));
    std::string opts;
    char b[700];
    std::string sg = cut_eol(query_find("search_groups")).substr(0, 590);
    std::string ss = cut_eol(query_find("search_sort"));
    if (!sg.empty()) {
        // Options are separated by blanks, so blanks inside a value become plus signs and each
        // option ends with one blank.
        snprintf(b, sizeof b, "groups=%.200s ", blanks_to_plus(sg).c_str());
        opts += b;
    }
    if (!ss.empty()) {
        snprintf(b, sizeof b, "sort=%.200s ", blanks_to_plus(ss).c_str());
        opts += b;
    }
    long since = form_date(query_find("search_since")), before = form_date(query_find("search_before"));
    if (since) opts += "since=" + std::to_string(since) + " ";
    if (before) opts += "before=" + std::to_string(before) + " ";
    if (query_find("search_match")[0]) opts += "match=and ";
    if (!nntp_cmd("xvsearch %d-%d %s %s", from, to, list.c_str(), opts.c_str())) {
        zmsg("News host not responding: %s", nntp_status());
        return;
    }
    // The total follows the first colon of the status and the hits per word follow the second:
    // "found: 12 words: 7 5" gives total 12 and counts 7 and 5. Without colons the total stays 0.
    std::string st = nntp_status();
    int total = 0;
    std::vector<int> counts;
    size_t c1 = st.find(':');
    if (c1 != std::string::npos) {
        total = atoi(st.c_str() + c1 + 1);
        size_t c2 = st.find(':', c1 + 1);
        if (c2 != std::string::npos) {
            std::string rest = st.substr(c2 + 1);
            for (char *t = strtok(rest.data(), " \r"); t; t = strtok(nullptr, " \r")) counts.push_back(atoi(t));
        }
    }
    // For %%ifdef%% the value only has to be nonempty and not "false"; its wording has no meaning.
    if (read_xover()) var_set("no_match", "bazil");
    for (const char *l; (l = get_line_nowrap());) show_xline(l);
    std::string summary;
    for (size_t i = 0; i < words.size(); i++) {
        // Counts are matched to words by position; a word without a count shows 0.
        summary += (i ? ", " : "") + words[i] + " " + std::to_string(i < counts.size() ? counts[i] : 0);
    }
    var_set("key", value_encode(key.c_str()));
    var_set("total_matches", int_str(total));
    var_set("summary", value_encode(summary.c_str()));
    listing().search_result = 1;
    tpl_init_sbar(from, to, total, key.c_str());
    tpl_show("results.tpl");
    nntp_cmd("quit");
}

// The fields from_up and to_up carry the previous window, as set by tpl_init_sbar.
void cmd_search_up() {
    win_set = true;
    win_from = atoi(query_find("from_up"));
    win_to = atoi(query_find("to_up"));
    r_search();
}

void cmd_search_down() {
    win_set = true;
    win_from = atoi(query_find("from_down"));
    win_to = atoi(query_find("to_down"));
    r_search();
}

void tpl_init_sbar(int from, int to, int total, const char *key) {
    int p = page_size();
    std::string k = link_value(key);
    char b[1500];
    // Neighbouring windows share their border: with a page size of 50 and a window of 50 to 100,
    // previous is 0 to 50 and next is 100 to 150. The start may turn negative here; r_search
    // corrects that.
    if (from > 1) {
        snprintf(b, sizeof b, "%s?cmd=r_search&key=%s&from=%d&to=%d&utag=%s", ws().path_script, k.c_str(), from - p,
                 from, utage());
        var_set("b_prev", b);
        var_set("to_up", int_str(from));
        var_set("from_up", int_str(from - p));
    }
    if (to < total) {
        snprintf(b, sizeof b, "%s?cmd=r_search&key=%s&from=%d&to=%d&utag=%s", ws().path_script, k.c_str(), to, to + p,
                 utage());
        var_set("b_next", b);
        var_set("to_down", int_str(to + p));
        var_set("from_down", int_str(to));
    }
    var_set("from", int_str(from));
    var_set("to", int_str(to));
}

void r_find() {
    std::string key = cut_eol(query_find("key")).substr(0, 599);
    std::string group = cut_eol(either_find("group"));
    listing().group = group;
    if (!group_allow(group.c_str())) return;
    if (!news_ready("News host not responding1: %s")) return;
    if (!nntp_cmd("group %s", group.c_str())) {
        zmsg("News host not responding2: %s", nntp_status());
        return;
    }
    int count = 0, first = 0, last = 0;
    // The reply to group holds code, count, first and last article; numbers that fail to parse
    // stay 0.
    sscanf(nntp_status(), "%*d %d %d %d", &count, &first, &last);
    // The shown range equals the whole group, so tpl_set_buttons makes no b_prev or b_next link.
    listing().group_from = listing().gfrom = first;
    listing().group_to = listing().gto = last;
    if (!nntp_cmd("xvfind 1- %s", blanks_to_plus(key).c_str())) {
        zmsg("News host not responding3: %s", nntp_status());
        return;
    }
    if (read_xover()) var_set("no_match", "bazil");
    for (const char *l; (l = get_line_nowrap());) show_xline(l);
    tpl_init();
    tpl_set_buttons();
    var_set("keywords", value_encode(key.c_str()));
    tpl_show("xresults.tpl");
    nntp_cmd("quit");
}

// A name that holds a path separator, ".." or "~", or lacks ".tpl", is dropped without a message.
// The cut to 100 characters comes first, so the checks see the name that is used.
void r_showfile() {
    std::string f = std::string(query_find("file")).substr(0, 100);
    if (f.find('/') != std::string::npos || f.find('\\') != std::string::npos || f.find("..") != std::string::npos ||
        f.find('~') != std::string::npos || f.find(".tpl") == std::string::npos)
        return;
    tpl_show(f.c_str());
}

void cmd_tomail_add_thread() {
    tpl_init();
    if (!tomail_may()) return;
    const char *i = query_find("item");
    int item = atoi(i[0] ? i : query_find("xrelated"));
    std::string group = cut_eol(either_find("group"));
    if (!group_allow_silent(group.c_str())) {
        zmsg("Cannot read that group");
        return;
    }
    std::string thread, subject;
    if (!tomail_read_item(group.c_str(), item, thread, subject)) return;
    if (thread.empty() || subject.empty()) {
        zmsg("No subject specified, so cannot follow thread");
        return;
    }
    std::string s = subject;
    // The subject is sent between double quotes, so quotes inside it become apostrophes; the page
    // still shows the unchanged subject.
    for (char &c : s)
        if (c == '"') c = '\'';
    const char *to = reply_address();
    if (!nntp_cmd("xtomail add group=%s to=%s thread=%s subject=\"%s\"", group.c_str(), to, thread.c_str(), s.c_str())) {
        zmsg("News host group: %s", nntp_status());
        return;
    }
    var_set("subject", value_encode(subject.c_str()));
    tomail_result(group.c_str(), to, "tomail_ok.tpl");
}

void cmd_tomail_add() { tomail_group(true); }
void cmd_tomail_del() { tomail_group(false); }
