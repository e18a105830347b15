// chan.h: the server's connection layer: per-channel connection state (rights,
// identity, input state, counters) in fixed arrays indexed by channel number,
// line input (bytes from the socket layer split into lines and handed to the
// handler of the channel's input state), the connection-level writes with
// their accounting, outgoing opens with a retry hold-off, and the close hooks;
// beside them the per-connection counters and marks that tell feeds from
// readers, the reports made from them, the idle checks that close quiet
// connections, and the protocol trace chan_<n>.log of one channel.
//   chan.cpp      connection state, input, output, outgoing opens, log masking
//   chanstat.cpp  marks and counters, reports, idle checks, protocol trace,
//                 the daily I/O log io_YYYYMMDD.log
//   chanmode.cpp  the long-answer mode and its steps
//   chanflag.cpp  the thread-use flag of each channel, the silent-rejection mark
//   chanmsg.cpp   lines for administrators: command messages, log listeners
// The socket side of a channel belongs to the network layer (lib/nntp.h); the
// rules that fill in the rights belong to auth.h.
// Main thread under M_MAIN (or an input thread holding it; an input thread
// calls chan_stats_add and chan_setused only while it holds M_MAIN). The
// shared line buffer, answer buffer and write string are not re-entrant: a
// handler keeps no pointer into them past its return.
#pragma once

#include "lib/str.h"
#include "lib/vopal.h"

struct DOM;

// Handler of C_FN lines: (channel, line, length); length -1 with the text
// "Channel Closing" when the channel closes.
typedef int (*ChanFn)(int ch, const char *line, int len);
typedef void (*ChanObserver)(int ch);

// Long-answer modes: the step cmd_finish runs for a busy channel. Values are
// shown in status listings (chan_busystr) and must not change; a new mode
// goes at the end.
enum NcmdMode {
    M_XOVER, M_XHDR, M_BODY, M_LIST, M_LIST_NAMES, M_NEWGROUPS, M_NEWNEWS, M_FEED,
    M_HDR_BODY, M_HDR_ARTICLE, M_XDELAY, M_SUCK_GROUP, M_THREAD, M_LISTGROUP
};

// Continuation values of a long answer (meaning by mode: article numbers,
// list indexes, byte offsets; group index and number; cache entry and code).
struct NcmdBusy {
    int from, to, p1, p2;
    long long hpos = 0;  // M_NEWNEWS: the history offset, which passes 32 bits with pages
};

// What a folder that answers in a mode registers for it.
struct ChanStep {
    ChanObserver fn;   // one bounded step of the answer; null: the mode is ended from elsewhere
    int timing;        // profiler point around the step, -1 for none
    ChanObserver end;  // chan_mode_end's answer, for a mode ended from elsewhere
};

// ---- What the folders above answer for a channel -------------------------------
// This layer includes none of their headers. At start (server_hooks_register,
// and each test's reset) every folder that reads a state or must act on a
// channel's events fills its members (its <folder>_chan_hooks), and the whole
// is registered once through chan_hooks_set, before any channel opens. A null
// member does nothing; a state without a reader takes its lines as C_WAIT.

// The steps of a close, in the order chan_closing runs them. The order is
// the one these calls always had, and part of it matters: the logout line
// and the usage record read the login and the counters that later steps
// clear, and the transfer and command state goes last, after the posting
// layer gave back the post it held.
enum ChanCloseStep {
    CLOSE_LOGOUT,  // the "logout" event to the usage pipe
    CLOSE_USAGE,   // the session's usage record
    CLOSE_SLAVE,   // the channel leaves the slave table
    CLOSE_FETCH,   // the upstream client lets its link go
    CLOSE_HIST,    // the message-ids in flight on the channel
    CLOSE_COUNTS,  // the posting counts it reported
    CLOSE_POST,    // a post in progress is given back
    CLOSE_LOGINS,  // the login registration (not run with ML_DISABLE)
    CLOSE_INTAKE,  // the transfer and command state
    CLOSE_STEPS
};

struct ChanHooks {
    // The line readers of the states owned above (chan's own are C_CMD,
    // C_WAIT, C_CLOSED and C_FN): what chan_read returns.
    ChanFn read[C_LISTGROUP + 1];
    int (*command)(int ch, const char *line);  // a C_CMD line, the text before its CR
    ChanObserver closing[CLOSE_STEPS];
    // chan_init: the usage counts start (amid the slot's reset, as always),
    // then, last, the transfer state and the command state.
    ChanObserver init_usage;
    ChanObserver init_intake;
    ChanObserver init_commands;
    ChanObserver newchan_ident;  // chan_newchan, with PIDENT in a single process: the ident query
    ChanObserver ipnum_set;      // chan_setipnum: the address changed
    int (*login_check)(int ch, const char *password);  // chan_cantalk with AUTH_SPAWN_IP; null refuses
    void (*written)(int ch, int bytes);                // chan_write queued bytes for ch
    int (*thread_owns)(int ch);  // an input thread holds ch (the idle checks leave it alone); null 0
    // A feed between commands goes to an input thread with the bytes already read.
    int (*thread_start)(int ch, const char *pending, int *npending);
    ChanObserver pending_timeout;  // a request ch waits for on the master may be overdue
    ChanStep steps[M_LISTGROUP + 1];  // by mode
};
void chan_hooks_set(const ChanHooks &h);  // copies the non-null members over the current ones

