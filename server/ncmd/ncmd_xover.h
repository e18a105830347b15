// ncmd_xover.h: the overview and header commands XOVER, XHDR, XPAT and the
// private overview search xvfind. All four answer as long answers: the first
// step runs with the command, each later one on a main-loop pass while the
// client's queue is short (XOVER and xvfind in mode M_XOVER, XHDR and XPAT in
// M_XHDR). Articles come in the order of the group's article list.
// Main thread under M_MAIN.
// Its reset for tests is declared in ncmd.h.
#pragma once

int ncmd_xover(int ch, const char *line);   // 0 after a failure reply, else 1
int ncmd_xhdr(int ch, const char *line);
int ncmd_xpat(int ch, const char *line);
int ncmd_xvfind(int ch, const char *line);
void xover_finish(int ch);                  // one step of XOVER or xvfind
void xhdr_finish(int ch);                   // one step of XHDR or XPAT
// 1 when the lower-cased first 590 characters of the line hold any term.
int cmd_find(const char *line, char terms[][300], int nterms);
