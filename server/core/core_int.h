// core_int.h: what the server process's own modules share besides server.h:
// the command line, the ordered shutdown every end passes through, the
// signals' ends and the early memory-debug switch. Nothing outside
// server/core (and its tests) includes it.
#pragma once

#include "server/core/server.h"

// ---- Command line ---------------------------------------------------------------------
// The parsed command line.
struct CmdLine {
    int slave = -1;            // process number given with -s, -1 none
    int preopened = -1;        // descriptor given with -p, -1 none
    int expire = 0;            // -expire
    int test_threads = -1;     // thread self-test count, -1 none
    const char *config = nullptr;  // settings file, null for the default
};
// Reads the arguments in the two passes of the server (switches printed as
// "Unknown command switch %s" and "-t"'s "Vopal running normally" go to
// standard output). Never reads past argc.
void server_parse_args(int argc, char **argv, CmdLine *out);

// ---- Shutdown ----------------------------------------------------------------------
// The ordered shutdown, once; ends with status 1. Registered as the library's
// exit: callers say vopal_exit (lib/hooks.h).
[[noreturn]] void server_exit(const char *reason, const char *file, int line);
void vopal_exith();       // exit handler: vopal_exit("Exit Handler", ...)
void vopal_flush();       // writes out what must survive a crash; all reopen on next use

// ---- Signals --------------------------------------------------------------------------
// What sig_check (proc.h) calls for the signals that end the process.
[[noreturn]] void server_crash(int sig);  // crash signals and SIGQUIT: the crash report, abort
void server_term(int sig);  // SIGTERM or SIGINT: logged, flushed, exit(0) to the shutdown

// ---- Settings ---------------------------------------------------------------------------
int vopal_memdebug();  // 1 for a "debug_mem true" line in the settings file
