// Tests of the pull queues (the rotating cursor, urgent groups, clearing),
// which sites pull mode takes, the upto state files and the counter texts.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "server/fetch/pull.h"
#include "tests/server/fetch_fixture.h"

namespace {

// Four groups whose positions 0 to 3 are the numbers the queue tests pass to pull_add, while their
// GIDs (7, 150, 9, 10) place the counters in the upto file. The two numberings must not be mixed
// up.
class Pullq : public FetchTest {
protected:
    void SetUp() override {
        FetchTest::SetUp();
        load(
            "g.a 0 1 y c 0 0 0 0 0 0 7 0 0\ng.b 0 1 y c 0 0 0 0 0 0 150 0 0\n"
            "g.c 0 1 y c 0 0 0 0 0 0 9 0 0\ng.d 0 1 y c 0 0 0 0 0 0 10 0 0\n");
    }
    // Pull links of site 1 (never opened: pull_start needs the tick's driver).
    void pull_site1() {
        sites({"NNTP_SUCK2 news1.example g.*", "PULL2 con=1"});
        pull_init();
    }
    // Drains the queue in the order pull_next hands groups out. It ends at the first 0, which
    // means either an empty queue or a site stopped by its limit.
    std::vector<int> take_all(int n) {
        std::vector<int> out;
        int g;
        while (pull_next(&g, pull_site(n))) out.push_back(g);
        return out;
    }
};

TEST_F(Pullq, WhichSitesPullModeTakes) {
    sites({"NNTP_FEEDER news0.example", "NNTP_SUCK2 news1.example", "PULL2 con=1",
           "NNTP_SUCK3 news2.example"});
    pull_init();
    EXPECT_EQ(pull_true(0), 0) << "site 0 only with PULL";
    EXPECT_EQ(pull_true(1), 1);
    EXPECT_EQ(pull_true(2), 0);
    EXPECT_EQ(pull_true(5), 0) << "no host";
    EXPECT_EQ(pull_true(-1), 0);
    sites({"NNTP_FEEDER news0.example", "PULL true"});
    pull_init();
    EXPECT_EQ(pull_true(0), 1);
    // HEADER_GROUPS overrides PULL: the same site that was just accepted is now refused, and the
    // reason is logged.
    sites({"NNTP_FEEDER news0.example", "PULL true", "HEADER_GROUPS alt.*"});
    pull_init();
    EXPECT_EQ(pull_true(0), 0);
    EXPECT_TRUE(logged("Cannot use pull module with header sucking"));
}

TEST_F(Pullq, QueueTurnsFromTheCursorAndUrgentGroupsGoNext) {
    pull_site1();
    EXPECT_EQ(pull_add(1, 2, 0), 1);
    EXPECT_EQ(pull_add(1, 0, 0), 1);
    EXPECT_EQ(pull_add(1, 0, 0), 1) << "already queued";
    // nmask counts distinct groups, so adding group 0 twice still leaves 2, although both calls
    // returned 1.
    EXPECT_EQ(pull_site(1)->nmask, 2);
    int g;
    ASSERT_EQ(pull_next(&g, pull_site(1)), 1);
    EXPECT_EQ(g, 2) << "the search starts after the cursor (0)";
    EXPECT_EQ(pull_add(1, 3, 0), 1);
    EXPECT_EQ(pull_add(1, 1, 1), 1) << "urgent: taken next";
    // With the cursor at 2, plain order would give 3, 0, 1. The urgent mark moves 1 to the front,
    // then the search takes 3 and wraps round to 0.
    EXPECT_EQ(take_all(1), (std::vector<int>{1, 3, 0}));
    EXPECT_EQ(pull_site(1)->nmask, 0);
    EXPECT_EQ(pull_add(1, -1, 0), 0);
    EXPECT_EQ(pull_add(1, 1 << 30, 0), 0) << "past the capacity";
    EXPECT_EQ(pull_add(kPullSites, 0, 0), 0);
}

TEST_F(Pullq, ClearEmptiesEveryQueue) {
    pull_site1();
    pull_add(1, 0, 0);
    pull_add(1, 3, 0);
    EXPECT_EQ(pull_clear(), 1);
    EXPECT_EQ(pull_site(1)->nmask, 0);
    EXPECT_TRUE(take_all(1).empty());
}

TEST_F(Pullq, DailyLimitStopsTheSite) {
    pull_site1();
    pull_add(1, 0, 0);
    Suck *s = pull_site(1);
    s->mb = 1;
    // 3e6 bytes is over a limit of 1 MB whether a megabyte is counted as 1000000 or 1048576.
    s->bytes = 3e6;
    EXPECT_EQ(pull_isstop(s), 1);
    int g;
    EXPECT_EQ(pull_next(&g, s), 0) << "nothing is handed out while stopped";
    s->bytes = 0;
    EXPECT_EQ(pull_isstop(s), 0);
    // The group queued before the stop is still there, so the refused pull_next did not consume
    // it.
    EXPECT_EQ(pull_next(&g, s), 1);
}

TEST_F(Pullq, UptoFileHoldsOneNativeIntegerPerGid) {
    int b = group_find("g.b");  // GID 150
    // 400 bytes hold the entries of GIDs 0 to 99. The entry of GID 150 starts at 4 * 150 = 600, so
    // the read fails and the write must extend the file to 604.
    put("upto_1.dat", std::string(400, '\0'));
    EXPECT_EQ(pull_upto_get_raw(1, b, -2), 0) << "past the end of a short file";
    EXPECT_TRUE(logged("pull: pull_upto_get read failed 150"));
    EXPECT_EQ(pull_upto_set_raw(1, b, 123456), 1);
    std::string f = get("upto_1.dat");
    ASSERT_EQ(f.size(), 604u) << "zeros up to the entry";
    int32_t v;
    // Copied in host byte order, since the file holds the integer as it lies in memory.
    memcpy(&v, f.data() + 600, 4);
    EXPECT_EQ(v, 123456);
    EXPECT_EQ(f.substr(400, 200), std::string(200, '\0'));
    EXPECT_EQ(pull_upto_get_raw(1, b, -2), 123456);
    EXPECT_EQ(pull_upto_get_raw(3, b, -2), 0) << "no file yet";
    EXPECT_EQ(pull_upto_set_raw(1, -1, 5), 0);

    // Moves the counter back by 100 articles: 123456 - 100 = 123356.
    EXPECT_EQ(pull_getold(b, 1, 100), 1);
    EXPECT_EQ(pull_upto_get_raw(1, b, -2), 123356);
    EXPECT_TRUE(logged("pull_getold was 123456 for group (g.b) now is set to 123356 123356"));
    int a = group_find("g.a");
    pull_getold(a, 1, 100);
    EXPECT_EQ(pull_upto_get_raw(1, a, -2), 0) << "a counter of 0 is not moved below it";
}

TEST_F(Pullq, PadCutsOrFillsToTheWidth) {
    const struct {
        const char *text;
        int width;
        const char *want;
    } cases[] = {{"abc", 6, "abc   "}, {"abcdef", 3, "abc"}, {"", 2, "  "}, {"x", -4, ""}};
    for (const auto &c : cases) EXPECT_STREQ(lib_pad(c.text, c.width), c.want) << c.text;
    // Widths are capped at 500, and a negative width counts as 0.
    EXPECT_EQ(strlen(lib_pad("y", 9999)), 500u);
}

}  // namespace
