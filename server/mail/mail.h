// mail.h: the mail gateways, as the rest of the server sees them.
// Mail to news ("getmail"): the mailbox rules of getmail.conf, the polling
// passes that visit the mailboxes one after another over one POP3 link, and
// the conversion of each retrieved mail into an article stored through the
// acceptance pipeline. A mail is deleted from its mailbox only after it was
// stored, or refused or dropped for a reason a retry cannot change (logged
// with its Message-ID); deletions take effect at QUIT, so a pass cut short
// loses nothing. Off on read-only servers and slave processes.
// News to mail ("tomail"): the mail rules (tomail.conf and the reader
// subscriptions of the xtomail command, journalled in tomail.dat), the
// choice of recipients for each stored article with their daily limits, the
// mail queue (tomail.add, delivered as tomail.send from the offset in
// tomail.upto) and its one SMTP link to the relay, and the building of each
// mail from the stored article. Off on slave processes; on read-only servers
// only with TOMAIL_RUN.
// One module each, in this header's order:
//   m2n.cpp        getmail.conf, the POP3 link and its polling passes
//   m2n_conv.cpp   one retrieved mail into an article
//   n2m_rules.cpp  tomail.conf, the subscriptions and their journal
//   n2m_queue.cpp  the mail queue and its SMTP delivery
//   n2m_msg.cpp    one mail built from a stored article
// What they share among themselves is in m2n.h, m2n_int.h, n2m.h and
// n2m_int.h; nothing outside server/mail includes them.
// Main thread under M_MAIN; no threads of their own.
#pragma once

#include "lib/str.h"

// ============================================================================
// Mail to news (m2n.cpp)
// ============================================================================
void getmail_init();    // start-up and reload: closes the link, reads getmail.conf
void getmail_idle();    // once a second: idle link close, reload on a changed file
void getmail_update();  // at the GETMAIL_AT minutes: starts a polling pass
const char *getmail_status();  // status report line (static text; "" without rules)
void getmail_reset();  // as at start (tests): no rule, link or pass; the counters at 0

// ============================================================================
// News to mail: rules and subscriptions (n2m_rules.cpp)
// ============================================================================
// Start-up and reload: resets the link, frees the rules, reads tomail.conf
// and replays the whole journal at the next tomail_readnew; the first call of
// a process compacts the journal first.
void tomail_init();
// The xtomail command: line is the whole command, user the login ("" none);
// out receives the complete reply (nothing for a command without an action).
void tomail_nntp_cmd(const char *line, const char *user, String out);
const char *tomail_status();  // status report line (static text; "" without rules)
void tomail_show(int ch);     // the rule listing, one line per rule

// ============================================================================
// News to mail: queue and delivery (n2m_queue.cpp)
// ============================================================================
// A stored article: its Subject and References, its groups' indexes in
// header order (-1 for groups not here), the location text (group:number
// and the store suffix) and its length. 1 when rules were looked at, 0 when
// the article is too large or no rule exists.
int tomail_feed(const char *subject, const char *refs, int *groups, int ngroups,
                const char *location, int length);
void tomail_idle();  // once a second: journal, limits, reload, delivery
void tomail_reset();  // as at start (tests): no rule, subscriber, link or open queue file
