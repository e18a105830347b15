// n2m.h: the news-to-mail gateway's own entry points (those for the rest of
// the server are in mail.h): the journal replay the delivery tick runs and
// the line callback of its SMTP channel.
// Main thread under M_MAIN.
#pragma once

#include "server/mail/mail.h"

// ---- Rules and subscriptions (n2m_rules.cpp) --------------------------------------
void tomail_readnew();  // replays journal lines added since the last call

// ---- Queue and delivery (n2m_queue.cpp) ---------------------------------------------
// Line callback of the SMTP channel; a negative len reports its close.
int tomail_data_chan(int ch, const char *line, int len);
