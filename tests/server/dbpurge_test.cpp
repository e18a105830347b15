// Tests of compaction (server/store/dbpurge.cpp): buckets with nothing live go,
// the most-free bucket is squeezed into the purge bucket with its index
// records patched, and no bucket goes while a live record still points into it.
#include <string>

#include "server/store/db_int.h"
#include "tests/server/expire_fixture.h"

namespace {

class PurgeTest : public ExpireTest, public ::testing::WithParamInterface<bool> {
protected:
    // Buckets of about three articles each; bucket 0 and 1 full, 2 written.
    void fill(int n) {
        settings({"BUCKET_SIZE 1500", "EXPIRE_MIN 1", GetParam() ? "PURGE_SEEK true" : "PURGE_SEEK false"});
        db_reload();
        for (int i = 0; i < n; i++) {
            std::string mid = "<p" + std::to_string(i) + "@x>";
            ASSERT_EQ(put(mid, 1, {{"misc.test", 2 + i}, {"alt.test", 2 + i}}, 300), 1);
        }
        db_flush2();
    }
    std::string text_of(int num) { return stored("misc.test", num); }
    int run_purge() {
        int r = 0, steps = 0;
        while ((r = db_purge()) == 0 && steps++ < 1000) {
        }
        return r;
    }
    int bucket_of(int num) { return records("misc.test")[num].fid; }
    // Both copies of article num go, as a cancel of the whole article does.
    static void cancel(int num) {
        ASSERT_EQ(db_cancel(group_find("misc.test"), num), 1);
        ASSERT_EQ(db_cancel(group_find("alt.test"), num), 1);
    }
};

TEST_P(PurgeTest, SqueezedRecordsMoveWithTheirCrossPosts) {
    fill(9);
    int b = bucket_of(2);
    ASSERT_NE(b, db_fdbn_fid());
    ASSERT_EQ(bucket_of(3), b);
    std::string keep = text_of(3);
    cancel(2);  // one dead article: slack above 1%
    std::string bucket = fid_name(b);
    EXPECT_EQ(run_purge(), -1);
    EXPECT_NE(bucket_of(3), b) << "the live record moved to the purge bucket";
    EXPECT_EQ(records("alt.test")[3].fid, bucket_of(3)) << "the cross-post's link moved with it";
    EXPECT_EQ(records("alt.test")[3].pnt, records("misc.test")[3].pnt);
    EXPECT_EQ(text_of(3), keep);
    EXPECT_EQ(stored("alt.test", 3), keep);
    EXPECT_EQ(access(bucket.c_str(), F_OK), -1) << "the squeezed bucket is gone once patched";
    EXPECT_TRUE(readable("misc.test", 10)) << "the write bucket's articles are untouched";
}

TEST_P(PurgeTest, BucketWithALiveRecordOutsideThePatchesStays) {
    fill(9);
    int b = bucket_of(2);
    int comp = group_find("comp.test");
    // A record in a third group that the article's Xref does not name: the
    // sequential squeeze patches by Xref, so nothing would repoint it.
    MREC m = records("misc.test")[3];
    ASSERT_EQ(db_add_idx(b, comp, 40, m.pnt, m.len), 1);
    db_flush2();
    cancel(2);
    EXPECT_EQ(run_purge(), -1);
    EXPECT_TRUE(readable("comp.test", 40)) << "the record still finds its article";
    if (!GetParam()) {
        EXPECT_EQ(access(fid_name(b), F_OK), 0) << "the bucket stays while a live record points into it";
        EXPECT_TRUE(logged("still point into bucket"));
    }
}

TEST_P(PurgeTest, CancelOfOneCopyKeepsTheOthers) {
    fill(9);
    int b = bucket_of(2);
    ASSERT_EQ(db_cancel(group_find("misc.test"), 2), 1);
    EXPECT_EQ(run_purge(), -1);
    EXPECT_TRUE(readable("alt.test", 2)) << "the copy that was not cancelled still reads";
    // The seek squeeze moves it (it copies what the index holds live); the
    // sequential one skips the cancelled record and so keeps the bucket.
    if (!GetParam()) {
        EXPECT_EQ(access(fid_name(b), F_OK), 0);
    }
}

TEST_P(PurgeTest, BucketWithNothingLiveGoesWithoutCopying) {
    fill(9);
    int b = bucket_of(2);
    std::string bucket = fid_name(b);
    for (int n = 2; n <= 4; n++)
        if (bucket_of(n) == b) cancel(n);
    EXPECT_EQ(run_purge(), -1);
    EXPECT_EQ(access(bucket.c_str(), F_OK), -1);
    EXPECT_EQ(dbn[b].inuse, 0);
    EXPECT_TRUE(readable("misc.test", 5));
}

TEST_P(PurgeTest, SlackBelowTheMinimumSqueezesNothing) {
    fill(9);
    settings({"BUCKET_SIZE 1500", "EXPIRE_MIN 90"});
    int b = bucket_of(2);
    cancel(2);
    EXPECT_EQ(run_purge(), -1);
    EXPECT_EQ(bucket_of(3), b);
    EXPECT_TRUE(logged("which should be less than expire_min 90%"));
}

TEST_P(PurgeTest, UnreadableTailKeepsTheBucket) {
    fill(9);
    int b = bucket_of(2);
    cancel(2);
    // The bucket loses its last record (a cut file): what cannot be read
    // cannot be copied, and its index record keeps the bucket.
    std::string bucket = fid_name(b);
    MREC last = records("misc.test")[4];
    ASSERT_EQ(last.fid, b);
    ASSERT_EQ(truncate(bucket.c_str(), last.pnt + 10), 0);
    EXPECT_EQ(run_purge(), -1);
    EXPECT_EQ(access(bucket.c_str(), F_OK), 0);
    EXPECT_EQ(records("misc.test")[4].fid, b);
    EXPECT_TRUE(readable("misc.test", 3));
}

// A bucket may hold an older record under the numbers a live article has
// now (one whose index records were lost before its numbers were given
// again): the sequential squeeze copies both, and only the copy of the
// record the index pointed at may become the article.
TEST_P(PurgeTest, OlderRecordUnderTheSameNumbersDoesNotTakeTheArticlesPlace) {
    fill(0);
    ASSERT_EQ(put("<older@x>", 1, {{"misc.test", 20}, {"alt.test", 20}}, 300), 1);
    db_flush2();
    // Its index records are lost: here they become dead records of number 1.
    std::string idx = testutil::read_file(dir + "/work/dbi.idx");
    ASSERT_EQ(idx.size(), static_cast<size_t>(2 * kFrec));
    for (size_t at = 0; at < idx.size(); at += kFrec) {
        db_put32(&idx[at + 4], 1);
        db_put32(&idx[at + 12], 0);
    }
    testutil::write_file(dir + "/work/dbi.idx", idx);
    ASSERT_EQ(put("<newer@x>", 1, {{"misc.test", 20}, {"alt.test", 20}}, 300), 1);
    ASSERT_EQ(put("<gone@x>", 1, {{"misc.test", 21}, {"alt.test", 21}}, 300), 1);
    for (int n = 22; n < 30; n++)
        ASSERT_EQ(put("<p" + std::to_string(n) + "@x>", 1, {{"misc.test", n}, {"alt.test", n}}, 300), 1);
    db_flush2();
    int b = bucket_of(20);
    ASSERT_EQ(bucket_of(21), b);
    ASSERT_NE(b, db_fdbn_fid());
    std::string keep = text_of(20);
    ASSERT_NE(keep.find("<newer@x>"), std::string::npos);
    cancel(21);
    EXPECT_EQ(run_purge(), -1);
    EXPECT_NE(bucket_of(20), b) << "the live record moved";
    EXPECT_EQ(text_of(20), keep);
    EXPECT_EQ(stored("alt.test", 20), keep);
}

INSTANTIATE_TEST_SUITE_P(Ways, PurgeTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "seek" : "sequential"; });

