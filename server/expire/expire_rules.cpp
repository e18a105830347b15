// expire_rules.cpp: expire.conf and what is derived from it: the rule of
// each group (rule mode) with its cache, the pile tables (pile mode), the
// split-group flags, and the age test that incoming articles meet.
// Before touching this file:
// - The lines are replaced whole by each load that reads the file; a load
//   that cannot read it keeps the lines it had (only the first load starts
//   from nothing), so a reload with a missing file changes no rule.
// - Every matching "upto" line starts from the defaults: the last matching
//   line decides the whole rule.
// - The rule cache is cleared at every load, every 560 seconds and when the
//   disk use has fallen by two points or more since it was filled.
// - "Now" of the age test is the main loop's current second (xtime_now), so
//   that every article of one pass is judged against the same clock.
// - The pile number tables are never reset: a reload that drops a pile
//   number leaves that number's old values in place.
#include "server/expire/expire.h"
#include "server/expire/expire_int.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "lib/sary.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/ctl/ctl.h"
#include "server/store/db.h"
#include "server/group/group.h"

namespace {
constexpr int kDefaultTooOld = 35;       // days, when TOO_OLD is 0 or unset
constexpr long kFutureSlack = 345600;    // fixed: 4 days ahead is still taken
constexpr int kLineCopy = 599;           // fixed: an "upto" line is read from a copy this long
constexpr int kPileCopy = 999;           // fixed: the same for a "pile" line
constexpr size_t kSplitListMax = 5000;   // fixed: reading stops once the list is longer
constexpr int kMaxWords = 500;           // words of one line taken
constexpr int kPatternMax = 400;         // fixed: characters of an "upto" pattern matched
constexpr int kCacheSeconds = 560;       // the rule cache is cleared this often
constexpr int kPileRows = 300;           // fixed: room for pile lines and numbers
constexpr int kPileTop = 30;             // fixed: highest pile number accepted

const ExpireRule kDefaults = {0, 10000, 0, 9999999, 99999, 100000};

int too_old_ignore;
int useage;
std::vector<unsigned char> issplit;

Sary expire_lines;       // the lines of expire.conf
bool loaded;
ExpireRule working = kDefaults;
std::vector<ExpireRule *> rcache;
int nrcache;
time_t cache_cleared;
int pused_old;
int pused;
int remember;
int reserve;
int total_size;
bool warned_remember, warned_remember_pile;
std::string curgrp;      // the name the "upto" patterns match

struct PileRow {
    std::string match;
    int n;
    double max, days;
    int sort, unread, nopen;
};
std::vector<PileRow> rows;
// A pile number no line names has no limit, no age and one open file.
struct PileNumbers {
    double xmax[kPileRows], xdays[kPileRows];
    int xnopen[kPileRows];
    PileNumbers() {
        for (int p = 0; p < kPileRows; p++) {
            xmax[p] = xdays[p] = -1;
            xnopen[p] = 1;
        }
    }
} numbers;
double *pile_xmax = numbers.xmax, *pile_xdays = numbers.xdays;
int *pile_xnopen = numbers.xnopen;
int pile_xsort[kPileRows], pile_xunread[kPileRows], pile_base[kPileRows];
std::vector<int> pile_htopile;
int top_pile, top_pile_nf, unread_pile = -1;
double pile_tot = 100.0;
int ispile;

time_t now_second() { return xtime_now > 0 ? xtime_now : lib_gmtime(); }

int to_int(const char *s) {
    while (*s == ' ' || *s == '\t') s++;
    int v = 0;
    std::from_chars(s, s + strlen(s), v);
    return v;
}

double to_double(const char *s) { return strtod(s, nullptr); }

// The words of a line (a copy of at most max characters).
std::vector<std::string> words_of(const char *line, int max) {
    std::vector<char> copy(static_cast<size_t>(max) + 1);
    ncpy(copy.data(), line, max);
    char *w[kMaxWords];
    int n = token_split(copy.data(), w, " \t\r\n", kMaxWords);
    return std::vector<std::string>(w, w + n);
}

const char *first_word(const char *line) { return get_word(line, 0); }

bool ignorable(const char *word) { return !*word || *word == '#'; }

// The pattern of one "upto" line when it carries "split", else "" with *split 0.
std::string split_pattern(const char *line, int *split) {
    std::vector<std::string> w = words_of(line, kLineCopy);
    std::string pattern;
    *split = 0;
    for (size_t i = 0; i < w.size(); i++) {
        if (strcmpnc(w[i].c_str(), "groups") == 0) pattern = i + 1 < w.size() ? w[i + 1] : "";
        if (strcmpnc(w[i].c_str(), "split") == 0) *split = 1;
    }
    return pattern;
}

// The comma list of the split lines' patterns.
std::string split_list(Sary lines) {
    std::string list;
    for (int i = 0; i < s_len(lines) && list.size() <= kSplitListMax; i++) {
        const char *line = s_line(lines, i);
        if (!line || strcmpnc(first_word(line), "upto") != 0) continue;
        int split = 0;
        std::string pattern = split_pattern(line, &split);
        if (!split) continue;
        if (!list.empty()) list += ",";
        list += pattern;
    }
    return list;
}

// The faults that stop the server at start-up: pile and upto lines mixed,
// a word of no meaning on a pile line. "" when there is none.
std::string fatal_fault(Sary lines) {
    bool upto = false, pile = false;
    for (int i = 0; i < s_len(lines); i++) {
        const char *line = s_line(lines, i);
        if (!line) continue;
        std::string w = get_word(line, 0);
        if (strcmpnc(w.c_str(), "upto") == 0) upto = true;
        if (strcmpnc(w.c_str(), "pile") != 0) continue;
        std::vector<std::string> ws = words_of(line, kPileCopy);
        int n = ws.size() > 1 ? to_int(ws[1].c_str()) : -1;
        if (ws.size() < 3 || n < 0 || n > kPileTop) continue;  // ignored with its own message
        bool whole = true;
        for (size_t k = 2; k < ws.size() && whole; k++) {
            const char *key = ws[k].c_str();
            if (strcmpnc(key, "groups") == 0 || strcmpnc(key, "use") == 0 || strcmpnc(key, "nopen") == 0 ||
                strcmpnc(key, "days") == 0) {
                if (k + 1 >= ws.size()) whole = false;  // the line is dropped, the rest stands
                k++;
            } else if (strcmpnc(key, "sort") != 0 && strcmpnc(key, "unread") != 0) {
                return "FATAL Invalid line in expire.conf " + std::string(line) + "\n";
            }
        }
        if (whole) pile = true;
    }
    if (pile && upto) return "FATAL: Cannot define pile AND upto rules in expire.conf\n";
    return "";
}

void ensure_loaded() {
    if (!loaded) expire_load();
}

void clear_period() {
    expire_cache_clear();
    pused_old = pused;
    cache_cleared = lib_time();
}

// One "pile" line into the entry rows; a word of no meaning stops the server.
void expire_pile_add(const char *line) {
    if (remember == 0 && !warned_remember_pile) {
        emsg("expire: Must define remember at top of expire file\n");
        warned_remember_pile = true;
    }
    std::vector<std::string> w = words_of(line, kPileCopy);
    int n = w.size() > 1 ? to_int(w[1].c_str()) : -1;
    if (w.size() < 2 || n < 0 || n > kPileTop) {
        emsg("Pile value bad must be in the range 1...30 (%s)\n", line);
        return;
    }
    if (n + 1 > top_pile) top_pile = n + 1;
    PileRow r{"", n, -1.0, -1, 0, 0, 1};
    if (w.size() == 2) {
        emsg("fatal: groups must be second word in expire.conf (%s)\n", line);
        return;
    }
    for (size_t i = 2; i < w.size(); i++) {
        const char *k = w[i].c_str();
        bool has_value = i + 1 < w.size();
        if (strcmpnc(k, "groups") == 0) {
            if (!has_value) {
                emsg("fatal3: groups must be second word in expire.conf (%s) \n", line);
                return;
            }
            r.match = w[++i];
            strlwr(r.match.data());
        } else if (strcmpnc(k, "use") == 0 || strcmpnc(k, "nopen") == 0 || strcmpnc(k, "days") == 0) {
            if (!has_value) {
                emsg("fatal3: use must be second word in expire.conf (%s) \n", line);
                return;
            }
            const char *v = w[++i].c_str();
            if (strcmpnc(k, "use") == 0) r.max = to_double(v);
            else if (strcmpnc(k, "nopen") == 0) r.nopen = to_int(v);
            else r.days = to_int(v);
        } else if (strcmpnc(k, "sort") == 0) {
            r.sort = 1;
        } else if (strcmpnc(k, "unread") == 0) {
            r.unread = 1;
        } else {
            emsg("Invalid word in pile line in expire.conf (%s)\n", k);
            emsg("FATAL Invalid line in expire.conf %s\n", line);
            vopal_exit("Invalid line in expire.conf, cannot continue", __FILE__, __LINE__);
        }
    }
    int s = db_nspool();
    imsg("pile init nopen=%d, use %g %d %d\n", r.nopen, r.max, config_true(C_PILE_NOPEN) ? 1 : 0, s);
    if (r.nopen == 1 && config_true(C_PILE_NOPEN) && r.max > 10.0) {
        int v = s / 3;
        if (v > 4) v = 4;
        if (s == 3 || s == 4) v = 2;
        if (v < 1) v = 1;
        r.nopen = v;
        imsg("pile nopen %d\n", r.nopen);
    }
    if (static_cast<int>(rows.size()) >= kPileRows) {
        emsg("expire: more than %d pile lines in expire.conf, ignoring (%s)\n", kPileRows, line);
        return;
    }
    rows.push_back(r);
}
}  // namespace

