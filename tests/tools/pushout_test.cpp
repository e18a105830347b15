// pushout_test.cpp: the push transmitter's pieces that need no link: the
// command line, queue-line fields, the mail header rewrite and line
// wrapping, the -all recipient groups and the UUCP batches. The dialogue
// itself is exercised end to end (tests/e2e/tools_test.cpp).
#include "tools/pushout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/str.h"
#include "tests/testutil.h"

namespace {

// Calls the push transmitter's helpers directly and compares the strings, return values and files
// they produce with expected ones. The helper args puts the global po back to its defaults, sets a
// program name before the words and runs pushout_args; most tests begin with it, because the calls
// that follow depend on the options left in po. Some tests then change a single field of po by
// hand, which has to come after args or the reset would undo it. Article text goes through String
// buffers that the test frees itself, and a batch file is compared only once uucp_close has run.
int args(std::vector<std::string> words, int *status) {
    po = PushOpts{};
    words.insert(words.begin(), "pushout");
    std::vector<char *> argv;
    // argv points into the strings of words, so the program name is inserted before this loop: a
    // later insert could move the strings and leave the pointers dangling.
    for (std::string &w : words) argv.push_back(w.data());
    return pushout_args(static_cast<int>(argv.size()), argv.data(), status);
}

// Runs m_mangle on one article and returns the rewritten text, with m_mangle's own result in *ok.
// The caller supplies bounce; the tests here pass 300 bytes.
std::string mangle(const std::string &article, char *bounce, int *ok) {
    String in = str_new(), out = str_new();
    str_addsn(in, article.c_str());
    *ok = m_mangle(in, out, bounce);
    // The result is copied out before str_free ends the buffer it came from.
    std::string r = str_s(out);
    str_free(in);
    str_free(out);
    return r;
}

TEST(PushoutArgs, SettingsFileSiteAndBaseName) {
    int status = -1;
    for (const char *con : {"-con", "-conf", "-config"}) {
        ASSERT_EQ(args({"peer.example", con, "/x/vopal.conf"}, &status), 1) << con;
        EXPECT_STREQ(po.conf, "/x/vopal.conf") << con;
        EXPECT_STREQ(po.site, "peer.example") << con;
    }
    // -name takes the next word, while -feed_file stands alone and may be the last word.
    ASSERT_EQ(args({"peer.example", "-name", "feedA", "-feed_file"}, &status), 1);
    EXPECT_STREQ(po.base, "feedA");
    EXPECT_EQ(po.fts, 1) << "-feed_file implies -fts";
    // -at takes two words and stores them joined by one space, so "0,30" and "*" become "0,30 *".
    ASSERT_EQ(args({"peer.example", "-at", "0,30", "*"}, &status), 1);
    EXPECT_STREQ(po.at, "0,30 *");
}

// In these cases pushout_args returns 0, and the status tells them apart: 0 after a usage text, 1
// for a refused value.
TEST(PushoutArgs, UsageAndRefusals) {
    struct Case {
        const char *why;
        std::vector<std::string> words;
        int want_status;
    };
    const Case kCases[] = {
        {"no site name: usage", {}, 0},
        {"-at without its two words: usage", {"peer", "-at", "5"}, 0},
        {"a site name that climbs out of the work area", {"../etc"}, 1},
        {"a base name with a slash", {"peer", "-name", "a/b"}, 1},
        {"a value option at the end", {"peer", "-mail"}, 1},
    };
    for (const Case &c : kCases) {
        // Starting at -1 shows a case that returns without setting the status, since neither
        // expected value is -1.
        int status = -1;
        EXPECT_EQ(args(c.words, &status), 0) << c.why;
        EXPECT_EQ(status, c.want_status) << c.why;
    }
}

// The first line of pushout.debug in the current folder takes the place of the given words, its
// own program name included: feedA from the command line gives way to feedB, and the second line
// has no effect.
TEST(PushoutArgs, DebugFileReplacesTheCommandLine) {
    testutil::TempDir d;
    testutil::write_file(d.file("pushout.debug"), "pushout other.site -name feedB -nostream\nignored line\n");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(d.path.c_str()), 0);
    int status = -1;
    int r = args({"peer.example", "-name", "feedA"}, &status);
    // The old folder is restored before r is checked, so a failed check cannot leave later tests
    // in a folder that TempDir has removed.
    ASSERT_EQ(chdir(old), 0);
    ASSERT_EQ(r, 1);
    EXPECT_STREQ(po.site, "other.site");
    EXPECT_STREQ(po.base, "feedB");
    EXPECT_EQ(po.nostream, 1);
}

