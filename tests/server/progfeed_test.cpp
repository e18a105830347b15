// Tests of the program feeds: what the program reads on its standard input,
// one program per article for type single, programs that cannot start or
// that end, the articles they could not take, the command line, and the
// administrator message helper.
#include "server/feed/progfeed.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/str.h"
#include "server/feed/feed.h"
#include "tests/server/feed_fixture.h"
#include "tests/server/feedout_fixture.h"
#include "tests/server/peer_fixture.h"
#include "tests/server/pipe_fixture.h"

namespace {

class ProgTest : public FeedTest {
protected:
    CasedDir cased;
    std::string out = cased.file("out");
    String art = str_new();
    void SetUp() override {
        FeedTest::SetUp();
        signal(SIGPIPE, SIG_IGN);  // as the server does
    }
    void TearDown() override {
        str_free(art);
        FeedTest::TearDown();
    }
    // A program (shell script) in the directory; its path.
    std::string script(const std::string &name, const std::string &body) const {
        std::string p = cased.file(name);
        testutil::write_file(p, "#!/bin/sh\n" + body);
        chmod(p.c_str(), 0755);
        return p;
    }
    void feed(const std::string &lines) {
        ASSERT_EQ(load("site me\ngroups *\nsite pipe\n" + lines + "\n"), 1);
    }
    void give(const std::string &text, const char *mid = "<a@x>", const char *gnum = "comp.a:1") {
        str_copys(art, text.data(), static_cast<int>(text.size()));
        program_feed(1, mid, gnum, art);
    }
    // The output file once it holds want (a program runs on its own time).
    std::string wait_for(const std::string &want) const {
        std::string got;
        testutil::wait_until([&] { return (got = testutil::read_file(out)) == want; });
        return got;
    }
};

}  // namespace

TEST_F(ProgTest, ProgramReadsArticlesWithLfLinesThenExit) {
    feed("type program\nprog_name " + script("p", "cat > \"$1\"\n") + "\nprog_args " + out);
    std::string longline(12000, 'L');
    give("Path: a\r\n\r\n..stuffed\r\n" + longline + "\r\n", "<a@x>", "comp.a:1:2:3:4:5:6");
    give("Path: b\r\n\r\nend\r\nbroken\rrest\r\nafter");
    EXPECT_EQ(feed_get(1)->nok, 2);
    prog_close(1);
    std::string want = "ARTICLE comp.a:1:2:3:4:5:6 <a@x>\nPath: a\n\n..stuffed\n" +
                       std::string(9997, 'L') +
                       "\n.\nARTICLE comp.a:1 <a@x>\nPath: b\n\nend\nbroken\n.\nEXIT\n";
    EXPECT_EQ(wait_for(want), want)
        << "lines as stored, cut to 9997 bytes; nothing after a CR without LF";
}

TEST_F(ProgTest, SingleFeedStartsOneProgramPerArticle) {
    feed("type single\nprog_name " + script("p", "echo START >> \"$1\"\ncat >> \"$1\"\n") +
         "\nprog_args " + out);
    std::string one = "START\nARTICLE comp.a:1 <1@x>\nPath: a\n\none\n.\nEXIT\n";
    std::string two = "START\nARTICLE comp.a:1 <2@x>\nPath: b\n\ntwo\n.\nEXIT\n";
    // Each program runs on its own time: the server does not wait for the
    // first to end before it starts the second, so the first has written
    // all it got before the second article goes, or their lines could mix.
    give("Path: a\r\n\r\none\r\n", "<1@x>");
    ASSERT_EQ(wait_for(one), one);
    give("Path: b\r\n\r\ntwo\r\n", "<2@x>");
    EXPECT_EQ(wait_for(one + two), one + two);
}

TEST_F(ProgTest, ProgramWithoutArgumentsGetsNone) {
    std::string p = script("p", "echo \"$#\" > \"$(dirname \"$0\")/out\"\ncat > /dev/null\n");
    feed("type program\nprog_name " + p);
    give("Path: a\r\n\r\nx\r\n");
    EXPECT_TRUE(logged("feed: Pipe open {" + p + " } "));
    prog_close(1);
    EXPECT_EQ(wait_for("0\n"), "0\n");
}

