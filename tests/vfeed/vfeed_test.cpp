// Tests of the vfeed program around the sending: the status file, the
// exit marker and reloading.

#include <gtest/gtest.h>

#include <string>

#include "tests/vfeed/link_env.h"

using namespace vfeed;

using feedtest::FeedEnv;
using feedtest::LinkEnv;

namespace {
std::string status_text() { return feedtest::capture(feeds_status); }
}  // namespace

TEST(VfStatus, FileColumnShowsQueuedAndFeedSizes) {
    struct Case {
        size_t send, vfeed, feed;
        const char *want;
    };
    // The column reads queued/feed, the queued figure being the send file and the work file
    // together: 1000000 + 500000 gives 1 in M. Both figures share the one unit letter, so 20000
    // bytes of feed show as 0 beside M and as 20 beside k.
    const Case kCases[] = {
        {1000000, 500000, 20000, "   1/0M"},
        {2000, 0, 20000, "  2/20k"},
        {0, 0, 0, "   0/0k"},
    };
    for (const Case &c : kCases) {
        LinkEnv env;
        testutil::write_file(env.sendfile(), std::string(c.send, 's'));
        // A size of 0 leaves the work file out altogether, so the last two cases also cover a site
        // that has none.
        if (c.vfeed) testutil::write_file(env.workfile(), std::string(c.vfeed, 'v'));
        testutil::write_file(env.work + "/peer_example.feed", std::string(c.feed, 'f'));
        std::string s = status_text();
        EXPECT_NE(s.find(std::string("       0        0        0        0 ") + c.want +
                         "   peer.example\n"),
                  std::string::npos)
            << s;
    }
    EXPECT_STREQ(pad_left("123456789", 7), "123456789") << "a longer text is unchanged";
}

TEST(VfStatus, SiteReportAndTotals) {
    LinkEnv env;
    env.site->nok = 3;
    env.site->nscan = 7;
    env.site->nbytes = 2 * 1024 * 1024;
    env.site->links->nque = 2;
    vfeed_count_null("Mon Jan  1 00:00:00 Null at 3");
    std::string s = status_text();
    // Position 0 pins the headings to the very start of the report; the later checks accept their
    // text anywhere.
    EXPECT_EQ(s.find("   Items      Dup      Rej     Lost    File   Sitename\n"
                     "   Bytes      K/s  Items/s  Scanned    OK/s   InQue\n\n"),
              0u);
    EXPECT_NE(s.find("       3        0        0        0"), std::string::npos);
    EXPECT_NE(s.find("      7 "), std::string::npos) << "scanned lines";
    EXPECT_NE(s.find("   2\n---------->"), std::string::npos) << "InQue: " << s;
    EXPECT_NE(s.find("Total sent 2mb "), std::string::npos);
    EXPECT_NE(s.find("Historical Nulls 1, Mon Jan  1 00:00:00 Null at 3\n"), std::string::npos);
    EXPECT_NE(s.find("Uptime 0 days 0.00 hours\n"), std::string::npos);
}

TEST(VfStatus, FileWithoutSites) {
    FeedEnv env;
    testutil::write_file(env.config + "/newsfeeds.conf", "site me\n");
    vfeed_init();
    vfeed_status();
    std::string s = testutil::read_file(env.logdir + "/vfeed.status");
    EXPECT_EQ(s.find("------ VFEED 1.6b \n              Total CPU"), 0u) << s;
    EXPECT_NE(s.find("Number scanned from que files 0\n"), std::string::npos);
    EXPECT_NE(s.find("Total sent 0mb 0kbytes/s, Total items sent ok 0k 0.0/s\n"),
              std::string::npos);
    // The long text starts with the same word as the short one, so equal positions mean that the
    // first heading "Sitename" is followed directly by the second heading line, a blank line and
    // the totals.
    EXPECT_EQ(s.find("Sitename\n   Bytes      K/s  Items/s  Scanned    OK/s   InQue\n\nNumber"),
              s.find("Sitename\n"))
        << "no site entries between the headers and the totals";
    EXPECT_TRUE(FeedEnv::exists(env.work + "/vfeed")) << "the work area's vfeed directory";
}

TEST(VfProgram, ExitMarkerAtStartIsRemovedLaterOneEnds) {
    FeedEnv env;
    testutil::write_file(env.config + "/newsfeeds.conf", "");
    // This marker is there before vfeed_init, as if left from an earlier run, and must not end the
    // new one.
    testutil::write_file(env.work + "/vfeed.exit", "");
    vfeed_init();
    EXPECT_FALSE(FeedEnv::exists(env.work + "/vfeed.exit"));
    // EXPECT_EXIT runs the block in a child process, so the exit with status 0 does not end the
    // test program. The marker is written on disk and so remains visible to the parent afterwards.
    EXPECT_EXIT(
        {
            testutil::write_file(env.work + "/vfeed.exit", "");
            feeds_idle();
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(FeedEnv::exists(env.work + "/vfeed.exit")) << "the marker is left in place";
}

TEST(VfProgram, ReloadStartsCountersAgainAndKeepsQueuedEntries) {
    LinkEnv env;
    env.queue(LinkEnv::entries(2));
    env.open_link();
    // With the work file gone, the two entries exist only in memory, so the reload has to write
    // them to the send file or they would be lost.
    ASSERT_FALSE(FeedEnv::exists(env.workfile())) << "the work file was read to its end";
    env.site->nok = 5;
    do_reload();
    ASSERT_EQ(feeds_count(), 1);
    // The site is asked for again after the reload; env.site was taken before it.
    EXPECT_EQ(feeds_site(0)->nok, 0);
    EXPECT_EQ(testutil::read_file(env.sendfile()),
              "<n0@t> none:1:5:0:169:0:0 f:1\n<n1@t> none:1:5:0:169:0:0 f:1\n")
        << "entries in flight are not lost";
    EXPECT_NE(env.log().find("Reload: Reload complete"), std::string::npos);
}
