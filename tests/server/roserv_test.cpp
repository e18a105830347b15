// Tests of the coordination files: the expire process's command handshake
// with a writing server (a child process here), the expire process going on
// alone when no writer runs, and the post files of read-only servers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib/file.h"
#include "server/pset/pset_int.h"
#include "server/pset/slave.h"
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

}  // namespace
