// Tests of the reader's string heap (web/strheap.cpp).
#include "web/strheap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/web/web_fixture.h"

using namespace web;

// The heap is shared by the whole process and the reset between tests does not touch it, so the
// block sizes can be checked only when no block existed beforehand.
TEST(StrHeap, SmallRequestsGetABlockOfTheirOwn) {
    HeapCounts before = heap_counts();
    Piece p = p_malloc(1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->size, 4) << "rounded up to a multiple of 4";
    if (before.blocks == 0) {
        EXPECT_EQ(heap_block_size(0), 10000);
        EXPECT_EQ(heap_block_size(1), 10004) << "the first block never has 50000 free bytes";
    }
    EXPECT_EQ(p_malloc(0), nullptr);
    p_free(p);
}

// The storage is set to one and a half times the request, with a floor of 100, and it can shrink:
// 1000 gives 1500, then 10 gives 100. 6667 gives 10000 after rounding down and 6668 gives 10002,
// which is the first side of the limit where str_clearbig lets the storage go.
TEST(StrHeap, GrowthAndRelease) {
    String s = str_new();
    str_expand(s, 1000);
    EXPECT_EQ(s->total, 1500) << "always grows by half";
    str_expand(s, 10);
    EXPECT_EQ(s->total, 100) << "at least 100 bytes";
    str_expand(s, 6667);
    EXPECT_EQ(s->total, 10000);
    str_clearbig(s);
    EXPECT_EQ(s->total, 10000) << "a buffer of 10000 bytes is kept";
    str_expand(s, 6668);
    EXPECT_EQ(s->total, 10002);
    str_clearbig(s);
    EXPECT_EQ(s->total, 0);
    str_free(s);
}

// String i holds 2 * (i + 1) characters. Clearing every second one leaves gaps, and growing one
// string to 300000 characters puts pressure on the heap to move pieces. The handles must stay
// valid through that, so the text is fetched again with str_s for each check.
TEST(StrHeap, StringsSurviveCompaction) {
    std::vector<String> keep;
    for (int i = 0; i < 200; i++) {
        String s = str_new();
        for (int j = 0; j <= i; j++) str_addsn(s, "ab");
        keep.push_back(s);
    }
    for (size_t i = 0; i < keep.size(); i += 2) str_clear(keep[i]);
    String big = str_new();
    std::string want;
    for (int i = 0; i < 30000; i++) {
        str_addsn(big, "0123456789");
        want += "0123456789";
    }
    EXPECT_EQ(std::string(str_s(big), static_cast<size_t>(str_len(big))), want);
    for (size_t i = 1; i < keep.size(); i += 2) EXPECT_EQ(str_len(keep[i]), 2 * static_cast<int>(i + 1));
    // The argument is the number of characters to drop from the left: 300000 - 299990 leaves the
    // last 10. Dropping 100 from those 10 gives an empty string.
    str_right(big, 299990);
    EXPECT_STREQ(str_s(big), "0123456789");
    str_right(big, 100);
    EXPECT_STREQ(str_s(big), "");
    for (String s : keep) str_free(s);
    str_free(big);
}

// The second p_free of the same piece must be noticed and logged, and the used count must stay as
// it was after the first one.
TEST(StrHeap, DoubleFreeIsReportedAndChangesNothing) {
    testutil::TempDir dir;
    snprintf(ws().log_file, sizeof ws().log_file, "%s", dir.file("log").c_str());
    webtest::Page page;
    Piece p = p_malloc(100);
    p_free(p);
    HeapCounts after_one = heap_counts();
    p_free(p);
    EXPECT_EQ(heap_counts().used, after_one.used);
    EXPECT_NE(testutil::read_file(dir.file("log")).find("Panic in p_free\n"), std::string::npos);
}

// Callers fill the storage directly and then set the length: the bytes they
// wrote stay, also when the storage holds exactly the text and its NUL, and
// when the new length needs more storage.
TEST(StrHeap, SetLengthKeepsBytesFilledIntoTheStorage) {
    // expand goes to str_expand, which adds half: 204 gives 306, exactly 305 characters and the
    // NUL. A request of 300 gives 450 and leaves room to spare.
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
        // The copy below writes fill bytes straight into the storage, so the test has to stop here
        // if there is less room.
        ASSERT_GE(s->total, c.fill) << c.what;
        std::string want;
        for (int i = 0; i < c.fill; i++) want += static_cast<char>('a' + i % 26);
        // The string still has length 0 at this point, so a later growth that copied by the old
        // length would lose these bytes.
        memcpy(str_s(s), want.data(), want.size());
        if (c.setsize) str_setsize(s, c.len);
        else str_setlen(s, c.len);
        ASSERT_EQ(str_len(s), c.len) << c.what;
        // Only the filled bytes are compared; where len is 400, nothing is expected of those after
        // the first 306.
        EXPECT_EQ(std::string(str_s(s), c.fill), want) << c.what;
        // The closing NUL is checked for str_setlen alone; str_setsize is held just to the length
        // and the kept bytes.
        if (!c.setsize) {
            EXPECT_EQ(str_s(s)[c.len], 0) << c.what;
        }
        str_free(s);
    }
}
