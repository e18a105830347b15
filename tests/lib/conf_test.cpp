// Tests of the settings loader: booleans, keys, defaults, reloads.
#include "lib/conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/testutil.h"

namespace {

// Writes small settings files, has the library load them and checks what the getters then return.
// Constructing a ConfFile writes the file, names it as the settings path and loads it, so a second
// one in the same test acts as a reload from another file. The loaded settings are shared by the
// whole process. A few tests skip ConfFile to see how the first load behaves when it is left to a
// getter or has no usable file.
struct ConfFile {
    testutil::TempDir dir;
    std::string path = dir.file("vopal.conf");
    explicit ConfFile(const std::string &text) {
        testutil::write_file(path, text);
        config_set_path(path.c_str());
        config_load();
    }
    // Changes the file alone; the new text counts after the next config_load.
    void rewrite(const std::string &text) { testutil::write_file(path, text); }
};

struct BoolCase {
    const char *why;
    const char *value;
    int want;
};

// A value is true when "on" or "true" occurs in it in any case, so "none" is true and "yes" is
// not. In the last case "true" starts after 30 digits, too far along to be seen.
TEST(Conf, BooleanIsASubstringTest) {
    const BoolCase cases[] = {
        {"yes is not a marker", "yes", 0},
        {"1 is not a marker", "1", 0},
        {"none holds on", "none", 1},
        {"online holds on", "online", 1},
        {"On in any case", "On", 1},
        {"false then on", "false on", 1},
        {"plain false", "False", 0},
        {"true", "TRUE", 1},
        {"true past character 30", "123456789012345678901234567890true", 0},
    };
    for (const BoolCase &c : cases) {
        ConfFile f(std::string("LOG_AGAIN ") + c.value + "\n");
        EXPECT_EQ(config_true(C_LOG_AGAIN), c.want) << c.why;
        // The text is kept as written, whatever the boolean made of it.
        EXPECT_STREQ(config_get(C_LOG_AGAIN), c.value) << c.why;
    }
}

TEST(Conf, RepeatedKeysAndCase) {
    ConfFile f(
        "log_again true\n"
        "LOG_AGAIN something\n"   // no marker: the boolean stays, the text changes
        "  # LOG_NNTP is a comment\n"
        "TCP_NODELAY\n"           // present but empty: false, the default does not apply
        "WORKAREA   /var/spool/vopal/work   \t \n");
    // The last line for a key sets its text, but a value without a marker does not turn an earlier
    // true off.
    EXPECT_STREQ(config_get(C_LOG_AGAIN), "something");
    EXPECT_EQ(config_true(C_LOG_AGAIN), 1);
    EXPECT_EQ(config_true(C_TCP_NODELAY), 0);
    EXPECT_STREQ(config_get(C_TCP_NODELAY), "");
    // config_has tells an empty line from a missing one, since the text is empty in both cases.
    EXPECT_EQ(config_has(C_TCP_NODELAY), 1);
    EXPECT_STREQ(config_get(C_WORKAREA), "/var/spool/vopal/work");
    EXPECT_EQ(config_true(C_LOG_NNTP), 1);  // default: no line of its own
}

TEST(Conf, WordsThatDifferFromTheirKeys) {
    // Several words may lead to one key: NNTP_SUCK1, nntp_suck and NNTP_FEEDER all set
    // C_NNTP_SUCK1.
    struct { const char *line; int key; } cases[] = {
        {"NNTP_SUCK1 up.example", C_NNTP_SUCK1}, {"nntp_suck up.example", C_NNTP_SUCK1},
        {"NNTP_FEEDER up.example", C_NNTP_SUCK1}, {"PATH_STAMP up.example", C_STAMP_PATH},
        {"REBUILD_FAST up.example", C_REBUILD_FASTER}, {"POST_INGOREDUP up.example", C_POST_IGNOREDUP},
        {"PART_FAST_BUGGY up.example", C_PART_FAST},
    };
    for (const auto &c : cases) {
        ConfFile f(std::string(c.line) + "\n");
        EXPECT_STREQ(config_get(c.key), "up.example") << c.line;
    }
    EXPECT_STREQ(conf_keyword(C_EXPIRE_AT), "EXPIRE_AT");
    EXPECT_STREQ(conf_keyword(C_WIDEAREA_IPCHECK), "WIDEAREA_IPCHECK");
    EXPECT_STREQ(conf_keyword(C_NNTP_SUCK2), "NNTP_SUCK2");
    EXPECT_STREQ(conf_keyword(C_SPOOL30), "SPOOL30");
    // C_LAST marks the end of the keys and has no word.
    EXPECT_EQ(conf_keyword(C_LAST), nullptr);
    EXPECT_EQ(conf_lookup("pull20"), C_PULL20);
    EXPECT_EQ(conf_lookup("NO_SUCH_KEY"), -1);
}

TEST(Conf, LoaderDefaults) {
    ConfFile f("FTS_DIR /fts\nFTS_EXPIRE false\nDB_SPLIT true\nSLAVE_N 2\n");
    EXPECT_STREQ(config_get(C_MANAGER), "usenet");
    EXPECT_STREQ(config_get(C_FROM), "VOPAL");
    EXPECT_STREQ(config_get(C_DF), "df");
    char host[256] = "";
    gethostname(host, sizeof host);
    EXPECT_STREQ(config_get(C_MYNAME), host);
    // The file says false, but FTS_DIR is set and wins.
    EXPECT_EQ(config_true(C_FTS_EXPIRE), 1);  // FTS_DIR forces it
    EXPECT_EQ(config_true(C_DB_SPLIT), 0);    // never on
    // SLAVE_N 2 turns this and INDEX_CHANGES on; the second file below, with SLAVE_N 0, shows both
    // off.
    EXPECT_EQ(config_true(C_SLAVE_BYFILE), 1);
    EXPECT_EQ(config_true(C_INDEX_CHANGES), 1);
    for (int key : {C_TCP_NODELAY, C_GSTAT, C_TIMING, C_THREAD_REUSE, C_ACCESS_FORWARD})
        EXPECT_EQ(config_true(key), 1) << conf_keyword(key);
    EXPECT_STREQ(config_get(C_TCP_NODELAY), "");  // only the boolean is a default

    ConfFile g("SLAVE_N 0\nMANAGER news\n");
    EXPECT_EQ(config_true(C_SLAVE_BYFILE), 0);
    EXPECT_EQ(config_true(C_INDEX_CHANGES), 0);
    EXPECT_STREQ(config_get(C_MANAGER), "news");
}

TEST(Conf, UnknownKeysAreReportedAndSkipped) {
    // Capture has to start before ConfFile, whose constructor loads the file and prints the
    // complaint.
    testing::internal::CaptureStdout();
    ConfFile f("BOGUS_KEY 1\nvmgrsvc_port 7119\nVMGRCGI_UPLOAD_MAX 10\nLOGLVL info\n");
    std::string out = testing::internal::GetCapturedStdout();
    // Only the first line is reported: its text is 11 characters long and begins with B, code 66.
    // The two vmgr keys pass without a message, and LOGLVL after them is still read.
    EXPECT_EQ(out, "lib: Configuration line problem line 1 {BOGUS_KEY 1} len=11 char=66 (BOGUS_KEY)\n");
    EXPECT_STREQ(config_get(C_LOGLVL), "info");
}

TEST(Conf, ReloadKeepsEarlierTextReadable) {
    ConfFile f("LOGLVL info\nSPOOL /a\n");
    // These pointers are held across the reload on purpose: callers may keep a value, so old text
    // must stay valid.
    const char *before = config_get(C_LOGLVL);
    const char *spool = config_get(C_SPOOL);
    f.rewrite("LOGLVL debug\nSPOOL /a\n");
    config_load();
    EXPECT_STREQ(before, "info");
    EXPECT_STREQ(config_get(C_LOGLVL), "debug");
    // Compares pointers, not text: unchanged values must not get a new copy on each reload.
    EXPECT_EQ(config_get(C_SPOOL), spool);  // unchanged text shares its copy
    f.rewrite("SPOOL /b\n");
    config_load();
    EXPECT_STREQ(config_get(C_LOGLVL), "");  // removed line: unset again
}

TEST(Conf, ReloadOfAMissingFileKeepsTheRunningSettings) {
    ConfFile f("LOGLVL info\n");
    // The settings are already loaded when the file goes, so the failed reload is survived. At
    // start the same failure ends the program, as the death test below shows.
    unlink(f.path.c_str());
    config_load();
    EXPECT_STREQ(config_get(C_LOGLVL), "info");
}

TEST(ConfDeath, MissingOrEmptyFileAtStartExits) {
    testutil::TempDir dir;
    testutil::write_file(dir.file("empty.conf"), "");
    config_set_path(dir.file("empty.conf").c_str());
    // The getter does the first load itself. It runs in the death test's child process, so the
    // parent still has nothing loaded and the missing file below is also met at start.
    EXPECT_EXIT(config_get(C_LOGLVL), testing::ExitedWithCode(1), "");
    config_set_path(dir.file("missing.conf").c_str());
    EXPECT_EXIT(config_load(), testing::ExitedWithCode(1), "");
}

TEST(Conf, DirectoriesGetATrailingSlash) {
    ConfFile f("WORKAREA /var/work\nLOGDIR /var/log/\n");
    // A slash is added where it is missing and not doubled where it is there. An unset directory
    // stays empty and does not become "/".
    EXPECT_STREQ(config_getu(C_WORKAREA), "/var/work/");
    EXPECT_STREQ(config_getu(C_LOGDIR), "/var/log/");
    EXPECT_STREQ(config_getu(C_HISTORY), "");
}

TEST(Conf, LongLinesAndValuesAreCut) {
    std::string value(450, 'v');
    ConfFile f("ORG " + value + "\n" + "X" + std::string(700, 'y') + "\nLOGLVL warn\n");
    // Of 450 characters 399 are kept. The line of 701 characters after it must not spoil the
    // LOGLVL line that follows.
    EXPECT_EQ(std::string(config_get(C_ORG)), std::string(399, 'v'));
    EXPECT_STREQ(config_get(C_LOGLVL), "warn");
}

TEST(Conf, ItemMaxIsCappedByRealMax) {
    {
        // With no limits in the file the default is 1000000. This first call also fixes the
        // REAL_MAX cap, which is why the block must come before the next file.
        ConfFile f("LOGLVL info\n");
        EXPECT_EQ(conf_item_max(), 1000000);
    }
    ConfFile f("ITEM_MAX 5000000\nREAL_MAX 2000000\n");
    EXPECT_EQ(conf_item_max(), 5000000);  // REAL_MAX was read once, before: 10000000 cap
    f.rewrite("ITEM_MAX 3000000\n");
    config_load();
    EXPECT_EQ(conf_item_max(), 3000000);  // ITEM_MAX is read again after a reload
}

TEST(Conf, EnvironmentNamesTheFileWhenNoPathWasGiven) {
    testutil::TempDir dir;
    testutil::write_file(dir.file("env.conf"), "LOGLVL error\n");
    setenv("VOPAL_CONFIG", dir.file("env.conf").c_str(), 1);
    EXPECT_STREQ(get_dconfig(), dir.file("env.conf").c_str());
    // Neither config_set_path nor config_load was called: the getter finds the file through
    // VOPAL_CONFIG and loads it.
    EXPECT_STREQ(config_get(C_LOGLVL), "error");
}

}  // namespace
