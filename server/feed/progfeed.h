// progfeed.h: the program feeds' own names (their entry points for the rest
// of the server are in feed.h): articles handed to a local program on its
// standard input.
// Owns the running program of each program feed (started by the feed's first
// article, again after it ended or a write failed, and for a feed of type
// single once per article), the pipe to it, and the small message helper
// that sends the rule compiler's lines to an administrator's connection.
//
// The program receives, per article: "ARTICLE <entry> <message-id>\n", the
// article's lines each ended by LF instead of CR LF (a line cut to its first
// 9997 bytes, a leading dot as stored), then ".\n"; before the pipe closes,
// "EXIT\n". It is started without a shell: its command line (prog_name, a
// blank, prog_args) is split at blanks into at most 8 words, the first the
// program's path. An article the program cannot take waits in the feed's
// queue (.feed) and is sent again, before newer ones, by a later call.
//
// Main thread only.
#pragma once

#include "lib/str.h"
#include "server/feed/feed.h"

constexpr int kProgLineMax = 9997;  // article lines are cut to this (fixed by the protocol)
constexpr int kProgArgsMax = 8;     // words of a command line
constexpr int kProgCmdMax = 9999;   // characters of a command line

// One running program: its process id (-1 once known to have ended) and the
// write end of its input pipe (-1 once closed).
typedef struct XPIPE {
    int h;
    int f;
} Xpipe;

// ---- Program feeds --------------------------------------------------------------------
// Sends the article (groupnum: its queue position) to feed f's program,
// or queues it when the program cannot take it (logged).
void program_feed(int f, const char *msgid, const char *groupnum, String article);
void prog_close(int f);  // closes feed f's program if it runs (exit, feed table teardown)

// ---- Programs behind a pipe -------------------------------------------------------------
// Starts the command line's program with a pipe to its standard input; null
// (logged) when the pipe, the process or the program cannot be had. mode is
// not used.
Xpipe *ex_open(const char *cmdline, const char *mode);
// One write of size * count bytes; the bytes written. A short write closes
// the write end.
int fex_write(const void *bytes, int size, int count, Xpipe *x);
int ex_flush(Xpipe *x);  // nothing to do (the pipe is unbuffered); 0
// 1 while the program runs; 0 once it ended or stopped (logged, the write
// end closed).
int ex_isalive(Xpipe *x);
// Writes "EXIT\n", closes the pipe and frees x. The program is reaped
// without holding up the main loop: at once when it has already ended,
// otherwise by a later call here or of program_feed.
void ex_close(Xpipe *x);
