// Tests of the bucket sorter: the order it writes, the patch it leaves for
// the store, and the failed patch of every kind of damaged or unusable bucket.
#include "utils/srt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/vopal.h"
#include "tests/testutil.h"

namespace {

using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

// One bucket record as the store writes it.
std::string rec(int gid, int num, const std::string &text) {
    // The header takes 28 bytes and the closing "^" one more, so a record is 29 bytes longer than
    // its text. The length field counts the text alone: rec(1, 1, "a") is
    // "~00000001:0000000001:000001:a^", 30 bytes.
    char head[40];
    snprintf(head, sizeof head, "~%08zu:%010d:%06d:", text.size(), num, gid);
    return head + text + "^";
}

// present stays false when the file is too short to hold a PHEAD, which keeps a missing patch
// apart from a patch that reports failure.
struct Patch {
    PHEAD head{};
    std::vector<ITEM> items;
    bool present = false;
};

Patch read_patch(const std::string &path) {
    Patch p;
    std::string bytes = read_file(path);
    if (bytes.size() < sizeof(PHEAD)) return p;
    p.present = true;
    memcpy(&p.head, bytes.data(), sizeof p.head);
    // The file is one PHEAD followed by ITEMs back to back; an incomplete ITEM at the end is not
    // counted. memcpy is used because the bytes of a string need not be aligned for these structs.
    for (size_t at = sizeof(PHEAD); at + sizeof(ITEM) <= bytes.size(); at += sizeof(ITEM)) {
        ITEM it;
        memcpy(&it, bytes.data() + at, sizeof it);
        p.items.push_back(it);
    }
    return p;
}

// A bucket in spool/, the work directory work/, and one run of the sorter.
struct SortRun {
    // dir must stay the first member: bucket and work are initialised from it, in the order of
    // declaration.
    TempDir dir;
    std::string bucket = dir.file("db_7.itm");
    std::string work = dir.file("work");
    int status = -1;

