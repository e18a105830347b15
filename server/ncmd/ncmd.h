// ncmd.h: the reader commands. The NNTP command dispatcher: every command
// line of a channel in input state C_CMD ends in do_ncmd, which picks the
// verb, enforces the line limit and the login requirement, logs the command
// without its password and runs the verb's handler from the verb table. A
// handler that cannot answer at once marks its channel busy in a mode
// (cmd_complete, chan.h) and the main loop runs one bounded step per pass
// (cmd_finish); this folder registers the steps of its modes. Also the
// per-channel command state the reader commands keep between steps.
//   ncmd.cpp         the dispatcher, the verb table, long answers, command state
//   ncmd_art.cpp     GROUP, LISTGROUP, ARTICLE, HEAD, BODY, STAT, NEXT, LAST, xvarticle
//   ncmd_list.cpp    LIST in its forms, NEWGROUPS, NEWNEWS, XGTITLE
//   ncmd_search.cpp  the web reader's xvsearch and vtier
//   ncmd_xover.cpp   XOVER, XHDR, XPAT, xvfind
//   seq.cpp          the command sequence detector (DETECT_SUCK)
// The names only this folder and its tests use are in ncmd_int.h and the
// modules' own headers (ncmd_art.h, ncmd_list.h, ncmd_search.h,
// ncmd_xover.h, seq.h).
// Reply lines are a code, a blank and a text ending in CR LF; multi-line
// answers end with ".\r\n". Main thread under M_MAIN; not re-entrant.
#pragma once

struct ChanHooks;
// At start: this folder's readers and observers in the connection layer's
// table (chan.h).
void ncmd_chan_hooks(ChanHooks &h);
// The administrator's command channel (fcmd, fcmd_login) is answered by the
// command folder above this one, which the server hands in at start.
struct NcmdAdminVerbs {
    int (*ncmd_cmd)(int ch, const char *line);    // one administrator command
    int (*ncmd_login)(int ch, const char *line);  // its login line
};
void ncmd_admin_verbs_set(const NcmdAdminVerbs &v);

// ---- Dispatch ----------------------------------------------------------------------
int do_ncmd(int ch, const char *line);  // one command line (text before the CR); 1

// ---- Per-channel command state -----------------------------------------------------
void ncmd_chan_init(int ch);        // new connection
void ncmd_clear_chan(int ch);       // ihavein_clear's share here: GROUP's marks, the mode
void chan_setwaitdot(int ch, int flag);  // ignore lines until a "." line

// ---- Operations ----------------------------------------------------------------------
void ncmd_reload();                 // the administrator's reload: settings, feeds, access, ...
void ncmd_backgnd();                // graph-statistics sample, from the background tick
// As at start (tests): no channel in a long answer, no first line seen yet.
void ncmd_reset();

// ---- Article commands (ncmd_art.cpp) ----------------------------------------------
// Handlers take the channel and the whole command line and return 1 on
// success, 0 after a failure reply; the look-up state (failure reply,
// message-id asked for) is process-wide and describes the command being run.
// The slave answers a master's look-up through these four.
int ncmd_article(int ch, const char *line);
int ncmd_head(int ch, const char *line);
int ncmd_body(int ch, const char *line);
int ncmd_stat(int ch, const char *line);
void ncmd_group_finish(int ch);               // the header cache fetched the group GROUP waits for
void set_failmid(int flag);                   // failed look-ups answer 430 (slave look-ups)
void ncmd_set_gap();                          // the next ARTICLE answers a fake 423 (test switch)
int ncmd_nwrong();                            // articles whose Message-ID did not match
void ncmd_art_reset();  // as at start (tests): no look-up or gap state kept

// ---- Listing commands (ncmd_list.cpp) ---------------------------------------------
void ncmd_list_reset();  // as at start (tests): no long answer's text kept

// ---- The web reader's commands (ncmd_search.cpp) ----------------------------------
int ncmd_vsearch_test(int ch, const char *word, int count);  // the search load test; 1

// ---- Overview commands (ncmd_xover.cpp) -------------------------------------------
void ncmd_xover_reset();  // as at start (tests): no channel's search or pattern kept
