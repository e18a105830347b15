// emsg.h: the server's log: every message goes through one formatting routine
// that stamps it with time, channel and level and writes it to vopal.log and the
// traffic logs vopal.in / vopal.out in the log directory.
// Texts end with a line feed and begin with a lower-case module word and a
// colon. Outside text is always an argument, never the format.
#pragma once

#include "lib/vopal.h"

#define VOPAL_PRINTF(f, a) __attribute__((format(printf, f, a)))

void emsg(const char *fmt, ...) VOPAL_PRINTF(1, 2);     // error, always written
void wmsg(const char *fmt, ...) VOPAL_PRINTF(1, 2);     // warning
void wmsgf(const char *fmt, ...) VOPAL_PRINTF(1, 2);    // warning, log flushed after it
void imsg(const char *fmt, ...) VOPAL_PRINTF(1, 2);     // information
int imsgf(const char *fmt, ...) VOPAL_PRINTF(1, 2);     // information, flushed; 1 when written
void dmsg(const char *fmt, ...) VOPAL_PRINTF(1, 2);     // debug, only for topics in DEBUG
void filemsg(const char *fmt, ...) VOPAL_PRINTF(1, 2);  // error plus the system error text
void fimsg(const char *fmt, ...) VOPAL_PRINTF(1, 2);    // information plus the system error text
void inmsg(const char *fmt, ...) VOPAL_PRINTF(1, 2);    // incoming traffic
void outmsg(const char *fmt, ...) VOPAL_PRINTF(1, 2);   // outgoing traffic

void emsg_do(int level, const char *text);  // writes one message
int is_debug();                              // level is debug or flush
void echan_set(int channel);                 // channel shown in following lines (-1: none)
int echan_get();
void emsg_flush();                           // closes the log files (reopened on the next line)
