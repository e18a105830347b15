// Tests of the disk-space guard (measurement period, minimums, reasons,
// reports to the operator) and the pause switches.
#include "server/proc/proc.h"
#include "server/fetch/suck.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/server/feed_fixture.h"

namespace {

// Not reset between tests, so each test starts at the time the last one left. Tests step it
// forward and rely on differences alone.
time_t fake_now = 1000000;
time_t fake_clock() { return fake_now; }

// NOSPACECHECK makes every area read 4000000 kilobytes free, so minimums
// above or below 4000 MB decide the answer on any disk.
class SpaceTest : public FeedTest {
protected:
    void SetUp() override {
        FeedTest::SetUp();
        space_setclock(fake_clock);
        space(1);
    }
    void TearDown() override {
        // The fake clock is removed before the base class tears down, so it does not outlive the
        // test.
        space_setclock(nullptr);
        FeedTest::TearDown();
    }
    // Subjects of the manager reports made so far, as the report logs them.
    std::vector<std::string> reports() const {
        // Takes the text from the mark to the next ")" that ends a line, so a subject may hold a
        // ")" inside it. The whole log is read again on each call, so the count grows over a test.
        std::vector<std::string> out;
        const std::string text = logs(), mark = "Generating vopal manager report (";
        for (size_t p = text.find(mark); p != std::string::npos; p = text.find(mark, p + 1)) {
            size_t from = p + mark.size(), end = text.find(")\n", from);
            out.push_back(text.substr(from, end - from));
        }
        return out;
    }
    // Changes the settings without measuring: 120 seconds must pass, or lib_recheck_space() must
    // be called, before a new minimum counts. SPOOL_MIN 5000 stands for 5000000 kilobytes against
    // the 4000000 read as free, so enough = 0 makes the spool fail.
    void space(int enough, std::vector<std::string> extra = {}) {
        extra.push_back("NOSPACECHECK true");
        if (!enough) extra.push_back("SPOOL_MIN 5000");
        settings(extra);
    }
};

}  // namespace

TEST_F(SpaceTest, MeasuresAtMostEvery120Seconds) {
    EXPECT_EQ(lib_checkspace(), 1);
    // Same moment as the measurement above: the spool would fail now, but the 1 taken at second 0
    // is kept through second 119.
    space(0);
    fake_now += 119;
    EXPECT_EQ(lib_checkspace(), 1) << "119 seconds later the kept answer stands";
    fake_now += 1;
    EXPECT_EQ(lib_checkspace(), 0) << "120 seconds after the measurement it measures again";
    space(1);
    // No time has passed since the measurement at second 120, so its 0 is kept although there is
    // room again.
    EXPECT_EQ(lib_checkspace(), 0);
    lib_recheck_space();
    EXPECT_EQ(lib_checkspace(), 1) << "a recheck measures at once";
}

TEST_F(SpaceTest, SetPausedHoldsUntilTheNextMeasurementWithoutReport) {
    EXPECT_EQ(lib_checkspace(), 1);
    // Turns the kept answer to 0 but does not count as a reported change: the measurement at
    // second 120 brings back 1 with no restart message.
    lib_setpaused();
    fake_now += 119;
    EXPECT_EQ(lib_checkspace(), 0);
    fake_now += 1;
    EXPECT_EQ(lib_checkspace(), 1);
    EXPECT_FALSE(logged("lib: Restarting feeds"));
    EXPECT_TRUE(reports().empty());
}

TEST_F(SpaceTest, ReasonsAndTheLastFailingTestNamesIt) {
    struct Case {
        const char *why;
        std::vector<std::string> lines;
        int want;
        const char *reason;
    } cases[] = {
        {"room everywhere", {}, 1, ""},
        {"log", {"LOGDIR_MIN 5000"}, 0, "** Log area full\r\n"},
        {"work area", {"WORKAREA_MIN 5000"}, 0, "** Workarea area full\r\n"},
        {"history",
         {"HISTORY_MIN 5000"},
         0,
         "** History area full (less than history.dat size free) 5000000 > 4000000\r\n"},
        {"spool", {"SPOOL_MIN 5000"}, 0, "** Spool area full\r\n"},
        {"log and spool: the later test wins", {"LOGDIR_MIN 5000", "SPOOL_MIN 5000"}, 0,
         "** Spool area full\r\n"},
        {"at the minimum is enough", {"SPOOL_MIN 4000"}, 1, ""},
    };
    for (const Case &c : cases) {
        space(1, c.lines);
        // The clock stands still in this loop, so without a recheck a case would get the answer
        // kept from the one before.
        lib_recheck_space();
        EXPECT_EQ(lib_checkspace(), c.want) << c.why;
        std::string status = lib_status();
        std::string head = "Used 0MB=0%, Free work 4000Mb, hist 4000Mb, spool 4000Mb, log 4000Mb\r\n";
        // Comparing the whole text also shows that an old reason is cleared: the last case follows
        // a full spool and ends with none.
        EXPECT_EQ(status, head + c.reason) << c.why;
    }
}

