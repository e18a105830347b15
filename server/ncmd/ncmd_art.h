// ncmd_art.h: the reader commands that select a group and fetch articles:
// GROUP, LISTGROUP, ARTICLE, HEAD, BODY, STAT, NEXT, LAST and xvarticle, the
// look-up of the article a command names (by number in the current group,
// by "group:number", or by message-id through history), the range argument
// of the overview commands, and the long answers of chunked bodies and of
// bodies fetched through the header-only cache.
// Handlers take the channel and the whole command line and return 1 on
// success, 0 after a failure reply. Main thread under M_MAIN; the look-up
// state (failure reply, message-id asked for) is process-wide and describes
// the command being run.
// This header holds the names only the reader commands and their tests use;
// the article commands the rest of the server calls are declared in ncmd.h.
#pragma once

#include "lib/str.h"

// ---- Command handlers --------------------------------------------------------------------
int ncmd_group(int ch, const char *line);
int ncmd_listgroup(int ch, const char *line);
int ncmd_next(int ch, const char *line);
int ncmd_last(int ch, const char *line);
int ncmd_xvarticle(int ch, const char *line);

// ---- Look-ups (on failure the reply has been written and 0 is returned) -------------------
int ncmd_findart(int ch, const char *line, int *g, int *num);  // second word; read right checked
int ncmd_getcur(int ch, const char *line, int *g, int *num);   // current group, given or current number
// Range of the overview commands: a message-id, nothing (the current
// article), a number, or "a-b" with either end open, clamped to the marks.
int ncmd_range(int ch, const char *range, int *g, int *first, int *last);
int ncmd_skip_used();          // the last look-up named "group:number" (not counted in usage)

// ---- Long answers ------------------------------------------------------------------------------
void ncmd_body_finish(int ch);              // next chunk of a body (M_BODY); a failed read closes the channel
void ncmd_listgroup_finish(int ch);         // next numbers of a LISTGROUP list (M_LISTGROUP)
void ncmd_hdr_finish(int ch, int withhead); // next piece from the header cache (M_HDR_*)
int hdr_article(int ch, int g, int num);
int hdr_body(int ch, int g, int num);
String hdr_strip(String s);                 // drops everything up to the first empty line

// ---- Other ----------------------------------------------------------------------------------------
int ncmd_logoff(int ch, const char *reason);  // "502 Limit exceeded", then the channel closes
