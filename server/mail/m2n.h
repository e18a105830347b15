// m2n.h: the mail-to-news gateway ("getmail").
// Owns the mailbox rules of getmail.conf, the polling passes that visit the
// mailboxes one after another over one POP3 link, and the conversion of each
// retrieved mail into an article stored through the acceptance pipeline. A
// mail is deleted from its mailbox only after it was stored, or refused or
// dropped for a reason a retry cannot change (logged with its Message-ID);
// deletions take effect at QUIT, so a pass cut short loses nothing. Off on
// read-only servers and slave processes.
// Main thread under M_MAIN.
#pragma once

void getmail_init();    // start-up and reload: closes the link, reads getmail.conf
void getmail_idle();    // once a second: idle link close, reload on a changed file
void getmail_update();  // at the GETMAIL_AT minutes: starts a polling pass
// Line callback of the POP3 channel; a negative len reports its close.
int getmail_data_chan(int ch, const char *line, int len);
const char *getmail_status();  // status report line (static text; "" without rules)
const char *getmail_from();    // the gateway's sender address (static text)
void getmail_reset();  // as at start (tests): no rule, link or pass; the counters at 0
