// file.cpp: open and close wrappers, file queries, directories, path names
// and the expire-mode flag.
//
// Close-on-exec is asked for in the open call itself (O_CLOEXEC, fopen's
// "e"), never set afterwards: a thread that spawns a program between an
// open and a later fcntl would hand the descriptor on.
// The two open counters only feed debug lines; descriptors opened elsewhere
// and closed here can drive them below zero, which is harmless.
// Free space is computed in 64 bits from f_bavail x f_frsize, and a failed
// statvfs is a failure (-1), never a made-up amount of space.
#include "lib/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/hooks.h"
#include "lib/match.h"
#include "lib/path.h"
#include "lib/vopal.h"
#include "lib/words.h"

namespace {

constexpr int kPathCopy = 600;        // lib_createdir, lib_dir_split: 599 characters
constexpr int kPartMax = 100;         // lib_dir_split's parts
constexpr int kSamePathMax = 200;     // lib_samepath
constexpr int kFeedBuf = 400;         // feed_fname
constexpr int kFeedSiteMax = 200;
constexpr int kFeedExtMax = 20;
constexpr int kSpoolBuf = 200;        // sys_gdir, sys_gname, sys_iname
constexpr int kAppendPiece = 589;     // lib_append reads this much at a time
constexpr int kTestFilesMax = 1000;   // lib_test_files
constexpr long long kNoCheckSpace = 4000000;  // NOSPACECHECK: "plenty", in thousands of bytes
// Whoever meets a null-stream close is asked to report it here.
constexpr const char *kSupport = "the vopal maintainers <usenet@localhost>";

int open_plain;    // descriptors opened by xopen and not closed
int open_streams;  // streams opened by xfopen and not closed
int expire_mode;
int wild_total;

char samepath_buf[kSamePathMax + 1];
char feed_buf[kFeedBuf];
char gdir_buf[kSpoolBuf];
char gname_buf[kSpoolBuf];
char iname_buf[kSpoolBuf];
int gname_group = -1;  // sys_gname's last call
int gname_article = -1;

// The group's directory below SPOOL: its lower-case name with dots as "/".
void group_path(int group, char *out, int size) {
    lprintf(out, size, "%s", lib_hooks.group_namelc_x(group, __FILE__, __LINE__));
    lib_tounix(out);
}

// Builds the old spool layout's file for a group's block of 100 articles.
void spool_name(char *buf, int group, int article, const char *ext) {
    if (config_true(C_DIRFAST)) {
        lprintf(buf, kSpoolBuf, "%s/%d_%d00%s", config_get(C_SPOOL),
                lib_hooks.group_getgroupid(group), article / 100, ext);
        imsg("fast unix {%s} \n", buf);
        return;
    }
    char dir[kSpoolBuf];
    group_path(group, dir, sizeof dir);
    lprintf(buf, kSpoolBuf, "%s/%s/%d00%s", config_get(C_SPOOL), dir, article / 100, ext);
}

// Copies from into to; false on a read or write error.
bool copy_stream(FILE *from, FILE *to) {
    char piece[kAppendPiece];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, from)) > 0)
        if (fwrite(piece, 1, n, to) != n) return false;
    return !ferror(from);
}

bool stat_path(const char *path, struct stat *st) { return path && stat(path, st) == 0; }

}  // namespace

// ---- Opening and closing -------------------------------------------------------

FILE *myfopen(const char *path, const char *mode) {
    if (!path || !mode) return nullptr;
    char m[16];
    if (strlen(mode) > sizeof m - 2) {  // no mode is this long; keep the promise anyway
        FILE *f = fopen(path, mode);
        if (f) fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
        return f;
    }
    lprintf(m, sizeof m, "%se", mode);
    return fopen(path, m);
}

FILE *xfopen(const char *path, const char *mode) {
    FILE *f = myfopen(path, mode);
    if (f) {
        open_streams++;
        dmsg("lib: file: xfopen %d {%s} Totals (%d:%d)\n", fileno(f), path, open_plain,
             open_streams);
    }
    return f;
}

FILE *fopen_log(const char *path, const char *mode) { return xfopen(path, mode); }

