// pipe.h: the acceptance pipeline, the one road of every incoming article:
// fed by a peer, posted by a reader, fetched from upstream, imported, or
// released by the multi-part assembler. item_suck checks the article, picks
// its local groups and numbers, rewrites its head (new Path and Xref), writes
// its overview lines, stores it, hands it to the outgoing feeds and the mail
// gateway and records its message-id in the history.
// The caller sets the mode switches around the call and sends any reply; the
// reason of a refusal is in the accept and reject log (msg_reason gives the
// short text a transit reply carries).
// The articles reach it through the transit commands (IHAVE, CHECK,
// TAKETHIS, XREPLIC) on the main loop's channels, through the input threads
// that read incoming feeds themselves, and through the callers of item_suck.
// One module each, in this header's order:
//   pipe.cpp      the pipeline
//   headtest.cpp  the head rewrite and the article tests that stand on their own
//   transit.cpp   the transit commands
//   thin.cpp      the input threads
// What they share among themselves is in intake_int.h, transit.h and thin.h;
// nothing outside server/intake includes them.
// Main thread, or an input thread holding M_MAIN; not re-entrant.
#pragma once

#include "lib/emsg.h"  // VOPAL_PRINTF
#include "lib/str.h"

struct ChanHooks;
// At start: this folder's readers and observers in the connection layer's
// table (chan.h).
void intake_chan_hooks(ChanHooks &h);

// ============================================================================
// The pipeline (pipe.cpp)
// ============================================================================
// ---- What the pipeline asks of the folders above ---------------------------------
// Filled once at start (server_hooks_register), before any article; they
// never change after. A member left null answers as a pipeline alone would:
// no multi-part assembly, no mail gateway, no header-only groups (numbers
// stay the upstream's), and a fatal input-thread error ends without the
// ordered shutdown.
struct IntakeHooks {
    // The multi-part assembler: 1 when it holds the article; after a store.
    int (*part_check)(const char *subject, const char *mid, const char *text, int len);
    int (*part_write_complete)();
    // The mail gateway: a stored article for the mail rules.
    int (*tomail_feed)(const char *subject, const char *refs, int *groups, int ngroups,
                       const char *location, int length);
    // Header-only groups: the upstream's numbers kept; a name among them;
    // the number map of a copy.
    int (*ishdr_old)();
    int (*hdr_matchgroup)(const char *name);
    int (*hdr_addmap)(int g, int num);
    void (*suck_setexit)();  // the next tick shuts the server down (from any thread)
};
void intake_hooks_set(const IntakeHooks &h);

// ---- Entry ----------------------------------------------------------
// 1 accepted (stored, kept by the multi-part assembler, or accepted in a
// special mode), 0 refused. The article is the whole text, head and body
// split by an empty line, lines ending CR LF, without the final "." line; on
// success its head has been rewritten in place.
int item_suck(String item);

// After an unclean stop, at start-up once the store is open: every whole
// article of the current write bucket and of every bucket the store's repair
// read (each pile's write bucket) that the index holds but the history
// lacks gets its history line, so that a peer offering it again is refused.
// (A stop between the store write and the history write leaves such an
// article.) The number of lines added.
int item_hist_recover();

// Results of the last call.
int item_tryagain();     // 1: refused for a reason that may pass later (the store failed)
int item_iscrosspost();  // 1: refused as already in the history
int item_was_mod();      // 1: refused as unapproved for a moderated group
int item_modgrp();       // that group (its index), -1 when not so refused

// Mode switches: sticky until set again; a caller that sets one resets it.
void item_setuucp(int flag);          // the article comes from a UUCP batch
void item_setimport(int flag);        // import: no age test, no external filter, no NoCeM
void item_stopfeeds(int flag);        // accepted articles are not handed to feeds or mail
void set_ignoreage(int flag);         // skip the age test
void set_ignorecontrol(int flag);     // skip control processing
void set_ignorehist(int flag);        // skip the duplicate test and the history entry
void set_item_rebuild(int flag);      // rebuild: the Path stays as it came
void item_setheader(int flag, const char *group);  // a head for a header-only group
void item_set_xreplic(int flag);      // numbers come from the article's own Xref
void item_fileonly();                 // toggles filing-only mode (debug store, reported accepted)
int item_isfileonly();                // 1 while filing-only mode is on