// The group runs from the white space after the id to the first colon, and the number from there
// to the next colon or space: "comp.lang.c:7:3:100" gives comp.lang.c and 7. A word without a
// colon gives neither, and a field that is absent reads as NOMSGID, whichever of the three it is.
TEST(PushoutQueue, LineFields) {
    struct Case {
        const char *line, *mid, *group, *number;
    };
    const Case kCases[] = {
        {"<a@b> misc.test:12 f:1", "<a@b>", "misc.test", "12"},
        {"<a@b>\tcomp.lang.c:7:3:100:200:0:0", "<a@b>", "comp.lang.c", "7"},
        {"<a@b>", "<a@b>", "NOMSGID", "NOMSGID"},
        {"<a@b> nogroup", "<a@b>", "NOMSGID", "NOMSGID"},
        {"", "NOMSGID", "NOMSGID", "NOMSGID"},
    };
    for (const Case &c : kCases) {
        EXPECT_STREQ(queue_msgid(c.line), c.mid) << c.line;
        EXPECT_STREQ(queue_group(c.line), c.group) << c.line;
        EXPECT_STREQ(queue_number(c.line), c.number) << c.line;
    }
}

// Path, To, Xref and NNTP-Posting-Host are there to be dropped by the default rewrite, and From to
// be renamed.
const char kArticle[] =
    "Path: a!b\r\n"
    "From: Some One <one@example.com>\r\n"
    "Newsgroups: comp.lang.c,comp.os.linux\r\n"
    "Subject: hi\r\n"
    "To: someone\r\n"
    "Xref: x comp.lang.c:1\r\n"
    "NNTP-Posting-Host: h\r\n"
    "Message-ID: <m@example>\r\n"
    "\r\n"
    "body\r\n";

// The new To and From lines come first, the old From survives as X-Originally-From, and
// X-Gateway-From closes the header just before the blank line.
TEST(PushoutMail, HeaderRewrite) {
    int status;
    ASSERT_EQ(args({"mx", "-mail", "@list.example", "-from", "gate@example"}, &status), 1);
    char bounce[300];
    int ok = 0;
    std::string out = mangle(kArticle, bounce, &ok);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(out,
              "To: @list.example\r\n"
              "From: gate@example\r\n"
              "X-Originally-From: Some One <one@example.com>\r\n"
              "Newsgroups: comp.lang.c,comp.os.linux\r\n"
              "Subject: hi\r\n"
              "Message-ID: <m@example>\r\n"
              "X-Gateway-From: gate@example\r\n"
              "\r\n"
              "body\r\n");
    // bounce receives the address of the article's original sender with its angle brackets, not
    // the -from address.
    EXPECT_STREQ(bounce, "<one@example.com>");

    // This call resets po, so the -from of the first half no longer applies. -strip_to leaves out
    // the new To line as well as the article's own.
    ASSERT_EQ(args({"mx", "-mail", "a@b", "-keep_path", "-strip_newsgroups", "-strip_to"}, &status), 1);
    out = mangle(kArticle, bounce, &ok);
    EXPECT_EQ(out.find("To:"), std::string::npos);
    EXPECT_EQ(out.find("Newsgroups:"), std::string::npos);
    // rfind with position 0 can match only at the very start, so the kept Path must be the first
    // line.
    EXPECT_EQ(out.rfind("Path: a!b\r\n", 0), 0u) << out;
}

TEST(PushoutMail, ArticlesThatAreNotMailed) {
    int status;
    ASSERT_EQ(args({"mx", "-mail", "a@b"}, &status), 1);
    char bounce[300];
    // ok starts at 1, so the check passes only if m_mangle really reports 0.
    int ok = 1;
    mangle("X-Gateway-From: other\r\nSubject: s\r\n\r\nb\r\n", bounce, &ok);
    EXPECT_EQ(ok, 0) << "already gone through a gateway";
}

TEST(PushoutMail, LongHeaderLinesAreWrappedWithTabs) {
    // "Subject: " and 491 letters make a line of 500 characters. With at most 202 to a piece, two
    // pieces hold only 404, hence the three or more expected below.
    std::string head = "Subject: " + std::string(491, 'x') + "\r\n";
    String in = str_new(), out = str_new();
    str_addsn(in, (head + "\r\nshort body\r\n").c_str());
    wrap_long_lines(in, out);
    std::string r = str_s(out);
    str_free(in);
    str_free(out);
    size_t body = r.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    // Keeping the CR LF of the last header line lets the loop find an end for the last piece too.
    std::string wrapped = r.substr(0, body + 2);
    size_t at = 0, pieces = 0;
    while (at < wrapped.size()) {
        size_t nl = wrapped.find("\r\n", at);
        std::string piece = wrapped.substr(at, nl - at);
        EXPECT_LE(piece.size(), 202u);
        if (pieces > 0) {
            EXPECT_EQ(piece[0], '\t');
        }
        pieces++;
        at = nl + 2;
    }
    EXPECT_GE(pieces, 3u);
    EXPECT_EQ(r.substr(body), "\r\n\r\nshort body\r\n");
}

