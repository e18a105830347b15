// Tests of directory paths, the control password file and time specifications.
#include "lib/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/lib/hooks.h"
#include "tests/lib/logtest.h"

using logtest::Site;

TEST(Path, JoinsDirectoryAndNameWithOneSlash) {
    // Each row gives a settings text, the path function to call on "x.dat" and the whole path
    // expected back, while `why` is printed only when the row fails.
    struct Case {
        const char *why, *settings;
        const char *(*fn)(const char *);
        const char *want;
    };
    const Case kCases[] = {
        {"work area without a final slash", "WORKAREA /var/w\n", file_work, "/var/w/x.dat"},
        {"work area with a final slash", "WORKAREA /var/w/\n", file_work, "/var/w/x.dat"},
        {"unset directory gives the bare name", "", file_hist, "x.dat"},
        {"history", "HISTORY /h\n", file_hist, "/h/x.dat"},
        {"log directory", "LOGDIR /l\n", file_log, "/l/x.dat"},
        {"configuration", "CONFIG /c\n", file_config, "/c/x.dat"},
        {"programs are looked up in the configuration directory", "CONFIG /c\n", file_exe,
         "/c/x.dat"},
        {"full-text files default to the work area", "WORKAREA /w\n", file_fts, "/w/x.dat"},
        {"full-text directory when set", "WORKAREA /w\nFTS_DIR /f\n", file_fts, "/f/x.dat"},
    };
    testutil::TempDir dir;
    for (const Case &c : kCases) {
        testutil::write_file(dir.file("vopal.conf"), c.settings);
        // Every row reuses the same settings path with new contents, so the file is loaded again
        // before the function is called. A directory set by one row must not show up in the next,
        // which the row with empty settings depends on.
        config_set_path(dir.file("vopal.conf").c_str());
        config_load();
        EXPECT_STREQ(c.fn("x.dat"), c.want) << c.why;
    }
}

TEST(Path, FullTextDirectoryAndSpoolAreas) {
    testutil::TempDir dir;
    testutil::write_file(dir.file("vopal.conf"), "WORKAREA /w\n");
    config_set_path(dir.file("vopal.conf").c_str());
    EXPECT_STREQ(get_fts_dir(), "/w") << "no slash is added";
    // The same directory is given without and then with a final slash, and both must give exactly
    // one slash before the name.
    hook_spool_dir = "/spool/a";
    EXPECT_STREQ(file_spool(3, "db_1.dat"), "/spool/a/db_1.dat");
    hook_spool_dir = "/spool/b/";
    EXPECT_STREQ(file_spool(3, "db_1.dat"), "/spool/b/db_1.dat");
}

TEST(Path, EachFunctionHasItsOwnBufferAndCutsLongPaths) {
    testutil::TempDir dir;
    // The directory is 291 characters long, the slash makes 292, and the 16-letter name would
    // bring the path to 308. The result is cut at 299 characters, so only "abcdefg" is left of the
    // name.
    std::string longdir = "/" + std::string(290, 'd');
    testutil::write_file(dir.file("vopal.conf"), "WORKAREA /w\nLOGDIR " + longdir + "\n");
    config_set_path(dir.file("vopal.conf").c_str());
    // Both pointers are taken before either text is checked. If the two functions shared a buffer,
    // `work` would now show the log path.
    const char *work = file_work("a");
    const char *log = file_log("abcdefghijklmnop");
    EXPECT_STREQ(work, "/w/a");
    EXPECT_EQ(strlen(log), 299u);
    EXPECT_EQ(std::string(log), (longdir + "/abcdefghijklmnop").substr(0, 299));
}

namespace {

std::string pass_file(const Site &site) { return site.work + "/vopalctl.pass"; }

// The mask keeps the permission, set-id and sticky bits and drops the file type. A failing stat
// gives 0, so a missing file can't pass a comparison with 0600.
mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// An empty string is refused, so a blank password doesn't pass as a number. The cast is needed
// because isdigit is undefined for negative char values.
bool all_digits(const std::string &s) {
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return !s.empty();
}

}  // namespace

TEST(ControlPassword, MissingFileIsCreatedOwnerOnlyWithARandomValue) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\n");
    const char *got = conf_getpass();
    ASSERT_NE(got, nullptr);
    // The text is copied because conf_getpass is called again below, and the comparisons must not
    // depend on what happens to the storage behind the first pointer.
    std::string first = got;
    EXPECT_TRUE(all_digits(first)) << first;
    EXPECT_GE(first.size(), 12u) << "a short number would be guessed";
    EXPECT_LE(first.size(), 19u) << "readers take at most 19 characters";
    EXPECT_EQ(mode_of(pass_file(site)), 0600u);
    EXPECT_EQ(testutil::read_file(pass_file(site)), first) << "the value alone, no line feed";
    EXPECT_STREQ(conf_getpass(), first.c_str()) << "an existing file is kept";
    ASSERT_EQ(conf_setpass(), 1);
    EXPECT_STRNE(conf_getpass(), first.c_str()) << "a new password is drawn afresh";
    EXPECT_EQ(mode_of(pass_file(site)), 0600u);
}

