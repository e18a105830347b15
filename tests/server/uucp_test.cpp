// Tests of the UUCP batches: the rnews format byte for byte, the batch
// numbers in count.dat, the three rotation limits, the periodic closing,
// write failures, the store marks that stand for the buffer, and the round
// trip through the server's own import.
#include "server/feed/uucp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>
#include <vector>

#include "lib/date.h"
#include "lib/file.h"
#include "lib/str.h"
#include "server/feed/feed.h"
#include "tests/server/feed_fixture.h"
#include "tests/server/feedout_fixture.h"
#include "tests/server/pipe_fixture.h"

namespace {

class UucpTest : public FeedTest {
protected:
    CasedDir batches;
    String art = str_new();
    void TearDown() override {
        str_free(art);
        FeedTest::TearDown();
    }
    // One UUCP feed (index 1) writing into the batch directory.
    void uucp(const std::string &extra = "") {
        ASSERT_EQ(load("site me\ngroups *\nsite batch\ntype uucp\nuucp_dir " + batches.path + "\n" +
                       extra),
                  1);
    }
    // Routing hands over the article's store position.
    int write(const std::string &text, const char *mid = "<a@x>", const char *pos = "misc.test:2:0:0:40:0:0") {
        str_copys(art, text.data(), static_cast<int>(text.size()));
        return feed_uucp_write(1, art, mid, pos);
    }
    std::string file(const std::string &name) const {
        return testutil::read_file(batches.file(name));
    }
    bool has(const std::string &name) const { return lib_exists(batches.file(name).c_str()); }
};

}  // namespace

TEST_F(UucpTest, BatchHoldsRnewsRecordsWithLfLines) {
    uucp();
    std::string longline(12000, 'L');
    ASSERT_EQ(write("Path: a\r\n\r\n..\r\n...dotted\r\nbare\rcr\r\n" + longline + "\r\n"), 1);
    ASSERT_EQ(write("Path: b\r\n\r\nend\r\nno line end after this"), 1);
    EXPECT_EQ(file("count.dat"), "1\n") << "the first rotation of a fresh directory";
    feed_flushuucp();
    std::string first = "Path: a\n\n.\n..dotted\nbare\rcr\n" + longline + "\n";
    std::string want =
        "#! rnews " + std::to_string(first.size()) + "\n" + first + "#! rnews 13\nPath: b\n\nend\n";
    EXPECT_EQ(file("NEWS0000.BAG"), want)
        << "the doubled leading dots are single again, a bare CR and a long line stay whole, "
           "text past the last CR LF is left out";
    EXPECT_EQ(file("count.dat"), "2\n");
    EXPECT_FALSE(has("NEWS0000.NEW"));
    EXPECT_EQ(feed_get(1)->nok, 2);
    str_copysn(art, "a\r\n..\r\n");
    EXPECT_EQ(uucp_len(art), 4) << "a doubled dot counts once";
}

TEST_F(UucpTest, ArticleAndSizeLimitsCloseTheBatch) {
    uucp("uucp_n 3\nuucp_size 40\n");
    const std::string small = "Path: x\r\n\r\nb\r\n";  // 11 bytes and a 12-byte rnews line
    for (int i = 0; i < 3; i++) write(small);
    EXPECT_FALSE(has("NEWS0000.BAG"));
    write(small);
    EXPECT_TRUE(has("NEWS0000.BAG")) << "the fourth article of a 3-article batch opens the next";
    EXPECT_EQ(file("NEWS0000.BAG").size(), 3 * (12 + 11u));

    // 40 bytes: a batch is closed only once it holds more, so it may pass the limit by one article.
    const std::string big = "Path: x\r\n\r\n" + std::string(20, 'b') + "\r\n";  // 30 bytes
    write(big);
    EXPECT_FALSE(has("NEWS0001.BAG")) << "11 + 30 = 41 bytes";
    write(big);
    EXPECT_TRUE(has("NEWS0001.BAG"));
    EXPECT_EQ(file("count.dat"), "3\n");
}

TEST_F(UucpTest, RestartClosesTheBatchLeftOpen) {
    testutil::write_file(batches.file("count.dat"), "41\n");
    testutil::write_file(batches.file("NEWS0040.NEW"), "#! rnews 3\nold\n");
    uucp();
    write("Path: x\r\n\r\nb\r\n");
    EXPECT_EQ(file("NEWS0040.BAG"), "#! rnews 3\nold\n");
    EXPECT_EQ(file("count.dat"), "42\n");
    feed_flushuucp();
    EXPECT_EQ(file("NEWS0041.BAG"), "#! rnews 11\nPath: x\n\nb\n");
}

