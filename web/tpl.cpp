// tpl.cpp: the template engine. The line processor is a small state machine
// (normal, collecting a block, skipping a false branch); a collected block is
// one long line handed to its expander when the block's end line arrives. A
// block left open at the end of the file is never shown. Values are never
// expanded twice: scanning resumes after an inserted value.
#include "web/tpl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "web/article.h"
#include "web/cgi.h"
#include "web/encode.h"
#include "web/front.h"
#include "web/ini.h"
#include "web/list.h"
#include "web/msg.h"
#include "web/post.h"
#include "web/user.h"
#include "web/xover.h"

namespace {
// Turns template files into page output, one line at a time. tpl_show and post_template call
// tpl_init for the standard variables, open the file through file_tpl and let run_template pass
// each line to tpl_replace. The current mode decides there whether the line is skipped, collected
// for an expander, run as a directive or only has its variables filled in; tpl_write then adds the
// login token to forms and sends the text out. Mode, nesting level, blocks and variables are
// shared by these steps, so handlers set their own variables before they call tpl_show.
enum Mode { T_NORM, T_ITEM, T_DIR, T_LIST, T_IF, T_GROUPS, T_GSEARCH, T_GROUP_LIST, T_LATEST };
constexpr size_t kVars = 200;       // fixed: the variable table
constexpr size_t kValue = 60000;    // a value is cut to this many characters
// Caps for collected text: the first for item and latest blocks, the second for the three block
// kinds that share tpl_groups.
constexpr size_t kItemBlock = 10000, kGroupsBlock = 15000;
constexpr char kVersion[] = "1.0";

std::vector<std::pair<std::string, std::string>> vars;
Mode tpl_mode = T_NORM;
// Open conditions while a branch is skipped, 1 being the one that started the skip; not kept up in
// normal mode.
int lvl;
std::string tpl_item, tpl_groups, tpl_latest;
std::string indent_on[10], indent_off[10];
bool indent_set[10];
std::string auth_user;
int nbody_lines, nitems_per_group;
std::string tpl_dir_name, topname;
std::string set_group;  // the current group a handler chose, over the request's
bool capturing;         // a template runs into a text (an article's), not into the page

bool unsafe_name(const std::string &s) {
    return s.find("..") != std::string::npos || s.find('/') != std::string::npos ||
           s.find('\\') != std::string::npos;
}

// The argument of a directive "%%word%%ARG%%"; false without the closing marks.
bool arg_of(const char *line, const char *word, std::string &arg) {
    // Only the text up to the next marks is taken: "%%ifdef%%user%%" gives "user", and anything
    // after that is ignored.
    size_t n = strlen(word);
    if (strncmp(line, word, n) != 0) return false;
    const char *end = strstr(line + n, "%%");
    if (!end) return false;
    arg.assign(line + n, end);
    return true;
}

void append_block(std::string &block, const char *line, size_t max) {
    // Lines come without their line feed and are joined with nothing between them. Past max the
    // rest is dropped: with 9990 of 10000 characters used, a line of 30 adds its first 10.
    size_t room = block.size() < max ? max - block.size() : 0;
    block.append(line, strnlen(line, room));
}

void set_indent(const char *line) {
    const char *p = line + strlen("%%indent%%");
    const char *e1 = strstr(p, "%%");
    if (!e1) return;
    const char *e2 = strstr(e1 + 2, "%%");
    if (!e2) return;
    const char *e3 = strstr(e2 + 2, "%%");
    if (!e3) return;
    std::string num(p, e1);
    // The directive reads %%indent%%digit%%on%%off%%; a level that is not a single digit leaves
    // everything as it was.
    if (num.size() != 1 || num[0] < '0' || num[0] > '9') return;
    int n = num[0] - '0';
    indent_on[n].assign(e1 + 2, e2);
    indent_off[n].assign(e2 + 2, e3);
    indent_set[n] = true;
    for (int d = n + 1; d < 10; d++)
        if (!indent_set[d]) {
            indent_on[d].clear();
            indent_off[d].clear();
            indent_set[d] = true;
        }
}

// %%groups_to_show%%: the first group becomes the primary group; every one
// joins the request's group table.
void tpl_get_latest_groups(const std::string &list) {
    std::string l = list.substr(0, 590);
    bool first = true;
    // strtok keeps its place in static storage, so nothing called in this loop may start a strtok
    // of its own.
    for (char *tok = strtok(l.data(), ", "); tok; tok = strtok(nullptr, ", ")) {
        if (first) {
            std::string g = tok;
            std::string ref = std::string(ws().path_script).substr(0, 200) + "?cmd=xover&group=" +
                              std::string(towww(g.data())).substr(0, 200) + token_link();
            var_set("primary_group_ref", ref.c_str());
            var_set("primary_group", value_encode(tok));
            first = false;
        }
        group_add(tok);
    }
}

bool is_if_line(const char *line) {
    return strncmp(line, "%%ifdef%%", 9) == 0 || strncmp(line, "%%ifgroup", 9) == 0 ||
           strncmp(line, "%%ifcgi%%", 9) == 0;
}

// Example: a false %%ifdef%% starts at level 1, a nested %%ifgroup raises it to 2, where %%else%%
// is ignored, its %%endif%% brings it back to 1, and only then does %%else%% or %%endif%% return
// to normal.
std::string skip_line(const char *line) {
    if (is_if_line(line)) {
        lvl++;
    } else if (strcmp(line, "%%endif%%") == 0) {
        if (--lvl <= 0) tpl_mode = T_NORM;
    } else if (strcmp(line, "%%else%%") == 0 && lvl == 1) {
        tpl_mode = T_NORM;
    }
    return "";
}

void start_skip() {
    tpl_mode = T_IF;
    lvl = 1;
}

const char *current_group() {
    if (!set_group.empty()) return set_group.c_str();
    const char *g = query_find("group");
    return g[0] ? g : form_find("group");
}

std::string collect_line(const char *line) {
    struct End {
        Mode mode;
        const char *line;
    };
    // Each mode ends only at its own end line; every other line, directives included, is stored as
    // plain text for the expander.
    static const End ends[] = {{T_ITEM, "%%end_item%%"}, {T_GROUPS, "%%end_groups%%"},
                               {T_GSEARCH, "%%end_gsearch%%"}, {T_GROUP_LIST, "%%end_group_list%%"},
                               {T_LATEST, "%%end_list%%"}};
    for (const End &e : ends) {
        if (tpl_mode != e.mode || strcmp(line, e.line) != 0) continue;
        // Back to normal before the expander runs, so that template lines it may process do not
        // land in a block again.
        tpl_mode = T_NORM;
        switch (e.mode) {
            case T_ITEM: tpl_show_group(); break;
            case T_GROUPS: tpl_show_groups(); break;
            case T_GSEARCH: tpl_show_gsearch(); break;
            case T_GROUP_LIST: tpl_show_group_list(); break;
            default: tpl_show_latest(); break;
        }
        return "";
    }
    if (tpl_mode == T_ITEM) append_block(tpl_item, line, kItemBlock);
    else if (tpl_mode == T_LATEST) append_block(tpl_latest, line, kItemBlock);
    else append_block(tpl_groups, line, kGroupsBlock);
    return "";
}

// The directives of normal state; false when the line is not one.
bool directive(const char *line, std::string &result) {
    std::string arg;
    result.clear();
    if (arg_of(line, "%%auth_username%%", arg)) {
        auth_user = arg.substr(0, 599);
    } else if (arg_of(line, "%%body_lines%%", arg)) {
        nbody_lines = atoi(arg.c_str());
    } else if (arg_of(line, "%%items_per_group%%", arg)) {
        nitems_per_group = atoi(arg.c_str());
    } else if (arg_of(line, "%%groups_to_show%%", arg)) {
        tpl_init();
        tpl_get_latest_groups(arg);
    } else if (strcmp(line, "%%begin_list%%") == 0) {
        tpl_latest.clear();
        tpl_mode = T_LATEST;
    } else if (strcmp(line, "%%begin_item%%") == 0) {
        tpl_item.clear();
        tpl_mode = T_ITEM;
    } else if (strcmp(line, "%%begin_groups%%") == 0) {
        tpl_groups.clear();
        tpl_mode = T_GROUPS;
    } else if (strcmp(line, "%%begin_group_list%%") == 0) {
        tpl_groups.clear();
        tpl_mode = T_GROUP_LIST;
    } else if (strcmp(line, "%%begin_gsearch%%") == 0) {
        tpl_groups.clear();
        tpl_mode = T_GSEARCH;
    } else if (strcmp(line, "%%else%%") == 0) {
        // An %%else%% met in normal mode means the true branch has just ended, so what follows is
        // skipped up to its %%endif%%.
        start_skip();
    } else if (arg_of(line, "%%ifdef%%", arg)) {
        // Unset, empty and "false" all count as not defined. var_find also answers e_ and cookie_
        // names, so a condition can test the environment or a cookie.
        const char *v = var_find(arg.c_str());
        if (!v[0] || strcmp(v, "false") == 0) start_skip();
    } else if (arg_of(line, "%%ifgroup%%", arg)) {
        if (!group_match(arg.c_str(), current_group())) start_skip();
    } else if (strncmp(line, "%%ifcgi%%", 9) == 0) {
        const char *a = line + 9;
        const char *e1 = strstr(a, "%%");
        const char *e2 = e1 ? strstr(e1 + 2, "%%") : nullptr;
        // Takes two arguments: "%%ifcgi%%REQUEST_METHOD%%POST%%" tests REQUEST_METHOD against the
        // pattern POST. Without the second closing marks the line is treated as ordinary text.
        if (!e2) return false;
        std::string name(a, e1), pats(e1 + 2, e2);
        if (!group_match(pats.c_str(), mygetenv(name.c_str()))) start_skip();
    } else if (arg_of(line, "%%include%%", arg)) {
        tpl_show_file(arg.c_str());
    } else if (const char *q = strstr(line, "%%quote_body%%")) {
        // Unlike the other directives this one may stand inside a line; the text before and after
        // it is written as it is, without filling in variables.
        out("%.*s", static_cast<int>(q - line), line);
        tpl_quote_body();
        out_s(q + strlen("%%quote_body%%"));
        out_s("\n");
    } else if (strcmp(line, "%%show_item_image%%") == 0) {
        tpl_show_item_image();
    } else if (strcmp(line, "%%show_item%%") == 0) {
        tpl_show_item();
    } else if (strcmp(line, "%%begin_dir%%") == 0) {
        tpl_mode = T_DIR;
    } else if (strncmp(line, "%%indent%%", 10) == 0) {
        set_indent(line);
    } else {
        // In normal mode %%endif%% also ends up here: it passes to tpl_replace_vars as an unknown
        // variable and gives an empty line, which tpl_show does not write.
        return false;
    }
    return true;
}

// Runs a template file; keep_empty writes a line feed for empty results too.
void run_template(FILE *f, bool keep_empty) {
    // Holds 590 characters and the NUL. A longer template line arrives in pieces, each handled as
    // a line of its own, so a directive has to fit in one piece.
    char line[591];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = 0;
        line[strcspn(line, "\r")] = 0;
        std::string r = tpl_replace(line);
        // A directive returns an empty text, so on a page it leaves no blank line, and blank
        // template lines vanish too. post_template keeps both.
        if (!r.empty() || keep_empty) {
            tpl_write(r);
            out_s("\n");
        }
    }
}

