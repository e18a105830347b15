// roserv.cpp: the coordination files of the processes that share one store
// (see coord.h for the table), the start of the expire process and the
// expire time slice.
// Before touching this file:
// - Each file has one writer. Files the other side reads whole (a post,
//   a command) are written under a temporary name and renamed into place,
//   so that a reader never meets half of one.
// - A pause of the reading processes is a state, not a wait: the writer
//   writes the file and goes on serving; the pause is in force once they
//   have had the time to see it (their tick looks once a second), and a
//   job that needs it in force asks again each slice until it is. Only the
//   expire process, which serves nobody, waits for that time where it asks.
//   A reading process serves on from the files it holds open while the
//   pause lasts and reopens them when it ends.
// - tell_master and signal_wait wait on purpose: the expire process has
//   nothing else to do, and the writer holds still only for the expire
//   process's renames. Every wait has an upper bound except tell_master's,
//   whose other side is the writing server itself.
// - The hint files are renamed before they are read, so that lines appended
//   while the writer reads are kept for the next turn.
#include "server/coord/coord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "lib/spawn.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/group/group.h"
#include "server/proc/proc.h"

namespace {

// The folders above, as the server registered them (coord.h).
CoordHooks up{};

void up_db_flush2() {
    if (up.db_flush2) up.db_flush2();
}
void up_db_clear_cache(const char *reason) {
    if (up.db_clear_cache) up.db_clear_cache(reason);
}
void up_db_hold_files(int flag) {
    if (up.db_hold_files) up.db_hold_files(flag);
}
void up_item_clearcache() {
    if (up.item_clearcache) up.item_clearcache();
}
void up_item_xover_close() {
    if (up.item_xover_close) up.item_xover_close();
}
void up_hist_hold_adds(int flag) {
    if (up.hist_hold_adds) up.hist_hold_adds(flag);
}
void up_hist_reload() {
    if (up.hist_reload) up.hist_reload();
}
int up_slave_nregistered() { return up.slave_nregistered ? up.slave_nregistered() : 0; }

constexpr int kLine = 600;                  // fixed: command and line buffers
constexpr int kFlushSelfRemove = 600;       // seconds a reader holds for flush.now before removing it
constexpr int kPauseWaitMax = 1000;         // seconds a reader holds for its pause file
// The time the reading processes get to see a pause before it is in force:
// their tick looks once a second (fixed by the other side's period).
constexpr long long kFlushGraceMs = 2000;
constexpr long long kPauseGraceMs = 5000;
// A pause its holder never let go of is let go by the writer's tick after
// this long, before the readers give up on it themselves.
constexpr long long kHoldMaxMs = 600000;
constexpr int kRemoveTries = 100;           // immediate attempts per pause file
constexpr int kDoneTries = 60;              // one a second
constexpr int kSignalWaitMax = 260;         // seconds the writer waits for the next command
constexpr int kTellWarnEvery = 600;         // tell_master's "taking a long time" period
// The two sides of tellmast.dat look for each other's move this often: the
// writer holds still while it waits in a pause (tuning: a look is a stat).
constexpr int kTickMs = 10;
constexpr int kTicksPerSecond = 1000 / kTickMs;
// A slice of a long job in a serving process: readers wait on it for at
// most this long (tuning: shorter slices cost more passes of the loop).
constexpr long long kServeSliceMs = 20;

int readonly_n;     // read-only servers of the last pause
unsigned changes_told;    // writer: dbchanged.dat lines written by this process
std::string change_seen;  // reader: the dbchanged.dat line last acted on ("" none yet)
int writer_lock = -1;  // the writing server's hold on tellmast.lck
int post_counter;   // posts written by this process
int quanta;         // expire_quanta, once computed

// A pause this process asked of the reading processes: flush.now, or the
// pause files of the read-only servers.
struct Pause {
    bool on = false;         // its file(s) are in place
    bool release = false;    // its holder is done: they go once it is in force
    long long asked = 0;     // ms, monotonic
    long long ready_at = 0;  // in force from then on
};
Pause flush_p, ro_p;
bool raised_sleep;  // a job waiting on a pause set the loop's time-out to 1 s

// The reading side: the pause this process holds for, known by its file's
// identity so that a new pause right after the last one is a new one.
struct Held {
    bool on = false;
    ino_t ino = 0;
    timespec mtime{};
    time_t since = 0;
};
Held flush_h, ro_h;

int number(int key) {
    const char *v = config_get(key);
    while (*v == ' ') v++;
    int n = 0;
    std::from_chars(v, v + strlen(v), n);
    return n;
}

bool exists(const char *path) { return access(path, F_OK) == 0; }

std::string work(const char *name) { return file_work(name); }

std::string pause_name(int n) {
    char name[40];
    snprintf(name, sizeof name, "pause%d.dat", n);
    return work(name);
}

// Writes text to path through path.tmp and a rename; 1 when in place.
int write_whole(const std::string &path, const char *text, size_t len) {
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "we");
    if (!f) return 0;
    bool ok = fwrite(text, 1, len, f) == len;
    if (fclose(f) != 0) ok = false;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        errno = err;
        return 0;
    }
    return 1;
}

