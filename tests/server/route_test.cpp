// Tests of the routing test (Path, limits, groups, Distribution, rule
// program, spam stage, accept/reject rules), the fan-out to the feeds' transmit
// methods and the choice of the posting feed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/msglog.h"
#include "lib/str.h"
#include "server/feed/feed.h"
#include "server/feed/feed_int.h"
#include "server/intake/pipe.h"
#include "server/rules/rules.h"
#include "server/feed/thout.h"
#include "tests/server/feed_fixture.h"
#include "tests/server/feedout_fixture.h"

namespace {

// Runs articles through feed_test for one feed or feed_link for the whole table, then checks the
// verdict along with the reason text, log, queue files and counters. Each routing test loads a
// feed table first; feeds are numbered by their position in it, with site me as 0. Settings, post
// mode and the silent mark outlast a call, so the order of steps within a test matters. This
// default text is what the rule cases search, so changing a word or its length changes their
// results.
const char kArticle[] =
    "Path: a!b\r\nSubject: Hello World\r\nFrom: a@b.example\r\n\r\nbody text here\r\n";

// One article: its newsgroups, Path, Distribution, size and text.
struct Art {
    // The defaults make an article that a feed taking comp.a accepts, so a case sets only the
    // field it is about.
    std::vector<std::string> groups{"comp.a"};
    std::string path = "up.example!poster";
    std::string distrib;
    std::string text = kArticle;
    int size = -1;          // the text's length when -1
    bool header_only = false;  // no article text
};

class RouteTest : public FeedTest {
protected:
    // s and list back the pointers handed to the feed calls, so what text() or names() returns
    // holds until the same helper is called again.
    String s = str_new();
    std::vector<char *> list;
    void SetUp() override {
        FeedTest::SetUp();
        // Art is posted to comp.a unless a case says otherwise, so that group is set up for every
        // test.
        groups({"comp.a"});
    }
    void TearDown() override {
        str_free(s);
        FeedTest::TearDown();
    }
    char **names(const Art &a) {
        list.clear();
        // The array points into a.groups, so the Art must outlive the feed call. The cast is there
        // because the feed calls take char **, and the null added after the loop ends the list.
        for (const std::string &g : a.groups) list.push_back(const_cast<char *>(g.c_str()));
        list.push_back(nullptr);
        return list.data();
    }
    String text(const Art &a) {
        // A null text is how the feed code is told that only header facts are at hand.
        if (a.header_only) return nullptr;
        str_copys(s, a.text.data(), static_cast<int>(a.text.size()));
        return s;
    }
    // An explicit size is passed without a text of that length, so size limits can be tested with
    // small articles.
    int size(const Art &a) const { return a.size >= 0 ? a.size : static_cast<int>(a.text.size()); }
    int test(int f, const Art &a) {
        return feed_test(f, "<id@x.example>", a.distrib.c_str(), names(a), nullptr,
                         a.path.c_str(), size(a), text(a));
    }
    // The location string is fixed and comes back behind the message ID in the queue lines that
    // FanOutUsesEachFeedsMethod compares.
    int link(const Art &a, const char *mid = "<id@x.example>") {
        return feed_link(mid, a.distrib.c_str(), names(a), nullptr, a.path.c_str(), size(a),
                         "comp.a:12:1:0:100:0:0", text(a));
    }
    // Loads the ME feed taking everything and one feed with the given lines.
    void peer(const std::string &lines) {
        ASSERT_EQ(load("site me\ngroups *\nsite peer.example\n" + lines + "\n"), 1);
    }
};

}  // namespace

// ---- Path, limits and groups ---------------------------------------------------------------

