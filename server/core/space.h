// space.h: whether articles may come in now: the disk-space guard and the
// two pause switches.
// The guard measures the free space of the log, work, history and spool
// areas at most every 120 seconds and keeps its answer; when the answer
// changes the operator gets a log line and the manager report. The switches
// (all incoming feeds; IHAVE, CHECK and TAKETHIS only) share one reason text
// and are not kept across a restart. Sizes are in kilobytes of 1000 bytes.
// Main thread under M_MAIN (input threads ask while they hold it).
#pragma once

#include <ctime>

// ---- Disk-space guard ------------------------------------------------------------
// 1 when articles may come in, 0 when an area is too full or its free space
// cannot be measured. Measures when more than 119 seconds have passed since
// the last measurement, else returns the kept answer.
int lib_checkspace();
void lib_recheck_space();   // forgets the last measurement time and measures now
// Keeps 0 as the answer until the next measurement, without measuring and
// without changing the answer last reported (the store calls it when a write
// fails).
void lib_setpaused();
// The last measurement as text: "Used %dMB=%d%%, Free work %dMb, hist %dMb,
// spool %dMb, log %dMb\r\n" and the reason of the last failing test; static
// buffer of 400 bytes, "" before the first measurement.
const char *lib_status();

// ---- Pause switches ------------------------------------------------------------
// Each sets its switch and the shared reason (599 characters kept) and logs
// the change as a flushed warning.
void cmd_pause(int flag, const char *reason);        // every incoming feed and posting
void cmd_pause_ihave(int flag, const char *reason);  // IHAVE, CHECK and TAKETHIS only
int lib_ispause();             // the all-feeds switch
int lib_ispause_ihave();       // the IHAVE switch
const char *get_reason();      // the shared reason text

// Clock of the guard, for tests; null restores the server's clock.
void space_setclock(time_t (*now)());
void space_reset();  // as at start (tests): not paused, nothing measured, the real clock