// Unlinks with retries while it fails for another reason than a missing file.
bool remove_retry(const std::string &path, int tries, int sleep_seconds) {
    for (int i = 0; i < tries; i++) {
        if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
        if (sleep_seconds) lib_sleep(sleep_seconds);
    }
    return false;
}

void append_name(const char *file, int g) {
    const char *name = group_name(g);
    if (!*name) return;
    FILE *f = fopen(work(file).c_str(), "ae");
    if (!f) {
        filemsg("Could not append to %s\n", work(file).c_str());
        return;
    }
    fprintf(f, "%s\n", name);
    fclose(f);
}

// Hands the first word of every line of the work file to f, then removes it.
template <class F>
void read_names(const char *file, F f) {
    std::string path = work(file), taken = path + ".read";
    if (rename(path.c_str(), taken.c_str()) != 0) return;
    FILE *fp = fopen(taken.c_str(), "re");
    if (!fp) return;
    char line[591];
    while (fgets(line, sizeof line, fp)) {
        line[strcspn(line, " \r\n")] = 0;
        if (*line) f(line);
    }
    fclose(fp);
    unlink(taken.c_str());
}

// The writing server holds a write lock on tellmast.lck for as long as it
// runs (the kernel lets go of it when the process ends, however it ends), so
// that an expire process can tell a writer that is slow from one that is gone.
void hold_writer_lock() {
    if (writer_lock < 0) writer_lock = lock_take(work("tellmast.lck").c_str());
}

bool writer_running() { return lock_taken(work("tellmast.lck").c_str()) != 0; }

// First line of tellmast.dat (at most 600 characters) into buf; 0 when none.
int read_command(FILE *f, char *buf) {
    rewind(f);
    if (!fgets(buf, kLine, f)) return 0;
    buf[strcspn(buf, "\r\n")] = 0;
    return *buf != 0;
}

// A reading process's caches hold directory entries, index blocks and
// heads as they were when read: removals the writer made in place since
// stay visible until they are dropped.
void check_changed() {
    if (!is_readonly()) return;
    char line[100] = "";
    if (FILE *f = fopen(work("dbchanged.dat").c_str(), "re")) {
        if (!fgets(line, sizeof line, f)) line[0] = 0;
        fclose(f);
    }
    if (change_seen == line) return;
    change_seen = line;
    imsg("slave: the writer changed the index in place, dropping the store caches\n");
    up_db_flush2();
    up_db_clear_cache("dbchanged");
    up_item_clearcache();
    up_item_xover_close();
}

}  // namespace

void coord_hooks_set(const CoordHooks &h) { up = h; }

// ---- Store pauses ------------------------------------------------------------------