// The value of the attribute action of a form tag; false when it has none.
bool form_action(const std::string &tag, std::string &value) {
    // Lower case is for matching only; both texts have the same length, so a position found in low
    // also holds in tag, where the value keeps its case.
    std::string low = tag;
    for (char &c : low) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (size_t at = low.find("action"); at != std::string::npos; at = low.find("action", at + 6)) {
        // Requires a blank before the name, so "data-action" is passed over; the test for "="
        // below does the same for "actions".
        if (at == 0 || !isspace(static_cast<unsigned char>(low[at - 1]))) continue;
        size_t p = low.find_first_not_of(" \t\r\n", at + 6);
        if (p == std::string::npos || low[p] != '=') continue;
        p = tag.find_first_not_of(" \t\r\n", p + 1);
        if (p == std::string::npos) return value.clear(), true;
        if (tag[p] == '"' || tag[p] == '\'') {
            size_t e = tag.find(tag[p], p + 1);
            value = tag.substr(p + 1, e == std::string::npos ? std::string::npos : e - p - 1);
        } else {
            value = tag.substr(p, tag.find_first_of(" \t\r\n>", p) - p);
        }
        return true;
    }
    return false;
}

// A form sends to the reader itself: no action, an empty one, or the
// reader's own path.
bool own_form(const std::string &tag) {
    std::string action;
    if (!form_action(tag, action) || action.empty()) return true;
    return action == ws().path_script || action == mygetenv("SCRIPT_NAME");
}

