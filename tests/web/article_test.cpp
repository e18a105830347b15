// Tests of the article display and attachment download (web/article.cpp).
#include "web/article.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/web/web_fixture.h"
#include "web/cgi.h"
#include "web/nntpc.h"

namespace {
// Makes the given text the article that the next display or download call reads. The line reader
// is cleared before the shared input is replaced, so no position from an earlier article carries
// over into the new one.
void fill(const std::string &text) {
    get_line_clear();
    str_copys(instr(), text.data(), static_cast<int>(text.size()));
}
}  // namespace

TEST(Article, ActiveContentIsNeutralised) {
    // The opening tag is in capitals and the closing one is not, so the match must ignore case.
    // With the allow settings still unset, the opening script and form tags are replaced.
    std::string out = nobble_text("a<SCRIPT>x()</script>b <form action=y>f</form>");
    EXPECT_EQ(out.find("<SCRIPT"), std::string::npos);
    EXPECT_EQ(out.find("<form"), std::string::npos);
    EXPECT_NE(out.find("script tag removed"), std::string::npos);
    EXPECT_NE(out.find("</script>\n <!--- --->\nb"), std::string::npos) << "the letter after the closing tag stays";
    // With the three settings on, the same function returns a script tag unchanged, so the
    // settings decide and not the text.
    webtest::set(I_ALLOW_SCRIPT, "true");
    webtest::set(I_ALLOW_JAVA, "true");
    webtest::set(I_ALLOW_FORM, "true");
    EXPECT_EQ(nobble_text("<script>"), "<script>");
}

TEST(Article, AttachmentNames) {
    // The blank inside the quoted name is dropped, giving ab.gif.
    EXPECT_EQ(get_attach_name("Content-Type: image/gif; name=\"a b.gif\""), "ab.gif");
    // Only what follows the last slash is kept, so a name cannot lead out of a directory.
    EXPECT_EQ(get_attach_name("content-disposition: attachment; filename=../../etc/x.jpg"), "x.jpg");
    EXPECT_EQ(get_attach_name("Content-Type: text/plain"), "");
    // A name that is present but empty gets the stand-by noname.jpg, while a header with no name
    // at all, as in the check before, gives an empty string.
    EXPECT_EQ(get_attach_name("Content-Type: x; name=\"\"\""), "noname.jpg");
    // The backslash counts as a directory separator too. Of the rest, My <b>.jpg, the blank and
    // the angle brackets are dropped.
    EXPECT_EQ(str_sanitize("C:\\dir\\My <b>.jpg"), "Myb.jpg");
}

TEST(Article, ContentTypeByName) {
    struct Case {
        const char *line, *want;
    };
    // The type comes from the extension on the begin line, and .bin gets the general octet-stream
    // type. The capitals in image/GIF and image/JPEG are part of what do_content_part writes; the
    // downloads through show_article_part below use lower case.
    const Case cases[] = {{"begin 644 a.gif", "Content-type: image/GIF\n"},
                          {"begin 644 a.zip", "Content-type: application/x-zip-compressed\n"},
                          {"begin 644 a.txt", "Content-type: text/plain\n"},
                          {"begin 644 a.jpg", "Content-type: image/JPEG\n"},
                          {"begin 644 a.html", "Content-type: text/html\n"},
                          {"begin 644 a.bin", "Content-type: application/octet-stream\n"}};
    for (const Case &c : cases) {
        webtest::Page page;
        do_content_part(c.line);
        EXPECT_EQ(page.text(), c.want) << c.line;
    }
}

TEST(Article, DownloadsTheSecondUuencodedFile) {
    // uucount counts the begin lines from 1, so 2 passes over one.txt and selects two.gif.
    query_parse("uucount=2");
    // In the data line, # is 35 - 32 = 3 bytes. The characters 8, 6, ) and C are worth 24, 22, 9
    // and 35, and these four groups of six bits join into the bytes 97, 98 and 99, or abc. The
    // backquote line has length 0 and closes the data.
    fill("Subject: files\r\n\r\nbegin 644 one.txt\r\n#86)C\r\n`\r\nend\r\nbegin 644 two.gif\r\n#86)C\r\n`\r\nend\r\n");
    webtest::Page page;
    // Part number 100 asks for a uuencoded file in the body and not for a MIME part; the links
    // made by the article display carry the same number.
    show_article_part(100);
    EXPECT_EQ(page.text(),
              "Content-type: image/gif\nContent-Disposition: inline; filename=\"two.gif\"\n"
              "X-Content-Type-Options: nosniff\nContent-length: 3\n\nabc");
}

