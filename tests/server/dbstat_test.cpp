// Spool areas, the bucket table and its file, and the checks that reconcile
// the table with the disk and the group ranges with the index.
#include <set>

#include "lib/memdebug.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "tests/server/db_fixture.h"

namespace {

// Each test gets its own store directory in sd. Tests that call start() run on an open store with
// two groups; the others leave g and h at -1 and do the setup by hand, because they need files or
// settings in place before the store opens, or a directory of their own.
class Check : public ::testing::Test {
  protected:
    // Settings come first and db_init() last, so the store opens with the configuration and both
    // groups known. The group ids 21 and 22 matter beyond this method: tests use them in deletion
    // lists, in record headers and as positions in the first and last tables.
    void start(const std::string &extra = "") {
        sd.settings(extra);
        deps_reset();
        db_malloc_groups();
        g = deps_group_add("alt.check", 21);
        h = deps_group_add("alt.other", 22);
        db_init();
    }
    StoreDir sd;
    int g = -1, h = -1;
};

// The cases sit on both sides of each step: 99 gives 1000000 and 100 gives 50000000, 19999 stays
// there and 20000 gives 200000000. An explicit BUCKET_SIZE wins over the step. The last case shows
// that the areas are added up, since 9 alone would give 100000 but 9 + 91 reaches the step at 100.
TEST_F(Check, BucketSizeFollowsTheSpool) {
    StoreDir d;
    struct Case { const char *settings; int size; };
    const Case cases[] = {
        {"DISKSPACE 100\n", 50000000},
        {"DISKSPACE 99\n", 1000000},
        {"DISKSPACE 9\n", 100000},
        {"DISKSPACE 20000\n", 200000000},
        {"DISKSPACE 19999\n", 50000000},
        {"DISKSPACE 100\nBUCKET_SIZE 12345\n", 12345},
        {"DISKSPACE 9\nSPOOL2 /tmp\nDISKSPACE2 91\n", 50000000},
    };
    for (const Case &c : cases) {
        d.settings(c.settings);
        db_reload();
        EXPECT_EQ(db_bucket_size(), c.size) << c.settings;
    }
}

// The count includes the main spool, so 2 means the main area plus SPOOL2, which has index 1. An
// index past the last area yields a marker string rather than a null pointer.
TEST_F(Check, SpoolAreasStopAtTheFirstEmptyOne) {
    StoreDir d;
    d.settings("SPOOL2 " + d.dir + "/s2\nSPOOL4 " + d.dir + "/s4\n");
    db_reload();
    EXPECT_EQ(db_nspool(), 2) << "SPOOL3 is empty, so SPOOL4 is not used";
    EXPECT_EQ(std::string(db_spool_dir(1)), d.dir + "/s2/") << "a slash is added";
    EXPECT_STREQ(db_spool_dir(2), "CORRUPT_IDX_ENTRY");
    EXPECT_GE(file_size(d.dir + "/s2"), 0) << "the area's directory is created";
}

// The three cases cover a value raised to the minimum (500 to 1000), the default, and a value cut
// to the maximum (300000 to 200000). xmax_groups keeps 5000 entries of headroom above max_groups
// in each case.
TEST_F(Check, TableSizes) {
    StoreDir d;
    struct Case { const char *setting; int groups; };
    const Case cases[] = {{"MAX_GROUPS 500\n", 1000}, {"# MAX_GROUPS unset\n", 55000}, {"MAX_GROUPS 300000\n", 200000}};
    for (const Case &c : cases) {
        std::ofstream(d.path("vopal.conf")) << c.setting;
        config_set_path(d.path("vopal.conf").c_str());
        config_load();
        db_malloc_groups();
        EXPECT_EQ(max_groups, c.groups) << c.setting;
        EXPECT_EQ(xmax_groups, c.groups + 5000) << c.setting;
    }
}

TEST_F(Check, BucketNames) {
    // With hashing on, the subdirectory is the bucket number's last two digits without a leading
    // zero: 1234 goes to 34 and 5 to 5, not 05.
    start("SPOOL_HASH true\n");
    dbn[1234].disk = 0;
    dbn[5].disk = 0;
    std::string spool = sd.dir + "/spool/";
    EXPECT_EQ(std::string(fid_name(1234)), spool + "34/db_1234.itm");
    EXPECT_EQ(std::string(fid_name(5)), spool + "5/db_5.itm");
    EXPECT_EQ(std::string(del_name(1234)), spool + "34/db_1234.del");
    // 10000 is the first number past the valid range; numbers outside it give a marker string, so
    // callers still get something printable.
    EXPECT_STREQ(fid_name(10000), "FID_NAME_RANGE");
    EXPECT_STREQ(fid_name(-1), "FID_NAME_RANGE");
}

TEST_F(Check, FlatBucketsMoveIntoTheHashedLayout) {
    sd.settings("");
    // The files are written under the flat layout before hashing is switched on. Their different
    // contents show afterwards that each was moved under its own number, not created afresh.
    std::ofstream(sd.path("spool/db_5.itm")) << "x";
    std::ofstream(sd.path("spool/db_1234.itm")) << "y";
    sd.settings("SPOOL_HASH true\n");
    deps_reset();
    db_malloc_groups();
    db_reload();
    db_init_hash();
    EXPECT_EQ(read_file(sd.path("spool/5/db_5.itm")), "x");
    EXPECT_EQ(read_file(sd.path("spool/34/db_1234.itm")), "y");
    EXPECT_EQ(file_size(sd.path("spool/db_5.itm")), -1);
}

TEST_F(Check, PileFileLoadsInOrderAndStopsAtABadBucket) {
    sd.settings("");
    // Builds one 56-byte record of fourteen 32-bit little-endian words: the bucket number is word
    // 0, used is word 2, inuse word 4 and cur word 5.
    auto rec = [](int fid, int used, int inuse, int cur) {
        std::string r(56, 0);
        int w[14] = {fid, 0, used, 0, inuse, cur, 0, 0, 1000, 0, 0, 0, 0, 0};
        for (int i = 0; i < 14; i++)
            for (int b = 0; b < 4; b++) r[4 * i + b] = static_cast<char>((static_cast<unsigned>(w[i]) >> (8 * b)) & 0xff);
        return r;
    };
    // Bucket 3 comes twice, so 700 replaces 100. Bucket 12000 is out of range and ends the
    // reading. Bucket 9 after it has cur set as well, so reading on would make 9 the current
    // bucket instead of 4.
    std::ofstream(sd.path("work/dbpile.idx"), std::ios::binary)
        << rec(3, 100, 1, 1) << rec(3, 700, 1, 0) << rec(4, 50, 1, 1) << rec(12000, 1, 1, 1) << rec(9, 9, 1, 1);
    deps_reset();
    db_malloc_groups();
    db_reload();
    db_init_fid();
    EXPECT_EQ(dbn[3].used, 700) << "the later record of a bucket wins";
    EXPECT_EQ(dbn[9].inuse, 0) << "records after a bucket number out of range are not read";
    EXPECT_EQ(db_fdbn_fid(), 4) << "the last record with cur set names the current bucket";
}

TEST_F(Check, CurrentBucketIsKeptAcrossACleanRestart) {
    start();
    ASSERT_EQ(store(g, 1, article("keep", "", 200)), 1);
    int cur = db_fdbn_fid();
    long long len = file_size(sd.path("spool/db_" + std::to_string(cur) + ".itm"));
    // The file's length is taken before the restart, so the growth checked below can only come
    // from the second article landing behind the first in the same file.
    db_exit();
    db_init();
    EXPECT_EQ(db_fdbn_fid(), cur);
    ASSERT_EQ(store(g, 2, article("more", "", 200)), 1);
    EXPECT_GT(file_size(sd.path("spool/db_" + std::to_string(cur) + ".itm")), len) << "appended, not started anew";
}

TEST_F(Check, LostBucketFileIsTakenIn) {
    StoreDir d;
    d.settings("SPOOL2 " + d.dir + "/s2\nDISKSPACE2 100\n");
    deps_reset();
    db_malloc_groups();
    db_init();
    // The file appears after db_init(), so the table knows nothing of it. Its name carries bucket
    // 17 and pile 2, the directory gives disk 1, and used is the file's size. The content is no
    // valid record, so the bucket is taken in without one.
    std::ofstream(d.dir + "/s2/db_17_2.itm") << std::string(777, 'z');
    db_check_buckets();
    EXPECT_EQ(dbn[17].inuse, 1);
    EXPECT_EQ(dbn[17].disk, 1);
    EXPECT_EQ(dbn[17].pile, 2);
    EXPECT_EQ(dbn[17].used, 777);
    std::string shown = db_showdbn();
    EXPECT_NE(shown.find("db[17] used 777 free 0, disk 1, age=0 pile 2, "), std::string::npos) << shown;
}

// The check removes a bucket its deletion list covers only when the index
// no longer reads from it: lines written for records of an earlier bucket of
// the same number (the list is named by number only) cover a new one too.
TEST_F(Check, BucketTheIndexReadsFromIsNotRemovedAsEmpty) {
    struct Case {
        const char *why;
        bool cancelled;  // its own articles removed, so the list is true
        bool kept;
    };
    const Case cases[] = {
        {"a list of another bucket's records over live articles", false, true},
        {"every article of it removed", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        StoreDir d;
        d.settings("BUCKET_SIZE 1000\n");
        deps_reset();
        db_malloc_groups();
        int g = deps_group_add("alt.check", 21);
        db_init();
        std::string t1 = article("e1", "", 800), t2 = article("e2", "", 800);
        ASSERT_EQ(store(g, 1, t1), 1);
        ASSERT_EQ(store(g, 2, t2), 1);
        // The third article is there to push writing on to another bucket, leaving bucket 0 with
        // the first two and no longer the one being written.
        ASSERT_EQ(store(g, 3, article("e3", "", 800)), 1);
        ASSERT_NE(db_fdbn_fid(), 0) << "the first bucket is no longer written";
        db_flush2();
        std::string bucket = d.path("spool/db_0.itm");
        if (c.cancelled) {
            ASSERT_EQ(db_cancel(g, 1), 1);
            ASSERT_EQ(db_cancel(g, 2), 1);
        } else {
            // One line for number 900, which was never stored, with the whole file's size as its
            // length: by the list alone nothing in the bucket is live, while the index still has
            // articles 1 and 2 in it.
            std::ofstream(d.path("spool/db_0.del")) << "21 900 " << file_size(bucket) << "\n";
        }
        db_check_buckets();
        db_clear_cache("test");
        // A missing file has size -1, so the comparison is true only for a bucket that is still
        // there.
        EXPECT_EQ(file_size(bucket) > 0, c.kept);
        if (c.kept) {
            EXPECT_EQ(read_back(g, 1), t1);
            EXPECT_EQ(read_back(g, 2), t2);
        }
        // The store is closed in each round, before the next case opens one on a new directory.
        db_exit();
    }
}

// A second start of the store in one process gives back the directory
// lists the first one read, rather than dropping them.
TEST_F(Check, StartingAgainGivesBackTheDirectoryLists) {
    start();
    std::string t1 = article("r1", "", 100);
    ASSERT_EQ(store(g, 1, t1), 1);
    ASSERT_EQ(store(g, 2, article("r2", "", 100)), 1);
    db_flush2();
    db_clear_cache("test");
    // The baseline is taken with the caches emptied. The check after the reads makes sure a list
    // really was allocated, since otherwise the final comparison would hold without testing
    // anything.
    long long none = mem_tag_total(M_DIR);
    EXPECT_EQ(read_back(g, 1), t1);
    ASSERT_GE(g_get_group(g), 0);
    ASSERT_GT(mem_tag_total(M_DIR), none) << "the walk took the group's list";
    db_exit();
    db_init();
    EXPECT_EQ(mem_tag_total(M_DIR), none);
}

TEST_F(Check, TrimmedBucketIsShownAfterItsUse) {
    start();
    // Bucket 40 was never written, so only its trim mark can bring it into the listing.
    dbn_trim(40);
    std::string shown = db_showdbn();
    EXPECT_NE(shown.find("db[40] used 0 free 0"), std::string::npos) << shown;
    EXPECT_NE(shown.find("istrim "), std::string::npos);
}

TEST_F(Check, IndexCheckRepairsChainsAndRanges) {
    start();
    for (int n = 1; n <= 6; n++) ASSERT_EQ(store(n <= 4 ? g : h, n, article("c" + std::to_string(n), "", 100)), 1);
    // Article 2 of alt.check has its jump cut; the group's chain then ends early.
    db_flush2();
    std::string path = sd.path("work/dbi.idx");
    {
        FILE *f = fopen(path.c_str(), "r+");
        ASSERT_NE(f, nullptr);
        // Index records are 20 bytes in filing order, so article 2 starts at 20; its jump is the
        // word at offset 16 within the record, and -1 ends a chain. The flush above is needed
        // because the file itself is edited here.
        fseek(f, 20 + 16, SEEK_SET);
        int minus = -1;
        fwrite(&minus, 4, 1, f);
        fclose(f);
    }
    // alt.other's articles were all cancelled.
    for (int at : {80, 100}) {
        MREC m{at, 0, 22, 0, 1, 0, -1, nullptr};
        ASSERT_EQ(m_update_del(&m), 1);
    }
    // The marks are low, high and count. Those of alt.other still claim two articles, so the check
    // must correct them from the index.
    deps_group_marks(g, 1, 4, 4);
    deps_group_marks(h, 5, 6, 2);
    db_check_index();
    EXPECT_EQ(deps_group_count(g), 4);
    EXPECT_EQ(deps_group_low(g), 1);
    EXPECT_EQ(deps_group_count(h), 0);
    EXPECT_EQ(deps_group_low(h), deps_group_high(h) + 1) << "a group without live records";
    db_clear_cache("test");
    int low = 0, high = 0;
    EXPECT_EQ(g_list_findnum(g, &low, &high), 4) << "the chain reaches every record again";
    std::string first = read_file(sd.path("work/dbfirst.idx")), last = read_file(sd.path("work/dblast.idx"));
    // The tables hold one 4-byte record offset per group id. The first record of group 21 is at 0
    // and its last, article 4, at 3 * 20 = 60.
    EXPECT_EQ(le32(first, 21 * 4), 0);
    EXPECT_EQ(le32(last, 21 * 4), 60);
    EXPECT_EQ(le32(last, 22 * 4), -1) << "deleted records count for nothing";
}

// What a kill leaves: a record the index has, a torn one, and whole ones
// written after the restart whose index records were lost again; of these,
// one the deletion list names and one whose history line no longer lists
// it were removed by the server and stay out, while their numbers still
// count as given.
TEST_F(Check, RecoveryAddsWholeRecordsTheIndexLacks) {
    mkdir(sd.path("history").c_str(), 0700);
    start("HISTORY " + sd.path("history") + "\n");
    ASSERT_EQ(hist_init(), 1);
    std::string t1 = article("r1", "", 300);
    ASSERT_EQ(store(g, 1, t1), 1);
    db_flush2();
    // Frames a text as the bucket stores it: a 28-byte head with the text's length, article number
    // and group id, then the text, then a closing ^. That makes 29 bytes around the text, which is
    // why the deletion-list line below adds 29 to the size.
    auto record = [](const std::string &t, int num, int gid) {
        char head[40];
        snprintf(head, sizeof head, "~%08d:%010d:%06d:", static_cast<int>(t.size()), num, gid);
        return head + t + "^";
    };
    std::string t2 = article("r2", "alt.check:2 alt.other:7", 300);
    std::string t3 = article("r3", "", 300), t4 = article("r4", "", 300);
    // The head promises 500 bytes but only one short line follows, so the next record begins
    // inside the claimed length. Recovery has to find that record rather than skip 500 bytes
    // ahead.
    std::string torn = "~00000500:0000000009:000021:Subject: cut\r\n";
    {
        std::ofstream f(sd.path("spool/db_0.itm"), std::ios::app | std::ios::binary);
        f << torn << record(t2, 2, 21) << record(t3, 3, 21) << record(t4, 4, 21);
    }
    std::ofstream(sd.path("spool/db_0.del"), std::ios::app) << "21 3 " << t3.size() + 29 << "\n";
    // Only r4 gets a history line, and it names a copy in another group, so number 4 of alt.check
    // counts as removed. r2 has no line at all and is still recovered: a missing line does not
    // count as a removal.
    ASSERT_EQ(hist_add("<r4@example.com>", "", "", "alt.other/9"), 1);
    EXPECT_EQ(db_recover_bucket(0), 2) << "the first group from the record, the second from its Xref";
    EXPECT_EQ(db_recover_bucket(0), 0) << "nothing twice";
    db_check_index();
    // Articles 1 and 2 are live, while the high mark of 4 also covers the removed 3 and 4, so
    // those numbers are not given out again.
    EXPECT_EQ(deps_group_count(g), 2);
    EXPECT_EQ(deps_group_high(g), 4) << "the numbers of removed copies were given";
    EXPECT_EQ(deps_group_count(h), 1);
    EXPECT_EQ(deps_group_high(h), 7);
    db_clear_cache("test");
    EXPECT_EQ(read_back(g, 1), t1);
    EXPECT_EQ(read_back(g, 2), t2);
    EXPECT_EQ(read_back(h, 7), t2);
    EXPECT_EQ(db_get_head(g, 9), nullptr) << "the torn record is not an article";
    EXPECT_EQ(db_get_head(g, 3), nullptr) << "its deletion-list line";
    EXPECT_EQ(db_get_head(g, 4), nullptr) << "history no longer lists it";
    hist_reset();
}

TEST_F(Check, EmptyGroupAtTheTopOfTheNumbers) {
    start();
    ASSERT_EQ(store(g, 1, article("t1", "", 100)), 1);
    deps_group_marks(g, 1, 1, 1);
    // An empty group normally gets a low mark of high + 1, which would overflow an int here; the
    // low mark must stay at 2147483647 instead.
    deps_group_marks(h, 2147483647, 2147483647, 0);
    db_check_index();
    EXPECT_EQ(deps_group_count(h), 0);
    EXPECT_EQ(deps_group_high(h), 2147483647);
    EXPECT_EQ(deps_group_low(h), 2147483647);
    EXPECT_EQ(deps_group_count(g), 1);
}

TEST_F(Check, ScanOfGroupIdsSkipsDeletedRecords) {
    start();
    ASSERT_EQ(store(g, 1, article("s", "", 100)), 1);
    ASSERT_EQ(store(h, 1, article("t", "", 100)), 1);
    // Offset 20 is the second record, the one article of group 22. Once it is deleted, its id must
    // no longer be reported as used.
    MREC m{20, 0, 22, 1, 1, 0, -1, nullptr};
    ASSERT_EQ(m_update_del(&m), 1);
    std::vector<unsigned char> used(100, 0);
    db_scan_gids(used.data(), 100);
    EXPECT_EQ(used[21], 1);
    EXPECT_EQ(used[22], 0);
}

TEST_F(Check, DiskUseCountsBucketsInUse) {
    start();
    std::string t = article("d", "", 400);
    ASSERT_EQ(store(g, 1, t), 1);
    EXPECT_EQ(deps_diskuse(), static_cast<long long>(t.size()) + kRecFrame);
    // The recount from the bucket table must agree with the total kept while storing: the text
    // plus the frame around it.
    db_correct_used();
    EXPECT_EQ(deps_diskuse(), static_cast<long long>(t.size()) + kRecFrame);
}

}  // namespace
