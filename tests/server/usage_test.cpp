// Tests of the per-user usage totals, their report, and the job that ends
// stalled IHAVE transfers. Readers are real channels on socket pairs.
#include "server/auth/auth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/vopal.h"
#include "server/chan/chan.h"
#include "tests/server/peer_fixture.h"
#include "tests/server/radius_peer.h"

namespace {

// A reader connected as a channel, named and logged in as given; its counts
// start after the greeting.
std::unique_ptr<Peer> reader(const char *host, const char *user, const std::string &settings = "") {
    auto p = std::make_unique<Peer>("10.0.0.1:rp:::*\n", "10.0.0.1", settings);
    chan_setipname_raw(p->ch, host);
    // An empty user leaves the channel without one, and its record is then filed under the host
    // alone.
    if (*user) chan_setuser(p->ch, user);
    user_starttime(p->ch);
    return p;
}

// The report as the channel receives it, its queued output pushed out.
std::string report(Peer &to) {
    user_report(to.ch);
    std::string out;
    // Flushing and reading take turns, because a long report may not fit the socket at once and
    // can go on only after the test has read some of it. The bound ends the loop if the channel
    // never finishes.
    for (int i = 0; i < 10000; i++) {
        int done = nntp_write_flush(to.ch);
        out += to.replies();
        if (done) break;
    }
    return out + to.replies();
}

}  // namespace

TEST(Usage, EachLoginIsItsOwnRecord) {
    auto p = reader("reader.example", "a");
    user_addinfo(p->ch, 2, 10, 5000);
    user_addgrp(p->ch, 7);
    user_addgrp(p->ch, 7);
    user_addgrp(p->ch, 8);
    // Recording must come before the name changes; otherwise the counts of a would be filed under
    // b.
    user_record(p->ch);  // AUTHINFO USER b
    chan_setuser(p->ch, "b");
    user_addinfo(p->ch, 1, 0, 1000);
    user_addrej(p->ch);
    user_record(p->ch);  // close
    // The 2 articles, 10 overview lines and 5000 bytes belong to a, and 1 article with 1000 bytes
    // to b. The totals add up to 3 articles, while their byte column is in megabytes, so 6000
    // bytes show as 0m.
    std::string want =
        "  NGroup,   NRead,    NXov,  Nbytes,    Time,    NRej, Names\r\n"
        "       0        1        0         1k       0m        1 reader.example:b\r\n"
        "       2        2       10         5k       0m        0 reader.example:a\r\n"
        "       2        3       10         0m       0m        1 Grand Totals\r\n";
    EXPECT_EQ(report(*p), want) << "fewest articles read first; a repeated group counts once";
}

TEST(Usage, KeysByHostOrByUser) {
    auto p = reader("host1.example", "");
    user_addinfo(p->ch, 4, 0, 0);
    user_record(p->ch);
    EXPECT_NE(report(*p).find(" host1.example\r\n"), std::string::npos) << "no user: the host";

    // Drops the record of the first half, whose host name would spoil the last check of this test.
    user_clear();
    auto a = reader("host1.example", "joe", "SHOWUSERS_BYUSER true\n");
    auto b = reader("host2.example", "joe", "SHOWUSERS_BYUSER true\n");
    user_addinfo(a->ch, 1, 0, 0);
    user_record(a->ch);
    user_addinfo(b->ch, 2, 0, 0);
    user_record(b->ch);
    std::string r = report(*b);
    // The two hosts share one line for joe, with 1 and 2 articles added up to 3.
    EXPECT_NE(r.find("       0        3        0         0k       0m        0 joe\r\n"),
              std::string::npos)
        << r;
    EXPECT_EQ(r.find("host"), std::string::npos);
}

TEST(Usage, RecordingStartsANewPeriod) {
    auto p = reader("h.example", "u");
    user_addinfo(p->ch, 5, 5, 5);
    user_record(p->ch);
    // The first call reset the channel's counts. Had they stayed, the line below would show 10
    // articles instead of 5.
    user_record(p->ch);  // nothing new to add
    std::string r = report(*p);
    EXPECT_NE(r.find("       0        5        5         0k       0m        0 h.example:u\r\n"),
              std::string::npos)
        << r;
}

