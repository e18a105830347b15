// n2m.h: the news-to-mail gateway ("tomail").
// Owns the mail rules (tomail.conf and the reader subscriptions of the
// xtomail command, journalled in tomail.dat), the choice of recipients for
// each stored article with their daily limits, the mail queue (tomail.add,
// delivered as tomail.send from the offset in tomail.upto) and its one SMTP
// link to the relay, and the building of each mail from the stored article.
// Off on slave processes; on read-only servers only with TOMAIL_RUN.
// Main thread under M_MAIN; no threads of its own.
#pragma once

#include "lib/str.h"

// ---- Rules and subscriptions (n2m_rules.cpp) --------------------------------------
// Start-up and reload: resets the link, frees the rules, reads tomail.conf
// and replays the whole journal at the next tomail_readnew; the first call of
// a process compacts the journal first.
void tomail_init();
void tomail_readnew();  // replays journal lines added since the last call
// The xtomail command: line is the whole command, user the login ("" none);
// out receives the complete reply (nothing for a command without an action).
void tomail_nntp_cmd(const char *line, const char *user, String out);
const char *tomail_status();  // status report line (static text; "" without rules)
void tomail_show(int ch);     // the rule listing, one line per rule

// ---- Queue and delivery (n2m_queue.cpp) ---------------------------------------------
// A stored article: its Subject and References, its groups' indexes in
// header order (-1 for groups not here), the location text (group:number
// and the store suffix) and its length. 1 when rules were looked at, 0 when
// the article is too large or no rule exists.
int tomail_feed(const char *subject, const char *refs, int *groups, int ngroups,
                const char *location, int length);
void tomail_idle();  // once a second: journal, limits, reload, delivery
// Line callback of the SMTP channel; a negative len reports its close.
int tomail_data_chan(int ch, const char *line, int len);
void tomail_reset();  // as at start (tests): no rule, subscriber, link or open queue file
