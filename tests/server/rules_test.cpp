// Tests of the article rule language: rules files compiled and run on
// articles, with the verdict and reason each must give, the compiler's
// handling of faulty statements and the runner's flags and traces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/feed/feed.h"
#include "server/rules/rules.h"
#include "server/rules/rules_int.h"
#include "server/rules/spam.h"
#include "tests/server/feed_fixture.h"

namespace {

// LF-ended lines with CR LF line ends, as articles travel.
std::string crlf(const std::string &text) {
    std::string out;
    // Input must hold bare LFs: a text that already had CR LF would come out with two CRs per
    // line. A CR goes in ahead of each LF, so "a\n" grows from 2 to 3 bytes.
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Many expected results hang on this text. It has eight line feeds (five header lines, the blank
// line, two body lines), which the lines() rows count on, and its Subject, Newsgroups and
// Message-ID values are spelled out in rules below. Its size is taken at run time, so only the
// line count and the values must be kept in step when it is edited.
const std::string kArticle = crlf(
    "Path: a!b\n"
    "From: Joe <joe@example.com>\n"
    "Subject: Make Money Fast\n"
    "Newsgroups: comp.a,misc.b\n"
    "Message-ID: <1@x>\n"
    "\n"
    "hello world\n"
    "second line\n");

// The article with other header lines and body.
std::string article(const std::string &head, const std::string &body = "body\n") {
    // The head must end in a line feed of its own; the "\n" added here then forms the blank line
    // that divides head from body. A head without it would run straight into the body with no
    // blank line between.
    return crlf(head + "\n" + body);
}

// Fixture that turns a rules text into a program, runs it on an article and folds verdict and
// reason into one string that a test can compare. Whatever the compiler and runner report along
// the way is collected in messages, so a test can check both the outcome and what was said about
// it.
class RulesTest : public FeedTest {
public:
    // The reporting hook is a plain function pointer and carries no object, so capture finds the
    // running test through this. It is set anew in every SetUp and still points at the old fixture
    // after a test ends.
    static inline RulesTest *self;
    std::vector<std::string> messages;  // what the compiler and runner reported

    static void capture(const char *text) { self->messages.push_back(text); }
    // The base fixture comes first, since compile needs its dir. self must be set before capture
    // is installed, because capture dereferences it at the first message.
    void SetUp() override {
        FeedTest::SetUp();
        self = this;
        vfilter_emsg(capture);
    }
    // Tracing and the hook are settings outside the fixture, so they would carry over into the
    // next test. The hook has to go before this object is destroyed, or a later message would be
    // pushed into a dead vector.
    void TearDown() override {
        vfilter_trace(0);
        vfilter_emsg(nullptr);
        FeedTest::TearDown();
    }
    // The compiler takes a path, not a text, so the rules go through a file in the test's
    // directory; the same name is overwritten at each call. The result is null when the compile
    // fails, and otherwise the caller must hand it to vfilter_free.
    FPROG *compile(const std::string &rules, const std::string &name = "t.rules") {
        testutil::write_file(dir + "/" + name, rules);
        return vfilter_compile((dir + "/" + name).c_str());
    }
    // "accept <reason>", "reject <reason>", or "no program".
    std::string verdict(const std::string &rules, const std::string &text = kArticle) {
        // Compiles afresh and frees at each call, so no compiled state passes from one verdict to
        // the next. Tests that need one program for several runs call compile and run themselves.
        FPROG *p = compile(rules);
        if (!p) return "no program";
        std::string v = run(p, text);
        vfilter_free(p);
        return v;
    }
    static std::string run(FPROG *p, const std::string &text) {
        // The runner writes its reason here, and the text is appended for accept as well as
        // reject: a run in which no line applies gives "accept No Rule Applied".
        char reason[600];
        int ok = vfilter_run(p, text.c_str(), static_cast<int>(text.size()), reason);
        return std::string(ok ? "accept " : "reject ") + reason;
    }
    // A substring search over all messages since the last clear, so a test that checks several
    // programs has to empty messages between them, or an earlier report would satisfy a later
    // check.
    bool said(const std::string &text) const {
        for (const std::string &m : messages)
            if (m.find(text) != std::string::npos) return true;
        return false;
    }
};

// One table row: the rules, the article to run them on and the full string verdict must return. An
// empty text stands for kArticle, so a row cannot test an empty article. why is printed when the
// row fails.
struct Case {
    const char *why;
    std::string rules, text, want;
};

void check(RulesTest &t, const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        // Leaves only the failing row's own messages behind when a debugger stops here. EXPECT
        // rather than ASSERT lets the remaining rows run after a mismatch.
        t.messages.clear();
        EXPECT_EQ(t.verdict(c.rules, c.text.empty() ? kArticle : c.text), c.want) << c.why;
    }
}

// The closing short line must not count as base64: with long_lines = 19 the body has 20 lines, yet
// the test below expects it not to be binary. Each long line is 60 characters, all from the base64
// alphabet.
std::string base64_article(int long_lines) {
    std::string body;
    for (int i = 0; i < long_lines; i++) body += std::string(60, 'Q') + "\n";
    body += "short line\n";
    return article("Subject: pic\nContent-Transfer-Encoding: base64\n", body);
}

}  // namespace

// ---- Verdicts of programs on articles ---------------------------------------------------

TEST_F(RulesTest, BlocksAndReasons) {
    check(*this, {
        {"no line applies", R"(if (isin(subject, "nothing")) reject "x")", "", "accept No Rule Applied"},
        {"reason carries the line number", "# note\n\nreject \"always\"\n", "", "reject line 3: always"},
        {"the first accept ends the run", "accept \"first\"\nreject \"second\"\n", "",
         "accept line 1: first"},
        {"marker takes a tested header's value",
         "if (exists(subject)) reject \"spam <hdr:subject> here\"\n", "",
         "reject line 1: spam Make Money Fast here"},
        {"marker of a header the program does not test", "reject \"spam <hdr:subject>!\"\n", "",
         "reject line 1: spam <header subject was not present in item>!"},
        {"marker without its end cuts the reason", "if (exists(subject)) reject \"cut <hdr:subj\"\n", "",
         "reject line 1: cut "},
        {"failed then block skipped with its nested block; else resumes",
         "if (size() < 0) then\n"
         "  if (size() > 0) then\n"
         "    reject \"nested\"\n"
         "  else\n"
         "    reject \"nested else\"\n"
         "  end if\n"
         "  reject \"inside\"\n"
         "else\n"
         "  reject \"else branch\"\n"
         "end if\n",
         "", "reject line 9: else branch"},
        {"taken then block skips its else",
         "if (size() > 0) then\n setflag(f)\nelse\n reject \"else\"\nend if\n"
         "if (isflag(f) = 1) reject \"then ran\"\n",
         "", "reject line 6: then ran"},
        {"end alone closes no block; end if does",
         "if (size() < 0) then\n reject \"inside\"\nend\naccept \"still inside\"\nend if\nreject \"outside\"\n",
         "", "reject line 6: outside"},
        {"every and-clause must hold",
         R"(if (isin(subject, "make")) and (isin(subject, "nothing")) reject "both")", "",
         "accept No Rule Applied"},
        {"and-clauses that hold",
         R"(if (isin(subject, "make")) and (isin(subject, "fast")) reject "both")", "", "reject line 1: both"},
        {"negated call", R"(if (!exists(approved)) reject "unapproved")", "", "reject line 1: unapproved"},
        {"unknown action leaves a line that does nothing", "if (size() > 0) explode\naccept \"ok\"\n", "",
         "accept line 2: ok"},
        {"missing bracket leaves a line that does nothing", "if size() > 0 reject \"x\"\n", "",
         "accept No Rule Applied"},
        {"a statement without its closing quote is skipped", "reject \"open\nreject \"closed\"\n", "",
         "reject line 2: closed"},
    });
}

TEST_F(RulesTest, SizesLinesAndComparisons) {
    // Taken from the converted article, so the CRs count towards size(). The constants n and n - 1
    // sit on either side of the limit: "> n" must fail and "> n - 1" must hold, which pins the
    // comparison as strict.
    std::string n = std::to_string(kArticle.size());
    std::string less = std::to_string(kArticle.size() - 1);
    check(*this, {
        {"size equal to the constant is not larger", "if (size() > " + n + ") reject \"big\"\n", "",
         "accept No Rule Applied"},
        {"size above the constant", "if (size() > " + less + ") reject \"big\"\n", "", "reject line 1: big"},
        {"size equals", "if (size() = " + n + ") reject \"same\"\n", "", "reject line 1: same"},
        {"lines counts line feeds", "if (lines() = 8) reject \"eight\"\n", "", "reject line 1: eight"},
        {"less than", "if (lines() < 9) reject \"few\"\n", "", "reject line 1: few"},
        {"negative constant", "if (lines() > -5) reject \"neg\"\n", "", "reject line 1: neg"},
    });
}

TEST_F(RulesTest, HeaderFunctions) {
    // The rule looks for "make   more money" with three spaces: two are the indentation of the
    // second line and one stands in for the line end.
    const std::string folded = article("Subject: Make\n  more money\nNewsgroups: comp.a\n");
    // With two Subject lines the rule compares against "second", so the value read last is the one
    // that stays.
    const std::string twice = article("Subject: first\nSubject: second\n");
    // Both names begin like a tested one ("Date-Received" like date, "Subjects" like subject), so
    // a lookup that compared only the leading letters would wrongly find them.
    const std::string lookalike = article("Date-Received: today\nSubjects: none\n");
    // For "a.b" the Subject gives 2: "axb" and "a-b" have one character between the letters, "ab"
    // has none. Keywords gives 3 for "free,cash": free, cash and FREE, as case is ignored and
    // repeats count.
    const std::string listy = article("Subject: axb and a-b or ab\nKeywords: free, cash FREE\n");
    // The group rows use "comp.a,misc.b". matchall with "comp.*" fails because misc.b is left
    // over, while matchone is content with misc.b alone. In "*,!comp.*,!misc.*" the star admits
    // both groups and the later negated items take each out again, so none is left. Absent values
    // do not behave alike: lastrexp fails on one, but matchone holds.
    check(*this, {
        {"rexp is case-blind", R"(if (rexp(subject, "money\s+fast")) reject "r")", "", "reject line 1: r"},
        {"rexp_case is not", R"(if (rexp_case(subject, "money")) reject "r")", "", "accept No Rule Applied"},
        {"rexp_case matching", R"(if (rexp_case(subject, "Money")) reject "r")", "", "reject line 1: r"},
        {"splitrexp counts matching words", R"(if (splitrexp(newsgroups, "^(comp|misc)\.") = 2) reject "s")",
         "", "reject line 1: s"},
        {"lastrexp tests the last word", R"(if (lastrexp(newsgroups, "^misc")) reject "l")", "",
         "reject line 1: l"},
        {"lastrexp of an absent value", R"(if (lastrexp(followup-to, ".")) reject "l")", "",
         "accept No Rule Applied"},
        {"strcmp is exact", R"(if (strcmp(message-id, "<1@x>")) reject "id")", "", "reject line 1: id"},
        {"strcmp case differs", R"(if (strcmp(subject, "make money fast")) reject "id")", "",
         "accept No Rule Applied"},
        {"split counts fields", R"(if (split(newsgroups, ",") = 2) reject "two")", "", "reject line 1: two"},
        {"isin is case-blind", R"(if (isin(from, "JOE@EXAMPLE")) reject "joe")", "", "reject line 1: joe"},
        {"isinc ignores punctuation", R"(if (isinc(subject, "make $$money")) reject "c")", "",
         "reject line 1: c"},
        {"isinlist: a dot stands for any one character",
         R"(if (isinlist(subject, "a.b") = 2) reject "two")", listy, "reject line 1: two"},
        {"isinlist counts every listed word", R"(if (isinlist(keywords, "free,cash") = 3) reject "three")",
         listy, "reject line 1: three"},
        {"match: a group pattern list on one value", R"(if (match(path, "a!*,!x*")) reject "m")", "",
         "reject line 1: m"},
        {"matchall needs every group", R"(if (matchall(newsgroups, "comp.*")) reject "all")", "",
         "accept No Rule Applied"},
        {"matchall with both hierarchies", R"(if (matchall(newsgroups, "comp.*,misc.*")) reject "all")", "",
         "reject line 1: all"},
        {"matchone needs one group", R"(if (matchone(newsgroups, "misc.*")) reject "one")", "",
         "reject line 1: one"},
        {"matchone: a negated item decides last", R"(if (matchone(newsgroups, "*,!comp.*,!misc.*")) reject "one")",
         "", "accept No Rule Applied"},
        {"matchone of an absent header: an empty list", R"(if (matchone(followup-to, "x.*")) reject "e")", "",
         "reject line 1: e"},
        {"exists", R"(if (exists(approved)) reject "a")", "", "accept No Rule Applied"},
        {"a folded header is one value", R"(if (isin(subject, "make   more money")) reject "f")", folded,
         "reject line 1: f"},
        {"a later header line replaces the value", R"(if (strcmp(subject, "second")) reject "2")", twice,
         "reject line 1: 2"},
        {"a header must be followed by its colon", "if (exists(date)) reject \"d\"\nif (exists(subject)) "
                                                   "reject \"s\"\n",
         lookalike, "accept No Rule Applied"},
        {"the body pseudo-header", R"(if (isin(body, "second line")) reject "b")", "", "reject line 1: b"},
        {"the body holds no header", R"(if (isin(body, "Subject")) reject "b")", "", "accept No Rule Applied"},
        {"the head pseudo-header", R"(if (isin(head, "message-id: <1@x>")) reject "h")", "",
         "reject line 1: h"},
    });
}

TEST_F(RulesTest, ContentKinds) {
    // The upper-case extension makes the isimage test below depend on a comparison that ignores
    // case.
    std::string uu = "begin 644 holiday.JPG\n";
    // In uuencoding a leading M marks a full line of 45 bytes, which take 60 characters, so these
    // are well-formed data lines. There are twenty of them, the same number at which the base64
    // rows become binary.
    for (int i = 0; i < 20; i++) uu += "M" + std::string(60, 'A') + "\n";
    uu += "end\n";
    // The outer head names no attachment and no transfer encoding, so both must be found in the
    // heads of the parts: base64 text in the first, a file name in the second. "Setup.EXE" has to
    // match "*.exe" whatever its case, and the body ends without a closing boundary line.
    const std::string mime = article(
        "Subject: files\nContent-Type: multipart/mixed; boundary=\"b\"\n",
        "--b\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\naGVsbG8=\n"
        "--b\nContent-Type: application/octet-stream; name=\"Setup.EXE\"\n\nTVqQ\n");
    // Pairs of rows mark the limits: 20 base64 lines are binary and 19 are not, while
    // isbinaryn(10) accepts 12. An HTML tag on the third body line is found, one on the fourth,
    // after three lines of text, is not. The vCard row holds a full data line after its "begin",
    // so it is the .vcf name that keeps it from counting as uuencoded.
    check(*this, {
        {"20 base64 lines are binary", "if (isbinary()) reject \"bin\"\n", base64_article(20),
         "reject line 1: bin"},
        {"19 base64 lines are not", "if (isbinary()) reject \"bin\"\n", base64_article(19),
         "accept No Rule Applied"},
        {"a lower threshold", "if (isbinaryn(10)) reject \"bin\"\n", base64_article(12), "reject line 1: bin"},
        {"base64 transfer encoding", "if (isbase64()) reject \"b64\"\n", base64_article(1), "reject line 1: b64"},
        {"uuencoded lines", "if (isuuencoded()) and (isimage()) and (isbinary()) reject \"uu\"\n",
         article("Subject: x\n", uu), "reject line 1: uu"},
        {"a multi-part subject is uuencoded", "if (isuuencoded()) reject \"parts\"\n",
         article("Subject: pics.zip (1/5)\n"), "reject line 1: parts"},
        {"yEnc", "if (isbinary()) reject \"yenc\"\n", article("Subject: y\n", "=ybegin line=128 name=a.bin\n"),
         "reject line 1: yenc"},
        {"HTML by content type", "if (ishtml()) reject \"html\"\n", article("Content-Type: text/html\n"),
         "reject line 1: html"},
        {"HTML in the first body lines", "if (ishtml()) reject \"html\"\n",
         article("Subject: x\n", "\n\n<HTML><body>\n"), "reject line 1: html"},
        {"HTML further down is not", "if (ishtml()) reject \"html\"\n",
         article("Subject: x\n", "a\nb\nc\n<html>\n"), "accept No Rule Applied"},
        {"encoded text in a MIME part", "if (isencodedtext()) reject \"enc\"\n", mime, "reject line 1: enc"},
        {"attachment name of a MIME part", "if (attach(\"*.exe\")) reject \"exe\"\n", mime, "reject line 1: exe"},
        {"no attachment", "if (attach(\"*\")) reject \"any\"\n", "", "accept No Rule Applied"},
        {"uuencoded .exe", "if (isencodedexe()) reject \"exe\"\n", article("Subject: x\n", "begin 644 run.exe\n"),
         "reject line 1: exe"},
        {"a vCard is not uuencoded", "if (isuuencoded()) reject \"uu\"\n",
         article("Subject: x\n", "begin 644 me.vcf\nM" + std::string(60, 'A') + "\n"), "accept No Rule Applied"},
    });
}

TEST_F(RulesTest, ModeratedGroups) {
    groups({"comp.a"});
    // The last field, m, makes the group moderated. ASSERT stops the test if the group cannot be
    // added, since the rows below would then say nothing about moderation.
    ASSERT_GE(group_add("mod.x 1 2 m"), 0);
    const std::string both = article("Newsgroups: mod.x,comp.a\n");
    const std::string moderated = article("Newsgroups: mod.x\n");
    // With mod.x and comp.a together anymod holds and allmod fails. An absent header satisfies
    // both calls, anymod included, so a rule that must not fire without the header needs an exists
    // test beside it.
    check(*this, {
        {"anymod with one moderated group", "if (anymod(newsgroups)) reject \"any\"\n", both, "reject line 1: any"},
        {"allmod with one unmoderated group", "if (allmod(newsgroups)) reject \"all\"\n", both,
         "accept No Rule Applied"},
        {"allmod with only moderated groups", "if (allmod(newsgroups)) reject \"all\"\n", moderated,
         "reject line 1: all"},
        {"allmod of an absent header", "if (allmod(followup-to)) reject \"all\"\n", "", "reject line 1: all"},
        {"anymod of an absent header", "if (anymod(followup-to)) reject \"any\"\n", "", "reject line 1: any"},
    });
}

TEST_F(RulesTest, FlagArithmetic) {
    // The first row runs n through 7, 10, 40, still 40 after the division by zero, 13 (40 / 3 cut
    // down), 12, then with m = 2 through 14, 12 and 10, which eq copies to k. In the second,
    // 2000000000 + 2000000000 would overflow a 32-bit int; the test "> 2147483646" can then hold
    // only at the largest int, and the multiplication must leave it there.
    check(*this, {
        {"set, add, mul, div, sub, addvar, subvar, eq",
         "set(n, 7)\nadd(n, 3)\nmul(n, 4)\ndiv(n, 0)\ndiv(n, 3)\nsub(n, 1)\nset(m, 2)\n"
         "addvar(n, m)\nsubvar(n, m)\nsubvar(n, m)\neq(k, n)\nif (get(k) = 10) reject \"ten\"\n",
         "", "reject line 12: ten"},
        {"sums saturate instead of overflowing",
         "set(n, 2000000000)\nadd(n, 2000000000)\nmul(n, 2000000000)\nif (get(n) > 2147483646) reject \"max\"\n",
         "", "reject line 4: max"},
        {"clearflag", "setflag(f)\nclearflag(f)\nif (isflag(f)) reject \"set\"\n", "", "accept No Rule Applied"},
        {"_last holds the last expression's value",
         "if (isin(subject, \"money\")) print \"seen\"\nif (get(_last) = 1) reject \"last\"\n", "",
         "reject line 2: last"},
    });
}

TEST_F(RulesTest, FlagsStartAtZeroInEveryRun) {
    FPROG *p = compile(
        "if (isflag(f) = 1) reject \"stale\"\n"
        "if (isin(subject, \"mark\")) setflag(f)\n"
        "if (isflag(f) = 1) reject \"fresh\"\n");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(run(p, article("Subject: mark\n")), "reject line 3: fresh");
    EXPECT_EQ(run(p, article("Subject: plain\n")), "accept No Rule Applied");
    vfilter_free(p);
}

// The runner gets a length with the text: a text that stops without a NUL,
// even in the middle of a header or body line, is read no further (the
// sanitizer build catches a read past the end of the buffer).
TEST_F(RulesTest, TextIsReadNoFurtherThanItsLength) {
    // The first three rules never match, so each searches its part of the text to the end before
    // giving up. The attachment rule then separates texts that still hold the "begin" line from
    // those cut before it, and lines() = 0 holds only when the cut leaves no line feed at all.
    FPROG *p = compile(
        "if (isin(head, \"nothing\")) reject \"h\"\n"
        "if (rexp(body, \"zzz\")) reject \"b\"\n"
        "if (isinlist(subject, \"a.b\") > 0) reject \"s\"\n"
        "if (attach(\"*.exe\")) reject \"a\"\n"
        "if (lines() = 0) reject \"<hdr:subject>\"\n");
    ASSERT_NE(p, nullptr);
    // The Content-Type name x.txt does not match "*.exe", so only the "begin" line in the body can
    // trigger rule 4. The last line has no line end, which makes even the uncut text stop in the
    // middle of a line.
    const std::string whole = article("Subject: cut here\nContent-Type: text/plain; name=\"x.txt\"\n",
                                      "begin 644 file.exe\nlast line without end");
    struct Cut {
        size_t len;
        const char *want;
    };
    // Five bytes less still ends inside the last line, past the "begin" line, so rule 4 holds.
    // Adding 2 to the position of the blank line keeps the CR LF of the last header line and
    // nothing more. Twelve bytes are exactly "Subject: cut", a header line without its end, for
    // which the marker leaves the reason empty.
    const Cut cuts[] = {
        {whole.size(), "reject line 4: a"},
        {whole.size() - 5, "reject line 4: a"},
        {whole.find("\r\n\r\n") + 2, "accept No Rule Applied"},  // the head without its blank line
        {12, "reject line 5: "},                                    // inside the first header line
    };
    for (const Cut &c : cuts) {
        // A heap copy that ends at the cut. Passing whole with a shorter length would hide an
        // overrun, as the bytes behind the cut would still be readable memory.
        std::vector<char> buf(whole.begin(), whole.begin() + static_cast<long>(c.len));
        char reason[600];
        int ok = vfilter_run(p, buf.data(), static_cast<int>(buf.size()), reason);
        EXPECT_EQ(std::string(ok ? "accept " : "reject ") + reason, c.want) << c.len;
    }
    vfilter_free(p);
}

TEST_F(RulesTest, ScoreActions) {
    // kArticle holds each word once, in "Make Money Fast", so score_all gives 3 + 4 = 7 and
    // score_one gives 3. The stored words differ from the article in case on purpose of the match:
    // "money" against "Money", "FAST" against "Fast".
    score_add("money", 3);
    score_add("FAST", 4);
    check(*this, {
        {"score_all sums every occurrence", "score_all(s)\nif (get(s) = 7) reject \"seven\"\n", "",
         "reject line 2: seven"},
        {"score_one takes the first word found", "score_one(s)\nif (get(s) = 3) reject \"three\"\n", "",
         "reject line 2: three"},
    });
}

TEST_F(RulesTest, LocalPosts) {
    feed_setpost(1);
    EXPECT_EQ(verdict("if (islocalpost()) reject \"local\"\n"), "reject line 1: local");
    // The same rule is checked again with the setting off, which also leaves it off for the tests
    // that follow.
    feed_setpost(0);
    EXPECT_EQ(verdict("if (islocalpost()) reject \"local\"\n"), "accept No Rule Applied");
}

// Each program reads its own skip flags, whichever was compiled last.
TEST_F(RulesTest, SkipFlagsOfTheLastRun) {
    // Setting x and y first, and other skip flags than b does, gives this program a different set
    // of flags from b's. Reading its results by the layout of b, compiled after it, would go
    // wrong.
    FPROG *a = compile("setflag(x)\nsetflag(y)\nsetflag(skip_dup)\nsetflag(skip_from)\n", "a.rules");
    FPROG *b = compile("setflag(skip_filter)\n", "b.rules");
    ASSERT_TRUE(a && b);
    run(a, kArticle);
    EXPECT_EQ(skip_dup(), 1);
    EXPECT_EQ(skip_from(), 1);
    EXPECT_EQ(skip_filter(), 0);
    // The answers follow the latest run: skip_dup, set by a, has to read 0 again once b has run.
    run(b, kArticle);
    EXPECT_EQ(skip_dup(), 0);
    EXPECT_EQ(skip_filter(), 1);
    vfilter_free(a);
    vfilter_free(b);
}

// ---- The compiler -----------------------------------------------------------------------------

TEST_F(RulesTest, ConditionCompilesIntoTwoExpressions) {
    FPROG *p = compile("if (size() > 100000) reject \"too big\"\n");
    ASSERT_NE(p, nullptr);
    const LINE *l = p->lines;
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->action, A_REJECT);
    EXPECT_STREQ(l->reason, "too big");
    EXPECT_EQ(l->lineno, 1);
    const FEXP *e = l->elist;
    // The condition becomes a chain of two entries, the call and then the constant, with the
    // comparison stored on the first. ASSERT is needed because the checks below go through
    // e->next.
    ASSERT_TRUE(e && e->next);
    EXPECT_EQ(e->fn, 8) << "size";
    EXPECT_EQ(e->binop, O_GREATERTHAN);
    EXPECT_EQ(e->next->fn, 0) << "constant";
    // For a constant the header field carries the value itself instead of the number of a header.
    EXPECT_EQ(e->next->header, 100000);
    EXPECT_EQ(e->next->next, nullptr);
    EXPECT_EQ(l->next, nullptr);
    vfilter_free(p);
}

