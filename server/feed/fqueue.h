// fqueue.h: the outgoing feeds' queue files in the work area and the batch
// reader with which the upstream client walks a feed's queue.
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
// Appends one line to feed f's .feed; drops it (logged) once nfails passes
// FEED_NRETRY (default 5). Always 1.
int feed_send(int f, const char *msgid, const char *groupnum, int nfails);
int feed_open(int f);  // opens f's .feed for appending; 1 on success
void feed_flush();     // feed_flush2(0): every 180 s, the server's flush, after posts
// Closes every open .feed and queues the jobs of the feeds that received
// lines; with force 0 nothing happens when no line was written since the last.
void feed_flush2(int force);
void feed_queue(int f);                 // NNTP (builtin) or SMTP job for f, unless SEND_LATER
void feed_doit();                       // jobs for every builtin and SMTP feed, SEND_LATER or not
void feed_doit_name(const char *name);  // the same for the feeds of that site (any case)
void feed_doit_if();                    // feed_doit unless SEND_LATER
// Hands a feed's collected lines to an outside sender: .feed becomes .send
// when no .send exists, and .reque is appended to .send. 0 for an unknown
// site, else 1.
int feed_flushsite(const char *site);

// ---- Local posts -------------------------------------------------------------------
// Queues local post groupnum ("#local:%d"): a moderated post (ismod) to the
// first SMTP feed, any other to the posting feed the posting test picked, the
// first posting feed or the first builtin feed. 0 (logged) when none exists.
int feed_local(const char *groupnum, int ismod);
int feed_smtp();              // 1 when some feed has smtp set
const char *feed_smtpname();  // site of the first SMTP feed, else "127.0.0.1"
void feed_addmail();          // adds the feed "mail" of type smtp when none exists
int feed_byposting();         // the last load saw a "posting" keyword

// ---- Batch reader (one batch at a time, for the upstream client) -----------------------
int feed_start(const char *site);  // 1 when a batch of that feed is open for reading
// Next line: 1 with *grp (group index, -1 when the group is gone, -2 for a
// local post) and *num; 0 at the end (the batch is then finished).
int feed_next(int *grp, int *num);
int feed_posting();            // the open batch belongs to a posting feed
int feed_firsttime();          // the current line carries no retry count
void feed_stats(int ok);       // the peer accepted (1) or rejected (0) the current article
void feed_stats_dup();         // the peer had it
int feed_reque(int itfailed);  // writes the current line again; 0 when it is given up
void feed_delete();            // removes the post queue file of the current local post
void feed_done();              // finishes a batch read to its end (.sending and .upto go)
void feed_end();               // stops early, keeping .sending and its checkpoint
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
// to .feed. .sending is removed at the end. The lines taken.
int feed_backlog(int f, int most, int (*take)(int f, const char *msgid, const char *pos));

// ---- Queue size ----------------------------------------------------------------------
// Sum of the sizes of .sending, .send, .feed and .wat (a missing file adds 0).
long long feed_filesz(int f);
void feed_del(int f);  // removes those four files (pending_max exceeded), logged
void fqueue_reset();  // as at start (tests): no queue file or batch open
