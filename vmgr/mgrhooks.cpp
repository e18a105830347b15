// mgrhooks.cpp: the manager programs' answers to what the common library
// calls in the server. It replaces the library's log module whole (every
// entry of lib/emsg.h is here, so that module is never linked): each
// message is formatted once and handed to the program's own log through
// mgr_log (mgrlib.h). The rest are fixed answers that make the library's
// text, child-process and graph-statistics routines those of a plain
// single-threaded program.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/emsg.h"
#include "lib/str.h"
#include "vmgr/mgrlib.h"

namespace {
constexpr int kText = 4000;  // fixed: a message is formatted into this many bytes
int level = D_INFO;

void vlog(int lvl, const char *prefix, const char *fmt, va_list ap) {
    char text[kText];
    int n = snprintf(text, sizeof text, "%s", prefix);
    vsnprintf(text + n, sizeof text - static_cast<size_t>(n), fmt, ap);
    mgr_log(lvl, text);
}
}  // namespace

#define MGR_LOG(lvl, prefix)    \
    va_list ap;                 \
    va_start(ap, fmt);          \
    vlog(lvl, prefix, fmt, ap); \
    va_end(ap)

// ---- The log ------------------------------------------------------------------
void emsg(const char *fmt, ...) { MGR_LOG(D_ERROR, ""); }
void wmsg(const char *fmt, ...) { MGR_LOG(D_WARN, ""); }
void wmsgf(const char *fmt, ...) { MGR_LOG(D_WARN, ""); }
void imsg(const char *fmt, ...) { MGR_LOG(D_INFO, ""); }
int imsgf(const char *fmt, ...) {
    MGR_LOG(D_INFO, "");
    return 1;
}
void dmsg(const char *fmt, ...) { MGR_LOG(D_DEBUG, ""); }
void filemsg(const char *fmt, ...) {
    char prefix[300];
    snprintf(prefix, sizeof prefix, "File error: %s ", strerror(errno));
    MGR_LOG(D_ERROR, prefix);
}
void fimsg(const char *fmt, ...) {
    char prefix[300];
    snprintf(prefix, sizeof prefix, "(%s) ", strerror(errno));
    MGR_LOG(D_INFO, prefix);
}
void inmsg(const char *, ...) {}
void outmsg(const char *, ...) {}
void emsg_do(int lvl, const char *text) { mgr_log(lvl, text ? text : ""); }
int debug_lvl_get() { return level; }
void debug_lvl_set(int l) { level = l; }
const char *debug_str_get() { return ""; }
void debug_str_set(const char *) {}
int is_debug() { return 0; }
void echan_set(int) {}
int echan_get() { return -1; }
void emsg_set_process(int, int) {}
void emsg_init() {}
void emsg_openx() {}
void emsg_close() {}
void emsg_flush() { fflush(stdout); }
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
    strftime(text, sizeof text, "%b %d %H:%M:%S", &tm);
    return text;
}
int lib_msec() { return 1; }

// ---- The fatal stop and what the runtime asks of the server ----------------------------
void vopal_exit(const char *reason, const char *, int) {
    mgr_log(D_ERROR, reason ? reason : "fatal stop");
    exit(1);
}
int vopal_memdebug() { return 0; }
int slave_n() { return 0; }
const char *dom_ini_get(int) { return ""; }
void chan_sendlog(const char *) {}
void post_seterr(const char *) {}
int post_local(STRING *, const char *, int) { return 0; }
void stat_mutex(int) {}
