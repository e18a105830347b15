// post_standins.cpp: least versions of the calls posting makes into work
// that is not in the tree yet: the upstream update queue, posting
// confirmations and the post files of read-only servers. The transmit jobs'
// address reducer is here in full, since the moderation rules depend on it.
// Each is weak, so the module that owns the name takes its place when it
// lands; the others do nothing or answer "none / not connected / accepted".
#include <cstring>

#include "lib/emsg.h"
#include "lib/maxchan.h"
#include "lib/words.h"
#include "server/post_deps.h"

#define WEAK __attribute__((weak))

// ---- Fetching, confirmations --------------------------------
WEAK void suck_que_agroup(int) {}
WEAK void tell_user(const char *, const char *, const char *) {}
WEAK int readonly_post(int ch, String) {
    chan_write_s(ch, "441 posting failed - could not write to master vopal processes disk, report "
                     "to news admin (no post files)\r\n");
    return 0;
}

// The first word (blanks, tabs, line ends) that begins with "<" or holds an
// "@", in angle brackets; "<>" when there is none.
WEAK const char *email_fix(const char *text) {
    static char out[600];
    char copy[600];
    ncpy(copy, text ? text : "", 598);
    for (char *w = strtok(copy, " \t\r\n"); w; w = strtok(nullptr, " \t\r\n")) {
        if (w[0] == '<') return ncpy(out, w, 598);
        if (strchr(w, '@')) {
            lprintf(out, sizeof out, "<%.595s>", w);
            return out;
        }
    }
    return strcpy(out, "<>");
}
