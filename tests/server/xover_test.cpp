// xover_test.cpp: the overview line format, the field list and the field
// look-up of XHDR.
#include <string>

#include "server/overview/xcache.h"
#include "server/overview/xover.h"
#include "tests/server/reading_fixture.h"

using Xover = ReadingTest;

namespace {
// The length is set by hand because xover_make takes the article's size from item_set_last_len,
// not from the text. The call must come first, and it lets a test claim 20000000 bytes for a short
// article.
std::string make(const std::string &art, int num, int len) {
    String a = ReadingTest::S(art);
    item_set_last_len(len);
    std::string line = ReadingTest::text(xover_make(a, num));
    str_free(a);
    return line;
}
}  // namespace

TEST_F(Xover, LineOfAnArticleIsByteExact) {
    init_xover();
    std::string art =
        "Path: a!b\r\nFrom: Poster <p@example.com>\r\nSubject: Hello world\r\n"
        "Date: 1 Jan 2026 10:00:00 GMT\r\nMessage-ID: <1@example.com>\r\n"
        "References: <0@example.com>\r\nLines: 40\r\nXref: host misc.test:1\r\n\r\nbody\r\n";
    // Bytes is the article length less one for each line: 2000 - 40 = 1960. Xref keeps its header
    // name in the line, while the fields before it are bare values.
    EXPECT_EQ(make(art, 1, 2000),
              "1\tHello world\tPoster <p@example.com>\t1 Jan 2026 10:00:00 GMT\t<1@example.com>\t"
              "<0@example.com>\t1960\t40\tXref: host misc.test:1\r\n");
}

// len is the size claimed for the article, not the size of head.
struct FieldCase {
    const char *why, *head;
    int len;
    const char *want;  // the part of the line after the number
};
// Missing headers leave empty fields, so the tabs still count out the positions, and an empty Xref
// keeps its name. With 50 lines and 20 bytes the subtraction would give -30, so 1000 is put in
// instead.
const FieldCase kFieldCases[] = {
    {"without Lines, Bytes is the article length", "Subject: s\r\n", 2000,
     "s\t\t\t\t\t2000\t\tXref: \r\n"},
    {"a tab in the subject becomes a blank", "Subject: a\tb\r\n", 10, "a b\t\t\t\t\t10\t\tXref: \r\n"},
    {"a Lines value that is no number counts 0", "Subject: s\r\nLines: many\r\n", 30,
     "s\t\t\t\t\t30\tmany\tXref: \r\n"},
    {"more Lines than bytes gives 1000", "Subject: s\r\nLines: 50\r\n", 20,
     "s\t\t\t\t\t1000\t50\tXref: \r\n"},
    {"over 10000000 bytes gives 4000000", "Subject: s\r\n", 20000000,
     "s\t\t\t\t\t4000000\t\tXref: \r\n"},
    {"header names compare without case", "SUBJECT: up\r\nmessage-id: <m@x>\r\n", 5,
     "up\t\t\t<m@x>\t\t5\t\tXref: \r\n"},
    {"a later line of the same name wins", "Subject: one\r\nSubject: two\r\n", 5,
     "two\t\t\t\t\t5\t\tXref: \r\n"},
    {"a folded subject joins", "Subject: fol\r\n ded\r\n", 5, "folded\t\t\t\t\t5\t\tXref: \r\n"},
};

TEST_F(Xover, FieldValues) {
    init_xover();
    for (const FieldCase &c : kFieldCases)
        EXPECT_EQ(make(std::string(c.head) + "\r\nbody\r\n", 9, c.len), std::string("9\t") + c.want)
            << c.why;
}

TEST_F(Xover, WalkStopsAtTheBodyOnlyOnceASubjectWasSeen) {
    init_xover();
    EXPECT_EQ(make("Subject: s\r\n\r\nFrom: body\r\n", 3, 5), "3\ts\t\t\t\t\t5\t\tXref: \r\n");
    // With no Subject before the blank line the walk goes on into the body and takes the one it
    // finds there.
    EXPECT_EQ(make("From: f\r\n\r\nSubject: in body\r\n", 3, 5),
              "3\tin body\tf\t\t\t\t5\t\tXref: \r\n");
}

TEST_F(Xover, ExtraFieldsFollowTheSettings) {
    // A name without a colon switches its field off, so Organization moves up to position 7, where
    // Xref stands by default.
    settings({"XOVER_EXTRA1 nocolon", "XOVER_EXTRA2 Organization:"});
    init_xover();
    EXPECT_EQ(make("Subject: s\r\nOrganization: Org\r\nXref: h a:1\r\n\r\n", 4, 5),
              "4\ts\t\t\t\t\t5\t\tOrganization: Org\r\n");
    EXPECT_EQ(item_isxover("xref"), -1);
    EXPECT_EQ(item_isxover("organization"), 7);
    EXPECT_TRUE(logged("Extra xover field {Organization:}"));

    settings({"XOVER_EXTRA2 X-Extra:"});
    // The field list is built by init_xover, so it has to run again after each change of settings.
    // Without XOVER_EXTRA1 the default Xref is back and X-Extra follows it.
    init_xover();
    EXPECT_EQ(make("Subject: s\r\nXref: h a:1\r\n\r\n", 4, 5),
              "4\ts\t\t\t\t\t5\t\tXref: h a:1\tX-Extra: \r\n");
}

// Positions count from 0 at the Subject, leaving out the article number. Case and a trailing colon
// make no difference.
TEST_F(Xover, FieldPositions) {
    init_xover();
    EXPECT_EQ(item_isxover("Subject"), 0);
    EXPECT_EQ(item_isxover("message-id:"), 3);
    EXPECT_EQ(item_isxover("LINES"), 6);
    EXPECT_EQ(item_isxover("Xref"), 7);
    EXPECT_EQ(item_isxover("Organization"), -1);
    EXPECT_EQ(item_isxover("Subj"), -1) << "names compare over their whole length";
    EXPECT_TRUE(logged("item: Not in xover database {Organization}"));
}

TEST_F(Xover, ValuesFromTheOverviewLine) {
    item_init();
    store(g, 5, article(5, "Xref: host misc.test:5\r\n"));
    EXPECT_STREQ(item_getahead_x(g, 5, 0, 0), "article 5");
    EXPECT_STREQ(item_getahead_x(g, 5, 7, 0), "host misc.test:5") << "the name and blank go";
    // Drops Xref, so that Lines at position 6 becomes the last field and borders on the line end.
    settings({"XOVER_EXTRA1 none"});
    init_xover();
    // The line built above still has its Xref field. Cache, reading state and file are all cleared
    // so that the next look-up builds the line anew with the shorter field list.
    xcache_init();
    item_xover_reset();
    unlink(xov_path(g).c_str());
    EXPECT_STREQ(item_getahead_x(g, 5, 6, 0), "1") << "the last field carries no line end";
    EXPECT_STREQ(item_getahead_x(g, 77, 0, 0), "");
    EXPECT_TRUE(logged("xhdr: Xover record not found"));
}

TEST_F(Xover, DetabcrBlanksLineBreaksAndTabs) {
    EXPECT_STREQ(detabcr("a\tb\rc\nd"), "a b c d");
    // The result is cut at 20000 characters, however long the input.
    EXPECT_EQ(strlen(detabcr(std::string(25000, 'y').c_str())), 20000u);
}