TEST_F(RouteTest, PathStopsLoopsAndLongPaths) {
    // Feed 1 is peer.example, 2 is short and 3 is blind; the cases refer to them by these numbers.
    ASSERT_EQ(load("site me\ngroups *\n"
                   "site peer.example\nexclude bad.*,worse.example\n"
                   "site short\nmaxpath 3\n"
                   "site blind\nignorepath\n"),
              1);
    std::string longsite(101, 'x');
    struct Case {
        const char *why;
        int feed;
        std::string path;
        int want;
        const char *reason;
    } cases[] = {
        {"own name in Path", 1, "a!peer.example!b", 0, "Site already in path"},
        {"own name in other case", 1, "Peer.Example!b", 0, "Site already in path"},
        {"own name split at other separators", 1, "a,b;peer.example:c", 0, "Site already in path"},
        {"excluded site", 1, "a!bad.host!b", 0, "Site already in path"},
        {"excluded exact site", 1, "worse.example", 0, "Site already in path"},
        {"a name containing the site is no match", 1, "a!peer.example.org", 1, ""},
        {"corrupt long entry", 1, "a!" + longsite, 0, "Very long site in path probably corrupt"},
        {"me in the Path does not stop the ME feed", 0, "a!me!b", 1, ""},
        {"at the Path limit", 2, "a!b!c", 1, ""},
        {"over the Path limit", 2, "a!b!c!d", 0, "Path too long [2] npath 4 > path_max 3"},
        {"ignorepath", 3, "blind!blind", 1, ""},
    };
    // Names are compared as whole Path entries, ignoring case: a!peer.example!b stops the feed,
    // a!peer.example.org does not. For the limit each entry counts, so a!b!c!d is 4 against a
    // maxpath of 3.
    for (const Case &c : cases) {
        Art a;
        a.path = c.path;
        // Clears the reason, so that one left by the row before cannot decide this row's
        // comparison.
        msg_show("");
        EXPECT_EQ(test(c.feed, a), c.want) << c.why;
        EXPECT_STREQ(msg_reason(), c.reason) << c.why;
    }
}

TEST_F(RouteTest, SizeCrossPostingAndGroups) {
    groups({"comp.b", "comp.c", "alt.binaries.y", "misc.x"});
    // Feed 1 carries both limits and a poisoned pattern (@), feed 2 has no lines at all and is
    // used after the table.
    ASSERT_EQ(load("site me\ngroups *\n"
                   "site peer\ngroups comp.*,@alt.binaries.*\nmaxcross 2\nmaxsize 100\n"
                   "site open\n"),
              1);
    // Each row breaks one condition and keeps the others: three groups against maxcross 2, or 101
    // bytes against maxsize 100. The accepted row also shows that one wanted group is enough,
    // since misc.x fits no pattern.
    struct Case {
        const char *why;
        std::vector<std::string> groups;
        int size, want;
        const char *reason;
    } cases[] = {
        {"taken", {"comp.a", "misc.x"}, 50, 1, ""},
        {"too many groups", {"comp.a", "comp.b", "comp.c"}, 50, 0, "Cross posted to too many groups"},
        {"too big", {"comp.a"}, 101, 0, "Item too big"},
        {"no group wanted", {"misc.x"}, 50, 0, "No newsgroups matched {misc.x}"},
        {"unknown group", {"nowhere.at.all"}, 50, 0, "No newsgroups matched {nowhere.at.all}"},
        {"a poisoned group refuses whatever matched before", {"comp.a", "alt.binaries.y"}, 50, 0,
         "No newsgroups matched {comp.a}"},
        {"no groups", {}, 50, 0, "No newsgroups match"},
    };
    for (const Case &c : cases) {
        Art a;
        a.groups = c.groups;
        a.size = c.size;
        msg_show("");
        EXPECT_EQ(test(1, a), c.want) << c.why;
        EXPECT_STREQ(msg_reason(), c.reason) << c.why;
    }
    // This line was logged by the "too big" row; a size refusal shows up in the log as well as in
    // the reason.
    EXPECT_TRUE(logged("feed: [peer] Rejecting large item 101 bytes  <id@x.example>"));
    Art any;
    any.groups = std::vector<std::string>(300, "misc.x");
    any.size = 50000000;
    EXPECT_EQ(test(2, any), 1) << "a feed without groups takes any size and group count";
}

