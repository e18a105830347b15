// xmit.h: the transmit jobs' own names (their entry points for the rest of
// the server are in suck.h): the transmit jobs of builtin, posting and smtp feeds, run by the
// single upstream client as its states F_FEED .. F_MAIL_CLOSE.
// A job walks the site's queue file through the feed batch reader and sends
// each article: IHAVE for a builtin feed, POST (without the headers that
// identify this server) for a posting feed, SMTP for local posts of an smtp
// feed. Main thread only, under M_MAIN.
#pragma once

#include "server/fetch/suck.h"

// Start a job when the batch reader opens the site's queue; 1 when started.
int suck_dofeed(const char *site);  // NNTP (IHAVE or POST)
int suck_domail(const char *site);  // SMTP

// The n-th (from 0) address of a list (commas, blanks, tabs, line ends),
// through email_fix; "" when the list is shorter. Static buffer.
const char *email_fixn(int n, const char *text);
