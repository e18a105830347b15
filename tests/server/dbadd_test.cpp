// Storing articles: the bytes of bucket records and index records, cross-posts,
// refusals, the location string, and moving on to the next bucket.
#include "tests/server/db_fixture.h"

namespace {

// Drives the store through its public calls and then checks what reaches disk, mostly byte by
// byte. Each test runs on a fresh temporary directory: start() writes the settings and brings up
// three groups, articles go in through store() and db_add_link(), and the results come back
// through read_back() or from the raw bucket and index files. Stopping with db_exit(), or
// flushing, comes before the index file is examined. Reads by article number follow
// deps_group_marks(), which gives the group its range.
class Store : public ::testing::Test {
  protected:
    // The settings come first because the later steps work in the directories they name, and
    // db_init() comes last so that it finds the groups and their ids in place. Extra holds whole
    // settings lines, each with its newline.
    void start(const std::string &extra = "") {
        sd.settings(extra);
        deps_reset();
        db_malloc_groups();
        a = deps_group_add("alt.test", 7);
        b = deps_group_add("comp.lang.c", 70);
        c = deps_group_add("misc.misc", 1234);
        db_init();
    }
    std::string bucket(int fid) { return read_file(sd.path("spool/db_" + std::to_string(fid) + ".itm")); }
    // Callers stop the store with db_exit() first, so that the index records are on disk when the
    // file is read.
    std::string index() { return read_file(sd.path("work/dbi.idx")); }
    StoreDir sd;
    int a = -1, b = -1, c = -1;
};

TEST_F(Store, RecordsAreByteExact) {
    start();
    std::string t1 = article("one", "", 300), t2 = article("two", "", 100);
    ASSERT_EQ(store(a, 1, t1), 1);
    ASSERT_EQ(store(a, 2, t2), 1);
    db_exit();

    char head[40];
    // The frame is 28 bytes in front (tilde, 8 digits, colon, 10 digits, colon, 6 digits, colon)
    // and a closing caret, 29 in all. The fields are text length, article number and group id, and
    // the length counts the text alone.
    snprintf(head, sizeof head, "~%08d:%010d:%06d:", static_cast<int>(t1.size()), 1, 7);
    std::string rec1 = std::string(head) + t1 + "^";
    snprintf(head, sizeof head, "~%08d:%010d:%06d:", static_cast<int>(t2.size()), 2, 7);
    std::string rec2 = std::string(head) + t2 + "^";
    ASSERT_EQ(bucket(0), rec1 + rec2);

    std::string idx = index();
    ASSERT_EQ(idx.size(), 40u);
    struct Field { const char *what; int at, want; };
    // Index records are 20 bytes, so the second one's fields sit 20 further on: number at 4 and
    // 24, offset at 8 and 28, length at 12 and 32. The length here covers the frame too, unlike
    // the one inside the bucket. The jump at 16 is the byte position of the group's next record,
    // with -1 ending the chain.
    const Field fields[] = {
        {"article number", 4, 1},
        {"offset of the first record", 8, 0},
        {"length of the first record", 12, static_cast<int>(rec1.size())},
        {"jump to the second record", 16, 20},
        {"second article number", 24, 2},
        {"offset of the second record", 28, static_cast<int>(rec1.size())},
        {"length of the second record", 32, static_cast<int>(rec2.size())},
        {"end of the chain", 36, -1},
    };
    for (const Field &f : fields) EXPECT_EQ(le32(idx, f.at), f.want) << f.what;
    EXPECT_EQ(le16(idx, 0), 0) << "bucket";
    EXPECT_EQ(le16(idx, 2), 7) << "group id low bits";
    std::string first = read_file(sd.path("work/dbfirst.idx"));
    ASSERT_GE(first.size(), 8u * 4);
    // The file is an array of 4-byte positions indexed by group id, not by group index: id 7 is at
    // byte 28, and id 6, which has no articles, holds -1.
    EXPECT_EQ(le32(first, 7 * 4), 0) << "dbfirst.idx names the group's first record";
    EXPECT_EQ(le32(first, 6 * 4), -1);
    std::string last = read_file(sd.path("work/dblast.idx"));
    EXPECT_EQ(le32(last, 7 * 4), 20) << "dblast.idx names the group's last record";
}

// Two articles in two groups against files written out by hand.
TEST_F(Store, FilesMatchTheFixture) {
    start();
    ASSERT_EQ(store(a, 1, "Subject: one\r\nFrom: a@b\r\n\r\nbody one\r\n"), 1);
    ASSERT_EQ(store(b, 12, "Subject: two\r\n\r\nx\r\n"), 1);
    db_exit();
    EXPECT_EQ(bucket(0), read_file(std::string(VOPAL_TEST_DATA) + "/db_two.itm"));
    EXPECT_EQ(index(), read_file(std::string(VOPAL_TEST_DATA) + "/db_two.idx"));
}

TEST_F(Store, CrossPostIsOneRecordAndThreeIndexEntries) {
    start();
    std::string t = article("x", "alt.test:5 comp.lang.c:9 misc.misc:3", 500);
    ASSERT_EQ(store(a, 5, t), 1);
    ASSERT_EQ(db_add_link(b, 9), 1);
    ASSERT_EQ(db_add_link(c, 3), 1);
    EXPECT_EQ(bucket(0).size(), t.size() + kRecFrame);
    // Neither the store call nor the links are relied on to set the group ranges, so the test sets
    // them before it reads by number.
    deps_group_marks(a, 5, 5, 1);
    deps_group_marks(b, 9, 9, 1);
    deps_group_marks(c, 3, 3, 1);
    EXPECT_EQ(read_back(a, 5), t);
    EXPECT_EQ(read_back(b, 9), t);
    EXPECT_EQ(read_back(c, 3), t);
    db_exit();
    std::string idx = index();
    ASSERT_EQ(idx.size(), 60u);
    for (int r = 0; r < 3; r++) {
        EXPECT_EQ(le32(idx, r * 20 + 8), 0) << "record " << r << " offset";
        // The mask drops the top four bits of the length word, so only the length itself is
        // compared.
        EXPECT_EQ(le32(idx, r * 20 + 12) & 0x0fffffff, static_cast<int>(t.size()) + kRecFrame);
    }
    EXPECT_EQ(le16(idx, 22), 70);
    EXPECT_EQ(le16(idx, 42), 1234);
}

TEST_F(Store, RefusedTextsWriteNothing) {
    start("ITEM_MAX 2000\n");
    struct Case { const char *why; std::string text; int want; };
    std::string fits = article("fits", "", 2000);
    // article() stops at or just past 2000 bytes, so the text is cut to 1898 and closed with CR
    // LF, giving exactly 1900, which is 2000 less 100. One more byte makes the refused 1901.
    fits.resize(1900 - 2);
    fits += "\r\n";
    std::string over = fits + "x";
    const Case cases[] = {
        {"no empty line between head and body", "Subject: x\r\nFrom: y\r\nno body here\r\n", 0},
        {"one byte over the size limit less 100", over, 0},
        {"exactly the size limit less 100", fits, 1},
    };
    for (const Case &k : cases) {
        // A file that does not exist yet reports -1; counting it as 0 keeps the growth sums right
        // for the refusals that come before the first store.
        auto size0 = [&](const char *rel) { return std::max(0LL, file_size(sd.path(rel))); };
        long long before = size0("spool/db_0.itm");
        long long ibefore = size0("work/dbi.idx");
        EXPECT_EQ(store(a, 1, k.text), k.want) << k.why;
        long long grew = size0("spool/db_0.itm") - before;
        EXPECT_EQ(grew, k.want ? static_cast<long long>(k.text.size()) + kRecFrame : 0) << k.why;
        db_flush_index();
        EXPECT_EQ(size0("work/dbi.idx") - ibefore, k.want ? kFrec : 0) << k.why;
    }
}

TEST_F(Store, LocationStringNamesTheRecord) {
    start();
    EXPECT_STREQ(db_cheat_get(), "") << "no bucket open yet";
    std::string t1 = article("one", "", 1000), t2 = article("two", "", 200);
    ASSERT_EQ(store(a, 1, t1), 1);
    ASSERT_EQ(store(a, 2, t2), 1);
    // The fields are bucket, offset, length and two zeros. With texts of 1005 and 207 bytes and a
    // 29-byte frame, the second record starts at 1034 and is 236 long, giving ":0:1034:236:0:0".
    std::string want = ":0:" + std::to_string(t1.size() + kRecFrame) + ":" + std::to_string(t2.size() + kRecFrame) +
                       ":0:0";
    EXPECT_EQ(std::string(db_cheat_get()), want);

    struct Case { const char *why, *loc; bool set; };
    const Case cases[] = {
        {"only three fields", "alt.test:2:0", false},
        {"a field that is not a number", "alt.test:2:0:x:100:0:0", false},
        {"the seven fields of a queue entry", "alt.test:2:0:100:200:0:0", true},
        {"none clears it", nullptr, false},
    };
    for (const Case &k : cases) {
        db_cheat_set(k.loc);
        EXPECT_EQ(db_cheat_rec() != nullptr, k.set) << k.why;
    }
    // A location whose length does not frame the record is refused.
    std::string bad = "alt.test:2:0:" + std::to_string(t1.size() + kRecFrame) + ":" + std::to_string(t2.size()) + ":0:0";
    db_cheat_set(bad.c_str());
    EXPECT_EQ(db_get_head(a, 2), nullptr);
    // Group name and article number go in front of the store's own string, which makes up the
    // seven fields db_cheat_set() accepts.
    std::string good = "alt.test:2" + want;
    db_cheat_set(good.c_str());
    String h = db_get_head(a, 2);
    ASSERT_NE(h, nullptr);
    // The head keeps the CR LF of its last header line but not the empty line, hence the 2 added
    // to the position found.
    EXPECT_EQ(std::string(str_s(h), str_len(h)), t2.substr(0, t2.find("\r\n\r\n") + 2));
    db_cheat_set(nullptr);
}

TEST_F(Store, BucketRollsOverAtBucketSize) {
    start("BUCKET_SIZE 3000\n");
    std::vector<std::string> texts;
    for (int n = 1; n <= 6; n++) {
        // The ids are equally long, so all six texts are 1003 bytes and each record 1032. Three
        // records make 3096, the first total above 3000, so bucket 0 must hold at least three.
        texts.push_back(article("r" + std::to_string(n), "", 1000));
        ASSERT_EQ(store(a, n, texts.back()), 1) << n;
    }
    deps_group_marks(a, 1, 6, 6);
    long long b0 = file_size(sd.path("spool/db_0.itm")), b1 = file_size(sd.path("spool/db_1.itm"));
    EXPECT_GT(b0, 3000) << "the first bucket is written past the size, then left";
    EXPECT_GT(b1, 0) << "the rest goes to the next bucket";
    // The two files together hold all six records, so nothing was lost, doubled or sent to a third
    // bucket at the change.
    EXPECT_EQ(b0 + b1, static_cast<long long>(6 * (texts[0].size() + kRecFrame)));
    for (int n = 1; n <= 6; n++) EXPECT_EQ(read_back(a, n), texts[n - 1]) << n;
    db_exit();
    // dbpile.idx: 56-byte records, bucket 0 and bucket 1 in use, 1 current.
    std::string pile = read_file(sd.path("work/dbpile.idx"));
    ASSERT_EQ(pile.size() % 56, 0u);
    bool saw0 = false, saw1 = false;
    int cur = -1;
    for (size_t r = 0; r < pile.size(); r += 56) {
        int fid = le32(pile, r);
        // In each record the bucket number is at 0, its length at 8, the in-use flag at 16 and the
        // current flag at 20.
        if (fid == 0) saw0 = le32(pile, r + 16) == 1 && le32(pile, r + 8) == b0;
        if (fid == 1) saw1 = le32(pile, r + 16) == 1;
        if (le32(pile, r + 20)) cur = fid;
    }
    EXPECT_TRUE(saw0) << "bucket 0 recorded in use with its length";
    EXPECT_TRUE(saw1) << "bucket 1 recorded in use";
    EXPECT_GE(cur, 1) << "a later bucket is the current one";
}

TEST_F(Store, RefusedCrossPostLeavesNoCopy) {
    start();
    std::string t = article("x", "", 300);
    ASSERT_EQ(store(a, 1, t), 1);
    ASSERT_EQ(db_add_link(b, 4), 1);
    // A group index that names no group refuses the third group.
    EXPECT_EQ(db_add_link(-1, 1), 0);
    deps_group_marks(a, 1, 1, 1);
    deps_group_marks(b, 4, 4, 1);
    // The marks above put both numbers in range and the cache is emptied here, so a missing head
    // can only come from the records being dead.
    db_clear_cache("test");
    EXPECT_EQ(db_get_head(a, 1), nullptr);
    EXPECT_EQ(db_get_head(b, 4), nullptr);
    db_exit();
    std::string idx = index();
    // Taking back keeps both 20-byte records in the file and zeroes their lengths, at 12 and 32.
    ASSERT_EQ(idx.size(), 40u);
    EXPECT_EQ(le32(idx, 12) & 0x0fffffff, 0) << "first copy marked deleted";
    EXPECT_EQ(le32(idx, 32) & 0x0fffffff, 0) << "second copy marked deleted";
    // The text stays in the bucket: its deletion list names it, which is
    // what the repair after a kill reads past the index.
    EXPECT_EQ(read_file(sd.path("spool/db_0.del")), "7 1 " + std::to_string(28 + t.size() + 1) + "\n");
}

TEST_F(Store, DeferredRemovalTakesOnlyNumbers) {
    start();
    // Both buckets exist and are marked in use, but only 12 is listed, so bucket 3 shows that
    // unlisted ones are left alone.
    for (int f : {3, 12}) {
        std::ofstream(sd.path("spool/db_" + std::to_string(f) + ".itm")) << "x";
        dbn[f].inuse = 1;
        dbn[f].used = 1;
    }
    // The line that is not a number must be skipped without stopping the run, as 12 comes after
    // it. The list itself is gone afterwards, so the same removal is not repeated.
    std::ofstream(sd.path("work/db_later.dat")) << "abc\n12\n";
    db_do_later();
    EXPECT_EQ(file_size(sd.path("spool/db_12.itm")), -1);
    EXPECT_EQ(file_size(sd.path("spool/db_3.itm")), 1);
    EXPECT_EQ(dbn[12].inuse, 0);
    EXPECT_EQ(file_size(sd.path("work/db_later.dat")), -1);
}

}  // namespace
