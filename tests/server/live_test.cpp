// Tests of the live feeds against a peer on 127.0.0.1: the link's opening
// dialogue, streaming with CHECK and TAKETHIS, IHAVE and XREPLIC, reply
// outcomes, links that go away, unreadable articles, the try-later sleep and
// the backlog sent from the pool.
#include "server/feed/live.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "lib/date.h"
#include "lib/nntp.h"
#include "lib/str.h"
#include "server/feed/feed.h"
#include "tests/server/feed_fixture.h"
#include "tests/server/feedout_fixture.h"

namespace {

using Lines = std::vector<std::string>;
// The text has to end in CR LF: the link sends it as it stands and adds just the dot line, so an
// expected TAKETHIS is the command line, this text and ".\r\n". The Message-ID in it stays <a@x>
// whatever id a test offers, since the link works with the id handed to live_feed.
const char kText[] = "Path: a!b\r\nMessage-ID: <a@x>\r\n\r\nbody\r\n";

// The test plays the remote server by hand. ch is the feed's own end of the link and fd the peer's
// end of the same connection: pump(ch) lets the feed's side run, then drain(fd) shows what it
// sent. Nothing moves on the feed's side between these calls, so each step of the dialogue can be
// checked alone.
class LiveTest : public FeedTest {
protected:
    NetPeer peer;
    // -1 means not open; a test that closes fd itself must set it back to -1, or TearDown closes
    // the number a second time.
    int ch = -1, fd = -1;
    String art = str_new();
    void SetUp() override {
        FeedTest::SetUp();
        nntp_startup();
        groups({"comp.a"});
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
        str_free(art);
        FeedTest::TearDown();
    }
    // Loads feed 1 (live, one link, to the peer) and takes the link through
    // its greeting and MODE STREAM with the peer's answer.
    void link(const std::string &mode_answer, const std::string &extra = "") {
        // Must come before live_idle opens the link, as the setting decides whether MODE STREAM is
        // asked for in the greeting's answer.
        settings({"LIVE_STREAM true"});
        // extra goes behind the "to" line, so its words belong to the site peer, the last one
        // named, which becomes feed 1.
        ASSERT_EQ(load("site me\ngroups *\nsite peer\ntype live\nlive_nchan 1\nto " + peer.addr() +
                       "\n" + extra),
                  1);
        // The idle pass opens the link; its channel number can be read from live_chan, and the
        // connection taken by the peer, after this call.
        live_idle();
        ch = feed_get(1)->live_chan[0];
        ASSERT_GE(ch, 0);
        fd = peer.take();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(reply("200 peer ready\r\n"), "MODE STREAM\r\n");
        EXPECT_EQ(reply(mode_answer), "");
        // Both a 203 and a 500 to MODE STREAM must end here; they differ in isstream, not in
        // whether the link can be used.
        ASSERT_EQ(live_chan_state(ch), L_READY);
    }
    // The peer answers; what the link sends back.
    std::string reply(const std::string &line) {
        say(fd, line);
        pump(ch);
        return drain(fd, 50);
    }
    String text(const std::string &t) {
        // All articles share this one buffer, so a further call replaces the text of the one
        // before.
        str_copys(art, t.data(), static_cast<int>(t.size()));
        return art;
    }
    // A new article; what the link sends at once.
    std::string offer(const char *mid, const char *gnum = "comp.a:1:1:0:100:0:0", const char *t = kText) {
        // A null t hands over no text, which leaves the feed to look the article up by the group
        // and number in gnum.
        live_feed(1, mid, gnum, t ? text(t) : nullptr);
        pump(ch);
        return drain(fd, 50);
    }
    Feed *f() { return feed_get(1); }
};

}  // namespace

TEST_F(LiveTest, StreamingLinkChecksThenSends) {
    link("203 streaming ok\r\n");
    EXPECT_EQ(f()->isstream, 1);
    EXPECT_EQ(offer("<a@x>"), "CHECK <a@x>\r\n");
    EXPECT_EQ(offer("<b@x>", "comp.a:2:1:100:100:0:0"), "CHECK <b@x>\r\n") << "offers do not wait for answers";
    EXPECT_EQ(reply("238 <a@x>\r\n"), std::string("TAKETHIS <a@x>\r\n") + kText + ".\r\n");
    // A 438 settles <b@x> before its text was sent, which is what ndup counts; <a@x> counts in nok
    // after its 239, the answer to TAKETHIS.
    EXPECT_EQ(reply("438 <b@x>\r\n"), "");
    EXPECT_EQ(reply("239 <A@X>\r\n"), "") << "an id differing only in case is matched";
    EXPECT_TRUE(logged("live: remote end returned message id in lower case"));
    EXPECT_EQ(f()->nok, 1);
    EXPECT_EQ(f()->ndup, 1);
}

