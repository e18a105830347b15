// suck.h: fetching, as the rest of the server sees it: the background tick
// (the server's only timer), the single upstream client that fetches groups
// article by article and runs the transmit jobs, the update queue and the
// background command queue it works through, the upstream site table with
// the minute scheduler, the group list from upstream, the pull links beside
// the client, and the articles that arrive from files (posts of read-only
// servers, UUCP rnews batches, spool conversion). One module each, in this
// header's order:
//   suck.cpp      the tick suck_do
//   upclient.cpp  the upstream client's connection and state machine
//   updq.cpp      the update queue, the background command queue, their reports
//   sched.cpp     the site table, the minute scheduler, the retry table
//   uplist.cpp    the group list from upstream, the file-driven trim
//   xmit.cpp      the transmit jobs
//   pull.cpp      pull link sites and links
//   pullq.cpp     pull queues, limits, upto files, status texts
//   import.cpp    posts of read-only servers, rnews batches, spool conversion
// What they share among themselves is in fetch_int.h, upclient.h, updq.h,
// sched.h, uplist.h, xmit.h, pull.h and import.h; nothing outside
// server/fetch includes them.
// Main thread only, under M_MAIN (suck_setexit excepted).
#pragma once

#include "lib/str.h"

struct ChanHooks;
// At start: this folder's readers and observers in the connection layer's
// table (chan.h).
void suck_chan_hooks(ChanHooks &h);

// ============================================================================
// The tick (suck.cpp)
// ============================================================================
// The main loop calls suck_do after every pass (at least once a second); it
// runs the periodic work of every subsystem in a fixed order: once per new
// second, then the blocks whose period (1, 10, 60, 180, 800, 7200 s) has run
// out, then one step of the upstream client. A job group that takes more
// than 2 seconds is logged as "slow: %s %d seconds".
void suck_do();          // one tick
// What the tick runs of the folders above the fetch engine, in its place
// among the jobs: core hands it in at start (server_hooks_register) before
// the first tick; the table never changes after (a test registers it again).
struct SuckTick {
    void (*ncmd_backgnd)();  // once a second
};
void suck_set_tick(const SuckTick &t);
void suck_setexit();     // the next tick shuts the server down (safe from any thread)

// ============================================================================
// The upstream client (upclient.cpp)
// ============================================================================
// Not used on read-only processes. The channel layer hands the replies on
// the connection to the reply handlers below by the channel's input state.
// States; the numbers are fixed (status displays and the tick test them).
enum FState {
    F_IDLE,
    F_WAIT,
    F_OPEN,
    F_OPEN_AUTHUSER,
    F_OPEN_AUTHPASS,
    F_OPEN_MODE,
    F_OPEN2,
    F_LIST,
    F_LIST2,
    F_LIST3,
    F_DOLIST,
    F_UPDATE,
    F_FORGROUP,
    F_GET,
    F_GROUPNEXT,
    F_EXPIRE,
    F_FEED,
    F_FEED_OPEN,
    F_FEED_AUTHUSER,
    F_FEED_AUTHUSER2,
    F_FEED_AUTHPASS,
    F_FEED_MODE,
    F_FEED_NEXT,
    F_FEED_SEND,
    F_FEED_SEND2,
    F_FEED_CLOSE,
    F_MAIL_OPEN,
    F_MAIL_NEXT,
    F_MAIL_FROM,
    F_MAIL_RCPT,
    F_MAIL_DATA,
    F_MAIL_SEND,
    F_MAIL_SEND2,
    F_MAIL_CLOSE,
    F_GENERATE,
    F_STREAM_GROUP,
    F_STREAM_NEXT,
    F_FORGROUP2,
    F_HEADER_EXPIRE,
    F_STREAM_GROUP2,
    F_OPEN_DOMODE,
    F_OPEN_END,
    F_OPEN_AUTHUSER2,
    F_OPEN_AUTHPASS2,
    F_NSTATES
};

// Close hook: the connection's channel number goes to the next connection at
// once, so the client marks it closed here; the next tick finds it lost
// without touching a channel that may be someone else's by then.
void suck_closing(int ch);

// ---- Reply handlers (line with its CR LF, length); each returns the length ----------
int suck_check(const char *line, int len);           // C_CHECK: one status reply
int suck_getitem_next(const char *line, int len);    // C_GETITEM_NEXT: STAT and NEXT
int suck_getitem_status(const char *line, int len);  // C_GETITEM_STATUS: ARTICLE or HEAD
int suck_getitem(const char *line, int len);         // C_GETITEM: article lines
int suck_stream_group(const char *line, int len);    // C_STREAM_GROUP: GROUP (pipelined)
int suck_stream_next(const char *line, int len);     // C_STREAM_NEXT: STAT and NEXT batch
int suck_stream_item(const char *line, int len);     // C_STREAM_ITEM: ARTICLE or HEAD batch
int suck_listgroup(const char *line, int len);       // C_LISTGROUP: header-group trim list
int suck_getlist(const char *line, int len);         // C_GETLIST: the group list (uplist.cpp)

// ---- State ------------------------------------------------------------------------------
int suck_getstate();
// From F_IDLE only: sets the state and answers 1, else 0. Going back to
// F_IDLE is always allowed (the end of an expire run or pass).
int suck_setstate(int state);
// Hands the fetch engine's answers to the folders below it that ask them
// (the client's expire state, the queues, the upstream sites); called by
// server_hooks_register.
void suck_hooks_register();
void upclient_reset();  // as at start (tests): idle, no connection, group or request

