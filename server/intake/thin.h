// thin.h: input threads. With THREAD_IN, a channel that has shown itself to
// be an incoming feed leaves the main loop for a thread of its own, which
// reads the socket with blocking, timed reads into large buffers, takes only
// CHECK, IHAVE, TAKETHIS and QUIT, finds the end of each article by a byte
// scan, and holds M_MAIN only while it asks the transit commands (transit.h)
// for an answer or hands them a complete article. The thread lives as long
// as the connection; with THREAD_REUSE an idle thread waits for the next.
// The sender threads of outgoing feeds use tmsg, thin_socket_read and
// thin_setbusy as well.
#pragma once

#include "lib/emsg.h"  // VOPAL_PRINTF
#include "lib/str.h"

// ---- Handing channels to threads (main thread, M_MAIN held) --------------------------
// Gives the channel to an input thread (an idle one first). The *npending
// bytes at pending, read from the socket and not handled yet, are the
// thread's first input: they are copied, and *npending set to 0, when the
// channel is handed over. 0 only when no thread could be made; the channel
// then stays with the main loop (so it does, returning 1, while output is
// queued for it).
int thin_start(int ch, const char *pending = nullptr, int *npending = nullptr);
int thin_busy(int ch);                // the channel belongs to a thread
void thin_setbusy(int ch, int flag);
// Lets waiting input threads take M_MAIN between long main-thread jobs;
// nothing until the first input thread was started.
void thin_release();

// ---- For the threads ---------------------------------------------------------------------
// An information line "th=<id> <text>", taken under M_MAIN.
void tmsg(const char *fmt, ...) VOPAL_PRINTF(1, 2);
// Blocking read of at most size bytes; with THREAD_TIMEOUT it gives up after
// msec (THREAD_TIMEOUT_WAIT seconds, 180 when unset, for 0). The bytes read,
// below 1 on close, error or time-out.
int thin_socket_read(int ch, char *buf, int size, int msec);
// Removes a final "." line ("\n.\n" or "\n.\r\n" at the end); 1.
int thin_trim_dot(String s);
// Fatal fault in a thread: logs, asks the tick to shut down, aborts.
[[noreturn]] void thin_abort(const char *reason);

// ---- Debugging (administrator's commands) ---------------------------------------------
void thin_setdebug();                 // toggles traffic capture
void thin_set_trace(int ch);          // also copies ch's traffic to thin_trace.log; report
void thin_report();                   // bytes and speed of every threaded channel

// As at start (tests): the sockets of threaded channels shut down, idle
// threads kept by THREAD_REUSE told to end, and every thread waited for (at
// most 5 s each way; the caller must not hold M_MAIN), every channel free.
void thin_reset();
