// Tests of the history rewrite: the rebuild keeps one line per id and every
// other line; a rewrite whose new files failed switches nothing in, and
// takes no more lines until the next rewrite starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "server/histexp.h"
#include "tests/server/expire_fixture.h"

namespace {

class HistexpTest : public ExpireTest {
protected:
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(history());
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
};

TEST_F(HistexpTest, RebuildDropsRepeatedIdsOnly) {
    rules("remember 30\nupto 100 groups * default 50\n");
    ASSERT_EQ(put("<one@x>", 1, {{"misc.test", 2}}), 1);
    ASSERT_EQ(put("<two@x>", 1, {{"misc.test", 3}, {"alt.test", 2}}), 1);
    hist_flush();
    std::vector<std::string> before = lines();
    ASSERT_EQ(before.size(), 2u);
    // A repeated line, as a crash between two writes can leave.
    testutil::write_file(dir + "/hist/history.dat", history() + before[0] + "\n");
    hist_close();
    hist_rebuild();
    EXPECT_EQ(lines(), before);
    EXPECT_TRUE(logged("hist: Num records 3,  deleted 1"));
    int g = -1, n = -1;
    EXPECT_EQ(hist_find("<two@x>", &g, &n), 1) << "the rebuilt file is the one in use";
}

TEST_F(HistexpTest, FailedRewriteSwitchesNothingIn) {
    rules("remember 30\nupto 100 groups * default 50\n");
    ASSERT_EQ(put("<kept@x>", 1, {{"misc.test", 2}}), 1);
    hist_flush();
    std::string current = history();
    ASSERT_NE(current, "");
    hnew_begin();
    ASSERT_EQ(hnew_write("<other@x>\t1 0\tmisc.test/3"), 1);
    hnew_setfail();
    EXPECT_EQ(hnew_write("<later@x>\t1 0\tmisc.test/4"), 0)
        << "a new file now would lack the lines before";
    EXPECT_EQ(hist_switch(), 0);
    EXPECT_EQ(history(), current);
    int g = -1, n = -1;
    EXPECT_EQ(hist_find("<kept@x>", &g, &n), 1);
    // The next rewrite goes through.
    hnew_begin();
    ASSERT_EQ(hnew_write("<kept@x>\t1 0\tmisc.test/2"), 1);
    EXPECT_EQ(hist_switch(), 1);
    EXPECT_EQ(history(), "<kept@x>\t1 0\tmisc.test/2\n");
}

}  // namespace
