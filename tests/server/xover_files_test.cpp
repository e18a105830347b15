// xover_files_test.cpp: the overview files: reading by number (sequential,
// gaps, the interpolation search), appending, damaged files, expiry rewrites.
#include <random>
#include <string>

#include "server/overview/xover.h"
#include "tests/server/reading_fixture.h"

using XoverFiles = ReadingTest;

namespace {
// A file of lines for the numbers given, with subjects of varying length so
// that the search cannot rely on a fixed line size.
std::string lines_for(const std::vector<int> &nums) {
    std::string out;
    for (int n : nums)
        out += ReadingTest::file_line(n, "subject " + std::string(n % 37, 'z') + std::to_string(n));
    return out;
}
std::string read(int g, int n, int flag = 0) { return ReadingTest::text(item_xover_read(g, n, flag)); }
}  // namespace

TEST_F(XoverFiles, SequentialReadsGapsAndTheEnd) {
    testutil::write_file(xov_path(g), lines_for({2, 3, 5, 9}));
    EXPECT_EQ(read(g, 2), wire(lines_for({2})));
    EXPECT_EQ(read(g, 3, 1), wire(lines_for({3})));
    EXPECT_EQ(read(g, 4, 1), "<null>") << "between two lines";
    EXPECT_EQ(read(g, 5, 1), wire(lines_for({5})));
    EXPECT_EQ(read(g, 9, 1), wire(lines_for({9})));
    EXPECT_EQ(read(g, 10, 1), "<null>") << "past the end";
    EXPECT_EQ(read(g, 3), wire(lines_for({3}))) << "a number already passed rewinds";
    EXPECT_EQ(read(g, 1), "<null>") << "below the first line";
}

TEST_F(XoverFiles, CrLfLinesAreAccepted) {
    testutil::write_file(xov_path(g), "2\ta\r\n3\tb\r\n");
    EXPECT_EQ(read(g, 3), "3\tb\r\n");
}

TEST_F(XoverFiles, RandomReadsInALargeFileFindTheirLines) {
    std::vector<int> nums;
    for (int n = 2; n < 100000; n++)
        if (n % 7 != 0) nums.push_back(n);  // gaps every seventh number
    std::string file = lines_for(nums);
    testutil::write_file(xov_path(g), file);
    group_fix_byindex(g, 2, 99999, static_cast<int>(nums.size()));
    std::mt19937 rng(5);
    for (int i = 0; i < 400; i++) {
        int n = 2 + static_cast<int>(rng() % 99997);
        std::string want = n % 7 ? wire(lines_for({n})) : "<null>";
        ASSERT_EQ(read(g, n), want) << "number " << n;
    }
    EXPECT_FALSE(logged("out of order")) << "a search must land on a line start";
    settings({"XOVER_SEEK_DISABLE true"});
    item_xover_reset();
    EXPECT_EQ(read(g, 99998), wire(lines_for({99998})));
}

// Searches that start from a line met earlier in the file (one read in
// sequence, then reads at and a little above numbers already read, in a
// file with gaps) land on their lines.
TEST_F(XoverFiles, ReadsNearLinesReadBeforeFindTheirLines) {
    std::vector<int> nums;
    for (int n = 2; n < 20000; n++)
        if (n % 7 != 0 && n % 100 > 3) nums.push_back(n);
    testutil::write_file(xov_path(g), lines_for(nums));
    group_fix_byindex(g, 2, 19999, static_cast<int>(nums.size()));
    for (int n = 2; n < 3000; n++)
        ASSERT_EQ(read(g, n, 1), n % 7 && n % 100 > 3 ? wire(lines_for({n})) : "<null>") << "in order, " << n;
    std::mt19937 rng(9);
    auto want = [](int n) { return n % 7 && n % 100 > 3 ? wire(lines_for({n})) : std::string("<null>"); };
    for (int i = 0; i < 300; i++) {
        int n = 2 + static_cast<int>(rng() % 19900);
        ASSERT_EQ(read(g, n), want(n)) << "number " << n;
        ASSERT_EQ(read(g, n + 21 + i % 30), want(n + 21 + i % 30)) << "above " << n;
        ASSERT_EQ(read(g, n), want(n)) << "again " << n;
    }
    EXPECT_FALSE(logged("out of order"));
    EXPECT_FALSE(logged("xov_seek odd"));
}

