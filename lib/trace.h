// trace.h: the crash trace ring: the last 200 trace points (a source position
// passed by code at interesting places, or the first 90 characters of a log
// line), written to crash.log and the main log when the server catches a
// fatal signal. Additions are serialised by M_TRACE and safe from any thread.
#pragma once

// Adds a source position; text must outlive the ring (a __FILE__ literal).
void trace_add(const char *text, int line);
// Adds the first 90 characters of a log line, copied into the next of 200
// message buffers, as an entry with line 0. Ignored once the ring was dumped.
void trace_addmsg(const char *line);
// Appends "------------- Crash Trace Starts ----------\n" and one line
// "[<thread>] <text>:<line>\n" per used entry, oldest first, to crash.log in
// the log directory (created mode 0600), stops messages from entering the
// ring, and logs the same lines as errors. Takes no lock: it runs in the
// fatal-signal handling.
void trace_show();
// Entry index's text (0 .. 199, "" when unused or out of range) cut at its
// first CR or LF; static buffer, reused by the next call.
const char *trace_xfname(int index);
void trace_reset();  // an empty ring that takes messages again, as at start (tests)
