// Tests of the group-editing CGI: logins against setfeed.ini, the site's
// block in newsfeeds.conf, showing and saving the group file. The files
// lie in the current directory; their names hold capitals, which the paths
// in setfeed.ini and newsfeeds.conf keep.
#include "vmgr/grpedit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/testutil.h"

using namespace vmgr;

namespace {

// A Site is one test's world: a temporary directory becomes the current one and receives the
// settings, the feeds file and two group files under relative names, so the chdir has to come
// before the writes. run() plays one CGI request against these files, and token() logs in through
// run().
struct Site {
    testutil::TempDir dir;
    Site() {
        EXPECT_EQ(chdir(dir.path.c_str()), 0);
        // The sites stand for different cases: abc has a group file, nogroups has a block without
        // a groups line, ab has a password but no block, and nofile has patterns where a file name
        // is expected. As ab is also the beginning of abc, a lookup that compared just a prefix
        // would pick the wrong line.
        testutil::write_file("setfeed.ini",
                             "NewsFeeds ./NewsFeeds.conf\nmachineip /cgi/grpedit\n"
                             "site abc pw1\nsite nogroups pw2\nsite ab pw3\nsite nofile pw4\n");
        // The block of other comes right after nogroups, so a search for a groups line that ran
        // past the end of its block would arrive at ./other.grp.
        testutil::write_file("NewsFeeds.conf",
                             "site me\n\tgroups *\n"
                             "site abc\n\tGroups ./Abc.grp\n"
                             "site nogroups\n\tmaxsize 100\n"
                             "site other\n\tgroups ./other.grp\n"
                             "site nofile\n\tgroups *,!alt.*\n");
        testutil::write_file("Abc.grp", "*\n!alt.<b>\n");
        testutil::write_file("other.grp", "other\n");
        // The script name has no path here, while the login form is expected to post to
        // /cgi/grpedit, which is the value of machineip in setfeed.ini.
        setenv("SCRIPT_NAME", "grpedit", 1);
    }
    // The command travels in the query string and the form as the request body. The caller passes
    // the form already URL-encoded, such as %2C for a comma, because nothing here encodes it.
    std::string run(const std::string &cmd, const std::string &form = "",
                    const char *method = "POST") {
        setenv("QUERY_STRING", ("cmd=" + cmd).c_str(), 1);
        setenv("REQUEST_METHOD", method, 1);
        setenv("CONTENT_LENGTH", std::to_string(form.size()).c_str(), 1);
        FILE *in = tmpfile(), *out = tmpfile();
        fwrite(form.data(), 1, form.size(), in);
        // The position stands at the end after the write, so without this step the program would
        // read an empty body. The output is rewound below for the same reason.
        rewind(in);
        grpedit_run(in, out);
        rewind(out);
        std::string page;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, out)) > 0) page.append(buf, n);
        fclose(in);
        fclose(out);
        return page;
    }
    // The token of the form a login with the password shows, "" without one.
    std::string token(const std::string &site, const std::string &pass) {
        std::string page = run("getinfo", "site=" + site + "&pass=" + pass + "&action=Enter");
        const std::string key = "name=\"token\" value=\"";
        size_t at = page.find(key);
        if (at == std::string::npos) return "";
        at += key.size();
        // The position now stands just after the opening quote, and the token runs up to the next
        // quote: for the value 1.2 the difference of the two positions is 3.
        return page.substr(at, page.find('"', at) - at);
    }
};

TEST(GrpEdit, FrameAndLoginForm) {
    Site s;
    std::string page = s.run("");
    // A backward search that starts at position 0 can match nowhere but there, so this proves that
    // the page begins with the headers and that nothing is printed before them.
    EXPECT_EQ(page.rfind("Pragma: cache\nContent-type: text/html\n\n<head><title>Group Update "
                         "Program</title></head>\n",
                         0),
              0u);
    EXPECT_NE(page.find("action=\"/cgi/grpedit?cmd=getinfo\""), std::string::npos) << page;
    EXPECT_NE(page.find("\"> Let me specify a new site to modify</a><br><hr>\n</body>\n"),
              std::string::npos);
}

