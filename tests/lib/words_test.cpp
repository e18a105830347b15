// Tests of the word pickers, tokenizers, compares, copies, decoders, hashes
// and multi-part subject parsers.
#include "lib/words.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/lib/logtest.h"

namespace {

// One call of a picker. The pickers share a signature, so a single table can run them all through
// the pointer.
struct WordCase {
    const char *why;
    char *(*pick)(const char *, int);
    const char *line;
    int n;
    const char *want;
};

TEST(Words, PickersCountWordsAfterLeadingBlanks) {
    // Words count from 0. Blanks and tabs separate them, while CR and LF do so for get_wordnolf
    // but not for get_word. On "  a b" with n = 1, get_rest gives "a b" because it takes the
    // leading blanks as the end of an empty word 0; get_rest_better skips them first and gives
    // "b". A null line or a word past the end gives an empty string, so the result can be used
    // without a null check.
    const WordCase cases[] = {
        {"blanks around words", get_word, "  ARTICLE   <id>  ", 1, "<id>"},
        {"first word", get_word, "  ARTICLE   <id>  ", 0, "ARTICLE"},
        {"past the last word", get_word, "a", 1, ""},
        {"tab separates", get_word, "group\tcomp.lang.c\t12", 2, "12"},
        {"CR is part of a word", get_word, "quit\r\n", 0, "quit\r\n"},
        {"nolf: CR LF separate", get_wordnolf, "quit\r\n", 0, "quit"},
        {"nolf: word after CR LF", get_wordnolf, "a\r\nb", 1, "b"},
        {"empty line", get_word, "", 0, ""},
        {"null line", get_word, nullptr, 0, ""},
        {"rest from word 1", get_rest, "  a b", 1, "a b"},
        {"rest_better skips leading blanks", get_rest_better, "  a b", 1, "b"},
        {"rest keeps inner blanks", get_rest, "cmd one  two", 1, "one  two"},
        {"rest past the end", get_rest, "cmd", 1, ""},
        {"rest2 drops the last character", get_rest2, "cmd one two", 1, "one tw"},
        {"rest2 of nothing", get_rest2, "cmd", 1, ""},
    };
    for (const WordCase &c : cases) EXPECT_STREQ(c.pick(c.line, c.n), c.want) << c.why;
}

TEST(Words, PickersKeepTheirLimits) {
    std::string big(20000, 'x');
    // Word 1 is longer than the limit of each picker tested, so every length below is the picker's
    // own limit and not that of the input.
    std::string line = "cmd " + big + " tail";
    EXPECT_EQ(strlen(get_word(line.c_str(), 1)), 499u);
    EXPECT_EQ(strlen(get_wordnolf(line.c_str(), 1)), 499u);
    EXPECT_EQ(strlen(get_word_long(line.c_str(), 1)), 14000u);
    EXPECT_EQ(strlen(get_wordv(line.c_str(), 1)), 14990u);
    EXPECT_EQ(strlen(get_wordq(line.c_str(), 1)), 499u);
    EXPECT_EQ(strlen(get_rest(line.c_str(), 1)), 399u);
    // One less than get_rest, since get_rest2 also drops the last character of what it took.
    EXPECT_EQ(strlen(get_rest2(line.c_str(), 1)), 398u);
    // The cut affects the output alone: the scan still passes the whole long word, so word 2 is
    // the tail and not the remainder of word 1.
    EXPECT_STREQ(get_word(line.c_str(), 2), "tail");
}

TEST(Words, WordqNegationAndQuotes) {
    struct Case {
        const char *why, *line;
        int n;
        const char *want;
        int negated;
    };
    // From word n on, get_wordq returns the quoted phrase, or the rest of the line when there is
    // no opening quote. A leading '!' is removed from the text and reported through word_isnot.
    // The last row follows a negated one, so its 0 shows that the flag is cleared even when there
    // is no word to return.
    const Case cases[] = {
        {"negated quoted phrase", "reject Subject !\"make money\" fast", 2, "make money", 1},
        {"plain rest of line", "reject Subject make money fast", 2, "make money fast", 0},
        {"quote without its end", "reject Subject \"make money", 2, "make money", 0},
        {"negated bare word", "reject From !spam@example.com", 2, "spam@example.com", 1},
        {"past the end", "reject", 2, "", 0},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(get_wordq(c.line, c.n), c.want) << c.why;
        // word_isnot speaks of the latest get_wordq, so it has to be asked before the next one
        // runs.
        EXPECT_EQ(word_isnot(), c.negated) << c.why;
    }
}

// Copies the tokens into strings, as they lie in the caller's text buffer and go away with it. It
// also reads array[count], so the array needs one slot more than the tokens.
std::vector<std::string> tokens_of(char **array, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; i++) out.emplace_back(array[i]);
    EXPECT_EQ(array[count], nullptr) << "the list ends with a null entry";
    return out;
}

