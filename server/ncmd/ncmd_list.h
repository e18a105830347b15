// ncmd_list.h: the commands that list groups and new articles: LIST in its
// forms (active, xactive, active.times, overview.fmt, newsgroups,
// subscriptions), NEWGROUPS, NEWNEWS and XGTITLE, the date arguments of
// NEWGROUPS and NEWNEWS, and the distribution filter of NEWGROUPS.
// Group lines come from the group table (group.h), new articles from the
// history reader (hist.h). Every answer that can grow with the number of
// groups or of articles is a long answer of the dispatcher (ncmd.h): each
// main-loop pass writes one bounded step, so no listing holds the loop and
// none outgrows the channel's output queue. Every list, NEWNEWS included,
// leaves out the groups the client may not read (AUTH_SHOWPROT switches that
// filter off).
// Main thread under M_MAIN; the per-channel text of a long answer (patterns,
// distributions) lives here until the answer ends or the channel lists again.
// Its reset for tests is declared in ncmd.h.
#pragma once

#include <ctime>

// ---- Command handlers (channel, whole command line); all return 1 ----------------
int ncmd_list(int ch, const char *line);
int ncmd_newgroups(int ch, const char *line);
int ncmd_newnews(int ch, const char *line);
int ncmd_xgtitle(int ch, const char *line);

// ---- Steps of the long answers (run by cmd_finish) ----------------------------------
// M_LIST: busy_from is the next group index (the next byte of active.times
// for LIST ACTIVE.TIMES), busy_p1 the list kind.
void ncmd_list_finish(int ch);
// M_LIST_NAMES: "name TAB title" lines of LIST NEWSGROUPS (busy_p1 0) or of
// XGTITLE (busy_p1 1: the groups its pattern matches).
void ncmd_list_names_finish(int ch);
// M_NEWGROUPS: busy_from the next group-creation entry, busy_to the table's
// size, busy_p1 the time the groups must be newer than.
void ncmd_newgroups_finish(int ch);
// M_NEWNEWS: the busy hpos is the history offset of the next line to examine;
// histline, when given, is the first line to examine (already read there).
void ncmd_newnews_finish(int ch, const char *histline);

// ---- Date arguments and distributions ----------------------------------------------
// Seconds since 1970 of "yymmddhhmmss" (also a 3- or 4-digit year: 13 or 14
// characters), read as local time, or as UTC when isgmt is set (GMT_FIX
// seconds added). 0 for a text that names no usable time: missing or
// non-digit fields, a year before 1971 or after 2040, an hour above 26, a
// minute or second above 61.
time_t nntp_time(const char *text, int isgmt);
// Distributions "<comp,news>": 1 when the group's first name part (up to its
// first ".") is one of them; an empty or null text passes every group.
int dist_match(const char *dists, const char *group);
// 1 when any group of the comma-separated list passes dist_match.
int dist_matchlist(const char *dists, const char *groups);
