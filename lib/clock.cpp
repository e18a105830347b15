// clock.cpp: wall and monotonic time with the test's shift.
// The shift is the only state: an atomic, read by any thread and moved only
// by a test. No other module of the library is used, so a program may read
// the clock without taking in the rest of the library.
#include "lib/clock.h"

#include <atomic>

namespace {
std::atomic<time_t> clock_skew;

long long mono_ns(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return (static_cast<long long>(t.tv_sec) + lib_clock_skew()) * 1000000000LL + t.tv_nsec;
}
}  // namespace

time_t lib_time() { return time(nullptr) + lib_clock_skew(); }
long long lib_mono_ns() { return mono_ns(CLOCK_MONOTONIC); }
long long lib_mono_ms() { return lib_mono_ns() / 1000000; }
long long lib_mono_coarse_ns() { return mono_ns(CLOCK_MONOTONIC_COARSE); }

void lib_clock_shift(time_t seconds) { clock_skew += seconds; }
time_t lib_clock_skew() { return clock_skew.load(std::memory_order_relaxed); }
void lib_clock_reset() { clock_skew = 0; }