int xfclose(FILE *f) {
    if (f) dmsg("lib: file: xfclose %d \n", fileno(f));
    open_streams--;
    int r = myfclosep(&f);
    if (r != 0) filemsg("lib: xfclose failed\n");
    return r;
}

int myfclosep(FILE **place) {
    if (!place || !*place) {
        emsg("Attempted to close null file handle, please send drwtsn32.log file to %s\n",
             kSupport);
        abort();
    }
    int r = fclose(*place);
    *place = nullptr;
    return r;
}

int xopen(const char *path, int flags, int mode) {
    int fd = open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0) open_plain++;
    dmsg("lib: file: xopen %d {%s} acces=%d Totals (%d:%d)\n", fd, path, flags, open_plain,
         open_streams);
    return fd;
}

int open_log(const char *path, int flags, int mode) { return xopen(path, flags, mode); }

int xclose(int fd) {
    dmsg("lib: file: xclose %d \n", fd);
    open_plain--;
    int r = close(fd);
    if (r != 0) filemsg("XClose error \n");
    return r;
}

// ---- File queries --------------------------------------------------------------

int lib_exists(const char *path) {
    FILE *f = fopen_log(path, "r");
    if (!f) return 0;
    xfclose(f);
    return 1;
}

void lib_mkfile(const char *path) {
    FILE *f = xfopen(path, "a");
    if (f) xfclose(f);
}

long long file_length(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        filemsg("FATAL Could not get file length\n");
        return 0;
    }
    return st.st_size;
}

long long lib_length_file(const char *path) {
    struct stat st;
    return stat_path(path, &st) ? st.st_size : 0;
}

long long lib_filesize(const char *path) {
    struct stat st;
    if (stat_path(path, &st)) return st.st_size;
    dmsg("lib: Can't open {%s} \n", path ? path : "");
    return -1;
}

time_t lib_cdate(const char *path) {
    struct stat st;
    if (stat_path(path, &st)) return st.st_mtime;
    dmsg("lib: Can't open {%s} \n", path ? path : "");
    return -1;
}

time_t lib_file_mod(const char *path) {
    struct stat st;
    return stat_path(path, &st) ? st.st_mtime : 0;
}

long long lib_freespace(const char *path) {
    if (config_true(C_NOSPACECHECK)) return kNoCheckSpace;
    struct statvfs sv;
    if (!path || statvfs(path, &sv) != 0) {
        filemsg("statfs failed for %s\n", path ? path : "");
        return -1;
    }
    unsigned long long bytes =
        static_cast<unsigned long long>(sv.f_bavail) * static_cast<unsigned long long>(sv.f_frsize);
    long long k = static_cast<long long>(bytes / 1000);
    dmsg("lib: Free space for %s, %lld blocks of %lld bytes = %lldk\n", path,
         static_cast<long long>(sv.f_bavail), static_cast<long long>(sv.f_frsize), k);
    return k;
}

int lib_pused() {
    int total = lib_hooks.db_total_space();
    if (total <= 0) total = 30;
    return lib_hooks.diskuse_get() / total;
}

// ---- Directories and paths -----------------------------------------------------

void lib_createdir(const char *path) {
    if (!path) return;
    dmsg("lib: createdir (%s) \n", path);
    char copy[kPathCopy];
    lprintf(copy, sizeof copy, "%s", path);
    size_t len = strlen(copy);
    if (len <= 1) return;
    for (size_t i = 2; i < len; i++) {
        if (copy[i] != '/' && copy[i] != '\\') continue;
        copy[i] = 0;
        mkdir(copy, 0770);  // an existing directory is fine; other failures show at the open
        copy[i] = '/';
    }
}

int lib_rmdir(const char *path) { return path && remove(path) == 0; }

void s_wild(Sary a, const char *directory, const char *pattern) {
    wild_total = 0;
    s_clear(a);
    DIR *d = directory ? opendir(directory) : nullptr;  // glibc opens it close-on-exec
    if (!d) {
        dmsg("lib: Could not read any files %s \n", directory ? directory : "");
        return;
    }
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (!match_wild(pattern, e->d_name)) continue;
        s_add(a, e->d_name);
        wild_total++;
    }
    closedir(d);
}

int lib_wild_total() { return wild_total; }

