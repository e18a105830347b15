// Tests of the sender threads against a peer on 127.0.0.1: what goes over
// the connection, how answers are counted, the 4-entry queue, the shared
// article copies, a refused greeting, a lost connection, the store marks
// that stand for what a thread holds, and thout.log.
#include "server/feed/thout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/date.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "lib/str.h"
#include "lib/thread.h"
#include "server/feed/feed.h"
#include "tests/server/feed_fixture.h"
#include "tests/server/feedout_fixture.h"

namespace {

using Lines = std::vector<std::string>;

bool eventually(const std::function<bool()> &done, int ms = 5000) {
    for (int i = 0; i < ms / 10; i++) {
        if (done()) return true;
        usleep(10000);
    }
    return done();
}

class ThoutTest : public FeedTest {
protected:
    NetPeer peer;
    int fd = -1;
    String art = str_new();
    void SetUp() override {
        FeedTest::SetUp();
        nntp_startup();
        mutex_init();
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
        str_free(art);
        FeedTest::TearDown();
    }
    void feeds(int n = 1) {
        std::string text = "site me\ngroups *\n";
        for (int i = 1; i <= n; i++)
            text += "site t" + std::to_string(i) + "\nsendthread\nto " + peer.addr() + "\n";
        ASSERT_EQ(load(text), 1);
    }
    int offset = 0;
    // Hands one article to feed f as routing does; tout_feed's answer. Each
    // gets an entry of its own, with a store position in bucket 1.
    int give(int f, const char *mid, const std::string &text, const char *gnum = nullptr) {
        offset += 100;
        std::string entry = gnum ? gnum : "comp.a:" + std::to_string(offset) + ":1:" + std::to_string(offset) + ":100:0:0";
        gnum = entry.c_str();
        str_copys(art, text.data(), static_cast<int>(text.size()));
        int r = tout_feed(f, mid, gnum, art);
        tout_free_pot();
        return r;
    }
    // Starts feed f's thread and connection, and greets it with line.
    Thout *connect(int f, const std::string &greeting = "200 welcome\r\n") {
        EXPECT_EQ(give(f, "<first@x>", "x\r\n"), 0) << "no connection yet";
        Thout *th = feed_get(f)->th;
        fd = peer.take();
        EXPECT_GE(fd, 0);
        say(fd, greeting);
        return th;
    }
    Thout *ready(int f = 1) {
        Thout *th = connect(f);
        EXPECT_TRUE(eventually([&] { return th->state == TOUT_SEND; }));
        return th;
    }
    // What the peer has received once it holds at least n bytes.
    std::string got(size_t n) const {
        std::string all;
        eventually([&] {
            all += drain(fd, 10);
            return all.size() >= n;
        });
        return all;
    }
};

}  // namespace

TEST_F(ThoutTest, ArticlesGoByTakethisAndAnswersAreCounted) {
    feeds();
    Thout *th = ready();
    EXPECT_EQ(give(1, "<a@x>", "Path: a\r\n\r\nbody\r\n"), 1);
    EXPECT_EQ(give(1, "<b@x>", "Path: b\r\n\r\nno line end"), 1);
    EXPECT_EQ(give(1, "<c@x>", "Path: c\r\n\r\nc\r\n"), 1);
    std::string want =
        "TAKETHIS <a@x>\r\nPath: a\r\n\r\nbody\r\n.\r\n"
        "TAKETHIS <b@x>\r\nPath: b\r\n\r\nno line end\r\n.\r\n"
        "TAKETHIS <c@x>\r\nPath: c\r\n\r\nc\r\n.\r\n";
    EXPECT_EQ(got(want.size()), want);
    say(fd, "239 <a@x>\r\n439 <b@x>\r\n501 broken\r\n");
    EXPECT_TRUE(eventually([&] { return th->nok + th->ndup + th->nbad == 3; }));
    EXPECT_EQ(th->nok, 1);
    EXPECT_EQ(th->ndup, 1);
    EXPECT_EQ(th->nbad, 1);
    EXPECT_EQ(th->nbusy, 1) << "only the article before the greeting was refused";
    EXPECT_EQ(std::string(th->reason).substr(0, 3), "501");
}

TEST_F(ThoutTest, FifthArticleFindsTheQueueFull) {
    feeds();
    Thout *th = ready();
    tout_mutex_wait();  // the thread cannot take from its queue meanwhile
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(give(1, ("<" + std::to_string(i) + "@x>").c_str(), "a\r\n"), 1);
    EXPECT_EQ(give(1, "<4@x>", "a\r\n"), 0);
    EXPECT_EQ(tout_queued(th), 4);
    tout_mutex_release();
    EXPECT_EQ(th->nbusy, 2);
    EXPECT_TRUE(eventually([&] { return tout_queued(th) == 0; }));
}