using Toks = std::vector<std::string>;

TEST(Words, TokenizersSplitInPlace) {
    char *array[20];
    struct Case {
        const char *why;
        int kind;  // 0 token_split, 1 token_split2, 2 token_quote
        const char *text, *seps;
        Toks want;
    };
    // On "a,,b" token_split gives two tokens and token_split2 three, the middle one empty; a
    // trailing separator likewise gives token_split2 a last empty piece. token_quote makes '=' a
    // token of its own even without blanks around it, so a=b gives three tokens, but inside quotes
    // text is taken as it stands.
    const Case cases[] = {
        {"split drops empty tokens", 0, "a,,b", ",", {"a", "b"}},
        {"split with several separators", 0, " a, b ;c ", ", ;", {"a", "b", "c"}},
        {"split of separators only", 0, ",,,", ",", {}},
        {"split2 keeps empty pieces", 1, "a,,b", ",", {"a", "", "b"}},
        {"split2 trailing separator", 1, "a\t", "\t", {"a", ""}},
        {"split2 uses the first separator only", 1, "a,b;c", ";,", {"a,b", "c"}},
        {"quote: = and a quoted phrase", 2, "name = \"two words\"", "", {"name", "=", "two words"}},
        {"quote: = ends a bare word", 2, "a=b", "", {"a", "=", "b"}},
        {"quote: = before a quote", 2, "key=\"x y\" z", "", {"key", "=", "x y", "z"}},
        {"quote: unclosed quote runs to the end", 2, "k \"open end", "", {"k", "open end"}},
        {"quote: backslash is plain in quotes", 2, "\"c:\\dir\" next", "", {"c:\\dir", "next"}},
        {"quote: empty quoted token", 2, "\"\" x", "", {"", "x"}},
    };
    for (const Case &c : cases) {
        // The tokenizers write into their input, so each row works on a copy. The added 1 takes
        // the closing NUL along.
        std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
        int n = c.kind == 0   ? token_split(text.data(), array, c.seps, 20)
                : c.kind == 1 ? token_split2(text.data(), array, c.seps, 20)
                              : token_quote(text.data(), array, 20);
        EXPECT_EQ(tokens_of(array, n), c.want) << c.why;
    }
}

TEST(Words, TokenizersStopFiveShortOfMax) {
    char *array[8];
    char a[] = "1 2 3 4 5 6";
    // At most max - 5 tokens are stored, here 8 - 5 = 3, and the rest of the text is dropped.
    EXPECT_EQ(tokens_of(array, token_split(a, array, " ", 8)), (Toks{"1", "2", "3"}));
    char b[] = "1,2,3,4,5,6";
    EXPECT_EQ(tokens_of(array, token_split2(b, array, ",", 8)), (Toks{"1", "2", "3"}));
    char c[] = "1 2 a=b";
    // A '=' uses up a place like any other token: the text would give 1, 2, a, = and b, and the
    // limit falls right after a.
    EXPECT_EQ(tokens_of(array, token_quote(c, array, 8)), (Toks{"1", "2", "a"}));
    char d[] = "1,2,3";  // exactly max - 5 pieces: nothing is lost
    EXPECT_EQ(tokens_of(array, token_split2(d, array, ",", 8)), (Toks{"1", "2", "3"}));
    char e[] = "x";
    EXPECT_EQ(token_split(e, array, " ", 3), 0);  // no room for any token, still terminated
    EXPECT_EQ(array[0], nullptr);
}

