// user.cpp: login tags, logins, profiles and the user's group pages.
// Profile file, one line each, written whole through a new file renamed over
// the old one: "key value" lines (name, reply, sort, sig, window, cookie,
// loginid, ukey, remote_addr, login_time, nntp_pass), then "group NAME
// LASTTIME UPTO LASTUPTO" lines. At most 91 key lines and 901 groups are
// written; reading stops after 91 key lines or 991 groups.
#include "web/user.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/clock.h"
#include "lib/date.h"
#include "lib/file.h"
#include "lib/nntp.h"
#include "web/cgi.h"
#include "web/encode.h"
#include "web/front.h"
#include "web/ini.h"
#include "web/list.h"
#include "web/msg.h"
#include "web/nntpc.h"
#include "web/post.h"
#include "web/tpl.h"
#include "web/xover.h"

namespace {
constexpr size_t kKeysRead = 91, kGroupsRead = 991, kGroupsWritten = 901;
constexpr size_t kSubscribeMax = 900;
constexpr int kLogoutMark = 1, kCatchupMark = 2;

std::string tag, tag_user, user_name, domain, key, tag_link;
std::vector<std::pair<std::string, std::string>> uinfo;
std::vector<GINFO> subs;
bool profile_read;
std::string read_name;  // the profile read in this request

unsigned random_below(unsigned n) {
    unsigned v = 0;
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) v = static_cast<unsigned>(lib_time());
    return v % n;
}

// A part of a profile name: lower-case letters and digits stand for
// themselves, every other byte is "_" and its two hexadecimal digits.
void name_part(std::string &n, const std::string &part) {
    static const char hex[] = "0123456789abcdef";
    for (char c : part) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) {
            n += c;
        } else {
            n += '_';
            n += hex[u >> 4];
            n += hex[u & 15];
        }
    }
}

// The profile's name: the tag's user, then "." and its domain, or a
// closing "_" when it has none; the key is no part of it. No two tags give
// one name (no part holds a "." and every "_" inside one begins an escape),
// and a user of lower-case letters and digits without a domain keeps the
// name its profile had before names were escaped.
std::string profile_name(const char *t) {
    std::string s = t;
    s = s.substr(0, s.rfind(':'));
    if (s.empty()) return "";
    size_t blank = s.find(' ');
    std::string n;
    name_part(n, s.substr(0, blank));
    std::string dom = blank == std::string::npos ? "" : s.substr(blank + 1);
    if (dom.empty()) {
        n += '_';
    } else {
        n += '.';
        name_part(n, dom);
    }
    return n;
}

void groups_read_line(const char *rest) {
    char name[600];
    int a, b, c;
    if (sscanf(rest, "%599s %d %d %d", name, &a, &b, &c) != 4) return;
    GINFO g;
    g.name = name;
    g.lasttime = a;
    g.upto = b;
    g.lastupto = c;
    if (g.lasttime == kLogoutMark) {
        g.curupto = g.upto;
        g.lasttime = static_cast<int>(lib_time());
    }
    subs.push_back(g);
}

// A value of the profile as read, whoever asks: for the login test and the
// login itself. Everything else asks user_get, which answers the login only.
const char *value_of(const char *k) {
    for (auto &kv : uinfo)
        if (kv.first == k) return kv.second.c_str();
    return "";
}

// Equal texts, compared in constant time.
bool same_secret(const std::string &given, const std::string &want) {
    if (want.empty() || given.size() != want.size()) return false;
    unsigned diff = 0;
    for (size_t i = 0; i < want.size(); i++) diff |= static_cast<unsigned char>(given[i] ^ want[i]);
    return diff == 0;
}

bool not_logged_in_error() {
    user_read(utag());
    if (islogin()) return false;
    zmsg("Sorry, you are not logged in\n");
    return true;
}

// The request acts for its logged-in user, from a page of that login.
bool may_act() { return !not_logged_in_error() && login_acts(); }

// The numbers of one block row: new, isnew and from.
void set_counts(const std::string &name, int lastupto, int curupto, int total) {
    std::string n = name;
    var_set("name", value_encode(name.c_str()));
    var_set("name_ref", towww(n.data()));
    int nw = curupto - lastupto;
    if (nw > total) nw = total;
    if (nw < 0) nw = 0;
    var_set("new", int_str(nw));
    var_set("isnew", nw ? "true" : "false");
    var_set("from", int_str(lastupto ? lastupto : curupto - 20));
    var_set("total", int_str(total));
}

