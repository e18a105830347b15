// fe_conf.cpp: the front end's settings, log, signals and control password.
// Before touching this file:
// - The settings reader is not the server's: keys are matched in any case,
//   a value runs from the first non-blank after the key to the next tab or
//   line end, and the truth flag is a substring test on the first 30
//   characters ("false", then "true", then "on"), so "none" reads true.
// - vmulti.log keeps one old generation, vmulti2.log; a new log starts every
//   7000 lines and at every start that goes on to serve. The lines of a
//   start are held in memory until then: a front end that refuses to start
//   (its port taken, a live front end running the set) would otherwise have
//   made the running one's log the old generation; its lines go to its
//   standard error instead.
// - Signal handlers only set flags, except for the crash signals, after which
//   the program cannot go on: those kill the slaves (kill is safe in a
//   handler) and end with _exit.
// - The relay threads log too: log_mx guards the log file, its line count
//   and its rotation. The settings are read before any thread starts and
//   only read afterwards.
// - The control password is read by one thread at a time (pass_mx): every
//   relay thread reads it for the pairs it announces, and one descriptor at
//   a time keeps the reading within the front end's reserve of descriptors
//   (fe_relay.cpp), however many threads there are.
#include "frontend/fe_conf.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

#include "lib/clock.h"
#include "frontend/fe_procs.h"