// Lines another process appends while the file is open for reading (a
// master writing, a slave serving readers) are found by the next searches,
// however soon after the search before them.
TEST_F(XoverFiles, LinesAppendedWhileOpenAreFound) {
    std::vector<int> first, more;
    for (int n = 2; n <= 5000; n++) first.push_back(n);
    for (int n = 5001; n <= 9000; n++) more.push_back(n);
    testutil::write_file(xov_path(g), lines_for(first));
    group_fix_byindex(g, 2, 5000, static_cast<int>(first.size()));
    ASSERT_EQ(read(g, 2500), wire(lines_for({2500})));
    testutil::write_file(xov_path(g), lines_for(first) + lines_for(more));  // same file, written over
    group_fix_byindex(g, 2, 9000, static_cast<int>(first.size() + more.size()));
    for (int n : {8700, 5003, 8999, 6000, 9000})
        ASSERT_EQ(read(g, n), wire(lines_for({n}))) << "number " << n;
    EXPECT_EQ(read(g, 9001), "<null>");
}

// Lines of up to the longest that is read whole (19995 bytes before the LF),
// laid so that most of them cross the end of a 32000-byte read.
TEST_F(XoverFiles, LongLinesAcrossReadBlocks) {
    const int sizes[] = {19000, 15000, 19995, 100, 18000, 31, 19995, 12000, 19995, 7};
    std::vector<std::string> lines;
    std::string file;
    for (int i = 0; i < 10; i++) {
        std::string head = std::to_string(i + 2) + "\t";
        lines.push_back(head + std::string(sizes[i] - head.size(), 'a' + i) + "\n");
        file += lines.back();
    }
    testutil::write_file(xov_path(g), file);
    group_fix_byindex(g, 2, 11, 10);
    for (int i = 0; i < 10; i++) ASSERT_EQ(read(g, i + 2, i > 0), wire(lines[i])) << "in order, line " << i;
    for (int i : {7, 3, 9, 0, 5}) ASSERT_EQ(read(g, i + 2), wire(lines[i])) << "out of order, line " << i;
    EXPECT_FALSE(logged("Error reading xover file"));
}

TEST_F(XoverFiles, LineBeyondTheReadLimitIsCorruption) {
    std::string too_long = "3\t" + std::string(19996 - 2, 'b') + "\n";  // 19997 bytes with its LF
    testutil::write_file(xov_path(g), file_line(2) + too_long + file_line(4));
    EXPECT_EQ(read(g, 2), wire(file_line(2)));
    EXPECT_EQ(read(g, 4, 1), "<null>");
    EXPECT_TRUE(logged("Error reading xover file, deleting it"));
}

TEST_F(XoverFiles, SmallGroupsAreReadWithoutSearching) {
    testutil::write_file(xov_path(g), lines_for({2, 50, 90}));
    group_fix_byindex(g, 2, 90, 3);
    EXPECT_EQ(read(g, 90), wire(lines_for({90})));
    EXPECT_EQ(read(g, 50), wire(lines_for({50})));
}

TEST_F(XoverFiles, AppendsKeepOrderUnlessForced) {
    write_line(g, 2, file_line(2), 0);
    write_line(g, 3, file_line(3), 0);
    EXPECT_EQ(xov_file(g), file_line(2) + file_line(3));
    write_line(g, 3, file_line(3), 0);
    EXPECT_EQ(xov_file(g), file_line(2) + file_line(3)) << "not beyond the known end";
    EXPECT_EQ(read(g, 2), wire(file_line(2)));
    write_line(g, 4, file_line(4), 0);
    EXPECT_EQ(xov_file(g), file_line(2) + file_line(3)) << "open for reading, end not known";
    write_line(g, 4, file_line(4), 1);
    EXPECT_EQ(xov_file(g), file_line(2) + file_line(3) + file_line(4));
    write_line(g, 1, file_line(1), 1);
    EXPECT_EQ(xov_file(g), file_line(2) + file_line(3) + file_line(4))
        << "numbers below the low mark are download placeholders";
}

TEST_F(XoverFiles, LineLengthLimit) {
    // Lengths as handed in, with CR LF: 19994 bytes is the longest taken.
    std::string at = "2\t" + std::string(19994 - 4, 'a') + "\n";
    std::string over = "3\t" + std::string(19995 - 4, 'b') + "\n";
    ASSERT_EQ(wire(at).size(), 19994u);
    write_line(g, 2, at, 1);
    write_line(g, 3, over, 1);
    EXPECT_EQ(xov_file(g), at);
}

