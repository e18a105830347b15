// expctl.h: control of expiry and the long store jobs. Expiry runs either
// in this process, as the fetch engine's expire state (one slice of
// expire_do per background tick), or in the expire process: this program
// started with "-expire", which runs the driver in a loop, writes its
// progress to estatus.dat and hands the writing server the commands only the
// writer may carry out through tellmast.dat. This module owns the choice, the
// functions that start expiry and schedule the passes, the expire process's
// loop and its death notice, the writer's command table and its handlers,
// and the fetch engine's once-a-second idle step with the status file.
// Main thread under M_MAIN.
#pragma once

// ---- Starting expiry and the passes -----------------------------------------------------
int is_spawn_expire();         // SPAWN_EXPIRE with piles (logged when set without piles)
int suck_expire();             // starts a run here or in an expire process; 0 on a read-only server
void suck_expire_internal();   // schedules a run in this process
int suck_expire_groups(const char *pattern);  // a run that empties the groups; 1
int is_expiring();             // the expire state runs here or an expire process runs
int suck_spawned_expire();     // an expire process runs and has not said "expire_done"
// Looks at once whether the expire process still runs (one that is gone is
// cleaned up after, as the idle step does); 1 while one runs.
int suck_expire_check();
// Each schedules its pass and answers 1, or logs "Already doing expire" and
// answers 0 while the expire state runs.
int suck_doxover();
int suck_purgelost();
int suck_addlost();
int suck_refeed(int feed);
int suck_purgelinks();
int suck_resort();
int suck_upgrade();
int suck_reindex();
int suck_findlost();
void suck_expire_end();        // the fetch engine goes back to idle

// ---- The expire process -------------------------------------------------------------------
int suck_expire_only();                      // its whole run; 1, 0 when one already runs
int spawn_expire_dieing(const char *reason); // its death notice to the writer; 1
void suck_set_expire_pid(int pid);
void suck_expire_exit();                     // the writer ends a recorded expire process

// ---- The writing server's side ---------------------------------------------------------------
// Runs one command line of tellmast.dat: the first table word that starts it
// (over the word's length) runs its handler; anything else is logged and
// acknowledged, so that the expire process never waits for ever.
void do_master_command(const char *line);

// ---- Fetch engine idle work -------------------------------------------------------------------
void suck_idle();              // once a second: overview hash file, hints, gateways, status file
void show_chan_status();       // status.log in the log directory
void suck_malloc_groups();  // sizes the update queue's per-group arrays with the store's tables
void expctl_reset();  // as at start (tests): no expire spawned, the update queue unsized
