// postcount.cpp: the post counters of postip.dat, the wide-area login link
// and the usage pipe.
//
// postip.dat (work area), a fixed format shared by every process of a set:
// exactly 1000 records of 28 bytes, record i at byte 28 * i:
//   0..23  name: NUL-terminated address text or user name, at most 22
//          characters; an empty name marks a free record
//   24..27 count: int32, little-endian
// The processes share the file without locks. Each adds new names only in
// its own stripe (records numbered from its process number in steps of
// SLAVE_N), so two processes never claim the same free record; counts of
// existing names are read and written back by whichever process posts.
// Every call opens the file and closes it again, so that counts written by
// the others are always seen.
//
// The wide-area link is one outgoing channel to WIDEAREA_HOST that speaks the
// administrator protocol; the master answers "wrong_host=" lines that mark a
// reader channel to be logged off at its next ARTICLE or BODY.
// The usage pipe is the PIPE_USE command line, started once through the
// shell (the setting holds a whole command line) and kept open to shutdown.
#include "server/auth/auth.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/maxchan.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/auth/auth_int.h"
#include "server/chan/chan.h"
#include "server/group/group.h"
#include "server/proc/proc.h"

namespace {
constexpr int kRecords = 1000;   // fixed format: records in postip.dat
constexpr int kRecSize = 28;     // fixed format: bytes per record
constexpr int kNameField = 24;   // fixed format: bytes of the name field
constexpr int kNameMax = 22;     // fixed format: characters of a stored name
constexpr int kOpenTries = 10;   // attempts to open the shared file
constexpr int kLine = 600;       // reply and line buffers (599 characters)
constexpr int kPipeLine = 400;   // fixed: characters of a usage-pipe line
constexpr int kWideRetry = 60;   // seconds between attempts to open the wide-area link

const char *(*post_mid)();  // the posting layer's last Message-ID (ncmd_pipe_set_postmid)

struct Rec {
    char name[kNameField + 1];
    int count;
};

int next_slot = -1;  // this process's stripe position; -1 before its first new name

int wchan = -1;          // the wide-area link, -1 closed
time_t wopen;            // last attempt to open it
std::string wronghost[kMaxChan];  // "already connected on" text per reader channel
FILE *fpipe;             // the usage pipe's input, null until the first line

int valid(int ch) { return ch >= 0 && ch < kMaxChan; }

int setting_int(int key) {
    const char *v = config_get(key);
    int n = 0;
    std::from_chars(v, v + strlen(v), n);
    return n;
}

// ---- postip.dat records ----------------------------------------------------------

void decode(const unsigned char *b, Rec *r) {
    memcpy(r->name, b, kNameField);
    r->name[kNameField] = 0;
    r->name[strnlen(r->name, kNameMax)] = 0;  // a damaged record holds no longer name
    uint32_t v = uint32_t(b[24]) | uint32_t(b[25]) << 8 | uint32_t(b[26]) << 16 |
                 uint32_t(b[27]) << 24;
    r->count = static_cast<int>(v);
}

void encode(const char *name, int count, unsigned char *b) {
    memset(b, 0, kRecSize);
    memcpy(b, name, strnlen(name, kNameMax));
    uint32_t v = static_cast<uint32_t>(count);
    for (int i = 0; i < 4; i++) b[24 + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Descriptor of postip.dat opened for reading and writing (created when
// missing), -1 after logging.
int pf_open() {
    const char *path = file_work("postip.dat");
    for (int i = 0; i < kOpenTries; i++) {
        int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno == ENOENT) {
            fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0660);
            if (fd >= 0) return fd;
            filemsg("Could not create %s\n", path);
            return -1;
        }
    }
    filemsg("Could not open %s\n", path);
    return -1;
}

// Reads every whole record there is into buf; the number of records.
int read_all(int fd, unsigned char *buf) {
    ssize_t got = pread(fd, buf, kRecords * kRecSize, 0);
    return got < 0 ? 0 : static_cast<int>(got / kRecSize);
}

int write_rec(int fd, int i, const char *name, int count) {
    unsigned char b[kRecSize];
    encode(name, count, b);
    return pwrite(fd, b, kRecSize, static_cast<off_t>(i) * kRecSize) == kRecSize;
}

// The record a new name of this process takes: its stripe position advanced
// by SLAVE_N, starting over at the process number past the last record.
int next_free_slot() {
    int step = setting_int(C_SLAVE_N);
    if (step < 1) step = 1;
    if (next_slot < 0) next_slot = slave_n();
    next_slot += step;
    if (next_slot > kRecords - 1) next_slot = slave_n();
    return next_slot;
}

// ---- Wide-area link and usage pipe ---------------------------------------------

const char *widearea_myname() {
    const char *mine = config_get(C_WIDEAREA_MYNAME);
    return *mine ? mine : nntp_hostip();
}

void widearea_report(int ch, const char *event) {
    char cmd[kLine];
    const char *user = chan_getuser(ch);
    if (strcmp(event, "login") == 0)
        lprintf(cmd, sizeof cmd, "mcount_login %d %s %s %s", ch, user, widearea_myname(),
                chan_getipnum(ch));
    else if (strcmp(event, "logout") == 0)
        lprintf(cmd, sizeof cmd, "mcount_logout %s %s", user, widearea_myname());
    else
        return;
    ncmd_widearea_send(cmd);
}

// A field of a usage-pipe line: tabs and line ends inside it would split the
// line or the record, so they become blanks.
std::string field(const char *text) {
    std::string s = text ? text : "";
    for (char &c : s)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    return s;
}

const char *pipe_item(int ch, const char *event) {
    static char item[101];
    if (strcmp(event, "post") == 0) return ncpy(item, post_mid ? post_mid() : "", 100);
    int g = chan_getgrp(ch);
    if (g >= 0) return ncpy(item, group_name(g), 100);
    return "None";
}

void pipe_write(const char *line) {
    if (!fpipe) {
        const char *cmd = config_get(C_PIPE_USE);
        fpipe = popen(cmd, "we");
        if (!fpipe) {
            filemsg("popen (%s)\n", cmd);
            return;
        }
    }
    fprintf(fpipe, "%s\n", line);
    fflush(fpipe);
}

void usage_line(int ch, int bytes, const char *event) {
    const char *user = chan_getuser(ch);
    if (!*user) return;
    char line[kPipeLine + 1];
    lprintf(line, sizeof line, "%s\t%s\t%s\t%s\t%d\t%s\t%s", field(chan_getipnum(ch)).c_str(),
            field(chan_getipname(ch)).c_str(), field(user).c_str(),
            field(chan_getusergroups(ch)).c_str(), bytes, event,
            field(pipe_item(ch, event)).c_str());
    imsg("pipe_use: %s\n", line);
    pipe_write(line);
}

void wide_close() {
    imsg("wide: Closing link to widearea system\n");
    if (wchan >= 0) chan_close(wchan);
    wchan = -1;
}

// "wrong_host= ... chan=N ... on=TEXT": marks reader channel N with TEXT.
void wide_wronghost(const char *line) {
    const char *c = strstr(line, "chan=");
    const char *on = strstr(line, "on=");
    if (!c || !on) return;
    int n = -1;
    c += 5;
    std::from_chars(c, c + strlen(c), n);
    if (!valid(n) || !wronghost[n].empty()) return;
    // The answer may come after the reader left and its channel went to
    // someone else: only the user it names is logged off.
    if (const char *u = strstr(line, "user=")) {
        u += 5;
        std::string user(u, strcspn(u, " \r\n"));
        if (strcasecmp(user.c_str(), chan_getuser(n)) != 0) {
            imsg("wide: Answer for user=%.100s, channel %d now has user=%.100s; ignored\n", user.c_str(), n,
                 chan_getuser(n));
            return;
        }
    }
    char text[kLine];
    ncpy(text, on + 3, kLine - 1);
    wronghost[n] = text;
    imsg("wide: Will log off user=%.100s channel %d, host %.100s\n", chan_getuser(n), n, text);
}
}  // namespace

// ---- Post counters -----------------------------------------------------------------

void pf_clear() {
    int fd = pf_open();
    if (fd < 0) return;
    static const unsigned char empty[kRecords * kRecSize] = {};
    if (pwrite(fd, empty, sizeof empty, 0) != static_cast<ssize_t>(sizeof empty))
        filemsg("Could not write to pf file\n");
    close(fd);
}

int pf_addone(const char *name, int delta) {
    if (!name || !*name) return 0;  // an empty name would claim a free record
    char key[kNameMax + 1];
    ncpy(key, name, kNameMax);
    int fd = pf_open();
    if (fd < 0) return 1;
    static unsigned char buf[kRecords * kRecSize];
    int n = read_all(fd, buf);
    Rec r;
    for (int i = 0; i < n; i++) {
        decode(buf + i * kRecSize, &r);
        if (strcmp(r.name, key) != 0) continue;
        long long count = static_cast<long long>(r.count) + delta;
        if (count < 0) count = 0;
        if (count > 0x7fffffff) count = 0x7fffffff;
        if (!write_rec(fd, i, key, static_cast<int>(count)))
            filemsg("Could not update record in pf data\n");
        close(fd);
        return static_cast<int>(count);
    }
    int count = delta < 0 ? 0 : delta;
    if (!write_rec(fd, next_free_slot(), key, count)) filemsg("Could not write to pf file\n");
    close(fd);
    return count;
}

void pf_age(int n) {
    int fd = pf_open();
    if (fd < 0) return;
    static unsigned char buf[kRecords * kRecSize];
    int nrec = read_all(fd, buf);
    Rec r;
    for (int i = 0; i < nrec; i++) {
        decode(buf + i * kRecSize, &r);
        int count = r.count - n;
        encode(r.name, count < 0 ? 0 : count, buf + i * kRecSize);
    }
    ssize_t want = static_cast<ssize_t>(nrec) * kRecSize;
    if (pwrite(fd, buf, static_cast<size_t>(want), 0) != want) filemsg("couldn't seek?? \n");
    close(fd);
}

void pf_show(int ch) {
    int fd = pf_open();
    if (fd < 0) return;
    static unsigned char buf[kRecords * kRecSize];
    int n = read_all(fd, buf);
    close(fd);
    Rec r;
    char line[kLine];
    for (int i = 0; i < n; i++) {
        decode(buf + i * kRecSize, &r);
        if (!r.name[0]) continue;
        lprintf(line, sizeof line, " [%d] %d %.80s\r\n", i, r.count, r.name);
        chan_write_s(ch, line);
    }
}

// ---- Usage pipe and wide-area link -----------------------------------------------

int ncmd_pipe(int ch, int bytes, const char *event) {
    if (!valid(ch) || !event) return 1;
    if (*config_get(C_WIDEAREA_HOST) && *chan_getuser(ch)) widearea_report(ch, event);
    if (*config_get(C_PIPE_USE)) usage_line(ch, bytes, event);
    // The channel is being closed: its mark must not carry over to the next
    // connection that gets the same number.
    if (strcmp(event, "logout") == 0) wronghost[ch].clear();
    return 1;
}

int ncmd_widearea_send(const char *command) {
    if (wchan < 0) {
        time_t now = lib_time();
        if (now - wopen < kWideRetry) return 0;
        wopen = now;
        const char *host = config_get(C_WIDEAREA_HOST);
        imsg("wide: Trying to open link to widearea master %s\n", host);
        wchan = chan_open(host);
        if (wchan >= 0) chan_setfn(wchan, wide_read);
    }
    if (wchan < 0 || !nntp_isopen(wchan)) {
        wide_close();
        return 0;
    }
    const char *pass = conf_getpass();
    if (!pass) return 0;  // no control password: nothing can be sent
    imsg("wide: Sending %s\n", command);
    char line[kLine];
    lprintf(line, sizeof line, "fcmd %s %s\r\n", pass, command);
    chan_write_s(wchan, line);
    return 1;
}

int wide_read(int ch, const char *line, int len) {
    if (len < 0) {
        imsg("wide: wchan closed by remote end\n");
        if (ch == wchan) wchan = -1;
        return 1;
    }
    char text[200];
    int n = len < 199 ? len : 199;
    memcpy(text, line, static_cast<size_t>(n));
    text[n] = 0;
    text[strcspn(text, "\r\n")] = 0;
    imsg("wide: Response (%s)\n", text);
    if (strncmp(text, "wrong_host=", 11) == 0) wide_wronghost(text);
    else if (strncmp(text, "count=", 6) != 0) imsg("wide: Ignoring response from wide master %s\n", text);
    return 1;
}

int ncmd_iswronghost(int ch) {
    if (!valid(ch) || wronghost[ch].empty()) return 0;
    imsg("wide: Logging user off [%d] %s\n", ch, chan_getuser(ch));
    char line[kLine];
    lprintf(line, sizeof line, "505 Already connected on host (%.100s)\r\n", wronghost[ch].c_str());
    chan_write_s(ch, line);
    wronghost[ch].clear();
    chan_setauthcnt(ch, 0);
    chan_close(ch);
    return 1;
}

void ncmd_cleanup() {
    if (!fpipe) return;
    fprintf(fpipe, "exit\n");
    fflush(fpipe);
    pclose(fpipe);
    fpipe = nullptr;
}

void ncmd_pipe_set_postmid(const char *(*post_this_mid)()) { post_mid = post_this_mid; }

void postcount_reset() {
    next_slot = -1;
    wchan = -1;
    wopen = 0;
    for (std::string &w : wronghost) w.clear();
    if (fpipe) pclose(fpipe);
    fpipe = nullptr;
}
