// access.h: the access rules of access.conf: for each connection, whether the
// peer may read, post and feed, whether it counts as authenticated, which
// groups it may read and post to, its speed limits, usage area and limits.
// Rules are evaluated when a connection is accepted (chan_setipname) and when
// a reader logs in (chan_check); results go into the channel's rights (chan.h).
// Main thread under M_MAIN; one evaluation's results stay in module state for
// the caller to read at once (chan_elimit, chan_reason, access_limits).
//
// access.conf, one rule per line; '#' starts a comment, lines are cut at the
// first CR; fields are separated by ':':
//   host:flags:user:password[:groups[:options]]
// host      comma list of address or host-name patterns (ip_match)
// flags     r read, p post, i feed, l take every right away
// user      empty, "$lookup$", a name, or a comma list ("groups=" switches the
//           rest of the list to user-group names)
// groups    comma list of group patterns, '!' denies; "!*" when absent
// options   con=N speed=N max_in=N max_out=N area=NAME mb=N users=N add addonly
// Later lines override earlier ones.
#pragma once

// ---- Loading -------------------------------------------------------------------
// (Re)reads access.conf. A missing file gives an empty rule list at start-up;
// on a reload a missing or unreadable file keeps the rules in force and logs
// an error. access_broken() is 1 after a read that found the file unreadable.
void access_read();
int access_broken();
int access_nrules();  // rule lines held

// ---- Evaluation ------------------------------------------------------------------
// Evaluates every rule for a host name, address, user and password; writes the
// group lists (buffers of at least kAccessGroups bytes) and the four flags.
// Always 1.
constexpr int kAccessGroups = 1600;
int access_check(const char *ipname, const char *ipnum, const char *ipuser, const char *ippass,
                 char *postgrps, char *readgrps, int *canpost, int *canread, int *canihave,
                 int *isauth);
struct AccessLimits {
    int max_mb, max_users, max_con, inspeed, outspeed, uoutspeed;
    const char *area;
};
AccessLimits access_limits();  // limits of the last evaluation

void chan_setipname(int ch, const char *ipname);  // records the name, connect evaluation
int chan_check(int ch, const char *password);     // login evaluation; 1 allowed, 0 refused
const char *chan_elimit();   // usage-limit refusal of the last connect evaluation, "" none
const char *chan_reason();   // refusal text of the last login
int chan_setlimits(int mb, int con, int speed);  // limits from an external look-up; -1 none

// ---- Speeds (bytes per second) ----------------------------------------------------
int chan_inspeed(int ch);                 // own limit, else MAX_SPEED (0: no limit)
int chan_outspeed(int ch);                // own limit, else MAX_OUT
void chan_setinspeed(int ch, int bytes);
void access_reset_maxout();               // MAX_OUT is read again at the next use

// ---- Patterns and hooks ----------------------------------------------------------
int ip_match(const char *patterns, const char *address);  // 1 when any pattern matches
int dll_auth(const char *ipname, const char *ipnum, const char *user, const char *pass,
             char *postgrps, char *readgrps, int *isauth);  // extension hook: 1, no change
int dll_group(const char *user, const char *group, int type);  // extension hook: 1
void access_reset();  // as at start (tests): no rule read, no evaluation or user held
