// path.cpp: directory paths, the control password file and schedule tests.
//
// Before touching it:
// - Path results live in one static buffer per function, so that a caller
//   may hold file_work and file_log results at the same time.
// - vopalctl.pass holds the password and nothing else (no line feed). It is
//   only ever replaced whole: written to "vopalctl.pass.<pid>" with mode 0600,
//   synced and renamed over the old file, so a reader sees the old password
//   or the new one, never a part. A missing file is linked into place
//   instead, only where none is yet: the processes of a set that start
//   together all find it missing, and all must keep the first one's. A
//   file that exists but cannot be opened is left alone (it may be the
//   administrator's), which leaves no password.
#include "lib/path.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/hooks.h"
#include "lib/match.h"

namespace {

constexpr int kPathSize = 300;   // path buffers: 299 characters and the NUL (fixed)
constexpr int kPassRead = 19;    // characters of the first line taken as the password
constexpr int kPassDigits = 16;  // digits of a new random password (fits in kPassRead)
constexpr int kWordSize = 100;   // a word of a time specification: 99 characters
constexpr int kListSize = 101;   // a time list: 100 characters

void join(char *buf, const char *dir, const char *name) {
    size_t n = strlen(dir);
    const char *slash = (n > 0 && dir[n - 1] != '/') ? "/" : "";
    snprintf(buf, kPathSize, "%s%s%s", dir, slash, name ? name : "");
}

const char *join_setting(char *buf, int key, const char *name) {
    join(buf, config_get(key), name);
    return buf;
}

// ---- Password file ---------------------------------------------------------

void pass_path(char *buf) { snprintf(buf, kPathSize, "%s", file_work("vopalctl.pass")); }

// 1 with the first word in out, 0 when the file opened but held no word,
// -1 when it is missing, -2 when it exists but cannot be read.
int read_pass(const char *path, char *out) {
    FILE *f = fopen(path, "re");
    if (!f) return errno == ENOENT ? -1 : -2;
    char line[kPassRead + 1];
    if (!fgets(line, sizeof line, f)) line[0] = '\0';
    fclose(f);
    size_t start = strspn(line, "\n\t ");
    size_t len = strcspn(line + start, "\n\t ");
    if (len == 0) return 0;
    memcpy(out, line + start, len);
    out[len] = '\0';
    return 1;
}

bool write_all(int fd, const char *text, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        len -= size_t(n);
    }
    return true;
}

// fresh: the file is missing, and one another process put in place
// meanwhile is kept (1 all the same).
int write_pass(const char *text, bool fresh = false) {
    char path[kPathSize], tmp[kPathSize + 16];
    pass_path(path);
    snprintf(tmp, sizeof tmp, "%s.%d", path, int(getpid()));
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok =
        fd >= 0 && fchmod(fd, 0600) == 0 && write_all(fd, text, strlen(text)) && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (ok && fresh && (link(tmp, path) == 0 || errno == EEXIST)) {
        unlink(tmp);
        return 1;
    }
    // (Also where the file system has no links.)
    if (ok && rename(tmp, path) != 0) ok = false;
    if (!ok) {
        int e = errno;
        if (fd >= 0) unlink(tmp);
        errno = e;
        filemsg("Can't write %s \n", path);
        return 0;
    }
    return 1;
}

// A new random password (decimal digits from getrandom) into text; false
// after logging "Can't write %s \n".
bool random_pass(char (&text)[kPassDigits + 1]) {
    uint64_t r;
    if (getrandom(&r, sizeof r, 0) != ssize_t(sizeof r)) {
        char path[kPathSize];
        pass_path(path);
        filemsg("Can't write %s \n", path);
        return false;
    }
    for (int i = 0; i < kPassDigits; i++) {
        text[i] = char('0' + r % 10);
        r /= 10;
    }
    text[kPassDigits] = '\0';
    return true;
}

// ---- Time lists ------------------------------------------------------------

bool parse_int(const char *from, const char *to, int *out) {
    if (from == to) return false;
    auto [end, ec] = std::from_chars(from, to, *out);
    return ec == std::errc() && end == to;
}

