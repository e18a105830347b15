// Tests of NoCeM notices: the issuer rules, the checks a notice must pass,
// the queue it leaves and the background job that cancels listed articles
// or keeps unseen ones out.
#include "server/rules/nocem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/msglog.h"
#include "tests/server/db_helpers.h"  // deps_cancels: the fast cancels the store recorded
#include "tests/server/pipe_fixture.h"


namespace {

// Gives the tests two ways in: check() hands a notice straight to nocem_filter() with groups of
// the test's choosing, while suck() sends it through the whole pipeline. Accepted lines wait in
// work/nocem.que until run_queue() steps the background job.
class Nocem : public PipeTest {
protected:
    // The base SetUp comes first because it creates the directories and groups. settings() then
    // rewrites the whole file, and nocem_load() reads the rules written just before it.
    void SetUp() override {
        PipeTest::SetUp();
        settings({"NOCEM true", "NOCEM_SKIPPGP true"});
        testutil::write_file(dir + "/nocem.conf", "spamhunter * yes\nother@x hide no\n# x * yes\n");
        nocem_load();
    }
    // Each line of body must bring its own CR LF, since the @@END line is appended directly. The
    // Message-ID is the same in every notice, so a second one offered to suck() in one test would
    // be a duplicate.
    static std::string notice(const std::string &body,
                              const std::string &subject = "@@NCM NoCeM notice",
                              const std::string &issuer = "SpamHunter@x.example",
                              const std::string &extra = "") {
        std::vector<std::string> head = {"From: h@x", "Newsgroups: alt.nocem.misc,alt.test",
                                         "Subject: " + subject, "Message-ID: <n1@x>",
                                         "Date: " + now_date()};
        // An empty extra must be left out: article() would turn it into a blank line, which ends
        // the head.
        if (!extra.empty()) head.push_back(extra);
        return article(
            head,
            "unsigned <outside@x> alt.test\r\n"
            "-----BEGIN PGP SIGNED MESSAGE-----\r\n\r\n@@BEGIN NCM HEADERS\r\nVersion: 0.9\r\n"
            "Issuer: " +
                issuer + "\r\nType: spam\r\n@@BEGIN NCM BODY\r\n" + body +
                "@@END NCM BODY\r\n-----BEGIN PGP SIGNATURE-----\r\nxyz\r\n-----END PGP "
                "SIGNATURE-----\r\n");
    }
    // The groups are taken by value because the filter wants writable char pointers; these point
    // into the local strings, which live until the call returns. The text goes into the fixture's
    // one shared article buffer, replacing what was there.
    int check(const std::string &text, std::vector<std::string> groups = {"alt.nocem.misc"}) {
        std::vector<char *> g;
        for (auto &s : groups) g.push_back(s.data());
        return nocem_filter(str(text), g.data(), static_cast<int>(g.size()));
    }
    bool exists_work(const std::string &name) const {
        return access((dir + "/work/" + name).c_str(), F_OK) == 0;
    }
    // Five steps are enough for the short queues used here; the test sees that the job is done by
    // the queue files being gone.
    void run_queue() {
        for (int i = 0; i < 5; i++) nocem_background();
    }
};

TEST_F(Nocem, NoticeChecks) {
    struct Case {
        const char *why;
        std::string text;
        std::vector<std::string> groups;
        int want;
    };
    // The groups passed to check() decide the first case, as notice() writes the same Newsgroups
    // line each time. In the last case the notice group is second of three, so it need not come
    // first.
    const Case cases[] = {
        {"not a notice group", notice("<a@x> alt.test\r\n"), {"alt.test"}, 0},
        {"no @@NCM", notice("<a@x> alt.test\r\n", "plain subject"), {"alt.nocem.misc"}, 0},
        {"a follow-up",
         notice("<a@x> alt.test\r\n", "@@NCM x", "spamhunter", "References: <p@x>"),
         {"alt.nocem.misc"},
         0},
        {"issuer not allowed",
         notice("<a@x> alt.test\r\n", "@@NCM x", "other@x"),
         {"alt.nocem.misc"},
         0},
        {"allowed, any type",
         notice("<a@x> alt.test\r\n"),
         {"alt.test", "alt.nocem.misc", "news.lists.filters"},
         1},
    };
    for (const Case &c : cases) EXPECT_EQ(check(c.text, c.groups), c.want) << c.why;
    EXPECT_EQ(nocem_nqued(), 1);
    // Four of the five cases return 0, yet only one counts as rejected here.
    EXPECT_STREQ(filter_status(), "NoCem deleted 0, queued 1 From 1 posts, Rejected 1 posts\r\n");
    std::string q = testutil::read_file(dir + "/work/nocem.que");
    EXPECT_EQ(q, ".\n<a@x> alt.test\n.\n") << "only the signed body is queued";
}

TEST_F(Nocem, QueueCancelsInNamedGroupsAndKeepsUnseenOut) {
    ASSERT_EQ(suck(simple("<s1@x>", "misc.test,alt.test,comp.test")), 1);
    ASSERT_EQ(check(notice("<s1@x> alt.test\r\n<unseen@x> misc.test\r\n")), 1);
    // Must come before the queue runs, so that deps_cancels() reports just what the job did.
    deps_cancels_mark();
    run_queue();
    // The article is the newest in alt.test, so the group's end is its number there. If g were 5
    // and the number 2, the expected text would be "5:2:NoCem:1 ".
    int g = group_find("alt.test");
    int num = group_getend(g);
    EXPECT_EQ(deps_cancels(), std::to_string(g) + ":" + std::to_string(num) + ":NoCem:1 ")
        << "only the second group of the article, as a link";
    EXPECT_TRUE(known("<unseen@x>"));
    EXPECT_EQ(suck(simple("<unseen@x>", "misc.test")), 0) << "refused when it arrives later";
    EXPECT_FALSE(exists_work("nocem.bsy"));
    EXPECT_FALSE(exists_work("nocem.que"));
    // Both queued lines count as processed, the cancelled article and the unseen one alike, hence
    // 2.
    EXPECT_TRUE(logged("NoCem Processed 2, total done 2, still queued 0"));
}

// Without the file every notice is refused; that is an error only for a
// server that checks notices, and an info line for one that does not.
TEST_F(Nocem, MissingRulesRefuseEveryNotice) {
    unlink((dir + "/nocem.conf").c_str());
    const struct {
        const char *nocem;
        const char *line;
    } cases[] = {
        {"NOCEM true", ":error: Could not find ("},
        {"NOCEM false", ":info: No nocem.conf file, this is ok while NOCEM is off ("},
    };
    for (const auto &c : cases) {
        // settings() replaces the whole file, so NOCEM_SKIPPGP has to be given again for each
        // case.
        settings({c.nocem, "NOCEM_SKIPPGP true"});
        EXPECT_EQ(nocem_load(), 0) << c.nocem;
        EXPECT_EQ(check(notice("<a@x> alt.test\r\n")), 0) << c.nocem;
        EXPECT_TRUE(logged(c.line)) << c.nocem << "\n" << logs();
    }
    // Equal first and last positions mean a single occurrence, so the NOCEM false round added no
    // second error line.
    EXPECT_EQ(logs().find(":error: Could not find ("), logs().rfind(":error: Could not find ("))
        << "once, with NOCEM on\n" << logs();
}

}  // namespace

namespace {
TEST_F(Nocem, PipelineHandsNoticesOver) {
    // Here the groups come from the article's own Newsgroups line, which also names alt.test, a
    // group the fixture adds.
    ASSERT_EQ(suck(notice("<a@x> alt.test\r\n")), 1) << msg_reason();
    EXPECT_EQ(nocem_nqued(), 1);
}
}  // namespace
