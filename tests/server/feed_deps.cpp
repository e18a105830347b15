// feed_deps.cpp: least stand-ins for what the feed table, routing, the
// disk-space guard and the usage records call in modules not in the tree
// yet. Each records the call or answers from fdeps (feed_deps.h).
// Weak, so that each module's real entry takes over once it is linked.
#include "tests/server/feed_deps.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/conf.h"
#include "lib/str.h"
#include "lib/vopal.h"

#define WEAK __attribute__((weak))

FeedDeps fdeps;

namespace {
std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}
std::string text_of(String s) { return s ? std::string(str_s(s), str_len(s)) : ""; }
}  // namespace

// ---- Store figures ----------------------------------------------------------------------
WEAK int diskuse_get() { return 0; }
WEAK int db_total_space() { return 0; }

// ---- History, expiry, reports ----------------------------------------------------------
WEAK int is_expiring() { return fdeps.expiring; }
WEAK int is_expring() { return fdeps.expring; }
WEAK int rad_acct(const char *user, int bytes, const char *server, const char *secret) {
    fdeps.radius.push_back(std::string(user) + " " + std::to_string(bytes) + " " + server + " " +
                           secret);
    return 1;
}

// ---- Spam refusals ----------------------------------------------------------------------------
WEAK void set_rej_silent(int flag) { fdeps.silent = flag; }
// First header line of that name (case ignored), value after the blanks.
WEAK const char *get_ahead(String article, const char *name) {
    static std::string value;
    value.clear();
    std::string a = text_of(article), n = lower(name);
    size_t end = a.find("\r\n\r\n");
    size_t pos = 0;
    while (pos < end && pos < a.size()) {
        size_t eol = a.find("\r\n", pos);
        if (eol == std::string::npos) eol = a.size();
        std::string line = a.substr(pos, eol - pos);
        if (lower(line.substr(0, n.size())) == n) {
            size_t v = line.find_first_not_of(" \t", n.size());
            value = v == std::string::npos ? "" : line.substr(v);
            break;
        }
        pos = eol + 2;
    }
    return value.c_str();
}