TEST(Words, CompareIgnoringAsciiCase) {
    // Just the sign of a difference is checked, as its size is no part of the contract.
    EXPECT_LT(strcmpnc("ABC", "abd"), 0);
    EXPECT_EQ(strcmpnc("Xyz", "xYZ"), 0);
    EXPECT_GT(strcmpnc("abc", "AB"), 0);
    EXPECT_LT(strcmpnc("", "a"), 0);
    // The two bytes are the upper and lower case of one letter in Latin-1, but folding covers A to
    // Z alone.
    EXPECT_NE(strcmpnc("\xc4", "\xe4"), 0) << "bytes above 127 are not folded";
    // As an unsigned byte 0xe4 is 228 and sorts after 'a', which is 97; as a signed char it would
    // be negative and sort before it.
    EXPECT_GT(strcmpnc("\xe4", "a"), 0) << "bytes compare unsigned";
    EXPECT_EQ(strncmpnc("HELLO world", "hello WORLD!", 11), 0);
    // The first 11 characters are equal apart from case. The twelfth compares the end of one text
    // with '!', so a limit of 12 finds a difference.
    EXPECT_NE(strncmpnc("HELLO world", "hello WORLD!", 12), 0);
    EXPECT_EQ(strncmpnc("ab", "ab", 10), 0) << "stops at the end of both";
}

TEST(Words, Searches) {
    const char *text = "Subject: Re: HELLO there";
    EXPECT_EQ(mystrchr(text, 'R'), text + 9);
    EXPECT_EQ(mystrchr(text, 'q'), nullptr);
    EXPECT_EQ(mystrchrnc(text, 'h'), text + 13);
    EXPECT_EQ(mystrstr(text, "HELLO"), text + 13);
    EXPECT_EQ(mystrstr(text, "hello"), nullptr);
    EXPECT_EQ(mystrstrnc(text, "hello"), text + 13);
    // An empty pattern finds nothing, unlike strstr, which would return the start of the text.
    EXPECT_EQ(mystrstr(text, ""), nullptr);
    EXPECT_EQ(mystrstrnc(text, ""), nullptr);
    EXPECT_EQ(mystrstr("aab", "ab"), static_cast<const char *>("aab") + 1)
        << "a false start on the first character";
    EXPECT_EQ(mystrstr("ab", "abc"), nullptr) << "pattern longer than what is left";
    EXPECT_EQ(mystrstr(nullptr, "a"), nullptr);
}

TEST(Words, CaseChangesInPlace) {
    char a[] = "Mixed-Case \xe4 9";
    EXPECT_STREQ(strupr(a), "MIXED-CASE \xe4 9");
    // This works on the upper-case text the call before left in a. The byte 0xe4, the hyphen and
    // the digit pass through both changes as they are.
    EXPECT_STREQ(strlwr(a), "mixed-case \xe4 9");
    char pw[] = "SeCret";
    strlwr_warn(pw);
    EXPECT_STREQ(pw, "secret");
}

TEST(Words, BoundedCopies) {
    char d[8];
    // Filling with z first makes a missing NUL visible; in a zeroed buffer the text would seem to
    // end by itself.
    memset(d, 'z', sizeof d);
    // ncpy takes the number of characters, not the size of the buffer, and puts a NUL at d[n]. The
    // destination therefore needs n + 1 bytes, here 4 for 3 characters.
    ncpy(d, "abcdef", 3);
    EXPECT_STREQ(d, "abc");
    EXPECT_EQ(d[3], 0);
    memset(d, 'z', sizeof d);
    ncpy(d, "ab", 5);  // a short source: NUL after it and at d[n]
    EXPECT_STREQ(d, "ab");
    EXPECT_EQ(d[5], 0);

    char h[8] = "hello";
    // ncat takes the size of the whole buffer: 8 bytes less 5 used and 1 for the NUL leave room
    // for 2 characters, "wo".
    EXPECT_STREQ(ncat(h, "world", sizeof h), "hellowo");
    char f[8] = "1234567";
    EXPECT_STREQ(ncat(f, "x", sizeof f), "1234567") << "a full buffer takes nothing";
    char g[4] = "ab";
    // A null source leaves the text alone and still returns the destination; a null destination
    // gives null back.
    EXPECT_EQ(ncat(g, nullptr, sizeof g), g);
    EXPECT_STREQ(g, "ab");
    EXPECT_EQ(ncat(nullptr, "x", 4), nullptr);

    char p[6];
    // The full text would be "abc-12345"; 6 bytes hold 5 characters and the NUL.
    lprintf(p, sizeof p, "%s-%d", "abc", 12345);
    EXPECT_STREQ(p, "abc-1");
    lprintf(p, 0, "%s", "untouched");  // size 0 writes nothing
    EXPECT_STREQ(p, "abc-1");
    lprintf(nullptr, 10, "%s", "x");  // a null buffer is ignored
}

