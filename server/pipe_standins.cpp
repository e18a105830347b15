// pipe_standins.cpp: least versions of the calls the acceptance pipeline,
// the transit commands and the input threads make into work that is not in
// the tree yet: header fields and the overview line, the debug store, the
// external filter, NoCeM, the news-to-mail gateway, header-only groups,
// multi-part sets, control messages, Supersedes, moderated posts, hidden
// empty groups, store piles, Lines counting, the store's split mark and copy
// undo and the per-channel feed counters.
// Built into the stand-in archive with later.cpp and weak, so the module
// that owns a name (or a test program's stand-in) takes its place; each does
// nothing, or answers "taken / not kept / not found".
#include <cstring>
#include <string>

#include "lib/str.h"
#include "lib/words.h"
#include "server/pipedeps.h"

#define WEAK __attribute__((weak))

WEAK int debug_store_item(String) { return 1; }
WEAK int filter_isok(const char *, int) { return 235; }  // no filter program: accepted
WEAK int nocem_filter(String, char **, int) { return 0; }
WEAK void tomail_feed(const char *, const char *, int *, int, const char *, int) {}
WEAK int hdr_addmap(int, int) { return 1; }
WEAK int part_check(const char *, const char *, const char *, int) { return 0; }
WEAK int part_write_complete() { return 1; }
WEAK int ctl_process(const char *, String) { return 1; }  // stored in its control group
WEAK void item_super(const char *) {}
WEAK void post_setmodgrp(int) {}
WEAK int empty_isempty(const char *) { return 0; }
WEAK int empty_unempty(const char *) { return 0; }
WEAK void gage_choose(int *, int) {}
WEAK void db_setsplit(int) {}
WEAK void db_add_undo() {}

// No overview lines yet.
WEAK void item_set_last_len(int) {}
WEAK String xover_make(String, int) { return nullptr; }
WEAK void item_xover_write_cached(int, int, String, int) {}

// The value of the first head line named field (any case), "" when absent;
// a Message-ID value is trimmed to its angle brackets.
WEAK char *get_ahead(String text, const char *field) {
    static char value[20000];
    std::string name = field;
    if (name.find(':') == std::string::npos) name += ":";
    const char *s = str_s(text);
    int len = str_len(text), pos = 0;
    value[0] = 0;
    while (pos < len) {
        const char *nl = static_cast<const char *>(memchr(s + pos, '\n', len - pos));
        int end = nl ? static_cast<int>(nl - s) : len;
        if (end - pos <= 1) break;  // the empty line ends the head
        if (end - pos >= static_cast<int>(name.size()) &&
            strncmpnc(s + pos, name.c_str(), static_cast<int>(name.size())) == 0) {
            std::string v(s + pos + name.size(), end - pos - name.size());
            while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.pop_back();
            size_t b = v.find_first_not_of(" \t");
            v = b == std::string::npos ? "" : v.substr(b);
            if (strcmpnc(name.c_str(), "message-id:") == 0) {
                size_t lt = v.find('<'), gt = lt == std::string::npos ? lt : v.find('>', lt);
                v = lt == std::string::npos ? "" : v.substr(lt, gt == std::string::npos ? gt : gt - lt + 1);
            }
            ncpy(value, v.c_str(), sizeof value - 1);
            return value;
        }
        pos = end + 1;
    }
    return value;
}
WEAK void chan_gotpost(int, int, int) {}
WEAK void chan_gotdup(int) {}
WEAK void chan_setused(int) {}
WEAK void chan_stats_add(int) {}

// Lines after the first empty line, a last line without CR LF included.
WEAK int body_lines(String item) {
    const char *s = str_s(item);
    int len = str_len(item), body = -1;
    if (len >= 2 && s[0] == '\r' && s[1] == '\n') body = 2;
    for (int i = 0; body < 0 && i + 2 < len; i++)
        if (s[i] == '\n' && s[i + 1] == '\r' && s[i + 2] == '\n') body = i + 3;
    if (body < 0) return 0;
    int lines = 0;
    for (int j = body; j < len; j++)
        if (s[j] == '\n') lines++;
    if (len > body && s[len - 1] != '\n') lines++;
    return lines;
}
