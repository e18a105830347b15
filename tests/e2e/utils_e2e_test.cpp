// End-to-end tests of the offline utilities on fixture files: the bucket
// sorter on a small bucket, with its patch file checked byte for byte, and
// the usage report on two days of usage logs, with its exact output.
#ifdef VOPAL_SRT_BIN

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/e2e/prog_run.h"
#include "tests/testutil.h"

namespace {

using testutil::read_file;

const std::string kData = std::string(VOPAL_TEST_DATA) + "/utils";

void put32(std::string *out, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; i++) out->push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

// The patch file the store must find: the 424-byte head, then one 24-byte
// record per article in the order written.
std::string expected_patch() {
    struct Row {
        int32_t gid, item, wasat, start, len;
    };
    const Row rows[] = {
        {3, 2, 366, 0, 109},
        {3, 40, 116, 109, 110},
        {7, 11, 226, 219, 140},
        {7, 12, 0, 359, 116},
    };
    std::string p;
    for (int32_t v : {100, 4, 1, 12, 40, 97}) put32(&p, v);  // version nitem isok ibkt istart iend
    p.append(200, '\0');
    std::string msg = "VopalSrt bkt 12 Was 0 (0.00%) now 2 (50.00%)\n";
    p += msg;
    p.append(200 - msg.size(), '\0');
    for (const Row &r : rows) {
        for (int32_t v : {r.gid, r.item, r.wasat, r.start, r.len}) put32(&p, v);
        put32(&p, 0);
    }
    return p;
}

TEST(SorterE2E, SortsABucketAndLeavesItsPatch) {
    if (std::endian::native != std::endian::little) GTEST_SKIP() << "patch is in host order";
    testutil::TempDir dir;
    std::string spool = dir.file("spool");
    std::string work = dir.file("work");
    std::filesystem::create_directory(spool);
    std::filesystem::create_directory(work);
    std::string bucket = spool + "/db_12.itm";
    std::filesystem::copy_file(kData + "/db_12.itm", bucket);
    e2e::Proc p = e2e::run_prog(
        {VOPAL_SRT_BIN, bucket, "12", work + "/vopalsrt.pat", "40", "97", "120000000"},
        e2e::env_with({}));
    EXPECT_EQ(p.status, 0) << p.text;
    EXPECT_EQ(read_file(work + "/vopalsrt.pat"), expected_patch());
    EXPECT_EQ(read_file(spool + "/vopalsrt.itm"), read_file(kData + "/db_12.sorted"));
    EXPECT_EQ(read_file(bucket), read_file(kData + "/db_12.itm"));
    EXPECT_NE(read_file(work + "/vopalsrt.log").find(" Sorted 4 items in bucket " + bucket + "\n"),
              std::string::npos);
}

TEST(SorterE2E, FailedSortStillLeavesAPatchAndStatusOne) {
    testutil::TempDir dir;
    std::string bucket = dir.file("db_3.itm");
    testutil::write_file(bucket, "~00000004:0000000001:500001:text^");
    e2e::Proc p = e2e::run_prog({VOPAL_SRT_BIN, bucket, "3", dir.file("vopalsrt.pat"), "0", "0"},
                                e2e::env_with({}));
    EXPECT_EQ(p.status, 1) << p.text;
    std::string patch = read_file(dir.file("vopalsrt.pat"));
    ASSERT_EQ(patch.size(), 424u);
    std::string head;
    for (int32_t v : {100, 0, 0, 3, 0, 0}) put32(&head, v);
    EXPECT_EQ(patch.substr(0, 24), head);
    EXPECT_EQ(patch.substr(224, 34), std::string("Invalid character in bucket file\n") + '\0');
}

TEST(UsageE2E, ReportsUsersByReadsWithTheirGroups) {
    e2e::Proc p = e2e::run_prog({VOPAL_USE_BIN, "-by", "user", "-sort", "reads", "-detail",
                                 "u_20240301.log", "u_20240302.log", "u_missing.log"},
                                e2e::env_with({}), kData);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.text, read_file(kData + "/vuse_user_reads.out"));
}

}  // namespace

#endif  // VOPAL_SRT_BIN
