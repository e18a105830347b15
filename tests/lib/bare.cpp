// bare.cpp: the library linked whole, with no program code and nothing
// registered, so that a call into a program the library does not route
// through its hook table is a link error here. The cases check that the
// defaults make the library a plain single-threaded client.
#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/file.h"
#include "lib/hooks.h"

namespace {

struct Bare : ::testing::Test {
    void SetUp() override { lib_hooks_reset(); }
    void TearDown() override { lib_hooks_reset(); }
};

int seven() { return 7; }

TEST_F(Bare, FatalStopSaysCrashingAndEndsWithOne) {
    EXPECT_EXIT(
        {
            dup2(2, 1);  // the default writes on standard output; the death test reads error
            vopal_exit("bare", __FILE__, __LINE__);
        },
        ::testing::ExitedWithCode(1), "^Crashing\n$");
}

TEST_F(Bare, RegisteringReplacesOnlyTheMembersGiven) {
    LibHooks h{};
    h.slave_n = seven;
    lib_hooks_set(h);
    EXPECT_EQ(lib_hooks.slave_n(), 7);
    EXPECT_EQ(lib_hooks.chan_isready(3), 1);
    EXPECT_STREQ(lib_hooks.chan_getipname(3), "");
    lib_hooks_set(LibHooks{});  // an empty table changes nothing
    EXPECT_EQ(lib_hooks.slave_n(), 7);
    lib_hooks_reset();
    EXPECT_EQ(lib_hooks.slave_n(), 0);
}

TEST_F(Bare, RoutinesOfTheLibraryAnswerAsAClientWithoutAStore) {
    EXPECT_EQ(lib_pused(), 0);  // no disk use of a store that is never full
    EXPECT_STREQ(lib_hooks.group_namelc_x(5, __FILE__, __LINE__), "nogroupname");
    EXPECT_EQ(lib_hooks.chan_inspeed(0), 1000000);
    EXPECT_EQ(lib_hooks.post_local(nullptr, nullptr, 0), 1);
}

}  // namespace
