// fqueue.h: the queue files' own names (their entry points for the rest of
// the server are in feed.h): the outgoing feeds' queue files in the work
// area and the batch reader with which the upstream client walks a feed's
// queue.
// Owns the queue line format, the .feed writers (one open file per feed until
// the next flush), the renames that hand a batch to an outside sender
// (flushsite) or to the upstream client (.feed -> .sending), the checkpoint
// .upto, the transmit jobs queued for builtin and SMTP feeds, the routing of
// local and moderated posts to their feeds and the queue-size limit. The
// sending itself belongs to the upstream client, the push transmitter, the
// standalone feeder and the live backlog pool.
//
// Queue files, named by feed_fname from the site (every "." and ":" as "_"):
// <site>.feed (lines being collected), .send (batch for an outside sender or
// a live pool), .sending (batch the upstream client sends), .upto (its
// checkpoint), .reque (lines an outside sender wants sent again), .wat (a
// delay feed's waiting batch).
//
// Main thread only (M_MAIN held); never from a sender thread.
#pragma once

#include "lib/str.h"
#include "server/feed/feed.h"

// ---- Limits ------------------------------------------------------------------
constexpr int kQueueMidMax = 250;    // message-ids in queue lines (longer ones are refused)
constexpr int kQueuePosMax = 400;    // the position field kept by readers
constexpr int kQueueNretry = 5;      // FEED_NRETRY when unset
constexpr int kQueueMaxReque = 100;  // the batch reader gives an article up past this

// ---- The queue line ----------------------------------------------------------------
// "<message-id> <position>\n", or "<message-id> <position> f:<tries>\n" when
// tries is above 0. The position is "group:number" with the store's place
// ":bucket:offset:length:area:pile" when known, or "#local:<n>" for a local
// post. Readers accept the retry field as "f:<n>" and as "tries=<n>".
struct QueueLine {
    char msgid[kQueueMidMax + 1];
    char pos[kQueuePosMax + 1];
    int tries;
};
// Writes one line into out (size bytes); its length, or 0 when a field is
// empty, too long, or holds a blank or a line end (no line is written).
int fq_format(char *out, int size, const char *msgid, const char *pos, int tries);
// Splits a line (blanks, tabs, CR and LF separate words); 1 when it has a
// message-id and a position that fit, else 0.
int fq_parse(const char *line, QueueLine *out);

// ---- File names ------------------------------------------------------------------
// The queue file path of feed f (static buffer of feed_fname), null for a bad
// feed number. The feed table admits only site names that stay in the work area.
const char *feed_qname(int f, const char *ext);

// ---- Writing -----------------------------------------------------------------------
int feed_open(int f);  // opens f's .feed for appending; 1 on success
void feed_queue(int f);                 // NNTP (builtin) or SMTP job for f, unless SEND_LATER

// ---- Local posts -------------------------------------------------------------------
void feed_addmail();          // adds the feed "mail" of type smtp when none exists

// ---- Batch reader (one batch at a time, for the upstream client) -----------------------
void feed_done();              // finishes a batch read to its end (.sending and .upto go)
void feed_writeupto();         // writes the checkpoint

// ---- Backlog of feeds that write the articles themselves (UUCP, programs) -----------------
// A batch or program write that fails keeps its articles queued as lines of
// the feed's .feed; these hand them back for the next try.
// Group index and number of a position ("group:number..."); 0 for a local
// post or a group that is gone.
int fq_where(const char *pos, int *g, int *num);
int feed_has_backlog(int f);  // 1 when f has lines waiting in .feed or .sending
// Offers feed f's backlog, oldest first, to take(f, message-id, position):
// the lines of a .sending an earlier try left, else those of .feed, which
// is renamed to .sending first. take returns 1 when it has dealt with the
// line (written it, or queued it again itself) and 0 when it cannot write
// now: that line, the lines after it and those past the first most go back
// to .feed. A take that holds what it took in memory writes it out in
// settle (none: nothing to do), which runs before .sending is removed at
// the end. The lines taken.
int feed_backlog(int f, int most, int (*take)(int f, const char *msgid, const char *pos),
                 int (*settle)(int f));

// ---- Queue size ----------------------------------------------------------------------
// Sum of the sizes of .sending, .send, .feed and .wat (a missing file adds 0).
long long feed_filesz(int f);
void feed_del(int f);  // removes those four files (pending_max exceeded), logged
