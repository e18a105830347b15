// Tests of the template engine (web/tpl.cpp).
#include "web/tpl.h"

#include <gtest/gtest.h>

#include "tests/web/web_fixture.h"
#include "web/cgi.h"

namespace {
// A template directory with one template; the page it shows.
std::string show(const std::string &text, const char *query = "") {
    // The folder lives as long as this call, so the result is the page text and callers cannot
    // open the templates afterwards.
    testutil::TempDir dir;
    testutil::write_file(dir.file("t.tpl"), text);
    testutil::write_file(dir.file("inc.tpl"), "included %%v%%\n");
    webtest::set(I_TEMPLATES, dir.path.c_str());
    query_parse(query);
    // With the header marked as sent, the page holds the template output alone and can be compared
    // exactly.
    ws().done_content = 1;
    webtest::Page page;
    tpl_show("t.tpl");
    return page.text();
}
}  // namespace

// Lines that are empty, or become empty through an unset variable, are left out. A value is
// inserted once and not expanded again, so %%user%% from the variable loop appears as it stands,
// and a reference without its closing marks is copied unchanged.
TEST(Tpl, ReferencesAndBlankLines) {
    var_set("v", "value");
    var_set("loop", "%%user%%");
    EXPECT_EQ(show("a %%v%% b\n\n%%nothing%%\n%%loop%%\nopen %%v\n"), "a value b\n%%user%%\nopen %%v\n");
}

// A variable with the value false counts as unset. In the skipped block the inner else must pair
// with the inner ifdef; if it were taken for the outer one, E would show. The outer else then
// gives G.
TEST(Tpl, Conditions) {
    var_set("yes", "1");
    var_set("no", "false");
    const char *t =
        "%%ifdef%%yes%%\nA\n%%else%%\nB\n%%endif%%\n"
        "%%ifdef%%no%%\nC\n%%ifdef%%yes%%\nD\n%%else%%\nE\n%%endif%%\nF\n%%else%%\nG\n%%endif%%\n"
        "%%ifdef%%unset%%\nH\n%%endif%%\nI\n";
    EXPECT_EQ(show(t), "A\nG\nI\n");
}

TEST(Tpl, CgiAndGroupConditions) {
    setenv("HTTP_USER_AGENT", "Mozilla/5.0", 1);
    EXPECT_EQ(show("%%ifcgi%%HTTP_USER_AGENT%%*mozilla*%%\nyes\n%%endif%%\n"
                   "%%ifcgi%%HTTP_USER_AGENT%%*Mozilla*%%\nno\n%%endif%%\n"
                   "%%ifgroup%%comp.*%%\ngroup\n%%endif%%\n",
                   "group=comp.lang.c"),
              "yes\ngroup\n");
}

TEST(Tpl, EnvironmentCookiesAndInclude) {
    setenv("REMOTE_ADDR", "10.1.2.3", 1);
    setenv("HTTP_COOKIE", "a=1; vopal_user=joe; b=2", 1);
    var_set("v", "x");
    // The prefixes e_ and cookie_ select the environment and the cookies. 31 characters reach just
    // to the word Include, which begins the message for the template that does not exist.
    EXPECT_EQ(show("%%e_REMOTE_ADDR%% %%cookie_vopal_user%%\n%%include%%inc.tpl%%\n%%include%%none.tpl%%\n")
                  .substr(0, 31),
              "10.1.2.3 joe\nincluded x\nInclude");
    // The double quote becomes &#34; so that a cookie shown inside an attribute cannot end that
    // attribute.
    setenv("HTTP_USER_AGENT", "<img src=x onerror=alert(1)>", 1);
    setenv("HTTP_COOKIE", "c=\"><script>alert(2)</script>", 1);
    EXPECT_EQ(show("%%e_HTTP_USER_AGENT%% <a title=\"%%cookie_c%%\">\n"),
              "&lt;img src=x onerror=alert(1)&gt; <a title=\"&#34;&gt;&lt;script&gt;alert(2)&lt;/script&gt;\">\n")
        << "request values are escaped where a template shows them";
    // The environment belongs to the process and is not part of the reset between tests, so the
    // test removes what it set.
    unsetenv("HTTP_USER_AGENT");
    unsetenv("HTTP_COOKIE");
    unsetenv("REMOTE_ADDR");
}

