// emsg.cpp: the server's log: message calls, line stamping, the three log
// files with their rotation, syslog, suck.log, spawn.log, the recent-refusals
// list and the log clocks.
//
// Before touching it:
// - Every message call formats into a buffer on its own stack (at most 599
//   characters) and hands the text to emsg_do, which stamps it into a line of
//   at most 999 characters. The level test comes first so that a message that
//   is not written costs no formatting.
// - Re-entry: emsg_do drops a nested message silently and log_str refuses a
//   nested line, so that a watcher or the trace ring that logs cannot recurse.
//   The re-entry flags are per thread, and one recursive lock of the log's own
//   guards the files and counters: sender and write-behind threads log
//   without holding M_MAIN.
// - Line shapes (fixed, grep tools and the manager read them):
//     "%s%s %d:%s: %s"      stamp, "", channel, level name, text
//     "%s%s  :%s: %s"       no current channel
//     "%s s%d %d:%s: %s"    LOG_ONEFILE: stamp, process number, channel, ...
//     "%s s%d :%s: %s"      LOG_ONEFILE, no current channel
//   The stamp is the day of month and time of day of the ctime text
//   (" 5 11:36:15": a one-digit day is led by a blank).
// - Generations: vopal.log -> vopal2.log -> ... -> vopal<LOG_COUNT>.log; a
//   slave's vopal.in_3 -> vopal2.in_3; a two-digit slave's vopal.log_12 ->
//   vopal.log2.12 (the stem/extension split below keeps those names).
// - A program that registers a log of its own (lib/hooks.h) gets every
//   message call before any level test, and the library writes no file for
//   it: the file, syslog, suck.log, spawn.log and recent-refusal routines
//   return at once.
#include "lib/emsg.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/hooks.h"
#include "lib/memdebug.h"
#include "lib/msglog.h"
#include "lib/path.h"
#include "lib/trace.h"
#include "lib/words.h"

