// mgredit.cpp: the newsfeeds.conf and access.conf editors (see mgredit.h).
//
// Writing block n copies newsfeeds.conf into newsfeeds.new, dropping empty
// and blank lines and every old line of block n, and puts the new block in
// place of the n-th "site" line (or at the end); a "groups" value over 70
// characters is folded into "\"-continued pieces cut at commas, each piece
// after the first led by its comma, so reading joins it to the same list.
//
// access.conf is regenerated in a fixed order of sections: header, default
// rule, manual part 1, domains, protected groups, IHAVE feeds, manual part
// 2. Rule passwords never go back into it: the first read moves them into
// users.dat in the stored (hashed) form, and the backup access.v45 and the
// new file are mode 0600 since the manual parts may still hold passwords.
//
// The server lets later rules override earlier ones, and a log-off rule (a
// flag l) takes away every right the rules before it gave. So a log-off rule
// outside the manual parts, which the page does not show, is kept as
// written at its place: right after the last rule that stood before it.
// Every rule line read remembers its line number (each written copy of an
// entry the number of the line it was read from; the page's new rows have
// none), and a regenerated file that would put a rule that stood before a
// kept log-off rule after it, or one that stood after it before it, is not
// written: it would grant more, or less, than the file did. A log-off rule
// before every other rule takes nothing away; the default rule stands for it.
#include "vmgr/mgredit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/emsg.h"
#include "vmgr/cgilib.h"
#include "vmgr/mgrlib.h"

namespace vmgr {

namespace {
constexpr size_t kMaxSites = 500;    // fixed: the site list's size
constexpr size_t kMaxVars = 500;     // fixed: the feed variable table's size
constexpr size_t kMaxAccess = 4000;  // fixed: the access table's size
constexpr size_t kFoldOver = 70;     // fixed: longer groups values are folded
constexpr size_t kFoldPiece = 50;    // fixed: pieces are cut while longer than this
constexpr size_t kFoldComma = 40;    // fixed: at the first comma from this position
constexpr size_t kPiece = 400;       // fixed: written pieces are cut here
constexpr size_t kRulesMax = 50000;  // fixed: the rule editor's rows stop here
constexpr int kEmptyRules = 3;       // fixed: empty rows after the rules

struct Var {
    std::string name, value;
};
struct Entry {
    std::string p1, p2;
    int type;
    std::string xread, rest;
    // The line each written copy was read from, -1 for none: the entry (a
    // domain entry's $lookup$ copy), and a domain entry's copy without login.
    int line = -1, plain_line = -1;
    int was = -1;  // a cleared entry's type
};

std::vector<std::string> sites;
bool sites_read;
std::vector<Var> vars;
std::vector<Entry> entries;
bool requires_pass = true;
int first_rule = 0;  // the number of the file's first rule line that is no log-off, 0 for none
int rule_row;  // rule rows are numbered across the run

std::string first_word(const std::string &line) {
    size_t s = line.find_first_not_of(" \t");
    if (s == std::string::npos) return "";
    size_t e = line.find_first_of(" \t\r\n", s);
    return line.substr(s, e == std::string::npos ? std::string::npos : e - s);
}

std::string word_at(const std::string &line, int n) {
    size_t pos = 0;
    for (int i = 0;; i++) {
        size_t s = line.find_first_not_of(" \t\r\n", pos);
        if (s == std::string::npos) return "";
        size_t e = line.find_first_of(" \t\r\n", s);
        if (i == n) return line.substr(s, e == std::string::npos ? std::string::npos : e - s);
        if (e == std::string::npos) return "";
        pos = e;
    }
}

bool is_site_line(const std::string &line) { return first_word(line) == "site"; }

bool blank(const std::string &line) {
    return line.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The raw lines of a file (line ends kept); false when it cannot be read.
bool raw_lines(const char *path, std::vector<std::string> *out) {
    FILE *f = fopen(path, "re");
    if (!f) return false;
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&buf, &cap, f)) > 0)
        out->push_back(std::string(buf, static_cast<size_t>(n)));
    free(buf);
    fclose(f);
    return true;
}

