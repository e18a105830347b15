// thread.cpp: worker threads and the named mutexes (see thread.h).
//
// Re-taking: th_mutex_wait compares the owner field with the caller's id
// before locking. The field is read without the lock; only the owner ever
// writes its own id there, so a thread that does not hold the mutex can
// never see its own id. The field is an int of a fixed layout, so every
// access (and of the take count, which a misusing thread reads) goes through
// std::atomic_ref to keep the unlocked reads well defined.
// The system mutex is PTHREAD_MUTEX_RECURSIVE: a release by a thread that
// does not hold it fails in the system and is caught there.
//
// M_MAIN timing: hold_depth and held_since are changed only by the thread
// holding M_MAIN; the outermost release reports the milliseconds it was held.
#include "lib/thread.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/emsg.h"
#include "lib/hooks.h"
#include "lib/memdebug.h"

namespace {

constexpr int kStackSize = 1000000;  // every worker thread's stack
const char *const kMutexName[M_LAST] = {"MAIN", "LOG", "TRACE", "OUT", "PART", "PART_SEND"};

Mutex table[M_LAST];  // all null until mutex_init
// The mutexes of tables mutex_reset forgot: a thread that has not quite
// ended may still release one, so they are kept, and reachable, for good.
std::vector<Mutex> &retired = *new std::vector<Mutex>;
bool table_made;
int hold_depth;       // M_MAIN takes by its holder
int held_since;       // lib_msec of the outermost take
std::atomic<int> running;
std::atomic<int> started;

std::atomic_ref<int> owner(Mutex m) { return std::atomic_ref<int>(m->threadid); }
std::atomic_ref<int> takes(Mutex m) { return std::atomic_ref<int>(m->nref); }

[[noreturn]] void fatal() {
    emsg_flush();
    abort();
}

}  // namespace

void mutex_init() {
    if (table_made) return;
    for (int i = 0; i < M_LAST; i++) table[i] = th_mutex_new();
    table_made = true;
}

void mutex_wait(int m) {
    if (!table_made) return;
    if (m < 0 || m >= M_LAST) {
        emsg("No such mutex\n");
        fatal();
    }
    if (!th_mutex_wait(table[m])) {
        emsg("Cannot get mutex, fatal problem, dieing %s\n", kMutexName[m]);
        fatal();
    }
    if (m == M_MAIN && ++hold_depth == 1) held_since = lib_msec();
}

void mutex_release(int m) {
    if (!table_made) return;
    if (m < 0 || m >= M_LAST) {
        emsg("No such mutex\n");
        fatal();
    }
    // Still held here, so the depth and the start time are ours to change.
    if (m == M_MAIN && owner(table[m]).load() == th_id() && --hold_depth == 0)
        lib_hooks.stat_mutex(lib_msec() - held_since);
    if (!th_mutex_release(table[m])) {
        emsg("Cannot free mutex, fatal problem, %s\n", kMutexName[m]);
        fatal();
    }
}

void mutex_reset() {
    for (Mutex &m : table)
        if (m) {
            retired.push_back(m);
            m = nullptr;
        }
    table_made = false;
    hold_depth = 0;
    held_since = 0;
    running = 0;
    started = 0;
}

Mutex th_mutex_new() {
    Mutex m = static_cast<Mutex>(check_calloc2(1, sizeof(MUTEX), M_LIB, __FILE__, __LINE__));
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (!err) err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (!err) err = pthread_mutex_init(&m->h, &attr);
    if (err) emsg("Mutex init failed %s\n", strerror(err));
    pthread_mutexattr_destroy(&attr);
    return m;
}

int th_mutex_wait(Mutex m) {
    const int me = th_id();
    if (owner(m).load() == me) {
        takes(m).fetch_add(1);
        return 1;
    }
    if (pthread_mutex_lock(&m->h) != 0) {
        emsg("Mutex lock failed\n");
        printf("Mutex lock failed\n");
        return 0;
    }
    owner(m).store(me);
    takes(m).store(0);
    return 1;
}

int th_mutex_release(Mutex m) {
    const bool mine = owner(m).load() == th_id();
    if (takes(m).load() > 0) {
        if (!mine) {  // taken again by another thread: not ours to count off
            emsg("threadid wrong in mutex_release\n");
            fatal();
        }
        takes(m).fetch_sub(1);
        return 1;
    }
    // Marked free before unlocking: once unlocked, the next owner writes here.
    if (mine) owner(m).store(-1);
    if (!mine || pthread_mutex_unlock(&m->h) != 0) {
        emsg("Releasing mutex failed\n");
        fatal();
    }
    return 1;
}

Thread th_new(void *(*fn)(void *), void *arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int err = pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    if (err) imsg("Thread setscope failed %s\n", strerror(err));
    err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (err) imsg("Thread setdetachstate failed %s\n", strerror(err));
    pthread_attr_setstacksize(&attr, kStackSize);
    Thread t = static_cast<Thread>(check_calloc2(1, sizeof(THREAD), M_LIB, __FILE__, __LINE__));
    err = pthread_create(&t->h, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    if (err) {
        emsg("Thread creation failed %s\n", strerror(err));
        check_free2(t, M_LIB, __FILE__, __LINE__);
        return nullptr;
    }
    return t;
}

int th_free(Thread *place) {
    imsg("No obvious close function to get rid of pthread handles\n");
    if (*place) check_free2(*place, M_LIB, __FILE__, __LINE__);
    *place = nullptr;
    return 1;
}

int th_id() {
    thread_local int id = static_cast<int>(gettid());
    return id;
}

int lib_thread_add(int n) {
    int now = running += n;
    int total = n > 0 ? ++started : started.load();
    imsg("Current threads %d, used %d total\n", now, total);
    return 1;
}

int lib_nthread() { return running; }

int lib_boost_thread() { return 1; }
int lib_boost_thisthread() { return 1; }
int set_workingset() { return 1; }
int vopal_stackused() { return 0; }