namespace {

constexpr int kTextSize = 600;     // message buffer: 599 characters and the NUL (fixed)
constexpr int kTooLong = 11999;    // a text that would have been longer logs a FATAL line first
constexpr int kLineCut = 200;      // longer texts are cut to 199 characters and a line feed
constexpr int kLineSize = 1000;    // a stamped line: 999 characters and the NUL
constexpr int kNameSize = 320;     // a log file path (the directory holds at most 298)
constexpr int kIgnoreMax = 200;    // words of LOG_IGNORE
constexpr int kFlushEvery = 2000;  // unflushed lines before a stream is flushed (tuning)
constexpr int kRecent = 3;         // refused connections remembered
constexpr int kRenameRetries = 6;  // further tries of a failed rename of a live file, 1 s apart
constexpr int kOpenReportEvery = 60;  // seconds between reports of a log file that will not open
constexpr size_t kHoldMax = 1 << 20;  // bytes of lines kept before the start rotation (tuning)

const char *const kLevelName[] = {"error", "warn", "info", "debug", "flush", "in", "out"};
const int kSyslogPriority[] = {LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_DEBUG, -1, LOG_INFO, LOG_INFO};

struct LogStream {
    char name[kNameSize];
    FILE *f;
    int ndebug;  // lines since the last rotation
    int nlogs;   // lines since the last flush
    LogEvery open_failed;
};
LogStream logs[3];
bool named;  // emsg_init has built the names
bool holding;          // emsg_hold_start: lines wait for emsg_release_start
bool hold_registered;  // the end-of-process release is registered
std::vector<std::string> held[3];  // the lines kept meanwhile, per file
size_t held_bytes;
int debug_lvl = D_ERROR;
char debug_str[1000];
int echan = 0;  // lines before the main loop first sets it show channel 0
int proc_number = 0;
bool proc_expire = false;

bool tz_done;
thread_local bool in_emsg_do, in_log_str;
thread_local bool in_emsg, in_wmsgf, in_imsg, in_imsgf;
std::recursive_mutex log_mu;
using LogLock = std::lock_guard<std::recursive_mutex>;

bool ignore_loaded;
char *ignore_words[kIgnoreMax];
int nignore;

bool post_flag;
FILE *again_f;
bool syslog_open;

struct DeferredRename {
    char from[kNameSize], to[kNameSize];
    bool pending;
} deferred;

char recent[kRecent][kTextSize];
int nrecent;

FILE *suck_f;
long long suck_size;
time_t suck_second;

time_t msec_base;  // lib_msec's zero, a day before its first call

// ---- Formatting ------------------------------------------------------------

// Formats into buf (kTextSize), cutting what does not fit; a text that would
// have been longer than kTooLong first logs too_long (when given) as an error.
void format_text(char *buf, const char *too_long, const char *fmt, va_list ap) {
    int n = vsnprintf(buf, kTextSize, fmt, ap);
    if (n < 0) buf[0] = '\0';
    if (n > kTooLong && too_long) emsg_do(D_ERROR, too_long);
}

#define FORMAT_INTO(buf, too_long)                \
    do {                                          \
        va_list ap_;                              \
        va_start(ap_, fmt);                       \
        format_text((buf), (too_long), fmt, ap_); \
        va_end(ap_);                              \
    } while (0)

// A program with a log of its own (lib/hooks.h) gets each message call as it
// came, before any level test; the call then returns (imsgf with the hook's
// answer, answer_).
#define TO_OWN_LOG(kind, ...)                                  \
    if (lib_hooks.log) {                                       \
        int saved_ = errno;                                    \
        va_list ap_;                                           \
        va_start(ap_, fmt);                                    \
        int answer_ = lib_hooks.log((kind), saved_, fmt, ap_); \
        va_end(ap_);                                           \
        (void)answer_;                                         \
        return __VA_ARGS__;                                    \
    }

// emsg_do's line handed to the program's log as the message kind of its level.
void own_line(int level, const char *fmt, ...) {
    static const int kKindOfLevel[] = {LK_EMSG, LK_WMSG,  LK_IMSG,  LK_DMSG,
                                       LK_DMSG, LK_INMSG, LK_OUTMSG};
    va_list ap;
    va_start(ap, fmt);
    lib_hooks.log(kKindOfLevel[level], errno, fmt, ap);
    va_end(ap);
}

// Reads an integer setting; unset, unreadable or 0 gives the default.
int setting_int(int key, int fallback) {
    const char *v = config_get(key);
    while (*v == ' ' || *v == '\t') v++;
    int n = 0;
    auto [end, ec] = std::from_chars(v, v + strlen(v), n);
    (void)end;
    if (ec != std::errc() || n == 0) return fallback;
    return n;
}

// Day of month and time of day (11 characters) of the ctime text. Made once
// per second: the local-time conversion costs more than the rest of a line.
void log_stamp(char out[12]) {
    static time_t made_for = -1;
    static char stamp[12];
    time_t now = time(nullptr);
    if (now != made_for) {
        char ct[32];
        if (ctime_r(&now, ct) && strlen(ct) >= 19) {
            memcpy(stamp, ct + 8, 11);
            stamp[11] = '\0';
        } else {
            memcpy(stamp, "?? ??:??:??", 12);
        }
        made_for = now;
    }
    memcpy(out, stamp, 12);
}

// A line under construction, cut at kLineSize - 1 characters as snprintf
// would cut it.
struct LineOut {
    char *p;
    size_t n = 0;
    void add(const char *s, size_t len) {
        if (len > kLineSize - 1 - n) len = kLineSize - 1 - n;
        memcpy(p + n, s, len);
        n += len;
    }
    void add(const char *s) { add(s, strlen(s)); }
    void add(int v) {
        char t[16];
        add(t, size_t(std::to_chars(t, t + sizeof t, v).ptr - t));
    }
};

// "stamp[ sN] channel:level: text", or "stamp  :level: text" without a
// channel ("stamp sN :level: text" in one shared file). Every line of every
// log is made here, so it is joined rather than formatted.
void build_line(char *line, int level, const char *text) {
    char stamp[12];
    log_stamp(stamp);
    LineOut out{line};
    out.add(stamp);
    if (config_true(C_LOG_ONEFILE)) {
        out.add(" s", 2);
        out.add(proc_number);
    } else if (echan < 0) {
        out.add(" ", 1);
    }
    out.add(" ", 1);
    if (echan >= 0) out.add(echan);
    out.add(":", 1);
    out.add(kLevelName[level]);
    out.add(": ", 2);
    out.add(text);
    line[out.n] = '\0';
}

// ---- Ignore list -----------------------------------------------------------

void load_ignore() {
    ignore_loaded = true;
    const char *p = config_get(C_LOG_IGNORE);
    while (*p && nignore < kIgnoreMax) {
        const char *comma = strchr(p, ',');
        size_t n = comma ? size_t(comma - p) : strlen(p);
        // An empty word would be found in every text and silence the log.
        if (n > 0 && n < kTextSize) {
            char word[kTextSize];
            memcpy(word, p, n);
            word[n] = '\0';
            ignore_words[nignore++] = mystrdup(word, SD_IGNORE);
        }
        p += n;
        if (*p == ',') p++;
    }
}

bool is_ignored(const char *text) {
    for (int i = 0; i < nignore; i++)
        if (strstr(text, ignore_words[i])) return true;
    return false;
}

// ---- Debug topics ----------------------------------------------------------

// The topic is the text up to and with its first colon, looked for in the
// first 15 characters; found when it is a substring of the topic list.
bool topic_on(const char *text) {
    char topic[16];
    int n = 0;
    while (n < 15 && text[n] && text[n] != ':') n++;
    if (n >= 15 || text[n] != ':') return false;
    memcpy(topic, text, n + 1);
    topic[n + 1] = '\0';
    return strstr(debug_str, topic) != nullptr;
}

// The topic decided from the format alone, when its leading word holds no
// conversion: saves formatting debug lines that are off. -1 when undecided.
int topic_from_format(const char *fmt) {
    for (int i = 0; i < 15 && fmt[i]; i++) {
        if (fmt[i] == '%') return -1;
        if (fmt[i] == ':') return topic_on(fmt) ? 1 : 0;
    }
    return -1;
}

// ---- Files -----------------------------------------------------------------

void name_files() {
    char dir[kNameSize];
    snprintf(dir, sizeof dir, "%s", config_getu(C_LOGDIR));
    const char *main_word = proc_expire ? "expire" : "vopal";
    if (proc_number > 0 && !config_true(C_LOG_ONEFILE)) {
        lprintf(logs[L_LOG].name, kNameSize, "%s%s.log_%d", dir, main_word, proc_number);
        lprintf(logs[L_IN].name, kNameSize, "%s%s.in_%d", dir, "vopal", proc_number);
        lprintf(logs[L_OUT].name, kNameSize, "%s%s.out_%d", dir, "vopal", proc_number);
    } else {
        lprintf(logs[L_LOG].name, kNameSize, "%s%s.log", dir, main_word);
        lprintf(logs[L_IN].name, kNameSize, "%s%s.in", dir, "vopal");
        lprintf(logs[L_OUT].name, kNameSize, "%s%s.out", dir, "vopal");
    }
    named = true;
}

// A file that will not open (out of descriptors, say) is tried again at each
// line, but said so at most once a minute: every line would say it again.
void open_one(int file) {
    LogStream &lf = logs[file];
    if (lf.f) return;
    lf.f = fopen(lf.name, "ae");
    int missed;
    if (!lf.f && log_every(&lf.open_failed, kOpenReportEvery, &missed)) {
        int e = errno;
        printf("Unable to open log file {%s} \n", lf.name);
        printf("Logfile: %s\n", strerror(e));
        if (missed) printf("Logfile: %d more failed opens since the last report\n", missed);
    }
}

void close_one(int file) {
    LogStream &lf = logs[file];
    if (lf.f) fclose(lf.f);
    lf.f = nullptr;
    lf.nlogs = 0;
}

void flush_one(int file) {
    if (logs[file].f) fflush(logs[file].f);
    logs[file].nlogs = 0;
}

int rotate_limit(int file) {
    static const int kKey[] = {C_DEBUG_ROTATE, C_DEBUG_ROTATE_IN, C_DEBUG_ROTATE_OUT};
    static const int kDefault[] = {5000, 1000, 1000};
    return setting_int(kKey[file], kDefault[file]);
}

void append_again(const char *line) {
    if (!again_f) {
        char path[kNameSize];
        snprintf(path, sizeof path, "%s", file_log("again.log"));
        again_f = fopen(path, "ae");
        if (!again_f) return;
    }
    fputs(line, again_f);
    fflush(again_f);
}

void append_post(const char *line) {
    FILE *f = fopen(file_log("vopal_post.log"), "ae");
    if (!f) return;
    fputs(line, f);
    fclose(f);
}

// ---- Rotation --------------------------------------------------------------

// The live file's rename is retried: another program may hold it a moment.
// A missing live file has nothing to rotate and is not retried.
void rename_live(const char *from, const char *to) {
    for (int i = 0;; i++) {
        if (rename(from, to) == 0 || errno == ENOENT) return;
        if (i == kRenameRetries) break;
        sleep(1);
    }
    snprintf(deferred.from, kNameSize, "%s", from);
    snprintf(deferred.to, kNameSize, "%s", to);
    deferred.pending = true;
}

// Splits a log file name into stem and extension around the dot (or, for a
// two-digit process number, the underscore) that ends the stem.
void split_name(const char *name, char *stem, char *ext) {
    size_t len = strlen(name);
    if (len <= 4) {
        snprintf(stem, kNameSize, "%s", name);
        ext[0] = '\0';
        return;
    }
    size_t pos = len - 4;
    if (name[len - 2] == '_') pos = len > 6 ? len - 6 : 0;
    if (name[pos] != '.') pos++;
    snprintf(stem, kNameSize, "%.*s", int(pos), name);
    snprintf(ext, kNameSize, "%s", name + pos + 1);
}

void reset_counts(int file) {
    logs[file].ndebug = 0;
    logs[file].nlogs = 0;
}

// ---- Message calls helpers -------------------------------------------------

void system_error_text(int e, char *out, size_t size) {
    if (e < 0) {
        snprintf(out, size, "errno = %d ", e);
        return;
    }
    const char *t = strerror(e);
    snprintf(out, size, "%s", t ? t : "Strerror = NULL");
}

}  // namespace

