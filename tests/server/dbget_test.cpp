// Finding and reading articles: pieces of a body, long heads, the group
// iterator, and what a read failure may and may not remove.
#include <sys/resource.h>

#include <climits>
#include <cstdio>
#include <map>
#include <set>

#include "lib/emsg.h"
#include "server/group/group.h"
#include "tests/server/db_fixture.h"

namespace {

class Read : public ::testing::Test {
  protected:
    void start(const std::string &extra = "") {
        sd.settings(extra);
        deps_reset();
        db_malloc_groups();
        g = deps_group_add("alt.read", 11);
        db_init();
    }
    StoreDir sd;
    int g = -1;
};

TEST_F(Read, BodyInPiecesHasEveryByteOnceAndNoEndMark) {
    start();
    std::string t = article("big", "", 50000);
    ASSERT_EQ(store(g, 1, t), 1);
    deps_group_marks(g, 1, 1, 1);
    std::string body;
    int off = 0, next = 0, pieces = 0;
    while (off >= 0) {
        String b = db_get_body(g, 1, off, 20000, &next);
        ASSERT_NE(b, nullptr) << "piece " << pieces;
        body.append(str_s(b), str_len(b));
        off = next;
        pieces++;
    }
    EXPECT_EQ(body, t.substr(t.find("\r\n\r\n") + 4));
    EXPECT_GE(pieces, 3);
    EXPECT_EQ(db_last_len(), static_cast<int>(t.size()) + kRecFrame);
}

TEST_F(Read, HeadLongerThanFirstRead) {
    for (const char *bug : {"", "DB_GET_BUG true\n"}) {
        SCOPED_TRACE(bug);
        StoreDir local;
        local.settings(bug);
        deps_reset();
        db_malloc_groups();
        int h = deps_group_add("alt.long", 12);
        db_init();
        std::string t = "Subject: long\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\nbody\r\n";
        ASSERT_EQ(store(h, 1, t), 1);
        deps_group_marks(h, 1, 1, 1);
        EXPECT_EQ(read_back(h, 1), t);
        db_exit();
    }
}

TEST_F(Read, NewestArticleReadThroughWriteHandleThenStoreGoesOn) {
    start();
    std::string t1 = article("a", "", 500), t2 = article("b", "", 600);
    ASSERT_EQ(store(g, 1, t1), 1);
    deps_group_marks(g, 1, 1, 1);
    EXPECT_EQ(read_back(g, 1), t1);
    ASSERT_EQ(store(g, 2, t2), 1) << "the write handle is back at the end";
    deps_group_marks(g, 1, 2, 2);
    db_clear_cache("test");
    EXPECT_EQ(read_back(g, 2), t2);
    EXPECT_EQ(read_back(g, 1), t1);
}

TEST_F(Read, IteratorWalksExistingNumbers) {
    start();
    for (int n : {3, 4, 7, 9}) ASSERT_EQ(store(g, n, article("i" + std::to_string(n), "", 100)), 1);
    deps_group_marks(g, 3, 9, 4);
    std::vector<int> seen;
    int n = g_list_start(g);
    EXPECT_EQ(n, group_getstart(g)) << "a group that is not kept gives its low mark as readers see it first";
    while ((n = g_list_next()) >= 0) seen.push_back(n);
    EXPECT_EQ(seen, (std::vector<int>{3, 4, 7, 9}));
    int low = 0, high = 0;
    EXPECT_EQ(g_list_findnum(g, &low, &high), 4);
    EXPECT_EQ(low, 3);
    EXPECT_EQ(high, 9);
    EXPECT_EQ(g_find_next(g, 4), 7);
    EXPECT_EQ(g_find_last(g, 7), 4);
    EXPECT_EQ(g_find_next(g, 9), -1);
}

// More buckets than the store keeps open for reading: every read, in any
// order, still gets its own article.
TEST_F(Read, ManyBucketsReadInAnyOrder) {
    start("BUCKET_SIZE 900\n");  // three articles to a bucket
    std::vector<std::string> texts;
    for (int n = 1; n <= 240; n++) {
        texts.push_back(article("m" + std::to_string(n), "", 300));
        ASSERT_EQ(store(g, n, texts.back()), 1);
    }
    ASSERT_GE(db_fdbn_fid(), 79);
    deps_group_marks(g, 1, 240, 240);
    db_clear_cache("test");
    for (int n = 1; n <= 240; n++) ASSERT_EQ(read_back(g, n), texts[n - 1]) << "ascending, " << n;
    for (int i = 0; i < 240; i++) {
        int n = 1 + (i * 97) % 240;
        ASSERT_EQ(read_back(g, n), texts[n - 1]) << "scattered, " << n;
    }
}

// At a descriptor limit below what the store would keep open, reads over
// more buckets than that go on: kept descriptors are given back when an
// open finds none left.
TEST_F(Read, ReadsGoOnAtTheDescriptorLimit) {
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    struct Restore {
        rlimit r;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &r); }
    } restore{was};
    start("BUCKET_SIZE 900\n");
    std::vector<std::string> texts;
    for (int n = 1; n <= 450; n++) {
        texts.push_back(article("d" + std::to_string(n), "", 300));
        ASSERT_EQ(store(g, n, texts.back()), 1);
    }
    ASSERT_GE(db_fdbn_fid(), 149);
    deps_group_marks(g, 1, 450, 450);
    db_clear_cache("test");
    rlimit low = was;
    low.rlim_cur = 120;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < 450; i++) {
            int n = 1 + (i * 97) % 450;
            ASSERT_EQ(read_back(g, n), texts[n - 1]) << "round " << round << ", " << n;
        }
}

