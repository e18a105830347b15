// roserv.h: coordination between the processes that share one store: the
// writing server, the slaves of a set, read-only reader servers and the
// spawned expire process. Everything travels through small files in the
// work area, each with one writer:
//   flush.now        writer -> readers: close the store files and wait while it exists
//   pause%d.dat      writer -> read-only server %d: close files, wait, reload history
//   xhit.dat         read-only server -> writer: group names whose overview was used
//   setcached.dat    read-only server -> writer: group names readers want cached
//   post%d_%d_%d.rdr read-only server -> writer: one post, then ".\r\n"
//   tellmast.dat     expire process -> writer: one command word; the writer removes it when done
// Also the start of the expire process and the time slice of long store jobs.
// Main thread under M_MAIN. The pauses block the pausing process's main loop
// for their length, as the other side expects.
#pragma once

#include "lib/str.h"

// ---- Store pauses ------------------------------------------------------------------
void slave_flush(int flag);                        // slave_flush_cmd(flag, "flushnow")
// flag 1 asks the processes sharing the store to close their files (flush.now
// holding text; "onlyclose" keeps their caches), flag 0 lets them go on.
void slave_flush_cmd(int flag, const char *text);
void slave_checkpause();      // a read-only process obeys flush.now (tick, once a second)
void readonly_pause();        // writer: pause%d.dat for 0..READONLY_N, then 5 seconds
void readonly_unpause();      // writer: removes them (also the tick's safety net)
void readonly_check();        // read-only top process: obeys its pause file

// ---- Hints and posts of read-only servers ---------------------------------------------
void readonly_xhit(int g);        // appends the group's name to xhit.dat
void readonly_setcached(int g);   // appends it to setcached.dat
void readonly_readxhit();         // writer: applies and removes xhit.dat
void readonly_readsetcached();    // writer: applies and removes setcached.dat
// Writes the post file (lines beginning "." get a second one, so that only
// the final ".\r\n" ends it) and answers the reader: 1 written, 0 refused 441.
int readonly_post(int ch, String article);

// ---- The expire process ---------------------------------------------------------------
int spawn_vopal_expire();       // starts "<config dir>/vopal -expire [-config file]"; pid or -1
// A process's lock on a file that lives as long as the process does (the
// kernel lets go of it however the process ends), so that another process
// can tell one that is slow from one that is gone: lock_take gives the
// descriptor holding it (kept open by the caller), -1 when it cannot;
// lock_taken is 1 while some process holds it.
int lock_take(const char *path);
int lock_taken(const char *path);
void remove_tellmast_dat();     // a stale command file goes before a new expire process
// Expire process only: writes the command and waits, without limit, until the
// writer has removed the file. 1 done; 0 when the file already existed, it
// cannot be written, this is not the expire process, or no writing server
// runs (it holds a lock on tellmast.lck from its first command check on).
int tell_master(const char *cmd);
// Writer, once a second: the command waiting in tellmast.dat (static, 600
// bytes), or null. Takes the writer's lock on tellmast.lck at its first call.
const char *check_master_command();
int signal_command_done();      // writer: removes tellmast.dat; 1, 0 after 60 failed tries
// writer: waits up to 260 s for the next command file and removes it; 0 at
// once when alive, given, says the process that is to write it has ended
int signal_wait(bool (*alive)() = nullptr);

// ---- Time slice ---------------------------------------------------------------------------
// Seconds a step of a long store job may run: EXPIRE_QUANTA, else 1, 2 with
// DISKSPACE > 2000, 4 with SLAVE_N > 0 or DISKSPACE > 10000, 30 in the
// expire process. Fixed at the first call.
int expire_quanta();
void roserv_reset();  // as at start (tests): no lock held, no pause, counts and quanta anew
