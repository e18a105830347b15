// Tests of the diagnostic verbs: pattern and subject probes, date parsing,
// the bounds of the string exerciser, and file names from outside.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tests/server/cmd_fixture.h"

namespace {

// Sends each diagnostic verb through body() and compares the whole answer, so echoed arguments,
// blanks and line ends are all fixed by the expected text. The table rows use literal answers. The
// date checks stand apart because part of their answer depends on the machine's time zone and has
// to be built at run time.
TEST_F(CmdTest, ProbesOfPatternsSubjectsAndDates) {
    struct Case {
        const char *command, *answer;
    };
    // The test_strings3 rows step just past each bound: counts 0 and 90001, then length 0. The row
    // with 1000 and 500 lies inside and answers nothing.
    const Case cases[] = {
        {"test_match comp.* comp.lang.c", "Groups matched OK. (comp.*) (comp.lang.c)\r\n"},
        {"test_match comp.*,@comp.lang.* comp.lang.c",
         "@ match detected. (comp.*,@comp.lang.*) (comp.lang.c)\r\n"},
        {"test_match alt.* comp.lang.c", ""},
        {"test_parts file.zip (3/12)", "r=1, 3/12\n"},
        {"part_test a.zip [2/5] ", "2/5  1\r\n"},
        {"part_test no parts here ", "0/0  0\r\n"},
        {"test_strings3 0 10", "Usage: test_strings3 count (1 to 90000) length (at least 1)\r\n"},
        {"test_strings3 90001 10",
         "Usage: test_strings3 count (1 to 90000) length (at least 1)\r\n"},
        {"test_strings3 10 0", "Usage: test_strings3 count (1 to 90000) length (at least 1)\r\n"},
        {"test_strings3 1000 500", ""},
        {"pgp_test ../etc/x", "Refused file name (../etc/x)\r\n"},
        {"pgp_test", "FAIL: Test PGP message was rejected for some reason\r\n"},
        {"test_nocem /etc/passwd", "Refused file name (/etc/passwd)\r\n"},
        {"xover_test no.such", "412 no such newsgroup\r\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(body(c.command), c.answer) << c.command;

    // asctime_r ends its text with a newline, so the expected answers have a line break before the
    // closing brace.
    auto asctime_of = [](time_t t) {
        struct tm tm {};
        char buf[64] = "";
        localtime_r(&t, &tm);
        asctime_r(&tm, buf);
        return std::string(buf);
    };
    // From 1970 to this date there are 20454 days of 86400 seconds, which gives 1767225600.
    EXPECT_EQ(body("test_parsedate 1 Jan 2026 00:00:00 GMT"),
              "Time (1 Jan 2026 00:00:00 GMT) 1767225600 {" + asctime_of(1767225600) + "} \r\n");
    EXPECT_EQ(body("test_parsedate no date here"),
              "Time (no date here) 0 {" + asctime_of(0) + "} \r\n")
        << "an unparsable text shows what the parser gives for it";
}

}  // namespace
