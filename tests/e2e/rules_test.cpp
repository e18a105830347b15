// End-to-end tests of the article rules: the built server on 127.0.0.1 with
// a rules file on its local feed and a reject word for its spam filter, fed
// by IHAVE and TAKETHIS; each article is taken or refused as the rules say,
// with the reason when the refusals are made visible and "Spam rejection"
// when they are silent.
#ifdef VOPAL_BIN
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/vopal_fixture.h"

namespace {

using e2e::Client;
using e2e::Server;

// Builds a server whose local feed carries these rules, offers it articles made to meet or miss
// them, and compares the full answer line, then whether the article can be read back and what was
// logged. ruled_server() only lays out the files, so a test can still change them before up();
// ihave() then plays the feeder over one connection, where each answer has to be read before the
// next command is sent. The refusal reasons quote line numbers of this text, counted from 1 with
// the comment line included, so adding or moving a line here changes the answers expected below.
const char kRules[] =
    "# the local site's rules\n"
    "if (exists(approved)) accept \"approved\"\n"
    "if (isin(subject, \"make money\")) reject \"money maker: <hdr:subject>\"\n"
    "if (size() > 3000) \\\n"
    "    reject \"too big\"\n"
    "if (rexp(from, \"@spam\\.example>?$\")) reject \"spam domain\"\n";

using testutil::now_date;

struct Art {
    explicit Art(std::string id, std::string subj = "hello") : mid(std::move(id)), subject(std::move(subj)) {}
    std::string mid, subject, from = "poster@good.example", extra;
    // The least size of the whole text, headers included. The headers of a plain article already
    // pass 100 bytes, so it gets no body line; with 5000, lines of 52 bytes are added until the
    // text is well over the 3000 of the size rule.
    size_t body = 100;
    // The closing dot line is left to the sender. No line here begins with a dot, so none needs
    // doubling for the transfer. What is put in extra must be whole header lines ending in CRLF,
    // as the blank line follows it directly.
    std::string text() const {
        std::string a = "Path: feeder.example!poster\r\nFrom: " + from + "\r\nNewsgroups: misc.test\r\nSubject: " +
                        subject + "\r\nMessage-ID: " + mid + "\r\nDate: " + now_date() + "\r\n" + extra + "\r\n";
        while (a.size() < body) a += "Body text of the article for the rules to look at.\r\n";
        return a;
    }
};

std::unique_ptr<Server> ruled_server(const std::string &settings) {
    auto s = std::make_unique<Server>(settings, "127.0.0.1:rpi:::*\n");
    testutil::write_file(s->dir.file("work/active.dat"), "misc.test 1 2 y\n");
    // The word stands in no rule, so a refusal that names it can only come from the spam filter.
    testutil::write_file(s->dir.file("work/filter.dat"), "casino\n");
    s->put("newsfeeds.conf", "site me\n\tgroups *\n\trules me.rules\n");
    s->put("me.rules", kRules);
    return s;
}

// Returns the answer that settles the article's fate. Any first answer but 335 means the server is
// not waiting for the text, and sending it anyway would put the following answers out of step.
std::string ihave(Client &c, const Art &a) {
    std::string r = c.ask("ihave " + a.mid);
    if (r.substr(0, 3) != "335") return r;
    c.send(a.text() + ".\r\n");
    return c.line();
}

std::string refused(const std::string &reason) {
    return "437 article rejected - do not try again (" + reason + ")\r\n";
}

struct Case {
    const char *why;
    Art art;
    std::string visible, silent;  // the IHAVE answers with and without RULES_DEBUG and SPAM_DEBUG
};

std::vector<Case> cases() {
    Art plain{"<plain@e2e>"};
    // The capitals differ from the rule's "make money", so this also shows that isin() ignores
    // case, while the reason quotes the subject as it was sent.
    Art money{"<money@e2e>", "Make Money Now"};
    Art big{"<big@e2e>"};
    big.body = 5000;
    Art approved{"<approved@e2e>", "make money, approved"};
    approved.extra = "Approved: mod@good.example\r\n";
    approved.body = 5000;
    Art domain{"<domain@e2e>"};
    domain.from = "Someone <x@spam.example>";
    Art casino{"<casino@e2e>", "best casino in town"};
    const std::string taken = "235 article transferred ok\r\n";
    const std::string silent = refused("Spam rejection");
    return {
        {"no rule applies", plain, taken, taken},
        {"rejected with the subject in the reason", money, refused("line 3: money maker: Make Money Now"), silent},
        {"a continued rule", big, refused("line 5: too big"), silent},
        {"the first accept wins", approved, taken, taken},
        {"a regular expression", domain, refused("line 6: spam domain"), silent},
        {"the spam filter's reject word", casino, refused("spam_reject keyword (casino) 1 hits"), silent},
    };
}

}  // namespace

