// seq_test.cpp: the command sequence detector.
#include <string>
#include <vector>

#include "server/ncmd/seq.h"
#include "tests/server/reading_fixture.h"

using Seq_ = ReadingTest;

namespace {
struct Step {
    int step, args;
};
// MODE READER, GROUP g, STAT 1, ARTICLE, NEXT, ARTICLE, NEXT, ARTICLE, NEXT.
const std::vector<Step> kRobot = {{S_MODE, 1}, {S_GROUP, 1},   {S_STAT, 1},
                                  {S_ARTICLE, 0}, {S_NEXT, 0}, {S_ARTICLE, 0},
                                  {S_NEXT, 0},    {S_ARTICLE, 0}, {S_NEXT, 0}};
// The return values are dropped: the tests judge a walk by what it leaves in the log.
void run(int ch, const std::vector<Step> &steps) {
    for (const Step &s : steps) seq_next(ch, s.step, s.args);
}
// The base is taken by value, so kRobot stays unchanged. An index equal to the size appends:
// kRobot has 9 steps, so 9 adds a last one. In nested calls each index counts the steps already
// inserted.
std::vector<Step> with(std::vector<Step> base, size_t at, Step extra) {
    base.insert(base.begin() + at, extra);
    return base;
}
}  // namespace

struct SeqCase {
    const char *why;
    std::vector<Step> steps;
    bool reported;
};

TEST_F(Seq_, RobotPatterns) {
    settings({"DETECT_SUCK true"});
    // The case with several STATs grows from the inside out: a STAT at 2 makes 10 steps, an
    // ARTICLE at 4 makes 11, and the closing command is appended at 11.
    const SeqCase cases[] = {
        {"the article walk, then any command", with(kRobot, 9, {S_OTHER, 0}), true},
        {"the walk alone has not completed yet", kRobot, false},
        {"several STATs and ARTICLEs",
         with(with(with(kRobot, 2, {S_STAT, 1}), 4, {S_ARTICLE, 0}), 11, {S_OTHER, 0}), true},
        {"a HEAD in the middle", with(with(kRobot, 5, {S_HEAD, 1}), 10, {S_OTHER, 0}), false},
        {"an XOVER in the middle", with(with(kRobot, 3, {S_XOVER, 1}), 10, {S_OTHER, 0}), false},
        {"ARTICLE with an argument where none belongs",
         {{S_MODE, 1}, {S_GROUP, 1}, {S_STAT, 1}, {S_ARTICLE, 1}, {S_NEXT, 0}}, false},
        {"the numbered walk of pattern 2",
         {{S_MODE, 1}, {S_GROUP, 1}, {S_STAT, 1}, {S_ARTICLE, 1}, {S_ARTICLE, 1}, {S_NEXT, 1},
          {S_ARTICLE, 1}, {S_NEXT, 1}, {S_ARTICLE, 1}, {S_NEXT, 1}, {S_OTHER, 0}},
         true},
    };
    // Each case has a channel of its own, so steps left by one walk cannot complete the pattern of
    // the next.
    int ch = 10;
    for (const SeqCase &c : cases) {
        seq_init(ch);
        // The log is shared by all cases, so a report shows as growth of the file and not as its
        // mere presence.
        size_t before = testutil::read_file(logdir + "seq.log").size();
        run(ch, c.steps);
        bool now = testutil::read_file(logdir + "seq.log").size() > before;
        EXPECT_EQ(now, c.reported) << c.why;
        ch++;
    }
}

TEST_F(Seq_, ReportedOnceAndOnlyWithTheSetting) {
    run(3, with(kRobot, 9, {S_OTHER, 0}));
    EXPECT_FALSE(logged("sucking news"));
    settings({"DETECT_SUCK true"});
    // The channel starts anew here, so the walk made while the setting was off does not count
    // towards the next one.
    seq_init(3);
    run(3, with(kRobot, 9, {S_OTHER, 0}));
    // Two more walks on the same channel, without another seq_init, must add no second line to the
    // log.
    run(3, kRobot);
    run(3, with(kRobot, 9, {S_OTHER, 0}));
    std::string log = testutil::read_file(logdir + "seq.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_TRUE(logged("User appears to be sucking news, ("));
    // Channel numbers outside the table, below and above, are answered with 1 and must not be used
    // as an index.
    EXPECT_EQ(seq_next(-1, S_MODE, 1), 1);
    EXPECT_EQ(seq_next(3000, S_MODE, 1), 1);
}
