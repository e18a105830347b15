// intake_int.h: what the pipeline (pipe.cpp), its head tests (headtest.cpp),
// the transit commands and the input threads share among themselves beyond
// pipe.h; nothing outside server/intake (and its tests) includes it.
// Main thread, or an input thread holding M_MAIN.
#pragma once

#include "lib/str.h"
#include "server/intake/pipe.h"

const IntakeHooks &intake_hooks();  // what intake_hooks_set registered

// ---- Mode switches of the pipeline (pipe.cpp) ------------------------------------------
void item_setchan(int ch);            // the source channel; -1 a local source
// The id a peer offered the article under (IHAVE, TAKETHIS); an article whose
// Message-ID differs is refused. Null or "" for none.
void item_setoffered(const char *mid);
int item_getheader();                 // item_setheader's switch

// ---- Head rewrite and article tests (headtest.cpp) -----------------------------------
// The new head: the item's head lines less Path, Xref and Relay-Version (with
// their continuation lines), then path, then xref when not empty, then a Lines
// line with LINES_ADD when the item has none, then the empty line. Fixes the
// spelling of a Message-ID header in the item in place. Module String, reused
// by the next call.
String item_fixhead(String item, String xref, String path);
// 1 when the article has a body; an empty body gets one empty line appended
// unless REJECT_EMPTY (then 0). A head for a header-only group needs none.
int item_hasbody(String item);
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