// ---- Message calls ---------------------------------------------------------

void emsg(const char *fmt, ...) {
    TO_OWN_LOG(LK_EMSG);
    if (in_emsg) {
        printf("EMSG not rentrant %s\n", fmt);
        return;
    }
    in_emsg = true;
    char buf[kTextSize];
    FORMAT_INTO(buf, "FATAL, EMSG ERROR TOO LONG\n");
    emsg_do(D_ERROR, buf);
    flush_one(L_LOG);
    in_emsg = false;
}

void wmsg(const char *fmt, ...) {
    TO_OWN_LOG(LK_WMSG);
    if (debug_lvl < D_WARN) return;
    char buf[kTextSize];
    FORMAT_INTO(buf, "FATAL, WMSG ERROR TOO LONG\n");
    emsg_do(D_WARN, buf);
}

void wmsgf(const char *fmt, ...) {
    TO_OWN_LOG(LK_WMSGF);
    if (debug_lvl < D_WARN || in_wmsgf) return;
    in_wmsgf = true;
    char buf[kTextSize];
    FORMAT_INTO(buf, "FATAL, WMSG ERROR TOO LONG\n");
    emsg_do(D_WARN, buf);
    flush_one(L_LOG);
    in_wmsgf = false;
}

void imsg(const char *fmt, ...) {
    TO_OWN_LOG(LK_IMSG);
    if (debug_lvl < D_INFO || in_imsg) return;
    in_imsg = true;
    char buf[kTextSize];
    FORMAT_INTO(buf, "FATAL, IMSG ERROR TOO LONG\n");
    emsg_do(D_INFO, buf);
    in_imsg = false;
}

