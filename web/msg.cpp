// msg.cpp: the reader's log and error text, and its answers to the rest of
// lib/emsg.h. Each message is formatted into one 5000-byte buffer; a log line
// is "Mmm dd hh:mm:ss, " and the text (which carries its own line end). The
// log is opened for each line: one request writes few lines, and a failed
// open must not stop the page.
#include "web/msg.h"

#include <errno.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "web/encode.h"
#include "web/front.h"

namespace {
constexpr int kMsg = 5000;    // fixed: one message buffer
constexpr int kEtext = 9999;  // the error text stays within this many characters
std::string error_text;
int level = D_ERROR;
char topics[1000];
int channel = -1;

// Formats into buf; a text that does not fit is reported first, then cut.
void format(char *buf, const char *fmt, va_list ap) {
    int n = vsnprintf(buf, kMsg, fmt, ap);
    if (n >= kMsg) emsg_do(D_ERROR, "FATAL, EMSG ERROR TOO LONG\n");
}

void write_log(const char *text) {
    const char *name = ws().log_file[0] ? ws().log_file : "vopalweb.log";
    FILE *f = fopen(name, "a");
    if (!f) {
        perror(name);
        return;
    }
    time_t t = time(nullptr);
    char when[32];
    ctime_r(&t, when);
    fprintf(f, "%.15s, %s", when + 4, text);
    fclose(f);
}
}  // namespace

// ---- Messages ---------------------------------------------------------------------
void emsg_do(int lvl, const char *text) {
    if (!text) return;
    write_log(text);
    if (lvl == D_ERROR) {
        do_content_force();
        out("<br> Error: %s <br>", page_safe(text));
    }
}

#define WEB_MSG(lvl, cond)                  \
    {                                       \
        if (!(cond)) return;                \
        char buf[kMsg];                     \
        va_list ap;                         \
        va_start(ap, fmt);                  \
        format(buf, fmt, ap);               \
        va_end(ap);                         \
        emsg_do(lvl, buf);                  \
    }

void emsg(const char *fmt, ...) WEB_MSG(D_ERROR, true)
void filemsg(const char *fmt, ...) WEB_MSG(D_ERROR, true)
void wmsg(const char *fmt, ...) WEB_MSG(D_WARN, true)
void wmsgf(const char *fmt, ...) WEB_MSG(D_WARN, true)
void imsg(const char *fmt, ...) WEB_MSG(D_INFO, ws().dodebug)
int imsgf(const char *, ...) { return 0; }
void dmsg(const char *, ...) {}
void fimsg(const char *, ...) {}
void inmsg(const char *, ...) {}
void outmsg(const char *, ...) {}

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

// ---- The rest of the library's log interface: nothing to do in a CGI -------------------
int debug_lvl_get() { return level; }
void debug_lvl_set(int l) { level = l; }
const char *debug_str_get() { return topics; }
void debug_str_set(const char *list) { snprintf(topics, sizeof topics, "%s", list ? list : ""); }
int is_debug() { return ws().dodebug; }
void echan_set(int ch) { channel = ch; }
int echan_get() { return channel; }
void emsg_set_process(int, int) {}
void emsg_init() {}
void emsg_openx() {}
void emsg_close() {}
void emsg_flush() { fflush(ws().out ? ws().out : stdout); }
void emsg_rotate() {}
void emsg_rotate_one(int) {}
void emsg_rotate_file(const char *) {}
void log_str(int, const char *) {}
void inmsg_setpost(int) {}
void log_system(int, const char *) {}
void sucklog(const char *, ...) {}
int log_spawn(const char *, ...) { return 1; }
void status_recent(const char *, ...) {}
const char *get_recent() { return ""; }
const char *emsg_time() {
    static char text[32];
    time_t t = time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    strftime(text, sizeof text, "%d %H:%M:%S", &tm);
    return text;
}
int lib_msec() { return 1; }
