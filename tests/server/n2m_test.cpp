// Tests of the news-to-mail gateway: rules from tomail.conf and the
// journal, the xtomail command, the choice of recipients with their limits,
// and delivery of stored articles to an SMTP server of the test's own on
// 127.0.0.1, with the mails it received compared line by line.
#include "server/mail/n2m.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/nntp.h"
#include "server/mail/n2m_int.h"
#include "tests/net_util.h"
#include "tests/server/line_peer.h"
#include "tests/server/pipe_fixture.h"

namespace {

// An SMTP relay that accepts everything and keeps each mail's lines.
struct Relay {
    std::unique_ptr<LinePeer> peer = std::make_unique<LinePeer>("220 relay ready");
    // True from the DATA command until the lone dot. It decides whether a received line is mail
    // text or a command.
    bool in_data = false;
    std::vector<std::vector<std::string>> mails;
    std::vector<std::string> current;
    std::string refuse_rcpt;  // answer RCPT with 550 for this address
    Relay() {
        // The lambda captures this, so a Relay must stay where it was built. The in_data test
        // comes first, because mail text may hold a line starting with HELO or RCPT that must not
        // be answered as a command.
        peer->answer = [this](const std::string &line, bool *) -> std::string {
            if (in_data) {
                if (line == ".") {
                    in_data = false;
                    mails.push_back(current);
                    current.clear();
                    return "250 queued";
                }
                current.push_back(line);
                // Mail text gets an empty answer, since SMTP replies to a message once, after the
                // final dot.
                return "";
            }
            // A two-line reply: the hyphen after the first 250 marks a continuation, so the client
            // may send MAIL only after the second line.
            if (line.rfind("HELO", 0) == 0) return "250-relay\r\n250 hello";
            // The emptiness test is needed because find("") succeeds at position 0 and would
            // refuse every recipient.
            if (line.rfind("RCPT", 0) == 0 && !refuse_rcpt.empty() &&
                line.find(refuse_rcpt) != std::string::npos)
                return "550 no such user";
            if (line == "DATA") {
                in_data = true;
                return "354 go ahead";
            }
            return "250 ok";
        };
    }
    // Reduces the received lines to the SMTP dialogue. Mail text is left out and the closing dot
    // stays as a marker, so DATA, "Subject: x", ".", RSET becomes DATA, ".", RSET. It goes through
    // the whole record from the start with a flag of its own, so calling it during a transfer does
    // not disturb in_data.
    std::vector<std::string> commands() {
        std::vector<std::string> out;
        bool data = false;
        for (const std::string &l : peer->got()) {
            if (!data) out.push_back(l);
            if (l == "DATA")
                data = true;
            else if (data && l == ".")
                data = false, out.push_back(".");
        }
        return out;
    }
};

class Tomail : public PipeTest {
protected:
    std::unique_ptr<PeerLink> link;  // starts the channel table for the SMTP link
    Relay relay;

