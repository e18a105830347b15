// The store across restarts: a clean stop, and a kill -9 in the middle of a
// run of stores. Each phase runs in its own child process, as the server
// would: one child stores until it is killed, the next starts the store on
// the files left behind and checks every article whose store call returned.
#include <signal.h>
#include <sys/wait.h>

#include <set>

#include "server/hist/hist.h"
#include "tests/server/db_fixture.h"

namespace {

constexpr int kGroups = 5;
const char *kNames[kGroups] = {"alt.crash.a", "alt.crash.b", "comp.crash", "misc.crash", "rec.crash"};

// Article n: first group n % 5, every third one cross-posted to the next
// group; the number is n in every group, so numbers never repeat.
struct Plan {
    int first, second;  // second -1: not cross-posted
    std::string text;
};
Plan plan(int n) {
    Plan p;
    p.first = n % kGroups;
    p.second = n % 3 == 0 ? (n + 1) % kGroups : -1;
    std::string xref = std::string(kNames[p.first]) + ":" + std::to_string(n);
    if (p.second >= 0) xref += std::string(" ") + kNames[p.second] + ":" + std::to_string(n);
    p.text = article("crash" + std::to_string(n), xref, 200 + (n * 37) % 1500);
    return p;
}

struct Mode {
    const char *why;
    const char *settings;
    int map;  // 1: memory image of the index
};

class Restart : public ::testing::TestWithParam<Mode> {
  protected:
    void open_store() {
        // The history the start-up repair asks (empty: these stores write
        // no history lines, as nothing here removes an article).
        mkdir(sd.path("history").c_str(), 0700);
        sd.settings("BUCKET_SIZE 20000\nHISTORY " + sd.path("history") + "\n" + GetParam().settings);
        deps_reset();
        db_malloc_groups();
        for (int i = 0; i < kGroups; i++) deps_group_add(kNames[i], 100 + i);
        if (GetParam().map) {
            dbi_setfx(-1);
            dbi_setmap(1);
        } else {
            fx_setmax(3);  // few cache slots: blocks go out in every order
        }
        hist_init();
        db_init();
    }
    // Stores from n on, writing each number to fd once db_add (and the link)
    // returned 1; never returns.
    [[noreturn]] void store_forever(int n, int fd, int stop_after) {
        open_store();
        for (int done = 0; stop_after < 0 || done < stop_after; n++, done++) {
            Plan p = plan(n);
            if (!store(p.first, n, p.text)) _exit(3);
            if (p.second >= 0 && !db_add_link(p.second, n)) _exit(4);
            if (write(fd, &n, sizeof n) != sizeof n) _exit(5);
        }
        db_exit();
        _exit(0);
    }
    // Starts the store on what is left and checks it; exits 0 when all holds.
    // After a clean stop the group ranges come from the group files, which
    // these tests do not keep: they are set from what was stored.
    [[noreturn]] void check(const std::set<int> &acked, int slack) {
        open_store();
        if (slack == 0) {
            for (int n : acked) {
                Plan p = plan(n);
                for (int g : {p.first, p.second}) {
                    if (g < 0) continue;
                    int c = deps_group_count(g);
                    deps_group_marks(g, c ? std::min(deps_group_low(g), n) : n, std::max(deps_group_high(g), n), c + 1);
                }
            }
        }
        std::vector<int> want(kGroups, 0);
        for (int n : acked) {
            Plan p = plan(n);
            want[p.first]++;
            EXPECT_EQ(read_back(p.first, n), p.text) << "article " << n << " in its first group";
            if (p.second >= 0) {
                want[p.second]++;
                EXPECT_EQ(read_back(p.second, n), p.text) << "article " << n << " cross-posted";
            }
        }
        for (int g = 0; g < kGroups; g++) {
            int count = deps_group_count(g);
            EXPECT_GE(count, want[g]) << kNames[g];
            EXPECT_LE(count, want[g] + slack) << kNames[g] << ": only stores in flight may be extra";
            int low = 0, high = 0;
            EXPECT_EQ(g_list_findnum(g, &low, &high), count) << kNames[g] << ": the chain holds every live record";
            EXPECT_EQ(high, deps_group_high(g)) << kNames[g];
        }
        // The store goes on where it stopped.
        int n = 10000000 + getpid() % 1000;
        Plan p = plan(n);
        EXPECT_EQ(store(p.first, n, p.text), 1);
        deps_group_marks(p.first, deps_group_low(p.first), n, deps_group_count(p.first) + 1);
        EXPECT_EQ(read_back(p.first, n), p.text);
        db_exit();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    static int wait_child(pid_t pid) {
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    StoreDir sd;
};

TEST_P(Restart, CleanStopKeepsEverything) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        store_forever(1, fds[1], 300);
    }
    close(fds[1]);
    std::set<int> acked;
    int n;
    while (read(fds[0], &n, sizeof n) == sizeof n) acked.insert(n);
    close(fds[0]);
    ASSERT_EQ(wait_child(pid), 0);
    ASSERT_EQ(acked.size(), 300u);
    EXPECT_EQ(file_size(sd.path("work/dbi.chk")), -1) << "a clean stop removes the marker";
    pid = fork();
    if (pid == 0) check(acked, 0);
    EXPECT_EQ(wait_child(pid), 0);
}

TEST_P(Restart, KillDuringStoresLosesNothingAcknowledged) {
    std::set<int> acked;
    int next = 1;
    const int kill_after[] = {150, 437, 911};  // acknowledged stores before each kill
    for (int round = 0; round < 3; round++) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            store_forever(next, fds[1], -1);
        }
        close(fds[1]);
        int n, got = 0;
        while (got < kill_after[round] && read(fds[0], &n, sizeof n) == sizeof n) {
            acked.insert(n);
            got++;
        }
        kill(pid, SIGKILL);
        while (read(fds[0], &n, sizeof n) == sizeof n) acked.insert(n);
        close(fds[0]);
        ASSERT_EQ(wait_child(pid), 128 + SIGKILL);
        ASSERT_GE(got, kill_after[round]) << "the store child died early";
        EXPECT_GE(file_size(sd.path("work/dbi.chk")), 0) << "a kill leaves the marker";
        next = *acked.rbegin() + 2;  // past the one that may have been in flight
        pid = fork();
        if (pid == 0) check(acked, round + 1);
        ASSERT_EQ(wait_child(pid), 0) << "round " << round;
    }
}

