// Tests of IHAVE, CHECK, TAKETHIS, XREPLIC and the C_IHAVE collector
// (server/transit.cpp), through the real pipeline, history, group table and
// spill buffers, with the connection layer of pipe_deps.cpp.
#include "server/transit.h"

#include <string>

#include "lib/big.h"
#include "lib/msglog.h"
#include "tests/server/group_deps.h"
#include "tests/server/pipe_fixture.h"

namespace {
constexpr int kCh = 5;

class Transit : public PipeTest {
protected:
    void SetUp() override {
        PipeTest::SetUp();
        pdeps = PipeDeps{};
    }
    // What was written to the channels since the last call.
    static std::string written() {
        std::string all = pdeps.out + deps.chan_out;
        pdeps.out.clear();
        deps.chan_out.clear();
        return all;
    }
    // The reply the command wrote.
    std::string run(int (*cmd)(int, const char *), const std::string &line) {
        written();
        cmd(kCh, line.c_str());
        return written();
    }
    // Feeds the article's lines and the final "." to the collector.
    std::string send(const std::string &a) {
        written();
        size_t pos = 0;
        while (pos < a.size()) {
            size_t nl = a.find('\n', pos);
            size_t end = nl == std::string::npos ? a.size() : nl + 1;
            ncmd_getihave(kCh, a.data() + pos, static_cast<int>(end - pos));
            pos = end;
        }
        ncmd_getihave(kCh, ".\r\n", 3);
        return written();
    }
    std::string ihave(const std::string &mid, const std::string &a) {
        std::string r = run(ncmd_ihave, "ihave " + mid);
        if (r.rfind("335", 0) != 0) return r;
        EXPECT_EQ(pdeps.state[kCh], C_IHAVE);
        return send(a);
    }
    std::string takethis(const std::string &mid, const std::string &a) {
        EXPECT_EQ(run(ncmd_takethis, "takethis " + mid), "") << "nothing is said before the article";
        return send(a);
    }
};

TEST_F(Transit, InvalidMid) {
    struct Case {
        std::string mid;
        const char *reason;
    };
    const Case cases[] = {
        {"<ok@x>", nullptr},
        {"ok@x>", "Missing opening angle bracket"},
        {"<no-close@x", "Closing angle bracket missing"},
        {"<a>b>", "Closing angle bracket at 3th char of MID"},
        {"<" + std::string(248, 'a') + ">", nullptr},
        {"<" + std::string(249, 'a') + ">", "MessageID is too long"},
    };
    for (const Case &c : cases) {
        char reason[200] = "";
        EXPECT_EQ(invalid_mid(c.mid.c_str(), reason), c.reason ? 1 : 0) << c.mid;
        if (c.reason) {
            EXPECT_STREQ(reason, c.reason) << c.mid;
        }
    }
}

// The answers to an offer, before any article text.
TEST_F(Transit, Offers) {
    hist_add("<known@x>", now_date().c_str(), "", "misc.test/2");
    struct Case {
        const char *why;
        int (*cmd)(int, const char *);
        int can_feed, paused, space;
        std::string line, want;
    };
    const Case cases[] = {
        {"new article", ncmd_ihave, 1, 0, 1, "ihave <new@x>",
         "335 send article to be transferred.  End with <CR-LF>.<CR-LF>\r\n"},
        {"known article", ncmd_ihave, 1, 0, 1, "ihave <known@x>", "435 article not wanted - do not send it\r\n"},
        {"no closing bracket", ncmd_ihave, 1, 0, 1, "ihave <open@x",
         "435 article not wanted - Closing angle bracket missing\r\n"},
        {"no feed right", ncmd_ihave, 0, 0, 1, "ihave <new@x>", "480 transfer permission denied (peer.example)\r\n"},
        {"paused", ncmd_ihave, 1, 1, 1, "ihave <new@x>", "436 Sorry Paused () \r\n"},
        {"disk full", ncmd_ihave, 1, 0, 0, "ihave <new@x>", "436 sorry disk full - try again later\r\n"},
        {"new article", ncmd_check, 1, 0, 1, "check <new2@x>", "238 <new2@x> not here, please send it to me\r\n"},
        {"known article", ncmd_check, 1, 0, 1, "check <known@x>", "438 <known@x> already have it\r\n"},
        {"bad id", ncmd_check, 1, 0, 1, "check bad@x>",
         "438 bad@x> article not wanted - Missing opening angle bracket\r\n"},
        {"no feed right", ncmd_check, 0, 0, 1, "check <new@x>", "480 transfer permission denied (peer.example) \r\n"},
        {"paused", ncmd_check, 1, 1, 1, "check <new@x>", "431 Sorry Paused () \r\n"},
        {"disk full", ncmd_check, 1, 0, 0, "check <new@x>", "431 <new@x> try again later (disk full) \r\n"},
    };
    for (const Case &c : cases) {
        pdeps.can_feed = c.can_feed;
        pdeps.paused = c.paused;
        pdeps.space = c.space;
        EXPECT_EQ(run(c.cmd, c.line), c.want) << c.why << ": " << c.line;
    }
    EXPECT_TRUE(logged("Transfer permission denied for {peer.example}"));
}

TEST_F(Transit, CheckOfAnIdOfferedOnAnotherChannel) {
    EXPECT_EQ(run(ncmd_check, "check <twice@x>"), "238 <twice@x> not here, please send it to me\r\n");
    ncmd_check(kCh + 1, "check <twice@x>");
    EXPECT_EQ(written(), "438 <twice@x> already have it\r\n");
}

TEST_F(Transit, CheckSecondRefusesEveryOtherOffer) {
    settings({"CHECK_SECOND true"});
    std::vector<std::string> got;
    for (int i = 0; i < 4; i++) got.push_back(run(ncmd_check, "check <s" + std::to_string(i) + "@x>").substr(0, 3));
    EXPECT_EQ(got, (std::vector<std::string>{"438", "238", "438", "238"}));
}

TEST_F(Transit, IhaveTransfer) {
    std::string a = simple("<t1@x>", "misc.test") + "..dot line\r\n. \r\n";
    EXPECT_EQ(ihave("<t1@x>", a), "235 article transferred ok\r\n");
    EXPECT_EQ(pdeps.state[kCh], C_CMD);
    EXPECT_NE(newest("misc.test").find("..dot line\r\n. \r\n"), std::string::npos)
        << "lines that only begin with a dot are article text";
    EXPECT_EQ(ihave("<t1@x>", a), "435 article not wanted - do not send it\r\n");
    EXPECT_EQ(ihave("<t2@x>", simple("<t2@x>", "no.such")),
              "437 article rejected - do not try again (No newsgroups in active.dat matched {no.such})\r\n");
}

TEST_F(Transit, IhaveRefusalsAfterTheText) {
    settings({"ITEM_MAX 3000"});  // collected whole, then refused by the store
    std::string big = simple("<f1@x>", "misc.test") + std::string(2900, 'x') + "\r\n";
    EXPECT_EQ(ihave("<f1@x>", big), "436 transfer failed - try again later\r\n");
    settings({});
    pdeps = PipeDeps{};
    pdeps.me_answer = 0;
    pdeps.me_silent = 1;
    EXPECT_EQ(ihave("<spam@x>", simple("<spam@x>", "misc.test")),
              "437 article rejected - do not try again (Spam rejection)\r\n");
    EXPECT_EQ(is_silent(), 0) << "the mark is used up";
}

TEST_F(Transit, OversizedAndCutArticlesAreRefusedWhole) {
    settings({"ITEM_MAX 2000"});
    std::string big = simple("<big@x>", "misc.test") + std::string(3000, 'x') + "\r\n" + "more\r\n";
    EXPECT_EQ(ihave("<big@x>", big), "437 article rejected - do not try again, too BIG\r\n");
    EXPECT_TRUE(logged("reject: Article exceeded ITEM_MAX size"));
    EXPECT_EQ(takethis("<big2@x>", big), "439 <big2@x> transfer failed - do not try again later\r\n");

    settings({});
    // A line the line layer had to cut arrives without its CR LF.
    std::string cut = simple("<cut@x>", "misc.test");
    ASSERT_EQ(run(ncmd_ihave, "ihave <cut@x>").substr(0, 3), "335");
    ncmd_getihave(kCh, cut.data(), static_cast<int>(cut.size()));
    ncmd_getihave(kCh, "cut line without its end", 24);
    ncmd_getihave(kCh, "rest\r\n", 6);
    ncmd_getihave(kCh, ".\r\n", 3);
    EXPECT_EQ(written(), "437 article rejected - do not try again, too BIG\r\n");
    EXPECT_EQ(copies(), 0);
    EXPECT_FALSE(known("<cut@x>"));
}

TEST_F(Transit, StalledTransferEndsWithTheTimeOutAnswer) {
    ASSERT_EQ(run(ncmd_ihave, "ihave <stall@x>").substr(0, 3), "335");
    std::string part = "Message-ID: <stall@x>\r\n";
    ncmd_getihave(kCh, part.data(), static_cast<int>(part.size()));
    written();
    chan_setdrop(1);
    ncmd_getihave(kCh, ".\r\n", 3);
    chan_setdrop(0);
    EXPECT_EQ(written(), "437 article rejected - do not try again, (timeout)\r\n");
    EXPECT_EQ(copies(), 0);
}

TEST_F(Transit, TakethisAnswersCarryTheMessageId) {
    EXPECT_EQ(takethis("<s1@x>", simple("<s1@x>", "misc.test")), "239 <s1@x> article transferred ok\r\n");
    EXPECT_EQ(takethis("<s1@x>", simple("<s1@x>", "misc.test")),
              "439 <s1@x> transfer failed - do not try again later (Already in history file)\r\n");
    settings({"ITEM_MAX 3000"});
    EXPECT_EQ(takethis("<s2@x>", simple("<s2@x>", "misc.test") + std::string(2900, 'x') + "\r\n"),
              "431 <s2@x> transfer failed - try again later (Save failed)\r\n");
    settings({});
    pdeps.paused = 1;
    EXPECT_EQ(takethis("<s3@x>", simple("<s3@x>", "misc.test")), "431 Sorry Paused () \r\n")
        << "the pause is answered only once the whole article is read";
    EXPECT_EQ(pdeps.state[kCh], C_CMD);
    pdeps.paused = 0;
    pdeps.can_feed = 0;
    EXPECT_EQ(takethis("<s4@x>", simple("<s4@x>", "misc.test")), "480 transfer permission denied (peer.example)\r\n");
}

TEST_F(Transit, XreplicFilesUnderTheGivenList) {
    EXPECT_EQ(run(ncmd_xreplic, "xreplic misc.test:50,alt.test:7").substr(0, 3), "335");
    EXPECT_EQ(send(simple("<r1@x>", "misc.test,alt.test")), "235 article transferred ok\r\n");
    EXPECT_EQ(hist_groups("<r1@x>"), "misc.test/50 alt.test/7");
    EXPECT_EQ(ihave("<r2@x>", simple("<r2@x>", "misc.test")), "235 article transferred ok\r\n");
    EXPECT_EQ(hist_groups("<r2@x>"), "misc.test/51") << "the next IHAVE starts with an empty list";
    pdeps.paused = 1;
    EXPECT_EQ(run(ncmd_xreplic, "xreplic misc.test:60"), "436 Sorry Paused () \r\n");
}

TEST_F(Transit, ThreadedForms) {
    char answer[kTransitAnswer];
    ncmd_check_result(kCh, "<th1@x>", answer);
    EXPECT_STREQ(answer, "238 <th1@x> not here, please send it to me\r\n");
    EXPECT_EQ(ncmd_ihave_result(kCh, "<th1@x>", answer), 1);
    EXPECT_STREQ(answer, "335 send article to be transferred.  End with <CR-LF>.<CR-LF>\r\n");
    String a = str_new();
    std::string text = simple("<th1@x>", "misc.test");
    str_copys(a, text.data(), static_cast<int>(text.size()));
    ncmd_item_suck(kCh, "<th1@x>", a, answer, 0, 1);
    EXPECT_STREQ(answer, "235 <th1@x> article transferred ok\r\n");
    EXPECT_EQ(ncmd_ihave_result(kCh, "<th1@x>", answer), 0);
    EXPECT_STREQ(answer, "435 already have it\r\n");
    str_copys(a, text.data(), static_cast<int>(text.size()));
    ncmd_item_suck(kCh, "<th1@x>", a, answer, 0, 0);
    EXPECT_STREQ(answer, "439 <th1@x> transfer failed - do not try again later (Already in history file)\r\n");
    ncmd_item_suck(kCh, "<th2@x>", a, answer, 1, 0);
    EXPECT_STREQ(answer, "439 <th2@x> transfer failed item too big\r\n");
    ncmd_item_suck(kCh, "<th2@x>", a, answer, 1, 1);
    EXPECT_STREQ(answer, "437 transfer failed item too big\r\n");
    str_free(a);
}
}  // namespace
