// msg.h: the reader's log and error text. The library's message calls
// (lib/emsg.h) come here once msg_hooks_init has registered the reader's
// log: errors go to the log and into the page, warnings to the log,
// information lines to the log only while debug is on, debug lines nowhere.
// The request's error text collects what the error page shows at the end.
#pragma once

#include "lib/emsg.h"

// Registers the reader's log, its fatal stop ("Crashing" ends the page,
// status 1) and its die (web/strheap.h) with the library (lib/hooks.h);
// first thing in main.
void msg_hooks_init();
void zmsg(const char *fmt, ...) VOPAL_PRINTF(1, 2);  // logged, and added to the error text
const char *etext();        // the error text of the request ("" when none)
void etext_clear();
void emsg_reset();          // removes the log file (each request without debug starts anew)
// The text made fit for a page: HTML-escaped, except that the "<br>" line
// breaks the reader's own messages carry stay line breaks. Static buffer.
const char *page_safe(const char *text);
