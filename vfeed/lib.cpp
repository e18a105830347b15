// lib.cpp: the feeder daemons' runtime: the running program, paths, text
// and time helpers.
// Owns the registered LibProgram and the static result buffers of the path
// and word functions. Paths are built from the settings of ini.cpp; a path
// longer than its buffer is cut (it then names no file, which the callers
// report as a failed open).

#include "vfeed/lib.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vfeed/ini.h"
#include "vfeed/msg.h"

namespace vfeed {

namespace {

constexpr int kPathMax = 2048;  // a directory setting holds at most a 998-byte line
constexpr int kWordMax = 499;   // get_word keeps this much of a word
constexpr int kNcCopy = 999;    // strstrnc compares copies this long
constexpr int kSiteMax = 200;   // characters of a site name in its file names

LibProgram prog{LIB_VFEED, nullptr, nullptr, nullptr, 0};

// dir "/" name; vudp gives the bare name for an unset directory.
const char *join(char *buf, int key, const char *name) {
    const char *dir = ini_get(key);
    if (!*dir && lib_isvudp())
        snprintf(buf, kPathMax, "%s", name);
    else
        snprintf(buf, kPathMax, "%s/%s", dir, name);
    return buf;
}

// strchr also matches the terminating NUL, so c is tested first. Without that test the skip loop
// in token_split would run past the end of its text.
bool is_sep(char c, const char *seps) { return c && strchr(seps, c); }

// Returns the length kept, not the length asked for. With size 5 and n 8, four characters are
// stored and the NUL goes to buf[4]. A size of 0 or less leaves buf untouched.
int copy_line(const char *from, int n, char *buf, int size) {
    if (size <= 0) return 0;
    if (n > size - 1) n = size - 1;
    memcpy(buf, from, (size_t)n);
    buf[n] = 0;
    return n;
}

}  // namespace

// ---- The running program --------------------------------------------------------

void lib_program(const LibProgram &p) { prog = p; }
const LibProgram &lib_prog() { return prog; }
int lib_isvudp() { return prog.kind == LIB_VUDP; }

// ---- Paths ----------------------------------------------------------------------

const char *file_vopal() {
    const char *env = getenv("VOPAL_CONFIG");
    // A variable that is set but empty counts as unset.
    return env && *env ? env : "/etc/vopal.conf";
}

const char *file_work(const char *name) {
    static char buf[kPathMax];
    return join(buf, I_WORKAREA, name);
}

const char *file_config(const char *name) {
    static char buf[kPathMax];
    return join(buf, I_CONFIG, name);
}

const char *file_log(const char *name) {
    static char buf[kPathMax];
    return join(buf, I_LOGDIR, name);
}

const char *file_exe(const char *name) {
    static char buf[kPathMax];
    snprintf(buf, kPathMax, "%s/%s", ini_get(I_CONFIG), name);
    return buf;
}

const char *file_spool(int n) {
    // The check keeps the index inside the spool keys. n = 30 would give I_SPOOL + 30, which is
    // I_VFEED_NREAD and no directory.
    if (n < 0 || n > 29) return "bad_spool";
    return ini_get(I_SPOOL + n);
}

const char *feed_fname(const char *site, const char *ending) {
    // One buffer serves all five wrappers below, so file_feed overwrites what file_send returned.
    // Copy a path before asking for the second one.
    static char buf[kPathMax];
    char name[kSiteMax + 1];
    ncpy(name, site, kSiteMax);
    // Only the site part is changed, and the ending keeps its dot. Site "a.b:119" with ".send"
    // gives "a_b_119.send" in the work area.
    for (char *p = name; *p; p++)
        if (*p == '.' || *p == ':') *p = '_';
    const char *dir = ini_get(I_WORKAREA);
    if (!*dir && lib_isvudp())
        snprintf(buf, kPathMax, "%s%s", name, ending);
    else
        snprintf(buf, kPathMax, "%s/%s%s", dir, name, ending);
    return buf;
}

const char *file_send(const char *site) { return feed_fname(site, ".send"); }
const char *file_feed(const char *site) { return feed_fname(site, ".feed"); }
const char *file_feedlog(const char *site) { return feed_fname(site, ".log"); }
const char *file_sendtmp(const char *site) { return feed_fname(site, ".vfeed"); }
const char *file_sendupto(const char *site) { return feed_fname(site, ".dup"); }

// Goes through file_work, so an earlier result of file_work is overwritten as well.
const char *file_bque(int n) {
    static char buf[kPathMax];
    snprintf(buf, kPathMax, "%s/q_%d.que", file_work("vfeed"), n);
    return buf;
}

const char *file_bque_tmp(int n) {
    static char buf[kPathMax];
    snprintf(buf, kPathMax, "%s/q_%d.tmp", file_work("vfeed"), n);
    return buf;
}

const char *file_tpl(const char *name) {
    static char buf[kPathMax];
    snprintf(buf, kPathMax, "tpl/%s", name);
    return buf;
}

const char *file_root(const char *name) { return name; }

const char *file_user(int uid) {
    static char buf[kPathMax];
    // Users are grouped by hundreds, so uid 1234 gives "users/u12/1234/u_info.dat". The path is
    // relative and depends on the current directory.
    snprintf(buf, kPathMax, "users/u%d/%d/u_info.dat", uid / 100, uid);
    return buf;
}

const char *file_user_file(int uid, const char *name) {
    static char buf[kPathMax];
    snprintf(buf, kPathMax, "users/u%d/%d/%s", uid / 100, uid, name);
    return buf;
}

const char *file_item_idx(int g, int n) {
    static char buf[kPathMax];
    snprintf(buf, kPathMax, "items/%d/i_%d.idx", g, n);
    return buf;
}

const char *file_item_itm(int g, int n) {
    static char buf[kPathMax];
    snprintf(buf, kPathMax, "items/%d/i_%d.itm", g, n);
    return buf;
}

// ---- Files ------------------------------------------------------------------------

time_t file_mtime(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    time_t t = fstat(fd, &st) == 0 ? st.st_mtime : 0;
    close(fd);
    return t;
}

// Asks the descriptor, so bytes still waiting in the stream's own buffer are not counted.
long long file_size(FILE *f) {
    struct stat st;
    if (!f || fstat(fileno(f), &st) != 0) {
        emsg("FATAL Could not get file length\n");
        return 0;
    }
    return (long long)st.st_size;
}

// An empty file also gives 0, so the result alone does not tell it from a missing or unreadable
// one.
long long lib_filesize(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    long long n = fstat(fd, &st) == 0 ? (long long)st.st_size : 0;
    close(fd);
    return n;
}

int lib_exists(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is an ordinary answer and stays silent. Other reasons, such as a refused
        // permission, are logged, though the result is 0 for them too.
        if (errno != ENOENT) imsg("lib_exists(%s) %s\n", path, strerror(errno));
        return 0;
    }
    close(fd);
    return 1;
}