// ---- The rule of a group ----------------------------------------------------------------

const ExpireRule &expire_rule() { return working; }

int expire_load() {
    Sary fresh = s_alloc();
    const char *path = file_config("expire.conf");
    bool readable = lib_exists(path);
    if (readable) s_read_long(fresh, path);
    if (!readable && loaded) {
        emsg("expire: cannot read %s, keeping the rules loaded before\n", path);
        s_free(fresh);
        return 0;
    }
    std::string fault = fatal_fault(fresh);
    if (!fault.empty()) {
        // A broken file stops only the start; a reload keeps the rules held.
        if (!loaded) {
            emsg("%s", fault.c_str());
            vopal_exit(fault.find("AND") != std::string::npos ? "Cannot define pile AND upto rules in expire.conf"
                                                              : "Invalid line in expire.conf, cannot continue",
                       __FILE__, __LINE__);
        }
        emsg("expire: %s is broken, keeping the rules loaded before: %s", path, fault.c_str());
        s_free(fresh);
        return 0;
    }
    if (expire_lines) s_free(expire_lines);
    expire_lines = fresh;
    loaded = true;
    expire_cache_clear();
    expire_pile_load();
    return readable ? 1 : 0;
}

void expire_set_groupname(const char *name) { curgrp = name ? name : ""; }

