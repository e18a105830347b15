// pull.h: the pull links' own names (their entry points for the rest of
// the server are in suck.h): pull links, extra NNTP reader connections the writing server opens
// to an upstream site (several per site), each working through the site's
// queue of groups: select a group, resume after the article number reached
// last time (the per-site upto counter in upto_<n>.dat), fetch the new
// articles one by one with STAT, NEXT and ARTICLE, and hand each to the
// acceptance pipeline. They run beside the single upstream client: a group
// that pull mode takes is not queued for that client.
// pull.cpp holds the site and link records, the link state machine and the
// periodic driver; pullq.cpp the group queues, the stop limits, the upto
// state files and the status texts.
// Site n is 0 for NNTP_FEEDER and NNTP_SUCK<n+1> for 1..19, with options in
// PULL<n+1>. A read-only or slave process never opens pull links.
// Main thread only: the background tick and the channel callbacks.
#pragma once

#include "server/fetch/suck.h"

constexpr int kPullSites = 100;  // site records (only 0 .. 19 are configured)
constexpr int kPullConfigured = 20;

// Link states; the status table names them.
enum PullState {
    P_CLOSED,
    P_OPENING,
    P_USER,
    P_PASS,
    P_PASS2,
    P_READY,
    P_GROUP,
    P_STAT,
    P_ARTICLE_WANT,
    P_ARTICLE,
    P_ARTICLE_STATUS,
    P_NEXT,
    P_BODY,
    P_MODE,
    P_MODE2,
    P_MUSER,
    P_MPASS,
    P_MPASS2,
    P_NSTATES
};

struct SUCK {
    char site[600];  // host[:port], at most 90 characters; "" site not used
    char user[600];  // login, "" none
    char pass[600];
    char groups[600];                          // patterns (status table only)
    char disable[200];                         // hours during which the site rests (disable=)
    int warned;                                // a stop reason was logged for the current stop
    long long later;                           // no link starts before this time
    int nlinks;                                // link records made for the site (never decreases)
    int id;                                    // the site number
    int con;                                   // links at most (con=, 1)
    int ispull;                                // the site's PULL<n+1> is set
    int percent, maxitems, maxage, speed, mb;  // options
    double bytes;                              // bytes received today
    unsigned char *mask;                       // queued groups, one bit per group index
    int nmask;                                 // bits set
    int gupto;                                 // cursor: the index taken last
    long long nok, nrej, ndup, ngot;           // stored, refused, already here, groups started
    long long nok2, nrej2, ndup2;              // at the last statistics report
    double bytes2;
    int nonext;         // numbered ARTICLE and STAT instead of ARTICLE and NEXT
    char lasterr[600];  // the last error line (80 characters)
};
typedef SUCK Suck;

struct LINK {
    int chan;              // -1 when none
    int state;             // P_ state
    char gname[600];       // group being worked, "none" when the queue was empty
    char mid[600];         // current article's message-id
    int grp;               // group index (-1 none); kept after the link closes
    int id;                // serial number over the run
    int uptoi;             // article number reached in the group
    int min, max, nitems;  // from the GROUP reply (max lowered by the limits)
    long long xtime;       // time of the last line (or a deadline ahead)
    long batchsize;        // bytes received for the current group
    LINK *next;
    Suck *suck;
};
typedef LINK Link;

// ---- Sites and links (pull.cpp) ------------------------------------------------------
void pull_init_one(int n);
void pull_idle();            // the driver, from the tick's 10-second block
void pull_start(int n);      // gets one more link of site n working
Link *pull_new_link(int n);  // null outside 0 .. 99
void pull_open_link(Link *l);
void pull_start_link(Link *l);                          // the link's next group, or it closes
int pull_link_close(Link *l);                           // 1 when it closed an open link
void pull_link_close_later(Link *l);                    // the site rests 60 seconds, then closes
int pull_data_chan(int ch, const char *data, int len);  // channel callback; 1
void pull_data(Link *l, const char *line);              // one step of the state machine
void pull_data_body(Link *l, const char *data, int len);
void pull_store(Link *l);
int pull_write(Link *l, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));  // 1, -1 no channel
// Link log lines: "pull: [id] site group:upto text" at info, warning,
// error (also kept as the site's last error) and debug level.
void pmsg(Link *l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void pwmsg(Link *l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void pemsg(Link *l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void pdmsg(Link *l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
Suck *pull_site(int n);  // null outside 0 .. 99
Link *pull_links();      // the newest link; ->next to the older ones
int pull_trace_group();  // index of the traced group, -1 none
const char *pull_statename(int state);

// ---- Queues, limits, state files, status (pullq.cpp) -------------------------------------
int pull_suck(int n, int g, int isurgent);  // 1 when the pull links took the group
int pull_next(int *g, Suck *s);             // 1 with the next queued group taken off
int pull_isstop(Suck *s);      // the site must stop now (daily MB, disable hours, disk)
int pull_stop(Suck *s);        // closes the site's open links; 1
int pull_link_nbusy(Suck *s);  // its links neither closed nor ready
// upto_<n>.dat: one 32-bit native integer per GID at offset 4 x GID.
int pull_upto_get(Link *l, int g);
int pull_upto_set(Link *l, int g, int value);
int pull_upto_get_raw(int n, int g, int def);
int pull_upto_set_raw(int n, int g, int value);  // 1 written
const char *lib_pad(const char *text, int width);  // blank-padded or cut to width; static
void pullq_reset();  // pull_reset's share in pullq.cpp
