// ncmd_search.h: two private commands of the web news reader: xvsearch, a
// full-text search answered with overview lines plus score and group, and
// vtier (also xvlist), one level of the group hierarchy with the number of
// groups under each sub-level. Both answers are written in one call.
// Main thread under M_MAIN.
// The search load test the administrator runs is declared in ncmd.h.
#pragma once

int ncmd_vsearch(int ch, const char *line);              // 1
int ncmd_vtier(int ch, const char *line);                // vtier and xvlist; 1