    // The base fixture comes first, then the channel table, then the configuration. use() writes
    // the relay's port into the feeds, which works because the relay member is already constructed
    // by now.
    void SetUp() override {
        PipeTest::SetUp();
        link = std::make_unique<PeerLink>("10.0.0.1");
        use({});
    }
    // Rewrites settings and feeds with the gateway switched on. The list is taken by value, so the
    // two lines appended here never reach the caller. A test calls this again to change settings,
    // and the feeds then name the same relay port.
    void use(std::vector<std::string> extra) {
        extra.push_back("TOMAIL true");
        extra.push_back("BIND_OUT 127.0.0.1");
        settings(extra);
        feeds(std::string(kFeeds) + "\nsite 127.0.0.1:" + std::to_string(relay.peer->port) +
              "\n\tsmtp\n\tgroups !*\n");
    }
    // The file must be written before tomail_init(), which loads the rules. put_conf() alone
    // changes only the file; ReloadKeepsReaderSubscriptions uses that to do the two steps
    // separately.
    void conf(const std::string &text) {
        put_conf(text);
        tomail_init();
    }
    void put(const std::string &name, const std::string &text) const {
        testutil::write_file(dir + "/work/" + name, text);
    }
    std::string get(const std::string &name) const {
        return testutil::read_file(dir + "/work/" + name);
    }
    bool exists(const std::string &name) const {
        return access((dir + "/work/" + name).c_str(), F_OK) == 0;
    }
    void put_conf(const std::string &text) { testutil::write_file(dir + "/tomail.conf", text); }
    // Runs one command line and returns the whole reply. An empty user stands for a reader who has
    // not logged in. The reply is copied out by its length before the String is freed.
    std::string xtomail(const std::string &line, const char *user = "reader") {
        String out = str_new();
        tomail_nntp_cmd(line.c_str(), user, out);
        std::string r(str_s(out), str_len(out));
        str_free(out);
        return r;
    }
    // Hands an article's groups to the gateway as the pipeline does.
    int feed(std::vector<std::string> groups, const std::string &subject = "hello",
             const std::string &refs = "", int length = 100) {
        std::vector<int> ids;
        // The result of group_find() is passed on unchecked, so a test can include a group that
        // does not exist.
        for (auto &g : groups) ids.push_back(group_find(g.c_str()));
        // The location string is the same whatever groups are given, so tests using feed() say
        // nothing about which stored article would be fetched.
        return tomail_feed(subject.c_str(), refs.c_str(), ids.data(), static_cast<int>(ids.size()),
                           "misc.test:2:1:2:3:0:0", length);
    }
    // The recipients of the queue lines in tomail.add.
    std::vector<std::string> queued() {
        // The file is only read, not emptied, so the result covers all articles fed so far in the
        // test, in queue order.
        std::vector<std::string> to;
        std::string q = testutil::read_file(dir + "/work/tomail.add");
        for (size_t pos = 0; pos < q.size();) {
            size_t nl = q.find('\n', pos);
            std::string line = q.substr(pos, nl - pos);
            // A last line without a newline ends the loop here; substr() above has already cut its
            // length to what is left.
            pos = nl == std::string::npos ? q.size() : nl + 1;
            size_t a = 0;
            // Steps over three tabs to reach the fourth field. In "1\t1\t0\tone@x\tNULL" a becomes
            // 2, 4 and then 6, and the text up to the next tab is one@x.
            for (int i = 0; i < 3; i++) a = line.find('\t', a) + 1;
            to.push_back(line.substr(a, line.find('\t', a) - a));
        }
        return to;
    }
    // Drives the gateway by hand: each round lets tomail_idle() advance the queue and then gives
    // the channels one pass. The condition is tested before each round, so nothing more runs once
    // it holds, which lets a test inspect the state of that very moment.
    bool pump_until(const std::function<bool()> &done, int ms = 4000) {
        nntp_setsleep(0);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            tomail_idle();
            nntp_wait_pass();
            usleep(2000);
        }
        // One more test after the deadline, for a condition that came true in the last round.
        return done();
    }
};

// An address starting with @ gets the edited group name as its local part: comp.lang.c loses
// "comp.", and todash turns lang.c into lang-c. A complete address is used as it stands.
TEST_F(Tomail, PatternRuleEditsGroupNames) {
    add_group("comp.lang.c");
    conf(
        "group = comp.* to = @lists.example strip = comp. todash\n"
        "group = alt.* to = all@one.example\n");
    EXPECT_EQ(feed({"comp.lang.c"}), 1);
    EXPECT_EQ(feed({"alt.test"}), 1);
    EXPECT_EQ(queued(), (std::vector<std::string>{"lang-c@lists.example", "all@one.example"}));
}

