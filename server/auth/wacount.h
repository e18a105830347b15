// wacount.h: the wide-area master's login counter.
// Other servers report each reader login and logout here as the administrator
// verbs mcount_login and mcount_logout; this module keeps one record per
// (user, reporting server) with its count of open logins and answers whether
// a login stays within WIDEAREA_MAX servers (and, with WIDEAREA_IPCHECK, one
// client address). Memory only: the table is empty after a restart.
// Main thread under M_MAIN; no lock of its own.
#pragma once

int mlogin_hash(const char *user);  // chain index 0..999 of a user's records

// "mcount_login": pchan is the reporter's own channel number as text, user,
// machine (the reporter's name) and the reader's address. Writes the one
// answer line "count=..." or "wrong_host=..." on ch; returns 1 (no closing line).
int mcount_login(int ch, const char *pchan, const char *user, const char *machine,
                 const char *userip);
// "mcount_logout": writes "count=%d user=... on=..." on ch; returns 1.
int mcount_logout(int ch, const char *user, const char *machine);
void mcount_reset();            // frees every record; the verb writes its own lines
void mcount_clearchan(int ch);  // the close hook: drops the records ch reported
