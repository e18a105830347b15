// toollog.cpp: the message calls of lib/emsg.h answered through a sink
// (toollog.h), for the tools that keep a log file of their own (pushout,
// vposter). These definitions are strong: they win over the weak standard
// output answers of tools/tool_hooks.cpp, which supplies the rest of
// lib/emsg.h (levels, topics, the server's log files a tool has none of).
#include "tools/toollog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/emsg.h"

namespace {

constexpr int kText = 5000;  // fixed: the longest message a tool logs

ToolSink sink;

// Debug lines are for a log; a tool without one drops them.
void to_stdout(int level, const char *text, const char *syserr, int) {
    if (level == TL_DEBUG) return;
    if (syserr) printf("(%s) ", syserr);
    fputs(text, stdout);
    fflush(stdout);
}

void deliver(int lvl, const char *fmt, va_list ap, bool with_errno) {
    const char *err = with_errno ? strerror(errno) : nullptr;
    char text[kText];
    int n = vsnprintf(text, sizeof text, fmt, ap);
    (sink ? sink : to_stdout)(lvl, text, err, n >= kText);
}

}  // namespace

void toollog_set(ToolSink s) { sink = s; }

#define TOOL_MSG(name, lvl, with_errno) \
    void name(const char *fmt, ...) { \
        va_list ap; \
        va_start(ap, fmt); \
        deliver(lvl, fmt, ap, with_errno); \
        va_end(ap); \
    }

TOOL_MSG(emsg, TL_ERROR, false)
TOOL_MSG(wmsg, TL_WARN, false)
TOOL_MSG(wmsgf, TL_WARN, false)
TOOL_MSG(imsg, TL_INFO, false)
TOOL_MSG(dmsg, TL_DEBUG, false)
TOOL_MSG(filemsg, TL_FILE, true)
TOOL_MSG(fimsg, TL_FILEINFO, true)

int imsgf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    deliver(TL_INFOF, fmt, ap, false);
    va_end(ap);
    return 1;
}

// The library's own pre-formatted lines (level D_ERROR .. D_DEBUG).
void emsg_do(int lvl, const char *text) {
    if (!text) return;
    int tl = lvl == D_ERROR ? TL_ERROR : lvl == D_WARN ? TL_WARN : lvl == D_INFO ? TL_INFO : TL_DEBUG;
    (sink ? sink : to_stdout)(tl, text, nullptr, 0);
}