// A refused cross-post is taken back in memory (its copies marked deleted,
// its text on the bucket's deletion list); when its index records had
// reached dbi.idx live and the kill comes before the marks do, the start-up
// zeroes every copy, the links as well as the stored one.
TEST(TakeBack, CopiesWrittenBeforeATakeBackAreDeadAfterAKill) {
    StoreDir sd;
    auto open = [&] {
        mkdir(sd.path("history").c_str(), 0700);
        sd.settings("HISTORY " + sd.path("history") + "\n");
        deps_reset();
        db_malloc_groups();
        for (int i = 0; i < 3; i++) deps_group_add(kNames[i], 100 + i);
        hist_init();
        db_init();
    };
    auto wait_child = [](pid_t pid) {
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    };
    std::string kept = article("kept", "alt.crash.a:1", 300);
    std::string refused = article("refused", "alt.crash.a:2 alt.crash.b:1 comp.crash:1", 300);
    pid_t pid = fork();
    if (pid == 0) {
        open();
        if (store(0, 1, kept) != 1 || store(0, 2, refused) != 1 || db_add_link(1, 1) != 1 || db_add_link(2, 1) != 1)
            _exit(3);
        db_forget_last();  // the take-back's deletion-list line; its marks never reach the file
        db_exit();
        _exit(0);
    }
    ASSERT_EQ(wait_child(pid), 0);
    // What the kill left: the refused record behind the tail mark, the marker
    // of an unclean stop.
    std::ofstream(sd.path("work/dbtail.dat")) << "0 " << kept.size() + kRecFrame << "\n";
    std::ofstream(sd.path("work/dbi.chk")) << "Database Check File\n";
    pid = fork();
    if (pid == 0) {
        open();
        deps_group_marks(0, 1, 2, 2);
        deps_group_marks(1, 1, 1, 1);
        deps_group_marks(2, 1, 1, 1);
        EXPECT_EQ(read_back(0, 1), kept);
        EXPECT_EQ(db_get_head(0, 2), nullptr) << "the stored copy is back";
        EXPECT_EQ(db_get_head(1, 1), nullptr) << "a link is back";
        EXPECT_EQ(db_get_head(2, 1), nullptr) << "a link is back";
        db_exit();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    EXPECT_EQ(wait_child(pid), 0);
}

const Mode kModes[] = {
    {"block_cache", "", 0},
    {"write_behind_threads", "THREAD_WRITE true\n", 0},
    {"batched_index_writes", "IDX_WRITE_CACHE true\n", 0},
    {"memory_image", "", 1},
};
INSTANTIATE_TEST_SUITE_P(Store, Restart, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode> &i) { return std::string(i.param.why); });

}  // namespace