// ---- Connection lifecycle ---------------------------------------------------
void chan_init(int ch);     // resets a slot for a new connection; a bad number is fatal
void chan_newchan(int ch);  // accept hook: asks ident when PIDENT (single process)
void chan_closing(int ch);  // close hook: usage, accounting, master table, callback
void chan_cleanup(int ch);  // chan_closing for every open channel except ch
void chan_close(int ch);    // chan_close2, then the slot is free
void ras_hangup();          // dial-up hang-up: nothing to hang up on this host
int chan_isopen(int ch);
int chan_isfree(int ch);
int chan_nchan();           // highest slot in use + 1

// ---- Input --------------------------------------------------------------------
void channel_read(int ch);                          // reads, splits and dispatches
void chan_dorest(int ch);                           // handles the complete lines waiting
int chan_ismore(int ch);                            // complete lines still wait
// Input bytes not yet handled (a line still arriving): their start and count
// in *len, valid until the next read of ch; null and 0 when none.
const char *chan_inpending(int ch, int *len);
void chan_inclear(int ch);                          // drops them
int chan_read(int ch, const char *line, int len);   // one line or block to the state's handler
void chan_setstate(int ch, int state);
int chan_getstate(int ch);
void chan_setfn(int ch, ChanFn fn);                 // stores the callback and sets C_FN
void chan_setinbody(int ch, int flag);
void chan_reset_insize();                           // next read re-derives IN_SIZE (after reloads)

// ---- Long answers (chanmode.cpp) ------------------------------------------------
// A command that cannot answer at once marks its channel busy in a mode with
// its continuation values, and the main loop runs one step of the mode per
// pass (cmd_finish) while the channel's queue is short; the step ends the
// busy mark when the answer is done.
void cmd_complete(int ch, int p1, int p2, int from, int to, int mode);  // channel busy in mode
void ncmd_set_mode(int ch, int mode);  // the mode alone (-1: none), the busy mark left as it is
int ncmd_getmode(int ch);              // -1 for none or a bad channel
NcmdBusy *ncmd_busy(int ch);           // the channel's continuation values (null for a bad ch)
void cmd_finish(int ch);            // one step of the channel's long answer, then waiting lines
void ncmd_hdr_send();               // header-cache data arrived: step every waiting read
// Ends ch's answer in a mode ended from elsewhere (its registered end) when
// ch is busy in that mode; else nothing (the channel may have gone since).
void chan_mode_end(int ch, int mode);
const char *chan_busystr(int ch);   // status text: "Cleared", the mode's name or ""

