// Tests of the history rewrite: the rebuild keeps one line per id and every
// other line, of every page when history is kept in pages; a rewrite whose
// new files failed switches nothing in, and takes no more lines until the
// next rewrite starts.
#include "server/hist/histexp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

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

// The switch keeps only the page the new file replaces: the rebuild must
// have read them all.
TEST_F(HistexpTest, PagedRebuildKeepsTheLinesOfEveryPage) {
    settings({"HISTORY_PAGE_SIZE 300"});
    ASSERT_EQ(hist_init(), 1);
    rules("remember 30\nupto 100 groups * default 50\n");
    std::vector<std::string> mids;
    for (int i = 0; i < 12; i++) {
        mids.push_back("<paged" + std::to_string(i) + "@x>");
        ASSERT_EQ(put(mids.back(), 1, {{"misc.test", 2 + i}}), 1);
    }
    hist_flush();
    ASSERT_TRUE(access((dir + "/hist/hist0001.dat").c_str(), F_OK) == 0) << "two pages";
    hist_close();
    hist_rebuild();
    EXPECT_TRUE(logged("hist: Num records 12,  deleted 0"));
    std::string all;
    for (int p = 0; p < 256; p++) {
        char name[40];
        snprintf(name, sizeof name, "/hist/hist%04d.dat", p);
        all += testutil::read_file(dir + name);
    }
    for (const std::string &mid : mids) {
        EXPECT_NE(all.find(mid + "\t"), std::string::npos) << mid << " lost by the rebuild";
        int g = -1, n = -1;
        EXPECT_EQ(hist_find(mid.c_str(), &g, &n), 1) << mid;
    }
    EXPECT_FALSE(logged("Upgrading history.idx version")) << "the new index has the paged form";
    ASSERT_EQ(hist_init(), 1);
    for (const std::string &mid : mids) {
        int g = -1, n = -1;
        EXPECT_EQ(hist_find(mid.c_str(), &g, &n), 1) << mid << " after a restart";
    }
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

// A new file is indexed with 32-bit offsets: a rewrite whose kept lines
// would pass them (4 GB, lowered here) is refused with a log line and the
// current history stays, rather than switching in an index whose offsets
// wrapped to other lines.
TEST_F(HistexpTest, RewritePastTheIndexOffsetsKeepsTheCurrentHistory) {
    rules("remember 30\nupto 100 groups * default 50\n");
    ASSERT_EQ(put("<kept@x>", 1, {{"misc.test", 2}}), 1);
    hist_flush();
    std::string current = history();
    struct Room {
        ~Room() { hnew_set_room(0); }
    } restore;
    const std::string line = "<other@x>\t1 0\tmisc.test/3";
    const size_t room = 2 * (line.size() + 1);  // two lines with their LF
    hnew_set_room(room);
    hnew_begin();
    ASSERT_EQ(hnew_write(line.c_str()), 1);
    ASSERT_EQ(hnew_write(line.c_str()), 1) << "up to the room's last byte";
    EXPECT_EQ(hnew_write(line.c_str()), 0) << "a line starting inside the room but ending past it";
    EXPECT_TRUE(logged("hist: the new history file would pass " + std::to_string(room) +
                       " bytes, more than its index can address, keeping the current one"));
    EXPECT_EQ(hist_switch(), 0);
    EXPECT_EQ(history(), current);
    int g = -1, n = -1;
    EXPECT_EQ(hist_find("<kept@x>", &g, &n), 1);
}

}  // namespace