// The logical lines: a line ending in "\" joined with the next one, whose
// leading white space is skipped.
std::vector<std::string> joined_lines(const std::vector<std::string> &raw) {
    std::vector<std::string> out;
    std::string cur;
    bool joining = false;
    for (std::string l : raw) {
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        if (joining)
            l.erase(0, l.find_first_not_of(" \t") == std::string::npos
                           ? l.size()
                           : l.find_first_not_of(" \t"));
        cur += l;
        joining = !cur.empty() && cur.back() == '\\';
        if (joining) {
            cur.pop_back();
            continue;
        }
        out.push_back(cur);
        cur.clear();
    }
    if (joining) out.push_back(cur);
    return out;
}

Var parse_var(const std::string &line) {
    size_t s = line.find_first_not_of(" \t");
    if (s == std::string::npos) return {"", ""};
    size_t e = line.find_first_of(" \t\n", s);
    Var v{line.substr(s, e == std::string::npos ? std::string::npos : e - s), ""};
    if (e != std::string::npos)
        v.value = line.substr(e + 1, line.find_first_of("\r\n", e + 1) - e - 1);
    return v;
}

const char *feeds_path() { return file_config("newsfeeds.conf"); }

std::string cut(const std::string &s) { return s.substr(0, kPiece); }

std::string block_text() {
    std::string out;
    for (size_t i = 0; i < vars.size(); i++) {
        const Var &v = vars[i];
        if (i == 0) {
            out += cut(v.name) + " " + cut(v.value) + "\n";
        } else if (v.name == "groups" && v.value.size() > kFoldOver) {
            out += "\t" + cut(v.name) + " \\\n";
            std::string rest = v.value;
            bool wrote = false;
            size_t c;
            while (rest.size() > kFoldPiece &&
                   (c = rest.find(',', kFoldComma)) != std::string::npos) {
                out += std::string(wrote ? "\t," : "\t") + cut(rest.substr(0, c)) + "\\\n";
                wrote = true;
                rest.erase(0, c + 1);
            }
            out += std::string(wrote ? "\t," : "\t") + cut(rest) + "\n";
        } else {
            out += "\t" + cut(v.name) + " " + cut(v.value) + "\n";
        }
    }
    return out;
}

// Copies newsfeeds.conf without empty lines, replacing block n by repl
// (appended when there is no block n and append is set).
void rewrite_feeds(int n, const std::string &repl, bool append) {
    std::vector<std::string> raw;
    if (!raw_lines(feeds_path(), &raw)) {
        f_error("Unable to read %.400s %.400s\n", feeds_path(), strerror(errno));
        return;
    }
    std::string out;
    int block = 0;
    bool done = false;
    for (const std::string &l : raw) {
        if (blank(l)) continue;
        if (is_site_line(l)) {
            block++;
            if (block == n) {
                imsg("Replacing site entry %d\n", n);
                out += repl;
                done = true;
            }
        }
        if (block == n && n > 0) continue;
        out += l;
        if (out.back() != '\n') out += '\n';
    }
    if (!done && append) out += repl;
    std::string path = feeds_path();
    if (!mgr_replace_file(path.c_str(), out.data(), static_cast<int>(out.size()), 0644)) {
        f_error("Unable to write %.400s %.400s\n", path.c_str(), strerror(errno));
        return;
    }
    imsg("Replaced file %.400s\n", path.c_str());
    fix_owner(path.c_str());
}

// access.conf fields split at ':', empty ones kept; a last empty one not.
std::vector<std::string> access_fields(const std::string &line) {
    std::vector<std::string> f;
    size_t pos = 0;
    for (;;) {
        size_t c = line.find(':', pos);
        if (c == std::string::npos) {
            if (pos < line.size()) f.push_back(line.substr(pos));
            break;
        }
        f.push_back(line.substr(pos, c - pos));
        pos = c + 1;
    }
    return f;
}

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The once-only move of rule passwords into users.dat, hashed.
void move_passwords() {
    std::string marker = file_config("users.cvt");
    if (access(marker.c_str(), F_OK) == 0) return;
    std::string users = file_config("users.dat"), text;
    for (const Entry &e : entries) {
        if (e.type != ACC_USER) continue;
        const char *stored = pass_encrypt(e.p2.c_str());
        if (!stored) continue;
        text += cut(e.p1) + ":" + stored + "::::\n";
    }
    if (!text.empty()) {
        imsg("Appending to users.dat %d\n", static_cast<int>(text.size()));
        if (!users_append(text)) {
            f_error("Could not write %.400s %.400s\n", users.c_str(), strerror(errno));
            return;
        }
    }
    int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}

