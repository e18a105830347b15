// Tests of the feeder support library's runtime half: paths, text helpers,
// settings, logs, timers and the debug allocator.

#include "vfeed/lib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "tests/vfeed/feed_env.h"
#include "vfeed/dmalloc.h"
#include "vfeed/ini.h"
#include "vfeed/msg.h"
#include "vfeed/stats.h"

using namespace vfeed;

using feedtest::FeedEnv;

// Calls the support library inside a scratch FeedEnv and compares returned text, files on disk and
// log lines read back through env.log(). The settings, the current log site and the timers live in
// the library between calls, so order matters: settings are loaded before a path or value is asked
// for, imsg_feed precedes the lines it labels, and a timer is started before it is ended. The
// word, line and token helpers work on their arguments alone, so their tests build no environment.
TEST(VfPaths, SiteFilesAndSpools) {
    FeedEnv env("spool2 /var/s2\nspool30 /var/s30\n");
    // Dots and colons in a site name become underscores, so "news.peer:1" gives news_peer_1 and
    // the name stays a single plain path component.
    EXPECT_EQ(std::string(file_send("news.peer:1")), env.work + "/news_peer_1.send");
    EXPECT_EQ(std::string(file_sendupto("a.b")), env.work + "/a_b.dup");
    EXPECT_EQ(std::string(file_bque(1)), env.work + "/vfeed/q_1.que");
    // Spool indexes count from 0 while the setting names count from 1: index 0 is the
    // environment's own spool, index 1 reads spool2 and index 29 reads spool30. That makes 29 the
    // last valid index.
    EXPECT_EQ(std::string(file_spool(0)), env.spool);
    EXPECT_EQ(std::string(file_spool(1)), "/var/s2");
    EXPECT_EQ(std::string(file_spool(29)), "/var/s30");
    EXPECT_STREQ(file_spool(30), "bad_spool") << "spool 30 must not read the next settings";
    EXPECT_STREQ(file_spool(-1), "bad_spool");
}

// vfeed never runs without its directories (ini_load refuses such a file);
// vudp, which may run by hand, takes bare names.
TEST(VfPaths, UnsetDirectories) {
    FeedEnv env("", LIB_VUDP);
    // Replaces the settings the constructor made with an empty text, so no directory is set when
    // the path helpers run.
    env.settings("");
    EXPECT_STREQ(file_log("vudp.log"), "vudp.log") << "vudp: bare names";
    EXPECT_STREQ(file_config("x"), "x");
}

TEST(VfPaths, VopalConfigNamesTheSettingsFile) {
    FeedEnv env;
    EXPECT_EQ(std::string(file_vopal()), env.dir.file("vopal.conf"));
    // The environment variable is looked up at the call, not remembered from the load: once it is
    // gone, the next call already gives the fixed default path.
    unsetenv("VOPAL_CONFIG");
    EXPECT_STREQ(file_vopal(), "/etc/vopal.conf");
}

TEST(VfFiles, MkdirMakesEveryParentButNotTheLast) {
    FeedEnv env;
    // The last component is taken as a file name. For a/b/file.que the directories a and a/b are
    // made, and the file itself is left to the caller.
    std::string file = env.dir.file("a/b/file.que");
    lib_mkdir(file.c_str());
    EXPECT_TRUE(FeedEnv::exists(env.dir.file("a/b")));
    EXPECT_FALSE(FeedEnv::exists(file));
}

