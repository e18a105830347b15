// Tests of the CGI input (web/cgi.cpp): the query, URL-encoded and
// multipart bodies, uploads.
#include "web/cgi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/web/web_fixture.h"

TEST(Cgi, QueryFields) {
    // A raw + is a blank while %2b is a real plus sign, so both spellings are tried. A field
    // without = is stored with an empty value, which query_find returns for a missing field too:
    // the caller cannot tell flag from none.
    ASSERT_EQ(query_parse("cmd=xover&group=comp.lang.c%2b%2b&v=a+b&flag"), 1);
    EXPECT_STREQ(query_find("group"), "comp.lang.c++");
    EXPECT_STREQ(query_find("v"), "a b");
    EXPECT_STREQ(query_find("flag"), "");
    EXPECT_STREQ(query_find("none"), "");
}

TEST(Cgi, OverLongQueryFieldIsRefused) {
    // The limit of 400 characters holds for the name and for the value. 400 is accepted, and with
    // 401 query_parse returns 0 on either side of the = sign.
    std::string ok(400, 'n'), bad(401, 'n');
    EXPECT_EQ(query_parse((ok + "=1").c_str()), 1);
    cgi_reset();
    EXPECT_EQ(query_parse((bad + "=1").c_str()), 0);
    cgi_reset();
    EXPECT_EQ(query_parse(("x=" + bad).c_str()), 0);
}

TEST(Cgi, PathAfterQueryIsFname) {
    // The last piece begins with a slash and has no name of its own. It is stored as fname without
    // the slash, which lets a link end in a file name.
    query_parse("cmd=article&part=2&/picture.jpg");
    EXPECT_STREQ(query_find("fname"), "picture.jpg");
}

TEST(Cgi, ForcedItem) {
    query_parse("item=5");
    // The forced number is set after the parse and still wins over the 5 given in the query.
    set_real_item(120);
    EXPECT_STREQ(query_find("item"), "120");
}

namespace {
// Runs form_get on a body given through a file as standard input.
void post_body(const std::string &type, const std::string &body) {
    FILE *f = tmpfile();
    fwrite(body.data(), 1, body.size(), f);
    // The writes leave the position at the end of the file, so without the rewind form_get would
    // find no input.
    rewind(f);
    ws().mystdin = f;
    // The length tells a CGI program how much to read from its input. The last argument lets a
    // second call replace the values of the first.
    setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
    setenv("CONTENT_TYPE", type.c_str(), 1);
    form_get();
}
}  // namespace

TEST(Cgi, UrlEncodedBodyAndEitherFind) {
    query_parse("a=query&b=query");
    post_body("application/x-www-form-urlencoded", "a=&c=x%20y+z");
    EXPECT_STREQ(form_find("c"), "x y z");
    EXPECT_STREQ(either_find("a"), "") << "an empty form field hides the query field";
    // b is not in the form at all, and only then is the query asked.
    EXPECT_STREQ(either_find("b"), "query");
}

TEST(Cgi, MultipartFieldsAndUpload) {
    testutil::TempDir dir;
    webtest::set(I_WORKAREA, dir.path.c_str());
    // The CR LF before a delimiter belongs to the delimiter. The message therefore keeps the line
    // end between its two lines and loses the last one, and the file keeps the first of the two
    // line ends that close it.
    std::string body =
        "--XX\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\nline one\r\nline two\r\n"
        "--XX\r\nContent-Disposition: form-data; name=\"attach\"; filename=\"C:\\dir\\pic.gif\"\r\n"
        "Content-Type: image/gif\r\n\r\nGIF89a\r\nmore\r\n\r\n--XX--\r\n";
    post_body("multipart/form-data; boundary=XX", body);
    EXPECT_STREQ(form_find("message"), "line one\r\nline two");
    EXPECT_STREQ(attach_type(), "image/gif");
    EXPECT_STREQ(attach_justname(), "pic.gif");
    // The form field holds the path of the saved file in the work area, not the name the browser
    // sent. It is asserted because the next lines read and delete that path.
    ASSERT_STREQ(form_find("attach"), attach_fname());
    EXPECT_EQ(testutil::read_file(attach_fname()), "GIF89a\r\nmore\r\n") << "the delimiter's CR LF is not written";
    unlink(attach_fname());
}

// An upload up to upload_max is kept whole; one byte more is refused: its
// file goes at once, the field is left out, and the fields after it are
// still read.
TEST(Cgi, UploadLimit) {
    struct Case {
        size_t size;
        bool kept;
    };
    for (const Case &c : {Case{4000, true}, Case{4001, false}}) {
        cgi_reset();
        testutil::TempDir dir;
        webtest::set(I_WORKAREA, dir.path.c_str());
        webtest::set(I_UPLOAD_MAX, "4000");
        // Two characters fewer than the wanted size, since the CR LF added next brings it to
        // exactly 4000 or 4001.
        std::string data(c.size - 2, 'd');
        data += "\r\n";  // a CR LF of the file's own counts too
        post_body("multipart/form-data; boundary=XX",
                  "--XX\r\nContent-Disposition: form-data; name=\"attach\"; filename=\"f.bin\"\r\n\r\n" + data +
                      "\r\n--XX\r\nContent-Disposition: form-data; name=\"after\"\r\n\r\nyes\r\n--XX--\r\n");
        EXPECT_STREQ(form_find("after"), "yes") << c.size;
        EXPECT_EQ(upload_refused(), !c.kept) << c.size;
        EXPECT_EQ(form_has("attach"), c.kept) << c.size;
        // Looks at the disk itself: a refused upload must leave no file behind, even a partly
        // written one.
        EXPECT_EQ(access(attach_fname(), F_OK) == 0, c.kept) << c.size;
        if (c.kept) {
            EXPECT_EQ(testutil::read_file(attach_fname()), data);
        }
    }
}
