// Tests of the guarded allocator: accounting, frames, damage and double frees.
#include "lib/memdebug.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/mem.h"
#include "lib/str.h"
#include "tests/testutil.h"

namespace {

uint32_t cell_width_of(void *data) {
    return *reinterpret_cast<uint32_t *>(static_cast<char *>(data) - 16);
}

TEST(Guarded, ChargesTagTotalsAndFrame) {
    long long lib = mem_tag_total(M_LIB), t2 = check_total2(), all = mem_total(),
              wasted = mem_wasted();
    void *p = check_malloc2(10, M_LIB, __FILE__, __LINE__);
    EXPECT_EQ(mem_tag_total(M_LIB), lib + 10);
    EXPECT_EQ(check_total2(), t2 + 10);
    EXPECT_EQ(mem_total(), all + 10);
    EXPECT_EQ(mem_wasted(), wasted + 16);
    // 26 bytes need 8 words: the 12-word class (the pass-through build keeps
    // the byte count there instead).
    EXPECT_EQ(cell_width_of(p), p_passthrough() ? 26u : 12u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    check_free2(p, M_LIB, __FILE__, __LINE__);
    EXPECT_EQ(mem_tag_total(M_LIB), lib);
    EXPECT_EQ(check_total2(), t2);
    EXPECT_EQ(mem_total(), all);
    EXPECT_EQ(mem_wasted(), wasted);
    EXPECT_EQ(check_malloc2(0, M_LIB, __FILE__, __LINE__), nullptr);
}

TEST(Guarded, BlocksAreZeroedAndAlignedOnBothPaths) {
    for (int size : {1, 100, 50000, 50001, 300000}) {
        char *p = static_cast<char *>(check_malloc2(size, M_DB, __FILE__, __LINE__));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << size;
        for (int i = 0; i < size; i += 997) ASSERT_EQ(p[i], 0) << size;
        memset(p, 0x5a, size);
        EXPECT_EQ(check_cell(p, "test"), 1);
        check_free2(p, M_DB, __FILE__, __LINE__);
    }
    EXPECT_EQ(mem_tag_total(M_DB), 0);
}

TEST(Guarded, StringCopiesChargeTheirCategory) {
    // Copies other modules keep for good (log, settings) stay charged.
    const long long before = mem_tag_total(M_STRDUP);
    char *c = mystrdup("abc", SD_FEED);
    int bytes = 0;
    ASSERT_STREQ(mystrdup_get(SD_FEED, &bytes), "FEED");
    EXPECT_EQ(bytes, 4);
    EXPECT_EQ(mem_tag_total(M_STRDUP) - before, 4);
    EXPECT_EQ(mystrfree(c, SD_FEED), 4);
    EXPECT_EQ(mystrdup_get(SD_FEED, &bytes), nullptr);
    EXPECT_EQ(mystrfree(nullptr, SD_FEED), 0);
}

TEST(Guarded, KeptStorageUsesWholeChunks) {
    long long before = mem_tag_total(M_XKEEP), strkeep = mem_tag_total(M_STRKEEP);
    mykeep(40000);
    mykeep(40000);  // does not fit the rest of the first chunk
    EXPECT_EQ(mem_tag_total(M_XKEEP), before + 120000);
    char *k = mystrkeep("comp.lang.c");
    EXPECT_STREQ(k, "comp.lang.c");
    EXPECT_EQ(mem_tag_total(M_STRKEEP), strkeep + 12);
}

TEST(Guarded, RawBlocks) {
    long long raw = mem_tag_total(M_RAW);
    char *x = xstrdup("hello");
    EXPECT_STREQ(x, "hello");
    EXPECT_EQ(mem_tag_total(M_RAW), raw + 6);
    xstrfree(x);
    EXPECT_EQ(mem_tag_total(M_RAW), raw);
    EXPECT_EQ(r_malloc(0), nullptr);
}

TEST(GuardedDeath, OverrunPastTheDataAborts) {
    char *p = static_cast<char *>(check_malloc2(100, M_LIB, __FILE__, __LINE__));
    p[100] = 'Z';
    EXPECT_EXIT(check_free2(p, M_LIB, __FILE__, __LINE__), testing::KilledBySignal(SIGABRT), "");
    p[100] = 'y';  // the trailer mended, the block goes back
    check_free2(p, M_LIB, __FILE__, __LINE__);
}

TEST(GuardedDeath, CheckCellSkipsTrailersOfBigBlocks) {
    char *p = static_cast<char *>(check_malloc2(3000, M_LIB, __FILE__, __LINE__));
    p[3000] = 'Z';
    EXPECT_EQ(check_cell(p, "big"), 1);  // trailers above 2000 bytes are not looked at
    EXPECT_EXIT(check_free2(p, M_LIB, __FILE__, __LINE__), testing::KilledBySignal(SIGABRT), "");
    char *q = static_cast<char *>(check_malloc2(100, M_LIB, __FILE__, __LINE__));
    q[100] = 'Z';
    EXPECT_EQ(check_cell(q, "small"), 0);
    p[3000] = q[100] = 'y';  // the trailers mended, the blocks go back
    check_free2(p, M_LIB, __FILE__, __LINE__);
    check_free2(q, M_LIB, __FILE__, __LINE__);
}

TEST(GuardedDeath, DoubleFreeAborts) {
    void *p = check_malloc2(100, M_LIB, __FILE__, __LINE__);
    check_free2(p, M_LIB, __FILE__, __LINE__);
    // In the pass-through build the sanitizer already stops the read of the
    // released frame.
    if (p_passthrough()) {
        EXPECT_DEATH(check_free2(p, M_LIB, __FILE__, __LINE__), "");
    } else {
        EXPECT_EXIT(check_free2(p, M_LIB, __FILE__, __LINE__), testing::KilledBySignal(SIGABRT), "");
    }
}

// Blocks under 9 bytes keep their magic word on release; the second release
// must still be refused, not handed to the cell layer again.
TEST(GuardedDeath, TinyBlockDoubleFreeIsCaught) {
    void *p = check_malloc2(4, M_LIB, __FILE__, __LINE__);
    check_free2(p, M_LIB, __FILE__, __LINE__);
    EXPECT_DEATH(check_free2(p, M_LIB, __FILE__, __LINE__), "");
}

TEST(GuardedDeath, MisuseAborts) {
    EXPECT_EXIT(check_malloc(-1, __FILE__, __LINE__), testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(check_malloc(900000001, __FILE__, __LINE__), testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(mykeep(60001), testing::ExitedWithCode(1), "");
}

// Runs the current test alone in a new copy of this program, started with
// the debug table on and in a folder of its own (the trace goes to the
// current folder); its output, and its status in status.
std::string run_with_debug_table(int &status) {
    testutil::TempDir dir;
    const std::string out = dir.file("out");
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name();
    // Everything the child needs is made before the fork: only calls safe
    // in a child of a threaded program come after it.
    std::vector<std::string> env{"VOPAL_TEST_MEMDEBUG=1"};
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "GTEST_", 6) != 0 && strncmp(*e, "VOPAL_TEST_MEMDEBUG=", 20) != 0)
            env.emplace_back(*e);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>("lib_tests"), const_cast<char *>(filter.c_str()), nullptr};
    status = -1;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || chdir(dir.path.c_str()) != 0) _exit(126);
        dup2(fd, 1);
        dup2(fd, 2);
        execve("/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    if (pid > 0) waitpid(pid, &status, 0);
    return testutil::read_file(out);
}

// Debug mode is asked once, at the first allocation: a program started
// without it runs this test again in a copy started with it.
TEST(GuardedDeath, DebugTableFindsDamageInMemCheck) {
    if (!getenv("VOPAL_TEST_MEMDEBUG")) {
        int status = 0;
        std::string out = run_with_debug_table(status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
        return;
    }
    char *p = static_cast<char *>(check_malloc2(64, M_LIB, __FILE__, __LINE__));
    EXPECT_EQ(mem_check(), 1);
    p[64] = 'Z';
    EXPECT_EXIT(mem_check(), testing::KilledBySignal(SIGABRT), "");
    p[64] = 'y';
    check_free2(p, M_LIB, __FILE__, __LINE__);
    EXPECT_EQ(mem_report(), 1);
}

TEST(Guarded, MemoryReportListsTagsAndPool) {
    String s = str_new();
    str_addsn(s, "something");
    String r = lib_showmem();
    std::string text(str_s(r), str_len(r));
    if (!p_passthrough()) {
        EXPECT_NE(text.find("  Block [0] Used "), std::string::npos);
    }
    EXPECT_NE(text.find("Memory use        0k for {Xover Cache Str} Max 0k\r\n"), std::string::npos);
    EXPECT_NE(text.find("for {dbi.idx}\r\n"), std::string::npos);
    EXPECT_NE(text.find("Total misc "), std::string::npos);
    str_free(s);
}

}  // namespace
