// Tests of the listing table, its order and the row text functions
// (web/xover.cpp).
#include "web/xover.h"

#include <gtest/gtest.h>

#include "tests/web/web_fixture.h"
#include "web/tpl.h"

// Pins down how article overview lines become table rows, which rows count as thread roots, and
// how a template prints them. show_xline splits a tab-separated line into number, subject, sender,
// date, message-id, references, bytes and lines and adds it to the shared listing; the tests set
// options such as rootonly before feeding lines. The row text functions are checked apart from the
// table.
TEST(Rows, TextFunctions) {
    EXPECT_EQ(show_kbytes(1500), "1.5k");
    EXPECT_EQ(show_kbytes(20000), "20k");
    EXPECT_EQ(show_kbytes(2500000), "2.5M");
    // Sizes are divided by 1000; 0.999 with two decimals rounds to 1.00.
    EXPECT_EQ(show_kbytes(999), "1.00k");
    EXPECT_EQ(h_date_numeric("Tue, 15 Dec 2026 08:05:00 GMT"), "15.12.2026 08:05");
    EXPECT_EQ(h_date_trim("Tue, 15 Dec 2026 08:05:00 GMT"), "15 Dec 2026");
    EXPECT_EQ(h_from_trim("Joe Bloggs <joe@example.com>"), "Joe Bloggs ");
    EXPECT_EQ(h_from_email("Joe Bloggs <joe@example.com>"), "joe@example.com");
    EXPECT_EQ(h_from_trim("joe@example.com (Joe)"), "Joe");
    EXPECT_EQ(h_from_trim("<joe@example.com>"), "joe@example.com");
    std::string s60(60, 's'), s61(61, 's');
    EXPECT_EQ(h_trim(s60.c_str(), 60), s60);
    // The limit counts kept text only: 61 characters give 60 and three dots, 63 in all.
    EXPECT_EQ(h_trim(s61.c_str(), 60), s60 + "...");
    EXPECT_STREQ(month_n("DEC"), "12");
    EXPECT_STREQ(month_n("xyz"), "1");
    EXPECT_LT(date_tonum("1 Jan 2026 00:00"), date_tonum("2 Jan 2026 00:00"));
}

TEST(Rows, ReferencesAndSubjects) {
    EXPECT_EQ(ref_depth(""), 1);
    EXPECT_EQ(ref_depth("<a> <b>"), 3);
    // Depth is the number of references plus one, held at 9; ten references would otherwise give
    // 11.
    EXPECT_EQ(ref_depth("<1> <2> <3> <4> <5> <6> <7> <8> <9> <10>"), 9);
    EXPECT_EQ(subj_cmp("Re: Hello world", "hello WORLD"), 1);
    EXPECT_EQ(subj_cmp("Hello", "Goodbye"), 0);
    EXPECT_STREQ(lib_nore("Re: Hello"), "hello");
}

TEST(Listing, ThreadsKeepOneRootPerSubject) {
    listing().rootonly = 1;
    show_xline("1\tHello\ta@b\tdate\t<1@x>\t\t100\t2");
    show_xline("2\tRe: hello\ta@b\tdate\t<2@x>\t\t100\t2");
    show_xline("3\tOther\ta@b\tdate\t<3@x>\t<1@x>\t100\t2");
    EXPECT_EQ(xtable().size(), 1u) << "same subject key, and a line with references, are not roots";
    EXPECT_EQ(xtable_all().size(), 3u);
    estimate_thread_counts();
    EXPECT_EQ(xtable()[0].titems, 3);
}

TEST(Listing, FieldsAndSearchHits) {
    // The search fields follow the eight fixed ones and carry a label, which is not stored with
    // the value.
    show_xline("7\tSubj\tFrom\tDate\t<m@x>\t<r@x>\t1234\t20\tfts_score: 88\tfts_group: comp.x:7");
    ASSERT_EQ(xtable().size(), 1u);
    const XEntry &e = xtable()[0];
    EXPECT_EQ(e.item, 7);
    EXPECT_EQ(e.mid, "<m@x>");
    EXPECT_EQ(e.ref, "<r@x>");
    EXPECT_EQ(e.bytes, "1234");
    EXPECT_EQ(e.lines, "20");
    EXPECT_EQ(e.score, "88");
    EXPECT_EQ(e.group, "comp.x:7");
}

TEST(Listing, ThreadOrderAndIndent) {
    webtest::Page page;
    webtest::set(I_ALLOW, "*");
    listing().group = "g";
    show_xline("1\tRoot\tf\td\t<1@x>\t\t1\t1");
    show_xline("2\tOther\tf\td\t<2@x>\t\t1\t1");
    show_xline("3\tRe: Root\tf\td\t<3@x>\t<1@x>\t1\t1");
    show_xline("4\tRe: lost\tf\td\t<4@x>\t<gone@x>\t1\t1");
    testutil::TempDir dir;
    // Level 1 is wrapped in square brackets and level 2 in round ones, so the output shows where
    // each opens and closes.
    testutil::write_file(dir.file("t.tpl"),
                         "%%indent%%1%%[%%]%%\n%%indent%%2%%(%%)%%\n%%begin_item%%\n%%item_n%%|\n%%end_item%%\n");
    webtest::set(I_TEMPLATES, dir.path.c_str());
    ws().done_content = 1;
    tpl_show("t.tpl");
    // Newest first: 4 starts a thread of its own, 2, then 1 with its reply 3 indented.
    EXPECT_EQ(page.text(), "[4  |\n2  |\n1  |\n(3  |\n)]");
}