namespace {
void ask(Pause &p, long long grace) {
    long long now = lib_mono_ms();
    if (!p.on) {
        p.on = true;
        p.asked = now;
        p.ready_at = now + grace;
    }
    p.release = false;
}

bool in_force(const Pause &p) { return !p.on || lib_mono_ms() >= p.ready_at; }

// Waits out the time the pause needs: in the expire process, which serves
// nobody, and for the jobs that act at once (slave_flush(1), readonly_pause).
void wait_in_force(const Pause &p) {
    long long left = p.on ? p.ready_at - lib_mono_ms() : 0;
    if (left > 0) lib_msleep(static_cast<int>(left));
}

// A job of a serving process asks each slice whether its pause is in force:
// the loop, which runs expiry passes without a time-out, waits up to a
// second between passes meanwhile instead of spinning.
int ready(const Pause &p) {
    if (get_expire_mode()) {
        wait_in_force(p);
        return 1;
    }
    if (in_force(p)) {
        if (raised_sleep) nntp_setsleep(0);
        raised_sleep = false;
        return 1;
    }
    if (!raised_sleep && nntp_getsleep() == 0) {
        nntp_setsleep(1);
        raised_sleep = true;
    }
    return 0;
}

void drop_flush_file() {
    imsg("Asked slaves to unpause\n");
    std::string path = work("flush.now");
    for (int i = 0; i < 3; i++) {
        if (unlink(path.c_str()) == 0 || errno == ENOENT) {
            flush_p = Pause{};
            return;
        }
        emsg("Remove(%s) failed\n", path.c_str());
    }
    flush_p.release = true;  // the tick tries again
}

void drop_pause_files() {
    if (readonly_n > 0) imsg("lib: Unpausing readonly servers\n");
    for (int n = 0; n <= readonly_n; n++) remove_retry(pause_name(n), kRemoveTries, 0);
    ro_p = Pause{};
}

// Lets go of a pause whose holder is done once it has been in force, and of
// one held past every bound.
void advance(Pause &p, void (*drop)(), const char *what) {
    if (!p.on) return;
    if (p.release && in_force(p)) {
        drop();
    } else if (lib_mono_ms() - p.asked > kHoldMaxMs) {
        emsg("pset: the pause of the %s was held for %lld seconds, letting it go\n", what,
             (lib_mono_ms() - p.asked) / 1000);
        drop();
    }
}

bool same_file(const Held &h, const struct stat &st) {
    return h.ino == st.st_ino && h.mtime.tv_sec == st.st_mtim.tv_sec && h.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

void note_file(Held &h, const struct stat &st) {
    h.on = true;
    h.ino = st.st_ino;
    h.mtime = st.st_mtim;
    h.since = lib_time();
}

// A reading process takes a flush.now: what it wrote goes out, its caches
// go (unless "onlyclose"), and it holds on to the index and group table it
// has open, which the writer may rename new files over, until the pause
// ends; it serves on meanwhile.
void enter_flush_hold(const std::string &path, const struct stat &st) {
    char line[101] = "";
    if (FILE *f = fopen(path.c_str(), "re")) {
        if (!fgets(line, sizeof line, f)) line[0] = 0;
        fclose(f);
    }
    up_db_flush2();
    up_item_xover_close();
    if (!strstr(line, "onlyclose")) up_db_clear_cache("slave_checkpause");
    up_db_hold_files(1);
    note_file(flush_h, st);
    emsg("slave: master process asked us to close database files, waiting...\n");
    emsg_close();
}

// The end of the pause: the files the writer put in place are read from now
// on, and nothing read from the held ones is kept (heads included: the held
// index may be one the writer has replaced and since changed in its place).
void leave_flush_hold() {
    flush_h = Held{};
    up_db_hold_files(0);
    up_db_clear_cache("slave_checkpause");
    up_item_clearcache();
    up_item_xover_close();
    emsg("slave: Starting again 2\n");
}

// The top process of a read-only server takes its pause file: it reads on
// in the history files it has open (the writer renames the new ones over
// them) and takes no new lines until the pause ends.
void enter_pause_hold(const struct stat &st) {
    emsg("Master VOPAL asked readers to pause for index switching\n");
    up_db_flush2();
    up_db_clear_cache("readonly_check");
    up_hist_hold_adds(1);
    note_file(ro_h, st);
    emsg_close();
}

void leave_pause_hold() {
    ro_h = Held{};
    emsg("Master VOPAL said we can start again, yippee\n");
    up_hist_hold_adds(0);
    imsg("Reading new history file, may take 2 minutes\n");
    up_hist_reload();
    imsg("Reading new history file completed\n");
}
}  // namespace

void slave_flush(int flag) {
    if (flag) {
        slave_flush_ask();
        wait_in_force(flush_p);
        return;
    }
    slave_flush_cmd(0, "flushnow");
}

void slave_flush_ask() { slave_flush_cmd(1, "flushnow"); }

int slave_flush_ready() { return ready(flush_p); }

void slave_flush_cmd(int flag, const char *text) {
    int links = up_slave_nregistered(), nslave = number(C_SLAVE_N), nro = number(C_READONLY_N);
    if (links == 0 && nro == 0 && !flush_p.on) {
        if (nslave >= 1) emsg("FATAL ERROR, SLAVE_N IS > 0 BUT NO SLAVE CONNECTIONS FROM MASTER EXIST s=%d\n", slave_n());
        return;
    }
    if (nro == 0 && links != nslave - 1) wmsg("Thats odd, nslaves=%d, slave_n-1=%d \n", links, nslave - 1);
    std::string path = work("flush.now");
    if (flag) {
        if (flush_p.on) {
            flush_p.release = false;
            return;
        }
        imsg("Asking slaves to pause\n");
        if (!write_whole(path, text, strlen(text))) {
            filemsg("Could not create %s\n", path.c_str());
            return;
        }
        ask(flush_p, kFlushGraceMs);
        return;
    }
    if (!flush_p.on) {
        imsg("Asked slaves to unpause\n");
        if (unlink(path.c_str()) != 0 && errno != ENOENT) emsg("Remove(%s) failed\n", path.c_str());
        return;
    }
    // Every reading process sees the pause before it goes.
    if (in_force(flush_p)) drop_flush_file();
    else flush_p.release = true;
}

void slave_checkpause() {
    check_changed();
    std::string path = work("flush.now");
    if (!is_readonly()) {
        advance(flush_p, drop_flush_file, "slaves");
        advance(ro_p, drop_pause_files, "read-only servers");
        // Only a reader obeys it; one that is not this process's is left over.
        if (!flush_p.on && !config_true(C_DISKIO_MIN) && exists(path.c_str())) unlink(path.c_str());
        return;
    }
    if (config_true(C_DISKIO_MIN)) return;
    struct stat st;
    bool there = stat(path.c_str(), &st) == 0;
    if (flush_h.on && (!there || !same_file(flush_h, st))) leave_flush_hold();
    if (!there) return;
    if (!flush_h.on) {
        enter_flush_hold(path, st);
    } else if (lib_time() - flush_h.since > kFlushSelfRemove) {
        unlink(path.c_str());
        leave_flush_hold();
    }
}

void readonly_tell_changed() {
    // The time, this process and a count: a line no earlier one repeats, so
    // that no reader takes a new one for the one it saw last.
    char line[80];
    int n = snprintf(line, sizeof line, "%lld %d %u\n", static_cast<long long>(lib_time()),
                     static_cast<int>(getpid()), ++changes_told);
    std::string path = work("dbchanged.dat");
    if (!write_whole(path, line, static_cast<size_t>(n)))
        filemsg("Could not write %s\n", path.c_str());
}

void readonly_pause() {
    readonly_ask();
    wait_in_force(ro_p);
}

void readonly_ask() {
    if (ro_p.on) {
        ro_p.release = false;
        return;
    }
    readonly_n = number(C_READONLY_N);
    if (readonly_n == 0) return;
    char stamp[40];
    snprintf(stamp, sizeof stamp, "%d", static_cast<int>(lib_time()));
    for (int n = 0; n <= readonly_n; n++) {
        std::string path = pause_name(n);
        FILE *f = fopen(path.c_str(), "we");
        if (!f) {
            filemsg("Could not create pause file\n");
            break;
        }
        ask(ro_p, kPauseGraceMs);
        fputs(stamp, f);
        fclose(f);
    }
    if (ro_p.on) imsg("Waiting 5 seconds for readonly servers to pause\n");
}

int readonly_ready() { return ready(ro_p); }

void readonly_unpause() {
    if (!ro_p.on) return;
    if (in_force(ro_p)) drop_pause_files();
    else ro_p.release = true;
}

void readonly_check() {
    int id = number(C_READONLY_ID);
    if (id <= 0) return;
    std::string path = pause_name(id);
    struct stat st;
    bool there = stat(path.c_str(), &st) == 0;
    if (ro_h.on && (!there || !same_file(ro_h, st) || lib_time() - ro_h.since >= kPauseWaitMax))
        leave_pause_hold();
    if (!there || ro_h.on) {
        if (ro_h.on) wmsgf("Still waiting for master to let us go\n");
        return;
    }
    enter_pause_hold(st);
}

// ---- Hints and posts ------------------------------------------------------------------

void readonly_xhit(int g) { append_name("xhit.dat", g); }

void readonly_setcached(int g) { append_name("setcached.dat", g); }

void readonly_readxhit() {
    if (number(C_READONLY_N) == 0) return;
    read_names("xhit.dat", [](const char *name) {
        int g = group_find(name);
        imsg("xhit: read xhit.dat and was told to xhit (%s) %d\n", name, g);
        if (g >= 0) group_hitxover(g);
    });
}

void readonly_readsetcached() {
    if (number(C_READONLY_N) == 0) return;
    read_names("setcached.dat", [](const char *name) {
        int g = group_find(name);
        if (g >= 0) group_setcached_hit(g);
    });
}

int readonly_post(int ch, String article) {
    char name[80];
    snprintf(name, sizeof name, "post%d_%d_%d.rdr", slave_n(), number(C_READONLY_ID), post_counter++);
    std::string path = work(name), tmp = path + ".tmp";
    // The writer's reader ends a post at a line holding only "."; a body line
    // beginning with a dot is sent with the dot doubled, as on the wire.
    std::string text;
    const char *s = str_s(article);
    int n = str_len(article);
    text.reserve(static_cast<size_t>(n) + 16);
    for (int i = 0; i < n;) {
        const char *nl = static_cast<const char *>(memchr(s + i, '\n', n - i));
        int end = nl ? static_cast<int>(nl - s) + 1 : n;
        if (s[i] == '.') text += '.';
        text.append(s + i, static_cast<size_t>(end - i));
        i = end;
    }
    if (!text.empty() && text.back() != '\n') text += "\r\n";
    text += ".\r\n";
    char reply[kLine];
    FILE *f = fopen(tmp.c_str(), "we");
    if (!f) {
        filemsg("FATAL Write to %s failed, cannot post messages\n", path.c_str());
    } else {
        size_t wrote = fwrite(text.data(), 1, text.size(), f);
        int err = errno;
        bool closed = fclose(f) == 0;
        if (wrote == text.size() && closed && rename(tmp.c_str(), path.c_str()) == 0) {
            chan_write_s(ch, "240 article posted ok, wait 3 minutes for it to appear\r\n");
            return 1;
        }
        errno = err ? err : errno;
        emsg("FATAL Writing to %s failed wrote %d of %d bytes, cannot post messages\n", path.c_str(),
             static_cast<int>(wrote), static_cast<int>(text.size()));
        unlink(tmp.c_str());
    }
    snprintf(reply, sizeof reply,
             "441 posting failed - could not write to master vopal processes disk, report to news admin (%s)\r\n",
             strerror(errno));
    chan_write_s(ch, reply);
    return 0;
}

// ---- The expire process ---------------------------------------------------------------

// The settings file goes whole, as an argument and in the environment: a
// path with a blank or of any length names the same file.
int spawn_vopal_expire() {
    std::string prog = file_exe("vopal"), conf = get_dconfig();
    const char *const argv[] = {prog.c_str(), "-expire", "-config", conf.c_str(), nullptr};
    return lib_spawn_args(argv);
}

int lock_take(const char *path) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &l) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int lock_taken(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    bool held = fcntl(fd, F_GETLK, &l) == 0 && l.l_type != F_UNLCK;
    close(fd);
    return held ? 1 : 0;
}

