// Tests of the background tick: the exit flag ends the server through the
// ordered shutdown on the next tick.
#include "server/fetch/suck.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/server/server_fixture.h"

namespace {

TEST(SuckDeathTest, ExitFlagShutsDownOnTheNextTick) {
    ServerConf conf;
    EXPECT_EXIT(
        {
            suck_do();  // a tick without the flag goes on
            suck_setexit();
            suck_do();
        },
        testing::ExitedWithCode(1), "");
    std::string log = testutil::read_file(conf.dir.file("vopal.log"));
    EXPECT_NE(log.find("SHUTDOWN: vopal_exit Exit flagged, probably service exit  from "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Exit completed"), std::string::npos) << log;
}

}  // namespace
