// fetch_int.h: the state the fetch engine's modules share: the single
// upstream client's connection and state machine (upclient.cpp), the
// transmit jobs that run on it (xmit.cpp), the group list it fetches
// (uplist.cpp), the update queue and background commands that feed it
// (updq.cpp), and the site table that names its upstreams (sched.cpp).
// One record, defined in upclient.cpp; nothing outside these files uses it.
// Also the tick's own hooks. The folder's entry points for the rest of the
// server are in suck.h.
// Main thread only, under M_MAIN.
#pragma once

#include "lib/str.h"
#include "server/fetch/suck.h"

constexpr int kFetchText = 600;  // status lines, hosts and patterns (599 characters)
constexpr int kStatusMax = 200;  // the part of a reply kept as nntp_status

struct FetchState {
    // ---- The state machine ----
    int state;        // F_ state
    int endwait;      // state after a good reply (code below 400)
    int failwait;     // state after a bad one
    int setchan;      // channel input state after a good reply
    int open_end;     // state once open and logged in
    int header_next;  // state after the header-group trim step

    // ---- The connection ----
    int t;  // channel, -1 when none
    int isopen;
    char cur_open[kFetchText];                           // host it is open to
    char cur_feeder[101], cur_user[101], cur_pass[101];  // for the next open
    char cur_group[kFetchText];                          // group being fetched, "" none
    long long heard;  // time of the last line received or command sent
    int tout;         // idle time-out in seconds (SUCK_TIMEOUT, 300)

    // ---- The last reply ----
    char nntp_status[kStatusMax + 3];
    int nntp_err;
    int nntp_bad;
    int diskfull;  // the upstream greeted with 400

    // ---- Limits of one group fetch (refreshed by the tick) ----
    int suck_batchn;     // articles, 100 when unset
    int suck_batchsize;  // bytes, 5000000 when unset

    // ---- Status lines of the queue report ----
    char lastsuck[kFetchText];
    char lastsuck2[kFetchText];

    // ---- Expiry requests (the request itself is expiry's: suck_sched_expire) ----
    int isexpire;

    // ---- The current update queue entry ----
    const char *gname;  // its name (updq's buffer), "" none
    int gg;             // its group index, -1 when not a group
    int pop_feed;       // its site
    int isafeed;        // a builtin NNTP transmit job
    int isamail;        // an SMTP transmit job
    int stat_n;         // articles received in the current group

    // ---- Requests for the client ----
    int sched_update;  // a group-list update is requested
    int inlist;        // a group list is being fetched
    int intrim;        // the list trims groups rather than adds
    int get_n;         // site whose list is fetched
    int trim_n;        // site whose patterns the trim uses
    int trim_only;     // the trim only removes (stays set)
    char match_site[kFetchText];
    char match_groups[kFetchText];
    int getactive;  // a one-off list fetch from active_host
    char active_host[kFetchText];
    int donames;   // fetch descriptions instead of the list
    int inactive;  // the list being fetched is a one-off list
    int stopnow;   // stop the current group at the next check

    // ---- The group list (uplist.cpp) ----
    String newlist;  // received list, lines with CR LF; null none
    int gen_upto, gen_len;
    // NNTP_FEEDER as it read when site 0's list was last taken whole; while
    // it reads otherwise (a start, a reload that changed it) an update of
    // site 0 takes the list as well.
    char listed[kFetchText];

    // ---- The article being sent by a transmit job (xmit.cpp) ----
    String xhead, xbody;
};
extern FetchState fs;

// ---- Driving the state machine (upclient.cpp) ------------------------------------
// Awaits one status reply: input state C_CHECK, state F_WAIT, then good (with
// the channel in chstate) or bad.
void docheck(int good, int chstate, int bad);
void await_reply(int good, int bad);          // docheck with C_WAIT
void go_on(int state);                        // this state's handler runs at once
void suck_write_s(int ch, const char *line);  // sends a command, logged without a password
void suck_write_str(int ch, String s);        // sends text (article data), not logged
void client_close(int quit);                  // closes the connection (after "quit" when asked)
void client_run();                            // runs the current state's handler (and go_on's)
int client_open(const char *host);            // opens the connection; 1, 0 (logged) failed
// An article number in an upstream's reply or list line: 0 .. INT_MAX, a
// larger one read as INT_MAX (*clamped set when not null), no digits or a
// negative number as 0.
int fetch_number(const char *word, bool *clamped);

// ---- The tick's hooks (suck.cpp) -------------------------------------------------------
int show_stack();        // stack use, logged when it grew
void suck_second();      // per-second hook (empty)
int second_check();      // 1; unused

// ---- The state handlers of the other files -----------------------------------------
void xmit_state(int state);  // F_FEED .. F_MAIL_CLOSE (xmit.cpp)
void list_state(int state);  // F_LIST .. F_DOLIST and F_GENERATE (uplist.cpp)
