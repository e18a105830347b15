// coord.h: coordination between the processes that share one store: the
// writing server, the slaves of a set, read-only reader servers and the
// spawned expire process. Everything travels through small files in the
// work area, each with one writer:
//   flush.now        writer -> readers: drop caches, hold the index files open while it exists
//   pause%d.dat      writer -> read-only server %d: hold the history files, reload them after
//   xhit.dat         read-only server -> writer: group names whose overview was used
//   setcached.dat    read-only server -> writer: group names readers want cached
//   post%d_%d_%d.rdr read-only server -> writer: one post, then ".\r\n"
//   tellmast.dat     expire process -> writer: one command word; the writer removes it when done
//   dbchanged.dat    writer or expire process -> readers: it changed index records in place
//                    (removals, repointing); one line, new at each change, and each reader
//                    drops its store caches when the line is not the one it saw last
// Also the start of the expire process and the time slice of long store jobs.
// Which kind of process this is belongs to server.h.
// Main thread under M_MAIN. A pause of the reading processes is a state that
// the loop passes through on both sides (roserv.cpp says how).
//   roserv.cpp  the coordination files, pauses, locks, the time slice
#pragma once

#include "lib/str.h"

// ---- What a reading process's pauses ask of the folders above -----------------------
// The server fills it once at start (server_hooks_register); a member left
// null does nothing (no slave links). The members are called in the order
// each pause needs: the store's files flushed and its caches dropped, the
// overview's files closed, the history held and reloaded.
struct CoordHooks {
    void (*db_flush2)();                        // what the store wrote goes out
    void (*db_clear_cache)(const char *reason); // the store's caches go
    void (*db_hold_files)(int flag);            // the store holds its open files (1) or lets go
    int (*item_clearcache)();                   // the overview's item cache goes
    void (*item_xover_close)();                 // its open overview files close
    void (*hist_hold_adds)(int flag);           // history: read on in the open files, take no lines
    void (*hist_reload)();                      // history: the files put in place are read
    int (*slave_nregistered)();                 // slave links registered with this master
};
void coord_hooks_set(const CoordHooks &h);

// ---- Store pauses (roserv.cpp) -------------------------------------------------------
// The writer asks the processes sharing the store to pause: flush.now for
// every reading process, the pause files for the read-only servers. A pause
// is in force once they have had the time to take it (2 and 5 seconds: they
// look once a second); they serve on meanwhile, from the files they hold.
// A job that needs it in force asks the _ready function each slice; the
// expire process, which serves nobody, waits for it where it asks.
void slave_flush_ask();       // flush.now ("flushnow"); again while on: held anew
int slave_flush_ready();      // 1 once the pause asked is in force (or none is on)
// flag 1: asks and waits until it is in force (jobs that act at once, in
// one call); flag 0: lets it go, once it has been in force (a release asked
// earlier is carried out by the tick), so that every reader sees it.
void slave_flush(int flag);
// flag 1 asks the processes sharing the store to pause (flush.now holding
// text; "onlyclose" keeps their caches) without waiting, flag 0 lets them go
// on as slave_flush(0); slave_flush_ask is flag 1 with "flushnow".
void slave_flush_cmd(int flag, const char *text);
// Tick, once a second. A reading process drops its store caches when
// dbchanged.dat is new, takes flush.now (its caches go, its index files
// are held) and lets go when the file goes or changes; the
// writer lets go of its pauses whose release is due or that were held past
// every bound, and removes a flush.now of no pause of its own.
void slave_checkpause();
void readonly_tell_changed();  // writer or expire process: writes dbchanged.dat anew
void readonly_ask();          // writer: pause%d.dat for 0..READONLY_N
int readonly_ready();         // 1 once in force (or none is on)
void readonly_pause();        // readonly_ask, then waits until it is in force
void readonly_unpause();      // writer: lets them go, as slave_flush(0)
// Read-only top process, tick: takes its pause file (history held: read on
// in the open files, no new lines taken) and reloads the history when the
// file goes or changes.
void readonly_check();

// ---- Hints and posts of read-only servers ---------------------------------------------
void readonly_setcached(int g);   // appends the group's name to setcached.dat
void readonly_xhit(int g);        // appends the group's name to xhit.dat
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
// A slice of a long expire or index job runs between the main loop's passes.
// In the expire process, which serves nobody, it lasts expire_quanta()
// seconds. In a process that serves readers it ends once it has done its
// share of work (done of share units; share <= 0: no share) or has run 20
// ms, so that no reader waits on one for longer, whatever the store's size.
// A slice that has done nothing yet (done 0) never ends.
long long expire_slice_start();  // the start to hand to expire_slice_over (ms)
int expire_slice_over(long long start, int done, int share);  // 1 when the slice is to end
void roserv_reset();  // as at start (tests): no lock held, no pause, counts and quanta anew
