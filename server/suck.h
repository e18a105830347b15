// suck.h: the background tick, the server's only timer. The main loop calls
// suck_do after every pass (at least once a second); it runs the periodic work
// of every subsystem in a fixed order: once per new second, then the blocks
// whose period (1, 10, 60, 180, 800, 7200 s) has run out, then one step of
// the upstream client. A job group that takes more than 2 seconds is logged as
// "slow: %s %d seconds". Main thread with M_MAIN held.
#pragma once

// Upstream client states the tick gates jobs by (values fixed).
constexpr int F_IDLE = 0;
constexpr int F_EXPIRE = 15;
constexpr int F_GENERATE = 34;

void suck_do();          // one tick
void suck_setexit();     // the next tick shuts the server down (safe from any thread)
int show_stack();        // stack use, logged when it grew
void suck_second();      // per-second hook (empty)
int second_check();      // 1; unused
int suck_getstate();     // the upstream client's state
void suck_setstate(int state);  // the expire control moves it to F_EXPIRE and back to F_IDLE
int suck_sched_expire();        // an expire is requested for the client's next idle moment
void suck_set_sched_expire(int on);
