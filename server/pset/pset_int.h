// pset_int.h: the names of the process set that only slave.cpp and its tests
// use; the rest is declared in slave.h.
// Main thread under M_MAIN, as slave.h.
#pragma once

// ---- Ports and links (slave.cpp) -------------------------------------------------------
const char *slave_portn(int n);   // SLAVE_PORTS' first word (7500) + n as text; "" when SLAVE_N < 2
int slave_vmulti_chan();          // the front end's control link, -1 when none
void slave_setfixgroup(int on);   // the administrator's switch for slave_fixgroup's broadcasts
int chan_getpostslave(int ch);    // the post on ch came from a slave
void slave_setclock(long (*now)());  // the clock of the deadlines (tests); null: the real one
