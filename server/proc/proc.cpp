// proc.cpp: the process kinds, the signals, the log level, whether an
// expiry runs, and the table of what the folders above answer.
// Before touching this file:
// - Signal handlers for SIGHUP, SIGTERM, SIGINT and SIGQUIT only set flags; the main
//   loop acts on them in sig_check with the log lines in their order. The
//   synchronous crash signals (SIGSEGV, SIGBUS, SIGTRAP) cannot return to the
//   code that faulted, so their handler has the server write the crash
//   report and abort.
// - The process number has a copy; a difference between the two is memory
//   damage, and the process stops.
#include "server/proc/proc.h"
#include "server/proc/proc_int.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/hooks.h"
#include "lib/nntp.h"
#include "lib/vopal.h"

namespace {
constexpr const char *kDefaultTopics =
    "control:db:cancel:file:lib:ras:,warn:,fatal:,post:,chan:,feed:,hist:,nntp:,str:,err:,"
    "debug:,expire:,info:,item:,group:,suck:,cmd:,ncmd:,init:,db:,mem:,pull:,";
const char *const kLevels[] = {"error", "warn", "info", "debug", "flush"};

// The answers while the server has registered none.
int zero() { return 0; }
void nothing() {}
void term_default(int) { exit(0); }
void crash_default(int) { abort(); }
const char *no_text() { return nullptr; }
void no_report(const char *) {}
DOM *no_dom(int) { return nullptr; }
void no_setdom(int, DOM *) {}

ProcHooks hooks = {zero, term_default, crash_default, nothing, no_text, nothing, no_report,
                   zero, zero,         zero,          zero,    nothing, no_dom,  no_setdom};

int slave_i, slave_i_copy;   // the copy catches memory damage
int xismaster;
int spawned_expire;

// Flags set by the handlers.
volatile sig_atomic_t got_hup, got_term, got_quit;  // got_term: the signal, SIGTERM or SIGINT

int check_slave_i() {
    if (slave_i != slave_i_copy) {
        emsg("PANIC, SLAVE_I CHANGED %d to %d\n", slave_i_copy, slave_i);
        vopal_exit("slave_i changed", __FILE__, __LINE__);
    }
    return slave_i;
}

[[noreturn]] void crash(int sig) {
    hooks.server_crash(sig);
    abort();
}

template <class T>
void take(T &to, T from) {
    if (from) to = from;
}
}  // namespace

void proc_hooks_set(const ProcHooks &h) {
    take(hooks.slave_nregistered, h.slave_nregistered);
    take(hooks.server_term, h.server_term);
    take(hooks.server_crash, h.server_crash);
    take(hooks.vopal_flush, h.vopal_flush);
    take(hooks.item_xover_status, h.item_xover_status);
    take(hooks.feed_out_summary, h.feed_out_summary);
    take(hooks.vopal_manager_report, h.vopal_manager_report);
    take(hooks.hist_diskspace, h.hist_diskspace);
    take(hooks.hist_ispage, h.hist_ispage);
    take(hooks.diskuse_get, h.diskuse_get);
    take(hooks.in_expire_state, h.in_expire_state);
    take(hooks.chan_cleardom, h.chan_cleardom);
    take(hooks.chan_getdom, h.chan_getdom);
    take(hooks.chan_setdom, h.chan_setdom);
}

const ProcHooks &proc_hooks() { return hooks; }

// ---- Process kinds --------------------------------------------------------------------

int is_slave() { return check_slave_i() > 0; }
int slave_n() { return check_slave_i(); }
int is_reader() { return atoi(config_get(C_READONLY_ID)) > 0; }
int is_readmaster() { return is_reader() && !is_slave() && atoi(config_get(C_READONLY_N)) < 1; }
int is_readonly() { return is_slave() || atoi(config_get(C_READONLY_ID)) >= 1; }
int is_master() {
    return xismaster || hooks.slave_nregistered() > 0;
}
int is_mastermaster() { return check_slave_i() == 0 && !is_reader(); }

void slave_set(int n) {
    slave_i = slave_i_copy = n;
    if (n == 0) xismaster = 1;
    if (n > 0) nntp_set_isslave();
}

// ---- Whether an expiry runs -----------------------------------------------------------

int is_expiring() {
    return hooks.in_expire_state() || spawned_expire;
}
int suck_spawned_expire() { return spawned_expire; }
void expire_set_spawned(int on) { spawned_expire = on ? 1 : 0; }
int is_expring() { return is_expiring(); }

// ---- Signals --------------------------------------------------------------------------

void sig_init() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = sig_hup;
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = sig_exit;
    for (int s : {SIGTERM, SIGINT, SIGQUIT, SIGTRAP, SIGBUS}) sigaction(s, &sa, nullptr);
    sa.sa_handler = config_true(C_ATEXIT_DISABLE) ? SIG_DFL : sig_exit;
    sigaction(SIGSEGV, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    for (int s : {SIGPIPE, SIGABRT, SIGFPE}) sigaction(s, &sa, nullptr);
}

void sig_hup(int) { got_hup = 1; }

void sig_exit(int sig) {
    if (sig == SIGTERM || sig == SIGINT) got_term = sig;
    else if (sig == SIGQUIT) got_quit = 1;
    else crash(sig);
}

void sig_check() {
    if (int sig = got_term) {
        got_term = 0;
        hooks.server_term(sig);
    }
    if (got_quit) crash(SIGQUIT);
    if (got_hup) {
        got_hup = 0;
        emsg("vopal: Signal %d SIGHUP \n", SIGHUP);
        hooks.vopal_flush();
        config_load();  // a missing or empty file keeps the settings in force
        sig_init();
    }
}

// ---- Settings and logging -----------------------------------------------------------

void debug_init() {
    const char *topics = config_get(C_DEBUG);
    debug_str_set(*topics ? topics : kDefaultTopics);
    int level = D_ERROR;
    const char *lvl = config_get(C_LOGLVL);
    for (int i = 0; i < 5; i++)
        if (strcmp(lvl, kLevels[i]) == 0) level = i;
    debug_lvl_set(level);
}

void debug_setlvl(const char *name) {
    char low[20];
    snprintf(low, sizeof low, "%s", name ? name : "");
    for (char *p = low; *p; p++)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    for (int i = 0; i < 5; i++)
        if (strcmp(low, kLevels[i]) == 0) debug_lvl_set(i);
}

const char *debug_lvlname() {
    int l = debug_lvl_get();
    return l >= 0 && l < 5 ? kLevels[l] : "";
}

void proc_reset() {
    slave_i = slave_i_copy = 0;
    xismaster = 0;
    spawned_expire = 0;
    got_hup = 0;
    got_term = 0;
    got_quit = 0;
}
