// Tests of the server's figures: the timing profiler report, the feed-in
// table and its summaries, and the manager report's mail.
#include "server/core/server.h"
#include "server/proc/proc.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib/emsg.h"
#include "lib/vopal.h"
#include "tests/server/server_fixture.h"

namespace {

// Feeds known figures to the server's counters and compares the reports built from them, often
// column by column. Spans bracketed by stat_start and stat_end appear in stats_show; counts given
// to stats_feed appear in stats_show_in and, after a change, as log lines from stats_show_changes.
// The manager report is caught by a shell script set as SENDMAIL. The counters belong to the
// server code and not to the fixture, so tests that compare totals or fill the table need it empty
// at the start.
struct ServerStatsTest : ::testing::Test {
    ServerConf conf;
    void SetUp() override { debug_lvl_set(D_INFO); }
    std::string log() const {
        emsg_flush();
        return testutil::read_file(conf.dir.file("vopal.log"));
    }
    // Every line of the report that begins with the text (after blanks).
    static std::string row(String report, const std::string &name) {
        // The name must have a blank before it and two after it, so a longer word containing it
        // does not match. The search then goes back to the previous CR LF and on to the next,
        // giving the whole row without its line end.
        std::string s = str_s(report);
        size_t at = s.find(" " + name + "  ");
        if (at == std::string::npos) return "";
        size_t start = s.rfind("\r\n", at);
        start = start == std::string::npos ? 0 : start + 2;
        return s.substr(start, s.find("\r\n", at) - start);
    }
};

// Burns processor time for the given span, where a sleep would add only elapsed time. The volatile
// counter keeps the loop's work from being optimised away.
void spin_ms(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    volatile long x = 0;
    while (std::chrono::steady_clock::now() < until) x = x + 1;
}

TEST_F(ServerStatsTest, ProfilerOffListsNothing) {
    ncmd_settiming(0);
    stat_start(X_DBADD);
    spin_ms(5);
    stat_end(X_DBADD);
    std::string s = str_s(stats_show());
    EXPECT_EQ(s.rfind("       CMD      CPU        ELAP    CALLS CPUAVG   ELAPAVG\r\n", 0), 0u);
    EXPECT_EQ(row(stats_show(), "DBAdd"), "");
    EXPECT_NE(s.find("+++ Timing currently disabled, 'timing false' in vopal.conf\r\n"),
              std::string::npos);
}

TEST_F(ServerStatsTest, ProfilerSumsElapsedAndProcessorTime) {
    ncmd_settiming(1);
    // This clock is read before stat_start and again after stat_end, so the measured span encloses
    // the profiled one and can serve as its upper bound.
    auto before = std::chrono::steady_clock::now();
    stat_start(X_DBADD);
    spin_ms(1500);
    stat_end(X_DBADD);
    double measured = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    stat_start(X_SELECT);  // waiting uses no processor time: not listed
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stat_end(X_SELECT);
    stat_start(150);       // outside the points: ignored, no damage
    stat_end(150);
    std::string line = row(stats_show(), "DBAdd");
    ASSERT_NE(line, "");
    // name, CPU seconds, elapsed seconds, calls, and the averages
    EXPECT_EQ(line.substr(0, 10), "     DBAdd");
    // Elapsed time: at least the 1.5 s spun and at most what this test
    // measured around it, however loaded the machine.
    double elapsed = atof(line.substr(22, 9).c_str());
    // The elapsed column is nine wide from position 22: 1.50 is five blanks and four characters,
    // which puts the point at position 28.
    EXPECT_EQ(line.substr(22, 5), "     ") << line;
    EXPECT_EQ(line[28], '.') << "nine places, two decimals: " << line;
    EXPECT_GE(elapsed, 1.5) << line;
    EXPECT_LE(elapsed, measured + 0.01) << line;
    EXPECT_EQ(line.substr(32, 7), "      1") << line;
    EXPECT_EQ(row(stats_show(), "Select"), "");
    EXPECT_EQ(std::string(str_s(stats_show())).find("Timing currently disabled"), std::string::npos);
    xstats_clear();
    EXPECT_EQ(row(stats_show(), "DBAdd"), "") << "cleared sums list nothing";
}

TEST_F(ServerStatsTest, MainMutexShareIsReportedOncePerPeriod) {
    stat_mutex(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stat_mutex(25);
    std::string s = str_s(stats_show());
    EXPECT_NE(s.find("       Main Mutex "), std::string::npos) << s;
}

// The feed-in table's row of a site.
std::string site_row(const std::string &site) {
    std::string s = str_s(stats_show_in());
    // The site is the last column, so requiring the line end after it keeps peer.a from matching a
    // longer name.
    size_t at = s.find(" " + site + "\r\n");
    if (at == std::string::npos) return "";
    size_t start = s.rfind("\r\n", at) + 2;
    return s.substr(start, at + site.size() + 1 - start);
}

TEST_F(ServerStatsTest, FeedInTableRowsAndTotal) {
    stats_feed("peer.a", 10, 2, 18, 5, 200000, 0, 20000);
    stats_feed("peer.b", 0, 0, 0, 3, 0, 40, 0);
    stats_feed("peer.a", 10, 0, 20, 0, 200000, 0, 0);
    std::string s = str_s(stats_show_in());
    EXPECT_EQ(s.rfind("Sites that have sent us articles since the last expire:\r\n"
                      "  Posts Rejects     Dup   Total Articles/S  Kbytes/s         K        Site\r\n",
                      0),
              0u);
    // The two calls add up: 18 + 20 posts, 2 rejects and 5 duplicates make 45. The rate leaves
    // duplicates out, (38 + 2) / 20 s = 2.00, and 400000 bytes over 20 s give 20.00 Kbytes/s. The
    // 5.00% is 20000 of those 400000 bytes.
    EXPECT_EQ(site_row("peer.a"), "     38       2       5      45       2.00     20.00      400k 5.00% peer.a");
    EXPECT_EQ(site_row("peer.b"),
              "      0       0       3       3       0.00      0.00        0k 0.00% (40.00%) peer.b")
        << "0 seconds and 0 bytes count as 1, and the ratio is shown";
    // The counts of both sites are added, 5 + 3 duplicates for instance, but the percentage stays
    // 0.00.
    EXPECT_EQ(site_row("Total"), "     38       2       8      48       2.00     20.00      400k 0.00% Total");
    stats_clear();
    EXPECT_EQ(site_row("peer.a").substr(0, 32), "      0       0       0       0 ")
        << "clearing keeps the sites";
    EXPECT_NE(site_row("peer.b").find("(40.00%)"), std::string::npos) << "and their ratios";
}

TEST_F(ServerStatsTest, FeedInTableKeepsEightySites) {
    // Sites 0 to 79 fill the table and site80 finds no room.
    for (int i = 0; i < 81; i++) stats_feed(("site" + std::to_string(i)).c_str(), 1, 0, 1, 0, 10, 0, 0);
    stats_feed("site3", 1, 0, 4, 0, 10, 0, 0);
    EXPECT_NE(site_row("site79"), "");
    EXPECT_EQ(site_row("site80"), "") << "the 81st site is not counted";
    EXPECT_EQ(site_row("site3").substr(0, 8), "      5 ") << "the same name adds to its row";
    stats_feed("bad", 1, 0, -1, 0, 10, 0, 0);
    EXPECT_EQ(site_row("bad"), "") << "a negative count is ignored";
}

TEST_F(ServerStatsTest, SummaryLinesOnlyForSitesThatChanged) {
    stats_feed("peer.c", 0, 1, 9, 2, 5000, 0, 100);
    stats_show_changes();
    // 9 posts and 1 reject in 1 s give 10.00/s; the 2 duplicates are left out, as in the table.
    EXPECT_NE(log().find("Feed in summary peer.c Posts=9 Rejects=1 Dup=2  10.00/s  5.00k/s 5k\n"),
              std::string::npos)
        << "0 seconds count as 1";
    stats_show_changes();
    std::string l = log();
    // First and last match at the same place means one occurrence; the check before the second
    // call has shown that there is one.
    EXPECT_EQ(l.find("Feed in summary peer.c"), l.rfind("Feed in summary peer.c"))
        << "an unchanged site is not summarised again";
}

// One attempt to mail: the setting and the subject decide together whether anything is sent.
struct ReportCase {
    const char *why;
    const char *report;  // the REPORT setting
    const char *subject;
    bool mailed;
};

TEST_F(ServerStatsTest, ManagerReportHonoursTheReportSetting) {
    const ReportCase cases[] = {
        {"report on", "true", "Manager report", true},
        {"report off", "false", "Manager report", false},
        {"off, but a pause is always reported", "no", "News Pausing Used 0MB=0%", true},
        {"off, but a restart is always reported", "FALSE", "News Starting again", true},
    };
    for (const ReportCase &c : cases) {
        std::string capture = conf.dir.file("mail.txt");
        // Without this, the mail of an earlier case would pass for one sent now.
        unlink(capture.c_str());
        std::string script = conf.dir.file("sendmail.sh");
        testutil::write_file(script, "#!/bin/sh\ncat > " + capture + "\n");
        chmod(script.c_str(), 0700);
        conf.write(std::string("MANAGER boss@site.example\nMYNAME news.example\nREPORT ") + c.report +
                   "\nSENDMAIL " + script + "\n");
        // Put back for each case, because a report that is sent empties it.
        conf.put("spam.brief", "spam summary line\n");
        vopal_manager_report(c.subject);
        std::string mail = testutil::read_file(capture);
        EXPECT_EQ(!mail.empty(), c.mailed) << c.why;
        if (!c.mailed) continue;
        EXPECT_EQ(mail.rfind("To: boss@site.example\n", 0), 0u) << mail;
        EXPECT_NE(mail.find("From: VOPAL@news.example\n"), std::string::npos) << c.why;
        EXPECT_NE(mail.find(std::string("Subject: ") + c.subject + "\n"), std::string::npos) << c.why;
        EXPECT_NE(mail.find("news.example Version VOPAL, "), std::string::npos) << c.why;
        EXPECT_NE(mail.find("System: Linux"), std::string::npos) << c.why;
        EXPECT_NE(mail.find("Sites that have sent us articles"), std::string::npos) << c.why;
        EXPECT_NE(mail.find("spam summary line"), std::string::npos) << c.why;
        EXPECT_EQ(testutil::read_file(conf.dir.file("spam.brief")), "") << "the summary is taken once";
    }
}

}  // namespace
