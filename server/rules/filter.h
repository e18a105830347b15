// filter.h: the external article filter.
// Owns the one FILTER_CMD process of the server: its start (without a shell,
// with an empty environment), the exchange of one article and one reply code
// over its two pipes, and its stop and restart. Only on a server that writes
// the store (not read-only, not the expire process). The counters are
// reported by filter_status (nocem.h).
// Main thread under M_MAIN; the exchange stalls the server while it waits.
#pragma once

// Codes of filter_isok besides the filter's own 100..999.
constexpr int kFilterTooBig = 235;  // longer than SPAWN_FILTER_MAX, not shown to the filter
constexpr int kFilterNone = 236;    // no filter running: accepted unfiltered
constexpr int kFilterFailed = 503;  // the exchange failed; the filter was stopped

void filter_init();   // start-up: starts the filter when FILTER_CMD is set
void filter_idle();   // every 10 s or more: starts it again when none runs
void filter_close();  // stops it (after a failed exchange and at exit)
void filter_reset();  // as at start (tests): the process a test left killed, counters at 0
// Judges an article (header, empty line, body, CR LF lines): below 400
// accepts, 400 and above rejects.
int filter_isok(const char *text, int len);

int filter_total();  // articles offered since start
int filter_nrej();   // replies above 399