// ============================================================================
// The update queue and the background command queue (updq.cpp)
// ============================================================================
// The update queue holds groups to fetch and the transmit jobs of builtin
// and SMTP feeds; the client takes one entry whenever it is idle. The
// background command queue holds short text commands run one at a time
// while the client is idle. Both live in memory only.
// Priorities of transmit jobs (fixed): kPriNntp and kPriSmtp of group.h.

// ---- Adding to the update queue ----------------------------------------------------------
// Puts (name, pri, site) at the front; 1, or 0 when the queue is full. An
// entry of the same name and site already queued is not added again; with
// SUCK_DISABLE fetches (priorities 0 and 1) are dropped. Nothing on a slave.
int suck_queue_feed_pri(const char *name, int pri, int site);
// Transmit jobs (10, 11) for site 0; groups must exist, and go to site 0's
// pull links when they take them. 1.
int suck_queue(const char *name, int pri);
// A reader touched a group not fetched yet: queued for the site that serves
// it (or handed to its pull links); file and line name the caller. 1.
int suck_queue_anyonex(const char *name, int pri, const char *file, int line);
void suck_que_agroup(int g);  // a posted-to group, for site 0 when its patterns take it

// ---- Requests for the client (flags; it acts when idle) ---------------------------------------
void suck_set_trimonly(int flag);  // trims only remove groups (once set, stays set)
// Fetch the descriptions of site n - 1 (at least 0): 1 when the client was
// idle and took the request, or the number is out of range (logged); 0 busy.
int suck_update_names(int n);

// ---- Taking from the update queue ---------------------------------------------------------------
// The next entry by the fixed preference (short disk: SMTP jobs; NNTP jobs
// not in their retry wait; reader requests; any transmit job; the oldest),
// removed; its name in a static buffer (100 characters), null when empty.
const char *suck_getnext();
void suck_update_clear();  // stops the current group, drops every entry and command
int suck_quelen();

// ---- Status texts -----------------------------------------------------------------------
const char *suck_showque(int i);           // line of entry i; static buffer, "" out of range
void suck_queue_show(String text);         // appends the queue report
void suck_queue_hide(String text, int g);  // the report for a reader waiting for group g
String suck_status();                      // the queue report in a String owned here
const char *suck_isbusy();  // "481 VOPAL is still busy\r\n" or "181 VOPAL is not busy\r\n"
void suck_isused();         // a reader selected a group (nothing reads the mark)

// ---- Background command queue ---------------------------------------------------------
int cmdq_add(const char *text);     // the count queued; a 101st is refused (logged)
void suck_update_groups_nq(int n);  // queues "getgroups <n>"
const char *cmdq_pop();             // oldest command in a static buffer (600 bytes), null none
void updq_reset();  // as at start (tests): both queues empty

// ============================================================================
// The upstream sites and the minute scheduler (sched.cpp)
// ============================================================================
// Site n is 0 for NNTP_FEEDER and NNTP_SUCK<n+1> for 1..29.
void suck_load();                   // (re)builds the table from the settings
const char *suck_getgroups(int n);  // patterns of site n; "" outside the table
// Copies host, user and password of site n (each at most kSuckText (100)
// characters) into the caller's buffers of kSuckText + 1 bytes; n is not
// checked beyond the table bounds (an empty login outside them).
void suck_info(int n, char *host, char *user, char *pass);
void gup_send();                      // mails the group-update request (GUP_TO)
void sched_reset();  // as at start (tests): no site loaded or failing, no minute seen

// ============================================================================
// The group list from upstream (uplist.cpp)
// ============================================================================
// The file-driven trim (a file of the configuration directory): adds and
// undeletes the groups listed, sets their flags, removes the groups not
// listed (never "control" and "control.cancel"); with trim_fix_mod(1) only
// the flags of existing groups change. Writes its summary line to chan;
// 1 done, 0 when no file was named or it is missing.
int trim_file(int chan, const char *file);
void trim_fix_mod(int flag);
void uplist_reset();  // as at start (tests): trim_fix_mod off

// ============================================================================
// Pull links (pull.cpp, pullq.cpp)
// ============================================================================
// Extra NNTP reader connections the writing server opens to an upstream
// site, beside the single upstream client. Site n is 0 for NNTP_FEEDER and
// NNTP_SUCK<n+1> for 1..19, with options in PULL<n+1>.
void pull_init();  // (re)reads sites 0 .. 19; closes open links; queues survive
void pull_die();                                        // closes every link
// As at start (tests): no site, link or queued group; masks sized anew.
void pull_reset();
int pull_true(int n);                       // pull mode applies to site n
int pull_add(int n, int g, int isurgent);   // queues g (urgent: taken next); 1 queued
int pull_clear();                           // closes every link, empties every queue; 1
int pull_getold(int g, int n, int count);        // moves the counter back; 1
int pull_show(int ch, const char *group);        // counters of sites 0 .. 4; 0 no such group
const char *pull_status();     // site table (static, reused); "" without pull mode
int pull_link_status(int ch);  // link table to the channel; 1

// ============================================================================
// Articles from files (import.cpp)
// ============================================================================
// ---- UUCP rnews batches ----------------------------------------------------------------------
// Back to the start-up state: no batch open, no scan list, the next call
// scans at once (a test's set-up; the server starts in it).
void uucp_import_init();
void uucp_suckx();  // reads the open batch for about a second

// ---- Spool conversion (administrator commands) -------------------------------------------------
void suck_start_convert(const char *path);  // a tree to convert
void suck_set_import(int on);               // keep the source files
void convert_vopalfmt();                    // the server's own older spool format next
void convert_msfmt();                       // the other vendor's article file format
const char *spl_next();                     // the next file to convert; "" none (static buffer)
