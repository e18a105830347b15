// Tests of the reader's settings file and messages (web/ini.cpp, web/msg.cpp).
#include "web/ini.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/web/web_fixture.h"
#include "web/msg.h"

namespace {
// Reads a settings file written into a temporary current directory.
struct IniDir {
    // The destructor body runs before the members are destroyed, so the process has left the
    // folder by the time dir goes.
    testutil::TempDir dir;
    char old[4096];
    // The starting folder is saved before the change, and SCRIPT_NAME is set because the reader
    // derives the name of its settings file from it.
    IniDir(const char *script, const char *file, const std::string &text) {
        getcwd(old, sizeof old);
        chdir(dir.path.c_str());
        setenv("SCRIPT_NAME", script, 1);
        testutil::write_file(dir.file(file), text);
    }
    ~IniDir() { chdir(old); }
};
}  // namespace

// The name is the last part of the script path without its extension, and an empty path falls back
// to vopalweb. The full path is kept as well, for links back to the reader.
TEST(Ini, RootNameFromScript) {
    db_setscript("/cgi-bin/news.cgi");
    EXPECT_STREQ(ini_rootname(), "news");
    EXPECT_STREQ(ws().path_script, "/cgi-bin/news.cgi");
    db_setscript("");
    EXPECT_STREQ(ini_rootname(), "vopalweb");
}

// One blank separates key and value, so the second blank after newshost belongs to the value. Keys
// are case-sensitive: NEWSHOST is reported as unknown and does not overwrite newshost. A key with
// no value does not make the read fail.
TEST(Ini, ReadsKeysAndValues) {
    webtest::Page page;
    IniDir d("/cgi-bin/news.cgi", "news.ini",
             "# comment\nnewshost  host.example:9119\nformat_html true \ndebug TRUE\nweb_login TRUE\n"
             "NEWSHOST other\nallow comp.*\nallow alt.*\npagesize\n");
    ASSERT_EQ(ini_read("/cgi-bin/news.cgi"), 1);
    EXPECT_STREQ(ini_get(I_NEWSHOST), " host.example:9119") << "further blanks stay at the front";
    EXPECT_STREQ(ini_get(I_FORMAT_HTML), "true") << "trailing blanks removed";
    EXPECT_STREQ(ini_get(I_ALLOW), "alt.*") << "a later line replaces the value";
    EXPECT_TRUE(ini_true(I_WEB_LOGIN));
    EXPECT_EQ(strstr(ini_get(I_DEBUG), "true"), nullptr) << "debug is tested case-sensitively";
    EXPECT_NE(page.text().find("Unknown ini file setting {NEWSHOST}"), std::string::npos);
    EXPECT_EQ(ini_find("NEWSHOST"), -1);
}

// SCRIPT_NAME and the argument differ on purpose: the messages name nosuchreader and not prog, so
// the environment decides. The places are the current folder, the folder of the script and /etc.
TEST(Ini, MissingFileReportsTheThreePlaces) {
    webtest::Page page;
    testutil::TempDir dir;
    char old[4096];
    getcwd(old, sizeof old);
    chdir(dir.path.c_str());
    setenv("SCRIPT_NAME", "/x/nosuchreader.cgi", 1);
    EXPECT_EQ(ini_read("/x/prog"), 0);
    chdir(old);
    std::string t = page.text();
    EXPECT_NE(t.find("Unable to find ini file in <br> {nosuchreader.ini}"), std::string::npos);
    EXPECT_NE(t.find("/x/nosuchreader.ini"), std::string::npos);
    EXPECT_NE(t.find("/etc/nosuchreader.ini"), std::string::npos);
}

TEST(Ini, WorkFilesAndErrorText) {
    webtest::set(I_TEMPLATES, "/t");
    // With no work area set, work files go to the template folder; once I_WORKAREA has a value it
    // wins.
    EXPECT_STREQ(ini_work("hacker.log"), "/t/hacker.log");
    webtest::set(I_WORKAREA, "/w");
    EXPECT_STREQ(ini_work("hacker.log"), "/w/hacker.log");
    testutil::TempDir dir;
    snprintf(ws().log_file, sizeof ws().log_file, "%s", dir.file("r.log").c_str());
    zmsg("one %s\n", "two");
    EXPECT_STREQ(etext(), "one two\n");
    // The buffer already holds the 8 characters of "one two\n", and two texts of 4990 bring it to
    // 9988. The next 14 would make 10002, so that text is dropped whole and not cut to fit.
    std::string big(4990, 'x');
    zmsg("%s", big.c_str());
    zmsg("%s", big.c_str());
    EXPECT_EQ(strlen(etext()), 9988u);
    zmsg("%s", "more than fits");
    EXPECT_EQ(strlen(etext()), 9988u) << "a text past 9999 characters is not added";
    // The debug setting is empty here, so imsg leaves no trace, while wmsg writes to the log
    // without it.
    imsg("not written without debug\n");
    wmsg("warning line\n");
    std::string log = testutil::read_file(dir.file("r.log"));
    EXPECT_EQ(log.find("not written"), std::string::npos);
    EXPECT_NE(log.find(", warning line\n"), std::string::npos);
}

// The message must come after the content header, which emsg sends itself when it is still due.
// Markup inside the message turns into entities, but the <br> at its end stays a real line break.
TEST(Ini, ErrorsReachThePageEscaped) {
    webtest::Page page;
    testutil::TempDir dir;
    snprintf(ws().log_file, sizeof ws().log_file, "%s", dir.file("r.log").c_str());
    emsg("bad group <script>x</script> <br>\n");
    std::string t = page.text();
    // Searching backwards from position 0 can match at the very start alone, so this is a test for
    // a prefix.
    EXPECT_EQ(t.rfind("Content-type: text/html; charset=UTF-8\n\n", 0), 0u);
    EXPECT_NE(t.find("<br> Error: bad group &lt;script&gt;x&lt;/script&gt; <br>"), std::string::npos);
}