int imsgf(const char *fmt, ...) {
    TO_OWN_LOG(LK_IMSGF, answer_);
    if (debug_lvl < D_INFO) return 0;
    if (in_imsgf) {
        printf("EMSG not rentrant %s\n", fmt);
        return 0;
    }
    in_imsgf = true;
    char buf[kTextSize];
    FORMAT_INTO(buf, "FATAL, IMSG ERROR TOO LONG\n");
    emsg_do(D_INFO, buf);
    flush_one(L_LOG);
    in_imsgf = false;
    return 1;
}

void dmsg(const char *fmt, ...) {
    TO_OWN_LOG(LK_DMSG);
    if (debug_lvl < D_DEBUG) return;
    int decided = topic_from_format(fmt);
    if (decided == 0) return;
    char buf[kTextSize];
    FORMAT_INTO(buf, nullptr);
    if (decided < 0 && !topic_on(buf)) return;
    emsg_do(D_DEBUG, buf);
}

void filemsg(const char *fmt, ...) {
    TO_OWN_LOG(LK_FILEMSG);
    int e = errno;
    char buf[kTextSize];
    FORMAT_INTO(buf, "FATAL, fileMSG ERROR TOO LONG\n");
    emsg_do(D_ERROR, buf);
    char err[200], line[kTextSize];
    system_error_text(e, err, sizeof err);
    snprintf(line, sizeof line, "file: %s \n", err);
    emsg_do(D_ERROR, line);
    flush_one(L_LOG);
}