TEST_F(LiveTest, RisingHitRateDropsTheCheck) {
    link("203 streaming ok\r\n");
    std::vector<std::string> first;
    for (int i = 0; i < 6; i++) {
        std::string mid = "<" + std::to_string(i) + "@x>";
        std::string sent = offer(mid.c_str());
        // Keeps the command word alone, because a TAKETHIS is followed by the whole article.
        first.push_back(sent.substr(0, sent.find(' ')));
        // The 238 answers a CHECK; once the link goes straight to TAKETHIS there is no question
        // left for it to answer, just the 239 that follows.
        if (first.back() == "CHECK") reply("238 " + mid + "\r\n");
        reply("239 " + mid + "\r\n");
    }
    EXPECT_EQ(first, (Lines{"CHECK", "CHECK", "CHECK", "CHECK", "CHECK", "TAKETHIS"}))
        << "0.89 at the start; CHECK while the rate is 0.9 or below";
    EXPECT_EQ(f()->nok, 6);
}

TEST_F(LiveTest, NocheckFeedSendsTakethisAtOnce) {
    link("203 streaming ok\r\n", "live_nocheck\n");
    EXPECT_EQ(offer("<a@x>"), std::string("TAKETHIS <a@x>\r\n") + kText + ".\r\n");
    EXPECT_EQ(reply("439 <a@x>\r\n"), "");
    EXPECT_EQ(f()->nrejects, 1);
}

TEST_F(LiveTest, IhaveLinkOutcomes) {
    link("500 what is that\r\n");
    EXPECT_EQ(f()->isstream, 0);
    struct Case {
        const char *why, *answer;
        // A pointer to member, so that each row can name the counter its answer must raise.
        long long Feed::*counter;
    } cases[] = {
        {"accepted", "235 thanks\r\n", &Feed::nok},
        {"duplicate", "435 have it\r\n", &Feed::ndup},
        {"rejected", "437 no\r\n", &Feed::nrejects},
        {"try later: queued again", "436 later\r\n", &Feed::nreque},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string mid = "<" + std::to_string(n++) + "@x>";
        ASSERT_EQ(offer(mid.c_str()), "IHAVE " + mid + "\r\n") << c.why;
        ASSERT_EQ(reply("335 send it\r\n"), std::string(kText) + ".\r\n") << c.why;
        EXPECT_EQ(reply(c.answer), "") << c.why;
        // The counters are not reset between rows; 1 is right each time because every row raises a
        // different one.
        EXPECT_EQ(f()->*c.counter, 1) << c.why;
        EXPECT_EQ(live_chan_state(ch), L_READY) << c.why;
    }
    // The rows use the ids <0@x> to <3@x>, so the single entry left is the 436 row's; the other
    // three answers settle their article for good.
    EXPECT_EQ(queue_lines("peer"), Lines{"<3@x> comp.a:1:1:0:100:0:0 f:1"});

    ASSERT_EQ(offer("<odd@x>"), "IHAVE <odd@x>\r\n");
    reply("299 strange\r\n");
    EXPECT_TRUE(logged("Unknown status returned 299 strange"));
    EXPECT_EQ(f()->live_chan[0], -1) << "the link is closed to resync";
    // One reject came from the 437 row, the second is <odd@x>: an answer the link cannot place
    // counts against the article.
    EXPECT_EQ(f()->nrejects, 2);
}

TEST_F(LiveTest, XreplicAnnouncesThePlacement) {
    link("203 streaming ok\r\n", "xreplic\n");
    EXPECT_EQ(f()->isstream, 0) << "an XREPLIC feed never streams";
    // The host name at the front of Xref is left out and the placements are joined with commas:
    // "host a.b:12 c.d:34" becomes "a.b:12,c.d:34".
    EXPECT_EQ(offer("<x@x>", "comp.a:1:1:0:100:0:0", "Path: a\r\nXref: host a.b:12 c.d:34\r\n\r\nb\r\n"),
              "XREPLIC a.b:12,c.d:34\r\n");
    reply("335 go\r\n");
    EXPECT_EQ(reply("235 ok\r\n"), "");
    EXPECT_EQ(offer("<y@x>", "comp.a:7:1:600:100:0:0", "Path: a\r\n\r\nb\r\n"), "XREPLIC comp.a:7\r\n")
        << "without Xref: the entry's group and number";
    EXPECT_EQ(f()->nok, 1);
}

TEST_F(LiveTest, LinkThatGoesAwayGivesItsArticlesBack) {
    link("203 streaming ok\r\n");
    offer("<a@x>", "comp.a:1:5:6:7:0:0");
    offer("<b@x>", "comp.a:2:5:13:7:0:0");
    close(fd);
    fd = -1;
    pump(ch);  // the connection layer sees the end
    // This one finds no link and is counted in nlost; it was not offered, so its queue line
    // carries no f:1. The two taken back from the ring count in nreque.
    live_feed(1, "<c@x>", "comp.a:3", text(kText));
    EXPECT_EQ(queue_lines("peer"),
              (Lines{"<a@x> comp.a:1:5:6:7:0:0 f:1", "<b@x> comp.a:2:5:13:7:0:0 f:1", "<c@x> comp.a:3"}))
        << "the unanswered offers are queued again, the new one queued for later";
    EXPECT_EQ(f()->live_chan[0], -1);
    EXPECT_EQ(f()->nlost, 1);
    EXPECT_EQ(f()->nreque, 2);
}

