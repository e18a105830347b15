// Tests of the rule language's regular-expression engine: what patterns find
// in which texts, compile failures, and the bounds on a search's work.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "server/rules/regex.h"
#include "tests/server/feed_fixture.h"

namespace {

// The log of a test, for what the engine reports there.
class RegexLog : public FeedTest {};

// 0 found, 1 not found, -1 the pattern did not compile.
int search(const std::string &pattern, const std::string &text, int flags = 0) {
    REGEX_T re{};
    // A failed compile returns without reg_regfree; MatchTextAndErrorText checks that it leaves no
    // list behind.
    if (reg_regcomp(&re, pattern.c_str(), flags) != 0) return -1;
    int r = reg_regexec(&re, text.c_str());
    reg_regfree(&re);
    return r;
}

// want uses the result values of search(). The text reaches the engine through c_str(), so a zero
// byte in it would end it early.
struct Case {
    const char *why, *pattern;
    std::string text;
    int flags, want;
};

// Backslashes are doubled for C++ only: "\\b" reaches the engine as \b. Rows are independent,
// since each one compiles its own pattern. In the last row a* must take two of the three a's
// before "ab" fits.
const Case kCases[] = {
    {"alternative in the middle of the text", "ab|cd", "xcdx", 0, 0},
    {"repeated group", "a(b|c)+d", "abcbd", 0, 0},
    {"group whose repetitions differ in length", "(ab|c)*d", "ababcd", 0, 0},
    {"non-capturing group", "x(?:ab)+y", "xababy", 0, 0},
    {"case-blind literal", "abc", "ABC", kRegCaseBlind, 0},
    {"case-sensitive literal", "abc", "ABC", 0, 1},
    {"sets compare exactly even when case-blind", "[a-c]+", "ABC", kRegCaseBlind, 1},
    {"bounded repeat, lower bound", "q{2,3}z", "qqz", 0, 0},
    {"bounded repeat, upper bound", "q{2,3}z", "qqqz", 0, 0},
    {"bounded repeat, too few", "q{2,3}z", "qz", 0, 1},
    {"exact repeat", "^x{3}$", "xxx", 0, 0},
    {"look-ahead lets other text pass", "foo(?!bar)", "foobaz", 0, 0},
    {"look-ahead refuses", "foo(?!bar)", "foobar", 0, 1},
    {"word boundaries around a word", "\\bcat\\b", "a cat", 0, 0},
    {"word boundaries inside a word", "\\bcat\\b", "concatenate", 0, 1},
    {"not a boundary, inside a word", "\\Bcat", "concat", 0, 0},
    {"not a boundary, at a word start", "\\Bcat", "a cat", 0, 1},
    {"end of word", "cat\\>", "tomcat!", 0, 0},
    {"begin of word", "\\<cat", "bobcat", 0, 1},
    {"start anchor", "^abc", "xabc", 0, 1},
    {"start anchor at the start", "^abc", "abcx", 0, 0},
    {"end anchor before CR", "abc$", "abc\r\nmore", 0, 0},
    {"end anchor at the end", "abc$", "xxabc", 0, 0},
    {"end anchor not in the middle", "abc$", "abcx", 0, 1},
    {"a pattern consuming nothing is never found", "$", "abc", 0, 1},
    {"any character takes line ends", "a.b", "a\nb", 0, 0},
    {"digits class", "\\d+-\\d+", "call 555-1234", 0, 0},
    {"blank class is blank and tab only", "a\\sb", "a\tb", 0, 0},
    {"negated blank class", "a\\Sb", "a b", 0, 1},
    {"word class", "\\w+@\\w+", "mail joe_1@host", 0, 0},
    {"hex escape", "\\x41\\x42", "xABx", 0, 0},
    {"escaped special character", "a\\.b", "axb", 0, 1},
    {"negated set", "[^0-9]", "123", 0, 1},
    {"escaped bracket in a set", "[\\]x]", "a]", 0, 0},
    {"range with an escaped end", "[a-\\x63]", "c", 0, 0},
    {"optional element", "colou?r", "color", 0, 0},
    {"quantifier with nothing before it is literal", "*x", "a*x", 0, 0},
    {"unmatched ) ends the pattern", "ab)zz", "xab", 0, 0},
    {"byte 255 starts a match", "\\xff", "a\xff", 0, 0},
    {"shortest count first still finds a longer match", "a*ab", "aaab", 0, 0},
};

}  // namespace

TEST(Regex, PatternsAgainstTexts) {
    for (const Case &c : kCases)
        EXPECT_EQ(search(c.pattern, c.text, c.flags), c.want) << c.why << ": " << c.pattern;
}

