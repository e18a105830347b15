// slave.h: the process set and the processes that share one store.
// slave.cpp, the set's links: on a slave, the master link (message-id
// look-ups, forwarded posts, overview and caching hints) and the handlers of
// the master's answers and broadcasts; on the master, the table of
// registered slaves, the buffered broadcast of group and bucket changes, the
// receipt of forwarded posts, the orders to the front end and the orderly
// shutdown of a set; on any process, the front end's lines (xvmulti,
// xvrealip, xvrealip2) and the time-outs of requests pending on the master.
// Master-link verbs reach these handlers only on a registered link (the
// dispatcher asks slave_islink).
// roserv.cpp, coordination between the processes that share one store: the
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
// The names only this folder and its tests use are in pset_int.h. Which kind
// of process this is belongs to server.h.
// Main thread under M_MAIN. A pause of the reading processes is a state that
// the loop passes through on both sides (roserv.cpp says how).
#pragma once

#include "lib/str.h"

struct ChanHooks;
// At start: this folder's readers and observers in the connection layer's
// table (chan.h).
void slave_chan_hooks(ChanHooks &h);

// Request types pending on a reader channel while the master answers.
enum SlaveRequest { SR_NONE = -1, SR_HEAD = 1, SR_BODY = 2, SR_ARTICLE = 3, SR_STAT = 4, SR_POST = 5 };

// ---- Ports and links ----------------------------------------------------------------
const char *slave_port();         // slave_portn of this process
int slave_islink(int ch);         // ch is the master link, a registered slave link or the front end
int slave_nregistered();          // slave links registered with this master
// A process of a set (started with "-s n"), before it takes its port: a write
// lock on pset<port>.lck in the work area, with its process id in it, for
// as long as it runs. A front end started after its own end finds by it the
// processes it left running, and only those. A lock held by another process
// (one that holds the port too) is logged and left.
void slave_hold_lock();

// ---- Slave side -----------------------------------------------------------------------
void slave_open();                // opens the master link and registers (logs failures)
int slave_isopen();               // 1 when a link exists (a closed one is reopened first)
// A message-id the slave does not hold: the reader waits (30 s) for the
// master's answer. A link that is down is opened again; while it stays down
// the look-up waits for it (slave_idle). kind is SR_HEAD .. SR_STAT. 1.
int slave_lookup(int ch, const char *mid, int kind);
void slave_idle();                // every second: a slave whose master link is down reopens it
int slave_post(int ch, String article);  // forwards a post; 0 when no slave or no link, else 1
// A read-only process with a link: flushes and tells the master; the writer
// or the expire process: tells the readers it changed index records in place
// (readonly_tell_changed). 1, or 0 for a read-only process without a link.
int slave_dbflush();
void slave_tellmaster_cached(int g);     // a reader wants the group: the master caches it
void slave_tellmaster_buildxover(int g); // the master rebuilds the group's overview
void slave_xoverhit(int g);              // the group's overview was used
// Handlers of the master's lines (channel, whole line); 1.
int slave_xhresult(int ch, const char *line);
int slave_xvpost(int ch, const char *line);
int slave_xactive(int ch, const char *line);

// ---- Master side ---------------------------------------------------------------------
int slave_xhlookup(int ch, const char *line);   // answers a look-up with "xhresult"
int ncmd_xvtakethis(int ch, const char *line);  // receives a forwarded post
int slave_xcmd(int ch, const char *line);       // "xvslave" lines of either direction
// Broadcasts to every slave, buffered until slave_flushsnd (or 1500 bytes).
// The groups made are also kept and told to each slave that registers later.
void slave_group_new(const char *name, const char *owner, const char *status, const char *title,
                     int gid);
void slave_bucket(int fid, int disk, int pile);
void slave_fixgroup(int g, int low, int high, int range, int cached, int status);
void slave_flushsnd();            // sends the buffer and waits until the slaves have taken it
void slave_closing(int ch);       // a closed channel leaves the slave table
void slave_killslaves();          // "shutdown" to every slave
void slave_reload();              // pending broadcasts, then "fcmd ... reload" to every slave
void slave_shutdown();            // the master's part of the administrator's exit command

// ---- What the set's links ask of the folders above --------------------------------------
// Filled once at start (server_hooks_register) before any link opens; a null
// member does nothing.
struct SlaveHooks {
    void (*ihavein_clear)(int ch);  // a forwarded post starts: the channel's transfer state goes
};
void slave_hooks_set(const SlaveHooks &h);

// ---- The forwarded-post marks of a channel -------------------------------------------
int chan_getpostchan(int ch);                // the slave's reader channel, -1 for a local post
void chan_setpostchan(int ch, int slave_ch);

// ---- Front end, either side -------------------------------------------------------------
int slave_xvrealip(int ch, const char *line);   // a relayed client's real address
int slave_xvrealip2(int ch, const char *line);  // the same, then the greeting
int slave_xvmulti(int ch);                       // the front end's control link
void ncmd_timeout(int ch);        // ends a request pending on the master once its deadline passed
void slave_reset();  // as at start (tests): no link, slave or pending request; the real clock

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
