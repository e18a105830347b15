// date.h: how the system tells time and writes and reads dates: the current
// time, the local zone and its offset text, the Date values written into
// articles, mails and cookies, the parser of Date values and date arguments,
// and the generator of new Message-IDs.
// Texts come in static buffers that the next call of the same operation
// overwrites (dates at most 68 characters, Message-IDs at most 298, the host
// name at most 200). Not re-entrant: in the server callers hold M_MAIN.
#pragma once

#include <ctime>

#include "lib/clock.h"

// ---- Clock -------------------------------------------------------------------
time_t lib_gmtime();          // lib_time(), also kept for lib_gmtimex
time_t lib_gmtimex();         // the value kept by the last lib_gmtime
time_t lib_fixtime(time_t t); // t unchanged
long my_clock();              // processor time used by the process, in clock() ticks
void lib_sleep(int seconds);
void lib_msleep(int milliseconds);
void lib_usleep(int microseconds);

// ---- Time zone ---------------------------------------------------------------
void lib_tzinit();                  // zone rules loaded once; local offset taken from now
void lib_tz_reset();                // the next lib_tzinit reloads the zone rules
time_t lib_gmt_to_local(time_t t);  // t plus the local offset east of UTC
// TIMEZONE_POST when set; else "GMT" at UTC, or the offset as "+0530", "-0500".
const char *lib_timezone();

// ---- Date texts ----------------------------------------------------------------
// Article Date: local time POST_OFFSET minutes ahead, with weekday when
// DATE_DAY is on; "LOCALTIMEnull" when the local time cannot be had.
const char *lib_strdate();
// Local time offset seconds from now, without weekday (placeholder
// articles). No local time shuts the server down through vopal_exit.
const char *lib_strdate2(long offset);
const char *lib_email_date();  // mail Date: local time, always with weekday
const char *lib_hour();        // "HH:MM", local
const char *lib_now();         // ctime's 24 characters, local, no line feed
const char *cookie_date();                  // UTC, 30 days ahead: "Sun, 1-Jan-2027 10:00:00 GMT"
const char *cookie_date_plus(long seconds); // the same, seconds ahead

// ---- Host name and Message-IDs -----------------------------------------------
// MYNAME at the first call, replaced by the current domain's PATH_STAMP
// whenever that is set (and kept until a later stamp replaces it).
const char *lib_hostnamex();
// A new Message-ID "<second[$count][_slave].pidrandom@host>": the second in
// hex, a count from 1 for further ids in the same second, the slave's
// process number, then the process id in hex and 8 hex digits drawn once
// per process from getrandom(), so that processes running at once never
// give the same id. host: the host name cut at "|" (or "!"), the domain's
// MYNAME when it differs from the global one, MYNAME when it has no ".".
const char *lib_messageid();
void lib_msgid_reset();  // as at start (tests): host name, count and random value drawn anew

// ---- Parsing -------------------------------------------------------------------
// Seconds since 1970 of a Date value or date argument: optional weekday, day,
// month name, year (two digits: below 50 is 20xx), time with or without
// seconds (or "930"), and an optional zone: "+hhmm", a name (daylight names
// carry their daylight offset) or a military letter; a comment after the zone
// is ignored. 0 when the text cannot be read, -1 when it cannot be converted.
time_t parsedate(const char *text);