// Speed test: articles counted and accepted without any processing.
void item_speed_test(int flag);       // on also resets the counters
int item_speed_reset();               // counters to 0, clock to now; 1
// "Posts %d, Cross %d, Time %d,   Speed %g  %g /second \n"; module buffer.
const char *item_speed();

// ============================================================================
// Head rewrite and article tests (headtest.cpp)
// ============================================================================
// Puts newhead (up to its empty line) in place of the item's head, keeping the
// body bytes. 1 done; 0 when either has no empty line (the item unchanged).
int head_replace(String item, String newhead);
// Offset of the body: just after the first empty line (a line beginning
// CR LF); -1 when the article has none.
int post_body_start(String article);
int body_lines(String article);  // lines after the first empty line
void log_paths_reset();  // as at start (tests): inpaths.new closed, no day seen
void pipe_reset();  // as at start (tests): every mode switch off, no result or speed counted

// ============================================================================
// Transit commands (transit.cpp)
// ============================================================================
// The article after IHAVE, TAKETHIS or XREPLIC is collected line by line in
// input state C_IHAVE into the channel's spill buffer and handed to the
// acceptance pipeline at its "." line.
// ---- Commands (channel, whole command line; each returns 1) -------------------------
int ncmd_ihave(int ch, const char *line);
int ncmd_check(int ch, const char *line);
int ncmd_takethis(int ch, const char *line);
int ncmd_xreplic(int ch, const char *line);

// ---- Collecting the article -----------------------------------------------------------
// C_IHAVE handler: one line (CR LF included) or a block of whole lines; ".\r\n"
// alone ends the article. 1.
int ncmd_getihave(int ch, const char *line, int len);

// ---- A channel's transfer state -------------------------------------------------------------
// Drops ch's feed-intake state: the article buffer, the POP3 check, the login
// counters, the busy mark, then what the folders above registered (the
// command layer's per-channel state). Before transfers and posts, and on
// every close.
void ihavein_clear(int ch);
// Observers of ihavein_clear, called in the order they were added (adding one
// twice adds it once); filled at start.
void intake_on_clear(void (*fn)(int ch));

// ---- Others ---------------------------------------------------------------------------------
void transit_reset();  // as at start (tests): no transfer on any channel, no mark or warning

// ============================================================================
// Input threads (thin.cpp)
// ============================================================================
// With THREAD_IN, a channel that has shown itself to be an incoming feed
// leaves the main loop for a thread of its own, which holds M_MAIN only while
// it asks the transit commands for an answer or hands them a complete
// article. The sender threads of outgoing feeds use tmsg and thin_setbusy
// (chan.h) as well.
// ---- Handing channels to threads (main thread, M_MAIN held) --------------------------
// Gives the channel to an input thread (an idle one first). The *npending
// bytes at pending, read from the socket and not handled yet, are the
// thread's first input: they are copied, and *npending set to 0, when the
// channel is handed over. 0 only when no thread could be made; the channel
// then stays with the main loop (so it does, returning 1, while output is
// queued for it).
int thin_start(int ch, const char *pending = nullptr, int *npending = nullptr);
// Lets waiting input threads take M_MAIN between long main-thread jobs;
// nothing until the first input thread was started.
void thin_release();

// ---- For the threads ---------------------------------------------------------------------
// An information line "th=<id> <text>", taken under M_MAIN.
void tmsg(const char *fmt, ...) VOPAL_PRINTF(1, 2);

// ---- Debugging (administrator's commands) ---------------------------------------------
void thin_setdebug();                 // toggles traffic capture
void thin_set_trace(int ch);          // also copies ch's traffic to thin_trace.log; report

// As at start (tests): the sockets of threaded channels shut down, idle
// threads kept by THREAD_REUSE told to end, and every thread waited for (at
// most 5 s each way; the caller must not hold M_MAIN), every channel free.
void thin_reset();