TEST_F(SpaceTest, UnmeasurableAreaStopsTheFeeds) {
    // Calls settings() and not space(), since NOSPACECHECK would report free space even for a path
    // that does not exist.
    settings({"SPOOL " + dir + "/no/such/spool"});
    lib_recheck_space();
    EXPECT_EQ(lib_checkspace(), 0);
    EXPECT_NE(std::string(lib_status()).find("** Spool area free space unknown\r\n"),
              std::string::npos);
}

TEST_F(SpaceTest, ExpiryEasesTheHistoryMinimum) {
    // 30000 MB is 30000000 kilobytes against 4000000 free, so outside an expiry the feeds pause.
    // That pause decides which easing the next check gets.
    space(1, {"HISTORY_MIN 30000"});
    lib_recheck_space();
    EXPECT_EQ(lib_checkspace(), 0);
    suck_setstate(F_EXPIRE);  // an expiry runs in this process
    space(1, {"HISTORY_MIN 30000"});
    lib_recheck_space();
    EXPECT_EQ(lib_checkspace(), 0)
        << "after a pause was reported the full minimum counts, halved: 15000000 > 4000000";
    EXPECT_NE(std::string(lib_status())
                  .find("** History area full (less than history.dat/2 size free) 15000000 > "
                        "4000000\r\n"),
              std::string::npos);
    // The answer must be 1 again before the second expiry, because the easing to a fifth applies
    // while the feeds are not paused: 30000000 / 5 / 2 = 3000000 fits, where the half alone did
    // not.
    suck_setstate(F_IDLE);
    space(1);
    lib_recheck_space();
    ASSERT_EQ(lib_checkspace(), 1);
    suck_setstate(F_EXPIRE);  // an expiry runs in this process
    space(1, {"HISTORY_MIN 30000"});
    lib_recheck_space();
    EXPECT_EQ(lib_checkspace(), 1) << "a fifth, halved again: 3000000 <= 4000000";
}

TEST_F(SpaceTest, ChangesAreLoggedAndReported) {
    EXPECT_EQ(lib_checkspace(), 1);
    EXPECT_TRUE(reports().empty()) << "the first answer equals the one assumed";
    space(0);
    // The recheck itself measures, logs and reports, with no lib_checkspace() call in between.
    lib_recheck_space();
    EXPECT_TRUE(logged("lib: Not enough space, stopping feeds Used 0MB=0%"));
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0],
              "News Pausing Used 0MB=0%, Free work 4000Mb, hist 4000Mb, spool 4000Mb, log 4000Mb");
    lib_recheck_space();
    EXPECT_EQ(reports().size(), 1u) << "the same answer again is not reported";
    space(1);
    lib_recheck_space();
    EXPECT_TRUE(logged("lib: Restarting feeds Used 0MB=0%"));
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_EQ(reports()[1].substr(0, 13), "News Starting");
}

TEST_F(SpaceTest, PauseSwitches) {
    EXPECT_EQ(lib_ispause(), 0);
    cmd_pause(1, "expire running");
    EXPECT_EQ(lib_ispause(), 1);
    EXPECT_EQ(lib_ispause_ihave(), 0);
    EXPECT_STREQ(get_reason(), "expire running");
    cmd_pause_ihave(1, "operator");
    EXPECT_EQ(lib_ispause_ihave(), 1);
    EXPECT_STREQ(get_reason(), "operator") << "one reason shared by both";
    cmd_pause(0, "done");
    cmd_pause_ihave(0, "done too");
    EXPECT_EQ(lib_ispause() + lib_ispause_ihave(), 0);
    EXPECT_TRUE(logged("Pausing incoming feeds {expire running} "));
    EXPECT_TRUE(logged("Pausing incoming IHAVE feeds {operator} "));
    EXPECT_TRUE(logged("UnPausing incoming feeds {done} "));
    EXPECT_TRUE(logged("UnPausing incoming IHAVE feeds {done too} "));
    // A long reason is cut, not refused: 599 of the 700 characters remain, 600 bytes with the
    // closing NUL.
    cmd_pause(1, std::string(700, 'r').c_str());
    EXPECT_EQ(std::string(get_reason()).size(), 599u);
}

TEST_F(SpaceTest, SetPausedBeforeAnyMeasurementHolds) {
    // With no measurement yet, the first check would otherwise measure at once and answer 1. The
    // pause has to start a period of its own, which is over 120 seconds later.
    lib_setpaused();
    EXPECT_EQ(lib_checkspace(), 0) << "a failed write is not forgotten by the first check";
    fake_now += 120;
    EXPECT_EQ(lib_checkspace(), 1);
}