// What a squeeze that stopped part way leaves (a kill, a stop): a record
// copied into a new bucket, its line in dbmoved.dat, the old copy still on
// disk and on no deletion list, and the index records on either copy. The
// bucket check settles it: every index record on the copy, exactly one of
// the two copies not listed dead (none when the server removed the
// article), so that an index rebuilt from the buckets counts each article
// once; the article reads as before.
enum class Left { kOld, kPart, kNew, kCancelled, kTorn };

class SettleTest : public ExpireTest, public ::testing::WithParamInterface<Left> {};

TEST_P(SettleTest, CopiesASqueezeLeftAreSettledByTheBucketCheck) {
    const Left left = GetParam();
    settings({"BUCKET_SIZE 1500"});
    db_reload();
    for (int n = 2; n < 11; n++)
        ASSERT_EQ(put("<m" + std::to_string(n) + "@x>", 1, {{"misc.test", n}, {"alt.test", n}}, 300), 1);
    db_flush2();
    const MREC old = records("misc.test")[3];
    ASSERT_NE(old.fid, db_fdbn_fid());
    ASSERT_EQ(records("alt.test")[3].pnt, old.pnt);
    const std::string text = stored("misc.test", 3);
    const int fresh = 50;
    std::string bytes = testutil::read_file(fid_name(old.fid)).substr(old.pnt, old.len);
    testutil::write_file(fid_name(fresh), left == Left::kTorn ? bytes.substr(0, bytes.size() / 2) : bytes);
    unsigned gid = group_getgroupid(group_find("misc.test"));
    testutil::write_file(dir + "/work/dbmoved.dat", std::to_string(old.fid) + " " + std::to_string(old.pnt) + " " +
                                                        std::to_string(fresh) + " 0 " + std::to_string(gid) + " 3 " +
                                                        std::to_string(old.len) + "\n");
    for (const char *g : {"misc.test", "alt.test"}) {
        bool patched = left == Left::kNew || (left == Left::kPart && std::string(g) == "misc.test");
        if (!patched) continue;
        MREC m = records(g)[3];
        m.fid = static_cast<short>(fresh);
        m.pnt = 0;
        ASSERT_EQ(m_update(&m), 1);
    }
    if (left == Left::kCancelled) {
        ASSERT_EQ(db_cancel(group_find("misc.test"), 3), 1);
        ASSERT_EQ(db_cancel(group_find("alt.test"), 3), 1);
    }
    db_flush2();
    db_check_buckets();
    EXPECT_EQ(access((dir + "/work/dbmoved.dat").c_str(), F_OK), -1) << "settled, the file goes";
    const std::string line = std::to_string(gid) + " 3 " + std::to_string(old.len) + "\n";
    auto lines_of = [&](int fid) {
        std::string d = del_file(fid);
        int n = 0;
        for (size_t at = 0; (at = d.find(line, at)) != std::string::npos; at += line.size())
            if (at == 0 || d[at - 1] == '\n') n++;
        return n;
    };
    const int on = left == Left::kTorn ? old.fid : fresh;
    for (const char *g : {"misc.test", "alt.test"}) {
        EXPECT_EQ(records(g)[3].fid, on) << g;
        if (left == Left::kCancelled) {
            EXPECT_FALSE(readable(g, 3)) << g;
        } else {
            EXPECT_EQ(stored(g, 3), text) << g;
        }
    }
    EXPECT_EQ(lines_of(old.fid), left == Left::kTorn ? 0 : 1) << "the old copy listed dead, once";
    EXPECT_EQ(lines_of(fresh), left == Left::kCancelled ? 1 : 0) << "the copy listed dead only when removed";
    if (left != Left::kTorn) {
        EXPECT_GE(dbn[old.fid].free, old.len) << "its space counted as slack";
    }
    // An index made again from the buckets finds each article once.
    ASSERT_EQ(db_rebuild_index_now(), 1);
    int live = 0;
    for (auto &[num, m] : records("misc.test")) live += m.len > 0;
    EXPECT_EQ(live, left == Left::kCancelled ? 8 : 9);
    if (left != Left::kCancelled) {
        EXPECT_EQ(stored("alt.test", 3), text);
    }
}

std::string left_name(const ::testing::TestParamInfo<Left> &info) {
    static const char *const kNames[] = {"CopyWrittenNothingPatched", "FirstGroupPatchedNotTheCrossPost",
                                         "EveryRecordPatched", "ArticleCancelledBeforeTheStop", "CopyTorn"};
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Stops, SettleTest,
                         ::testing::Values(Left::kOld, Left::kPart, Left::kNew, Left::kCancelled, Left::kTorn),
                         left_name);

}  // namespace