// tpl names a folder below the templates and top names a file. A name with a path in it is not
// used: tplname stays empty and top falls back to top.tpl. The second half shows that plain names
// do pass.
TEST(Tpl, TemplateNamesFromTheRequestAreChecked) {
    testutil::TempDir dir;
    webtest::set(I_TEMPLATES, dir.path.c_str());
    query_parse("tpl=../x&top=../../etc/passwd.tpl");
    tpl_init();
    EXPECT_STREQ(tplname(), "");
    EXPECT_STREQ(var_find("top"), "top.tpl");
    cgi_reset();
    query_parse("tpl=blue&top=front.tpl");
    tpl_init();
    EXPECT_STREQ(var_find("top"), "front.tpl");
    EXPECT_EQ(std::string(file_tpl("a.tpl")), dir.path + "/blue/a.tpl");
}

// The directive stores an opening and a closing text for a level, and they remain after the page
// is done. Level 5 was not set and level 12 is not accepted, and both read as empty strings.
TEST(Tpl, IndentDirective) {
    show("%%indent%%2%%<ul>%%</ul>%%\n%%indent%%12%%x%%y%%\n");
    EXPECT_STREQ(tpl_indenton(2), "<ul>");
    EXPECT_STREQ(tpl_indentoff(2), "</ul>");
    EXPECT_STREQ(tpl_indenton(5), "");
    EXPECT_STREQ(tpl_indenton(12), "");
}

// The query is decoded first, so the group is comp.lang.c++; groupe and the links hold it encoded
// again, as a bare + in a link would be read as a blank. A gl_ field becomes a variable, with an
// encoded twin ending in _r.
TEST(Tpl, StandardVariablesAndGlFields) {
    ws().isquery = 1;
    snprintf(ws().path_script, sizeof ws().path_script, "/cgi/news");
    query_parse("group=comp.lang.c%2b%2b&gl_colour=dark+red");
    tpl_init();
    EXPECT_STREQ(var_find("isquery"), "TRUE");
    EXPECT_STREQ(var_find("groupe"), "comp.lang.c%2b%2b");
    EXPECT_STREQ(var_find("b_post"), "/cgi/news?cmd=post&group=comp.lang.c%2b%2b&utag=");
    EXPECT_STREQ(var_find("b_topgroups"), "/cgi/news?cmd=list&utag=");
    EXPECT_STREQ(var_find("gl_colour"), "dark red");
    EXPECT_STREQ(var_find("gl_colour_r"), "dark+red");
}

TEST(Tpl, MissingTemplate) {
    testutil::TempDir dir;
    webtest::set(I_TEMPLATES, dir.path.c_str());
    ws().done_content = 1;
    webtest::Page page;
    tpl_show("absent.tpl");
    // The message names the full path, so a wrong template setting can be seen from the page.
    EXPECT_NE(page.text().find("Cannot open {" + dir.path + "/absent.tpl}"), std::string::npos);
}

// Every form that sends to the reader itself gets the login's token, the
// administrator's own templates too; a form of another site never does.
TEST(Tpl, FormsToTheReaderCarryTheToken) {
    // An action is compared with this path to decide whether a form belongs to the reader, so it
    // must be set before the cases run.
    snprintf(ws().path_script, sizeof ws().path_script, "/cgi-bin/news.cgi");
    const std::string field = "<input type=\"hidden\" name=\"token\" value=\"ab12\">";
    struct Case {
        const char *why, *text;
        bool gets;
    };
    const Case cases[] = {
        {"the reader's own path", "<form action=\"/cgi-bin/news.cgi\" method=get>", true},
        {"no action", "<FORM method=\"post\">", true},
        {"an empty action", "<form action='' >", true},
        {"an unquoted action", "<form method=get action=/cgi-bin/news.cgi>", true},
        {"another site", "<form action=\"http://x.example/search\">", false},
        {"another program here", "<form action=\"/cgi-bin/other.cgi\">", false},
        {"no form tag", "<formula> <input action=\"\">", false},
    };
    var_set("token", "ab12");
    for (const Case &c : cases) {
        std::string out = tpl_token_forms(std::string("x ") + c.text + " y");
        EXPECT_EQ(out.find(field) != std::string::npos, c.gets) << c.why << "\n" << out;
        if (c.gets) {
            // The field goes directly behind the form tag and the text around it stays untouched.
            EXPECT_EQ(out, std::string("x ") + c.text + field + " y") << c.why;
        }
    }
    // Each form in a text gets its own field, so the search must go on after the first insertion.
    std::string two = tpl_token_forms("<form><input name=a></form><form action=\"\">");
    EXPECT_EQ(two, "<form>" + field + "<input name=a></form><form action=\"\">" + field);
    var_set("token", "");
    EXPECT_EQ(tpl_token_forms("<form>"), "<form>") << "no login, no field";
}