TEST(Regex, MatchTextAndErrorText) {
    REGEX_T re{};
    ASSERT_EQ(reg_regcomp(&re, "money", kRegCaseBlind), 0);
    EXPECT_EQ(reg_regexec(&re, "Make MONEY fast and easy today"), 0);
    // Only MONEY matches, but the reported text runs on from there: 5 + 1 + 4 + 1 + 3 + 1 + 4 + 1
    // characters make 20.
    EXPECT_STREQ(reg_error(), "MONEY fast and easy ") << "the first 20 characters of the match";
    // The same compiled pattern serves again, and the failed search must replace the text left by
    // the successful one.
    EXPECT_EQ(reg_regexec(&re, "nothing here"), 1);
    EXPECT_STREQ(reg_error(), "None");
    reg_regfree(&re);
    EXPECT_EQ(re.list, nullptr);

    REGEX_T bad{};
    EXPECT_EQ(reg_regcomp(&bad, "a{2", 0), 1);
    char buf[100];
    reg_regerror(0, &bad, buf, sizeof buf);
    EXPECT_STREQ(buf, "No right brace found 2");
    // With a size of 8, six characters arrive.
    reg_regerror(0, &bad, buf, 8);
    EXPECT_STREQ(buf, "No rig") << "at most size - 2 characters";
    EXPECT_EQ(bad.list, nullptr);
}

TEST_F(RegexLog, NestingTooDeepFailsTheCompile) {
    REGEX_T re{};
    // The nesting limit lies between 399 and 401 groups. The second compile also shows that groups
    // left open are accepted, so depth is the only reason for the first one to fail.
    EXPECT_EQ(reg_regcomp(&re, (std::string(401, '(') + "a").c_str(), 0), 1);
    EXPECT_TRUE(logged("r_comp_all stack overflow"));
    EXPECT_EQ(reg_regcomp(&re, (std::string(399, '(') + "a").c_str(), 0), 0);
    reg_regfree(&re);
}

TEST_F(RegexLog, RecursionTooDeepIsNoMatch) {
    // The text equals the pattern, so only the depth limit can make this fail. 600 literals exceed
    // it and 400 do not.
    std::string long_pattern(600, 'a');
    EXPECT_EQ(search(long_pattern, long_pattern), 1);
    EXPECT_TRUE(logged("Stack overflow in reg_match()"));
    EXPECT_EQ(search(std::string(400, 'a'), std::string(400, 'a')), 0);
}

// Optional elements followed by as many required ones backtrack through
// every combination on a text that almost matches: without a bound on the
// work this takes 2^30 tries.
TEST_F(RegexLog, PathologicalPatternFinishes) {
    std::string pattern;
    // Thirty optional a's stand before thirty required ones and a b. The text of thirty a's lacks
    // only the b, so every way of sharing out the a's fails at the very end.
    for (int i = 0; i < 30; i++) pattern += "a?";
    pattern += std::string(30, 'a') + "b";
    REGEX_T re{};
    ASSERT_EQ(reg_regcomp(&re, pattern.c_str(), 0), 0);
    std::string text(30, 'a');
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(reg_regexec(&re, text.c_str()), 1);
    // With the b added, the match needs every optional a to take nothing.
    EXPECT_EQ(reg_regexec(&re, (text + "b").c_str()), 0);
    // The leading x leaves 29 a's in a row, one fewer than the required part needs.
    EXPECT_EQ(reg_regexec(&re, ("x" + text.substr(1) + "b").c_str()), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    reg_regfree(&re);
}

// A search that needs more steps than its budget counts as no match, logged
// once for the pattern.
TEST_F(RegexLog, SearchOverBudgetIsNoMatchLoggedOnce) {
    std::string pattern;
    // The text holds no z, so each way of dividing the a's among 200 stars fails, and the work
    // runs into the budget long before the ways run out.
    for (int i = 0; i < 200; i++) pattern += "a*";
    pattern += "z";
    REGEX_T re{};
    ASSERT_EQ(reg_regcomp(&re, pattern.c_str(), 0), 0);
    std::string text(100000, 'a');
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(reg_regexec(&re, text.c_str()), 1);
    // This search goes over the budget as well, which is what makes the check for a single log
    // line meaningful.
    EXPECT_EQ(reg_regexec(&re, text.c_str()), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    std::string log = logs();
    size_t first = log.find("gave up after");
    // This has to be an ASSERT: with npos, first + 1 would wrap to 0 and the next search would
    // start at the beginning.
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("gave up after", first + 1), std::string::npos) << "logged once per pattern";
    // Giving up once does not disable the pattern; the same compiled form still finds a match.
    EXPECT_EQ(reg_regexec(&re, "aaz"), 0) << "a short text is still searched";
    reg_regfree(&re);
}

// Linear patterns on long values must not run out of budget.
TEST_F(RegexLog, LongTextsWithinBudget) {
    std::string body(200000, 'x');
    // The star has to pass all 200000 characters before foo fits.
    EXPECT_EQ(search(".*foo", body + "foo"), 0);
    EXPECT_EQ(search("x.*y", body), 1);
    EXPECT_EQ(search("\\w*\\d*\\w*z", body), 1);
    // A search cut short returns 1 just like a true miss, so only the missing log line proves that
    // the two misses above were searched to the end.
    EXPECT_FALSE(logged("gave up after"));
}
