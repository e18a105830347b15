// Tests of the index resort's switch: the first and last tables it writes
// are those the index check derives from the new index, and a switch cut
// short (new index in place, old tables on disk) is repaired at the next
// start.
#include <gtest/gtest.h>

#include <string>

#include "server/store/dbjobs.h"
#include "tests/server/expire_fixture.h"

namespace {

class ResortTest : public ExpireTest {
protected:
    std::string work(const std::string &name) { return dir + "/work/" + name; }
    // Articles of two groups filed in turns, so that sorting moves records.
    void fill() {
        rules("remember 30\nupto 100 groups * default 50\n");
        for (int n = 2; n <= 5; n++) {
            ASSERT_EQ(put("<m" + std::to_string(n) + "@x>", 1, {{"misc.test", n}}), 1);
            ASSERT_EQ(put("<a" + std::to_string(n) + "@x>", 1, {{"alt.test", n}}), 1);
        }
    }
    bool all_readable() {
        for (int n = 2; n <= 5; n++)
            if (!readable("misc.test", n) || !readable("alt.test", n)) return false;
        return true;
    }
};

TEST_F(ResortTest, SwitchWritesTheTablesOfTheNewIndex) {
    fill();
    db_flush2();
    std::string old_first = testutil::read_file(work("dbfirst.idx"));
    run_expiry();
    ASSERT_TRUE(logged("Resort Index Finished"));
    std::string first = testutil::read_file(work("dbfirst.idx"));
    std::string last = testutil::read_file(work("dblast.idx"));
    EXPECT_NE(first, old_first) << "sorting moved the groups' first records";
    EXPECT_EQ(access(work("dbi.switch").c_str(), F_OK), -1) << "the mark goes once the tables are written";
    db_check_index();
    EXPECT_EQ(testutil::read_file(work("dbfirst.idx")), first);
    EXPECT_EQ(testutil::read_file(work("dblast.idx")), last);
    EXPECT_TRUE(all_readable());
}

TEST_F(ResortTest, SwitchCutShortIsRepairedAtTheNextStart) {
    fill();
    db_flush2();
    db_write_last();
    std::string old_first = testutil::read_file(work("dbfirst.idx"));
    std::string old_last = testutil::read_file(work("dblast.idx"));
    run_expiry();
    // A kill after the rename: the new index with the old tables and the mark.
    db_close_first();
    testutil::write_file(work("dbfirst.idx"), old_first);
    testutil::write_file(work("dblast.idx"), old_last);
    testutil::write_file(work("dbi.switch"), "Index switch\n");
    db_read_last();
    db_clear_cache("test");
    ASSERT_FALSE(all_readable()) << "the old tables point into the old index";

    db_resort_recover();
    db_clear_cache("test");
    EXPECT_TRUE(all_readable());
    EXPECT_EQ(access(work("dbi.switch").c_str(), F_OK), -1);
    EXPECT_TRUE(logged("Index switch was cut short"));
}

}  // namespace
