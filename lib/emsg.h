// emsg.h: the server's log. Every message goes through one formatting routine
// (emsg_do) that stamps it with time, channel and level and writes it to the
// main log and the traffic logs vopal.in / vopal.out in the log directory, to
// syslog with LOG_SYSTEM, to the channels watching the log (chan_sendlog) and
// to the crash-trace ring. Owns rotation of those files, the level and debug
// topic list, the fetch log suck.log, the spawn log, the list of recently
// refused connections and two small clocks used for time stamps.
//
// Texts end with a line feed and begin with a lower-case module word and a
// colon. Outside text is always an argument to "%s", never the format.
// Nothing here takes a lock: in the server every caller holds M_MAIN.
#pragma once

#include <ctime>

#include "lib/scarce.h"  // LogEvery, for the log's own repeating conditions
#include "lib/vopal.h"

#define VOPAL_PRINTF(f, a) __attribute__((format(printf, f, a)))

// ---- Message calls ---------------------------------------------------------
// Each formats into a 600-byte buffer (a longer text is cut at 599 characters;
// one over 11999 first logs a "FATAL, ... ERROR TOO LONG" error line) and hands
// it to emsg_do. The level test comes before any formatting.
void emsg(const char *fmt, ...) VOPAL_PRINTF(1, 2);     // error, always; main log flushed after
void wmsg(const char *fmt, ...) VOPAL_PRINTF(1, 2);     // warning, level warn and above
void wmsgf(const char *fmt, ...) VOPAL_PRINTF(1, 2);    // warning, main log flushed after it
void imsg(const char *fmt, ...) VOPAL_PRINTF(1, 2);     // information, level info and above
int imsgf(const char *fmt, ...) VOPAL_PRINTF(1, 2);     // information, flushed; 1 when written
void dmsg(const char *fmt, ...) VOPAL_PRINTF(1, 2);     // debug, only when its topic is in the list
void filemsg(const char *fmt, ...) VOPAL_PRINTF(1, 2);  // error, then "file: <system error> "
void fimsg(const char *fmt, ...) VOPAL_PRINTF(1, 2);    // information "(<system error>) <text>"
void inmsg(const char *fmt, ...) VOPAL_PRINTF(1, 2);    // incoming traffic, level info and above
void outmsg(const char *fmt, ...) VOPAL_PRINTF(1, 2);   // outgoing traffic, level warn and above

// Writes one message of a level (D_ERROR .. D_OUT) without the level test:
// "dd hh:mm:ss <chan>:<level>: <text>", a text over 200 characters cut to 199
// and a line feed. A text holding a LOG_IGNORE word goes nowhere. A nested
// call (from inside the writing of a line) is dropped. Before the settings
// are loaded the text goes to standard error instead.
void emsg_do(int level, const char *text);

// ---- Level, topics, channel and process ------------------------------------
int debug_lvl_get();                   // D_ERROR .. D_FLUSH; D_ERROR until set
void debug_lvl_set(int level);         // values outside D_ERROR .. D_FLUSH are ignored
const char *debug_str_get();           // the debug topic list
void debug_str_set(const char *list);  // copied, at most 999 characters
int is_debug();                        // level is debug or flush
void echan_set(int channel);           // channel shown in following lines (-1: none)
int echan_get();
// The server tells the log what kind of process this is, before its first
// line: expire (1: the main log is expire.log) and its number in a process
// set (0: single server or master). Slaves (number > 0) write files ending
// in "_<number>" unless LOG_ONEFILE, with which every process shares the
// three files, shows "s<number>" in its lines and only process 0 rotates.
void emsg_set_process(int expire, int number);

// ---- Log files -------------------------------------------------------------
void emsg_init();    // names the files once, rotates them unless LOG_ROTATE_NOSTART, opens (names only while held)
// A server must hold its port before it may rotate the logs at start: a
// second copy started by mistake (or by a front end over an old set) would
// otherwise move the running server's log away and then fail. From
// emsg_hold_start (called before the first line) lines are kept in memory:
// the files are neither rotated nor opened. emsg_release_start(1) rotates
// them as emsg_init would and writes the kept lines; emsg_release_start(0)
// (and the end of a process that never released) appends them to the files
// as they are. Kept lines past 1 MB are written at once, unrotated.
void emsg_hold_start();
void emsg_release_start(int rotate);
void emsg_openx();   // opens each of the three files that is not open
void emsg_close();   // closes them (reopened on the next line); runs a deferred rename
void emsg_flush();   // closes the reject log and the three files
void emsg_rotate();  // logs, closes, rotates and reopens the three files
void emsg_rotate_one(int file);  // L_LOG, L_IN or L_OUT: close, rotate, reopen, count from 0
// Moves name to generation 2 (vopal.log -> vopal2.log, vopal.in_3 ->
// vopal2.in_3, vopal.log_12 -> vopal.log2.12), shifting older generations up
// and dropping the one past LOG_COUNT (default 4).
void emsg_rotate_file(const char *name);
// Back to the log of a fresh process (tests): every file closed and its name
// forgotten; level, topics, channel, process kind, ignore list, recent
// refusals and the lib_msec clock as at start.
void log_reset();
// Writes a stamped line to one file, counting it for rotation (DEBUG_ROTATE,
// DEBUG_ROTATE_IN, DEBUG_ROTATE_OUT; negative: never) and copying it to
// again.log with LOG_AGAIN and, for the in-log, to vopal_post.log while the
// post flag is set.
void log_str(int file, const char *line);
void inmsg_setpost(int flag);                  // while set, in-log lines also go to vopal_post.log
void log_system(int level, const char *text);  // syslog: ident "vopal", facility LOG_NEWS

// ---- Other logs ------------------------------------------------------------
// One time-stamped line in suck.log; the file is removed once it passes
// SUCK_MAXLOG bytes (default 1000000), so that the next line starts anew.
void sucklog(const char *fmt, ...) VOPAL_PRINTF(1, 2);
// Appends "<emsg_time> <text>" to spawn.log; 0 when it cannot be opened.
int log_spawn(const char *fmt, ...) VOPAL_PRINTF(1, 2);

// ---- Recently refused connections ------------------------------------------
void status_recent(const char *fmt, ...) VOPAL_PRINTF(1, 2);  // remembers the last 3 distinct
// "" when nothing is remembered, else "Recent Connections Rejected\n" and one
// line "  <text>\n" each, oldest first. Static buffer, reused by the next call.
const char *get_recent();

// ---- Clocks ----------------------------------------------------------------
// Local time as ctime text cut to 19 characters ("Wed Jun 30 21:49:08");
// static buffer. "badtimebadtimebadtime" when the time cannot be converted.
const char *emsg_time();
// Milliseconds since one day before the first call, in whole seconds; wraps
// like an unsigned 32-bit count, so only differences mean anything.
int lib_msec();