TEST(Article, DownloadsAMimePart) {
    fill("Content-Type: multipart/mixed; boundary=\"BB\"\r\nMIME-Version: 1.0\r\n\r\npreamble\r\n--BB\r\n"
         "Content-Type: text/plain\r\n\r\nhello\r\n--BB\r\nContent-Type: image/gif; name=\"p.gif\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nR0lG\r\n--BB--\r\n");
    webtest::Page page;
    // Parts are numbered from 1 and the preamble is not one of them. If it were counted, 2 would
    // select the hello text instead of the image. R0lG is base64 for the three bytes GIF.
    show_article_part(2);
    EXPECT_EQ(page.text(),
              "Content-type: image/gif\nContent-Disposition: inline; filename=\"p.gif\"\n"
              "X-Content-Type-Options: nosniff\nContent-length: 3\n\nGIF");
}

TEST(Article, WholeBodyOfASinglePartBase64Image) {
    // The two base64 lines decode to three bytes each: /9j/ gives ff d8 ff and 4AAQ gives e0 00
    // 10, hence the length of 6.
    fill("Subject: pic\r\nContent-Type: image/jpeg; name=\"p.jpg\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "/9j/\r\n4AAQ\r\n");
    webtest::Page page;
    // Part number 99 takes the whole body, with the type, name and encoding read from the
    // article's own header.
    show_article_part(99);
    // The image bytes are built with an explicit length because the fifth is zero: a plain C
    // string would end there and the last byte would never be compared.
    EXPECT_EQ(page.text(), std::string("Content-type: image/jpeg\nContent-Disposition: inline; filename=\"p.jpg\"\n"
                                       "X-Content-Type-Options: nosniff\nContent-length: 6\n\n") +
                               std::string("\xff\xd8\xff\xe0\x00\x10", 6));
}

TEST(Article, FirstImagePart) {
    // The boundary stands on a continuation line of the header, so it is found only if folded
    // lines are joined first.
    fill("Content-Type: multipart/mixed;\r\n boundary=\"BB\"\r\nMIME-Version: 1.0\r\n\r\n--BB\r\n"
         "Content-Type: text/plain\r\n\r\nhello\r\n--BB\r\nContent-Type: image/gif\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nR0lG\r\n--BB--\r\n");
    webtest::Page page;
    // Part number 200 looks for an image by itself: the text part in front is passed over without
    // the caller knowing its position.
    show_article_part(200);
    std::string t = page.text();
    EXPECT_EQ(t.rfind("Content-type: image/gif\n", 0), 0u) << t;
    // The last 22 characters are the 17 of the length line, two line ends and the three image
    // bytes. The lines between start and end are not compared.
    EXPECT_EQ(t.substr(t.size() - 22), "Content-length: 3\n\nGIF") << t;
}

// A download carries the reader's own headers only, whatever the part says.
TEST(Article, DownloadHeadersAreTheReadersOwn) {
    // part_head is the header of the single MIME part, want_head the first two lines of the
    // answer. The lines that do not vary between cases are added in the comparison.
    struct Case {
        const char *why, *part_head, *want_head;
    };
    // The GIF and the text in a usable charset go out inline under their own type. HTML, SVG, PDF
    // and text in utf-7 or an unknown charset become octet-stream attachments, since a browser
    // showing HTML or SVG inline could run script in the reader's own site. A part without a name
    // is called attachment. In the PDF case the text after the last backslash is .pdf, and its
    // leading dot goes too, which leaves pdf.
    const Case cases[] = {
        {"a part's header lines are not copied",
         "Content-Type: image/gif; name=\"p.gif\"\r\nSet-Cookie: stolen=1; path=/\r\n"
         "Content-Transfer-Encoding: base64\r\n",
         "Content-type: image/gif\nContent-Disposition: inline; filename=\"p.gif\"\n"},
        {"HTML goes out as a download",
         "Content-Type: text/html; name=\"page.html\"\r\nContent-Transfer-Encoding: base64\r\n",
         "Content-type: application/octet-stream\nContent-Disposition: attachment; filename=\"page.html\"\n"},
        {"so does SVG", "Content-Type: image/svg+xml\r\nContent-Transfer-Encoding: base64\r\n",
         "Content-type: application/octet-stream\nContent-Disposition: attachment; filename=\"attachment\"\n"},
        {"the file name is cleaned",
         "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"../../x<y>\\\\.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n",
         "Content-type: application/octet-stream\nContent-Disposition: attachment; filename=\"pdf\"\n"},
        {"plain text keeps a plain charset",
         "Content-Type: text/plain; charset=\"ISO-8859-1\"\r\nContent-Transfer-Encoding: base64\r\n",
         "Content-type: text/plain; charset=iso-8859-1\nContent-Disposition: inline; filename=\"attachment\"\n"},
        {"text of a charset in which ASCII is not itself goes out as a download",
         "Content-Type: text/plain; charset=utf-7\r\nContent-Transfer-Encoding: base64\r\n",
         "Content-type: application/octet-stream\nContent-Disposition: attachment; filename=\"attachment\"\n"},
        {"so does one of a charset no one knows",
         "Content-Type: text/plain; charset=<script>\r\nContent-Transfer-Encoding: base64\r\n",
         "Content-type: application/octet-stream\nContent-Disposition: attachment; filename=\"attachment\"\n"},
        {"text of no charset gets the one its bytes show",
         "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n",
         "Content-type: text/plain; charset=utf-8\nContent-Disposition: inline; filename=\"attachment\"\n"},
    };
    for (const Case &c : cases) {
        article_reset();
        // Each case expects the content header to be written afresh, so the flag from the previous
        // download has to be put back to 0.
        ws().done_content = 0;
        fill(std::string("Content-Type: multipart/mixed; boundary=\"BB\"\r\nMIME-Version: 1.0\r\n\r\n--BB\r\n") +
             c.part_head + "\r\nR0lG\r\n--BB--\r\n");
        webtest::Page page;
        show_article_part(1);
        // The body is the same three bytes whatever type the part claims, so the differences
        // between the cases come from its header alone.
        EXPECT_EQ(page.text(), std::string(c.want_head) + "X-Content-Type-Options: nosniff\nContent-length: 3\n\nGIF")
            << c.why;
    }
    article_reset();
    ws().done_content = 0;
    // Nothing in this article declares a type, so the refusal to show HTML inline has to come from
    // the .html extension on the begin line.
    fill("Subject: s\r\n\r\nbegin 644 x.html\r\n#86)C\r\n`\r\nend\r\n");
    webtest::Page page;
    show_article_part(100);
    // rfind with position 0 tests the beginning only; the length line and the body are left out of
    // the comparison.
    EXPECT_EQ(page.text().rfind("Content-type: application/octet-stream\nContent-Disposition: attachment; "
                                "filename=\"x.html\"\nX-Content-Type-Options: nosniff\n", 0),
              0u)
        << "a uuencoded HTML file too\n" << page.text();
}

TEST(Article, BodyIsEscapedInAPreBlock) {
    webtest::set(I_ALLOW, "*");
    query_parse("group=g&item=3");
    fill("Subject: <b>hi</b>\r\nFrom: a@b.c\r\n\r\n<script>x</script>\r\nplain & simple\r\n");
    webtest::Page page;
    // The flag is raised before the display here, where the downloads above start from 0: this
    // test looks at the article markup and not at a content header.
    ws().done_content = 1;
    // The item is set up from the query and the input first; tpl_show_item then writes what was
    // prepared.
    tpl_init_item();
    tpl_show_item();
    std::string t = page.text();
    EXPECT_NE(t.find("<pre>\n"), std::string::npos);
    EXPECT_EQ(t.find("<script"), std::string::npos);
    EXPECT_NE(t.find("plain &amp; simple\n"), std::string::npos);
    EXPECT_NE(t.find("</pre>"), std::string::npos);
}

TEST(Article, UuencodedAttachmentsBecomeLinks) {
    struct Case {
        const char *why, *begin, *want;
    };
    // The link name is lower-cased with blanks made underscores, so My Picture.JPG becomes
    // my_picture.jpg. uucount=1 and part=100 are the values show_article_part needs to find the
    // file again. The download link also ends in &/data.bin, the form query_parse reads back as
    // the field fname. Without an extension no type can be chosen, and the begin line stays in the
    // text.
    const Case cases[] = {
        {"image inline", "begin 644 My Picture.JPG",
         "<img src=\"/r/my_picture.jpg?uucount=1&cmd=article&group=g&item=3&part=100&utag=\"><br>"},
        {"download link", "begin 644 data.bin",
         "<a href=\"/r/data.bin?uucount=1&cmd=article&group=g&item=3&part=100&utag=&/data.bin\">data.bin</a><p>"},
        {"no extension: text", "begin 644 README", "begin 644 README\n"},
    };
    webtest::set(I_ALLOW, "*");
    snprintf(ws().path_attach, sizeof ws().path_attach, "/r");
    for (const Case &c : cases) {
        article_reset();
        // Fields of the previous case's query would otherwise still be there when the same query
        // is parsed again.
        cgi_reset();
        query_parse("group=g&item=3");
        fill(std::string("Subject: s\r\n\r\n") + c.begin + "\r\n#86)C\r\nend\r\n");
        webtest::Page page;
        ws().done_content = 1;
        tpl_init_item();
        tpl_show_item();
        EXPECT_NE(page.text().find(c.want), std::string::npos) << c.why << "\n" << page.text();
    }
}

// An HTML article or part is shown as escaped text: nothing of it becomes
// markup of the page, whatever the settings allow.
TEST(Article, HtmlArticlesAndPartsAreShownAsText) {
    // Neither an event attribute nor a javascript link is a script, java or form tag, so removing
    // those tags would not be enough: the text has to be escaped.
    const std::string html = "<img src=x onerror=alert(1)><a href=\"javascript:alert(2)\">x</a>";
    struct Case {
        const char *why;
        std::string article;
    };
    // The encoded cases hold the same img tag: =3C, =3D and =3E stand for <, = and >, and the
    // base64 line decodes to the whole tag. None of them has a < in its raw form, so escaping must
    // come after decoding.
    const Case cases[] = {
        {"text/html article", "Content-Type: text/html\r\n\r\n" + html + "\r\n"},
        {"X-HTML article", "X-HTML: 1\r\n\r\n" + html + "\r\n"},
        {"quoted-printable HTML article",
         "Content-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n=3Cimg src=3Dx "
         "onerror=3Dalert(1)=3E\r\n"},
        {"HTML part", "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"BB\"\r\n\r\n--BB\r\n"
                      "Content-Type: text/html\r\n\r\n" + html + "\r\n--BB--\r\n"},
        {"base64 HTML part",
         "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"BB\"\r\n\r\n--BB\r\n"
         "Content-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "PGltZyBzcmM9eCBvbmVycm9yPWFsZXJ0KDEpPg==\r\n--BB--\r\n"},
        {"quoted-printable HTML part",
         "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"BB\"\r\n\r\n--BB\r\n"
         "Content-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "=3Cimg src=3Dx onerror=3Dalert(1)=3E\r\n--BB--\r\n"},
    };
    // Both rounds expect the same result, which shows that the allow settings do not reach HTML
    // articles.
    for (bool allow : {false, true}) {
        for (IniKey k : {I_ALLOW_SCRIPT, I_ALLOW_JAVA, I_ALLOW_FORM}) webtest::set(k, allow ? "true" : "");
        for (const Case &c : cases) {
            article_reset();
            cgi_reset();
            webtest::set(I_ALLOW, "*");
            query_parse("group=g&item=3");
            fill("Subject: s\r\n" + c.article);
            webtest::Page page;
            ws().done_content = 1;
            tpl_init_item();
            tpl_show_item();
            std::string t = page.text();
            EXPECT_EQ(t.find("<img"), std::string::npos) << c.why << "\n" << t;
            EXPECT_EQ(t.find("<a href=\"javascript"), std::string::npos) << c.why << "\n" << t;
            // The two checks above would also pass on an empty page. This one makes sure the tag
            // is still shown to the reader, as text.
            EXPECT_NE(t.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << c.why << "\n" << t;
        }
    }
}

TEST(Article, ReflowedBodyIsEscapedAfterWideBytesAndInJisRuns) {
    webtest::set(I_ALLOW, "*");
    // These settings send the body through the reflowing code, which has to escape as the plain
    // path does.
    webtest::set(I_KEEP_FORMATING, "true");
    webtest::set(I_WRAP_TEXT, "72");
    query_parse("group=g&item=3");
    // Two ways for a < to slip past an escaper that works in double-byte characters: right after
    // the byte 80, where it could be taken for the second half of a pair, and between the escapes
    // that open and close a JIS run, where every two bytes are one character.
    fill("Subject: s\r\n\r\n\x80<img src=x onerror=alert(1)>\r\n\033$B<b onclick=x>\033(B\r\n");
    webtest::Page page;
    ws().done_content = 1;
    tpl_init_item();
    tpl_show_item();
    std::string t = page.text();
    EXPECT_EQ(t.find("<img"), std::string::npos) << t;
    EXPECT_EQ(t.find("<b "), std::string::npos) << t;
}