void fimsg(const char *fmt, ...) {
    TO_OWN_LOG(LK_FIMSG);
    int e = errno;
    if (debug_lvl < D_INFO) return;
    char buf[kTextSize];
    FORMAT_INTO(buf, "FATAL, fiMSG ERROR TOO LONG\n");
    char err[200], line[kTextSize];
    system_error_text(e, err, sizeof err);
    lprintf(line, sizeof line, "(%s) %s", err, buf);
    emsg_do(D_INFO, line);
}

void inmsg(const char *fmt, ...) {
    TO_OWN_LOG(LK_INMSG);
    if (debug_lvl < D_INFO) return;
    char buf[kTextSize];
    FORMAT_INTO(buf, "FATAL, INMSG ERROR TOO LONG\n");
    emsg_do(D_IN, buf);
}

void outmsg(const char *fmt, ...) {
    TO_OWN_LOG(LK_OUTMSG);
    if (debug_lvl < D_WARN) return;
    char buf[kTextSize];
    FORMAT_INTO(buf, "FATAL, OUTMSG ERROR TOO LONG\n");
    emsg_do(D_OUT, buf);
}

void emsg_do(int level, const char *text) {
    if (level < D_ERROR || level > D_OUT || !text) return;
    if (lib_hooks.log) {
        own_line(level, "%s", text);
        return;
    }
    if (!tz_done) {
        tzset();
        tz_done = true;
    }
    if (in_emsg_do) return;
    // The log must not be what loads the settings: before they are loaded
    // (say, while the command line still names the file) lines go to
    // standard error.
    if (!config_loaded()) {
        fputs(text, stderr);
        return;
    }
    LogLock hold(log_mu);
    in_emsg_do = true;

    char cut[kTextSize];
    size_t len = strnlen(text, kTextSize);
    if (len > size_t(kLineCut)) {
        memcpy(cut, text, kLineCut - 1);
        cut[kLineCut - 1] = '\n';
        cut[kLineCut] = '\0';
    } else {
        memcpy(cut, text, len);
        cut[len] = '\0';
    }
    if (!ignore_loaded) load_ignore();
    if (is_ignored(cut)) {
        in_emsg_do = false;
        return;
    }
    if (config_true(C_LOG_SYSTEM)) log_system(level, cut);
    if (!config_true(C_LOG_FILES)) {
        in_emsg_do = false;
        return;
    }

    char line[kLineSize];
    build_line(line, level, cut);
    lib_hooks.chan_sendlog(line);
    trace_addmsg(line);
    if (!named) emsg_init();
    bool skip_main = (level == D_IN && !config_true(C_LOG_INLINE)) ||
                     (level == D_OUT && config_true(C_LOG_OUT_ONLY));
    if (!skip_main) log_str(L_LOG, line);
    in_emsg_do = false;
    if (level == D_IN && !config_true(C_LOG_NO_IN)) log_str(L_IN, line);
    if (level == D_OUT && !config_true(C_LOG_NO_OUT)) log_str(L_OUT, line);
}

// ---- Level, topics, channel and process ------------------------------------

int debug_lvl_get() { return debug_lvl; }

void debug_lvl_set(int level) {
    if (level >= D_ERROR && level <= D_FLUSH) debug_lvl = level;
}

const char *debug_str_get() { return debug_str; }

void debug_str_set(const char *list) {
    snprintf(debug_str, sizeof debug_str, "%s", list ? list : "");
}

int is_debug() { return debug_lvl == D_DEBUG || debug_lvl == D_FLUSH; }

void echan_set(int channel) { echan = channel; }

int echan_get() { return echan; }

void emsg_set_process(int expire, int number) {
    proc_expire = expire != 0;
    proc_number = number;
    // Names follow the process kind; a set-up after the first line renames
    // the files from the next line on.
    if (named) {
        emsg_close();
        name_files();
    }
}

// ---- Log files -------------------------------------------------------------

void emsg_init() {
    if (lib_hooks.log) return;
    if (named) return;
    name_files();
    if (holding) return;
    if (!config_true(C_LOG_ROTATE_NOSTART))
        for (LogStream &lf : logs) emsg_rotate_file(lf.name);
    emsg_openx();
}

