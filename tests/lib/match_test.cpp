// Tests of the glob matcher: each row names the fault it would catch.
#include "lib/match.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char *why, *pattern, *text;
    int want;
};

const Case kCases[] = {
    {"star swallows the rest", "comp.*", "comp.lang.c", 1},
    {"literal prefix must be whole", "comp.*", "comp", 0},
    {"lone star matches empty", "*", "", 1},
    {"empty matches empty", "", "", 1},
    {"empty pattern leaves text over", "", "a", 0},
    {"negated set refuses", "alt.[^b]*", "alt.binaries", 0},
    {"negated set takes others", "alt.[^b]*", "alt.test", 1},
    {"] first is a member", "[]x]", "]", 1},
    {"] first, other member", "[]x]", "x", 1},
    {"- last is a member", "[a-]", "-", 1},
    {"- first is a member", "[-a]", "-", 1},
    {"escaped star is literal", "a\\*", "a*", 1},
    {"escaped star is not a star", "a\\*", "ab", 0},
    {"suffix must end the text", "*.txt", "a.txt.gz", 0},
    {"case is exact", "COMP.*", "comp.lang", 0},
    {"question mark takes one", "a?c", "abc", 1},
    {"question mark needs one", "a?c", "ac", 0},
    {"question mark at the end", "ab?", "ab", 0},
    {"range takes inside", "[a-c]x", "bx", 1},
    {"range refuses outside", "[a-c]x", "dx", 0},
    {"negated range", "[^a-c]", "d", 1},
    {"several members and a range", "[xa-cz]", "z", 1},
    {"set takes exactly one", "[ab]", "ab", 0},
    {"unclosed set runs to the end", "[ab", "a", 1},
    {"unclosed set still one character", "[ab", "ab", 0},
    {"stars in a row count as one", "a***b", "axyb", 1},
    {"star in the middle backtracks", "*a*b", "xxaxxbxxb", 1},
    {"star must find the suffix", "*ab", "aaaba", 0},
    {"last star retries after a late mismatch", "a*bc*de", "abcxbcyde", 1},
    {"star then question marks", "*??", "a", 0},
    {"backslash of a plain character", "\\a", "a", 1},
    {"trailing backslash stands for itself", "a\\", "a\\", 1},
    {"signed range leaves high bytes out", "[a-z]", "\xe9", 0},
    {"high bytes match themselves", "caf\xe9", "caf\xe9", 1},
    {"star matches text with set chars", "*]", "x]", 1},
};

TEST(Match, TableOfPatterns) {
    for (const Case &c : kCases)
        EXPECT_EQ(match_wild(c.pattern, c.text), c.want) << c.why << ": " << c.pattern;
}

TEST(Match, NullCountsAsEmpty) {
    EXPECT_EQ(match_wild(nullptr, ""), 1);
    EXPECT_EQ(match_wild("", nullptr), 1);
    EXPECT_EQ(match_wild("a", nullptr), 0);
}

// The -1 answer is what lets callers (and outer stars) stop early: it must
// mean "no start of a star further on could match either".
TEST(Match, DomatchTellsAbortFromMismatch) {
    struct Row {
        const char *why, *text, *pattern;
        int want;
    } rows[] = {
        {"plain mismatch", "abc", "abd", 0},
        {"text ran out", "ab", "abc", -1},
        {"pattern ran out", "abcd", "abc", 0},
        {"star tried everywhere", "abcd", "*x", -1},
        {"match", "abcd", "a*d", 1},
    };
    for (const Row &r : rows) EXPECT_EQ(domatch(r.text, r.pattern), r.want) << r.why;
}

// A pattern of many stars against a long text that almost matches: a
// matcher that retries every star at every position takes exponential time
// and never finishes here.
TEST(Match, ManyStarsStayFast) {
    std::string text(20000, 'a');
    std::string pattern;
    for (int i = 0; i < 200; i++) pattern += "*a";
    pattern += "*b";
    EXPECT_EQ(match_wild(pattern.c_str(), text.c_str()), 0);
    text += 'b';
    EXPECT_EQ(match_wild(pattern.c_str(), text.c_str()), 1);
    std::string stars(100000, '*');
    EXPECT_EQ(match_wild((stars + "x" + stars).c_str(), text.c_str()), 0);
}

}  // namespace