// The first access.conf seen is kept as access.v45; 1 when it is there.
int keep_backup(const std::string &text) {
    std::string v45 = file_config("access.v45");
    if (access(v45.c_str(), F_OK) == 0) return 1;
    if (!mgr_replace_file(v45.c_str(), text.data(), static_cast<int>(text.size()), 0600)) {
        imsg("Could not read (%.400s) (%.400s) \n", v45.c_str(), strerror(errno));
        return 0;
    }
    return 1;
}

// An entry read from line n (a domain entry's copy with or without login).
void add_read(int n, int type, const std::string &p1, const std::string &p2,
              const std::string &xread, const std::string &rest, bool plain = false) {
    int at = access_add2(type, p1.c_str(), p2.c_str(), xread.c_str(), rest.c_str());
    if (at < 0) return;
    Entry &e = entries[static_cast<size_t>(at)];
    // The last line of a copy is where a file the manager wrote holds it.
    (plain ? e.plain_line : e.line) = n;
}

// One rule line of access.conf (lower-cased), line n, into the table; in a
// manual part, a log-off rule is kept by the part itself.
void read_rule(const std::string &lc, const std::string &asis, int n, bool manual) {
    std::vector<std::string> f = access_fields(lc);
    if (f.size() < 4) return;
    while (f.size() < 5) f.push_back("");
    const std::string &addr = f[0], &acc = f[1], &user = f[2], &pass = f[3], &groups = f[4];
    std::string sixth = f.size() >= 6 ? f[5] : "";
    bool add = f.size() >= 6 && sixth == "add";
    // The server reads the letter l anywhere in the flags as log-off.
    if (!add && acc.find('l') != std::string::npos) {
        // Before every other rule it takes nothing away: the default rule
        // stands for it.
        if (!manual && first_rule && entries.size() < kMaxAccess)
            entries.push_back({asis, "", ACC_KEPT, "", "", n, -1, -1});
        return;
    }
    if (!first_rule) first_rule = n;
    // A protected-groups entry keeps the rule's flags and address as well.
    if (add) {
        add_read(n, ACC_PROT, groups, user, acc, addr);
        if (!user.empty() && !pass.empty()) access_add(ACC_USER, user.c_str(), pass.c_str());
        return;
    }
    if (user == "$lookup$" && pass == "$lookup$") {
        add_read(n, ACC_DOMAIN, addr, groups, acc, sixth);
        requires_pass = true;
    } else if (!pass.empty()) {
        access_add(ACC_USER, user.c_str(), pass.c_str());
        add_read(n, ACC_PROT, groups, user, acc, addr);
    } else if (acc.find('i') != std::string::npos) {
        add_read(n, ACC_IHAVE, addr, groups, "ihave", sixth);
        if (acc.find('r') != std::string::npos && user.empty()) {
            // The reading part: posting only when the rule had it.
            std::string words = acc.find('p') != std::string::npos ? "read,post" : "read";
            add_read(n, ACC_DOMAIN, addr, groups, words, sixth, true);
            requires_pass = false;
        }
    } else if (!user.empty()) {
        add_read(n, ACC_MANUAL2, asis, "", "", "");
    } else {
        // No flags at all is a rule too: it grants nothing but its limits.
        add_read(n, ACC_DOMAIN, addr, groups, acc, sixth, true);
        requires_pass = false;
    }
}

// One line of the regenerated file; rule lines carry the number of the line
// they were read from (-1: a new rule, or not a rule).
struct Out {
    std::string text;
    int line;
};

// The kept log-off rules put in their places among the lines; false (with
// the message) when one cannot keep its place.
bool place_kept(std::vector<Out> &out, char *message) {
    for (const Entry &k : entries) {
        if (k.type != ACC_KEPT) continue;
        // After the last rule that stood before it; when the form removed
        // all of those, first of all (after the default rule).
        size_t after = 0;
        for (size_t i = 0; i < out.size(); i++)
            if (out[i].line >= 0 && out[i].line < k.line) after = i;
        for (size_t i = 0; i < after; i++)
            if (out[i].line > k.line) {
                snprintf(message, kAccMessage,
                         "access.conf not written: the log-off rule (%.400s) cannot keep its place "
                         "among the rules the manager writes; move it into a manual part by hand\n",
                         k.p1.c_str());
                return false;
            }
        out.insert(out.begin() + static_cast<long>(after) + 1, {k.p1 + "\n", k.line});
    }
    return true;
}
}  // namespace