void set_standard_links(const std::string &script, const std::string &ge, const std::string &ue) {
    char b[1000];
    snprintf(b, sizeof b, "%.200s?cmd=listall&utag=%.200s", script.c_str(), ue.c_str());
    var_set("b_allgroups", b);
    snprintf(b, sizeof b, "%.200s?cmd=xover&utag=%.200s%s", script.c_str(), ue.c_str(), token_link().c_str());
    var_set("b_group", b);
    (void)ge;
}
}  // namespace

const char *file_tpl(const char *name) {
    // The static buffer is overwritten by the next call, so a caller uses the path before asking
    // for another. With directory "/t" and tpl "de", "top.tpl" becomes "/t/de/top.tpl".
    static char buf[600];
    const char *dir = ini_get(I_TEMPLATES)[0] ? ini_get(I_TEMPLATES) : ini_get(I_HEADERS);
    const std::string &sub = tpl_dir_name;
    snprintf(buf, sizeof buf, "%s/%s%s%s", dir, sub.c_str(), sub.empty() ? "" : "/", name);
    return buf;
}

const char *tplname() { return tpl_dir_name.c_str(); }

void tpl_show(const char *name) {
    do_content();
    imsg("tpl_show(%s)\n", name);
    std::string chosen = name;
    std::string next = std::string(either_find("next_tpl")).substr(0, 200);
    // The request may name another template, but only a plain file name that holds ".tpl";
    // anything else is ignored and the handler's choice stands.
    if (!next.empty() && !unsafe_name(next) && next.find(".tpl") != std::string::npos) chosen = next;
    // Has to come before file_tpl, as it sets the subdirectory used there.
    tpl_init();
    const char *path = file_tpl(chosen.c_str());
    FILE *f = fopen(path, "r");
    if (!f) {
        out("Cannot open {%s} check your templates setting in vopalweb.ini is correct and that this "
            "file is readable by the web server user code \n",
            page_safe(path));
        out("%s<br>", strerror(errno));
        return;
    }
    run_template(f, false);
    fclose(f);
}

