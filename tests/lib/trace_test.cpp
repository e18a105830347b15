// Tests of the crash trace ring and its dump.
#include "lib/trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/lib/logtest.h"

using logtest::Site;

namespace {

// last_dump searches for this text and the vopal.log check compares it whole, so it has to match
// what the dump writes, line feed included.
const char kHeader[] = "------------- Crash Trace Starts ----------\n";

// The dump's lines in crash.log after its last header.
std::vector<std::string> last_dump(const Site &site) {
    std::string all = site.read("crash.log");
    // crash.log can hold several dumps, so the search runs from the end: after a second trace_show
    // it finds that dump and not the first.
    size_t at = all.rfind(kHeader);
    if (at == std::string::npos) return {};
    return logtest::lines_of(all.substr(at + strlen(kHeader)));
}

std::string tid_prefix() { return "[" + std::to_string(int(gettid())) + "] "; }

}  // namespace

TEST(Trace, DumpShowsTheLast200OldestFirst) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\n");
    // The ring holds 200 entries, so 250 additions overwrite numbers 0 to 49 and leave 50 to 249.
    for (int i = 0; i < 250; i++) trace_add("db.cpp", i);
    trace_show();
    auto lines = last_dump(site);
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.front(), tid_prefix() + "db.cpp:50\n");
    EXPECT_EQ(lines.back(), tid_prefix() + "db.cpp:249\n");
    struct stat st;
    ASSERT_EQ(stat(site.log("crash.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Trace, UnusedEntriesAreLeftOut) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\n");
    trace_add("hist.cpp", 10);
    trace_add("hist.cpp", 11);
    trace_show();
    auto lines = last_dump(site);
    // An exact count needs a ring that is empty when the test starts; entries kept from an earlier
    // test would show up here.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], tid_prefix() + "hist.cpp:10\n");
}

TEST(Trace, LogLinesAreKeptShortAndOnOneLine) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\nLOG_FILES false\n");
    trace_addmsg(std::string(120, 'm').c_str());
    trace_addmsg("feed: ended with a line feed\n");
    trace_addmsg("cr: inside\r the line");
    // A message is cut at 90 characters and at its first CR or LF, so it cannot spread over
    // several dump lines. An index that is unused, negative or past 199 gives an empty string, not
    // null.
    EXPECT_EQ(trace_xfname(0), std::string(90, 'm'));
    EXPECT_STREQ(trace_xfname(1), "feed: ended with a line feed");
    EXPECT_STREQ(trace_xfname(2), "cr: inside");
    EXPECT_STREQ(trace_xfname(3), "");
    EXPECT_STREQ(trace_xfname(-1), "");
    EXPECT_STREQ(trace_xfname(200), "");
    trace_show();
    auto lines = last_dump(site);
    ASSERT_EQ(lines.size(), 3u);
    // A message has no source line of its own, so the number after the last colon is 0.
    EXPECT_EQ(lines[1], tid_prefix() + "feed: ended with a line feed:0\n");
}

TEST(Trace, EveryLogLineEntersTheRingUntilTheDump) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\n");
    emsg("db: before the crash\n");
    trace_show();
    emsg("db: written after the dump\n");
    trace_show();
    auto second = last_dump(site);
    ASSERT_EQ(second.size(), 1u) << "the dump's own lines and later ones stay out of the ring";
    EXPECT_NE(second[0].find(":error: db: before the crash"), std::string::npos) << second[0];
    EXPECT_EQ(second[0].substr(second[0].size() - 3), ":0\n");
    // The dump is logged as errors too.
    emsg_close();
    auto log = logtest::unstamped_lines(site.read("vopal.log"));
    ASSERT_GE(log.size(), 3u);
    // Index 0 is the message logged before the first dump, so that dump's header comes next.
    EXPECT_EQ(log[1], " 0:error: " + std::string(kHeader));
}

TEST(Trace, EntriesNameTheThreadThatAddedThem) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\n");
    int other = 0;
    std::thread t([&] {
        other = int(gettid());
        trace_add("thread.cpp", 1);
    });
    // Joining first fixes the order of the two entries and lets this thread read other without a
    // race.
    t.join();
    trace_add("main.cpp", 2);
    trace_show();
    auto lines = last_dump(site);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[" + std::to_string(other) + "] thread.cpp:1\n");
    EXPECT_EQ(lines[1], tid_prefix() + "main.cpp:2\n");
}
