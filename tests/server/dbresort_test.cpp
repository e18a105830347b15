// Tests of the index resort's switch: the first and last tables it writes
// are those the index check derives from the new index, and a switch cut
// short (new index in place, old tables on disk) is repaired at the next
// start.
#include <gtest/gtest.h>

#include <string>

#include "server/store/db_int.h"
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

unsigned le32_at(const std::string &idx, size_t at) {
    unsigned v = 0;
    for (int i = 0; i < 4; i++) v |= static_cast<unsigned>(static_cast<unsigned char>(idx[at + i])) << (8 * i);
    return v;
}

// The offset of the index record of (group, number) in the file's bytes, -1.
long long record_at(const std::string &idx, int g, int num) {
    unsigned gid = static_cast<unsigned>(group_getgroupid(g));
    for (size_t at = 0; at + 20 <= idx.size(); at += 20) {
        unsigned rec_gid = (le32_at(idx, at) >> 16) | ((le32_at(idx, at + 12) >> 28) << 16);
        if (rec_gid == gid && static_cast<int>(le32_at(idx, at + 4)) == num) return static_cast<long long>(at);
    }
    return -1;
}

// The record's length (0: deleted); its group id's high bits share the word.
unsigned length_at(const std::string &idx, long long at) { return le32_at(idx, at + 12) & 0x0fffffffu; }

// A cancel pass under way when an expire process asks the writer to hold
// its index waits until the index is let go: dbi.idx is open read-only
// meanwhile, so the blocks the pass changed were kept in memory and written
// back whole afterwards, over what the expire process had written into
// them (a pile expiry's patches, a rule-mode expiry's zeroed records).
TEST_F(ResortTest, CancelPassWaitsWhileAnExpireProcessHoldsTheIndex) {
    fill();
    db_flush2();
    int misc = group_find("misc.test"), alt = group_find("alt.test");
    db_cancel_fast(misc, 2, "test", 0);
    db_cancel_start();
    // The writer's side of index_pause.
    db_flush2();
    db_set_stopdbi(1);
    db_clear_cache("test");
    db_set_in_resort();
    db_cancel_backgnd();
    // The expire process zeroes a record of its own.
    std::string idx = testutil::read_file(work("dbi.idx"));
    long long at = record_at(idx, alt, 3);
    ASSERT_GE(at, 0);
    ASSERT_NE(length_at(idx, at), 0u);
    for (int i = 0; i < 3; i++) idx[at + 12 + i] = 0;
    idx[at + 15] = static_cast<char>(idx[at + 15] & 0xf0);
    testutil::write_file(work("dbi.idx"), idx);
    // index_unpause, and the pass goes on to its end.
    db_set_stopdbi(0);
    db_index_unpause();
    for (int i = 0; i < 100 && db_cancel_backgnd() == 1; i++) {
    }
    db_flush2();
    idx = testutil::read_file(work("dbi.idx"));
    EXPECT_EQ(length_at(idx, at), 0u) << "the expire process's zeroing was written over";
    long long cancelled = record_at(idx, misc, 2);
    ASSERT_GE(cancelled, 0);
    EXPECT_EQ(length_at(idx, cancelled), 0u) << "the cancel was carried out once the index was let go";
    EXPECT_FALSE(readable("misc.test", 2));
    EXPECT_FALSE(readable("alt.test", 3));
}

}  // namespace
