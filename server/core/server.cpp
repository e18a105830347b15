// server.cpp: the server process: command line, start-up, the ordered
// shutdown and what the signals end in.
// Before touching this file:
// - Start-up runs in a fixed order; later subsystems are reached through
//   their start-up entries, and the order is what the log shows.
// - Every end of the process passes through vopal_exit exactly once. A fatal
//   condition met inside the shutdown (on the shutting-down thread) returns to
//   the shutdown, which goes on with its next step; another thread that hits
//   one waits for the process to end.
// - The signal flags are the process folder's (sig_check); the main loop
//   calls back here for SIGTERM and SIGINT (server_term) and for the crash
//   signals and SIGQUIT (server_crash: the crash report, then abort).
#include "server/core/server.h"
#include "server/core/core_int.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "lib/big.h"
#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/gstat.h"
#include "lib/memdebug.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "lib/thread.h"
#include "lib/trace.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/auth/auth.h"
#include "server/chan/chan.h"
#include "server/store/db.h"
#include "server/expire/expire.h"
#include "server/feed/feed.h"
#include "server/fts/ftslib.h"
#include "server/group/group.h"
#include "server/hdr/hdrcache.h"
#include "server/hist/hist.h"
#include "server/overview/item.h"
#include "server/mail/mail.h"
#include "server/mpart/mpart.h"
#include "server/ncmd/ncmd.h"
#include "server/intake/pipe.h"
#include "server/rules/rules.h"
#include "server/proc/proc.h"
#include "server/pset/slave.h"
#include "server/fetch/suck.h"

namespace {
constexpr const char *kVersion = "5.6f3";   // fixed: shown in greetings and the banner
constexpr const char *kOsName = "BSDI";     // fixed: the banner's system word
constexpr int kMaxThreads = 20000;   // fixed: the thread self-test's ceiling

int preopened = -1;
int main_done;

// Shutdown state.
std::atomic<int> exit_guard;
pthread_t exit_thread;
jmp_buf step_return;
int in_step;

int number(const char *s) {
    if (!s) return 0;
    return atoi(s);
}

int has_prefix(const char *s, const char *p) { return strncmp(s, p, strlen(p)) == 0; }

void touch_work(const char *name) {
    const char *path = file_work(name);
    FILE *f = fopen(path, "ae");
    if (f) fclose(f);
    else filemsg("init: cannot create %s\n", path);
}

// ---- Command line ----------------------------------------------------------------------

void first_pass(int argc, char **argv, CmdLine *c) {
    if (argc != 2 && argc != 3) return;
    char a[200];
    snprintf(a, sizeof a, "%s", argv[1]);
    const char *second = argc == 3 ? argv[2] : nullptr;
    if (has_prefix(a, "-s")) {
        if (second) c->slave = number(second);
    } else if (has_prefix(a, "-p")) {
        c->preopened = number(a + 2);
    } else if (has_prefix(a, "-test_threads") || has_prefix(a, "-threads")) {
        c->test_threads = second ? number(second) : 0;
    } else if (has_prefix(a, "-t")) {
        printf("Vopal running normally\n");
        if (second) c->config = second;
    } else if (has_prefix(a, "-expire")) {
        c->expire = 1;
    } else if (has_prefix(a, "-co") || a[0] == '>') {
    } else if (a[0] == '-') {
        printf("Unknown command switch %s\n", a);
    } else {
        c->config = argv[1];
    }
}

void second_pass(int argc, char **argv, CmdLine *c) {
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (has_prefix(a, "-co")) {
            if (i + 1 < argc) c->config = argv[++i];
        } else if (has_prefix(a, "-p")) {
            c->preopened = number(a + 2);
        } else if (has_prefix(a, "-s")) {
            if (i + 1 < argc) c->slave = number(argv[++i]);
        } else if (has_prefix(a, "-test_threads") || has_prefix(a, "-threads") ||
                   has_prefix(a, "-t")) {
        } else if (has_prefix(a, "-expire")) {
            c->expire = 1;
        } else if (a[0] == '>') {
        } else if (a[0] == '-') {
            printf("Unknown command switch %.199s\n", a);
        } else {
            c->config = a;
        }
    }
}

