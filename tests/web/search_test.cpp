// Tests of the search helpers (web/search.cpp).
#include "web/search.h"

#include <gtest/gtest.h>

#include <ctime>

#include "tests/web/web_fixture.h"
#include "web/cgi.h"
#include "web/tpl.h"

// Seven days are 7 * 86400 = 604800 seconds. The clock is read twice, once in form_date and once
// here, so a difference of up to 2 seconds is accepted.
TEST(Search, DayOffsets) {
    EXPECT_EQ(form_date(""), 0);
    EXPECT_EQ(form_date("-9999"), 0);
    long t = form_date("-7");
    long want = static_cast<long>(time(nullptr)) - 604800;
    EXPECT_LE(labs(t - want), 2);
}

// The buttons move by 30: from 1 to 30 the next page is 30 to 60, and there is nothing before it,
// so b_prev is empty. From 90 the previous page is 60 to 90, although the range shown spans 10.
TEST(Search, PageButtons) {
    snprintf(ws().path_script, sizeof ws().path_script, "/s");
    tpl_init_sbar(1, 30, 100, "news server");
    EXPECT_STREQ(var_find("b_next"), "/s?cmd=r_search&key=news+server&from=30&to=60&utag=");
    EXPECT_STREQ(var_find("b_prev"), "");
    EXPECT_STREQ(var_find("from_down"), "30");
    EXPECT_STREQ(var_find("to_down"), "60");
    tpl_init_sbar(90, 100, 100, "x");
    EXPECT_STREQ(var_find("b_prev"), "/s?cmd=r_search&key=x&from=60&to=90&utag=");
    EXPECT_STREQ(var_find("from_up"), "60");
}

// A plain name ending in .tpl is shown. A slash, a leading ~ or another ending is refused without
// a word on the page.
TEST(Search, ShowfileRefusesPaths) {
    testutil::TempDir dir;
    testutil::write_file(dir.file("ok.tpl"), "shown\n");
    webtest::set(I_TEMPLATES, dir.path.c_str());
    ws().done_content = 1;
    struct Case {
        const char *query, *want;
    };
    const Case cases[] = {{"file=ok.tpl", "shown\n"}, {"file=../secret.tpl", ""}, {"file=ok.txt", ""},
                          {"file=~x.tpl", ""},     {"file=a/b.tpl", ""}};
    for (const Case &c : cases) {
        // Clears the file field of the case before, so each query is judged alone.
        cgi_reset();
        query_parse(c.query);
        webtest::Page page;
        r_showfile();
        EXPECT_EQ(page.text(), c.want) << c.query;
    }
}