// Returns null when the file cannot be opened; otherwise a static text that the next call
// replaces.
const char *post_template(const char *name) {
    static std::string result;
    tpl_init();
    const char *path = file_tpl(name);
    FILE *f = fopen(path, "r");
    if (!f) {
        out("Cannot open template {%s}<br>\n", page_safe(path));
        out("%s<br>", strerror(errno));
        return nullptr;
    }
    char *mem = nullptr;
    size_t memlen = 0;
    FILE *cap = open_memstream(&mem, &memlen);
    FILE *saved = ws().out;
    // The page output is swapped for a memory stream, so that what directives write directly is
    // caught as well; it must be put back before the page goes on.
    ws().out = cap;
    capturing = true;
    run_template(f, true);
    capturing = false;
    fclose(f);
    // open_memstream makes mem and memlen valid only at a flush or close, so the close comes
    // before they are read; the buffer then belongs to this function and is freed below.
    fclose(cap);
    ws().out = saved;
    result.assign(mem, memlen < 90000 ? memlen : 90000);
    free(mem);
    return result.c_str();
}

// Can run several times per request, from handlers and again in tpl_show. It overwrites the
// standard variables and leaves others alone, so values a handler set before survive, while one
// under a name used here may be replaced.
void tpl_init() {
    tpl_mode = T_NORM;
    std::string t = std::string(query_find("tpl")[0] ? query_find("tpl") : form_find("tpl"));
    tpl_dir_name = unsafe_name(t) ? "" : t;
    topname = query_find("top")[0] ? query_find("top") : form_find("top")[0] ? form_find("top") : "top.tpl";
    if (topname.find(".tpl") == std::string::npos || unsafe_name(topname)) topname = "top.tpl";
    // The profile has to be read before the user_get calls below.
    user_read(utag());
    const char *sort = user_get("sort")[0] ? user_get("sort") : ini_get(I_SORT_ORDER)[0] ? ini_get(I_SORT_ORDER) : "Thread";
    var_set("sort_order", sort);
    if (ini_get(I_POP_HOST)[0]) var_set("pop_host", ini_get(I_POP_HOST));
    if (ws().isquery) var_set("isquery", "TRUE");
    if (utag()[0] || ini_true(I_LOGGEDIN)) var_set("loggedin", "true");
    if (ini_true(I_POP_AUTHENT)) var_set("pop_authent", "true");
    var_set("utag", value_encode(utag()));
    var_set("utage", utage());
    var_set("token", page_token());
    var_set("token_link", token_link().c_str());
    var_set("udom", value_encode(udom()));
    var_set("user", value_encode(guser()));
    var_set("conf_name", value_encode(user_get("name")));
    var_set("conf_reply", value_encode(user_get("reply")));
    if (ini_true(I_TOMAIL)) var_set("tomail", "true");
    std::string script = ws().path_script;
    std::string ue = utage();
    char b[1200];
    // Without a login tag the link leads to cmd=list, with one to cmd=user.
    snprintf(b, sizeof b, ue.empty() ? "%.200s?cmd=list&utag=%.100s" : "%.200s?cmd=user&utag=%.100s",
             script.c_str(), ue.c_str());
    var_set("b_topgroups", b);
    std::string g = std::string(query_find("group")).substr(0, 400);
    if (g.empty()) g = form_find("group");
    std::string ge = towww(g.data());
    set_standard_links(script, ge, ue);
    var_set("b_action", script.c_str());
    char credit[300];
    snprintf(credit, sizeof credit, "<font size=-2>vopalweb %s news reader</font>", kVersion);
    var_set("copyright", credit);
    var_set("top", topname.c_str());
    var_set("tpl", tpl_dir_name.c_str());
    var_set("group", value_encode(g.c_str()));
    var_set("groupe", ge.c_str());
    snprintf(b, sizeof b, "%.200s?cmd=r_subscribe&group=%.200s&utag=%.200s%s", script.c_str(), ge.c_str(), ue.c_str(),
             token_link().c_str());
    var_set("b_subscribe", b);
    snprintf(b, sizeof b, "%.200s?cmd=f_find&group=%.200s&utag=%.200s", script.c_str(), ge.c_str(), ue.c_str());
    var_set("b_searchgrp", b);
    var_set("action", script.c_str());
    if (ini_get(I_SEARCH)[0]) {
        snprintf(b, sizeof b, "%.200s?cmd=f_search&utag=%.200s", script.c_str(), ue.c_str());
        var_set("b_search", b);
    }
    snprintf(b, sizeof b, "%.200s?cmd=post&group=%.200s&utag=%.200s", script.c_str(), ge.c_str(), ue.c_str());
    var_set("b_post", b);
    std::string cmd = either_find("cmd");
    bool posting = cmd == "post" || cmd == "follow" || ispressed("cmd_follow") || ispressed("cmd_post");
    // Comes after the general action set above and replaces it for posting without a login tag.
    // own_form then compares this address, so such a form gets no token unless the setting names
    // the reader itself.
    if (ini_get(I_POST_NOT_LOGGED_IN_ACTION)[0] && !utag()[0] && posting)
        var_set("action", ini_get(I_POST_NOT_LOGGED_IN_ACTION));
    tpl_set_gl();
    tpl_item.clear();
}