TEST_F(RulesTest, ContinuedStatementTakesItsLastLineNumber) {
    // A backslash at the line end joins the next line, so three lines make one statement. Its
    // number is that of the line where it ends, 3, not the one where it began.
    EXPECT_EQ(verdict("if (isin(subject, \"money\")) \\\n  and (size() > 0) \\\n  reject \"continued\"\n"),
              "reject line 3: continued");
}

TEST_F(RulesTest, VariablesJoinTheirWords) {
    // The blank between the words comes from inside the first string; the join adds none, as "xyz"
    // in the last check shows.
    std::string rules = "$v = \"make \" + \"money\"\nif (isin(subject, $v)) reject \"mm\"\n";
    EXPECT_EQ(verdict(rules), "reject line 2: mm");
    // Both words are in this Subject but not side by side, so a match would mean that the parts of
    // $v were looked for separately instead of as one string.
    EXPECT_EQ(verdict(rules, article("Subject: make fast money\n")), "accept No Rule Applied");
    EXPECT_EQ(verdict("$a = \"x\" + \"y\" + \"z\"\nreject $a\n"), "reject line 2: xyz");
}

TEST_F(RulesTest, HeaderNamesShareNumbers) {
    FPROG *p = compile("if (exists(Subject:)) print \"a\"\nif (isin(subject, \"x\")) print \"b\"\n"
                       "if (exists(From)) print \"c\"\n");
    ASSERT_NE(p, nullptr);
    // "Subject:" and "subject" must end up as one entry, stored in lower case without the colon,
    // and entries stand in order of first use. ASSERT protects the two index accesses that follow.
    ASSERT_EQ(p->nheaders, 2);
    EXPECT_STREQ(p->headers[0], "subject");
    EXPECT_STREQ(p->headers[1], "from");
    vfilter_free(p);
}

