// post_deps.cpp: least stand-ins for the modules posting calls that are not
// in the tree yet (connection layer, acceptance pipeline, feeds, history,
// article reader). Each is weak, answers what the test set in pdeps
// (post_deps.h), or does the least its contract says.
#include "tests/server/post_deps.h"

#include <cstring>
#include <string>

#include "lib/str.h"
#include "lib/words.h"
#include "server/post_deps.h"

#define WEAK __attribute__((weak))

PostDeps pdeps;

// ---- Connection layer ----------------------------------------------------------------
WEAK const char *chan_getuser(int) { return pdeps.user.c_str(); }
WEAK const char *chan_getipnum(int) { return pdeps.ipnum.c_str(); }
WEAK const char *chan_getipname(int) { return pdeps.ipname.c_str(); }
WEAK const char *chan_getid(int) { return "Unknown"; }
WEAK const char *chan_getusergroups(int) { return ""; }
WEAK int chan_getgrp(int) { return -1; }
WEAK int chan_canpost(int) { return 1; }
WEAK int chan_canpostgrp(int, const char *) { return pdeps.canpostgrp; }
WEAK void chan_setstate(int, int) {}
WEAK int chan_open(const char *) { return -1; }
WEAK void chan_setfn(int, ChanFn) {}
WEAK void chan_close(int) {}
WEAK void chan_setauthcnt(int, int) {}
WEAK void cmd_complete(int, int, int, int, int, int) {}
WEAK void ihavein_clear(int) {}
// The group tests' stand-ins define these too (weak as well); either serves.
WEAK void chan_write_s(int, const char *) {}
WEAK int is_slave() { return 0; }
WEAK int is_reader() { return 0; }
WEAK int is_readonly() { return 0; }

// ---- Articles ---------------------------------------------------------------
WEAK String item_head(int, int) {
    static String s;
    if (pdeps.stored_head.empty()) return nullptr;
    if (!s) s = str_new();
    str_copys(s, pdeps.stored_head.data(), static_cast<int>(pdeps.stored_head.size()));
    return s;
}
// The value of the first header line of that name in the head (case
// ignored; blanks after the colon skipped; cut at the line end).
WEAK char *get_ahead(String text, const char *field) {
    static char out[10001];
    std::string name = field;
    if (name.find(':') == std::string::npos) name += ':';
    const char *s = str_s(text);
    int len = str_len(text);
    out[0] = 0;
    for (int at = 0; at < len;) {
        const char *lf = static_cast<const char *>(memchr(s + at, '\n', static_cast<size_t>(len - at)));
        int end = lf ? static_cast<int>(lf - s) + 1 : len;
        if (s[at] == '\r' || s[at] == '\n') break;
        if (strncmpnc(s + at, name.c_str(), static_cast<int>(name.size())) == 0) {
            int v = at + static_cast<int>(name.size());
            while (v < end && (s[v] == ' ' || s[v] == '\t')) v++;
            int n = 0;
            while (v < end && s[v] != '\r' && s[v] != '\n' && n < 10000) out[n++] = s[v++];
            out[n] = 0;
            if (name.find("Message-ID") != std::string::npos) return lib_trim_msg(out);
            return out;
        }
        at = end;
    }
    return out;
}

// ---- Acceptance pipeline, transit, pause --------------------------------------------------
WEAK int item_suck(String item) {
    pdeps.sucked.emplace_back(str_s(item), static_cast<size_t>(str_len(item)));
    return pdeps.suck_ok;
}
// The new head in place of the old one, body kept.
WEAK int head_replace(String item, String newhead) {
    std::string all(str_s(item), static_cast<size_t>(str_len(item)));
    std::string head(str_s(newhead), static_cast<size_t>(str_len(newhead)));
    size_t a = all.compare(0, 2, "\r\n") == 0 ? 0 : all.find("\n\r\n");
    size_t h = head.find("\r\n\r\n");
    if (a == std::string::npos || h == std::string::npos) return 0;
    std::string out = head.substr(0, h + 4) + all.substr(a == 0 ? 2 : a + 3);
    str_copys(item, out.data(), static_cast<int>(out.size()));
    return 1;
}
WEAK int is_silent() {
    int s = pdeps.silent;
    pdeps.silent = 0;
    return s;
}
WEAK int lib_ispause() { return 0; }

// ---- Feeds -------------------------------------------------------------------------------
WEAK int feed_me(const char *, const char *, char **, const int *, const char *, int, String) {
    return pdeps.feed_me_ok;
}
WEAK int feed_posttest(char **, int) { return pdeps.posttest; }
WEAK int feed_thisposting() { return pdeps.posttest; }
WEAK void feed_setpost(int) {}
WEAK void feed_flush() {}

// ---- What the network layer and the runtime expect of the program (lib/vopal.h) ----------
// Posting reaches the channel table (busy marks, open tests), which links the
// network layer; until the server core is in the tree these answer "no
// channel, nothing to do".
WEAK int chan_isfree(int) { return 1; }
WEAK void chan_init(int) {}
WEAK void chan_newchan(int) {}
WEAK void chan_closing(int) {}
WEAK void chan_setipnum(int, const char *) {}
WEAK void chan_setipname(int, const char *) {}
WEAK int chan_cantalk(int) { return 0; }
WEAK const char *chan_elimit() { return ""; }
WEAK int chan_ihaveonly(int) { return 0; }
WEAK int chan_isready(int) { return 0; }
WEAK int chan_inspeed(int) { return 0; }
WEAK int chan_outspeed(int) { return 0; }
WEAK void channel_read(int) {}
WEAK int chan_ismore(int) { return 0; }
WEAK void cmd_finish(int) {}
WEAK void suck_do() {}
WEAK int dom_setdom(int) { return 1; }
WEAK void user_addrej(int) {}
WEAK int lib_checkspace() { return 1; }
WEAK void access_read() {}
WEAK const char *slave_port() { return ""; }
WEAK int chan_isihave(int) { return 0; }
WEAK void stat_start(int) {}
WEAK void stat_end(int) {}
WEAK int diskuse_get() { return 0; }
WEAK int db_total_space() { return 0; }