TEST_F(RouteTest, MeContinueRunsTheLaterStagesThenRefuses) {
    groups({"alt.binaries.y"});
    // With ME_CONTINUE the poisoned group still decides the verdict, but only after the later
    // stages have run, so the spam counter moves.
    settings({"ME_CONTINUE true", "SPAM_STOP true"});
    ASSERT_EQ(load("site me\ngroups *,@alt.binaries.*\naccept subject hello\n"), 1);
    Art a;
    a.groups = {"comp.a", "alt.binaries.y"};
    EXPECT_EQ(test(0, a), 0);
    EXPECT_EQ(totspam, 1) << "the spam filter still ran";
    EXPECT_STREQ(msg_reason(), "No newsgroups matched {alt.binaries.y}");
    EXPECT_EQ(is_silent(), 0) << "the refusal is not a silent spam refusal";
    a.header_only = true;
    EXPECT_EQ(test(0, a), 0) << "also without the article text";

    // The new list replaces the former settings, so ME_CONTINUE no longer holds. totspam still
    // being 1 below also shows that the call without text added nothing.
    settings({"SPAM_STOP true"});
    a.header_only = false;
    EXPECT_EQ(test(0, a), 0);
    EXPECT_EQ(totspam, 1) << "without ME_CONTINUE the group stage ends the test";
}

TEST_F(RouteTest, Distribution) {
    // The article's items are tried in their own order and the first one found in the list
    // decides: local,world against world,!local is refused at local, before world is looked at.
    // When none is found, the list !local lets the article pass and the list world refuses it.
    struct Case {
        const char *why, *list, *dist;
        int want;
        const char *reason;
    } cases[] = {
        {"listed item", "world,local", "local", 1, ""},
        {"negated item", "!local", "local", 0, "Distribution Rule"},
        {"a negation lets others pass", "!local", "world", 1, ""},
        {"unlisted item", "world", "local", 0, "Distribution default"},
        {"no Distribution passes", "world", "", 1, ""},
        {"any listed item of several", "world", "Local, World", 1, ""},
        {"first deciding item wins", "world,!local", "local,world", 0, "Distribution Rule"},
    };
    for (const Case &c : cases) {
        // The list is part of the feed table, so each row loads its own table and tests feed 1.
        ASSERT_EQ(load(std::string("site me\ngroups *\nsite d\ndistrib ") + c.list + "\n"), 1);
        Art a;
        a.distrib = c.dist;
        msg_show("");
        EXPECT_EQ(test(1, a), c.want) << c.why;
        EXPECT_STREQ(msg_reason(), c.reason) << c.why;
    }
}

TEST_F(RouteTest, DistmatchFindsItemsAsCommaEndedSubstrings) {
    // The results are 1 for a listed item, 2 for a negated one and 0 for none. The comma after
    // each entry keeps "wor" from matching the start of "world,".
    EXPECT_EQ(feed_distmatch("world,local,", "local"), 1);
    EXPECT_EQ(feed_distmatch("world,!local,", "local"), 2);
    EXPECT_EQ(feed_distmatch("world,", "wor"), 0);
    EXPECT_EQ(feed_distmatch("world,", std::string(200, 'w').c_str()), 0);
}

// ---- Accept and reject rules ------------------------------------------------------------------