// A new token: 16 bytes of getrandom() in hexadecimal; "" when none can be
// drawn, and then nothing that needs one is done.
std::string new_token() {
    unsigned char raw[16];
    if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
        wmsg("user: no random token (%s)\n", strerror(errno));
        return "";
    }
    static const char hex[] = "0123456789abcdef";
    std::string t;
    for (unsigned char c : raw) {
        t += hex[c >> 4];
        t += hex[c & 15];
    }
    return t;
}

bool login_checked;  // this request logged in with a password: its token is fresh

// The login test; say: report why not, and log a web login in anew (its
// result then always counts), as islogin does. Quiet, a web login counts
// when the tag already names the web server's user. Any other login holds
// only for a tag that carries the login's key, a secret drawn at the login
// that no one else is shown: a user name alone, from the login's address
// (a NAT, a proxy, the web server's host), is no login. ignore_address
// drops the address check, never the key.
int login_state(bool say) {
    user_read(utag());
    if (ini_true(I_LOGIN_UTAG)) return 1;
    if (ws().web_login) {
        if (!say) return ws().thisuser[0] && user_name == ws().thisuser ? 1 : 0;
        r_login(1);
        return 1;
    }
    if (!same_secret(key, value_of("ukey"))) {
        if (say && !key.empty()) zmsg("User login failed, ukey invalid, please login again (%s) \n", key.c_str());
        else if (say) imsg("User not currently logged in\n");
        return 0;
    }
    if (!ini_true(I_IGNORE_ADDRESS)) {
        std::string prev = value_of("remote_addr");
        if (prev != mygetenv("REMOTE_ADDR")) {
            if (say)
                zmsg("User not connecting from correct ip address prev=(%s) != cur=(%s) , you could use "
                     "IGNORE_ADDRESS true\n",
                     prev.c_str(), mygetenv("REMOTE_ADDR"));
            return 0;
        }
    }
    int minutes = ini_int(I_LOGIN_TIMEOUT);
    if (minutes > 0) {
        long long until = atoll(value_of("login_time")) + 60LL * minutes;
        long long now = lib_time();
        if (until < now) {
            if (say) zmsg("User login timed out %d < %d", static_cast<int>(until), static_cast<int>(now));
            return 0;
        }
    }
    return 1;
}

void write_block(const char *block, size_t max) {
    std::string b(block, strnlen(block, 599));
    tpl_write(tpl_replace_vars(b.c_str()).substr(0, max));
    out_s("\n");
}
}  // namespace

// ---- The login tag ---------------------------------------------------------------------
void get_utag(const char *t) {
    std::string s = t ? t : "";
    if (ini_true(I_LOGIN_COOKIE) && s.empty()) {
        s = std::string(get_cookie("vopal_utoken")).substr(0, 200);
        for (char &c : s)
            if (c == '+') c = ' ';
    }
    if (s.find(' ') == std::string::npos) {
        size_t plus = s.find('+');
        if (plus != std::string::npos) s[plus] = ' ';
    }
    tag = s.substr(0, 200);
    // The key is the text after the last colon: it holds none, while a
    // user's POP3 server may ("pop.example:110").
    size_t colon = tag.rfind(':');
    tag_user = tag.substr(0, colon);
    key = colon == std::string::npos ? "" : tag.substr(colon + 1, 599);
    size_t blank = tag_user.find(' ');
    user_name = tag_user.substr(0, blank);
    domain = blank == std::string::npos ? "" : tag_user.substr(blank + 1);
    if (ini_get(I_POST_DOMAIN)[0]) domain = ini_get(I_POST_DOMAIN);
    if (domain.empty()) domain = newshost_name();
    tag_link = link_value(tag);
    imsg("utag got = (%.80s) \n", tag.c_str());
}

void set_utag(const char *user, const char *dom) {
    key = new_token();
    std::string t = std::string(user) + " " + dom + ":" + key;
    t = t.substr(0, 200);
    user_read(t.c_str());
    get_utag(t.c_str());
    imsg("set utag (%s) (%s) (%s)\n", user, dom, tag.c_str());
}

