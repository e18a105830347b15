// tool_hooks.cpp: a command-line tool's answers to what the common library
// calls in the server: the log (errors and warnings on standard output,
// information and debug lines nowhere), the fatal stop, and fixed answers for
// channels, groups, the store and the process set that make the library a
// plain single-threaded client. It replaces the library's log module whole:
// every entry of lib/emsg.h is here, so that module is never linked.
#include "tools/tool_hooks.h"

#include <errno.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/str.h"
#include "lib/vopal.h"

// Weak, so that a tool with answers of its own (pushout's link and log,
// vposter's log) defines them and the rest are still these.
#define TOOL_WEAK __attribute__((weak))

namespace {
constexpr int kText = 600;  // fixed: a message is cut at 599 characters, as in the server
int level = D_ERROR;
char topics[1000];
int channel = -1;
int quiet;

void print(const char *prefix, const char *fmt, va_list ap) {
    if (quiet) return;
    char text[kText];
    vsnprintf(text, sizeof text, fmt, ap);
    fputs(prefix, stdout);
    fputs(text, stdout);
}
}  // namespace

// ---- The log ------------------------------------------------------------------
TOOL_WEAK void emsg(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    print("", fmt, ap);
    va_end(ap);
}
TOOL_WEAK void wmsg(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    print("", fmt, ap);
    va_end(ap);
}
TOOL_WEAK void wmsgf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    print("", fmt, ap);
    va_end(ap);
    fflush(stdout);
}
TOOL_WEAK void imsg(const char *, ...) {}
TOOL_WEAK int imsgf(const char *, ...) { return 0; }
TOOL_WEAK void dmsg(const char *, ...) {}
// The system error text first, then the message.
TOOL_WEAK void filemsg(const char *fmt, ...) {
    int e = errno;
    char prefix[300];
    snprintf(prefix, sizeof prefix, "File error: %s ", strerror(e));
    va_list ap;
    va_start(ap, fmt);
    print(prefix, fmt, ap);
    va_end(ap);
}
TOOL_WEAK void fimsg(const char *fmt, ...) {
    char text[kText];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    filemsg("%s", text);
}
TOOL_WEAK void inmsg(const char *, ...) {}
TOOL_WEAK void outmsg(const char *, ...) {}
TOOL_WEAK void emsg_do(int lvl, const char *text) {
    if (!quiet && lvl <= D_WARN && text) fputs(text, stdout);
}
TOOL_WEAK int debug_lvl_get() { return level; }
TOOL_WEAK void debug_lvl_set(int l) { level = l; }
TOOL_WEAK const char *debug_str_get() { return topics; }
TOOL_WEAK void debug_str_set(const char *list) { snprintf(topics, sizeof topics, "%s", list ? list : ""); }
TOOL_WEAK int is_debug() { return 0; }
TOOL_WEAK void echan_set(int ch) { channel = ch; }
TOOL_WEAK int echan_get() { return channel; }
TOOL_WEAK void emsg_set_process(int, int) {}
TOOL_WEAK void emsg_init() {}
TOOL_WEAK void emsg_openx() {}
TOOL_WEAK void emsg_close() {}
TOOL_WEAK void emsg_flush() { fflush(stdout); }
TOOL_WEAK void emsg_rotate() {}
TOOL_WEAK void emsg_rotate_one(int) {}
TOOL_WEAK void emsg_rotate_file(const char *) {}
TOOL_WEAK void log_str(int, const char *) {}
TOOL_WEAK void inmsg_setpost(int) {}
TOOL_WEAK void log_system(int, const char *) {}
TOOL_WEAK void sucklog(const char *, ...) {}
TOOL_WEAK int log_spawn(const char *, ...) { return 1; }
TOOL_WEAK void status_recent(const char *, ...) {}
TOOL_WEAK const char *get_recent() { return ""; }
TOOL_WEAK const char *emsg_time() {
    static char text[32];
    time_t t = time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    strftime(text, sizeof text, "%a %b %d %H:%M:%S", &tm);
    return text;
}
TOOL_WEAK int lib_msec() { return 1; }

TOOL_WEAK void tool_quiet(int on) { quiet = on; }

// ---- The fatal stop and the program's kind ------------------------------------------
TOOL_WEAK void vopal_exit(const char *, const char *, int) {
    fputs("Crashing\n", stdout);
    fflush(stdout);
    exit(1);
}
TOOL_WEAK int vopal_memdebug() { return 0; }
TOOL_WEAK int slave_n() { return 0; }
TOOL_WEAK const char *slave_port() { return ""; }
TOOL_WEAK void stat_start(int) {}
TOOL_WEAK void stat_end(int) {}
TOOL_WEAK void stat_mutex(int) {}

// ---- Status lines, groups, the store ---------------------------------------------------
TOOL_WEAK const char *hist_status() { return nullptr; }
TOOL_WEAK const char *hist_status_s() { return ""; }
TOOL_WEAK const char *group_status() { return nullptr; }
TOOL_WEAK long long fx_total() { return 0; }
TOOL_WEAK const char *group_namelc_x(int, const char *, int) { return "nogroupname"; }
TOOL_WEAK const char *group_name_x(int, const char *, int) { return "(none)"; }
TOOL_WEAK int group_getgroupid(int g) { return g; }
TOOL_WEAK int diskuse_get() { return 0; }
TOOL_WEAK int db_total_space() { return 100; }
TOOL_WEAK const char *db_spool_dir(int) { return ""; }
TOOL_WEAK int lib_checkspace() { return 1; }
TOOL_WEAK int post_local(STRING *, const char *, int) { return 1; }
TOOL_WEAK void post_seterr(const char *) {}
TOOL_WEAK void vopal_manager_report(const char *) {}

// ---- Channels: one plain client connection, no server behind it ------------------------
TOOL_WEAK void chan_sendlog(const char *) {}
TOOL_WEAK int chan_isihave(int) { return 0; }
TOOL_WEAK int chan_isfree(int) { return 1; }
TOOL_WEAK void chan_init(int) {}
TOOL_WEAK void chan_newchan(int) {}
TOOL_WEAK void chan_closing(int) {}
TOOL_WEAK void chan_setipnum(int, const char *) {}
TOOL_WEAK void chan_setipname(int, const char *) {}
TOOL_WEAK const char *chan_getipname(int) { return ""; }
TOOL_WEAK const char *chan_getipnum(int) { return "nip"; }
TOOL_WEAK int chan_cantalk(int) { return 1; }
TOOL_WEAK const char *chan_elimit() { return ""; }
TOOL_WEAK int chan_ihaveonly(int) { return 0; }
TOOL_WEAK int chan_canpost(int) { return 1; }
TOOL_WEAK int chan_isready(int) { return 1; }
TOOL_WEAK int chan_inspeed(int) { return 1000000; }
TOOL_WEAK int chan_outspeed(int) { return 1000000; }
TOOL_WEAK void channel_read(int) {}
TOOL_WEAK int chan_ismore(int) { return 0; }
TOOL_WEAK void cmd_finish(int) {}
TOOL_WEAK void ihavein_clear(int) {}
TOOL_WEAK void suck_do() {}
TOOL_WEAK int dom_setdom(int) { return 1; }
TOOL_WEAK const char *dom_ini_get(int key) { return config_get(key); }
TOOL_WEAK void user_addrej(int) {}
TOOL_WEAK void access_read() {}
