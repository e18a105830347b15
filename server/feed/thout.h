// thout.h: the sender threads' own names (their entry points for the rest
// of the server are in feed.h): sender threads of feeds marked sendthread.
// Owns one thread per such feed with one NNTP connection, over which the
// thread pushes articles by TAKETHIS without asking first, up to 10 ahead of
// their answers; the 4-entry queue through which the main thread hands it
// new articles; the reference-counted article copies shared by several
// threads (Zitem); the mutex M_OUT that guards both; and the log thout.log.
// An article the thread cannot take goes to the feed's queue file (routing
// does that when tout_feed answers 0); articles a lost connection or a
// 4xx answer but 439 leaves unsent (the queue too, when the connection is
// lost) are written back to the queue file by the main thread, and the
// store marks stand for whatever a thread holds (lmark.h).
//
// Threads never take M_MAIN. The main thread opens each connection (a
// channel of the connection layer handed to the thread) and closes it again
// once the thread has given it up; the thread only reads and writes the
// socket. M_OUT is re-entrant and never held across a socket read or write.
#pragma once

#include <atomic>

#include "lib/str.h"
#include "server/feed/feed.h"

constexpr int kToutQueue = 4;        // articles waiting for a thread (fixed by the status page)
constexpr int kToutAhead = 10;       // articles sent ahead of their answers
constexpr int kToutOutBuf = 127000;  // output buffer of a thread
constexpr int kToutOutMax = 126980;  // its usable size
constexpr int kToutSndBuf = 128000;  // the socket's send buffer, at least
constexpr int kToutLogMax = 200000;  // thout.log starts afresh past this size

enum ToutState { TOUT_NONE, TOUT_OPEN, TOUT_SEND };

// A shared copy of one article (text, length, message-id, its routing entry).
typedef struct ZITEM {
    char *body;  // the article text, owned, NUL-terminated
    int nref;    // references held (M_OUT)
    int body_len;
    char mid[600];   // at most 200 characters used
    char gnum[600];  // the group-and-number entry it was made for
} Zitem;

// One sender thread and its connection. Counters are written by one thread
// each and read by the status page.
typedef struct THOUT {
    std::atomic<int> start;   // creation time minus one second
    std::atomic<int> chan;    // channel of the connection, -1 while there is none
    std::atomic<int> nbusy;   // articles refused (queue full or connection not ready)
    std::atomic<int> state;   // ToutState
    Zitem *next[kToutQueue];  // the queue, oldest first (M_OUT)
    Zitem *item;              // the article being sent
    char to[600];             // host[:port], at most 100 characters used
    char bind[600];           // local address, at most 100 characters used
    char reason[600];         // last greeting or answer, at most 99 characters
    char inbf[600];           // reply bytes not yet taken as lines (at most 500)
    char *outbf;              // kToutOutBuf bytes, allocated at the first write
    int outmax;
    int outlen;
    std::atomic<int> thread_running;
    std::atomic<int> finish;  // set by the main thread: the thread ends
    std::atomic<int> nok, nbad, ndup;
    std::atomic<int> ksent;  // kilobytes of article text sent
    int ntoread;             // articles sent whose answer is unread
    // The thread's own state beyond the fields above.
    int sock;                     // the connection's socket, -1 none
    int inlen;                    // bytes held in inbf
    char site[201];               // the feed, for the lines written back to its queue
    Zitem *sent[kToutAhead + 1];  // sent and unanswered, oldest first
} Thout;

// ---- The mutex ---------------------------------------------------------------------
int tout_mutex_wait();     // takes M_OUT (any thread, re-entrant); 1
int tout_mutex_release();  // releases it; 1

// ---- Main thread ---------------------------------------------------------------------
// Hands one article to feed f's thread, creating the thread and opening its
// connection when needed. 1 when queued; 0 (nbusy counted) when the queue is
// full, the connection not ready yet, or no store mark can cover groupnum.
int tout_feed(int f, const char *msgid, const char *groupnum, String article);
int tout_free_pot();         // after routing one article: drops the routing's reference; 1
int tout_shutdown(int f);    // tells f's thread to end and detaches it from the feed; 1
int tout_reopen(Thout *th);  // opens a connection when the thread has none; 1
Thout *tout_new(const char *to, const char *bind);  // a new thread for that peer
// A reference to the shared copy for that entry: the last copy made when it
// is alive and made for the same entry and message-id, else a new one.
Zitem *tout_getref(Thout *th, String article, const char *groupnum, const char *msgid);
int tout_release(Zitem **place);  // drops one reference (freed at zero), clears *place; 1
int thout_start_setup(int ch);    // marks ch as driven by a sender thread; 1
int tout_queued(const Thout *th);  // queue entries in use (status page)
// Inside the marks' once-a-second pass (lmark_begin .. lmark_end): names
// every article a thread or the give-back list holds (lmark_hold).
void tout_hold_marks();
// Server exit: every thread is told to end and waited for (a few seconds
// at most), and what they held goes to the queue files. 1 when all ended;
// 0 when one still runs (its articles may still be in memory only).
int tout_exit();

// ---- Log ----------------------------------------------------------------------------
int tout_setdebug(int flag);  // debug lines in thout.log on or off; 1
void thmsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