void expire_set_pused(int percent) { pused = percent; }

void expire_cache_reference() { pused_old = pused; }

void expire_rules(int g) {
    ensure_loaded();
    int limit = max_groups > 0 ? max_groups : group_n();
    if (g < 0 || g >= limit) return;
    if (static_cast<int>(rcache.size()) < limit) rcache.resize(static_cast<size_t>(limit), nullptr);
    time_t now = lib_time();
    if (now - cache_cleared > kCacheSeconds) clear_period();
    if (pused_old - pused > 1) {
        imsg("expire: Disk usage changed, using new rules %d%%->%d%%\n", pused_old, pused);
        clear_period();
    }
    if (rcache[g]) {
        working = *rcache[g];
        return;
    }
    working = kDefaults;
    for (int i = 0; i < s_len(expire_lines); i++) {
        const char *line = s_line(expire_lines, i);
        if (!line) continue;
        std::string w = first_word(line);
        if (ignorable(w.c_str())) continue;
        if (strcmpnc(w.c_str(), "upto") == 0) expire_upto(line);
        else if (strcmpnc(w.c_str(), "remember") == 0) expire_remember(line);
        else if (strcmpnc(w.c_str(), "total") == 0) expire_total(line);
        else if (strcmpnc(w.c_str(), "reserve") == 0 || strcmpnc(w.c_str(), "pile") == 0) continue;
        else emsg("expire: syntax error in expire.conf line %d (%s)\n", i, w.c_str());
    }
    rcache[g] = new ExpireRule(working);
    if (g + 1 > nrcache) nrcache = g + 1;
}

void expire_upto(const char *line) {
    if (remember == 0 && !warned_remember) {
        emsg("expire: Must define remember at top of expire file\n");
        warned_remember = true;
    }
    std::vector<std::string> w = words_of(line, kLineCopy);
    int pct = w.size() > 1 ? to_int(w[1].c_str()) : 0;
    if (pused >= pct) return;
    if (w.size() < 3) {
        emsg("fatal: groups must be second word in expire.conf (%s)\n", line);
        return;
    }
    if (strcmpnc(w[2].c_str(), "groups") != 0) {
        emsg("fatal2: groups must be second word in expire.conf (%s)\n", line);
        return;
    }
    if (w.size() < 4) {
        emsg("fatal3: groups must be second word in expire.conf (%s) \n", line);
        return;
    }
    std::string pattern = w[3].substr(0, kPatternMax);
    if (group_match(pattern.c_str(), curgrp.c_str())) expire_set(line);
}