TEST_F(RulesTest, FaultyStatements) {
    // compiles tells the two kinds of fault apart. A fault inside an expression, such as an
    // unknown function or a bad pattern, yields no program at all; a fault in the form of a
    // statement is reported and a program still comes out. message needs to be only a part of what
    // is reported.
    struct Fault {
        const char *why, *rules, *message;
        bool compiles;
    } faults[] = {
        {"inpath never compiles", "if (inpath(bad.site)) reject \"p\"\n", "Cant compile expression on line 1",
         false},
        {"unknown function", "if (nosuch(subject)) reject \"x\"\n", "No such function (nosuch) on line 1", false},
        {"bad regular expression", "if (rexp(subject, \"a{2\")) reject \"x\"\n",
         "Regular expression failed (No right brace found 2) (a{2)", false},
        {"wrong braces", "if (isin(subject)) reject \"x\"\n", "Invalid expression braces on line 1", false},
        {"no expression", "if (\n", "No expression on line 1", false},
        {"unknown action", "if (size() > 0) explode\n", "Unknown action (explode)", true},
        {"no action", "if (size() > 0)\n", "Expecting action, e.g. reject,accept,then..", true},
        {"then not last", "if (size() > 0) then reject \"x\"\n", "'then' must be the last statement on the line",
         true},
        {"missing left bracket", "if size()\n", "If must be followed by left bracket not (size)", true},
        {"missing right bracket", "if (size() reject\n", "If exp must be followed by right bracket not (reject)",
         true},
        {"and without bracket", "if (size() > 1) and size() reject \"x\"\n",
         "If must be followed by left bracket not (size)", true},
        {"one word", "end\n", "Invalid statement end", true},
        {"unknown statement", "frobnicate the article\n", "Invalid statement (frobnicate the article)", true},
        {"missing quote", "reject \"open\n", "Terminating quote missing, on line 1,  reject \"open", true},
        {"variable without $", "v = \"x\"\n", "Variable name must begin with $ (v) line 1", true},
        {"duplicate variable", "$v = \"x\"\n$v = \"y\"\n", "Duplicate definition of variable ($v) line 2", true},
        {"undefined variable", "reject $nope\n", "vfilter: Undefined variable, line 1 variable $nope", true},
        {"assignment without +", "$v = \"a\" \"b\"\n", "vfilter: Missing '+' in assignment", true},
    };
    for (const Fault &f : faults) {
        messages.clear();
        FPROG *p = compile(f.rules);
        EXPECT_EQ(p != nullptr, f.compiles) << f.why;
        EXPECT_TRUE(said(f.message)) << f.why << ": " << (messages.empty() ? "" : messages.back());
        // In rows with compiles false p is null here, so this loop relies on vfilter_free
        // accepting null.
        vfilter_free(p);
    }
}