TEST(Words, TruncatedCopies) {
    std::string big(1000, 'q');
    EXPECT_EQ(strlen(xtrunc(big.c_str())), 80u);
    EXPECT_EQ(strlen(str_trunc(big.c_str(), 10)), 10u);
    // The length asked for is capped at 300, and a negative one counts as 0.
    EXPECT_EQ(strlen(str_trunc(big.c_str(), 5000)), 300u);
    EXPECT_STREQ(str_trunc("abc", -4), "");
    EXPECT_EQ(strlen(lib_safe(big.c_str())), 90u);
    EXPECT_EQ(strlen(nocrlf(big.c_str())), 200u);
    // CR and LF each become a blank, so CR LF leaves two and the length does not change.
    EXPECT_STREQ(nocrlf("one\r\ntwo\n"), "one  two ");
    EXPECT_STREQ(xtrunc(nullptr), "");
}

TEST(Words, MessageIdTrim) {
    struct Case {
        const char *why, *text, *want;
    };
    // The table keeps pointers into these two strings, so they are named variables that outlive
    // it. One character over the limit gives an empty result and not a shortened id, which would
    // name another article.
    std::string long_id = "<" + std::string(249, 'a') + ">";   // 251 characters
    std::string edge_id = "<" + std::string(248, 'a') + ">";   // 250 characters
    const Case cases[] = {
        {"id in a header", "Message-ID: <abc@example.com> (x)", "<abc@example.com>"},
        {"no closing bracket", "junk <abc@exa", "<abc@exa"},
        {"no opening bracket", "abc@example.com>", ""},
        {"first id only", "<a@b> <c@d>", "<a@b>"},
        {"over 250 characters", long_id.c_str(), ""},
        {"exactly 250 characters", edge_id.c_str(), edge_id.c_str()},
    };
    for (const Case &c : cases) EXPECT_STREQ(lib_trim_msg(c.text), c.want) << c.why;
}

TEST(Words, InPlaceTrims) {
    char a[] = "word and more";
    // Cuts at the first blank, wherever it is, and not just blanks at the end.
    str_trimspace(a);
    EXPECT_STREQ(a, "word");
    char b[] = " \t value with  blanks \t ";
    // Takes blanks and tabs off both ends and keeps those between the words.
    str_trimtabs(b);
    EXPECT_STREQ(b, "value with  blanks");
    char c[] = " \t ";
    str_trimtabs(c);
    EXPECT_STREQ(c, "");
    std::string big = "  " + std::string(700, 'v');
    std::vector<char> d(big.begin(), big.end());
    // A vector copied from the characters of a string has no closing NUL, which the trim needs to
    // find the end.
    d.push_back(0);
    str_trimtabs(d.data());
    EXPECT_EQ(strlen(d.data()), 599u);
    char e[] = "a\tb\t";
    struntab(e);
    EXPECT_STREQ(e, "a b ");
}

