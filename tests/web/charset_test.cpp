// Tests of the conversion of article text to the pages' UTF-8
// (web/charset.cpp).
#include "web/charset.h"

#include <gtest/gtest.h>

#include <string>

#include "web/decode.h"
#include "web/encode.h"

TEST(Charset, TextReachesThePageAsUtf8) {
    struct Case {
        const char *why, *text, *charset, *want;
    };
    // A usable charset name is followed. With no name or an unknown one the bytes decide:
    // ISO-2022-JP escapes, then valid UTF-8, else windows-1252, where the byte 80 is the euro
    // sign. A text cut in its last character still counts as UTF-8 if a whole sequence came
    // before. The overlong pair c0 bc would decode to < in a careless decoder, so it is read as
    // two separate characters. The split literal before b keeps that letter out of the hex escape.
    const Case cases[] = {
        {"Latin-1 named", "caf\xe9", "iso-8859-1", "caf\xc3\xa9"},
        {"a name in capitals, quoted", "caf\xe9", "ISO-8859-1", "caf\xc3\xa9"},
        {"UTF-8 named", "caf\xc3\xa9", "utf-8", "caf\xc3\xa9"},
        {"a byte UTF-8 cannot hold", "a\xff" "b", "utf-8", "a\xef\xbf\xbd" "b"},
        {"ISO-2022-JP named", "\x1b$BF|K\\8l\x1b(B!", "iso-2022-jp", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e!"},
        {"none named, UTF-8", "caf\xc3\xa9", "", "caf\xc3\xa9"},
        {"none named, 8-bit bytes", "caf\xe9 \x80", "", "caf\xc3\xa9 \xe2\x82\xac"},
        {"none named, ISO-2022-JP by its escapes", "\x1b$BF|K\\8l\x1b(B", "", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
        {"a name iconv does not know", "caf\xe9", "x-no-such", "caf\xc3\xa9"},
        {"a name with an iconv option", "caf\xe9", "iso-8859-1//translit", "caf\xc3\xa9"},
        {"us-ascii that holds UTF-8", "caf\xc3\xa9", "us-ascii", "caf\xc3\xa9"},
        {"a UTF-8 text cut inside its last character", "\xc3\xa9t\xc3", "", "\xc3\xa9t\xef\xbf\xbd"},
        {"a Latin-1 text ending in a letter that opens a UTF-8 sequence", "caf\xe9", "", "caf\xc3\xa9"},
        {"an overlong form is no UTF-8", "\xc0\xbc", "", "\xc3\x80\xc2\xbc"},
        {"markup stays text to escape", "<b>\xe9</b>", "iso-8859-1", "<b>\xc3\xa9</b>"},
    };
    for (const Case &c : cases) EXPECT_EQ(charset_to_page(c.text, c.charset), c.want) << c.why;
}

TEST(Charset, ParameterAndSafeNames) {
    // The quotes go, the name is lower-cased and the next semicolon ends it. A whole header line
    // works as well as a bare value.
    EXPECT_EQ(charset_param("text/plain; charset=\"ISO-8859-1\"; format=flowed"), "iso-8859-1");
    EXPECT_EQ(charset_param("Content-Type: text/plain; charset=utf-8"), "utf-8");
    EXPECT_EQ(charset_param("text/plain"), "");
    struct Case {
        const char *name;
        int safe;
    };
    // A charset is accepted when its ASCII bytes mean themselves, because markup checks look for
    // bytes such as <. UTF-7 can write that character as +ADw-, and UTF-16 and UTF-32 use units of
    // two and four bytes. Unknown and empty names are refused too.
    for (const Case &c : {Case{"utf-8", 1}, Case{"iso-8859-15", 1}, Case{"windows-1252", 1}, Case{"utf-7", 0},
                          Case{"UTF-7", 0}, Case{"utf-16", 0}, Case{"utf-32le", 0}, Case{"x-no-such", 0},
                          Case{"", 0}})
        EXPECT_EQ(charset_ascii_safe(c.name), c.safe) << c.name;
    EXPECT_STREQ(charset_of_bytes("caf\xc3\xa9"), "utf-8");
    EXPECT_STREQ(charset_of_bytes("caf\xe9"), "windows-1252");
    // These bytes are all below 128 and so are valid UTF-8 as well; the escapes have to be
    // recognised first.
    EXPECT_STREQ(charset_of_bytes("\x1b$BF|K\\8l\x1b(B"), "iso-2022-jp");
}

// Each encoded word is converted from its own charset, and the raw text
// between them by the rule for text of no charset, so a header mixing
// charsets reads whole.
TEST(Charset, EncodedWordsOfSeveralCharsets) {
    // Three sources in one header: E9 from Latin-1, the base64 word already in UTF-8, and a raw e9
    // at the end that is read as windows-1252.
    EXPECT_STREQ(rfc1522s("=?iso-8859-1?Q?caf=E9?= & =?utf-8?B?R3LDvMOfZQ==?= \xe9"),
                 "caf\xc3\xa9 & Gr\xc3\xbc\xc3\x9f" "e \xc3\xa9");
    EXPECT_STREQ(rfc1522s("=?iso-2022-jp?B?GyRCRnxLXDhsGyhC?="), "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e");
    EXPECT_STREQ(value_encode("\xe9<"), "\xc3\xa9&lt;") << "what reaches a page is UTF-8, escaped";
}