TEST(GrpEdit, EnterShowsTheGroupFileEscaped) {
    Site s;
    std::string page = s.run("getinfo", "site=abc&pass=pw1&action=Enter");
    // The angle brackets of the pattern must arrive as entities, or a browser would take them for
    // a tag and the text sent back on a save would differ from the file.
    EXPECT_NE(page.find("wrap=physical >*\n!alt.&lt;b&gt;\n</textarea>"), std::string::npos)
        << page;
    EXPECT_NE(page.find("name=\"site\" value=\"abc\""), std::string::npos);
    EXPECT_NE(page.find("?cmd=valid\">What can I specify?</a>"), std::string::npos);
    EXPECT_EQ(page.find("pw1"), std::string::npos) << "the password is never in the page\n" << page;
    EXPECT_NE(page.find("name=\"token\" value=\""), std::string::npos) << page;
}

// Only a save that brings the token of the site's own page is done: the
// password alone, another site's token or a changed one saves nothing.
TEST(GrpEdit, SaveNeedsTheTokenOfTheSitesPage) {
    Site s;
    // The password of nofile is right, but its groups line names no file, so there is no form to
    // take a token from.
    std::string abc = s.token("abc", "pw1"), other = s.token("nofile", "pw4");
    ASSERT_EQ(other, "") << "no form, no token";
    ASSERT_NE(abc, "");
    // This second login does not end the first: the token in abc is still the one that saves
    // below.
    EXPECT_NE(s.token("abc", "pw1"), abc) << "each login draws its own";
    std::string forged = abc;
    // The replacement is chosen to differ from the last character, a final 0 becoming 1 and
    // anything else 0, so the forged token can never equal the real one.
    forged[forged.size() - 1] = forged.back() == '0' ? '1' : '0';
    struct Case {
        const char *why;
        std::string form;
    };
    const Case refused[] = {
        {"the password without a token", "site=abc&pass=pw1&action=Save&data=x"},
        {"a changed token", "site=abc&token=" + forged + "&action=Save&data=x"},
        {"a token without its proof", "site=abc&token=1.2&action=Save&data=x"},
        {"the token of another site's login", "site=ab&token=" + abc + "&action=Save&data=x"},
    };
    for (const Case &c : refused) {
        std::string page = s.run("getinfo", c.form);
        EXPECT_NE(page.find("Refused a save that did not come from the page this program showed"),
                  std::string::npos)
            << c.why << "\n"
            << page;
        // The file is compared as well as the message, since a refusal printed after the write
        // would look the same on the page.
        EXPECT_EQ(testutil::read_file("Abc.grp"), "*\n!alt.<b>\n") << c.why;
    }
    // The unaltered token goes through, which shows that the refusals above came from what was
    // changed in each request.
    EXPECT_NE(s.run("getinfo", "site=abc&token=" + abc + "&action=Save&data=comp.*").find(
                  "Information has been saved."),
              std::string::npos);
    EXPECT_EQ(testutil::read_file("Abc.grp"), "comp.*");
    // The password of abc changes from pw1 to pw9 while the token stays the same. The save of x
    // must then leave comp.* in place, so a token holds only as long as the password it was drawn
    // under.
    testutil::write_file("setfeed.ini", "NewsFeeds ./NewsFeeds.conf\nsite abc pw9\n");
    s.run("getinfo", "site=abc&token=" + abc + "&action=Save&data=x");
    EXPECT_EQ(testutil::read_file("Abc.grp"), "comp.*") << "a new password ends the old logins";
}

