// Tests of the imports: posts left by read-only servers, UUCP rnews batches
// (stored, set aside when faulty, an oversized article dropped whole) and
// the header removal of the posting job.
#include "server/fetch/import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/server/pipe_fixture.h"

namespace {

using Import = PipeTest;

// An article with LF line ends, as UUCP delivers it.
std::string lf_article(const std::string &mid, const std::string &body = "Body line.\n") {
    // The text "Newsgroups: misc.test" must stay exactly as it is here, since the moderator test
    // finds it and replaces its 21 characters. A body passed in needs its own final LF, because
    // nothing is added after it.
    std::string a =
        "Path: uucp.example!poster\nFrom: a@b.example\nNewsgroups: misc.test\n"
        "Subject: by uucp\nMessage-ID: " +
        mid + "\nDate: " + testutil::now_date() + "\n\n" + body;
    return a;
}
// The count is the article's size in bytes with its LF ends, without the "#! rnews" line itself.
// Articles follow each other with nothing between them, so the reader of a batch depends on this
// count to find the next one.
std::string rnews(const std::string &article) {
    return "#! rnews " + std::to_string(article.size()) + "\n" + article;
}

TEST_F(Import, PostsOfReadOnlyServersAreStoredAndTheirFilesGo) {
    std::string posts;
    // A line with a lone dot closes each post, which is how two of them fit in one file.
    for (const char *mid : {"<ro1@x>", "<ro2@x>"}) posts += simple(mid, "misc.test") + ".\r\n";
    testutil::write_file(dir + "/work/post17.rdr", posts);
    suck_posts();
    EXPECT_TRUE(known("<ro1@x>"));
    EXPECT_TRUE(known("<ro2@x>"));
    // Finding the second post under number 3 relies on the group's numbers as the fixture leaves
    // them and on the posts being stored in the order of the file.
    EXPECT_NE(stored("misc.test", 3).find("Message-ID: <ro2@x>"), std::string::npos);
    EXPECT_NE(access((dir + "/work/post17.rdr").c_str(), F_OK), 0);
    // The test itself does not create post0.do; this checks that no work file of that name stays
    // behind after the import.
    EXPECT_NE(access((dir + "/work/post0.do").c_str(), F_OK), 0);
}

class UucpBatch : public PipeTest {
protected:
    std::string spool;
    // The order matters: the base sets up the directory that the spool path is built from, and the
    // spool exists and is named by SUCK_UUCP before uucp_import_init runs.
    void SetUp() override {
        PipeTest::SetUp();
        spool = dir + "/uucp";
        mkdir(spool.c_str(), 0755);
        settings({"SUCK_UUCP " + spool});
        uucp_import_init();
    }
    void bag(const std::string &name, const std::string &text) const {
        testutil::write_file(spool + "/" + name, text);
    }
    bool exists(const std::string &name) const {
        return access((spool + "/" + name).c_str(), F_OK) == 0;
    }
};

TEST_F(UucpBatch, BatchesAreStoredAndRemoved) {
    bag("a.bag", rnews(lf_article("<u1@x>")) + rnews(lf_article("<u2@x>", ".dotted\nlast\n")));
    uucp_suckx();
    EXPECT_TRUE(known("<u1@x>"));
    EXPECT_TRUE(known("<u2@x>"));
    int g = -1, num = 0;
    // The number is looked up instead of assumed, and the assertion stops the test before an unset
    // number could be used to read the article.
    ASSERT_TRUE(hist_find("<u2@x>", &g, &num));
    // The search text starts with the CR LF of the empty line before the body, so it matches the
    // doubled dot only at the start of a line.
    EXPECT_NE(stored("misc.test", num).find("\r\n..dotted\r\nlast\r\n"), std::string::npos)
        << "CR LF lines, a leading dot doubled: " << stored("misc.test", num);
    EXPECT_FALSE(exists("a.bag"));
}

TEST_F(UucpBatch, AFaultyBatchIsSetAside) {
    std::string a = lf_article("<u3@x>");
    // The count is 5 bytes short. The body is "Body line." and LF, 11 bytes, so the item ends
    // after "Body l", in the middle of a line, and what follows is not a new "#! rnews" line.
    bag("b.bag", "#! rnews " + std::to_string(a.size() - 5) + "\n" + a);
    uucp_suckx();
    EXPECT_FALSE(exists("b.bag"));
    EXPECT_TRUE(exists("uucp.bug")) << "kept for the administrator";
    EXPECT_FALSE(known("<u3@x>"));
    EXPECT_TRUE(logged("End of item in middle of line"));
}

TEST_F(UucpBatch, AnOversizedArticleIsDroppedWhole) {
    // Past the size cap the collected text is thrown away; what follows of
    // the same article looks like a whole article of its own.
    std::string body(3200000, 'x');
    // This makes rows of 70 x and an LF, so the big article has ordinary line lengths and differs
    // from a normal one in its size alone.
    for (size_t i = 70; i < body.size(); i += 71) body[i] = '\n';
    body +=
        "\nNewsgroups: misc.test\nMessage-ID: <tail@x>\nSubject: tail\nFrom: t@x.example\nDate: " +
        now_date() + "\n\ntail body\n";
    bag("c.bag", rnews(lf_article("<big@x>", body)) + rnews(lf_article("<after@x>")));
    // The batch may need several reads, so the loop stops as soon as the last article is known and
    // gives up after 20 rounds.
    for (int i = 0; i < 20 && !known("<after@x>"); i++) {
        uucp_suckx();
        sleep(1);  // one read per second
    }
    EXPECT_TRUE(known("<after@x>")) << "the next article is read as usual";
    EXPECT_FALSE(known("<big@x>"));
    EXPECT_FALSE(known("<tail@x>")) << "the tail of the big one is not stored";
    EXPECT_TRUE(logged("Article exceeded item_max in suck"));
}

// With UUCP_SEND_MOD an unapproved article of a moderated group goes to that
// group's moderator, not to the manager's address of no group.
TEST_F(UucpBatch, AnUnapprovedArticleGoesToItsGroupsModerator) {
    add_group("mod.test", 'm');
    std::string mailbox = dir + "/mail.txt", script = dir + "/sendmail.sh";
    // The script takes the place of the mail program and appends what it gets on standard input to
    // a file, so no mail leaves the machine. It needs the execute permission set below.
    testutil::write_file(script, "#!/bin/sh\ncat >> " + mailbox + "\n");
    chmod(script.c_str(), 0700);
    testutil::write_file(dir + "/moderators.conf", "mod.*:%s@mods.example\n");
    settings({"SUCK_UUCP " + spool, "UUCP_SEND_MOD true", "SENDMAIL " + script,
              "MANAGER news@site.example"});
    std::string a = lf_article("<um@x>");
    // The article is cross-posted, and the unmoderated misc.test comes first. One moderated group
    // in the list is enough to keep the article out of the store.
    a.replace(a.find("Newsgroups: misc.test"), 21, "Newsgroups: misc.test,mod.test");
    bag("m.bag", rnews(a));
    uucp_suckx();
    EXPECT_FALSE(known("<um@x>")) << "not stored";
    std::string mail = testutil::read_file(mailbox);
    // Searching backwards from position 0 can match only at the very start, so the To line has to
    // be the first line of the mail.
    EXPECT_EQ(mail.rfind("To: mod-test@mods.example\n", 0), 0u) << mail;
}

TEST(RemoveHeader, FirstMatchingHeadLineGoes) {
    const struct {
        const char *art, *name, *want;
    } cases[] = {
        {"A: 1\r\nX-Trace: t\r\nB: 2\r\n\r\nX-Trace: body\r\n",
         "X-Trace:", "A: 1\r\nB: 2\r\n\r\nX-Trace: body\r\n"},
        {"X-Trace: t\r\n\r\nb\r\n", "X-Trace:", "\r\nb\r\n"},
        {"A: 1\r\n\r\nX-Trace: body\r\n", "X-Trace:", "A: 1\r\n\r\nX-Trace: body\r\n"},
        {"A: 1\r\nNNTP-Posting-Host: h\r\nNNTP-Posting-Host: i\r\n\r\n",
         "NNTP-Posting-Host:", "A: 1\r\nNNTP-Posting-Host: i\r\n\r\n"},
        {"A: 1\r\nX-Trace: no line end", "X-Trace:", "A: 1\r\nX-Trace: no line end"},
    };
    // The string is changed in place. The comparison uses its stored length, so a length that was
    // not reduced along with the text would fail too.
    for (const auto &c : cases) {
        String s = str_new();
        str_addsn(s, c.art);
        remove_header(s, c.name);
        EXPECT_EQ(std::string(str_s(s), str_len(s)), c.want) << c.art;
        str_free(s);
    }
}

}  // namespace