// The alternative pattern compile fills no row of the function table; here
// it compiles the patterns of a rexp expression, which the runner then
// tests. Each look-ahead is deleted from the main pattern, and the whole
// alternative that held it, look-ahead made a plain group, becomes the mask:
// a mask match anywhere in the value makes the test false.
TEST_F(RulesTest, AlternativePatternCompile) {
    // Traced for "foo(?!bar)": the main pattern is foo and the mask foo(bar), so "foobar then foo"
    // fails although its last foo is not followed by bar. For the escaped bar the mask is the
    // whole a\|b(c), which "a|bd bc" does not contain; had the bar split the pattern, the mask
    // b(c) would have hit "bc" and turned the result round.
    struct Alt {
        const char *why, *pattern, *subject;
        bool hit;
    } cases[] = {
        {"not followed by the look-ahead", "foo(?!bar)", "a foobaz", true},
        {"followed by it", "foo(?!bar)", "a foobar", false},
        {"the mask is searched in the whole value", "foo(?!bar)", "foobar then foo", false},
        {"the main pattern must still match", "foo(?!bar)", "fo obaz", false},
        {"an alternative without a look-ahead is no mask", "x(?!y)|z", "a z", true},
        {"but the mask of another still counts", "x(?!y)|z", "xy z", false},
        {"a bar inside the look-ahead is part of it", "a(?!b|c)d", "ad ac", true},
        {"the look-ahead's bar is in the mask", "a(?!b|c)d", "ad acd", false},
        {"a bar inside a group splits no alternative", "(a|b)c(?!d)", "ac bx", true},
        {"an escaped bar splits no alternative", R"(a\|b(?!c))", "a|bd bc", true},
        {"a bar in a set splits no alternative", "[|]b(?!c)", "|bd ]bc", true},
        {"\\s and \\d become classes", R"(size\s\d+(?!px))", "Size 12 pt", true},
        {"and stay classes in the mask", R"(size\s\d+(?!px))", "size 12px", false},
        {"an escaped backslash before d is no class", R"(a\\d(?!x))", "a\\d", true},
        {"case-blind, as rexp", "money(?!back)", "MONEY fast", true},
    };
    // Any rexp rule would do: it supplies a program whose only line tests the subject, and its
    // pattern "unused" is replaced before the first run.
    FPROG *p = compile("if (rexp(subject, \"unused\")) reject \"hit\"\n");
    ASSERT_NE(p, nullptr);
    FEXP *e = p->lines->elist;
    for (const Alt &c : cases) {
        // Compiles into the same expression on every pass, so each row must fully replace the main
        // pattern and the mask of the row before. A mask left over could make a later row fail.
        ASSERT_EQ(vf_comp_alt(e, c.pattern, 15), 1) << c.why;
        EXPECT_EQ(run(p, article(std::string("Subject: ") + c.subject)),
                  c.hit ? "reject line 1: hit" : "accept No Rule Applied")
            << c.why;
    }
    // Either pattern failing fails the compile, with the engine's message.
    for (const char *bad : {"a{2(?!b)", "ok(?!b{2)"}) {
        // "a{2(?!b)" fails in its main pattern, a{2. "ok(?!b{2)" has a sound main pattern, ok, and
        // fails only in the mask, ok(b{2), so both compiles are covered.
        messages.clear();
        EXPECT_EQ(vf_comp_alt(e, bad, 15), 0) << bad;
        EXPECT_TRUE(said("Regular expression failed (No right brace found")) << bad;
    }
    vfilter_free(p);
}