TEST_F(XoverFiles, MissingFileIsCreatedByTheNextAppend) {
    EXPECT_EQ(read(g, 5), "<null>");
    EXPECT_TRUE(logged("so I will create it"));
    write_line(g, 5, file_line(5), 0);
    EXPECT_EQ(xov_file(g), file_line(5));
}

// A writer killed in the middle of a line leaves a torn tail: the server's
// own reads take the file as corrupt, and nothing is ever appended to it.
TEST_F(XoverFiles, TornTailIsCutBeforeAnAppend) {
    testutil::write_file(xov_path(g), file_line(2) + file_line(3) + "4\tpartial subj");
    write_line(g, 5, file_line(5), 1);
    EXPECT_EQ(xov_file(g), file_line(2) + file_line(3) + file_line(5));
    EXPECT_EQ(read(g, 3), wire(file_line(3)));
    EXPECT_EQ(read(g, 4, 1), "<null>");
    EXPECT_EQ(read(g, 5, 1), wire(file_line(5)));
}

TEST_F(XoverFiles, CorruptFileIsCopiedOnceAndDeleted) {
    testutil::write_file(xov_path(g), file_line(2) + "3\tno end");
    EXPECT_EQ(read(g, 3), "<null>");
    EXPECT_NE(access(xov_path(g).c_str(), F_OK), 0);
    EXPECT_EQ(testutil::read_file(logdir + "xover2.bug"), file_line(2) + "3\tno end");
    EXPECT_TRUE(logged("Error reading xover file, deleting it"));
}

TEST_F(XoverFiles, IncompleteLineOnAReadOnlyServerIsNoCorruption) {
    settings({"READONLY_ID 1"});
    testutil::write_file(xov_path(g), file_line(2) + "3\tnot yet");
    EXPECT_EQ(read(g, 3), "<null>");
    EXPECT_EQ(access(xov_path(g).c_str(), F_OK), 0);
    EXPECT_TRUE(logged("Incomplete line, ok as file may not be flushed"));
}

TEST_F(XoverFiles, OutOfOrderFileQueuesASort) {
    xidle_do();  // the sort queue exists once the tick ran
    testutil::write_file(xov_path(g), file_line(2) + file_line(5) + file_line(3));
    EXPECT_EQ(read(g, 6), "<null>");
    EXPECT_TRUE(logged("xov: Xover file out of order (3) ? misc.test:3 5"));
    EXPECT_TRUE(logged("xidle: Scheduling sort of (misc.test)"));
}

TEST_F(XoverFiles, PathsFollowTheSettings) {
    EXPECT_EQ(xov_path(g), work + "x_11.xov");
    settings({"XOVER_DIR " + dir + "/xov", "XOVER_HASH true"});
    EXPECT_EQ(xov_path(g), dir + "/xov/11/x_11.xov");
    EXPECT_EQ(std::string(file_xov_new()), dir + "/xov/xov.new");
    write_line(g, 2, file_line(2), 0);
    EXPECT_EQ(xov_file(g), file_line(2))
        << "the hash subdirectory is made when missing";
}

// ---- The line of an article ------------------------------------------------------------

TEST_F(XoverFiles, MissingLineIsBuiltFromTheHeadAndAppended) {
    item_init();
    store(g, 2, article(2));
    store(g, 3, article(3));
    String l2 = item_xover(g, 2, 0);
    ASSERT_NE(l2, nullptr);
    std::string want2 = text(l2);
    EXPECT_EQ(want2.substr(0, 12), "2\tarticle 2\t");
    String l3 = item_xover(g, 3, 1);
    ASSERT_NE(l3, nullptr);
    std::string want3 = text(l3);
    item_xover_reset();
    EXPECT_EQ(xov_file(g), want2.substr(0, want2.size() - 2) + "\n" +
                               want3.substr(0, want3.size() - 2) + "\n");
    EXPECT_EQ(item_xover(g, 4, 0), nullptr) << "no head, no line";
}

