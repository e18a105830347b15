// toollog.cpp: the command-line tools' log (toollog.h), the one answer of
// the tools to the library's hooks: the rest of what the library asks of its
// program keeps the library's defaults, a plain single-threaded client.
#include "tools/toollog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/hooks.h"

namespace {

constexpr int kText = 5000;  // fixed: the longest message a tool logs
constexpr int kConsole = 599;  // fixed: the console cuts a message here, as the server does

ToolSink sink;
int quiet;

// Debug lines are for a log; a tool without one drops them.
void to_stdout(int level, const char *text, const char *syserr, int) {
    if (level == TL_DEBUG) return;
    if (syserr) printf("(%s) ", syserr);
    fputs(text, stdout);
    fflush(stdout);
}

int tool_level(int kind) {
    switch (kind) {
        case LK_EMSG:
            return TL_ERROR;
        case LK_WMSG:
        case LK_WMSGF:
            return TL_WARN;
        case LK_IMSG:
            return TL_INFO;
        case LK_IMSGF:
            return TL_INFOF;
        case LK_DMSG:
            return TL_DEBUG;
        case LK_FILEMSG:
            return TL_FILE;
        case LK_FIMSG:
            return TL_FILEINFO;
        default:
            return -1;  // the traffic logs: a tool keeps none
    }
}

int tool_log(int kind, int saved_errno, const char *fmt, va_list ap) {
    int level = tool_level(kind);
    if (level < 0) return 0;
    const char *err = level == TL_FILE || level == TL_FILEINFO ? strerror(saved_errno) : nullptr;
    char text[kText];
    int n = vsnprintf(text, sizeof text, fmt, ap);
    (sink ? sink : to_stdout)(level, text, err, n >= kText);
    return 1;
}

}  // namespace

void toollog_init() {
    LibHooks h{};
    h.log = tool_log;
    lib_hooks_set(h);
}

void toollog_set(ToolSink s) { sink = s; }

void toollog_console(int level, const char *text, const char *syserr, int) {
    if (quiet) return;
    if (level == TL_FILE || level == TL_FILEINFO)
        printf("File error: %s ", syserr);
    else if (level != TL_ERROR && level != TL_WARN)
        return;
    printf("%.*s", kConsole, text);
    fflush(stdout);
}

void tool_quiet(int on) { quiet = on; }
