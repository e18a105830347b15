// Tests of vfeed's site table and links: loading newsfeeds.conf, closing
// links, idle links, queue time-outs and entries.

#include <gtest/gtest.h>

#include <string>

#include "tests/net_util.h"
#include "tests/vfeed/link_env.h"

using namespace vfeed;

using feedtest::FeedEnv;
using feedtest::LinkEnv;

namespace {

// Checks the site table read from newsfeeds.conf and the links that carry queued entries to a
// site. The table tests write the file, call feeds_load, inspect the sites and free the table
// again. Most link tests fill the queue first and then open the link, which takes the entries in,
// before closing it or trimming its queue. No test waits for a time limit: the feeder's own clock
// is set with vfeed_settick, and age is made by moving stored times back.
void newsfeeds(const FeedEnv &env, const std::string &text) {
    testutil::write_file(env.config + "/newsfeeds.conf", text);
}

}  // namespace

TEST(VfSites, LoadsTheVfeedEntriesOfNewsfeeds) {
    FeedEnv env;
    newsfeeds(
        env,
        "site me\ngroups *\n\n"
        "site Peer.One\nTYPE VFEED\nto News.Peer.Example:7119\nbind 10.0.0.1\nnchan 3\nlog\n\n"
        "site builtin.peer\ntype builtin\n\n"
        "site untyped\nto 1.2.3.4\n\n"
        "site udp.group\ntype vfeed\nto 239.1.2.3:1119\nudp_speed 8000\nudp_ttl 4\n\n"
        "site last\ntype vfeed\n");
    ASSERT_EQ(feeds_load(), 1);
    // Of the six entries, "me" and "untyped" have no type and "builtin.peer" has another one.
    // "TYPE VFEED" in capitals counts like the lower-case form.
    ASSERT_EQ(feeds_count(), 3);
    FSITE *one = feeds_site(0);
    EXPECT_STREQ(one->site, "Peer.One") << "the site name keeps its case";
    EXPECT_STREQ(one->to, "News.Peer.Example:7119") << "so does the destination";
    EXPECT_STREQ(one->bind, "10.0.0.1");
    EXPECT_EQ(one->nchan, 3);
    EXPECT_EQ(one->islog, 1);
    EXPECT_EQ(one->isudp, 0);
    EXPECT_EQ(feeds_site(1)->isudp, 1);
    EXPECT_EQ(feeds_site(1)->udp_ttl, 4);
    EXPECT_STREQ(feeds_site(2)->site, "last") << "the entry at the end of the file counts";
    EXPECT_STREQ(feeds_site(2)->to, "last") << "no to line: the site name";
    EXPECT_EQ(feeds_site(2)->nchan, 1);
    // Without a vfeed_nque setting the queue limit is 15; the table limits test sets it to 4.
    EXPECT_EQ(feeds_maxque(), 15);
    feeds_free();
}

TEST(VfSites, UdpPacketSizeIsClamped) {
    struct Case {
        const char *line;
        int want;
        bool logged;
    };
    // Leaving the line out, 0 and 9000 all end at 8000 without a log line, while 1400 and even 1
    // are taken as given and logged.
    const Case kCases[] = {
        {"", 8000, false},
        {"udp_packet 0\n", 8000, false},
        {"udp_packet 9000\n", 8000, false},
        {"udp_packet 1400\n", 1400, true},
        {"udp_packet 1\n", 1, true},
    };
    for (const Case &c : kCases) {
        // A new environment for each row brings a new log, so a message from an earlier row cannot
        // satisfy the search.
        FeedEnv env;
        newsfeeds(env, std::string("site a\ntype vfeed\n") + c.line);
        feeds_load();
        EXPECT_EQ(feeds_udp_packet(), c.want) << c.line;
        EXPECT_EQ(env.log().find("UDP_PACKET size is") != std::string::npos, c.logged) << c.line;
        feeds_free();
    }
}

TEST(VfSites, TableLimitsAndRefusedNames) {
    FeedEnv env("vfeed_nque 4\n");
    std::string text;
    // The names run from s0 to s100, one more than the table holds, so s99 is the last one kept.
    for (int i = 0; i < 101; i++) text += "site s" + std::to_string(i) + "\ntype vfeed\n";
    // These come when the table is already full, and the first is still logged as refused, so the
    // name is checked even when there is no room left.
    text += "site ../../etc/x\ntype vfeed\nsite bad/name\ntype vfeed\n";
    newsfeeds(env, text);
    feeds_load();
    EXPECT_EQ(feeds_count(), 100);
    EXPECT_STREQ(feeds_site(99)->site, "s99");
    EXPECT_EQ(feeds_maxque(), 4);
    EXPECT_NE(env.log().find("Site name (../../etc/x) cannot name queue files"), std::string::npos);
    unlink((env.config + "/newsfeeds.conf").c_str());
    // A failed load must return before the old table is cleared, or a reload at a bad moment would
    // leave the feeder without sites.
    EXPECT_EQ(feeds_load(), 0);
    EXPECT_EQ(feeds_count(), 100) << "an unreadable file keeps the old table";
    feeds_free();
}