TEST(VfFiles, ReadlineCutsLongLinesWhole) {
    FeedEnv env;
    std::string path = env.dir.file("lines");
    testutil::write_file(path, "short\r\n" + std::string(50, 'x') + "tail\nnext");
    FILE *f = fopen(path.c_str(), "r");
    // Eleven bytes hold ten characters and the NUL. The second line has 54 characters, so ten are
    // returned with result 2 and the other 44 are read and dropped. Result 1 means a whole line,
    // even a last one without a line feed, and 0 means the end of the file.
    char buf[11];
    EXPECT_EQ(lib_readline(f, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "short");
    EXPECT_EQ(lib_readline(f, buf, sizeof buf), 2) << "a long line is reported as cut";
    EXPECT_STREQ(buf, "xxxxxxxxxx");
    EXPECT_EQ(lib_readline(f, buf, sizeof buf), 1) << "the rest of the long line is not a line";
    EXPECT_STREQ(buf, "next");
    EXPECT_EQ(lib_readline(f, buf, sizeof buf), 0);
    fclose(f);
}

TEST(VfFiles, WritefileReplacesWhole) {
    FeedEnv env;
    std::string path = env.dir.file("status");
    testutil::write_file(path, "old and longer");
    ASSERT_EQ(lib_writefile(path.c_str(), "new", 3), 1);
    EXPECT_EQ(testutil::read_file(path), "new");
    EXPECT_FALSE(FeedEnv::exists(path + ".tmp"));
    // Missing parent directories are not created here; the write fails with 0, so a caller needs
    // lib_mkdir first.
    EXPECT_EQ(lib_writefile(env.dir.file("no/such/dir").c_str(), "x", 1), 0);
}

TEST(VfText, Words) {
    struct Case {
        const char *why, *text;
        int n;
        const char *want;
    };
    // Words count from 0, so word 1 of an answer is its message-id. Asking past the end gives an
    // empty string rather than null, which lets callers compare the result directly.
    const Case kCases[] = {
        {"reply's message-id", "239 <a@b> accepted thanks", 1, "<a@b>"},
        {"past the last word", "239 <a@b>", 2, ""},
        {"tabs and runs of blanks", "  438\t\t<x@y>  ", 1, "<x@y>"},
        {"empty text", "", 0, ""},
    };
    for (const Case &c : kCases) EXPECT_STREQ(get_word(c.text, c.n), c.want) << c.why;
    std::string big(600, 'w');
    EXPECT_EQ(strlen(get_word(big.c_str(), 0)), 499u) << "a word is cut at 499 characters";
}

TEST(VfText, LinesAndTokens) {
    const char *text = "one\r\ntwo\nthree";
    char buf[16];
    int pos = 0;
    ASSERT_EQ(get_line(text, &pos, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "one");
    // After the first call pos stands behind "one\r\n". The rest has a line feed but no CR, so
    // get_line reports no complete line, whereas get_line_lf would accept it.
    EXPECT_EQ(get_line(text, &pos, buf, sizeof buf), 0) << "no CR follows";
    pos = 0;
    ASSERT_EQ(get_line_lf(text, &pos, buf, sizeof buf), 1);
    ASSERT_EQ(get_line_lf(text, &pos, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "two");
    EXPECT_EQ(get_line_lf(text, &pos, buf, sizeof buf), 0);
    pos = 0;
    // Only "abc" fits in four bytes, yet pos moves past the whole line: ten letters and the CR
    // make 11. A line too long for the buffer is cut, and its tail does not come back as another
    // line.
    get_line("abcdefghij\r", &pos, buf, 4);
    EXPECT_STREQ(buf, "abc") << "copies at most size-1";
    EXPECT_EQ(pos, 11) << "a CR at the very end is not skipped past the NUL";

    // Runs of separators count as one, so "a,, b ,c,d" yields a, b and c. Of the four slots the
    // last is kept for the closing null, which is why d is left out and the result is 3.
    char line[] = "a,, b ,c,d";
    char *tok[4];
    EXPECT_EQ(token_split(line, tok, ", ", 4), 3);
    EXPECT_STREQ(tok[0], "a");
    EXPECT_STREQ(tok[2], "c");
    EXPECT_EQ(tok[3], nullptr);
}

TEST(VfText, CaseInsensitiveSearchGivesPositionInText) {
    const char *text = "Subject: Hello WORLD";
    EXPECT_EQ(strstrnc(text, "world"), text + 15);
    EXPECT_EQ(strstrnc(text, "absent"), nullptr);
    // The encoding is done in place and keeps the length: the bar becomes a colon, CR becomes 200
    // and LF 201. The casts below are needed because a plain char may be signed.
    char s[] = "a|b\r\n";
    bar_encode(s);
    EXPECT_EQ(s[1], ':');
    EXPECT_EQ((unsigned char)s[3], 200);
    EXPECT_EQ((unsigned char)s[4], 201);
}

TEST(VfSettings, KeysAndValues) {
    FeedEnv env;
    // Each line is a case of its own, and the three directories are there because ini_load refuses
    // a file without them. The bare item_max does not count as the first definition, so the later
    // 2000000 is used; the unknown key does not make the load fail.
    testutil::write_file(env.dir.file("vopal.conf"),
                         "vfeed_debug TRUE\nvfeed_nque 20\nvfeed_nque 30\nVFEED_TRYSEND 5\n"
                         "item_max\nitem_max 2000000\nunknown_key 1\nvfeed_data true\n"
                         "WORKAREA /var/news/work\nlogdir /var/news/log\nconfig /var/news/etc\n");
    ASSERT_EQ(ini_load(), 1) << ini_error();
    EXPECT_EQ(ini_true(I_VFEED_DEBUG), 0) << "only the exact word true counts";
    EXPECT_EQ(ini_getd(I_VFEED_NQUE, 15), 20) << "the first line of a key wins";
    EXPECT_EQ(ini_getd(I_VFEED_TRYSEND, 7), 5) << "key words are read in any case, as the server does";
    EXPECT_STREQ(ini_get(I_WORKAREA), "/var/news/work");
    EXPECT_EQ(ini_getd(I_ITEM_MAX, 0), 2000000) << "a key without a value stays unset";
    EXPECT_EQ(ini_true(I_VFEED_DATA), 1);
    EXPECT_NE(env.log().find("Symbol defined twice vfeed_nque"), std::string::npos);
    ini_settrue(I_VFEED_DEBUG);
    EXPECT_EQ(ini_true(I_VFEED_DEBUG), 1);
}

TEST(VfSettings, VudpReadsItsOwnKeyWords) {
    FeedEnv env("", LIB_VUDP);
    env.settings("vfeed_debug true\nvfeed_data true\n");
    EXPECT_EQ(ini_true(I_VFEED_DEBUG), 0);
    EXPECT_EQ(ini_true(I_VFEED_DATA), 0) << "vudp has no position 39";
    // vudp maps other words to the same positions: vupd_debug fills I_VFEED_DEBUG and item_size
    // fills I_ITEM_MAX.
    env.settings("vupd_debug true\nitem_size 5\n");
    EXPECT_EQ(ini_true(I_VFEED_DEBUG), 1);
    EXPECT_EQ(ini_getd(I_ITEM_MAX, 0), 5);
}

// A failed load (at a reload, say) keeps what was held; the reason names the file.
TEST(VfSettings, UnreadableOrIncompleteFileKeepsTheSettingsHeld) {
    struct Case {
        const char *why, *text;  // text: null for no file
        const char *reason;
    };
    const Case kCases[] = {
        {"no file", nullptr, "cannot read the settings file "},
        {"no work area", "logdir /l\nconfig /c\n", "sets no workarea directory"},
        {"no configuration directory", "workarea /w\nlogdir /l\n", "sets no config directory"},
    };
    for (const Case &c : kCases) {
        // The value 20 differs from the default 15 asked for below, so a failed load that wiped
        // the settings would show up as 15.
        FeedEnv env("vfeed_nque 20\n");
        std::string path = env.dir.file("other.conf");
        if (c.text) testutil::write_file(path, c.text);
        setenv("VOPAL_CONFIG", path.c_str(), 1);
        EXPECT_EQ(ini_load(), 0) << c.why;
        EXPECT_NE(std::string(ini_error()).find(c.reason), std::string::npos) << c.why << ": " << ini_error();
        EXPECT_NE(std::string(ini_error()).find(path), std::string::npos) << c.why;
        EXPECT_EQ(ini_get(I_WORKAREA), env.work) << c.why;
        EXPECT_EQ(ini_getd(I_VFEED_NQUE, 15), 20) << c.why;
    }
}

TEST(VfLog, LinePrefixNamesSiteAndLink) {
    FeedEnv env;
    FILE *sitelog = nullptr;
    imsg_feed("peer.example", &sitelog, 2);
    imsg("hello %d\n", 5);
    // A site and link set by imsg_feed label every following line until the next call. A null site
    // switches back to the (main):0 label.
    imsg_feed(nullptr, nullptr, 0);
    imsg("main line\n");
    std::string log = env.log();
    size_t at = log.find(" peer.example:2 hello 5\n");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(at, 19u) << "the time takes the first 19 characters";
    EXPECT_NE(log.find(" (main):0 main line\n"), std::string::npos);
}

TEST(VfLog, DebugLinesGoToTheSiteLog) {
    FeedEnv env;
    std::string path = env.dir.file("site.log");
    FILE *sitelog = fopen(path.c_str(), "w");
    imsg_feed("s", &sitelog, 0);
    dmsg("to the site only\n");
    // The marks are placed to test both sides of the cut: HEAD: lies in bytes 0 to 99, which are
    // logged, and SKIP: at 400 lies in the gap from 100 to 449.
    std::string data(500, 'd');
    data.replace(0, 5, "HEAD:");
    data.replace(400, 5, "SKIP:");
    dmsg_data(data.data(), (int)data.size());
    // Closing flushes the buffered lines to disk, so read_file below sees them.
    fclose(sitelog);
    imsg_feed(nullptr, nullptr, 0);
    std::string site = testutil::read_file(path);
    EXPECT_NE(site.find("to the site only"), std::string::npos);
    EXPECT_NE(site.find("Sent 500 bytes\n"), std::string::npos);
    EXPECT_NE(site.find("\n..(data skipped)...\n"), std::string::npos);
    EXPECT_NE(site.find("HEAD:"), std::string::npos);
    EXPECT_EQ(site.find("SKIP:"), std::string::npos) << "only the first 100 and last 50 bytes";
    EXPECT_EQ(env.log().find("to the site only"), std::string::npos) << "debugging is off";
}

TEST(VfLog, StartsAfreshPastItsLimit) {
    struct Case {
        int kind;
        size_t limit;
    };
    for (Case c : {Case{LIB_VFEED, 200000}, Case{LIB_VUDP, 500000}}) {
        FeedEnv env("", c.kind);
        // With its line feed the message is 901 bytes. The loop runs limit / 900 + 1 times, so 223
        // lines make 200,923 bytes and 556 lines make 500,956: each total passes its limit on
        // message text alone.
        std::string line(900, 'x');
        line += "\n";
        // 930 bytes a line with its prefix; the count read back is the file's size.
        for (size_t i = 0; i <= c.limit / 900; i++) imsg("%s", line.c_str());
        // Under 1000 bytes leaves room for one such line but not for two, so the older lines must
        // be gone.
        EXPECT_LT(env.log().size(), 1000u) << "kind " << c.kind;
        imsg("one more\n");
        EXPECT_NE(env.log().find("one more"), std::string::npos) << "the fresh log is written";
    }
}

TEST(VfLog, VudpErrorsArePrefixed) {
    FeedEnv env("", LIB_VUDP);
    emsg("bad thing\n");
    std::string log = env.log();
    EXPECT_NE(log.find(" error: bad thing\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("(main)"), std::string::npos) << "vudp lines carry no site";
}

TEST(VfStats, TableListsMeasuredTimers) {
    FeedEnv env;
    stats_start(T_WRITE);
    stats_end(T_WRITE);
    stats_start(T_WRITE);
    stats_end(T_WRITE);
    stats_start(T_OPEN);  // started, never ended: not listed
    std::string s = feedtest::capture(stats_status);
    EXPECT_EQ(s.find("              Total CPU  Elapsed Avg CPU Elapsed      N\n"), 0u);
    EXPECT_NE(s.find("         write "), std::string::npos) << s;
    // N counts finished start and end pairs, two for the write timer.
    EXPECT_NE(s.find("      2\n"), std::string::npos);
    EXPECT_EQ(s.find("open"), std::string::npos);
    EXPECT_EQ(s.substr(s.size() - 2), "\n\n");
}

TEST(VfDmalloc, AccountsLiveBlocks) {
    FeedEnv env;
    void *a = d_malloc(100, "x.cpp", 1);
    char *b = d_strdup("hello", "x.cpp", 2);
    // 100 bytes plus the five letters of "hello" and their NUL. Each block keeps the file and line
    // that allocated it, which is what d_check prints for those still live.
    EXPECT_EQ(d_total(), 106);
    d_free(a, "x.cpp", 3);
    d_check();
    EXPECT_NE(env.log().find("Unfreed memory"), std::string::npos);
    EXPECT_NE(env.log().find("x.cpp:2 (hello)"), std::string::npos);
    d_free(b, "x.cpp", 4);
    d_check();
    EXPECT_NE(env.log().find("All memory correctly freed"), std::string::npos);
    // The death test runs the call in a child process, so the abort on a pointer d_malloc never
    // returned does not end the test run.
    EXPECT_DEATH(d_free(reinterpret_cast<void *>(&env), "x.cpp", 5), "");
}
