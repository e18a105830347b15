// Tests of the live feeds' backlog pools: which queue lines a refill takes,
// the read position across refills, when a finished .send goes, the renames
// of plain and delay feeds, and a pool that changes hands at a reload.
#include "server/feed/backlog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/date.h"
#include "lib/file.h"
#include "server/feed/feed.h"
#include "tests/server/feed_fixture.h"
#include "tests/server/feedout_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// Writes queue files for the site peer, lets the pool refill from them, and checks which entries
// come out and which files remain. New lines gather in .feed, which is renamed to .send once the
// pool needs more, and .send is read in batches; a delay feed holds them in .wat in between.
// live() has to run first, since it loads the configuration in which peer is feed number 1, the
// number the tests pass to the pool calls.
class PoolTest : public FeedTest {
protected:
    // The extra text follows the peer site's lines, so an option such as "delay 2" applies to peer
    // and not to the site before it.
    void live(const std::string &extra = "") {
        ASSERT_EQ(load("site me\ngroups *\nsite peer\ntype live\n" + extra), 1);
    }
    void put(const char *ext, const std::string &text) const {
        testutil::write_file(feed_fname("peer", ext), text);
    }
    bool has(const char *ext) const { return lib_exists(feed_fname("peer", ext)); }
    // Takes every entry the pool gives now: "<msgid> <entry> <tries>".
    Lines take_all(int most = 2000) {
        // feed_pool_next() has to succeed before feed_pool_get() may be called. The count is
        // tested first, so reaching the limit does not claim one more entry that would then be
        // lost.
        Lines out;
        for (int i = 0; i < most && feed_pool_next(1) >= 0; i++) {
            char mid[kQueueMidMax + 1], gnum[kGnumMax + 1];
            int tries;
            feed_pool_get(1, mid, gnum, &tries);
            out.push_back(std::string(mid) + " " + gnum + " " + std::to_string(tries));
        }
        return out;
    }
};

}  // namespace

TEST_F(PoolTest, RefillTakesGoodLinesOnly) {
    live();
    // One bracket, 243 letters and the six characters "@x.ex>" make an id of exactly 250
    // characters, which must still be accepted whole.
    std::string id250 = "<" + std::string(243, 'm') + "@x.ex>";
    // The attempt count may be written as f:5 or tries=2, and a tab or a CR LF ending must not
    // spoil the line. The count is split off and does not appear in the entry that is handed out.
    put(".send",
        "<a@x> comp.a:1:2:3:4:5:6\n"
        "<b@x> comp.a:2 f:5\n"
        "<c@x> comp.a:3 f:6\n"
        "no-brackets comp.a:4\n"
        "<lonely@x>\n"
        "<d@x>\tcomp.a:5\ttries=2\r\n" +
            id250 + " comp.a:6\n");
    EXPECT_EQ(take_all(), (Lines{"<a@x> comp.a:1:2:3:4:5:6 0", "<b@x> comp.a:2 5",
                                 "<d@x> comp.a:5 2", id250 + " comp.a:6 0"}))
        << "5 attempts are sent, 6 dropped; bad ids and lines without an entry are skipped";
    EXPECT_TRUE(logged("Dropping item after 5 attempts to send <c@x> comp.a:3"));
    EXPECT_TRUE(logged("Rejecting bad message id no-brackets"));
}

TEST_F(PoolTest, LongSendFileIsWorkedOffAndRemovedOnlyOnceTaken) {
    live();
    std::string text;
    for (int i = 0; i < 1200; i++)
        text += "<" + std::to_string(i) + "@x> comp.a:" + std::to_string(i) + "\n";
    put(".send", text);
    // Stops one short of the 1200 lines. The file must outlive its last unsent entry, or a restart
    // at this point would lose that article.
    Lines got = take_all(1199);
    ASSERT_EQ(got.size(), 1199u);
    EXPECT_EQ(got[500], "<500@x> comp.a:500 0") << "the second refill starts where the first ended";
    EXPECT_EQ(got[1198], "<1198@x> comp.a:1198 0");
    EXPECT_TRUE(has(".send")) << "its last line is read but not taken yet";
    EXPECT_EQ(take_all(), Lines{"<1199@x> comp.a:1199 0"});
    EXPECT_FALSE(has(".send"));
    EXPECT_FALSE(has(".at"));
    EXPECT_TRUE(logged("Removing completed send file"));
}