int lib_mkdir(const char *path) {
    char dir[kPathMax];
    ncpy(dir, path, kPathMax - 1);
    // Cuts the path at each separator in turn and makes the directory named so far. "/a/b/c" makes
    // "/a" and "/a/b" but not "c", which has no separator after it.
    for (size_t i = 2; dir[i]; i++) {
        if (dir[i] != '/' && dir[i] != '\\') continue;
        char c = dir[i];
        dir[i] = 0;
        // The result is ignored because a directory that already exists fails here too. The return
        // value of 1 therefore does not prove that the directories are there.
        mkdir(dir, 0770);
        dir[i] = c;
    }
    return 1;
}

int lib_readline(FILE *f, char *buf, int size) {
    // c is an int so that a byte of value 255 is not taken for EOF.
    int n = 0, c;
    bool cut = false, any = false;
    while ((c = getc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (n < size - 1)
            buf[n++] = (char)c;
        else
            cut = true;
    }
    // any tells an empty line, which returns 1 with "", from the end of the file, which returns 0
    // and leaves buf as it was. A last line without a line feed still counts as a line.
    if (!any) return 0;
    if (n > 0 && buf[n - 1] == '\r') n--;
    buf[n] = 0;
    return cut ? 2 : 1;
}

int lib_writefile(const char *path, const char *text, size_t len) {
    char tmp[kPathMax + 8];
    // The temporary file lies in the same directory as path, so the rename stays on one file
    // system and a reader finds either the old file or the whole new one.
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    size_t off = 0;
    while (off < len) {
        // A write may take only part of the text. off remembers how far it got, and the next round
        // goes on from there.
        ssize_t w = write(fd, text + off, len - off);
        if (w <= 0) break;
        off += (size_t)w;
    }
    int err = off == len ? 0 : errno;
    // close can report a write error that came late, so it is checked before the rename. The first
    // error is the one kept.
    if (close(fd) != 0 && !err) err = errno;
    if (!err && rename(tmp, path) != 0) err = errno;
    if (err) {
        unlink(tmp);
        // unlink may change errno, so the saved reason is put back for the caller.
        errno = err;
        return 0;
    }
    return 1;
}

int lib_rewrite(const char *path, void (*fill)(FILE *f, void *arg), void *arg) {
    char *text = nullptr;
    size_t len = 0;
    FILE *m = open_memstream(&text, &len);
    if (!m) return 0;
    fill(m, arg);
    // text and len are final only after the stream is closed, so this must come before they are
    // used. The buffer then belongs to this function, which frees it below.
    fclose(m);
    int ok = lib_writefile(path, text, len);
    int err = errno;
    free(text);
    errno = err;
    return ok;
}

// ---- Text ---------------------------------------------------------------------------

char *ncpy(char *dst, const char *src, int n) {
    // dst needs room for n + 1 bytes, as the NUL comes on top of the n characters. That is why
    // callers pass their buffer size less one.
    int i = 0;
    for (; i < n && src[i]; i++) dst[i] = src[i];
    dst[i] = 0;
    return dst;
}

const char *mystrchr(const char *s, int c) {
    if (!c) return nullptr;
    return strchr(s, c);
}

const char *mystrstr(const char *s, const char *pat) {
    if (!*pat) return nullptr;
    return strstr(s, pat);
}

char *strlwr(char *s) {
    // Only A to Z change, whatever the locale. Bytes above 127 stay as they are.
    for (char *p = s; *p; p++)
        if (*p >= 'A' && *p <= 'Z') *p = (char)(*p - 'A' + 'a');
    return s;
}

char *strupr(char *s) {
    for (char *p = s; *p; p++)
        if (*p >= 'a' && *p <= 'z') *p = (char)(*p - 'a' + 'A');
    return s;
}

// Words end at a blank or tab only. Unlike in conf_word, a CR or LF stays part of the word.
const char *get_word(const char *text, int n) {
    static char buf[kWordMax + 1];
    const char *p = text;
    for (int i = 0;; i++) {
        while (*p == ' ' || *p == '\t') p++;
        if (!*p) break;
        const char *end = p;
        while (*end && *end != ' ' && *end != '\t') end++;
        if (i == n) {
            copy_line(p, (int)(end - p), buf, kWordMax + 1);
            return buf;
        }
        p = end;
    }
    buf[0] = 0;
    return buf;
}

int conf_word(const char *line, int n, char *buf, int size) {
    const char *seps = " \t\r\n";
    const char *p = line;
    for (int i = 0;; i++) {
        p += strspn(p, seps);
        if (!*p) break;
        int len = (int)strcspn(p, seps);
        // The length returned is that of the kept part, so a word cut to fit reports size - 1.
        if (i == n) return copy_line(p, len, buf, size);
        p += len;
    }
    if (size > 0) buf[0] = 0;
    return 0;
}

int strcmpnc(const char *a, const char *b) { return strcasecmp(a, b); }
int strncmpnc(const char *a, const char *b, int n) { return strncasecmp(a, b, (size_t)n); }

const char *strstrnc(const char *text, const char *sub) {
    char t[kNcCopy + 1], s[kNcCopy + 1];
    strlwr(ncpy(t, text, kNcCopy));
    strlwr(ncpy(s, sub, kNcCopy));
    if (!*s) return nullptr;
    const char *at = strstr(t, s);
    // Lowering the case keeps every character in its place, so an offset in the copy is valid in
    // text. "id" in "Message-ID" is found at offset 8. Only the first 999 characters of text are
    // searched.
    return at ? text + (at - t) : nullptr;
}

int get_line(const char *text, int *pos, char *buf, int size) {
    const char *from = text + *pos;
    // With "ab\r\ncd" and *pos 0, buf gets "ab" and *pos becomes 4. The next call finds no CR,
    // returns 0 and leaves *pos at 4. A line too long for buf is cut, but *pos still moves past
    // all of it.
    const char *cr = strchr(from, '\r');
    if (!cr) return 0;
    copy_line(from, (int)(cr - from), buf, size);
    *pos = (int)(cr - text) + (cr[1] ? 2 : 1);
    return 1;
}

int get_line_lf(const char *text, int *pos, char *buf, int size) {
    const char *from = text + *pos;
    // Only the LF is taken off, so a CR before it stays at the end of buf.
    const char *lf = strchr(from, '\n');
    if (!lf) return 0;
    copy_line(from, (int)(lf - from), buf, size);
    *pos = (int)(lf - text) + 1;
    return 1;
}

int token_split(char *text, char **tokens, const char *seps, int max) {
    int n = 0;
    char *p = text;
    for (;;) {
        while (is_sep(*p, seps)) p++;
        if (!*p) break;
        // One entry is held back for the final null. With max 3, "a b c" gives "a" and "b", and
        // the rest is logged and dropped.
        if (n >= max - 1) {
            imsg("Too many tokens in this header line %d %d\n", n, max);
            break;
        }
        tokens[n++] = p;
        while (*p && !is_sep(*p, seps)) p++;
        // Ends the token inside text itself, so the tokens live only as long as text does. At the
        // end of text p stays on the NUL, which ends the outer loop.
        if (*p) *p++ = 0;
    }
    if (max > 0) tokens[n] = nullptr;
    return n;
}

void bar_encode(char *text) {
    for (char *p = text; *p; p++) {
        if (*p == '|')
            *p = ':';
        else if (*p == '\r')
            *p = (char)200;
        else if (*p == '\n')
            *p = (char)201;
    }
}

void bar_decode(char *text) {
    for (char *p = text; *p; p++)
        if (*p == '|') *p = ':';
}

// ---- Time and process --------------------------------------------------------------

const char *lib_showtime() {
    static char buf[32];
    time_t now = time(nullptr);
    struct tm tm;
    // %e pads the day to two places, which keeps the text at 19 characters, the width the log
    // lines print.
    if (!localtime_r(&now, &tm) || !strftime(buf, sizeof buf, "%a %b %e %H:%M:%S", &tm))
        return "badtimebadtimebadtime";
    return buf;
}

const char *lib_web_date() {
    static char buf[40];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

int host_id() {
    imsg("Should get hostid from config file \n");
    return 23;
}

const char *mygetenv() {
    imsg("mygetenv\n");
    return "";
}

void lib_usleep(long us) {
    if (us <= 0) return;
    // 1500000 microseconds become 1 second and 500000000 nanoseconds.
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    // When a signal interrupts the sleep, nanosleep stores the time left in ts, so the next round
    // sleeps only the remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void lib_msleep(int ms) { lib_usleep((long)ms * 1000); }

void lib_sleep(int s) {
    // sleep returns early when a signal is handled, so vudp can wake before its time. The vfeed
    // branch sleeps the full span.
    if (lib_isvudp())
        sleep((unsigned)s);
    else
        lib_msleep(s * 1000);
}

long long lib_msec() {
    static time_t base;
    timeval tv;
    gettimeofday(&tv, nullptr);
    // Starting a day back makes the first result at least 86400000, so it is never 0. The value
    // follows the system clock and jumps when that is set.
    if (!base) base = tv.tv_sec - 86400;
    return (long long)(tv.tv_sec - base) * 1000 + tv.tv_usec / 1000;
}

void lib_detach() {
    // Text still buffered would be copied into the child and could be written twice, once by each
    // process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return;  // stays in the foreground rather than not running at all
    if (pid > 0) exit(0);
    setsid();
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    // When /dev/null itself came back as 0, 1 or 2, closing it would undo one of the redirections
    // just made.
    if (fd > 2) close(fd);
}

}  // namespace vfeed
