// Tests of the age test of incoming articles (server/expire_rules.cpp).
#include "server/expire.h"

#include <string>

#include "tests/server/pipe_fixture.h"

namespace {
using ExpireToold = PipeTest;

TEST_F(ExpireToold, AgeAndFutureLimits) {
    struct Case {
        const char *why;
        std::vector<std::string> conf;
        double days;  // the Date, days from now
        int want;
    };
    const Case cases[] = {
        {"a fresh article", {}, -1, 0},
        {"34 days old with the default 35", {}, -34, 0},
        {"36 days old with the default 35", {}, -36, 1},
        {"36 days old with TOO_OLD 50", {"TOO_OLD 50"}, -36, 0},
        {"3 days ahead", {}, 3, 0},
        {"5 days ahead", {}, 5, 1},
        {"5 days ahead with FUTURE_OK", {"FUTURE_OK true"}, 5, 0},
    };
    for (const Case &c : cases) {
        settings(c.conf);
        EXPECT_EQ(expire_toold(date_days(c.days).c_str()), c.want) << c.why;
    }
    settings({});
    EXPECT_EQ(expire_toold("not a date at all"), 1) << "an unreadable date counts as too old";
    EXPECT_EQ(expire_toold(""), 1);
    EXPECT_TRUE(logged("too_old "));
    EXPECT_TRUE(logged("Dated in the future, "));
}

TEST_F(ExpireToold, OneShotLimitAppliesToTheNextTestOnly) {
    std::string three_days = date_days(-3);
    set_useage(2);
    EXPECT_EQ(expire_toold(three_days.c_str()), 1);
    EXPECT_EQ(expire_toold(three_days.c_str()), 0);
}

TEST_F(ExpireToold, SwitchedOffForTheRun) {
    too_old_off();
    EXPECT_EQ(expire_toold(date_days(-400).c_str()), 0);
    EXPECT_EQ(expire_toold("garbage"), 0);
}

TEST_F(ExpireToold, SplitFlagsOfBadIndexesAreClear) {
    split_find();
    EXPECT_EQ(split_check(-1), 0);
    EXPECT_EQ(split_check(0), 0);
    EXPECT_EQ(split_check(100000), 0);
}
}  // namespace