TEST_F(ProgTest, ProgramsThatCannotRunOrThatEnd) {
    feed("type program\nprog_name " + cased.file("missing"));
    give("Path: a\r\n\r\nx\r\n");
    EXPECT_TRUE(logged("Could not create child process " + cased.file("missing")));
    EXPECT_TRUE(logged("Pipe open failed"));
    EXPECT_EQ(feed_get(1)->nok, 0);

    // A program that reads one line and ends is noticed and started again.
    std::string pidfile = cased.file("pid");
    feed("type program\nprog_name " + script("p", "echo $$ > " + pidfile + "\nhead -n 1 >> \"$1\"\n") +
         "\nprog_args " + out);
    give("Path: a\r\n\r\nx\r\n", "<1@x>");
    ASSERT_TRUE(testutil::wait_until([&] { return !testutil::read_file(out).empty(); }));
    pid_t pid = atoi(testutil::read_file(pidfile).c_str());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testutil::wait_until([&] { return testutil::process_ended(pid); }));
    give("Path: b\r\n\r\ny\r\n", "<2@x>");
    EXPECT_TRUE(logged("Program feed died"));
    prog_close(1);
    EXPECT_EQ(wait_for("ARTICLE comp.a:1 <1@x>\nARTICLE comp.a:1 <2@x>\n"),
              "ARTICLE comp.a:1 <1@x>\nARTICLE comp.a:1 <2@x>\n");
}

TEST_F(ProgTest, CommandLineIsSplitWithoutAShell) {
    EXPECT_EQ(ex_open("", "w"), nullptr);
    EXPECT_EQ(ex_open("/bin/true 1 2 3 4 5 6 7 8", "w"), nullptr) << "nine words";
    std::string cmd =
        script("p", "printf '%s|' \"$@\" > \"$(dirname \"$0\")/out\"\n") + " a;b $(x) 'c' 4 5 6 7";
    Xpipe *x = ex_open(cmd.c_str(), "w");
    ASSERT_NE(x, nullptr);
    ex_close(x);
    EXPECT_EQ(wait_for("a;b|$(x)|'c'|4|5|6|7|"), "a;b|$(x)|'c'|4|5|6|7|")
        << "each word reaches the program as it is";
}

TEST(ChanMsg, ReachesTheAdministratorAsOneLine) {
    Peer admin;
    chan_msg_n = admin.ch;
    EXPECT_EQ(chan_msg("rule %d: %s\nsecond line", 3, "bad pattern"), 0);
    EXPECT_EQ(admin.replies(), "rule 3: bad pattern\r\n");
    chan_msg_n = -1;
    chan_msg("nobody listens");
    EXPECT_EQ(admin.replies(), "");
}

// ---- Articles a program could not take ------------------------------------------------

namespace {

class ProgStore : public PipeTest {
protected:
    CasedDir cased;
    std::string prog = cased.file("Feeder.sh"), out = cased.file("out");
    void SetUp() override {
        PipeTest::SetUp();
        signal(SIGPIPE, SIG_IGN);
    }
    void pipe_feed(const std::string &args) {
        feeds("site me\n\tgroups *,!refused.*\nsite pipe\n\ttype program\n\tgroups misc.*\n\tprog_name " +
              prog + "\n\tprog_args " + args + "\n");
    }
    void take(const std::string &mid) { ASSERT_EQ(suck(simple(mid, "misc.test")), 1) << mid; }
    // The message-ids of the ARTICLE lines the program has read, once it
    // has read n of them.
    std::string got(size_t n) const {
        std::string mids;
        for (int i = 0; i < 300; i++) {
            mids.clear();
            std::string text = testutil::read_file(out);
            size_t count = 0;
            for (size_t at = 0; (at = text.find("ARTICLE ", at)) != std::string::npos; at++, count++) {
                size_t lt = text.find(" <", at), nl = text.find('\n', at);
                mids += text.substr(lt + 1, nl - lt - 1) + " ";
            }
            if (count >= n) break;
            usleep(10000);
        }
        return mids;
    }
};

TEST_F(ProgStore, ArticlesWaitUntilTheProgramRunsAndGoFirst) {
    pipe_feed(out);
    take("<q1@x.example>");
    take("<q2@x.example>");
    EXPECT_EQ(queue_lines("pipe").size(), 2u) << "no program yet: both wait in the queue";
    EXPECT_EQ(logs().find("Could not create child process") ,
              logs().rfind("Could not create child process"))
        << "while they wait, a new article does not try again at once";

    testutil::write_file(prog, "#!/bin/sh\ncat >> \"$1\"\n");
    chmod(prog.c_str(), 0755);
    pipe_feed(out + " now");  // a changed program is tried at once
    take("<q3@x.example>");
    prog_close(1);
    EXPECT_EQ(got(3), "<q1@x.example> <q2@x.example> <q3@x.example> ") << "the queued ones first";
    EXPECT_TRUE(queue_lines("pipe").empty());
    EXPECT_EQ(feed_get(1)->nok, 3);
}

}  // namespace
