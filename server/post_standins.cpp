// post_standins.cpp: least versions of the calls posting makes into work
// that is not in the tree yet: the acceptance pipeline (which refuses every
// article until it lands), the header reader and head replacement of the
// article layer, local post queue lines and transmit
// jobs, the upstream update queue, posting confirmations, the slave link and
// the post files of read-only servers, ident, header-only groups, the
// external filter and the forwarded-post mark of the connection layer. The
// header reader, the head replacement and the two address reducers (control
// messages, transmit jobs) are here in full, since the posting checks depend
// on them.
// Each is weak, so the module that owns the name takes its place when it
// lands; the others do nothing or answer "none / not connected / accepted".
#include <cstring>
#include <string>

#include "lib/emsg.h"
#include "lib/maxchan.h"
#include "lib/msglog.h"
#include "lib/words.h"
#include "server/post_deps.h"

#define WEAK __attribute__((weak))

namespace {
int postchan[kMaxChan];
bool postchan_ready;
}  // namespace

// ---- Acceptance pipeline, articles --------------------------------------------------
WEAK int item_suck(String) {
    msg_reject("Article store not ready");
    return 0;
}
WEAK int is_silent() { return 0; }
WEAK String item_head(int, int) { return nullptr; }

// The value of the first header line of that name (case ignored, blanks
// after the colon skipped, a folded line joined); "" when absent. A
// Message-ID is trimmed to its angle brackets.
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
            int v = at + static_cast<int>(name.size()), n = 0;
            while (v < len && (s[v] == ' ' || s[v] == '\t')) v++;
            while (v < len && n < 10000) {
                if (s[v] == '\r' || s[v] == '\n') {
                    int next = s[v] == '\r' && v + 1 < len && s[v + 1] == '\n' ? v + 2 : v + 1;
                    if (next >= len || (s[next] != ' ' && s[next] != '\t')) break;
                    v = next;
                    while (v < len && (s[v] == ' ' || s[v] == '\t')) v++;
                    if (v < len && s[v] == '<') out[n++] = ' ';
                    continue;
                }
                out[n++] = s[v] == '\t' ? ' ' : s[v];
                v++;
            }
            out[n] = 0;
            if (name.find("Message-ID") != std::string::npos) return lib_trim_msg(out);
            return out;
        }
        at = end;
    }
    return out;
}

// Puts newhead (up to its empty line) in place of the item's head.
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

// ---- Feeds, fetching, confirmations, process set, ident --------------------------------
WEAK int feed_local(const char *, int ismod) {
    if (ismod) imsg("Failed to find SMTP feed in newsfeeds.conf to send moderated post to\n");
    else imsg("No feed found for local post, probably ok\n");
    return 0;
}
WEAK int feed_smtp() { return 0; }
WEAK void feed_doit_if() {}
WEAK void suck_que_agroup(int) {}
WEAK void tell_user(const char *, const char *, const char *) {}
WEAK int slave_post(int, String) { return 0; }
WEAK int readonly_post(int ch, String) {
    chan_write_s(ch, "441 posting failed - could not write to master vopal processes disk, report "
                     "to news admin (no post files)\r\n");
    return 0;
}
WEAK int id_check(int) { return 0; }
WEAK int hdr_matchgroup(const char *) { return 0; }
WEAK int filter_isok(const char *, int) { return 235; }  // no filter program: accepted

WEAK int chan_getpostchan(int ch) {
    if (ch < 0 || ch >= kMaxChan || !postchan_ready) return -1;
    return postchan[ch];
}
WEAK void chan_setpostchan(int ch, int slave_ch) {
    if (!postchan_ready) {
        for (int &c : postchan) c = -1;
        postchan_ready = true;
    }
    if (ch >= 0 && ch < kMaxChan) postchan[ch] = slave_ch;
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

// Reduces an address header in place to its bare address: the first word
// (split at blanks, tabs, newlines and angle brackets, after the first word
// also at parentheses) that does not begin with "(" and holds an "@".
WEAK char *fix_address(char *text) {
    char copy[200];
    ncpy(copy, text, 199);
    const char *seps = " \t\n<>";
    for (char *w = strtok(copy, seps); w; w = strtok(nullptr, seps)) {
        seps = " \t\n<>()";
        if (w[0] != '(' && strchr(w, '@')) {
            memmove(text, w, strlen(w) + 1);
            return text;
        }
    }
    dmsg("control: Invalid address {%.200s} \n", text);
    return text;
}
