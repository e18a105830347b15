// xcache_test.cpp: the overview read cache, the write-behind cache, the
// background sort queue and the repair after an outside rewrite.
#include <string>
#include <utility>
#include <vector>

#include "server/overview/xcache.h"
#include "tests/server/reading_fixture.h"

using Xcache = ReadingTest;

TEST_F(Xcache, OnlyShortLinesAreCached) {
    // The limit of 400 bytes includes the CR LF: 398 + 2 is just kept, 399 + 2 = 401 is not.
    String at = S(std::string(398, 'a') + "\r\n"), over = S(std::string(399, 'b') + "\r\n");
    ASSERT_EQ(str_len(at), 400);
    xcache_store(g, 2, at);
    xcache_store(g, 3, over);
    EXPECT_EQ(text(xcache_get(g, 2)), text(at));
    EXPECT_EQ(xcache_get(g, 3), nullptr);
    // Forgetting the line first matters for the last check too: once the cache is disabled, a line
    // still held from before could not be mistaken for a new store.
    xcache_forget(g, 2);
    EXPECT_EQ(xcache_get(g, 2), nullptr);
    settings({"XOVER_CACHE_DISABLE true"});
    xcache_store(g, 2, at);
    EXPECT_EQ(xcache_get(g, 2), nullptr);
    str_free(at);
    str_free(over);
}

TEST_F(Xcache, CollidingSlotsReplaceEachOther) {
    xcache_init();
    int other = group_add("other.group 10 2 y c 0 0 9 0 0 0 12 0 0");
    int slot = xcache_hash(g, 5), n = -1;
    // Looks for an article number of the other group that shares g's slot. The number term runs
    // through 20000 consecutive values, far more than the table has slots, so one turns up early;
    // n stays -1 if none does.
    for (int i = 0; i < 100000 && n < 0; i++)
        if (xcache_hash(other, i) == slot) n = i;
    ASSERT_GE(n, 0);
    String a = S("a\r\n"), b = S("b\r\n");
    xcache_store(g, 5, a);
    xcache_store(other, n, b);
    // The slot now holds the other group's line, so a lookup must compare group and number and not
    // trust the slot alone.
    EXPECT_EQ(xcache_get(g, 5), nullptr);
    EXPECT_EQ(text(xcache_get(other, n)), "b\r\n");
    EXPECT_EQ(xcache_hash(-7, -3), xcache_hash(-7, -3));
    EXPECT_GE(xcache_hash(-7, -3), 0) << "slots of negative values stay in the table";
    str_free(a);
    str_free(b);
}

// The slot formula, with C++'s truncating division, asked in the orders the
// readers use: runs of consecutive numbers (across the wrap of the number
// term at 20000 and of the table size), repeats, and jumps.
TEST_F(Xcache, SlotsFollowTheFormulaInAnyOrder) {
    xcache_init();
    // For group 7 the group term is 14000, a multiple of 3500: number 0 gives slot 0, 3499 gives
    // 17499 % 3500 = 3499, and 3500 wraps to slot 0. Group -7 with number -3 gives -14003 % 3500 =
    // -3, made positive as slot 3.
    auto formula = [](int gi, int n, int size) {
        int h = ((gi % 20003) * 2000 % 30001 + n % 20000) % size;
        return h < 0 ? -h : h;
    };
    const int size = 3500;  // XOVER_CACHE unset
    std::vector<std::pair<int, int>> asks;
    for (int n = 19990; n <= 20010; n++) asks.push_back({g, n});
    for (int n = 0; n <= 3600; n++) asks.push_back({7, n});  // slot 0 follows slot 3499
    for (int n : {5, 5, 4, 100000, 100001, -3, -2, 0, 1}) asks.push_back({g, n});
    asks.push_back({-7, -3});
    asks.push_back({-7, -2});
    for (auto [gi, n] : asks) ASSERT_EQ(xcache_hash(gi, n), formula(gi, n, size)) << gi << ":" << n;
}

// The rate is hits / (hits + misses) with misses taken as at least 1: 0 / 1 before any hit, then 3
// / 4. This also avoids dividing by zero.
TEST_F(Xcache, HitRate) {
    EXPECT_EQ(xcache_hitrate(), 0.0);
    xcache_hit();
    xcache_hit();
    xcache_hit();
    EXPECT_DOUBLE_EQ(xcache_hitrate(), 0.75) << "a miss count of 0 reads as 1";
}

TEST_F(Xcache, WriteBehindHoldsAThousandLinesThenWritesOneGroup) {
    // A setting of 0 still turns the write-behind cache on; only a negative one turns it off.
    settings({"XOVER_WRITE_CACHE 0"});
    wcache_init();
    ASSERT_TRUE(wcache_on());
    int other = group_add("other.group 10 2 y c 0 0 9 0 0 0 12 0 0");
    // 500 numbers for each of two groups fill the cache to exactly 1000 lines.
    for (int n = 2; n < 502; n++) {
        String l = S(wire(file_line(n)));
        item_xover_write_cached(g, n, l, 1);
        item_xover_write_cached(other, n, l, 1);
        str_free(l);
    }
    item_xover_reset();
    EXPECT_NE(access(xov_path(g).c_str(), F_OK), 0) << "1000 lines stay in memory";
    EXPECT_EQ(wcache_find_first(g), 2);
    String l = S(wire(file_line(502)));
    item_xover_write_cached(g, 502, l, 1);
    str_free(l);
    item_xover_reset();
    std::string all;
    for (int n = 2; n < 503; n++) all += file_line(n);
    EXPECT_EQ(xov_file(g), all) << "one group written out, in arrival order";
    EXPECT_NE(access(xov_path(other).c_str(), F_OK), 0);
    EXPECT_EQ(wcache_find_first(g), -1);
    wcache_write_all();
    item_xover_reset();
    EXPECT_EQ(xov_file(other).size(), all.size() - file_line(502).size());
}