// A bucket file replaced under the store (a rewrite renamed over it) is read
// from the new file, not from a descriptor still open on the old one.
TEST_F(Read, ReplacedBucketIsReadFromTheNewFile) {
    start("BUCKET_SIZE 900\n");
    std::vector<std::string> texts;
    for (int n = 1; n <= 4; n++) {
        texts.push_back(article("r" + std::to_string(n), "", 300));
        ASSERT_EQ(store(g, n, texts.back()), 1);
    }
    ASSERT_EQ(db_fdbn_fid(), 1);
    deps_group_marks(g, 1, 100, 4);
    ASSERT_EQ(read_back(g, 1), texts[0]);
    std::string bkt = sd.path("spool/db_0.itm");
    std::string bytes = read_file(bkt);
    size_t at = bytes.find("body of r1");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'B';
    std::ofstream(bkt + ".new", std::ios::binary) << bytes;
    ASSERT_EQ(rename((bkt + ".new").c_str(), bkt.c_str()), 0);
    std::string want = texts[0];
    want[want.find("body of r1")] = 'B';
    EXPECT_EQ(read_back(g, 1), want);
}

// The body read right after the head takes the head read's record; an
// article removed in between is not served from it.
TEST_F(Read, ArticleRemovedBetweenHeadAndBodyIsNotServed) {
    start();
    std::string t = article("h1", "", 300);
    ASSERT_EQ(store(g, 1, t), 1);
    ASSERT_EQ(store(g, 2, article("h2", "", 300)), 1);
    deps_group_marks(g, 1, 100, 2);
    ASSERT_EQ(read_back(g, 1), t);
    MREC *m = db_item_read(g, 1);
    ASSERT_NE(m, nullptr);
    MREC copy = *m;
    ASSERT_NE(db_get_head(g, 1), nullptr);
    ASSERT_EQ(m_update_del(&copy), 1);  // as an immediate cancel does
    db_del_in_cache(g, 1);
    int next = 0;
    EXPECT_EQ(db_get_body(g, 1, 0, 20000, &next), nullptr);
    EXPECT_EQ(read_back(g, 2), article("h2", "", 300));
}

// Numbers far outside the group's range, as an administrator may type them,
// are simply not found.
TEST_F(Read, NumbersOutsideTheRangeAreNotFound) {
    start();
    for (int n = 1; n <= 3; n++) ASSERT_EQ(store(g, n, article("o" + std::to_string(n), "", 100)), 1);
    deps_group_marks(g, 1, 3, 3);
    for (int num : {INT_MIN, INT_MIN + 1, -2147483641, -1, 0, 4, INT_MAX - 1, INT_MAX})
        EXPECT_EQ(db_item_read(g, num), nullptr) << num;
    EXPECT_NE(db_item_read(g, 2), nullptr);
}

