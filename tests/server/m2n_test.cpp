// Tests of the mail-to-news gateway: getmail.conf rules, a polling pass
// against a POP3 server of the test's own on 127.0.0.1, and the articles
// the retrieved mails become in the store.
#include "server/mail/m2n.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/nntp.h"
#include "tests/net_util.h"
#include "tests/server/line_peer.h"
#include "tests/server/pipe_fixture.h"

namespace {

// A mailbox of mails (each a text of CR LF lines) behind a POP3 server.
struct Mailbox {
    // RETR n gives mails[n - 1]. Fill this before the polling pass starts, as the peer's thread
    // reads it without a lock. Each mail must end in CR LF, because the closing dot is put
    // straight behind it.
    std::vector<std::string> mails;
    std::unique_ptr<LinePeer> peer = std::make_unique<LinePeer>("+OK ready");
    Mailbox() {
        // The peer's thread is running by now, but no client connects until a rule names the port,
        // so the function is in place before the first line arrives. It keeps this, so a Mailbox
        // must stay where it was built.
        peer->answer = [this](const std::string &line, bool *hangup) -> std::string {
            if (line.rfind("RETR ", 0) == 0) {
                // Text that is no number gives 0 and is refused below. With two mails, "RETR 3"
                // gets the -ERR that tells the gateway the mailbox is at its end.
                size_t n = static_cast<size_t>(atoi(line.c_str() + 5));
                if (n < 1 || n > mails.size()) return "-ERR no such message";
                // send_line adds the last CR LF, which makes the dot the end line POP3 asks for.
                // Lines that begin with a dot are not doubled here, so a test must write them
                // doubled itself.
                return "+OK\r\n" + mails[n - 1] + ".";
            }
            // The +OK still goes out: the peer sends the answer first and looks at hangup
            // afterwards.
            if (line == "QUIT") *hangup = true;
            return "+OK";
        };
    }
    std::vector<std::string> commands() { return peer->got(); }
};

// A test fills box.mails, writes the rules with rules(), then runs poll_pass(). The gateway runs
// in the test's own thread, one main loop pass at a time, while the mailbox answers from the
// peer's thread. Afterwards the test compares the commands the mailbox recorded with the articles
// in the store and the log.
class Getmail : public PipeTest {
protected:
    std::unique_ptr<PeerLink> link;
    Mailbox box;

    void SetUp() override {
        PipeTest::SetUp();
        link = std::make_unique<PeerLink>("10.0.0.1");
        // BIND_OUT keeps the gateway's own end of the connection on the loopback address; the
        // MANAGER value comes back in the X-Gateway-Administrator header of each article checked
        // below.
        settings({"BIND_OUT 127.0.0.1", "MANAGER news@local", "LOGLVL debug"});
    }
    void rules(const std::string &text) {
        // The file is replaced as a whole and getmail_init reads it anew, so a second call drops
        // the rules of the first, along with a pass still under way.
        testutil::write_file(dir + "/getmail.conf", text);
        getmail_init();
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(box.peer->port); }
    // Runs one polling pass to its end.
    bool poll_pass() {
        getmail_update();
        // Without this a pass of the main loop could wait for its usual time and use up the five
        // seconds allowed here.
        nntp_setsleep(0);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            std::vector<std::string> c = box.commands();
            // Both signs are needed: the peer's thread records QUIT as soon as it reads it, while
            // the gateway may still have its side of the link to close. The log line shows that
            // this is done too.
            if (!c.empty() && c.back() == "QUIT" && logged("getmail: Closing link- (")) return true;
            nntp_wait_pass();
            // Gives the peer's thread time to answer before the next pass.
            usleep(2000);
        }
        return false;
    }
    static std::string mail(const std::vector<std::string> &head,
                            const std::string &body = "Hello.\r\n") {
        // Every mail starts with a current Date, so a Date given in head is the second one. An
        // entry of head that starts with a tab becomes a continuation of the entry before it.
        std::string m = "Date: " + now_date() + "\r\n";
        for (auto &h : head) m += h + "\r\n";
        return m + "\r\n" + body;
    }
};

