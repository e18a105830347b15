// thread.h: worker threads and the six named process-wide mutexes.
// Owns the mutex table (M_MAIN .. M_PART_SEND, vopal.h), the timing of how
// long M_MAIN is held (reported to the profiler through stat_mutex) and the
// count of running worker threads. What each mutex guards belongs to the
// modules that take it; M_LOG is taken by nothing.
//
// A named mutex may be taken again by the thread that holds it; each take is
// matched by one release. Misuse (an unknown name, a release by a thread that
// does not hold it, a system failure) ends the process with abort() after an
// error line, since the server cannot go on with its shared state in doubt.
#pragma once

#include <pthread.h>

#include "lib/vopal.h"

// A mutex its owner may take again while holding it. Allocated cleared.
struct MUTEX {
    pthread_mutex_t h;  // the lock itself (PTHREAD_MUTEX_RECURSIVE)
    int nref;           // extra takes by the owner while holding it
    int threadid;       // owner's th_id(); -1 once released (0 before the first take)
};
typedef MUTEX *Mutex;

// A started worker thread; threads are never joined.
struct THREAD {
    pthread_t h;
};
typedef THREAD *Thread;

// ---- The named mutexes -----------------------------------------------------
// Before mutex_init (tools, early start-up) both calls do nothing.
void mutex_init();         // creates the table, at start before any thread
void mutex_wait(int m);    // takes M_MAIN .. M_PART_SEND; aborts on misuse
void mutex_release(int m); // gives it back; aborts on misuse
// As before mutex_init (tests, once every thread that takes a named mutex
// has ended): the table is forgotten, its mutexes kept, never freed, and
// no worker thread counted.
void mutex_reset();

// ---- Mutexes of one's own --------------------------------------------------
// Never null; a system mutex that cannot be set up is logged and the mutex
// still given. Never freed: mutexes live as long as the process.
Mutex th_mutex_new();
int th_mutex_wait(Mutex m);     // 1 when taken (again); 0 after "Mutex lock failed"
int th_mutex_release(Mutex m);  // 1; aborts when the caller does not hold it

// ---- Threads ---------------------------------------------------------------
// Starts fn(arg) detached, with system scope and a 1000000-byte stack; null
// after "Thread creation failed %s" when no thread can be made. The caller
// owns the handle (release it with th_free; the thread runs on).
Thread th_new(void *(*fn)(void *), void *arg);
int th_free(Thread *place);   // frees the handle and clears *place; 1
int th_id();                  // the calling thread's system id (gettid)
int lib_thread_add(int n);    // n = +1 or -1 to the running count (a start when > 0); 1
int lib_nthread();            // worker threads running now

// ---- Hooks kept for their callers -------------------------------------------
int lib_boost_thread();       // priority of a thread: nothing to do; 1
int lib_boost_thisthread();   // the same for the calling thread; 1
int set_workingset();         // process working set: nothing to do; 1
int vopal_stackused();        // no stack mark is kept; 0
