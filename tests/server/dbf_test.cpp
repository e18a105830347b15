// The store's file layer: the index block cache, write-behind threads, and
// failed writes that must never count as stored.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "server/proc/proc.h"
#include "tests/server/db_fixture.h"

namespace {

// With ten slots, blocks 0 and 10 share one slot, and so do blocks 1 and 11, so a changed block
// has to go out when its rival comes in. The test reads the file directly, beside the cache, to
// see when the bytes really arrive.
TEST(DbfCache, ChangedBlockIsWrittenBackBeforeItsSlotIsReused) {
    StoreDir sd;
    sd.settings("");
    deps_reset();
    fx_setmax(10);
    std::string path = sd.path("work/idx.test");
    std::ofstream(path, std::ios::binary) << std::string(8000 * 11, '\0');
    int h = dbi_open(path.c_str(), "r+", 0, 0);
    ASSERT_GE(h, 0);
    char rec[20];
    memset(rec, 'A', sizeof rec);
    dbi_seek(h, 7980, 0);  // the last record of block 0
    ASSERT_EQ(dbi_write(h, rec, 20), 20);
    EXPECT_EQ(read_file(path).substr(7980, 20), std::string(20, '\0')) << "still only in the cache";
    char back[20];
    dbi_seek(h, 80000, 0);  // block 10 lives in slot 0 as well
    ASSERT_EQ(dbi_read(h, back, 20), 20);
    EXPECT_EQ(read_file(path).substr(7980, 20), std::string(20, 'A')) << "evicted block 0 reached the file";
    dbi_seek(h, 8000, 0);
    memset(rec, 'B', sizeof rec);
    ASSERT_EQ(dbi_write(h, rec, 20), 20);
    // The append starts at 88000, in block 11, whose slot still holds the block 1 just changed.
    // Block 1 has to reach the file before the slot is taken over, or its B record would be lost.
    dbi_seek(h, 0, 2);
    ASSERT_EQ(dbi_write(h, rec, 20), 20);
    EXPECT_EQ(dbi_len(h), 8000 * 11 + 20);
    dbi_close(h);
    std::string all = read_file(path);
    ASSERT_EQ(all.size(), 8000u * 11 + 20);
    EXPECT_EQ(all.substr(8000, 20), std::string(20, 'B'));
    EXPECT_EQ(all.substr(88000), std::string(20, 'B')) << "an append past the last block";
}

// Index blocks the disk refuses (here: the file-size limit) are kept, not
// lost: reads see them, they stay through the slot's reuse and through a
// close and reopen, the intake waits meanwhile, and a later flush writes
// them once the disk takes data again.
TEST(DbfCache, RefusedBlocksAreKeptUntilTheDiskTakesThem) {
    StoreDir sd;
    // The size limit and the ignored signal hold for a whole process, so a child takes them on and
    // the test runner's own writes stay unaffected.
    pid_t pid = fork();
    if (pid == 0) {
        // By default a write past the limit kills the process with SIGXFSZ; once that is ignored,
        // the write fails with an error the cache has to handle.
        signal(SIGXFSZ, SIG_IGN);
        sd.settings("");
        deps_reset();
        fx_setmax(10);
        std::string path = sd.path("work/idx.test");
        std::ofstream(path, std::ios::binary) << std::string(8000, '\0');
        int h = dbi_open(path.c_str(), "r+", 0, 0);
        struct rlimit old, lim;
        getrlimit(RLIMIT_FSIZE, &old);
        lim = old;
        // The limit equals the file's present size of one block: block 0 could still be written,
        // anything after it is refused. Only the soft limit drops, so the child may raise it again
        // later.
        lim.rlim_cur = 8000;
        setrlimit(RLIMIT_FSIZE, &lim);
        char rec[20], back[20];
        memset(rec, 'A', sizeof rec);
        dbi_seek(h, 0, 2);
        EXPECT_EQ(dbi_write(h, rec, 20), 20);  // block 1, past the limit
        EXPECT_EQ(dbi_flush(h), 1);
        EXPECT_EQ(lib_checkspace(), 0) << "intake paused";
        char rec2[20];
        memset(rec2, 'B', sizeof rec2);
        dbi_seek(h, 88000, 0);  // block 11 takes block 1's slot
        EXPECT_EQ(dbi_write(h, rec2, 20), 20);
        dbi_seek(h, 8000, 0);
        EXPECT_EQ(dbi_read(h, back, 20), 20);
        EXPECT_EQ(std::string(back, 20), std::string(rec, 20)) << "read from the kept block";
        dbi_close(h);
        // Blocks 1 and 11 were both refused. They have to outlive the handle, because the reopen
        // of the same path below finds them again while the file itself still ends at 8000.
        EXPECT_EQ(dbi_kept(), 2);
        EXPECT_EQ(read_file(path).size(), 8000u);
        h = dbi_open(path.c_str(), "r+", 0, 0);
        EXPECT_EQ(dbi_len(h), 88020) << "the reopened index counts the kept blocks";
        dbi_seek(h, 8000, 0);
        EXPECT_EQ(dbi_read(h, back, 20), 20);
        EXPECT_EQ(std::string(back, 20), std::string(rec, 20));
        // The limit goes up before the close, because that close is what writes the two kept
        // blocks. The file then ends at 11 * 8000 + 20 = 88020.
        setrlimit(RLIMIT_FSIZE, &old);
        dbi_close(h);
        EXPECT_EQ(dbi_kept(), 0);
        std::string all = read_file(path);
        ASSERT_EQ(all.size(), 88020u) << "written at last";
        EXPECT_EQ(all.substr(8000, 20), std::string(rec, 20));
        EXPECT_EQ(all.substr(88000), std::string(rec2, 20));
        // Leaving by _exit skips the destructors and the runner's remaining work, which belong to
        // the parent. The exit code carries the child's failed checks back to it.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(DbfHandles, ReadOnlyServerCannotOpenForWriting) {
    StoreDir sd;
    sd.settings("");
    deps_reset();
    deps_set_readonly(1);
    std::string p = sd.path("spool/x.itm");
    EXPECT_EQ(dbf_open(p.c_str(), "a+"), -1);
    EXPECT_EQ(dbf_open(p.c_str(), "w+"), -1);
    // The file is made outside the store, which refuses to create it here. The temporary stream
    // closes at the end of the statement, so all three bytes are in place before the open.
    std::ofstream(p) << "abc";
    int h = dbf_open(p.c_str(), "r");
    ASSERT_GE(h, 0);
    EXPECT_EQ(dbf_len(h), 3);
    dbf_close(h);
}

TEST(DbfThreads, LengthDrainsTheThreadFirst) {
    StoreDir sd;
    sd.settings("");
    deps_reset();
    std::string p = sd.path("spool/t.itm");
    int h = dbf_open(p.c_str(), "a+");
    ASSERT_GE(h, 0);
    dbf_usethread(h);
    ASSERT_EQ(thout_n(), 1);
    std::string chunk(5000, 'q');
    for (int i = 0; i < 10; i++) ASSERT_EQ(dbf_write(h, chunk.data(), 5000), 5000);
    ASSERT_EQ(dbf_flush(h), 1);
    // Some of the ten chunks may still be with the thread, so the length comes to 10 * 5000 only
    // if it waits for them.
    EXPECT_EQ(dbf_len(h), 50000);
    ASSERT_TRUE(dbf_seek(h, 49990, 0));
    char tail[10];
    EXPECT_EQ(dbf_read(h, tail, 10), 10);
    EXPECT_EQ(std::string(tail, 10), std::string(10, 'q'));
    EXPECT_EQ(dbf_close(h), 1);
    EXPECT_EQ(thout_n(), 0);
    EXPECT_EQ(file_size(p), 50000);
}

// A disk that refuses the write (here: the file-size limit) fails the store,
// with or without a write-behind thread, and the store goes on at the right
// offset once the disk takes data again.
struct FullCase { const char *why, *settings; };
class FullDisk : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullDisk, FailedWriteIsNotStored) {
    StoreDir sd;
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        sd.settings(GetParam().settings);
        deps_reset();
        db_malloc_groups();
        int g = deps_group_add("alt.full", 31);
        db_init();
        std::string t1 = article("f1", "", 3000), t2 = article("f2", "", 3000), t3 = article("f3", "", 3000);
        EXPECT_EQ(store(g, 1, t1), 1);
        struct rlimit old, lim;
        getrlimit(RLIMIT_FSIZE, &old);
        lim = old;
        // This leaves room for the first article of some 3000 bytes but not for a second, so the
        // failing write starts below the limit and may leave a piece of itself in the bucket. The
        // third article has to be indexed where it really lies in spite of that.
        lim.rlim_cur = 4000;
        setrlimit(RLIMIT_FSIZE, &lim);
        EXPECT_EQ(store(g, 2, t2), 0) << "the bytes did not reach the disk";
        EXPECT_EQ(lib_checkspace(), 0) << "intake paused";
        setrlimit(RLIMIT_FSIZE, &old);
        EXPECT_EQ(store(g, 3, t3), 1);
        // The marks run from 1 to 3 but count two articles, since number 2 was never stored.
        deps_group_marks(g, 1, 3, 2);
        db_clear_cache("test");
        EXPECT_EQ(read_back(g, 1), t1);
        EXPECT_EQ(read_back(g, 3), t3) << "indexed at the offset it really has";
        EXPECT_EQ(db_get_head(g, 2), nullptr);
        db_exit();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << GetParam().why;
}

// The first string of a case becomes the suffix of the test's name, so it may hold only letters,
// digits and underscores.
const FullCase kFull[] = {{"plain", ""}, {"write_behind", "THREAD_WRITE true\n"}};
INSTANTIATE_TEST_SUITE_P(Store, FullDisk, ::testing::ValuesIn(kFull),
                         [](const ::testing::TestParamInfo<FullCase> &i) { return std::string(i.param.why); });

}  // namespace
