// Tests of the guarded allocator: accounting, frames, damage and double frees.
#include "lib/memdebug.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/mem.h"
#include "lib/str.h"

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
    long long before = mem_tag_total(M_XKEEP);
    mykeep(40000);
    mykeep(40000);  // does not fit the rest of the first chunk
    EXPECT_EQ(mem_tag_total(M_XKEEP), before + 120000);
    char *k = mystrkeep("comp.lang.c");
    EXPECT_STREQ(k, "comp.lang.c");
    EXPECT_EQ(mem_tag_total(M_STRKEEP), 12);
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
}

TEST(GuardedDeath, CheckCellSkipsTrailersOfBigBlocks) {
    char *p = static_cast<char *>(check_malloc2(3000, M_LIB, __FILE__, __LINE__));
    p[3000] = 'Z';
    EXPECT_EQ(check_cell(p, "big"), 1);  // trailers above 2000 bytes are not looked at
    EXPECT_EXIT(check_free2(p, M_LIB, __FILE__, __LINE__), testing::KilledBySignal(SIGABRT), "");
    char *q = static_cast<char *>(check_malloc2(100, M_LIB, __FILE__, __LINE__));
    q[100] = 'Z';
    EXPECT_EQ(check_cell(q, "small"), 0);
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

// Exits 0 when the debug table saw the block, found its damage (mem_check
// aborts, in a child of its own) and let it go once mended.
[[noreturn]] void check_debug_table() {
    char *p = static_cast<char *>(check_malloc2(64, M_LIB, __FILE__, __LINE__));
    if (mem_check() != 1) _exit(2);
    p[64] = 'Z';
    pid_t child = fork();
    if (child == 0) {
        mem_check();
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) _exit(3);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGABRT) _exit(4);
    p[64] = 'y';
    check_free2(p, M_LIB, __FILE__, __LINE__);
    _exit(mem_report() == 1 ? 0 : 5);
}

// Debug mode is asked once, at the first allocation: the checks run in a new
// copy of this program that starts with it on.
TEST(GuardedDeath, DebugTableFindsDamageInMemCheck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("VOPAL_TEST_MEMDEBUG", "1", 1);
    EXPECT_EXIT(check_debug_table(), testing::ExitedWithCode(0), "");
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