TEST_F(RouteTest, AcceptAndRejectRules) {
    // Without a default rule the first match decides, and a list of accept rules refuses what none
    // of them matches. A default rule supplies the starting verdict and makes the last match
    // decide instead. Reasons show the rule's word in lower case, so HELLO is reported as (hello).
    struct Case {
        const char *why, *rules;
        int want;
        const char *reason;
    } cases[] = {
        {"accept rule matches", "accept subject hello", 1, ""},
        {"no accept rule matches", "accept subject bye", 0, "No accept rule matched"},
        {"reject rule does not match", "reject subject bye", 1, ""},
        {"reject rule matches, any case", "reject subject HELLO", 0, "Reject rule (hello)"},
        {"first matching rule decides", "accept subject hello\nreject subject world", 1, ""},
        {"negated reject rule", "reject subject !hello", 1, ""},
        {"negated reject of an absent word", "reject subject !bye", 0, "Reject rule (bye)"},
        {"absent header is empty", "reject organization x", 1, ""},
        {"body", "reject body text", 0, "Reject rule (text)"},
        {"head does not hold the body", "reject head text", 1, ""},
        {"header is the head", "reject header from: a@b", 0, "Reject rule (from: a@b)"},
        {"article is everything", "reject article here", 0, "Reject rule (here)"},
        {"default: last match decides", "reject default\naccept subject hello", 1, ""},
        {"default: a later reject wins", "accept default\naccept subject hello\nreject from a@b", 0,
         "Last matched rule was a reject"},
        {"default reject stands alone", "reject default", 0, "Last matched rule was a reject"},
        {"default accept stands when nothing matches", "accept default\nreject subject bye", 1, ""},
        {"size rule alone only sets the default verdict", "reject > 10", 1, ""},
        {"size rule in default mode", "accept default\nreject > 10", 0,
         "Last matched rule was a reject"},
        {"small article passes a size rule", "accept default\nreject > 100000", 1, ""},
    };
    for (const Case &c : cases) {
        // peer() loads a new table each time, so feed 1 holds this row's rules alone. It has no
        // groups line, which leaves the verdict to the rules.
        peer(c.rules);
        msg_show("");
        // The default article is 70 bytes long, so it matches "> 10" but not "> 100000".
        EXPECT_EQ(test(1, Art{}), c.want) << c.why;
        EXPECT_STREQ(msg_reason(), c.reason) << c.why;
    }
    // Comes from a row with "reject > 10": the log shows a size rule's number where other rules
    // show their word.
    EXPECT_TRUE(logged("me: Reject rule (10) < "));
}

TEST_F(RouteTest, RulesNeedingTheBodyEndWithoutSeparator) {
    peer("accept subject zzz\nreject body x");
    Art a;
    // There is no empty line, hence no body to search. The accept rule does not match either,
    // which refuses the article in the table above, so a 1 here means that the rules' own verdict
    // was dropped.
    a.text = "Subject: Hello\r\nFrom: x";
    EXPECT_EQ(test(1, a), 1) << "rules end with the earlier stages' result";
    a.header_only = true;
    EXPECT_EQ(test(1, a), 1) << "without article text no rule runs";
}

// ---- Rule program and spam stage -----------------------------------------------------------------

TEST_F(RouteTest, RuleProgramRefusalIsSilentUnlessDebugged) {
    // The program refuses everything, so each 1 further down means that it did not run.
    testutil::write_file(dir + "/me.rules", "reject \"rule said so\"\n");
    ASSERT_EQ(load("site me\ngroups *\nrules me.rules\n"), 1);
    EXPECT_EQ(test(0, Art{}), 0);
    // The reason carries the program's line number in front of the rule's own text.
    EXPECT_STREQ(msg_reason(), "line 1: rule said so");
    EXPECT_TRUE(logged("rules: reject line 1: rule said so"));
    EXPECT_EQ(testutil::read_file(work + "rules_1.tmp"), kArticle) << "the refused article is kept";
    EXPECT_EQ(is_silent(), 1);
    EXPECT_TRUE(reported().empty()) << "only local posts are reported";

    // The same refusal is no longer silent under RULES_DEBUG; the verdict stays 0.
    settings({"RULES_DEBUG true"});
    EXPECT_EQ(test(0, Art{}), 0);
    EXPECT_EQ(is_silent(), 0);

    // Post mode stays on until it is set back, so every article tested in between counts as a
    // local post.
    feed_setpost(1);
    EXPECT_EQ(test(0, Art{}), 0);
    // Exactly one report is expected, since the two refusals before post mode was set must not
    // have been reported.
    EXPECT_EQ(reported(), (std::vector<std::string>{"line 1: rule said so"}));
    feed_setpost(0);

    settings({"RULES_LOCAL_ONLY true"});
    EXPECT_EQ(test(0, Art{}), 1) << "the program runs for local posts only";
    settings({"SPAM_LOCALONLY true"});
    EXPECT_EQ(test(0, Art{}), 1) << "nothing past the Distribution stage for peers' articles";
    // Empty settings would let the program refuse again, so the 1 below is due to feed_setnorules
    // alone.
    settings({});
    feed_setnorules(1);
    EXPECT_EQ(test(0, Art{}), 1);
}

