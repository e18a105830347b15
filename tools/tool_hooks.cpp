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
void emsg(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    print("", fmt, ap);
    va_end(ap);
}
void wmsg(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    print("", fmt, ap);
    va_end(ap);
}
void wmsgf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    print("", fmt, ap);
    va_end(ap);
    fflush(stdout);
}
void imsg(const char *, ...) {}
int imsgf(const char *, ...) { return 0; }
void dmsg(const char *, ...) {}
// The system error text first, then the message.
void filemsg(const char *fmt, ...) {
    int e = errno;
    char prefix[300];
    snprintf(prefix, sizeof prefix, "File error: %s ", strerror(e));
    va_list ap;
    va_start(ap, fmt);
    print(prefix, fmt, ap);
    va_end(ap);
}
void fimsg(const char *fmt, ...) {
    char text[kText];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    filemsg("%s", text);
}
void inmsg(const char *, ...) {}
void outmsg(const char *, ...) {}
void emsg_do(int lvl, const char *text) {
    if (!quiet && lvl <= D_WARN && text) fputs(text, stdout);
}
int debug_lvl_get() { return level; }
void debug_lvl_set(int l) { level = l; }
const char *debug_str_get() { return topics; }
void debug_str_set(const char *list) { snprintf(topics, sizeof topics, "%s", list ? list : ""); }
int is_debug() { return 0; }
void echan_set(int ch) { channel = ch; }
int echan_get() { return channel; }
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
    strftime(text, sizeof text, "%a %b %d %H:%M:%S", &tm);
    return text;
}
int lib_msec() { return 1; }

void tool_quiet(int on) { quiet = on; }

// ---- The fatal stop and the program's kind ------------------------------------------
void vopal_exit(const char *, const char *, int) {
    fputs("Crashing\n", stdout);
    fflush(stdout);
    exit(1);
}
int vopal_memdebug() { return 0; }
int slave_n() { return 0; }
const char *slave_port() { return ""; }
void stat_start(int) {}
void stat_end(int) {}
void stat_mutex(int) {}

// ---- Status lines, groups, the store ---------------------------------------------------
const char *hist_status() { return nullptr; }
const char *hist_status_s() { return ""; }
const char *group_status() { return nullptr; }
long long fx_total() { return 0; }
const char *group_namelc_x(int, const char *, int) { return "nogroupname"; }
const char *group_name_x(int, const char *, int) { return "(none)"; }
int group_getgroupid(int g) { return g; }
int diskuse_get() { return 0; }
int db_total_space() { return 100; }
const char *db_spool_dir(int) { return ""; }
int lib_checkspace() { return 1; }
int post_local(STRING *, const char *, int) { return 1; }
void post_seterr(const char *) {}
void vopal_manager_report(const char *) {}

// ---- Channels: one plain client connection, no server behind it ------------------------
void chan_sendlog(const char *) {}
int chan_isihave(int) { return 0; }
int chan_isfree(int) { return 1; }
void chan_init(int) {}
void chan_newchan(int) {}
void chan_closing(int) {}
void chan_setipnum(int, const char *) {}
void chan_setipname(int, const char *) {}
const char *chan_getipname(int) { return ""; }
const char *chan_getipnum(int) { return "nip"; }
int chan_cantalk(int) { return 1; }
const char *chan_elimit() { return ""; }
int chan_ihaveonly(int) { return 0; }
int chan_canpost(int) { return 1; }
int chan_isready(int) { return 1; }
int chan_inspeed(int) { return 1000000; }
int chan_outspeed(int) { return 1000000; }
void channel_read(int) {}
int chan_ismore(int) { return 0; }
void cmd_finish(int) {}
void ihavein_clear(int) {}
void suck_do() {}
int dom_setdom(int) { return 1; }
const char *dom_ini_get(int key) { return config_get(key); }
void user_addrej(int) {}
void access_read() {}
