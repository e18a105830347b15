// Tests of Sary: growth steps, padding by s_set, the file readers' limits.
#include "lib/sary.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/memdebug.h"
#include "tests/testutil.h"

namespace {

TEST(Sary, AddGrowsOnlyWhenFiveSlotsRemain) {
    Sary a = s_alloc();
    s_grow(a, 300);
    // The 295 adds fill slots 0 to 294, so the next add stands exactly on the growth boundary and
    // returns its own index, 295.
    for (int i = 0; i < 295; i++) s_add(a, "x");
    EXPECT_EQ(s_add(a, "y"), 295);  // 295 + 5 > 300 is false: no growth
    EXPECT_EQ(a->total, 300);
    s_add(a, "z");  // 296 + 5 > 300: grows to (300 + 5) x 2
    EXPECT_EQ(a->total, 610);
    EXPECT_STREQ(s_line(a, 296), "z");
    s_free(a);
}

TEST(Sary, SetPadsWithNulls) {
    Sary a = s_alloc();
    EXPECT_STREQ(s_set(a, 5, "five"), "five");
    // Setting index 5 in an empty array makes the length 5 + 1 = 6; slots 0 to 4 hold null
    // pointers, not empty strings.
    EXPECT_EQ(s_len(a), 6);
    for (int i = 0; i < 5; i++) EXPECT_EQ(s_line(a, i), nullptr);
    s_set(a, 5, "again");  // the old copy is freed
    EXPECT_STREQ(s_line(a, 5), "again");
    EXPECT_EQ(s_line(a, 6), nullptr);
    EXPECT_EQ(s_set(nullptr, 1, "x"), nullptr);
    s_free(a);
}

TEST(Sary, ClearAndFreeReturnEveryCopy) {
    // The tag total is compared with its value at the start, not with zero, so strings held
    // elsewhere in the process do not matter.
    long long before = mem_tag_total(M_STRDUP);
    Sary a = s_alloc();
    for (int i = 0; i < 1000; i++) s_add(a, "line of text");
    EXPECT_GT(mem_tag_total(M_STRDUP), before);
    s_clear(a);
    EXPECT_EQ(mem_tag_total(M_STRDUP), before);
    EXPECT_EQ(s_len(a), 0);
    s_free(a);
}

TEST(SaryDeath, NegativeSetEndsTheProcess) {
    Sary a = s_alloc();
    // EXPECT_EXIT runs the call in a child process, so the parent's array is untouched and still
    // has to be freed.
    EXPECT_EXIT(s_set(a, -1, "x"), testing::ExitedWithCode(1), "");
    s_free(a);
}

struct ReadCase {
    const char *why;
    std::string file;
    int which;  // 0 s_read, 1 s_read_long, 2 s_read_sz(12)
    std::vector<std::string> want;
};

TEST(Sary, ReadersSplitAtTheirLimits) {
    const ReadCase cases[] = {
        {"long line splits at 199", std::string(450, 'a') + "\n", 0,
         {std::string(199, 'a'), std::string(199, 'a'), std::string(52, 'a')}},
        {"final line without feed", "one\ntwo", 0, {"one", "two"}},
        {"CR kept by s_read", "a\r\nb\n", 0, {"a\r", "b"}},
        {"CR cut by s_read_long", "a\rjunk\nb\n", 1, {"a", "b"}},
        {"s_read_sz reads size - 2", "0123456789abcdef\n", 2, {"0123456789", "abcdef"}},
        {"empty file", "", 0, {}},
    };
    for (const ReadCase &c : cases) {
        testutil::TempDir dir;
        testutil::write_file(dir.file("f"), c.file);
        Sary a = s_alloc();
        // The old line shows that a reader replaces the contents: it must be gone in all rows, the
        // empty file's included.
        s_add(a, "old");
        if (c.which == 0) s_read(a, dir.file("f").c_str());
        if (c.which == 1) s_read_long(a, dir.file("f").c_str());
        if (c.which == 2) s_read_sz(a, dir.file("f").c_str(), 12);
        ASSERT_EQ(s_len(a), static_cast<int>(c.want.size())) << c.why;
        // The length check above ends the test on a mismatch, so this loop does not ask for a
        // missing line.
        for (size_t i = 0; i < c.want.size(); i++) EXPECT_EQ(s_line(a, i), c.want[i]) << c.why;
        s_free(a);
    }
}

TEST(Sary, UnreadableFileLeavesTheArray) {
    Sary a = s_alloc();
    s_add(a, "kept");
    // A file that cannot be opened keeps the old lines, whereas an empty file leaves none.
    s_read(a, "/nonexistent/dir/file");
    ASSERT_EQ(s_len(a), 1);
    EXPECT_STREQ(s_line(a, 0), "kept");
    s_free(a);
}

TEST(Sary, ReadMaxStopsAfterMaxReads) {
    testutil::TempDir dir;
    std::string text;
    for (int i = 0; i < 3000; i++) text += "g" + std::to_string(i) + "\n";
    testutil::write_file(dir.file("names"), text);
    Sary a = s_alloc();
    s_read_max(a, dir.file("names").c_str(), 3000);
    EXPECT_EQ(s_len(a), 3000);
    // This read starts with 3000 lines held and must end with 10: the old lines go, and the limit
    // applies to the new ones.
    s_read_max(a, dir.file("names").c_str(), 10);
    EXPECT_EQ(s_len(a), 10);
    s_free(a);
}

}  // namespace
