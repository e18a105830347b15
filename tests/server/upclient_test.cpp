// Tests of the upstream client's connection watch on channels of the real
// connection layer; the upstream is a line server of the test on 127.0.0.1.
#include "server/fetch/upclient.h"

#include <string>

#include "lib/nntp.h"
#include "server/auth/auth.h"
#include "tests/server/fetch_fixture.h"
#include "tests/server/line_peer.h"
#include "tests/server/peer_fixture.h"

namespace {

using Upclient = FetchTest;

TEST_F(Upclient, AReaderOnALostConnectionsChannelIsNeitherWrittenNorClosed) {
    testutil::write_file(dir + "/access.conf", "10.0.0.1:rp:::*\n");
    access_read();
    LinePeer upstream("200 upstream ready");
    PeerLink first("10.0.0.1");  // starts the channel table
    ASSERT_EQ(client_open(("127.0.0.1:" + std::to_string(upstream.port)).c_str()), 1);
    int ch = fs.t;
    chan_close(ch);  // the upstream hung up: both steps of the close
    nntp_doclose(ch);
    PeerLink reader("10.0.0.1");
    ASSERT_EQ(reader.ch, ch) << "the reader takes the connection's channel number";
    suck_client_step();
    EXPECT_EQ(suck_isopen(), 0) << "the tick sees the connection lost";
    client_close(1);  // as a job that ends does
    EXPECT_EQ(reader.replies(), "");
    EXPECT_TRUE(chan_isopen(reader.ch) && !nntp_isclosing(reader.ch));
}

}  // namespace
