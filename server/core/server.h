// server.h: the server process: the start-up entry, the registration of
// the hooks, and the operator's status and manager reports. What every
// folder asks about the process (its kind, the signals, the profiler, the
// disk-space guard, the domains) is the process folder's (proc.h).
//   server.cpp  the command line, start-up, shutdown, the ends of the signals
//   hooks.cpp   the server's answers to the library's and the process folder's hooks
//   stats.cpp   the status and manager reports
#pragma once

#include <ctime>

#include "lib/str.h"

// ---- Entry ---------------------------------------------------------------------------
// The program: command line, start-up, then the main loop (never returns) or,
// in the expire process and after the thread self-test, 0.
int vopal_main(int argc, char **argv);

void server_reset();  // as at start (tests): no pre-opened channel, the shutdown not begun

// ---- The library's hooks ------------------------------------------------------------
// Registers the server's modules as the answers to what the library asks of
// its program (lib/hooks.h) and to what the process folder asks of the
// folders above it (ProcHooks, proc.h), and fills the tables through which
// another server folder asks one above it (expiry's rules, the fetch queues,
// the status report, the tick's jobs): first thing in vopal_main, and in
// every program or test that links the server's modules.
void server_hooks_register();

// ---- Reports ---------------------------------------------------------------------------
// The status report gathers every subsystem's status lines; the manager
// report is mailed to the MANAGER address.
String vopal_status();                       // the status report; callee's String
void vopal_manager_report(const char *subject);  // builds and mails the manager report
