// Tests of the external article filter against a small filter program
// written as a shell script: it records what it is sent and answers each
// article with the first line of answer.txt.
#include "server/rules/filter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "lib/emsg.h"
#include "server/rules/nocem.h"
#include "tests/server/server_fixture.h"

namespace {

// The tests drive a real child process: start() writes the script, its answer and the settings
// into the test's own directory and only then calls filter_init. judge() puts the one article
// through filter_isok, and got() reads back what the script logged, so both the verdict and the
// bytes sent can be checked. The log is appended to, so it keeps growing when a test starts
// several filters in turn. TearDown closes the filter, so no child is left for the next test.
class Filter : public ::testing::Test {
protected:
    ServerConf conf;
    std::string art = "Subject: x\r\nMessage-ID: <a@b>\r\n\r\nbody\r\n";

    // Writing to a script that has already exited must come back as a write error; by default
    // SIGPIPE would end the test process.
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
    void TearDown() override { filter_close(); }
    std::string file(const std::string &name) const { return conf.dir.file(name); }

    // mode "sync": answers with the sequence number it was sent; "once":
    // ends after its first answer.
    void start(const std::string &answer, const std::string &settings = "",
               const std::string &mode = "") {
        std::string path = file("filter.sh");
        // In sync mode the script logs the first line of each article like any other, then keeps
        // it without its CR as the number to echo. The variable first is set back to 1 after each
        // answer, so the next article's number is picked up too.
        testutil::write_file(
            path,
            "#!/bin/sh\necho $$ > " + file("pid.txt") + "\ncr=$(printf '\\r')\nseq=\nfirst=1\n"
            "while IFS= read -r line; do\n"
            "  printf '%s\\n' \"$line\" >> " +
                file("got.txt") +
                "\n"
                "  if [ \"" +
                mode +
                "\" = sync ] && [ $first = 1 ]; then seq=${line%$cr}; first=0; continue; fi\n"
                "  if [ \"$line\" = \".$cr\" ]; then\n"
                "    read -r code < " +
                file("answer.txt") +
                "\n"
                "    if [ -n \"$seq\" ]; then printf '%s %s\\r\\n' \"$seq\" \"$code\"; else printf "
                "'%s\\r\\n' \"$code\"; fi\n"
                "    first=1\n"
                "    [ \"" +
                mode +
                "\" = once ] && exit 0\n"
                "  fi\n"
                "done\n");
        chmod(path.c_str(), 0700);
        testutil::write_file(file("answer.txt"), answer + "\n");
        conf.write("FILTER_CMD " + path + "\n" + settings);
        filter_init();
    }
    std::string got() const { return testutil::read_file(file("got.txt")); }
    int judge() { return filter_isok(art.data(), static_cast<int>(art.size())); }
};

TEST_F(Filter, WithoutCommandEverythingPasses) {
    filter_init();
    EXPECT_EQ(judge(), kFilterNone);
    filter_idle();
    EXPECT_EQ(judge(), kFilterNone);
}

TEST_F(Filter, ReplyCodesDecide) {
    struct Case {
        const char *answer;
        int want;
    };
    const Case cases[] = {{"200", 200}, {"437", 437}, {"099", kFilterFailed}};
    for (const Case &c : cases) {
        start(c.answer);
        EXPECT_EQ(judge(), c.want) << c.answer;
        filter_close();
    }
    EXPECT_EQ(filter_nrej(), 1) << "only the 437 is a rejection";
    std::string once = art + ".\r\n";
    // Three filter processes appended to the same got.txt, so the article shows up once per case,
    // 200, 437 and 099 alike.
    EXPECT_EQ(got(), once + once + once) << "each filter saw the article and the end line";
    conf.write("FILTER_CMD /bin/true\n");
    // One rejection out of three judged articles gives 33.33%; the failed one counts in the total
    // but not as rejected.
    EXPECT_STREQ(filter_status(), "Filter_Cmd rejected 1 33.33%\r\n");
}

TEST_F(Filter, BadReplyStopsFilterUntilIdleRestart) {
    start("099");
    EXPECT_EQ(judge(), kFilterFailed);
    EXPECT_EQ(judge(), kFilterNone) << "stopped after the bad reply";
    testutil::write_file(file("answer.txt"), "200\n");
    filter_idle();
    EXPECT_EQ(judge(), 200);
}

TEST_F(Filter, SequenceNumbersPrecedeEachArticle) {
    start("200", "FILTER_SYNC true\n", "sync");
    EXPECT_EQ(judge(), 200);
    EXPECT_EQ(judge(), 200);
    std::string g = got();
    // Nine digits plus CR LF make the 11 characters compared.
    EXPECT_EQ(g.substr(0, 11), "000000001\r\n");
    EXPECT_NE(g.find(".\r\n000000002\r\n"), std::string::npos);
}

TEST_F(Filter, LostSequenceIsAFailure) {
    // The script is not in sync mode, so it sends answer.txt as it stands: number 7, while the
    // first article goes out as number 1.
    start("000000007 200", "FILTER_SYNC true\n");  // answers without echoing the number
    EXPECT_EQ(judge(), kFilterFailed);
}

TEST_F(Filter, LargeArticlePassesUnseen) {
    // The limit is one byte below the article's size, 38 for its 39 bytes. The script would answer
    // 437, so a result other than kFilterTooBig would show that the article had been sent.
    start("437", "SPAWN_FILTER_MAX " + std::to_string(art.size() - 1) + "\n");
    EXPECT_EQ(judge(), kFilterTooBig);
    EXPECT_EQ(got(), "");
}

TEST_F(Filter, CrashedFilterRejectsArticleInHandThenPassesUntilRestart) {
    start("200", "", "once");
    EXPECT_EQ(judge(), 200);
    pid_t pid = atoi(testutil::read_file(file("pid.txt")).c_str());
    ASSERT_GT(pid, 0);
    // The script exits just after its answer; without this wait the next article could still meet
    // a live process.
    ASSERT_TRUE(testutil::wait_until([&] { return testutil::process_ended(pid); }));
    EXPECT_EQ(judge(), kFilterFailed);
    EXPECT_EQ(judge(), kFilterNone);
    filter_idle();
    EXPECT_EQ(judge(), 200);
}

}  // namespace
