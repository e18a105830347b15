// pset_int.h: the names of the process set that only its own files (slave.cpp,
// roserv.cpp) and its tests use; the rest is declared in slave.h.
// Main thread under M_MAIN, as slave.h.
#pragma once

// ---- Ports and links (slave.cpp) -------------------------------------------------------
const char *slave_portn(int n);   // SLAVE_PORTS' first word (7500) + n as text; "" when SLAVE_N < 2
int slave_vmulti_chan();          // the front end's control link, -1 when none
void slave_setfixgroup(int on);   // the administrator's switch for slave_fixgroup's broadcasts
int chan_getpostslave(int ch);    // the post on ch came from a slave
void slave_setclock(long (*now)());  // the clock of the deadlines (tests); null: the real one

// ---- Store pauses and hints (roserv.cpp) -------------------------------------------------
// flag 1 asks the processes sharing the store to pause (flush.now holding
// text; "onlyclose" keeps their caches) without waiting, flag 0 lets them go
// on as slave_flush(0); slave_flush_ask is flag 1 with "flushnow".
void slave_flush_cmd(int flag, const char *text);
void readonly_xhit(int g);        // appends the group's name to xhit.dat
