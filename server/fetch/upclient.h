// upclient.h: the server's single upstream client connection. A state
// machine, one handler step per background tick, opens and logs into
// upstream sites, fetches groups article by article (sequentially with
// STAT, NEXT and ARTICLE, or in pipelined batches with SUCK_STREAM), trims
// header-only groups against the upstream, and runs the group-list fetch,
// the builtin NNTP and SMTP transmit jobs and the in-process expire as
// further states. The channel layer hands the replies on the connection to
// the reply handlers below by the channel's input state.
// Fetched articles go through the acceptance pipeline (item_suck); the
// group's per-site upto counter and catch-up mark in the group table say
// where the next fetch starts.
// Not used on read-only processes. Main thread only, under M_MAIN.
#pragma once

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

// ---- The tick's step --------------------------------------------------------------
// Checks the connection (lost, closed or silent for SUCK_TIMEOUT seconds:
// logged, back to idle) and, unless read-only, runs the current state.
void suck_client_step();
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
const char *suck_statename(int state);  // debug name of a state
int suck_sched_expire();                // an expire is requested for the next idle moment
void suck_set_sched_expire(int on);
void suck_set_isexpire(int on);  // the scheduler's expire request
int suck_isopen();               // the connection is open
const char *suck_curgroup();     // group being fetched, "" none

// ---- Helpers of the fetch -----------------------------------------------------------------
void suck_setfeedend(const char *reply);  // raises the site's counter to the reply's number
void xinitem_clear();                     // drops the connection's article buffer
void suck_clear_lastsuck2();              // the tick clears the second status line
void upclient_reset();  // as at start (tests): idle, no connection, group or request
