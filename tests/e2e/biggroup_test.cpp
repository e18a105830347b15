// End-to-end tests of stores larger than the store's caches (MAX_ITEMS and
// the directory cache lowered here, so that a few thousand articles pass
// them): a group larger than MAX_ITEMS keeps every article answered as
// stored, listed and readable by number and by message-id, GROUP agrees with
// LISTGROUP and XOVER, and an expiry whose rules keep everything keeps
// everything, also after a restart; over more groups than the directory
// cache holds, a look-up by message-id or number does not read the group's
// whole index chain each time.
#if defined(VOPAL_BIN)
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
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

// MAX_ITEMS 1200, and the directory cache sized for it (2400 records):
// big.test gets 3000.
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

// 40 groups of 50 articles; the directory cache holds 100 records, two
// groups, and the ring of recent records 100.
constexpr int kManyGroups = 40, kPerGroup = 50;
const char kTiny[] = "MAX_ITEMS 50\nDB_DIR_CACHE 100\nDB_INDEX_CACHE 100\n";

std::string many_groups() {
    std::string a = "VOPAL V4.0\n";
    for (int g = 0; g < kManyGroups; g++)
        a += "g" + std::to_string(g) + ".test 0 1 y c 0 0 0 0 0 0 " + std::to_string(g + 1) + " 0 0\n";
    return a;
}

// The articles come round the groups in turn, so that each group's index
// records lie apart; one in ten is cross-posted to the next group.
void feed_groups(Store &st) {
    std::vector<std::pair<std::string, std::string>> arts;
    for (int i = 0; i < kManyGroups * kPerGroup; i++) {
        std::string groups = "g" + std::to_string(i % kManyGroups) + ".test";
        if (i % 10 == 3) groups += ",g" + std::to_string((i + 1) % kManyGroups) + ".test";
        arts.emplace_back("<m" + std::to_string(i) + "@many.example>", groups);
    }
    ASSERT_EQ(st.stream(arts, 0), static_cast<int>(arts.size()));
}

// Directory reads the server logged so far.
int group_reads(const Store &st) {
    std::string log = st.s->log();
    int n = 0;
    for (size_t at = 0; (at = log.find("group_read: ", at)) != std::string::npos; at++) n++;
    return n;
}

// Every kept article by message-id and by number, in a shuffled order, twice
// over: each answers with its own head, and no group's chain is read whole
// more than once for all of them.
void look_up_all(Store &st, const std::string &when) {
    SCOPED_TRACE(when);
    std::vector<e2e::Art> arts = st.kept;
    std::mt19937 rng(7);
    int before = group_reads(st), wrong = 0;
    for (int round = 0; round < 2; round++) {
        std::shuffle(arts.begin(), arts.end(), rng);
        for (const e2e::Art &a : arts) {
            std::string r = st.c->ask("head " + a.mid);
            std::string head = r.substr(0, 4) == "221 " ? st.c->block() : "";
            if (head.find("Message-ID: " + a.mid) == std::string::npos && ++wrong <= 5)
                ADD_FAILURE() << a.mid << " by message-id: " << r;
            st.c->ask("group " + a.group);
            r = st.c->ask("head " + std::to_string(a.num));
            head = r.substr(0, 4) == "221 " ? st.c->block() : "";
            if (head.find("Message-ID: " + a.mid) == std::string::npos && ++wrong <= 5)
                ADD_FAILURE() << a.mid << " by number " << a.group << " " << a.num << ": " << r;
        }
    }
    EXPECT_EQ(wrong, 0);
    for (const e2e::Art &a : st.gone) {
        auto same = [&](const e2e::Art &k) { return k.mid == a.mid; };
        if (std::none_of(st.kept.begin(), st.kept.end(), same)) {
            EXPECT_EQ(st.c->ask("head " + a.mid).substr(0, 4), "430 ") << a.mid << " was removed";
        }
    }
    EXPECT_LE(group_reads(st) - before, kManyGroups) << "whole chains read for look-ups";
}

TEST(BigGroupE2E, LookUpsOverManyGroupsDoNotReadWholeChains) {
    Store st(kTiny, many_groups().c_str());
    st.s->put("expire.conf", "remember 7\nupto 100 groups * default 30\nupto 100 groups g0.test maxitems 10\n");
    ASSERT_TRUE(st.up()) << st.s->log();
    ASSERT_NO_FATAL_FAILURE(feed_groups(st));
    ASSERT_NO_FATAL_FAILURE(look_up_all(st, "as fed"));
    ASSERT_NO_FATAL_FAILURE(st.restart());
    ASSERT_NO_FATAL_FAILURE(look_up_all(st, "after a restart"));
    // The expiry removes g0.test's older articles and sorts the index anew:
    // every record the look-ups found has moved.
    ASSERT_NE(e2e::fcmd(*st.c, *st.s, "expire").find("281"), std::string::npos);
    ASSERT_TRUE(st.s->log_has("Resort Index Finished", 60)) << st.s->log();
    std::vector<int> left = st.listed("g0.test");
    ASSERT_EQ(left.size(), 10u);
    std::vector<std::string> gone;
    for (const e2e::Art &a : st.kept)
        if (a.group == "g0.test" && std::find(left.begin(), left.end(), a.num) == left.end()) gone.push_back(a.mid);
    for (const std::string &mid : gone) st.removed(mid, "g0.test");
    ASSERT_NO_FATAL_FAILURE(look_up_all(st, "after the expiry"));
    st.check("after the expiry");
}

}  // namespace
#endif
