// Tests of the spam filter (duplicate bodies, reject words, sender and
// sender-and-subject counts, ageing, kept articles, allow lists), the score
// words and the administrator's rules commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/msglog.h"
#include "lib/str.h"
#include "server/feed/feed.h"
#include "server/intake/pipe.h"
#include "server/rules/rules.h"
#include "server/rules/spam.h"
#include "tests/server/feed_fixture.h"
#include "tests/server/peer_fixture.h"

namespace {

// Puts a CR before each LF without looking for one already there, so the input must have bare LF
// line ends.
std::string crlf(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Tests that need another body add lines to this one, which keeps it above the length where
// checksumming starts.
const char kBody[] = "This body is long enough to be checksummed as a whole body.\n"
                     "It has a second line as well.\n";

// Two default articles are equal in sender, subject and body, so they count together in each
// table. A test changes the one field whose count it wants to keep apart.
struct Art {
    std::string from = "Joe <joe@example.com>";
    std::string subject = "Cheap watches";
    std::string body = kBody;
    std::string extra;  // more header lines, each ended by LF
    // The extra lines go in before Message-ID. One without its LF would run into that header, and
    // an empty one would end the headers early.
    std::string text() const {
        return crlf("From: " + from + "\nSubject: " + subject + "\nNewsgroups: misc.test\n" + extra +
                    "Message-ID: <m@x>\n\n" + body);
    }
};

class SpamTest : public FeedTest {
protected:
    String s = str_new();
    char reason[600] = "";
    void TearDown() override {
        str_free(s);
        FeedTest::TearDown();
    }
    // Returns the fixture's one string, so the next call overwrites the article made before it.
    // TearDown frees it, not the caller.
    String str(const Art &a) {
        std::string t = a.text();
        str_copys(s, t.data(), static_cast<int>(t.size()));
        return s;
    }
    int test(const Art &a, int ncross = 1) {
        // Cleared first, so that a reason seen afterwards comes from this article and not from an
        // earlier refusal.
        reason[0] = '\0';
        return spam_test(str(a), ncross, reason, "<m@x>");
    }
    // The arrival (1 = first) at which the article is first found to be spam,
    // 0 when none of n arrivals is.
    int spam_at(const Art &a, int n, int ncross = 1) {
        // Stops at the first spam, so the tables have counted just the arrivals up to the returned
        // one, and reason still describes it.
        for (int i = 1; i <= n; i++)
            if (test(a, ncross)) return i;
        return 0;
    }
    // A file that was not written reads as "", which tests use to show that nothing was stored
    // under that name.
    std::string kept(const std::string &name) const { return testutil::read_file(work + name); }
};

}  // namespace

// ---- Duplicate bodies ---------------------------------------------------------------------------

TEST_F(SpamTest, SeventhArrivalOfABodyIsSpamAndAgeingLowersTheCount) {
    Art a;
    // The first arrival makes the entry with 0 hits and the seventh brings it to 6, which is the
    // hits=6 in the reason. The sixth, with 5 hits, still passes.
    EXPECT_EQ(spam_at(a, 10), 7) << "the first arrival only records the body";
    EXPECT_EQ(std::string(reason).rfind("spam_dup_hits, hits=6 cross=6 (", 0), 0u) << reason;
    EXPECT_EQ(totdup, 1);
    spam_crc_age();
    EXPECT_EQ(test(a), 0) << "ageing took 6 hits off";
    spam_crc_age();
    spam_crc_age();
    // The entry outlives the ageing with 0 hits, so the next arrival is already hit 1 and the
    // sixth reaches 6. A forgotten body would need seven again.
    EXPECT_EQ(spam_at(a, 10), 6) << "counts never go below 0: the body counts from 0 again";
}

TEST_F(SpamTest, ChangingLastLineIsTheSameBody) {
    // The changing line may be the last one or stand just before a closing "." line; both forms
    // must be left out of the checksum.
    for (const char *end : {"-- tag %d\n", "-- tag %d\n.\n"}) {
        std::vector<Art> arts;
        for (int i = 0; i < 7; i++) {
            Art a;
            char tag[40];
            snprintf(tag, sizeof tag, end, 1000 + i * 7919);
            // The unfilled format text goes in front of the body, so the two rounds have different
            // bodies and the second does not go on with the count of the first.
            a.body = std::string(end) + kBody + tag;
            a.subject = "subject " + std::to_string(i);
            arts.push_back(a);
        }
        int found = 0;
        for (const Art &a : arts) found += test(a);
        // Seven arrivals of one body give exactly one refusal, the seventh. If the tags counted
        // there would be seven bodies and none refused.
        EXPECT_EQ(found, 1) << end;
        EXPECT_EQ(test(Art{}), 0) << "a body without that line is another body";
    }
}

TEST_F(SpamTest, CrossPostedRepeatsSumTheirGroups) {
    // The first arrival adds no groups. Five more at 50 groups each make 5 * 50 = 250, so the sum
    // of groups refuses the sixth arrival, one before the plain hit count would.
    EXPECT_EQ(spam_at(Art{}, 10, 50), 6);
    EXPECT_EQ(std::string(reason).rfind("spam_dup_cross, hits=5 cross=250 (", 0), 0u) << reason;
}

TEST_F(SpamTest, ShortBodiesAndSkipDupAreNotChecksummed) {
    Art a;
    a.body = "tiny\n";
    EXPECT_EQ(spam_at(a, 10), 0);
    settings({"SKIP_DUP true"});
    EXPECT_EQ(spam_at(Art{}, 10), 0);
    // Covers both halves of the test: neither the short body nor the skipped one left an entry in
    // the table.
    EXPECT_EQ(spam_ncrc, 0);
}

TEST_F(SpamTest, FullChecksumTableIsTrimmed) {
    settings({"SPAM_DUP_TOTAL 3"});
    for (int i = 0; i < 20; i++) {
        Art a;
        // The number stands on the line before the last, since a changing last line is left out of
        // the checksum and would make all twenty the same body.
        a.body = std::string(kBody) + "number " + std::to_string(i) + "\nlast\n";
        test(a);
        EXPECT_LE(spam_ncrc, 3) << i;
    }
    // Trimming must leave some entries; emptying the table would forget the bodies being counted.
    EXPECT_GT(spam_ncrc, 0);
}

// ---- Reject words ------------------------------------------------------------------------------

TEST_F(SpamTest, RejectWords) {
    // Words are kept in lower case, as the reasons below show, and matched in any case.
    spam_rej_add("CHEAP");
    spam_rej_add("abc");
    EXPECT_EQ(spam_rej_add("ab"), 0);
    struct Case {
        const char *why, *text;
        int want;
    } cases[] = {
        {"inside a longer word, any case", "buy ChEaPeSt pills", 1},
        {"absent", "nothing to see", 0},
        {"three letters at the very end", "xx abc", 0},
        {"three letters with one more after", "xx abc.", 1},
    };
    for (const Case &c : cases) EXPECT_EQ(spam_reject(c.text, 1, reason), c.want) << c.why;
    // The reason is from the last case, the one match of "abc". The first case already gave
    // "cheap" its hit 1, so the next search reports 2.
    EXPECT_STREQ(reason, "spam_reject keyword (abc) 1 hits");
    spam_reject("cheap", 1, reason);
    EXPECT_STREQ(reason, "spam_reject keyword (cheap) 2 hits");
    EXPECT_EQ(spam_nfile, 2);
    spam_rej_free();
    EXPECT_EQ(spam_reject("cheap", 1, reason), 0);
    EXPECT_EQ(spam_nfile, 0);
}

TEST_F(SpamTest, RejectWordsSearchTheStartOfTheArticleThenSubjectAndFrom) {
    settings({"SPAM_REJ_SIZE 100", "SKIP_DUP true"});
    spam_rej_add("viagra");
    Art a;
    // The 200 filler bytes push the word past the 100 searched from the start of the article, and
    // neither Subject nor From holds it.
    a.body = std::string(200, 'x') + " viagra\n";
    EXPECT_EQ(test(a), 0) << "past the bytes searched";
    a.subject = "about viagra";
    a.extra = std::string("X-Filler: ") + std::string(200, 'y') + "\n";
    EXPECT_EQ(test(a), 1) << "the Subject is searched apart";
    EXPECT_EQ(totrej, 1);
}

TEST_F(SpamTest, WordFilesLoadWhileTheFilterIsOn) {
    // Of five lines two become words: "ab" is too short, and the empty and comment-only lines are
    // skipped.
    testutil::write_file(work + "filter.dat", "spamword /* a comment */\nab\n\n/* only a comment */\nmake money\n");
    // The return value tells that the file was found, not that words were loaded: it is 1 here
    // although the filter is off and the table stays empty.
    EXPECT_EQ(spam_rej_load((work + "filter.dat").c_str()), 1);
    EXPECT_EQ(spam_nfile, 0) << "SPAM_STOP is off";
    settings({"SPAM_STOP true"});
    EXPECT_EQ(spam_rej_load((work + "filter.dat").c_str()), 1);
    EXPECT_EQ(spam_nfile, 2);
    EXPECT_TRUE(logged("spam: spam reject rules must be more than 2 chars (ab)"));
    EXPECT_EQ(spam_reject("how to MAKE MONEY", 1, reason), 1);
    // Removing the comment leaves the space before it, so the stored word is "spamword " and the
    // text needs a space after the word to match.
    EXPECT_EQ(spam_reject("a spamword ", 1, reason), 1) << "the text after the comment stays";
    EXPECT_EQ(spam_rej_load((work + "filter.net").c_str()), 0);
    EXPECT_TRUE(logged("spam: Could not find " + work + "filter.net"));

    Peer admin;
    settings({"SPAM_STOP true"});
    spam_rej_show(admin.ch);
    std::string shown = admin.replies();
    // The number in front is the word's hit count: each of the two words matched once above. The
    // second line shows the kept trailing space.
    EXPECT_NE(shown.find("00000001 make money\r\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("00000001 spamword \r\n"), std::string::npos) << shown;
}

// ---- Sender and sender-and-subject counts ----------------------------------------------------------

TEST_F(SpamTest, SenderCounts) {
    // The articles share one body, so without SKIP_DUP the duplicate count would refuse the
    // seventh before the sender count had its say.
    settings({"SKIP_DUP true", "SPAM_FROM_HITS 3"});
    auto nth = [](int i) {
        Art a;
        a.subject = "topic " + std::to_string(i * 1000);
        return a;
    };
    int found = 0;
    for (int i = 1; i <= 5 && !found; i++)
        if (test(nth(i))) found = i;
    EXPECT_EQ(found, 5) << "the fifth arrival has 4 hits, more than 3";
    EXPECT_STREQ(reason, "spam_from_hits 4 hits 4 cross posts (joe@example.com)");
    EXPECT_EQ(totfrom, 1);
    // From 4 hits ageing leaves 1. The next three arrivals make 2, 3 and 4, and the limit of 3 is
    // passed again at the last.
    spam_from_age();
    EXPECT_EQ(test(nth(6)), 0) << "ageing took 3 hits off";
    EXPECT_EQ(test(nth(7)), 0);
    EXPECT_EQ(test(nth(8)), 1);
}

TEST_F(SpamTest, SenderCrossPosts) {
    settings({"SKIP_DUP true"});
    Art a;
    // The first arrival records the sender with nothing added, the second brings the sum to 600
    // and the third to 1200 with 2 hits. The sum is what refuses it, well before the hits would.
    EXPECT_EQ(test(a, 600), 0);
    EXPECT_EQ(test(a, 600), 0);
    EXPECT_EQ(test(a, 600), 1);
    EXPECT_STREQ(reason, "spam_from_cross, hits=2 cross=1200 (joe@example.com)");
}

TEST_F(SpamTest, SenderKeys) {
    struct Case {
        const char *why;
        std::vector<std::string> settings;
        std::string extra_a, extra_b;  // header lines of two articles from the same From
        int same;                      // 1 when both count under one key
    } cases[] = {
        {"From address", {}, "", "", 1},
        {"posting host with SPAM_HOST", {"SPAM_HOST true"}, "NNTP-Posting-Host: 10.0.0.1 (a)\n",
         "X-NNTP-Posting-Host: 10.0.0.2\n", 0},
        {"host without its comment", {"SPAM_HOST true"}, "NNTP-Posting-Host: 10.0.0.1 (a)\n",
         "NNTP-Posting-Host: 10.0.0.1 (b)\n", 1},
        {"SPAM_LINES adds the length", {"SPAM_LINES true"}, "X-A: 1\n", "X-A: 12\n", 0},
    };
    for (const Case &c : cases) {
        std::vector<std::string> conf = c.settings;
        conf.push_back("SKIP_DUP true");
        // With a limit of 1 a single further arrival decides: b is refused when it brings a's key
        // to 2 hits, and passes when it starts a key of its own.
        conf.push_back("SPAM_FROM_HITS 1");
        settings(conf);
        spam_dup_free();
        Art a, b;
        a.extra = c.extra_a;
        b.extra = c.extra_b;
        a.subject = "first topic";
        b.subject = "second topic";
        test(a);
        test(a);  // the key of a now has 1 hit
        EXPECT_EQ(test(b), c.same) << c.why << ": " << reason;
    }
    settings({"SPAM_HOST true", "SPAM_NOHOST_REJECT true", "SKIP_DUP true"});
    // Refused on the first arrival: a missing host is a reason by itself and needs no count.
    EXPECT_EQ(test(Art{}), 1);
    EXPECT_STREQ(reason, "No NNTP-Posting-Host defined");
}

TEST_F(SpamTest, FullSenderTableIsEmptied) {
    settings({"SKIP_DUP true", "SPAM_FROM_TOTAL 4"});
    // Two articles fill the four places. The sender key of the third empties the table, and its
    // sender-and-subject key is the one left.
    for (int i = 0; i < 3; i++) {
        Art a;
        a.from = "user" + std::to_string(i) + "@example.com";
        test(a);  // a sender key and a sender-and-subject key
    }
    EXPECT_EQ(spam_ndup, 1) << "the table was emptied at its fifth entry; the last key came after";
}

TEST_F(SpamTest, SubjectCounts) {
    // SPAM_IGNORE_PARTS is turned off because multi-part posts would otherwise be passed over and
    // the series below not counted.
    settings({"SKIP_DUP true", "SPAM_SUBJECT_HITS 3", "SPAM_IGNORE_PARTS false"});
    auto part = [](const char *subject) {
        Art a;
        a.subject = subject;
        return a;
    };
    EXPECT_EQ(test(part("Re: the same question again")), 0);
    for (int i = 0; i < 5; i++) EXPECT_EQ(test(part("Re: the same question again")), 0) << "replies never count";
    EXPECT_EQ(test(part("holiday pictures (1/4)")), 0);
    EXPECT_EQ(test(part("holiday pictures (2/4)")), 0);
    EXPECT_EQ(test(part("holiday pictures (3/4)")), 0);
    // The key is the address followed by the subject without "(n/4)", so the four parts give 0, 1,
    // 2 and 3 hits. Reaching the limit of 3 is enough here, while the sender count has to exceed
    // its limit.
    EXPECT_EQ(test(part("holiday pictures (4/4)")), 1) << "part counters do not split the series";
    EXPECT_STREQ(reason, "spam_subject_hits 3 hits (joe@example.comholiday pictures )");
    EXPECT_EQ(totsubj, 1);
}

// ---- The whole test --------------------------------------------------------------------------------

TEST_F(SpamTest, KeptSpamFilesAreReusedInTurn) {
    spam_rej_add("watches");
    for (int i = 1; i <= 7; i++) {
        Art a;
        // The number stands before the last line, so these are seven bodies and the reject word,
        // not the duplicate count, refuses each of them.
        a.body = std::string(kBody) + "copy " + std::to_string(i) + "\nend\n";
        ASSERT_EQ(test(a), 1) << i;
    }
    for (int i = 2; i <= 6; i++) EXPECT_NE(kept("spam_" + std::to_string(i) + ".tmp"), "") << i;
    EXPECT_NE(kept("spam_1.tmp").find("copy 7"), std::string::npos) << "the seventh took the first file again";
    EXPECT_EQ(kept("spam_7.tmp"), "");
    EXPECT_TRUE(logged("reject spam (spam_reject keyword (watches) 1 hits) (Cheap watches) stored as " + work +
                       "spam_1.tmp <m@x>"));

    settings({"SPAM_KEEPN -1"});
    // The next file in turn would be spam_2.tmp. It is removed first, so that its absence
    // afterwards shows that -1 stores nothing; the log line then has no "stored as".
    unlink((work + "spam_2.tmp").c_str());
    EXPECT_EQ(test(Art{}), 1);
    EXPECT_EQ(kept("spam_2.tmp"), "");
    EXPECT_TRUE(logged("reject spam (spam_reject keyword (watches) 8 hits) (Cheap watches) <m@x>"));

    settings({"SPAM_KEEPN 1"});
    String r = str_new();
    str_copysn(r, "refused by rules\r\n");
    // Stores under rules_ names with a turn of its own: it starts at 1 although the spam files
    // have moved on. The third call takes rules_1.tmp again.
    spam_store(r);
    spam_store(r);
    spam_store(r);
    str_free(r);
    EXPECT_EQ(kept("rules_1.tmp"), "refused by rules\r\n");
    EXPECT_EQ(kept("rules_2.tmp"), "refused by rules\r\n");
    EXPECT_EQ(kept("rules_3.tmp"), "") << "SPAM_KEEPN 1 keeps two files";
}

TEST_F(SpamTest, AllowListsAndIgnoredParts) {
    settings({"SPAM_ALLOWHOSTS *.trusted.example", "SPAM_ALLOWIHAVE 10.9.*", "SPAM_IGNORE_PARTS true"});
    // The default subject holds this word, so an article passes below only because an allow list
    // or the part rule lets it through.
    spam_rej_add("watches");
    Art a;
    a.extra = "NNTP-Posting-Host: news.trusted.example\n";
    EXPECT_EQ(test(a), 0);
    feed_setipname("10.9.1.1");
    EXPECT_EQ(test(Art{}), 0);
    // Leaves the allowed addresses again; otherwise the part checks below would pass whatever the
    // subject said.
    feed_setipname("10.8.1.1");
    EXPECT_EQ(test(Art{}), 1);
    Art parts;
    parts.subject = "watches.zip (2/5)";
    EXPECT_EQ(test(parts), 0);
    parts.subject = "watches.zip (1/1)";
    EXPECT_EQ(test(parts), 1) << "one part is no multi-part post";
    // Counts the articles tested, not those refused: five calls, of which two were refused.
    EXPECT_EQ(totspam, 5);
}

TEST_F(SpamTest, FilterSilentMarksTheRefusal) {
    spam_rej_add("watches");
    // The flag outlasts a single test() call, so it is cleared first; the refusal without
    // FILTER_SILENT must leave it at 0.
    set_rej_silent(0);
    EXPECT_EQ(test(Art{}), 1);
    EXPECT_EQ(is_silent(), 0);
    settings({"FILTER_SILENT true"});
    EXPECT_EQ(test(Art{}), 1);
    EXPECT_EQ(is_silent(), 1);
}

// The rule program of the ME feed can turn parts of the filter off.
TEST_F(SpamTest, RuleProgramSkipsFilterParts) {
    testutil::write_file(dir + "/me.rules", "if (isin(subject, \"watches\")) setflag(skip_filter)\n");
    settings({"SPAM_STOP true"});
    groups({"misc.test"});
    ASSERT_EQ(load("site me\ngroups *\nrules me.rules\nreject hash watches\n"), 1);
    char g[] = "misc.test";
    char *names[] = {g, nullptr};
    // Both str(a) calls write the same text into the same string, so the order in which the
    // arguments are evaluated does not matter. Here 1 means accepted, the reverse of test().
    auto me = [&](const Art &a) { return feed_me("<m@x>", "", names, nullptr, "a!b", str_len(str(a)), str(a)); };
    EXPECT_EQ(me(Art{}), 1) << "reject words skipped";
    Art other;
    // "watch" does not contain "watches", so the rule leaves the filter on and the word in the
    // body is found. Its count of 1 shows that the first article never reached the word search.
    other.subject = "Cheap watch";
    other.body = std::string(kBody) + "watches inside\n";
    EXPECT_EQ(me(other), 0);
    EXPECT_STREQ(msg_reason(), "spam_reject keyword (watches) 1 hits");
}

// A full key pool refuses the one key; the filter goes on.
TEST_F(SpamTest, FullKeyPoolRefusesTheKey) {
    std::string big(199999, 'k');
    // Each call takes new room even for equal text. With the NUL a key is 200000 bytes, so 501 of
    // them use 100200000, after which even a short key is refused.
    for (int i = 0; i < 501; i++) ASSERT_NE(spam_dup(big.c_str()), nullptr) << i;
    EXPECT_EQ(spam_dup("one more"), nullptr);
    EXPECT_TRUE(logged("spam: sender key pool is full"));
    settings({"SKIP_DUP true"});
    // A sender whose key cannot be kept goes uncounted, and the article passes instead of being
    // refused.
    EXPECT_EQ(test(Art{}), 0);
    EXPECT_EQ(spam_ndup, 0) << "no entry without its key";
    spam_dup_free();
    EXPECT_NE(spam_dup("one more"), nullptr) << "the emptied pool takes keys again";
}

// ---- Score words -------------------------------------------------------------------------------------

TEST_F(SpamTest, ScoreWords) {
    testutil::write_file(work + "filter.scr",
                         "3:Money\n-2:fast/* comment */\nno colon here\n5:ab\n10:cash is king\n");
    EXPECT_EQ(score_load((work + "filter.scr").c_str()), 1);
    EXPECT_EQ(score_nfile, 3);
    EXPECT_TRUE(logged("score: score filter rules must be in the format score:word ignoring (no colon here)"));
    EXPECT_TRUE(logged("score: score filter rules must be more than 2 chars (ab)"));
    char why[600];
    // Gives the score of one word, the earliest in the text, even though "money" with 3 follows.
    EXPECT_EQ(score_one("make fast money", why), -2) << "the first word found from the start";
    EXPECT_STREQ(why, "score_one match word (fast) score (-2) hits (1)");
    EXPECT_EQ(score_one("nothing", why), 0);
    // Adds up each occurrence in any case, so "money" counts twice and the total is 14.
    EXPECT_EQ(score_all("money money fast, CASH IS KING"), 3 + 3 - 2 + 10);
    EXPECT_EQ(score_all("mo"), 0);
    score_free();
    EXPECT_EQ(score_all("money"), 0);
    EXPECT_EQ(score_load((work + "none.scr").c_str()), 0);
    EXPECT_TRUE(logged("score: could not find score file " + work + "none.scr"));
}

// ---- Rules commands ------------------------------------------------------------------------------------

TEST_F(SpamTest, RulesTraceCommand) {
    Peer admin;
    settings({});
    testutil::write_file(dir + "/t.rules", "if (isin(subject, \"watches\")) reject \"sells <hdr:subject>\"\n");
    testutil::write_file(dir + "/bad.rules", "if (nosuch()) reject \"x\"\n");
    testutil::write_file(dir + "/msg.txt", "Subject: Cheap watches\n\nbody\n");
    testutil::write_file(dir + "/ok.txt", "Subject: hello\n\nbody\n");
    struct Case {
        const char *why, *rules, *msg, *want;
    } cases[] = {
        {"missing argument", "t.rules", "", "usage: vopalctl rules_trace rule_file test_message_file\r\n"},
        {"refused", "t.rules", "msg.txt", "---> Message Rejected - line 1: sells Cheap watches\r\n"},
        {"accepted", "t.rules", "ok.txt", "---> Message Accepted - No Rule Applied\r\n"},
        {"no program", "bad.rules", "msg.txt", "---> Compile failed\r\n"},
    };
    for (const Case &c : cases) {
        cmd_rules_trace(admin.ch, c.rules, c.msg);
        // Hands over what was written since the last call, so each case sees its own output.
        std::string out = admin.replies();
        EXPECT_NE(out.find(c.want), std::string::npos) << c.why << ": " << out;
        if (!strcmp(c.why, "refused")) {
            EXPECT_NE(out.find("vfilter: Compile if (isin(subject"), std::string::npos) << "traced to the channel";
            EXPECT_NE(out.find("vrun: exp: isin(Cheap watches,watches)\r\n"), std::string::npos) << out;
        }
    }
    cmd_rules_trace(admin.ch, "t.rules", "gone.txt");
    EXPECT_NE(admin.replies().find("---> Could not read " + dir + "/gone.txt No such file or directory\r\n"),
              std::string::npos);
    // The command sends compiler messages to the channel while it runs. This compile outside it
    // shows that they go to the log afterwards, and the empty reply that none reach the channel.
    FPROG *p = vfilter_compile((dir + "/bad.rules").c_str());
    EXPECT_EQ(p, nullptr);
    EXPECT_TRUE(logged("No such function (nosuch)")) << "messages go to the log again";
    EXPECT_EQ(admin.replies(), "");
}

TEST_F(SpamTest, RulesReloadCommand) {
    Peer admin;
    settings({});
    testutil::write_file(dir + "/peer.rules", "reject \"old\"\n");
    ASSERT_EQ(load("site me\ngroups *\nsite peer\nrules peer.rules\n"), 1);
    auto verdict = [&] {
        std::string t = Art{}.text();
        char why[600];
        // Feed 1 is the second site, peer, as me is feed 0. The program is looked up on each call
        // because a reload may replace it.
        vfilter_run(feed_get(1)->rules_code, t.c_str(), static_cast<int>(t.size()), why);
        return std::string(why);
    };
    ASSERT_EQ(verdict(), "line 1: old");
    testutil::write_file(dir + "/peer.rules", "\nreject \"new\"\n");
    // The reload also reads the score words, although no score_load() is called here.
    testutil::write_file(work + "filter.scr", "4:watch\n");
    cmd_rules_reload(admin.ch);
    EXPECT_EQ(verdict(), "line 2: new");
    EXPECT_EQ(score_nfile, 1);
    std::string out = admin.replies();
    EXPECT_NE(out.find("Compiling " + dir + "/peer.rules\r\n"), std::string::npos) << out;

    // The old program must be dropped only after the new one has compiled; otherwise a mistake in
    // the file would leave the feed without rules.
    testutil::write_file(dir + "/peer.rules", "if (nosuch()) reject \"x\"\n");
    cmd_rules_reload(admin.ch);
    EXPECT_EQ(verdict(), "line 2: new") << "a file that no longer compiles keeps the old program";
    out = admin.replies();
    EXPECT_NE(out.find("No such function (nosuch) on line 1\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("did not compile, feed peer keeps the rules it had\r\n"), std::string::npos) << out;
}
