// Tests of the posting header rewrite: the walk's refusals and drops, the
// server's own lines and their order, and the helpers it uses.
#include <string>
#include <vector>

#include "server/intake/pipe.h"
#include "server/post/post.h"
#include "tests/server/post_fixture.h"

namespace {

// Checks what post_replace makes of a posted header: which lines it keeps, drops, renames, adds or
// refuses, and what the path, subject, body-count and user-name helpers return. A header test
// prepares the global post state with local_post(), adjusts it, and calls rewrite(), which yields
// the new head or a text starting with "refused: ". names() and value() then pick lines out of
// that result. Settings have to be loaded before the rewrite they are meant to shape.
const char kPlain[] = "From: a@b.example\r\nNewsgroups: local.test\r\nSubject: hello\r\n\r\nbody\r\n";

// Names of the header lines, in order ("+" for a continuation line).
std::vector<std::string> names(const std::string &head) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < head.size()) {
        size_t end = head.find("\r\n", at);
        std::string line = head.substr(at, end - at);
        at = end + 2;
        // The empty line that ends the head stops the walk, so body lines are not taken for
        // headers.
        if (line.empty()) break;
        out.push_back(line[0] == ' ' || line[0] == '\t' ? "+" : line.substr(0, line.find(':')));
    }
    return out;
}