TEST_F(RulesTest, NameAndSizeLimits) {
    std::string headers, flags, words = "print";
    for (int i = 0; i < 92; i++) headers += "if (exists(h" + std::to_string(i) + ")) print \"x\"\n";
    for (int i = 0; i < 292; i++) flags += "setflag(f" + std::to_string(i) + ")\n";
    for (int i = 0; i < 1000; i++) words += " w";
    FPROG *p = compile(headers + flags + words + "\nreject \"after\"\n");
    ASSERT_NE(p, nullptr);
    // Names beyond the limit are reported and left out of the table, and the compile still returns
    // a program.
    EXPECT_EQ(p->nheaders, kRuleHeadersUsed);
    EXPECT_TRUE(said("Too many different headers in rules file"));
    EXPECT_TRUE(said("Too many different flags in rules file"));
    EXPECT_EQ(p->nflags, kRuleFlagsUsed + 4) << "the four flags of every program still fit";
    EXPECT_TRUE(said("vfilter: Statement too long, on line 385"));
    EXPECT_EQ(run(p, kArticle), "reject line 386: after") << "the compile went on";
    vfilter_free(p);
}

TEST_F(RulesTest, UnreadableFile) {
    EXPECT_EQ(vfilter_compile((dir + "/none.rules").c_str()), nullptr);
    // rfind with position 0 looks only at the start, so this is a prefix test. The text after the
    // last bracket is left unchecked.
    EXPECT_EQ(std::string(vfilter_error()).rfind("Can't read (" + dir + "/none.rules) (", 0), 0u);
    EXPECT_TRUE(said("Compiling " + dir + "/none.rules"));
    FPROG *p = compile("accept \"x\"\n");
    // A compile that succeeds must clear the error left by the failed one before it.
    EXPECT_STREQ(vfilter_error(), "No Error");
    vfilter_free(p);
}

