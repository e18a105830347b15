// limits.h: usage limits of readers: connections per usage key (host name,
// or address for 127.0.0.1), connections per area (a named group of
// clients, or the user name of a login) and downloads per day.
// Owns the counts per name in memory, the shared accounting file
// ml_limits.dat that merges them across the up to 32 processes of a set, the
// daily limit report and the lines in users.log. The limits themselves come
// from the access rules (access.h); ML_DISABLE is tested by the callers.
// Main thread under M_MAIN.
//
// ml_limits.dat (work area; ml_limits_<READONLY_ID>.dat on a reader
// server): 144-byte records, little-endian:
//   0 ver int32 (2) | 4 rev int32 | 8 name[50] NUL-terminated (49 used) |
//   58 nusers int16[32] (connections of processes 0..31) | 122 pad[2] |
//   124 fill int32[4] (zero) | 140 nibbles int32 (downloads today of all
//   processes, in units of 100 bytes)
// Record 0 is a header with the name "Version 2"; name records follow in the
// order they were added and never move. Each process writes only its own
// connection counter; download totals are read, added to and written back.
#pragma once

constexpr int kMlReason = 600;  // reason buffers of ml_login and ml_add (599 characters)

// ---- Registration and counting --------------------------------------------------------------
// Registers the channel's connection under key and area (first dropping an
// earlier registration of it) with its limits: maxcon connections of the
// key, maxusers of the area, maxnib downloads in 100-byte units (0: no
// limit). isuser marks the area as a user name. 1 allowed; 0 refused with
// the reason in reason (kMlReason bytes), also appended to users.log. The
// file is read only when a limit is set, and written by the next ml_second.
int ml_login(int ch, const char *key, const char *area, int maxcon, int maxusers, int maxnib,
             char *reason, int isuser);
void ml_logout(int ch);  // drops the channel's registration; written by the next ml_second
// Tests the channel's limits, then adds bytes (items is not counted) to its
// key and area. 1 allowed; 0 refused with the reason. The transfer that
// crosses the download limit is still counted: the next one is refused.
int ml_add(int ch, int items, int bytes, char *reason);
// Today's downloads (100-byte units, unsaved ones included) and current
// connections of all processes for a name; both 0 for a name not in memory.
void ml_get_current(const char *name, int *units, int *connections);

// ---- Periodic work -----------------------------------------------------------------------------
void ml_second();  // every second: writes the connection changes since the last call
void ml_flush();  // merges counts with the file, at most every 30 s; a new day when due
void ml_idle();   // at most every 1800 s: flush, connection status and area reports

// ---- Administrator operations ----------------------------------------------------------------
// Zeroes a name's connections (in memory and in this process's slot) and
// its download total in the file; reply (600 bytes) gets "Was %s %d %d" or
// "ml_update failed". 1 when the name was known.
int ml_clear(int ch, const char *name, char *reply);
void ml_do_newday();              // starts a new day at once
void ml_blank_file();             // zeroes every download total in the file
void ml_show(int ch);             // dump of channels, memory and file records
void ml_show_areas(int ch, int all);  // area report; ch -1: appended to users.log (process 0)
const char *ml_report_show();     // today's limit report; rebuilt on each call, static
void ml_reset();  // as at start (tests): no name, no channel counted, no file revision known
