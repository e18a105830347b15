// Tests of the channel table, output queues, reads, speed counters, the main
// loop's passes and the listening and outgoing sockets.
#include "lib/nntp.h"

#include <gtest/gtest.h>
#include <linux/tcp.h>  // the kernel's tcp_info, with its segment counts
#include <netinet/in.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "lib/date.h"
#include "lib/str.h"
#include "tests/lib/net_fixture.h"
#include "tests/lib/net_hooks.h"

using namespace nettest;

namespace {

// With small kernel buffers, a peer that does not read soon leaves output waiting in the channel's
// own queue, which is what the callers want to test.
void small_buffers(int ch, int peer) {
    int v = 32768;
    setsockopt(nntp_chan(ch), SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
}

// Room for a whole chunk in the kernel, so that the count a write returns shows the server's chunk
// size and not a full socket.
void big_buffers(int ch, int peer) {
    int v = 1 << 20;
    setsockopt(nntp_chan(ch), SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
}

// A kept client with its greeting already read.
int client(int *peer) {
    int ch = accept_client(peer);
    read_line(*peer);
    return ch;
}

// Bytes numbered 0, 1, 2 ... so that any loss or reordering shows.
std::string numbered(size_t from, size_t n) {
    std::string s(n, 0);
    // The value depends on the offset in the whole stream: offset 1 gives 7, offset 36 gives 252 %
    // 251 = 1. The pattern repeats every 251 bytes, which fits no power-of-two buffer size. It
    // contains zero bytes, so it must be written with a length and not as a C string.
    for (size_t i = 0; i < n; i++) s[i] = (char)((from + i) * 7 % 251);
    return s;
}

// ---- Channel table -----------------------------------------------------------

TEST(NetChan, GetchanTakesTheLowestFreeChannelThenGrows) {
    NetEnv env;
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(nntp_getchan(), i);
        // The channel counts as taken only once the connection layer says so; without this line
        // each call would return 0 again.
        hooks.used[i] = 1;
    }
    EXPECT_EQ(nntp_nchan(), 5);
    // A gap below the highest channel is filled first, and the channel count does not grow.
    hooks.used[2] = 0;
    EXPECT_EQ(nntp_getchan(), 2);
    EXPECT_EQ(nntp_nchan(), 5);
}

TEST(NetChan, LastThreeChannelsAreNeverHandedOut) {
    NetEnv env;
    int got = 0;
    // Runs until a negative result says that no channel is left. Channels count from 0, so
    // kChanLastNew + 1 of them are handed out.
    for (int ch; (ch = nntp_getchan()) >= 0; got++) hooks.used[ch] = 1;
    EXPECT_EQ(got, kChanLastNew + 1);
    EXPECT_EQ(nntp_nchan(), kChanLastNew + 1);
}

TEST(NetChan, ClosingTheHighestChannelLowersNchan) {
    NetEnv env({"NODNS true"});
    int peers[3];
    for (int &p : peers) client(&p);
    ASSERT_EQ(nntp_nchan(), 3);
    // Channel 2 is still open above this one, so the count cannot drop yet.
    nntp_doclose(1);
    EXPECT_EQ(nntp_nchan(), 3);
    nntp_doclose(2);
    EXPECT_EQ(nntp_nchan(), 2);
    EXPECT_TRUE(peer_closed(peers[2]));
}

TEST(NetChan, DoubleCloseTellsTheConnectionLayerOnce) {
    NetEnv env({"NODNS true"});
    int peer;
    int ch = client(&peer);
    nntp_doclose(ch);
    nntp_doclose(ch);
    EXPECT_EQ(hooks.closings, 1);
    EXPECT_FALSE(nntp_isopen(ch));
}

TEST(NetChan, ReusedChannelForgetsTheOldLocalAddressAndPorts) {
    NetEnv env({"NODNS true"});
    int peer;
    int ch = client(&peer);
    nntp_setlocalip(ch, "10.9.9.9");
    // Port 2 is a marker: if it turns up again after the channel is reused, the old client's ports
    // were not forgotten.
    nntp_setports(ch, 1, 2);
    nntp_doclose(ch);
    int again = client(&peer);
    ASSERT_EQ(again, ch);
    EXPECT_STREQ(nntp_localip(ch), "127.0.0.1");
    int local = 0, remote = 0;
    ASSERT_TRUE(nntp_getports(ch, &local, &remote));
    EXPECT_NE(remote, 2);
}

TEST(NetChan, FrontEndPortsAreReturnedOnce) {
    NetEnv env({"NODNS true"});
    int peer;
    int ch = client(&peer);
    // These values are handed out by the next nntp_getports and then dropped; the call after that
    // asks the socket.
    nntp_setports(ch, 7501, 40000);
    int local = 0, remote = 0;
    ASSERT_TRUE(nntp_getports(ch, &local, &remote));
    EXPECT_EQ(local, 7501);
    EXPECT_EQ(remote, 40000);
    ASSERT_TRUE(nntp_getports(ch, &local, &remote));
    EXPECT_NE(local, 7501);  // now the socket's own
}

// A kept client that reads nothing, with 300000 bytes queued for it.
int stalled_client(int *peer) {
    // Thirty pieces of 10000 bytes are far more than the small buffers take. With ready at 0 they
    // are not written out directly but stay queued.
    int ch = client(peer);
    small_buffers(ch, *peer);
    hooks.ready = 0;
    std::string piece(10000, 'a');
    for (int i = 0; i < 30; i++) nntp_write_s(ch, piece.c_str(), 0);
    return ch;
}

TEST(NetChan, CloseWaitsForQueuedOutputAtMostTwentySeconds) {
    NetEnv env({"NODNS true"});
    nntp_setsleep(0);
    int peer;
    int ch = stalled_client(&peer);
    // Without queued output the channel could close at once, and the check after the pass would
    // say nothing about waiting.
    ASSERT_GT(nntp_outsz(ch), 0);
    nntp_close(ch);
    nntp_wait_pass();
    EXPECT_TRUE(nntp_isopen(ch)) << "closed while output was still queued";

    int other;
    int ch2 = stalled_client(&other);
    xtime_now -= 21;  // the close request is 21 seconds old
    nntp_close(ch2);
    nntp_wait_pass();
    EXPECT_FALSE(nntp_isopen(ch2));
}

TEST(NetChan, CloseLaterDropsQueuedOutput) {
    NetEnv env({"NODNS true"});
    nntp_setsleep(0);
    int peer;
    int ch = stalled_client(&peer);
    // The same stalled queue as in the test above, but here a single pass closes the channel.
    nntp_close_later(ch);
    nntp_wait_pass();
    EXPECT_FALSE(nntp_isopen(ch));
}

// ---- Output ------------------------------------------------------------------

TEST(NetWrite, SmallAnswersGoOutInTheCallLargeOnesWaitForTheLoop) {
    NetEnv env({"NODNS true"});
    int peer;
    int ch = client(&peer);
    hooks.ready = 0;  // no line yet: nothing is written directly
    nntp_write_s(ch, std::string(1500, 'a').c_str(), 0);
    EXPECT_EQ(nntp_outsz(ch), 0);
    EXPECT_EQ(read_for(peer, 200).size(), 1500u);
    // On a channel that is not ready, 3000 bytes stay queued, unlike the 1500 before.
    // nntp_write_now then sends them and returns the number of bytes written.
    nntp_write_s(ch, std::string(3000, 'b').c_str(), 0);
    EXPECT_EQ(nntp_outsz(ch), 3000);
    EXPECT_EQ(nntp_write_now(ch), 3000);
    EXPECT_EQ(read_for(peer, 200).size(), 3000u);
    EXPECT_FALSE(nntp_isbusy(ch));
}

TEST(NetWrite, ReadyChannelWithoutLimitWritesAtOnce) {
    NetEnv env({"NODNS true"});
    int peer;
    int ch = client(&peer);
    nntp_write_s(ch, std::string(30000, 'a').c_str(), 0);
    EXPECT_EQ(nntp_outsz(ch), 0);
    // The total is kept in thousands: 30000 bytes read as 30, and the short greeting does not
    // show.
    EXPECT_EQ(nntp_gettotal(ch), 30);
}

struct ChunkCase {
    const char *why;
    const char *setting;
    int want;
};

TEST(NetWrite, ChunkSizeFollowsOutSize) {
    const ChunkCase cases[] = {
        {"unset", "", 63999},
        {"small", "OUT_SIZE 2000", 2000},
        {"too large is clamped", "OUT_SIZE 200000", 99999},
        {"at the clamp", "OUT_SIZE 50000", 49999},
    };
    for (const ChunkCase &c : cases) {
        NetEnv env({"NODNS true", c.setting});
        hooks = NetHooks{};
        // Keeps nntp_write_s from sending directly, so that nntp_write_now finds the full text in
        // the queue and its result is the size of one chunk.
        hooks.ready = 0;
        int peer;
        int ch = client(&peer);
        big_buffers(ch, peer);
        // Longer than the largest chunk expected, so the chunk size is what ends the write.
        nntp_write_s(ch, std::string(150000, 'a').c_str(), 0);
        EXPECT_EQ(nntp_write_now(ch), c.want) << c.why;
        close(peer);
    }
}

// want is the length of the first chunk written, which counts the line feed itself when the chunk
// ends on it.
struct WrapCase {
    const char *why;
    int lf_at;      // offset of the only line feed in a 70000-byte text
    int want;
};

TEST(NetWrite, WrapLfEndsChunksOnLineBoundaries) {
    // The full chunk is 63999 bytes. A line feed at offset 63498 ends it early, at 63499 bytes;
    // one at 62998 is too far back, so the chunk goes out in full.
    const WrapCase cases[] = {
        {"line feed 500 before the chunk end", 63999 - 501, 63999 - 500},
        {"line feed 1000 before the end is out of reach", 63999 - 1001, 63999},
        {"line feed as the last byte", 63998, 63999},
    };
    for (const WrapCase &c : cases) {
        NetEnv env({"NODNS true", "TCP_WRAPLF true"});
        hooks = NetHooks{};
        hooks.ready = 0;
        int peer;
        int ch = client(&peer);
        big_buffers(ch, peer);
        // More than one chunk long, since a text that fits whole would not have to be cut.
        std::string text(70000, 'a');
        text[c.lf_at] = '\n';
        nntp_write_s(ch, text.c_str(), 0);
        EXPECT_EQ(nntp_write_now(ch), c.want) << c.why;
        close(peer);
    }
}

// Reads what the peer has without waiting.
void drain(int fd, std::string *got) {
    // Stops alike on an empty socket, at end of file and on an error; the caller judges by the
    // bytes collected.
    char buf[65536];
    ssize_t r;
    while ((r = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got->append(buf, (size_t)r);
}

TEST(NetWrite, QueuedOutputKeepsItsOrderThroughPartialWrites) {
    NetEnv env({"NODNS true"});
    int peer;
    int ch = client(&peer);
    small_buffers(ch, peer);
    const size_t total = 2500000;
    size_t sent = 0;
    std::string got;
    // Pieces of odd sizes, some written directly, most queued, while the
    // peer reads now and then: every byte must arrive once and in order.
    String s = str_new();
    while (sent < total) {
        // Sizes run from 1 to 7001 and change with the position: the first piece is 1 byte, the
        // next 14, then 196. The line below trims the last piece to the total.
        size_t n = 1 + (sent * 13) % 7001;
        if (sent + n > total) n = total - sent;
        std::string piece = numbered(sent, n);
        // Copied with its length, because the pattern contains zero bytes.
        str_copys(s, piece.data(), (int)n);
        ASSERT_EQ(nntp_write(ch, s), 1);
        sent += n;
        // Lets the peer read now and then, so the queue stays near a million bytes instead of
        // growing to almost the whole stream.
        if (nntp_outsz(ch) > 1000000) {
            drain(peer, &got);
            nntp_write_now(ch);
        }
    }
    str_free(s);
    // Only rounds that bring nothing count as idle, each with a pause of a millisecond, so a stall
    // ends the loop after about a second.
    for (int idle = 0; got.size() < total && idle < 1000;) {
        size_t before = got.size();
        nntp_write_now(ch);
        drain(peer, &got);
        if (got.size() == before) {
            idle++;
            usleep(1000);
        }
    }
    ASSERT_EQ(got.size(), total) << "open " << nntp_isopen(ch) << " queued " << nntp_outsz(ch);
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 2.5 million bytes.
    EXPECT_TRUE(got == numbered(0, total));
}

TEST(NetWrite, ClientThatCannotKeepUpIsClosedNotGivenATornAnswer) {
    NetEnv env({"NODNS true", "ITEM_MAX 100000"});
    nntp_setsleep(0);
    // The queue may hold 3000000 bytes, thirty pieces of 100000. What the kernel takes comes on
    // top, hence the bound of 40 writes below; the loop's own limit of 100 merely ends it if no
    // write is refused.
    ASSERT_EQ(max_strbf(), 3000000);
    int peer;
    int ch = client(&peer);
    small_buffers(ch, peer);
    std::string piece(100000, 'a');
    int writes = 0;
    while (nntp_write_s(ch, piece.c_str(), 0) == 1 && writes < 100) writes++;
    EXPECT_LT(writes, 40);
    // An overflow marks the channel as closing and empties its queue. Later writes return 0, and
    // the next pass closes the channel, telling the connection layer once.
    EXPECT_TRUE(nntp_isclosing(ch));
    EXPECT_EQ(nntp_outsz(ch), 0);
    EXPECT_EQ(nntp_write_s(ch, "more\r\n", 0), 0) << "output after the overflow must be dropped";
    nntp_wait_pass();
    EXPECT_FALSE(nntp_isopen(ch));
    EXPECT_EQ(hooks.closings, 1);
}

TEST(NetWrite, PeerGoneClosesTheChannelWithoutASignal) {
    NetEnv env({"NODNS true"});
    int peer;
    int ch = client(&peer);
    // Lingering for zero seconds makes close send a reset instead of an orderly end.
    linger l{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(peer);  // reset
    // Gives the reset time to arrive before the first write.
    usleep(50000);
    std::string piece(10000, 'a');
    int r = 1;
    // A write into a reset connection raises SIGPIPE unless that is prevented, and then the test
    // process would die here. The loop goes on until a write reports the closed channel.
    for (int i = 0; i < 50 && r == 1; i++) {
        r = nntp_write_s(ch, piece.c_str(), 0);
        nntp_write_now(ch);
    }
    EXPECT_FALSE(nntp_isopen(ch));
    EXPECT_EQ(hooks.closings, 1);
}

TEST(NetWrite, FastWriterQueuesBehindPendingOutput) {
    NetEnv env({"NODNS true"});
    int peer;
    int ch = client(&peer);
    // With an empty queue the bytes go straight out and the result is their number. Behind queued
    // output the call returns 1, and the three bytes join the end of the queue, which keeps the
    // order.
    EXPECT_EQ(nntp_write_fast(ch, "abc", 3), 3);
    hooks.ready = 0;
    nntp_write_s(ch, std::string(5000, 'q').c_str(), 0);  // queued, not yet sent
    ASSERT_EQ(nntp_outsz(ch), 5000);
    EXPECT_EQ(nntp_write_fast(ch, "xyz", 3), 1);
    EXPECT_EQ(nntp_outsz(ch), 5003);
    nntp_write_now(ch);
    EXPECT_EQ(read_for(peer, 200), "abc" + std::string(5000, 'q') + "xyz");
}

// ---- Input -------------------------------------------------------------------

struct NulCase {
    const char *why;
    std::string sent;
    bool nostrip;
    std::string want;
};

TEST(NetRead, NulBytesAreCollapsedOut) {
    // The texts with zero bytes are built with an explicit length, since a plain literal would end
    // at the first zero.
    const NulCase cases[] = {
        {"nul inside a word", std::string("ab\0c", 4), false, "abc"},
        {"only nuls become one blank", std::string("\0\0\0", 3), false, " "},
        {"plain text untouched", "plain", false, "plain"},
        {"NULL_NOSTRIP keeps them", std::string("ab\0c", 4), true, std::string("ab\0c", 4)},
    };
    for (const NulCase &c : cases) {
        NetEnv env({"NODNS true", c.nostrip ? "NULL_NOSTRIP true" : ""});
        int peer;
        int ch = client(&peer);
        send_all(peer, c.sent);
        // nntp_read does not wait and would return 0 if the bytes had not arrived yet.
        usleep(20000);
        char buf[101];
        // One byte less than the buffer, because a zero is put after the data, at buf[n]. Three
        // zero bytes come back as one blank, so the result stays above 0, the value that means
        // nothing was there.
        int n = nntp_read(ch, buf, 100);
        ASSERT_GT(n, 0) << c.why;
        EXPECT_EQ(std::string(buf, n), c.want) << c.why;
        EXPECT_EQ(buf[n], 0) << c.why;
        close(peer);
    }
}

TEST(NetRead, EndOfFileClosesTheChannel) {
    NetEnv env({"NODNS true"});
    int peer;
    int ch = client(&peer);
    close(peer);
    usleep(20000);
    char buf[101];
    // End of file gives -1 and closes the channel, while a read that finds nothing yet gives 0 and
    // leaves it open.
    EXPECT_EQ(nntp_read(ch, buf, 100), -1);
    EXPECT_FALSE(nntp_isopen(ch));
    EXPECT_EQ(hooks.closings, 1);
}

TEST(NetRead, ReadThatWouldBlockRestsTheChannelUntilTheNextSecond) {
    NetEnv env({"NODNS true"});
    int peer;
    int ch = client(&peer);
    char buf[101];
    EXPECT_EQ(nntp_read(ch, buf, 100), 0);
    // The empty read alone sets this; no speed limit was reached. The mark belongs to the current
    // second and lapses when xtime_now moves on.
    EXPECT_TRUE(nntp_toofast(ch));
    xtime_now++;
    EXPECT_FALSE(nntp_toofast(ch));
}

TEST(NetRead, TimedReadTellsDataTimeOutAndClose) {
    NetEnv env({"NODNS true", "DONT_SLEEP true"});
    int peer;
    int ch = client(&peer);
    char buf[100];
    char reason[200];
    send_all(peer, "hello");
    // The result is the byte count, -3 when the time ran out, 0 when the peer closed, and -1 for
    // an invalid channel.
    EXPECT_EQ(nntp_read_timed(ch, buf, sizeof buf, 100, reason), 5);
    EXPECT_STREQ(reason, "Normal read");
    EXPECT_EQ(nntp_read_timed(ch, buf, sizeof buf, 50, reason), -3);
    close(peer);
    EXPECT_EQ(nntp_read_timed(ch, buf, sizeof buf, 100, reason), 0);
    // rfind with position 0 checks the beginning only, so the reason may go on after these words.
    EXPECT_EQ(std::string(reason).rfind("closed normally", 0), 0u);
    EXPECT_EQ(nntp_read_timed(-1, buf, sizeof buf, 100, reason), -1);
}

// ---- Speeds ------------------------------------------------------------------

struct DecayCase {
    const char *why;
    int gap;
    int want;
};

TEST(NetSpeed, AverageFoldsEachSecondsCount) {
    // The count is weighted by the gap in twentieths: 1000 bytes give 1000 * 1 / 20 = 50 after one
    // second and 500 after ten. A gap of 45 is treated as 20 and gives the full 1000.
    const DecayCase cases[] = {
        {"one second later", 1, 50},
        {"ten seconds later", 10, 500},
        {"twenty idle seconds: the last count", 20, 1000},
        {"longer gaps count as twenty", 45, 1000},
    };
    for (const DecayCase &c : cases) {
        NetEnv env;
        xtime_now = 1000000;
        nntp_speedout(7, 1000);
        xtime_now += c.gap;
        // Counts no bytes of its own but falls into a later second, after which the earlier count
        // shows in the average.
        nntp_speedout(7, 0);
        EXPECT_EQ(nntp_curspeedout(7), c.want) << c.why;
    }
}

TEST(NetSpeed, LimitsHoldForTheCurrentSecondOnly) {
    NetEnv env({"MAX_OUT_TOTAL 5000"});
    hooks.inspeed = 1000;
    hooks.outspeed = 1000;
    xtime_now = 2000000;
    // Reaching the limit exactly is still allowed; the one byte more further down, 1001 of 1000,
    // is what exceeds it.
    nntp_speedin(3, 1000);
    nntp_speedout(3, 1000);
    EXPECT_FALSE(nntp_toofast(3));
    EXPECT_FALSE(nntp_fastout(3));
    nntp_speedin(3, 1);
    nntp_speedout(3, 1);
    EXPECT_TRUE(nntp_toofast(3));
    EXPECT_TRUE(nntp_fastout(3));
    // The sum over the channels is kept in an entry of its own and checked against MAX_OUT_TOTAL:
    // 6000 is over 5000.
    nntp_speedout(kChanTotal, 6000);
    EXPECT_TRUE(nntp_fastout_total());
    xtime_now++;
    EXPECT_FALSE(nntp_toofast(3));
    EXPECT_FALSE(nntp_fastout(3));
    EXPECT_FALSE(nntp_fastout_total());
}

TEST(NetSpeed, LimitedChannelGetsNoMoreThanItsAllowancePerChunk) {
    NetEnv env({"NODNS true"});
    int peer;
    int ch = client(&peer);
    big_buffers(ch, peer);
    // A limited channel does not write directly even though it is ready, so the text waits in the
    // queue for nntp_write_now.
    hooks.outspeed = 20000;
    nntp_write_s(ch, std::string(100000, 'a').c_str(), 0);
    // The greeting already used part of this second's allowance.
    const int greeting = (int)strlen("200 news.example VOPAL Version  5.6f3,, S0, posting OK \r\n");
    EXPECT_EQ(nntp_write_now(ch), 20000 - greeting);
}

// ---- Main loop ---------------------------------------------------------------

// Answers every input line with 1000 bytes.
void answer_lines(int ch) {
    char buf[4097];
    int n = nntp_read(ch, buf, 4096);
    std::string reply(998, 'r');
    reply += "\r\n";
    // One read may bring several commands or part of one. Counting line feeds gives one reply of
    // 1000 bytes per complete line, however the input was split.
    for (int i = 0; i < n; i++)
        if (buf[i] == '\n') nntp_write_s(ch, reply.c_str(), 0);
}

// A command's answer in two writes: its first line, then its body.
void answer_in_two(int ch) {
    char buf[4097];
    nntp_read(ch, buf, 4096);
    nntp_write_s(ch, "224 data follows\r\n", 0);
    nntp_write_s(ch, (std::string(3000, 'b') + "\r\n.\r\n").c_str(), 0);
}

unsigned segments_sent(int sock) {
    tcp_info info{};
    socklen_t len = sizeof info;
    getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len);
    // Counts segments that carry data, so bare acknowledgements do not disturb the comparison.
    return info.tcpi_data_segs_out;
}

// While the loop serves a channel, what its handlers write goes out in one
// write when they are done: the reader is woken once, for the whole answer.
TEST(NetLoop, AnAnswerWrittenInPiecesLeavesInOneSegment) {
    NetEnv env({"NODNS true"});
    nntp_setsleep(0);
    hooks.on_read = answer_in_two;
    int peer;
    int ch = client(&peer);
    int one = 1;
    // Without this the kernel could hold back a small second write and merge it, hiding that the
    // answer was written in pieces.
    setsockopt(nntp_chan(ch), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    unsigned before = segments_sent(nntp_chan(ch));
    send_all(peer, "xover\r\n");
    for (int i = 0; i < 5 && hooks.reads == 0; i++) nntp_wait_pass();
    // 18 bytes are the first line with its line end, 3005 the body of 3000 with the five closing
    // bytes.
    EXPECT_EQ(read_for(peer, 200).size(), 18u + 3005u);
    EXPECT_EQ(segments_sent(nntp_chan(ch)) - before, 1u);
    EXPECT_EQ(nntp_outsz(ch), 0) << "nothing left for a later pass";
}

void refuse_and_close(int ch) {
    char buf[4097];
    nntp_read(ch, buf, 4096);
    nntp_write_s(ch, "400 go away\r\n", 0);
    nntp_doclose(ch);
}

// A handler that answers and closes at once: the answer still goes first.
TEST(NetLoop, AnAnswerBeforeAnAbruptCloseIsSent) {
    NetEnv env({"NODNS true"});
    nntp_setsleep(0);
    hooks.on_read = refuse_and_close;
    int peer;
    int ch = client(&peer);
    send_all(peer, "quit\r\n");
    for (int i = 0; i < 5 && nntp_isopen(ch); i++) nntp_wait_pass();
    EXPECT_EQ(read_for(peer, 200), "400 go away\r\n");
    EXPECT_FALSE(nntp_isopen(ch));
}

TEST(NetLoop, ReaderThatDoesNotReadStopsBeingReadAtTheQueueMark) {
    NetEnv env({"NODNS true"});
    nntp_setsleep(0);
    hooks.on_read = answer_lines;
    int peer;
    int ch = client(&peer);
    small_buffers(ch, peer);
    std::string cmds;
    for (int i = 0; i < 200; i++) cmds += "date\r\n";
    send_all(peer, cmds);
    // Lets the replies pile up until the queue reaches the mark. The peer has read nothing but its
    // greeting so far.
    for (int i = 0; i < 50 && nntp_outsz(ch) < kQueueHold; i++) nntp_wait_pass();
    ASSERT_GE(nntp_outsz(ch), kQueueHold);
    // From here on five passes must not read once more, although commands may still be waiting.
    int reads = hooks.reads;
    for (int i = 0; i < 5; i++) nntp_wait_pass();
    EXPECT_EQ(hooks.reads, reads) << "input read while 20000 bytes were queued";
    std::string got;
    // Now the client reads. The queue falls below the mark, input is taken again, and the 200
    // commands give 200 * 1000 bytes.
    for (int i = 0; i < 400 && got.size() < 200000; i++) {
        got += read_for(peer, 5);
        nntp_wait_pass();
    }
    EXPECT_EQ(got.size(), 200000u) << "every command answered once the client read";
}

void step_100(int ch) {
    nntp_write_s(ch, std::string(100, 'x').c_str(), 0);
    // Clearing the flag ends the long answer, so the loop calls this handler once.
    nntp_setbusy(ch, 0);
}

TEST(NetLoop, LongAnswerInProgressMakesThePassPoll) {
    NetEnv env({"NODNS true"});
    // A pass may now wait up to a second. Finishing in under half of that shows that a busy
    // channel keeps it from waiting.
    nntp_setsleep(1);
    hooks.on_finish = step_100;
    int peer;
    int ch = client(&peer);
    nntp_setbusy(ch, 1);
    time_t t0 = time(nullptr);
    auto start = std::chrono::steady_clock::now();
    nntp_wait_pass();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(500));
    EXPECT_EQ(hooks.finishes, 1);
    EXPECT_EQ(read_for(peer, 200).size(), 100u);
    (void)t0;
}

// Passes that each find a command waiting; the short sleeps they took. The
// first pass is not counted: its sleep, if any, follows the pass before it.
long long busy_passes(int peer, int n) {
    // This command and pass only bring the loop into its busy state; counting starts after them.
    send_all(peer, "date\r\n");
    nntp_wait_pass();
    long long before = nntp_short_sleeps();
    for (int i = 0; i < n; i++) {
        // Sent before each pass, so that the pass has something to read.
        send_all(peer, "date\r\n");
        nntp_wait_pass();
    }
    return nntp_short_sleeps() - before;
}

// Passes that find nothing to do; the short sleeps they took.
long long idle_passes(int n) {
    long long before = nntp_short_sleeps();
    for (int i = 0; i < n; i++) nntp_wait_pass();
    return nntp_short_sleeps() - before;
}

// The loop's short sleep is only for a pass that found nothing to do: while
// commands keep coming, neither every tenth pass nor (in a slave) every pass
// sleeps; idle passes still do.
TEST(NetLoop, NoShortSleepWhileWorkWaits) {
    NetEnv env({"NODNS true"});
    nntp_setsleep(0);
    int peer;
    client(&peer);
    EXPECT_EQ(busy_passes(peer, 100), 0) << "busy passes slept (every tenth pass)";
    EXPECT_GT(idle_passes(30), 0) << "idle passes sleep";
    // Slave mode is switched on in a child process, so this one keeps its own mode. The child
    // leaves through _exit, which skips the test program's exit handlers.
    pid_t pid = fork();
    if (pid == 0) {
        nntp_set_isslave();
        long long busy = busy_passes(peer, 100), idle = idle_passes(3);
        // 1 means that busy passes slept, 2 that idle ones did not, 0 that both were right.
        _exit(busy != 0 ? 1 : idle == 0 ? 2 : 0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WEXITSTATUS(status) == 1 ? "busy passes slept in a slave" : "idle passes did not sleep in a slave");
}

TEST(NetLoop, LongAnswerWaitsWhileItsQueueIsFull) {
    NetEnv env({"NODNS true"});
    nntp_setsleep(0);
    hooks.ready = 0;
    int peer;
    int ch = client(&peer);
    small_buffers(ch, peer);
    for (int i = 0; i < 10; i++) nntp_write_s(ch, std::string(10000, 'a').c_str(), 0);
    // The queue must be at the mark before the busy flag is set; otherwise the pass would be free
    // to continue the answer.
    ASSERT_GE(nntp_outsz(ch), kQueueHold);
    nntp_setbusy(ch, 1);
    nntp_wait_pass();
    EXPECT_EQ(hooks.finishes, 0);
}

TEST(NetLoop, ResetByPeerClosesTheChannel) {
    NetEnv env({"NODNS true"});
    nntp_setsleep(0);
    int peer;
    int ch = client(&peer);
    linger l{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(peer);
    // The reset takes a moment to arrive, so several passes may be needed.
    for (int i = 0; i < 20 && nntp_isopen(ch); i++) nntp_wait_pass();
    EXPECT_FALSE(nntp_isopen(ch));
    EXPECT_EQ(hooks.closings, 1);
}

TEST(NetLoop, ThreadOwnedChannelIsLeftToItsThread) {
    NetEnv env({"NODNS true"});
    nntp_setsleep(0);
    int peer;
    int ch = client(&peer);
    // From here on the channel belongs to a thread: the loop must neither read its input nor close
    // it on an error.
    nntp_setthread(ch, 1);
    send_all(peer, "ihave <a@b>\r\n");
    usleep(20000);
    nntp_wait_pass();
    EXPECT_EQ(hooks.reads, 0) << "the loop read a thread's input";
    linger l{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(peer);  // reset: an error on the socket
    for (int i = 0; i < 5; i++) nntp_wait_pass();
    EXPECT_TRUE(nntp_isopen(ch)) << "the loop closed a socket a thread was using";
    char buf[100];
    EXPECT_NE(nntp_socket_read(ch, buf, sizeof buf), 0);  // the thread sees it itself
}

TEST(NetLoop, ListeningSocketAcceptsAndGreets) {
    int port = 0;
    // Opening and closing a listener finds a port that is free, which the server then takes.
    close(listener(&port));
    NetEnv env({"NODNS true", "BIND_IN 127.0.0.1", "PORT " + std::to_string(port)});
    nntp_init(-1);
    nntp_setsleep(0);
    int c = connect_to(port);
    ASSERT_GE(c, 0);
    // connect_to succeeds as soon as the kernel has queued the connection. The server accepts it
    // only in a pass, so the passes run until the connection layer hears of the client.
    for (int i = 0; i < 20 && hooks.newchans == 0; i++) nntp_wait_pass();
    EXPECT_EQ(read_line(c), "200 news.example VOPAL Version  5.6f3,, S0, posting OK \r\n");
}

TEST(NetLoop, ExtraListeningPortAccepts) {
    int port = 0;
    close(listener(&port));
    NetEnv env({"NODNS true"});
    // nntp_init is not called here: an extra port is listened on by itself.
    nntp_listen_hostport(("127.0.0.1:" + std::to_string(port)).c_str());
    nntp_setsleep(0);
    int c = connect_to(port);
    ASSERT_GE(c, 0);
    for (int i = 0; i < 20 && hooks.newchans == 0; i++) nntp_wait_pass();
    EXPECT_EQ(hooks.newchans, 1);
    EXPECT_FALSE(read_line(c).empty());
}

TEST(NetLoop, IsWaitingSeesInputAndLongAnswers) {
    NetEnv env({"NODNS true"});
    int peer;
    int ch = client(&peer);
    EXPECT_FALSE(nntp_iswaiting());
    send_all(peer, "x\r\n");
    usleep(20000);
    EXPECT_TRUE(nntp_iswaiting());
    char buf[101];
    // Takes the input away, so the next result can come only from the busy flag.
    nntp_read(ch, buf, 100);
    nntp_setbusy(ch, 1);
    EXPECT_TRUE(nntp_iswaiting());
}

TEST(NetLoop, ChanwaitTellsInputFromTimeOut) {
    NetEnv env({"NODNS true"});
    int peer;
    int ch = client(&peer);
    EXPECT_EQ(nntp_chanwait(ch, 0), 0);
    send_all(peer, "x");
    EXPECT_EQ(nntp_chanwait(ch, 1), 1);
    // No client sits on this channel, and the result is the same 0 as for a time-out.
    EXPECT_EQ(nntp_chanwait(2999, 1), 0);
}

TEST(NetLoop, TotalOutputLimitResumesWhereItStopped) {
    NetEnv env({"NODNS true", "MAX_OUT_TOTAL 100000"});
    nntp_setsleep(0);
    lib_clock_shift(1);  // a second of its own
    int peers[3], chans[3];
    for (int i = 0; i < 3; i++) {
        chans[i] = client(&peers[i]);
        big_buffers(chans[i], peers[i]);
    }
    // Set after the greetings went out; the three texts below now stay queued for the pass.
    hooks.ready = 0;
    for (int ch : chans) nntp_write_s(ch, std::string(100000, 'a').c_str(), 0);
    // After the first chunk the total is near 64000, still under 100000. After the second it is
    // near 128000, so channel 2 gets nothing this second.
    nntp_wait_pass();  // writes 0 and 1, then the total is over its limit
    EXPECT_EQ(read_for(peers[0], 100).size(), 63999u);
    EXPECT_EQ(read_for(peers[1], 100).size(), 63999u);
    EXPECT_EQ(read_for(peers[2], 100).size(), 0u);
    lib_clock_shift(1);
    // Channels 0 and 1 still hold 36001 bytes each, but this pass begins with channel 2 and does
    // not reach them.
    nntp_wait_pass();  // the new second starts with the channel left over
    EXPECT_EQ(read_for(peers[2], 100).size(), 63999u);
    EXPECT_EQ(read_for(peers[0], 100).size(), 0u);
    EXPECT_EQ(read_for(peers[1], 100).size(), 0u);
}

// ---- Outgoing ----------------------------------------------------------------

TEST(NetOpen, OutputWrittenBeforeTheConnectCompletesIsDelivered) {
    NetEnv env({"NODNS true"});
    nntp_setsleep(0);
    int port = 0;
    int l = listener(&port);
    int ch = nntp_open(("127.0.0.1:" + std::to_string(port)).c_str());
    ASSERT_GE(ch, 0);
    hooks.ready = 0;
    // The connect may still be in progress, so the line is queued and a later pass sends it.
    nntp_write_s(ch, "mode reader\r\n", 0);
    for (int i = 0; i < 10 && nntp_outsz(ch) > 0; i++) nntp_wait_pass();
    int s = accept(l, nullptr, nullptr);
    EXPECT_EQ(read_line(s), "mode reader\r\n");
    EXPECT_STREQ(hooks.ipnum[ch], "127.0.0.1");
}

TEST(NetOpen, UnknownHostLeavesNoChannelInUse) {
    NetEnv env;
    sockaddr_in none{};
    // A failed answer in the cache spares the name service. The entry is in lower case without a
    // port, so the call below also shows that case and port do not matter to the lookup.
    dns_add("nohost.example", &none, 0, 0);
    EXPECT_EQ(nntp_open("NoHost.Example:1119"), -1);
    EXPECT_EQ(nntp_nchan(), 0);
}

TEST(NetOpen, RefusedConnectionLeavesNoChannelInUse) {
    NetEnv env;
    nntp_setsleep(0);
    int port = 0;
    // Nothing listens on the port once this is closed, so the connection is refused.
    close(listener(&port));
    int ch = nntp_open(("127.0.0.1:" + std::to_string(port)).c_str());
    // A non-blocking TCP connect is always in progress at first; the refusal
    // comes when the socket turns writable, and the channel is closed then.
    ASSERT_GE(ch, 0);
    for (int i = 0; i < 30 && nntp_isopen(ch); i++) nntp_wait_pass();
    EXPECT_FALSE(nntp_isopen(ch));
    EXPECT_EQ(nntp_nchan(), 0);
}

// ---- Idle accounting -----------------------------------------------------------

// A wait that began before a reading counts only from that reading on, so the
// status report's busy share never goes below zero.
TEST(NetIdle, WaitThatBeganBeforeAReadingCountsOnlyFromIt) {
    NetEnv env;
    nntp_measure_idle(1);
    long long elapsed = 0, elapsed2 = 0;
    // Each of the two readings starts its own count anew, so both are taken before the wait.
    nntp_getidle(&elapsed);
    nntp_getidle2(&elapsed2);
    usleep(30000);
    // Claims a wait of 5000 ms, though only about 30 have passed since the readings. The surplus
    // must be cut off, while at least 25 ms still have to count as idle.
    nntp_addidle(5000);
    long long idle = nntp_getidle(&elapsed), idle2 = nntp_getidle2(&elapsed2);
    EXPECT_LE(idle, elapsed);
    EXPECT_LE(idle2, elapsed2);
    EXPECT_GE(idle, 25);
}

}  // namespace