namespace vmulti {

namespace {
constexpr int kRotateLines = 7000;  // lines per log generation
constexpr int kTextMax = 10000;     // bytes of one formatted text
constexpr int kLineMax = 5000;      // bytes of one log line
constexpr int kPassMax = 19;        // characters of the control password kept
constexpr size_t kHeldMax = 1 << 20;  // bytes of start-up lines held before the log opens

const char *const kKeys[K_NKEYS] = {
    "TCP_NODELAY",   "PORT",         "OPEN_RETRY",       "SLAVE_PORTS", "SLAVE_N",
    "MYNAME",        "CONFIG",       "SLAVE_FEED",       "WORKAREA",    "SLAVE_RESTART",
    "SLAVE_DEBUG",   "CONCURRENT_LIMIT", "LOGDIR",       "OUT_SIZE",    "BIND_IN",
    "SLAVE_ROUTE",   "LISTEN_PORTS", "MASTER_RESTART",   "STARTUP_DELAY", "SLAVE_SAME"};

std::string values[K_NKEYS];
bool has[K_NKEYS];
bool truth[K_NKEYS];
std::string config_path = "/etc/vopal.conf";

FILE *logf;
int nlines;
bool log_opened;         // emsg_open has run: lines are no longer held
std::string held_lines;  // the lines before it
std::mutex log_mx;
int testing;
int ischild;
std::atomic<int> debug_state{-1};  // -1 not decided yet
std::mutex pass_mx;

volatile sig_atomic_t got_hup, got_exit;
volatile sig_atomic_t exit_sig;
int crash_pids[100];
int ncrash;

bool value_true(const std::string &v) {
    std::string low = v.substr(0, 30);
    for (char &c : low) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (low.find("false") != std::string::npos) return false;
    return low.find("true") != std::string::npos || low.find("on") != std::string::npos;
}

// One settings line: key, then the value up to a tab or the line end.
void take_line(const char *line) {
    size_t k = strcspn(line, " \t\r\n");
    if (k == 0 || line[0] == '#') return;
    std::string key(line, k);
    const char *v = line + k;
    if (*v == '\r' || *v == '\n' || !*v) return;
    v++;
    while (*v == ' ' || *v == '\t') v++;
    std::string value(v, strcspn(v, "\t\r\n"));
    if (value.empty()) return;
    for (char &c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (int i = 0; i < K_NKEYS; i++) {
        if (key != kKeys[i]) continue;
        printf("Got ini setting %s = %s\n", key.c_str(), value.c_str());
        values[i] = value;
        has[i] = true;
        truth[i] = value_true(value);
    }
}

const char *log_path() {
    static char path[400];
    if (testing) snprintf(path, sizeof path, "vmulti.log");
    else snprintf(path, sizeof path, "%s/vmulti.log", config_get(K_LOGDIR));
    return path;
}

void open_log();
void close_log();

// One line to the log, or to the held lines before it opens (log_mx held).
void write_line(const char *text) {
    if (!logf && log_opened) return;
    if (logf && ++nlines > kRotateLines) {
        close_log();
        open_log();
        nlines = 1;
        if (!logf) return;
    }
    time_t t = lib_time();
    char date[32];
    ctime_r(&t, date);
    char stamp[12];
    snprintf(stamp, sizeof stamp, "%.11s", date + 8);
    char line[kLineMax];
    // Longer output is cut to the line buffer.
    if (ischild) snprintf(line, sizeof line, "%s: (%d) %.4900s", stamp, static_cast<int>(getpid()), text);
    else snprintf(line, sizeof line, "%s: %.4900s", stamp, text);
    if (logf)
        fputs(line, logf);
    else if (held_lines.size() < kHeldMax)
        held_lines += line;
}

void vlog(const char *fmt, va_list ap) {
    char text[kTextMax];
    vsnprintf(text, sizeof text, fmt, ap);
    std::lock_guard<std::mutex> held(log_mx);
    write_line(text);
}

bool debug_on() {
    int state = debug_state.load(std::memory_order_relaxed);
    if (state < 0) {
        const char *v = config_get(K_SLAVE_DEBUG);
        state = strcmp(v, "true") == 0 || strcmp(v, "TRUE") == 0;
        debug_state.store(state, std::memory_order_relaxed);
    }
    return state == 1;
}

// Opens vmulti.log, the old one becoming vmulti2.log (log_mx held).
void open_log() {
    if (logf) return;
    const char *path = log_path();
    char old[420];
    if (testing) snprintf(old, sizeof old, "vmulti2.log");
    else snprintf(old, sizeof old, "%s/vmulti2.log", config_get(K_LOGDIR));
    unlink(old);
    rename(path, old);
    logf = fopen(path, "we");
    if (!logf) {
        printf("File %s\n", path);
        fprintf(stderr, "Couldn't open output log file: %s\n", strerror(errno));
        exit(1);
    }
    nlines = 0;
}

void close_log() {
    if (logf) fclose(logf);
    logf = nullptr;
}

void on_hup(int) { got_hup = 1; }
void on_exit_sig(int sig) {
    exit_sig = sig;
    got_exit = 1;
}
void on_crash(int sig) {
    static const char msg[] = "vmulti: crash signal, killing the slaves\n";
    if (logf) {
        ssize_t w = write(fileno(logf), msg, sizeof msg - 1);
        (void)w;
    }
    for (int i = 0; i < ncrash; i++)
        if (crash_pids[i] > 0) kill(crash_pids[i], SIGKILL);
    _exit(128 + sig);
}

void install(int sig, void (*fn)(int)) {
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}
}  // namespace

// ---- Settings -------------------------------------------------------------------------

void fe_set_config_path(const char *path) { config_path = path ? path : "/etc/vopal.conf"; }
const char *vopal_config() { return config_path.c_str(); }

int config_read_file(const char *path) {
    FILE *f = fopen(path, "re");
    if (!f) return 0;
    char line[2000];
    // A line longer than the buffer is read in pieces; only a piece that
    // starts a line can hold a key.
    bool at_start = true;
    while (fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        bool whole = n > 0 && line[n - 1] == '\n';
        if (at_start) take_line(line);
        at_start = whole;
    }
    fclose(f);
    return 1;
}

void config_read() {
    if (!config_read_file(config_path.c_str())) {
        printf("Could not read %s\n", config_path.c_str());
        fprintf(stderr, "%s: %s\n", config_path.c_str(), strerror(errno));
        exit(1);
    }
}

const char *config_get(int key) {
    if (key < 0 || key >= K_NKEYS || !has[key]) return "";
    return values[key].c_str();
}
int config_true(int key) { return key >= 0 && key < K_NKEYS && truth[key]; }
int config_int(int key) { return atoi(config_get(key)); }

void config_clear() {
    for (int i = 0; i < K_NKEYS; i++) {
        values[i].clear();
        has[i] = truth[i] = false;
    }
    debug_state.store(-1);
}

const char *file_config(const char *name) {
    static char buf[300];
    snprintf(buf, sizeof buf, "%s/%s", config_get(K_CONFIG), name);
    return buf;
}

const char *file_log(const char *name) {
    static char buf[300];
    snprintf(buf, sizeof buf, "%s/%s", config_get(K_LOGDIR), name);
    return buf;
}

// ---- Log --------------------------------------------------------------------------------

void fe_set_testing(int flag) { testing = flag; }
int fe_testing() { return testing; }
void fe_set_child(int flag) { ischild = flag; }
int fe_ischild() { return ischild; }

void emsg_open() {
    std::lock_guard<std::mutex> lock(log_mx);
    open_log();
    log_opened = true;
    if (logf) fputs(held_lines.c_str(), logf);
    held_lines.clear();
}

void emsg_release_held() {
    std::lock_guard<std::mutex> lock(log_mx);
    if (log_opened) return;
    fputs(held_lines.c_str(), stderr);
    fflush(stderr);
    held_lines.clear();
}

void emsg_close() {
    std::lock_guard<std::mutex> held(log_mx);
    close_log();
}

void emsg_flush() {
    std::lock_guard<std::mutex> held(log_mx);
    if (logf) fflush(logf);
}

void emsg(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
    emsg_flush();
}

void imsg(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
}

void dbug(const char *fmt, ...) {
    if (!debug_on()) return;
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
}

void fe_perror(const char *what) {
    char why[200];
    emsg("nntp_perror: %s %s\n", strerror_r(errno, why, sizeof why), what);
}

// ---- Signals ------------------------------------------------------------------------------

void sig_init() {
    install(SIGHUP, on_hup);
    for (int sig : {SIGTERM, SIGINT, SIGTRAP, SIGQUIT}) install(sig, on_exit_sig);
    for (int sig : {SIGSEGV, SIGFPE}) install(sig, on_crash);
    install(SIGPIPE, SIG_IGN);
}

void sig_check() {
    if (got_hup) {
        got_hup = 0;
        imsg("vopal: Signal %d SIGHUP \n", SIGHUP);
    }
    if (got_exit) {
        got_exit = 0;
        imsg("vopal: Signal %d causing exit \n", static_cast<int>(exit_sig));
        vmulti_exit("Signal");
    }
}

void fe_set_crash_pids(const int *pids, int n) {
    ncrash = n < 100 ? n : 100;
    for (int i = 0; i < ncrash; i++) crash_pids[i] = pids[i];
}

// ---- Control password ---------------------------------------------------------------------

const char *conf_getpass() {
    thread_local char pass[kPassMax + 1];
    char path[400];
    snprintf(path, sizeof path, "%s/vopalctl.pass", config_get(K_WORKAREA));
    char line[200] = "";
    bool ok;
    {
        std::lock_guard<std::mutex> held(pass_mx);
        FILE *f = fopen(path, "re");
        if (!f) {
            emsg("Cannot read vopalctl.pass %s %s\n", path, strerror(errno));
            return nullptr;
        }
        ok = fgets(line, sizeof line, f) != nullptr;
        fclose(f);
    }
    size_t n = strcspn(line, "\r\n\t ");
    if (!ok || n == 0) {
        emsg("Cannot read vopalctl.pass %s %s\n", path, "empty file");
        return nullptr;
    }
    if (n > kPassMax) n = kPassMax;
    memcpy(pass, line, n);
    pass[n] = 0;
    return pass;
}

void close_on_exec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
        emsg("Error doing close on exec fcntl %d\n", fd);
}

}  // namespace vmulti