TEST_F(Getmail, RuleLines) {
    // rules is how many rules must be accepted, 0 or 1 as each text holds one line at most; an
    // empty log means that no message is looked for. A rule with a header but no group is
    // complete, since the header then supplies the group.
    struct Case {
        const char *line;
        int rules;
        const char *log;
    };
    const Case cases[] = {
        {"get pop = h user = u pass = p group = g\n", 1, "getmail: Get u@h --> g"},
        {"get pop = h user = u group = g\n", 0,
         "You must define a password for each getmail.conf rule"},
        {"get pop = h group = g\n", 0, "You must define a password for each getmail.conf rule"},
        {"got pop = h\n", 0, "First word on getmail.conf line must be 'get'"},
        {"get pop = h user = u pass = p\n", 0,
         "You must define a group for each getmail.conf rule"},
        {"get pop = h user = u pass = p header = X-To todot\n", 1, "getmail: Get u@h --> "},
        {"get pop = h user = u pass\n", 0, "Parameters missing in getmail.conf pass"},
        {"# comment\n\n", 0, ""},
    };
    for (const Case &c : cases) {
        rules(c.line);
        // With no rule accepted the status is an empty text, not a line of zeros.
        std::string s = getmail_status();
        EXPECT_EQ(s, c.rules ? "Getmail: 1 rules, 0 updates, 0 stored ok, 0 rejected\r\n" : "")
            << c.line;
        EXPECT_TRUE(!*c.log || logged(c.log)) << c.line;
    }
}

TEST_F(Getmail, PollingPassStoresAndDeletesEachMail) {
    box.mails = {mail({"From: a@b.example", "Subject: one", "Message-ID: <one@b.example>"}),
                 mail({"From: a@b.example", "Subject: two", "Message-ID: <two@b.example>"})};
    // Nothing of the test's listens on port 1, so the commands recorded by box all come from the
    // second rule. The quotes around the password let it hold a blank and are not sent.
    rules(
        "get pop = 127.0.0.1:1 user = nobody pass = x group = misc.test\n"
        "get pop = " +
        host() + " user = u pass = \"sec ret\" group = misc.test\n");
    ASSERT_TRUE(poll_pass()) << logs();
    // The gateway asks for no count of mails: it goes on with RETR until one fails. Two mails
    // therefore give a third RETR, and QUIT follows its -ERR. Each DELE comes after the mail
    // before it was taken, so a mail is not removed ahead of its retrieval.
    std::vector<std::string> want = {"USER u", "PASS sec ret", "RETR 1", "DELE 1",
                                     "RETR 2", "DELE 2",       "RETR 3", "QUIT"};
    EXPECT_EQ(box.commands(), want);
    EXPECT_TRUE(known("<one@b.example>") && known("<two@b.example>"));
    EXPECT_TRUE(logged("getmail: Retrieved 2 messages from u@"));
    EXPECT_TRUE(logged("getmail_start nobody@127.0.0.1:1"))
        << "the next mailbox is visited after it";
    EXPECT_FALSE(logged("sec ret")) << "the password is never logged";
    EXPECT_STREQ(getmail_status(), "Getmail: 2 rules, 1 updates, 2 stored ok, 0 rejected\r\n");
    struct stat st {};
    stat((dir + "/getmail.conf").c_str(), &st);
    // 077 covers the permission bits of the group and of all others.
    EXPECT_EQ(st.st_mode & 077, 0u) << "the file with the passwords is the owner's alone";
}

TEST_F(Getmail, MailBecomesArticle) {
    // One mail with a case for most header rules: the id without brackets gets them and a host,
    // the folded Subject becomes one line without its tab, and Newsgroups gives way to the rule's
    // group. The second Date is the one dropped, as mail() has put its own in front.
    box.mails = {
        mail({"Received: from x", "From: a@b.example", "To: list@b.example", "Cc: c@b.example",
              "Date: Tue, 2 Jan 2024 00:00:00 GMT", "Message-ID: abc", "Newsgroups: evil.group",
              "In-Reply-To: <parent@b.example>", "Subject: folded", "\tsubject"},
             "..dot line\r\nplain\r\n")};
    rules("get pop = " + host() + " user = u pass = p group = misc.test\n");
    ASSERT_TRUE(poll_pass()) << logs();
    std::string a = newest("misc.test");
    // The dot line is looked for with both its dots, just as the mailbox sent it.
    for (const char *want :
         {"Message-ID: <abc@", "From: a@b.example\r\n", "Newsgroups: misc.test\r\n",
          "Subject:  foldedsubject\r\n", "X-Gateway-Administrator: news@local\r\n",
          "X-Gateway-From: vopal-gateway@news.local\r\n", "References: <parent@b.example>\r\n",
          "In-Reply-To: <parent@b.example>\r\n", "\r\n..dot line\r\n"})
        EXPECT_NE(a.find(want), std::string::npos) << want << "\n" << a;
    // To and Cc are looked for with the line break before them, so that they match at the start of
    // a header line and not inside another.
    for (const char *gone : {"Received:", "\nTo: ", "\nCc: ", "Date: Tue", "evil.group"})
        EXPECT_EQ(a.find(gone), std::string::npos) << gone << "\n" << a;
    EXPECT_TRUE(logged("Dropping duplicate header (Date)"));
}

// A line of a mail ends at its first CR: the rest of that line goes, the
// mail is posted (and deleted from the mailbox) rather than refused and
// lost, and nothing after the CR becomes a header line of its own. The same
// with NAKED_ALLOW, which would have let the bare CR into the store.
class GetmailBareCr : public Getmail, public ::testing::WithParamInterface<bool> {};