// The second line goes through the feed writer, which keeps .feed open while the pool renames it.
// If the writer went on using that old handle, the third line would land in the renamed file
// instead of a new .feed.
TEST_F(PoolTest, QueueFileBecomesTheNextSendFile) {
    live();
    put(".feed", "<a@x> comp.a:1\n");
    feed_send(1, "<b@x>", "comp.a:2", 0);  // the writer holds .feed open
    EXPECT_EQ(take_all(), (Lines{"<a@x> comp.a:1 0", "<b@x> comp.a:2 0"}));
    EXPECT_FALSE(has(".feed"));
    feed_send(1, "<c@x>", "comp.a:3", 0);
    EXPECT_EQ(queue_lines("peer"), Lines{"<c@x> comp.a:3"})
        << "a line after the rename lands in a new .feed";
}

TEST_F(PoolTest, EmptyRefillWaitsBeforeLookingAgain) {
    live();
    EXPECT_TRUE(take_all().empty());
    put(".feed", "<a@x> comp.a:1\n");
    EXPECT_TRUE(take_all().empty()) << "a refill that found nothing waits before it looks again";
    EXPECT_TRUE(has(".feed"));
}

// The first rotation moves .feed to .wat and gives nothing. Once the delay is over, the next one
// releases .wat for sending and moves the new .feed into its place, so the second article starts
// its own wait.
TEST_F(PoolTest, DelayFeedHoldsArticlesForOnePeriod) {
    live("delay 2\n");
    put(".feed", "<first@x> comp.a:1\n");
    EXPECT_TRUE(take_all().empty());
    EXPECT_EQ(queue_lines("peer", ".wat"), Lines{"<first@x> comp.a:1"})
        << "the first rotation only delays";
    put(".feed", "<second@x> comp.a:2\n");
    feed_pool_fill(1);
    EXPECT_TRUE(take_all().empty()) << "no rotation before the delay has passed";
    // Moves the clock by 3, past the delay of 2, so the test need not sleep.
    lib_clock_shift(3);
    EXPECT_EQ(take_all(), Lines{"<first@x> comp.a:1 0"});
    EXPECT_EQ(queue_lines("peer", ".wat"), Lines{"<second@x> comp.a:2"});
}

TEST_F(PoolTest, LiveOnlyFeedIsNeverRefilled) {
    live("live_only\n");
    put(".send", "<a@x> comp.a:1\n");
    EXPECT_TRUE(take_all().empty());
    // Asking for an entry without a successful feed_pool_next() must empty the id and log the
    // wrong state, not leave the buffer as it was.
    char mid[kQueueMidMax + 1], gnum[kGnumMax + 1];
    int tries = 7;
    feed_pool_get(1, mid, gnum, &tries);
    EXPECT_STREQ(mid, "");
    EXPECT_TRUE(logged("feed_pool_get() in wrong state"));
}

TEST_F(PoolTest, PoolFollowsItsSiteAcrossReloads) {
    live();
    put(".send", "<a@x> comp.a:1\n<b@x> comp.a:2\n");
    // One of two entries is taken, so the pool still holds the other when the configuration is
    // loaded again.
    ASSERT_EQ(take_all(1), Lines{"<a@x> comp.a:1 0"});
    newsfeeds("site me\ngroups *\nsite peer\ntype live\n");
    feed_reload();
    EXPECT_EQ(take_all(), Lines{"<b@x> comp.a:2 0"}) << "the same site keeps its pool";

    testutil::write_file(feed_fname("other", ".send"), "<o@x> comp.a:9\n");
    put(".send", "<c@x> comp.a:3\n");
    // Feed number 1 now belongs to another site. Had the old pool stayed with the number, peer's
    // article would be offered to the wrong site.
    newsfeeds("site me\ngroups *\nsite other\ntype live\n");
    feed_reload();
    EXPECT_EQ(take_all(), Lines{"<o@x> comp.a:9 0"})
        << "another site at the number gets a pool of its own";
}

// A backlog removed past its limit is logged with what it held; the next
// .send is read from its start, not from where the removed one was.
TEST_F(PoolTest, RemovedBacklogIsCountedAndTheNextOneReadWhole) {
    live();
    std::string text;
    for (int i = 0; i < 1200; i++)
        text += "<" + std::to_string(i) + "@x> comp.a:" + std::to_string(i) + "\n";
    put(".send", text);
    ASSERT_EQ(take_all(1000).size(), 1000u) << "the second refill read up to line 1000";
    // The log counts all 1200 lines of the file, including the 1000 already taken. The next file
    // has just two lines, so a read position left over from the removed one would skip them both.
    feed_del(1);
    EXPECT_TRUE(logged("feed: peer: 1200 queued articles removed"));
    EXPECT_FALSE(has(".send"));
    put(".feed", "<n1@x> comp.a:1\n<n2@x> comp.a:2\n");
    EXPECT_EQ(take_all(), (Lines{"<n1@x> comp.a:1 0", "<n2@x> comp.a:2 0"}));
}
