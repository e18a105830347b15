// Tests of the administrator verbs for fetching and feeds: the texts they
// put on the background queue, the upstream numbers, the "upto" counters
// of getold, and the feed look-ups of refeed and logfeed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/expire/expire.h"
#include "server/feed/feed.h"
#include "server/fetch/fetch_int.h"
#include "server/group/group.h"
#include "server/fetch/suck.h"
#include "tests/server/cmd_fixture.h"

namespace {

// Drives the fetch and feed verbs through body() and then looks at the state they leave: the
// background queue, the upstream counters of each group, the scheduled expire pass and a feed's
// logging flag. Several of these verbs answer nothing at all, so that state is the real evidence.
// The queue and the counters are put back to a known start before each table row, so a row cannot
// pass on what the one before it left.
TEST_F(CmdTest, QueuedJobTexts) {
    struct Case {
        const char *command;
        // An empty list means the verb must turn the command down and queue nothing.
        std::vector<std::string> queued;
        const char *answer;
    };
    // The command counts upstreams from 1 and the queued text from 0, so "update 3" queues "update
    // 2". A missing number, 0 for update and -4 for getgroups all end at 0. The digit may also be
    // joined to the verb, as in update2, and a host name in place of the number makes getgroups
    // queue a getactive for that host.
    const Case cases[] = {
        {"update", {"update 0"}, ""},
        {"update 1", {"update 0"}, ""},
        {"update 3", {"update 2"}, ""},
        {"update 0", {"update 0"}, ""},
        {"update2", {"update 1"}, ""},
        {"update4", {"update 3"}, ""},
        {"getgroups 2", {"getgroups 1"}, "Queueing active file update for suck 2\r\n"},
        {"getgroups", {"getgroups 0"}, "Queueing active file update for suck 1\r\n"},
        {"getgroups -4", {"getgroups 0"}, "Queueing active file update for suck 1\r\n"},
        {"getgroups news.example.com",
         {"getactive news.example.com"},
         "Queueing active file update from host (news.example.com)\r\n"},
        {"matchgroups 2", {"trimgroups 1"}, "Queueing active file matchgroups for suck 2\r\n"},
        {"matchsite news.example.com \"comp.*\"",
         {"matchsite news.example.com \"comp.*\""},
         "Queueing matchsite site=news.example.com groups=\"comp.*\"\r\n"},
        {"matchsite news.example.com",
         {},
         "You must specify the site and the groups or *\r\n   e.g.  vopalctl matchsite "
         "news.example.com \"comp.*\"\r\n"},
        {"matchsite ../../etc comp.*", {}, "Refused site name (../../etc)\r\n"},
        {"expire", {"expire"}, "    Expire queued to start\r\n"},
        {"expire_groups comp.*", {"expire_groups comp.*"}, "    Expire_groups queued to start\r\n"},
        {"resort_index", {"resort_index"}, ""},
        {"rules_trace t.rules", {}, "usage: vopalctl rules_trace rule_file test_message_file\r\n"},
        {"rules_trace ../t.rules m.txt", {}, "Refused file names (../t.rules) (m.txt)\r\n"},
    };
    for (const Case &c : cases) {
        // Throws away what is already queued, so the comparison below sees the texts of this row
        // alone.
        take_queued();
        EXPECT_EQ(body(c.command), c.answer) << c.command;
        EXPECT_EQ(take_queued(), c.queued) << c.command;
    }
    // matchgroups has already run in the table. It queues the same text as trimgroups, so this
    // switch is what tells the two verbs apart: still 0 here, 1 after trimgroups.
    EXPECT_EQ(fs.trim_only, 0) << "matchgroups leaves the trim-only mode alone";
    body("trimgroups 2");
    EXPECT_EQ(fs.trim_only, 1);
    EXPECT_EQ(take_queued(), (std::vector<std::string>{"trimgroups 1"}))
        << "the same text as matchgroups";
}

TEST_F(CmdTest, GetoldMovesTheUptoCountersBack) {
    int misc = group_find("misc.test"), alt = group_find("alt.test");
    auto set_all = [&](int n) {
        // alt.test gets the same counters as misc.test and serves as the control: the pattern must
        // leave it at 50.
        for (int g : {misc, alt})
            for (int up = 0; up < 4; up++) group_setfeedend(g, up, n);
    };
    struct Case {
        const char *command;
        int want;
    };
    // Counters start at 50. Without a number 10 is taken off, giving 40; 45 leaves 5; 55 and 101
    // would go below zero and stop at 0.
    const Case cases[] = {{"getold misc.*", 40},
                          {"getold MISC.* 45", 5},
                          {"getold misc.* 55", 0},
                          {"getold misc.* 101", 0}};
    for (const Case &c : cases) {
        set_all(50);
        EXPECT_EQ(body(c.command), "") << c.command;
        for (int up = 0; up < 4; up++) {
            EXPECT_EQ(group_feedend(misc, up), c.want) << c.command << " upstream " << up;
            EXPECT_EQ(group_feedend(alt, up), 50) << "not matched";
        }
    }
}

TEST_F(CmdTest, FeedsByName) {
    EXPECT_EQ(body("refeed nowhere.example"), "500 Feed (nowhere.example) not found\r\n");
    // A refeed of an unknown feed must schedule nothing. The 0 seen here also makes the 1 further
    // down proof of the second command.
    EXPECT_EQ(suck_sched_expire(), 0);
    int f = feed_find("peer.example");
    // Ends the test if the feed is missing, because f is used as a feed index below.
    ASSERT_GT(f, 0);
    EXPECT_EQ(body("refeed peer.example"),
              "Refeed has been queued, watch progress with status.\r\n");
    EXPECT_EQ(suck_sched_expire(), 1) << "the refeed pass is scheduled";
    // rfind with position 0 is a test of the beginning: it gives 0 if the mode text starts with
    // "(Refeed" and leaves the rest of the text open.
    EXPECT_EQ(std::string(expire_getmode()).rfind("(Refeed", 0), 0u);

    struct Case {
        const char *second;
        int on;
    };
    // A second word that contains "off" in either case switches logging off, so "xoffx" does too;
    // the empty word and "of" switch it on. The empty word follows three rows that expect 0, so
    // the flag really has to change there.
    const Case cases[] = {{"off", 0}, {"OFF", 0}, {"xoffx", 0}, {"", 1}, {"on", 1}, {"of", 1}};
    for (const Case &c : cases) {
        body(std::string("logfeed peer.example ") + c.second);
        EXPECT_EQ(feed_get(f)->islog, c.on) << "\"" << c.second << "\"";
    }
}

}  // namespace
