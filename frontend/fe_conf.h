// fe_conf.h: the front end's own services: its 20 settings read from the
// server's settings file by a reader of its own, its log vmulti.log with its
// rotation, its signal handling and the control password it passes to the
// server processes. The relay (fe_relay.h), the processes (fe_procs.h) and
// the routing (fe_route.h) use them. The log may be written from any thread;
// the settings are read once, before the relay threads start.
#pragma once

namespace vmulti {

// The settings, in index order (fixed: the reader's table follows it).
enum FeKey {
    K_TCP_NODELAY, K_PORT, K_OPEN_RETRY, K_SLAVE_PORTS, K_SLAVE_N, K_MYNAME, K_CONFIG,
    K_SLAVE_FEED, K_WORKAREA, K_SLAVE_RESTART, K_SLAVE_DEBUG, K_CONCURRENT_LIMIT, K_LOGDIR,
    K_OUT_SIZE, K_BIND_IN, K_SLAVE_ROUTE, K_LISTEN_PORTS, K_MASTER_RESTART, K_STARTUP_DELAY,
    K_SLAVE_SAME, K_NKEYS
};

// ---- Settings -------------------------------------------------------------------------
void fe_set_config_path(const char *path);  // the "-conf" file; default /etc/vopal.conf
const char *vopal_config();       // the settings file in use
// Reads the settings file once; a file that cannot be opened prints
// "Could not read %s\n" and ends the program with status 1.
void config_read();
int config_read_file(const char *path);  // the same reader; 0 when the file cannot be opened
const char *config_get(int key);  // the value, "" when never given
int config_true(int key);         // the truth flag of the value
int config_int(int key);          // atoi of the value
void config_clear();              // forgets every value (tests)
const char *file_config(const char *name);  // CONFIG/name; static, valid until the next call
const char *file_log(const char *name);     // LOGDIR/name; static, valid until the next call

// ---- Log --------------------------------------------------------------------------------
void fe_set_testing(int flag);    // "-testing": the log goes to the current directory
int fe_testing();
void fe_set_child(int flag);      // a forked copy: its lines carry its process id
int fe_ischild();
// Lines logged before the first emsg_open are held in memory, so that a
// front end that refuses to start never touches the running one's log.
void emsg_open();          // opens vmulti.log (the old one becomes vmulti2.log), held lines first
void emsg_release_held();  // a log never opened: the held lines go to the standard error
void emsg_close();
void emsg_flush();
void emsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));  // written and flushed
void imsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));  // written
void dbug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));  // with SLAVE_DEBUG "true"
void fe_perror(const char *what); // "nntp_perror: <system error> <what>"

// ---- Signals ------------------------------------------------------------------------------
// Handlers only set flags (SIGTERM, SIGINT, SIGTRAP, SIGQUIT) or, for the crash
// signals, kill the slaves and end at once; the loop acts on the flags.
void sig_init();
void sig_check();                 // the loop: logs and acts on what arrived
void fe_set_crash_pids(const int *pids, int n);  // slaves a crash handler kills

// ---- Control password ---------------------------------------------------------------------
// The first word of WORKAREA/vopalctl.pass (at most 19 characters), read anew
// at every call, in a buffer of the calling thread's valid until its next
// call; null (after a log line) when the file cannot be read.
const char *conf_getpass();

void close_on_exec(int fd);

}  // namespace vmulti
