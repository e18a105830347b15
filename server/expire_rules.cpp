// expire_rules.cpp: the parts of the expiry rules that incoming articles meet:
// the age test of an article's Date header and the split-group flags read
// from the "upto ... split" lines of expire.conf.
// Before touching this file:
// - "Now" of the age test is the main loop's current second (xtime_now), so
//   that every article of one pass is judged against the same clock.
// - The split flags are one byte per group index, rebuilt whole by split_find;
//   groups created later stay unmarked until the next split_find.
#include "server/expire.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "lib/sary.h"
#include "lib/words.h"
#include "server/group.h"

namespace {
constexpr int kDefaultTooOld = 35;       // days, when TOO_OLD is 0 or unset
constexpr long kFutureSlack = 345600;    // fixed: 4 days ahead is still taken
constexpr int kLineCopy = 599;           // fixed: an "upto" line is read from a copy this long
constexpr size_t kSplitListMax = 5000;   // fixed: reading stops once the list is longer
constexpr int kMaxWords = 500;           // words of one line taken

int too_old_ignore;
int useage;
std::vector<unsigned char> issplit;

time_t now_second() { return xtime_now > 0 ? xtime_now : lib_gmtime(); }

// The pattern of one "upto" line when it carries "split", else "" with *split 0.
std::string split_pattern(const char *line, int *split) {
    char copy[kLineCopy + 1];
    ncpy(copy, line, kLineCopy);
    char *words[kMaxWords];
    int n = token_split(copy, words, " \t\r\n", kMaxWords);
    std::string pattern;
    *split = 0;
    for (int i = 0; i < n; i++) {
        if (strcmpnc(words[i], "groups") == 0) pattern = i + 1 < n ? words[i + 1] : "";
        if (strcmpnc(words[i], "split") == 0) *split = 1;
    }
    return pattern;
}

// The comma list of the split lines' patterns.
std::string split_list(Sary lines) {
    std::string list;
    for (int i = 0; i < s_len(lines) && list.size() <= kSplitListMax; i++) {
        const char *line = s_line(lines, i);
        if (!line || strcmpnc(get_word(line, 0), "upto") != 0) continue;
        int split = 0;
        std::string pattern = split_pattern(line, &split);
        if (!split) continue;
        if (!list.empty()) list += ",";
        list += pattern;
    }
    return list;
}
}  // namespace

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

// ---- Split rules ---------------------------------------------------------------------

void split_find() {
    Sary lines = s_alloc();
    s_read(lines, file_config("expire.conf"));
    int ngroups = group_n();
    issplit.assign(ngroups > 0 ? ngroups : 0, 0);
    if (!config_true(C_DB_SPLIT)) {
        s_free(lines);
        return;
    }
    imsg("Finding split rules in expire.conf\n");
    std::string list = split_list(lines);
    s_free(lines);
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
