// spawn.h: child processes and outgoing mail.
// Owns starting programs either as a conversation over two pipes (the
// external article filter, the authentication program) or as a detached
// command (the expire process, the post filter, the standalone feeder, the
// bucket sorter); reading and writing their pipes; waiting for, testing and
// killing them; and sending mail through the SENDMAIL command or, with
// USE_SMTP, through the local post queue for the SMTP feed.
//
// Children are started from the main thread only. Programs run directly,
// without a shell, with the argument words of their command line; only the
// mail command, a whole command line held by the SENDMAIL setting, goes
// through /bin/sh. A child has open exactly the descriptors it is given (the
// rest of 0, 1, 2 is /dev/null; a detached command's standard error is the
// spawn log) and default signal handling. The environment the server builds
// for a child holds VOPAL_CONFIG (spawn_env), so every program it starts
// reads the settings file the server runs with. A program that cannot be
// executed is reported to the caller as a failure (-1).
// Writers to a pipe rely on the program ignoring SIGPIPE, as the server does:
// a child that has gone away then gives a write error.
#pragma once

#include <spawn.h>

// ---- Starting children ----------------------------------------------------
// Starts a program with its standard input and output on two pipes. The
// command line is split at blanks, CR and LF (at most 98 words); env is the
// whole environment (null: empty). The caller gets the writing end of the
// child's input in *to_child and the reading end of its output in
// *from_child, and closes both. Returns the process id; 0 when a pipe cannot
// be made and -1 when no child runs the program, both with the system error
// text in *error (a static buffer, valid until the next start).
int lib_spawn(const char *cmdline, char *const env[], int *to_child, int *from_child,
              const char **error);
// Starts a detached command: the first 200 characters of the command line,
// split at blanks and tabs, with spawn_env's environment and no descriptors
// of the server; its standard error is appended to spawn.log, where its
// steps are written too. The process id, or -1.
int lib_spawn_cmd(const char *cmdline);
// The same with the argument vector given whole (null-ended, argv[0] the
// program's path): no word is split or cut, so paths may hold blanks and
// be of any length.
int lib_spawn_args(const char *const argv[]);

// The environment every program the server starts gets: VOPAL_CONFIG naming
// the settings file the server runs with, as an absolute path. A static
// array, rebuilt by each call.
char *const *spawn_env();

// Sets up attr for a child with default handling and no blocked signals:
// the server ignores SIGPIPE and its threads block signals, and a child must
// start with neither. The caller destroys attr after the spawn.
void spawn_attr_clean(posix_spawnattr_t *attr);

// ---- Pipes ------------------------------------------------------------------
int spawn_write(int fd, const char *bytes, int n);  // one write; count or -1
int spawn_read(int fd, char *buf, int n);           // one read; count or -1
int lib_sp_write(int fd, const char *text);         // the text without its NUL
// Waits up to seconds for the pipe to become readable, then reads up to n
// bytes: the count, or -1 after "Spawn Select failed" (2 for the time-out).
int spawn_read_timed(int fd, char *buf, int n, int seconds);
// Appends what is waiting on the pipe, without waiting, to the NUL-terminated
// text in buf (size bytes in all; when it would not fit, the old text is
// dropped). 1 when the text now ends in a line feed, 0 otherwise (also when
// nothing was waiting), -1 on a read error. Callers empty buf first and call
// again every 10 ms until 1, -1 or their own time limit.
int lib_sp_bread(int fd, char *buf, int size);
void spawn_close(int fd);  // closes the pipe and reaps every child that has ended

// ---- Waiting, testing, killing ---------------------------------------------------
int lib_spawn_wait();  // nothing to do; 1
// Waits until the child has ended; 1. With status, also gives its exit
// status (128 + signal number when a signal ended it; -1 when pid is not a
// child of this process).
int lib_spawn_wait_finished(int pid, int *status = nullptr);
// 1 while the child runs. 0 for a pid below 1, for a child that has ended
// (reaped now; with status, its exit status is given, 128 + signal number
// when a signal ended it) and for a pid that is not a child of this process.
int spawn_isalive(int pid, int *status = nullptr);
// Reaps an ending child: up to 10 tries one second apart; 1.
int spawn_release(int pid);
// SIGKILL, then up to 25 tries two seconds apart to reap it; 1.
int spawn_kill(int pid);
int spawn_kill_h(int pid);  // the same

// ---- Mail -------------------------------------------------------------------------
// Recipient and subject are outside text: every CR and LF in them becomes a
// blank before it reaches a header, the mail command or a log line.
//
// Mails a text file as a whole message: From (MAIL_FROM, else
// "vopal@<MYNAME>"), Subject, To, Message-ID and Date lines, an empty line
// and the file's lines, through the work-area file report2.tmp. 0 when a
// recipient, subject or file name of 201 characters or more is given, the
// file cannot be read or written on, or the delivery fails.
int lib_mail_msg(const char *to, const char *subject, const char *file);
// Delivers a file that already holds a message. Through the mail command:
// "To: <to>" first, then the file's lines cut at their first CR or LF, its
// header without recipient lines (To, Cc, Bcc and their Resent- forms, with
// their continuation lines), so that to is the only recipient. 1 when the
// command took the message and ended with status 0. With USE_SMTP: the file
// goes to the local post queue addressed to to; 1 when it was queued.
int lib_mail_file(const char *to, const char *subject, const char *file);
// With USE_SMTP, queues the file without a recipient (its own header names
// it); otherwise lib_mail_file.
int lib_mail_file2(const char *to, const char *subject, const char *file);
