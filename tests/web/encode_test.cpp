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
    // The blank would become a + if the text were encoded, so equality below proves that it passed
    // through untouched.
    long_text[5] = ' ';
    EXPECT_EQ(lib_encode_more(long_text.c_str()), long_text) << "over 600 characters comes back unquoted";
    EXPECT_STREQ(lib_encode_more(nullptr), "");
}

TEST(Encode, GroupNamesInLinks) {
    // Arrays and not literals, because towww writes into the caller's buffer, as the second one
    // shows: its blank becomes + first, and that + is then escaped to %2b like any other.
    char g[] = "comp.lang.c++";
    EXPECT_STREQ(towww(g), "comp.lang.c%2b%2b");
    char b[] = "a b&\"";
    EXPECT_STREQ(towww(b), "a%2bb%26%22");
    EXPECT_STREQ(b, "a+b&\"") << "the caller's blanks become +";
    char t[] = "x\"><img>";
    EXPECT_STREQ(towww(t), "x%22%3e%3cimg%3e") << "a group name from a link cannot open a tag";
}

TEST(Encode, HtmlValuesAndArticleText) {
    // The quote is escaped as well, so the result can stand inside a quoted attribute.
    EXPECT_STREQ(value_encode("<a href=\"x\">&</a>"), "&lt;a href=&#34;x&#34;&gt;&amp;&lt;/a&gt;");
    EXPECT_STREQ(value_encode(nullptr), "");
    EXPECT_STREQ(text_encode("\"<b>\""), "&#34;&lt;b&gt;&#34;");
}

// Every byte of an article reaches the page escaped: neither a byte of 128
// or more nor an ISO-2022-JP run lets the next bytes through as markup.
TEST(Encode, NoByteOfArticleTextBecomesMarkup) {
    struct Case {
        const char *why, *text;
    };
    // An escaper that takes bytes in pairs after a high byte, or anywhere in a JIS run, would copy
    // the < as half of a character. The unclosed run matters because such a mode would then last
    // to the end of the text.
    const Case cases[] = {
        {"after a byte of 128 or more", "\x80<img src=x onerror=alert(1)>"},
        {"as the last byte's partner", "ab\xff<"},
        {"inside an ISO-2022-JP run", "\033$B<img src=x onerror=alert(1)>\033(B"},
        {"a run never closed", "\033$B<script>alert(1)</script>"},
    };
    for (const Case &c : cases) {
        // Both calls are made before the first pass of the loop, so the result of text_encode has
        // to survive the call of value_encode.
        for (const char *out : {text_encode(c.text), value_encode(c.text)}) {
            std::string o = out;
            EXPECT_EQ(o.find('<'), std::string::npos) << c.why << ": " << o;
            EXPECT_EQ(o.find('>'), std::string::npos) << c.why << ": " << o;
        }
    }
    // a4 a2 is one character in some Japanese encodings, but here each byte is converted by
    // itself.
    EXPECT_STREQ(text_encode("caf\xe9 \xa4\xa2"), "caf\xc3\xa9 \xc2\xa4\xc2\xa2") << "other bytes are made UTF-8";
}

TEST(Encode, ScriptInArticleTextIsNeutralised) {
    std::string t = text_encode("<script>alert(1)</script>");
    EXPECT_EQ(t.find("<script"), std::string::npos);
}

TEST(Encode, Wrapping) {
    set(I_WRAP_TEXT, "10");
    std::string words = "aaaaa bbbbb ccccc ddddd";
    // The width is a threshold and not a hard limit: the line is broken at the first blank once 10
    // characters are reached, so the first line is 11 long.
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
    // The @ belongs to the URL already being linked, so no mail link is started inside it.
    EXPECT_STREQ(ref_encode("see http://a.example/x@y ok"),
                 "see <a href=\"http://a.example/x@y\">http://a.example/x@y</a> ok");
    set(I_LINK_ADD, "target=_new");
    // The setting's text goes between the tag name and href, and it is still in force for the
    // check after this one.
    EXPECT_STREQ(ref_encode("ftp:f"), "<a target=_new href=\"ftp:f\">ftp:f</a>");
    set(I_NO_MAILTO, "true");
    EXPECT_STREQ(ref_encode("a@b"), "a@b");
}

// Links are made for http, https, ftp, news and mailto only, and the URL
// stays inside its attribute.
TEST(Encode, LinksKeepTheirUrlInsideTheAttribute) {
    struct Case {
        const char *why, *text, *want;
    };
    // A quote is written as &#34; in both the href and the visible text, so the attribute cannot
    // end early. A link runs on to a blank or a line end, which is why the ftp: in the middle of
    // the second text stays part of the first link. Schemes off the list, such as telnet and
    // javascript, remain plain text.
    const Case cases[] = {
        {"a quote cannot close the attribute", "see http://x.example/\"onmouseover=\"alert(3)",
         "see <a href=\"http://x.example/&#34;onmouseover=&#34;alert(3)\">"
         "http://x.example/&#34;onmouseover=&#34;alert(3)</a>"},
        {"a later scheme inside a link is not linked again", "http://x/ftp:/onmouseover=alert(1)//",
         "<a href=\"http://x/ftp:/onmouseover=alert(1)//\">http://x/ftp:/onmouseover=alert(1)//</a>"},
        {"https", "https://a.example/", "<a href=\"https://a.example/\">https://a.example/</a>"},
        {"news", "news:comp.lang.c", "<a href=\"news:comp.lang.c\">news:comp.lang.c</a>"},
        {"no telnet", "telnet://a.example", "telnet://a.example"},
        {"no javascript", "javascript:alert(1)", "javascript:alert(1)"},
        {"a mail address with a quote", "a\"b@x.example",
         "<a href=\"mailto:a&#34;b@x.example\">a&#34;b@x.example</a>"},
        {"a link ends at a line end", "http://a.example/\nnext",
         "<a href=\"http://a.example/\">http://a.example/</a>\nnext"},
    };
    for (const Case &c : cases) EXPECT_STREQ(text_encode(c.text), c.want) << c.why;
}

TEST(Encode, QuotedPrintableLines) {
    EXPECT_STREQ(decode_quote("caf=E9"), "caf\xE9");
    // decode_quote_eol answers for the line decoded last, so it has to be called before the next
    // decode_quote. A line without a trailing = ends in a real line end.
    EXPECT_STREQ(decode_quote_eol(), "\n");
    EXPECT_STREQ(decode_quote("joined="), "joined");
    EXPECT_STREQ(decode_quote_eol(), "") << "a soft break joins the next line";
}

TEST(Encode, Base64Text) {
    EXPECT_STREQ(decode_base64s("QUJD"), "ABC");
    // The bytes are a, CR, LF, b, CR, c. The pair becomes one LF and not two.
    EXPECT_STREQ(decode_base64text("YQ0KYg1j"), "a\nb\nc") << "CR LF and lone CR become LF";
}

TEST(Encode, GroupPatterns) {
    struct Case {
        const char *why, *list, *name;
        int want;
    };
    // The last pattern that matches decides. comp.binaries.pictures matches both patterns of the
    // second and third lists, and only their order turns the result from 0 to 1. A name that
    // matches nothing, or an empty list, gives 0.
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
    // A semicolon would start a cookie attribute and a line end a new header. Both are dropped and
    // blanks become +, so the rest is left as one harmless-looking run of text inside the value.
    EXPECT_EQ(cookie_value("joe; path=/\r\nSet-Cookie: x", 100), "joe+path=/Set-Cookie:+x");
}
