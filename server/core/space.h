// space.h: what the disk-space guard keeps to the server process's own
// modules besides server.h (the guard's and the pause switches' public
// entries are there). Main thread under M_MAIN.
#pragma once

#include "server/core/server.h"

// The last measurement as text: "Used %dMB=%d%%, Free work %dMb, hist %dMb,
// spool %dMb, log %dMb\r\n" and the reason of the last failing test; static
// buffer of 400 bytes, "" before the first measurement.
const char *lib_status();
