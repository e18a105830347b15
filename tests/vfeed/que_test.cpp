// Tests of vfeed's site files (queue lines, work file, restart point,
// writing back) and of reading article text from bucket files.

#include "vfeed/que.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/vfeed/feed_env.h"
#include "vfeed/feeds.h"

using namespace vfeed;

using feedtest::FeedEnv;

namespace {

// A feeder tree with one site, "peer.example", and the fixture bucket 5.
struct QueEnv : FeedEnv {
    FSITE *site;
    Flink *link;
    // The site is loaded directly, without a newsfeeds.conf, and must exist before link_new is
    // given it. Both pointers are borrowed from the feeder and are valid until feeds_exit.
    explicit QueEnv(const std::string &extra = "") : FeedEnv(extra) {
        feeds_load_site("peer.example", "127.0.0.1:9", "", 1, 0, 0, 0, 0);
        site = feeds_site(0);
        link = link_new(site, 0);
        copy_data("db_5.itm", spool + "/db_5.itm");
    }
    // Runs before the FeedEnv base is torn down, so the feeder lets go of its site while the
    // directories are still there.
    ~QueEnv() { feeds_exit(); }
    std::string send() const { return work + "/peer_example.send"; }
    std::string vfeed() const { return work + "/peer_example.vfeed"; }
    std::string dup() const { return work + "/peer_example.dup"; }
    // The entry lives on the caller's stack and its mid points at a literal, so it must not be
    // passed to que_free, unlike entries from link_next.
    QUE entry(int offset, int len, int pile = 0) const {
        QUE q{};
        q.mid = const_cast<char *>("<x@y>");
        q.bkt = 5;
        q.offset = offset;
        q.len = len;
        q.pile = pile;
        return q;
    }
    std::string text(QUE *q) const {
        int got = 0, total = 0;
        const char *t = que_get(q, 0, &got, &total);
        return t ? std::string(t, (size_t)got) : "<none>";
    }
};

// Must equal the text of the first record in bucket 5: 140 bytes, which with 29 bytes of framing
// make the record length of 169 used below.
const char kFirst[] =
    "Path: a!not-for-mail\r\nFrom: one@example.test\r\nNewsgroups: test.one\r\nSubject: first\r\n"
    "Message-ID: <first@example.test>\r\n\r\nline one\r\nline two\r\n";

}  // namespace

TEST(VfQueue, ParsesQueueLines) {
    // One bracket, 248 letters and one bracket make 250 characters, which the parser still
    // accepts.
    std::string mid250 = "<" + std::string(248, 'm') + ">";
    struct Case {
        const char *why;
        std::string line;
        int want, bkt = 0, offset = 0, len = 0, spool = 0, pile = 0, tries = 0;
    };
    // After the group and article number come bucket, offset, length, spool and pile. A line that
    // stops partway through these gives SEND_SKIP, while wrong content, or no position at all,
    // gives SEND_BAD. The retry count is read in both its forms, and 301 is not refused here:
    // dropping is left to feed_reque.
    const Case kCases[] = {
        {"as the server writes it", "<a@b> test.one:12:5:169:183:2:0", SEND_OK, 5, 169, 183, 2, 0,
         0},
        {"with a pile", "<a@b> test.one:12:5:0:169:0:3", SEND_OK, 5, 0, 169, 0, 3, 0},
        {"server retry count", "<a@b> test.one:12:5:0:169:0:0 f:3", SEND_OK, 5, 0, 169, 0, 0, 3},
        {"old retry count", "<a@b> none:1:5:0:169:0:0 tries=301", SEND_OK, 5, 0, 169, 0, 0, 301},
        {"250-character message-id", mid250 + " g:1:1:0:40:0:0", SEND_OK, 1, 0, 40, 0, 0, 0},
        {"251-character message-id", "<x" + mid250 + " g:1:1:0:40:0:0", SEND_BAD},
        {"control byte in the message-id", "<a\x01@b> g:1:1:0:40:0:0", SEND_BAD},
        {"spool 30", "<a@b> g:1:5:0:169:30:0", SEND_BAD},
        {"negative spool", "<a@b> g:1:5:0:169:-1:0", SEND_BAD},
        {"no message-id", " g:1:5:0:169:0:0", SEND_BAD},
        {"no position", "<a@b>", SEND_BAD},
        {"no bucket: a local post", "<local> #local:5", SEND_BAD},
        {"number not a number", "<a@b> g:x:5:0:169:0:0", SEND_BAD},
        {"ends before the length", "<a@b> g:1:5:0", SEND_SKIP},
        {"ends before the pile", "<a@b> g:1:5:0:169:0", SEND_SKIP},
        {"blank line", "", SEND_BAD},
    };
    for (const Case &c : kCases) {
        QueLine q{};
        int r = send_parse(c.line.c_str(), &q);
        EXPECT_EQ(r, c.want) << c.why;
        // The fields mean something only after SEND_OK, so a refused line is checked by its result
        // alone.
        if (r != SEND_OK || c.want != SEND_OK) continue;
        EXPECT_EQ(q.bkt, c.bkt) << c.why;
        EXPECT_EQ(q.offset, c.offset) << c.why;
        EXPECT_EQ(q.len, c.len) << c.why;
        EXPECT_EQ(q.spool, c.spool) << c.why;
        EXPECT_EQ(q.pile, c.pile) << c.why;
        EXPECT_EQ(q.ntries, c.tries) << c.why;
    }
}

