// ncmd_xover.h: the overview and header commands XOVER, XHDR, XPAT and the
// private overview search xvfind. All four answer as long answers: the first
// step runs with the command, each later one on a main-loop pass while the
// client's queue is short (XOVER and xvfind in mode M_XOVER, XHDR and XPAT in
// M_XHDR). Articles come in the order of the group's article list, walked
// a step at a time (ncmd_step_numbers, which LISTGROUP's steps use too).
// Main thread under M_MAIN.
// Its reset for tests is declared in ncmd.h.
#pragma once

#include <cstddef>
#include <vector>

int ncmd_xover(int ch, const char *line);   // 0 after a failure reply, else 1
int ncmd_xhdr(int ch, const char *line);
int ncmd_xpat(int ch, const char *line);
int ncmd_xvfind(int ch, const char *line);
void xover_finish(int ch);                  // one step of XOVER or xvfind
void xhdr_finish(int ch);                   // one step of XHDR or XPAT
// 1 when the lower-cased first 590 characters of the line hold any term.
int cmd_find(const char *line, char terms[][300], int nterms);
// The numbers of the group's list from `from` up to `to`, at most max, and
// whether further numbers follow within the range (then one more, the first
// of the next step, ends the vector). The first number is the list's own
// first (for a group being fetched, its placeholder); the rest are the
// list's numbers above the previous one, taken with the store's iterator,
// which reaches `from` without walking the list from its head. Each call
// starts the iterator again, so a step survives the directory's re-reading.
std::vector<int> ncmd_step_numbers(int g, int from, int to, size_t max, bool *more);
