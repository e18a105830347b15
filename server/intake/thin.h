// thin.h: the input threads' own names (their entry points for the rest of
// the server are in pipe.h). With THREAD_IN, a channel that has shown itself
// to be an incoming feed leaves the main loop for a thread of its own, which
// reads the socket with blocking, timed reads into large buffers, takes only
// CHECK, IHAVE, TAKETHIS and QUIT, finds the end of each article by a byte
// scan, and holds M_MAIN only while it asks the transit commands (transit.h)
// for an answer or hands them a complete article. The thread lives as long
// as the connection; with THREAD_REUSE an idle thread waits for the next.
#pragma once

#include "lib/str.h"
#include "server/intake/pipe.h"

// ---- For the threads ---------------------------------------------------------------------
// Blocking read of at most size bytes; with THREAD_TIMEOUT it gives up after
// msec (THREAD_TIMEOUT_WAIT seconds, 180 when unset, for 0). The bytes read,
// below 1 on close, error or time-out.
int thin_socket_read(int ch, char *buf, int size, int msec);
// Removes a final "." line ("\n.\n" or "\n.\r\n" at the end); 1.
int thin_trim_dot(String s);
// Fatal fault in a thread: logs, asks the tick to shut down, aborts.
[[noreturn]] void thin_abort(const char *reason);

// ---- Debugging (administrator's commands) ---------------------------------------------
void thin_report();                   // bytes and speed of every threaded channel
