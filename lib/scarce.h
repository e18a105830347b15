// scarce.h: running short of descriptors, as the server's accept path and the
// front end's meet it: the errors that say so, whether only a process's
// reserve is left, a rest of accepting while it lasts, and the report of a
// condition that repeats, at most once per interval. Logs nothing itself:
// each program reports with its own log calls. No state of its own; each
// record belongs to its caller.
#pragma once

#include <ctime>

// ---- Descriptors ------------------------------------------------------------
// 1 when a failed call's errno says the process or the system ran out of
// descriptors, or of the buffers or memory a new socket needs.
int fd_short_error(int err);
// 1 when the next descriptor the process is given would be one of the last
// reserve below its open-files limit, or none can be had at all: descriptors
// are handed out lowest first, and a copy of fd (any open descriptor) shows
// which one that is. 0 when there is no limit.
int fd_reserve_reached(int fd, int reserve);

// ---- Repeating conditions ---------------------------------------------------
// A condition that can recur many times a second (descriptors run out, a log
// file will not open) is reported at most once per interval, with how often
// it recurred in between.
struct LogEvery {
    time_t last = 0;  // when it was last reported; 0 never
    int missed = 0;   // recurrences since then that were not reported
};
// 1 when the condition is to be reported now (its first time, or the interval
// has passed since the last report): *missed then holds the recurrences left
// unreported since, and the count starts again. 0: counted, stay quiet.
int log_every(LogEvery *e, int seconds, int *missed);

// ---- Resting from accepting -------------------------------------------------
// While short of descriptors a listener is left alone a moment at a time, and
// its waiting clients stay in the kernel's queue: a readable listener that
// cannot be served would keep every wait short.
struct AcceptRest {
    long long until = 0;  // monotonic milliseconds before which nothing is accepted; 0 none
    LogEvery report;
};
// Accepting rests ms from now. -1 when the shortage is to stay quiet, else
// the times it went unreported since the last report (at most one per
// report_every seconds), which the caller makes with its own lines.
int accept_rest(AcceptRest *r, int ms, int report_every);
// Milliseconds the rest still lasts; 0 when there is none (a rest that has
// run out ends here).
int accept_rest_left(AcceptRest *r);