// ---- Thread self-test -------------------------------------------------------------------

std::atomic<int> threads_done;
int shared_pass;

[[noreturn]] void thread_fail(const char *why) {
    printf("test failed, Reason (%.90s)\n", why);
    fflush(stdout);
    abort();
}

void *thread_test(void *arg) {
    long n = reinterpret_cast<long>(arg);
    mutex_wait(M_MAIN);
    mutex_wait(M_MAIN);
    mutex_release(M_MAIN);
    mutex_release(M_MAIN);
    int id = static_cast<int>(syscall(SYS_gettid));
    errno = id;
    volatile long sum = 0;
    for (long i = 0; i < 1000000; i++) sum = sum + i % 7;
    if (errno != id) {
        printf("errno %d !=%d\n", errno, id);
        thread_fail("errno");
    }
    FILE *f = fopen("test.dat", "re");
    if (!f) f = fopen("test.dat", "ae");
    if (!f) printf("Could not open file handle %s\n", strerror(errno));
    for (int pass = 0; pass < 30; pass++) {
        mutex_wait(M_MAIN);
        shared_pass = pass;
        usleep(1000);
        if (shared_pass != pass) thread_fail("Mutex fails");
        mutex_release(M_MAIN);
        char buf[40];
        for (int k = 0; k < 1000; k++) {
            snprintf(buf, sizeof buf, "%d", 99);
            if (strcmp(buf, "99") != 0) thread_fail("lprintf not thread safe");
            snprintf(buf, sizeof buf, "%s", "helo");
            if (strcmp(buf, "helo") != 0) thread_fail("lprintf not thread safe2");
        }
    }
    if (f) fclose(f);
    printf("Test %ld finished\n", n);
    mutex_wait(M_MAIN);
    threads_done++;
    mutex_release(M_MAIN);
    return nullptr;
}

int run_thread_test(int n) {
    mutex_init();
    if (n > kMaxThreads) n = kMaxThreads;
    if (n < 0) n = 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 1000000);
    for (long i = 0; i < n; i++) {
        pthread_t t;
        if (pthread_create(&t, &attr, thread_test, reinterpret_cast<void *>(i)) != 0) break;
    }
    pthread_attr_destroy(&attr);
    printf("Successfully created %d threads\n", n);
    fflush(stdout);
    for (int s = 0; s < 600 && threads_done.load() < n; s++) sleep(1);
    printf("Completed %d/%d tests\n", threads_done.load(), n);
    fflush(stdout);
    return 0;
}

// ---- Start-up -----------------------------------------------------------------------------

const char *process_banner() {
    if (is_readmaster()) return "Read Only Master process running\n";
    if (is_slave() && is_reader()) return "Read Only Slave server running\n";
    if (is_slave()) return "Slave server running\n";
    if (is_master()) return "Master vopal process running\n";
    if (get_expire_mode()) return "Vopal expire process running\n";
    return "Normal vopal process running\n";
}

void log_args(int argc, char **argv) {
    if (argc < 2) return;
    imsg("ARgs {%s} \n", argv[0]);
    for (int i = 0; i < argc; i++) imsg("arg[%d]=(%s)\n", i, argv[i]);
}

void log_env() {
    const char *v = getenv("PGPPATH");
    if (v) imsg("Env PGPPATH=%s\n", v);
    v = getenv("TZ");
    if (v) imsg("Env TZ=%s\n", v);
}

void info_message(const char *text) { imsg("%s", text); }

// Only at start-up does an unreadable rule file stop the server.
void start_network(int expiring) {
    if (expiring) return;
    log_env();
    nntp_startup();
    access_read();
    if (access_broken()) {
        printf("vopal: cannot read %s, not starting\n", file_config("access.conf"));
        emsg("init: cannot read %s, not starting\n", file_config("access.conf"));
        emsg_flush();
        exit(1);
    }
    vfilter_emsg(info_message);
    feed_load();
    imsgf("init: Loading NNTP  %d\n", 471);
    conf_getpass();
    // Before the port: a front end that finds the port taken then knows the
    // process by its lock for as long as the process holds the port.
    slave_hold_lock();
    nntp_init(preopened);
    emsg_release_start(1);  // the port is ours: so are the logs, to rotate
}