TEST_F(RulesTest, TraceAndPrint) {
    // Tracing has to be on before verdict compiles, because the "vfilter: Compile" message comes
    // from the compiler and the "vrun:" ones from the run.
    vfilter_trace(1);
    EXPECT_EQ(verdict("print \"hello\"\nif (isin(subject, \"money\")) and (size() > 1) reject \"r\"\n"),
              "reject line 2: r");
    std::string compared = "vrun: Result " + std::to_string(kArticle.size()) + " greaterthan 1";
    for (const std::string &m : {std::string("vfilter: Compile print \"hello\""), std::string("PRINT line 1:hello"),
                                 std::string("vrun: action=PRINT Line: "),
                                 std::string("vrun: exp: isin(Make Money Fast,money)"), std::string("vrun: Result=1"),
                                 compared})
        EXPECT_TRUE(said(m)) << m;
    for (const std::string &m : messages) EXPECT_EQ(m.back(), '\n') << "one finished line per message";
    // Without this the "vrun:" lines of the traced run would still be in the list and the last
    // check would fail.
    messages.clear();
    vfilter_trace(0);
    EXPECT_EQ(verdict("print \"quiet\"\n"), "accept No Rule Applied");
    // print reports with tracing off as well; only the "vrun:" lines depend on it.
    EXPECT_TRUE(said("PRINT line 1:quiet"));
    EXPECT_FALSE(said("vrun:"));
}

TEST_F(RulesTest, MessagesGoToTheLogByDefault) {
    // Takes out the hook that SetUp installed, so the complaint about "frob" goes to the log,
    // where logged looks for it, and not into messages.
    vfilter_emsg(nullptr);
    EXPECT_EQ(verdict("frob\n"), "accept No Rule Applied");
    EXPECT_TRUE(logged("Invalid statement frob"));
}
