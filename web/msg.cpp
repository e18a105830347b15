// msg.cpp: the reader's log and error text, and its answers to what the
// library asks of its program (the log, the fatal stop and die; lib/hooks.h).
// Each message is formatted into one 5000-byte buffer; a log line is
// "Mmm dd hh:mm:ss, " and the text (which carries its own line end). The log
// is opened for each line: one request writes few lines, and a failed open
// must not stop the page.
#include "web/msg.h"

#include <errno.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/clock.h"
#include "lib/hooks.h"
#include "web/encode.h"
#include "web/front.h"
#include "web/strheap.h"

namespace {
constexpr int kMsg = 5000;    // fixed: one message buffer
constexpr int kEtext = 9999;  // the error text stays within this many characters
std::string error_text;

void deliver(int lvl, const char *text);

// Formats into buf; a text that does not fit is reported first, then cut.
void format(char *buf, const char *fmt, va_list ap) {
    int n = vsnprintf(buf, kMsg, fmt, ap);
    if (n >= kMsg) deliver(D_ERROR, "FATAL, EMSG ERROR TOO LONG\n");
}

void write_log(const char *text) {
    const char *name = ws().log_file[0] ? ws().log_file : "vopalweb.log";
    FILE *f = fopen(name, "a");
    if (!f) {
        perror(name);
        return;
    }
    time_t t = lib_time();
    char when[32];
    ctime_r(&t, when);
    fprintf(f, "%.15s, %s", when + 4, text);
    fclose(f);
}

// An error also goes into the page.
void deliver(int lvl, const char *text) {
    write_log(text);
    if (lvl == D_ERROR) {
        do_content_force();
        out("<br> Error: %s <br>", page_safe(text));
    }
}

// The library's message calls: errors (a file error too, without its system
// text) to the log and the page, warnings to the log, information lines to
// the log while debug is on; the rest nowhere.
int web_log(int kind, int, const char *fmt, va_list ap) {
    int lvl;
    switch (kind) {
        case LK_EMSG:
        case LK_FILEMSG:
            lvl = D_ERROR;
            break;
        case LK_WMSG:
        case LK_WMSGF:
            lvl = D_WARN;
            break;
        case LK_IMSG:
            if (!ws().dodebug) return 0;
            lvl = D_INFO;
            break;
        default:
            return 0;
    }
    char buf[kMsg];
    format(buf, fmt, ap);
    deliver(lvl, buf);
    return 0;
}

void fatal_stop(const char *, const char *, int) {
    out_s("Crashing\n");
    out_flush();
    exit(1);
}
}  // namespace

// ---- Messages ---------------------------------------------------------------------

void msg_hooks_init() {
    LibHooks h{};
    h.log = web_log;
    h.exit = fatal_stop;
    h.die = web::die;  // the library's Strings and arrays stop as the reader's heap does
    lib_hooks_set(h);
}

void zmsg(const char *fmt, ...) {
    char buf[kMsg];
    va_list ap;
    va_start(ap, fmt);
    format(buf, fmt, ap);
    va_end(ap);
    write_log(buf);
    if (error_text.size() + strlen(buf) <= kEtext) error_text += buf;
}

const char *etext() { return error_text.c_str(); }
void etext_clear() { error_text.clear(); }

void emsg_reset() {
    const char *name = ws().log_file[0] ? ws().log_file : "vopalweb.log";
    unlink(name);
}

const char *page_safe(const char *text) {
    static std::string s;
    s = value_encode_s(text);
    for (size_t at; (at = s.find("&lt;br&gt;")) != std::string::npos;) s.replace(at, 10, "<br>");
    return s.c_str();
}
