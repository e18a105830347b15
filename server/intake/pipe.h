// pipe.h: the acceptance pipeline, the one road of every incoming article:
// fed by a peer, posted by a reader, fetched from upstream, imported, or
// released by the multi-part assembler. item_suck checks the article, picks
// its local groups and numbers, rewrites its head (new Path and Xref), writes
// its overview lines, stores it, hands it to the outgoing feeds and the mail
// gateway and records its message-id in the history.
// The caller sets the mode switches around the call and sends any reply; the
// reason of a refusal is in the accept and reject log (msg_reason gives the
// short text a transit reply carries).
// pipe.cpp holds the pipeline; headtest.cpp the head rewrite and the article
// tests that stand on their own.
// Main thread, or an input thread holding M_MAIN; not re-entrant.
#pragma once

#include "lib/str.h"

// ---- The pipeline (pipe.cpp) ----------------------------------------------------------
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

// Mode switches: sticky until set again; a caller that sets one resets it.
void item_setchan(int ch);            // the source channel; -1 a local source
// The id a peer offered the article under (IHAVE, TAKETHIS); an article whose
// Message-ID differs is refused. Null or "" for none.
void item_setoffered(const char *mid);
void item_setuucp(int flag);          // the article comes from a UUCP batch
void item_setimport(int flag);        // import: no age test, no external filter, no NoCeM
void item_stopfeeds(int flag);        // accepted articles are not handed to feeds or mail
void set_ignoreage(int flag);         // skip the age test
void set_ignorecontrol(int flag);     // skip control processing
void set_ignorehist(int flag);        // skip the duplicate test and the history entry
void set_item_rebuild(int flag);      // rebuild: the Path stays as it came
void item_setheader(int flag, const char *group);  // a head for a header-only group
int item_getheader();                 // that switch
void item_set_xreplic(int flag);      // numbers come from the article's own Xref
void item_fileonly();                 // toggles filing-only mode (debug store, reported accepted)
int item_isfileonly();                // 1 while filing-only mode is on

// Speed test: articles counted and accepted without any processing.
void item_speed_test(int flag);       // on also resets the counters
int item_speed_reset();               // counters to 0, clock to now; 1
// "Posts %d, Cross %d, Time %d,   Speed %g  %g /second \n"; module buffer.
const char *item_speed();

// ---- Head rewrite and article tests (headtest.cpp) -----------------------------------
// The new head: the item's head lines less Path, Xref and Relay-Version (with
// their continuation lines), then path, then xref when not empty, then a Lines
// line with LINES_ADD when the item has none, then the empty line. Fixes the
// spelling of a Message-ID header in the item in place. Module String, reused
// by the next call.
String item_fixhead(String item, String xref, String path);
// Puts newhead (up to its empty line) in place of the item's head, keeping the
// body bytes. 1 done; 0 when either has no empty line (the item unchanged).
int head_replace(String item, String newhead);
// 1 when the article has a body; an empty body gets one empty line appended
// unless REJECT_EMPTY (then 0). A head for a header-only group needs none.
int item_hasbody(String item);
// 0 when a bare CR or LF lies in the bytes at offsets 1 to 2602.
int item_isascii(String item);
// 1 when every line of the head (up to the empty line, or the end) is a
// header line, a name of printable characters followed by a colon, or the
// continuation of one; 0 otherwise.
int item_head_parses(String item);
// With REJECT_ADDHIST: remembers a refused message-id in the history so that
// the same article offered again is refused as a duplicate. 1 when it is
// there now; 0 when the setting is off or the history refused it.
int item_rejectmid(const char *mid);
// Makes news.answers the first group of a lower-case Newsgroups value in
// place (its length unchanged); other values stay as they are.
void fiddle_order(char *groups);
// Appends the Path line (at most 200 characters) to inpaths.new in the work
// area; a new day moves that file to inpaths.dat first. 0 when it cannot be
// opened.
int log_paths(String pathline);
void log_paths_reset();  // as at start (tests): inpaths.new closed, no day seen
void pipe_reset();  // as at start (tests): every mode switch off, no result or speed counted
