// server.h: the server process: the command line, the kind of process this
// is, the start-up sequence, the one ordered shutdown every end passes
// through, signals, the log level set-up and the early memory-debug switch.
// Signal handlers only set flags; the main loop acts on them (sig_check),
// except for the crash signals, after which the process cannot go on.
#pragma once

// ---- Entry ---------------------------------------------------------------------------
// The program: command line, start-up, then the main loop (never returns) or,
// in the expire process and after the thread self-test, 0.
int vopal_main(int argc, char **argv);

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

// ---- Process kinds --------------------------------------------------------------------
int is_slave();           // process number > 0
int slave_n();            // the process number, 0 master or single server
int is_reader();          // READONLY_ID > 0: reader server sharing another's store
int is_readmaster();      // top process of a read-only reader server
int is_readonly();        // must not write spool, index, history, overview or groups
int is_master();          // -s 0, or a slave link has registered
int is_mastermaster();    // the writing server
void slave_set(int n);    // sets the process number (0: master flag)

// ---- The library's hooks ------------------------------------------------------------
// Registers the server's modules as the answers to what the library asks of
// its program (lib/hooks.h): first thing in vopal_main, and in every program
// or test that links the server's modules.
void server_hooks_register();

// ---- Shutdown ----------------------------------------------------------------------
// The ordered shutdown, once; ends with status 1. Registered as the library's
// exit: callers say vopal_exit (lib/hooks.h).
[[noreturn]] void server_exit(const char *reason, const char *file, int line);
void vopal_exith();       // exit handler: vopal_exit("Exit Handler", ...)
void vopal_flush();       // writes out what must survive a crash; all reopen on next use

// ---- Signals --------------------------------------------------------------------------
void sig_init();          // installs the handlers
void sig_hup(int sig);    // handler: sets the reload flag
void sig_exit(int sig);   // handler: SIGTERM/SIGINT/SIGQUIT set flags, crash signals abort
void sig_check();         // main loop: acts on the flags the handlers set

// ---- Settings and logging -----------------------------------------------------------
void debug_init();                // topic list and log level from DEBUG and LOGLVL
void debug_setlvl(const char *name);  // level by name ("error" .. "flush"); others ignored
int vopal_memdebug();  // 1 for a "debug_mem true" line in the settings file
void server_reset();  // as at start (tests): process 0 and not yet the master, no signal seen