void emsg_hold_start() {
    LogLock hold(log_mu);
    if (named) return;  // too late: the files were rotated and opened already
    holding = true;
    if (!hold_registered) atexit([] {
        emsg_release_start(0);
        emsg_close();
    });
    hold_registered = true;
}

void emsg_release_start(int rotate) {
    LogLock hold(log_mu);
    if (!holding) return;
    holding = false;
    if (!named) name_files();
    if (rotate && !config_true(C_LOG_ROTATE_NOSTART))
        for (LogStream &lf : logs) emsg_rotate_file(lf.name);
    emsg_openx();
    for (int i = L_LOG; i <= L_OUT; i++) {
        std::vector<std::string> lines;
        lines.swap(held[i]);
        for (const std::string &l : lines) log_str(i, l.c_str());
    }
    held_bytes = 0;
}

void emsg_openx() {
    if (lib_hooks.log) return;
    LogLock hold(log_mu);
    if (!named) name_files();
    for (int i = L_LOG; i <= L_OUT; i++) open_one(i);
}

void emsg_close() {
    LogLock hold(log_mu);
    for (int i = L_LOG; i <= L_OUT; i++) close_one(i);
    if (deferred.pending) {
        deferred.pending = false;
        rename(deferred.from, deferred.to);
    }
}

void emsg_flush() {
    LogLock hold(log_mu);
    rej_flush();
    emsg_close();
}

void emsg_rotate() {
    if (lib_hooks.log) return;
    imsg("emsg_rotate called\n");
    LogLock hold(log_mu);
    if (!named) name_files();
    emsg_close();
    for (int i = L_LOG; i <= L_OUT; i++) {
        emsg_rotate_file(logs[i].name);
        reset_counts(i);
    }
    emsg_openx();
}

void emsg_rotate_one(int file) {
    if (lib_hooks.log) return;
    LogLock hold(log_mu);
    if (file < L_LOG || file > L_OUT) return;
    if (!named) name_files();
    close_one(file);
    emsg_rotate_file(logs[file].name);
    open_one(file);
    reset_counts(file);
}

void emsg_rotate_file(const char *name) {
    if (lib_hooks.log) return;
    // With one shared set of files, process 0 rotates them for everyone.
    if (config_true(C_LOG_ONEFILE) && proc_number > 0) return;
    char stem[kNameSize], ext[kNameSize], from[kNameSize], to[kNameSize];
    split_name(name, stem, ext);
    int count = setting_int(C_LOG_COUNT, 4);
    if (count < 1) count = 4;
    if (count == 1) {  // one generation: the live file alone, started afresh
        unlink(name);
        return;
    }
    for (int n = count; n >= 2; n--) {
        lprintf(to, sizeof to, "%s%d.%s", stem, n, ext);
        if (n == count) unlink(to);
        if (n == 2) {
            rename_live(name, to);
        } else {
            lprintf(from, sizeof from, "%s%d.%s", stem, n - 1, ext);
            rename(from, to);
        }
    }
}

void log_reset() {
    LogLock hold(log_mu);
    emsg_close();
    rej_flush();
    for (LogStream &lf : logs) lf = LogStream{};
    named = false;
    holding = false;
    for (std::vector<std::string> &h : held) h.clear();
    held_bytes = 0;
    debug_lvl = D_ERROR;
    debug_str[0] = '\0';
    echan = 0;
    proc_number = 0;
    proc_expire = false;
    for (int i = 0; i < nignore; i++) mystrfree(ignore_words[i], SD_IGNORE);
    nignore = 0;
    ignore_loaded = false;
    post_flag = false;
    if (again_f) fclose(again_f);
    again_f = nullptr;
    if (suck_f) fclose(suck_f);
    suck_f = nullptr;
    suck_size = 0;
    nrecent = 0;
    msec_base = 0;
    if (syslog_open) closelog();
    syslog_open = false;
}

