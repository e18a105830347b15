// expctl.h: what the control of expiry and the long store jobs keeps to the
// expiry modules besides expire.h (its public entries are there). Expiry runs
// either in this process, as the fetch engine's expire state (one slice of
// expire_do per background tick), or in the expire process: this program
// started with "-expire", which runs the driver in a loop, writes its
// progress to estatus.dat and hands the writing server the commands only the
// writer may carry out through tellmast.dat. This module owns the choice, the
// functions that start expiry and schedule the passes, the expire process's
// loop and its death notice, the writer's command table and its handlers,
// and the fetch engine's once-a-second idle step with the status file.
// Main thread under M_MAIN.
#pragma once

#include "server/expire/expire.h"

// ---- Starting expiry and the passes -----------------------------------------------------
void suck_expire_internal();   // schedules a run in this process
// Each schedules its pass and answers 1, or logs "Already doing expire" and
// answers 0 while the expire state runs.
int suck_purgelost();
int suck_purgelinks();
int suck_findlost();
void suck_expire_end();        // the fetch engine goes back to idle

// ---- The expire process -------------------------------------------------------------------
void suck_set_expire_pid(int pid);

// ---- Fetch engine idle work -------------------------------------------------------------------
void show_chan_status();       // status.log in the log directory
