// uplist.h: the group list's own names (its entry points for the rest of
// the server are in suck.h): the group list from upstream. The upstream client fetches a
// site's active list (LIST) or its group descriptions (LIST NEWSGROUPS) into
// memory; this module turns the list into changes of the local group table:
// new groups the local site wants, moderation flags, groups with new
// articles queued for fetching, and on request a trim of the table to the
// groups a site carries. The same trim can be driven by a group list file
// of the configuration directory (administrator commands).
// An active-list line is "name last first flag"; a flag other than "y" or
// "m" counts as "y". Main thread only, under M_MAIN.
#pragma once

#include "server/fetch/suck.h"

// suck_getlist (the C_GETLIST reply handler) is declared in suck.h.

void generate_start();               // processing of the received list starts
void generate_chunk();               // up to 400 lines of it (one call per tick)
void gen_line(const char *line);     // applies one active-list line
void do_trim();                      // trims the table to the received list, in one go
void do_names();                     // stores the received descriptions
void gen_addline(const char *line);  // adds one group from an active line (site 0)
void gen_free();                     // nothing to free