const char *utag() { return tag.c_str(); }
const char *utage() { return tag_link.c_str(); }
const char *udom() { return domain.c_str(); }
const char *guser() { return user_name.c_str(); }
const char *ukey() { return key.c_str(); }
const char *utag_user() { return tag_user.c_str(); }

// ---- Logins -------------------------------------------------------------------------------
int islogin() { return login_state(true); }
int islogin_quiet() { return login_state(false); }

void set_id() { var_set("loginid", int_str(static_cast<int>(lib_time()))); }

void do_login(const char *message) {
    var_set("login_error", message);
    set_id();
    tpl_show("login.tpl");
}

int pop_check(const char *user, const char *pass, const char *pop, char *err) {
    std::string server = pop ? pop : "";
    if (!server.empty() && !ini_true(I_POP_AUTHENT)) server.clear();
    server += ":110";
    if (ini_get(I_POP_HOST)[0]) server = ini_get(I_POP_HOST);
    if (!user[0]) {
        snprintf(err, 600, "Please enter a user name");
        return 0;
    }
    if (!pass[0]) {
        snprintf(err, 600, "Please enter your password");
        return 0;
    }
    if (server.size() <= 4) {
        char e[101] = "";
        int ok = nntp_check(user, pass, e);
        if (!ok) snprintf(err, 600, "%s", e);
        return ok;
    }
    if (server.find(':') == std::string::npos) server += ":110";
    int ch = nntp_open(server.c_str());
    if (ch < 0) {
        snprintf(err, 600, "Could not connect to pop host, please try again later");
        return 0;
    }
    nntp_setblock(ch, 1);
    int ok = read_pop(ch);
    if (ok) {
        tcp_printf(ch, "USER %s", user);
        ok = read_pop(ch);
    }
    if (ok) {
        tcp_printf(ch, "PASS %s", pass);
        ok = read_pop(ch);
    }
    if (!ok) snprintf(err, 600, "Login to POP server failed %s", nntp_status());
    tcp_printf(ch, "QUIT");
    nntp_doclose(ch);
    return ok;
}

void r_login(int nooutput) {
    int loginid = atoi(form_find("loginid"));
    if (!open_status()) return;
    std::string user = cut_eol(either_find("user"));
    std::string pass = cut_eol(either_find("pass"));
    std::string pop = cut_eol(either_find("pop"));
    bool checked = form_find("pass")[0] || !ws().thisuser[0];
    if (checked) {
        char err[600] = "";
        if (!pop_check(user.c_str(), pass.c_str(), pop.c_str(), err)) {
            if (nooutput) return;
            do_content_force();
            do_login(err);
            return;
        }
    } else {
        user = ws().thisuser;
        imsg("web login (%s) \n", user.c_str());
    }
    // The tag's domain names the POP3 server that checked the password when
    // the user chose it; a field the check did not use names no profile of
    // its own, so that it cannot open another user's.
    bool own_server = checked && !pop.empty() && ini_true(I_POP_AUTHENT) && !ini_get(I_POP_HOST)[0];
    set_utag(user.c_str(), own_server ? pop.c_str() : "");
    if (!ws().done_content && !ws().skip_content) {
        // The name cookie only for a login the form made and the check
        // passed; the tag whole, its key included.
        if (checked && form_find("user")[0])
            out("Set-Cookie: vopal_user=%s; expires=%s; HttpOnly; SameSite=Lax\n",
                cookie_value(form_find("user"), 200).c_str(), cookie_date());
        out("Set-Cookie: vopal_utoken=%s; expires=%s; HttpOnly; SameSite=Lax\n", cookie_value(tag, 200).c_str(),
            cookie_date_plus(43200));
        do_content();
    }
    if (!ws().web_login && !ini_true(I_IGNORE_ID)) {
        if (atoi(value_of("loginid")) == loginid && !islogin()) {
            if (nooutput) return;
            do_login("Sorry, login form already used");
            return;
        }
    }
    if (ini_true(I_USER_CLEAR)) xuser_clear();
    // A login the user made draws a new token; a web login taken over again
    // on each request keeps the one its pages carry.
    if (!nooutput || !value_of("token")[0]) user_set("token", new_token().c_str());
    // The password was checked in this very request, so it acts for the
    // user without a token of an earlier page.
    login_checked = checked;
    user_set("cookie", int_str(static_cast<int>(random_below(1000000000))));
    user_set("loginid", int_str(loginid));
    user_set("ukey", key.c_str());
    user_set("remote_addr", mygetenv("REMOTE_ADDR"));
    user_set("login_time", int_str(static_cast<int>(lib_time())));
    if (ini_true(I_AUTH_NNTP)) user_set("nntp_pass", pass.c_str());
    if (subs.empty()) {
        std::string list = ini_get(I_AUTO_SUBSCRIBE);
        for (char *g = strtok(list.data(), ", "); g; g = strtok(nullptr, ", ")) group_add(g);
    }
    user_write(tag.c_str());
    if (nooutput) return;
    if (either_find("group")[0]) cmd_latest();
    else r_user();
}