// ---- Feeds ---------------------------------------------------------------------------

int feeds_read() {
    if (sites_read) return 1;
    std::vector<std::string> raw;
    if (!raw_lines(feeds_path(), &raw)) {
        f_error("Unable to read %.400s %.400s\n", feeds_path(), strerror(errno));
        return 0;
    }
    sites_read = true;
    for (const std::string &l : raw)
        if (is_site_line(l) && sites.size() < kMaxSites) sites.push_back(word_at(l, 1));
    return 1;
}

void feeds_clear() {
    sites.clear();
    sites_read = false;
    vars.clear();
    entries.clear();
    requires_pass = true;
    first_rule = 0;
    rule_row = 0;
}

int feeds_n() { return static_cast<int>(sites.size()); }

const char *feeds_name(int i) {
    return i >= 0 && i < feeds_n() ? sites[static_cast<size_t>(i)].c_str() : "";
}

void feed_read(int n) {
    vars.clear();
    std::vector<std::string> raw;
    if (!raw_lines(feeds_path(), &raw)) {
        f_error("Unable to read %.400s %.400s\n", feeds_path(), strerror(errno));
        return;
    }
    int block = 0;
    for (const std::string &l : joined_lines(raw)) {
        if (is_site_line(l)) block++;
        if (block != n || blank(l)) continue;
        Var v = parse_var(l);
        fvar_add(v.name.c_str(), v.value.c_str());
    }
}

void fvar_add(const char *name, const char *value) {
    if (vars.size() < kMaxVars) vars.push_back({name, value ? value : ""});
}

const char *fvar_find(const char *name) {
    for (const Var &v : vars)
        if (v.name == name) return v.value.c_str();
    return "";
}

int fvar_true(const char *name) {
    for (const Var &v : vars)
        if (v.name == name) return 1;
    return 0;
}

int fvar_del(const char *name) {
    for (size_t i = 0; i < vars.size(); i++)
        if (vars[i].name == name) {
            vars.erase(vars.begin() + static_cast<long>(i));
            return 1;
        }
    return 0;
}

void fvar_set(const char *name, const char *value) {
    imsg("fvar_set %.400s %.400s\n", name, value);
    if (strcmp(value, "(default)") == 0) {
        fvar_del(name);
        return;
    }
    imsg("fvar_seting (%.400s)=(%.400s)\n", name, value);
    for (Var &v : vars)
        if (v.name == name) {
            v.value = value;
            return;
        }
    fvar_add(name, value);
}

int fvar_n() { return static_cast<int>(vars.size()); }
const char *fvar_name(int i) {
    return i >= 0 && i < fvar_n() ? vars[static_cast<size_t>(i)].name.c_str() : "";
}
const char *fvar_value(int i) {
    return i >= 0 && i < fvar_n() ? vars[static_cast<size_t>(i)].value.c_str() : "";
}

void feed_write(int n) {
    imsg("feed write %d\n", n);
    rewrite_feeds(n, block_text(), true);
}

void feed_del(int n) {
    imsg("Deleting feed %d\n", n);
    rewrite_feeds(n, "", false);
}

const char *feed_getrules() {
    static std::string out;
    out.clear();
    auto row = [](const char *type, const std::string &head, const std::string &rest) {
        char buf[3000];
        int r = rule_row++;
        snprintf(buf, sizeof buf,
                 "<tr><td><select name=\"rule_type_%d\" size=1>\n"
                 "<option value=\"(none)\">(none)</option>"
                 "<option %.400s value=\"accept\">accept</option>"
                 "<option %.400s value=\"reject\">reject</option>"
                 "</select>\n"
                 "<td><input type=text name=\"rule_head_%d\" size=10 value=\"%.400s\">",
                 r, strcmp(type, "accept") == 0 ? "selected" : "",
                 strcmp(type, "reject") == 0 ? "selected" : "", r, value_encode(head.c_str()));
        out += buf;
        snprintf(buf, sizeof buf,
                 "<td><input type=text name=\"rule_rest_%d\" size=20 value=\"%.400s\">\n", r,
                 value_encode(rest.c_str()));
        out += buf;
    };
    for (const Var &v : vars) {
        if (v.name != "accept" && v.name != "reject") continue;
        if (out.size() > kRulesMax) {
            out += "PANIC PANIC, TOO MANY RULES FOR VMGRCGI, PLEASE EDIT FILE BY HAND";
            break;
        }
        size_t s = v.value.find_first_not_of(" \t\n");
        std::string head, rest;
        if (s != std::string::npos) {
            size_t e = v.value.find_first_of(" \t\n", s);
            head = v.value.substr(s, e == std::string::npos ? std::string::npos : e - s);
            if (e != std::string::npos) {
                rest = v.value.substr(e + 1);
                rest = rest.substr(0, rest.find_first_of("\t\n"));
            }
        }
        if (!rest.empty() && rest[0] == '"')
            rest = rest.size() >= 2 ? rest.substr(1, rest.size() - 2) : "";
        row(v.name.c_str(), head, rest);
    }
    for (int i = 0; i < kEmptyRules; i++) row("reject", "", "");
    return out.c_str();
}