TEST(Usage, ClosingAChannelRecordsIt) {
    auto p = reader("closing.example", "");
    user_addinfo(p->ch, 3, 0, 0);
    nntp_doclose(p->ch);  // the socket layer runs the close hooks
    // The first channel is gone, so a second one is needed to receive the report.
    auto q = reader("other.example", "");
    EXPECT_NE(report(*q).find("       3        0         0k       0m        0 closing.example\r\n"),
              std::string::npos);
}

TEST(Usage, FullListRecordsNothingAndKeepsTheCounts) {
    auto p = reader("h", "");
    // Records under 5001 different names fill the list; a record is made even though the counts
    // are zero.
    for (int i = 0; i < 5001; i++) {
        chan_setipname_raw(p->ch, ("h" + std::to_string(i)).c_str());
        user_record(p->ch);
    }
    chan_setipname_raw(p->ch, "late.example");
    user_addinfo(p->ch, 9, 0, 0);
    // There is no room for a new name, so the 9 articles stay on the channel instead of being
    // lost.
    user_record(p->ch);
    // h7 already has a record, so adding to it needs no room in the full list.
    chan_setipname_raw(p->ch, "h7");
    user_record(p->ch);
    std::string r = report(*p);
    EXPECT_EQ(r.find("late.example"), std::string::npos);
    EXPECT_NE(r.find("       9        0         0k       0m        0 h7\r\n"), std::string::npos)
        << "the counts stayed and went to the next key that had room";
}

TEST(Usage, RadiusAccountingWithTheBytesSent) {
    RadiusPeer server("s3cret");
    server.answer = [](const RadiusRequest &r, RadiusPeer &peer) {
        // Code 5 is the RADIUS answer to an accounting request, which carries code 4.
        return std::vector<std::string>{peer.reply(r, 5, "")};
    };
    auto p = reader("h.example", "joe",
                    "RADIUS_ACCT true\nAUTH_RADIUS_HOST 127.0.0.1\nAUTH_RADIUS_SECRET s3cret\n"
                    "BIND_OUT 127.0.0.1\nRADIUS_ACCT_PORT " + std::to_string(server.port) + "\n");
    user_addinfo(p->ch, 0, 0, 4321);
    user_record(p->ch);
    std::vector<RadiusRequest> got = server.requests();
    // Stops the test when the number of requests is wrong, since the checks below read the first
    // one.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 4);
    EXPECT_EQ(got[0].attr(1), "joe");
    EXPECT_EQ(got[0].number(43), 4321u) << "the bytes sent to the reader";
}

TEST(Usage, StalledIhaveTransferIsEnded) {
    auto stalled = reader("peer1", "", "IHAVE_TIMEOUT 1\n");
    auto reading = reader("reader", "", "IHAVE_TIMEOUT 1\n");
    // The state is set directly, so the channel waits for article lines without an offer having
    // been made first.
    chan_setstate(stalled->ch, C_IHAVE);
    // With no line end the text stays in the channel's input as an unfinished line.
    stalled->send("Subject: cut off");  // part of a line, and then nothing
    chan_purge_ihave();
    EXPECT_EQ(stalled->replies(), "") << "not silent for long enough yet";
    // Moves the program's clock past the limit of one second, so the test need not sleep.
    lib_clock_shift(2);
    chan_purge_ihave();
    EXPECT_EQ(stalled->replies(), "437 article rejected - do not try again, (timeout)\r\n")
        << "the intake got the \".\" line with the drop mark set";
    EXPECT_EQ(chan_getstate(stalled->ch), C_CMD);
    EXPECT_EQ(chan_isdrop(), 0) << "the mark is cleared after the line";
    // Starts at -1, so the 0 checked below must have been written by chan_inpending.
    int len = -1;
    chan_inpending(stalled->ch, &len);
    EXPECT_EQ(len, 0) << "the cut line is dropped";
    // Pushes out messages still held back, so that they are in the files read next.
    emsg_flush();
    // Each peer has a configuration directory of its own, and the messages are looked for in the
    // logs of both.
    std::string log = testutil::read_file(stalled->conf.dir.file("vopal.log")) +
                      testutil::read_file(reading->conf.dir.file("vopal.log"));
    EXPECT_NE(log.find("Channel in ihave state but no data arrived for "), std::string::npos)
        << log;
    EXPECT_NE(log.find(" seconds " + std::to_string(stalled->ch) +
                       ": you can set IHAVE_TIMEOUT higher if needed"),
              std::string::npos);
    EXPECT_NE(log.find("Data pending on channel (Subject: cut off)"), std::string::npos);
}
