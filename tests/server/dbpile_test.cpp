// Tests of moving buckets between piles: the files follow their bucket and
// the articles stay readable; a pile that is not a plain number moves
// nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "server/store/db_int.h"
#include "tests/server/expire_fixture.h"

namespace {

class PileTest : public ExpireTest {
protected:
    // The article is filed first; the pile rules come after.
    void piles() { rules("remember 30\npile 0 groups * use 50\npile 2 groups nothing.* use 50\n"); }
    static bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
    // The bucket holding misc.test's article 2.
    static int bucket() {
        auto r = records("misc.test");
        return r.count(2) ? static_cast<int>(r.at(2).fid) : -1;
    }
};

TEST_F(PileTest, BucketsFollowTheirPileAndStayReadable) {
    ASSERT_EQ(put("<p@x>", 1, {{"misc.test", 2}}), 1);
    db_flush2();
    piles();
    int f = bucket();
    ASSERT_GE(f, 0);
    std::string in0 = fid_name(f);
    ASSERT_TRUE(exists(in0));

    for (const char *bad : {"x", "0x", "-1", ""}) {
        db_pile_move(0, "0", bad);
        EXPECT_TRUE(exists(in0)) << "to \"" << bad << "\"";
        db_pile_move(0, bad, "2");
        EXPECT_TRUE(exists(in0)) << "from \"" << bad << "\"";
    }

    db_pile_move(0, "0", "2");
    std::string in2 = fid_name(f);
    EXPECT_NE(in2, in0);
    EXPECT_TRUE(exists(in2));
    EXPECT_FALSE(exists(in0));
    EXPECT_TRUE(readable("misc.test", 2));

    db_pile_move(0, "2", "0");
    EXPECT_TRUE(exists(in0));
    EXPECT_FALSE(exists(in2));
    EXPECT_TRUE(readable("misc.test", 2));
}

// A deleted bucket stays on dbtrim.dat, hidden and its number kept, until
// the index pass that zeroed its records lets it go: a bucket trimmed while
// the pass ran stays listed after it, and the writer told by the expire
// process takes the list that process left.
TEST_F(PileTest, OnlyTheBucketsThePassZeroedLeaveTheTrimList) {
    std::string list = file_work("dbtrim.dat");
    ASSERT_EQ(dbn_trim(5), 1);
    dbn_piledel[5] = 1;  // the pass zeroes its records
    ASSERT_EQ(dbn_trim(7), 1);  // trimmed while the pass ran
    db_reuse_buckets();
    EXPECT_EQ(testutil::read_file(list), "7\n");
    EXPECT_EQ(dbn_istrim[5], 0);
    EXPECT_EQ(dbn_istrim[7], 1);
    EXPECT_EQ(dbn_piledel[5], 0);
    EXPECT_TRUE(dbusy(7));

    testutil::write_file(list, "9\n");  // as the expire process leaves it
    db_reuse_buckets();
    EXPECT_EQ(dbn_istrim[7], 0);
    EXPECT_EQ(dbn_istrim[9], 1);

    dbn_piledel[9] = 1;
    db_reuse_buckets();
    EXPECT_NE(access(list.c_str(), F_OK), 0) << "nothing left to keep";
    EXPECT_EQ(dbn_istrim[9], 0);
}

}  // namespace