TEST(VfQueue, WritesEntriesBackInTheServersForm) {
    QueEnv env;
    QUE q = env.entry(169, 183, 2);
    q.spool = 1;
    // The count is raised before writing, so 104 goes out as f:105. An entry does not hold its
    // group or number, so "none:1" fills their place in the line.
    q.ntries = 104;
    feed_reque(&q, env.site);
    EXPECT_EQ(q.ntries, 105);
    // Already past 300, so this call writes only to the log, and the file keeps the single line
    // from the first call.
    q.ntries = 301;
    feed_reque(&q, env.site);
    EXPECT_EQ(testutil::read_file(env.send()), "<x@y> none:1:5:169:183:1:2 f:105\n")
        << "an entry tried more than 300 times is dropped";
    EXPECT_NE(env.log().find("Dropping <x@y> none:1:5:169:183:1:2 tries=301"), std::string::npos);
    QueLine back{};
    EXPECT_EQ(send_parse("<x@y> none:1:5:169:183:1:2 f:105", &back), SEND_OK);
    EXPECT_EQ(back.ntries, 105) << "what is written back reads back";
}

TEST(VfQueue, TakesOverTheQueueFileAndReadsItToTheEnd) {
    QueEnv env;
    FeedEnv::copy_data("peer.send", env.send());
    // The bad last line makes sure that a broken entry is passed over and does not end the reading
    // or reach the caller.
    testutil::write_file(env.send(), testutil::read_file(env.send()) + "garbage line\n");
    // The scan renames the queue file to the work file, so the server can start a new one under
    // the old name while this one is read.
    feeds_scan(env.site);
    ASSERT_NE(env.site->fscan, nullptr);
    EXPECT_FALSE(FeedEnv::exists(env.send()));
    EXPECT_TRUE(FeedEnv::exists(env.vfeed()));
    const char *want[] = {"<first@example.test>", "<dots@example.test>", "<third@example.test>"};
    for (const char *mid : want) {
        QUE *q = link_next(env.link);
        ASSERT_NE(q, nullptr);
        EXPECT_STREQ(q->mid, mid);
        EXPECT_EQ(q->state, L_NONE);
        que_free(q);
    }
    // Written while the work file is still open, so that it is waiting when the reading reaches
    // the end.
    testutil::write_file(env.send(), "<next@example.test> g:1:5:0:169:0:0\n");
    // One call does three things: it skips the garbage line, meets the end of the work file and
    // takes over the new queue file. It still returns null, so the caller has to ask again for the
    // new entry.
    QUE *q = link_next(env.link);
    EXPECT_EQ(q, nullptr) << "end of the work file";
    EXPECT_NE(env.log().find("Bad line in file, reading next line"), std::string::npos);
    EXPECT_EQ(env.site->nscan, 3);
    EXPECT_FALSE(FeedEnv::exists(env.dup()));
    ASSERT_NE(env.site->fscan, nullptr) << "a new queue file is taken at once";
    q = link_next(env.link);
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q->mid, "<next@example.test>");
    que_free(q);
}

TEST(VfQueue, RestartsAfterTheRecordedAcceptance) {
    struct Case {
        const char *why;
        const char *upto;
        const char *first;
        bool dup_kept;
    };
    const Case kCases[] = {
        {"restart point found", "<dots@example.test>", "<third@example.test>", true},
        {"restart point not in the file", "<gone@example.test>", "<first@example.test>", false},
    };
    for (const Case &c : kCases) {
        QueEnv env;
        // Placed directly under the work file's name, as it would be found after a stop in the
        // middle of reading.
        FeedEnv::copy_data("peer.send", env.vfeed());
        feed_write_upto(env.site, c.upto);
        EXPECT_EQ(testutil::read_file(env.dup()), std::string(c.upto) + "\n") << c.why;
        feeds_scan(env.site);
        QUE *q = link_next(env.link);
        ASSERT_NE(q, nullptr) << c.why;
        // Reading resumes after the recorded id, so dots as the restart point gives third. If the
        // id is nowhere in the file, reading starts from the top and the .dup file is removed, so
        // that articles are offered twice rather than skipped.
        EXPECT_STREQ(q->mid, c.first) << c.why;
        EXPECT_EQ(FeedEnv::exists(env.dup()), c.dup_kept) << c.why;
        que_free(q);
    }
}

