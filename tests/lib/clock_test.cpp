// Tests of the clock: with no shift each reading is the system's, and a shift
// moves wall seconds, lib_gmtime and both monotonic clocks by the same amount.
#include "lib/clock.h"

#include <gtest/gtest.h>

#include "lib/date.h"

namespace {

// Compares the library's clock readings with the system's, first unshifted and then after shifts.
// System or earlier readings are taken first and the library is read after them, so time passing
// can only make the difference grow, and each check allows a small slack for it. The shift is
// shared state, so both tests reset it before they start.
long long system_mono_ns(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

constexpr long long kSecond = 1000000000LL;

TEST(Clock, WithoutAShiftEachReadingIsTheSystems) {
    lib_clock_reset();
    EXPECT_EQ(lib_clock_skew(), 0);
    time_t wall = time(nullptr);
    EXPECT_LE(lib_time() - wall, 1);
    EXPECT_LE(lib_gmtime() - wall, 1);
    long long mono = system_mono_ns(CLOCK_MONOTONIC);
    long long got = lib_mono_ns();
    EXPECT_GE(got, mono);
    EXPECT_LT(got - mono, kSecond);
    EXPECT_LT(lib_mono_ms() - mono / 1000000, 1000);
    // The coarse clock may lag behind the precise one, so it is compared with the system's own
    // coarse reading.
    long long coarse = system_mono_ns(CLOCK_MONOTONIC_COARSE);
    EXPECT_GE(lib_mono_coarse_ns(), coarse);
    EXPECT_LT(lib_mono_coarse_ns() - coarse, kSecond);
}

TEST(Clock, AShiftMovesEveryClockAlikeAndResetTakesItBack) {
    lib_clock_reset();
    const time_t shift = 3 * 3600;
    time_t wall = lib_time(), gm = lib_gmtime();
    long long mono = lib_mono_ns(), ms = lib_mono_ms(), coarse = lib_mono_coarse_ns();
    lib_clock_shift(shift);
    // Two shifts of 10800 seconds make 21600 in all.
    lib_clock_shift(shift);  // shifts add up
    EXPECT_EQ(lib_clock_skew(), 2 * shift);
    // Passes when a reading moved by at least the shift and by less than the slack on top.
    auto near = [](long long moved, long long by, long long slack) {
        return moved >= by && moved - by < slack;
    };
    EXPECT_TRUE(near(lib_time() - wall, 2 * shift, 2));
    EXPECT_TRUE(near(lib_gmtime() - gm, 2 * shift, 2));
    EXPECT_EQ(lib_gmtimex(), lib_gmtime());
    EXPECT_TRUE(near(lib_mono_ns() - mono, 2 * shift * kSecond, kSecond));
    EXPECT_TRUE(near(lib_mono_ms() - ms, 2 * shift * 1000, 1000));
    EXPECT_TRUE(near(lib_mono_coarse_ns() - coarse, 2 * shift * kSecond, kSecond));
    lib_clock_reset();
    // After the reset the readings are near the old ones again, not 21600 seconds ahead.
    EXPECT_LE(lib_time() - wall, 1);
    EXPECT_LT(lib_mono_ns() - mono, kSecond);
}

}  // namespace