TEST_F(Tomail, ConfigLinesWithErrors) {
    conf(
        "# comment\n\ngroup = misc.test\n"            // no address: no rule
        "group = misc.test to = a@x.example bogus\n"  // unknown word skipped, rule made
        "group = misc.test to\n");                    // value missing: line dropped
    EXPECT_TRUE(logged("Unknown setting in tomail.conf (bogus)"));
    EXPECT_TRUE(logged("Parameters missing in tomail.conf to"));
    feed({"misc.test"});
    // Exactly one recipient shows that neither of the other two lines made a rule.
    EXPECT_EQ(queued(), std::vector<std::string>{"a@x.example"});
}

TEST_F(Tomail, NoRulesOrTooLargeQueuesNothing) {
    tomail_init();
    EXPECT_EQ(feed({"misc.test"}), 0);
    use({"TOMAIL_MAX_SIZE 50"});
    conf("group = misc.test to = a@x.example\n");
    // The limit is inclusive: with a maximum of 50, a length of 51 is refused and 50 is queued.
    EXPECT_EQ(feed({"misc.test"}, "s", "", 51), 0);
    EXPECT_EQ(feed({"misc.test"}, "s", "", 50), 1);
    EXPECT_EQ(queued().size(), 1u);
}

TEST_F(Tomail, CrosspostMailsEachAddressOnce) {
    conf(
        "group = misc.test to = a@x.example\ngroup = alt.test to = A@X.example\ngroup = alt.test "
        "to = b@x.example\n");
    feed({"misc.test", "nowhere.here", "alt.test"});
    EXPECT_EQ(queued(), (std::vector<std::string>{"a@x.example", "b@x.example"}));
}

// Both filters ignore case. The subject filter matches anywhere in the subject, and the thread
// filter matches an id anywhere in the references, here the second one. Five articles are queued
// in all under a limit of 2, so the count is not shared by the three rules.
TEST_F(Tomail, FiltersAndDailyLimit) {
    use({"TOMAIL_USER_ITEMS 2"});
    conf(
        "group = misc.test to = s@x.example subject = Wanted\n"
        "group = alt.test to = t@x.example thread = <Root@x>\n"
        "group = comp.test to = c@x.example\n");
    feed({"misc.test"}, "not it");
    feed({"misc.test"}, "the wanted one");
    feed({"alt.test"}, "s", "<other@x>");
    feed({"alt.test"}, "s", "<a@x> <root@x>");
    for (int i = 0; i < 4; i++) feed({"comp.test"});
    EXPECT_EQ(queued(), (std::vector<std::string>{"s@x.example", "t@x.example", "c@x.example",
                                                  "c@x.example", "c@x.example"}))
        << "a limit of 2 passes the third article and refuses the fourth";
    // The logged number is the count already reached when the fourth article is refused.
    EXPECT_TRUE(logged("daily tomail_user_items exceeded (3)"));
}

