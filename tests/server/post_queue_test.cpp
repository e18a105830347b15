// Tests of the local post queue, the moderator look-up and mail, and the
// spam report.
#include <sys/stat.h>

#include <string>

#include "server/post/post.h"
#include "tests/server/post_fixture.h"

namespace {

// Checks what the local post queue, the moderator mail and the spam report leave behind on disk.
// Queued posts are numbered files in the work directory, and local.cnt holds the next number; the
// tests seed and read these files directly, and use post_getlocal and post_delete for the way
// back. Moderator mail is caught by a shell command set as SENDMAIL that copies its input to a
// file. The sample body starts with a doubled dot, so any change to dots would show in the
// comparisons.
const char kArt[] = "From: a@b\r\nNewsgroups: mod.test\r\nSubject: s\r\n\r\n..dot\r\nbody\r\n";

TEST_F(PostTest, QueueFileHoldsTheArticleAfterItsAddress) {
    // Each CR and LF in the address becomes a blank, hence the two blanks before "Bcc:" in the
    // file. Otherwise the address could start a header line of its own.
    ASSERT_EQ(post_local(article(kArt), "mod@example\r\nBcc: x@y", 1), 1);
    EXPECT_EQ(work_file("local_0.itm"), std::string("To: mod@example  Bcc: x@y\r\n") + kArt);
    EXPECT_EQ(work_file("local.cnt"), "1\n");
    // A null address leaves out the To line, so the file is the article byte for byte.
    ASSERT_EQ(post_local(article(kArt), nullptr, 0), 1);
    EXPECT_EQ(work_file("local_1.itm"), kArt);
    EXPECT_EQ(work_file("local.cnt"), "2\n");
    String back = post_getlocal(1);
    EXPECT_EQ(text(back), kArt);
    post_delete(1);
    EXPECT_EQ(post_getlocal(1), nullptr);
    EXPECT_NE(logs().find("Can't read {"), std::string::npos);
}

TEST_F(PostTest, HighCounterRestartsNumbersWithoutLosingQueuedPosts) {
    // A counter of 501 makes numbering restart at 1. That number is still taken by an unsent post,
    // so the article gets 2 and the counter moves on to 3.
    testutil::write_file(work + "/local.cnt", "501\n");
    testutil::write_file(work + "/local_1.itm", "unsent post\r\n");
    ASSERT_EQ(post_local(article(kArt), nullptr, 0), 1);
    EXPECT_EQ(work_file("local_1.itm"), "unsent post\r\n");  // never overwritten
    EXPECT_EQ(work_file("local_2.itm"), kArt);
    EXPECT_EQ(work_file("local.cnt"), "3\n");
    EXPECT_NE(logs().find("Restarting local post numbers at 1 (counter 501)"), std::string::npos);
    testutil::write_file(work + "/local.cnt", "600\n");
    ASSERT_EQ(post_local(article(kArt), nullptr, 0), 1);  // a run restarts once only
    EXPECT_TRUE(work_has("local_600.itm"));
    EXPECT_EQ(work_file("local.cnt"), "601\n");
}

TEST_F(PostTest, QueueFileIsNeverWrittenOverAnExistingOne) {
    std::string path = work + "/taken.itm";
    testutil::write_file(path, "first");
    EXPECT_EQ(str_write_to(article(kArt), path.c_str(), nullptr), 0);
    EXPECT_EQ(testutil::read_file(path), "first");
    settings("WORKAREA " + tmp.file("ro") + "\n");
    mkdir(tmp.file("ro").c_str(), 0500);
    // Mode 0500 forbids creating files in the directory, but root is not bound by it, so the
    // failure can be expected only for other users.
    if (geteuid() != 0) {
        EXPECT_EQ(post_local(article(kArt), nullptr, 0), 0);
    }
}

TEST_F(PostTest, ModeratorAddressFromModeratorsConf) {
    settings("MANAGER news@site.example\n");
    EXPECT_STREQ(mod_address("comp.lang.c"), "news@site.example");  // no file
    // Rules are tried in file order. For comp.lang.c the comment and the indented line are passed
    // over, comp.lang.* answers, and the later comp.* is not reached. The "%s" comes back
    // unexpanded.
    put_etc("moderators.conf",
            "# comment:x@y\n comp.lang.c:indented@ignored\ncomp.lang.*:%s@Mods.Example\n"
            "ALT.Test:Alt-Mod@Example.COM\nthree:words:here\ncomp.*:late@example\n");
    struct Case {
        const char *group, *want;
    } cases[] = {
        {"comp.lang.c", "%s@mods.example"},  // the first matching rule, in lower case
        {"Alt.Test", "alt-mod@example.com"},
        {"comp.os", "late@example"},
        {"three", "news@site.example"},      // a line of three words is no rule
        {"rec.music", "news@site.example"},
    };
    for (const Case &c : cases) EXPECT_STREQ(mod_address(c.group), c.want) << c.group;
}

TEST_F(PostTest, ModeratorMailHasTheModeratorAsItsOnlyRecipient) {
    std::string capture = tmp.file("mail.txt");
    std::string script = tmp.file("sendmail.sh");
    testutil::write_file(script, "#!/bin/sh\ncat > " + capture + "\n");
    chmod(script.c_str(), 0700);
    settings("MANAGER mods@site.example\nSENDMAIL " + script + "\n");
    post_setmodgrp(-1);
    String a = article("From: a@b\r\nTo: victim@else.example\r\nCc: other@else.example\r\n"
                       "Newsgroups: mod.test\r\nSubject: please\r\nMessage-ID: <m1@x>\r\n\r\nbody\r\n");
    ASSERT_EQ(post_moderated(a), 1);
    std::string mail = testutil::read_file(capture);
    // The new To line has to come first and the poster's To and Cc have to be gone, since a mailer
    // that takes recipients from the header would send to them too. Lines now end in a bare LF.
    EXPECT_EQ(mail.rfind("To: mods@site.example\n", 0), 0u) << mail;
    EXPECT_EQ(mail.find("victim"), std::string::npos) << mail;
    EXPECT_EQ(mail.find("other@"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Subject: please\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("\nbody\n"), std::string::npos) << mail;
}

TEST_F(PostTest, PlaceholderArticleGoesToNoModerator) {
    std::string capture = tmp.file("mail.txt");
    settings("MANAGER mods@site.example\nSENDMAIL /bin/sh -c 'cat > " + capture + "'\n");
    String a = article("From: a@b\r\nMessage-ID: <download-placeholder@vopal.invalid>\r\n\r\nx\r\n");
    // The answer is 1, as for mail that was sent, though the capture file stays empty.
    EXPECT_EQ(post_moderated(a), 1);
    EXPECT_FALSE(testutil::read_file(capture).size());
    EXPECT_NE(logs().find("fake downloading message"), std::string::npos);
}

TEST_F(PostTest, BriefSpamReport) {
    settings("SPAM_REPORT_BRIEF true\nMANAGER m@x\n");
    report_spammer(article("From: spam@er\r\nSubject: buy\r\nNewsgroups: a.b\r\n\r\nx\r\n"), "too many");
    std::string brief = work_file("spam.brief");
    // The comparison stops at "Date: " because the time after it differs from run to run.
    EXPECT_EQ(brief.rfind("From: spam@er\nSubj: buy\nNewsgroups: a.b\nReason: too many\n\nDate: ", 0),
              0u)
        << brief;
    // SPAM_NOREPORT wins over the brief setting, so the file must still equal the earlier copy.
    settings("SPAM_NOREPORT true\nSPAM_REPORT_BRIEF true\n");
    report_spammer(art, "again");
    EXPECT_EQ(work_file("spam.brief"), brief);
}

}  // namespace
