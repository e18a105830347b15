// Tests of the head rewrite and the article tests (server/intake/headtest.cpp).
#include <string>

#include "tests/server/pipe_fixture.h"
#include "server/intake/intake_int.h"
#include "server/overview/item.h"

namespace {
// Copies by length and not up to the first zero byte, so a zero byte inside a String cannot cut
// what a test compares.
std::string s(String x) { return std::string(str_s(x), str_len(x)); }

// Owns the two Strings that fixhead() fills anew for each call. They live as long as the test and
// are freed before PipeTest::TearDown runs.
class HeadTest : public PipeTest {
protected:
    String path = str_new(), xref = str_new();
    void TearDown() override {
        str_free(path);
        str_free(xref);
        PipeTest::TearDown();
    }
    // Takes the path first and the xref second, while item_fixhead wants the xref first; keep the
    // swap in mind when changing either call. The result is returned as a std::string copy, so a
    // test may hold it across further calls.
    std::string fixhead(const std::string &a, const std::string &p, const std::string &x) {
        str_copysn(path, p.c_str());
        str_copysn(xref, x.c_str());
        return s(item_fixhead(str(a), xref, path));
    }
};

TEST_F(HeadTest, FixheadDropsOwnHeadersAndPutsPathAndXrefLast) {
    // The names are in mixed case on purpose, as headers are matched without regard to case. Path
    // is folded, so its continuation line has to go with it, while the folded Subject has to keep
    // its own.
    std::string a = "xREF: old.host a.b:1\r\n"
                    "From: a@b.example\r\n"
                    "Path: one!two\r\n"
                    " !three\r\n"
                    "Relay-Version: 1.0\r\n"
                    "Subject: folded\r\n"
                    "\tsecond line\r\n"
                    "message-id: <m@x>\r\n"
                    "\r\n"
                    "Path: in the body stays\r\n";
    std::string head = fixhead(a, "Path: me!one!two\r\n", "Xref: me a.b:7\r\n");
    // Old Xref, Path with " !three" and Relay-Version are gone, message-id got its usual spelling,
    // and the new Path and Xref stand just before the empty line.
    EXPECT_EQ(head,
              "From: a@b.example\r\nSubject: folded\r\n\tsecond line\r\nMessage-ID: <m@x>\r\n"
              "Path: me!one!two\r\nXref: me a.b:7\r\n\r\n");
    EXPECT_NE(text().find("Message-ID: <m@x>"), std::string::npos) << "spelling fixed in the item itself";
    // Dropping headers ends at the empty line, so a body line that looks like a Path header stays.
    EXPECT_NE(text().find("Path: in the body stays"), std::string::npos);
}

TEST_F(HeadTest, FixheadWithoutXrefAndLinesAdd) {
    std::string a = article({"From: a@b.example", "Subject: x"}, "one\r\ntwo\r\nthree\r\n");
    EXPECT_EQ(fixhead(a, "Path: me!not-for-mail\r\n", ""),
              "From: a@b.example\r\nSubject: x\r\nPath: me!not-for-mail\r\n\r\n");
    // From here on a Lines header is made by counting body lines: "one", "two" and "three" give
    // "Lines: 3", placed after Path.
    settings({"LINES_ADD true"});
    EXPECT_EQ(fixhead(a, "Path: me\r\n", ""), "From: a@b.example\r\nSubject: x\r\nPath: me\r\nLines: 3\r\n\r\n");
    std::string with = article({"Lines: 9", "Subject: x"}, "one\r\n");
    EXPECT_EQ(fixhead(with, "Path: me\r\n", ""), "Lines: 9\r\nSubject: x\r\nPath: me\r\n\r\n")
        << "an article with its own Lines line gets no second one";
}

// The replacement must work by length: the first case has a zero byte in its body. The s suffix on
// those literals keeps the bytes after it, which a plain C string would lose.
TEST_F(HeadTest, HeadReplaceKeepsBodyBytes) {
    using namespace std::string_literals;
    struct Case {
        const char *why;
        std::string item, head, want;
    };
    const Case cases[] = {
        {"a longer head grows the item", "A: 1\r\n\r\nbody\0bytes\r\n"s, "Path: x\r\nA: 1\r\n\r\n",
         "Path: x\r\nA: 1\r\n\r\nbody\0bytes\r\n"s},
        {"a shorter head shrinks it", "Long: header line\r\nB: 2\r\n\r\nb\r\n", "B: 2\r\n\r\n",
         "B: 2\r\n\r\nb\r\n"},
        {"an empty body", "A: 1\r\n\r\n", "C: 3\r\n\r\n", "C: 3\r\n\r\n"},
    };
    String head = str_new();
    for (const Case &c : cases) {
        str_copysn(head, c.head.c_str());
        ASSERT_EQ(head_replace(str(c.item), head), 1) << c.why;
        EXPECT_EQ(text(), c.want) << c.why;
    }
    str_free(head);
}

// Two refusals: the article has no empty line, or the new head has none. Either way the result is
// 0 and the item keeps the bytes it came with, so a half-replaced article cannot result.
TEST_F(HeadTest, HeadReplaceRefusesArticlesWithoutEmptyLine) {
    String head = str_new();
    str_copysn(head, "A: 1\r\n\r\n");
    EXPECT_EQ(head_replace(str("A: 1\r\nno body\r\n"), head), 0);
    EXPECT_EQ(text(), "A: 1\r\nno body\r\n");
    EXPECT_TRUE(logged("item: No body for item, junking it"));
    str_copysn(head, "A: 1\r\n");
    EXPECT_EQ(head_replace(str("A: 1\r\n\r\nb\r\n"), head), 0);
    EXPECT_EQ(text(), "A: 1\r\n\r\nb\r\n");
    EXPECT_TRUE(logged("item: no new body for item, junking it"));
    str_free(head);
}

TEST_F(HeadTest, HasBody) {
    EXPECT_EQ(item_hasbody(str("A: 1\r\n\r\nbody\r\n")), 1);
    EXPECT_EQ(text(), "A: 1\r\n\r\nbody\r\n");
    EXPECT_EQ(item_hasbody(str("A: 1\r\nB: 2\r\n")), 0) << "no empty line";
    // The 8 bytes "A: 1", CR LF, CR LF grow to 10, as one more CR LF is put on as the body.
    EXPECT_EQ(item_hasbody(str("A: 1\r\n\r\n")), 1) << "an empty body gets one empty line";
    EXPECT_EQ(text(), "A: 1\r\n\r\n\r\n");
    // Header-only mode is switched off again below, before the REJECT_EMPTY case, which is about
    // ordinary articles.
    item_setheader(1, "hdr.group");
    EXPECT_EQ(item_hasbody(str("A: 1\r\n\r\n")), 1);
    EXPECT_EQ(text(), "A: 1\r\n\r\n") << "a head for a header-only group stays as it is";
    item_setheader(0, "");
    settings({"REJECT_EMPTY true"});
    EXPECT_EQ(item_hasbody(str("A: 1\r\n\r\n")), 0);
    EXPECT_EQ(item_hasbody(nullptr), 0);
}

TEST_F(HeadTest, IsAsciiLooksAtOffsetsOneTo2602) {
    // Builds 4000 bytes in lines of 80, with CR LF at offsets 78 and 79, 158 and 159 and so on,
    // then overwrites one byte. Offsets 10 and 3000 both fall inside a line, so a CR or LF put
    // there has no partner.
    auto with = [](int at, char c) {
        std::string a(4000, 'x');
        for (size_t i = 78; i + 1 < a.size(); i += 80) a[i] = '\r', a[i + 1] = '\n';
        a[at] = c;
        return a;
    };
    struct Case {
        const char *why;
        std::string item;
        int want;
    };
    const Case cases[] = {
        {"clean lines", with(5, 'y'), 1},
        {"bare LF at offset 10", with(10, '\n'), 0},
        {"bare CR at offset 10", with(10, '\r'), 0},
        {"bare LF at offset 3000 is past the tested range", with(3000, '\n'), 1},
        {"bare LF at offset 0 is not looked at", with(0, '\n'), 1},
        {"CR as the last byte", "A: 1\r\n\r\nb\r", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(item_isascii(str(c.item)), c.want) << c.why;
    EXPECT_EQ(item_isascii(nullptr), 0);
}

TEST_F(HeadTest, HeadParsesOnlyWhenEveryLineIsAHeaderLine) {
    struct Case {
        const char *why, *item;
        int want;
    };
    // A missing empty line is accepted here, though head_replace refuses it. The control byte case
    // is written as two literals because B is a hex digit and would otherwise become part of the
    // \x01 escape.
    const Case cases[] = {
        {"plain head", "A: 1\r\nB-c: 2\r\n\r\nbody\r\n", 1},
        {"folded header", "A: 1\r\n\tmore\r\n \tand more\r\n\r\nbody\r\n", 1},
        {"no blank after the colon", "A:1\r\n\r\nbody\r\n", 1},
        {"the body may hold anything", "A: 1\r\n\r\nno colon here\r\n", 1},
        {"a head without its empty line", "A: 1\r\nB: 2\r\n", 1},
        {"a first line that is not a header", "hello there\r\nA: 1\r\n\r\nbody\r\n", 0},
        {"a line without a colon inside the head", "A: 1\r\nnot a header\r\n\r\nb\r\n", 0},
        {"a continuation of nothing", " folded\r\nA: 1\r\n\r\nb\r\n", 0},
        {"a blank in the name", "Bad Name: 1\r\n\r\nb\r\n", 0},
        {"an empty name", ": 1\r\n\r\nb\r\n", 0},
        {"a control byte in the name", "A\x01" "B: 1\r\n\r\nb\r\n", 0},
        {"an empty head", "\r\nbody\r\n", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(item_head_parses(str(c.item)), c.want) << c.why;
    EXPECT_EQ(item_head_parses(nullptr), 0);
}

// The setting is off first, while the id is still unknown; in the other order the id would already
// be in the history and the first check could not fail. Noting an id twice returns 1 both times.
TEST_F(HeadTest, RejectmidRemembersOnlyWithTheSetting) {
    settings({"REJECT_ADDHIST false"});
    EXPECT_EQ(item_rejectmid("<r1@x>"), 0);
    EXPECT_FALSE(known("<r1@x>"));
    settings({"REJECT_ADDHIST true"});
    EXPECT_EQ(item_rejectmid("<r1@x>"), 1);
    EXPECT_TRUE(known("<r1@x>"));
    EXPECT_EQ(hist_groups("<r1@x>"), "") << "remembered without groups";
    EXPECT_EQ(item_rejectmid("<r1@x>"), 1) << "a second note finds it";
    EXPECT_EQ(hist_gotit("<r1@x>"), 1);
}

// The group is moved to the front within the buffer, and the others keep their order. The list
// keeps its length, so no extra room is needed. Only the whole name counts: news.answers.x is not
// moved.
TEST_F(HeadTest, FiddleOrderMakesNewsAnswersTheHome) {
    struct Case {
        const char *in, *want;
    };
    const Case cases[] = {
        {"a.b,news.answers,c.d", "news.answers,a.b,c.d"},
        {"a.b,c.d,news.answers", "news.answers,a.b,c.d"},
        {"news.answers,a.b", "news.answers,a.b"},
        {"a.b,c.d", "a.b,c.d"},
        {"a.b,news.answers.x,c.d", "a.b,news.answers.x,c.d"},  // another group: left alone
    };
    for (const Case &c : cases) {
        // fiddle_order rewrites its argument, so each case gets a writable copy of the literal.
        char buf[100];
        snprintf(buf, sizeof buf, "%s", c.in);
        fiddle_order(buf);
        EXPECT_STREQ(buf, c.want) << c.in;
    }
}

TEST_F(HeadTest, LogPathsCutsLinesAt200) {
    String line = str_new();
    str_copysn(line, "Path: me!a!b");
    EXPECT_EQ(log_paths(line), 1);
    // "Path: " is 6 characters, so 194 of the 300 x's fit into the 200 and 106 are dropped. The
    // line feed comes on top of the 200, and a cut line still returns 1.
    str_copysn(line, ("Path: " + std::string(300, 'x')).c_str());
    EXPECT_EQ(log_paths(line), 1);
    str_free(line);
    EXPECT_EQ(testutil::read_file(dir + "/work/inpaths.new"),
              "Path: me!a!b\n" + ("Path: " + std::string(194, 'x')) + "\n");
}
}  // namespace
