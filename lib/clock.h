// clock.h: the one clock of the system: wall seconds, a monotonic clock for
// slices, time-outs and rates, and the shift a test moves them by. Every read
// of the time outside the library goes through here, so that a shift moves
// every age alike; with no shift each value is what the system clock gives.
// Any thread may call these.
#pragma once

#include <ctime>

time_t lib_time();               // seconds since 1970 now, as time() plus the shift
long long lib_mono_ns();         // CLOCK_MONOTONIC in nanoseconds, plus the shift
long long lib_mono_ms();         // the same in milliseconds
// CLOCK_MONOTONIC_COARSE in nanoseconds, plus the shift: steps of a few
// milliseconds, and far cheaper per call where a loop reads it per item.
long long lib_mono_coarse_ns();

// The clocks above, lib_gmtime and the network loop's seconds can be moved
// on, so that a test passes a time-out without waiting for it; a program
// never moves them.
void lib_clock_shift(time_t seconds);  // moves the clock on by seconds
time_t lib_clock_skew();               // the seconds it was moved on by, 0 in a program
void lib_clock_reset();                // the clock back to the system's
