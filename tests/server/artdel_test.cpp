// Tests of article deletion, disk use with its file, the expiry chunk size
// and the debug store.
#include <string>

#include "server/ctl/ctl.h"
#include "server/store/db.h"
#include "tests/server/group_fixture.h"
#include "tests/server/pipe_fixture.h"
#include "tests/server/db_helpers.h"


namespace {

// Checks the store's bookkeeping through what it leaves behind: return values, files in the work
// and spool directories, log lines and the recorded cancels. Disk use is tested as a running
// counter written out by a flush, and separately as a figure loaded from a prepared file. The
// chunk size and debug store tests first write their settings and then call the function that
// depends on them. The class adds only a reader for files in the work directory; the rest comes
// from the fixtures it builds on.
class Artdel : public PipeTest {
protected:
    std::string work(const std::string &name) const { return testutil::read_file(dir + "/work/" + name); }
};

// The file holds whole megabytes plus a remainder in bytes, while diskuse_get() answers in
// hundredths of a megabyte, so 1 meg and 1 byte reads as 100. Each flush comes before its file
// check because the check reads the file, not the counter.
TEST_F(Artdel, DiskUseCarriesWholeMegabytes) {
    EXPECT_EQ(diskuse_get(), 0);
    diskuse_add(1000000);
    diskuse_flush();
    EXPECT_EQ(work("diskuse.dat"), "megs 0 bytes 1000000\n") << "exactly 1,000,000 stays in the remainder";
    diskuse_add(1);
    diskuse_flush();
    EXPECT_EQ(work("diskuse.dat"), "megs 1 bytes 1\n");
    EXPECT_EQ(diskuse_get(), 100);
    diskuse_add(-2);
    diskuse_flush();
    EXPECT_EQ(work("diskuse.dat"), "megs 0 bytes 999999\n");
    // Taking 5,000,000 from 999,999 leaves -4,000,001. Borrowing until the remainder is positive
    // gives -5 megs and 999,999 bytes, hence the -5 in the log, and the total is then held at
    // zero.
    diskuse_add(-5000000);
    EXPECT_EQ(diskuse_get(), 0);
    EXPECT_TRUE(logged("diskuse: resetting megs to zero -5"));
    diskuse_set(123456);  // units of 100 bytes
    diskuse_flush();
    EXPECT_EQ(work("diskuse.dat"), "megs 12 bytes 345600\n");
}

// Each form is the first load of its own process (no store started: the
// store's start recounts the figure).
struct FileCase {
    const char *name, *text;
    int want;
};
class DiskUseFile : public GroupTest, public ::testing::WithParamInterface<FileCase> {};
TEST_P(DiskUseFile, Loads) {
    put("diskuse.dat", GetParam().text);
    EXPECT_EQ(diskuse_get(), GetParam().want);
}
// A bare number counts units of 100 bytes: 123456 is 12,345,600 bytes, or 1234 hundredths of a
// megabyte. In the two-part form, 3 megs and 990000 bytes give 300 + 99 = 399.
INSTANTIATE_TEST_SUITE_P(Forms, DiskUseFile,
                         ::testing::Values(FileCase{"MegsAndBytes", "megs 12 bytes 345\n", 1200},
                                           FileCase{"UpperCase", "MEGS 3 BYTES 990000\n", 399},
                                           FileCase{"OlderBareNumber", "123456\n", 1234},
                                           FileCase{"EmptyFile", "", 0}),
                         [](const auto &info) { return std::string(info.param.name); });

struct ChunkCase {
    const char *name;
    int space;
    const char *chunk;
    int want;
};
class KillMax : public Artdel, public ::testing::WithParamInterface<ChunkCase> {};
TEST_P(KillMax, FromTheSpoolSize) {
    const ChunkCase &c = GetParam();
    settings({"DISKSPACE " + std::to_string(c.space), std::string("EXPIRE_CHUNK ") + c.chunk});
    db_reload();
    ASSERT_EQ(db_total_space(), c.space);
    EXPECT_EQ(kill_max(), c.want);
}
// Without a setting the chunk is the space times 30, held between 50000 and 500000: 100 gives 3000
// and is raised, 30000 gives 900000 and is cut. The explicit 1234 lies below the minimum and still
// stands, so the bounds apply to the computed value alone.
INSTANTIATE_TEST_SUITE_P(Sizes, KillMax,
                         ::testing::Values(ChunkCase{"LargeSpoolTimes30", 5000, "", 150000},
                                           ChunkCase{"SmallSpoolRaisedToTheMinimum", 100, "", 50000},
                                           ChunkCase{"HugeSpoolCapped", 30000, "", 500000},
                                           ChunkCase{"SettingWins", 30000, "1234", 1234}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Artdel, DeletingRangesAndCrossPosts) {
    ASSERT_EQ(suck(simple("<x1@x>", "misc.test,alt.test")), 1);
    int m = group_find("misc.test"), a = group_find("alt.test");
    deps_cancels_mark();
    settings({"HANGING_FAST true"});
    EXPECT_EQ(item_delete_all(-1, m, 2), 1);
    // The article named in the call is recorded twice, before and after its cross post in the
    // other group.
    EXPECT_EQ(deps_cancels(), std::to_string(m) + ":2:item_delete:0 " + std::to_string(a) + ":2:item_delete:0 " +
                                std::to_string(m) + ":2:item_delete:0 ");
    EXPECT_TRUE(logged("Kill cross post alt.test:2"));
    EXPECT_EQ(item_delete_all(-1, m, 99), 0) << "no head";

    deps_cancels_mark();
    // A range whose start lies above its end is empty: it returns 0 and must record no cancel.
    EXPECT_EQ(item_delete_range(-1, m, 10, 5), 0);
    EXPECT_EQ(deps_cancels(), "");
    EXPECT_EQ(item_delete_range(-1, m, 0, 50), 1);
    EXPECT_TRUE(logged("item_delete_range : trimmed to 50->2"));
    EXPECT_EQ(deps_cancels().find(":3:"), std::string::npos) << "nothing above the high mark";
}

// With a limit of 3 the third article goes to slot 1, directly after slot 2, and replaces what was
// there. The last check only builds a file name, which needs no stored article.
TEST_F(Artdel, DebugStoreKeepsTheLastArticles) {
    settings({"DEBUG_STORE 3"});
    for (const char *t : {"one\r\n", "two\r\n", "three\r\n"}) {
        str_copysn(art, t);
        EXPECT_EQ(debug_store_item(art), 1);
    }
    EXPECT_EQ(testutil::read_file(file_store(1)), "three\r\n") << "the counter wrapped at 3";
    EXPECT_EQ(testutil::read_file(file_store(2)), "two\r\n");
    EXPECT_EQ(std::string(file_store(7)), dir + "/spool/store_7.itm");
}
}  // namespace