bool item_matches(int number, const char *item) {
    const char *dash = strchr(item, '-');
    if (!dash) {
        char text[16];
        snprintf(text, sizeof text, "%d", number);
        return match_wild(item, text);
    }
    int lo, hi;
    if (!parse_int(item, dash, &lo) || !parse_int(dash + 1, item + strlen(item), &hi)) return false;
    if (lo < hi) return number >= lo && number <= hi;
    if (lo == hi) return number == lo;  // a one-number range, not the whole day
    return number >= lo || number <= hi;
}

// Copies the n-th blank-separated word (from 0) of spec, at most 99 characters.
void spec_word(const char *spec, int n, char *out) {
    out[0] = '\0';
    const char *p = spec ? spec : "";
    for (int i = 0;; i++) {
        p += strspn(p, " \t");
        size_t len = strcspn(p, " \t");
        if (len == 0) return;
        if (i == n) {
            snprintf(out, kWordSize, "%.*s", int(len), p);
            return;
        }
        p += len;
    }
}

bool local_now(struct tm *tm) {
    time_t now = time(nullptr);
    return localtime_r(&now, tm) != nullptr;
}

}  // namespace

// ---- Paths -----------------------------------------------------------------

const char *file_config(const char *name) {
    static char buf[kPathSize];
    return join_setting(buf, C_CONFIG, name);
}

const char *file_exe(const char *name) {
    static char buf[kPathSize];
    return join_setting(buf, C_CONFIG, name);
}

const char *file_hist(const char *name) {
    static char buf[kPathSize];
    return join_setting(buf, C_HISTORY, name);
}

const char *file_work(const char *name) {
    static char buf[kPathSize];
    return join_setting(buf, C_WORKAREA, name);
}

const char *file_log(const char *name) {
    static char buf[kPathSize];
    return join_setting(buf, C_LOGDIR, name);
}

const char *file_fts(const char *name) {
    static char buf[kPathSize];
    join(buf, get_fts_dir(), name);
    return buf;
}

const char *file_spool(int area, const char *name) {
    static char buf[kPathSize];
    const char *dir = lib_hooks.db_spool_dir(area);
    join(buf, dir ? dir : "", name);
    return buf;
}

const char *get_fts_dir() {
    const char *fts = config_get(C_FTS_DIR);
    return *fts ? fts : config_get(C_WORKAREA);
}

// ---- Control password ------------------------------------------------------

const char *conf_getpass() {
    static char pass[kPassRead + 1];
    char path[kPathSize];
    pass_path(path);
    int got = read_pass(path, pass);
    if (got == 1) return pass;
    if (got == -2) {
        filemsg("conf: cannot read the control password file %s\n", path);
        return nullptr;
    }
    if (got == 0) emsg("vopalctl.pass was blank\n");  // replaced whole below
    char text[kPassDigits + 1];
    bool written = got == 0 ? conf_setpass() != 0 : random_pass(text) && write_pass(text, true);
    if (!written) return nullptr;
    if (read_pass(path, pass) == 1) return pass;
    emsg("conf: no control password in %s after creating it\n", path);
    return nullptr;
}

int conf_setpass() {
    char text[kPassDigits + 1];
    return random_pass(text) ? write_pass(text) : 0;
}

int conf_setapass(const char *password) { return write_pass(password ? password : ""); }

// ---- Time specifications ---------------------------------------------------

int conf_isat(const char *spec) {
    char minutes[kWordSize], hours[kWordSize];
    spec_word(spec, 0, minutes);
    spec_word(spec, 1, hours);
    struct tm tm;
    if (!local_now(&tm)) return 0;
    return time_match(tm.tm_min, minutes) && time_match(tm.tm_hour, hours);
}

int conf_isat_hour(const char *spec) {
    char hours[kWordSize];
    spec_word(spec, 1, hours);
    struct tm tm;
    if (!local_now(&tm)) return 0;
    return time_match(tm.tm_hour, hours);
}

int time_match(int number, const char *list) {
    char copy[kListSize];
    snprintf(copy, sizeof copy, "%s", list ? list : "");
    char *save = nullptr;
    for (char *item = strtok_r(copy, ",", &save); item; item = strtok_r(nullptr, ",", &save))
        if (item_matches(number, item)) return 1;
    return 0;
}
