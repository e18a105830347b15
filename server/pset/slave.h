// slave.h: the process set's links. On a slave: the master link (message-id
// look-ups, forwarded posts, overview and caching hints) and the handlers of
// the master's answers and broadcasts. On the master: the table of
// registered slaves, the buffered broadcast of group and bucket changes, the
// receipt of forwarded posts, the orders to the front end and the orderly
// shutdown of a set. On any process: the front end's lines (xvmulti,
// xvrealip, xvrealip2) and the time-outs of requests pending on the master.
// Which kind of process this is belongs to server.h; the store pauses and
// coordination files of read-only servers belong to their own module.
// Master-link verbs reach these handlers only on a registered link (the
// dispatcher asks slave_islink). Main thread under M_MAIN.
#pragma once

#include "lib/str.h"

// Request types pending on a reader channel while the master answers.
enum SlaveRequest { SR_NONE = -1, SR_HEAD = 1, SR_BODY = 2, SR_ARTICLE = 3, SR_STAT = 4, SR_POST = 5 };

// ---- Ports and links ----------------------------------------------------------------
const char *slave_portn(int n);   // SLAVE_PORTS' first word (7500) + n as text; "" when SLAVE_N < 2
const char *slave_port();         // slave_portn of this process
int slave_islink(int ch);         // ch is the master link, a registered slave link or the front end
int slave_nregistered();          // slave links registered with this master
int slave_vmulti_chan();          // the front end's control link, -1 when none

// ---- Slave side -----------------------------------------------------------------------
void slave_open();                // opens the master link and registers (logs failures)
int slave_isopen();               // 1 when a link exists (a closed one is reopened first)
// A message-id the slave does not hold: the reader waits (30 s) for the
// master's answer. A link that is down is opened again; while it stays down
// the look-up waits for it (slave_idle). kind is SR_HEAD .. SR_STAT. 1.
int slave_lookup(int ch, const char *mid, int kind);
void slave_idle();                // every second: a slave whose master link is down reopens it
int slave_post(int ch, String article);  // forwards a post; 0 when no slave or no link, else 1
int slave_dbflush();                     // read-only with a link: flush and tell the master; 1/0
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
void slave_setfixgroup(int on);   // the administrator's switch for slave_fixgroup's broadcasts
void slave_flushsnd();            // sends the buffer and waits until the slaves have taken it
void slave_closing(int ch);       // a closed channel leaves the slave table
void slave_killslaves();          // "shutdown" to every slave
void slave_reload();              // pending broadcasts, then "fcmd ... reload" to every slave
void slave_shutdown();            // the master's part of the administrator's exit command

// ---- The forwarded-post marks of a channel -------------------------------------------
int chan_getpostchan(int ch);                // the slave's reader channel, -1 for a local post
void chan_setpostchan(int ch, int slave_ch);
int chan_getpostslave(int ch);               // the post on ch came from a slave

// ---- Front end, either side -------------------------------------------------------------
int slave_xvrealip(int ch, const char *line);   // a relayed client's real address
int slave_xvrealip2(int ch, const char *line);  // the same, then the greeting
int slave_xvmulti(int ch);                       // the front end's control link
void ncmd_timeout(int ch);        // ends a request pending on the master once its deadline passed
void slave_setclock(long (*now)());  // the clock of the deadlines (tests); null: the real one
void slave_reset();  // as at start (tests): no link, slave or pending request; the real clock
