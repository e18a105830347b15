// Tests of the address helpers the transmit jobs use and of the posting
// confirmation mail: who gets it, and that nothing from the poster's head
// can add a line to the mail's header.
#include "server/fetch/xmit.h"

#include <sys/stat.h>

#include <string>

#include "server/post/post.h"
#include "tests/server/fetch_fixture.h"

namespace {

using Xmit = FetchTest;

// A text without an address gives "<>", while asking email_fixn for an entry past the end of the
// list gives an empty string. The index counts from 0.
TEST_F(Xmit, AddressesAreTakenOutOfTheirText) {
    const struct {
        const char *text, *want;
    } cases[] = {{"Joe <joe@x.example>", "<joe@x.example>"},
                 {"joe@x.example (Joe)", "<joe@x.example>"},
                 {"  <a@b>\r\n", "<a@b>"},
                 {"nobody here", "<>"},
                 {"", "<>"}};
    for (const auto &c : cases) EXPECT_STREQ(email_fix(c.text), c.want) << c.text;
    const char *list = "a@x.example, Bee <b@y.example>,c@z.example";
    EXPECT_STREQ(email_fixn(0, list), "<a@x.example>");
    EXPECT_STREQ(email_fixn(1, list), "<b@y.example>");
    EXPECT_STREQ(email_fixn(2, list), "<c@z.example>");
    EXPECT_STREQ(email_fixn(3, list), "");
}

// Puts a shell script in place of sendmail that appends its input to a file, so a test can read
// what would have been mailed. Mails of several tell_user calls pile up in that file.
class Confirm : public FetchTest {
protected:
    std::string mailbox;
    void SetUp() override {
        FetchTest::SetUp();
        mailbox = dir + "/mail.txt";
        testutil::write_file(dir + "/sendmail.sh", "#!/bin/sh\ncat >> " + mailbox + "\n");
        chmod((dir + "/sendmail.sh").c_str(), 0700);
    }
    void confirm(const std::string &pattern) {
        settings({"CONFIRM " + pattern, "SENDMAIL " + dir + "/sendmail.sh", "MYNAME news.example"});
    }
    // Tests that expect no mail rely on a mailbox that was not created reading as empty.
    std::string mail() const { return testutil::read_file(mailbox); }
};

TEST_F(Confirm, ThePosterHearsTheUpstreamsAnswer) {
    confirm("*@x.example");
    tell_user("Path: me!not-for-mail\r\nFrom: Joe <joe@x.example>\r\nSubject: hi\r\n", "body\r\n",
              "240 article posted ok\r\n");
    std::string m = mail();
    EXPECT_NE(m.find("To: joe@x.example"), std::string::npos) << m;
    EXPECT_NE(m.find("Subject: News Posting Succeeded {240 article posted ok}"), std::string::npos)
        << m;
    EXPECT_NE(m.find("Subject: hi"), std::string::npos) << "a copy of the head follows";

    // The From address does not match the pattern but the Reply-To address does, so the pattern
    // too must be tried on the address that gets the mail.
    tell_user("Path: me\r\nFrom: a@y.example\r\nReply-To: back@x.example\r\n", nullptr,
              "441 refused\r\n");
    m = mail();
    EXPECT_NE(m.find("To: back@x.example"), std::string::npos) << "Reply-To before From";
    EXPECT_NE(m.find("News Posting Failed {441 refused}"), std::string::npos) << m;
}

TEST_F(Confirm, OnlyLocalPostsOfMatchingPostersAreConfirmed) {
    confirm("*@x.example");
    // Four names in the Path are too many for a local post; the 4 in the log line below is that
    // count.
    tell_user("Path: a!b!c!d\r\nFrom: joe@x.example\r\n", nullptr, "240 ok");
    tell_user("Path: me\r\nFrom: joe@elsewhere.example\r\n", nullptr, "240 ok");
    // Matches the MYNAME set by confirm, which makes this a message of the server itself.
    tell_user("Path: me\r\nFrom: vopal@news.example\r\n", nullptr, "240 ok");
    EXPECT_EQ(mail(), "");
    EXPECT_TRUE(logged("Confirm not sent as path suggests the post is not local 4"));
    EXPECT_TRUE(logged("Confirmation not sent, wild didn't match {*@x.example}"));
    EXPECT_TRUE(logged("Don't confirm our own messages"));
    confirm("ab");
    tell_user("Path: me\r\nFrom: joe@x.example\r\n", nullptr, "240 ok");
    EXPECT_TRUE(logged("Confirm setting must be at least 3 characters long {ab}"));
}

TEST_F(Confirm, ABareLineBreakInTheHeadAddsNoHeaderLine) {
    confirm("*@*");
    // A lone CR stands in both the From line and the server's answer, as both texts end up in the
    // mail's header.
    tell_user("Path: me\r\nFrom: joe@x.example\rBcc: victim@y.example\r\n", nullptr,
              "240 ok\rX: y");
    std::string m = mail();
    ASSERT_NE(m.find("To: joe@x.example"), std::string::npos) << m;
    // The search is confined to the mail's header, because the copied head in the mail's body may
    // repeat the poster's text.
    std::string head = m.substr(0, m.find("\r\n\r\n"));
    std::string lower = head;
    // tolower is undefined for negative values other than EOF, so bytes above 127 must be made
    // unsigned first.
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("bcc:"), std::string::npos) << head;
    // The cut above falls before the last line's CR LF, so a CR found here must have its LF inside
    // head.
    for (size_t at = head.find('\r'); at != std::string::npos; at = head.find('\r', at + 1))
        EXPECT_EQ(head.substr(at, 2), "\r\n") << "every CR ends a line: " << head;
}

}  // namespace