void f_login() {
    if (ws().web_login) {
        snprintf(ws().thisuser, sizeof ws().thisuser, "%s", mygetenv("REMOTE_USER"));
        r_login(0);
        return;
    }
    tpl_init();
    var_set("togroup", value_encode(either_find("togroup")));
    set_id();
    tpl_show("login.tpl");
}

void r_logout() {
    user_read(utag());
    if (!token_given()) {
        do_content();
        login_acts();
        return;
    }
    if (!ws().done_content && !ws().skip_content) {
        out("Set-Cookie: vopal_utoken=%s; expires=%s; HttpOnly; SameSite=Lax\n", "", cookie_date_plus(43200));
        // The login's name goes with the login.
        out("Set-Cookie: vopal_user=; expires=%s; HttpOnly; SameSite=Lax\n", cookie_date_plus(-86400));
        do_content();
    }
    user_set("remote_addr", "");
    user_set("ukey", "");
    user_set("token", "");
    for (GINFO &g : subs) g.lasttime = kLogoutMark;
    user_write(utag());
    f_login();
}

// ---- The login's token ------------------------------------------------------------------------
const char *page_token() {
    static std::string shown;
    shown.clear();
    if (tag.empty() || !islogin_quiet()) return "";
    if (!value_of("token")[0]) {
        // A login that began before tokens, or a tag that counts as logged
        // in by itself (login_utag): its first page draws one.
        std::string t = new_token();
        if (t.empty()) return "";
        user_set("token", t.c_str());
        if (!user_write(tag.c_str())) return "";
    }
    shown = value_of("token");
    return shown.c_str();
}

std::string token_link() {
    std::string t = page_token();
    return t.empty() ? "" : "&token=" + t;
}

int token_given() {
    user_read(utag());
    if (login_checked) return 1;
    return same_secret(either_find("token"), value_of("token"));
}

int login_acts() {
    if (token_given()) return 1;
    zmsg("Sorry, that request did not come from a page of your login, so nothing was changed: open the "
         "page again and repeat it\n");
    return 0;
}

// ---- The profile -----------------------------------------------------------------------------
std::string user_file(const char *name) {
    char path[1300];
    if (ini_true(I_USE_HOME)) {
        snprintf(path, sizeof path, "%s/%s.dat", mygetenv("HOME"), name);
    } else {
        const char *dir = ini_get(I_WORKAREA)[0] ? ini_get(I_WORKAREA) : ini_get(I_TEMPLATES);
        snprintf(path, sizeof path, "%s/%.2s/%s.dat", dir, name, name);
    }
    return path;
}

int user_read(const char *t) {
    std::string name = profile_name(t);
    if (name.empty()) return 0;
    if (profile_read && name == read_name) return 1;
    // A login as another user in the same request reads that user's profile,
    // never writes the first one's data under the new name.
    if (profile_read) {
        uinfo.clear();
        subs.clear();
    }
    profile_read = true;
    read_name = name;
    std::string path = user_file(name.c_str());
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        imsg("Could not read user (%s) file (%s) %s\n", name.c_str(), path.c_str(), strerror(errno));
        return 0;
    }
    char line[591];
    size_t nkeys = 0;
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = 0;
        char *sp = strchr(line, ' ');
        std::string k = sp ? std::string(line, sp) : line;
        const char *rest = sp ? sp + 1 : "";
        if (k == "group") {
            groups_read_line(rest);
            if (subs.size() >= kGroupsRead) break;
        } else if (nkeys < kKeysRead) {
            // Extra key lines are dropped, but reading goes on: the group
            // lines come after them.
            uinfo.emplace_back(k, rest);
            nkeys++;
        }
    }
    fclose(f);
    return 1;
}