std::string tpl_replace(const char *line) {
    switch (tpl_mode) {
        case T_IF: return skip_line(line);
        case T_ITEM:
        case T_GROUPS:
        case T_GSEARCH:
        case T_GROUP_LIST:
        case T_LATEST: return collect_line(line);
        case T_DIR:
            if (strcmp(line, "%%end_dir%%") == 0) {
                tpl_mode = T_NORM;
                tpl_show_list();
            }
            return "";
        case T_LIST: return "";
        case T_NORM: break;
    }
    std::string r;
    if (directive(line, r)) return r;
    return tpl_replace_vars(line);
}

std::string tpl_replace_vars(const char *line) {
    std::string o;
    const char *p = line;
    for (;;) {
        // Marks work in pairs: "Hi %%user%%!" with user "ann" gives "Hi ann!". Marks without a
        // partner stay as written, and an unknown name becomes nothing.
        const char *a = strstr(p, "%%");
        if (!a) break;
        const char *b = strstr(a + 2, "%%");
        if (!b) break;
        o.append(p, a);
        std::string name(a + 2, b);
        std::string v = var_find(name.c_str());
        if (v.empty() && name.rfind("nitems:", 0) == 0) v = tpl_get_nitems(name.c_str() + 7);
        if (v.empty() && name.rfind("lastxhdr:", 0) == 0) v = tpl_get_lastxhdr(name.c_str() + 9);
        o += v;
        p = b + 2;
    }
    o += p;
    if (o.size() > 66000) o.resize(66000);
    return o;
}

