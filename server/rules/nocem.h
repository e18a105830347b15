// nocem.h: NoCeM notices and the status line of the article filters.
// Owns the issuer rules of nocem.conf, the check of incoming notices (group,
// "@@NCM" subject, issuer and type, PGP signature), the queue of listed
// message-ids in the work area (nocem.que, worked through as nocem.bsy) and
// the once-a-second job that cancels listed articles or enters unseen ids
// into the history so that they are refused later.
// Work files (work area), each line ending in a line feed:
//   nocem.tmp  the signed block of the notice being checked, for pgp;
//   nocem.que  per accepted notice its body lines, each "<id> groups..." line
//              preceded by a "." line, and a closing "." line;
//   nocem.bsy  nocem.que moved aside while the job reads it.
// Main thread under M_MAIN; the PGP check waits for its program.
#pragma once

#include "lib/str.h"
#include "lib/vopal.h"  // GLIST, the shared group-name list element

typedef GLIST Glist;                             // a list runs newest first
void glist_add(Glist **list, const char *name);  // pushes a copy of name
void glist_free(Glist *list);

int nocem_load();  // (re)reads nocem.conf; 1, or 0 when it is missing
// An incoming article with its lower-cased group names: 1 when it was an
// accepted notice whose ids were queued, else 0 (the article is stored anyway).
int nocem_filter(String article, char **groups, int ngroups);
void nocem_background();                    // once a second: works on the queue
void nocem_test(int ch, const char *file);  // verb test_nocem: checks a notice file
int nocem_nqued();                          // message-ids queued since start
// Status line of NoCeM and the external filter (static text; "" when neither runs).
const char *filter_status();
void nocem_reset();  // as at start (tests): no rule, nothing queued or counted
