// expire.h: the expiry rules of expire.conf and the tests the acceptance
// pipeline asks of them: whether an incoming article is too old or dated too
// far ahead, and whether a group is named by a split rule.
// Main thread, or a thread holding M_MAIN.
#pragma once

// ---- Age test of incoming articles (expire_rules.cpp) -----------------------------
// 1 when the Date text makes the article older than TOO_OLD days (35 when 0
// or unset; a one-shot limit from set_useage replaces it once), or, unless
// FUTURE_OK, more than 4 days ahead of now; else 0. An unreadable date counts
// as too old. Logs the reason of a 1.
int expire_toold(const char *date);
void too_old_off();          // the test answers 0 for the rest of the run
void set_useage(int days);   // one-shot age limit for the next test (0: none)

// ---- Split rules ------------------------------------------------------------------------
// Reloads expire.conf and marks every group that an "upto" line carrying the
// word "split" names (nothing when DB_SPLIT is false). Start-up.
void split_find();
int split_check(int g);      // 1 when group index g is marked; 0 for a bad index