void expire_set(const char *line) {
    working = kDefaults;
    std::vector<std::string> w = words_of(line, kLineCopy);
    for (size_t i = 4; i < w.size(); i++) {
        std::string k = w[i];
        if (strcmpnc(k.c_str(), "split") == 0) continue;
        strlwr(k.data());
        if (i + 1 >= w.size()) {
            emsg("Syntax error in expire.conf\n");
            return;
        }
        const char *v = w[++i].c_str();
        if (k == "keep") working.keep = static_cast<int>(to_double(v) * 24.0);
        else if (k == "purge") working.purge = static_cast<int>(to_double(v) * 24.0);
        else if (k == "default") working.xnormal = static_cast<int>(to_double(v) * 24.0);
        else if (k == "maxitems") working.maxitems = to_int(v);
        else if (k == "minitems") working.minitems = to_int(v);
        else if (k == "unread") working.unread = to_int(v) * 24;
        else emsg("Syntax error in expire.conf {%s} \n", k.c_str());
    }
}

void expire_remember(const char *line) { remember = to_int(get_word(line, 1)); }

int expire_getremember() {
    ensure_loaded();
    return remember;
}

void expire_total(const char *line) {
    int n = to_int(get_word(line, 1));
    if (n <= 0) return;  // a total of 0 or a non-number would divide by zero
    total_size = n;
    pused = diskuse_get() / n;
}

void expire_reserve(const char *line) { reserve = to_int(get_word(line, 1)); }

void expire_cache_clear() {
    for (int i = 0; i < nrcache && i < static_cast<int>(rcache.size()); i++) {
        delete rcache[i];
        rcache[i] = nullptr;
    }
    nrcache = 0;
}

void expire_malloc_groups() {
    issplit.assign(static_cast<size_t>(max_groups > 0 ? max_groups : 0), 0);
    min_clear();
}

// ---- Split rules -----------------------------------------------------------------------

void split_find() {
    expire_load();
    int ngroups = group_n();
    issplit.assign(ngroups > 0 ? ngroups : 0, 0);
    if (!config_true(C_DB_SPLIT)) return;
    imsg("Finding split rules in expire.conf\n");
    std::string list = split_list(expire_lines);
    imsg("Split rules (%.100s) \n", list.c_str());
    strlwr(list.data());
    int found = 0;
    for (int g = 0; g < ngroups; g++) {
        if (list.empty() || !group_match(list.c_str(), group_namelc(g))) continue;
        issplit[g] = 1;
        found++;
    }
    imsg("Finished finding split rules, found %d groups\n", found);
}

int split_check(int g) {
    if (g < 0 || static_cast<size_t>(g) >= issplit.size()) return 0;
    return issplit[g];
}

// ---- Pile tables --------------------------------------------------------------------------

int expire_pile_load() {
    ispile = 0;
    rows.clear();
    db_reload();
    bool upto = false;
    for (int i = 0; expire_lines && i < s_len(expire_lines); i++) {
        const char *line = s_line(expire_lines, i);
        if (!line) continue;
        std::string w = first_word(line);
        if (ignorable(w.c_str())) continue;
        if (strcmpnc(w.c_str(), "upto") == 0) upto = true;
        else if (strcmpnc(w.c_str(), "remember") == 0) expire_remember(line);
        else if (strcmpnc(w.c_str(), "reserve") == 0) expire_reserve(line);
        else if (strcmpnc(w.c_str(), "pile") == 0) expire_pile_add(line);
        else if (strcmpnc(w.c_str(), "total") == 0) continue;
        else emsg("expire: pile, syntax error in expire.conf line %d (%s)\n", i, w.c_str());
    }
    if (!rows.empty() && upto) {
        emsg("FATAL: Cannot define pile AND upto rules in expire.conf\n");
        vopal_exit("Cannot define pile AND upto rules in expire.conf", __FILE__, __LINE__);
    }
    for (const PileRow &r : rows) {
        pile_xmax[r.n] = r.max;
        pile_xdays[r.n] = r.days;
        pile_xsort[r.n] = r.sort;
        pile_xunread[r.n] = r.unread;
        pile_xnopen[r.n] = r.nopen;
    }
    unread_pile = -1;
    for (int p = 0; p < top_pile; p++)
        if (pile_xunread[p]) unread_pile = p;
    top_pile_nf = 0;
    pile_htopile.clear();
    for (int p = 0; p < top_pile; p++) {
        int nf = pile_xnopen[p] > 0 ? pile_xnopen[p] : 1;
        pile_base[p] = top_pile_nf;
        for (int i = 0; i < nf; i++) pile_htopile.push_back(p);
        top_pile_nf += nf;
    }
    imsg("Unread pile is %d\n", unread_pile);
    pile_tot = 100.0;
    if (rows.empty()) return 0;
    ispile = 1;
    imsg("ispile = true\n");
    int n = group_n();
    for (int g = 0; g < n; g++) gage_setpile(g);
    return n;
}

