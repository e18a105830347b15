// Tests of String: growth sizes, appends that alias their source, lines, files.
#include "lib/str.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "tests/testutil.h"

namespace {

std::string text_of(String s) { return std::string(str_s(s), str_len(s)); }

TEST(Str, GrowthFollowsTheSizeNeeded) {
    String s = str_new();
    EXPECT_EQ(s->total, 0);
    str_copys(s, "", 0);  // even an empty copy allocates
    EXPECT_EQ(s->total, 100);
    EXPECT_STREQ(str_s(s), "");
    str_free(s);

    s = str_new();
    str_expand(s, 60000);  // a tenth again above 49999
    EXPECT_EQ(s->total, 66000);
    str_free(s);

    s = str_new();
    str_expand(s, 40);
    EXPECT_EQ(s->total, 100);
    str_free(s);

    s = str_new();
    str_setlen(s, 667);  // grows for 668 bytes: 1002
    str_setlen(s, 1000);
    ASSERT_EQ(s->total, 1002);
    str_adds(s, "x", 1);  // total <= len + n + 1 grows for 1002: 1503
    EXPECT_EQ(s->total, 1503);
    EXPECT_EQ(str_len(s), 1001);
    str_free(s);
}

TEST(Str, ClearBigKeepsSmallStorage) {
    String s = str_new();
    str_expand(s, 6667);  // 10000 bytes
    ASSERT_EQ(s->total, 10000);
    str_addsn(s, "abc");
    str_clearbig(s);
    EXPECT_EQ(str_len(s), 0);
    EXPECT_EQ(s->total, 10000);
    EXPECT_STREQ(str_s(s), "");
    str_clear(s);
    str_expand(s, 6668);  // 10002 bytes
    str_clearbig(s);
    EXPECT_EQ(s->total, 0);
    str_free(s);
}

TEST(Str, AppendsAndCopiesKeepEveryByte) {
    String s = str_new();
    str_adds(s, "ab\0cd", 5);
    EXPECT_EQ(text_of(s), std::string("ab\0cd", 5));
    EXPECT_EQ(str_s(s)[5], 0);

    String o = str_new();
    str_copysn(o, "0123456789");
    str_add_rest(s, o, 7);
    EXPECT_EQ(text_of(s), std::string("ab\0cd789", 8));
    str_add_rest(s, o, -3);  // negative offset counts as 0
    EXPECT_EQ(str_len(s), 18);
    str_add_rest(s, o, 10);  // at the end: nothing
    str_add_rest(s, o, 50);
    EXPECT_EQ(str_len(s), 18);

    str_copy(s, o);
    EXPECT_EQ(text_of(s), "0123456789");
    str_right(s, 4);
    EXPECT_EQ(text_of(s), "456789");
    str_right(s, 6);
    EXPECT_EQ(str_len(s), 0);
    EXPECT_GT(s->total, 0);  // storage kept
    str_free(s);
    str_free(o);
}

// Callers fill the storage directly (after str_expand or str_setsize) and
// then set the length: the bytes they wrote stay, also when the storage holds
// exactly the text and its NUL, and when the new length needs more storage.
TEST(Str, SetLengthKeepsBytesFilledIntoTheStorage) {
    struct Case {
        const char *what;
        int expand, fill, len;
        bool setsize;
    } cases[] = {
        {"storage of exactly the text and its NUL", 204, 305, 305, false},
        {"the same through str_setsize", 204, 305, 305, true},
        {"a length beyond the storage", 204, 306, 400, false},
        {"room to spare", 300, 305, 305, false},
    };
    for (const Case &c : cases) {
        String s = str_new();
        str_copysn(s, "old");
        str_setsize(s, 0);
        str_expand(s, c.expand);
        ASSERT_GE(s->total, c.fill) << c.what;
        std::string want;
        for (int i = 0; i < c.fill; i++) want += static_cast<char>('a' + i % 26);
        memcpy(str_s(s), want.data(), want.size());
        if (c.setsize) str_setsize(s, c.len);
        else str_setlen(s, c.len);
        ASSERT_EQ(str_len(s), c.len) << c.what;
        EXPECT_EQ(std::string(str_s(s), c.fill), want) << c.what;
        if (!c.setsize) {
            EXPECT_EQ(str_s(s)[c.len], 0) << c.what;
        }
        str_free(s);
    }
}

// Appending a String to itself, or bytes taken from its own text, must read
// the bytes before the old storage goes back to the pool.
TEST(Str, AppendFromItselfAcrossGrowth) {
    String s = str_new();
    std::string want;
    for (int i = 0; i < 12; i++) {
        str_addsn(s, "0123456789abcdef");
        want += "0123456789abcdef";
    }
    for (int round = 0; round < 6; round++) {
        str_add(s, s);
        want += want;
        str_adds(s, str_s(s) + 3, 5);
        want += want.substr(3, 5);
    }
    EXPECT_EQ(text_of(s), want);
    str_copys(s, str_s(s) + 2, 4);
    EXPECT_EQ(text_of(s), want.substr(2, 4));
    str_free(s);
}

TEST(Str, PrintfAppendsLongResultsWhole) {
    String s = str_new();
    std::string long_text(5000, 'q');
    str_printf(s, "<%s>%d", long_text.c_str(), 7);
    EXPECT_EQ(text_of(s), "<" + long_text + ">7");
    str_free(s);
}

TEST(Str, GetlineReturnsOnlyTerminatedLines) {
    String s = str_new();
    str_copysn(s, "a\r\nb");
    char buf[10];
    int pos = 0;
    ASSERT_EQ(str_getline(s, &pos, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "a");
    EXPECT_EQ(str_getline(s, &pos, buf, sizeof buf), 0);

    str_copysn(s, "0123456789abc\nx\n");
    pos = 0;
    ASSERT_EQ(str_getline(s, &pos, buf, 5), 1);  // cut to size - 1
    EXPECT_STREQ(buf, "0123");
    ASSERT_EQ(str_getline(s, &pos, buf, 5), 1);
    EXPECT_STREQ(buf, "x");

    String none = str_new();
    pos = 0;
    EXPECT_EQ(str_getline(none, &pos, buf, sizeof buf), 0);
    str_free(none);
    str_free(s);
}

TEST(Str, ReadsFilesAsCrLfLines) {
    testutil::TempDir dir;
    std::string longline(2500, 'L');
    testutil::write_file(dir.file("t"), "one\r\ntwo\n" + longline + "\nlast");
    String s = str_new();
    str_addsn(s, "junk");
    ASSERT_EQ(str_read(s, dir.file("t").c_str()), 1);
    std::string want = "one\r\ntwo\r\n" + std::string(1999, 'L') + "\r\n" + std::string(501, 'L') +
                       "\r\nlast\r\n";
    EXPECT_EQ(text_of(s), want);
    EXPECT_EQ(str_addfile(s, dir.file("t").c_str()), 1);
    EXPECT_EQ(str_len(s), static_cast<int>(2 * want.size()));
    EXPECT_EQ(str_read(s, dir.file("missing").c_str()), 0);
    EXPECT_EQ(str_read(s, ""), 0);
    str_free(s);
}

TEST(Str, WritesAndAppendsExactBytes) {
    testutil::TempDir dir;
    String s = str_new();
    str_adds(s, "x\0y\r\n", 5);
    ASSERT_EQ(str_write(s, dir.file("w").c_str()), 1);
    ASSERT_EQ(str_append(s, dir.file("w").c_str()), 1);
    EXPECT_EQ(testutil::read_file(dir.file("w")), std::string("x\0y\r\nx\0y\r\n", 10));
    EXPECT_EQ(str_write(s, dir.file("no/such/dir").c_str()), 0);
    str_free(s);
}

TEST(Str, SelfTestPasses) { EXPECT_EQ(lib_test_str(), 1); }

}  // namespace

// Without a die of the program's, die logs its reason and ends the process.
TEST(StrDeathTest, DieLogsItsReasonAndEndsWithStatusOne) {
    EXPECT_EXIT(die("no room"), testing::ExitedWithCode(1), "Dieing \\{no room\\}");
}
