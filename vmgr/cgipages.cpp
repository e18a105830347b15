// cgipages.cpp: the manager CGI's editor pages (see cgipages.h).
//
// Every value a form sends into a configuration file is checked first: a
// line end would add lines of its own (settings, feed blocks, rules), and
// a ':' would add fields to an access rule, so such values are refused
// with a message rather than written. Upstream passwords are never shown:
// the page's password fields start empty, and an empty one keeps the
// password the row had.
#include "vmgr/cgipages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "vmgr/cgi.h"
#include "vmgr/cgilib.h"
#include "vmgr/mgredit.h"
#include "vmgr/mgrlib.h"

namespace vmgr {

namespace {
// cmd_sucks adds two empty rows after the highest filled one, so with row 15 filled the form ends
// at row 17. That stays within kSuckSave, which save_sucks uses, so each row the page offers is
// also read back.
constexpr int kSuckRows = 15;        // fixed: upstream rows shown
constexpr int kSuckSave = 19;        // fixed: upstream settings saved
constexpr size_t kTableMax = 50000;  // fixed: the domain table's text stops here
// With the newline and the ending zero this makes edit_file's buffer of 1000 bytes.
constexpr int kEditLine = 998;       // fixed: edited files are shown this long per line
constexpr size_t kSaveLine = 999;    // fixed: saved lines are cut here
constexpr size_t kAccValue = 400;    // fixed: access_write keeps this much of each value
constexpr size_t kSettingMax = 400;  // fixed: m_write_vopal keeps this much of a key and a value
constexpr const char *kAccessOptions[] = {"None",
                                          "Status",
                                          "Vopalctl",
                                          "Start",
                                          "KillItem",
                                          "KillItem+NewGroup",
                                          "KillItem+NewGroup+AddUsers",
                                          "Full"};

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes from 0x80 up would be where char is signed.
std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool one_line(const std::string &v) { return v.find_first_of("\r\n") == std::string::npos; }

// Refuses each control character but the tab, line ends among them. The cast makes bytes from 0x80
// up compare as large numbers, so accented or UTF-8 text passes.
bool plain_value(const std::string &v) {
    for (char c : v)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return false;
    return true;
}

// A setting the file can hold as a line of its own, read back as given:
// a key of printable characters without blanks that does not start a
// comment, a value without line ends or other control characters, each
// whole within the 400 characters a line keeps of it. Refusals go to the
// errors.
bool setting_fits(const std::string &key, const std::string &value) {
    bool key_ok = !key.empty() && key[0] != '#' && key.size() <= kSettingMax;
    // Bytes from 0x80 up fail here whether char is signed (they are below the blank) or unsigned
    // (they are not below 0x7f), so a key is plain ASCII on each platform.
    for (char c : key) key_ok = key_ok && c > ' ' && c < 0x7f;
    if (!key_ok) {
        f_error("Refused the setting %.400s: not a setting name\n", value_encode(key.c_str()));
        return false;
    }
    if (!plain_value(value)) {
        f_error("Refused the setting %.400s: a value holding line ends\n",
                value_encode(key.c_str()));
        return false;
    }
    if (value.size() > kSettingMax) {
        f_error("Refused the setting %.400s: a value longer than 400 characters\n",
                value_encode(key.c_str()));
        return false;
    }
    return true;
}

// Splits at runs of blanks and tabs, so words come back without empty ones between them and a text
// of blanks gives an empty list. Places count: in an upstream setting word 0 is the site, 1 the
// groups, 2 the user and 3 the password.
std::vector<std::string> words(const std::string &text) {
    std::vector<std::string> w;
    size_t pos = 0;
    for (;;) {
        size_t b = text.find_first_not_of(" \t", pos);
        if (b == std::string::npos) break;
        size_t e = text.find_first_of(" \t", b);
        w.push_back(text.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        pos = e;
    }
    return w;
}

// Reads leading digits and ignores what follows, so "12x" gives 12. Text that starts with no
// number, or a number too large for int, leaves 0, which cmd_feed_set refuses as a feed number.
int to_int(const char *s) {
    int n = 0;
    std::from_chars(s, s + strlen(s), n);
    return n;
}

// The rights are compared as one whole text without regard to case, so "killitem+newgroup" selects
// the entry KillItem+NewGroup, while the same words in another order select nothing and the
// browser falls back to showing the first entry.
std::string option_list(const std::string &current) {
    std::string out;
    for (const char *o : kAccessOptions) {
        char buf[900];
        snprintf(buf, sizeof buf, "<option %.400s>%.400s</option>\n",
                 lower(o) == lower(current) ? "selected" : "", o);
        out += buf;
    }
    return out;
}

// The setting behind upstream row i as the page shows it.
std::string suck_setting(int i) {
    std::string name = "nntp_suck" + std::to_string(i);
    // Row 1 can live under two names. save_sucks empties nntp_suck1 and writes row 1 to
    // nntp_feeder, so after a save this line is what finds the row again.
    if (i == 1 && !*sym_find(name.c_str())) return "nntp_feeder";
    return name;
}

// Builds one table row, padding the words to four so that the indexes below exist. An empty value
// becomes an empty site, "*" for the groups and an empty user, which is the blank row offered for
// a new server.
std::string suck_row(int i, const std::string &value) {
    std::vector<std::string> w = words(value);
    while (w.size() < 4) w.push_back(w.size() == 1 ? "*" : "");
    char buf[3000];
    // Each encoded text is copied into a string of its own, because value_encode reuses one buffer
    // and the next call would overwrite the one before.
    std::string site = value_encode(w[0].c_str()), groups = value_encode(w[1].c_str());
    std::string user = value_encode(w[2].c_str());
    snprintf(buf, sizeof buf,
             "<tr><td><input type=text name=\"suck_site_%d\" size=25 value=\"%.400s\">"
             "<td><input type=text name=\"suck_groups_%d\" size=15 value=\"%.400s\">"
             "<td><input type=text name=\"suck_user_%d\" size=7 value=\"%.400s\">"
             "<td><input type=password name=\"suck_pass_%d\" size=7 value=\"\">",
             i, site.c_str(), i, groups.c_str(), i, user.c_str(), i);
    return buf;
}

// The feed's type as the edit page shows it.
std::string feed_type() {
    // An explicit type wins; without one the flags are tried in this order. "me" stands for a feed
    // with neither, and cmd_feed_set stores it by deleting type, so it reads back as "me" here.
    std::string t = fvar_find("type");
    if (!t.empty()) return t;
    if (fvar_true("smtp")) return "smtp";
    if (fvar_true("posting")) return "posting";
    if (fvar_true("builtin")) return "builtin";
    return "me";
}

// Shows the edit page for feed n, counted from 1. The placeholder is set after feed_read so that
// it is the site shown for a new feed. Nothing is stored here: the page carries feedn along, and
// cmd_feed_set writes the feed under that number.
void edit_feed(int n, const char *placeholder) {
    imsg("Modify feed %d\n", n);
    feed_read(n);
    if (placeholder) fvar_set("site", placeholder);
    if (fvar_true("onlyposts")) {
        imsg("Setting onlyposts to true\n");
        sym_set("onlyposts", "true");
    }
    var_set(("type_" + feed_type()).c_str(), "checked");
    if (n > 1) var_set("notme", "true");
    var_set("rules", feed_getrules());
    var_set("feedn", std::to_string(n).c_str());
    tpl_show("feed.htm");
}

// Loads the access table for the functions that follow and puts the reason for a failure into the
// errors. cmd_access_save and cmd_user_save stop on false, since access_write after a failed read
// would not start from the rules in the file.
bool read_access() {
    char message[kAccMessage];
    if (access_read(message)) return true;
    f_error("%s", message);
    return false;
}

// The part of a rule's user field before "groups=", without the comma that joins the two. From
// "joe,ann,groups=staff" this returns "joe,ann" and user_groups_text returns "staff";
// cmd_access_save joins them again with ",groups=".
std::string users_text(const char *users) {
    std::string u = users;
    size_t g = u.find("groups=");
    std::string who = g == std::string::npos ? u : u.substr(0, g);
    if (!who.empty() && who.back() == ',') who.pop_back();
    return who;
}

std::string user_groups_text(const char *users) {
    std::string u = users;
    size_t g = u.find("groups=");
    // The 7 is the length of "groups=".
    return g == std::string::npos ? "" : u.substr(g + 7);
}

// An access field must stay one field of one line.
bool access_field(const std::string &v) { return one_line(v) && v.find(':') == std::string::npos; }

// The rights a creating user may hand on: only words of his own list.
bool may_grant(const std::string &access) {
    if (cgi_full()) return true;
    // The "+" added at the end closes the last word, so it is checked inside the loop like the
    // others. For "KillItem+NewGroup" cando2 is asked about "killitem" and then "newgroup", and
    // one refusal refuses the whole list. Empty words and "none" grant nothing and are passed
    // over.
    std::string w, list = lower(access) + "+";
    for (char c : list) {
        if (c == '+' || c == ',' || c == ' ') {
            if (!w.empty() && w != "none" && !cando2(w.c_str())) return false;
            w.clear();
        } else {
            w += c;
        }
    }
    return true;
}
}  // namespace

// ---- Settings ---------------------------------------------------------------------------

int config_save(int show) {
    // Every value is checked before the table changes: a save that refuses
    // one writes nothing and claims nothing.
    std::vector<std::pair<std::string, std::string>> sets;
    bool refused = false;
    // Gathers a setting for later instead of storing it, and goes on after a refusal so that the
    // user sees the messages for all bad fields at once.
    auto take = [&](const std::string &key, const std::string &value) {
        if (setting_fits(key, value))
            sets.emplace_back(key, value);
        else
            refused = true;
    };
    if (form_incomplete()) {
        f_error("Refused a form with more fields than the manager reads\n");
        refused = true;
    }
    char name[1000], value[1000];
    // form_get_pair cuts names and values at 999 characters. A text that was cut is still longer
    // than the 400 setting_fits allows, so it is refused and not saved short.
    for (int i = 0; form_get_pair(i, name, value); i++) {
        // A text field still showing "(default)", or a list choice starting with "(", was not set
        // by the user and leaves the setting alone. An empty c_ value does count and stores an
        // empty setting.
        bool c = strncmp(name, "c_", 2) == 0 && strcmp(value, "(default)") != 0;
        bool s = strncmp(name, "s_", 2) == 0 && value[0] != '(';
        if (c || s) take(name + 2, value);
    }
    // Browsers send nothing for a check box that is not ticked, so the page names its boxes in
    // truelist. Without that list, switching a setting off could not be told from a page that
    // lacks the box.
    std::string truelist = std::string(form_find("truelist")).substr(0, 999);
    imsg("truelist (%.400s) \n", truelist.c_str());
    size_t pos = 0;
    while (pos <= truelist.size()) {
        size_t c = truelist.find(',', pos);
        std::string f = truelist.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
        // Going one past the end finishes the loop after the last name. An empty list makes one
        // pass with an empty name, which matches no prefix below and takes nothing.
        pos = c == std::string::npos ? truelist.size() + 1 : c + 1;
        bool on = lower(form_find(f.c_str())).find("on") != std::string::npos;
        std::string key = f.size() > 2 ? f.substr(2) : "";
        // The prefix tells which state is stored as empty: t_ writes "true" or nothing, n_ nothing
        // or "false", and f_ writes the opposite of the box. With the list "t_a,n_b" and only t_a
        // ticked, a becomes "true" and b becomes "false".
        if (f.rfind("t_", 0) == 0)
            take(key, on ? "true" : "");
        else if (f.rfind("n_", 0) == 0)
            take(key, on ? "" : "false");
        else if (f.rfind("f_", 0) == 0)
            take(key, on ? "false" : "true");
    }
    if (refused) {
        f_error("Settings not saved, %.400s is unchanged\n",
                value_encode(file_vopal("vopal.conf")));
        return 0;
    }
    for (const auto &[key, v] : sets) sym_set(key.c_str(), v.c_str());
    if (!m_write_vopal()) {
        f_error("Could not write the settings file %.400s\n",
                value_encode(file_vopal("vopal.conf")));
        return 0;
    }
    if (show) f_status("Settings have been saved, remember to do a Reload");
    return 1;
}

// Rows keep the number of their setting, and gaps are left out of the page. With rows 1 and 4
// filled it shows 1, 4 and the blank rows 5 and 6; with none filled it shows blank rows 1 and 2.
void cmd_sucks() {
    std::string table;
    int high = 0;
    for (int i = 1; i <= kSuckRows; i++) {
        std::string v = sym_find(suck_setting(i).c_str());
        if (v.empty()) continue;
        table += suck_row(i, v);
        high = i;
    }
    table += suck_row(high + 1, "") + suck_row(high + 2, "");
    var_set("sucktable", table.c_str());
    tpl_show("sucks.htm");
}

// Works in a fixed order: check all fields, remember the old rows, empty the settings, then fill
// them from the form. The sym_set calls change the table in memory; config_save at the end takes
// the form's other settings and writes the file.
void save_sucks() {
    // A field of a row is one word of the setting: a blank or line end in
    // it would move or add words (or lines), so such a row saves nothing.
    for (int i = 1; i <= kSuckSave; i++)
        for (const char *f : {"suck_site", "suck_groups", "suck_user", "suck_pass"}) {
            std::string v = form_findi(f, i);
            // plain_value lets a tab through, so blanks and tabs are looked for separately: either
            // would split the field into two words.
            if (v.find_first_of(" \t") == std::string::npos && plain_value(v)) continue;
            f_error("Refused the upstream server of row %d: a field holding blanks or line ends\n",
                    i);
            f_error("Settings not saved, %.400s is unchanged\n",
                    value_encode(file_vopal("vopal.conf")));
            return;
        }
    std::string old[kSuckSave + 1];
    // The old rows must be copied before the settings are emptied. They hold the passwords the
    // form did not send, and suck_setting(1) depends on whether nntp_suck1 is still filled.
    for (int i = 1; i <= kSuckSave; i++) old[i] = sym_find(suck_setting(i).c_str());
    for (int i = 1; i <= kSuckSave; i++) sym_set(("nntp_suck" + std::to_string(i)).c_str(), "");
    sym_set("nntp_feeder", "");
    for (int i = 1; i <= kSuckSave; i++) {
        std::string site = form_findi("suck_site", i);
        // Emptying the site field is how a row is deleted: its setting was cleared above and is
        // not written again.
        if (site.empty()) continue;
        std::string groups = form_findi("suck_groups", i), user = form_findi("suck_user", i);
        std::string pass = form_findi("suck_pass", i);
        std::vector<std::string> was = words(old[i]);
        // The stored password is kept when the same row still names the same site. With a new site
        // in the row it is dropped, so one server's password is not passed on to another.
        if (pass.empty() && was.size() >= 4 && was[0] == site) pass = was[3];
        // The words are read back by place: an empty one may not let the
        // next take its place.
        if (groups.empty()) groups = "*";
        // Without a user the password would be read back as word 2, the user name, so it is
        // dropped. A row with just the site "a" is then stored as "a *", once the trailing blanks
        // are gone.
        if (user.empty()) pass.clear();
        std::string v = site + " " + groups + " " + user + " " + pass;
        while (!v.empty() && v.back() == ' ') v.pop_back();
        // The string built for the name lives until sym_set returns, so its c_str() is valid for
        // the call.
        sym_set(i == 1 ? "nntp_feeder" : ("nntp_suck" + std::to_string(i)).c_str(), v.c_str());
    }
    config_save(1);
}

// ---- Feeds ----------------------------------------------------------------------------------

void cmd_feeds() {
    feeds_read();
    std::string rows;
    // The list counts feeds from 0 but the buttons from 1, the numbering that edit_feed and the
    // hidden feed number use.
    for (int i = 0; i < feeds_n(); i++) {
        char buf[1200];
        snprintf(buf, sizeof buf,
                 "<tr><td>%.400s<td><input type=submit name=\"feed_mod_%d\" value=\"Modify\">"
                 "<input type=submit name=\"feed_del_%d\" value=\"Delete\">",
                 value_encode(feeds_name(i)), i + 1, i + 1);
        rows += buf;
    }
    var_set("feeds", rows.c_str());
    tpl_show("feeds.htm");
}

void cmd_feed_del(int n) {
    feed_del(n);
    f_status("Feed %d has been deleted", n);
}

void cmd_feed_mod(int n) { edit_feed(n, nullptr); }

// A new feed is edited under the number after the last one: with 3 feeds it opens as feed 4. It
// comes into being when cmd_feed_set writes it.
void cmd_feed_add() {
    feeds_read();
    edit_feed(feeds_n() + 1, "new.site.name");
}

// Checks the single fields first and returns before anything changes if one is bad. Then it reads
// the stored feed, lays the form's values over it, replaces all its rules and writes it.
void cmd_feed_set() {
    int n = to_int(form_find("feedn"));
    imsg("Set feed\n");
    if (n < 1) {
        f_error("No feed number given\n");
        return;
    }
    static const char *kFields[] = {"site",     "groups",  "live_nchan", "uucp_dir",
                                    "maxcross", "maxsize", "exclude"};
    std::vector<std::string> values;
    for (const char *f : kFields) values.push_back(form_find(("c_" + std::string(f)).c_str()));
    // The type goes in last, after the values that run parallel to kFields, because the code below
    // picks it up with values.back().
    values.push_back(form_find("c_type"));
    for (const std::string &v : values)
        if (!plain_value(v)) {
            f_error("Refused a feed value holding line ends\n");
            return;
        }
    // Starting from the stored feed carries along what this form has no field for.
    feed_read(n);
    // feed_type falls back to these flags when type is missing. A posting or builtin left behind
    // would show a feed just set to "me" as that type.
    for (const char *v : {"posting", "builtin", "onlyposts"}) fvar_del(v);
    for (size_t i = 0; i < std::size(kFields); i++) fvar_set(kFields[i], values[i].c_str());
    if (values.back() == "me")
        fvar_del("type");
    else
        fvar_set("type", values.back().c_str());
    if (form_true("t_onlyposts")) {
        imsg("onlyposts was set\n");
        fvar_set("onlyposts", "");
    } else {
        fvar_del("onlyposts");
    }
    // Removes the rules one by one until both calls find nothing, so that the form's rules replace
    // the old ones instead of adding to them.
    while (fvar_del("accept") || fvar_del("reject")) {
    }
    char name[1000], value[1000];
    for (int i = 0; form_get_pair(i, name, value); i++) {
        if (strncmp(name, "rule_type_", 10) != 0) continue;
        // The text after "rule_type_" ties the three fields of a rule together: rule_type_3 goes
        // with rule_head_3 and rule_rest_3. The rules are added in the order the form sent them.
        std::string type = value, idx = name + 10;
        std::string head = form_find(("rule_head_" + idx).c_str());
        std::string rest = form_find(("rule_rest_" + idx).c_str());
        // A row without a head, or with "(none)" as its rest, is an unused row of the page and is
        // skipped without a message.
        if ((type != "accept" && type != "reject") || head.empty() || rest == "(none)") continue;
        if (!plain_value(head) || !plain_value(rest)) {
            f_error("Refused a rule holding line ends\n");
            // Only this rule is left out; the loop goes on and the feed is still written with the
            // others.
            continue;
        }
        char v[900];
        // Two parts of at most 400 characters, the blank, the quotes and the ending zero make 804
        // bytes, so the buffer of 900 holds the rule whole.
        snprintf(v, sizeof v, "%.400s \"%.400s\"", head.c_str(), rest.c_str());
        fvar_add(type.c_str(), v);
    }
    feed_write(n);
    f_status("Feed %.400s has been modified", value_encode(form_find("c_site")));
}

// ---- Users and access -------------------------------------------------------------------

void cmd_users() {
    // A failed read is reported but the page is still shown, since finding and adding users does
    // not need the access table.
    if (!read_access()) f_error("User Save Failed %.400s\n", "access.conf");
    if (access_requires()) var_set("requirepass", "checked");
    if (sym_true("auth_case")) var_set("auth_case", "checked");
    // cmd_user_find sets this list to the found user's rights before it calls here, so it is
    // filled in only when missing.
    if (!var_find("access")) var_set("access", option_list("None").c_str());
    tpl_show("users.htm");
}

// Looks up the user and fills the fields of the users page, then lets cmd_users show it. The
// values must be set before that call, as the page is put out there.
void cmd_user_find() {
    char user[kMgrField], full[kMgrField], ugroups[kMgrField], access[kMgrField], groups[kMgrField],
        message[kMgrMessage];
    if (!user_find(form_find("username"), user, full, ugroups, access, groups, message)) {
        f_top("User Find");
        f_error("%s", value_encode(message));
        return;
    }
    var_set("username", value_encode(user));
    var_set("fullname", value_encode(full));
    var_set("usergroups", value_encode(ugroups));
    var_set("access_wild", value_encode(groups));
    var_set("access", option_list(access).c_str());
    cmd_users();
}

void cmd_user_add() {
    f_top("Creating New User");
    std::string access = form_find("access"), ugroups = form_find("usergroups"),
                wild = form_find("access_wild");
    // In strict mode a manager without full rights creates users with no rights of their own,
    // whatever the form asked for. Lacking "anyuser" too, he also has both group fields replaced
    // by his own cgi_wild().
    if (sym_true("vmgrcgi_access_strict") && !cgi_full()) {
        access = "None";
        if (!cando2("anyuser")) ugroups = wild = cgi_wild();
    }
    if (!may_grant(access)) {
        f_error("Sorry you cannot give rights you do not have yourself (%.400s)\n",
                value_encode(access.c_str()));
        return;
    }
    char message[kMgrMessage];
    // The password is stored hashed, so the writer does not look at it; a
    // ':' in it is refused here as in the other fields.
    if (!users_field_ok(form_find("password"))) {
        snprintf(message, kMgrMessage,
                 "Refused: a field holding ':' or control characters for user %.400s\n",
                 form_find("username"));
        f_error("%s", value_encode(message));
        return;
    }
    if (!user_add(form_find("username"), form_find("password"), form_find("fullname"),
                  ugroups.c_str(), access.c_str(), wild.c_str(), message)) {
        // The message may repeat text from the form, so it is escaped before it enters the page.
        f_error("%s", value_encode(message));
        return;
    }
    cgi_printf("<table border> <tr> <td>\n%s</table>\n", value_encode(message));
    f_end();
}

void cmd_user_del() {
    f_top("Deleting User");
    // An empty pattern is passed for a manager who may handle any user; otherwise his own groups
    // are given to user_del.
    const char *groups = cando2("anyuser") || cgi_full() ? "" : cgi_wild();
    char old[kMgrMessage], message[kMgrMessage];
    if (!user_del(form_find("username"), old, groups, message)) {
        f_error("%s", value_encode(message));
        return;
    }
    memset(old, 0, sizeof old);
    cgi_printf("<table border> <tr> <td>\n%s</table>\n", value_encode(message));
    f_end();
}

// The page's two boxes live in different files: requirepass in access.conf and auth_case in the
// settings file, hence two writes. The access table is read first because access_write puts out
// the whole table. cmd_users then reads it again, so the page shows what was stored.
void cmd_user_save() {
    if (!read_access()) {
        f_error("User Save Failed %.400s\n", "access.conf");
        return;
    }
    access_setrequires(form_true("requirepass"));
    sym_set("auth_case", form_true("auth_case") ? "true" : "false");
    char message[kAccMessage];
    if (!access_write(message)) f_error("Access Write failed %.400s\n", message);
    m_write_vopal();
    cmd_users();
}

// Sorts the access table into three HTML tables by rule type. Rows are numbered by their index in
// the whole table, not within their type, and cmd_access_save uses that number to put a rule back
// in its place.
void cmd_access() {
    if (!read_access()) return;
    std::string dom, prot, ihave;
    bool too_many = false;
    auto add_dom = [&](int i, const char *addr, const char *groups, const char *xread,
                       const char *rest) {
        if (dom.size() >= kTableMax + 1) {
            too_many = true;
            return;
        }
        std::string x = lower(std::string(xread).substr(0, 100));
        // One letter is enough to recognise a right: among "read", "post" and "ihave", r, p and i
        // each occur in a single word.
        auto chk = [&](char c) { return x.find(c) != std::string::npos ? "checked" : ""; };
        char buf[3000];
        // value_encode returns the same buffer each time, so the three results are copied before
        // they are used together in one snprintf.
        std::string a = value_encode(addr), g = value_encode(groups), r = value_encode(rest);
        snprintf(buf, sizeof buf,
                 "<tr><td><input type=text size=20 name=\"dom_name_%d\" value=\"%.400s\"></td>"
                 "<td><input type=text size=20 name=\"dom_groups_%d\" value=\"%.400s\"></td>"
                 "<td><input type=checkbox name=\"dom_read_%d\" value=\"ON\" %.400s>Read,\t"
                 "<input type=checkbox name=\"dom_post_%d\" value=\"ON\" %.400s>Post, "
                 "<input type=checkbox name=\"dom_ihave_%d\" value=\"ON\" %.400s>IHave</td>"
                 "<td><input type=text size=20 name=\"dom_rest_%d\" value=\"%.400s\"></tr>",
                 i, a.c_str(), i, g.c_str(), i, chk('r'), i, chk('p'), i, chk('i'), i, r.c_str());
        dom += buf;
    };
    auto add_prot = [&](int i, const char *groups, const char *users) {
        char buf[3000];
        std::string g = value_encode(groups), ug = value_encode(user_groups_text(users).c_str()),
                    u = value_encode(users_text(users).c_str());
        snprintf(buf, sizeof buf,
                 "<tr><td><input type=text size=20 name=\"prot_ngroups_%d\" value=\"%.400s\"></td>"
                 "<td><input type=text size=20 name=\"prot_ugroups_%d\" value=\"%.400s\"></td>"
                 "<td><input type=text size=20 name=\"prot_users_%d\" value=\"%.400s\"></td></tr>",
                 i, g.c_str(), i, ug.c_str(), i, u.c_str());
        prot += buf;
    };
    auto add_ihave = [&](int i, const char *addr) {
        char buf[1000];
        snprintf(buf, sizeof buf,
                 "<tr><td><input type=text size=20 name=\"ihave_name_%d\" value=\"%.400s\"></td>",
                 i, value_encode(addr));
        ihave += buf;
    };
    int n = access_n();
    for (int i = 0; i < n; i++) {
        const char *p1, *p2, *xread, *rest;
        int type;
        access_get2(i, &p1, &p2, &type, &xread, &rest);
        if (type == ACC_DOMAIN) add_dom(i, p1, p2, xread, rest);
        if (type == ACC_PROT) add_prot(i, p1, p2);
        if (type == ACC_IHAVE) add_ihave(i, p1);
    }
    // Each table ends with a blank row numbered n, one past the last entry. row_of turns that
    // number into -1, which marks the rule as new.
    add_dom(n, "", "", "", "");
    add_prot(n, "", "");
    add_ihave(n, "");
    if (too_many) cgi_printf("Too many domains for cgi interface to handle");
    var_set("dom_table", dom.c_str());
    var_set("prot_table", prot.c_str());
    var_set("ihave_table", ihave.c_str());
    tpl_show("access.htm");
}

void cmd_access_save() {
    if (!read_access()) return;
    // Every value is checked before the table changes: a save that refuses
    // one writes nothing, so access.conf never loses a rule the form held.
    struct Rule {
        int type;
        std::string p1, p2, xread, rest;
        int row;  // the entry the row showed: the rule keeps its place in the file
    };
    std::vector<Rule> rules;
    bool refused = false;
    // Notes the refusal and lets the checks go on, so one save reports all the values that must be
    // corrected.
    auto refuse = [&](const char *why, const std::string &value) {
        f_error("%s (%.400s)\n", why, value_encode(value.c_str()));
        refused = true;
    };
    auto field = [](const char *prefix, const char *num) {
        // form_find would return an empty text for a value over 800 characters, and the rule would
        // be saved without it. form_find_big returns it whole, so that fits can refuse it.
        return std::string(form_find_big((std::string(prefix) + num).c_str()));
    };
    auto row_of = [](const char *num) {
        char *end = nullptr;
        long n = strtol(num, &end, 10);
        // The whole suffix must be a number of an existing entry. With 12 entries "3" gives 3,
        // while "12", "3x" and an empty suffix give -1. It has to run before access_clear, after
        // which access_n() no longer counts the entries the page showed.
        return end != num && *end == 0 && n >= 0 && n < access_n() ? static_cast<int>(n) : -1;
    };
    // A value the file cannot hold whole: a ':' or line end would make more
    // fields, and access_write keeps 400 characters of each.
    auto fits = [&](const std::string &v) {
        if (!access_field(v)) {
            refuse("Refused a rule holding ':' or line ends", v);
            return false;
        }
        if (v.size() > kAccValue) {
            refuse("Refused a value longer than 400 characters", v);
            return false;
        }
        return true;
    };
    if (form_incomplete()) refuse("Refused a form with more fields than the manager reads", "");
    char name[1000], value[1000];
    for (int i = 0; form_get_pair(i, name, value); i++) {
        // A row whose first field is empty makes no rule. That skips the blank rows and is also
        // how a rule is deleted.
        if (!value[0]) continue;
        // form_get_pair cut the value at 999 characters, so the full one is fetched again by name
        // for the length check.
        std::string v = form_find_big(name);
        if (strncmp(name, "dom_name_", 9) == 0) {
            const char *num = name + 9;
            std::string w;
            // The boxes become a list with a comma after each word: Read and Post ticked give
            // "read,post,". An unticked box was not sent and reads as empty.
            for (const char *k : {"read", "post", "ihave"})
                if (lower(field((std::string("dom_") + k + "_").c_str(), num)).find("on") !=
                    std::string::npos)
                    w += std::string(k) + ",";
            std::string groups = field("dom_groups_", num), rest = field("dom_rest_", num);
            if (fits(v) && fits(groups) && fits(rest))
                rules.push_back({ACC_DOMAIN, v, groups, w, rest, row_of(num)});
        } else if (strncmp(name, "ihave_name_", 11) == 0) {
            if (fits(v)) rules.push_back({ACC_IHAVE, v, "", "", "", row_of(name + 11)});
        } else if (strncmp(name, "prot_ngroups_", 13) == 0) {
            const char *num = name + 13;
            std::string users = field("prot_users_", num);
            std::string ug = lower(field("prot_ugroups_", num));
            // "joe" with the group "staff" becomes "joe,groups=staff", the form users_text takes
            // apart. The length limit is then checked on the joined text, because that is the
            // field the file holds.
            if (!ug.empty()) users += ",groups=" + ug;
            // A new row is for every address, to read and post.
            if (fits(v) && fits(users))
                rules.push_back({ACC_PROT, v, users, "read,post", "*", row_of(num)});
        }
    }
    // Up to here the table is as it was read. It is emptied and rebuilt just when all rows passed.
    if (!refused) {
        std::set<int> rows_put;
        access_clear();
        for (const Rule &r : rules) {
            int before = access_n();
            // A row number given twice takes a place once.
            int row = rows_put.insert(r.row).second ? r.row : -1;
            int at = access_put(row, r.type, r.p1.c_str(), r.p2.c_str(), r.xread.c_str(),
                                r.rest.c_str());
            if (at < 0) {
                refuse("Refused a rule past the table's room", r.p1);
            } else if (at < before && at != row && r.type == ACC_DOMAIN) {
                const char *x, *rest, *p1, *p2;
                int type;
                access_get2(at, &p1, &p2, &type, &x, &rest);
                // A plain repeat with the same rights and rest changes nothing and is accepted. If
                // they differ, one of the two rules would be lost, so the save is refused.
                if (r.xread != x || r.rest != rest)
                    refuse("Refused a second rule for the same addresses and groups", r.p1);
            }
        }
    }
    // A refusal while rebuilding leaves the table in memory changed, but the file is written
    // further down, so access.conf still holds the old rules.
    if (refused) {
        f_error("Access settings not saved, access.conf is unchanged\n");
        return;
    }
    char message[kAccMessage];
    if (!access_write(message)) {
        f_error("%s", message);
        return;
    }
    f_status("Access settings saved succesfully");
}

// ---- Whole files -----------------------------------------------------------------------

const char *edit_path(const char *name) {
    // Maps a file name from the request to its path, accepting just the names listed here. Any
    // other name, such as one with directories in it, leaves the result empty, and edit_file and
    // save_named then return at once. The buffer is reused by the next call, so both copy it
    // first.
    static std::string out;
    out.clear();
    if (strcmp(name, "vopal.conf") == 0)
        out = file_vopal("vopal.conf");
    else if (strcmp(name, "filter.dat") == 0)
        out = file_work(name);
    else
        for (const char *n : {"newsfeeds.conf", "access.conf", "moderators.conf", "expire.conf",
                              "control.conf", "users.dat"})
            if (strcmp(name, n) == 0) out = file_config(name);
    return out.c_str();
}

void edit_file(const char *name) {
    std::string path = edit_path(name);
    if (path.empty()) return;
    f_top(name);
    FILE *f = fopen(path.c_str(), "re");
    // The form is still shown when the file cannot be opened, with an empty text to start from.
    if (!f)
        f_error("Unable to open (%.400s) %.400s\n", value_encode(path.c_str()), strerror(errno));
    cgi_printf("<form method=post action=\"%.400s\">%s\n", value_encode(cgi_script()),
               form_token());
    // The name can go into the page as it is: edit_path matched it against its fixed list.
    cgi_printf("<input type=hidden name=\"file\" value=\"%.400s\">\n", name);
    cgi_printf("<textarea name=\"message\" cols=80 rows=24>\n");
    char buf[kEditLine + 2];
    while (f && fgets(buf, sizeof buf, f)) {
        buf[strcspn(buf, "\r\n")] = 0;
        // Escaping keeps a "</textarea>" inside the file from ending the field early; the browser
        // turns the text back when it shows and sends it.
        cgi_printf("%s\n", text_encode(buf));
    }
    if (f) fclose(f);
    cgi_printf("</textarea> <br>\n");
    cgi_printf("<input type=submit name=\"save_%.400s\" value=\"Save File\">\n", name);
    cgi_printf("</form>\n");
    f_end();
}

namespace {
// out as the file at path, through tmp renamed over it, keeping the file's mode.
bool save_replacing(const std::string &path, const std::string &tmp, const std::string &out) {
    int mode = file_mode_or(path.c_str(), 0644);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        f_error("Can't write file %.400s %.400s \n", value_encode(tmp.c_str()), strerror(errno));
        return false;
    }
    // open applies the umask to the mode, and ignores the mode if a temporary file was left over,
    // so it is set again here.
    fchmod(fd, static_cast<mode_t>(mode));
    // A short write counts as a failure, as on a full disk, so that a partial file does not
    // replace the good one.
    bool ok = write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    if (!ok)
        f_error("Can't write to file %.400s %.400s \n", value_encode(tmp.c_str()), strerror(errno));
    // close comes first in the condition so that the descriptor is closed in each case; its error
    // is reported when the write itself had none.
    if (close(fd) != 0 && ok) {
        f_error("Can't close file %.400s %.400s \n", value_encode(tmp.c_str()), strerror(errno));
        ok = false;
    }
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    imsg("Renaming %.400s to %.400s\n", tmp.c_str(), path.c_str());
    // The temporary name is the path with "_n" added, so both are in one directory and rename
    // swaps them in one step: a reader sees the old file or the new one, not a half-written one.
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        f_error("Can't rename file %.400s %.400s \n", value_encode(tmp.c_str()), strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    fix_owner(path.c_str());
    chmod(path.c_str(), static_cast<mode_t>(mode));
    return true;
}

// users.dat goes through its one writer, which keeps it 0600.
bool save_users_text(const std::string &path, const std::string &tmp, const std::string &out) {
    imsg("Renaming %.400s to %.400s\n", tmp.c_str(), path.c_str());
    // users_write is given its own fixed temporary name; path and tmp serve the messages here.
    if (users_write(out, "users.dat_n")) return true;
    f_error("Can't write file %.400s %.400s \n", value_encode(tmp.c_str()), strerror(errno));
    return false;
}
}  // namespace

// Rewrites the text with "\n" line ends before saving. Browsers may send "\r\n" and a lone "\r" is
// taken as a line end too, so "a\r\nb\rc" is saved as the three lines a, b and c.
void save_named(const char *name) {
    std::string path = edit_path(name);
    if (path.empty()) return;
    std::string text = form_find_big("message"), tmp = path + "_n", out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t e = pos;
        while (e < text.size() && text[e] != '\n' &&
               !(text[e] == '\r' && (e + 1 >= text.size() || text[e + 1] != '\n')))
            e++;
        std::string line = text.substr(pos, e - pos);
        // In a "\r\n" pair the scan stops at the "\n", so the "\r" is still at the end of the line
        // and is cut off here.
        line = line.substr(0, line.find('\r')).substr(0, kSaveLine);
        // The last line gets its line end even when the text lacks one, while a text that ends in
        // "\n" gains no extra empty line.
        if (e < text.size() || !line.empty()) out += line + "\n";
        pos = e + 1;
    }
    bool saved = strcmp(name, "users.dat") == 0 ? save_users_text(path, tmp, out)
                                                  : save_replacing(path, tmp, out);
    if (!saved) return;
    f_status("File %.400s has been saved, remember to do a Reload", value_encode(path.c_str()));
}

}  // namespace vmgr