TEST_F(RouteTest, RuleProgramFlagsSkipSpamTests) {
    // The flag is set only for subjects containing "skip". The default article's subject does not,
    // so its first result of 1 comes from the SKIP_DUP setting.
    testutil::write_file(dir + "/me.rules", "if (isin(subject, \"skip\")) setflag(skip_dup)\n");
    settings({"SKIP_DUP true"});
    ASSERT_EQ(load("site me\ngroups *\nrules me.rules\n"), 1);
    EXPECT_EQ(test(0, Art{}), 1);
    EXPECT_EQ(feed_isskipdup(), 1);
    settings({});
    EXPECT_EQ(test(0, Art{}), 1);
    EXPECT_EQ(feed_isskipdup(), 0) << "recomputed by every test";
    Art skip;
    // SKIP_DUP is off by now, so here the flag can come only from the program.
    skip.text = "Subject: please skip\r\n\r\nbody\r\n";
    EXPECT_EQ(test(0, skip), 1);
    EXPECT_EQ(feed_isskipdup(), 1);
}

TEST_F(RouteTest, SpamFilterOfTheMeFeed) {
    // The same body offered again and again must not be what finds spam here.
    const std::string kNoDup = "SPAM_DUP_HITS 1000";
    settings({"SPAM_STOP true", kNoDup});
    ASSERT_EQ(load("site me\ngroups *\n"), 1);
    EXPECT_EQ(test(0, Art{}), 1);
    // feed_wasspam tells that the spam stage handled the article, not that it was refused: it is 1
    // here for a taken article and 0 at the end, after feed_skipspam(1).
    EXPECT_EQ(feed_wasspam(), 1);
    // From here on the word hello in the article makes the filter refuse it, so each later 1 has
    // to come from a setting or a skip.
    ASSERT_EQ(load("site me\ngroups *\nreject hash hello\n"), 1);
    EXPECT_EQ(test(0, Art{}), 0);
    EXPECT_STREQ(msg_reason(), "spam_reject keyword (hello) 1 hits");
    EXPECT_EQ(is_silent(), 1) << "the peer is told the article was taken";
    EXPECT_TRUE(reported().empty());
    feed_setpost(1);
    EXPECT_EQ(test(0, Art{}), 0);
    // The keyword's hit count runs on from the refusal above, hence 2. Another refusal added in
    // between would change this text.
    EXPECT_EQ(reported(), (std::vector<std::string>{"spam_reject keyword (hello) 2 hits"}));
    feed_setpost(0);

    settings({"SPAM_STOP true", "SPAM_DEBUG true", kNoDup});
    // The refusals above leave the silent mark set. It is cleared first, so the 0 below shows that
    // SPAM_DEBUG kept this refusal from setting it.
    set_rej_silent(0);
    EXPECT_EQ(test(0, Art{}), 0);
    EXPECT_EQ(is_silent(), 0);
    settings({"SPAM_STOP true", "SPAM_TEST true", kNoDup});
    EXPECT_EQ(test(0, Art{}), 1) << "test mode only looks";
    settings({"SPAM_STOP true", "SPAM_ALLOWGROUPS comp.*", kNoDup});
    // Earlier calls have already raised the counter, so the check is against its value at this
    // point.
    long long before = totspam;
    EXPECT_EQ(test(0, Art{}), 1);
    EXPECT_EQ(totspam, before) << "all groups allowed: the filter is skipped";
    feed_skipspam(1);
    settings({"SPAM_STOP true", kNoDup});
    EXPECT_EQ(test(0, Art{}), 1);
    EXPECT_EQ(feed_wasspam(), 0);
}

TEST_F(RouteTest, LocalSpamWithPostLocalOkIsStoredButNotFed) {
    settings({"SPAM_STOP true", "SPAM_POST_LOCAL_OK true"});
    ASSERT_EQ(load("site me\ngroups *\nreject hash hello\nsite peer\n"), 1);
    feed_setpost(1);
    // The temporary articles last until the end of the whole expression, so the pointers that
    // names() took from one of them stay valid during the call.
    EXPECT_EQ(feed_me("<id@x.example>", "", names(Art{}), nullptr, "a!b", 80, text(Art{})), 1);
    EXPECT_TRUE(logged("Allowing locally posted spam to be stored, but not allowing it to feed out"));
    EXPECT_TRUE(logged("Reason spam_reject keyword (hello) 1 hits"));
    // feed_me leaves a mark that the next feed_link uses up: this link returns 1 but queues
    // nothing, while the second link of the same article queues its line.
    EXPECT_EQ(link(Art{}), 1);
    EXPECT_TRUE(queue_lines("peer").empty());
    EXPECT_TRUE(logged("Bouncing local spam post from feeds"));
    EXPECT_EQ(link(Art{}), 1);
    EXPECT_EQ(queue_lines("peer").size(), 1u) << "only the one article is held back";
}