void remove_tellmast_dat() {
    std::string path = work("tellmast.dat");
    for (int i = 0; i < kDoneTries; i++) {
        if (unlink(path.c_str()) == 0) {
            imsg("master: removed previous existing tellmast.dat\n");
            return;
        }
        if (errno == ENOENT) return;
        lib_sleep(1);
    }
}

int tell_master(const char *cmd) {
    if (!get_expire_mode()) return 0;
    imsg("expirer: tell_master(%s)\n", cmd);
    std::string path = work("tellmast.dat"), tmp = work("tellmast.tmp");
    if (exists(path.c_str())) {
        emsg("expirer: tellmast.dat already exists\n");
        return 0;
    }
    if (!writer_running()) {
        imsg("expirer: no writing server runs, going on without it\n");
        return 0;
    }
    FILE *f = fopen(tmp.c_str(), "we");
    if (!f) {
        emsg("expirer: couldn't create tellmast.dat\n");
        return 0;
    }
    if (fputs(cmd, f) < 0) {
        emsg("expirer: error writing to tellmast.dat\n");
        fclose(f);
        unlink(tmp.c_str());
        return 0;
    }
    if (fclose(f) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        emsg("expirer: couldn't close tellmast.dat (%s)\n", strerror(errno));
        unlink(tmp.c_str());
        return 0;
    }
    for (int ticks = 1; exists(path.c_str()); ticks++) {
        int waits = ticks / kTicksPerSecond;
        if (ticks % kTicksPerSecond == 0 && waits % kTellWarnEvery == 30)
            wmsg("Expire waiting on vopal master, it's taking a long time...\n");
        if (!writer_running()) {
            emsg("expirer: the writing server ended before it carried out %s\n", cmd);
            unlink(path.c_str());
            return 0;
        }
        lib_msleep(kTickMs);
    }
    return 1;
}