TEST(VfArticle, ReadsRecordsFromTheBucket) {
    QueEnv env;
    // The records lie end to end: 0 + 169 = 169 and 169 + 183 = 352. Reading first, third, dots
    // and first again makes the reader move both forward and back.
    QUE first = env.entry(0, 169), dots = env.entry(169, 183), third = env.entry(352, 160);
    first.mid = const_cast<char *>("<first@example.test>");
    dots.mid = const_cast<char *>("<dots@example.test>");
    third.mid = const_cast<char *>("<third@example.test>");
    EXPECT_EQ(env.text(&first), kFirst);
    EXPECT_EQ(env.text(&third).substr(0, 6), "Path: ") << "a later record, read forward";
    EXPECT_NE(env.text(&dots).find("\r\n..leading dot\r\n"), std::string::npos)
        << "the text stays in transmission form";
    EXPECT_EQ(env.text(&first), kFirst) << "an earlier record, by seeking back";
    int got = 0, total = 0;
    // The second argument is the place in the text to start from, as for an article cut short
    // while sending. From 100 of 140 bytes, got is 40 while total stays 140.
    const char *part = que_get(&first, 100, &got, &total);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(total, (int)strlen(kFirst));
    EXPECT_EQ(got, total - 100);
    EXPECT_EQ(std::string(part, (size_t)got), std::string(kFirst).substr(100));
}

TEST(VfArticle, RefusesDamagedRecords) {
    QueEnv env;
    // 28 bytes of header, four of text and the hat make 33. The damaged records below change one
    // byte or cut the end, so each fails a single check.
    std::string good = "~00000004:0000000001:000001:ab\r\n^";
    struct Case {
        const char *why;
        std::string bucket;
        int len;
        const char *log;
    };
    // The log counts from the colon before the text, at byte 27. A bucket of 30 bytes therefore
    // has 3 of the 6 wanted (colon, four of text, hat), and one of 20 bytes does not reach that
    // colon at all.
    const Case kCases[] = {
        {"good record", good, 33, nullptr},
        {"no colon before the text", "~00000004:0000000001:000001xab\r\n^", 33,
         "start with a colon"},
        {"no end mark", "~00000004:0000000001:000001:ab\r\nX", 33, "end with a hat"},
        {"text without a line feed", "~00000004:0000000001:000001:ab\r.^", 33, "end with a lf"},
        {"length 29: an empty text", "~00000000:0000000001:000001:^", 29, "end with a lf"},
        {"record cut short", good.substr(0, 30), 33, "Couldn't read entire item 3/6"},
        {"bucket ends before the record", good.substr(0, 20), 33, "Could not read to item"},
        {"length below the framing", good, 20, "Couldn't read entire item"},
    };
    int bkt = 10;
    for (const Case &c : kCases) {
        testutil::write_file(env.spool + "/db_" + std::to_string(bkt) + ".itm", c.bucket);
        QUE q = env.entry(0, c.len);
        std::string mid = "<" + std::to_string(bkt) + "@y>";  // one article each
        q.mid = mid.data();
        q.bkt = bkt++;
        std::string t = env.text(&q);
        if (!c.log) {
            EXPECT_EQ(t, "ab\r\n") << c.why;
            continue;
        }
        EXPECT_EQ(t, "<none>") << c.why;
        EXPECT_NE(env.log().find(c.log), std::string::npos) << c.why;
    }
}

TEST(VfArticle, MissingAndOversizedArticles) {
    QueEnv env;
    QUE gone = env.entry(0, 169);
    // No such bucket file exists; the entry gives no text and the log names the path that was
    // tried.
    gone.bkt = 99;
    EXPECT_EQ(env.text(&gone), "<none>");
    EXPECT_NE(env.log().find("GETFAIL Bucket file deleted " + env.spool + "/db_99.itm"),
              std::string::npos);
    // The size check goes by the length in the queue entry and comes before the read: the bucket
    // is far smaller, yet the log speaks of the size and not of a short read.
    QUE big = env.entry(0, 2000000);
    EXPECT_EQ(env.text(&big), "<none>");
    EXPECT_NE(env.log().find("GETFAIL Item is too large to send 2000971>1010000"),
              std::string::npos);
    // A pile other than 0 adds its number to the file name; with pile 0 the name is just db_5.itm.
    QUE piled = env.entry(0, 169, 4);
    EXPECT_EQ(std::string(file_bucket(&piled)), env.spool + "/db_5_4.itm");
}

TEST(VfArticle, BucketThatGrowsIsReadPastItsOldEnd) {
    QueEnv env;
    std::string path = env.spool + "/db_20.itm";
    std::string rec = "~00000004:0000000001:000001:ab\r\n^";
    testutil::write_file(path, rec);
    // The second record would start at byte 33, exactly where the file ends at first.
    QUE a = env.entry(0, 33), b = env.entry(33, 33);
    a.bkt = b.bkt = 20;
    b.mid = const_cast<char *>("<b@y>");
    EXPECT_EQ(env.text(&a), "ab\r\n");
    EXPECT_EQ(env.text(&b), "<none>") << "not written yet";
    testutil::write_file(path, rec + rec);
    // Asks again for the same entry, so neither the earlier failure nor the old end of the file
    // may be remembered.
    EXPECT_EQ(env.text(&b), "ab\r\n") << "the cached handle sees the appended record";
}
