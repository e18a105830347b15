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
// The coordination between the processes that share one store (its files,
// pauses and locks, the expire process) is coord.h's.
// The names only this folder and its tests use are in pset_int.h. Which kind
// of process this is belongs to server.h.
// Main thread under M_MAIN.
#pragma once

#include "lib/str.h"

struct ChanHooks;
// At start: this folder's readers and observers in the connection layer's
// table (chan.h).
void slave_chan_hooks(ChanHooks &h);

// Request types pending on a reader channel while the master answers.
enum SlaveRequest { SR_NONE = -1, SR_HEAD = 1, SR_BODY = 2, SR_ARTICLE = 3, SR_STAT = 4, SR_POST = 5 };

// ---- What the relay asks of the command layer --------------------------------------
// The reader commands the relay runs again once the master has named the
// article, the failed look-up's answer, and the wait for a refused
// forwarded post's dot. The server fills it once at start
// (server_hooks_register); a member left null does nothing.
struct SlaveRelay {
    int (*ncmd_head)(int ch, const char *line);
    int (*ncmd_body)(int ch, const char *line);
    int (*ncmd_article)(int ch, const char *line);
    int (*ncmd_stat)(int ch, const char *line);
    void (*set_failmid)(int flag);              // failed look-ups answer 430
    void (*chan_setwaitdot)(int ch, int flag);  // ignore lines until a "." line
};
void slave_relay_set(const SlaveRelay &relay);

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
