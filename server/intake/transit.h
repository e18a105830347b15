// transit.h: the transit commands' own names (their entry points for the
// rest of the server are in pipe.h). The commands by which peers push
// articles in: IHAVE (offer, then send), the streaming pair CHECK (ask) and
// TAKETHIS (send without asking), and XREPLIC (send with the group:number
// list to file it under). The article after IHAVE, TAKETHIS or XREPLIC is
// collected line by line in input state C_IHAVE into the channel's spill
// buffer and handed to the acceptance pipeline at its "." line. The same
// decisions exist in a second form for the input threads (thin.h), which
// read a feed's socket themselves and ask here only for the answer text.
// Main thread under M_MAIN, or an input thread holding it.
#pragma once

#include "lib/str.h"
#include "server/intake/pipe.h"

constexpr int kTransitAnswer = 600;   // fixed: answers of the threaded forms (599 characters)

// ---- Collecting the article -----------------------------------------------------------
// The end of a TAKETHIS article: checks, stores and answers with "239"/"431"/"439".
void ncmd_gettake(int ch, String text, int toobig);

// ---- Forms for the input threads (M_MAIN held; answer holds kTransitAnswer bytes) ------
void ncmd_check_result(int ch, const char *mid, char *answer);
int ncmd_ihave_result(int ch, const char *mid, char *answer);  // 1 only for 335
// Stores a complete article (text without the final "." line) and writes the
// answer; toobig: the article passed the size limit or was cut. 1.
int ncmd_item_suck(int ch, const char *mid, String text, char *answer, int toobig, int isihave);

// ---- Others ---------------------------------------------------------------------------------
// 1 and a reason (at least 100 bytes) when the message-id is unusable, else 0.
int invalid_mid(const char *mid, char *reason);