// ---- Access rules ------------------------------------------------------------------------

int access_read(char *message) {
    entries.clear();
    std::string path = file_config("access.conf");
    std::vector<std::string> raw;
    if (!raw_lines(path.c_str(), &raw)) {
        snprintf(message, kAccMessage, "Could not read %.400s %.400s\n", path.c_str(),
                 strerror(errno));
        return 0;
    }
    std::string whole;
    int manual = 0;  // 0 outside, 1 or 2 inside a manual part
    int n = 0;       // the line's number
    first_rule = 0;
    for (const std::string &r : raw) {
        n++;
        whole += r;
        std::string asis = r.substr(0, 3999);
        asis = asis.substr(0, asis.find_first_of("\r\n"));
        std::string lc = lower(asis);
        if (lc.rfind("## begin manual part1", 0) == 0) {
            manual = 1;
            continue;
        }
        if (lc.rfind("## end manual part1", 0) == 0) {
            manual = 0;
            continue;
        }
        if (lc.rfind("## begin manual part2", 0) == 0) {
            manual = 2;
            continue;
        }
        if (lc.rfind("## end manual part2", 0) == 0) {
            manual = 0;
            continue;
        }
        bool rule = !lc.empty() && lc[0] != '#';
        // A manual line is kept as written; a comment line, even twice.
        if (manual && entries.size() < kMaxAccess)
            entries.push_back({asis, "", manual == 1 ? ACC_MANUAL1 : ACC_MANUAL2, "", "",
                               rule ? n : -1, -1, -1});
        if (!rule) continue;
        read_rule(lc, asis, n, manual != 0);
    }
    move_passwords();
    return keep_backup(whole);
}

int access_write(char *message) {
    std::vector<Out> lines;
    auto text = [&](const char *t) { lines.push_back({t, -1}); };
    text("## DO NOT EDIT BY HAND except between the manual parts\n"
         "## User/passwords should be in users.dat rather than this file\n"
         "## UserGroups can be defined in groups.dat \n\n"
         "## DEFAULT RULE\n"
         "*:logoff:::*\n\n"
         "## BEGIN MANUAL PART1 - Anything here will be preserved \n");
    auto section = [&](int type, auto line, auto number) {
        for (const Entry &e : entries)
            if (e.type == type) lines.push_back({line(e), number(e)});
    };
    auto read_at = [](const Entry &e) { return e.line; };
    auto as_written = [](const Entry &e) { return e.p1 + "\n"; };
    section(ACC_MANUAL1, as_written, read_at);
    text("## END MANUAL PART1\n\n\n## DOMAINS\n");
    // A rule with no rights keeps none: empty flags, never read,post.
    section(
        ACC_DOMAIN,
        [](const Entry &e) {
            return cut(e.p1) + ":" + cut(e.xread) + ":$lookup$:$lookup$:" + cut(e.p2) + ":" +
                   cut(e.rest) + "\n";
        },
        [](const Entry &e) { return e.line >= 0 ? e.line : e.plain_line; });
    if (!requires_pass)
        section(
            ACC_DOMAIN,
            [](const Entry &e) {
                return cut(e.p1) + ":" + cut(e.xread) + ":::" + cut(e.p2) + ":" + cut(e.rest) + "\n";
            },
            [](const Entry &e) { return e.plain_line >= 0 ? e.plain_line : e.line; });
    text("\n## PROTECTED GROUPS\n");
    // Each with the address, flags, groups and options it was read with
    // (new rows: "*", read,post, "*" and none).
    section(
        ACC_PROT,
        [](const Entry &e) {
            return cut(e.rest) + ":" + cut(e.xread) + ":" + cut(e.p2) + "::" + cut(e.p1) + ":add\n";
        },
        read_at);
    text("\n## IHAVE FEEDS\n");
    section(
        ACC_IHAVE,
        [](const Entry &e) {
            return cut(e.p1) + ":ihave:::" + (e.p2.empty() ? "*" : cut(e.p2)) +
                   (e.rest.empty() ? "" : ":" + cut(e.rest)) + "\n";
        },
        read_at);
    text("\n## BEGIN MANUAL PART2 - Anything here will be preserved \n");
    section(ACC_MANUAL2, as_written, read_at);
    text("## END MANUAL PART2\n");
    if (!place_kept(lines, message)) return 0;
    std::string out;
    for (const Out &l : lines) out += l.text;
    std::string path = file_config("access.conf");
    if (!mgr_replace_file(path.c_str(), out.data(), static_cast<int>(out.size()), 0600)) {
        snprintf(message, kAccMessage, "Could not write %.400s %.400s\n", path.c_str(),
                 strerror(errno));
        return 0;
    }
    fix_owner(path.c_str());
    return 1;
}

