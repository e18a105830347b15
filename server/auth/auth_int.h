// auth_int.h: the names of the auth folder that only its own files and its
// tests use; the rest is declared in auth.h, the RADIUS client in radius.h.
// Main thread under M_MAIN, as auth.h.
#pragma once

// ---- Access rules (access.cpp) ------------------------------------------------------
struct AccessLimits {
    int max_mb, max_users, max_con, inspeed, outspeed, uoutspeed;
    const char *area;
};
AccessLimits access_limits();  // limits of the last evaluation
const char *chan_reason();   // refusal text of the last login
int chan_setlimits(int mb, int con, int speed);  // limits from an external look-up; -1 none
int dll_auth(const char *ipname, const char *ipnum, const char *user, const char *pass,
             char *postgrps, char *readgrps, int *isauth);  // extension hook: 1, no change
int dll_group(const char *user, const char *group, int type);  // extension hook: 1

// ---- Reader authentication (auth.cpp) -------------------------------------------------
// After an accepted password, with USER_SINGLE: when the user is logged in
// from another address, both logins end and ch gets the 502; 1 then, else 0.
int auth_single_refused(int ch);
int pass_fail_recent(const char *address);  // 1 when a password failed from it within PASS_TIMEOUT
int user_recheck(int ch);   // a fresh look-up of the channel's user and password, no cache
void auth_setchecked(int ch);  // a login took place: the re-check clock starts now

// ---- User look-up chain (user.cpp) -----------------------------------------------------
// Tests user and password (each cut to 100 characters). Group names found
// are appended to groups[*ngroups ...] up to maxg entries; they are owned by
// this module and stay valid until the next user_lookup. ip is the client
// address for the authentication program, skipcache 1 bypasses the cache,
// *mb receives a daily download limit in MB when a method supplies one.
// 1 accepted, 0 refused.
int user_lookup(const char *user, const char *pass, char **groups, int *ngroups, int maxg,
                const char *ip, int skipcache, int *mb);
void user_set_ipx(const char *address);  // client address for the authentication program

// The bypass of pre-authenticated logins: while on, users.dat and the cache
// accept any password (set and cleared within one command).
void auth_setok(int flag);
int user_doneauth();

int pass_test(const char *typed, const char *stored);   // 1 when typed satisfies stored

// The external routine: 1 when it accepts and wrote the user's groups into
// buffer; this system accepts no user.
int vopalauth(const char *user, const char *pass, char *buffer, int size);
int bdb_lookup();   // an empty method slot: 0

// ---- POP3 checks and ident (pop.cpp) ----------------------------------------------------
// Checks the pair for the reader on ch: answered at once from the cache, or
// queued (the channel's input waits until the answer). 1 queued or
// answered; 0 when the queue is full (the reader is refused).
int pop_quelookup(int ch, const char *user, const char *pass);
// The port ident queries go to: 113, the service's fixed port. Tests point
// it at a peer of their own.
void id_setport(int port);

// ---- Wide-area link (postcount.cpp) -------------------------------------------------------
// Sends "fcmd <password> <command>" to the wide-area master, opening the link
// when it is closed (at most one attempt a minute). 1 when sent.
int ncmd_widearea_send(const char *command);
// Line callback of the wide-area link; a negative length: the link closed.
int wide_read(int ch, const char *line, int len);

// ---- The wide-area master's login counter (wacount.cpp) -------------------------------------
int mlogin_hash(const char *user);  // chain index 0..999 of a user's records