// Look-ups in a cached directory while articles are added at its end and in
// its middle and removed from it agree with the set of numbers it holds.
TEST_F(Read, DirectoryLookUpsFollowItsChanges) {
    start();
    std::set<int> have;
    for (int n = 2; n <= 600; n += 2) {
        ASSERT_EQ(store(g, n, article("d" + std::to_string(n), "", 80)), 1);
        have.insert(n);
    }
    deps_group_marks(g, 2, 600, 300);
    ASSERT_GE(g_get_group(g), 0);
    auto agree = [&](const char *when) {
        for (int n = 0; n <= 4002; n++) {
            auto it = have.upper_bound(n);
            ASSERT_EQ(g_find_next(g, n), it == have.end() ? -1 : *it) << when << ", after " << n;
        }
        for (int i = 0; i < 4002; i++) {
            int n = (i * 389) % 4002;
            MREC *m = g_get_mrec(g, n);
            ASSERT_EQ(m != nullptr, have.count(n) == 1) << when << ", number " << n;
            if (m) {
                ASSERT_EQ(m->num, n);
            }
            auto it = have.upper_bound(n);
            ASSERT_EQ(g_find_next(g, n), it == have.end() ? -1 : *it) << when << ", scattered " << n;
        }
    };
    agree("as read");
    for (int n = 602; n <= 690; n += 2) {
        ASSERT_EQ(store(g, n, article("d" + std::to_string(n), "", 80)), 1);
        have.insert(n);
    }
    agree("after appends");
    for (int n : {101, 251, 599, 3}) {
        ASSERT_EQ(store(g, n, article("d" + std::to_string(n), "", 80)), 1);
        have.insert(n);
    }
    agree("after inserts");
    for (int n : {200, 2, 690, 400, 130}) {
        g_free_item(g, n);
        have.erase(n);
    }
    agree("after removals");
    // Enough new entries that some take the memory of the removed ones.
    for (int n = 692; n <= 4000; n += 2) {
        ASSERT_EQ(store(g, n, article("d" + std::to_string(n), "", 80)), 1);
        have.insert(n);
    }
    ASSERT_EQ(store(g, 131, article("d131", "", 80)), 1);
    have.insert(131);
    agree("after removals and new entries");
}