void log_str(int file, const char *line) {
    if (lib_hooks.log) return;
    if (file < L_LOG || file > L_OUT) return;
    if (in_log_str) {
        printf("log_str called inside itself\n");
        return;
    }
    in_log_str = true;
    if (!named) name_files();
    if (holding) {
        held[file].push_back(line);
        held_bytes += strlen(line);
        in_log_str = false;
        if (held_bytes > kHoldMax) emsg_release_start(0);
        return;
    }
    LogStream &lf = logs[file];
    int limit = rotate_limit(file);
    if (limit > 0 && ++lf.ndebug > limit) {
        lf.ndebug = 0;
        emsg_rotate_one(file);
    }
    open_one(file);
    if (lf.f) {
        fputs(line, lf.f);
        if (++lf.nlogs > kFlushEvery) flush_one(file);
        // At level flush every line reaches the kernel before the next one.
        if (debug_lvl == D_FLUSH) close_one(file);
    }
    if (config_true(C_LOG_AGAIN)) append_again(line);
    if (file == L_IN && post_flag) append_post(line);
    in_log_str = false;
}

void inmsg_setpost(int flag) { post_flag = flag != 0; }

void log_system(int level, const char *text) {
    if (lib_hooks.log) return;
    if (level < D_ERROR || level > D_OUT || kSyslogPriority[level] < 0) return;
    if (!syslog_open) {
        openlog("vopal", 0, LOG_NEWS);
        syslog_open = true;
    }
    syslog(kSyslogPriority[level], "%s", text);
}

// ---- Other logs ------------------------------------------------------------

void sucklog(const char *fmt, ...) {
    if (lib_hooks.log) return;
    LogLock hold(log_mu);
    char buf[kTextSize];
    FORMAT_INTO(buf, nullptr);
    if (strlen(buf) > size_t(kLineCut)) {
        buf[kLineCut - 1] = '\n';
        buf[kLineCut] = '\0';
    }
    if (!suck_f) {
        char path[kNameSize];
        snprintf(path, sizeof path, "%s", file_log("suck.log"));
        suck_f = fopen(path, "ae");
        if (!suck_f) return;
        struct stat st;
        suck_size = fstat(fileno(suck_f), &st) == 0 ? st.st_size : 0;
    }
    char stamp[12];
    log_stamp(stamp);
    fprintf(suck_f, "%s %s", stamp, buf);
    suck_size += (long long)strlen(buf) + 10;
    time_t now = time(nullptr);
    if (now != suck_second) {
        fflush(suck_f);
        suck_second = now;
    }
    if (suck_size > setting_int(C_SUCK_MAXLOG, 1000000)) {
        fclose(suck_f);
        suck_f = nullptr;
        unlink(file_log("suck.log"));
    }
}

int log_spawn(const char *fmt, ...) {
    if (lib_hooks.log) return 1;
    char buf[kTextSize];
    FORMAT_INTO(buf, nullptr);
    FILE *f = fopen(file_log("spawn.log"), "ae");
    if (!f) return 0;
    fprintf(f, "%s %s", emsg_time(), buf);
    fclose(f);
    return 1;
}

// ---- Recently refused connections ------------------------------------------

void status_recent(const char *fmt, ...) {
    if (lib_hooks.log) return;
    LogLock hold(log_mu);
    char buf[kTextSize];
    FORMAT_INTO(buf, nullptr);
    if (nrecent > 0 && strcmp(recent[nrecent - 1], buf) == 0) return;
    if (nrecent == kRecent) {
        memmove(recent[0], recent[1], sizeof recent[0] * (kRecent - 1));
        nrecent--;
    }
    memcpy(recent[nrecent++], buf, sizeof buf);
}

const char *get_recent() {
    LogLock hold(log_mu);
    static char out[40 + kRecent * (kTextSize + 4)];
    out[0] = '\0';
    if (nrecent == 0) return out;
    size_t at = snprintf(out, sizeof out, "%s", "Recent Connections Rejected\n");
    for (int i = 0; i < nrecent && at < sizeof out; i++)
        at += snprintf(out + at, sizeof out - at, "  %s\n", recent[i]);
    return out;
}

// ---- Clocks ----------------------------------------------------------------

const char *emsg_time() {
    static char out[32];
    time_t now = time(nullptr);
    struct tm tm;
    char ct[32];
    if (!localtime_r(&now, &tm) || !asctime_r(&tm, ct) || strlen(ct) < 19) {
        snprintf(out, sizeof out, "%s", "badtimebadtimebadtime");
        return out;
    }
    memcpy(out, ct, 19);
    out[19] = '\0';
    return out;
}

int lib_msec() {
    time_t now = time(nullptr);
    if (msec_base == 0) msec_base = now - 86400;
    return int(uint32_t(uint64_t(now - msec_base) * 1000u));
}