// next_recipient keeps its place in the list through at and skips groups that the -all patterns
// reject. comp.lang.c matches only comp.*, and its dots become underscores; comp.os.linux also
// matches the later !comp.os.*, which wins; alt.x matches nothing.
TEST(PushoutMail, RecipientGroups) {
    int status;
    ASSERT_EQ(args({"mx", "-mail", "@list.example", "-all", "comp.*,!comp.os.*"}, &status), 1);
    const char *list = "comp.lang.c, comp.os.linux ,alt.x";
    size_t at = 0;
    char g[200];
    ASSERT_EQ(next_recipient(list, &at, g, sizeof g), 1);
    EXPECT_STREQ(g, "comp_lang_c");
    EXPECT_EQ(next_recipient(list, &at, g, sizeof g), 0) << "comp.os.linux is excluded, alt.x unmatched";
    po.dots = 1;
    // Setting at back to 0 starts the list again, this time with the dots kept.
    at = 0;
    ASSERT_EQ(next_recipient(list, &at, g, sizeof g), 1);
    EXPECT_STREQ(g, "comp.lang.c");
    EXPECT_EQ(group_match("*,@alt.*", "ALT.binaries"), 0) << "\"@\" excludes, case ignored";
    EXPECT_EQ(group_match("alt.*,*", "alt.x"), 1) << "the last matching pattern decides";
}

// The stored article loses its CRs and one transfer dot, which leaves 11 + 1 + 3 + 4 = 19 bytes,
// the count in the record line. count.dat then holds the number of batches, 1.
TEST(PushoutUucp, FirstBatchAndItsCount) {
    testutil::TempDir d;
    int status;
    ASSERT_EQ(args({"peer", "-uucp", d.path.c_str()}, &status), 1);
    String a = str_new();
    str_addsn(a, "Subject: s\r\n\r\n..x\r\nend\r\n");
    ASSERT_EQ(uucp_send(a), 1);
    str_free(a);
    // read_file also returns an empty text for a file that does not exist, so this holds whether
    // the batch has been created yet or not.
    EXPECT_TRUE(testutil::read_file(d.file("NEWS0000.BAG")).empty()) << "still being written";
    uucp_close();
    EXPECT_EQ(testutil::read_file(d.file("NEWS0000.BAG")), "#! rnews 19\nSubject: s\n\n.x\nend\n");
    EXPECT_EQ(testutil::read_file(d.file("count.dat")), "1\n");
}

// A batch holds each article's real bytes under the exact count of what
// follows its "#! rnews" line: a reader that takes the count at its word
// must land on the next record.
TEST(PushoutUucp, RecordHoldsTheArticlesBytesUnderTheirExactCount) {
    // stored is the article in transfer form, with CR LF ends and doubled leading dots; record is
    // the whole batch file expected from it. In the last case "..." becomes ".." and "..hidden"
    // becomes ".hidden", but a lone "." stays, which gives 5 + 1 + 3 + 8 + 2 = 19 bytes.
    struct Case {
        const char *why, *stored;
        int crlf;
        const char *record;
    };
    const Case kCases[] = {
        {"LF ends", "S: s\r\n\r\nbody\r\n", 0, "#! rnews 11\nS: s\n\nbody\n"},
        {"CR LF ends are counted whole", "S: s\r\n\r\nbody\r\n", 1, "#! rnews 14\r\nS: s\r\n\r\nbody\r\n"},
        {"a CR inside a line stays", "S: a\rb\r\n\r\nx\ry\r\n", 0, "#! rnews 12\nS: a\rb\n\nx\ry\n"},
        {"dotted lines lose the transfer dot only", "S: s\r\n\r\n...\r\n..hidden\r\n.\r\n", 0,
         "#! rnews 19\nS: s\n\n..\n.hidden\n.\n"},
    };
    for (const Case &c : kCases) {
        // A new folder for each case makes the numbering start again at NEWS0000.BAG.
        testutil::TempDir d;
        int status;
        ASSERT_EQ(args({"peer", "-uucp", d.path.c_str()}, &status), 1);
        po.crlf = c.crlf;
        String a = str_new();
        str_addsn(a, c.stored);
        uucp_send(a);
        uucp_close();
        str_free(a);
        EXPECT_EQ(testutil::read_file(d.file("NEWS0000.BAG")), c.record) << c.why;
    }
    // po is global and outlives this test, so the setting is put back for tests that do not call
    // args.
    po.crlf = 0;
}

}  // namespace
