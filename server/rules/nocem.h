// nocem.h: the NoCeM module's own names (its entry points for the rest of the
// server are in rules.h): the group-name lists it builds and its count.
// Work files (work area), each line ending in a line feed:
//   nocem.tmp  the signed block of the notice being checked, for pgp;
//   nocem.que  per accepted notice its body lines, each "<id> groups..." line
//              preceded by a "." line, and a closing "." line;
//   nocem.bsy  nocem.que moved aside while the job reads it.
// Main thread under M_MAIN; the PGP check waits for its program.
#pragma once

#include "lib/vopal.h"  // GLIST, the shared group-name list element
#include "server/rules/rules.h"

typedef GLIST Glist;                             // a list runs newest first
void glist_add(Glist **list, const char *name);  // pushes a copy of name
void glist_free(Glist *list);

int nocem_nqued();  // message-ids queued since start