TEST(Words, EscapeDecoders) {
    struct Case {
        const char *why;
        char *(*decode)(const char *);
        const char *text, *want;
    };
    // str_decodelf reads a doubled backslash as one unit, so in a, backslash, backslash, n the n
    // is plain text and no line feed results. Escapes it does not know keep their backslash, which
    // leaves patterns such as \d+\. intact. lib_unescape differs at the end of the text: it drops
    // a lone backslash where str_decodelf keeps it.
    const Case cases[] = {
        {"decodelf: LF and CR", str_decodelf, "a\\nb\\rc", "a\nb\rc"},
        {"decodelf: doubled backslash", str_decodelf, "a\\\\n", "a\\n"},
        {"decodelf: other escapes stay", str_decodelf, "\\d+\\.", "\\d+\\."},
        {"decodelf: backslash at the end stays", str_decodelf, "end\\", "end\\"},
        {"unescape: plus is a blank", lib_unescape, "two+words", "two words"},
        {"unescape: backslash protects", lib_unescape, "a\\+b\\\\c", "a+b\\c"},
        {"unescape: lone backslash at the end", lib_unescape, "x\\", "x"},
        {"unescape: null", lib_unescape, nullptr, ""},
    };
    for (const Case &c : cases) EXPECT_STREQ(c.decode(c.text), c.want) << c.why;
    std::string big(5000, '\\');
    EXPECT_EQ(strlen(str_decodelf(big.c_str())), 599u);  // 2500 pairs, cut at the buffer
}

TEST(Words, NumbersHashesAndCheckValues) {
    int a, b;
    // Splits a number at its last two digits: 1234 gives 12 and 34. cvt_numfile2 gives the first
    // part as the round hundred, 1200.
    cvt_numfile(1234, &a, &b);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 34);
    cvt_numfile2(1234, &a, &b);
    EXPECT_EQ(a, 1200);
    EXPECT_EQ(b, 34);

    // The first byte has weight 0 and the second weight 8: 98 x 8 = 784, and 784 modulo 100 is 84.
    EXPECT_EQ(str_hash("ab", 100), 84);
    EXPECT_EQ(str_hash("a", 100), 0) << "the first byte weighs nothing";
    EXPECT_EQ(str_hash("\xff\xff", 1000), 8) << "bytes count signed: -1 x 8";
    // A table size of 0 gives 0 instead of a division by zero.
    EXPECT_EQ(str_hash("x", 0), 0);
    std::string big(100000, '\x7f');  // the sum wraps in 32 bits and stays in range
    int h = str_hash(big.c_str(), 977);
    EXPECT_GE(h, 0);
    EXPECT_LT(h, 977);

    EXPECT_EQ(lib_crc("abc"), 16632);
    EXPECT_EQ(lib_crc(""), 65535);

    EXPECT_EQ(lib_ncrc32("abc", 3), 24407805);
    // With length 3 just the first two bytes count: "abc" and "abXXXX" differ from the third byte
    // on and still give the same value. A caller cannot rely on an odd last byte to tell two texts
    // apart.
    EXPECT_EQ(lib_ncrc32("abXXXX", 3), 24407805) << "length limits the words read";
    EXPECT_EQ(lib_ncrc32("", 10), 0);
    EXPECT_NE(lib_ncrc32("abcd", 4), lib_ncrc32("abce", 4));
    EXPECT_EQ(lib_ncrc32("abcd", 400), lib_ncrc32("abcd", 4)) << "the NUL ends the text";
    EXPECT_GE(lib_ncrc32("some longer text to hash", 24), 0);
}

