// Tests of the store's side of expiry (server/store/dbexpire.cpp): the kill list,
// the index pass, the deletion lists, the state machine, pile expiry's index
// pass and cancel.exp.
#include <unistd.h>

#include <climits>
#include <ctime>
#include <string>

#include "server/store/db_int.h"
#include "tests/server/expire_fixture.h"

namespace {

int run_doexpire() {
    int r = 0, steps = 0;
    while ((r = db_doexpire()) >= 0 && steps++ < 1000) {
    }
    return r;
}

TEST_F(ExpireTest, KilledCopiesAndTheirDeletionLines) {
    settings({"EXPIRE_MIN 100"});  // no squeezing: only the marks are looked at
    ASSERT_EQ(put("<cross@x>", 1, {{"misc.test", 2}, {"alt.test", 2}, {"comp.test", 2}}), 1);
    ASSERT_EQ(put("<dead@x>", 1, {{"misc.test", 3}}), 1);
    ASSERT_EQ(put("<live@x>", 1, {{"misc.test", 4}}), 1);
    int len = live_len("misc.test", 2), len4 = live_len("misc.test", 4);
    int misc = group_find("misc.test");
    ASSERT_EQ(db_cancel(misc, 3), 1);  // dead already, with its own deletion line
    int free_before = dbn[0].free;
    db_kill(misc, 2, 0);
    db_kill(group_find("alt.test"), 2, 1);
    db_kill(group_find("comp.test"), 2, 1);
    db_kill(misc, 3, 0);
    db_kill(misc, 77, 0);  // no index record
    EXPECT_EQ(run_doexpire(), -1);
    EXPECT_EQ(live_len("misc.test", 2), 0);
    EXPECT_EQ(live_len("alt.test", 2), 0);
    EXPECT_EQ(live_len("comp.test", 2), 0);
    EXPECT_EQ(live_len("misc.test", 4), len4) << "untouched";
    EXPECT_EQ(dbn[0].free, free_before + len) << "the stored text counts once; links add nothing";
    std::string gid = std::to_string(group_getgroupid(misc));
    std::string dels = del_file(0);
    EXPECT_NE(dels.find(gid + " 2 " + std::to_string(len) + "\n"), std::string::npos) << dels;
    EXPECT_NE(dels.find(gid + " 3 0\n"), std::string::npos) << "a record already dead is matched with length 0";
    EXPECT_EQ(dels.find(" 77 "), std::string::npos) << "no record, no line";
    EXPECT_EQ(dels.find(std::to_string(group_getgroupid(group_find("alt.test"))) + " 2 "), std::string::npos)
        << "links get no line";
    EXPECT_EQ(db_nkill(), 0);
}

TEST_F(ExpireTest, StatesOfOneSlice) {
    ASSERT_EQ(put("<a@x>", 1, {{"misc.test", 2}}), 1);
    db_kill(group_find("misc.test"), 2, 0);
    EXPECT_EQ(db_doexpire(), P_FID_SORT) << "the index pass never goes on into the sort in the same call";
    // A serving process's slice ends after one step of the purge, which
    // here finds no bucket to squeeze; the next one applies the patches.
    EXPECT_EQ(db_doexpire(), P_PURGE) << "the sort goes on into the deletion lines and the purge";
    EXPECT_EQ(db_doexpire(), -1) << "the purge's end is the pass's end";
    std::string gid = std::to_string(group_getgroupid(group_find("misc.test")));
    EXPECT_EQ(del_file(0).rfind(gid + " 2 ", 0), 0u) << del_file(0);
    EXPECT_EQ(run_doexpire(), -1);
    EXPECT_EQ(db_doexpire(), P_FID_SORT) << "after a finished pass the next call starts at the index pass";
}

// BUCKET_ITEMS only sizes the table at first: a list longer than that is
// read whole, or a squeeze would copy the dead records past it as live.
TEST_F(ExpireTest, DeletionListIsReadWholePastItsFirstSize) {
    settings({"BUCKET_ITEMS 3"});
    del_init();
    testutil::write_file(del_name(7), "1 10 100\n1 11 110\n1 12 120\n1 13 130\njunk\n1\n1 14\n");
    EXPECT_EQ(del_read(7), 1);
    for (int num : {10, 11, 12, 13, 14}) EXPECT_EQ(del_this(1, num), 1) << num;
    EXPECT_EQ(del_this(1, 15), 0);
    EXPECT_FALSE(logged("Too many items in one file"));
    EXPECT_EQ(del_read_total(7), 460) << "the bucket check sums every line with a length";
    EXPECT_EQ(del_read(8), 0) << "no list";
    EXPECT_EQ(del_this(1, 10), 0);
}

TEST_F(ExpireTest, BucketMarks) {
    struct Case {
        const char *why;
        int *imark;
        char *cmark;
        int expired, busy;
    };
    const Case cases[] = {
        {"pile-deleted", dbn_piledel, nullptr, 1, 1},   {"trimmed", nullptr, dbn_istrim, 1, 1},
        {"removal pending", nullptr, dbn_isdel, 1, 0},  {"open for writing", dbn_isbusy, nullptr, 0, 1},
        {"in a renumbering pass", dbn_wasused, nullptr, 0, 1},
    };
    for (const Case &c : cases) {
        if (c.imark) c.imark[9] = 1;
        if (c.cmark) c.cmark[9] = 1;
        EXPECT_EQ(db_expired(9) != 0, c.expired != 0) << c.why;
        EXPECT_EQ(dbusy(9) != 0, c.busy != 0) << c.why;
        if (c.imark) c.imark[9] = 0;
        if (c.cmark) c.cmark[9] = 0;
    }
    EXPECT_EQ(dbusy(9), 0);
}

TEST_F(ExpireTest, PileIndexPassRemovesDeletedBucketsAndGroups) {
    ASSERT_EQ(put("<p1@x>", 1, {{"misc.test", 2}}), 1);
    ASSERT_EQ(put("<p2@x>", 1, {{"alt.test", 2}}), 1);
    ASSERT_EQ(put("<p3@x>", 1, {{"comp.test", 2}}), 1);
    ex_cancel_add(group_getgroupid(group_find("news.answers")), 9);
    db_flush2();
    dbn_piledel[0] = 1;
    set_egroups("nothing.*");
    EXPECT_EQ(db_expire_index(), 1);
    dbn_piledel[0] = 0;
    EXPECT_EQ(live_len("misc.test", 2), 0);
    EXPECT_EQ(live_len("comp.test", 2), 0);
    EXPECT_EQ(expire_pile_gone(group_find("misc.test"), 2), 1) << "the lost pair reaches history expiry";
    EXPECT_EQ(expire_pile_gone(group_find("news.answers"), 9), 1) << "and so does a cancel of cancel.exp";
    EXPECT_EQ(access(file_work("cancel.exp"), F_OK), -1);

    ASSERT_EQ(put("<p4@x>", 1, {{"alt.test", 3}}), 1);
    set_egroups("alt.*");
    EXPECT_EQ(db_expire_index(), 1);
    EXPECT_EQ(live_len("alt.test", 3), 0) << "the records of the expire groups go";
}

// The largest article number hashes without overflow into every table of
// expiry, and what is put there is found again.
TEST_F(ExpireTest, LargestArticleNumberInTheExpiryTables) {
    int misc = group_find("misc.test"), gid = group_getgroupid(misc), islink = -1;
    const struct {
        const char *why;
        int h, chains;
    } kHashes[] = {
        {"kill list", db_killhash(gid, INT_MAX), 10000},
        {"deletion list", del_hash(gid, INT_MAX), 1000},
        {"expired history entries", hist_expire_item_hash(gid, INT_MAX), 10000},
    };
    for (const auto &c : kHashes) {
        EXPECT_GE(c.h, 0) << c.why;
        EXPECT_LT(c.h, c.chains) << c.why;
    }
    ASSERT_EQ(db_kill(misc, INT_MAX, 1), 1);
    EXPECT_EQ(db_iskilled(gid, INT_MAX, 0, 0, &islink), 1);
    EXPECT_EQ(islink, 1);
    expire_pile_del(gid, INT_MAX);
    EXPECT_EQ(expire_pile_gone(misc, INT_MAX), 1);
}

TEST_F(ExpireTest, CancelsOwedToPileExpirySurviveARestart) {
    // cancel.exp left by the process run before this one.
    testutil::write_file(file_work("cancel.exp"), "1 2\n");
    ex_cancel_add(5, 8);
    EXPECT_EQ(testutil::read_file(file_work("cancel.exp")), "1 2\n5 8\n") << "appended to, not started afresh";
}

}  // namespace
