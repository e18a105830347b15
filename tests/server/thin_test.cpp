// Tests of the input threads (server/intake/thin.cpp): a feed channel handed to a
// thread on a socket pair, the byte scan for the end of each article, and
// the final-dot trim.
#include "server/intake/thin.h"

#include <dirent.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib/thread.h"
#include "tests/server/pipe_fixture.h"

namespace {
TEST(ThinTrimDot, RemovesOnlyAFinalDotLine) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"a\r\nb\r\n.\r\n", "a\r\nb\r\n"},
        {"a\n.\n", "a\n"},
        {"a\r\n..\r\n", "a\r\n..\r\n"},
        {".\r\n", ".\r\n"},  // too short to hold a line before the dot
        {"a\r\nb\r\n", "a\r\nb\r\n"},
    };
    for (const Case &c : cases) {
        String s = str_new();
        str_copys(s, c.in.data(), static_cast<int>(c.in.size()));
        EXPECT_EQ(thin_trim_dot(s), 1);
        EXPECT_EQ(std::string(str_s(s), str_len(s)), c.want) << c.in;
        str_free(s);
    }
}

class Thin : public PipeTest {
protected:
    std::unique_ptr<FeedPeer> feed;
    // Everything the thread reads is in place before it starts; the test
    // holds M_MAIN whenever it touches shared state afterwards.
    void SetUp() override {
        PipeTest::SetUp();
        settings({"ITEM_MAX 2000"});
        hist_add("<known@x>", now_date().c_str(), "", "misc.test/2");
        mutex_init();
        feed = std::make_unique<FeedPeer>();
        mutex_wait(M_MAIN);
        ASSERT_EQ(thin_start(feed->ch), 1);
        EXPECT_EQ(thin_busy(feed->ch), 1);
        mutex_release(M_MAIN);
    }
    void TearDown() override {
        close(feed->fd[1]);  // the thread sees the end and finishes
        feed->fd[1] = -1;
        for (int i = 0; i < 100 && thin_busy(feed->ch); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        mutex_wait(M_MAIN);
        feed.reset();
        mutex_release(M_MAIN);
        PipeTest::TearDown();
    }
    void write_peer(const std::string &bytes) const {
        ASSERT_EQ(write(feed->fd[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads until n answer lines have come (or a second passes).
    std::string answers(int n) const {
        std::string out;
        char buf[4096];
        for (int lines = 0; lines < n;) {
            pollfd p{feed->fd[1], POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) break;
            ssize_t got = read(feed->fd[1], buf, sizeof buf);
            if (got <= 0) break;
            out.append(buf, static_cast<size_t>(got));
            lines = 0;
            for (char c : out) lines += c == '\n';
        }
        return out;
    }
};

TEST_F(Thin, OneReadHoldsCommandsAndTheStartOfAnArticle) {
    std::string a = simple("<t1@x>", "misc.test");
    write_peer("check <t1@x>\r\ntakethis <t1@x>\r\n" + a.substr(0, 40));
    EXPECT_EQ(answers(1), "238 <t1@x> not here, please send it to me\r\n");
    // The end mark split between two writes: CR LF "." in one, CR LF in the next.
    write_peer(a.substr(40) + "\r\n.");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write_peer("\r\ncheck <t1@x>\r\n");
    EXPECT_EQ(answers(2), "239 <t1@x> article transferred ok\r\n438 <t1@x> already have it\r\n")
        << "the bytes after the end mark are the next command";
    mutex_wait(M_MAIN);
    EXPECT_NE(newest("misc.test").find("Message-ID: <t1@x>"), std::string::npos);
    mutex_release(M_MAIN);
}

TEST_F(Thin, Answers) {
    std::string big = simple("<big@x>", "misc.test") + std::string(5000, 'x') + "\r\n";
    struct Case {
        const char *why;
        std::string bytes, want;
    };
    const Case cases[] = {
        {"an empty article", "takethis <e@x>\r\n.\r\n",
         "439 <e@x> transfer failed - do not try again later (NULL Item)\r\n"},
        {"over the limit, answered after its end", "takethis <big@x>\r\n" + big + ".\r\ncheck <n@x>\r\n",
         "439 <big@x> transfer failed item too big\r\n238 <n@x> not here, please send it to me\r\n"},
        {"a known IHAVE reads no article", "ihave <known@x>\r\ncheck <n2@x>\r\n",
         "435 already have it\r\n238 <n2@x> not here, please send it to me\r\n"},
        {"an id too long", "check <" + std::string(300, 'a') + ">\r\n",
         "438 <" + std::string(300, 'a') + "> not wanted, mid too long\r\n"},
        {"other commands", "group misc.test\r\n", "500 Invalid command in thread_input feeding mode\r\n"},
    };
    for (const Case &c : cases) {
        write_peer(c.bytes);
        int lines = 0;
        for (char ch : c.want) lines += ch == '\n';
        EXPECT_EQ(answers(lines), c.want) << c.why;
    }
    write_peer("quit\r\n");
    EXPECT_EQ(answers(1), "205 Closing connection goodbye!\r\n");
}
}  // namespace

namespace {
// A burst larger than the article size limit after one TAKETHIS line: the
// articles after the first are the next commands, however much one read holds.
TEST_F(Thin, BurstOfPipelinedArticles) {
    std::string burst, want;
    for (int i = 0; i < 150; i++) {
        std::string mid = "<b" + std::to_string(i) + "@x>";
        burst += "takethis " + mid + "\r\n" + sized(mid, "misc.test", 1500) + ".\r\n";
        want += "239 " + mid + " article transferred ok\r\n";
    }
    ASSERT_GT(burst.size(), 200000u);
    std::thread writer([&] { write_peer(burst); });
    EXPECT_EQ(answers(150), want);
    writer.join();
}
}  // namespace

namespace {
TEST_F(Thin, LongLineIsCutAndTheFeedGoesOn) {
    std::thread writer([&] { write_peer("check <" + std::string(140000, 'a') + ">\r\ncheck <after@x>\r\n"); });
    std::string got = answers(2);
    writer.join();
    EXPECT_EQ(got,
              "500 Invalid command in thread_input feeding mode\r\n"
              "238 <after@x> not here, please send it to me\r\n")
        << "the start of the line is thrown away, its tail is no command, the next line is answered";
    mutex_wait(M_MAIN);
    EXPECT_TRUE(logged("Chucking away part of long line"));
    mutex_release(M_MAIN);
}

int threads_of_process() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// A thread that gave its channel back reads the settings once more before it
// ends or waits idle: the reset must leave none behind, or it reads another
// test's settings, or none at all (and the program exits).
TEST_F(Thin, ResetEndsItsThreadsIdleOrNot) {
    const int with_thread = threads_of_process();
    thin_reset();
    int n = with_thread;
    for (int i = 0; i < 100 && n >= with_thread; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = threads_of_process();
    }
    EXPECT_EQ(n, with_thread - 1);
    EXPECT_EQ(thin_busy(feed->ch), 0);
}

TEST_F(Thin, IdleThreadServesTheNextFeed) {
    write_peer("quit\r\n");
    EXPECT_EQ(answers(1), "205 Closing connection goodbye!\r\n");
    ASSERT_TRUE(testutil::wait_until([&] {
        mutex_wait(M_MAIN);
        bool idle = logged("Input thread waiting for more orders");
        mutex_release(M_MAIN);
        return idle;
    })) << "the thread joins the idle list";
    mutex_wait(M_MAIN);
    auto second = std::make_unique<FeedPeer>();
    ASSERT_EQ(thin_start(second->ch), 1);
    mutex_release(M_MAIN);
    ASSERT_EQ(write(second->fd[1], "check <r@x>\r\n", 13), 13);
    pollfd p{second->fd[1], POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 2000), 0);
    char buf[200];
    ssize_t n = read(second->fd[1], buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "238 <r@x> not here, please send it to me\r\n");
    close(second->fd[1]);
    second->fd[1] = -1;
    for (int i = 0; i < 100 && thin_busy(second->ch); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mutex_wait(M_MAIN);
    EXPECT_TRUE(logged("Orders arrived for me, chan [" + std::to_string(second->ch) + "]"));
    second.reset();
    mutex_release(M_MAIN);
}
}  // namespace
