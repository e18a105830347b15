// Tests of the manager's CGI input and encoders: query and form pairs,
// their limits, the multipart reader, the HTML and URL encoders and the
// Base64 decoder.
#include "vmgr/cgilib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/testutil.h"

using namespace vmgr;

namespace {

// Puts the text in a temporary file, rewound so that form_get_from reads it from the start, and
// sets CONTENT_LENGTH to its size. The caller closes the file. A test that wants another length
// must set the variable after this call, since the call overwrites it.
FILE *body(const std::string &text) {
    FILE *f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    setenv("CONTENT_LENGTH", std::to_string(text.size()).c_str(), 1);
    return f;
}

TEST(CgiQuery, PairsAreDecodedThenSplit) {
    // The %3d in e turns into an = inside the value and does not split the pair again. A name
    // without =, like d, gives the same empty string as a name that is absent, like zz.
    setenv("QUERY_STRING", "a=1&b=2+3&c=%41&d&e=x%3dy&f=%zz", 1);
    query_get();
    EXPECT_STREQ(query_find("a"), "1");
    EXPECT_STREQ(query_find("b"), "2 3");
    EXPECT_STREQ(query_find("c"), "A");
    EXPECT_STREQ(query_find("d"), "");
    EXPECT_STREQ(query_find("e"), "x=y");
    EXPECT_STREQ(query_find("f"), "%zz") << "a % without two hex digits stays";
    EXPECT_STREQ(query_find("zz"), "");
}

TEST(CgiQuery, OverLongPairStopsAndDropsThePairBefore) {
    // The value alone is 1001 characters. Reading ends at that pair, so c is never stored, and a,
    // already read, is lost too.
    std::string q = "a=1&b=" + std::string(1001, 'x') + "&c=3";
    setenv("QUERY_STRING", q.c_str(), 1);
    query_get();
    EXPECT_STREQ(query_find("a"), "");
    EXPECT_STREQ(query_find("c"), "");
}

TEST(CgiForm, LimitsLineEndsAndQueryFallback) {
    setenv("QUERY_STRING", "q=from+query&x=query", 1);
    query_get();
    // Without a content type the body is read as URL-encoded pairs.
    unsetenv("CONTENT_TYPE");
    std::string big(801, 'v');
    FILE *f = body("x=form&big=" + big + "&text=l1%0D%0Al2%0Dl3&box=ON");
    form_get_from(f);
    fclose(f);
    EXPECT_STREQ(form_find("x"), "form") << "the form wins over the query";
    EXPECT_STREQ(form_find("q"), "from query");
    EXPECT_STREQ(form_find("big"), "") << "over 800 characters";
    EXPECT_EQ(std::string(form_find_big("big")), big);
    EXPECT_STREQ(form_find("text"), "l1\nl2\rl3") << "CR LF becomes LF, a lone CR stays";
    EXPECT_TRUE(form_true("box"));
    EXPECT_FALSE(form_true("x"));
    // x, big, text and box make four. The query's q is found by name but not counted, so index 4
    // is already past the end.
    EXPECT_EQ(form_n(), 4);
    char name[1000], value[1000];
    ASSERT_EQ(form_get_pair(0, name, value), 1);
    EXPECT_STREQ(name, "x");
    EXPECT_EQ(form_get_pair(4, name, value), 0);
}

TEST(CgiForm, BodyIsReadNoFurtherThanContentLength) {
    FILE *f = body("a=1&b=2");
    // Replaces the 7 set by body, so only "a=1" is read. As form_find falls back on the query, the
    // check on b also needs a query without b.
    setenv("CONTENT_LENGTH", "3", 1);
    form_get_from(f);
    fclose(f);
    EXPECT_STREQ(form_find("a"), "1");
    EXPECT_STREQ(form_find("b"), "");
}

TEST(CgiForm, MultipartFieldsAndAttachment) {
    testutil::TempDir d;
    // The attachment is written to the working directory, which is why d.file finds it below.
    ASSERT_EQ(chdir(d.path.c_str()), 0);
    std::string b = "XyZ";
    std::string text = "--" + b +
                       "\r\n"
                       "Content-Disposition: form-data; name=\"field\"\r\n\r\n"
                       "hello\r\n"
                       "--" +
                       b +
                       "\r\n"
                       "Content-Disposition: form-data; name=\"up\"; filename=\"a.txt\"\r\n"
                       "Content-Type: text/plain\r\n\r\n"
                       "line1\r\nline2\r\n"
                       "--" +
                       b + "--\r\n";
    setenv("CONTENT_TYPE", ("multipart/form-data; boundary=" + b).c_str(), 1);
    FILE *f = body(text);
    form_get_from(f);
    fclose(f);
    EXPECT_STREQ(form_find("field"), "hello");
    // For a file part the field's value is the file name sent; the data itself is in the file
    // form_attach_file names.
    EXPECT_STREQ(form_find("up"), "a.txt");
    ASSERT_STRNE(form_attach_file(), "");
    EXPECT_EQ(testutil::read_file(d.file(form_attach_file())), "line1\r\nline2")
        << "the CR LF before the boundary stays out";
    unsetenv("CONTENT_TYPE");
}

// A multipart body of one file part named by the header lines given,
// holding data.
std::string file_form(const std::string &headers, const std::string &data) {
    // Each header line must bring its own CR LF; the one added after them makes the blank line
    // that ends the headers.
    return "--XyZ\r\n" + headers + "\r\n" + data + "\r\n--XyZ--\r\n";
}

// The iterator's own descriptor is counted too, in every call, so it cancels out when two counts
// are compared.
int open_descriptors() {
    int n = 0;
    for (auto &e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.is_symlink();
    return n;
}

// However many header lines of a part name a file, it opens one; the file
// goes when the request ends.
TEST(CgiForm, AFilePartOpensOneFileThatGoesWhenTheRequestEnds) {
    testutil::TempDir d;
    ASSERT_EQ(chdir(d.path.c_str()), 0);
    std::string headers = "Content-Disposition: form-data; name=\"up\"; filename=\"a\"\r\n";
    // With the first line this makes 1101 lines naming a file, above the common limit of 1024 open
    // descriptors.
    for (int i = 0; i < 1100; i++) headers += " filename=\"a\"\r\n";
    setenv("CONTENT_TYPE", "multipart/form-data; boundary=XyZ", 1);
    FILE *f = body(file_form(headers, "data"));
    // Counted after body and compared before fclose, so the body's own descriptor is in both
    // counts.
    int before = open_descriptors();
    form_get_from(f);
    EXPECT_EQ(open_descriptors(), before) << "every file the reader opened is closed";
    fclose(f);
    // The path is kept now because form_done empties the name.
    std::string file = d.file(form_attach_file());
    EXPECT_EQ(testutil::read_file(file), "data");
    form_done();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_STREQ(form_attach_file(), "");
    unsetenv("CONTENT_TYPE");
}

TEST(CgiForm, AFilePartPastTheUploadLimitIsNotKept) {
    struct Case {
        const char *why;
        long limit;
        size_t size;
        bool lines, refused;
    };
    // A limit of 0 selects the default of 1000000 bytes.
    const Case cases[] = {
        {"at the limit", 1000, 1000, false, false},
        {"one byte past it", 1000, 1001, false, true},
        {"in lines, at it", 1000, 1000, true, false},
        {"in lines, past it", 1000, 1001, true, true},
        {"the default", 0, 1000000, false, false},
        {"past the default", 0, 1000001, false, true},
    };
    for (const Case &c : cases) {
        testutil::TempDir d;
        ASSERT_EQ(chdir(d.path.c_str()), 0);
        cgi_clear();
        form_set_upload_max(c.limit);
        std::string data(c.size, 'x');
        // Overwrites two bytes in every 100 with CR LF, so the size stays the same and line ends
        // count towards the limit. At 1000 bytes the last goes in at 898, as 998 + 2 is not below
        // 1000, and the data never ends in a CR LF.
        for (size_t at = 98; c.lines && at + 2 < data.size(); at += 100) data.replace(at, 2, "\r\n");
        setenv("CONTENT_TYPE", "multipart/form-data; boundary=XyZ", 1);
        FILE *f = body(
            file_form("Content-Disposition: form-data; name=\"up\"; filename=\"a\"\r\n", data));
        form_get_from(f);
        fclose(f);
        EXPECT_EQ(form_upload_refused(), c.refused) << c.why;
        if (!c.refused) {
            EXPECT_EQ(testutil::read_file(d.file(form_attach_file())), data) << c.why;
        }
        form_done();
        unsetenv("CONTENT_TYPE");
    }
}

TEST(CgiEncode, HtmlAndUrlEncoders) {
    EXPECT_STREQ(value_encode("a<b & \"c\""), "a&lt;b &amp; &#34;c&#34;");
    EXPECT_STREQ(text_encode("a<b & \"c\""), "a&lt;b &amp; \"c\"");
    // In UTF-8 c3 opens a two-byte character. An encoder that copied the next byte along with it
    // would let the < through.
    EXPECT_STREQ(text_encode("\xc3<img src=x onerror=alert(1)>"),
                 "\xc3&lt;img src=x onerror=alert(1)&gt;")
        << "a byte of 128 or more lets nothing after it through unescaped";
    EXPECT_STREQ(towww("a+b&c d"), "a%2bb%26c+d");
    std::string long_text(5000, '<');
    // Each < becomes the four characters of &lt;, so 5000 give 20000.
    EXPECT_EQ(std::string(value_encode(long_text.c_str())).size(), 20000u) << "never cut";
}

TEST(CgiEncode, Base64) {
    unsigned char out[64];
    // Twelve characters give nine bytes. The result is the byte count, and the string below is
    // built from it, not from a closing null.
    int n = decode_base64("dXNlcjpwYXNz", out);
    ASSERT_EQ(n, 9);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 9), "user:pass");
    // Each = of padding takes one byte off the three that four characters give.
    EXPECT_EQ(decode_base64("YWI=", out), 2);
    EXPECT_EQ(decode_base64("YQ==", out), 1);
    // A character outside the Base64 alphabet makes the whole call return -1.
    EXPECT_EQ(decode_base64("Y!==", out), -1);
}

}  // namespace
