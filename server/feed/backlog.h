// backlog.h: the backlog pools' own names (their reset for tests is in
// feed.h): the live feeds' backlog pools.
// Owns, per live feed, a pool of 500 entries read from the feed's .send
// queue file, how far that file has been worked off (the checkpoint .at),
// and the renames that turn .feed (through the delay file .wat for a delay
// feed) into a new .send once the old one is finished. The live links take
// the entries (live.h); the queue line format and the writers are fqueue.h.
// Also the transmit state every feed gets when the table is loaded.
//
// .at holds one line "%d\n": the byte position in .send after the last line
// read into the pool.
//
// Main thread only.
#pragma once

#include "lib/str.h"
#include "server/feed/feed.h"
#include "server/feed/fqueue.h"

constexpr int kPoolSize = 500;          // entries per pool (fixed by the pool's file handling)
constexpr int kPoolMaxTries = 5;        // an entry tried more often is dropped
constexpr int kGnumMax = kQueuePosMax;  // the group-and-number entry kept

// One queued or outstanding article (a pool entry or a live link's ring slot).
typedef struct FeedMsg {
    char msgid[kQueueMidMax + 1];  // empty: the slot is free
    char gnum[kGnumMax + 1];       // "group:number", optionally the store position after it
    int isdud;                     // unreadable: the peer got an empty article
    int nretry;                    // attempts so far
    String msg;                    // owned copy of the text when small enough, else null
    int pooled;                    // a ring slot taken from the backlog pool (its .send holds it)
} FEEDMSG;

// Transmit state of a freshly loaded feed f: no UUCP batch open; a live feed
// gets its pool (zeroed, kept for the life of the process).
void feed_init(int f);
// Refills f's pool when it is used up: from .send, else after renaming
// .feed (or .wat) into a new .send. Nothing for a live_only feed, before the
// next allowed attempt, or while entries remain.
void feed_pool_fill(int f);
int feed_pool_next(int f);  // takes the next entry: its index, or -1 when none is left
// Copies the message-id and entry (each at most kQueueMidMax / kGnumMax
// characters; the buffers hold one more) and the attempt count of the entry
// last taken; an empty message-id when none was taken.
void feed_pool_get(int f, char *msgid, char *gnum, int *nretry);
void feed_pool_checkpoint(int f);  // writes .at, or removes the finished .send and .at
void feed_pool_wake(int f);        // a line was queued: the next refill need not wait
// Server exit: every entry not yet taken goes back to its feed's queue file
// with one attempt more. 1.
int feed_pool_flush();
// An article a live link gives back: appended to the queue file with one
// attempt more (feed_send drops it past FEED_NRETRY).
void feed_pool_reque(int f, const char *msgid, const char *gnum, int nretry);