TEST_F(UucpTest, PeriodicFlushWaitsForTheTimer) {
    uucp();
    write("Path: x\r\n\r\nb\r\n");
    feed_flushuucp2();
    EXPECT_FALSE(has("NEWS0000.BAG")) << "a batch rotated just now stays open";
    EXPECT_TRUE(logged("uucp_timer skipping feed 1 "));
    feed_flushuucp();
    EXPECT_TRUE(has("NEWS0000.BAG")) << "the server's flush closes it at once";

    uucp("uucp_timer 0\n");
    write("Path: y\r\n\r\nb\r\n");  // a fresh load rotates first: NEWS0002.NEW
    feed_flushuucp2();
    EXPECT_TRUE(has("NEWS0002.BAG")) << "with no timer every periodic flush closes it";
    feed_flushuucp2();
    EXPECT_FALSE(has("NEWS0003.BAG")) << "an empty batch is not closed";
}

// The buffer is memory a kill would lose: its records are named in
// livemark.dat, whose mark moves on only once they are in the batch file; a
// record no mark can cover (no store position) goes there at once.
TEST_F(UucpTest, BufferedRecordsAreCoveredByTheStoreMarks) {
    uucp();
    std::string marks = work + "livemark.dat";
    auto pass = [] {
        lib_clock_shift(1);  // the marks move once a second
        live_idle();
    };
    write("Path: x\r\n\r\nb\r\n", "<a@x>", "misc.test:2:4:300:40:0:0");
    EXPECT_EQ(testutil::read_file(marks), "batch 4 300\n");
    EXPECT_EQ(file("NEWS0000.NEW"), "") << "in the buffer";
    pass();
    EXPECT_EQ(testutil::read_file(marks), "batch 4 300\n");
    feed_flushuucp();
    pass();
    EXPECT_EQ(testutil::read_file(marks), "batch 4 340\n") << "past the record written";

    write("Path: y\r\n\r\nb\r\n", "<b@x>", "misc.test:3");
    EXPECT_EQ(file("NEWS0001.NEW"), "#! rnews 11\nPath: y\n\nb\n");
}

TEST_F(UucpTest, FailedWritesAreLoggedAndQueued) {
    std::string gone = batches.file("missing");
    ASSERT_EQ(load("site me\ngroups *\nsite batch\ntype uucp\nuucp_dir " + gone + "\n"), 1);
    write("Path: x\r\n\r\nb\r\n", "<a@x>", "misc.test:2:0:0:40:0:0");
    write("Path: y\r\n\r\nb\r\n", "<b@x>", "misc.test:3:0:40:40:0:0");
    feed_flushuucp();
    EXPECT_TRUE(logged("Cannot write to uucp count file " + gone + "/count.dat"));
    EXPECT_TRUE(logged("UUCP Write failed " + gone + "/NEWS0000.NEW"));
    EXPECT_TRUE(logged("uucp: 2 articles of batch queued for the next try"));
    EXPECT_EQ(queue_lines("batch"),
              (std::vector<std::string>{"<a@x> misc.test:2:0:0:40:0:0", "<b@x> misc.test:3:0:40:40:0:0"}))
        << "the articles wait in the feed's queue";
    EXPECT_EQ(feed_get(1)->nok, 0);
    EXPECT_EQ(feed_get(1)->nreque, 2);
    ASSERT_EQ(load("site me\ngroups *\nsite batch\ntype uucp\n"), 1);
    EXPECT_EQ(write("Path: x\r\n\r\nb\r\n"), 0);
    EXPECT_EQ(feed_get(1)->nrejects, 1) << "a feed without a directory refuses, counted";
}

// ---- The round trip through the server's own import ------------------------------------