TEST_P(GetmailBareCr, LineIsCutAtTheCr) {
    if (GetParam())
        settings({"BIND_OUT 127.0.0.1", "MANAGER news@local", "LOGLVL debug", "NAKED_ALLOW true"});
    // The first mail has its bare CR in a header, the second in the body.
    box.mails = {
        mail({"From: a@b.example", "Subject: x\rX-Injected: y", "Message-ID: <cr1@b.example>"}),
        mail({"From: a@b.example", "Subject: z", "Message-ID: <cr2@b.example>"},
             "hello\rworld\r\n")};
    rules("get pop = " + host() + " user = u pass = p group = misc.test\n");
    ASSERT_TRUE(poll_pass()) << logs();
    // Two mails were posted in mailbox order, so the first is the last but one in the group.
    int g = group_find("misc.test"), last = group_getend(g);
    std::string first = stored("misc.test", last - 1), second = stored("misc.test", last);
    // The CR LF on both sides proves that the line is exactly the part before the CR.
    EXPECT_NE(first.find("\r\nSubject:  x\r\n"), std::string::npos) << first;
    EXPECT_EQ(first.find("X-Injected"), std::string::npos) << first;
    EXPECT_NE(second.find("\r\n\r\nhello\r\n"), std::string::npos) << second;
    EXPECT_EQ(second.find("world"), std::string::npos) << second;
    std::vector<std::string> c = box.commands();
    for (const char *dele : {"DELE 1", "DELE 2"})
        EXPECT_NE(std::find(c.begin(), c.end(), dele), c.end())
            << dele << " after the mail was posted";
}
INSTANTIATE_TEST_SUITE_P(Getmail, GetmailBareCr, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             // These become part of the test's name, in which gtest takes letters,
                             // digits and underscores.
                             return i.param ? "naked_allowed" : "plain";
                         });

TEST_F(Getmail, ReferencesTakeInReplyTo) {
    // The three mails cover a folded References with a new parent, which is put at its end;
    // References with no In-Reply-To, which stays as it is; and a parent that is already listed,
    // which is not added twice.
    box.mails = {mail({"From: a@b.example", "Subject: r", "Message-ID: <c1@b.example>",
                       "References: <r1@b>", "	<r2@b>", "In-Reply-To: <r3@b>"}),
                 mail({"From: a@b.example", "Subject: r", "Message-ID: <c2@b.example>",
                       "References: <r1@b>"}),
                 mail({"From: a@b.example", "Subject: r", "Message-ID: <c3@b.example>",
                       "References: <r1@b>", "In-Reply-To: <r1@b>"})};
    rules("get pop = " + host() + " user = u pass = p group = misc.test\n");
    ASSERT_TRUE(poll_pass()) << logs();
    // The three mails are the group's last three articles, the first of them at last - 2.
    int g = group_find("misc.test"), last = group_getend(g);
    EXPECT_NE(stored("misc.test", last - 2).find("References: <r1@b> <r2@b> <r3@b>\r\n"),
              std::string::npos)
        << stored("misc.test", last - 2);
    EXPECT_NE(stored("misc.test", last - 1).find("References: <r1@b>\r\n"), std::string::npos);
    EXPECT_NE(stored("misc.test", last).find("References: <r1@b>\r\n"), std::string::npos);
}

TEST_F(Getmail, RoutingHeaderAndRecipient) {
    add_group("local.comp.lang");
    feeds(kFeeds);  // the local feed learns of the new group
    box.mails = {mail({"From: a@b.example", "X-To: Lang List <comp-lang@lists.example>",
                       "Subject: routed", "To: list@b.example", "Message-ID: <r1@b.example>"}),
                 mail({"From: a@b.example", "X-To: comp-lang@lists.example", "Subject: not for us",
                       "To: other@b.example", "Message-ID: <r2@b.example>"}),
                 mail({"From: a@b.example", "X-To: comp-lang@lists.example", "Subject: loop",
                       "To: list@b.example", "X-Gateway-From: vopal-gateway@news.local",
                       "Message-ID: <r3@b.example>"}),
                 mail({"From: a@b.example", "Subject: no Subject header route",
                       "To: list@b.example", "Message-ID: <r4@b.example>"})};
    rules("get pop = " + host() +
          " user = u pass = p header = X-To prepend = local. todot recipient = list@\n");
    ASSERT_TRUE(poll_pass()) << logs();
    EXPECT_EQ(hist_groups("<r1@b.example>"), "local.comp.lang/2");
    EXPECT_NE(newest("local.comp.lang").find("Subject:  routed"), std::string::npos);
    EXPECT_FALSE(known("<r2@b.example>")) << "wrong recipient";
    EXPECT_TRUE(logged("getmail: Rejecting bad recipient=(other@b.example)"));
    EXPECT_FALSE(known("<r3@b.example>")) << "the gateway's own mail";
    EXPECT_TRUE(logged("No header (x-to:) found"));
    EXPECT_EQ(newest("local.comp.lang").find("r4@"), std::string::npos)
        << "refused without a Newsgroups line";
    std::vector<std::string> c = box.commands();
    // The sum is compared because the three commands may stand anywhere among the others. If a
    // dropped mail stayed in the mailbox, every later pass would fetch it again.
    EXPECT_EQ(std::count(c.begin(), c.end(), "DELE 2") + std::count(c.begin(), c.end(), "DELE 3") +
                  std::count(c.begin(), c.end(), "DELE 4"),
              3)
        << "dropped and refused mails are deleted too";
}

