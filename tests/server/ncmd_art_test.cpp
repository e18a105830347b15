// Tests of the reading commands' waits on the header cache, on channels of
// the real connection layer.
#include "server/ncmd/ncmd_art.h"

#include <gtest/gtest.h>

#include "lib/nntp.h"
#include "server/ncmd/ncmd.h"
#include "tests/server/peer_fixture.h"

namespace {

// A GROUP that waits for the header cache's fetch of the group: the fetch
// ends after the reader has gone and another connection has its number.
TEST(NcmdArt, AGroupFetchThatEndsLateAnswersNoOtherConnection) {
    Peer a;
    cmd_complete(a.ch, 0, 0, 0, 0, M_SUCK_GROUP);  // as GROUP leaves it while the fetch runs
    int ch = a.ch;
    chan_close(ch);  // the reader hangs up: both steps of the close
    nntp_doclose(ch);
    PeerLink b("10.0.0.1");
    ASSERT_EQ(b.ch, ch) << "the next connection takes the reader's channel number";
    ncmd_group_finish(ch);
    EXPECT_EQ(b.replies(), "");
    EXPECT_EQ(b.ask("DATE").substr(0, 4), "111 ") << "the new connection's commands still run";
}

}  // namespace