// Fills in variables only; directives in an included file are not run. Lines keep their own line
// feed, so nothing is added after them, and a missing file leaves a message while the page goes
// on.
void tpl_show_file(const char *name) {
    const char *path = file_tpl(name);
    FILE *f = fopen(path, "r");
    if (!f) {
        out("Include file missing {%s} <br>\n", page_safe(path));
        return;
    }
    char line[591];
    while (fgets(line, sizeof line, f)) tpl_write(tpl_replace_vars(line));
    fclose(f);
}

std::string tpl_token_forms(const std::string &text) {
    std::string token = var_find("token");
    // A captured article text must not carry the login's token, and without a token there is
    // nothing to add.
    if (token.empty() || capturing) return text;
    std::string low = text, o;
    for (char &c : low) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t at = 0;
    for (size_t f = low.find("<form"); f != std::string::npos; f = low.find("<form", f + 5)) {
        char next = f + 5 < low.size() ? low[f + 5] : 0;
        if (next && next != '>' && !isspace(static_cast<unsigned char>(next))) continue;
        size_t close = low.find('>', f);
        // The tag has to close within this text, which for a template is one line; otherwise the
        // rest goes out unchanged.
        if (close == std::string::npos) break;
        o.append(text, at, close + 1 - at);
        at = close + 1;
        // The variables are already filled in at this point, so an action written as %%action%% is
        // judged by its real value. The hidden field goes right behind the tag.
        if (own_form(text.substr(f, close - f))) o += "<input type=\"hidden\" name=\"token\" value=\"" + token + "\">";
    }
    o.append(text, at, std::string::npos);
    return o;
}

void tpl_write(const std::string &text) { out_s(tpl_token_forms(text).c_str()); }

void tpl_set_buttons() {
    Listing &l = listing();
    std::string script = ws().path_script;
    std::string g = l.group;
    std::string ge = towww(g.data());
    std::string ue = utage();
    std::string tl = token_link();  // a listing subscribes only from a page of the login
    char b[1500];
    // A previous link exists only when the shown range starts after the group's first article.
    // With gfrom 501 and gmax 100 it asks for from=401.
    if (l.group_from < l.gfrom) {
        snprintf(b, sizeof b, "%s?cmd=xover&group=%s&from=%d&utag=%s%s", script.c_str(), ge.c_str(), l.gfrom - l.gmax,
                 ue.c_str(), tl.c_str());
        var_set("b_prev", b);
        var_set("from_down", int_str(l.gfrom - l.gmax));
    }
    imsg("tpl_set_buttons (%d<%d)  (%d>%d)\n", l.group_from, l.gfrom, l.gto, l.group_to);
    // The next link starts from the last article shown and adds forward=TRUE; b_recent sends no
    // from at all.
    if (l.gto < l.group_to && !l.no_up_button) {
        snprintf(b, sizeof b, "%s?cmd=xover&group=%s&from=%d&forward=TRUE&utag=%s%s", script.c_str(), ge.c_str(), l.gto,
                 ue.c_str(), tl.c_str());
        var_set("b_next", b);
        var_set("from_up", int_str(l.gto));
        snprintf(b, sizeof b, "%s?cmd=xover&group=%s&utag=%s%s", script.c_str(), ge.c_str(), ue.c_str(), tl.c_str());
        var_set("b_recent", b);
    }
    // Thread listings have their own range, origfrom to origto, and their own links beside the
    // ones above.
    if (l.rootonly) {
        if (l.group_from < l.origfrom) {
            snprintf(b, sizeof b, "%s?cmd=xthread&group=%s&from=%d&utag=%s%s", script.c_str(), ge.c_str(), l.origfrom,
                     ue.c_str(), tl.c_str());
            var_set("b_tprev", b);
        }
        if (l.origto < l.group_to) {
            snprintf(b, sizeof b, "%s?cmd=xthread&group=%s&from=%d&forward=TRUE&utag=%s%s", script.c_str(), ge.c_str(),
                     l.origto, ue.c_str(), tl.c_str());
            var_set("b_tnext", b);
            snprintf(b, sizeof b, "%s?cmd=xthread&group=%s&utag=%s%s", script.c_str(), ge.c_str(), ue.c_str(), tl.c_str());
            var_set("b_trecent", b);
        }
    }
    snprintf(b, sizeof b, ue.empty() ? "%s?cmd=list&utag=%s" : "%s?cmd=user&utag=%s", script.c_str(), ue.c_str());
    var_set("b_topgroups", b);
    snprintf(b, sizeof b, "%s?cmd=listall&utag=%s", script.c_str(), ue.c_str());
    var_set("b_allgroups", b);
    snprintf(b, sizeof b, "%s?cmd=post&group=%s&utag=%s", script.c_str(), ge.c_str(), ue.c_str());
    var_set("b_post", b);
    snprintf(b, sizeof b, "%s?cmd=f_find&group=%s&utag=%s", script.c_str(), ge.c_str(), ue.c_str());
    // tpl_init may set b_search to the f_search form instead; the call that runs last decides, and
    // tpl_show runs tpl_init itself.
    var_set("b_search", b);
}