    SortRun() { std::filesystem::create_directory(work); }
    int run(const std::string &bytes, const char *limit = nullptr) {
        write_file(bucket, bytes);
        return run_only(limit);
    }
    // Runs the sorter on whatever is on disk, so a test can leave the bucket out. 7 comes back in
    // the patch as ibkt, and 100 and 250 as istart and iend.
    int run_only(const char *limit = nullptr) {
        std::string patch = work + "/vopalsrt.pat";
        std::vector<std::string> args = {"vopalsrt", bucket, "7", patch, "100", "250"};
        if (limit) args.push_back(limit);
        std::vector<char *> argv;
        // The pointers are taken only once args is complete, since a later push_back could move
        // the strings and leave them dangling.
        for (std::string &a : args) argv.push_back(a.data());
        status = srt_main(static_cast<int>(argv.size()), argv.data());
        return status;
    }
    Patch patch() const { return read_patch(work + "/vopalsrt.pat"); }
    // The sorted records are written beside the bucket, while the patch and the log are in the
    // work directory.
    std::string items() const { return read_file(dir.file("vopalsrt.itm")); }
    std::string log() const { return read_file(work + "/vopalsrt.log"); }
};

struct Rec {
    int gid, num;
    const char *text;
};

struct OrderCase {
    const char *why;
    std::vector<Rec> in;
    std::vector<int> order;  // indexes into in, in the order they must be written
};

// Each case is checked twice: the sorted file byte for byte, and the patch item by item against
// offsets worked out here.
TEST(Sorter, WritesRecordsByGroupThenNumberAndPatchesEveryMove) {
    const OrderCase cases[] = {
        {"a lower group goes first", {{5, 1, "five\r\n\r\nbody"}, {3, 1, "three\r\n\r\nx"}}, {1, 0}},
        {"within a group by number", {{3, 9, "nine\r\n\r\n"}, {3, 2, "two\r\n\r\nlonger body"}},
         {1, 0}},
        {"number compares as a number, not text",
         {{4, 10, "ten\r\n\r\n"}, {4, 9, "nine\r\n\r\n"}, {2, 100, "a\r\n\r\n"}},
         {2, 1, 0}},
        {"already sorted stays", {{1, 1, "a\r\n\r\n"}, {1, 2, "b\r\n\r\n"}}, {0, 1}},
    };
    for (const OrderCase &c : cases) {
        SortRun r;
        std::string bucket;
        std::vector<int> offset;
        for (const Rec &x : c.in) {
            // The record's position in the unsorted bucket, which the patch must give back as
            // wasat.
            offset.push_back(static_cast<int>(bucket.size()));
            bucket += rec(x.gid, x.num, x.text);
        }
        ASSERT_EQ(r.run(bucket), 0) << c.why;
        std::string want_items;
        for (int i : c.order) want_items += rec(c.in[i].gid, c.in[i].num, c.in[i].text);
        EXPECT_EQ(r.items(), want_items) << c.why;
        Patch p = r.patch();
        ASSERT_TRUE(p.present) << c.why;
        EXPECT_EQ(p.head.version, 100) << c.why;
        EXPECT_EQ(p.head.isok, 1) << c.why;
        EXPECT_EQ(p.head.ibkt, 7) << c.why;
        EXPECT_EQ(p.head.istart, 100) << c.why;
        EXPECT_EQ(p.head.iend, 250) << c.why;
        ASSERT_EQ(p.head.nitem, static_cast<int>(c.order.size())) << c.why;
        ASSERT_EQ(p.items.size(), c.order.size()) << c.why;
        int start = 0;
        // In the first case the records are 41 and 39 bytes long and change places. The patch then
        // lists group 3 with wasat 41, start 0, len 39, and group 5 with wasat 0, start 39, len
        // 41. len covers the whole record, header and closing mark included.
        for (size_t k = 0; k < c.order.size(); k++) {
            const Rec &x = c.in[c.order[k]];
            const ITEM &it = p.items[k];
            int len = static_cast<int>(rec(x.gid, x.num, x.text).size());
            EXPECT_EQ(it.gid, x.gid) << c.why;
            EXPECT_EQ(it.item, x.num) << c.why;
            EXPECT_EQ(it.wasat, offset[c.order[k]]) << c.why;
            EXPECT_EQ(it.start, start) << c.why;
            EXPECT_EQ(it.len, len) << c.why;
            start += len;
        }
        EXPECT_FALSE(std::filesystem::exists(r.work + "/vopalsrt.tmp")) << c.why;
        std::string bytes = read_file(r.bucket);
        EXPECT_EQ(bytes, bucket) << c.why << ": the bucket itself is never changed";
    }
}

// Before the sort the groups alternate 1, 2, 1, 2, so no record follows one of its own group.
// Afterwards they run 1, 1, 2, 2, and two of the four do, which is the 50.00%.
TEST(Sorter, ReportsContiguityBeforeAndAfter) {
    SortRun r;
    ASSERT_EQ(r.run(rec(1, 1, "a") + rec(2, 1, "b") + rec(1, 2, "c") + rec(2, 2, "d")), 0);
    EXPECT_STREQ(r.patch().head.msg, "VopalSrt bkt 7 Was 0 (0.00%) now 2 (50.00%)\n");
    std::string log = r.log();
    EXPECT_NE(log.find(" Contig was 0 (0.00%) now 2 (50.00%)\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Sorted 4 items in bucket " + r.bucket + "\n"), std::string::npos) << log;
    // The last nine records written are logged; with four, all of them.
    EXPECT_NE(log.find(" Writing item 2:2\n"), std::string::npos) << log;
}

// A zero byte where the next "~" should stand is a normal end, not damage: the run succeeds and
// what lies behind it reaches neither the sorted file nor the patch.
TEST(Sorter, ZeroByteAtRecordBoundaryEndsTheData) {
    SortRun r;
    std::string good = rec(9, 1, "z") + rec(8, 1, "y");
    ASSERT_EQ(r.run(good + std::string(1, '\0') + "garbage that is no record"), 0);
    EXPECT_EQ(r.items(), rec(8, 1, "y") + rec(9, 1, "z"));
    EXPECT_EQ(r.patch().head.nitem, 2);
}

struct DamageCase {
    const char *why;
    std::string bucket;
    const char *line;  // logged for the record that fails
    int parsed;        // records taken before it
};

TEST(Sorter, DamagedBucketLeavesFailedPatch) {
    const std::string ok = rec(3, 1, "fine");
    // Rows that begin with ok have one good record before the damage and so expect parsed 1. The
    // row running past the end expects 2, because its header is sound and the record is counted
    // before its length is found to be too long. A length of -29 cancels the 29 bytes around the
    // text, so the reader would advance by 0.
    const DamageCase cases[] = {
        {"record mark missing", ok + "x" + rec(3, 2, "t").substr(1), "Start char wrong (x", 1},
        {"length not closed", ok + "~00000004;0000000002:000003:", "No colon after tlen (~", 1},
        {"number not closed", "~00000004:00000002-000003:text^", "No colon after item (~", 0},
        {"group not closed", "~00000004:0000000002:000003?text^", "No colon after gid (~", 0},
        {"record above 20000000 bytes", "~20000000:0000000001:000003:", "tlen too big (~", 0},
        {"negative length would stand still", ok + "~-0000029:0000000001:000003:",
         "tlen too small (~", 1},
        {"negative length that steps back", "~-0000010:0000000001:000003:abc",
         "tlen too small (~", 0},
        {"group id 500001", ok + rec(500001, 1, "x"), "gid too big (~", 1},
        {"group id 0", rec(0, 1, "x"), "gid too small (~", 0},
        {"last record runs past the end", ok + "~00000100:0000000001:000003:short",
         "skipped past end ", 2},
        {"header cut at the end", ok + "~0000", "No colon after tlen (~0000", 1},
    };
    for (const DamageCase &c : cases) {
        SortRun r;
        EXPECT_EQ(r.run(c.bucket), 1) << c.why;
        Patch p = r.patch();
        ASSERT_TRUE(p.present) << c.why;
        EXPECT_EQ(p.head.isok, 0) << c.why;
        EXPECT_EQ(p.head.nitem, c.parsed) << c.why;
        EXPECT_EQ(p.head.ibkt, 7) << c.why;
        // nitem tells how far the reading got, but no ITEM follows the header of a failed patch.
        EXPECT_TRUE(p.items.empty()) << c.why;
        // The patch carries the same message for every kind of damage; only the log tells which
        // check failed and at what text.
        EXPECT_STREQ(p.head.msg, "Invalid character in bucket file\n") << c.why;
        std::string log = r.log();
        EXPECT_NE(log.find(c.line), std::string::npos) << c.why << "\n" << log;
        EXPECT_NE(log.find("Failed, read " + std::to_string(c.parsed) + " items in bucket "),
                  std::string::npos)
            << c.why;
    }
}

TEST(Sorter, UnusableBucketLeavesFailedPatchWithItsReason) {
    struct Case {
        const char *why;
        bool make;
        std::string bytes;
        const char *limit;
        std::string msg_start;
    };
    // These two records take 39 and 31 bytes, so the message must read "70>50" against the limit
    // of 50.
    const std::string two = rec(1, 1, "aaaaaaaaaa") + rec(1, 2, "bb");
    const Case cases[] = {
        {"no bucket file", false, "", nullptr, "Couldn't open ("},
        {"empty bucket", true, "", nullptr, "Bucket was empty?\n"},
        {"bucket over the memory limit", true, two, "50",
         "Bucket was too large to sort " + std::to_string(two.size()) +
             ">50 increase BUCKET_SORT_MAX if you have enough RAM\n"},
    };
    for (const Case &c : cases) {
        SortRun r;
        if (c.make) write_file(r.bucket, c.bytes);
        // run_only is used because run would write the bucket, and the first case needs it to be
        // absent.
        EXPECT_EQ(r.run_only(c.limit), 1) << c.why;
        Patch p = r.patch();
        EXPECT_EQ(p.head.isok, 0) << c.why;
        // Only the start is compared, as the message for a bucket that cannot be opened goes on
        // after the bracket.
        EXPECT_EQ(std::string(p.head.msg).substr(0, c.msg_start.size()), c.msg_start) << c.why;
        EXPECT_FALSE(std::filesystem::exists(r.dir.file("vopalsrt.itm"))) << c.why;
    }
}

// Taken literally, a limit of 0 would refuse this 60-byte bucket as too large.
TEST(Sorter, MemoryLimitBelowOneMeansTheDefault) {
    SortRun r;
    EXPECT_EQ(r.run(rec(2, 1, "b") + rec(1, 1, "a"), "0"), 0);
    EXPECT_EQ(r.patch().head.isok, 1);
}

TEST(Sorter, FewerThanFiveArgumentsOnlyPrintUsage) {
    TempDir dir;
    std::string bucket = dir.file("db_1.itm");
    std::string patch = dir.file("vopalsrt.pat");
    write_file(bucket, rec(2, 1, "b") + rec(1, 1, "a"));
    // The program name and four arguments, one short of what a run needs. The bucket is valid and
    // out of order, so a run that did start would show by the files it leaves. The usage call
    // returns 0, not the 1 of a failed sort.
    std::vector<std::string> args = {"vopalsrt", bucket, "1", patch, "0"};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    EXPECT_EQ(srt_main(static_cast<int>(argv.size()), argv.data()), 0);
    EXPECT_FALSE(std::filesystem::exists(patch));
    EXPECT_FALSE(std::filesystem::exists(dir.file("vopalsrt.itm")));
}

TEST(Sorter, OversizedLogIsEmptiedBeforeTheRun) {
    SortRun r;
    write_file(r.work + "/vopalsrt.log", std::string(2000001, 'x'));
    ASSERT_EQ(r.run(rec(1, 1, "a")), 0);
    std::string log = r.log();
    EXPECT_LT(log.size(), 2000u);
    // Eleven x in a row can only come from the old filling, so none of it may remain.
    EXPECT_EQ(log.find('x' + std::string(10, 'x')), std::string::npos);
    // Each line: the first 19 characters of the date text, a blank, the text.
    ASSERT_GT(log.size(), 20u);
    EXPECT_EQ(log.substr(19, 7), " Sort (");
}

}  // namespace