// ---- Output (every write of this layer goes through chan_write) ----------------
void chan_write(int ch, String s);                  // counts, traces and queues; logs when closed
void chan_write_s(int ch, const char *text);        // "" is ignored
void chan_write_slen(int ch, const char *text, int len);
// A formatted answer of at most 599 characters (cut beyond), written as chan_write_s.
void chan_printf(int ch, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void chan_write_str(int ch, String s);
// One buffer shared by all channels: append one answer's pieces, then flush it
// before any other channel's answer starts.
void chan_write_buff(int ch, const char *text);
void chan_write_flush(int ch);

// ---- Outgoing channels -------------------------------------------------------
int chan_open(const char *host);                      // "host[:port]": channel or -1
int chan_open_bind(const char *host, const char *local);

// ---- Rights and identity -------------------------------------------------------
void chan_allow(int ch);                  // every right, patterns "*"
int chan_cantalk(int ch);                 // has any of read, post, feed
int chan_canread(int ch);
int chan_canpost(int ch);
int chan_canihave(int ch);
int chan_ihaveonly(int ch);               // feed right without read and post
int chan_canreadgrp(int ch, const char *group);
int chan_canpostgrp(int ch, const char *group);
int chan_needauth(int ch);                // 1 while the channel has not authenticated
int chan_isauth(int ch);
void chan_setauth(int ch, int flag);
void chan_setuser(int ch, const char *name);   // lower-cased unless AUTH_CASE
void chan_setpass(int ch, const char *pass);
const char *chan_getuser(int ch);         // "" when none
const char *chan_getpass(int ch);
const char *chan_getusergroups(int ch);
void chan_setusergroups(int ch, const char *list);
const char *chan_getipname(int ch);       // "NULL_ipname" when unset
const char *chan_getipnum(int ch);        // "panicipnum" when unset
void chan_setipnum(int ch, const char *text);
void chan_setipname_raw(int ch, const char *name);  // stores the name only (auth.h evaluates)
void chan_setident(int ch, const char *name);
const char *chan_getid(int ch);           // ident answer, "Unknown" when none
void chan_setarea(int ch, const char *area);   // at most 80 characters kept
DOM *chan_getdom(int ch);
void chan_setdom(int ch, DOM *d);
void chan_cleardom();                     // every channel forgets its domain
int chan_getgrp(int ch);
void chan_setgrp(int ch, int group);
int chan_getnum(int ch);
void chan_setnum(int ch, int num);
void chan_settimeout(int ch, int seconds);
int chan_gettimeout(int ch);
int chan_gethash(int ch);
int chan_isready(int ch);
int chan_lasttime(int ch);               // last input, seconds
int chan_otheruser(int ch);               // logs off another login of the same user; 1 when found
int chan_nloggedin(const char *user);     // open authenticated channels of the user
int chan_readart(int ch, const char *group, int num, int size, char *reason);
void chan_setreject(int ch, int flag);
int chan_isreject(int ch);

// Written by the access rules (auth.h) after an evaluation.
void chan_setrights(int ch, int canread, int canpost, int canihave, int isauth);
void chan_setgroups(int ch, const char *readgrps, const char *postgrps);
void chan_setspeeds(int ch, int inspeed, int outspeed);  // bytes per second; 0 none
int chan_xinspeed(int ch);
int chan_xoutspeed(int ch);

// ---- Log masking ---------------------------------------------------------------
// The copy of a line that may be logged: the first max characters, or, for a
// line whose first word carries a password (authinfo, fcmd, fcmd_login,
// xvauthent, xvrealip, xvrealip2, xvslave, pass), the word and " XXXXX".
// out holds at least size bytes; returns out.
char *chan_logcopy(const char *line, int len, int max, char *out, int size);
int chan_issecret(const char *verb);  // the lower-case verb carries a password
// As at start (tests): every slot unused with its buffers freed, no failed
// open held off, IN_SIZE derived again.
void chan_reset();

// ---- Lines for administrators (chanmsg.cpp) -----------------------------------
// Channel of the administrator command in progress (set by the rules
// commands), -1 when none.
extern int chan_msg_n;
// Formats a message (at most 20000 characters), cuts it at its first LF and
// writes it with CR LF to chan_msg_n. 0.
int chan_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Up to 100 channels get every log line as "log %s\r\n" (cut to 200
// characters); a listener whose connection has gone is dropped. 1 when
// added (or already listening), 0 when the list is full.
int chan_addlog(int ch);
void chan_sendlog(const char *line);  // hands each listener the line (the log's hook)

// ---- Marks and counters (chanstat.cpp) ----------------------------------------
// Marks ch as a feed (or not). The first call for a channel raises its
// receive buffer to TCP_RCVBF (65535 when unset); a channel becoming a feed
// gets IHAVE_CHAN_TIMEOUT as its idle time-out when that is positive.
void chan_setisihave(int ch, int flag);
int chan_isihave(int ch);                           // the feed mark; 0 for a bad channel
void chan_gotpost(int ch, int accepted, int size);  // one article received (rejected unless accepted)
void chan_gotdup(int ch);                           // one duplicate offered
void chan_setused(int ch);                          // the last-activity time is now
void chan_sethitrate(int ch, double rate);          // a live feed's hit rate
void cstat_addnread(int ch, int count);             // articles read, for the daily I/O line

// ---- Reports --------------------------------------------------------------------
String chan_status();            // one line per channel; callee's String, reused by the next call
const char *chan_showcon();      // "Con %d, Unique %d, ..." line; static buffer of 500 bytes
// After at least 10 offers: the counters of ch (with its seconds) and of the
// other open channels from the same host (with 0 seconds) go to stats_feed,
// and theirs restart.
void chan_stats_add(int ch);
// The server's whole status report, which the folders below its owner ask
// for: core hands its functions in at start (server_hooks_register) before
// any other call; the table never changes after (a test registers it again).
struct StatusReport {
    String (*vopal_status)();                           // the report; callee's String
    void (*vopal_manager_report)(const char *subject);  // builds and mails the manager report
};
void chan_set_status_report(const StatusReport &r);
const StatusReport &chan_status_report();

// ---- Idle checks (background tick, administrator) -------------------------------
void chan_purge();   // statistics hand-over, master time-outs, closes idle channels
void chan_purge2();  // ends the master requests whose deadline has passed

// ---- Protocol trace ---------------------------------------------------------------
void chan_setlog(int ch, int flag);   // switches the trace of ch
int chan_islogging(int ch);           // the trace of ch is on
void chan_savelog(int ch);            // copies chan_<n>.log to chan_<n>.err after a failure
void chanstat_reset_all();  // as at start (tests): every channel's counters at 0, no trace file

// ---- Thread use and silent rejection (chanflag.cpp) -------------------------------
// chan_used: the channel belongs to an input or sender thread (the main loop
// and the idle check leave it alone). The threads set and clear it, so it
// outlives chan_reset.
int thin_busy(int ch);                // the channel belongs to a thread
void thin_setbusy(int ch, int flag);
// rej_silent: the article being handled was refused as spam; the transit
// intake answers it with a short text.
void set_rej_silent(int flag);
int is_silent();                      // the mark; reading it clears it
