// Tests of the multi-part assembler: which subjects are parts, holding and
// releasing sets through the pipeline, the index file, bucket rotation,
// damaged parts, the first start's let-through window and fast mode.
#include "server/mpart/mpart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/thread.h"
#include "server/hist/hist.h"
#include "server/mpart/mpart_int.h"
#include "tests/server/pipe_fixture.h"

namespace {

// Most tests call start() and feed parts through suck(), the whole pipeline, then look at the
// store, part.idx, the bucket files and the log; check() asks the assembler alone. A part that
// completes its set releases it before suck() returns, except with PART_THREAD. Tests of a restart
// write the files first and call part_init() themselves.
class MultiPart : public PipeTest {
protected:
    // Assembly in bucket mode; part.old marks a later start unless first is set.
    void start(bool first = false, const std::vector<std::string> &extra = {}) {
        // extra follows PART_DIR, so a test can add settings such as PART_THREAD.
        std::vector<std::string> all = {"PART_DIR " + dir + "/parts"};
        all.insert(all.end(), extra.begin(), extra.end());
        settings(all);
        // Has to exist before part_init looks for it; otherwise this counts as a first start, and
        // held parts are stored at once as well.
        if (!first) testutil::write_file(dir + "/work/part.old", "");
        // 1 says that assembly is on; with no directory and no fast mode part_init gives 0.
        ASSERT_EQ(part_init(), 1);
    }
    static std::string part(const std::string &mid, const std::string &subject) {
        // The subject is repeated in the body, so parts with different subjects differ there too.
        return article(
            {"Path: upstream.example!poster", "From: a@b.example", "Newsgroups: misc.test",
             "Subject: " + subject, "Message-ID: " + mid, "Date: " + now_date()},
            "part body of " + subject + "\r\n");
    }
    // Subjects of misc.test's articles in number order.
    static std::vector<std::string> stored_subjects() {
        std::vector<std::string> out;
        int g = group_find("misc.test");
        for (int n = group_getstart(g); n <= group_getend(g); n++) {
            std::string a = stored("misc.test", n);
            size_t at = a.find("Subject: ");
            // A number for which no text with a Subject comes back is passed over, so gaps in the
            // group do no harm. The 9 is the length of "Subject: "; the value runs up to the CR.
            if (at != std::string::npos) out.push_back(a.substr(at + 9, a.find('\r', at) - at - 9));
        }
        return out;
    }
    int check(const std::string &subject, const std::string &mid = "<m@x>") {
        std::string a = part(mid, subject);
        // 1 means that the assembler has taken the part, 0 that the caller must deal with it as an
        // ordinary article.
        return part_check(subject.c_str(), mid.c_str(), a.data(), static_cast<int>(a.size()));
    }
    // One bucket-mode record of part.idx.
    static std::string record(int bkt, int offset, int len, int total, int number, int upto,
                              int dbbkt, const std::string &subj, const std::string &mid,
                              int ver = 10) {
        // Bytes 0 to 31 are eight 32-bit numbers in the machine's own order, 32 to 35 the lengths
        // of subject and id, 36 the version; the last three stay 0. The two texts follow without
        // an end mark, so a record is 40 bytes plus both lengths. The seventh number is 0 in
        // bucket mode; fast mode keeps the article number there.
        unsigned char r[40] = {};
        int32_t f[8] = {bkt, offset, len, total, number, upto, 0, dbbkt};
        memcpy(r, f, 32);
        uint16_t sl = static_cast<uint16_t>(subj.size()), ml = static_cast<uint16_t>(mid.size());
        memcpy(r + 32, &sl, 2);
        memcpy(r + 34, &ml, 2);
        r[36] = static_cast<unsigned char>(ver);
        return std::string(reinterpret_cast<char *>(r), 40) + subj + mid;
    }
    void expect_failed_write_not_held();
    // The first n bytes of a (100 MB) bucket file.
    std::string bucket_head(int b, size_t n) const {
        std::ifstream f(dir + "/parts/part" + std::to_string(b) + ".dat", std::ios::binary);
        std::string out(n, 0);
        f.read(out.data(), static_cast<std::streamsize>(n));
        // Cuts the text to what was really read: a short file gives fewer bytes, and one that
        // cannot be opened gives an empty text.
        out.resize(static_cast<size_t>(f.gcount()));
        return out;
    }
};

TEST_F(MultiPart, WhichSubjectsArePartsOfWhichSet) {
    start();
    struct Case {
        const char *why, *subject;
        int held;
    };
    // The rows share one assembler, so their order counts. (1/3) and [2/3] open a single set that
    // stays two thirds full, which shows that neither reply was taken for its third part. The
    // description part comes before any part of its set and is therefore refused.
    const Case cases[] = {
        {"round marker", "pics.rar (1/3)", 1},
        {"square marker, same key", "pics.rar [2/3]", 1},
        {"a reply is no part", "Re: pics.rar (3/3)", 0},
        {"a reply in capitals", "RE: pics.rar (3/3)", 0},
        {"total 1", "single (1/1)", 0},
        {"part above the total", "odd (4/3)", 0},
        {"no marker", "plain subject", 0},
        {"description part of an unknown set", "other (0/5)", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(check(c.subject), c.held) << c.why;
    EXPECT_EQ(check("other (1/5)"), 1);
    EXPECT_EQ(check("other (0/5)"), 1) << "a description part joins a set that exists";
    // The set of pics.rar is now whole and leaves the table. What remains is (1/5) and (0/5) of
    // other: two parts in one set, shown as 2:1.
    EXPECT_EQ(check("pics.rar (3/3)"), 1) << "completes the set of (1/3) and [2/3]";
    EXPECT_NE(std::string(part_status()).find("Parts 2:1 "), std::string::npos)
        << "only the set of other remains: " << part_status();
}

TEST_F(MultiPart, SetIsReleasedWholeInPartOrder) {
    start();
    EXPECT_EQ(suck(part("<p1@x>", "file.bin (1/3)")), 1);
    // Part 3 arrives before part 2, so release in order of arrival would give another order than
    // the one expected below.
    EXPECT_EQ(suck(part("<p3@x>", "file.bin (3/3)")), 1);
    EXPECT_FALSE(known("<p1@x>")) << "held, not stored";
    EXPECT_EQ(hist_gotit("<p1@x>"), 1) << "the first id of a held set counts as known";
    hist_set_part(1);
    EXPECT_EQ(hist_gotit("<other@x>"), 0);  // the check remembers only its last id
    EXPECT_EQ(hist_gotit("<p1@x>"), 0) << "while a part is being filed the held sets are not asked";
    // Must be set back, or the release below would run with the held sets still left out of the
    // answer.
    hist_set_part(0);
    EXPECT_TRUE(stored_subjects().empty());
    EXPECT_EQ(suck(part("<p2@x>", "file.bin (2/3)")), 1);
    std::vector<std::string> want = {"file.bin (1/3)", "file.bin (2/3)", "file.bin (3/3)"};
    EXPECT_EQ(stored_subjects(), want);
    EXPECT_TRUE(known("<p1@x>") && known("<p2@x>") && known("<p3@x>"));
    EXPECT_EQ(part_hist("<p1@x>"), 0) << "the set has gone";
}

TEST_F(MultiPart, LargeSetGoesAtOnceAndARepeatedPartIsSentOnce) {
    start();
    // A set with this many parts is not held at all: its first part is in the store although 949
    // are still to come.
    EXPECT_EQ(suck(part("<big@x>", "huge (1/950)")), 1);
    EXPECT_EQ(stored_subjects(), std::vector<std::string>{"huge (1/950)"});
    EXPECT_EQ(suck(part("<a1@x>", "twice (1/2)")), 1);
    // Has the same part number as <a1@x> and takes its place, so the set still counts one part of
    // two until <a2@x> arrives.
    EXPECT_EQ(suck(part("<a1b@x>", "twice (1/2)")), 1);
    EXPECT_EQ(suck(part("<a2@x>", "twice (2/2)")), 1);
    // The one huge part and the two parts of twice.
    EXPECT_EQ(stored_subjects().size(), 3u);
    EXPECT_TRUE(known("<a1b@x>"));
    EXPECT_FALSE(known("<a1@x>")) << "only the copy that arrived last is released";
}

TEST_F(MultiPart, IndexRecordsEveryHeldPart) {
    start();
    std::string a = part("<r1@x>", "rec.dat (1/2)");
    ASSERT_EQ(suck(a), 1);
    std::string idx = testutil::read_file(dir + "/work/part.idx");
    // The length is the article plus its two braces. As the bucket was empty, the part starts at
    // offset 0 and the next free byte is at that same length. The key is the subject with its
    // marker cut off but the blank before it kept.
    std::string want = record(0, 0, static_cast<int>(a.size()) + 2, 2, 1,
                              static_cast<int>(a.size()) + 2, 0, "rec.dat ", "<r1@x>");
    EXPECT_EQ(idx, want);
    // The bucket file has its full size from the start, although it holds a single small part.
    EXPECT_EQ(lib_filesize((dir + "/parts/part0.dat").c_str()), 100000001);
    EXPECT_EQ(bucket_head(0, a.size() + 2), "{" + a + "}");
    part_index_rewrite();
    EXPECT_EQ(testutil::read_file(dir + "/work/part.idx"), want)
        << "the rewrite lists the same part";
    EXPECT_FALSE(lib_exists((dir + "/work/part.idx_new").c_str()));
}

TEST_F(MultiPart, IndexIsReadBackAndABadRecordSkipped) {
    // start() is not used here, since the index and the buckets must be in place before part_init
    // reads them.
    settings({"PART_DIR " + dir + "/parts"});
    std::string a = part("<i1@x>", "back (1/2)");
    mkdir((dir + "/parts").c_str(), 0755);
    std::string bucket(1000, 0);
    bucket.replace(0, a.size() + 2, "{" + a + "}");
    testutil::write_file(dir + "/parts/part0.dat", bucket);
    for (int b : {1, 2}) testutil::write_file(dir + "/parts/part" + std::to_string(b) + ".dat", "");
    int len = static_cast<int>(a.size()) + 2;
    // The first record has version 12, which is not known and makes it the one bad record; the
    // good one behind it must still be read. Its key and id have to agree with the part in the
    // bucket, so that <i2@x> finds the set.
    testutil::write_file(dir + "/work/part.idx",
                         record(0, 0, len, 2, 1, 5, 0, "junk ", "<j@x>", 12) +
                             record(0, 0, len, 2, 1, len, 0, "back ", "<i1@x>"));
    testutil::write_file(dir + "/work/part.old", "");
    ASSERT_EQ(part_init(), 1);
    EXPECT_TRUE(logged("part: read 1/2 parts 1 bad, 0 old, 0 new"));
    EXPECT_EQ(part_hist("<i1@x>"), 1);
    EXPECT_EQ(suck(part("<i2@x>", "back (2/2)")), 1);
    EXPECT_EQ(stored_subjects(), (std::vector<std::string>{"back (1/2)", "back (2/2)"}))
        << "the part held before the restart is released with its set";
}

TEST_F(MultiPart, WrappingDropsTheSetsOfTheBucketReused) {
    settings({"PART_DIR " + dir + "/parts"});
    // The last record says writing stands near the end of bucket 2, and a
    // set has a part in bucket 0.
    testutil::write_file(dir + "/work/part.idx",
                         record(0, 0, 50, 3, 1, 99999000, 2, "lost ", "<l1@x>"));
    testutil::write_file(dir + "/work/part.old", "");
    ASSERT_EQ(part_init(), 1);
    EXPECT_EQ(suck(sized("<w1@x>", "misc.test", 500)), 1) << "not a part";
    // More than 2000 bytes no longer fit behind 99999000. Bucket 2 is the last of three, so
    // writing goes on at the start of bucket 0, over the part of the lost set, which is dropped
    // and logged first.
    std::string big = part("<w2@x>", "wrap (1/2)") + std::string(2000, 'x') + "\r\n";
    EXPECT_EQ(suck(big), 1);
    EXPECT_TRUE(logged("part: Moving onto next bucket 0"));
    EXPECT_EQ(testutil::read_file(dir + "/log/partlost.log"), "2/1/3 m=3  lost  <l1@x>\n");
    EXPECT_EQ(part_hist("<l1@x>"), 0);
    EXPECT_EQ(part_hist("<w2@x>"), 1);
    EXPECT_EQ(bucket_head(0, 1), "{") << "the new part starts bucket 0";
}

TEST_F(MultiPart, DamagedPartIsNotReleasedButTheRestIs) {
    start();
    EXPECT_EQ(suck(part("<d1@x>", "dmg (1/3)")), 1);
    // Something overwrites the first part's opening brace.
    FILE *f = fopen((dir + "/parts/part0.dat").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fputc('X', f);
    fclose(f);
    EXPECT_EQ(suck(part("<d2@x>", "dmg (2/3)")), 1);
    EXPECT_EQ(suck(part("<d3@x>", "dmg (3/3)")), 1);
    // The release goes on after the bad part, since the other two would otherwise be lost with it.
    EXPECT_EQ(stored_subjects(), (std::vector<std::string>{"dmg (2/3)", "dmg (3/3)"}));
    EXPECT_TRUE(logged("Header gone"));
    EXPECT_NE(
        testutil::read_file(dir + "/log/parterr.log").find("Post only partially successful 2/3/3"),
        std::string::npos);
}

TEST_F(MultiPart, PartThatCannotBeWrittenIsStoredAsItIs) {
    start();
    std::string bucket = dir + "/parts/part0.dat";
    unlink(bucket.c_str());
    // A directory under the bucket's name makes the open fail for every user, root included, which
    // permission bits would not. The file made by part_init must go first.
    mkdir(bucket.c_str(), 0755);  // the bucket cannot be opened for writing
    EXPECT_EQ(suck(part("<nw1@x>", "nowrite (1/2)")), 1);
    EXPECT_TRUE(known("<nw1@x>")) << "not held, so not lost";
    EXPECT_EQ(part_hist("<nw1@x>"), 0);
}

// A part whose bytes cannot be written (the bucket is /dev/full) is not
// held: the pipeline stores it as it is. Shared by both ways of writing.
void MultiPart::expect_failed_write_not_held() {
    std::string bucket = dir + "/parts/part0.dat";
    unlink(bucket.c_str());
    // Unlike the directory above, /dev/full can be opened; the write is what fails, with no space
    // left. The part must be refused on that path as well.
    ASSERT_EQ(symlink("/dev/full", bucket.c_str()), 0);
    EXPECT_EQ(suck(part("<full1@x>", "full (1/2)")), 1);
    EXPECT_TRUE(known("<full1@x>")) << "not held, so not lost";
    EXPECT_EQ(part_hist("<full1@x>"), 0);
    EXPECT_TRUE(logged("part: cannot write part to " + bucket));
    // The set begun for this part must be gone too, or it would wait for a part that no bucket
    // holds.
    EXPECT_NE(std::string(part_status()).find("Parts 0:0 "), std::string::npos) << part_status();
}

TEST_F(MultiPart, PartWhoseWriteFailsIsStoredAsItIs) {
    start();
    expect_failed_write_not_held();
}

// Sets the index shows complete (released before a kill, or still waiting
// for the sender thread) are released at start-up; parts already stored
// are passed over without a complaint, and the index is written anew.
TEST_F(MultiPart, StartUpReleasesTheSetsTheIndexShowsComplete) {
    settings({"PART_DIR " + dir + "/parts"});
    std::string a1 = part("<c1@x>", "comp (1/2)"), a2 = part("<c2@x>", "comp (2/2)");
    std::string d1 = part("<e1@x>", "done (1/2)"), d2 = part("<e2@x>", "done (2/2)");
    // Goes in before part_init has been called, so the part is stored like any other article.
    ASSERT_EQ(suck(d1), 1) << "stored before the kill";
    // The four parts stand back to back, each in its braces, in the order of the records below;
    // the offsets are worked out from that order.
    std::string bytes = "{" + a1 + "}{" + a2 + "}{" + d1 + "}{" + d2 + "}";
    mkdir((dir + "/parts").c_str(), 0755);
    testutil::write_file(dir + "/parts/part0.dat", bytes + std::string(1000, 0));
    for (int b : {1, 2}) testutil::write_file(dir + "/parts/part" + std::to_string(b) + ".dat", "");
    std::string idx;
    int at = 0, end = static_cast<int>(bytes.size());
    struct Rec {
        const std::string &text;
        // Both records of a set carry the id of its first part, which is how part_hist later asks
        // for the set.
        int total, number;
        const char *key, *mid;
    } recs[] = {{a1, 2, 1, "comp ", "<c1@x>"}, {a2, 2, 2, "comp ", "<c1@x>"},
                {d1, 2, 1, "done ", "<e1@x>"}, {d2, 2, 2, "done ", "<e1@x>"}};
    for (const Rec &r : recs) {
        int len = static_cast<int>(r.text.size()) + 2;
        // end is the same in every record, as all four parts were written before the kill: new
        // writing must start behind the last of them.
        idx += record(0, at, len, r.total, r.number, end, 0, r.key, r.mid);
        at += len;
    }
    testutil::write_file(dir + "/work/part.idx", idx);
    testutil::write_file(dir + "/work/part.old", "");
    ASSERT_EQ(part_init(), 1);
    std::vector<std::string> got = stored_subjects();
    // Sorted because the order in which the two sets are released is left open; "done (1/2)" must
    // still appear just once.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"comp (1/2)", "comp (2/2)", "done (1/2)", "done (2/2)"}));
    EXPECT_FALSE(logged("rejected")) << "a part already stored is no failure";
    EXPECT_EQ(part_hist("<c1@x>"), 0);
    EXPECT_EQ(part_hist("<e1@x>"), 0);
    EXPECT_EQ(testutil::read_file(dir + "/work/part.idx"), "") << "a later start finds nothing to do";
}

TEST_F(MultiPart, FirstStartAlsoStoresHeldParts) {
    // Without part.old this is the first start; part_init makes the file itself, so the next start
    // is a later one.
    start(true);
    EXPECT_TRUE(lib_exists((dir + "/work/part.old").c_str()));
    EXPECT_EQ(suck(part("<f1@x>", "early (1/2)")), 1);
    EXPECT_TRUE(known("<f1@x>")) << "let through while the window is open";
    EXPECT_EQ(part_hist("<f1@x>"), 1) << "and held as well";
}

TEST_F(MultiPart, OffWithoutPartDir) {
    settings({});
    EXPECT_EQ(part_init(), 0);
    EXPECT_EQ(check("pics.rar (1/3)"), 0);
    EXPECT_STREQ(part_status(), "");
}

TEST_F(MultiPart, FastModeIndexesPartsOnlyWhenTheSetIsComplete) {
    // Fast mode needs no PART_DIR: the parts lie in the store from the beginning, not in buckets.
    settings({"PART_FAST_BUGGY true"});
    testutil::write_file(dir + "/work/part.old", "");
    ASSERT_EQ(part_init(), 1);
    EXPECT_EQ(suck(part("<q1@x>", "fast (1/2)")), 1);
    // The store reported the part's place instead of indexing it.
    std::string idx = testutil::read_file(dir + "/work/part.idx");
    ASSERT_GE(idx.size(), 40u);
    EXPECT_EQ(idx[36], 11) << "fast-mode record";
    int32_t f[8];
    // Copied out, as the bytes of a string need not be aligned for a 32-bit number.
    memcpy(f, idx.data(), 32);
    EXPECT_GT(f[2], 0) << "length";
    EXPECT_EQ(f[4], 1) << "part number";
    // The article has its number in the group already while the set is incomplete; completing the
    // set adds the index entry.
    EXPECT_EQ(f[6], group_getend(group_find("misc.test"))) << "article number";
    EXPECT_EQ(suck(part("<q2@x>", "fast (2/2)")), 1);
    EXPECT_EQ(stored_subjects(), (std::vector<std::string>{"fast (1/2)", "fast (2/2)"}));
    EXPECT_EQ(part_hist("<q1@x>"), 0) << "fast mode keeps no ids";
}

// With PART_THREAD the sender thread releases sets; the test holds M_MAIN
// as the main loop does whenever it is not waiting.
class MultiPartThread : public MultiPart {
protected:
    void SetUp() override {
        MultiPart::SetUp();
        // The mutexes must exist before start() brings up the threads that use them. M_MAIN is
        // taken last and kept from then on, so the sender can release a set just while wait_for
        // lets go of it.
        mutex_init();
        start(false, {"PART_THREAD true"});
        mutex_wait(M_MAIN);
    }
    void TearDown() override {
        mutex_release(M_MAIN);
        MultiPart::TearDown();
    }
    // Lets the sender run until what(), checked under M_MAIN, holds.
    template <class F>
    bool wait_for(F what) {
        // 250 rounds of 20 ms give the sender about five seconds. The caller must hold M_MAIN and
        // holds it again on return, whatever the result; the last check covers what happened in
        // the final round.
        for (int i = 0; i < 250; i++) {
            if (what()) return true;
            mutex_release(M_MAIN);
            usleep(20000);
            mutex_wait(M_MAIN);
        }
        return what();
    }
};

TEST_F(MultiPartThread, SenderReleasesTheSetInPartOrder) {
    // The second part comes first, so order of arrival and order of parts differ.
    EXPECT_EQ(suck(part("<t2@x>", "thr (2/2)")), 1);
    EXPECT_EQ(suck(part("<t1@x>", "thr (1/2)")), 1);
    std::vector<std::string> want = {"thr (1/2)", "thr (2/2)"};
    EXPECT_TRUE(wait_for([&] { return stored_subjects().size() == 2; }));
    EXPECT_EQ(stored_subjects(), want);
    EXPECT_NE(std::string(part_status()).find("Thread send 0 drop 0"), std::string::npos)
        << part_status();
}

TEST_F(MultiPartThread, SetWhoseBucketWasReusedIsDropped) {
    EXPECT_EQ(suck(part("<u1@x>", "reuse (1/2)")), 1);
    EXPECT_EQ(suck(part("<u2@x>", "reuse (2/2)")), 1);
    // Before the sender gets the set, writing goes round all three buckets.
    for (int i = 0; i < 3; i++) part_findgap(kPartBucketSize + 1);
    EXPECT_TRUE(wait_for([&] { return part_state().ndrop == 1; }));
    EXPECT_TRUE(logged("bktid has changed [0] 0 != 1"));
    EXPECT_TRUE(stored_subjects().empty());
}

// The writer thread writes and flushes each part before it is answered,
// so the bytes are in the bucket when suck returns.
TEST_F(MultiPartThread, WriterThreadHasWrittenEachPartWhenItIsAnswered) {
    std::string a = part("<wt1@x>", "wt (1/2)"), b = part("<wt2@x>", "other (1/2)");
    EXPECT_EQ(suck(a), 1);
    EXPECT_TRUE(logged("part: Output thread created "));
    // Read straight after suck, with no wait_for: the bytes have to be there when the answer is
    // given.
    EXPECT_EQ(bucket_head(0, a.size() + 2), "{" + a + "}");
    EXPECT_EQ(suck(b), 1);
    // The second part begins right behind the closing brace of the first, so both together take
    // their own sizes plus four braces.
    EXPECT_EQ(bucket_head(0, a.size() + b.size() + 4), "{" + a + "}{" + b + "}");
    EXPECT_NE(std::string(part_status()).find("sync 2/0"), std::string::npos) << part_status();
}

// Here the writer thread meets the error, which must reach the waiting pipeline before the part is
// answered.
TEST_F(MultiPartThread, PartWhoseWriteFailsIsStoredAsItIs) { expect_failed_write_not_held(); }

// A set handed to the sender thread has left the set table; until it is
// released, a rewrite of the index must still list it, or a kill would lose it.
TEST_F(MultiPartThread, SetWaitingForTheSenderStaysInTheIndex) {
    EXPECT_EQ(suck(part("<q1@x>", "queued (1/2)")), 1);
    EXPECT_EQ(suck(part("<q2@x>", "queued (2/2)")), 1);
    part_index_rewrite();  // the sender cannot run: this thread holds M_MAIN
    std::string idx = testutil::read_file(dir + "/work/part.idx");
    // Each record is 40 bytes plus the 13 of "queued <q1@x>", as the second part is also listed
    // under the first one's id: 2 * 53 = 106.
    EXPECT_EQ(idx.size(), 2 * (40 + std::string("queued <q1@x>").size())) << "both parts listed";
    EXPECT_TRUE(logged("part: Re-written file part index with 1 items 2 parts"));
    // The rewrite must not disturb the waiting set, which is still released once the sender gets
    // M_MAIN.
    EXPECT_TRUE(wait_for([&] { return stored_subjects().size() == 2; }));
}

}  // namespace
