// End-to-end tests of posting: readers post plain articles, cross-posts,
// follow-ups, posts to a moderated group (mailed through a capture script
// set as SENDMAIL) and posts with faulty headers; each gets its reply, and
// stored posts carry the specified headers and read back at once by number
// and by message-id. Also the posting limits, approvals, cancels and
// Supersedes by their poster only, and a real client (Python's nntplib).
#ifdef VOPAL_BIN
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/e2e/vopal_fixture.h"

namespace {

using e2e::Client;

// The y and m flags tell open groups from the moderated one. local.closed carries the same y as
// the open groups: what keeps posters out of it is the !local.closed in the access rules, not this
// table.
const char kGroups[] =
    "VOPAL V4.0\n"
    "local.test 0 1 y c 0 0 0 0 0 0 1 0 0\n"
    "local.other 0 1 y c 0 0 0 0 0 0 2 0 0\n"
    "local.mod 0 1 m c 0 0 0 0 0 0 3 0 0\n"
    "local.closed 0 1 y c 0 0 0 0 0 0 4 0 0\n";

// A server with four groups (local.mod moderated) and a SENDMAIL that keeps
// every mail it is given in mail.txt.
struct PostServer : e2e::Server {
    // Built from the base class's dir, which exists before this member is initialised. The
    // constructor body then writes the same path into the script, so the member has to be set
    // first.
    std::string mailbox = dir.file("mail.txt");

