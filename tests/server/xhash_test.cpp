// xhash_test.cpp: overview hash files: names, byte layout, reading back,
// corrupt files, expiry.
#include "server/overview/xhash.h"

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/server/hist_fixture.h"

namespace {

// Stores overview lines through xhash_add, reads them back through xhash_get and compares the
// block files on disk byte for byte with images built here. The module keeps the current block
// file open between calls and its header reaches the disk late, so the tests call xhash_close
// before they look at a file or replace it. The fixture gives the module a root below the test's
// own directory. The expiry fixture further down adds a stored group, because expiry needs to know
// which articles still exist.
class XhashTest : public HistTest {
protected:
    std::string root;
    void SetUp() override {
        HistTest::SetUp();
        root = dir + "/xov";
        xhash_init(root.c_str());
    }
    void TearDown() override {
        xhash_close();
        HistTest::TearDown();
    }
    // Spelled out here instead of calling xhash_fname, so that the module's naming is checked
    // against a second source. Group 1234, block 1 gives /hash/34/1234/x1.xov under the root.
    std::string file(int gid, int block) const {
        return root + "/hash/" + std::to_string(gid % 100) + "/" + std::to_string(gid) + "/x" +
               std::to_string(block) + ".xov";
    }
    static std::string le(int32_t v) {
        std::string b(4, '\0');
        // Low byte first whatever the host's byte order: 300 becomes 2c 01 00 00. The cast to
        // unsigned keeps the shift free of sign bits.
        for (int i = 0; i < 4; i++) b[i] = (char)((uint32_t)v >> (8 * i));
        return b;
    }
    // The file of one block holding the given lines at the given slots, as
    // this module writes it.
    static std::string block_file(const std::vector<std::pair<int, std::string>> &lines) {
        std::string head(kXhashHeader, '\0'), body;
        for (auto &[slot, text] : lines) {
            // A slot is eight bytes, the line's offset and then its length. Offsets count from the
            // start of the file, so the first line sits at kXhashHeader; slots not named stay
            // zero.
            head.replace(8 * slot, 8, le(kXhashHeader + (int)body.size()) + le((int)text.size()));
            body += text;
        }
        return head + body;
    }
    int add(int gid, int num, const std::string &line) {
        char err[kXhashErr];
        return xhash_add(gid, num, line.data(), (int)line.size(), err);
    }
    // The line of an article, or "" with the error text in *err.
    std::string get(int gid, int num, std::string *err = nullptr, int size = 19998) {
        std::vector<char> buf(size);
        // Filled beforehand so that a call that leaves the error text untouched shows up as "junk"
        // where a test expects an empty text.
        char e[kXhashErr] = "junk";
        int len = -1;
        int ok = xhash_get(gid, num, buf.data(), size, &len, e);
        if (err) *err = e;
        if (!ok) return "";
        // The reported length leaves out the terminator, and the line must hold no NUL byte of its
        // own.
        EXPECT_EQ((int)strlen(buf.data()), len);
        return std::string(buf.data(), len);
    }
};

TEST_F(XhashTest, FileNamesFollowGroupIdAndBlock) {
    EXPECT_EQ(std::string(xhash_path(1234)), root + "/hash/34/1234");
    EXPECT_EQ(std::string(xhash_fname(1234, 1)), file(1234, 1));
    int block, slot;
    // A block covers 100 numbers: 199 / 100 is block 1, and the remainder 99 is its last slot.
    xhash_bucket(199, &block, &slot);
    EXPECT_EQ(block, 1);
    EXPECT_EQ(slot, 99);
}

TEST_F(XhashTest, LineIsStoredBehindTheHeaderAndTheSlotPointsAtIt) {
    const std::string line = "199\tSubject\tFrom\tDate\t<m@x>\t\t100\t3\n";
    ASSERT_EQ(add(1234, 199, line), 1);
    EXPECT_EQ(get(1234, 199), line) << "found before the header reaches the disk";
    xhash_close();
    EXPECT_EQ(testutil::read_file(file(1234, 1)), block_file({{99, line}}));
    EXPECT_EQ(get(1234, 199), line) << "and after it was re-read";
}

TEST_F(XhashTest, LineWrittenAgainIsAppendedAndTheSlotMoves) {
    ASSERT_EQ(add(7, 5, "first\n"), 1);
    ASSERT_EQ(add(7, 5, "second\n"), 1);
    xhash_close();
    std::string want = block_file({{5, "first\n"}});
    // The six bytes of "first\n" stay in the file as dead space. Slot 5, at byte 40, now points
    // just behind them with the new length 7.
    want.replace(8 * 5, 8, le(kXhashHeader + 6) + le(7));
    EXPECT_EQ(testutil::read_file(file(7, 0)), want + "second\n");
    EXPECT_EQ(get(7, 5), "second\n");
}

TEST_F(XhashTest, ReadsAndWritesAcrossBlocksAndGroups) {
    for (int n = 0; n < 450; n += 3)
        ASSERT_EQ(add(5, n, "line " + std::to_string(n) + "\n"), 1) << n;
    // 105 % 100 is 5, so this group shares the directory hash/5 with group 5. The same article
    // number must still lead to its own file.
    ASSERT_EQ(add(105, 3, "other group\n"), 1);
    for (int n = 0; n < 450; n++) {
        std::string err;
        std::string got = get(5, n, &err);
        EXPECT_EQ(got, n % 3 ? "" : "line " + std::to_string(n) + "\n") << n;
        // A number without a line is an ordinary miss and must leave the error text empty.
        EXPECT_EQ(err, "") << n;
    }
    EXPECT_EQ(get(105, 3), "other group\n");
    EXPECT_EQ(get(205, 3), "") << "same directory number, other group";
    EXPECT_EQ(get(5, -1), "");
    EXPECT_EQ(add(5, -1, "x\n"), 0) << "negative numbers have no slot";
}

// One damaged file and what reading slot 3 of it must do. The error text is compared as a prefix,
// so an empty err accepts any text.
struct Damage {
    const char *why;
    std::string file;  // the block file before the read
    int size;          // the caller's buffer
    const char *err;   // start of the error text
    bool gone;         // the file is deleted
};

TEST_F(XhashTest, CorruptFilesAreDeletedAndTooSmallBuffersRefused) {
    const std::string ok = "12345678\n";
    std::string huge = block_file({{3, ok}});
    // Slot 3 starts at byte 24 and its length at byte 28; one more than kXhashMaxLine is the
    // smallest length that must be refused.
    huge.replace(8 * 3 + 4, 4, le(kXhashMaxLine + 1));
    std::string past_end = block_file({{3, ok}});
    past_end.replace(8 * 3, 4, le(5000));
    const Damage cases[] = {
        {"no line feed at the end", block_file({{3, "12345678x"}}), 100,
         "fread failed, deleting corrupt xover index3", true},
        {"impossible length", huge, 100,
         "xhash: fread failed, deleting corrupt xover index2 invalid sz", true},
        {"line past the end of the file", past_end, 100,
         "fread failed, deleting corrupt xover index", true},
        {"line as long as the buffer", block_file({{3, ok}}), 9,
         "Cannot return xover data as buffer is too small 9 >9", false},
        {"header cut short", block_file({}).substr(0, 300), 100, "", false},
    };
    for (const Damage &c : cases) {
        // The cases share one file name, so the file of the case before must be closed before its
        // bytes are replaced.
        xhash_close();
        std::filesystem::create_directories(root + "/hash/9/9");
        testutil::write_file(file(9, 0), c.file);
        std::string err;
        EXPECT_EQ(get(9, 3, &err, c.size), "") << c.why;
        EXPECT_EQ(err.rfind(c.err, 0), 0u) << c.why << ": " << err;
        xhash_close();
        EXPECT_EQ(access(file(9, 0).c_str(), F_OK) != 0, c.gone) << c.why;
    }
    EXPECT_TRUE(logged("Why couldn't we read the entire header?"));
    EXPECT_EQ(get(9, 4), "") << "a missing file holds no line";
}

TEST_F(XhashTest, FileWithACutHeaderStartsAgainWhenWritten) {
    std::filesystem::create_directories(xhash_path(9));
    // If these bytes were taken as slots they would point at nonsense. The write below must drop
    // them all, leaving a full header with slot 4 alone in use.
    testutil::write_file(file(9, 0), std::string(300, 'z'));
    ASSERT_EQ(add(9, 4, "fresh line\n"), 1);
    xhash_close();
    EXPECT_EQ(testutil::read_file(file(9, 0)), block_file({{4, "fresh line\n"}}));
    EXPECT_EQ(get(9, 4), "fresh line\n");
}

class XhashExpiry : public XhashTest {
protected:
    int g = -1;
    // Hides the base method of the same name, hence the qualified call. It must run before
    // xhash_expire, since g is -1 until then.
    void store_group(int gid, const std::vector<int> &nums, int low, int high) {
        g = HistTest::store_group("alt.expire", gid, nums, low, high);
    }
    bool has(int gid, int block) const { return access(file(gid, block).c_str(), F_OK) == 0; }
};

TEST_F(XhashExpiry, DropsBlocksOutsideTheRangeOrWithoutArticles) {
    store_group(42, {260, 270, 1001, 1019}, 250, 1020);  // nothing left between 500 and 599
    for (int b : {0, 1, 2, 5, 10, 11}) ASSERT_EQ(add(42, b * 100 + 1, "l\n"), 1) << b;
    xhash_close();
    testutil::write_file(xhash_path(42) + std::string("/notes.txt"), "keep");
    // Begins and ends like a block file but has no number in between, so expiry must leave it
    // alone.
    testutil::write_file(xhash_path(42) + std::string("/xabc.xov"), "keep");
    xhash_expire(g, 42, 250, 1020, 0);
    for (int b : {0, 1, 5, 11}) EXPECT_FALSE(has(42, b)) << b;
    for (int b : {2, 10}) EXPECT_TRUE(has(42, b)) << b;
    EXPECT_EQ(access((xhash_path(42) + std::string("/xabc.xov")).c_str(), F_OK), 0);
    xhash_delete(42);
    for (int b : {2, 10}) EXPECT_FALSE(has(42, b)) << b;
    EXPECT_EQ(access((xhash_path(42) + std::string("/notes.txt")).c_str(), F_OK), 0);
}

TEST_F(XhashExpiry, ClosesTheOpenFileBeforeDeletingIt) {
    store_group(8, {}, 500, 600);
    ASSERT_EQ(add(8, 1, "old\n"), 1);  // open for update, header not yet written
    xhash_expire(g, 8, 500, 600, 0);
    EXPECT_FALSE(has(8, 0));
    // Had the module kept the deleted file open, this line would go into it and no new file would
    // appear. The new file must also carry nothing over from slot 1.
    ASSERT_EQ(add(8, 2, "new\n"), 1);
    xhash_close();
    EXPECT_EQ(testutil::read_file(file(8, 0)), block_file({{2, "new\n"}}));
}

}  // namespace
