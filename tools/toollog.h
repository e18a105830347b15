// toollog.h: the command-line tools' log, registered as the library's log
// hook (lib/hooks.h) by toollog_init, first thing in each tool's main. Each
// message is formatted once and handed to the sink the tool set, which writes
// it the tool's way (pushout's site log, vposter's log and standard output);
// without a sink, lines other than debug lines go to standard output. The
// traffic messages (inmsg, outmsg) go nowhere.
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

void toollog_init();  // registers the log with the library (null sink: standard output)

// text: the formatted message (at most 4999 characters; too_long is set
// when the caller's text was longer and was cut).
typedef void (*ToolSink)(int level, const char *text, const char *syserr, int too_long);
void toollog_set(ToolSink sink);  // null: standard output, debug lines dropped

// The plain console of a tool without a log file (vopalctl): errors and
// warnings on standard output (cut at 599 characters), a file error led by
// "File error: <system error> ", information and debug lines nowhere.
void toollog_console(int level, const char *text, const char *syserr, int too_long);
// 1: the console prints nothing (the library's own reports while a tool does
// something whose failure it reports otherwise).
void tool_quiet(int on);
