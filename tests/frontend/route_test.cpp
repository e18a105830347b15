// Which process serves a client: feeds to the master, access.conf routes,
// SLAVE_SAME's fixed mapping, or the slaves in turn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/frontend/fe_fixture.h"

using namespace vmulti;

namespace {

// Asks the router where a list of client addresses would go and checks the answers against the
// settings in force. Tests write access.conf or settings first, then call route_set_base with the
// process count and base port, then choose addresses. Process 0 is the master and the higher
// numbers are slaves. Answers depend on call order, since clients without a rule share one turn
// counter.
std::vector<int> choose(const std::vector<const char *> &addrs, std::vector<int> *feeds = nullptr) {
    std::vector<int> out;
    for (const char *a : addrs) {
        int n = -1, feed = -1;
        choose_server(a, &n, &feed);
        out.push_back(n);
        if (feeds) feeds->push_back(feed);
    }
    return out;
}

TEST(FeRoute, ReadersGoToTheSlavesInTurn) {
    FeConf conf;
    conf.put("access.conf", "");
    route_set_base(4, 7600);
    // Four processes leave slaves 1 to 3, so the fourth pick wraps to 1. The repeated address
    // moves on to slave 2: without SLAVE_SAME a client is not tied to a slave.
    EXPECT_EQ(choose({"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}),
              (std::vector<int>{1, 2, 3, 1, 2}));
    EXPECT_STREQ(choose_servern(2), "127.0.0.1:7602");
    EXPECT_STREQ(choose_master(), "127.0.0.1:7600");
}

TEST(FeRoute, SlaveSameMapsAnAddressToOneSlave) {
    FeConf conf;
    conf.put("access.conf", "");
    route_set_base(4, 7500);
    route_set_same(1);
    EXPECT_EQ(choose({"10.1.2.7", "10.1.2.7", "10.1.2.9"}), (std::vector<int>{2, 2, 1}));
    // The logged port is the base plus the slave number, 7500 + 2.
    EXPECT_TRUE(conf.logged("slave_same: (10.1.2.7) (127.0.0.1:7502) 2\n"));
}

TEST(FeRoute, AccessConfFeedsAndRoutes) {
    FeConf conf;
    conf.put("access.conf",
             "# readers\n"
             "10.0.0.*:ihave:::*\n"
             "10.3.0.1,10.3.0.2:ihave:::*\n"
             "10.1.*:read:::*:slave=3\n"
             "10.1.5.*,10.1.6.*:read:::*:slave=2\n"
             "10.2.*:read:::* # moved to slave=5\n");
    route_set_base(6, 7500);
    std::vector<int> feeds;
    EXPECT_EQ(choose({"10.0.0.9", "10.1.1.1", "10.1.6.1", "10.2.0.1", "10.9.9.9", "10.3.0.2"}, &feeds),
              (std::vector<int>{0, 3, 2, 5, 1, 0}))
        << "feed; route; the later route wins; a comment's route counts; in turn; one of a list";
    EXPECT_EQ(feeds, (std::vector<int>{1, 0, 0, 0, 0, 1}));
    EXPECT_TRUE(conf.logged("Route add (10.1.*) to s3\n"));
    EXPECT_TRUE(conf.logged("access.conf: Adding ip number for feed 10.0.0.*\n"));
}

TEST(FeRoute, SlaveFeedReplacesAccessConf) {
    FeConf conf("SLAVE_FEED 192.168.*, 10.5.5.5\n");
    conf.put("access.conf", "10.1.*:read:::*:slave=3\n");
    route_set_base(3, 7500);
    std::vector<int> feeds;
    EXPECT_EQ(choose({"10.5.5.5", "192.168.1.1", "10.1.1.1"}, &feeds), (std::vector<int>{0, 0, 1}))
        << "with SLAVE_FEED set access.conf is not read, so no route applies";
    EXPECT_EQ(feeds, (std::vector<int>{1, 1, 0}));
    EXPECT_TRUE(conf.logged("Slave_feed = (192.168.*, 10.5.5.5)\n"));
}

TEST(FeRoute, UnreadableAccessConfLeavesNoRules) {
    FeConf conf;
    route_set_base(3, 7500);
    // No access.conf was put in place, so both clients are served in turn.
    EXPECT_EQ(choose({"10.0.0.1", "10.0.0.1"}), (std::vector<int>{1, 2}));
    EXPECT_TRUE(conf.logged("Could not read (" + conf.dir.file("access.conf") + ") \n"));
}

TEST(FeRoute, BindInNamesTheProcessesHost) {
    FeConf conf("BIND_IN 127.0.0.2\n");
    route_set_base(2, 9000);
    EXPECT_STREQ(choose_servern(1), "127.0.0.2:9001");
}

}  // namespace
