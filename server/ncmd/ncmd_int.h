// ncmd_int.h: the names of the dispatcher (ncmd.cpp) that only the reader
// commands and their tests use; the rest is declared in ncmd.h.
// Main thread under M_MAIN, as ncmd.h.
#pragma once

// ---- Long answers ----------------------------------------------------------------
void ncmd_end_answer(int ch);       // writes ".\r\n" and clears the busy mark

// ---- Per-channel command state -----------------------------------------------------
int chan_getdonedeny(int ch);       // GROUP has refused a group on this connection once
void chan_setdonedeny(int ch, int flag);
int chan_getnsucked(int ch);        // whole-group header fetches GROUP started here
void chan_setnsucked(int ch, int n);
