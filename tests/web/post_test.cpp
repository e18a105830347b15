// Tests of the posting helpers and the re-flow routine (web/post.cpp).
#include "web/post.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/web/web_fixture.h"

namespace {
// The wrap routine takes a plain function pointer with no room for context, so the callback
// collects into this shared list. Each test that uses it must clear it first.
std::vector<std::string> lines;
void keep(const char *l) { lines.emplace_back(l); }

// Runs an encoder from a temporary file into memory. closes tells whether enc closes both streams
// itself; the caller must give it correctly, as closing a stream twice is undefined.
std::string encode_with(int (*enc)(FILE *, FILE *), const std::string &data, bool closes) {
    FILE *in = tmpfile();
    fwrite(data.data(), 1, data.size(), in);
    rewind(in);
    char *buf = nullptr;
    size_t len = 0;
    FILE *o = open_memstream(&buf, &len);
    enc(in, o);
    // The memory stream sets buf and len reliably once it is flushed or closed, so the string may
    // be built only after this point.
    if (!closes) {
        fclose(in);
        fclose(o);
    }
    std::string r(buf, len);
    free(buf);
    return r;
}
}  // namespace

// An address inside other text is picked out and put in angle brackets; text without one comes
// back unchanged. stripeol cuts at the first line end, so a second header line cannot follow,
// while eoltospace turns CR and LF into one blank each.
TEST(PostHelpers, Addresses) {
    EXPECT_EQ(fix_email("Joe Bloggs joe@example.com"), "<joe@example.com>");
    EXPECT_EQ(fix_email("no address"), "no address");
    char t[] = "value\r\nInjected: yes";
    stripeol(t);
    EXPECT_STREQ(t, "value");
    EXPECT_EQ(eoltospace("a\r\nb"), "a  b");
}

// CR is dropped, LF becomes \n and a backslash is doubled, which keeps the signature on one line.
// Decoding drops an unknown escape such as \x completely.
TEST(PostHelpers, SignatureForm) {
    EXPECT_STREQ(cr_encode("a\r\nb\\c"), "a\\nb\\\\c");
    EXPECT_STREQ(cr_decode("a\\nb\\\\c\\x"), "a\nb\\c");
}

// Three bytes make four characters: ABC gives QUJD, and the left-over D gives RA== with padding.
// In the uuencoded line # stands for a length of 3 (32 + 3), and the line holding a blank is the
// zero length that ends the data.
TEST(PostHelpers, Encoders) {
    EXPECT_EQ(encode_with(base64_encode, "ABCD", true), "QUJDRA==\n");
    std::string big(100, 'x');
    std::string b = encode_with(base64_encode, big, true);
    EXPECT_EQ(b.find('\n'), 60u) << "lines of 60 characters";
    EXPECT_EQ(encode_with(uuenc, "abc", false), "#86)C\n \n");
}

// The width includes the quote prefix: with 20 columns and a prefix of 3, 17 remain for words, and
// the prefix is repeated on each new line.
TEST(Reflow, PrefixesAndWidth) {
    lines.clear();
    std::string text = ">> ";
    for (int i = 0; i < 40; i++) text += "w ";
    WRPformat_wrap_output(keep, text.c_str(), 20);
    ASSERT_GT(lines.size(), 1u);
    for (const std::string &l : lines) {
        EXPECT_EQ(l.rfind(">> ", 0), 0u) << l;
        EXPECT_LE(l.size(), 20u) << l;
    }
}

// Neighbouring lines with the same prefix flow together; a change of prefix starts a new line, and
// an empty line survives as a paragraph break.
TEST(Reflow, ParagraphsAndQuoting) {
    lines.clear();
    WRPformat_wrap_output(keep, "> quoted one\r\n> quoted two\r\nmine\r\n\r\nnext para\r\n", 70);
    std::vector<std::string> want = {"> quoted one quoted two", "mine", "", "next para"};
    EXPECT_EQ(lines, want);
    lines.clear();
    std::string word(30, 'z');
    WRPformat_wrap_output(keep, ("a " + word + " b").c_str(), 10);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", word, "b"})) << "a long word stands alone";
}

// The blank at position 73 is the first one past 70, and it is replaced by the line end, so the
// text keeps its length. The rest is short enough to stay whole.
TEST(Reflow, SimpleWrapAndQuotes) {
    webtest::set(I_WRAP_POST, "70");
    std::string u = std::string(73, 'a') + " " + std::string(5, 'b') + " c";
    do_wrap(u);
    EXPECT_EQ(u, std::string(73, 'a') + "\n" + std::string(5, 'b') + " c");
    webtest::set(I_WRAP_TEXT, "72");
    std::string line;
    for (int i = 0; i < 40; i++) line += "word ";
    std::string q = quote_encode(line.c_str());
    EXPECT_EQ(q[0], '>');
    EXPECT_NE(q.find("\n>"), std::string::npos);
    EXPECT_LE(q.find("\n>"), 71u) << "broken after a run of 64 copied characters";
}
