// m2n.h: the mail-to-news gateway's own entry points (those for the rest of
// the server are in mail.h): the line callback of its POP3 channel and the
// sender address the conversion writes.
// Main thread under M_MAIN.
#pragma once

#include "server/mail/mail.h"

// Line callback of the POP3 channel; a negative len reports its close.
int getmail_data_chan(int ch, const char *line, int len);
const char *getmail_from();  // the gateway's sender address (static text)