int access_add(int type, const char *p1, const char *p2) {
    return access_add2(type, p1, p2, "", "");
}

int access_add2(int type, const char *p1, const char *p2, const char *xread, const char *rest) {
    imsg("access_add %d, (%.400s) (%.400s) (%.400s) (%.400s)  \n", type, p1,
         type == ACC_USER ? "" : p2, xread, rest);
    for (size_t i = 0; i < entries.size(); i++)
        if (entries[i].type == type && entries[i].p1 == p1 && entries[i].p2 == p2)
            return static_cast<int>(i);
    if (entries.size() >= kMaxAccess) return -1;
    entries.push_back({p1, p2, type, xread, rest});
    return static_cast<int>(entries.size()) - 1;
}

int access_put(int at, int type, const char *p1, const char *p2, const char *xread,
               const char *rest) {
    if (at < 0 || at >= access_n() || entries[static_cast<size_t>(at)].type != ACC_CLEARED ||
        entries[static_cast<size_t>(at)].was != type)
        return access_add2(type, p1, p2, xread, rest);
    Entry &e = entries[static_cast<size_t>(at)];
    // What the page's row does not show stays as the file had it: an IHAVE
    // rule's groups and options, a protected-groups rule's flags and address.
    std::string groups = type == ACC_IHAVE ? e.p2 : p2;
    std::string x = type == ACC_PROT ? e.xread : xread, r = type == ACC_IHAVE || type == ACC_PROT ? e.rest : rest;
    for (size_t i = 0; i < entries.size(); i++)
        if (entries[i].type == type && entries[i].p1 == p1 && entries[i].p2 == groups)
            return static_cast<int>(i);
    imsg("access_put %d, (%.400s) (%.400s) (%.400s) (%.400s)  \n", type, p1, groups.c_str(),
         x.c_str(), r.c_str());
    e.p1 = p1;
    e.p2 = groups;
    e.xread = x;
    e.rest = r;
    e.type = type;
    return at;
}

int access_n() { return static_cast<int>(entries.size()); }

int access_get(int i, const char **p1, const char **p2, int *type) {
    const char *x, *r;
    return access_get2(i, p1, p2, type, &x, &r);
}

int access_get2(int i, const char **p1, const char **p2, int *type, const char **xread,
                const char **rest) {
    if (i < 0 || i >= access_n()) return 0;
    const Entry &e = entries[static_cast<size_t>(i)];
    *p1 = e.p1.c_str();
    *p2 = e.p2.c_str();
    *type = e.type;
    *xread = e.xread.c_str();
    *rest = e.rest.c_str();
    return 1;
}

void access_clear() {
    for (Entry &e : entries)
        if (e.type == ACC_DOMAIN || e.type == ACC_PROT || e.type == ACC_IHAVE) {
            e.was = e.type;
            e.type = ACC_CLEARED;
        }
}

int access_requires() { return requires_pass; }

void access_setrequires(int flag) {
    imsg("set forcpw %d\n", flag);
    requires_pass = flag != 0;
}

}  // namespace vmgr