TEST_F(Tomail, XtomailCommand) {
    tomail_init();
    struct Case {
        const char *line, *user, *want;
    };
    // The order matters, as all cases work on the same journal: the first expects an empty
    // listing, and the last two leave the two rules counted below. The address with a tab must be
    // refused because the journal separates its fields by tabs.
    const Case cases[] = {
        {"xtomail show group = misc.test to = a@x.example", "", ".\r\n"},
        {"xtomail add group = misc.test to = a@x.example", "",
         "500 User must be logged in to use this command\r\n"},
        {"xtomail add group = misc.test to", "joe", "500 Parameters missing for to\r\n"},
        {"xtomail add frob", "joe", "500 Invalid parameter (frob)\r\n"},
        {"xtomail add group = misc.test to = \"a@x\texample\"", "joe",
         "500 Invalid parameter (to)\r\n"},
        {"xtomail group = misc.test", "joe", ""},
        {"xtomail add group = misc.test to = a@x.example", "joe", "200 Rule added\r\n"},
        {"xtomail add group = misc.test to = a@x.example thread = <t1@x> subject = \"two words\"",
         "joe", "200 Rule added\r\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(xtomail(c.line, c.user), c.want) << c.line;
    std::string show = xtomail("xtomail show group = misc.test to = a@x.example", "");
    // The search starts at the tab before the user, so whatever precedes it in the entry is not
    // compared. The subject is listed before the thread although the command gave them the other
    // way round.
    EXPECT_NE(show.find("\tjoe\tmisc.test\ta@x.example\ttwo words\t<t1@x>\t\n"), std::string::npos)
        << show;
    EXPECT_EQ(show.substr(show.size() - 3), ".\r\n");
    // The listing above already shows the entries while the status is still empty: an added rule
    // counts only after tomail_readnew() has replayed the journal.
    EXPECT_EQ(tomail_status()[0], 0) << "not replayed yet";
    tomail_readnew();
    EXPECT_STREQ(tomail_status(), "Tomail: 2 rules, 0 que'd, 0 tried, 0 sentok  0k/s\r\n");
    EXPECT_EQ(xtomail("xtomail del group = misc.test to = A@X.example", "joe"),
              "200 Rule deleted\r\n");
    tomail_readnew();
    EXPECT_STREQ(tomail_status(), "") << "the replay removes every subscription of the address";
    // Writes the settings again without TOMAIL true, so even show must now be refused.
    settings({});
    EXPECT_EQ(xtomail("xtomail show"), "500 you must set tomail true in vopal.conf\r\n");
}

// A subscription's address goes into RCPT TO:<...> and the To: line as it
// stands: only one plain mailbox is taken. A removal may name any address.
TEST_F(Tomail, XtomailTakesOnlyOnePlainMailbox) {
    tomail_init();
    const struct {
        const char *why;
        std::string to;
        bool ok;
    } kCases[] = {
        {"plain", "a@x.example", true},
        {"dots, plus and hyphens", "first.last+tag@mail-1.x.example", true},
        {"one-label domain", "postmaster@localhost", true},
        {"closes the bracket", "a@x.example>", false},
        {"ESMTP parameter", "a@x.example> NOTIFY=SUCCESS", false},
        {"in brackets", "<a@x.example>", false},
        {"a list", "a@x.example,b@x.example", false},
        {"a name and address", "Joe <a@x.example>", false},
        {"no at sign", "a.x.example", false},
        {"two at signs", "a@b@x.example", false},
        {"no local part", "@x.example", false},
        {"no domain", "a@", false},
        {"empty label", "a@x..example", false},
        {"label ends in a hyphen", "a@x-.example", false},
        {"leading dot", ".a@x.example", false},
        {"double dot", "a..b@x.example", false},
        {"address literal", "a@[127.0.0.1]", false},
        {"local part too long", std::string(65, 'a') + "@x.example", false},
        {"empty", "", false},
    };
    // Counts the accepted rows, three here, so the number of rules checked below follows the table
    // when rows are added.
    int added = 0;
    for (const auto &c : kCases) {
        // The quotes keep an address with spaces together as one value; without them, its second
        // word would be read as another parameter.
        EXPECT_EQ(xtomail("xtomail add group = misc.test to = \"" + c.to + "\"", "joe"),
                  c.ok ? "200 Rule added\r\n" : "500 Invalid parameter (to)\r\n")
            << c.why << ": " << c.to;
        added += c.ok;
    }
    tomail_readnew();
    // Searching backwards from position 0 can match only at the start, so this compares the
    // beginning of the status and ignores the counters after it.
    EXPECT_EQ(std::string(tomail_status()).rfind("Tomail: " + std::to_string(added) + " rules", 0),
              0u)
        << tomail_status();
    // No rule has this address, as the table above saw it refused, yet the removal is still
    // answered as done.
    EXPECT_EQ(xtomail("xtomail del group = misc.test to = \"a@x.example> NOTIFY=SUCCESS\"", "joe"),
              "200 Rule deleted\r\n");
}

TEST_F(Tomail, CompactionKeepsSurvivorsAndDropsGoneGroups) {
    put("tomail.dat",
        "add\t100\tjoe\tmisc.test\ta@x\t\t<t1@x>\t\n"
        "add\t101\tjoe\tmisc.test\ta@x\t\t<t2@x>\t\n"
        "add\t102\tann\tgone.group\tb@x\t\t\t\n"
        "add\t103\tann\talt.test\tb@x\t\t\t\n"
        "add\t104\tann\talt.test\tb@x\t\t\t\n"
        "del\t105\tmisc.test\ta@x\t\n");
    tomail_init();
    // The whole file is compared, so the order is part of the expectation: the later survivor
    // comes first.
    EXPECT_EQ(get("tomail.dat"),
              "add\t103\tann\talt.test\tb@x\t\t\t\n"
              "add\t100\tjoe\tmisc.test\ta@x\t\t<t1@x>\t\n");
    tomail_readnew();
    // The surviving rule for misc.test has a thread filter, so the article must refer to <t1@x> to
    // be queued.
    feed({"misc.test"}, "s", "<t1@x>");
    EXPECT_EQ(queued(), std::vector<std::string>{"a@x"});
}

// Loading tomail.conf again replaces the rules that came from it but must not lose those from the
// journal. After the change alt.test has no rule, so c@x appears once, for comp.test; a leftover
// old rule would make it appear twice.
TEST_F(Tomail, ReloadKeepsReaderSubscriptions) {
    put("tomail.dat", "add\t100\tjoe\tmisc.test\tr@x\t\t\t\n");
    conf("group = alt.test to = c@x\n");
    tomail_readnew();
    put_conf("group = comp.test to = c@x\n");
    tomail_init();
    tomail_readnew();
    feed({"misc.test"});
    feed({"alt.test"});
    feed({"comp.test"});
    EXPECT_EQ(queued(), (std::vector<std::string>{"r@x", "c@x"}));
}

TEST_F(Tomail, StoredArticleIsMailedThroughRelay) {
    conf("group = misc.test to = a@x.example\ngroup = misc.test to = bad@x.example\n");
    relay.refuse_rcpt = "bad@x.example";
    ASSERT_EQ(
        suck(article({"Path: up.example!poster", "From: Poster <p@b.example>",
                      "Newsgroups: misc.test", "Subject: Hi", "Message-ID: <m1@x>",
                      "Date: " + now_date(), "Reply-To: r@b.example", "X-Folded: one", "\ttwo"},
                     "Body line.\r\n..dotted\r\n")),
        1);
    // Both conditions are needed: the mail is complete at the dot, but the RSET that follows it
    // arrives later, and the comparison below needs nine commands.
    ASSERT_TRUE(pump_until([&] { return relay.mails.size() == 1 && relay.commands().size() >= 9; }))
        << logs();
    // The refused recipient is tried first although its rule stands second in the file. RSET
    // clears the failed transaction, and the next one starts without a new HELO, so one refusal
    // must not cost the connection.
    std::vector<std::string> want = {"HELO news.local",
                                     "MAIL FROM:<vopal-gateway@news.local>",
                                     "RCPT TO:<bad@x.example>",
                                     "RSET",
                                     "MAIL FROM:<vopal-gateway@news.local>",
                                     "RCPT TO:<a@x.example>",
                                     "DATA",
                                     ".",
                                     "RSET"};
    std::vector<std::string> got = relay.commands();
    // Only the first nine commands are compared, so anything the gateway sends afterwards does not
    // matter. The wait above guarantees that there are nine.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 9), want);
    const std::vector<std::string> &m = relay.mails[0];
    auto has = [&](const std::string &l) { return std::find(m.begin(), m.end(), l) != m.end(); };
    EXPECT_TRUE(has("From: Poster <p@b.example>")) << "kept without a rule's from";
    EXPECT_TRUE(has("To: a@x.example"));
    EXPECT_TRUE(has("X-Gateway-From: news.local"));
    // A folded header must arrive as its two original lines, the second still starting with its
    // tab.
    EXPECT_TRUE(has("X-Folded: one") && has("\ttwo"));
    EXPECT_TRUE(has("..dotted")) << "the body keeps its doubled dot";
    for (const std::string &l : m) {
        EXPECT_NE(l.rfind("Path:", 0), 0u);
        EXPECT_NE(l.rfind("Reply-To:", 0), 0u);
        EXPECT_NE(l.rfind("Xref:", 0), 0u);
    }
    EXPECT_TRUE(logged("tomail: to address failed (550 no such user)"));
    EXPECT_TRUE(logged("tomail: Message sent ok to a@x.example misc.test"));
    // The queue file disappears once it has been worked through, and the saved offset must not
    // outlive it.
    EXPECT_TRUE(pump_until([&] { return !exists("tomail.send"); }));
    EXPECT_FALSE(exists("tomail.upto"));
}

// A rule's from replaces the sender twice: in the From: line, with the poster moved to
// X-Originally-From, and in the MAIL FROM command. With the body stripped, the mail holds a plain
// text notice, so the article's MIME headers must go as well.
TEST_F(Tomail, NoticeInsteadOfBodyAndRuleHeaders) {
    use({"TOMAIL_STRIP_BODY true", "TOMAIL_SUBJECT_ADD true", "TOMAIL_URL http://r.example/n",
         "TOMAIL_WEB_LINK true"});
    conf(
        "group = misc.test to = a@x.example from = gw@x.example sender = s@x.example addhead = "
        "\"X-List: yes\"\n");
    ASSERT_EQ(
        suck(article({"Path: up.example!poster", "From: p@b.example",
                      "Newsgroups: misc.test,alt.test", "Subject: Hi", "Message-ID: <m2@x>",
                      "Date: " + now_date(), "MIME-Version: 1.0", "Content-Type: text/html"})),
        1);
    ASSERT_TRUE(pump_until([&] { return relay.mails.size() == 1; })) << logs();
    const std::vector<std::string> &m = relay.mails[0];
    auto has = [&](const std::string &l) { return std::find(m.begin(), m.end(), l) != m.end(); };
    EXPECT_TRUE(has("X-Originally-From: p@b.example"));
    EXPECT_TRUE(has("Sender: s@x.example") && has("From: gw@x.example") && has("X-List: yes"));
    EXPECT_TRUE(has("Subject: [Posted to  misc.test] Hi"));
    EXPECT_TRUE(has("A new message has been posted to:"));
    EXPECT_TRUE(has("    Newsgroups:  misc.test,alt.test"));
    // The link names the last entry of the Xref line.
    int num = group_getend(group_find("alt.test"));
    EXPECT_TRUE(
        has("    http://r.example/n?cmd=article&group=alt.test&item=" + std::to_string(num)));
    // has() compares whole lines, so "Subject: Hi" is not found in the extended subject line.
    EXPECT_FALSE(has("MIME-Version: 1.0") || has("Content-Type: text/html") || has("Subject: Hi"));
    std::vector<std::string> cmds = relay.commands();
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "MAIL FROM:<gw@x.example>"), cmds.end());
}

