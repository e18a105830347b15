// fe_procs.h: the server processes of a set and their supervision: starting
// processes 0 (the master) to SLAVE_N-1 without a shell, restarting those
// that end, the nightly restart of the slaves, the control link to the
// master and its orders, the fork of a copy of the front end at the
// connection limit, the exit marker vmulti.exit and the one exit routine.
// The relay is fe_relay.h's, the choice of a process fe_route.h's.
// One thread; everything runs inside the relay loop.
#pragma once

namespace vmulti {

constexpr int kMaxProcs = 100;   // fixed: entries of the process table

// ---- Start-up ----------------------------------------------------------------------------
// "-p<n>", "-restart", "-testing", "-forkat <n>" and "-conf <file>" from the
// command line; other arguments are ignored.
struct FeArgs {
    int adopted = -1;
    int restart = 0;
    int testing = 0;
    int forkat = 0;
    const char *conf = nullptr;
};
void fe_parse_args(int argc, char **argv, FeArgs *out);
void fe_procs_init(const FeArgs &args);   // the process count, base port and fork limit
// Before the first start: finds by their locks the processes of this set an
// earlier front end left running (start_servers ends them), and ends this
// front end when a live front end runs them ("another vmulti ... runs this
// set").
void check_old_set();
void start_servers();                     // processes 0 .. SLAVE_N-1; fewer than 2 ends the front end
// The command line of process n, as words (at most 9): the server program
// "<CONFIG>/vopal", the "-conf" file when one was given, "-s", n and the
// harmless last word ">slave_<n>.out".
int server_argv(int n, char words[9][400]);

// ---- Supervision ------------------------------------------------------------------------
void m_idle();                 // the idle work: fork, processes, restart, link, marker
void slave_check();            // restarts processes that ended (or ends the set)
// The nightly restart: 1 when the local hour has just turned to SLAVE_RESTART
// (never at the first check, nor twice in one day).
int restart_due(int hour_now, int yday);
int check_exit();              // ends the front end when vmulti.exit exists; 0 otherwise
// One block read from the control link: acted on only when it holds the
// control password (kill, norestart, shutdown).
void master_block(const char *text);
int fe_norestart();            // the master said "norestart"
int fe_nprocs();               // SLAVE_N in use
int fe_pid(int n);             // process id of process n, -1 none

// ---- End --------------------------------------------------------------------------------
// Runs once: logs the reason, kills the slaves 1 .. SLAVE_N-1 (never the
// master, and nothing in a forked copy) and ends the process with status 1.
[[noreturn]] void vmulti_exit(const char *reason);
void vmulti_atexit();          // the exit handler's part (no exit of its own)
// As at start (tests): no slave, fork or master link known, no restart hour seen.
void fe_procs_reset();

}  // namespace vmulti
