// End-to-end tests of the feed table in the running server: how newsfeeds.conf
// decides whether the server starts.
#ifdef VOPAL_BIN
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/e2e/vopal_fixture.h"

namespace {

using e2e::Client;
using e2e::Server;

TEST(Feeds, FileWithoutAnyFeedStopsTheStart) {
    Server s;
    s.put("newsfeeds.conf", "# the local site is missing\n");
    s.start();
    EXPECT_EQ(s.wait_exit(), 1);
    EXPECT_NE(s.log().find("file is empty, must contain at least"), std::string::npos) << s.log();
    EXPECT_NE(s.log().find("newsfeeds.conf file is empty"), std::string::npos);
}

TEST(Feeds, MissingFileIsLoggedAndTheServerServes) {
    Server s;
    unlink(s.dir.file("etc/newsfeeds.conf").c_str());
    ASSERT_TRUE(s.up());
    EXPECT_TRUE(s.log_has("feed: Can't open " + s.dir.file("etc/newsfeeds.conf")));
    Client c;
    ASSERT_TRUE(c.open(s.port));
    EXPECT_EQ(c.line().substr(0, 4), "200 ");
}

}  // namespace
#endif