TEST_F(RouteTest, LiveFeedsTakeNoHeaderGroups) {
    groups({"hdr.x"});
    // The feed wants every group, so the refusal can come only from the live type together with
    // this pattern. Dropping hdr.x from the article is enough to have it taken.
    settings({"HEADER_GROUPS hdr.*"});
    peer("type live\ngroups *");
    Art a;
    a.groups = {"comp.a", "hdr.x"};
    EXPECT_EQ(test(1, a), 0);
    EXPECT_STREQ(msg_reason(), "Can't feed item if it is cross posted to header groups");
    a.groups = {"comp.a"};
    EXPECT_EQ(test(1, a), 1);
}

TEST_F(RouteTest, SmtpAndOnlypostsFeeds) {
    // Feed 1 is mail and feed 2 is local; with site me the table ends at 2, so 5 is out of range
    // further down.
    ASSERT_EQ(load("site me\ngroups *\nsite mail\ntype smtp\nsite local\nonlyposts\n"), 1);
    EXPECT_EQ(test(1, Art{}), 0);
    EXPECT_STREQ(msg_reason(), "Me feed might be missing");
    EXPECT_EQ(test(2, Art{}), 0);
    EXPECT_STREQ(msg_reason(), "onlyposts is set, and it's not a local post");
    feed_setpost(1);
    EXPECT_EQ(feed_ispost(), 1);
    // The same article that was refused two checks earlier is taken once post mode is on.
    EXPECT_EQ(test(2, Art{}), 1);
    EXPECT_EQ(test(5, Art{}), 0) << "no such feed";
}

// ---- Fan-out ----------------------------------------------------------------------------------------

TEST_F(RouteTest, FanOutUsesEachFeedsMethod) {
    groups({"other.x"});
    testutil::write_file(dir + "/r.rules", "reject \"not for ruled\"\n");  // refuses, silently
    CasedDir cased;
    std::string batches = cased.path, prog = cased.file("prog.sh"), out = cased.file("prog.out");
    // The program copies its standard input to the file named by its first argument, which the
    // feed's prog_args line supplies.
    testutil::write_file(prog, "#!/bin/sh\ncat > \"$1\"\n");
    // Without the execute bit the script could not be started as a program.
    chmod(prog.c_str(), 0755);
    NetPeer nobody;  // the sender thread's peer: it never answers, so the thread never sends
    // The order gives the feed numbers used below: 1 batch, 2 stream, 3 pipe, 4 thread, 5 queue, 6
    // up, 7 mail, 8 elsewhere, 9 ruled.
    ASSERT_EQ(load("site me\ngroups *\n"
                   "site batch\ntype uucp\nuucp_dir " + batches + "\n"
                   "site stream\ntype live\n"
                   "site pipe\ntype program\nprog_name " + prog + "\nprog_args " + out + "\n"
                   "site thread\nsendthread\nto " + nobody.addr() + "\n"
                   "site queue\n"
                   "site up\ntype posting\n"
                   "site mail\ntype smtp\n"
                   "site elsewhere\ngroups other.*\n"
                   "site ruled\nrules r.rules\n"),
              1);
    EXPECT_EQ(link(Art{}), 1);
    // A queue line is the message ID, a blank and the location string that link() passes.
    const std::string line = "<id@x.example> comp.a:12:1:0:100:0:0";
    EXPECT_EQ(feed_get(1)->nok, 1) << "the UUCP feed batched it";
    EXPECT_EQ(queue_lines("stream"), std::vector<std::string>{line})
        << "a live feed without a link queues it";
    // The live feed counts the article in nlost although its queue file has the line.
    EXPECT_EQ(feed_get(2)->nlost, 1);
    EXPECT_EQ(feed_get(3)->nok, 1) << "the program got it";
    EXPECT_EQ(queue_lines("thread"), std::vector<std::string>{line})
        << "a sender thread not ready yet leaves a queue line";
    // An ASSERT, because th is dereferenced on the next line.
    ASSERT_NE(feed_get(4)->th, nullptr);
    EXPECT_EQ(feed_get(4)->th->nbusy.load(), 1);
    EXPECT_EQ(queue_lines("queue"), std::vector<std::string>{line});
    for (const char *site : {"up", "mail", "elsewhere", "ruled"})
        EXPECT_TRUE(queue_lines(site).empty()) << "posting, smtp and unwanted feeds get nothing: " << site;
    // The ruled feed stands last in the table and refuses silently, so this catches a mark that
    // leaks from one feed's refusal into the result of the whole fan-out.
    EXPECT_EQ(is_silent(), 0) << "no silent mark is left after a taken article";

    feed_setpost(1);
    EXPECT_EQ(link(Art{}), 1);
    EXPECT_EQ(queue_lines("up"), std::vector<std::string>{line}) << "a local post goes to the posting feed";
    // The refused text goes into a numbered file; number 2 exists only if the program refused a
    // second article.
    EXPECT_TRUE(testutil::read_file(work + "rules_2.tmp") == kArticle)
        << "the refusing rule program ran for both articles";

    // Post mode is off again, so POST_ROUTE alone is what sends this article to the posting feed,
    // raising its queue from one line to two.
    feed_setpost(0);
    settings({"POST_ROUTE true"});
    EXPECT_EQ(link(Art{}), 1);
    EXPECT_EQ(queue_lines("up").size(), 2u);
}