void store_settings() {
    dbi_setmap(config_true(C_INDEX_MAP));
    fx_setmax(atoi(config_get(C_INDEX_NBUFFER)));
    if (config_true(C_SLAVE_BYFILE)) imsg("vmulti: slave_byfile TRUE\n");
    if (config_true(C_INDEX_CHANGES)) imsg("vmulti: index_changes TRUE\n");
    dbi_setfx(atoi(config_get(C_INDEX_BUFFER)));
}

void start_store(int expiring) {
    imsgf("init: Reading groups... \n");
    group_read();
    diskuse_get();
    if (!expiring) nocem_load();
    imsgf("init: Initializing Database... \n");
    const char *xdir = config_get(C_XOVER_DIR);
    xhash_init(*xdir ? xdir : config_get(C_WORKAREA));
    int unclean = !expiring && !is_readonly() && lib_exists(file_work("dbi.chk"));
    db_init();
    if (unclean) {
        item_hist_recover();
        db_repair_done();
    }
    item_init();
    // What a kill may have left in the live links' rings, from the store.
    if (!expiring && !is_readonly()) lmark_recover();
    xov_total_find();
    if (!expiring) {
        imsgf("init: Reading Full Text Search dictionary\n");
        fts_init(config_get(C_FTS_DIR), 1);
    }
    imsgf("init: Reading split rules\n");
    split_find();
    imsg("MAX_STRLEN IS (%d) item_max=%d real_max=%d\n", conf_item_max(),
         atoi(config_get(C_ITEM_MAX)), atoi(config_get(C_REAL_MAX)));
}

void start_writer_extras() {
    if (!config_true(C_NOCONTROL)) {
        if (group_find("control") < 0) group_new("control", "me", "y", "");
        if (group_find("control.cancel") < 0) group_new("control.cancel", "me", "y", "");
    }
    pull_init();
    part_init();
    if (group_n() <= 7) {
        // The host alone: the setting's later words are the upstream login.
        const char *host = get_wordnolf(config_get(C_NNTP_SUCK1), 0);
        // Without a feeder there is none to ask: only the hint, as information.
        void (*say)(const char *, ...) = *host ? wmsg : imsg;
        if (*host) wmsg("group: Not many groups found, trying to get them from the feeder\n");
        say("group: use 'vopalctl getgroups %s' to fetch them now, or set nntp_feeder\n",
            *host ? host : "news.upstream.host");
        say("to automatically fetch groups from another news server\n");
        if (*host) suck_update_groups_nq(0);
    }
}

void start_caches(int expiring) {
    if (expiring) return;
    wcache_init();
    hcache_init();
    users_touch();
    char prefix[40];
    int rn = atoi(config_get(C_READONLY_N));
    if (rn >= 1) snprintf(prefix, sizeof prefix, "gstat_r%d", rn);
    else snprintf(prefix, sizeof prefix, "gstat");
    gstat_init(file_work(prefix), imsg);
    if (!is_readonly()) start_writer_extras();
}

