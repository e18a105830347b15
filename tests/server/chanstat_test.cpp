// Tests of the connection statistics: the hand-over of feed counters to the
// feed-in table, idle closing, the daily I/O line, the protocol trace and the
// status listings, on channels of the real connection layer (socket pairs).
#include "server/chan/chan_int.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "lib/emsg.h"
#include "server/chan/chan.h"
#include "server/proc/proc.h"
#include "tests/server/peer_fixture.h"

namespace {

struct ChanStatTest : ::testing::Test {
    PeerConf conf{"10.0.0.1:rp:::*\n10.0.0.2:rp:::*\n", ""};
    void SetUp() override { debug_lvl_set(D_INFO); }
    std::string log() const {
        emsg_flush();
        return testutil::read_file(conf.conf.dir.file("vopal.log"));
    }
    std::string file(const std::string &name) const {
        return testutil::read_file(conf.conf.dir.file(name));
    }
    void offers(int ch, int posts, int rejects, int dups) {
        for (int i = 0; i < posts; i++) chan_gotpost(ch, 1, 100);
        for (int i = 0; i < rejects; i++) chan_gotpost(ch, 0, 50);
        for (int i = 0; i < dups; i++) chan_gotdup(ch);
    }
};

// The site row of the feed-in table, "" when the site has none.
std::string site_row(const std::string &site) {
    std::string table = str_s(stats_show_in());
    size_t end = table.find(" " + site + "\r\n");
    if (end == std::string::npos) return "";
    size_t start = table.rfind("\r\n", end) + 2;
    return table.substr(start, end - start);
}

TEST_F(ChanStatTest, FeedCountersGoOverAtTheTenthOffer) {
    PeerLink feed("10.0.0.1");
    chan_setisihave(feed.ch, 1);
    // Offers count received, duplicate and (once more) rejected articles.
    offers(feed.ch, 5, 1, 2);
    chan_stats_add(feed.ch);
    EXPECT_EQ(site_row(chan_getipname(feed.ch)), "") << "nine offers are not handed over";
    chan_gotdup(feed.ch);
    chan_stats_add(feed.ch);
    std::string row = site_row(chan_getipname(feed.ch));
    ASSERT_NE(row, "");
    // accepted, rejected, duplicates, their sum; 550 bytes of which 50 rejected.
    EXPECT_EQ(row.substr(0, 32), "      5       1       3       9 ");
    EXPECT_NE(row.find("0k 9.09%"), std::string::npos) << row;
    chan_stats_add(feed.ch);
    EXPECT_EQ(site_row(chan_getipname(feed.ch)).substr(0, 32), row.substr(0, 32))
        << "the counters restarted, so nothing is handed over twice";
}

TEST_F(ChanStatTest, ChannelsOfOneHostFoldIntoOneRow) {
    PeerLink a("10.0.0.1"), b("10.0.0.1");
    ASSERT_STREQ(chan_getipname(a.ch), chan_getipname(b.ch));
    offers(a.ch, 10, 0, 0);
    offers(b.ch, 3, 1, 0);
    chan_stats_add(a.ch);
    EXPECT_EQ(site_row(chan_getipname(a.ch)).substr(0, 32), "     13       1       0      14 ");
    chan_stats_add(b.ch);
    offers(b.ch, 0, 0, 9);
    chan_stats_add(b.ch);
    EXPECT_EQ(site_row(chan_getipname(a.ch)).substr(0, 32), "     13       1       0      14 ")
        << "b's counters were handed over with a's and restarted";
}

TEST_F(ChanStatTest, ClosingAFeedHandsOverWhatIsLeft) {
    PeerLink feed("10.0.0.2");
    offers(feed.ch, 3, 1, 0);
    std::string site = chan_getipname(feed.ch);
    chan_close(feed.ch);
    EXPECT_EQ(site_row(site).substr(0, 32), "      3       1       0       4 ");
    EXPECT_NE(log().find("chan: Channel " + std::to_string(feed.ch) + " closed Total 4, failed 1"),
              std::string::npos);
}

TEST_F(ChanStatTest, IdleChannelsCloseNormallyThenForcibly) {
    struct Case {
        const char *why;
        int idle_past;  // seconds past the time-out
        const char *line;
    };
    const Case cases[] = {
        {"quiet but within its time", -5, nullptr},
        {"5 seconds over: a normal close", 5, "chan: Closing idle channel %d, idle for %d seconds limit %d"},
        {"11 seconds over: forced", 11, "chan: Forcing closed idle channel %d, idle for %d seconds, limit=%d"},
    };
    for (const Case &c : cases) {
        PeerLink p("10.0.0.1");
        chan_settimeout(p.ch, 100);
        chan_setlasttime(p.ch, static_cast<int>(time(nullptr)) - 100 - c.idle_past);
        chan_purge();
        if (!c.line) {
            EXPECT_TRUE(chan_isopen(p.ch)) << c.why;
            chan_close(p.ch);
            continue;
        }
        if (c.idle_past > 10) {
            EXPECT_FALSE(chan_isopen(p.ch)) << c.why;
        }
        char want[200];
        snprintf(want, sizeof want, c.line, p.ch, 100 + c.idle_past, 100);
        EXPECT_NE(log().find(want), std::string::npos) << c.why;
    }
}

TEST_F(ChanStatTest, FeedMarkSetsTheFeedTimeOut) {
    conf.conf.write("IHAVE_CHAN_TIMEOUT 42\n");
    PeerLink p("10.0.0.1");
    int before = chan_gettimeout(p.ch);
    chan_setisihave(p.ch, 0);
    EXPECT_EQ(chan_gettimeout(p.ch), before) << "a reader keeps its time-out";
    chan_setisihave(p.ch, 1);
    EXPECT_EQ(chan_gettimeout(p.ch), 42);
    EXPECT_TRUE(chan_isihave(p.ch));
    EXPECT_FALSE(chan_isihave(-1));
}

TEST_F(ChanStatTest, DailyIoLineHasItsFixedFormat) {
    conf.conf.write("LOG_IO true\n");
    PeerLink p("10.0.0.1");
    chan_setuser(p.ch, "joe");
    cstat_init(p.ch);
    cstat_addin(p.ch, 120);
    cstat_addout(p.ch, 3000);
    cstat_addnread(p.ch, 2);
    cstat_log(p.ch);
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    char name[40], date[20];
    snprintf(name, sizeof name, "io_%04d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    snprintf(date, sizeof date, "%02d%02d%02d/", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday);
    std::string line = file(name);
    EXPECT_EQ(line.substr(0, 7), date) << "a two-digit year, then month and day";
    std::string host = chan_getipname(p.ch);
    ASSERT_GE(line.size(), 21u) << line;
    EXPECT_EQ(line[9], ':');
    EXPECT_EQ(line[12], ':');
    EXPECT_EQ(line.substr(15, 5), "/IO1/") << line;
    size_t secs_end = line.find('/', 20);
    ASSERT_NE(secs_end, std::string::npos);
    EXPECT_EQ(line.substr(secs_end), "/joe/" + host + "/120/3000/2/\n") << line;
    cstat_log(p.ch);
    EXPECT_NE(file(name).find("/joe/" + host + "/0/0/0/\n"), std::string::npos)
        << "the counters start again after each line";
}

TEST_F(ChanStatTest, NoIoLineWithoutTheSetting) {
    PeerLink p("10.0.0.1");
    cstat_addin(p.ch, 5);
    cstat_log(p.ch);
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    char name[40];
    snprintf(name, sizeof name, "io_%04d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    EXPECT_EQ(file(name), "");
}

struct TraceCase {
    const char *why;
    int logall;
    int out;
    const char *bytes;
    const char *want;
};

TEST_F(ChanStatTest, TraceMasksPasswordsAndCutsLines) {
    const TraceCase cases[] = {
        {"input line cut at its CR", 0, 0, "group misc.test\r\n", "--> group misc.test\n"},
        {"output", 0, 1, "211 3 1 3 misc.test\r\n", "<-- 211 3 1 3 misc.test\n"},
        {"authinfo hidden", 0, 0, "authinfo pass hunter2\r\n", "--> authinfo XXXXX\n"},
        {"xvslave hidden on output", 0, 1, "xvslave s3cret setslave 1\r\n", "<-- xvslave XXXXX\n"},
        {"logall keeps the bytes", 1, 0, "date\r\n", "--> {date\r\n}\n"},
        {"logall hides authinfo", 1, 0, "AUTHINFO PASS hunter2\r\n", "--> {authinfo XXXXX\n}\n"},
        {"logall hides a secret line inside a write", 1, 1, "xactive 1 1 2 2 y y\r\nfcmd pw reload\r\n",
         "<-- {xactive 1 1 2 2 y y\r\nfcmd XXXXX\n}\n"},
    };
    for (const TraceCase &c : cases) {
        conf.conf.write(c.logall ? "CHAN_LOGALL true\n" : "");
        PeerLink p("10.0.0.1");
        std::string name = "chan_" + std::to_string(p.ch) + ".log";
        unlink(conf.conf.dir.file(name).c_str());
        chan_setlog(p.ch, 1);
        chan_writelog(p.ch, c.out, c.bytes, static_cast<int>(strlen(c.bytes)));
        chan_setlog(p.ch, 0);
        EXPECT_EQ(file(name), c.want) << c.why;
        EXPECT_EQ(file(name).find("hunter2"), std::string::npos) << c.why;
        chan_close(p.ch);
    }
}

TEST_F(ChanStatTest, TraceFollowsTheChannelAndIsKeptAfterAFailure) {
    PeerLink p("10.0.0.1");
    chan_setlog(p.ch, 1);
    p.ask("date");
    chan_savelog(p.ch);
    std::string trace = file("chan_" + std::to_string(p.ch) + ".log");
    EXPECT_NE(trace.find("--> date\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("<-- 111 "), std::string::npos) << trace;
    EXPECT_EQ(file("chan_" + std::to_string(p.ch) + ".err"), trace);
    EXPECT_NE(log().find("Copying log of failure to"), std::string::npos);
    chan_close(p.ch);
    PeerLink next("10.0.0.1");
    EXPECT_FALSE(chan_islogging(next.ch)) << "a new connection starts without the trace";
}

TEST_F(ChanStatTest, StatusListsEveryChannel) {
    PeerLink reader("10.0.0.1"), feed("10.0.0.2");
    chan_setuser(reader.ch, "joe");
    chan_setisihave(feed.ch, 1);
    offers(feed.ch, 4, 1, 0);
    std::string s = str_s(chan_status());
    std::string head = "Chan[" + std::to_string(reader.ch) + ":";
    size_t at = s.find(head);
    ASSERT_NE(at, std::string::npos) << s;
    std::string line = s.substr(at, s.find("\r\n", at) - at);
    EXPECT_NE(line.find(" 10.0.0.1 "), std::string::npos) << line;
    EXPECT_NE(line.find(" C_CMD "), std::string::npos) << line;
    EXPECT_NE(line.find(" joe "), std::string::npos) << line;
    EXPECT_NE(s.find("In 5 rej 1 age "), std::string::npos) << "a feed shows its counts: " << s;
    EXPECT_NE(s.find("Total out 0/s\n\r\n\r\n"), std::string::npos);
    EXPECT_EQ(s.find("PANIC"), std::string::npos);
    nntp_setmulti(feed.ch, 1);
    EXPECT_NE(std::string(str_s(chan_status())).find("PANIC++++PANIC FEED IS COMING FROM VMULTI"),
              std::string::npos);
}

TEST_F(ChanStatTest, SummaryCountsConnectionsAddressesAndFeeds) {
    PeerLink a("10.0.0.1"), b("10.0.0.1"), c("10.0.0.2");
    chan_setisihave(c.ch, 1);
    chan_setstate(b.ch, C_LIVE);
    EXPECT_STREQ(chan_showcon(),
                 "Con 3, Unique 2, Feeds_in 1, Feeds_out 1, Total_in 0k/s, Total_out 0k/s\n");
}

}  // namespace
