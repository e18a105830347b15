// Tests of taking in a bucket sort: a patch that moves two records puts the
// sorted bucket in place and points the index at the new offsets, and a
// failed sort or a sorted file of the wrong size leaves bucket and index as
// they were; the sorter gets its arguments whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lib/file.h"
#include "lib/vopal.h"
#include "server/store/db_int.h"
#include "tests/server/expire_fixture.h"

namespace {

// Plays the part of the external bucket sorter: it writes a sorted bucket and a patch file by
// hand, then has bsort_process() take them in. SetUp() files two articles that lie next to each
// other in one bucket and keeps their index records and the bucket's bytes as the reference.
// write_sort() swaps the two records, and the tests compare index, bucket and readability with
// that reference. A last test starts a script in the sorter's place to see the arguments it
// receives.
class BsortTest : public ExpireTest {
protected:
    void SetUp() override {
        ExpireTest::SetUp();
        ASSERT_EQ(put("<first@x>", 1, {{"misc.test", 2}}), 1);
        ASSERT_EQ(put("<second@x>", 1, {{"alt.test", 2}}), 1);
        // The offsets and the bucket text are read only after the flush, since later checks
        // compare both with what is on disk.
        db_flush2();
        a = records("misc.test").at(2);
        b = records("alt.test").at(2);
        ASSERT_EQ(a.fid, b.fid);
        ASSERT_EQ(b.pnt, a.pnt + a.len) << "the fixture files the two records one after the other";
        bucket = fid_name(a.fid);
        text = testutil::read_file(bucket);
    }
    std::string patch_path() const { return dir + "/work/vopalsrt.pat"; }
    std::string sorted_path() const { return bucket.substr(0, bucket.rfind('/')) + "/vopalsrt.itm"; }
    // The sorter's output: the second record before the first.
    void write_sort(int isok, long long cut = 0) {
        // Joins the bytes before the pair, the second record, the first record and the rest, so
        // the length stays the same. A cut above zero drops that many bytes from the end to give a
        // file of the wrong size.
        std::string s = text.substr(0, a.pnt) + text.substr(b.pnt, b.len) + text.substr(a.pnt, a.len) +
                        text.substr(b.pnt + b.len);
        testutil::write_file(sorted_path(), s.substr(0, s.size() - cut));
        PHEAD h{};
        h.version = kPatchVersion;
        h.nitem = isok ? 2 : 0;
        h.isok = isok;
        h.ibkt = a.fid;
        h.istart = 0;
        h.iend = 1000;
        snprintf(h.msg, sizeof h.msg, "%s", isok ? "sorted 2 items" : "out of memory");
        // The patch is the raw header followed directly by the raw items. After a failed sort the
        // item count is 0 and no items follow.
        std::string p(reinterpret_cast<const char *>(&h), sizeof h);
        if (isok) {
            // Each item carries group, article number, old offset, new offset and length. With the
            // first record at 100, 40 bytes long, and the second at 140, 60 bytes long, the second
            // moves to 100 and the first to 160, which is a.pnt + b.len.
            ITEM items[2] = {{static_cast<int32_t>(a.gid), 2, a.pnt, a.pnt + b.len, a.len, 0},
                             {static_cast<int32_t>(b.gid), 2, b.pnt, a.pnt, b.len, 0}};
            p.append(reinterpret_cast<const char *>(items), sizeof items);
        }
        testutil::write_file(patch_path(), p);
    }
    // Checks the bucket's bytes and the index offsets separately, because a change to just one of
    // them would leave records that cannot be found.
    void expect_untouched() {
        EXPECT_EQ(testutil::read_file(bucket), text);
        EXPECT_EQ(records("misc.test").at(2).pnt, a.pnt);
        EXPECT_EQ(records("alt.test").at(2).pnt, b.pnt);
        EXPECT_TRUE(readable("misc.test", 2));
        EXPECT_TRUE(readable("alt.test", 2));
    }
    MREC a{}, b{};
    std::string bucket, text;
};

TEST_F(BsortTest, PatchPointsTheIndexAtTheSortedBucket) {
    write_sort(1);
    ASSERT_EQ(bsort_process(patch_path().c_str()), 1);
    MREC na = records("misc.test").at(2), nb = records("alt.test").at(2);
    EXPECT_EQ(na.fid, nb.fid);
    EXPECT_EQ(na.pnt, a.pnt + b.len);
    EXPECT_EQ(nb.pnt, a.pnt);
    std::string now = testutil::read_file(fid_name(na.fid));
    EXPECT_EQ(now.substr(na.pnt, na.len), text.substr(a.pnt, a.len)) << "the index finds each record's own bytes";
    EXPECT_EQ(now.substr(nb.pnt, nb.len), text.substr(b.pnt, b.len));
    EXPECT_EQ(access(sorted_path().c_str(), F_OK), -1);
    // The sorted bucket may keep the old number or get a new one. Only with a new number must the
    // old file be gone.
    if (na.fid != a.fid) {
        EXPECT_EQ(access(bucket.c_str(), F_OK), -1) << "the old bucket goes";
    }
    // Clears the cache so that the reads below have to go through the new offsets.
    db_clear_cache("test");
    EXPECT_TRUE(readable("misc.test", 2));
    EXPECT_TRUE(readable("alt.test", 2));
}

TEST_F(BsortTest, FailedSortOrWrongSizeChangesNothing) {
    write_sort(0);
    EXPECT_EQ(bsort_process(patch_path().c_str()), 0);
    EXPECT_TRUE(logged("vopalsrt failed, examine vopalsrt.log out of memory"));
    expect_untouched();

    // The patch itself reports success here; only the sorted file is one byte short. This second
    // half can reuse the same bucket because the failed sort before it changed nothing.
    write_sort(1, 1);
    EXPECT_EQ(bsort_process(patch_path().c_str()), 0);
    EXPECT_TRUE(logged("bsort: sorted bucket is wrong size, ignoring it"));
    expect_untouched();
}

// The sorter is started with an argument vector: a program directory and a
// work area whose paths hold blanks and pass 200 characters reach it whole.
TEST_F(BsortTest, SorterGetsEachArgumentWhole) {
    std::string bin = dir + "/Sorter Programs", work = dir + "/Work Area " + std::string(200, 'w');
    std::string got = dir + "/args";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    // The script writes its arguments to a temporary name and then renames it, so the wait below
    // cannot pick up a half-written list.
    testutil::write_file(bin + "/vopalsrt", "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " + got + ".tmp\nmv " +
                                              got + ".tmp " + got + "\n");
    chmod((bin + "/vopalsrt").c_str(), 0755);
    settings({"CONFIG " + bin, "WORKAREA " + work, "BUCKET_SORT_MAX 77"});
    ASSERT_EQ(bsort_spawn(a.fid), 1);
    // The sorter runs as a separate process, so the test polls for its output, 500 times 10 ms or
    // about five seconds at most.
    for (int i = 0; i < 500 && !lib_exists(got.c_str()); i++) usleep(10000);
    bsort_spawn_release();
    // One argument per line: program, bucket path, bucket number, patch path, the bucket's start
    // and end, and the configured maximum. A path split at a blank would add lines, and a
    // truncated one would differ.
    std::string want = bin + "/vopalsrt\n" + bucket + "\n" + std::to_string(a.fid) + "\n" + work +
                       "/vopalsrt.pat\n" + std::to_string(dbn_start[a.fid]) + "\n" +
                       std::to_string(dbn_end[a.fid]) + "\n77\n";
    EXPECT_EQ(testutil::read_file(got), want);
}

}  // namespace
