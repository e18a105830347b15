// toollog.h: the message calls of lib/emsg.h for the tools with a log file.
// The library's log module (lib/emsg.cpp) belongs to the server: it writes
// the server's log files. A tool with a log of its own links this module:
// each formatted message goes to the sink the tool registered, which writes
// it the tool's way (pushout's site log, vposter's log and standard output);
// without a sink, lines other than debug lines go to standard output. The
// rest of lib/emsg.h comes from tools/tool_hooks.cpp.
#pragma once

enum ToolLevel {
    TL_ERROR,     // emsg
    TL_WARN,      // wmsg, wmsgf
    TL_INFO,      // imsg
    TL_INFOF,     // imsgf
    TL_DEBUG,     // dmsg
    TL_FILE,      // filemsg: syserr holds the system error text
    TL_FILEINFO,  // fimsg: syserr holds the system error text
};

// text: the formatted message (at most 4999 characters; too_long is set
// when the caller's text was longer and was cut).
typedef void (*ToolSink)(int level, const char *text, const char *syserr, int too_long);
void toollog_set(ToolSink sink);  // null: standard output, debug lines dropped