void lib_dir_split(const char *path, char *directory, char *name) {
    name[0] = 0;
    char copy[kPathCopy];
    lprintf(copy, sizeof copy, "%s", path ? path : "");
    char *split = nullptr;
    for (char *p = copy; *p; p++)
        if (*p == '/' || *p == ':' || *p == '\\' || *p == ']') split = p;
    if (!split) {
        emsg("Split directory failed {%s} \n", copy);
        return;
    }
    ncpy(name, split + 1, kPartMax);
    if (*split == ']') split++;  // a bracketed directory keeps its bracket
    *split = 0;
    ncpy(directory, copy, kPartMax);
}

const char *lib_samepath(const char *path, const char *name) {
    const char *last = nullptr;
    for (const char *p = path ? path : ""; *p; p++)
        if (*p == '/' || *p == '\\') last = p;
    if (!last) {
        lprintf(samepath_buf, sizeof samepath_buf, "%s", name ? name : "");
        return samepath_buf;
    }
    int keep = static_cast<int>(last - path) + 1;
    if (keep > kSamePathMax) keep = kSamePathMax;
    lprintf(samepath_buf, sizeof samepath_buf, "%.*s%s", keep, path, name ? name : "");
    return samepath_buf;
}

const char *feed_fname(const char *site, const char *ext) {
    char name[kFeedSiteMax + kFeedExtMax + 1];
    int n = 0;
    for (const char *p = site ? site : ""; *p && n < kFeedSiteMax; p++)
        name[n++] = (*p == '.' || *p == ':') ? '_' : *p;
    lprintf(name + n, sizeof name - n, "%.*s", kFeedExtMax, ext ? ext : "");
    lprintf(feed_buf, sizeof feed_buf, "%s", file_work(name));
    return feed_buf;
}

char *lib_tounix(char *text) {
    for (char *p = text; p && *p; p++) {
        if (*p == '.') *p = '/';
        else if (*p == '&' || *p == '\'') *p = '#';
    }
    return text;
}

const char *sys_gdir(int group) {
    char dir[kSpoolBuf];
    group_path(group, dir, sizeof dir);
    lprintf(gdir_buf, sizeof gdir_buf, "%s/%s", config_get(C_SPOOL), dir);
    return gdir_buf;
}

const char *sys_gname(int group, int article) {
    if (group == gname_group && article == gname_article) return gname_buf;
    spool_name(gname_buf, group, article, ".itm");
    gname_group = group;
    gname_article = article;
    return gname_buf;
}

const char *sys_iname(int group, int article) {
    spool_name(iname_buf, group, article, ".idx");
    return iname_buf;
}

int lib_append(const char *from, const char *to) {
    FILE *in = xfopen(from, "r");
    if (!in) return 0;
    FILE *out = xfopen(to, "a");
    if (!out) {
        filemsg("Can't open output file (%s)\n", to ? to : "");
        xfclose(in);
        return 0;
    }
    bool copied = copy_stream(in, out);
    int err = errno;
    xfclose(in);
    bool closed = xfclose(out) == 0;  // the last piece is written at the close
    if (copied && closed) return 1;
    if (copied) err = errno;
    errno = err;
    filemsg("lib: append of %s to %s failed\n", from, to);
    return 0;
}

int lib_test_files() {
    std::vector<int> fds;
    char name[32];
    for (int i = 0; i < kTestFilesMax; i++) {
        lprintf(name, sizeof name, "test%d.tmp", i);
        int fd = xopen(file_work(name), O_WRONLY | O_CREAT, 0770);
        if (fd < 0) {
            filemsg("lib_test_files %d \n", i);
            break;
        }
        fds.push_back(fd);
    }
    for (size_t i = 0; i < fds.size(); i++) {
        xclose(fds[i]);
        lprintf(name, sizeof name, "test%d.tmp", static_cast<int>(i));
        unlink(file_work(name));
    }
    return static_cast<int>(fds.size());
}

// ---- Process flag --------------------------------------------------------------

int get_expire_mode() { return expire_mode; }
void set_expire_mode(int flag) { expire_mode = flag; }

void file_reset() {
    open_plain = open_streams = 0;
    expire_mode = 0;
    wild_total = 0;
    samepath_buf[0] = feed_buf[0] = gdir_buf[0] = gname_buf[0] = iname_buf[0] = '\0';
    gname_group = gname_article = -1;
}