TEST(GrpEdit, LoginFailures) {
    Site s;
    struct Case {
        // The first case gives ab the password of abc. The expected message names ab, so its own
        // line with pw3 was the one compared.
        const char *why, *form, *method, *want;
    } cases[] = {
        {"a prefix of a listed site", "site=ab&pass=pw1&action=Enter", "POST",
         "Incorrect Password for site \"ab\""},
        {"an unlisted site", "site=zz&pass=x&action=Enter", "POST",
         "Site \"zz\" is not listed in the setfeed.ini file"},
        {"no password", "site=abc&action=Enter", "POST",
         "No password entered, incorrect form, please try again"},
        {"a GET", "site=abc&pass=pw1&action=Enter", "GET", "Unrecognised command = Enter\n<br>"},
        {"an unknown action", "site=abc&pass=pw1&action=%3Cx%3E", "POST",
         "Unrecognised command = &lt;x&gt;"},
    };
    for (const Case &c : cases) {
        // The GET request carries the same site and password that open the form with POST, so the
        // method alone makes it fail.
        std::string page = s.run("getinfo", c.form, c.method);
        EXPECT_NE(page.find(c.want), std::string::npos) << c.why << "\n" << page;
        EXPECT_EQ(page.find("<textarea"), std::string::npos) << c.why;
    }
}

TEST(GrpEdit, SiteWithoutItsBlockOrWithoutAFile) {
    Site s;
    std::string page = s.run("getinfo", "site=ab&pass=pw3&action=Enter");
    EXPECT_NE(page.find("This site is not in the newsfeeds.conf file"), std::string::npos)
        << "ab does not select the block of abc: " << page;
    page = s.run("getinfo", "site=nofile&pass=pw4&action=Enter");
    EXPECT_NE(page.find("Your site does not appear to contain a filename."), std::string::npos);
    // A block without a groups line gives neither the form nor the message about a missing
    // filename, unlike nofile, whose groups line exists but holds patterns.
    page = s.run("getinfo", "site=nogroups&pass=pw2&action=Enter");
    EXPECT_EQ(page.find("<form method"), std::string::npos);
    EXPECT_EQ(page.find("filename"), std::string::npos) << "no form and no message";
    s.run("getinfo", "site=nogroups&pass=pw2&action=Save&data=x");
    EXPECT_EQ(testutil::read_file("other.grp"), "other\n")
        << "the next block's file is not touched";
}

TEST(GrpEdit, SaveTurnsCommasIntoLinesAndExplains) {
    Site s;
    // One token serves both saves of this test, so a save does not use it up.
    std::string token = s.token("abc", "pw1");
    // Decoded, the data is *,!alt.* on one line. The comma becomes a line end, and the same two
    // lines are expected in the page and in the file.
    std::string page = s.run("getinfo", "site=abc&token=" + token + "&action=Save&data=*%2C%21alt.*");
    EXPECT_NE(page.find("The format does not allow commas"), std::string::npos);
    EXPECT_NE(page.find("<pre>*\n!alt.*</pre>"), std::string::npos) << page;
    EXPECT_NE(page.find("Information has been saved."), std::string::npos);
    EXPECT_EQ(testutil::read_file("Abc.grp"), "*\n!alt.*");
    // %0D%0A is the CR LF pair that browsers send for a line end in a text area. The LF stays, and
    // no line end is added after the last line.
    s.run("getinfo", "site=abc&token=" + token + "&action=Save&data=comp.*%0D%0A!comp.x");
    EXPECT_EQ(testutil::read_file("Abc.grp"), "comp.*\n!comp.x") << "CRs are removed";
}

TEST(GrpEdit, MissingSettingsFileShowsTheLoginForm) {
    Site s;
    // The constructor has already written the file, so it is removed here while the feeds and
    // group files stay. The missing settings alone cause the message.
    unlink("setfeed.ini");
    std::string page = s.run("getinfo", "site=abc&pass=pw1&action=Enter");
    EXPECT_NE(page.find("I cannot open the very important setfeed.ini file"), std::string::npos);
    EXPECT_NE(page.find("name=\"indexform\""), std::string::npos);
    EXPECT_EQ(page.find("<textarea"), std::string::npos);
}

}  // namespace
