// Tests of the request front's helpers (web/front.cpp).
#include "web/front.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/web/web_fixture.h"
#include "web/cgi.h"
#include "web/msg.h"
#include "web/tpl.h"

TEST(Front, Buttons) {
    query_parse("cmd_read=Read&cmd_up.x=10&cmd_down=");
    EXPECT_EQ(ispressed("cmd_read"), 1);
    EXPECT_EQ(ispressed("cmd_up"), 1) << "an image button sends name.x";
    EXPECT_EQ(ispressed("cmd_down"), 0) << "an empty field is not pressed";
    EXPECT_EQ(ispressed("cmd_next"), 0);
}

// The result is the text after the colon of the decoded pair, so the user name is dropped. Failure
// gives an empty string and not null, which is why these cases compare with "".
TEST(Front, BasicAuthorisation) {
    EXPECT_STREQ(decode_basic("Basic am9lOnNlY3JldA=="), "secret");  // joe:secret
    EXPECT_STREQ(decode_basic("Basic am9l"), "") << "no colon, no password";
    EXPECT_STREQ(decode_basic("Digest xyz"), "");
    EXPECT_STREQ(decode_basic("Basic"), "");
}

TEST(Front, BannedAddresses) {
    testutil::TempDir dir;
    testutil::write_file(dir.file("ban"), "# 10.0.0.1 commented\n10.0.0.2 a comment\n10.0.0.3\r\n");
    EXPECT_EQ(ip_banned("10.0.0.2"), 0) << "no ban file set";
    webtest::set(I_IP_BAN_FILE, dir.file("ban").c_str());
    EXPECT_EQ(ip_banned("10.0.0.1"), 0);
    EXPECT_EQ(ip_banned("10.0.0.2"), 1);
    EXPECT_EQ(ip_banned("10.0.0.3"), 1);
    EXPECT_EQ(ip_banned("10.0.0.33"), 0);
    // A setting that names a file which does not exist acts like no setting: the address banned a
    // moment ago gets 0.
    webtest::set(I_IP_BAN_FILE, dir.file("missing").c_str());
    EXPECT_EQ(ip_banned("10.0.0.2"), 0);
}

TEST(Front, HeaderOnceAndContentType) {
    webtest::Page page;
    // While skip_content is set, do_content writes nothing. do_content_force writes the header in
    // spite of it, and the do_content after that must not add a second one.
    ws().skip_content = 1;
    do_content();
    EXPECT_EQ(page.text(), "");
    do_content_force();
    do_content();
    EXPECT_EQ(page.text(), "Content-type: text/html; charset=UTF-8\n\n");
    // The header text compared above is 40 characters long, so this count is not simply its
    // length.
    EXPECT_EQ(page_size(), 30);
    // The pages are UTF-8, whatever charset the setting names.
    struct Case {
        const char *setting, *want;
    };
    for (const Case &c : {Case{"text/html; charset=iso-8859-1", "text/html; charset=UTF-8"},
                          Case{"text/plain", "text/plain; charset=UTF-8"}}) {
        // An existing charset is replaced and a missing one is added; the media type in front of
        // it stays as set.
        webtest::set(I_CONTENT_TYPE, c.setting);
        EXPECT_STREQ(content_type(), c.want) << c.setting;
    }
}

// Both templates exist, so the output proves which one was chosen: the collected text begins with
// 423, hence missing.tpl. The angle brackets come back as entities because the error text may
// quote what the request sent.
TEST(Front, ErrorPageChoosesMissingFor423) {
    testutil::TempDir dir;
    testutil::write_file(dir.file("missing.tpl"), "missing: %%error%%\n");
    testutil::write_file(dir.file("error.tpl"), "error: %%error%%\n");
    webtest::set(I_TEMPLATES, dir.path.c_str());
    snprintf(ws().log_file, sizeof ws().log_file, "%s", dir.file("log").c_str());
    webtest::Page page;
    zmsg("423 no such article <x>");
    show_error();
    EXPECT_EQ(page.text(), "Content-type: text/html; charset=UTF-8\n\nmissing: 423 no such article &lt;x&gt;\n");
    show_error();
    EXPECT_NE(page.text().find("<br>Not found ("), std::string::npos) << "a second error page is one line";
}

// The settings file is found through the current directory and the script name, so the test must
// enter the folder before ini_read and can leave it once both pages are written.
TEST(Front, DiagnosticPagesHidePasswords) {
    testutil::TempDir dir;
    char old[4096];
    getcwd(old, sizeof old);
    chdir(dir.path.c_str());
    testutil::write_file(dir.file("news.ini"), "newshost h\nvopalctl_pass topsecret\npass alsosecret\nshowini true\n");
    setenv("SCRIPT_NAME", "/news.cgi", 1);
    setenv("AUTH_PASSWORD", "envsecret", 1);
    setenv("HTTP_AUTHORIZATION", "Basic c2VjcmV0", 1);
    ini_read("/news.cgi");
    webtest::Page page;
    display_info("/news.cgi");
    r_xdebug();
    chdir(old);
    // The page and the collected errors are searched as one text, so a password that reached
    // either of them fails the test.
    std::string t = page.text() + etext();
    EXPECT_NE(t.find("newshost h<br>"), std::string::npos);
    EXPECT_NE(t.find("Config (newshost) = (h)"), std::string::npos);
    // One search covers both passwords of the file and the one in the environment, as their values
    // share this ending.
    EXPECT_EQ(t.find("secret"), std::string::npos);
    EXPECT_EQ(t.find("c2VjcmV0"), std::string::npos);
    webtest::set(I_SHOWINI, "");
    webtest::Page off;
    // Marking the header as sent keeps it out of the page, so the whole output can be compared
    // with the one line.
    ws().done_content = 1;
    display_info("/news.cgi");
    EXPECT_EQ(off.text(), "showini currently disabled - to enable add 'showini true' setting in vopalweb.ini<br>\n");
}
