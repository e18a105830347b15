// live.h: the live feeds' own names (their entry points for the rest of
// the server are in feed.h): live streaming feeds.
// Owns the links of every live feed (up to live_nchan NNTP connections per
// feed, opened by the idle pass), each link's ring of outstanding articles
// and its dialogue: greeting, MODE STREAM, then IHAVE, XREPLIC or CHECK and
// TAKETHIS, many articles ahead of their answers, each in one piece (one
// read back from the store in chunks while the main loop runs). New
// articles that find no free link go to the queue file; the backlog pool
// (backlog.h) brings them back as soon as the links have room.
//
// Everything runs on the main thread: routing calls live_feed, the tick
// calls live_idle once a second, the connection layer hands every line of a
// channel in state C_LIVE to live_read and calls live_send_chunk once a pass
// while the link is busy (mode M_FEED: it has output gathered or a chunked
// article under way).
#pragma once

#include "lib/str.h"
#include "server/feed/feed.h"

// Link states, in this order.
enum LiveState {
    L_CLOSED,
    L_OPEN_STATUS,
    L_MODE_STATUS,
    L_IHAVE_STATUS,
    L_TAKETHIS_STATUS,
    L_READY
};

// RING_SIZE when unset: articles a link keeps offered ahead of their
// answers. A batch of intake offers its articles in one write; a ring that
// held fewer sent the rest to the queue file (tuning: livefeed_bench).
constexpr int kLiveRingSize = 100;
constexpr int kLiveTimeout = 500;       // LIVE_TIMEOUT when unset, seconds
constexpr int kLiveDelay = 3600;        // LIVE_DELAY when unset, seconds
constexpr int kLiveTryLater = 60;       // try-later replies before the feed sleeps
constexpr int kLiveBacklogOut = 50000;  // backlog goes only to links with less output queued

// ---- Entries of the other feed modules ----------------------------------------------
// Offers a newly stored article (article: its text, or null) to live feed f.
void live_feed(int f, const char *msgid, const char *groupnum, String article);
void live_close(int ch);                            // closes a link and requeues what its ring held
void live_open_soon();  // the links closed by a reload open at the next idle pass

// ---- Backlog on one link --------------------------------------------------------------
void live_sendmore(int ch);     // one backlog article when the link and feed allow
int live_send_spooled(int ch);  // takes one pool entry and offers it; 1 when taken
// Ring slots of feed f's links that came from its backlog pool and wait for
// their answer: the pool keeps the finished .send they came from until none does.
int live_pooled_out(int f);

// ---- Names and look-ups -----------------------------------------------------------------
const char *feed_to(int f);  // the feed's "to" address, else its site; "" for a bad f
const char *linknamec(int ch);              // "c=%d %s" for log lines; static buffer
int live_find_fchan(int f, int ch);         // which of feed f's links ch is; -1 when none

// ---- Figures for the status pages --------------------------------------------------------
int live_send_total();             // articles whose transmission started
int live_send_missed();            // of these, read back from the store
int live_chan_state(int ch);       // the link state of channel ch (L_CLOSED when none)
double live_chan_hitrate(int ch);  // its share of recent offers the peer wanted