int start_server(int argc, char **argv) {
    int expiring = get_expire_mode();
    debug_init();
    if (!is_readonly() && !expiring) filter_init();
    imsgf("init: nntp server %s %s %s starting %s\n", "VOPAL", kVersion, kOsName,
          debug_lvlname());
    imsg("%s", process_banner());
    emsg_flush();
    strstr_test();
    mutex_init();
    lib_grow_memory();
    lib_tzinit();
    ncmd_settiming(config_true(C_TIMING));
    if (preopened >= 0) imsg("init: Using pre-opened channel %d \n", preopened);
    imsgf("init: Loading history database, may take some time \n");
    db_malloc_groups();
    if (!is_readonly()) unlink(file_work("tellmast.dat"));
    log_args(argc, argv);
    start_network(expiring);
    dom_reload();
    nntp_set_welcome(config_get(C_WELCOME));
    nntp_setnodup(config_true(C_DONT_DUP));
    nntp_set_dtable(atoi(config_get(C_SET_DTABLE)));
    imsgf("init: Reading history index... \n");
    if (!expiring && !is_readonly()) touch_work("vfeed.exit");
    store_settings();
    srand(static_cast<unsigned>(lib_time()));
    hist_init();
    big_setgrow(atoi(config_get(C_BIG_NGROW)));
    expire_load();
    if (config_true(C_HIDE_VERSION)) nntp_set_hide_ver(1);
    int small_fast = atoi(config_get(C_SMALL_FAST));
    nntp_set_small_fast(small_fast);
    nntp_set_small_speed(atoi(config_get(C_SMALL_SPEED)));
    imsg("small_fast setting is %d bytes\n", small_fast);
    start_store(expiring);
    start_caches(expiring);
    if (!config_true(C_ATEXIT_DISABLE)) atexit(vopal_exith);
    sig_init();
    if (!expiring) imsgf("init: Server initialized and running, %d groups \n", group_n());
    emsg_flush();
    tomail_init();
    getmail_init();
    if (expiring) {
        unlink(file_work("tellmast.dat"));
        suck_expire_only();
        return 0;
    }
    if (is_slave()) slave_open();
    if (is_mastermaster()) pf_clear();
    if (!is_slave()) nntp_listen_hostport(config_get(C_LISTEN_EXTRA));
    nntp_wait();
}

// ---- Shutdown steps ------------------------------------------------------------------------

char exit_text[300];

void step_tell_expire() { spawn_expire_dieing(exit_text); }
void step_end_expire() { suck_expire_exit(); }
void step_mem_check() { mem_check(); }
void step_feeds() { feed_exit(); }
void step_groups() {
    if (get_expire_mode()) return;
    group_write();
    group_names_write();
}
void step_flush() { vopal_flush(); }
void step_vfeed() {
    if (!get_expire_mode() && !is_readonly()) touch_work("vfeed.exit");
}
void step_store() { db_exit(); }
void step_xover() {
    if (get_expire_mode()) return;
    imsgf("Writing xover cache\n");
    wcache_write_all();
}
void step_children() {
    spawn_exit();
    filter_close();
}
void step_parts() {
    if (!get_expire_mode() && !is_readonly()) part_index_rewrite();
}
void step_usage_pipe() { ncmd_cleanup(); }

typedef void (*ShutdownStep)();
const ShutdownStep kShutdown[] = {step_tell_expire, step_end_expire, nullptr /* the log line */,
                                  step_mem_check,   step_feeds,      step_groups,
                                  step_flush,       step_vfeed,      step_store,
                                  step_xover,       step_children,   step_parts,
                                  step_usage_pipe};

// Runs each step; a fatal condition inside one comes back here through
// step_return and the next step runs.
void run_shutdown(const char *reason, const char *file, int line) {
    // Module state rather than a local: it must keep its value across longjmp.
    static int i;
    for (i = 0; i < static_cast<int>(sizeof kShutdown / sizeof kShutdown[0]); i++) {
        if (!kShutdown[i]) {
            emsg("SHUTDOWN: vopal_exit %s  from %s:%d \n", reason, file, line);
            continue;
        }
        if (setjmp(step_return) == 0) {
            in_step = 1;
            kShutdown[i]();
        }
        in_step = 0;
    }
}

void set_defaults(const int *sigs, int n) {
    for (int i = 0; i < n; i++) signal(sigs[i], SIG_DFL);
}

const int kExitSignals[] = {SIGHUP, SIGTERM, SIGINT, SIGABRT, SIGPIPE, SIGTRAP, SIGBUS, SIGQUIT};

}  // namespace

// The crash report; the process then aborts with a core image.
void server_crash(int sig) {
    set_defaults(kExitSignals, sizeof kExitSignals / sizeof kExitSignals[0]);
    trace_show();
    emsg("vopal: Signal %d causing exit th=%d\n", sig, static_cast<int>(syscall(SYS_gettid)));
    emsg("vopal: System Info: VOPAL %s %s\n", kVersion, kOsName);
    if (sig == SIGSEGV) {
        emsg("vopal: Please send the last 1000 lines of vopal.log to %s\n",
             config_get(C_MANAGER));
        emsg("vopal: Make sure you cut from well above this line so we can see the context\n");
        emsg("vopal: Ostrel staff will be VERY keen to assist you finding the problem\n");
    }
    trace_flush();
    lib_logmem();
    mem_check();
    vopal_flush();
    emsg_release_start(0);
    emsg_flush();
    abort();
}