// tomail.upto holds a byte offset into tomail.send. The first line is 52 bytes long, so work
// resumes at "bad line", which yields no mail.
TEST_F(Tomail, RestartResumesAtSavedOffset) {
    std::string line1 = "1\t1\t0\tone@x\tNULL\tNULL\tmisc.test:999\tNewly Qued\tNULL\n";
    put("tomail.send", line1 + "bad line\n");
    put("tomail.upto", std::to_string(line1.size()) + "\n");
    conf("group = misc.test to = a@x\n");
    ASSERT_EQ(suck(simple("<m3@x>", "misc.test")), 1);  // queued in tomail.add meanwhile
    EXPECT_TRUE(pump_until([&] { return !exists("tomail.send"); }));
    EXPECT_TRUE(relay.mails.empty()) << "the first line was already past the offset";
    // The article stored above waits in tomail.add while tomail.send exists. It is still there
    // because pump_until() returns as soon as tomail.send is gone, before another round could take
    // it up.
    EXPECT_TRUE(exists("tomail.add"));
}

}  // namespace

namespace {
// A line shows user, address, group, number of articles and their size. A rule from tomail.conf is
// listed under nobody, and 2500 bytes are rounded down to 2k.
TEST_F(Tomail, RuleListingForTheOperator) {
    conf("group = misc.test to = a@x.example\n");
    put("tomail.dat", "add\t100\tjoe\talt.test\tr@x\t\t\t\n");
    tomail_readnew();
    feed({"misc.test"}, "s", "", 2500);
    tomail_show(link->ch);
    EXPECT_EQ(link->replies(),
              "  nobody a@x.example misc.test 1 2k\r\n  joe r@x alt.test 0 0k\r\n");
}
// The link breaks just as the relay's greeting arrives: the HELO fails
// inside the reply handler, which closes the link there and then, and the
// next connection gets its channel number.
TEST_F(Tomail, ALinkLostInsideTheReplyHandlerLeavesItsNumberToTheNextConnection) {
    int port = 0;
    // A bare listening socket takes the place of the relay, because the test must decide itself
    // when the greeting is sent.
    int ls = netutil::listen_loopback(&port);
    settings({"TOMAIL true", "BIND_OUT 127.0.0.1"});
    feeds(std::string(kFeeds) + "\nsite 127.0.0.1:" + std::to_string(port) +
          "\n\tsmtp\n\tgroups !*\n");
    conf("group = misc.test to = a@x.example\n");
    ASSERT_EQ(suck(article({"Path: up.example!poster", "From: p@b.example", "Newsgroups: misc.test",
                            "Subject: Hi", "Message-ID: <lost@x>", "Date: " + now_date()},
                           "Body.\r\n")),
              1);
    pollfd wait{ls, POLLIN, 0};
    // The listening socket becomes readable when a connection is waiting, so the accept() below
    // does not block.
    ASSERT_TRUE(pump_until([&] { return poll(&wait, 1, 0) > 0; })) << logs();
    int smtp = accept(ls, nullptr, nullptr);
    ASSERT_GE(smtp, 0);
    for (int i = 0; i < 5; i++) nntp_wait_pass();  // the connect completes
    // The number is noted while the link is up, to be compared with the reader's channel later.
    int ch = tomail::link().chan;
    ASSERT_GE(ch, 0);
    // The connection breaks between the wait and the answer: the write
    // in the reply handler fails.
    shutdown(nntp_chan(ch), SHUT_WR);
    const char hello[] = "220 relay ready\r\n";
    // The length leaves out the terminating zero byte. MSG_NOSIGNAL turns a broken connection into
    // an error return instead of a signal that would end the test program.
    ASSERT_EQ(send(smtp, hello, sizeof hello - 1, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof hello - 1));
    // Stops at the first pass that closes the channel, so the number is still free when the reader
    // connects.
    for (int i = 0; i < 5 && chan_isopen(ch); i++) nntp_wait_pass();
    ASSERT_FALSE(chan_isopen(ch));
    PeerLink reader("10.0.0.1");
    // Without this match the next check would prove nothing, since a stale channel number in the
    // link would differ from the reader's anyway.
    ASSERT_EQ(reader.ch, ch) << "the reader takes the link's channel number";
    EXPECT_NE(tomail::link().chan, reader.ch) << "the link must not claim the reader's channel";
    // The relay's end stays open until here, so it cannot have been its closing that ended the
    // link.
    close(smtp);
    close(ls);
}

}  // namespace
