// net_hooks.h: the knobs of the lib test program's fake hooks for the
// connection layer and the other server modules the network layer calls.
// Each test case runs in its own process, so a case sets what it needs.
#pragma once

#include "lib/maxchan.h"

struct NetHooks {
    int cantalk = 1;      // chan_cantalk
    int canpost = 1;      // chan_canpost
    int ihaveonly = 0;    // chan_ihaveonly
    int space = 1;        // lib_checkspace
    int ready = 1;        // chan_isready
    int inspeed = 100000000;
    int outspeed = 100000000;
    const char *elimit = "";
    const char *mynam = nullptr;   // dom_ini_get(C_MYNAME) when set, else the setting
    int slave = 0;                 // slave_n
    const char *port = "";         // slave_port
    int used[kMaxChan] = {};       // chan_isfree is !used
    int more[kMaxChan] = {};       // chan_ismore
    char ipname[kMaxChan][100] = {};
    char ipnum[kMaxChan][32] = {};
    // counters
    int inits = 0, newchans = 0, closings = 0, addrejs = 0, access_reads = 0, ticks = 0;
    int reads = 0, finishes = 0;
    // behaviour of channel_read / cmd_finish (null: read and drop / nothing)
    void (*on_read)(int ch) = nullptr;
    void (*on_finish)(int ch) = nullptr;
};

extern NetHooks hooks;