TEST_F(Xcache, ReadingAGroupWritesItsQueuedLinesFirst) {
    settings({"XOVER_WRITE_CACHE 50"});
    wcache_init();
    for (int n = 2; n < 5; n++) {
        String l = S(wire(file_line(n)));
        item_xover_write_cached(g, n, l, 1);
        str_free(l);
    }
    EXPECT_EQ(text(item_xover(g, 3, 0)), wire(file_line(3)));
}

TEST_F(Xcache, NoWriteBehindWithANegativeSetting) {
    settings({"XOVER_WRITE_CACHE -5"});
    wcache_init();
    EXPECT_FALSE(wcache_on());
    String l = S(wire(file_line(2)));
    // With the cache off, the same call goes straight to the overview file.
    item_xover_write_cached(g, 2, l, 1);
    str_free(l);
    item_xover_reset();
    EXPECT_EQ(xov_file(g), file_line(2));
}

TEST_F(Xcache, SortIsQueuedOncePerGroup) {
    xidle_sort(g);
    EXPECT_EQ(group_getxsort(g), 0) << "nothing before the queue exists";
    // The first xidle_do() sets up the queue; a sort asked for earlier is dropped without marking
    // the group.
    xidle_do();
    xidle_sort(g);
    xidle_sort(g);
    EXPECT_EQ(group_getxsort(g), 1);
    std::string l = logs();
    size_t first = l.find("xidle: Scheduling sort of (misc.test)");
    ASSERT_NE(first, std::string::npos);
    // The second request finds the group's sort flag already set, so only one scheduling line may
    // be in the log.
    EXPECT_EQ(l.find("xidle: Scheduling sort of", first + 1), std::string::npos);
    int other = group_add("other.group 10 2 y c 0 0 9 0 0 0 12 0 0");
    // Setting the flag by hand is enough to have the group refused, though it was never queued.
    group_setxsort(other, 1);
    xidle_sort(other);
    EXPECT_TRUE(logged("xidle: Not sorting group again other.group"));
    EXPECT_STREQ(xidle_status(), "");
}

TEST_F(Xcache, BackgroundSortRebuildsAnUnorderedFile) {
    item_init();
    for (int n : {2, 3, 4}) store(g, n, article(n));
    testutil::write_file(xov_path(g), file_line(3) + file_line(2) + file_line(4));
    xidle_do();
    xidle_sort(g);
    xidle_do();  // takes the group
    xidle_do();  // sorts it
    std::string want;
    for (int n : {2, 3, 4}) {
        String a = S(article(n));
        // The length is set before xover_make() so that the expected line is made with this
        // article's length, not that of the article stored last.
        item_set_last_len(str_len(a));
        std::string line = text(xover_make(a, n));
        str_free(a);
        // A made line ends in CR LF but the file holds bare LF, so two bytes are cut and one is
        // added.
        want += n == 3 ? file_line(3) : line.substr(0, line.size() - 2) + "\n";
    }
    EXPECT_EQ(xov_file(g), want);
    EXPECT_TRUE(logged("xidle: Sort completed (misc.test)"));
    EXPECT_STREQ(xidle_status(), "xbuild: q=0 sorted=1, fillin=2 copy=1 miss=0 0\r\n");
}

TEST_F(Xcache, RepairAppendsWhatTheRewriteLost) {
    item_init();
    for (int n = 2; n <= 12; n++) store(g, n, article(n));
    // Low 2, high 12 and 11 articles: the group knows of two more than the file, which ends at 10.
    group_fix_byindex(g, 2, 12, 11);
    std::string file;
    for (int n = 2; n <= 10; n++) file += file_line(n);
    testutil::write_file(xov_path(g), file);
    EXPECT_EQ(item_xover_findlast(g), 10);
    item_xover_patchend(g);
    std::string got = xov_file(g);
    // The repair may only append; the lines already there must stay byte for byte.
    ASSERT_EQ(got.substr(0, file.size()), file);
    std::string added = got.substr(file.size());
    EXPECT_EQ(added.substr(0, 13), "11\tarticle 11");
    EXPECT_NE(added.find("\n12\tarticle 12"), std::string::npos);
    // Exactly two line ends show that 11 and 12 were added once each and 10 was not repeated.
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 2);
    EXPECT_TRUE(logged("Last message in file was 10, first in xover is -1"));
}

TEST_F(Xcache, FindLastReadsShortAndLongTails) {
    testutil::write_file(xov_path(g), file_line(2) + file_line(3));
    EXPECT_EQ(item_xover_findlast(g), 3);
    std::string big;
    for (int n = 2; n < 2000; n++) big += file_line(n);
    // The last line has no line end, as after a write cut short, so the answer must come from the
    // line before it, 1999.
    testutil::write_file(xov_path(g), big + "2000\ttorn");
    EXPECT_EQ(item_xover_findlast(g), 1999) << "a torn last line does not count";
    unlink(xov_path(g).c_str());
    // A missing file gives -1, not an article number.
    EXPECT_EQ(item_xover_findlast(g), -1);
}

TEST_F(Xcache, PatchListIsReadInWholeLines) {
    xtell_master_reset();
    xtell_master_patch("misc.test");
    EXPECT_EQ(testutil::read_file(work + "xovpatch.dat"), "misc.test\n");
    xtell_master_reset();
    // The reset removes the list file itself rather than leaving it empty.
    EXPECT_NE(access((work + "xovpatch.dat").c_str(), F_OK), 0);
}
