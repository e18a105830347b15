// Tests of the reader's decoders (web/decode.cpp).
#include "web/decode.h"

#include <gtest/gtest.h>

#include <string>

TEST(Decode, Base64Lines) {
    struct Case {
        const char *line, *want;
        int n;
    };
    // Each = of padding takes one byte off the three that four characters give. A character
    // outside the alphabet makes the whole line fail with -1.
    const Case cases[] = {{"QUJD", "ABC", 3}, {"QUI=", "AB", 2}, {"QQ==", "A", 1}, {"QU*D", "", -1}};
    for (const Case &c : cases) {
        char out[16] = {};
        int n = decode_base64(c.line, out);
        EXPECT_EQ(n, c.n) << c.line;
        if (n > 0) {
            // The result is taken by the returned count, not up to a zero byte.
            EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.want) << c.line;
        }
    }
}

TEST(Decode, UuencodeLine) {
    char out[64];
    EXPECT_EQ(decode_uu("#86)C", out), 3);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(decode_uu("`", out), 0) << "a backquote is worth 0";
}

TEST(Decode, Yenc) {
    char out[8];
    EXPECT_EQ(ydecode("=}", 2, out), 1);
    // After = a further 64 comes off besides the usual 42, so } gives 125 - 64 - 42 = 19.
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 19);
    EXPECT_EQ(ydecode("k\r\nl", 4, out), 2) << "CR and LF are skipped";
    // k is 107, and 107 - 42 = 65, the letter A.
    EXPECT_EQ(out[0], 'A');
}

TEST(Decode, EncodedWords) {
    // In a Q word an underscore stands for a blank.
    EXPECT_STREQ(rfc1522s("=?iso-8859-1?Q?caf=E9_au_lait?="), "caf\xC3\xA9 au lait") << "in the pages' UTF-8";
    EXPECT_STREQ(rfc1522s("x =?utf-8?B?YWJj?= y"), "x abc y");
    EXPECT_STREQ(rfc1522s("=?x?Z?abc?="), "=?x?Z?abc?=") << "unknown encoding stays text";
    EXPECT_STREQ(rfc1522s("=?x?Q?open"), "=?x?Q?open") << "unclosed word stays text";
}

TEST(Decode, UrlEscapesKeepAmpersandAndEquals) {
    // %26 stays escaped so that a later split at & cannot cut the value in two. %2B is no
    // separator and is decoded.
    EXPECT_STREQ(decode_url("a%2Bb+c%26d"), "a+b c%26d");
    // The kept escape comes back with its hex digits in lower case.
    EXPECT_STREQ(decode_url("x%3Dy"), "x%3dy");
}