TEST(RulesE2E, IhaveArticlesTakenOrRefusedAsTheRulesSay) {
    // Each pass has a new server, so the same message-ids can be offered again.
    for (bool visible : {true, false}) {
        auto s = ruled_server(std::string("SPAM_STOP true\n") + (visible ? "RULES_DEBUG true\nSPAM_DEBUG true\n" : ""));
        ASSERT_TRUE(s->up()) << s->log();
        Client c;
        ASSERT_TRUE(c.open(s->port));
        ASSERT_EQ(c.line().substr(0, 3), "200");
        for (const Case &k : cases()) {
            std::string want = visible ? k.visible : k.silent;
            EXPECT_EQ(ihave(c, k.art), want) << k.why << (visible ? " (visible)" : " (silent)");
            std::string read = c.ask("article " + k.art.mid);
            // The article's text follows a 220 and must be read off, or the next ihave() would
            // take its first line for an answer.
            if (read.substr(0, 3) == "220") c.block();
            EXPECT_EQ(read.substr(0, 3), want.substr(0, 3) == "235" ? "220" : "430") << k.why;
        }
        s->stop();  // the log reaches its file
        // Checked in both passes: the log names the rule even when the feeder is told only "Spam
        // rejection".
        EXPECT_NE(s->log().find("rules: reject line 3: money maker: Make Money Now"), std::string::npos);
        EXPECT_NE(testutil::read_file(s->dir.file("work/rules_1.tmp")).find("Make Money Now"), std::string::npos)
            << "the refused article is kept for the operator";
        EXPECT_NE(testutil::read_file(s->dir.file("work/spam_1.tmp")).find("best casino"), std::string::npos);
    }
}

TEST(RulesE2E, StreamedArticlesGetTheRulesVerdict) {
    auto s = ruled_server("RULES_DEBUG true\n");
    ASSERT_TRUE(s->up()) << s->log();
    Client c;
    ASSERT_TRUE(c.open(s->port));
    ASSERT_EQ(c.line().substr(0, 3), "200");
    ASSERT_EQ(c.ask("mode stream").substr(0, 3), "203");
    Art money{"<smoney@e2e>", "how to make money"};
    Art plain{"<splain@e2e>"};
    // TAKETHIS does not wait for a go-ahead: command and article leave in one piece, and the one
    // answer carries the message-id.
    c.send("takethis " + money.mid + "\r\n" + money.text() + ".\r\n");
    EXPECT_EQ(c.line(), "439 <smoney@e2e> transfer failed - do not try again later "
                        "(line 3: money maker: how to make money)\r\n");
    c.send("takethis " + plain.mid + "\r\n" + plain.text() + ".\r\n");
    EXPECT_EQ(c.line(), "239 <splain@e2e> article transferred ok\r\n");
}

TEST(RulesE2E, ServerStartsWithAFaultyRulesFile) {
    auto s = ruled_server("RULES_DEBUG true\n");
    s->put("me.rules", "if (nosuch(subject)) reject \"x\"\n");
    ASSERT_TRUE(s->up()) << s->log();
    Client c;
    ASSERT_TRUE(c.open(s->port));
    ASSERT_EQ(c.line().substr(0, 3), "200");
    Art money{"<nomoney@e2e>", "Make Money Now"};
    EXPECT_EQ(ihave(c, money), "235 article transferred ok\r\n") << "a feed without a program takes its articles";
    s->stop();
    EXPECT_NE(s->log().find("No such function (nosuch) on line 1"), std::string::npos);
}
#endif