std::string value(const std::string &head, const std::string &name) {
    // Matching the line end in front keeps the name from being found in the middle of a line. The
    // match is case-sensitive and takes the first such line. For "Lines" the step is 5 + 4 = 9,
    // past the line end, the name, the colon and the blank.
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "(none)";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

class PostHead : public PostTest {
protected:
    std::string rewrite(const std::string &posted) {
        String h = post_replace(article(posted));
        // A null result means refusal, with the reason in post_geterr(). The line end put in front
        // of a good head lets value() find its first line as well; a caller that needs the bare
        // head takes it off with substr(2).
        return h ? "\r\n" + text(h) : "refused: " + std::string(post_geterr());
    }
};

TEST_F(PostHead, PlainPostGetsTheServerLinesInOrder) {
    local_post();
    post_state().nlines = 1;  // counted by the posting flow before the rewrite
    std::string h = rewrite(kPlain);
    std::vector<std::string> want = {"From", "Newsgroups", "Subject", "Path", "NNTP-Posting-Host",
                                     "Message-ID", "Date", "X-Trace", "Lines"};
    EXPECT_EQ(names(h.substr(2)), want) << h;
    EXPECT_EQ(value(h, "Path"), "");  // the pipeline completes the Path
    EXPECT_EQ(value(h, "NNTP-Posting-Host"), "reader.example");
    EXPECT_EQ(value(h, "Lines"), "1");
    EXPECT_EQ(value(h, "Message-ID"), post_state().this_mid);
    EXPECT_EQ(h.substr(h.size() - 4), "\r\n\r\n");
    std::string trace = value(h, "X-Trace");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(trace.rfind("news.example ", 0), 0u) << trace;
    EXPECT_NE(trace.find(" 127.0.0.1 ("), std::string::npos) << trace;
}

struct Refusal {
    const char *why, *posted, *err;
};
// Some rows would fit more than one error, and the expected text fixes which comes first. The two
// message-ids are reported as duplicates although that head also lacks Newsgroups and Subject.
const Refusal kRefusals[] = {
    {"two Subject lines", "From: a@b\r\nNewsgroups: x\r\nSubject: 1\r\nSubject: 2\r\n\r\nb\r\n",
     "cannot post, duplicate header"},
    {"obsolete Received", "From: a@b\r\nNewsgroups: x\r\nSubject: 1\r\nReceived: by x\r\n\r\nb\r\n",
     "cannot post, obsolete headers found"},
    {"no Subject", "From: a@b\r\nNewsgroups: x\r\n\r\nb\r\n", "Required header missing {Subject:}"},
    {"neither From nor Subject: From named first", "Newsgroups: x\r\n\r\nb\r\n",
     "Required header missing {From:}"},
    {"header line ended by a bare LF", "From: a@b\nNewsgroups: x\r\nSubject: 1\r\n\r\nb\r\n",
     "cannot post, no body found"},
    {"header without any line end", "From: a@b", "cannot post, no body found"},
    {"two lower-case message-ids", "message-id: <1@x>\r\nmessage-ID: <2@x>\r\nFrom: a@b\r\n\r\n",
     "cannot post, duplicate header"},
};

TEST_F(PostHead, RefusesFaultyHeaders) {
    for (const Refusal &c : kRefusals) {
        // Set up again for each row, since the state is global and a refused post must not affect
        // the next row.
        local_post();
        EXPECT_EQ(rewrite(c.posted), std::string("refused: ") + c.err) << c.why;
    }
}

TEST_F(PostHead, LowerCaseMessageIdIsRenamedAndKept) {
    local_post();
    std::string h = rewrite("message-id: <mine@x>\r\nFrom: a@b\r\nNewsgroups: x\r\nSubject: s\r\n\r\n");
    EXPECT_EQ(value(h, "Message-ID"), "<mine@x>");
    EXPECT_EQ(h.find("message-id"), std::string::npos) << h;
    EXPECT_EQ(text(art).rfind("Message-ID: <mine@x>", 0), 0u);  // fixed in the article too
    EXPECT_STREQ(post_state().this_mid, "");                     // no new id was made
}

TEST_F(PostHead, ServerOwnedLinesFromThePosterAreDropped) {
    local_post("alice");
    // The folded line after NNTP-Posting-Host has to go with it; left behind, it would become a
    // continuation of From. The one under Subject belongs to a kept line and stays.
    std::string h = rewrite(
        "From: a@b\r\nNNTP-Posting-Host: forged.example\r\n  continued\r\nX-Trace: forged\r\n"
        "X-Authenticated-User: mallory\r\nNewsgroups: x\r\nSubject: s\r\n  folded subject\r\n\r\n");
    EXPECT_EQ(value(h, "NNTP-Posting-Host"), "reader.example");
    EXPECT_EQ(h.find("forged"), std::string::npos) << h;
    EXPECT_EQ(h.find("continued"), std::string::npos) << h;  // the dropped line's continuation
    EXPECT_NE(h.find("folded subject"), std::string::npos) << h;  // a kept line's continuation
    EXPECT_EQ(value(h, "X-Authenticated-User"), "alice");
    EXPECT_EQ(h.find("mallory"), std::string::npos) << h;
    EXPECT_NE(logs().find("Posting host already set"), std::string::npos);
}

TEST_F(PostHead, LocalPosterCannotSupplyTheLoginEvenWithoutOne) {
    local_post("");
    // With no login there is no server line to put in place of this one, yet it still has to go,
    // or a reader could claim any user name.
    std::string h = rewrite("From: a@b\r\nX-Authenticated-User: admin\r\nNewsgroups: x\r\nSubject: s\r\n\r\n");
    EXPECT_EQ(value(h, "X-Authenticated-User"), "(none)") << h;
}

TEST_F(PostHead, ForwardedPostKeepsTheSlavesLines) {
    local_post("");
    post_state().isxslave = 1;
    // Together with isxslave this makes the rewrite keep the lines the slave already wrote. It is
    // switched back right after the rewrite, so that later tests start from the usual setting.
    post_head_keep_host(1);
    std::string h = rewrite(
        "From: a@b\r\nNNTP-Posting-Host: reader.slave\r\nX-Trace: slave 1 2 (x)\r\n"
        "X-Authenticated-User: alice\r\nNewsgroups: x\r\nSubject: s\r\n\r\n");
    post_head_keep_host(0);
    EXPECT_EQ(value(h, "NNTP-Posting-Host"), "reader.slave");
    EXPECT_EQ(value(h, "X-Trace"), "slave 1 2 (x)");
    EXPECT_EQ(value(h, "X-Authenticated-User"), "alice");
}

TEST_F(PostHead, SiteSettingsShapeTheLines) {
    settings("ORG Example Org\nORG_REPLACE true\nFIX_RE true\nPATH_POST gate.example\n"
             "POST_ADDHEAD1 X-Site: one\nPOST_STRIP X-Junk, Keywords\n");
    local_post();
    // Only the first "ODP:" of the subject becomes "Re:", and the second stays as typed. The strip
    // list is split at commas and matches without regard to case, so "Keywords" also removes
    // "keywords:".
    std::string h = rewrite(
        "From: a@b\r\nOrganization: Poster's\r\nNewsgroups: x\r\nSubject: ODP: hello odp: again\r\n"
        "X-Junk: 1\r\nkeywords: k\r\n\r\n");
    EXPECT_EQ(value(h, "Organization"), "Example Org");
    EXPECT_EQ(value(h, "Subject"), "Re: hello odp: again");
    EXPECT_EQ(value(h, "Path"), "gate.example!not-for-mail");
    EXPECT_EQ(value(h, "X-Site"), "one");
    EXPECT_EQ(h.find("X-Junk"), std::string::npos);
    EXPECT_EQ(h.find("keywords"), std::string::npos);
}

TEST_F(PostHead, ApprovalAndDistributionGoInWhenMissing) {
    local_post();
    // add_approved holds a whole header line with its line end, whereas newdist holds the bare
    // value.
    ncpy(post_state().add_approved, "Approved: mod@example\r\n", kPostText - 1);
    ncpy(post_state().newdist, "local", kPostText - 1);
    std::string h = rewrite(kPlain);
    EXPECT_EQ(value(h, "Approved"), "mod@example");
    EXPECT_EQ(value(h, "Distribution"), "local");
    // The state still comes from the same local_post(), but a Distribution given by the poster
    // wins over newdist.
    h = rewrite("From: a@b\r\nDistribution: world\r\nNewsgroups: x\r\nSubject: s\r\n\r\n");
    EXPECT_EQ(value(h, "Distribution"), "world");
}

TEST(PostHelpers, PathPost) {
    struct Case {
        const char *why, *setting, *want;
    } cases[] = {
        {"dotted host gets the tail", "gate.example", "gate.example!not-for-mail"},
        {"a path stays", "a.example!b", "a.example!b"},
        {"no dot stays", "gate", "gate"},
        {"already ends so", "gate.example.not-for-mail", "gate.example.not-for-mail"},
    };
    testutil::TempDir d;
    for (const Case &c : cases) {
        // This test does not use the fixture, so the file holds PATH_POST alone, and each case has
        // to load it again before asking for the path.
        testutil::write_file(d.file("vopal.conf"), std::string("PATH_POST ") + c.setting + "\n");
        config_set_path(d.file("vopal.conf").c_str());
        config_load();
        EXPECT_STREQ(get_path_post(), c.want) << c.why;
    }
}

TEST(PostHelpers, SubjectOdp) {
    EXPECT_STREQ(fix_subj_odp("odp: hello"), "Re: hello");
    EXPECT_STREQ(fix_subj_odp("x ODP: y odp: z"), "x Re: y odp: z");
    // The subject ends at the line end, and a long one is cut: 300 characters go in and 200 come
    // out.
    EXPECT_STREQ(fix_subj_odp("plain\r\nrest"), "plain");
    EXPECT_EQ(strlen(fix_subj_odp(std::string(300, 'a').c_str())), 200u);
}

TEST_F(PostTest, BodyLines) {
    struct Case {
        const char *why, *art;
        int want;
    } cases[] = {
        {"one line", "A: b\r\n\r\nx\r\n", 1},
        {"empty body", "A: b\r\n\r\n", 0},
        {"last line without its end counts", "A: b\r\n\r\nx\r\ny", 2},
        {"no empty line", "A: b\r\nC: d\r\n", 0},
        {"empty head", "\r\nx\r\nz\r\n", 2},
    };
    // Counting begins after the first empty line. An article that opens with that empty line has
    // no head, so both of its lines are body.
    for (const Case &c : cases) EXPECT_EQ(body_lines(article(c.art)), c.want) << c.why;
}

TEST_F(PostTest, HiddenUserNames) {
    settings("HIDE_KEY 4711\n");
    std::string hidden = hide_user("Bob");
    // The hidden form is the "$$" mark plus one character for each of the name's: 2 + 3 = 5 for
    // "Bob".
    ASSERT_EQ(hidden.size(), 5u);
    EXPECT_EQ(hidden.substr(0, 2), "$$");
    for (char c : hidden.substr(2))
        EXPECT_NE(std::string("abcdefghijklmnopqrstuvwxyz0123456789-_.").find(c), std::string::npos);
    // The way back gives lower case, so the original capitals are lost. A name without the "$$"
    // mark comes back unchanged, as "plain" shows below.
    EXPECT_STREQ(unhide_user(hidden.c_str()), "bob");
    EXPECT_STREQ(unhide_user(hide_user("john.smith-2")), "john.smith-2");
    EXPECT_STREQ(unhide_user("plain"), "plain");
    // The hidden form depends on the key, so names hidden under one key do not match those hidden
    // under another.
    settings("HIDE_KEY 4712\n");
    EXPECT_NE(hide_user("bob"), hidden);
    // Without HIDE_KEY names are not hidden at all.
    settings("");
    EXPECT_STREQ(hide_user("bob"), "bob");
}

}  // namespace
