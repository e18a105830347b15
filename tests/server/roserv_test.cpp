// Tests of the coordination files: the expire process's command handshake
// with a writing server (a child process here), the expire process going on
// alone when no writer runs, the post files of read-only servers, and a
// reading process's pause with the writer's removals in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib/file.h"
#include "server/coord/coord.h"
#include "tests/server/db_helpers.h"
#include "tests/server/expire_fixture.h"

namespace {

class RoservTest : public ExpireTest {
protected:
    void TearDown() override {
        set_expire_mode(0);
        if (writer > 0) {
            kill(writer, SIGKILL);
            waitpid(writer, nullptr, 0);
        }
        ExpireTest::TearDown();
    }
    std::string work(const std::string &name) const { return dir + "/work/" + name; }
    // A writing server that runs each command it reads by appending it to
    // done.txt, then acknowledges it; it ends after "expire_done".
    void start_writer() {
        writer = fork();
        if (writer == 0) {
            for (int i = 0; i < 2000; i++) {
                if (const char *cmd = check_master_command()) {
                    std::string c = cmd;
                    testutil::write_file(work("done.txt"), testutil::read_file(work("done.txt")) + c + "\n");
                    signal_command_done();
                    if (c == "expire_done") _exit(0);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            _exit(1);
        }
        // Its lock on tellmast.lck is taken at its first look.
        for (int i = 0; i < 400 && access(work("tellmast.lck").c_str(), F_OK) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid_t writer = -1;
};

unsigned le32u(const std::string &b, size_t at) {
    unsigned u = 0;
    for (int i = 0; i < 4; i++) u |= static_cast<unsigned>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return u;
}

// What the writer does to the index record of (gid, num) when it removes the
// article in place: its length becomes 0. Written through a descriptor of
// its own, as the writing process writes, behind the reader's caches.
bool zero_in_place(const std::string &path, unsigned gid, int num) {
    std::string idx = testutil::read_file(path);
    for (size_t at = 0; at + 20 <= idx.size(); at += 20) {
        unsigned w = le32u(idx, at + 12), top = w >> 28;
        unsigned rgid = (le32u(idx, at) >> 16) | ((top == 0xf ? 0 : top) << 16);
        if (rgid != gid || static_cast<int>(le32u(idx, at + 4)) != num) continue;
        unsigned z = w & 0xf0000000u;
        unsigned char b[4] = {static_cast<unsigned char>(z), static_cast<unsigned char>(z >> 8),
                              static_cast<unsigned char>(z >> 16), static_cast<unsigned char>(z >> 24)};
        int fd = open(path.c_str(), O_WRONLY);
        bool ok = fd >= 0 && pwrite(fd, b, 4, static_cast<off_t>(at + 12)) == 4;
        if (fd >= 0) close(fd);
        return ok;
    }
    return false;
}

TEST_F(RoservTest, ExpireProcessWaitsForTheWriterToCarryOutEachCommand) {
    start_writer();
    set_expire_mode(1);
    EXPECT_EQ(tell_master("index_pause"), 1);
    EXPECT_EQ(testutil::read_file(work("done.txt")), "index_pause\n") << "done before tell_master returns";
    EXPECT_EQ(tell_master("expire_done"), 1);
    EXPECT_EQ(testutil::read_file(work("done.txt")), "index_pause\nexpire_done\n");
    int st = -1;
    waitpid(writer, &st, 0);
    writer = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(RoservTest, WithoutAWriterTheExpireProcessGoesOnAlone) {
    set_expire_mode(1);
    EXPECT_EQ(tell_master("index_pause"), 0);
    EXPECT_EQ(access(work("tellmast.dat").c_str(), F_OK), -1) << "no command left for a writer that is not there";
    EXPECT_TRUE(logged("expirer: no writing server runs, going on without it"));
    set_expire_mode(0);
    EXPECT_EQ(tell_master("index_pause"), 0) << "only the expire process sends commands";
}

TEST_F(RoservTest, PostFileDoublesLeadingDotsAndEndsWithADot) {
    String a = str_new();
    const std::string text = "Subject: s\r\n\r\n.hidden\r\nlast line";
    str_copys(a, text.data(), static_cast<int>(text.size()));
    EXPECT_EQ(readonly_post(0, a), 1);
    str_free(a);
    std::string found;
    for (const char *name : {"post0_0_0.rdr", "post0_0_1.rdr"})
        if (access(work(name).c_str(), F_OK) == 0) found = testutil::read_file(work(name));
    EXPECT_EQ(found, "Subject: s\r\n\r\n..hidden\r\nlast line\r\n.\r\n");
}

// A reading process holds the index it has open through a pause and serves
// from it. The writer's removals in place (dbchanged.dat written anew) are
// gone from its answers at its next tick all the same, and what it read
// from the held files while the writer put a new index in their place is
// gone once the pause ends.
TEST_F(RoservTest, AReaderHoldingItsIndexThroughAPauseSeesTheWritersRemovals) {
    for (int n = 2; n <= 4; n++) ASSERT_TRUE(put("<h" + std::to_string(n) + "@x.example>", 1, {{"misc.test", n}}));
    db_flush2();  // the writer's records reach dbi.idx
    int g = group_find("misc.test");
    unsigned gid = static_cast<unsigned>(group_getgroupid(g));
    std::string idx = work("dbi.idx");
    int told = 0;
    auto tell_changed = [&] {
        testutil::write_file(work("dbchanged.dat"), "1 99 " + std::to_string(++told) + "\n");
    };

    deps_set_readonly(1);
    testutil::write_file(work("flush.now"), "flushnow");
    slave_checkpause();
    ASSERT_EQ(db_files_held(), 1) << logs();
    for (int n = 2; n <= 4; n++) ASSERT_NE(item_head(g, n), nullptr) << n << logs();

    // Removed in the held file itself: the next tick's drop reads it again.
    ASSERT_TRUE(zero_in_place(idx, gid, 3));
    tell_changed();
    slave_checkpause();
    EXPECT_EQ(item_head(g, 3), nullptr) << "removed in the file the reader holds";
    EXPECT_NE(item_head(g, 2), nullptr);

    // Removed in a new index renamed over the held one: the reader serves
    // the old one until the pause ends, and nothing of it after.
    ASSERT_EQ(rename(idx.c_str(), (idx + ".old").c_str()), 0);
    testutil::write_file(idx, testutil::read_file(idx + ".old"));
    ASSERT_TRUE(zero_in_place(idx, gid, 4));
    tell_changed();
    slave_checkpause();
    EXPECT_NE(item_head(g, 4), nullptr) << "the held index still has it";
    ASSERT_EQ(unlink(work("flush.now").c_str()), 0);
    slave_checkpause();
    EXPECT_EQ(db_files_held(), 0);
    EXPECT_EQ(item_head(g, 4), nullptr) << "read from the held index, kept past the pause";
    EXPECT_EQ(item_head(g, 3), nullptr);
    EXPECT_NE(item_head(g, 2), nullptr);
}

}  // namespace