// The processes of a set start together, and each finds the file missing:
// all of them must end up with one password, the file's, or the master
// refuses the slave whose own was renamed over. Rounds of processes let go
// at once (each round from a missing file); each tells what it got.
TEST(ControlPassword, ProcessesThatFindTheFileMissingTogetherAllKeepOnePassword) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\n");
    constexpr int kProcs = 8, kRounds = 20;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        unlink(pass_file(site).c_str());
        // Nothing is ever written to this pipe. The children block reading it until every copy of
        // its write end is closed, and that end of file is the starting signal.
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<std::pair<pid_t, int>> procs;  // each one's pid and the pipe it answers on
        for (int i = 0; i < kProcs; i++) {
            // Each child answers on a pipe of its own, so the answers can't mix and a wrong one
            // shows up as a separate failure.
            int said[2];
            ASSERT_EQ(pipe(said), 0);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // The child inherits the write end through fork. If it kept this copy open, the
                // end of file would never come and all the children would wait forever.
                close(go[1]);
                char c;
                ssize_t r = read(go[0], &c, 1);  // the end of the file: everyone goes
                (void)r;
                const char *pw = conf_getpass();
                // A null result is sent as a text that isn't a number, so it differs from the
                // file's password and fails the comparison below.
                std::string text = pw ? pw : "(none)";
                ssize_t w = write(said[1], text.data(), text.size());
                (void)w;
                // The child must stop here and not return into the loop, where it would fork
                // children of its own. _exit also skips exit handlers and the flushing of stdio
                // buffers copied from the parent.
                _exit(0);
            }
            // The parent drops its write end before the next fork, so later children don't inherit
            // it and the read loop below sees the end of file once this child exits.
            close(said[1]);
            procs.push_back({pid, said[0]});
        }
        close(go[0]);
        // This closes the parent's copy of the write end. The children are let go once each of
        // them has closed its own copy as well.
        close(go[1]);
        std::vector<std::string> got;
        for (auto [pid, fd] : procs) {
            std::string text;
            char buf[64];
            // An answer is read up to the end of file, so it may arrive in several pieces. Only
            // then is the child waited for, which leaves no zombie behind from round to round.
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
            close(fd);
            waitpid(pid, nullptr, 0);
            got.push_back(text);
        }
        // All children have exited by now, so this is the final content of the file. Checking that
        // it is a number first rules out a round where everyone agrees on an empty password.
        std::string file = testutil::read_file(pass_file(site));
        ASSERT_TRUE(all_digits(file)) << file;
        for (const std::string &g : got) EXPECT_EQ(g, file);
        EXPECT_EQ(mode_of(pass_file(site)), 0600u);
        // One failing round is enough to show the trouble, and the remaining rounds would only
        // repeat it.
        if (HasFailure()) break;
    }
    // No process's own copy is left beside the file.
    int others = 0;
    // rfind with position 0 tests for a prefix. The prefix ends in a dot, so "vopalctl.pass"
    // itself isn't counted, only names that go on after it.
    for (auto &e : std::filesystem::directory_iterator(site.work))
        others += e.path().filename().string().rfind("vopalctl.pass.", 0) == 0;
    EXPECT_EQ(others, 0);
}

TEST(ControlPassword, FirstWordOfTheFirstLine) {
    struct Case {
        const char *why, *content, *want;
    };
    // The last row holds 30 characters and must come back as "a" to "s", the first 19.
    const Case kCases[] = {
        {"plain word", "s3cret", "s3cret"},
        {"line feed ends the word", "s3cret\nsecond line\n", "s3cret"},
        {"blank ends the word", "s3cret other\n", "s3cret"},
        {"leading blanks and tabs are skipped", " \ts3cret\n", "s3cret"},
        {"only 19 characters are read", "abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrs"},
    };
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\n");
    for (const Case &c : kCases) {
        // The file is rewritten between calls in one process, so conf_getpass has to read it
        // afresh each time to pass.
        testutil::write_file(pass_file(site), c.content);
        const char *got = conf_getpass();
        ASSERT_NE(got, nullptr) << c.why;
        EXPECT_STREQ(got, c.want) << c.why;
    }
}

TEST(ControlPassword, BlankFileIsReplacedAndLogged) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\n");
    // Neither line holds a word: the first is empty and the second has only blanks. The file
    // exists, but it must be treated as having no password.
    testutil::write_file(pass_file(site), "\n   \n");
    const char *got = conf_getpass();
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(all_digits(got));
    EXPECT_EQ(testutil::read_file(pass_file(site)), got);
    // The log is closed before it is read back.
    emsg_close();
    EXPECT_NE(site.read("vopal.log").find(":error: vopalctl.pass was blank\n"), std::string::npos);
}