TEST_F(ThoutTest, OneCopyServesEveryThread) {
    feeds(3);
    std::vector<int> conns;
    for (int f = 1; f <= 3; f++) {
        ready(f);
        conns.push_back(fd);
    }
    fd = -1;
    str_copysn(art, "Path: a\r\n\r\nshared\r\n");
    tout_mutex_wait();
    for (int f = 1; f <= 3; f++) EXPECT_EQ(tout_feed(f, "<s@x>", "comp.a:5:1:0:20:0:0", art), 1);
    Zitem *z = feed_get(1)->th->next[0];
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(feed_get(2)->th->next[0], z);
    EXPECT_EQ(feed_get(3)->th->next[0], z);
    EXPECT_EQ(z->nref, 4) << "three queue entries and routing's own reference";
    tout_free_pot();
    EXPECT_EQ(z->nref, 3);
    Zitem *other = tout_getref(feed_get(1)->th, art, "comp.a:6:1:20:20:0:0", "<t@x>");
    EXPECT_NE(other, z) << "another entry gets its own copy";
    tout_release(&other);
    EXPECT_EQ(other, nullptr);
    tout_mutex_release();
    for (int c : conns) close(c);
}

TEST_F(ThoutTest, RefusedGreetingClosesAndArticlesWait) {
    feeds();
    Thout *th = connect(1, "400 not today\r\n");
    EXPECT_TRUE(eventually([&] { return th->chan == -1; }));
    EXPECT_EQ(std::string(th->reason).substr(0, 10), "ERROR Open");
    EXPECT_EQ(th->state, TOUT_NONE);
    EXPECT_EQ(give(1, "<a@x>", "a\r\n"), 0) << "a new connection is opened, not greeted yet";
    EXPECT_GE(th->chan, 0);
}

// A peer that goes away answers 400 to what it did not take, or nothing.
TEST_F(ThoutTest, LostConnectionGivesTheUnansweredArticlesBack) {
    feeds();
    Thout *th = ready();
    give(1, "<a@x>", "a\r\n", "comp.a:1:2:3:4:5:6");
    give(1, "<b@x>", "b\r\n", "comp.a:2:2:3:4:5:6");
    give(1, "<c@x>", "c\r\n", "comp.a:3:2:3:4:5:6");
    got(60);
    say(fd, "239 <a@x>\r\n400 shutting down\r\n");
    EXPECT_TRUE(eventually([&] { return th->nok == 1; }));
    close(fd);
    fd = -1;
    Lines lines;
    EXPECT_TRUE(eventually([&] {
        tout_idle();
        lines = queue_lines("t1");
        return !lines.empty();
    }));
    eventually([&] {
        tout_idle();
        lines = queue_lines("t1");
        return lines.size() == 2;
    });
    EXPECT_EQ(lines, Lines({"<b@x> comp.a:2:2:3:4:5:6 f:1", "<c@x> comp.a:3:2:3:4:5:6 f:1"}))
        << "the accepted one is not queued again";
    EXPECT_EQ(th->nbad, 0);
    EXPECT_EQ(th->chan, -1);
}

// What a thread holds is named in livemark.dat before it enters the queue
// (a kill would lose it); the mark moves on only past what is answered or
// written to the queue file, never past an article sent and unanswered or
// given back and not yet written.
TEST_F(ThoutTest, HeldArticlesAreCoveredByTheStoreMarks) {
    feeds();
    ready();
    std::string marks = work + "livemark.dat";
    auto pass = [] {
        lib_clock_shift(1);  // the marks move once a second
        live_idle();
    };
    EXPECT_EQ(give(1, "<a@x>", "a\r\n", "comp.a:1:7:500:100:0:0"), 1);
    EXPECT_EQ(testutil::read_file(marks), "t1 7 500\n") << "written before the queue took it";
    EXPECT_EQ(give(1, "<b@x>", "b\r\n", "comp.a:2:7:600:100:0:0"), 1);
    std::string sent = "TAKETHIS <a@x>\r\na\r\n.\r\nTAKETHIS <b@x>\r\nb\r\n.\r\n";
    EXPECT_EQ(got(sent.size()), sent);
    pass();
    EXPECT_EQ(testutil::read_file(marks), "t1 7 500\n") << "both sent, neither answered";
    say(fd, "239 <a@x>\r\n");
    Thout *th = feed_get(1)->th;
    ASSERT_TRUE(eventually([&] { return th->nok == 1; }));
    pass();
    EXPECT_EQ(testutil::read_file(marks), "t1 7 600\n") << "the one still unanswered";
    close(fd);  // b goes back, to be written to the queue file by the main thread
    fd = -1;
    ASSERT_TRUE(eventually([&] { return th->chan == -1; }));
    pass();
    EXPECT_EQ(testutil::read_file(marks), "t1 7 600\n") << "given back, not yet in the queue file";
    tout_idle();
    EXPECT_EQ(queue_lines("t1"), Lines{"<b@x> comp.a:2:7:600:100:0:0 f:1"});
    pass();
    EXPECT_EQ(testutil::read_file(marks), "t1 7 700\n") << "past the last one covered";

    EXPECT_EQ(give(1, "<c@x>", "c\r\n", "comp.a:3"), 0) << "no store place: no mark can cover it";
}

TEST_F(ThoutTest, LogStartsAfreshPastItsLimit) {
    feeds();
    give(1, "<a@x>", "a\r\n");  // makes the thread, which names the log
    std::string log = file_log("thout.log");
    std::string line(150, 'x');
    for (int i = 0; i < 1500; i++) thmsg("thout: %s", line.c_str());
    long long size = lib_filesize(log.c_str());
    EXPECT_GT(size, 0);
    EXPECT_LT(size, kToutLogMax);
    EXPECT_NE(testutil::read_file(log).find("th="), std::string::npos);
}
