// pipe_deps.cpp: stand-ins for the article layer, the feeds, the pause
// switches and the stalled-transfer mark as the pipeline and transit tests
// need them, until those modules are in the tree. Every one is weak, so the real function takes its place
// once it is linked. Controls and records are in pipe_deps.h.
#include "tests/server/pipe_deps.h"

#include <cstring>
#include <string>

#include "lib/msglog.h"
#include "lib/str.h"
#include "lib/words.h"
#include "server/pipedeps.h"
#include "server/transit.h"

#define WEAK __attribute__((weak))

PipeDeps pdeps;

namespace {
int skip_now;
}  // namespace

// ---- Articles and overview -------------------------------------------------------------
WEAK void item_set_last_len(int) {}
WEAK String xover_make(String, int) {
    static String line = str_new();
    str_copysn(line, "xover\r\n");
    return line;
}
WEAK void item_xover_write_cached(int g, int num, String, int) {
    pdeps.overview.push_back(std::to_string(g) + ":" + std::to_string(num));
}

// ---- Feeds ---------------------------------------------------------------------------------
WEAK int feed_me(const char *, const char *, char **groups, const int *, const char *, int, String) {
    pdeps.me_groups.clear();
    pdeps.me_skipspam = skip_now;
    for (int i = 0; groups[i] && groups[i][0]; i++) pdeps.me_groups.push_back(groups[i]);
    if (!pdeps.me_answer) msg_show(pdeps.me_reason.c_str());
    if (!pdeps.me_answer && pdeps.me_silent) set_rej_silent(1);
    return pdeps.me_answer;
}
WEAK int feed_link(const char *mid, const char *, char **, const int *, const char *, int,
                   const char *groupnum, String) {
    pdeps.linked.push_back(std::string(mid) + " " + groupnum);
    return 1;
}
WEAK void feed_setipname(const char *address) { pdeps.feed_ipname = address; }
WEAK void feed_skipspam(int flag) { skip_now = flag; }
WEAK int feed_wasspam() { return pdeps.me_spam; }
WEAK int feed_ispost() { return 0; }
WEAK int feed_byposting() { return 0; }

// ---- Disk-space guard, pause switches and the stalled-transfer mark -------------------------
WEAK int lib_ispause() { return pdeps.paused; }
WEAK int lib_ispause_ihave() { return 0; }
WEAK const char *get_reason() { return ""; }
WEAK int lib_checkspace() { return pdeps.space; }
WEAK int chan_isdrop() { return pdeps.drop; }