namespace {

// A UUCP feed over a real store: what the batches hold of the articles the
// server took, and what becomes of them when a batch cannot be written.
class UucpStore : public PipeTest {
protected:
    CasedDir bags;
    void SetUp() override {
        PipeTest::SetUp();
        settings({"SUCK_UUCP " + bags.path + "/*.BAG"});
        uucp_into(bags.path);
    }
    void uucp_into(const std::string &dir) {
        feeds("site me\n\tgroups *,!refused.*\nsite bags\n\ttype uucp\n\tgroups misc.*\n\tuucp_dir " +
              dir + "\n");
    }
    // The closed batches of the directory, in the order of their numbers.
    std::string bags_text(std::string dir = "") const {
        if (dir.empty()) dir = bags.path;
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            if (e.path().extension() == ".BAG") names.push_back(e.path());
        std::sort(names.begin(), names.end());
        std::string all;
        for (const std::string &n : names) all += testutil::read_file(n);
        return all;
    }
    // Takes an article with the body (LF lines, as its poster wrote it);
    // the article as stored, and its rnews record into *want.
    std::string take(const std::string &mid, const std::string &body, std::string *want) {
        EXPECT_EQ(suck(article({"Path: upstream.example!poster", "From: a@b.example",
                                "Newsgroups: misc.test", "Subject: dots", "Message-ID: " + mid,
                                "Date: " + now_date()},
                               wire_form(body))),
                  1)
            << mid;
        std::string kept = newest("misc.test");
        std::string real = lf_ends(head_of(kept)) + "\n" + body;
        *want += "#! rnews " + std::to_string(real.size()) + "\n" + real;
        return kept;
    }
};

// A batch the server writes, read back by its own import: the store keeps
// articles with leading dots doubled, as peers send them, and the batch
// between must hold each article's real bytes.
TEST_F(UucpStore, ImportReadsBackEachArticleByteForByte) {
    // Bodies as their posters wrote them.
    const std::vector<std::string> bodies = {
        ".hidden\nvisible\n",
        ".\n..\n...\n.. two\n",
        "plain\n\n. after a blank line\n",
    };
    std::vector<std::string> kept;
    std::string want;
    for (size_t i = 0; i < bodies.size(); i++)
        kept.push_back(take("<rt" + std::to_string(i) + "@x.example>", bodies[i], &want));
    feed_flushuucp();
    EXPECT_EQ(testutil::read_file(bags.file("NEWS0000.BAG")), want) << "real bytes under exact counts";
    expect_import_gives(kept, "misc.test");
}

TEST_F(UucpStore, ArticlesOfAFailedWriteAreWrittenAtTheNextFlush) {
    std::string later = bags.file("Later");
    uucp_into(later);
    std::string want;
    take("<w1@x.example>", "one\n", &want);
    take("<w2@x.example>", ".two\n", &want);
    feed_flushuucp();
    EXPECT_EQ(queue_lines("bags").size(), 2u) << "no directory yet: both wait in the queue";
    feed_flushuucp2();
    EXPECT_EQ(queue_lines("bags").size(), 2u) << "still none: they stay queued";
    ASSERT_EQ(mkdir(later.c_str(), 0755), 0);
    feed_flushuucp2();
    EXPECT_TRUE(queue_lines("bags").empty());
    EXPECT_TRUE(logged("uucp: 2 queued articles of bags written"));
    // The batch was named before count.dat could be written: the rotation
    // that first writes count.dat goes on with it, the next one closes it.
    feed_flushuucp();
    feed_flushuucp();
    EXPECT_EQ(bags_text(later), want) << "each article once, whole";
    EXPECT_EQ(feed_get(1)->nok, 2);
}

// A write that the disk cuts short is cut off again: the batch never holds
// part of a record, and the article waits for the next try.
TEST_F(UucpStore, AShortWriteLeavesNoPartOfARecord) {
    std::string want;
    take("<s1@x.example>", "small\n", &want);
    feed_flushuucp();
    take("<s2@x.example>", std::string(150000, 'x') + "\n", &want);  // stays in the buffer
    {
        signal(SIGXFSZ, SIG_IGN);
        rlimit old{}, lim{};
        getrlimit(RLIMIT_FSIZE, &old);
        lim = old;
        lim.rlim_cur = 100000;  // a part of the record fits
        setrlimit(RLIMIT_FSIZE, &lim);
        feed_flushuucp();
        setrlimit(RLIMIT_FSIZE, &old);
    }
    EXPECT_EQ(bags_text(), want.substr(0, want.find("#! rnews", 1))) << "only the first article";
    EXPECT_EQ(queue_lines("bags").size(), 1u);
    feed_flushuucp();
    EXPECT_EQ(bags_text(), want) << "every article whole, once";
}

}  // namespace