int user_write(const char *t) {
    std::string name = profile_name(t);
    if (name.empty()) return 0;
    std::string path = user_file(name.c_str());
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        lib_createdir(tmp.c_str());
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        do_content_force();
        emsg("Could not create (%s) (%s) \n", tmp.c_str(), strerror(errno));
        return 0;
    }
    FILE *f = fdopen(fd, "w");
    for (size_t i = 0; i < uinfo.size() && i < kKeysRead; i++)
        fprintf(f, "%s %s\n", uinfo[i].first.c_str(), uinfo[i].second.c_str());
    for (size_t i = 0; i < subs.size() && i < kGroupsWritten; i++) {
        GINFO &g = subs[i];
        if (g.lastupto > g.upto) g.lastupto = g.upto;
        if (g.lasttime == kCatchupMark) {
            g.lastupto = g.upto;
            g.lasttime = static_cast<int>(lib_time());
        }
        fprintf(f, "group %s %d %d %d\n", g.name.c_str(), g.lasttime, g.upto, g.lastupto);
    }
    bool ok = fflush(f) == 0 && fsync(fd) == 0;
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        emsg("Could not create (%s) (%s) \n", path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return 0;
    }
    return 1;
}

void user_set(const char *k, const char *value) {
    std::string v = cut_eol(value);
    for (auto &kv : uinfo)
        if (kv.first == k) {
            kv.second = v;
            return;
        }
    if (uinfo.size() < 100) uinfo.emplace_back(k, v);
}

const char *user_get(const char *k) { return islogin_quiet() ? value_of(k) : ""; }

void xuser_clear() { uinfo.clear(); }
std::vector<GINFO> &groups() { return subs; }

void user_reset() {
    uinfo.clear();
    subs.clear();
    profile_read = false;
    login_checked = false;
    read_name.clear();
    get_utag("");
}

// ---- The user's group pages ------------------------------------------------------------------
void group_add(const char *group) {
    if (subs.size() >= kSubscribeMax) return;
    for (const GINFO &g : subs)
        if (g.name == group) return;
    GINFO g;
    g.name = cut_eol(group);
    if (g.name.empty() || g.name.find(' ') != std::string::npos) return;
    subs.push_back(g);
    imsg("Add group, currently %d\n", static_cast<int>(subs.size()));
}

void group_del(const char *group) {
    for (size_t i = 0; i < subs.size(); i++)
        if (subs[i].name == group) {
            subs.erase(subs.begin() + static_cast<long>(i));
            return;
        }
}

void group_fetchone(int i) {
    GINFO &g = subs[static_cast<size_t>(i)];
    if (!nntp_cmd("GROUP %s", g.name.c_str())) {
        zmsg("No such group (%s) %s", g.name.c_str(), nntp_status());
        return;
    }
    int count = 0, first = 0, last = 0;
    if (sscanf(nntp_status(), "211 %d %d %d", &count, &first, &last) < 3) return;
    g.total = count;
    g.curupto = last;
    g.upto = last;
}

void group_fetch() {
    for (size_t i = 0; i < subs.size(); i++) group_fetchone(static_cast<int>(i));
    user_write(utag());
    std::string list;
    for (const GINFO &g : subs) {
        std::string n = value_encode(g.name.c_str());
        list += "<option value=\"" + n + "\">" + n + "</option>\n";
        if (list.size() > 9000) break;
    }
    var_set("unsub_list", list.c_str());
}

void r_user() {
    tpl_init();
    user_read(utag());
    if (!open_status()) {
        zmsg("nntp open failed");
        return;
    }
    if (!islogin()) {
        imsg("user not logged, showing top form instead\n");
        r_list();
        return;
    }
    if (!do_authent()) {
        zmsg("News host authentication failed: %s", nntp_status());
        return;
    }
    group_fetch();
    tpl_show("user.tpl");
}

void r_subscribe() {
    if (!may_act()) return;
    group_add(query_find("group"));
    user_write(utag());
    r_user();
}

void r_unsub() {
    if (!may_act()) return;
    group_del(query_find("unsub"));
    user_write(utag());
    r_user();
}

void r_catchup() {
    if (!may_act()) return;
    for (GINFO &g : subs) g.lasttime = kCatchupMark;
    user_write(utag());
    r_user();
}