// Look-ups by number outside a cached directory (through the chain marks)
// agree with the directory: for chains whose numbers ascend and one whose
// numbers do not, with records deleted, appended since the marks were
// taken, appended out of order, and a chain that no longer runs through its
// records in file order.
TEST_F(Read, LookUpsOutsideTheDirectoryAgreeWithIt) {
    start();
    int h = deps_group_add("alt.other", 12), k = deps_group_add("alt.third", 13);
    std::map<int, std::set<int>> have;
    auto put = [&](int grp, int n) {
        ASSERT_EQ(store(grp, n, article(std::to_string(grp) + "n" + std::to_string(n), "", 80)), 1);
        have[grp].insert(n);
    };
    // Interleaved, so that both chains jump through the index; alt.other
    // gets every 37th number after the next one.
    for (int n = 1; n <= 300; n++) {
        put(g, n);
        put(k, n);
        if (n % 37 == 0) continue;
        put(h, n);
        if (n % 37 == 1 && n > 1) put(h, n - 2);
    }
    auto agree = [&](const char *when) {
        for (int grp : {g, h, k}) {
            const std::set<int> &nums = have[grp];
            deps_group_marks(grp, *nums.begin(), *nums.rbegin(), static_cast<int>(nums.size()));
            for (int i = 0; i <= 400; i++) {
                int n = (i * 157) % 401;  // scattered
                db_free_cache(grp, "test");
                MREC *m = db_item_read(grp, n);
                ASSERT_EQ(m != nullptr, nums.count(n) == 1) << when << ", group " << grp << " number " << n;
                if (!m) continue;
                MREC got = *m;
                MREC *d = g_get_mrec(grp, n);
                ASSERT_NE(d, nullptr) << when << ", " << n;
                EXPECT_EQ(got.num, n) << when;
                EXPECT_EQ(got.ipnt, d->ipnt) << when << ", group " << grp << " number " << n;
                EXPECT_EQ(got.pnt, d->pnt) << when;
            }
        }
    };
    agree("as stored");
    for (int n : {5, 150, 300}) {
        ASSERT_EQ(db_cancel(g, n), 1);
        have[g].erase(n);
    }
    agree("after cancels");
    for (int n = 301; n <= 340; n++) put(g, n);
    agree("after appends");
    put(g, 3000);
    put(g, 2000);  // below the last: the chain no longer ascends
    agree("after an append out of order");
    db_clear_cache("test");
    agree("after the caches were emptied");
    // alt.third's articles 10 and 11 change places in the file, their chain
    // still running 9, 10, 11, 12.
    int p9 = g_get_mrec(k, 9)->ipnt, p10 = g_get_mrec(k, 10)->ipnt, p11 = g_get_mrec(k, 11)->ipnt;
    db_flush2();
    std::string idx = read_file(sd.path("work/dbi.idx"));
    std::string r10 = idx.substr(p10, 20), r11 = idx.substr(p11, 20);
    auto jump_to = [](std::string &rec, int to) { memcpy(&rec[16], &to, 4); };
    jump_to(r11, le32(r10, 16) == p11 ? le32(r11, 16) : -2);
    jump_to(r10, p10);
    idx.replace(p10, 20, r11);
    idx.replace(p11, 20, r10);
    std::string r9 = idx.substr(p9, 20);
    jump_to(r9, p11);
    idx.replace(p9, 20, r9);
    FILE *f = fopen(sd.path("work/dbi.idx").c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(idx.data(), 1, idx.size(), f), idx.size());
    fclose(f);
    db_clear_cache("test");
    agree("after two records changed places");
}

// Readers ask for numbers that hold no article all the time; that is no
// error. A record the index holds but the store cannot give is one.
TEST_F(Read, OnlyARecordTheStoreCannotGiveIsLoggedAsMissing) {
    start("BUCKET_SIZE 900\n");  // three articles fill bucket 0, the fourth opens bucket 1
    for (int n = 1; n <= 4; n++) ASSERT_EQ(store(g, n, article("k" + std::to_string(n), "", 300)), 1);
    ASSERT_EQ(db_fdbn_fid(), 1);
    deps_group_marks(g, 1, 100, 4);
    db_flush2();
    db_clear_cache("test");
    db_cancel_fast(g, 2, "test", 0);
    for (int n : {2, 5, 99}) EXPECT_EQ(db_get_head(g, n), nullptr) << n;
    emsg_flush();
    EXPECT_EQ(sd.logs().find("Could not find the item"), std::string::npos) << sd.logs();
    std::string bkt = sd.path("spool/db_0.itm");
    ASSERT_EQ(rename(bkt.c_str(), (bkt + ".away").c_str()), 0);
    EXPECT_EQ(db_get_head(g, 1), nullptr);
    ASSERT_EQ(rename((bkt + ".away").c_str(), bkt.c_str()), 0);
    emsg_flush();
    EXPECT_NE(sd.logs().find(":error: Could not find the item alt.read:1\n"), std::string::npos) << sd.logs();
}

