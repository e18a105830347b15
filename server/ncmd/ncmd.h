// ncmd.h: the NNTP command dispatcher: every command line of a channel in
// input state C_CMD ends in do_ncmd, which picks the verb, enforces the line
// limit and the login requirement, logs the command without its password and
// runs the verb's handler from the verb table. Also owns the long answers: a
// handler that cannot answer at once marks its channel busy in a mode
// (cmd_complete) and the main loop runs one bounded step per pass
// (cmd_finish) while the channel's queue is short; and the per-channel
// command state the reader commands keep between steps.
// Reply lines are a code, a blank and a text ending in CR LF; multi-line
// answers end with ".\r\n". Main thread under M_MAIN; not re-entrant.
#pragma once

// Long-answer modes: the step cmd_finish runs for a busy channel. Values are
// shown in status listings (chan_busystr) and must not change.
enum NcmdMode {
    M_XOVER, M_XHDR, M_BODY, M_LIST, M_LIST_NAMES, M_NEWGROUPS, M_NEWNEWS, M_FEED,
    M_HDR_BODY, M_HDR_ARTICLE, M_XDELAY, M_SUCK_GROUP, M_THREAD
};

// Continuation values of a long answer (meaning by mode: article numbers,
// list indexes, byte offsets; group index and number; cache entry and code).
struct NcmdBusy {
    int from, to, p1, p2;
    long long hpos = 0;  // M_NEWNEWS: the history offset, which passes 32 bits with pages
};

// ---- Dispatch ----------------------------------------------------------------------
int do_ncmd(int ch, const char *line);  // one command line (text before the CR); 1

// ---- Long answers ----------------------------------------------------------------
void cmd_complete(int ch, int p1, int p2, int from, int to, int mode);  // channel busy in mode
void ncmd_set_mode(int ch, int mode);
int ncmd_getmode(int ch);
NcmdBusy *ncmd_busy(int ch);        // the channel's continuation values (null for a bad ch)
void ncmd_end_answer(int ch);       // writes ".\r\n" and clears the busy mark
void cmd_finish(int ch);            // one step of the channel's long answer, then waiting lines
void ncmd_hdr_send();               // header-cache data arrived: step every waiting read
const char *chan_busystr(int ch);   // status text: "Cleared", the mode's name or ""

// ---- Per-channel command state -----------------------------------------------------
void ncmd_chan_init(int ch);        // new connection
void ihavein_clear(int ch);         // before transfers and posts, and on every close
void chan_setwaitdot(int ch, int flag);  // ignore lines until a "." line
int chan_getauthcnt(int ch);        // refusal counter of the login commands
void chan_setauthcnt(int ch, int n);
int chan_getauthgrp(int ch);        // last readable group of the login commands
void chan_setauthgrp(int ch, int g);
int chan_getdonedeny(int ch);       // GROUP has refused a group on this connection once
void chan_setdonedeny(int ch, int flag);
int chan_getnsucked(int ch);        // whole-group header fetches GROUP started here
void chan_setnsucked(int ch, int n);

// ---- Operations ----------------------------------------------------------------------
void ncmd_reload();                 // the administrator's reload: settings, feeds, access, ...
void ncmd_backgnd();                // graph-statistics sample, from the background tick
// As at start (tests): no channel in a long answer, no first line seen yet.
void ncmd_reset();