void f_config() {
    tpl_init();
    if (not_logged_in_error()) return;
    var_set("conf_name", value_encode(user_get("name")));
    var_set("conf_reply", value_encode(user_get("reply")));
    var_set("conf_sort", value_encode(user_get("sort")));
    std::string sort = user_get("sort");
    for (char &c : sort) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (sort == "subject") var_set("conf_sort_subject", "selected");
    if (sort == "thread") var_set("conf_sort_thread", "selected");
    if (sort == "date") var_set("conf_sort_date", "selected");
    var_set("conf_sig", value_encode(cr_decode(user_get("sig"))));
    var_set("conf_window", value_encode(user_get("window")));
    tpl_show("config.tpl");
}

void r_config() {
    if (!may_act()) return;
    user_set("name", form_find("conf_name"));
    user_set("reply", form_find("conf_reply"));
    user_set("sort", form_find("conf_sort"));
    user_set("sig", cr_encode(form_find("conf_sig")));
    int window = atoi(form_find("conf_window"));
    if (window < 1) window = ini_int(I_WINDOW_DAYS);
    user_set("window", int_str(window));
    user_write(utag());
    r_user();
}

void r_grpsearch() {
    tpl_init();
    if (!news_ready("News host not responding1: %s")) return;
    std::string wild = cut_eol(query_find("wild"));
    var_set("wild", value_encode(wild.c_str()));
    if (wild.size() <= 2) {
        zmsg("Please give at least 3 characters to search for");
        return;
    }
    if (wild.find_first_of(" \t") != std::string::npos) wild = wild.substr(0, wild.find_first_of(" \t"));
    int ok = ini_true(I_USE_XACTIVE) ? nntp_cmd("LIST XACTIVE *%s*", wild.c_str())
                                     : nntp_cmd("LIST ACTIVE *%s*", wild.c_str());
    if (!ok) {
        zmsg("News host not responding: %s", nntp_status());
        return;
    }
    if (read_xover()) var_set("no_match", "bazil");
    tpl_show("grpsrch.tpl");
}

void tpl_show_gsearch() {
    bool xactive = ini_true(I_USE_XACTIVE);
    for (const char *l; (l = get_line_nowrap());) {
        std::string line = l;
        char *w[25];
        int n = token_split_words(line, w, 20);
        if (n < 1 || !group_allow_silent(w[0])) continue;
        if (!xactive && n <= 2) continue;
        std::string name = w[0];
        var_set("name", value_encode(w[0]));
        var_set("name_ref", towww(name.data()));
        if (!xactive) var_set("total", int_str(atoi(w[1]) - atoi(w[2]) + 1));
        else if (n > 4) var_set("total", w[4]);
        write_block(tpl_block_groups(), 600);
    }
}

void tpl_show_group_list() {
    if (!open_status()) {
        zmsg("Could not read opening message - %s", nntp_status());
        return;
    }
    const char *list = ini_get(I_GROUP_LIST);
    imsg("Showing groups %s\n", list);
    int ok = list[0] ? nntp_cmd("LIST ACTIVE %s", list) : nntp_cmd("LIST");
    if (!ok) {
        zmsg("Could not list groups - %s", nntp_status());
        return;
    }
    read_xover();
    std::string answer(str_s(instr()), static_cast<size_t>(str_len(instr())));
    std::string block = tpl_block_groups();
    size_t at = 0;
    while (at < answer.size()) {
        size_t nl = answer.find('\n', at);
        std::string line = answer.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? answer.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '.') break;
        imsg("Processing [%s]\n", line.c_str());
        char *w[25];
        int n = token_split_words(line, w, 20);
        if (n < 1) continue;
        std::string name = w[0];
        int second = n > 1 ? atoi(w[1]) : 0, third = n > 2 ? atoi(w[2]) : 0;
        if (!nntp_cmd("group %s", name.c_str())) {
            zmsg("Could not read group %s - %s", name.c_str(), nntp_status());
            return;
        }
        int count = 0;
        sscanf(nntp_status(), "211 %d", &count);
        set_counts(name, second, third, count);
        write_block(block.c_str(), 600);
    }
}

void tpl_show_groups() {
    imsg("tpl_show_groups, %d groups\n", static_cast<int>(subs.size()));
    std::string block = tpl_block_groups();
    for (const GINFO &g : subs) {
        set_counts(g.name, g.lastupto, g.curupto, g.total);
        write_block(block.c_str(), 100000);
    }
    imsg("show_groups finished\n");
}
