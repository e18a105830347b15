// cgi.cpp: the manager CGI's front (see cgi.h).
//
// Dispatch, first match wins: a "tell_" field (an administrator command),
// a feed_del_N or feed_mod_N field, the query field cmd, then the first
// button of kButtons present in the form (a button is present when its
// field, or its field with ".x", is not empty); else the menu.
//
// Template lines: "%%ifdef%%name%%", "%%else%%", "%%endif%%" and
// "%%include%%file%%" at the start of a line steer what is written;
// %%name%% references anywhere are replaced: c_KEY the setting (or feed
// variable), t_KEY "checked" when it is true, f_KEY "checked" when it is
// not, anything else a template variable. Settings are HTML-escaped where
// they are put into a page; values that code builds as HTML are not.
// Replacement goes on inside inserted values, bounded per line so a value
// that names itself cannot loop.
#include "vmgr/cgi.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/match.h"
#include "vmgr/cgibrowse.h"
#include "vmgr/cgilib.h"
#include "vmgr/cgipages.h"
#include "vmgr/mgredit.h"
#include "vmgr/mgrlib.h"
#include "vmgr/tcplib.h"

namespace vmgr {

namespace {
constexpr const char *kVersion = "1.0b";
constexpr size_t kEnvMax = 200;    // fixed: access list and managed groups
constexpr size_t kGroupMax = 500;  // fixed: longer group names are refused
constexpr size_t kTplPrefix = 9;   // fixed: a template prefix is shorter than this
constexpr int kTplLine = 998;      // fixed: template lines are read this long
constexpr int kReplaceMax = 1000;  // a tuning choice: replacements per line
constexpr int kDefaultPort = 119;
constexpr int kDefaultSlavePorts = 7500;
constexpr size_t kPendingMax = 4989;  // fixed: pending reply text
constexpr int kReadPiece = 900;       // fixed: reply bytes read at a time
constexpr int kReplyWait = 60000;     // fixed: a reply is awaited this many milliseconds

FILE *out;
std::string script, dir, access_list, wild, errors, menu;
std::string token;  // this login's token, from the manager service
bool header_done, debug, menu_read;
struct Var {
    std::string name, value;
};
std::vector<Var> vars;
std::string pending;  // reply bytes not yet taken as lines

// ---- Small helpers ----------------------------------------------------------------
std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The words of an access list (blanks, commas and "+" separate them).
std::vector<std::string> access_words() {
    std::vector<std::string> w;
    std::string cur;
    for (char c : lower(access_list) + " ") {
        if (c == ' ' || c == ',' || c == '+' || c == '\t') {
            if (!cur.empty()) w.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return w;
}

bool holds(const std::string &word) {
    for (const std::string &w : access_words())
        if (w == word) return true;
    return false;
}

int to_int(const std::string &s) {
    int n = 0;
    size_t b = s.find_first_not_of(" \t");
    if (b != std::string::npos) std::from_chars(s.data() + b, s.data() + s.size(), n);
    return n;
}

bool present(const char *button) {
    std::string x = std::string(button) + ".x";
    return *form_find(button) || *form_find(x.c_str());
}

void log_line(const char *text) {
    if (!debug) return;
    std::string path = dir + "/vmgrcgi.log";
    FILE *f = fopen(path.c_str(), "ae");
    if (!f) return;
    time_t now = lib_time();
    struct tm tm {};
    localtime_r(&now, &tm);
    char when[32];
    strftime(when, sizeof when, "%b %d %H:%M:%S", &tm);
    fprintf(f, "%s, %s", when, text);
    fclose(f);
}

// ---- Groups a command names -------------------------------------------------------
// The words of an administrator command (1 is the first after the verb)
// that name newsgroups or group patterns, for every verb that acts on or
// shows named groups. all: an empty word stands for every group.
struct GroupVerb {
    const char *verb;
    unsigned words;  // bit n: word n names groups
    bool all;
};
constexpr unsigned W1 = 1u << 1, W2 = 1u << 2, W3 = 1u << 3;
constexpr GroupVerb kGroupVerbs[] = {
    {"cached", W1, false},        {"uncached", W1, false},       {"xcached", W1, false},
    {"xuncached", W1, false},     {"rmgroup", W1, false},        {"undelete", W1, false},
    {"killgroup", W1, false},     {"purgegroups", W1, true},     {"newgroup", W1, false},
    {"setend", W1, false},        {"showcached", W1, true},      {"showgroups", W1, true},
    {"morethan", W2, true},       {"empty_unhide", W1, false},   {"cancel", W1, false},
    {"killitem", W1, false},      {"killone", W1, false},        {"delete_items", W1, false},
    {"iteminfo", W1, false},      {"showinfo", W1, false},       {"showgroup", W1, false},
    {"showgroup_hist", W1, false}, {"copy_group", W1 | W2, false}, {"copy_item", W1 | W3, false},
    {"copy_thread", W1 | W2, false}, {"move_thread", W1 | W2, false},
    {"delete_thread", W1, false}, {"copy_subject", W1 | W2, false},
    {"move_subject", W1 | W2, false}, {"delete_subject", W1, false}, {"diskuse", W1, true},
    {"check_group", W1, false},   {"debug_group", W1, false},    {"backup_groups", W1, false},
    {"updateone", W1, false},     {"pull_getold", W1, false},    {"getold", W1, false},
    {"expire_groups", W1, false}, {"stats_groups", W1, false},   {"test_read", W1, false},
    {"test_group", W1, false},    {"xover_test", W1, false},     {"test_patch", W1, false},
    {"matchsite", W2, false},
};

bool has_wild(const std::string &s) { return s.find_first_of("*?[\\") != std::string::npos; }

// Whether the user's patterns hold every name the pattern item can match.
// Sure only in a simple case, which is the one users write: the item's
// only wildcard is "*", one of the user's patterns whose only wildcard is
// "*" matches the item's own text (so each "*" of the item falls inside
// one of the pattern's), and no refusing pattern follows it that could
// take some of those names away again. Anything else is refused.
bool covers(const std::string &patterns, const std::string &item) {
    if (item.find_first_of("?[\\") != std::string::npos) return false;
    std::vector<std::string> list;
    for (size_t at = 0;;) {
        size_t comma = patterns.find(',', at);
        list.push_back(patterns.substr(at, comma == std::string::npos ? comma : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    for (size_t i = list.size(); i-- > 0;) {
        const std::string &p = list[i];
        if (!p.empty() && (p[0] == '!' || p[0] == '@')) return false;
        if (!p.empty() && p.find_first_of("?[\\") == std::string::npos &&
            match_wild(p.c_str(), item.c_str()))
            return true;
    }
    return false;
}

// A group name never holds blanks or control bytes; one that does would
// smuggle further words into the command line.
bool plain_word(const std::string &g) {
    bool odd = false;
    for (char c : g) odd = odd || c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x20;
    if (g.size() <= kGroupMax && !odd) return true;
    f_error("Sorry we don't like that kind of thing\n");
    return false;
}

const GroupVerb *group_verb(const std::string &verb) {
    for (const GroupVerb &v : kGroupVerbs)
        if (lower(verb) == v.verb) return &v;
    return nullptr;
}

// The words of a command line as the server splits it: blanks and tabs
// separate them.
std::vector<std::string> command_words(const std::string &line) {
    std::vector<std::string> words;
    for (size_t at = 0;;) {
        size_t b = line.find_first_not_of(" \t", at);
        if (b == std::string::npos) break;
        size_t e = line.find_first_of(" \t", b);
        words.push_back(line.substr(b, e == std::string::npos ? e : e - b));
        if (e == std::string::npos) break;
        at = e;
    }
    return words;
}

// Every group the command line names, each item of a comma list on its own.
bool named_groups_ok(const std::string &line) {
    std::vector<std::string> words = command_words(line);
    const GroupVerb *v = words.empty() ? nullptr : group_verb(words[0]);
    if (!v) return true;
    for (size_t n = 1; n <= 4; n++) {
        if (!(v->words & (1u << n))) continue;
        std::string word = n < words.size() ? words[n] : "";
        if (word.empty() && v->all) word = "*";
        if (word.empty() && !cangroup("")) return false;
        for (size_t at = 0; at < word.size();) {
            size_t comma = word.find(',', at);
            if (comma == std::string::npos) comma = word.size();
            std::string item = word.substr(at, comma - at);
            at = comma + 1;
            // A refusing item only narrows what the others name.
            if (item.empty() || item[0] == '!' || item[0] == '@') continue;
            if (!cangroup(item.c_str())) return false;
        }
    }
    return true;
}

// The fields of a command are its words in their places: a field holding
// two words, or an empty one before a filled one, would move the words
// after it (newgroup's flag would become its creator). The fourth may hold
// the rest of the line, as newgroup's description does.
bool fields_in_place(const std::string &word, const std::string p[5]) {
    for (int n = 1; n <= 4; n++) {
        size_t words = command_words(p[n]).size();
        bool later = false;
        for (int k = n + 1; k <= 4; k++) later = later || !command_words(p[k]).empty();
        if ((n < 4 && words > 1) || (words == 0 && later)) {
            f_error("Refused the command %.400s: its field %d %.400s\n", value_encode(word.c_str()),
                    n, words ? "holds more than one word" : "is empty before a filled one");
            return false;
        }
    }
    return true;
}

// newgroup and rmgroup name the group they act on.
bool names_its_group(const std::string &line) {
    std::vector<std::string> w = command_words(line);
    if (w.empty() || (lower(w[0]) != "newgroup" && lower(w[0]) != "rmgroup") || w.size() > 1)
        return true;
    f_error("Refused the command %.400s: it needs a group name\n", value_encode(w[0].c_str()));
    return false;
}

// The groups of the article's Xref line, read over a browsing connection
// (by message-id, or in the group by number); for a message-id without an
// Xref line, those of its Newsgroups line. false when its head cannot be read.
bool article_groups(const std::string &ref, const std::string &number,
                    std::vector<std::string> *groups) {
    char greeting[1000], reply[1000];
    int sk = news_open(greeting);
    if (sk < 0) return false;
    bool by_id = ref[0] == '<';
    bool ok = by_id || (tcp_printf(sk, "GROUP %.400s\r\n", ref.c_str()) && readln(sk, reply) &&
                        atoi(reply) == 211);
    ok = ok && tcp_printf(sk, "HEAD %.400s\r\n", (by_id ? ref : number).c_str()) &&
         readln(sk, reply) && atoi(reply) == 221;
    std::string xref, newsgroups, *last = nullptr;
    char line[1000];
    while (ok && readln(sk, line) && strcmp(line, ".") != 0) {
        std::string l = line;
        if (!l.empty() && (l[0] == ' ' || l[0] == '\t')) {
            if (last) *last += " " + l;
            continue;
        }
        std::string name = lower(l.substr(0, l.find(':') + 1));
        last = name == "xref:" ? &xref : name == "newsgroups:" ? &newsgroups : nullptr;
        if (last) *last = l.substr(name.size());
    }
    close(sk);
    if (!ok) return false;
    // Xref: the host, then group:number for each copy.
    std::vector<std::string> w = command_words(xref);
    for (size_t i = 1; i < w.size(); i++)
        if (size_t colon = w[i].rfind(':'); colon != std::string::npos && colon > 0)
            groups->push_back(w[i].substr(0, colon));
    if (groups->empty() && by_id)
        for (const std::string &list : command_words(newsgroups))
            for (size_t at = 0; at <= list.size();) {
                size_t comma = list.find(',', at);
                if (comma == std::string::npos) comma = list.size();
                if (comma > at) groups->push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
    return true;
}

// ---- Dispatch ------------------------------------------------------------------------
struct Button {
    const char *name;
    const char *right;  // null: none needed (pages that check their own)
    void (*page)();
    bool changes = false;  // the page changes files or the server: needs the login's token
};

void show(const char *tpl) { tpl_show(tpl); }
void show_menu() { show("menu.htm"); }
void show_vopalctl() { show("vopalctl.htm"); }
void show_log() { show("log.htm"); }
void show_help() { show("help.htm"); }
void show_config() { show("config.htm"); }
void show_dir() { show("dir.htm"); }
void show_adv() { show("adv.htm"); }

void cmd_start() {
    f_top("Starting VOPAL");
    char reason[kMgrMessage];
    if (m_start_vopal(reason)) {
        cgi_printf("<H2>VOPAL Process Started</h2>\n");
        cgi_printf(
            "VOPAL Service successfully started! Allow 10-60 seconds before expecting a "
            "Status to respond");
    } else {
        cgi_printf("<H2>ERROR, Could not start VOPAL Process</h2>\n");
        cgi_printf("Reason: %.400s\n", value_encode(reason));
    }
    f_end();
}

void cmd_stop() {
    f_top("Vopalctl exit");
    cgi_printf("<table border> <tr> <td>\n");
    vopalctl("exit");
    cgi_printf("</table>\n");
    cgi_printf("<H2>VOPAL Process has been stopped</h2>\n");
    f_end();
}

void cmd_reload() {
    if (!config_save(0)) return;
    f_top("Vopalctl status");
    cgi_printf("<table border> <tr> <td>\n");
    vopalctl("reload");
    cgi_printf("</table>\n");
    f_end();
}

void save_settings() { config_save(1); }
void edit_vopal() { edit_file("vopal.conf"); }
void edit_newsfeeds() { edit_file("newsfeeds.conf"); }
void edit_expire() { edit_file("expire.conf"); }
void edit_filter() { edit_file("filter.dat"); }
void edit_users() { edit_file("users.dat"); }
void edit_moderators() { edit_file("moderators.conf"); }
void edit_control() { edit_file("control.conf"); }
void edit_access() { edit_file("access.conf"); }
void save_vopal() { save_named("vopal.conf"); }
void save_newsfeeds() { save_named("newsfeeds.conf"); }
void save_access() { save_named("access.conf"); }
void save_expire() { save_named("expire.conf"); }
void save_moderators() { save_named("moderators.conf"); }
void save_control() { save_named("control.conf"); }
void save_users() { save_named("users.dat"); }
void save_filter() { save_named("filter.dat"); }

// The group pages check the group themselves.
const Button kButtons[] = {
    {"feed_set", "feed", cmd_feed_set, true},
    {"cmd_menu", nullptr, show_menu},
    {"cmd_group", nullptr, cmd_group},
    {"cmd_delete", "killitem", cmd_delete, true},
    {"cmd_cancel", "killitem", cmd_cancel, true},
    {"cmd_item", nullptr, cmd_item},
    {"cmd_vopalctl", nullptr, show_vopalctl},
    {"cmd_stop", "config", cmd_stop, true},
    {"cmd_start", "start", cmd_start, true},
    {"cmd_tail", "status", cmd_tail},
    {"cmd_log", "status", show_log},
    {"cmd_help", nullptr, show_help},
    {"cmd_access", "access", cmd_access},
    {"cmd_user_save", "addusers", cmd_user_save, true},
    {"cmd_user_find", "addusers", cmd_user_find},
    {"cmd_user_add", "addusers", cmd_user_add, true},
    {"cmd_user_del", "addusers", cmd_user_del, true},
    {"cmd_user_edit", "config", edit_users},
    {"cmd_access_save", "access", cmd_access_save, true},
    {"log_search", "status", cmd_log_search},
    {"cmd_config", "config", show_config},
    {"cmd_dir", "config", show_dir},
    {"cmd_feeds", "feed", cmd_feeds},
    {"cmd_feed_add", "feed", cmd_feed_add},
    {"cmd_sucks", "config", cmd_sucks},
    {"cmd_users", "addusers", cmd_users},
    {"cmd_advanced", "config", show_adv},
    {"save_advanced", "config", save_settings, true},
    {"save_sucks", "config", save_sucks, true},
    {"config_save", "config", save_settings, true},
    {"config_reload", "config", cmd_reload, true},
    {"edit_vopal", "config", edit_vopal},
    {"edit_newsfeeds", "config", edit_newsfeeds},
    {"edit_expire", "config", edit_expire},
    {"edit_filter", "filter", edit_filter},
    {"edit_users", "config", edit_users},
    {"edit_moderators", "config", edit_moderators},
    {"edit_control", "config", edit_control},
    {"edit_access", "config", edit_access},
    {"save_vopal.conf", "config", save_vopal, true},
    {"save_newsfeeds.conf", "config", save_newsfeeds, true},
    {"save_access.conf", "config", save_access, true},
    {"save_expire.conf", "config", save_expire, true},
    {"save_moderators.conf", "config", save_moderators, true},
    {"save_control.conf", "config", save_control, true},
    {"save_users.dat", "config", save_users, true},
    {"save_filter.dat", "filter", save_filter, true},
};

// The number after a field name's prefix, -1 when the name is not prefix
// followed by digits only.
int numbered(const char *name, const char *prefix) {
    size_t n = strlen(prefix);
    if (strncmp(name, prefix, n) != 0 || !name[n]) return -1;
    int v = 0;
    auto r = std::from_chars(name + n, name + strlen(name), v);
    return r.ec == std::errc() && *r.ptr == 0 ? v : -1;
}

// The form body carries this login's token (the query does not count: a
// link on another site can name any query). Compared in constant time.
bool token_ok() {
    if (token.empty()) return false;
    char name[1000], value[1000];
    for (int i = 0; form_get_pair(i, name, value); i++)
        if (strcmp(name, "vtoken") == 0) return same_token(value, token.c_str());
    return false;
}

// A request that changes files or the server must come from a page the
// manager gave this login; anything else is refused with nothing done.
bool may_change() {
    if (token_ok()) return true;
    f_error(
        "Refused a change that did not come from a manager page of this login; open the page "
        "again and repeat it\n");
    return false;
}

void dispatch() {
    char name[1000], value[1000];
    for (int i = 0; form_get_pair(i, name, value); i++)
        if (strncmp(name, "tell_", 5) == 0) {
            if (may_change()) t_command(name + 5);
            return;
        }
    for (int i = 0; form_get_pair(i, name, value); i++) {
        int del = numbered(name, "feed_del_"), mod = numbered(name, "feed_mod_");
        if (del < 0 && mod < 0) continue;
        if (!cando("feed") || (del >= 0 && !may_change())) return;
        if (del >= 0)
            cmd_feed_del(del);
        else
            cmd_feed_mod(mod);
        return;
    }
    std::string cmd = query_find("cmd");
    if (cmd == "stats") return;
    if (cmd == "item") {
        cmd_item();
        return;
    }
    if (cmd == "group") {
        cmd_group();
        return;
    }
    for (const Button &b : kButtons) {
        if (!present(b.name)) continue;
        if (b.right && !cando(b.right)) return;
        if (b.changes && !may_change()) return;
        b.page();
        return;
    }
    imsg("No command found so showing main form\n");
    show_menu();
}

// ---- Template helpers -------------------------------------------------------------
std::string tpl_dir() {
    std::string p = form_find("tpl");
    bool ok = !p.empty() && p.size() < kTplPrefix && p.find('.') == std::string::npos &&
              p[0] != '/' && p[0] != '\\' && !(p.size() > 1 && p[1] == ':') &&
              p.find('/') == std::string::npos && p.find('\\') == std::string::npos;
    return ok ? dir + "/" + p : dir;
}

void write_file_raw(const std::string &path) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        cgi_printf("Include file missing {%.400s} <br>\n", value_encode(path.c_str()));
        return;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, out);
    fclose(f);
}

// The text between a directive and its closing "%%"; false without one.
bool directive_arg(const std::string &line, const char *directive, std::string *arg) {
    size_t s = strlen(directive);
    size_t e = line.find("%%", s);
    if (e == std::string::npos) return false;
    *arg = line.substr(s, e - s);
    return true;
}

std::string replacement(const std::string &name) {
    auto truth = [&](size_t skip) {
        std::string v = lower(sym_find(name.substr(skip).c_str()));
        return v.find("true") != std::string::npos || v.find("on") != std::string::npos;
    };
    if (name.rfind("c_", 0) == 0) return value_encode(sym_findd(name.substr(2).c_str()));
    if (name.rfind("t_", 0) == 0) return truth(2) ? "checked" : "";
    if (name.rfind("f_", 0) == 0) return truth(2) ? "" : "checked";
    const char *v = var_find(name.c_str());
    return v ? v : "";
}

std::string replace_vars(std::string line) {
    size_t pos = 0;
    for (int n = 0; n < kReplaceMax; n++) {
        size_t a = line.find("%%", pos);
        if (a == std::string::npos) break;
        size_t b = line.find("%%", a + 2);
        if (b == std::string::npos) break;
        std::string value = replacement(line.substr(a + 2, b - a - 2));
        line.replace(a, b + 2 - a, value);
        pos = a;
    }
    return line;
}

// The line with the login's token field after each form tag it opens, so
// every template's form (the operator's own templates too) carries it.
std::string with_token(std::string line) {
    std::string field = form_token();
    if (field.empty()) return line;
    for (size_t at = 0; at < line.size();) {
        size_t f = lower(line).find("<form", at);
        if (f == std::string::npos) break;
        size_t close = line.find('>', f);
        if (close == std::string::npos) break;
        line.insert(close + 1, field);
        at = close + 1 + field.size();
    }
    return line;
}

// ---- Server connections --------------------------------------------------------------
bool reply_ok(const char *line) { return atoi(line) < 400; }

// The hashed login: the connection's hash code from "388", then pass_hash
// of it and the password in place of the password itself.
bool fcmd_login(int sk, const char *pass, std::string *proof) {
    if (!tcp_printf(sk, "fcmd_login\r\n")) return false;
    char line[1000];
    if (!readln(sk, line) || strncmp(line, "388", 3) != 0) {
        f_error("send failed %.400s", line);
        return false;
    }
    int code = atoi(line + 4);
    *proof = std::to_string(pass_hash(code, pass));
    return true;
}
}  // namespace

// ---- The run -------------------------------------------------------------------------

int cgi_run(const char *program_path) {
    if (!out) out = stdout;
    // Everything of an earlier run in this process is forgotten.
    header_done = menu_read = false;
    errors.clear();
    menu.clear();
    vars.clear();
    cgi_clear();
    sym_clear();
    feeds_clear();
    script = std::string(mygetenv("SCRIPT_NAME")).substr(0, 999);
    std::string prog = program_path ? program_path : "";
    size_t slash = prog.rfind('/');
    dir = slash == std::string::npos ? "." : prog.substr(0, slash);
    unlink((dir + "/vmgrcgi.log").c_str());
    f_header();
    if (!m_read_vopal()) {
        f_error("Can't read vopal.conf");
        cgi_printf("<table border> <tr> <td>\n%s</table>\n", errors.c_str());
        f_end();
        return 0;
    }
    debug = sym_true("vmgrcgi_debug");
    std::string method = lower(mygetenv("REQUEST_METHOD"));
    query_get();
    long upload_max = 0;
    std::string um = sym_find("vmgrcgi_upload_max");
    std::from_chars(um.data(), um.data() + um.size(), upload_max);
    form_set_upload_max(upload_max);
    if (method == "post") form_get();
    imsg("VMGRCGI Version %.400s called\n", kVersion);
    access_list = std::string(mygetenv("XUSER_ACCESS")).substr(0, kEnvMax);
    wild = std::string(mygetenv("XUSER_WILD")).substr(0, kEnvMax);
    // The service's tokens are hexadecimal; anything else counts as none.
    token = std::string(mygetenv("XUSER_TOKEN")).substr(0, kEnvMax);
    if (token.find_first_not_of("0123456789abcdef") != std::string::npos) token.clear();
    // No page takes an upload: the file goes when the request ends.
    if (form_upload_refused())
        f_error("Refused an upload of more than %ld bytes (the setting vmgrcgi_upload_max), so "
                "nothing was done\n",
                form_upload_max());
    else
        dispatch();
    form_done();
    if (!errors.empty()) {
        cgi_printf("<table border> <tr> <td>\n");
        cgi_puts(errors.c_str());
        cgi_printf("</table>\n");
        f_end();
    }
    fflush(out);
    return 0;
}

FILE *cgi_out() { return out ? out : stdout; }
void cgi_set_out(FILE *f) { out = f; }

void cgi_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(cgi_out(), fmt, ap);
    va_end(ap);
}

void cgi_puts(const char *text) { fputs(text, cgi_out()); }
const char *cgi_script() { return script.c_str(); }
const char *cgi_dir() { return dir.c_str(); }
const char *cgi_access() { return access_list.c_str(); }
const char *cgi_wild() { return wild.c_str(); }

const char *form_token() {
    static std::string field;
    field = token.empty() ? "" : "<input type=hidden name=\"vtoken\" value=\"" + token + "\">";
    return field.c_str();
}

// ---- Rights ------------------------------------------------------------------------------

int cando(const char *right) {
    std::string r = lower(right);
    for (const char *alias : {"stats_in", "stats_out", "stats", "showusers", "showdisks"})
        if (r == alias) r = "status";
    if (holds(r) || holds("full")) return 1;
    // value_encode answers in one buffer: the first value is copied out
    // before the second call overwrites it.
    std::string shown = value_encode(right);
    f_error(
        "Sorry you don't have manager access to perform that action (%.400s). Your access "
        "list is (%.400s) \n",
        shown.c_str(), value_encode(access_list.c_str()));
    if (access_list.empty())
        f_error(
            "The manager CGI must be reached through the manager service, on port 7119 of "
            "the news server, not through an ordinary web server<br>\n");
    return 0;
}

int cando2(const char *right) { return holds(lower(right)) || holds("full"); }

int cangroup(const char *group) {
    if (!plain_word(group)) return 0;
    std::string g = lower(group);
    if (cgi_full()) return 1;
    // A pattern names every group it matches, not only its own text.
    if (has_wild(g) ? covers(wild, g) : group_match(wild.c_str(), g.c_str())) return 1;
    std::string shown = value_encode(g.c_str());
    f_error(
        "Sorry you don't have manager access to group (%.400s), your group access is "
        "(%.400s) \n",
        shown.c_str(), value_encode(wild.c_str()));
    return 0;
}

int cgi_full() { return lower(access_list) == "full"; }

int canarticle(const char *command) {
    std::vector<std::string> w = command_words(command);
    if (w.size() < 2 || cgi_full()) return 1;
    std::string verb = lower(w[0]);
    // cancelitem names the article by message-id alone, and its cancel
    // withdraws the article from every group it lies in, as the others do.
    if (verb != "killitem" && verb != "cancel" && verb != "cancelitem") return 1;
    std::vector<std::string> groups;
    if (!article_groups(w[1], w.size() > 2 ? w[2] : "", &groups)) {
        // Which groups it would reach is unknown: nothing is sent.
        std::string shown = value_encode((w[1] + (w.size() > 2 ? " " + w[2] : "")).c_str());
        f_error("Could not read the article (%.400s), so nothing was sent\n", shown.c_str());
        return 0;
    }
    for (const std::string &g : groups)
        if (!cangroup(g.c_str())) return 0;
    return 1;
}

// ---- Page frame and errors ------------------------------------------------------------

void f_header() {
    if (header_done) return;
    header_done = true;
    cgi_printf("Content-type: text/html\n\n");
}

void f_top(const char *title) {
    f_header();
    cgi_printf("<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML//EN\">\n");
    cgi_printf("<html><head>\n");
    cgi_printf("<title>%.400s</title>\n", value_encode(title));
    cgi_printf("</head><body bgcolor=\"#C0C0C0\">\n");
    cgi_printf("<form action=\"%.400s\" method=\"POST\">%s\n", value_encode(script.c_str()),
               form_token());
    cgi_puts(menu_bar());
    cgi_printf("</form>\n");
    cgi_printf("<h4>%.400s</h4>\n", value_encode(title));
}

void f_end() { cgi_printf("</body> </html>\n"); }

void f_status(const char *fmt, ...) {
    char text[4000];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    f_top("Status of Action");
    cgi_printf("<table border> <tr> <td>\n");
    cgi_puts(text);
    cgi_printf("</table>\n");
    f_end();
}

const char *f_errors() { return errors.c_str(); }

void f_error(const char *fmt, ...) {
    char text[4000];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    errors += text;
    log_line(text);
}

void mgr_log(int, const char *text) { log_line(text); }

// ---- Templates --------------------------------------------------------------------------

void tpl_show(const char *name) {
    f_header();
    var_set("action", value_encode(script.c_str()));
    var_set("version", kVersion);
    std::string lvl = lower(sym_find("loglvl"));
    for (const char *l : {"error", "warn", "info", "debug", "flush"})
        if (lvl == l) var_set(l, "checked");
    var_set("menu", menu_bar());
    var_set("tpl", value_encode(form_find("tpl")));
    std::string path = tpl_dir() + "/" + name;
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        cgi_printf(
            "Cannot open the template %.400s, please verify that the template directory "
            "exists and can be read<br>\n%.400s<br>",
            value_encode(path.c_str()), strerror(errno));
        return;
    }
    bool showing = true;
    int depth = 0;
    char buf[kTplLine + 2];
    while (fgets(buf, sizeof buf, f)) {
        std::string line(buf, strcspn(buf, "\r\n"));
        std::string arg;
        if (!showing) {
            if (line.rfind("%%ifdef%%", 0) == 0)
                depth++;
            else if (line == "%%endif%%" && --depth == 0)
                showing = true;
            else if (line == "%%else%%" && depth == 1)
                showing = true, depth = 0;
            continue;
        }
        if (line == "%%else%%") {
            showing = false;
            depth = 1;
            continue;
        }
        if (line.rfind("%%ifdef%%", 0) == 0 && directive_arg(line, "%%ifdef%%", &arg)) {
            const char *v = var_find(arg.c_str());
            if (!v || !*v) {
                imsg("Variable undefined {%.400s}\n", arg.c_str());
                showing = false;
                depth = 1;
            } else {
                imsg("Variable is defined {%.400s}\n", arg.c_str());
            }
            continue;
        }
        if (line.rfind("%%include%%", 0) == 0 && directive_arg(line, "%%include%%", &arg)) {
            std::string inc = arg;
            // Only a plain name of the template directory can be included.
            if (inc.find('/') != std::string::npos || inc.find("..") != std::string::npos)
                cgi_printf("Include file missing {%.400s} <br>\n", value_encode(inc.c_str()));
            else
                write_file_raw(tpl_dir() + "/" + inc);
            continue;
        }
        if (line.rfind("%%ifdef%%", 0) != 0 && line.rfind("%%include%%", 0) != 0)
            line = with_token(replace_vars(line));
        if (!line.empty()) cgi_printf("%s\n", line.c_str());
    }
    fclose(f);
}

void tpl_replace_vars(char *line, int size) {
    std::string r = replace_vars(line);
    snprintf(line, static_cast<size_t>(size), "%s", r.c_str());
}

void var_set(const char *name, const char *value) {
    if (!value) return;
    for (Var &v : vars)
        if (v.name == name) {
            v.value = value;
            return;
        }
    vars.push_back({name, value});
}

const char *var_find(const char *name) {
    for (const Var &v : vars)
        if (v.name == name) return v.value.c_str();
    return nullptr;
}

const char *menu_bar() {
    if (menu_read) return menu.c_str();
    menu_read = true;
    FILE *f = fopen((tpl_dir() + "/menubar.htm").c_str(), "re");
    if (f) {
        char buf[5000];
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        menu.assign(buf, n);
        fclose(f);
        return menu.c_str();
    }
    static const char *kMenu[][2] = {
        {"cmd_menu", "Menu"},       {"cmd_config", "Config"},     {"cmd_vopalctl", "Vopalctl"},
        {"cmd_feeds", "Newsfeeds"}, {"cmd_sucks", "Sucks"},       {"cmd_access", "Access"},
        {"cmd_users", "Users"},     {"cmd_advanced", "Advanced"}, {"cmd_help", "Help"},
    };
    for (const auto &m : kMenu)
        menu += std::string("<input type=submit name=\"") + m[0] + "\" value=\"" + m[1] + "\">\n";
    return menu.c_str();
}

// ---- Server commands ------------------------------------------------------------------

void t_command(const char *word) {
    std::string w = word;
    auto param = [&](int i) {
        return std::string(form_find((w + "_p" + std::to_string(i)).c_str()));
    };
    std::string p[5] = {"", param(1), param(2), param(3), param(4)};
    auto step1 = [&](const std::string &x) {
        return holds("vopalctl") || holds("full") || (x == "reload" && holds("filter")) ||
               cando(x.c_str());
    };
    if (w == "misc") {
        size_t b = p[1].find_first_not_of(" \t");
        std::string verb = b == std::string::npos ? "" : p[1].substr(b);
        verb = verb.substr(0, verb.find_first_of(" \t"));
        if (!cando2(lower(verb).c_str()) && !step1("misc")) return;
    } else if (!step1(w)) {
        return;
    } else if (const GroupVerb *v = group_verb(w)) {
        // A group field holding a second word would move the words after it.
        for (int n = 1; n <= 4; n++)
            if ((v->words & (1u << n)) && !plain_word(p[n])) return;
    }
    if (w != "misc" && !fields_in_place(w, p)) return;
    // For misc the fields carry the whole command, verb included.
    std::string shown = w == "misc" ? "" : w;
    std::string line = shown + " " + p[1] + " " + p[2] + " " + p[3] + " " + p[4];
    if (!names_its_group(line) || !named_groups_ok(line) || !canarticle(line.c_str())) return;
    char title[3000];
    snprintf(title, sizeof title, "vopalctl %.400s %.400s %.400s %.400s %.400s", shown.c_str(),
             p[1].c_str(), p[2].c_str(), p[3].c_str(), p[4].c_str());
    f_top(title);
    cgi_printf("<table border> <tr> <td>\n");
    vopalctl(line.c_str());
    cgi_printf("</table>\n");
    f_end();
}

void vopalctl(const char *command) {
    std::string cmd = command;
    size_t b = cmd.find_first_not_of(' ');
    cmd = b == std::string::npos ? "" : cmd.substr(b);
    while (cmd.size() >= 2 && cmd[cmd.size() - 1] == ' ' && cmd[cmd.size() - 2] == ' ')
        cmd.pop_back();
    imsg("Doing command (%.400s) \n", cmd.c_str());
    // A line end in a form field would add a command of its own.
    for (char c : cmd)
        if (c == '\r' || c == '\n' || c == 0) {
            f_error("A command may not hold line ends\n");
            return;
        }
    char greeting[1000];
    int sk = news_open(greeting, 1);
    if (sk < 0) return;
    char pass[kMgrField];
    std::string proof;
    if (m_vopalctl_pass(pass) && fcmd_login(sk, pass, &proof)) {
        tcp_secret(proof.c_str());
        bool sent = tcp_printf(sk, "fcmd %.400s admin_tool\r\n", proof.c_str()) &&
                    tcp_printf(sk, "fcmd %.400s %.400s\r\n", proof.c_str(), cmd.c_str()) &&
                    tcp_printf(sk, "QUIT\r\n");
        if (sent) {
            cgi_printf("<pre>%s\n", value_encode(greeting));
            char line[1000];
            while (readln(sk, line)) cgi_printf("%s\n", value_encode(line));
            cgi_printf("</pre>");
        }
    }
    memset(pass, 0, sizeof pass);
    close(sk);
}

int news_open(char *greeting, int for_command) {
    greeting[0] = 0;
    pending.clear();
    int port = kDefaultPort;
    if (to_int(sym_find("slave_n")) < 2) {
        int p = to_int(sym_find("port"));
        port = p > 0 ? p : kDefaultPort;
    } else {
        int base = to_int(sym_find("slave_ports"));
        port = to_int(form_find("slave_n")) + (base > 0 ? base : kDefaultSlavePorts);
    }
    char host[300];
    snprintf(host, sizeof host, "%s", *sym_find("bind_in") ? sym_find("bind_in") : tcp_hostname());
    int sk = tcp_openx(host, port);
    if (sk < 0) {
        cgi_printf(for_command ? "Cannot connect to host (%.400s:%d) (%.400s) <br>"
                               : "Cannot connect to host %.400s:%d (%.400s) <br>",
                   value_encode(host), port, tcperror());
        return -1;
    }
    if (!readln(sk, greeting) || !reply_ok(greeting)) {
        f_error("send failed %.400s", value_encode(greeting));
        close(sk);
        return -1;
    }
    if (for_command) return sk;
    char pass[kMgrField];
    std::string proof;
    bool ok = m_vopalctl_pass(pass) && fcmd_login(sk, pass, &proof);
    memset(pass, 0, sizeof pass);
    if (ok) {
        tcp_secret(proof.c_str());
        ok = tcp_printf(sk, "fcmd %.400s admin_tool\r\n", proof.c_str());
    }
    if (!ok) {
        close(sk);
        return -1;
    }
    return sk;
}

int readln(int sk, char *line) {
    line[0] = 0;
    for (;;) {
        size_t e = pending.find("\r\n");
        if (e != std::string::npos) {
            snprintf(line, 1000, "%.999s", pending.substr(0, e).c_str());
            pending.erase(0, e + 2);
            return 1;
        }
        char buf[kReadPiece + 1];
        int n = socket_read_timed(sk, buf, kReadPiece, kReplyWait);
        if (n == -1) imsg("Error reading from pop (%.400s)\n", tcperror());
        if (n <= 0) return 0;
        if (pending.size() + static_cast<size_t>(n) > kPendingMax) {
            imsg("Data lost %.400s", pending.substr(0, 400).c_str());
            pending.clear();
        }
        pending.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace vmgr
