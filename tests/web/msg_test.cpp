// Tests of the reader's log and fatal stop (web/msg.cpp).
#include "web/msg.h"

#include <gtest/gtest.h>

#include "lib/hooks.h"
#include "lib/sary.h"
#include "tests/web/web_fixture.h"
#include "web/strheap.h"

// Every fatal error ends the page with "Crashing" and the process with
// status 1, whichever layer meets it: the library's own stops as much as
// the reader's.
TEST(MsgDeathTest, FatalErrorsEndThePageWithCrashing) {
    struct Case {
        const char *what;
        void (*fail)();
    } cases[] = {
        {"the library's die (an array subscript below 0)", [] { s_set(s_alloc(), -1, "x"); }},
        {"the reader's heap", [] { web::die("string alloc"); }},
        {"the library's fatal stop", [] { vopal_exit("test", __FILE__, __LINE__); }},
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(
            {
                ws().out = stderr;  // the page, where the death test sees it
                c.fail();
            },
            testing::ExitedWithCode(1), "Crashing\n")
            << c.what;
    }
}
