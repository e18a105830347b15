// ncmd_int.h: the names of the dispatcher (ncmd.cpp) that only the reader
// commands and their tests use; the rest is declared in ncmd.h.
// Main thread under M_MAIN, as ncmd.h.
#pragma once

// Continuation values of a long answer (meaning by mode: article numbers,
// list indexes, byte offsets; group index and number; cache entry and code).
struct NcmdBusy {
    int from, to, p1, p2;
    long long hpos = 0;  // M_NEWNEWS: the history offset, which passes 32 bits with pages
};

// ---- Long answers ----------------------------------------------------------------
int ncmd_getmode(int ch);
NcmdBusy *ncmd_busy(int ch);        // the channel's continuation values (null for a bad ch)
void ncmd_end_answer(int ch);       // writes ".\r\n" and clears the busy mark

// ---- Per-channel command state -----------------------------------------------------
int chan_getdonedeny(int ch);       // GROUP has refused a group on this connection once
void chan_setdonedeny(int ch, int flag);
int chan_getnsucked(int ch);        // whole-group header fetches GROUP started here
void chan_setnsucked(int ch, int n);
