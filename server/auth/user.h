// user.h: the user look-up chain: a reader's user name and password are
// tested, and the user's groups found, by a cache of recent successes, the
// users file users.dat, an external routine, RADIUS (radius.h), a spawned
// authentication program and the host's system accounts, in that order.
// Owns the users.dat format and its in-memory table, the stored password
// forms, the user cache, the authentication program and the bypass flag of
// pre-authenticated logins. The access rules (access.h) call the chain.
// Main thread under M_MAIN; a look-up may block for up to AUTH_TIMEOUT
// seconds (the program) or the RADIUS tries.
//
// users.dat (configuration directory), one user per line, fields split at
// ':' (empty fields count), at least 6:
//   user:password:manager access:managed groups:full name:user groups[:...]
// '#' lines are comments; at most 590 characters of a line are read. The
// server reads fields 1, 2 and 6; user groups are separated by blanks,
// commas or newlines. Password forms: "" or "*" (tested by a later method),
// "$1<salt>.<hash>" (pass_hash, both decimal), anything else plain text.
// The writers put "#user:password:manager access(none,full):managed
// groups:full name:usergroups" first and write six fields per user.
//
// The authentication program (AUTH_SPAWN, started without a shell and with
// an empty environment) gets one line per look-up,
//   "check <user> <password> <client address>[ ksent=<k> con=<n>]\n"
// and answers one line: "+" for yes, with optional mb=N, con=N, speed=N
// and groups="a,b"; "-dead" to be stopped; anything else for no.
#pragma once

#include "lib/words.h"  // pass_hash

// ---- The chain ------------------------------------------------------------------------------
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

// ---- Stored passwords ---------------------------------------------------------------------------
int pass_test(const char *typed, const char *stored);   // 1 when typed satisfies stored

// ---- Users file -----------------------------------------------------------------------------
void users_touch();  // start-up: creates an empty users.dat (mode 0600) when none exists
void users_idle2();  // 10 s: reloads the table when users.dat changed
void users_idle();   // 10 s: swaps in users.replace written by the editing programs

// ---- User cache -----------------------------------------------------------------------------
// Stores a successful look-up (called by the access rules after the chain
// said yes); a store right after a cache hit does nothing.
void user_cache_add(const char *user, const char *pass, char **groups, int ngroups, int mb);
void user_cache_free();                        // empties the cache
int user_cache_free_single(const char *user);  // 1 when an entry for user was dropped

// ---- Authentication program and hooks -------------------------------------------------------
void spawn_exit();  // stops the program (it starts again on the next look-up)
// As at start (tests): no table or cache, the program left by a test killed.
void user_reset();
// The external routine: 1 when it accepts and wrote the user's groups into
// buffer; this system accepts no user.
int vopalauth(const char *user, const char *pass, char *buffer, int size);
int bdb_lookup();   // an empty method slot: 0
