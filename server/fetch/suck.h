// suck.h: the background tick, the server's only timer. The main loop calls
// suck_do after every pass (at least once a second); it runs the periodic work
// of every subsystem in a fixed order: once per new second, then the blocks
// whose period (1, 10, 60, 180, 800, 7200 s) has run out, then one step of
// the upstream client. A job group that takes more than 2 seconds is logged as
// "slow: %s %d seconds". Main thread with M_MAIN held.
#pragma once

// The upstream client (its states, suck_getstate) runs as the tick's last step.
#include "server/fetch/upclient.h"

void suck_do();          // one tick
void suck_setexit();     // the next tick shuts the server down (safe from any thread)
int show_stack();        // stack use, logged when it grew
void suck_second();      // per-second hook (empty)
int second_check();      // 1; unused
