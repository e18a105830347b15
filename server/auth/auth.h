// auth.h: the reader-facing side of authentication: AUTHINFO USER and PASS,
// the gateway login "xvauthent" by which the web reader vouches for a user,
// the throttle on wrong passwords, the per-group read check with its 480 and
// 502 refusals, and the periodic re-check of a logged-in user while a usage
// pipe is configured. The rules are evaluated by access.h, users looked up
// by user.h, POP3 checks run by pop.h.
// Main thread under M_MAIN.
#pragma once

// ---- Commands (channel, whole line) → 1 --------------------------------------------------------
int ncmd_authinfo(int ch, const char *line);
int ncmd_xvauthent(int ch, const char *line);
// After an accepted password, with USER_SINGLE: when the user is logged in
// from another address, both logins end and ch gets the 502; 1 then, else 0.
int auth_single_refused(int ch);

// ---- Group read right -----------------------------------------------------------------------
int authent_group(int ch, int g);  // 1 when ch may read group g (g < 0 counts as allowed)
int auth_deny(int ch);             // sends the refusal: 480 five times, then 502; 1

// ---- Wrong-password throttle ------------------------------------------------------------------
int pass_fail_recent(const char *address);  // 1 when a password failed from it within PASS_TIMEOUT
void pass_fail_add(const char *address);    // records a failure (40 addresses kept)

// ---- Re-check while a usage pipe runs --------------------------------------------------------
int ncmd_recheck(int ch);   // 1 still allowed (checked at most every 180 s), 0 disabled
int user_recheck(int ch);   // a fresh look-up of the channel's user and password, no cache
void auth_setchecked(int ch);  // a login took place: the re-check clock starts now
void auth_reset();             // as at start (tests): no failed password, no re-check times
