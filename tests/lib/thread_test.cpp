// Tests of the named mutexes and the thread starter.
#include "lib/thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/lib/proc_hooks.h"

namespace {

using namespace std::chrono_literals;

// Has to run before a test that calls mutex_init in the same process: the table would then exist,
// and the last two calls would abort.
TEST(Mutex, CallsBeforeInitDoNothing) {
    mutex_wait(M_MAIN);
    mutex_release(M_MAIN);
    mutex_release(M_OUT);  // would be a release without a take once the table exists
    mutex_wait(6);         // unknown names are only caught once the table exists
    EXPECT_EQ(hook_stat_mutex_calls, 0);
}

TEST(Mutex, MainIsTimedOnceForNestedTakes) {
    mutex_init();
    for (int i = 0; i < 3; i++) mutex_wait(M_MAIN);
    mutex_release(M_MAIN);
    // Two releases undo two of the three takes, so the mutex is still held and nothing is timed
    // until the third.
    mutex_release(M_MAIN);
    EXPECT_EQ(hook_stat_mutex_calls, 0);
    mutex_release(M_MAIN);
    EXPECT_EQ(hook_stat_mutex_calls, 1);
    mutex_wait(M_OUT);  // other mutexes are not timed
    mutex_release(M_OUT);
    EXPECT_EQ(hook_stat_mutex_calls, 1);
}

// The owner's nested takes keep the mutex until the last release: another
// thread gets it only then.
TEST(Mutex, NestedTakesHoldOthersOff) {
    mutex_init();
    mutex_wait(M_OUT);
    mutex_wait(M_OUT);
    std::atomic<bool> got{false};
    std::thread other([&] {
        mutex_wait(M_OUT);
        got = true;
        mutex_release(M_OUT);
    });
    // The pause gives the other thread time to reach its wait; a slow start cannot make the check
    // fail.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(got);
    mutex_release(M_OUT);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(got) << "the first of two releases gave the mutex away";
    mutex_release(M_OUT);
    other.join();
    EXPECT_TRUE(got);
}

TEST(Mutex, OwnMutexCountsTakes) {
    static const Mutex m = th_mutex_new();  // never freed: it lives as long as the process
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(th_mutex_wait(m), 1);
    EXPECT_EQ(th_mutex_wait(m), 1);
    // Two takes leave nref at 1: the first take shows in threadid, and nref counts the nested one.
    // A threadid of -1 means that no thread holds the mutex.
    EXPECT_EQ(m->nref, 1);
    EXPECT_EQ(m->threadid, th_id());
    EXPECT_EQ(th_mutex_release(m), 1);
    EXPECT_EQ(th_mutex_release(m), 1);
    EXPECT_EQ(m->threadid, -1);
}

using MutexDeath = ::testing::Test;

TEST(MutexDeath, UnknownNameAborts) {
    mutex_init();
    EXPECT_DEATH(mutex_wait(M_LAST), "No such mutex");
    EXPECT_DEATH(mutex_release(-1), "No such mutex");
}

TEST(MutexDeath, ReleaseOfAnotherThreadsNestedTakeAborts) {
    // The block runs in the death test's child process, so the mutex left held does not reach
    // later tests. Two takes leave a nested one open, and that leads to the check of the thread; a
    // single take, as in the next test, ends with the other message.
    EXPECT_DEATH(
        {
            mutex_init();
            std::thread holder([] {
                mutex_wait(M_PART);
                mutex_wait(M_PART);
            });
            holder.join();
            mutex_release(M_PART);
        },
        "threadid wrong in mutex_release");
}

TEST(MutexDeath, ReleaseByANonOwnerAborts) {
    EXPECT_DEATH(
        {
            mutex_init();
            std::thread holder([] { mutex_wait(M_TRACE); });
            holder.join();
            mutex_release(M_TRACE);
        },
        "Releasing mutex failed");
    EXPECT_DEATH(
        {
            mutex_init();
            mutex_release(M_OUT);
        },
        "Releasing mutex failed");
}

std::atomic<int> ran_with{0};
std::atomic<int> ran_tid{0};
std::atomic<int> ran_detached{-1};
std::atomic<size_t> ran_stack{0};

// Records what the thread itself sees of its set-up, last the argument.
void *worker(void *arg) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        int state = -1;
        size_t size = 0;
        pthread_attr_getdetachstate(&attr, &state);
        pthread_attr_getstacksize(&attr, &size);
        ran_detached = state;
        ran_stack = size;
        pthread_attr_destroy(&attr);
    }
    ran_tid = th_id();
    // Stored last because the test waits for this value: once it reads 42, the other results are
    // there too.
    ran_with = *static_cast<int *>(arg);
    return nullptr;
}

TEST(Thread, StartsDetachedAndCounts) {
    // Static because a detached thread cannot be joined: if the wait below gives up after 400 x 5
    // ms = 2 seconds, the thread may still read it after the test returns.
    static int arg = 42;
    Thread t = th_new(worker, &arg);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 400 && ran_with != 42; i++) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ran_with, 42);
    EXPECT_EQ(ran_detached, PTHREAD_CREATE_DETACHED);
    EXPECT_GE(ran_stack, 1000000u);
    EXPECT_NE(ran_tid, th_id());
    EXPECT_EQ(th_id(), static_cast<int>(gettid()));
    EXPECT_EQ(th_free(&t), 1);
    EXPECT_EQ(t, nullptr);

    lib_thread_add(1);
    lib_thread_add(1);
    lib_thread_add(-1);
    // 1 + 1 - 1 gives 1, so th_new above must have left the count at 0.
    EXPECT_EQ(lib_nthread(), 1);
}

}  // namespace
