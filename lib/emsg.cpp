// emsg.cpp: interim log writer (standard error) until the log files arrive.
#include "lib/emsg.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
int echan = 0;
const char *kLevelName[] = {"error", "warn", "info", "debug", "flush", "in", "out"};

void vlog(int level, const char *fmt, va_list ap) {
    char buf[600];
    vsnprintf(buf, sizeof buf, fmt, ap);
    emsg_do(level, buf);
}
}  // namespace

#define VLOG(level)               \
    do {                          \
        va_list ap;               \
        va_start(ap, fmt);        \
        vlog(level, fmt, ap);     \
        va_end(ap);               \
    } while (0)

void emsg(const char *fmt, ...) { VLOG(D_ERROR); }
void wmsg(const char *fmt, ...) { VLOG(D_WARN); }
void wmsgf(const char *fmt, ...) { VLOG(D_WARN); }
void imsg(const char *fmt, ...) { VLOG(D_INFO); }
int imsgf(const char *fmt, ...) {
    VLOG(D_INFO);
    return 1;
}
void dmsg(const char *fmt, ...) { VLOG(D_DEBUG); }
void filemsg(const char *fmt, ...) {
    int e = errno;
    VLOG(D_ERROR);
    emsg("file: %s \n", strerror(e));
}
void fimsg(const char *fmt, ...) { VLOG(D_INFO); }
void inmsg(const char *fmt, ...) { VLOG(D_IN); }
void outmsg(const char *fmt, ...) { VLOG(D_OUT); }

void emsg_do(int level, const char *text) {
    fprintf(stderr, "%d:%s: %s", echan, kLevelName[level], text);
}
int is_debug() { return 0; }
void echan_set(int channel) { echan = channel; }
int echan_get() { return echan; }
void emsg_flush() { fflush(stderr); }