// Depths outside 0 to 9 get no indent, so callers need no check of their own.
const char *tpl_indenton(int depth) { return depth >= 0 && depth < 10 ? indent_on[depth].c_str() : ""; }
const char *tpl_indentoff(int depth) { return depth >= 0 && depth < 10 ? indent_off[depth].c_str() : ""; }

void var_set(const char *name, const char *value) {
    if (!value || !name) return;
    // Copied before the table changes, as value may point into the table through var_find.
    std::string v(value, strnlen(value, kValue));
    for (auto &kv : vars)
        if (kv.first == name) {
            kv.second = v;
            return;
        }
    // A full table drops new names without a message; existing ones can still change.
    if (vars.size() < kVars) vars.emplace_back(name, v);
}

// The pointer holds only until the next var_set or the next e_ or cookie_ lookup, so copy the text
// to keep it. A variable in the table hides a request value of the same name.
const char *var_find(const char *name) {
    for (auto &kv : vars)
        if (kv.first == name) return kv.second.c_str();
    // Values of the request itself, escaped like every other shown value.
    static std::string shown;
    if (strncasecmp(name, "e_", 2) == 0) return (shown = value_encode_s(mygetenv(name + 2))).c_str();
    if (strncasecmp(name, "cookie_", 7) == 0) return (shown = value_encode_s(get_cookie(name + 7))).c_str();
    return "";
}

const char *get_cookie(const char *name) {
    static std::string v;
    std::string h = mygetenv("HTTP_COOKIE");
    if (h.empty()) h = mygetenv("COOKIE");
    if (h.empty()) {
        imsg("No cookies defined\n");
        return "";
    }
    imsg("Searching cookie (%s) (%s) \n", name, h.substr(0, 200).c_str());
    h = h.substr(0, 5000);
    size_t start = 0;
    while (start <= h.size()) {
        size_t semi = h.find(';', start);
        std::string piece = h.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        size_t b = piece.find_first_not_of(' ');
        // In "a=1; utag=xyz" the second piece starts with a blank, which is removed before the
        // name is compared.
        piece = b == std::string::npos ? "" : piece.substr(b);
        size_t eq = piece.find('=');
        if (eq == std::string::npos) return "";
        if (piece.compare(0, eq, name) == 0 && strlen(name) == eq) {
            v = piece.substr(eq + 1);
            return v.c_str();
        }
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    return "";
}

// Overrides the request's group for %%ifgroup%% until tpl_reset.
void tpl_set_group(const char *group) { set_group = cut_eol(group); }

const char *tpl_block_item() { return tpl_item.c_str(); }
const char *tpl_block_groups() { return tpl_groups.c_str(); }
const char *tpl_block_latest() { return tpl_latest.c_str(); }
const char *auth_username() { return auth_user.c_str(); }
int body_lines() { return nbody_lines; }
int items_per_group() { return nitems_per_group; }

// Clears the file-level state, variables included, which tpl_init does not do. A new file-level
// variable needs its line here as well, or its value carries over.
void tpl_reset() {
    vars.clear();
    tpl_mode = T_NORM;
    lvl = 0;
    for (int i = 0; i < 10; i++) {
        indent_on[i].clear();
        indent_off[i].clear();
        indent_set[i] = false;
    }
    auth_user.clear();
    tpl_dir_name.clear();
    topname.clear();
    set_group.clear();
    capturing = false;
    tpl_item.clear();
    tpl_groups.clear();
    tpl_latest.clear();
    nbody_lines = nitems_per_group = 0;
}