// SIGTERM, or SIGINT (Ctrl-C on a server in the foreground).
void server_term(int sig) {
    set_defaults(kExitSignals, sizeof kExitSignals / sizeof kExitSignals[0]);
    emsg("System shutdown causing vopal to exit, signal %d\n", sig);
    vopal_flush();
    exit(0);  // the exit handler runs the ordered shutdown
}

// ---- Entry ---------------------------------------------------------------------------

void server_parse_args(int argc, char **argv, CmdLine *c) {
    first_pass(argc, argv, c);
    second_pass(argc, argv, c);
}

int vopal_main(int argc, char **argv) {
    server_hooks_register();
    if (main_done) return 0;
    main_done = 1;
    CmdLine c;
    server_parse_args(argc, argv, &c);
    fflush(stdout);
    if (c.config) config_set_path(c.config);
    // Programs that take the server's environment (program feeds, the mail
    // command, the signature checker) read the same settings file; the
    // others get it through spawn_env. Set before any thread starts.
    setenv("VOPAL_CONFIG", get_dconfig(), 1);
    if (c.test_threads >= 0) return run_thread_test(c.test_threads);
    if (c.slave >= 0) slave_set(c.slave);
    if (c.expire) set_expire_mode(1);
    preopened = c.preopened;
    emsg_set_process(c.expire, c.slave > 0 ? c.slave : 0);
    // A start that cannot take its port (another server holds it) must not
    // rotate that server's logs: the expire process takes no port.
    if (!c.expire) emsg_hold_start();
    return start_server(argc, argv);
}

// ---- Shutdown ----------------------------------------------------------------------

void server_exit(const char *reason, const char *file, int line) {
    if (exit_guard.exchange(1)) {
        if (in_step && pthread_equal(pthread_self(), exit_thread)) longjmp(step_return, 1);
        for (;;) pause();  // another thread: the shutting-down one ends the process
    }
    exit_thread = pthread_self();
    snprintf(exit_text, sizeof exit_text, "%.100s %.100s:%d", reason, file, line);
    // Also on standard error, so that an operator running the server in the
    // foreground sees why it stopped.
    fprintf(stderr, "vopal: shutting down: %s\n", exit_text);
    run_shutdown(reason, file, line);
    emsg("Exit completed\n");
    emsg_release_start(0);  // an end before the port was taken: the lines go to the logs as they are
    emsg_flush();
    fflush(stdout);
#ifdef __SANITIZE_ADDRESS__
    __lsan_do_leak_check();  // the sanitizer build's check of lost memory, which _exit skips
#endif
    _exit(1);  // never through exit(): the exit handler must not run a second time
}

void vopal_exith() { vopal_exit("Exit Handler", __FILE__, __LINE__); }

void vopal_flush() {
    xhash_close();
    item_flush();
    feed_flush();
    feed_flushuucp();
    hist_flush();
    hist_close();
    group_used_flush();
    emsg_flush();
}

// ---- Settings and logging -----------------------------------------------------------

// Asked before the settings are loaded, so the file is read directly. Only
// the word "true" counts here.
int vopal_memdebug() {
    FILE *f = fopen(get_dconfig(), "re");
    if (!f) return 0;
    char line[592];
    int on = 0;
    while (!on && fgets(line, sizeof line, f)) {
        for (char *p = line; *p; p++)
            if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
        char *save = nullptr;
        char *w = strtok_r(line, " \t", &save);
        if (!w || strcmp(w, "debug_mem") != 0) continue;
        char *v = strtok_r(nullptr, " \t\r\n", &save);
        on = v && strcmp(v, "true") == 0;
    }
    fclose(f);
    return on;
}

void server_reset() {
    preopened = -1;
    main_done = 0;
    in_step = 0;
}
