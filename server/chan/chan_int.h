// chan_int.h: the names of the connection layer that only its own files
// (chan.cpp, chanstat.cpp) and its tests use; the rest is declared in chan.h.
// Main thread under M_MAIN, as chan.h.
#pragma once

#include "lib/str.h"
#include "server/chan/chan.h"

// ---- Connection lifecycle and input (chan.cpp) -----------------------------------
void chan_close2(int ch);   // feed totals, queues the socket's close, state C_CLOSED
int do_cmd(int ch, const char *line, int len);      // C_CMD: up to the CR to the command hook; 0 without CR
const ChanHooks &chan_hooks();                      // what the folders above registered
int chan_inbody(int ch);                            // flag set or state C_IHAVE; 0 for ch < 0
void chan_record_junk(const char *buf, int len);    // junkrecord.dat in the work area
void chan_write_buff_str(int ch, String s);         // chan_write_buff of a String

// ---- Rights and identity (chan.cpp) ----------------------------------------------
const char *chan_getarea(int ch);         // "none" when unset
void chan_setlasttime(int ch, int t);
int chan_opentime(int ch);                // when the connection was prepared
int chan_nsim(const char *address);       // open channels from the address
const char *chan_getreadgrps(int ch);
const char *chan_getpostgrps(int ch);

// ---- Long answers (chanmode.cpp) ---------------------------------------------------
void chanmode_reset();  // as at start (tests): no channel in a mode; called by chan_reset

// ---- Connection start and end (chanstat.cpp, called by chan.cpp) -----------------
void chanstat_reset(int ch);   // a channel is prepared: feed counters, trace, marks restart
void chanstat_closed(int ch);  // a channel closes: its feed totals go to the statistics

// ---- The daily I/O counters (chanstat.cpp) ---------------------------------------
// Input and output are counted by the line layer; cstat_addnread is in chan.h.
void cstat_init(int ch);
void cstat_addin(int ch, int bytes);
void cstat_addout(int ch, int bytes);
void cstat_log(int ch);          // with LOG_IO, the daily I/O line of ch; its counters restart

// ---- Protocol trace (chanstat.cpp) -----------------------------------------------
// One trace entry: out 0 for input ("--> "), 1 for output ("<-- "). Lines
// whose first word carries a password are traced as that word and " XXXXX".
void chan_writelog(int ch, int out, const char *bytes, int len);
