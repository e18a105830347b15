// access.cpp: access.conf rules and their evaluation.
// Before touching this file:
// - The rule list is replaced whole on every successful read; connections
//   keep the rights they were given.
// - One evaluation's results (area, limits, refusal texts) and the user
//   look-up state are module state, valid until the next evaluation: the
//   callers read them straight after the call. Not re-entrant.
// - Rule text is parsed with explicit lengths; every copy is bounded as the
//   file format says (groups 1599, host 200, area 90 characters).
#include "server/auth/auth.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "lib/vopal.h"
#include "server/auth/auth_int.h"
#include "server/chan/chan.h"
#include "server/group/group.h"

namespace {
// One byte less than kAccessGroups, so a group field of full length plus its terminating NUL still
// fits the buffers that access_check fills.
constexpr int kGroupsMax = 1599;   // fixed: characters of a rule's group field used
// append_groups checks this bound before it adds an item. A list that starts out longer, as a
// plain rule's field may, is left as it is and takes no further items.
constexpr int kListMax = 1589;     // fixed: a merged group list stops growing here
constexpr int kAreaMax = 90;       // fixed: characters of the usage area
constexpr int kCopyMax = 200;      // fixed: host, address and user copies
constexpr int kUserGroups = 400;   // fixed: groups of one user look-up
constexpr int kMaxOptions = 10;    // fixed: options read from one rule
constexpr int kMaxPatterns = 95;   // fixed: patterns of one host list
constexpr int kLookupMax = 300;    // fixed: addresses of one converted host name
constexpr int kPatternMax = 599;   // fixed: pattern and address texts compared

// Replaced by one move at the end of access_read. The number in the "Invalid Line" message is an
// index into this list, counted from 0 after conversion, so it can differ from the line number in
// the file.
std::vector<std::string> afile;    // the rule lines after host-name conversion
int broken;                        // the last read found the file unreadable

// Results of one evaluation.
std::string thisarea, elimit, c_reason;
int max_mb, max_users, max_con, inspeed, outspeed, uoutspeed;
// -1 means nothing was pushed. apply_pending_limits puts these over the values found by the rules
// and then sets them back to -1.
int user_mb = -1, user_con = -1, user_speed = -1;  // pushed by chan_setlimits

// User look-up state of one evaluation.
std::string uuser, upass, uipaddress, ugrouplist;
// udone makes ulookup ask for the user at most once per evaluation; uok and umb keep the answer
// and its daily limit for the rules that follow.
int udone, uok, umb;
std::vector<std::string> ugroups;

// -1 means not read yet; chan_outspeed fills it on first need.
int max_out = -1;     // MAX_OUT, read once until the next chan_setipnum
int warned_speed;     // the MAX_SPEED 20000 warning was written

// One parsed rule line.
struct Rule {
    // After parse_rule returns 1 there are five or six entries, so f[0] to f[4] may be read
    // without a check; f[5] exists only when the line has options.
    std::vector<std::string> f;  // fields: host, flags, user, password, groups, options
    // An option that is absent stays 0, because parse_rule starts from an empty Rule.
    int con, speed, outspeed, mb, users, add, addonly;
    std::string area;
};

void lower(std::string &s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

std::string lowered(std::string_view s) {
    std::string r(s);
    lower(r);
    return r;
}

// Reads the leading number and ignores what follows: "12x" gives 12. Text without a leading
// number, a leading blank, or a number too big for int gives 0.
int to_int(std::string_view s) {
    int v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// Splits at every ':'; empty fields count, a final ':' adds none.
std::vector<std::string> split_fields(std::string_view line) {
    std::vector<std::string> f;
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i >= line.size()) return f;
    size_t start = i;
    for (; i <= line.size(); i++) {
        if (i == line.size() || line[i] == ':') {
            // Tells a final ':' from an empty last field. "a:b::" gives "a", "b" and "": the third
            // colon closes the empty field, and the end of the line then adds nothing.
            if (i == line.size() && start == i && !f.empty()) break;
            f.emplace_back(line.substr(start, i - start));
            start = i + 1;
        }
    }
    return f;
}

std::string_view cut_comment(std::string_view line) {
    // The cut comes before the split into fields, so no field, a password included, can hold a
    // '#'.
    size_t h = line.find('#');
    return h == std::string_view::npos ? line : line.substr(0, h);
}

// Needs a rule with six fields. Options are lowered even when the case of user and password is
// kept. Unknown items are ignored but count towards kMaxOptions, and a repeated option takes its
// last value.
void read_options(Rule &r) {
    std::string opts = lowered(r.f[5]);
    std::string_view rest(opts);
    for (int n = 0; n < kMaxOptions && !rest.empty(); n++) {
        size_t c = rest.find(',');
        std::string_view o = rest.substr(0, c);
        rest = c == std::string_view::npos ? std::string_view() : rest.substr(c + 1);
        while (!o.empty() && o.front() == ' ') o.remove_prefix(1);
        // Returns a view into opts, so a result has to be converted or copied before this function
        // ends.
        auto val = [&](const char *key) -> std::string_view {
            size_t k = strlen(key);
            return o.substr(0, k) == key ? o.substr(k) : std::string_view();
        };
        if (o.substr(0, 4) == "con=") r.con = to_int(val("con="));
        else if (o.substr(0, 6) == "speed=") r.speed = to_int(val("speed="));
        else if (o.substr(0, 7) == "max_in=") r.speed = to_int(val("max_in="));
        else if (o.substr(0, 8) == "max_out=") r.outspeed = to_int(val("max_out="));
        else if (o.substr(0, 5) == "area=") r.area = std::string(val("area=").substr(0, 599));
        else if (o.substr(0, 3) == "mb=") r.mb = to_int(val("mb="));
        else if (o.substr(0, 6) == "users=") r.users = to_int(val("users="));
        else if (o == "addonly") r.addonly = 1;
        else if (o == "add") r.add = 1;
    }
}

// Parses one rule line; 0 when the line is to be skipped silently, -1 when it
// is invalid.
int parse_rule(const std::string &raw, Rule &r) {
    r = Rule{};
    std::string line(cut_comment(raw));
    int keepcase = config_true(C_AUTH_CASE);
    if (!keepcase) lower(line);
    r.f = split_fields(line);
    if (r.f.empty() || r.f[0].empty() || r.f[0][0] == '#') return 0;
    if (r.f.size() < 4 || r.f.size() > 6) return -1;
    // With case kept, just the user and password fields stay as written. Host, flags and groups
    // are lowered all the same, since the flag tests look for small letters.
    if (keepcase) {
        lower(r.f[0]);
        lower(r.f[1]);
        if (r.f.size() > 4) lower(r.f[4]);
    }
    if (r.f.size() == 4) r.f.emplace_back("!*");
    std::string &g = r.f[4];
    // The field ends at its first blank, which also drops blanks left in front of a comment. A
    // list written "alt.*, comp.*" is therefore read as "alt.*,".
    size_t blank = g.find_first_of(" \t");
    if (blank != std::string::npos) g.resize(blank);
    if (g.size() > kGroupsMax) g.resize(kGroupsMax);
    if (r.f.size() == 6) read_options(r);
    return 1;
}

// ---- Address patterns --------------------------------------------------------

// Up to four dot-separated parts 0..255, most significant first; 0 when a
// part is out of range.
unsigned int my_cinet_addr(std::string_view s) {
    // Parts are shifted in from the right and not padded: "10.1" gives 10 * 256 + 1 = 2561. A
    // network in front of a '/' thus has to be written with all four parts. Text after the digits
    // of a part is ignored, so an "@" suffix on the fourth part does no harm.
    unsigned int v = 0;
    for (int part = 0; part < 4 && !s.empty(); part++) {
        size_t d = s.find('.');
        std::string_view p = s.substr(0, d);
        int n = -1;
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
        if (ec != std::errc() || n < 0 || n > 255) return 0;
        v = (v << 8) | static_cast<unsigned>(n);
        s = d == std::string_view::npos ? std::string_view() : s.substr(d + 1);
    }
    return v;
}

int match_cidr(std::string_view pat, std::string_view addr) {
    // The caller has already found a '/' in the pattern, so slash is a valid position here.
    size_t slash = pat.find('/');
    int bits = -1;
    std::string_view b = pat.substr(slash + 1);
    auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    if (ec != std::errc() || bits < 0 || bits > 32) return 0;
    if (bits == 0) return 1;
    // For /24 the shift leaves 0xff and the complement is 0xffffff00. 32 has its own case because
    // shifting a 32-bit value by 32 is undefined in C++.
    unsigned int mask = bits == 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
    return (my_cinet_addr(pat.substr(0, slash)) & mask) == (my_cinet_addr(addr) & mask);
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        // There is at least one part, even for empty text, and a final dot adds an empty one. The
        // part counts compared in ip_match_one rely on this.
        size_t d = s.find('.');
        parts.push_back(s.substr(0, d));
        if (d == std::string_view::npos) break;
        s = s.substr(d + 1);
    }
    return parts;
}

int match_part(std::string_view pat, std::string_view part) {
    // Equal text matches at once; otherwise the pattern part must be a range with both ends
    // included. "10-20" accepts "15" and "20" but not "21".
    if (pat == part) return 1;
    size_t dash = pat.find('-');
    if (dash == std::string_view::npos) return 0;
    int lo = 0, hi = 0, v = 0;
    std::string_view l = pat.substr(0, dash), h = pat.substr(dash + 1);
    if (std::from_chars(l.data(), l.data() + l.size(), lo).ec != std::errc() ||
        std::from_chars(h.data(), h.data() + h.size(), hi).ec != std::errc() ||
        std::from_chars(part.data(), part.data() + part.size(), v).ec != std::errc())
        return 0;
    dmsg("chan: IP Range %d-%d  %d\n", lo, hi, v);
    return lo <= v && v <= hi;
}

int ip_match_one(std::string_view pat, std::string_view addr) {
    pat = pat.substr(0, kPatternMax);
    addr = addr.substr(0, kPatternMax);
    auto digit = [](std::string_view s) { return !s.empty() && s[0] >= '0' && s[0] <= '9'; };
    // Names and patterns with a '*' are compared as text by group_match; the numeric forms below
    // are for a pattern and an address that both begin with a digit. "10.1.*" therefore takes the
    // text path.
    if (!digit(pat) || !digit(addr) || pat.find('*') != std::string_view::npos) {
        std::string p(pat), a(addr);
        return group_match(p.c_str(), a.c_str());
    }
    if (pat.find('/') != std::string_view::npos) return match_cidr(pat, addr);
    std::vector<std::string_view> pp = split_dots(pat), ap = split_dots(addr);
    // Part counts must agree, so "10.1" does not stand for the whole network; that needs "10.1.*"
    // or the '/' form.
    if (pp.size() != ap.size()) return 0;
    for (size_t i = 0; i < pp.size(); i++)
        if (!match_part(pp[i], ap[i])) return 0;
    return 1;
}

// ---- Host-name conversion ------------------------------------------------------

int wants_conversion(const std::vector<std::string> &f) {
    // Rules with the i flag are converted whenever conversion runs at all; rules with r or p need
    // C_ACCESS_FORWARD_ALL as well.
    if (f.size() < 3 || f[0].empty() || f[0][0] == '#') return 0;
    const std::string &flags = f[1];
    if (flags.find('i') != std::string::npos) return 1;
    return (flags.find('r') != std::string::npos || flags.find('p') != std::string::npos) &&
           config_true(C_ACCESS_FORWARD_ALL);
}

// Feeds are matched by address, so the names of feed rules are resolved once
// here rather than trusting the peer's reverse name at every connection.
void convert_line(const std::string &line, std::vector<std::string> &out) {
    // The split serves to decide and to find the host. What is stored is the raw line or one built
    // from it, and parse_rule reads it again at each evaluation.
    std::vector<std::string> f = split_fields(cut_comment(line));
    if (!wants_conversion(f)) {
        out.push_back(line);
        return;
    }
    std::string host = f[0].substr(0, kCopyMax);
    // Addresses need no look-up, and a list or wildcard is not one name that could be looked up,
    // so such lines pass unchanged.
    if (host.empty() || (host[0] >= '0' && host[0] <= '9') ||
        host.find_first_of("*,[") != std::string::npos) {
        out.push_back(line);
        return;
    }
    std::string suffix;
    // The part from '@' on is the local address or domain that virtual hosting adds to names. It
    // is taken off for the look-up and put back behind each address, so that the converted rule
    // still matches the suffixed form.
    size_t at = host.find('@');
    if (at != std::string::npos) {
        suffix = host.substr(at);
        host.resize(at);
    }
    char *results[kLookupMax];
    int n = nntp_lookup(host.c_str(), results, kLookupMax);
    if (n <= 0) {
        imsg("Could not lookup name in access.conf (%s) (%s) disable lookup by setting "
             "'access_forward false' \n",
             host.c_str(), line.c_str());
        // A failed look-up keeps the rule under its name, where it can still match the peer's host
        // name.
        out.push_back(line);
        return;
    }
    // wants_conversion asked for three fields, so a ':' is certain to be found. A name with two
    // addresses yields two rules with the same tail, placed where the original line stood; the
    // order of rules is kept, which matters because later ones override.
    std::string tail = line.substr(line.find(':'));
    for (int i = 0; i < n; i++) {
        std::string conv = std::string(results[i]) + suffix + tail;
        imsg("Converting access.conf name (%.100s)->(%.100s)\n", host.c_str(), conv.c_str());
        out.push_back(conv);
    }
}

// Reads the rule file; 1 read (lines in out), 0 missing, -1 unreadable.
int read_rules(const char *path, std::vector<std::string> &out) {
    FILE *f = fopen(path, "re");
    // A missing file and an unreadable one are told apart here because access_read sets the broken
    // mark for the second alone.
    if (!f) return errno == ENOENT ? 0 : -1;
    std::string line;
    int c, bad = 0;
    while ((c = getc(f)) != EOF) {
        if (c == '\n') {
            out.push_back(line.substr(0, line.find('\r')));
            line.clear();
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    // The error state has to be read before fclose ends the stream. A file that fails halfway
    // counts as unreadable, so half a rule list is not put in force.
    if (ferror(f)) bad = 1;
    fclose(f);
    if (bad) return -1;
    // Takes a last line that has no newline.
    if (!line.empty()) out.push_back(line.substr(0, line.find('\r')));
    return 1;
}

// ---- Evaluation helpers ----------------------------------------------------------

void uclear(const char *user, const char *pass) {
    // Starts a fresh evaluation: clearing udone forces a new look-up, so one user's result and
    // groups cannot carry over to the next.
    uuser.assign(user ? user : "", 0, 599);
    upass.assign(pass ? pass : "", 0, 599);
    udone = uok = 0;
    umb = 0;
    ugroups.clear();
    ugrouplist.clear();
}

// Looks the user up on the first call of an evaluation and repeats the stored answer afterwards. A
// daily limit above 0 from the look-up replaces the mb= value of each rule that asks: with 500
// from the look-up, a rule with mb=100 gets 500.
int ulookup(Rule &r) {
    if (udone) {
        if (uok && umb > 0) r.mb = umb;
        return uok;
    }
    udone = 1;
    uok = 0;
    // udone is already set, so an evaluation without a user fails here each time without calling
    // user_lookup.
    if (uuser.empty()) return 0;
    ugroups.clear();
    char *groups[kUserGroups];
    int n = 0, mb = 0;
    uok = user_lookup(uuser.c_str(), upass.c_str(), groups, &n, kUserGroups, uipaddress.c_str(),
                      0, &mb);
    // Keeps the loops within the groups array should the count come back larger than its size.
    if (n > kUserGroups) n = kUserGroups;
    for (int i = 0; i < n; i++) ugroups.emplace_back(groups[i] ? groups[i] : "");
    if (mb > 0) {
        umb = mb;
        r.mb = mb;
        imsg("Lookup set user limit to %d mb per day\n", mb);
    }
    imsg("User lookup (%s) %s, %d groups \n", uuser.c_str(), uok ? "OK" : "Failed", n);
    if (!uok) return 0;
    user_cache_add(uuser.c_str(), upass.c_str(), groups, n, mb);
    for (int i = 0; i < n; i++) {
        if (i < 4) imsg("chan: %s in usergroup [%d] %s\n", uuser.c_str(), i, ugroups[i].c_str());
        else dmsg("chan: %s in usergroup [%d] %s\n", uuser.c_str(), i, ugroups[i].c_str());
    }
    for (const std::string &g : ugroups) {
        // The length is tested before a name is added, so the last name is kept whole and the text
        // may run somewhat past kLookupMax.
        if (ugrouplist.size() > kLookupMax) break;
        if (!ugrouplist.empty()) ugrouplist += ',';
        ugrouplist += g;
    }
    return 1;
}

int access_isamember(const std::string &group) {
    for (const std::string &g : ugroups)
        if (strcasecmp(g.c_str(), group.c_str()) == 0) return 1;
    return 0;
}

// "groups=" stays in effect for the rest of the list: in "bob,groups=staff,news", bob is compared
// with the user name, staff and news with the user's groups. User names are compared with case,
// group names without. The groups are those ulookup collected, so it has to run first.
int access_ismember(const std::string &name, const std::string &list) {
    int groupmode = 0;
    std::string_view rest(list);
    while (!rest.empty()) {
        size_t c = rest.find(',');
        std::string tok(rest.substr(0, c));
        rest = c == std::string_view::npos ? std::string_view() : rest.substr(c + 1);
        if (strncasecmp(tok.c_str(), "groups=", 7) == 0) {
            groupmode = 1;
            tok.erase(0, 7);
        }
        if (groupmode ? access_isamember(tok) : tok == name) return 1;
    }
    dmsg("user: The user (%s) is not a member of any of (%s) \n", name.c_str(), list.c_str());
    return 0;
}

// Called for rules that have both a user and a password. The password is not compared when
// user_doneauth() holds for the same user, nor, with C_AUTH_WILD, when the rule's user is "*" or
// its password is "*" for that user.
int ulookup2(const std::string &ruser, const std::string &rpass) {
    if (user_doneauth() && uuser == ruser) return 1;
    if (uuser == ruser && upass == rpass) return 1;
    if (config_true(C_AUTH_WILD) && (ruser == "*" || (uuser == ruser && rpass == "*"))) return 1;
    return 0;
}

// Appends the rule's groups to a list, each inverted when asked.
void append_groups(std::string &list, const std::string &groups, int invert) {
    std::string_view rest(groups);
    while (!rest.empty()) {
        size_t c = rest.find(',');
        std::string_view g = rest.substr(0, c);
        rest = c == std::string_view::npos ? std::string_view() : rest.substr(c + 1);
        if (g.empty()) continue;
        std::string item;
        // Inverting swaps allow and deny item by item: "alt.*,!alt.test" becomes
        // "!alt.*,alt.test".
        if (invert) item = g[0] == '!' ? std::string(g.substr(1)) : "!" + std::string(g);
        else item = g;
        // Counts the comma too. An item that does not fit ends the merge, so a pattern is added
        // whole or not at all: 1580 characters and an item of 9 would make 1590, which is over the
        // bound.
        size_t grown = list.size() + (list.empty() ? 0 : 1) + item.size();
        if (grown > kListMax) break;
        if (!list.empty()) list += ',';
        list += item;
    }
}

// A plain rule replaces the list when the user matched; addonly appends in that case; add appends
// either way, inverted for a user who did not match. From "*", an unmatched add rule for
// "alt.test" gives "*,!alt.test". With both options set, add decides.
void access_add(std::string &list, const Rule &r, int matched) {
    const std::string &groups = r.f[4];
    if (!r.add && !r.addonly) {
        if (matched) list = groups;
    } else if (!r.add) {
        if (matched) append_groups(list, groups, 0);
    } else {
        append_groups(list, groups, !matched);
    }
}

// Carried through all rules of one evaluation; each applied rule changes it, and access_check
// copies out what is left at the end.
struct Eval {
    std::string post, read;
    int canpost, canread, canihave, isauth;
};

// The user condition of one matching rule: 1 apply the line (matched says
// whether the user matched), 0 skip the line.
int user_condition(Rule &r, Eval &e, int index, int *matched) {
    // The cases are tested in order, and each relies on the earlier ones having returned: past the
    // two tests for an empty user the rule names one, and $lookup$ must come before the
    // empty-password case or it would be taken for a user list. ulookup may change r.mb.
    const std::string &ruser = r.f[2], &rpass = r.f[3];
    // True for a login; the connect evaluation passes an empty user and password.
    int testing_login = !uuser.empty() && !upass.empty();
    *matched = 1;
    if (ruser.empty() && !rpass.empty()) {
        // A rule with only a password admits exactly the logins that give it.
        if (!upass.empty() && upass == rpass) {
            e.isauth = 1;
            uoutspeed = r.outspeed;
            return 1;
        }
        *matched = 0;
        // During a login a wrong password skips the line, so results of earlier lines stand. At
        // connect the line is applied as unmatched and the peer counts as not authenticated.
        if (testing_login) return 0;
        e.isauth = 0;
        return 1;
    }
    if (ruser.empty()) {
        // A rule without user and password proves nothing about a login, so it neither
        // authenticates nor gives rights while a password is checked.
        if (testing_login) {
            imsg("access: Ignoring line as we are checking the password\n");
            return 0;
        }
        if (uuser.empty()) e.isauth = 1;
        return 1;
    }
    if (strcasecmp(ruser.c_str(), "$lookup$") == 0) {
        *matched = 0;
        // The rule's password field is not looked at; the look-up alone decides. At connect there
        // is no user, so it fails and clears isauth.
        if (ulookup(r)) {
            if (!uuser.empty()) {
                e.isauth = 1;
                uoutspeed = r.outspeed;
                *matched = 1;
            }
        } else {
            e.isauth = 0;
        }
        return 1;
    }
    if (rpass.empty()) {
        *matched = 0;
        // isauth is left as earlier lines set it. Such a line chooses rights for a looked-up user
        // but does not authenticate, so a $lookup$ line has to stand before it.
        if (ulookup(r)) *matched = access_ismember(uuser, ruser) || uuser == ruser;
        return 1;
    }
    if (ulookup2(ruser, rpass)) {
        imsg("Local lookup matched %d\n", index);
        e.isauth = 1;
        uoutspeed = r.outspeed;
        return 1;
    }
    *matched = 0;
    // A line for another user is skipped when a user was given. Without one it applies as
    // unmatched, which marks the peer as still having to log in.
    if (!uuser.empty()) return 0;
    e.isauth = 0;
    return 1;
}

// The flags are set even if the user did not match; for r and p, access_add is what takes matched
// into account when it changes the group lists.
void apply_flags(const Rule &r, Eval &e, int matched) {
    const std::string &flags = r.f[1];
    if (flags.find('r') != std::string::npos) {
        access_add(e.read, r, matched);
        e.canread = 1;
    }
    if (flags.find('p') != std::string::npos) {
        access_add(e.post, r, matched);
        e.canpost = 1;
        // A post list that is exactly "!*" allows no group, so with this setting the post right is
        // withdrawn instead of failing at each article.
        if (config_true(C_ACCESS_POST_WARN) && e.post == "!*") e.canpost = 0;
    }
    if (flags.find('i') != std::string::npos) {
        e.canihave = 1;
        // A feed rule without p puts its groups in the post list directly, whether or not the user
        // matched and regardless of add.
        if (flags.find('p') == std::string::npos) {
            e.post = r.f[4];
            if (config_true(C_IHAVE_ACCESS)) e.canpost = 1;
        }
    }
}

void eval_rule(int index, Eval &e, const char *ipname, const char *ipnum) {
    Rule r;
    int p = parse_rule(afile[index], r);
    if (p == 0) return;
    if (p < 0) {
        imsg("Access: Invalid Line %d  \n", index);
        return;
    }
    // One match is enough, on the host name or on the address.
    if (!ip_match(r.f[0].c_str(), ipname) && !ip_match(r.f[0].c_str(), ipnum)) return;
    // The default area is "a_" and up to 88 characters of the host field, 90 in all. It is set
    // before the user condition, so a line skipped below still names the area.
    thisarea = "a_" + r.f[0].substr(0, kAreaMax - 2);
    int testing_login = !uuser.empty() && !upass.empty();
    if (!(testing_login && r.f[2].empty())) elimit.clear();
    if (!r.area.empty()) thisarea = r.area.substr(0, kAreaMax);
    // An add line builds on a login or open access granted by an earlier line; placed before that
    // line it has no effect.
    if ((r.add || r.addonly) && !e.isauth) return;
    int matched = 1;
    if (!user_condition(r, e, index, &matched)) return;
    if (r.f[1].find('l') != std::string::npos) {
        // Takes back what earlier lines gave but keeps the group lists. Evaluation goes on, so a
        // later line can grant rights again.
        e.canpost = e.canread = e.canihave = e.isauth = 0;
        return;
    }
    apply_flags(r, e, matched);
    // Limits come as a set from the last matched rule and are not merged: after a rule with con=5,
    // a later matching rule without con= puts max_con back to 0.
    if (matched) {
        max_mb = r.mb;
        max_users = r.users;
        max_con = r.con;
        inspeed = r.speed;
        outspeed = r.outspeed;
    }
}

void copy_out(char *dst, const std::string &src) {
    snprintf(dst, kAccessGroups, "%s", src.c_str());
}

// The usage key: clients on the local host are told apart by address only.
std::string usage_key(int ch, const std::string &numcopy) {
    if (numcopy == "127.0.0.1") return chan_getipnum(ch);
    std::string name = chan_getipname(ch);
    if (name.empty() || name == "NULL_ipname") return chan_getipnum(ch);
    return name;
}

int any_right(int ch) { return chan_canread(ch) || chan_canpost(ch) || chan_canihave(ch); }

void apply_pending_limits(int ch, int with_speed) {
    if (user_mb != -1) max_mb = user_mb;
    if (user_con != -1) max_con = user_con;
    if (with_speed && user_speed != -1) chan_setspeeds(ch, chan_xinspeed(ch), user_speed);
    // Used up once, so that limits pushed for one evaluation do not reach the next connection.
    user_mb = user_con = user_speed = -1;
}

// Evaluates the rules into the channel's rights and group lists.
void eval_into(int ch, const std::string &name, const std::string &num, const std::string &u,
               const char *pass) {
    char post[kAccessGroups], read[kAccessGroups];
    int canpost, canread, canihave, isauth;
    access_check(name.c_str(), num.c_str(), u.c_str(), pass, post, read, &canpost, &canread,
                 &canihave, &isauth);
    chan_setrights(ch, canread, canpost, canihave, isauth);
    chan_setgroups(ch, read, post);
}
}  // namespace

// ---- Loading -------------------------------------------------------------------

void access_read() {
    chan_reset_insize();
    const char *path = file_config("access.conf");
    std::vector<std::string> lines;
    int got = read_rules(path, lines);
    if (got < 0) {
        emsg("access: cannot read %s (%s), keeping the rules in force\n", path, strerror(errno));
        broken = 1;
        return;
    }
    broken = 0;
    // Rules are in force already, so an absent file changes nothing and broken stays 0. At start
    // the list is empty, and an empty list gives no rights to anyone.
    if (got == 0) {
        if (!afile.empty()) {
            emsg("access: %s is missing, keeping the rules in force\n", path);
            return;
        }
        emsg("Unable to open {%s} \n", path);
    }
    // Built aside, since name look-ups may take time or fail; afile changes in one step at the
    // end.
    std::vector<std::string> rules;
    if (!config_true(C_NODNS) && config_true(C_ACCESS_FORWARD)) {
        for (const std::string &l : lines) convert_line(l, rules);
    } else {
        rules = std::move(lines);
    }
    afile = std::move(rules);
}

int access_broken() { return broken; }
// Includes blank and comment lines, which are stored too, and one entry for each address of a
// converted name.
int access_nrules() { return static_cast<int>(afile.size()); }

// ---- Evaluation ------------------------------------------------------------------

int access_check(const char *ipname, const char *ipnum, const char *ipuser, const char *ippass,
                 char *postgrps, char *readgrps, int *canpost, int *canread, int *canihave,
                 int *isauth) {
    uclear(ipuser, ippass);
    // Group lists start as everything and rights as nothing, so a connection that matches no rule
    // can do nothing.
    Eval e{"*", "*", 0, 0, 0, 0};
    max_con = max_users = max_mb = 0;
    uipaddress = ipnum ? ipnum : "";
    thisarea.clear();
    // There is no early exit: each rule is tried, and the order in the file decides which one has
    // the last word.
    for (int i = 0; i < static_cast<int>(afile.size()); i++)
        eval_rule(i, e, ipname ? ipname : "", ipnum ? ipnum : "");
    copy_out(postgrps, e.post);
    copy_out(readgrps, e.read);
    *canpost = e.canpost;
    *canread = e.canread;
    *canihave = e.canihave;
    *isauth = e.isauth;
    return 1;
}

AccessLimits access_limits() {
    // area points into module state and is valid until the next evaluation; a caller that needs it
    // longer has to copy it.
    return AccessLimits{max_mb, max_users, max_con, inspeed, outspeed, uoutspeed, thisarea.c_str()};
}

void chan_setipname(int ch, const char *ipname) {
    chan_setipname_raw(ch, ipname);
    elimit.clear();
    inspeed = outspeed = 0;
    std::string name = std::string(chan_getipname(ch)).substr(0, kCopyMax);
    std::string num = std::string(chan_getipnum(ch)).substr(0, kCopyMax);
    if (config_true(C_AUTH_VIRTUAL_IP)) {
        // With virtual addresses each pattern is compared with "name@local", so rules can differ
        // by the local address the client reached.
        const char *local = nntp_localip(ch);
        name += std::string("@") + local;
        num += std::string("@") + local;
        imsg("auth_virtual true, so ipname = (%s)  ipnum = (%s) \n", name.c_str(), num.c_str());
    }
    eval_into(ch, name, num, "", "");
    chan_setspeeds(ch, inspeed, outspeed);
    if (inspeed) imsg("Channel inspeed set to %d\n", inspeed);
    if (outspeed) imsg("Channel outspeed set to %d\n", outspeed);
    chan_setarea(ch, thisarea.c_str());
    // Has to follow the evaluation, which resets the limits, and chan_setspeeds, which would
    // overwrite a pushed speed. It has to come before ml_login, which takes the final values.
    apply_pending_limits(ch, 1);
    if (config_true(C_ML_DISABLE) || !any_right(ch)) return;
    imsg("max_mb = %d, max_con=%d, max_users=%d\n", max_mb, max_con, max_users);
    std::string key = usage_key(ch, num);
    std::string a = thisarea.empty() ? "(noarea)" : thisarea;
    char reason[600] = "";
    // A refusal at connect does not close the channel here; the text is kept for chan_elimit and
    // the caller acts on it. Usage is counted under the host and area, while chan_check counts it
    // under the user.
    if (!ml_login(ch, key.c_str(), a.c_str(), max_con, max_users, max_mb * 10000, reason, 0)) {
        imsg("Limit (%s) set ml_disable true to disable these limits\n", reason);
        elimit = reason;
    }
}

int chan_check(int ch, const char *password) {
    std::string pw = password ? password : "";
    // parse_rule lowers the rule's password under the same setting, so both sides have to be
    // treated alike.
    if (!config_true(C_AUTH_CASE)) lower(pw);
    uoutspeed = outspeed = 0;
    ugrouplist.clear();
    c_reason.clear();
    elimit.clear();
    std::string name = std::string(chan_getipname(ch)).substr(0, kCopyMax);
    std::string num = std::string(chan_getipnum(ch)).substr(0, kCopyMax);
    std::string u = std::string(chan_getuser(ch)).substr(0, kCopyMax);
    if (config_true(C_AUTH_VIRTUAL_LOGIN)) {
        // For "bob@site" the host name and address get "@site" added, which lets rules for that
        // domain match.
        size_t at = u.find('@');
        if (at != std::string::npos) {
            name += u.substr(at);
            num += u.substr(at);
        } else {
            imsg("auth_virtual_login failed as user did not specify domain (%s)\n", u.c_str());
        }
    }
    if (config_true(C_AUTH_VIRTUAL_IP)) {
        std::string local = std::string("@") + nntp_localip(ch);
        name += local;
        num += local;
        if (config_true(C_AUTH_VIRTUAL_USER) && !u.empty()) u += local;
        imsg("auth_virtual true, so user = (%s) ipname = (%s)  ipnum = (%s) \n", u.c_str(),
             name.c_str(), num.c_str());
    }
    if (config_true(C_AUTH_DLL)) {
        char post[kAccessGroups] = "", read[kAccessGroups] = "";
        int auth = chan_isauth(ch);
        dll_auth(name.c_str(), num.c_str(), u.c_str(), pw.c_str(), post, read, &auth);
        chan_setgroups(ch, "", "");
        return chan_isauth(ch);
    }
    eval_into(ch, name, num, u, pw.c_str());
    c_reason = elimit;
    if (!chan_isauth(ch)) return 0;
    apply_pending_limits(ch, 0);
    if (!config_true(C_ML_DISABLE) && any_right(ch)) {
        imsg("LOGGEDIN: max_mb = %d, max_con=%d, max_users=%d\n", max_mb, max_con, max_users);
        std::string key = usage_key(ch, num);
        char reason[600] = "";
        if (!ml_login(ch, key.c_str(), chan_getuser(ch), max_con, max_users, max_mb * 10000,
                      reason, 1)) {
            wmsg("Exceeded: %s\n", reason);
            // eval_into has already marked the channel as authenticated; that has to be undone, or
            // a login refused for its limits would still count.
            chan_setauth(ch, 0);
            c_reason = reason;
            return 0;
        }
    }
    chan_setusergroups(ch, ugrouplist.c_str());
    // A login that ends with the feed right alone is refused, as it could neither read nor post.
    if (!chan_canread(ch) && !chan_canpost(ch)) return 0;
    // A speed of 0 means the rules gave none, so the channel keeps the one it has.
    int in = inspeed > 0 ? inspeed : chan_xinspeed(ch);
    int out = outspeed > 0 ? outspeed : chan_xoutspeed(ch);
    chan_setspeeds(ch, in, out);
    return 1;
}

const char *chan_elimit() { return elimit.c_str(); }
const char *chan_reason() { return c_reason.c_str(); }

// Has to be called before the evaluation it is meant for, which uses the values and clears them.
int chan_setlimits(int mb, int con, int speed) {
    user_mb = mb;
    user_con = con;
    user_speed = speed;
    return 1;
}

// ---- Speeds ------------------------------------------------------------------------

int chan_inspeed(int ch) {
    int own = chan_xinspeed(ch);
    if (own > 0) return own;
    int v = atoi(config_get(C_MAX_SPEED));
    // Unset is no limit: 100 MB/s, once taken for that, holds back a single
    // feed of today.
    if (v == 0) return 0;
    // 20000 is taken as no real limit and gives 10000000; the notice is logged once until
    // access_reset.
    if (v == 20000) {
        if (!warned_speed) {
            imsg("Ignoring max_speed setting, use anything other than 20000 if you want to "
                 "limit the speed\n");
            warned_speed = 1;
        }
        return 10000000;
    }
    return v;
}

int chan_outspeed(int ch) {
    int own = chan_xoutspeed(ch);
    if (own > 0) return own;
    if (max_out < 0) max_out = atoi(config_get(C_MAX_OUT));
    // MAX_OUT of 0 gives a very high number here, whereas chan_inspeed returns 0 for no limit.
    return max_out == 0 ? 100000000 : max_out;
}

void chan_setinspeed(int ch, int bytes) { chan_setspeeds(ch, bytes, chan_xoutspeed(ch)); }
void access_reset_maxout() { max_out = -1; }

// ---- Patterns and hooks ----------------------------------------------------------

int ip_match(const char *patterns, const char *address) {
    if (!patterns || !address) return 0;
    std::string_view rest(patterns);
    // Empty items are passed over and do not count towards kMaxPatterns, so "a,,b" is two
    // patterns. A null argument or an empty list matches nothing.
    for (int n = 0; n < kMaxPatterns && !rest.empty();) {
        size_t c = rest.find(',');
        std::string_view p = rest.substr(0, c);
        rest = c == std::string_view::npos ? std::string_view() : rest.substr(c + 1);
        if (p.empty()) continue;
        n++;
        if (ip_match_one(p, address)) return 1;
    }
    return 0;
}

int dll_auth(const char *, const char *, const char *, const char *, char *, char *, int *) {
    return 1;
}
int dll_group(const char *, const char *, int) { return 1; }

// Emptying afile matters for the next access_read: a missing file then counts as a first start and
// is not answered by keeping old rules.
void access_reset() {
    afile.clear();
    broken = 0;
    thisarea.clear();
    elimit.clear();
    c_reason.clear();
    max_mb = max_users = max_con = inspeed = outspeed = uoutspeed = 0;
    user_mb = user_con = user_speed = -1;
    uuser.clear();
    upass.clear();
    uipaddress.clear();
    ugrouplist.clear();
    udone = uok = umb = 0;
    ugroups.clear();
    max_out = -1;
    warned_speed = 0;
}