const char *check_master_command() {
    static char buf[kLine + 1];
    hold_writer_lock();
    std::string path = work("tellmast.dat");
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return nullptr;
    if (!read_command(f, buf)) {
        emsg("master: could not read expire command\n");
        lib_sleep(1);
        if (!read_command(f, buf)) {
            if (fclose(f) != 0) emsg("error: tell master: couldn't close tellmast.dat\n");
            return nullptr;
        }
        imsg("master: Got the command on the second read\n");
    }
    if (fclose(f) != 0) emsg("expirer: couldn't close tellmast.dat (%s)\n", strerror(errno));
    return buf;
}

int signal_command_done() {
    std::string path = work("tellmast.dat");
    if (remove_retry(path, kDoneTries, 1)) return 1;
    emsg("master: couldn't signal command completion - could not remove tellmast.dat (%s)\n", strerror(errno));
    return 0;
}

int signal_wait(bool (*alive)()) {
    std::string path = work("tellmast.dat");
    for (int t = 0; t < kSignalWaitMax * kTicksPerSecond; t++) {
        if (exists(path.c_str())) {
            if (remove_retry(path, kDoneTries, 1)) return 1;
            emsg("master: signal_wait timed out trying to remove tellmast.dat (%s)\n", strerror(errno));
            return 0;
        }
        if (alive && !alive()) {
            emsg("master: signal_wait gives up, the process that was to write tellmast.dat has ended\n");
            return 0;
        }
        lib_msleep(kTickMs);
    }
    emsg("master: signal_wait never found tellmast.dat (%s)\n", strerror(errno));
    return 0;
}

// ---- Time slice ---------------------------------------------------------------------------

int expire_quanta() {
    if (quanta) return quanta;
    int q = number(C_EXPIRE_QUANTA);
    if (q == 0) {
        int space = number(C_DISKSPACE);
        q = 1;
        if (space > 2000) q = 2;
        if (number(C_SLAVE_N) > 0) q = 4;
        if (space > 10000) q = 4;
        if (get_expire_mode()) q = 30;
    }
    return quanta = q;
}

long long expire_slice_start() { return lib_mono_ms(); }

int expire_slice_over(long long start, int done, int share) {
    if (done <= 0) return 0;  // every slice moves its job on
    long long ran = expire_slice_start() - start;
    if (get_expire_mode()) return ran > 1000LL * expire_quanta();
    return (share > 0 && done >= share) || ran >= kServeSliceMs;
}

void roserv_reset() {
    readonly_n = 0;
    writer_lock = -1;  // its descriptor went with the test that took it
    flush_p = ro_p = Pause{};
    flush_h = ro_h = Held{};
    changes_told = 0;
    change_seen.clear();
    raised_sleep = false;
    post_counter = 0;
    quanta = 0;
}
