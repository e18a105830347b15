// Tests of the per-user usage totals, their report, and the job that ends
// stalled IHAVE transfers.
#include "server/usage.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "lib/vopal.h"
#include "tests/server/feed_fixture.h"

void chan_setipname_raw(int ch, const char *name);
void chan_setuser(int ch, const char *name);

namespace {

class UsageTest : public FeedTest {
protected:
    void connect(int ch, const char *host, const char *user) {
        chan_setipname_raw(ch, host);
        chan_setuser(ch, user);
        user_starttime(ch);
    }
    std::string report() {
        deps.chan_out.clear();
        user_report(1);
        return deps.chan_out;
    }
};

}  // namespace

TEST_F(UsageTest, EachLoginIsItsOwnRecord) {
    connect(3, "reader.example", "a");
    user_addinfo(3, 2, 10, 5000);
    user_addgrp(3, 7);
    user_addgrp(3, 7);
    user_addgrp(3, 8);
    user_record(3);  // AUTHINFO USER b
    chan_setuser(3, "b");
    user_addinfo(3, 1, 0, 1000);
    user_addrej(3);
    user_record(3);  // close
    std::string want =
        "  NGroup,   NRead,    NXov,  Nbytes,    Time,    NRej, Names\r\n"
        "       0        1        0         1k       0m        1 reader.example:b\r\n"
        "       2        2       10         5k       0m        0 reader.example:a\r\n"
        "       2        3       10         0m       0m        1 Grand Totals\r\n";
    EXPECT_EQ(report(), want) << "fewest articles read first; a repeated group counts once";
}

TEST_F(UsageTest, KeysByHostOrByUser) {
    connect(1, "host1.example", "");
    user_addinfo(1, 4, 0, 0);
    user_record(1);
    EXPECT_NE(report().find(" host1.example\r\n"), std::string::npos) << "no user: the host";

    user_clear();
    settings({"SHOWUSERS_BYUSER true"});
    connect(1, "host1.example", "joe");
    user_addinfo(1, 1, 0, 0);
    user_record(1);
    connect(2, "host2.example", "joe");
    user_addinfo(2, 2, 0, 0);
    user_record(2);
    std::string r = report();
    EXPECT_NE(r.find("       0        3        0         0k       0m        0 joe\r\n"),
              std::string::npos)
        << r;
    EXPECT_EQ(r.find("host"), std::string::npos);
}

TEST_F(UsageTest, RecordingStartsANewPeriod) {
    connect(1, "h.example", "u");
    user_addinfo(1, 5, 5, 5);
    user_record(1);
    user_record(1);  // nothing new to add
    std::string r = report();
    EXPECT_NE(r.find("       0        5        5         0k       0m        0 h.example:u\r\n"),
              std::string::npos)
        << r;
}

TEST_F(UsageTest, FullListRecordsNothingAndKeepsTheCounts) {
    for (int i = 0; i < 5001; i++) {
        connect(1, ("h" + std::to_string(i)).c_str(), "");
        user_record(1);
    }
    connect(2, "late.example", "");
    user_addinfo(2, 9, 0, 0);
    user_record(2);
    EXPECT_EQ(report().find("late.example"), std::string::npos);
    connect(2, "h7", "");
    user_addinfo(2, 9, 0, 0);
    user_record(2);
    EXPECT_NE(report().find("       9        0         0k       0m        0 h7\r\n"),
              std::string::npos)
        << "a known key is still added to";
}

TEST_F(UsageTest, RadiusAccountingWithTheBytesSent) {
    settings({"RADIUS_ACCT true", "AUTH_RADIUS_HOST 127.0.0.1", "AUTH_RADIUS_SECRET s3cret"});
    connect(1, "h.example", "joe");
    user_addinfo(1, 0, 0, 4321);
    user_record(1);
    EXPECT_EQ(fdeps.radius, (std::vector<std::string>{"joe 4321 127.0.0.1 s3cret"}));
}

TEST_F(UsageTest, StalledIhaveTransferIsEnded) {
    int now = static_cast<int>(time(nullptr));
    fdeps.nchan = 4;
    fdeps.chans[1] = {1, C_IHAVE, now - 601, "peer1", "", "partial line"};
    fdeps.chans[2] = {1, C_IHAVE, now - 599, "peer2", "", ""};
    fdeps.chans[3] = {1, C_CMD, now - 5000, "reader", "", ""};
    chan_purge_ihave();
    EXPECT_EQ(fdeps.lines_read, (std::vector<std::string>{"1 .\r\n drop=1"}));
    EXPECT_TRUE(logged("Channel in ihave state but no data arrived for 601 seconds 1: you can set "
                       "IHAVE_TIMEOUT higher if needed"));
    EXPECT_TRUE(logged("Data pending on channel (partial line)"));
    EXPECT_EQ(fdeps.chans[1].pending, "");
    EXPECT_EQ(chan_isdrop(), 0) << "the mark is cleared after the line";

    fdeps.lines_read.clear();
    settings({"IHAVE_TIMEOUT 30"});
    fdeps.chans[1].pending = "";
    chan_purge_ihave();
    EXPECT_EQ(fdeps.lines_read.size(), 2u) << "both IHAVE channels are past 30 seconds";
}