TEST_F(RouteTest, FanOutSkipsPlaceholdersAndHeaderFacts) {
    // The feed takes everything, so an empty queue at the end means that the fan-out itself held
    // both articles back, while feed_link returned 1 for each. The one check covers both calls.
    peer("");
    EXPECT_EQ(link(Art{}, "<download-placeholder@vopal.invalid>"), 1);
    EXPECT_TRUE(logged("Not feeding fake message out to other sites"));
    Art facts;
    facts.header_only = true;
    EXPECT_EQ(link(facts), 1);
    EXPECT_TRUE(queue_lines("peer.example").empty());
}

TEST_F(RouteTest, PostingFeedChoice) {
    // Feeds 2 and 3 are the posting feeds, one by type and one by the posting line. Feed 1 wants
    // every group but is no posting feed, so it must never be chosen.
    ASSERT_EQ(load("site me\ngroups *\nsite plain\ngroups *\n"
                   "site up1\ntype posting\ngroups comp.*\n"
                   "site up2\nposting\ngroups alt.*,misc.*\n"),
              1);
    std::vector<std::string> g = {"misc.x", "comp.a"};
    // The pointers lead into the strings of g, which therefore must stay unchanged while v is in
    // use.
    std::vector<char *> v = {g[0].data(), g[1].data(), nullptr};
    EXPECT_EQ(feed_posttest(v.data(), 2), 1);
    // Both posting feeds fit: misc.x, the first group, belongs to feed 3 and comp.a to feed 2.
    // Getting 2 shows that the feeds' order goes before that of the groups.
    EXPECT_EQ(feed_postfeed(), 2) << "feeds in table order, then groups in order";
    EXPECT_EQ(feed_thisposting(), 1);
    EXPECT_EQ(feed_posttest(v.data(), 1), 1);
    EXPECT_EQ(feed_postfeed(), 3) << "only the first n groups count";
    std::vector<std::string> none = {"rec.x"};
    std::vector<char *> w = {none[0].data(), nullptr};
    EXPECT_EQ(feed_posttest(w.data(), 1), 0);
    // A failed choice resets the feed to -1 instead of leaving the 3 from the call before. rec.x
    // would fit feed 1, so this also shows that plain feeds are passed over.
    EXPECT_EQ(feed_postfeed(), -1);
    EXPECT_EQ(feed_thisposting(), 0);
}