TEST(Words, MultiPartSubjects) {
    struct Case {
        const char *why, *subject;
        int ok;
        const char *base, *file;
        int part, total;
    };
    // The base is the text before the bracket, trailing blank included, and is empty when the
    // subject starts with the bracket. The file name is the word with a dot in that base, or
    // file.dat if there is none, so song.mp3 after the bracket is not found. The total must lie
    // between 1 and 1000 and the part may not exceed it, but part 0 is accepted.
    const Case cases[] = {
        {"name and count", "Holiday pics - beach.jpg (3/12)", 1, "Holiday pics - beach.jpg ",
         "beach.jpg", 3, 12},
        {"square brackets", "[1/2] - \"song.mp3\" yEnc", 1, "", "file.dat", 1, 2},
        {"no dot in the base", "Some files (0/5)", 1, "Some files ", "file.dat", 0, 5},
        {"dotted word at the start", "a.b (1/1)", 1, "a.b ", "a.b", 1, 1},
        {"total over 1000", "big.zip (1/1001)", 0, nullptr, nullptr, 0, 0},
        {"part over total", "x.zip (13/12)", 0, nullptr, nullptr, 0, 0},
        {"total of zero", "x.zip (0/0)", 0, nullptr, nullptr, 0, 0},
        {"no slash", "x.zip (1 of 2)", 0, nullptr, nullptr, 0, 0},
        {"no bracket before the slash", "a/b c.zip", 0, nullptr, nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        // Values no good subject would give, so an output the parser forgot to set fails its
        // comparison.
        char base[600] = "?", file[101] = "?";
        int part = -7, total = -7;
        EXPECT_EQ(parts_subject(c.subject, base, file, &part, &total), c.ok) << c.why;
        // After a refusal the outputs are not looked at; the expected texts of those rows are
        // null.
        if (!c.ok) continue;
        EXPECT_STREQ(base, c.base) << c.why;
        EXPECT_STREQ(file, c.file) << c.why;
        EXPECT_EQ(part, c.part) << c.why;
        EXPECT_EQ(total, c.total) << c.why;
    }
    char base[600], file[101];
    int part, total;
    // The bracket stands at index 591, one past the last place accepted, so a base too long for
    // its buffer is refused and not cut.
    std::string far = std::string(591, 'x') + "(1/2)";
    EXPECT_EQ(parts_subject(far.c_str(), base, file, &part, &total), 0) << "bracket past 590";
    std::string longname = "s " + std::string(150, 'n') + ".bin (1/2)";
    EXPECT_EQ(parts_subject(longname.c_str(), base, file, &part, &total), 1);
    // The name has 154 characters and is cut to 100, which with the NUL fills the caller's 101
    // bytes.
    EXPECT_EQ(strlen(file), 100u);
}

TEST(Words, YencSubjects) {
    char base[600];
    int part = 0, total = 0;
    EXPECT_EQ(parts_subject_yenc("\"f.rar\" yEnc (12/40)", base, &part, &total), 1);
    EXPECT_STREQ(base, "\"f.rar\" yEnc ");
    EXPECT_EQ(part, 12);
    EXPECT_EQ(total, 40);
    EXPECT_EQ(parts_subject_yenc("f [3/4]", base, &part, &total), 1);
    EXPECT_EQ(part, 3);
    EXPECT_EQ(parts_subject_yenc("no bracket 1/2", base, &part, &total), 0);
    EXPECT_EQ(parts_subject_yenc("(no slash)", base, &part, &total), 0);
    std::string big = std::string(2000, 'b') + "(1/2)";
    EXPECT_EQ(parts_subject_yenc(big.c_str(), base, &part, &total), 1);
    // Unlike parts_subject, this parser accepts a bracket far along the subject and cuts the base
    // to its 600 bytes, NUL included.
    EXPECT_EQ(strlen(base), 599u);
}

// Operators grep for these texts: they stay byte for byte.
TEST(Words, LogTexts) {
    logtest::Site site;
    site.settings("LOG_ROTATE_NOSTART true\n");
    // Two of the expected lines are of level info, so the level has to let them through.
    debug_lvl_set(D_INFO);
    // With -1 the channel column of a line stays blank, as the expected texts show.
    echan_set(-1);
    char small[4] = "ab";
    // The 4 bytes have room for one more character, so "cdef" is cut and the warning is logged.
    ncat(small, "cdef", sizeof small);
    ncat(nullptr, "x", 4);
    // A maximum of 6 leaves room for 6 - 5 = 1 token, so the three pieces of the text are too
    // many.
    char *array[6];
    char text[] = "a,b,c";
    token_split2(text, array, ",", 6);
    char pw[] = "Mixed";
    strlwr_warn(pw);
    emsg_close();
    // The whole list is compared, so the order of the calls above matters and an extra line fails
    // the test too.
    EXPECT_EQ(logtest::unstamped_lines(site.read("vopal.log")),
              (std::vector<std::string>{
                  "  :info: ncat: warning truncating ncat output\n",
                  "  :error: ncat: warning tried to use ncat with NULL string\n",
                  "  :info: Too many tokens in this header line\n",
                  "  :warn: WARNING: mixed case password detected, please set AUTH_CASE TRUE in "
                  "vopal.conf if authentication fails\n",
              }));
}

}  // namespace