    // extra goes after the fixed settings, one per line, each with its own newline. Whatever a
    // test adds to the configuration must be written before it calls up().
    explicit PostServer(const std::string &extra = "",
                        const std::string &access = "127.0.0.1:rp:::*,!local.closed\n")
        : Server("", access) {
        write_conf("SENDMAIL " + dir.file("sendmail.sh") + "\nMANAGER news@test.example\n" + extra);
        testutil::write_file(dir.file("work/active.dat"), kGroups);
        // The script appends, so a second mail would follow the first in the same file. Tests that
        // look for "To:" at position 0 therefore check the first mail.
        testutil::write_file(dir.file("sendmail.sh"), "#!/bin/sh\ncat >> " + mailbox + "\n");
        chmod(dir.file("sendmail.sh").c_str(), 0700);
        put("moderators.conf", "local.*:%s@mods.example\n");
    }
};

// A started server and one reader connected to it, past the greeting.
struct Session {
    // Declared before the client, so it is destroyed after it: the connection object goes first,
    // the server last.
    PostServer s;
    Client c;
    explicit Session(const std::string &extra = "") : s(extra) {}
    // The order matters: start, connect, then read the greeting. An unread greeting would be taken
    // for the reply to the first command, and every later reply would be one behind.
    bool up() { return s.up() && c.open(s.port) && c.line().rfind("200 ", 0) == 0; }
};

// Sends POST and, after the 340, the article (lines as given, CR LF ends)
// and the final dot; the reply to the article, or the reply to POST when it
// is not 340.
std::string post(Client &c, const std::string &article) {
    // When POST itself is refused no article may follow, since the server would read its lines as
    // commands.
    std::string r = c.ask("POST");
    if (r.rfind("340 ", 0) != 0) return r;
    // Only the final dot is added. The article must end in CR LF by itself, or the dot would not
    // stand alone on its line, and a line starting with a dot must be passed with that dot
    // doubled. An empty article sends just the dot.
    c.send(article + ".\r\n");
    return c.line();
}

// The head's last line brings its own CR LF, so the one added here makes the empty line between
// head and body. Cases that need a malformed head, or no empty line, are written out in full
// instead.
std::string art(const std::string &head, const std::string &body = "Hello.\r\n") {
    return head + "\r\n" + body;
}

// The names of the head lines of an ARTICLE or HEAD answer, in order.
std::vector<std::string> names(const std::string &answer) {
    // Relies on each line of the answer, the last one included, ending in CR LF, because the step
    // to the next line is taken from that position.
    std::vector<std::string> out;
    size_t at = answer.find("\r\n") + 2;  // after the status line
    while (at < answer.size()) {
        size_t end = answer.find("\r\n", at);
        std::string line = answer.substr(at, end - at);
        at = end + 2;
        // An ARTICLE answer ends its head with an empty line, a HEAD answer with the lone dot;
        // either stops the loop, so body lines are never taken for headers.
        if (line.empty() || line == ".") break;
        // A line that starts with a blank or tab continues the header before it and has no name of
        // its own.
        if (line[0] != ' ' && line[0] != '\t') out.push_back(line.substr(0, line.find(':')));
    }
    return out;
}

// The text of the first line with this header name, or "(none)", so that a missing header differs
// from an empty one. The leading CR LF in the search ties the name to the start of a line: "Date"
// does not match inside "X-Date". The case must match too, and a folded header yields its first
// line only.
std::string value(const std::string &answer, const std::string &name) {
    size_t at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "(none)";
    // Four more than the name: CR, LF, colon and blank. For "Lines" that is 5 + 4 = 9 characters,
    // which leaves the position on the value.
    at += name.size() + 4;
    return answer.substr(at, answer.find("\r\n", at) - at);
}

// GROUP's count, first and last numbers ("211 count first last name selected").
struct Range {
    // -1 means that GROUP gave no usable answer, which a test can tell from 0, an existing group
    // without articles.
    int count = -1, first = 0, last = 0;
};
// GROUP also selects the group on this connection, so an ARTICLE by number after this call refers
// to the group named last.
Range group(Client &c, const std::string &name) {
    Range r;
    std::string reply = c.ask("GROUP " + name);
    // A partly parsed reply may already have set count, so it is put back to -1 unless all three
    // numbers were read.
    if (sscanf(reply.c_str(), "211 %d %d %d", &r.count, &r.first, &r.last) != 3) r.count = -1;
    return r;
}

// Only a 220 is followed by a text block; after any other reply, waiting for one would hang or
// swallow later replies. The result keeps the closing dot line and the doubled dots as they came
// over the wire.
std::string article_of(Client &c, const std::string &which) {
    std::string status = c.ask("ARTICLE " + which);
    if (status.rfind("220 ", 0) != 0) return status;
    return status + c.block();
}

// Checks one stored post in three ways: the order and values of its headers, its body, and that
// reading by message-id and by number give the same article.
TEST(Post, PlainPostIsStoredWithItsHeadersAndReadsBackAtOnce) {
    Session t;
    ASSERT_TRUE(t.up());
    Client &c = t.c;
    // POST is sent by hand here, not through post(), because the text of the 340 reply is checked
    // as well.
    EXPECT_EQ(c.ask("POST").rfind("340 Ok, recommended ID <", 0), 0u);
    // The second body line is dot-stuffed. It must come back with both dots, and the body counts
    // as two lines, which is the value expected in Lines.
    c.send(art("From: Poster <poster@example.org>\r\nNewsgroups: local.test\r\nSubject: plain\r\n"
               "Message-ID: <plain-1@example.org>\r\n",
               "First line.\r\n..dotted line\r\n") +
           ".\r\n");
    ASSERT_EQ(c.line(), "240 article posted ok\r\n") << t.s.log();
    std::string by_mid = article_of(c, "<plain-1@example.org>");
    ASSERT_EQ(by_mid.rfind("220 ", 0), 0u) << by_mid;
    // The posted lines in their order, the server's own after them, then the
    // pipeline's new Path and Xref (XREF_ALWAYS is on by default).
    std::vector<std::string> want = {"From",    "Newsgroups", "Subject", "Message-ID",
                                     "NNTP-Posting-Host", "Date", "X-Trace", "Lines", "Path",
                                     "Xref"};
    EXPECT_EQ(names(by_mid), want) << by_mid;
    EXPECT_EQ(value(by_mid, "Path"), "test.example!not-for-mail");
    EXPECT_EQ(value(by_mid, "NNTP-Posting-Host"), "127.0.0.1");
    EXPECT_EQ(value(by_mid, "Lines"), "2");
    EXPECT_EQ(value(by_mid, "X-Trace").rfind("test.example ", 0), 0u);
    EXPECT_NE(by_mid.find("\r\n\r\nFirst line.\r\n..dotted line\r\n.\r\n"), std::string::npos)
        << by_mid;
    // Besides giving the number expected in Xref, this selects local.test, without which the
    // ARTICLE by number below would have no group to refer to.
    Range r = group(c, "local.test");
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(value(by_mid, "Xref"), "test.example local.test:" + std::to_string(r.last));
    std::string by_number = article_of(c, std::to_string(r.last));
    // The status lines may differ in their article number, so both answers are compared from the
    // blank after it. The search starts at 4, past the blank that follows "220".
    EXPECT_EQ(by_number.substr(by_number.find(' ', 4)), by_mid.substr(by_mid.find(' ', 4)));
}

TEST(Post, CrossPostAndFollowUp) {
    Session t;
    ASSERT_TRUE(t.up());
    Client &c = t.c;
    // The blank after the comma in Newsgroups is deliberate input: both groups must still be
    // recognised.
    ASSERT_EQ(post(c, art("From: a@example.org\r\nNewsgroups: local.test, local.other\r\n"
                          "Subject: both\r\nMessage-ID: <cross@example.org>\r\n")),
              "240 article posted ok\r\n");
    std::string cross = article_of(c, "<cross@example.org>");
    // The two calls run in this order, so local.other is the selected group afterwards and the
    // ARTICLE by number further down reads from it.
    Range test = group(c, "local.test"), other = group(c, "local.other");
    EXPECT_EQ(test.count, 1);
    EXPECT_EQ(other.count, 1);
    // One Xref names both groups, each with the number the article got in that group.
    EXPECT_EQ(value(cross, "Xref"), "test.example local.test:" + std::to_string(test.last) +
                                        " local.other:" + std::to_string(other.last))
        << cross;
    EXPECT_EQ(value(article_of(c, std::to_string(other.last)), "Message-ID"), "<cross@example.org>");
    ASSERT_EQ(post(c, art("From: b@example.org\r\nNewsgroups: local.test\r\nSubject: Re: both\r\n"
                          "References: <cross@example.org>\r\nMessage-ID: <reply@example.org>\r\n",
                          "> quoted\r\nanswer\r\n")),
              "240 article posted ok\r\n");
    std::string reply = article_of(c, "<reply@example.org>");
    EXPECT_EQ(value(reply, "References"), "<cross@example.org>");
    EXPECT_EQ(value(reply, "Subject"), "Re: both");
    // Selects local.test again before its last number is used. The count is 2 there because the
    // cross-post and the follow-up both went into it.
    Range after = group(c, "local.test");
    EXPECT_EQ(after.count, 2);
    EXPECT_EQ(value(article_of(c, std::to_string(after.last)), "Message-ID"), "<reply@example.org>");
}

// The poster gets the same 240 as for a stored article, so the test has to look at the mailbox and
// the group to see where the post went.
TEST(Post, ModeratedPostIsMailedToTheModeratorOnly) {
    Session t;
    ASSERT_TRUE(t.up());
    Client &c = t.c;
    ASSERT_EQ(post(c, art("From: a@example.org\r\nTo: someone@else.example\r\n"
                          "Newsgroups: local.mod\r\nSubject: for the moderator\r\n"
                          "Message-ID: <mod-1@example.org>\r\n")),
              "240 article posted ok\r\n")
        << t.s.log();
    // Read without waiting: the script must have written the mail by the time the 240 is sent.
    std::string mail = testutil::read_file(t.s.mailbox);
    // The moderator's To comes first and the poster's own To is gone, so a post cannot direct the
    // mail to another address. Lines in the mail end in a bare LF.
    EXPECT_EQ(mail.rfind("To: local-mod@mods.example\n", 0), 0u) << mail;
    EXPECT_EQ(mail.find("someone@else"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Subject: for the moderator\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Message-ID: <mod-1@example.org>\n"), std::string::npos) << mail;
    // Neither the group's count nor a lookup by message-id may show the post.
    EXPECT_EQ(group(c, "local.mod").count, 0);
    EXPECT_EQ(c.ask("STAT <mod-1@example.org>").rfind("430 ", 0), 0u);
}

// Rules where a reader may log in (joe, ann and local.mod's moderator, all
// with the password pw) or stay anonymous; feeding is allowed, so that a
// test can bring articles in as a peer would.
const char kLoginRules[] = "127.0.0.1:rpi:$lookup$::*,!local.closed\n"
                           "127.0.0.1:rpi:::*,!local.closed\n";

// A connection that may be logged in. An empty user name leaves it anonymous after the greeting.
struct Reader {
    Client c;
    bool open(const PostServer &s, const std::string &user) {
        if (!c.open(s.port) || c.line().rfind("200 ", 0) != 0) return false;
        if (user.empty()) return true;
        // The reply to USER is read but not judged; the reply to PASS decides.
        c.ask("AUTHINFO USER " + user);
        return c.ask("AUTHINFO PASS pw") == "281 Ok\r\n";
    }
};

// Must run before the server is started. SENDMAIL and MANAGER are given again together with the
// login settings, so moderated posts are still mailed to the capture script.
void allow_logins(PostServer &s, const std::string &extra) {
    s.write_conf("SENDMAIL " + s.dir.file("sendmail.sh") +
                 "\nMANAGER news@test.example\nAUTH_NOSYSTEM true\n" + extra);
    s.put("users.dat", "joe:pw:none:::staff\nann:pw:none:::staff\nlocal-mod:pw:none:::staff\n");
}

// One case of the approval test: the extra settings, the login (empty for anonymous), and a whole
// Approved line with its CR LF, or nothing. stored false means that the post is expected in the
// mail instead.
struct Approval {
    const char *why, *settings, *user, *approved;
    bool stored;
};

TEST(Post, ApprovedHeaderCountsOnlyAfterTheModeratorsLogin) {
    const Approval cases[] = {
        {"anonymous reader's own approval", "", "", "Approved: mod@example.org\r\n", false},
        {"another user's approval", "", "joe", "Approved: mod@example.org\r\n", false},
        {"the moderator's login approves", "", "local-mod", "", true},
        {"the setting turned off trusts the header", "APPROVE_AUTHORIZED false\n", "",
         "Approved: mod@example.org\r\n", true},
    };
    for (const Approval &a : cases) {
        // Each case needs a fresh server: the settings differ, all cases post the same Message-ID,
        // and the count and mailbox must start empty.
        PostServer s("", kLoginRules);
        allow_logins(s, a.settings);
        ASSERT_TRUE(s.up()) << a.why;
        Reader r;
        ASSERT_TRUE(r.open(s, a.user)) << a.why;
        EXPECT_EQ(post(r.c, art(std::string("From: a@example.org\r\nNewsgroups: local.mod\r\n"
                                            "Subject: approval\r\nMessage-ID: <appr@example.org>\r\n") +
                                a.approved)),
                  "240 article posted ok\r\n")
            << a.why;
        // Together with the mail check below, this asks that the post is either stored or mailed,
        // and not both.
        EXPECT_EQ(group(r.c, "local.mod").count, a.stored ? 1 : 0) << a.why;
        std::string mail = testutil::read_file(s.mailbox);
        EXPECT_EQ(mail.rfind("To: local-mod@mods.example\n", 0) == 0, !a.stored) << a.why << mail;
    }
}

// The article is complete as sent, empty line included; post() adds only the final dot.
struct Faulty {
    const char *why, *article, *reply;
};
// All cases run in this order over a single connection, so each refusal must leave the server
// ready for the next POST. A "cmsg" subject is treated like a Control header and gets the same
// kind of reply.
const Faulty kFaulty[] = {
    {"no Newsgroups", "From: a@b.example\r\nSubject: s\r\n\r\nx\r\n",
     "441 Required header missing {Newsgroups:}\r\n"},
    {"no Subject", "From: a@b.example\r\nNewsgroups: local.test\r\n\r\nx\r\n",
     "441 Required header missing {Subject:}\r\n"},
    {"no From", "Newsgroups: local.test\r\nSubject: s\r\n\r\nx\r\n",
     "441 Required header missing {From:}\r\n"},
    {"repeated header", "From: a@b.example\r\nNewsgroups: local.test\r\nSubject: 1\r\nSubject: 2\r\n\r\nx\r\n",
     "441 cannot post, duplicate header\r\n"},
    {"obsolete header", "From: a@b.example\r\nNewsgroups: local.test\r\nSubject: s\r\nPosted: x\r\n\r\nx\r\n",
     "441 cannot post, obsolete headers found\r\n"},
    {"unknown group", "From: a@b.example\r\nNewsgroups: local.test,no.such.group\r\nSubject: s\r\n\r\nx\r\n",
     "441 cannot crosspost to nonexistent group (no.such.group) see vopal.log for details\r\n"},
    {"blank in the first header name", "Bad Header: x\r\nFrom: a@b.example\r\nNewsgroups: local.test\r\n"
                                       "Subject: s\r\n\r\nx\r\n",
     "441 Space in first header\r\n"},
    {"no empty line before the body", "From: a@b.example\r\nNewsgroups: local.test\r\nSubject: s\r\n",
     "441 no body found\r\n"},
    {"control message not enabled", "From: a@b.example\r\nNewsgroups: local.test\r\nSubject: s\r\n"
                                    "Control: newgroup local.new\r\n\r\nx\r\n",
     "441 sorry control (newgroup) not enabled, ask news manager to enable, see vopal.log for "
     "instructions\r\n"},
    {"cmsg subject", "From: a@b.example\r\nNewsgroups: local.test\r\nSubject: cmsg rmgroup local.test\r\n\r\nx\r\n",
     "441 sorry control (rmgroup) not enabled, ask news manager to enable, see vopal.log for "
     "instructions\r\n"},
    {"Supersedes not enabled", "From: a@b.example\r\nNewsgroups: local.test\r\nSubject: s\r\n"
                               "Supersedes: <old@x>\r\n\r\nx\r\n",
     "441 sorry control (supersedes) not enabled, ask news manager to enable, see vopal.log for "
     "instructions\r\n"},
    {"group without posting right", "From: a@b.example\r\nNewsgroups: local.closed\r\nSubject: s\r\n\r\nx\r\n",
     "480 you do not have posting access to {local.closed}\r\n"},
    {"empty article", "", "441 Article is empty?\r\n"},
    // A bare CR ends no line: no header line is made from what follows it.
    {"bare CR in a header line", "From: a@b.example\r\nNewsgroups: local.test\r\nSubject: x\rX-Injected: y\r\n\r\nx\r\n",
     "441 Item contains naked 'cr' or 'lf' characters\r\n"},
    {"bare CR in the body", "From: a@b.example\r\nNewsgroups: local.test\r\nSubject: s\r\n\r\nhello\rworld\r\n",
     "441 Item contains naked 'cr' or 'lf' characters\r\n"},
};

TEST(Post, FaultyPostsGetTheirRepliesAndNothingIsStored) {
    Session t;
    ASSERT_TRUE(t.up());
    Client &c = t.c;
    for (const Faulty &f : kFaulty) EXPECT_EQ(post(c, f.article), f.reply) << f.why;
    std::string long_name(151, 'g');
    EXPECT_EQ(post(c, art("From: a@b.example\r\nNewsgroups: " + long_name + "\r\nSubject: s\r\n")),
              "441 News group name too long\r\n");
    std::string many = "local.test";
    // The first name and 100 more make 101, one over the limit. Repeats of the same group count
    // too.
    for (int i = 0; i < 100; i++) many += ",local.test";
    EXPECT_EQ(post(c, art("From: a@b.example\r\nNewsgroups: " + many + "\r\nSubject: s\r\n")),
              "441 limit of 100 news groups in one article\r\n");
    // Nearly every faulty post names local.test, so a count of 0 shows that no refused article was
    // stored, not even one that also named a bad group.
    EXPECT_EQ(group(c, "local.test").count, 0);
    EXPECT_EQ(c.ask("DATE").rfind("111 ", 0), 0u);  // the connection is still usable
}

TEST(Post, SizeLimitAndQuotingLimit) {
    Session t("ITEM_MAX 2000\nPOST_QUOTED_LIMIT 0.5\n");
    ASSERT_TRUE(t.up());
    Client &c = t.c;
    std::string body;
    // 60 lines of 44 bytes, CR LF included, are 2640 bytes, over the ITEM_MAX of 2000 even without
    // the head.
    for (int i = 0; i < 60; i++) body += "a line of text that makes the article long\r\n";
    EXPECT_EQ(post(c, art("From: a@b.example\r\nNewsgroups: local.test\r\nSubject: big\r\n", body)),
              "441 Articles may not be larger than 2000 bytes\r\n");
    std::string quoted;
    // 36 lines of 10 bytes are 360 bytes, well below the size limit, so only the quoting limit can
    // refuse this post. All 36 are quoted, hence 36/36 and a ratio of 1.00 against 0.50.
    for (int i = 0; i < 36; i++) quoted += "> quoted\r\n";
    EXPECT_EQ(post(c, art("From: a@b.example\r\nNewsgroups: local.test\r\nSubject: q\r\n", quoted)),
              "441 Ratio of lines starting with > to normal lines too high 36/36 1.00, limit is "
              "0.50\r\n");
    EXPECT_EQ(post(c, art("From: a@b.example\r\nNewsgroups: local.test\r\nSubject: small\r\n")),
              "240 article posted ok\r\n");
}

// With both limits at 1 the first post passes freely. The second is one over, waits 1 second (the
// excess squared), and is then dropped with the same 240, so the poster cannot tell.
TEST(Post, PostingDelayThenSilentDrop) {
    Session t("SPAM_NPOST 1\nSPAM_NPOST_MAX 1\n");
    ASSERT_TRUE(t.up());
    Client &c = t.c;
    for (int i = 1; i <= 2; i++)
        EXPECT_EQ(post(c, art("From: a@b.example\r\nNewsgroups: local.test\r\nSubject: n" +
                              std::to_string(i) + "\r\n")),
                  "240 article posted ok\r\n")
            << i;
    // The second post waited for its delay, then was answered but dropped.
    EXPECT_EQ(group(c, "local.test").count, 1);
    t.s.stop();
    std::string log = t.s.log();
    size_t delay = log.find("spam: Detected local spammer, 2 posts from (127.0.0.1) using delay of 1 "
                            "seconds");
    size_t over = log.find("Posting delay (see spam_npost) finished for channel");
    size_t drop = log.find("Silently rejecting post as spam_npost_max exceeded 2 posts from 127.0.0.1");
    // Only this position needs the npos check. npos is the largest value, so a missing delay or
    // over line makes one of the two comparisons below fail.
    ASSERT_NE(drop, std::string::npos) << log;
    EXPECT_LT(delay, over);
    EXPECT_LT(over, drop);
}

// 127.0.0.* covers the loopback client. With SPAM_NPOST 1 the second and third posts would
// otherwise be delayed, and the log must show no such line.
TEST(Post, AllowedHostIsNeverDelayed) {
    Session t("SPAM_NPOST 1\nSPAM_ALLOWHOSTS 127.0.0.*\n");
    ASSERT_TRUE(t.up());
    Client &c = t.c;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(post(c, art("From: a@b.example\r\nNewsgroups: local.test\r\nSubject: s\r\n")),
                  "240 article posted ok\r\n");
    t.s.stop();
    EXPECT_NE(t.s.log().find("User matched spam_allowhosts so spam_npost doesn't apply"),
              std::string::npos);
    EXPECT_EQ(t.s.log().find("Detected local spammer"), std::string::npos);
}

// The subject is an ordinary word, so it is the Control header alone that makes this a cancel.
std::string cancel_of(const std::string &from, const std::string &mid) {
    return art("From: " + from + "\r\nNewsgroups: local.test\r\nSubject: cancel\r\n"
               "Control: cancel " + mid + "\r\n");
}

// mid is the article to be replaced, own the id of the new one; a test can then look up both.
std::string supersede_of(const std::string &from, const std::string &mid, const std::string &own) {
    return art("From: " + from + "\r\nNewsgroups: local.test\r\nSubject: new\r\nMessage-ID: " + own +
               "\r\nSupersedes: " + mid + "\r\n");
}

// Offers <peer@far.example> as a peer would; the code of the last reply.
std::string from_peer(Client &c) {
    // This text can't equal the "235 " that callers expect, so a refused offer fails their check.
    if (c.ask("IHAVE <peer@far.example>").substr(0, 4) != "335 ") return "not asked";
    c.send("Path: far.example!x\r\nFrom: far@far.example\r\nNewsgroups: local.test\r\n"
           "Subject: from afar\r\nMessage-ID: <peer@far.example>\r\nDate: " + testutil::now_date() +
           "\r\nNNTP-Posting-Host: far.example\r\n\r\ntext\r\n.\r\n");
    return c.line().substr(0, 4);
}

const char kCancelBlocked[] =
    "441 sorry cancel blocked, authentication required for cancels or must be sender\r\n";
// A refusal about ownership. Without POST_SUPERSEDES true the header is refused earlier, with the
// "not enabled" reply listed in kFaulty.
const char kSupersedeBlocked[] =
    "441 sorry supersedes blocked, authentication required for supersedes or must be sender\r\n";

TEST(Post, ReadersCancelAndSupersedeOnlyWhatTheyMayOwn) {
    PostServer s("", kLoginRules);
    allow_logins(s, "POST_SUPERSEDES true\n");
    ASSERT_TRUE(s.up());
    Reader anon, joe, ann;
    ASSERT_TRUE(anon.open(s, "") && joe.open(s, "joe") && ann.open(s, "ann"));
    Client &c = anon.c;
    // An article from a peer, and posts by an anonymous reader and by joe.
    ASSERT_EQ(from_peer(c), "235 ");
    ASSERT_EQ(post(c, art("From: owner@example.org\r\nNewsgroups: local.test\r\nSubject: mine\r\n"
                          "Message-ID: <owned@example.org>\r\n")),
              "240 article posted ok\r\n");
    ASSERT_EQ(post(joe.c, art("From: joe@example.org\r\nNewsgroups: local.test\r\nSubject: joe's\r\n"
                              "Message-ID: <joe@example.org>\r\n")),
              "240 article posted ok\r\n");

    EXPECT_EQ(post(c, cancel_of("far@far.example", "<peer@far.example>")), kCancelBlocked)
        << "the peer's From alone, from another host";
    EXPECT_EQ(post(c, supersede_of("far@far.example", "<peer@far.example>", "<s1@example.org>")),
              kSupersedeBlocked);
    // Host and From both match joe's post, yet the cancel is refused: an article posted under a
    // login isn't open to another user who copies its From.
    EXPECT_EQ(post(ann.c, cancel_of("joe@example.org", "<joe@example.org>")), kCancelBlocked)
        << "another user's login, with joe's From";
    EXPECT_EQ(post(ann.c, supersede_of("joe@example.org", "<joe@example.org>", "<s2@example.org>")),
              kSupersedeBlocked);
    EXPECT_EQ(post(c, cancel_of("other@example.org", "<owned@example.org>")), kCancelBlocked)
        << "same host, another From";
    for (const char *mid : {"<peer@far.example>", "<joe@example.org>", "<owned@example.org>"})
        EXPECT_EQ(c.ask(std::string("STAT ") + mid).substr(0, 4), "223 ") << mid << " is still there";
    // The refused Supersedes must not be stored as an ordinary article either.
    EXPECT_EQ(c.ask("STAT <s1@example.org>").substr(0, 4), "430 ");

    EXPECT_EQ(post(joe.c, supersede_of("joe@example.org", "<joe@example.org>", "<s3@example.org>")),
              "240 article posted ok\r\n")
        << "joe supersedes his own";
    // Superseding removes the old article and stores the new one, which is joe's again, so he may
    // cancel it next.
    EXPECT_EQ(c.ask("STAT <joe@example.org>").substr(0, 4), "430 ");
    EXPECT_EQ(c.ask("STAT <s3@example.org>").substr(0, 4), "223 ");
    EXPECT_EQ(post(joe.c, cancel_of("joe@example.org", "<s3@example.org>")), "240 article posted ok\r\n");
    EXPECT_EQ(c.ask("STAT <s3@example.org>").substr(0, 4), "430 ");
    // The stored From is the bare address and this one adds a name: the match is on the address,
    // as the log line checked at the end shows.
    EXPECT_EQ(post(c, cancel_of("Owner <owner@example.org>", "<owned@example.org>")),
              "240 article posted ok\r\n")
        << "the anonymous poster: same From, same host";
    EXPECT_EQ(c.ask("STAT <owned@example.org>").substr(0, 4), "430 ");
    s.stop();
    EXPECT_NE(s.log().find("cancel: From matched (<owner@example.org>)"), std::string::npos);
}

// Here a reader with neither the From nor the host of the peer's article removes it, which the
// owner check refuses in the test above. The access rule has rpi instead of the default rp because
// from_peer() offers an article with IHAVE.
TEST(Post, WithoutTheOwnerCheckAnyReaderMayCancel) {
    PostServer s("POST_CANCEL_OWNER false\n", "127.0.0.1:rpi:::*\n");
    ASSERT_TRUE(s.up());
    Client c;
    ASSERT_TRUE(c.open(s.port));
    c.line();
    ASSERT_EQ(from_peer(c), "235 ");
    EXPECT_EQ(post(c, cancel_of("someone@example.org", "<peer@far.example>")),
              "240 article posted ok\r\n");
    EXPECT_EQ(c.ask("STAT <peer@far.example>").substr(0, 4), "430 ");
}

TEST(Post, PythonNntplibPostsAndReadsBack) {
    // The helper returns the reason why nntplib can't be used; an empty string means the test can
    // run.
    if (std::string why = e2e::nntplib_missing(); !why.empty()) GTEST_SKIP() << why;
    PostServer s;
    ASSERT_TRUE(s.up());
    std::string out = s.dir.file("nntplib.txt");
    std::string cmd = "python3 " VOPAL_TEST_DATA "/post_nntplib.py " + std::to_string(s.port) + " > " +
                      out + " 2>&1";
    // 0 means that the shell ran and the script ended without an error; its output, errors
    // included, is in the file and is shown on failure.
    int status = system(cmd.c_str());
    EXPECT_EQ(status, 0) << testutil::read_file(out) << s.log();
    // A script that ended early with status 0 would pass the check above, so its closing message
    // is required too.
    EXPECT_NE(testutil::read_file(out).find("read back ok"), std::string::npos);
}

}  // namespace
#endif