TEST_F(Read, ReadFailureKeepsTheArticleDamageRemovesIt) {
    start("BUCKET_SIZE 900\n");  // three articles fill bucket 0, the fourth opens bucket 1
    std::vector<std::string> texts;
    for (int n = 1; n <= 4; n++) {
        texts.push_back(article("k" + std::to_string(n), "", 300));
        ASSERT_EQ(store(g, n, texts.back()), 1);
    }
    ASSERT_EQ(db_fdbn_fid(), 1);
    deps_group_marks(g, 1, 100, 4);  // far below the high mark: not protected as new
    db_flush2();
    db_clear_cache("test");
    std::string bkt = sd.path("spool/db_0.itm");
    ASSERT_EQ(rename(bkt.c_str(), (bkt + ".away").c_str()), 0);
    EXPECT_EQ(db_get_head(g, 1), nullptr);
    EXPECT_EQ(deps_deleted(), 0) << "a bucket that cannot be opened is no evidence";
    ASSERT_EQ(rename((bkt + ".away").c_str(), bkt.c_str()), 0);
    EXPECT_EQ(read_back(g, 1), texts[0]) << "readable again once the file is back";

    // Overwrite the end mark of record 2: damage read from the bucket itself.
    long long end2 = 2LL * (texts[0].size() + kRecFrame) - 1;
    FILE *f = fopen(bkt.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    fseek(f, end2, SEEK_SET);
    fputc('X', f);
    fclose(f);
    db_flush2();
    int next = 0;
    EXPECT_EQ(db_get_body(g, 2, 0, 20000, &next), nullptr);
    EXPECT_EQ(deps_deleted(), 1) << "a record without its end mark is a hanging entry";
    EXPECT_EQ(read_back(g, 3), texts[2]);
}

TEST_F(Read, NewestDamagedArticleIsNotRemoved) {
    start();
    std::string t = article("new", "", 300);
    ASSERT_EQ(store(g, 5, t), 1);
    deps_group_marks(g, 5, 5, 1);
    std::string bkt = sd.path("spool/db_0.itm");
    FILE *f = fopen(bkt.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    fseek(f, static_cast<long>(t.size()) + kRecFrame - 1, SEEK_SET);
    fputc('X', f);
    fclose(f);
    db_flush2();
    int next = 0;
    EXPECT_EQ(db_get_body(g, 5, 0, 20000, &next), nullptr);
    EXPECT_EQ(deps_deleted(), 0) << "within 4 of the high mark it may be a cache problem";
}

// A read-only server reports a damaged record in lostidx.dat; the writer
// then removes the entries listed there.
TEST_F(Read, HangingEntriesFromAReadOnlyServer) {
    start();
    std::vector<std::string> texts;
    for (int n = 1; n <= 25; n++) {
        texts.push_back(article("l" + std::to_string(n), "", 100));
        ASSERT_EQ(store(g, n, texts.back()), 1);
    }
    db_exit();
    std::string bkt = sd.path("spool/db_0.itm");
    FILE *f = fopen(bkt.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    long long at = 0;
    for (int n = 1; n <= 25; n++) {  // every end mark damaged
        at += static_cast<long long>(texts[n - 1].size()) + kRecFrame;
        fseek(f, at - 1, SEEK_SET);
        fputc('#', f);
    }
    fclose(f);
    deps_group_marks(g, 1, 25, 25);
    deps_set_readonly(1);
    db_clear_cache("test");
    for (int n = 1; n <= 25; n++) {
        int next = 0;
        EXPECT_EQ(db_get_body(g, n, 0, 20000, &next), nullptr);
    }
    EXPECT_EQ(deps_deleted(), 0) << "a read-only server never removes";
    std::string lost = read_file(sd.path("work/lostidx.dat"));
    EXPECT_EQ(lost.substr(0, 13), "alt.read 1\nal");
    deps_set_readonly(0);
    db_kill_lost_bkgnd();
    EXPECT_EQ(deps_deleted(), 20) << "the four numbers below the high mark are kept (a cache problem, maybe)";
    EXPECT_EQ(file_size(sd.path("work/lostidx.dat")), -1);
}

TEST_F(Read, ScanResynchronisesAfterGarbage) {
    start();
    std::string t1 = article("s1", "", 200), t2 = article("s2", "", 200);
    ASSERT_EQ(store(g, 1, t1), 1);
    ASSERT_EQ(store(g, 2, t2), 1);
    db_flush2();
    std::string bkt = read_file(sd.path("spool/db_0.itm"));
    std::string junk = sd.path("spool/junk.itm");
    std::ofstream(junk, std::ios::binary) << "garbage without a mark" << bkt;
    int h = item_open_read(junk.c_str());
    ASSERT_GE(h, 0);
    std::vector<int> nums;
    int gid = 0, num = 0;
    while (db_scanitem(0, h, &gid, &num)) {
        EXPECT_EQ(gid, 11);
        nums.push_back(num);
    }
    dbf_close(h);
    EXPECT_EQ(nums, (std::vector<int>{1, 2}));
}

}  // namespace