TEST(ControlPassword, SetApassWritesTheWholeFile) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\n");
    // The old text is longer than the new one, so overwriting without truncating would leave its
    // tail after "newpw".
    testutil::write_file(pass_file(site), "old-password-long-text\n");
    // The file starts out readable by everyone. A mode given to open counts only when the file is
    // created, so writing to the existing file alone wouldn't bring it to 0600.
    chmod(pass_file(site).c_str(), 0644);
    ASSERT_EQ(conf_setapass("newpw"), 1);
    EXPECT_EQ(testutil::read_file(pass_file(site)), "newpw");
    EXPECT_EQ(mode_of(pass_file(site)), 0600u) << "a password file is readable by its owner only";
    EXPECT_STREQ(conf_getpass(), "newpw");
}

TEST(ControlPassword, NoPasswordWhenTheFileCannotBeCreated) {
    Site site;
    // The work area names a directory that is never created, so no file can be made in it. Reading
    // reports this with a null pointer and setting with 0.
    site.settings("LOG_ROTATE_NOSTART true\nWORKAREA " + site.dir.file("missing") + "\n");
    EXPECT_EQ(conf_getpass(), nullptr);
    EXPECT_EQ(conf_setapass("pw"), 0);
    emsg_close();
    std::string log = site.read("vopal.log");
    EXPECT_NE(log.find("Can't write " + site.dir.file("missing") + "/vopalctl.pass \n"),
              std::string::npos)
        << log;
    // The password must not end a log line. The expected message ends in ".pass " with a blank, so
    // it can't match by itself.
    EXPECT_EQ(log.find("pw\n"), std::string::npos);
}

TEST(ControlPassword, ADirectoryInItsPlaceIsNotReplaced) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\n");
    // A directory can't be read as a password file, and the null result must leave it standing.
    mkdir(pass_file(site).c_str(), 0700);
    EXPECT_EQ(conf_getpass(), nullptr);
    struct stat st;
    ASSERT_EQ(stat(pass_file(site).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(TimeMatch, ListsRangesAndPatterns) {
    struct Case {
        const char *why;
        int number;
        const char *list;
        int want;
    };
    const Case kCases[] = {
        {"outside a plain range", 5, "10-3", 0},
        {"inside a plain range", 5, "3-10", 1},
        {"range ends are included", 10, "3-10", 1},
        {"wrapping range, late part", 23, "22-3", 1},
        {"wrapping range, early part", 0, "22-3", 1},
        {"wrapping range, last hour", 3, "22-3", 1},
        {"wrapping range, outside", 4, "22-3", 0},
        {"a one-number range is that number", 5, "5-5", 1},
        {"a one-number range is not the whole day", 6, "5-5", 0},
        {"second item of a list", 30, "0,30", 1},
        {"first item of a list", 0, "0,30", 1},
        {"not in the list", 31, "0,30", 0},
        {"star", 17, "*", 1},
        {"number with a wildcard", 13, "1?", 1},
        {"wildcard needs two digits", 3, "1?", 0},
        {"star then digit", 25, "*5", 1},
        {"no minute's text holds a slash", 15, "*/15", 0},
        {"empty list matches nothing", 0, "", 0},
        {"broken range matches nothing", 1, "a-b", 0},
        {"half range matches nothing", 1, "1-", 0},
        {"exact number", 7, "7", 1},
        {"number is not a prefix", 7, "70", 0},
    };
    for (const Case &c : kCases) EXPECT_EQ(time_match(c.number, c.list), c.want) << c.why;
}

TEST(TimeMatch, SpecificationsAgainstTheLocalClock) {
    // Retry when the minute turns over between reading the clock and testing.
    for (int attempt = 0; attempt < 3; attempt++) {
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        std::string here = std::to_string(tm.tm_min) + " " + std::to_string(tm.tm_hour);
        // The remainder keeps the neighbouring value valid at the end of the hour or day: minute
        // 59 gives 0, and hour 23 gives 0.
        std::string other_min =
            std::to_string((tm.tm_min + 1) % 60) + " " + std::to_string(tm.tm_hour);
        std::string other_hour =
            std::to_string(tm.tm_min) + " " + std::to_string((tm.tm_hour + 1) % 24);
        int at = conf_isat(here.c_str());
        int not_min = conf_isat(other_min.c_str());
        int not_hour = conf_isat(other_hour.c_str());
        // The minute is wrong on purpose and the hour right, the same text that conf_isat must
        // refuse above.
        int hour_only = conf_isat_hour(other_min.c_str());
        int all = conf_isat("* *");
        int slash = conf_isat("*/15 *");
        int one_word = conf_isat(std::to_string(tm.tm_min).c_str());
        // Results are collected first and checked only if the clock is still in the same minute.
        // With `now` at 119 and the second reading at 120, the quotients are 1 and 2, so the
        // attempt is dropped before any check can fail wrongly.
        if (time(nullptr) / 60 != now / 60) continue;
        EXPECT_EQ(at, 1);
        EXPECT_EQ(not_min, 0);
        EXPECT_EQ(not_hour, 0);
        EXPECT_EQ(hour_only, 1) << "the minutes word is not looked at";
        EXPECT_EQ(all, 1);
        EXPECT_EQ(slash, 0);
        EXPECT_EQ(one_word, 0) << "a missing hours word matches no hour";
        // A completed attempt ends the test, so the failure below is reached only when all three
        // were dropped.
        return;
    }
    FAIL() << "the clock kept turning over a minute";
}
