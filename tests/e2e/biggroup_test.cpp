// End-to-end tests of a group larger than MAX_ITEMS (lowered here, as the
// directory cache is, so that a few thousand articles pass it): every
// article answered as stored stays listed and readable by number and by
// message-id, GROUP agrees with LISTGROUP and XOVER, and an expiry whose
// rules keep everything keeps everything, also after a restart.
#if defined(VOPAL_BIN)
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/store_fixture.h"

namespace {

using e2e::Store;

const char kGroups[] =
    "VOPAL V4.0\n"
    "big.test 0 1 y c 0 0 0 0 0 0 1 0 0\n"
    "one.test 0 1 y c 0 0 0 0 0 0 2 0 0\n"
    "two.test 0 1 y c 0 0 0 0 0 0 3 0 0\n";

// The directory cache is sized for groups of 1200 articles (it holds 2400
// records): big.test gets 3000, more than the whole cache.
const char kSmall[] = "MAX_ITEMS 1200\nDB_DIR_CACHE 1000\n";
constexpr int kBig = 3000;

// Everything stays for 30 days.
const char kKeepAll[] = "remember 7\nupto 100 groups * default 30\n";

// big.test gets kBig articles, the two others 200 each; one in ten of
// big.test's is cross-posted, first to big.test or first to one.test, so
// that look-ups by message-id reach big.test's numbers past MAX_ITEMS.
void feed(Store &st) {
    std::vector<std::pair<std::string, std::string>> arts;
    for (int i = 0; i < kBig; i++) {
        std::string groups = "big.test";
        if (i % 20 == 7) groups = "big.test,one.test";
        if (i % 20 == 17) groups = "one.test,big.test";
        arts.emplace_back("<b" + std::to_string(i) + "@big.example>", groups);
        if (i % 15 == 0) {
            arts.emplace_back("<o" + std::to_string(i) + "@big.example>", "one.test");
            arts.emplace_back("<t" + std::to_string(i) + "@big.example>", "two.test");
        }
    }
    ASSERT_EQ(st.stream(arts, 0), static_cast<int>(arts.size()));
}

// GROUP's count, and the overview of big.test's newest 100 numbers.
void check_big(Store &st, const std::string &when) {
    SCOPED_TRACE(when);
    std::string g = st.c->ask("group big.test");
    ASSERT_EQ(g.substr(0, 4), "211 ") << g;
    int fed = static_cast<int>(std::count_if(st.kept.begin(), st.kept.end(),
                                             [](const e2e::Art &a) { return a.group == "big.test"; }));
    EXPECT_EQ(atoi(g.c_str() + 4), fed) << g;
    int high = atoi(g.c_str() + g.find(' ', g.find(' ', 4) + 1) + 1);
    std::string r = st.c->ask("xover " + std::to_string(high - 99) + "-" + std::to_string(high));
    ASSERT_EQ(r.substr(0, 4), "224 ") << r;
    int lines = 0;
    for (std::string l; !(l = st.c->line()).empty() && l != ".\r\n";) lines++;
    EXPECT_EQ(lines, 100) << "the overview of the newest 100";
    st.check(when);
}

TEST(BigGroupE2E, AGroupPastMaxItemsKeepsEveryArticle) {
    Store st(kSmall, kGroups);
    ASSERT_TRUE(st.up()) << st.s->log();
    ASSERT_NO_FATAL_FAILURE(feed(st));
    ASSERT_NO_FATAL_FAILURE(check_big(st, "as fed"));
    ASSERT_NO_FATAL_FAILURE(st.restart());
    ASSERT_NO_FATAL_FAILURE(check_big(st, "after a restart"));
}

TEST(BigGroupE2E, AnExpiryThatKeepsEverythingKeepsABigGroup) {
    Store st(kSmall, kGroups);
    st.s->put("expire.conf", kKeepAll);
    ASSERT_TRUE(st.up()) << st.s->log();
    ASSERT_NO_FATAL_FAILURE(feed(st));
    ASSERT_NE(e2e::fcmd(*st.c, *st.s, "expire").find("281"), std::string::npos);
    // The index resort follows the expiry's end.
    ASSERT_TRUE(st.s->log_has("Resort Index Finished", 60)) << st.s->log();
    ASSERT_NO_FATAL_FAILURE(check_big(st, "after the expiry"));
    ASSERT_NO_FATAL_FAILURE(st.restart());
    ASSERT_NO_FATAL_FAILURE(check_big(st, "after a restart"));
}

}  // namespace
#endif