struct OneGroup {
    const char *why, *route, *group;  // the routing header's value, the group it would give
};

TEST_F(Getmail, AWordFromTheRoutingHeaderBecomesOneGroupAtMost) {
    // Both groups must exist: if the value were split at its comma or blank, each half would then
    // name a real group and the article would be stored, which the checks below would see.
    int alt = add_group("alt.test"), x = add_group("local.x");
    feeds(kFeeds);
    // Taken before the pass, to compare with afterwards.
    int alt_end = group_getend(alt), x_end = group_getend(x);
    const OneGroup cases[] = {
        {"comma inside the brackets", "List <x,alt.test@mail.example>", "local.x,alt.test"},
        {"comma in a bare address", "x,alt.test@mail.example", "local.x,alt.test"},
        {"comma without an address", "x,alt.test", "local.x,alt.test"},
        {"blank without an address", "x alt.test", "local.x alt.test"},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    auto mid = [](size_t i) { return "<one" + std::to_string(i) + "@b.example>"; };
    for (size_t i = 0; i < n; i++)
        box.mails.push_back(mail({"From: a@b.example", std::string("X-To: ") + cases[i].route,
                                  "Subject: escape", "Message-ID: " + mid(i)}));
    rules("get pop = " + host() + " user = u pass = p header = X-To prepend = local.\n");
    ASSERT_TRUE(poll_pass()) << logs();
    for (size_t i = 0; i < n; i++) {
        // A refused id is remembered in history, with no group entry.
        EXPECT_EQ(hist_groups(mid(i)).find('/'), std::string::npos)
            << cases[i].why << ": stored in " << hist_groups(mid(i));
        EXPECT_TRUE(logged(std::string("does not name one group (") + cases[i].group + ")"))
            << cases[i].why;
    }
    EXPECT_EQ(group_getend(alt), alt_end) << "nothing reached alt.test";
    EXPECT_EQ(group_getend(x), x_end);
}

// The link breaks just as the POP3 greeting arrives: the USER line fails
// inside the reply handler, which closes the link there and then, and the
// next connection gets its channel number.
TEST_F(Getmail, ALinkLostInsideTheReplyHandlerLeavesItsNumberToTheNextConnection) {
    int port = 0;
    // A bare socket instead of a Mailbox, because the test itself must choose the moment at which
    // the greeting is sent.
    int ls = netutil::listen_loopback(&port);
    rules("get pop = 127.0.0.1:" + std::to_string(port) + " user = u pass = p group = misc.test\n");
    getmail_update();
    int pop = accept(ls, nullptr, nullptr);
    ASSERT_GE(pop, 0);
    nntp_setsleep(0);
    for (int i = 0; i < 5; i++) nntp_wait_pass();  // the connect completes
    int ch = nntp_nchan() - 1;
    ASSERT_EQ(chan_getstate(ch), C_FN) << "the link is the newest channel";
    // The connection breaks between the wait and the answer: the write
    // in the reply handler fails.
    shutdown(nntp_chan(ch), SHUT_WR);
    const char hello[] = "+OK ready\r\n";
    ASSERT_EQ(send(pop, hello, sizeof hello - 1, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof hello - 1));
    // Stops as soon as the link is closed, so that no further pass runs before the reader
    // connects.
    for (int i = 0; i < 5 && chan_isopen(ch); i++) nntp_wait_pass();
    ASSERT_FALSE(chan_isopen(ch));
    PeerLink reader("10.0.0.1");
    // The rest of the test depends on this: with another number the reader could not be hit by a
    // gateway that still held on to the old one.
    ASSERT_EQ(reader.ch, ch) << "the reader takes the link's channel number";
    // Ending the pass must not close a channel by the number the link once had, since that number
    // now belongs to the reader.
    rules("");  // a reload ends the pass
    EXPECT_TRUE(chan_isopen(reader.ch) && !nntp_isclosing(reader.ch)) << "the reader stays open";
    EXPECT_EQ(reader.replies(), "");
    close(pop);
    close(ls);
}

}  // namespace
