// Tests of the server process: the command line, log levels, the memory-debug
// switch and the process kinds.
#include "server/core/core_int.h"
#include "server/proc/proc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/emsg.h"
#include "tests/server/server_fixture.h"

namespace {

// In the number fields -1 means that the switch was not given. Zero could not serve for the slave
// number, because "-s 0" is a real choice, the master.
struct ArgCase {
    const char *why;
    std::vector<const char *> args;
    int slave, preopened, expire, test_threads;
    const char *config;  // null: none given
    const char *printed;
};

// Runs the parser with standard output captured.
std::string parse(std::vector<const char *> args, CmdLine *c) {
    // The parser expects the layout of main's arguments, with the program name first, so the
    // switches start at index 1.
    std::vector<char *> argv{const_cast<char *>("vopal")};
    for (const char *a : args) argv.push_back(const_cast<char *>(a));
    // Text already buffered goes to the real output before the swap.
    fflush(stdout);
    char buf[4096] = "";
    // The buffer starts zeroed and the stream may use all but its last byte, so the result is
    // terminated even when the output fills it.
    FILE *mem = fmemopen(buf, sizeof buf - 1, "w");
    FILE *saved = stdout;
    stdout = mem;
    server_parse_args(static_cast<int>(argv.size()), argv.data(), c);
    // The flush has to come while stdout is still the memory stream, or the text might not be in
    // the buffer yet. Standard output is then restored before the stream is closed, so it never
    // points to a closed one.
    fflush(stdout);
    stdout = saved;
    fclose(mem);
    return buf;
}

TEST(Server, CommandLine) {
    // A switch that lacks its value leaves its field at the default and keeps what was read
    // before: "-config /a.conf -s" still gives the path, with slave at -1.
    const ArgCase cases[] = {
        {"slave number", {"-s", "3"}, 3, -1, 0, -1, nullptr, ""},
        {"master", {"-s", "0"}, 0, -1, 0, -1, nullptr, ""},
        {"pre-opened descriptor", {"-p5"}, -1, 5, 0, -1, nullptr, ""},
        {"bare path", {"/etc/news.conf"}, -1, -1, 0, -1, "/etc/news.conf", ""},
        {"path after -config", {"-config", "/etc/news.conf"}, -1, -1, 0, -1, "/etc/news.conf", ""},
        {"-test prints and goes on", {"-test"}, -1, -1, 0, -1, nullptr, "Vopal running normally\n"},
        {"-test with a settings file", {"-test", "/x.conf"}, -1, -1, 0, -1, "/x.conf",
         "Vopal running normally\n"},
        {"expire", {"-expire"}, -1, -1, 1, -1, nullptr, ""},
        {"expire with settings", {"-expire", "-config", "/x.conf"}, -1, -1, 1, -1, "/x.conf", ""},
        {"thread test (the count also reads as a path)", {"-test_threads", "4"}, -1, -1, 0, 4, "4", ""},
        {"threads spelling", {"-threads", "2"}, -1, -1, 0, 2, "2", ""},
        {"unknown switch twice", {"-bogus"}, -1, -1, 0, -1, nullptr,
         "Unknown command switch -bogus\nUnknown command switch -bogus\n"},
        {"> arguments ignored", {">/dev/null"}, -1, -1, 0, -1, nullptr, ""},
        {"-s without a value", {"-config", "/a.conf", "-s"}, -1, -1, 0, -1, "/a.conf", ""},
        {"-config without a value", {"-s", "2", "-config"}, 2, -1, 0, -1, nullptr, ""},
        {"last path wins", {"/a.conf", "/b.conf", "/c.conf"}, -1, -1, 0, -1, "/c.conf", ""},
    };
    for (const ArgCase &c : cases) {
        CmdLine got;
        std::string out = parse(c.args, &got);
        EXPECT_EQ(got.slave, c.slave) << c.why;
        EXPECT_EQ(got.preopened, c.preopened) << c.why;
        EXPECT_EQ(got.expire, c.expire) << c.why;
        EXPECT_EQ(got.test_threads, c.test_threads) << c.why;
        // Null becomes a printable word on both sides, so two absent paths compare equal and a
        // mismatch shows as text.
        EXPECT_STREQ(got.config ? got.config : "(none)", c.config ? c.config : "(none)") << c.why;
        EXPECT_EQ(out, c.printed) << c.why;
    }
}

TEST(Server, LogLevelNames) {
    // The capital letter matters: read from the settings, "Debug" matches no level and gives 0,
    // while the same word passed to debug_setlvl gives 3.
    ServerConf conf("LOGLVL Debug\n");
    debug_init();
    EXPECT_EQ(debug_lvl_get(), 0) << "LOGLVL is compared exactly";
    debug_setlvl("Debug");
    EXPECT_EQ(debug_lvl_get(), 3) << "the level command lower-cases";
    debug_setlvl("loud");
    EXPECT_EQ(debug_lvl_get(), 3) << "an unknown name leaves the level";
    // Writing the settings reloads them, but the level is taken over by the debug_init call that
    // follows.
    conf.write("LOGLVL flush\n");
    debug_init();
    EXPECT_EQ(debug_lvl_get(), 4);
    EXPECT_STRNE(debug_str_get(), "") << "an empty DEBUG gives the default topics";
}

TEST(Server, MemDebugSwitch) {
    struct Case {
        const char *why, *text;
        int want;
    } cases[] = {
        {"true", "debug_mem true\n", 1},
        {"upper case", "DEBUG_MEM TRUE\n", 1},
        {"on is not enough here", "debug_mem on\n", 0},
        {"tab and CR", "debug_mem\ttrue\r\n", 1},
        {"other key", "debug_memory true\n", 0},
        {"absent", "LOGLVL info\n", 0},
    };
    // This object supplies the path; each case then overwrites the whole file.
    ServerConf conf;
    for (const Case &c : cases) {
        // The settings are not loaded again after this write, so the switch has to be read from
        // the file itself. The key must match in full: debug_memory does not count as debug_mem.
        testutil::write_file(conf.path, c.text);
        EXPECT_EQ(vopal_memdebug(), c.want) << c.why;
    }
    unlink(conf.path.c_str());
    EXPECT_EQ(vopal_memdebug(), 0) << "no file";
}

TEST(Server, ProcessKinds) {
    ServerConf conf;
    // A number above zero makes the process a slave, which is also read-only. Zero makes it the
    // master and the master of the whole set.
    slave_set(3);
    EXPECT_TRUE(is_slave());
    EXPECT_EQ(slave_n(), 3);
    EXPECT_TRUE(is_readonly());
    EXPECT_FALSE(is_mastermaster());
    slave_set(0);
    EXPECT_TRUE(is_master());
    EXPECT_TRUE(is_mastermaster());
    EXPECT_FALSE(is_readonly());
    // The slave number is still 0 here. READONLY_ID alone turns this master into a reading one: it
    // becomes read-only and stops being the mastermaster, so the process kind depends on both
    // values.
    conf.write("READONLY_ID 2\n");
    EXPECT_TRUE(is_reader());
    EXPECT_TRUE(is_readmaster());
    EXPECT_TRUE(is_readonly());
    EXPECT_FALSE(is_mastermaster());
}

}  // namespace