TEST(VfLinks, CloseWritesEntriesBackAndResets) {
    LinkEnv env;
    env.queue(LinkEnv::entries(2));
    env.open_link();
    link_close(env.link, "Something broke");
    // Closing puts the unanswered entries back into the send file in their old order, each now
    // marked f:101, so they can be sent over a later link.
    EXPECT_EQ(testutil::read_file(env.sendfile()),
              "<n0@t> none:1:5:0:169:0:0 f:101\n<n1@t> none:1:5:0:169:0:0 f:101\n");
    // Skips the first eight characters, which stand before the blank and the text given to
    // link_close.
    EXPECT_EQ(std::string(env.site->problem).substr(8), " Something broke");
    EXPECT_STREQ(env.site->reason, env.site->problem);
    EXPECT_EQ(env.link->nque, 0);
    EXPECT_EQ(env.link->outlen, 0);
    EXPECT_EQ(env.link->state, F_OPEN);
    EXPECT_FALSE(chan_isopen(env.link->chan));
    EXPECT_GE(env.site->time_retry, time(nullptr) + 9);
}

TEST(VfLinks, EntryIsDroppedAtTheThirdClose) {
    LinkEnv env;
    // One close leaves f:101, as the test above shows. An entry that arrives with f:201 has used
    // up its tries and is logged instead of written back; as it was the only one, no send file
    // remains.
    env.queue("<n0@t> none:1:5:0:169:0:0 f:201\n");
    env.open_link();
    link_close(env.link, "third");
    EXPECT_FALSE(FeedEnv::exists(env.sendfile()));
    EXPECT_NE(env.log().find("Dropping <n0@t>"), std::string::npos);
}

TEST(VfLinks, IdleLinkClosesAndOpensAgain) {
    FeedEnv env;
    int port;
    int ls = netutil::listen_loopback(&port);
    // The feeder's clock has to be set before the link opens, because the ages and retry times
    // below are compared with it.
    vfeed_settick(time(nullptr));
    feeds_load_site("peer", ("127.0.0.1:" + std::to_string(port)).c_str(), "", 1, 0, 0, 0, 0);
    FSITE *s = feeds_site(0);
    feeds_idle_open();
    ASSERT_NE(s->links, nullptr);
    EXPECT_TRUE(chan_isopen(s->links->chan));
    EXPECT_STREQ(s->reason, "Trying to open link");
    // Clears the retry delay and then makes the link look silent for 121 seconds, so that the next
    // call closes it as idle.
    s->time_retry = 0;
    s->links->lastdata = vfeed_tick() - 121;
    feeds_idle_open();
    EXPECT_FALSE(chan_isopen(s->links->chan));
    EXPECT_NE(std::string(s->problem).find("Idle, 0 queued"), std::string::npos);
    // The close has set a new retry time ahead of the feeder's clock, which has not moved, so this
    // call must leave the link closed.
    feeds_idle_open();
    EXPECT_FALSE(chan_isopen(s->links->chan)) << "not before the retry time";
    // Setting the clock exactly to the retry time is enough to open again; it need not be passed.
    vfeed_settick(s->time_retry);
    feeds_idle_open();
    EXPECT_TRUE(chan_isopen(s->links->chan));
    close(ls);
    feeds_free();
}

TEST(VfLinks, UnansweredEntryTimesOut) {
    LinkEnv env;
    env.queue("<first@example.test> test.one:101:5:0:169:0:0\n" + LinkEnv::entries(2));
    env.open_link();
    // Both entries are beyond the limit, at 601 and 700 seconds, yet one run removes only the one
    // at the head of the queue, not the oldest.
    link_que_find(env.link, "<first@example.test>")->tread = vfeed_tick() - 601;
    link_que_find(env.link, "<n0@t>")->tread = vfeed_tick() - 700;
    link_que_trim(env.link);
    EXPECT_EQ(env.site->nrej, 1) << "one entry per link and run, counted as rejected";
    EXPECT_EQ(link_que_find(env.link, "<first@example.test>"), nullptr);
    // The article of the timed-out entry is saved to vfeed.tout; the 21 characters compared are
    // its first header line up to the carriage return.
    EXPECT_EQ(testutil::read_file(env.work + "/vfeed.tout").substr(0, 21),
              "Path: a!not-for-mail\r");
    EXPECT_NE(env.log().find("Que entry timed out <first@example.test> 601 seconds"),
              std::string::npos);
    // The second run removes <n0@t>, leaving <n1@t> to try the limit from both sides: it stays at
    // 600 seconds and goes at 601.
    link_que_trim(env.link);
    EXPECT_EQ(env.link->nque, 1) << "the other old entry goes at the next run";
    link_que_find(env.link, "<n1@t>")->tread = vfeed_tick() - 600;
    link_que_trim(env.link);
    EXPECT_EQ(env.link->nque, 1) << "600 seconds are not yet too long";
    link_que_find(env.link, "<n1@t>")->tread = vfeed_tick() - 601;
    link_que_trim(env.link);
    EXPECT_EQ(env.link->nque, 0);
    // Each of the three removals counted as one rejection.
    EXPECT_EQ(env.site->nrej, 3);
}

TEST(VfLinks, DuplicateEntriesAreIgnored) {
    LinkEnv env;
    // Three lines, two of them identical. Message-IDs are compared with their case, so <N0@t> is
    // an article of its own and two entries stay queued.
    env.queue(LinkEnv::entries(1) + LinkEnv::entries(1) + "<N0@t> g:1:5:0:169:0:0\n");
    env.open_link();
    EXPECT_EQ(env.link->nque, 2) << "an exact duplicate is dropped, another case is not";
    EXPECT_NE(env.log().find("Ignoring duplicate entry in feed file <n0@t>"), std::string::npos);
}
