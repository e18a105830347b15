// Tests of expire process control: the writer's table of commands from the
// expire process (each acknowledged, unknown ones too), the choice between
// an in-process and a spawned expiry, and the passes refused while the
// expire state runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "server/expire/expctl.h"
#include "server/store/db.h"
#include "tests/server/expire_fixture.h"

namespace {

class ExpctlTest : public ExpireTest {
protected:
    std::string tellmast() const { return dir + "/work/tellmast.dat"; }
    // The expire process's side of the handshake: the command in the file,
    // then the writer runs the line it read.
    void command(const std::string &line) {
        testutil::write_file(tellmast(), line);
        do_master_command(line.c_str());
    }
};

TEST_F(ExpctlTest, EveryCommandIsAcknowledged) {
    struct Case {
        const char *line;
        const char *log;
    };
    const Case cases[] = {
        {"reuse_buckets", "master: initiating expire command function (reuse_buckets)"},
        {"index_pause", "expire: Told us to stop writing to the dbi.idx file"},
        {"index_unpause", "master: initiating expire command function (index_unpause)"},
        {"reread_history", "master: obsolete command, should not occur now"},
        // Shares only 14 leading characters with history_flush_pause.
        {"history_flush_unpause", "master: command not valid (history_flush_unpause)"},
        {"no_such_command", "master: command not valid (no_such_command)"},
    };
    for (const Case &c : cases) {
        command(c.line);
        EXPECT_EQ(access(tellmast().c_str(), F_OK), -1) << c.line << ": the expire process must not wait";
        EXPECT_TRUE(logged(c.log)) << c.line;
    }
}

TEST_F(ExpctlTest, SpawnWithoutPilesExpiresInThisProcess) {
    settings({"SPAWN_EXPIRE true"});
    EXPECT_EQ(is_spawn_expire(), 0);
    EXPECT_TRUE(logged("info: expire: spawn_expire is set but piles are not being used"));
    EXPECT_EQ(suck_expire(), 1);
    EXPECT_EQ(suck_sched_expire(), 1) << "scheduled here, no process spawned";
    EXPECT_EQ(suck_spawned_expire(), 0);
}

TEST_F(ExpctlTest, PassesAreRefusedWhileTheExpireStateRuns) {
    suck_setstate(F_EXPIRE);
    suck_set_sched_expire(0);
    EXPECT_EQ(suck_resort(), 0);
    EXPECT_EQ(suck_doxover(), 0);
    EXPECT_EQ(suck_sched_expire(), 0);
    EXPECT_TRUE(logged("Already doing expire"));
    // The end of a run returns the engine to idle first, so its resort goes.
    suck_expire_end();
    EXPECT_EQ(suck_resort(), 1);
    EXPECT_EQ(suck_sched_expire(), 1);
    EXPECT_EQ(std::string(expire_getmode()), "(Resort Index)");
}

// The index resort runs its own cancel pass, slice after slice, with the
// sort flag set at the start of each slice: the pass goes on under it (only
// a hold for an expire process stops it), or the resort never ends.
TEST_F(ExpctlTest, CancelPassGoesOnInsideTheResortsSlices) {
    ASSERT_EQ(put("<cancelled@x>", 1, {{"misc.test", 2}}), 1);
    db_cancel_fast(group_find("misc.test"), 2, "", 0);
    db_cancel_start();
    db_set_in_resort();  // a later slice of the resort's cancel step
    int slices = 0;
    while (db_cancel_backgnd() == 1 && slices < 100) slices++;
    db_setinresort(0);
    EXPECT_LT(slices, 100) << "the pass never ended";
    db_flush2();
    EXPECT_EQ(live_len("misc.test", 2), 0);
}

// cancel2.dat is the writer's: the expire process's own cancel pass (before
// its resort) applies the lines it read at its start and removes none, as
// the writer appends lines for cancels the expire process never heard of
// (their articles perhaps still held back from the index); a kill then left
// no record of them, and the restart's repair brought the articles back.
TEST_F(ExpctlTest, ExpireProcessLeavesTheWritersCancelLines) {
    ASSERT_EQ(put("<known@x>", 1, {{"misc.test", 2}}), 1);
    ASSERT_EQ(put("<later@x>", 1, {{"misc.test", 3}}), 1);
    int misc = group_find("misc.test");
    db_cancel_fast(misc, 2, "", 0);
    std::string gid = std::to_string(group_getgroupid(misc));
    set_expire_mode(1);
    db_cancel_start();
    // The writer cancels another article after the expire process read the file.
    std::string path = dir + "/work/cancel2.dat";
    testutil::write_file(path, testutil::read_file(path) + gid + " 3 0 -\n");
    for (int slices = 0; db_cancel_backgnd() == 1 && slices < 100; slices++) {
    }
    set_expire_mode(0);
    EXPECT_EQ(live_len("misc.test", 2), 0) << "what it knew of is carried out";
    EXPECT_NE(testutil::read_file(path).find(gid + " 3 0 -\n"), std::string::npos)
        << "the writer's line stays for the writer's pass: " << testutil::read_file(path);
}

// A clean stop while the expire process holds the index writes (it is ended
// first) leaves the records taken meanwhile unwritten: the stop counts as
// unclean, so that the next start takes them from the buckets; before, it
// started clean and the articles answered as accepted were lost.
TEST_F(ExpctlTest, StopWhileTheIndexIsHeldLeavesTheStoreToBeChecked) {
    std::string mark = dir + "/work/dbi.chk";
    ASSERT_EQ(put("<before@x>", 1, {{"misc.test", 2}}), 1);
    command("index_pause");
    ASSERT_EQ(put("<held@x>", 1, {{"misc.test", 3}}), 1);
    testutil::write_file(mark, "");  // the running store's mark
    db_exit();
    EXPECT_EQ(access(mark.c_str(), F_OK), 0) << "the next start must check the store";
    EXPECT_TRUE(logged("the next start checks the store"));
}

}  // namespace
