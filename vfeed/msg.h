// msg.h: the feeder daemons' logs: the main log (vfeed.log or vudp.log in
// the log directory) and, in vfeed, the site logs.
// A main log line is the local time (19 characters), a blank and, in vfeed,
// the current site name (or "(main)"), ":", the link number and a blank,
// then the text, which brings its own line end. Texts are cut at 999
// characters. The main log is deleted and started afresh at the first flush
// after 200000 bytes (vfeed) or 500000 bytes (vudp) have been written.
#pragma once

#include <cstdio>

#define MSG_PRINTF __attribute__((format(printf, 1, 2)))

namespace vfeed {

void imsg_open();  // opens the main log for appending
void imsg_close();
void emsg(const char *fmt, ...) MSG_PRINTF;  // error
void imsg(const char *fmt, ...) MSG_PRINTF;  // information
void dmsg(const char *fmt, ...) MSG_PRINTF;  // debug: the site log, and the main log when debugging
void imsg_log(const char *text);             // one main log line
void imsg_flog(FILE *f, const char *text);   // one line of the same form to a site log
void imsg_flush();

// vfeed: the site context of the following lines. site null means "(main)"
// and link 0; flog points at the site's log handle (read at every write, so
// the site may open and close it while the context is set).
void imsg_feed(const char *site, FILE **flog, int link);
// vfeed: the bytes of a successful channel write, into the current site's
// log when it is open ("Sent %d bytes\n" and the data, shortened from 400
// bytes on unless vfeed_data is true).
void dmsg_data(const char *data, int len);
int msg_debug();  // 1 when debug lines go to the main log

}  // namespace vfeed
