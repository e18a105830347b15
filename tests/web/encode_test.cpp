// Tests of the reader's encoders and matchers (web/encode.cpp).
#include "web/encode.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/web/web_fixture.h"

using webtest::set;

TEST(Encode, UrlValues) {
    EXPECT_STREQ(lib_encode_more("a b&c"), "a+b%26c");
    EXPECT_STREQ(lib_encode_more("x#y|z%\"+"), "x%23y%7cz%25%22%2b");
    std::string long_text(601, 'a');
    long_text[5] = ' ';
    EXPECT_EQ(lib_encode_more(long_text.c_str()), long_text) << "over 600 characters comes back unquoted";
    EXPECT_STREQ(lib_encode_more(nullptr), "");
}

TEST(Encode, GroupNamesInLinks) {
    char g[] = "comp.lang.c++";
    EXPECT_STREQ(towww(g), "comp.lang.c%2b%2b");
    char b[] = "a b&\"";
    EXPECT_STREQ(towww(b), "a%2bb%26%22");
    EXPECT_STREQ(b, "a+b&\"") << "the caller's blanks become +";
    char t[] = "x\"><img>";
    EXPECT_STREQ(towww(t), "x%22%3e%3cimg%3e") << "a group name from a link cannot open a tag";
}

TEST(Encode, HtmlValuesAndArticleText) {
    EXPECT_STREQ(value_encode("<a href=\"x\">&</a>"), "&lt;a href=&#34;x&#34;&gt;&amp;&lt;/a&gt;");
    EXPECT_STREQ(value_encode(nullptr), "");
    EXPECT_STREQ(text_encode("\"<b>\""), "\"&lt;b&gt;\"") << "text_encode leaves the double quote alone";
    EXPECT_STREQ(value_encode("\033$B<>\033(B<"), "\033$B<>\033(B&lt;") << "a JIS run is copied unchanged";
}

TEST(Encode, ScriptInArticleTextIsNeutralised) {
    std::string t = text_encode("<script>alert(1)</script>");
    EXPECT_EQ(t.find("<script"), std::string::npos);
}

TEST(Encode, Wrapping) {
    set(I_WRAP_TEXT, "10");
    std::string words = "aaaaa bbbbb ccccc ddddd";
    EXPECT_EQ(std::string(wrap_encode(words.c_str())), "aaaaa bbbbb\nccccc ddddd");
    set(I_WRAP_TEXT, "");
    EXPECT_EQ(std::string(wrap_encode(words.c_str())), words) << "unset: unchanged";
    set(I_ADD_BR, "true");
    set(I_WRAP_TEXT, "100");
    EXPECT_STREQ(wrap_encode("abc"), "ab<br>c");
}

TEST(Encode, Links) {
    EXPECT_STREQ(ref_encode("mail joe@example.com now"),
                 "mail <a href=\"mailto:joe@example.com\">joe@example.com</a> now");
    EXPECT_STREQ(ref_encode("see http://a.example/x@y ok"),
                 "see <a href=\"http://a.example/x@y\">http://a.example/x@y</a> ok");
    set(I_LINK_ADD, "target=_new");
    EXPECT_STREQ(ref_encode("ftp:f"), "<a target=_new href=\"ftp:f\">ftp:f</a>");
    set(I_NO_MAILTO, "true");
    EXPECT_STREQ(ref_encode("a@b"), "a@b");
}

TEST(Encode, QuotedPrintableLines) {
    EXPECT_STREQ(decode_quote("caf=E9"), "caf\xE9");
    EXPECT_STREQ(decode_quote_eol(), "\n");
    EXPECT_STREQ(decode_quote("joined="), "joined");
    EXPECT_STREQ(decode_quote_eol(), "") << "a soft break joins the next line";
}

TEST(Encode, Base64Text) {
    EXPECT_STREQ(decode_base64s("QUJD"), "ABC");
    EXPECT_STREQ(decode_base64text("YQ0KYg1j"), "a\nb\nc") << "CR LF and lone CR become LF";
}

TEST(Encode, GroupPatterns) {
    struct Case {
        const char *why, *list, *name;
        int want;
    };
    const Case cases[] = {
        {"positive then negative", "comp.*,!comp.binaries.*", "comp.lang.c", 1},
        {"negative wins last", "comp.*,!comp.binaries.*", "comp.binaries.pictures", 0},
        {"positive last wins", "!comp.binaries.*,comp.*", "comp.binaries.pictures", 1},
        {"name lower-cased", "comp.*", "COMP.Lang", 1},
        {"no match", "alt.*", "comp.lang.c", 0},
        {"empty list", "", "comp.lang.c", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(group_match(c.list, c.name), c.want) << c.why;
}

TEST(Encode, CookieValuesCannotAddAttributes) {
    EXPECT_EQ(cookie_value("joe news.example", 100), "joe+news.example");
    EXPECT_EQ(cookie_value("joe; path=/\r\nSet-Cookie: x", 100), "joe+path=/Set-Cookie:+x");
}
