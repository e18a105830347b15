// Tests of the feed table: newsfeeds.conf parsing, loads and reloads, the
// counters, group masks and pattern files.
#include <gtest/gtest.h>

#include "server/feed.h"
#include "tests/server/feed_fixture.h"

TEST_F(FeedTest, BareSiteGetsDefaults) {
    ASSERT_EQ(load("site me\ngroups *\nsite peer\n"), 1);
    ASSERT_EQ(feed_nfeeds(), 2);
    const Feed *f = feed_get(1);
    EXPECT_STREQ(f->site, "peer");
    EXPECT_EQ(f->max, 5000000);
}
