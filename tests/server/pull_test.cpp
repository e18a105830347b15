// Tests of a pull link's life on the real connection layer, against an
// upstream of the test listening on 127.0.0.1.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "lib/nntp.h"
#include "server/fetch/pull.h"
#include "tests/net_util.h"
#include "tests/server/fetch_fixture.h"

namespace {

class PullLinks : public FetchTest {
protected:
    void SetUp() override {
        FetchTest::SetUp();
        load("g.a 0 1 y c 0 0 0 0 0 0 7 0 0\ng.b 0 1 y c 0 0 0 0 0 0 8 0 0\n");
    }
};

// A connection of the upstream, within a second; -1 when none came.
int take(int ls) {
    for (int i = 0; i < 20; i++) {
        nntp_wait_pass();
        pollfd p{ls, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) return accept(ls, nullptr, nullptr);
    }
    return -1;
}

// The connection breaks just as the link starts a group: its GROUP line
// fails to go out and closes the channel in the middle of the start.
TEST_F(PullLinks, ALinkLostWhileStartingAGroupIsOpenedAgain) {
    int port = 0;
    int ls = netutil::listen_loopback(&port);
    sites({"NNTP_SUCK2 127.0.0.1:" + std::to_string(port) + " g.*", "PULL2 con=1"});
    pull_init();
    nntp_setsleep(0);
    ASSERT_EQ(pull_add(1, 0, 0), 1);  // opens the site's one link
    ASSERT_EQ(pull_add(1, 1, 0), 1);
    Link *l = pull_links();
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->next, nullptr);
    int up = take(ls);
    ASSERT_GE(up, 0);
    for (int i = 0; i < 5; i++) nntp_wait_pass();  // the connect completes
    ASSERT_GE(l->chan, 0);
    shutdown(nntp_chan(l->chan), SHUT_WR);
    pull_start_link(l);
    ASSERT_LT(l->chan, 0) << "the failed write closed the channel";
    pull_idle();
    EXPECT_GE(l->chan, 0) << "the link, state " << pull_statename(l->state) << ", was never opened again";
    int again = take(ls);
    EXPECT_GE(again, 0);
    if (again >= 0) close(again);
    close(up);
    close(ls);
}

}  // namespace