int expire_ispile() {
    ensure_loaded();
    return ispile;
}

void gage_setpile(int g) {
    if (!ispile) return;
    char name[301];
    ncpy(name, group_namelc(g), 300);
    int pile = 0;
    for (const PileRow &r : rows)
        if (group_match(r.match.c_str(), name)) pile = r.n;
    gage_sethash(g, pile);
}

int expire_npiles() { return top_pile; }
int expire_npiles_nf() { return top_pile_nf; }
int expire_unread_pile() { return unread_pile; }

const char *expire_pile_groups(int p) {
    for (const PileRow &r : rows)
        if (r.n == p) return r.match.c_str();
    return "none-old-format";
}

double expire_pile_get(int p) {
    if (p < 0 || p >= kPileRows) return -1.0;
    if (pile_tot == 0) pile_tot = 100.0;
    return pile_xmax[p] < 0 ? -1.0 : pile_xmax[p] / pile_tot;
}

int expire_pile_nopen(int p) { return p >= 0 && p < kPileRows ? pile_xnopen[p] : 1; }
int expire_pile_base(int p) { return p >= 0 && p < kPileRows ? pile_base[p] : 0; }
int expire_htopile(int i) { return i >= 0 && i < static_cast<int>(pile_htopile.size()) ? pile_htopile[i] : 0; }
double expire_pile_days(int p) { return p >= 0 && p < kPileRows ? pile_xdays[p] : -1; }
int expire_pile_sort(int p) { return p >= 0 && p < kPileRows ? pile_xsort[p] : 0; }
int expire_pile_unread(int p) { return p >= 0 && p < kPileRows ? pile_xunread[p] : 0; }

// ---- Age test of incoming articles -------------------------------------------------

int expire_toold(const char *date) {
    if (too_old_ignore) return 0;
    int limit = atoi(config_get(C_TOO_OLD));
    if (limit <= 0) limit = kDefaultTooOld;
    if (useage > 0) limit = useage;
    useage = 0;
    time_t now = now_second();
    time_t when = parsedate(date ? date : "");
    time_t oldest = now - static_cast<time_t>(limit) * 86400;
    if (when < oldest) {
        imsg("too_old %d<%d days %d\n", static_cast<int>(when), static_cast<int>(oldest), limit);
        return 1;
    }
    if (!config_true(C_FUTURE_OK) && when > now + kFutureSlack) {
        imsg("Dated in the future, %s (%d %d %d)\n", date, static_cast<int>(when),
             static_cast<int>(now), static_cast<int>(lib_gmtime()));
        return 1;
    }
    return 0;
}

void too_old_off() { too_old_ignore = 1; }
void set_useage(int days) { useage = days; }

void expire_rules_reset() {
    expire_cache_clear();
    rcache.clear();
    too_old_ignore = useage = 0;
    issplit.clear();
    if (expire_lines) s_free(expire_lines);
    expire_lines = nullptr;
    loaded = false;
    working = kDefaults;
    cache_cleared = 0;
    pused_old = pused = remember = reserve = total_size = 0;
    warned_remember = warned_remember_pile = false;
    curgrp.clear();
    rows.clear();
    numbers = PileNumbers{};
    for (int p = 0; p < kPileRows; p++) pile_xsort[p] = pile_xunread[p] = pile_base[p] = 0;
    pile_htopile.clear();
    top_pile = top_pile_nf = 0;
    unread_pile = -1;
    pile_tot = 100.0;
    ispile = 0;
}