TEST_F(LiveTest, ArticlesWithoutALinkAreQueuedOrDropped) {
    // Neither site has a "to" line, so no link can open. load gives 1 for these two feeds just as
    // for one in link(), so its result is not a count.
    ASSERT_EQ(load("site me\ngroups *\nsite peer\ntype live\nsite only\ntype live\nlive_only\n"),
              1);
    live_feed(1, "<a@x>", "comp.a:1", text(kText));
    live_feed(2, "<a@x>", "comp.a:1", text(kText));
    EXPECT_EQ(queue_lines("peer"), Lines{"<a@x> comp.a:1"});
    EXPECT_TRUE(queue_lines("only").empty()) << "a live_only feed drops what it cannot send";
    EXPECT_EQ(feed_get(1)->nlost, 1);
    EXPECT_EQ(feed_get(2)->nlost, 1);
    EXPECT_EQ(feed_get(1)->nrecent, 50);
}

TEST_F(LiveTest, UnreadableArticleIsSentEmptyAndNeverQueuedAgain) {
    link("203 streaming ok\r\n", "live_nocheck\n");
    EXPECT_EQ(offer("<gone@x>", "no.such.group:4:1:0:100:0:0", nullptr), "TAKETHIS <gone@x>\r\n.\r\n");
    EXPECT_TRUE(logged("Feed article missing no.such.group:4"));
    // For an article with a text, 436 means queue again; here that would offer the same empty
    // article over and over, so it is counted as a reject.
    reply("436 <gone@x>\r\n");
    EXPECT_EQ(f()->nrejects, 1);
    EXPECT_TRUE(queue_lines("peer").empty());
}

TEST_F(LiveTest, TryLaterForAnUnknownArticlePutsTheFeedToSleep) {
    link("203 streaming ok\r\n");
    offer("<a@x>");
    // The id matches no offer, so the 431 is taken for the whole feed: it sleeps, the link closes
    // and the open offer <a@x> returns to the queue.
    reply("431 <other@x>\r\n");
    EXPECT_GT(f()->sleeping, time(nullptr) + 3000) << "LIVE_DELAY defaults to 3600 seconds";
    EXPECT_EQ(f()->live_chan[0], -1);
    EXPECT_EQ(queue_lines("peer"), Lines{"<a@x> comp.a:1:1:0:100:0:0 f:1"});
}

TEST_F(LiveTest, ReplyForAnUnknownArticleClosesTheLink) {
    link("203 streaming ok\r\n");
    offer("<a@x>");
    reply("239 <other@x>\r\n");
    EXPECT_TRUE(logged("Got status for unknown message, closing channel"));
    EXPECT_EQ(f()->live_chan[0], -1);
    EXPECT_EQ(queue_lines("peer"), Lines{"<a@x> comp.a:1:1:0:100:0:0 f:1"});
}

// What a ring holds of new articles is named in livemark.dat before it is
// offered (a kill would lose the ring); the mark moves on as answers come.
TEST_F(LiveTest, RingArticlesAreCoveredByTheStoreMarks) {
    link("203 streaming ok\r\n");
    std::string marks = work + "livemark.dat";
    // The third and fourth fields of the entry, 3 and 500, are the place the mark must name.
    EXPECT_EQ(offer("<a@x>", "comp.a:1:3:500:100:0:0"), "CHECK <a@x>\r\n");
    EXPECT_EQ(testutil::read_file(marks), "peer 3 500\n") << "written before the offer";
    EXPECT_EQ(offer("<b@x>", "comp.a:2:3:600:100:0:0"), "CHECK <b@x>\r\n");
    lib_clock_shift(1);
    live_idle();
    EXPECT_EQ(testutil::read_file(marks), "peer 3 500\n") << "both still outstanding";
    reply("438 <a@x>\r\n");
    lib_clock_shift(1);
    live_idle();
    EXPECT_EQ(testutil::read_file(marks), "peer 3 600\n") << "the oldest one still held";
    reply("438 <b@x>\r\n");
    lib_clock_shift(1);
    live_idle();
    // With nothing outstanding the mark is the end of the last article offered: its place 600 plus
    // its length 100.
    EXPECT_EQ(testutil::read_file(marks), "peer 3 700\n") << "past the last one offered";

    EXPECT_EQ(offer("<c@x>", "comp.a:3"), "") << "no store place: no mark can cover it";
    EXPECT_EQ(queue_lines("peer"), Lines{"<c@x> comp.a:3"});
}

TEST_F(LiveTest, IdleLinkTakesTheBacklog) {
    // Written before the link opens; link() still expects the bare opening dialogue, so the
    // backlog has to wait for a later idle pass.
    testutil::write_file(feed_fname("peer", ".send"), "<q1@x> comp.a:1\n<q2@x> comp.a:2\n");
    link("203 streaming ok\r\n");
    lib_clock_shift(1);  // the idle pass runs once a second
    live_idle();
    pump(ch);
    EXPECT_EQ(drain(fd, 50), "CHECK <q1@x>\r\nCHECK <q2@x>\r\n");
    EXPECT_EQ(f()->nspool, 2);
}