// A line built from a head that no append can file leaves the group's file
// short for every later read: the background sort is queued for it.
TEST_F(XoverFiles, BuiltLineNoAppendCanFileQueuesTheSort) {
    struct Case {
        const char *why;
        std::vector<std::string> extra;
        bool cache;              // the write-behind cache on
        std::vector<int> file;   // the lines the file holds before the read
        int num;                 // the line read
        bool sorted;
    };
    const Case cases[] = {
        {"cache off, the line belongs at the end: appended", {}, false, {2, 3}, 4, false},
        {"cache off, the file starts after the article", {}, false, {3, 4}, 2, true},
        {"cache on: a built line is never appended", {}, true, {2, 3}, 4, true},
        {"cache on, no file yet", {}, true, {}, 2, true},
        {"on demand: lines are always built", {"XOVER_ONDEMAND true"}, true, {3, 4}, 2, false},
    };
    item_init();
    for (int n : {2, 3, 4}) store(g, n, article(n));
    for (const Case &c : cases) {
        settings(c.extra);
        xcache_reset();
        item_xover_reset();
        group_setxsort(g, 0);
        xidle_do();  // the sort queue exists once the tick ran
        if (c.cache) wcache_init();
        unlink(xov_path(g).c_str());
        if (!c.file.empty()) testutil::write_file(xov_path(g), lines_for(c.file));
        size_t was = logs().size();
        ASSERT_NE(item_xover(g, c.num, 0), nullptr) << c.why;
        bool queued =
            logs().find("xidle: Scheduling sort of (misc.test)", was) != std::string::npos;
        EXPECT_EQ(queued, c.sorted) << c.why;
    }
}

// ---- Expiry rewrites ---------------------------------------------------------------------

TEST_F(XoverFiles, ExpiryKeepsExactlyTheIndexedArticles) {
    item_init();
    testutil::write_file(xov_path(g), lines_for({2, 3, 4, 5, 6}));
    for (int n : {3, 5, 7}) store(g, n, article(n));
    EXPECT_EQ(item_expire_xover(g), 1);
    String a7 = S(article(7));
    item_set_last_len(str_len(a7));
    std::string seven = text(xover_make(a7, 7));
    str_free(a7);
    EXPECT_EQ(xov_file(g), lines_for({3, 5}) + seven.substr(0, seven.size() - 2) + "\n");
    EXPECT_STREQ(xov_expire_status(), "fillin 1, copy 2");
    EXPECT_NE(access(file_xov_new(), F_OK), 0) << "the new file was renamed into place";
}

TEST_F(XoverFiles, FastExpiryDropsOldAndUnorderedLines) {
    settings({"XOVER_EXPIRE_FAST true", "XOVER_EXPIRE_NORMAL false"});
    group_fix_byindex(g, 60, 100, 20);  // lines below 100 - 20 - 10 = 70 go
    testutil::write_file(xov_path(g), lines_for({50, 69, 70, 90, 80, 95}));
    EXPECT_EQ(item_expire_xover(g), 1);
    EXPECT_EQ(xov_file(g), lines_for({70, 90, 95}));
    EXPECT_TRUE(logged("Expire_xover returning deleted 2 items, left 3"));
}

TEST_F(XoverFiles, FastExpiryLeavesAFileWithAnIncompleteEnd) {
    settings({"XOVER_EXPIRE_FAST true", "XOVER_EXPIRE_NORMAL false"});
    std::string file = lines_for({2, 3}) + "4\thalf";
    testutil::write_file(xov_path(g), file);
    EXPECT_EQ(item_expire_xover(g), 1);
    EXPECT_EQ(xov_file(g), file);
    EXPECT_TRUE(logged("Corrupt but at end of file so thats ok"));
}

TEST_F(XoverFiles, OnDemandExpiryDeletesTheFile) {
    settings({"XOVER_ONDEMAND true"});
    testutil::write_file(xov_path(g), lines_for({2}));
    EXPECT_EQ(item_expire_xover(g), 1);
    EXPECT_NE(access(xov_path(g).c_str(), F_OK), 0);
}

// The scan runs once per process, at start-up: its files are there before.
class XoverScan : public ReadingTest {
public:
    void SetUp() override {
        scan_setup = [this] {
            int old = group_add("old.group 10 2 y c 0 0 9 0 0 0 12 100 0");  // no overview kept
            testutil::write_file(xov_path(g), std::string(3000, 'a'));
            testutil::write_file(xov_path(old), "x");
            xov_total_find();
        };
        ReadingTest::SetUp();
    }
};

TEST_F(XoverScan, TotalsAndRemovesUnusedFiles) {
    EXPECT_EQ(xov_total_get(), 3);
    EXPECT_NE(access(xov_path(group_find("old.group")).c_str(), F_OK), 0);
    EXPECT_TRUE(logged("Removing xover file that is no longer used"));
    write_line(g, 2, std::string(1000, 'b') + "\n", 1);
    EXPECT_EQ(xov_total_get(), 4) << "appends count";
}
