// limits.cpp: usage limits and the accounting file ml_limits.dat.
// Before touching this file:
// - A name's record in memory (UName) lives in a std::list, so the channels'
//   pointers to it stay valid; refs counts those pointers and a record is
//   only freed (new day) when no channel points at it.
// - ncon is this process's connections of the name; fncon those of the
//   other processes as last read; nibbles the downloads not yet written;
//   fnibbles the file's total at the last read or write. A changed record is
//   written by the next flush, so a failed write loses nothing.
// - Connections and disconnections never touch the file themselves: a burst
//   of clients would open and rewrite it for each one. They mark their
//   records pending, and ml_second writes them all with one open, at most
//   once a second. A registration under a limit reads the other processes'
//   counts first (a read, no write), so limits hold across the set.
// - Records are read and written whole, 144 bytes each, at positions that
//   are multiples of 144 (a torn tail is overwritten, never appended after).
// - Each process writes only its own counter slot (0..31); a process number
//   outside that range keeps its counts in memory and never opens the file.
// - Times of day are local: the grace minutes after midnight and the new
//   day follow the host's clock and TZ.
#include "server/auth/auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/maxchan.h"
#include "lib/path.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "server/chan/chan.h"
#include "server/proc/proc.h"

namespace {
constexpr int kRecSize = 144;        // fixed: record size
constexpr int kNameSize = 50;        // fixed: name field (49 characters and a NUL)
constexpr int kNameMax = kNameSize - 1;
constexpr int kSlots = 32;           // fixed: processes of a set with a counter slot
constexpr int kVersion = 2;          // fixed: record version
constexpr int kFlushEvery = 30;      // seconds between merges with the file
constexpr int kIdleEvery = 1800;     // seconds between periodic reports
constexpr int kReportMax = 5000;     // names in the daily limit report
constexpr int kOpenTries = 3;        // attempts to open a usable file
constexpr long long kUsersLogMax = 2000000;   // users.log is started afresh past this
constexpr long long kStatusLogMax = 100000;   // chan_status_<n>.log likewise
constexpr int kLineCut = 200;        // report lines sent to a channel

// One file record.
struct Rec {
    int32_t ver = 0, rev = 0;
    char name[kNameSize] = {};
    int16_t nusers[kSlots] = {};
    int32_t nibbles = 0;
};

// One name used by this process.
struct UName {
    std::string name;
    int ncon = 0;         // this process's connections
    int nibbles = 0;      // downloads not yet written
    int changed = 0;      // to be written by the next flush
    long fileat = -1;     // byte position of the record, -1 unknown
    int fncon = 0;        // connections of the other processes
    int fnibbles = 0;     // the file's download total last seen
    int isuser = 0;       // the name is a user name
    int clear = 0;        // the next write zeroes the file's total first
    int refs = 0;         // channels that point at this record
    int pending = 0;      // connections changed: written by the next ml_second
};

std::list<UName> names;
UName *chan_ip[kMaxChan], *chan_area[kMaxChan];
int chan_maxcon[kMaxChan], chan_maxusers[kMaxChan], chan_maxnib[kMaxChan];

int rev;               // revision of the file this process works with
int started;           // the first registration has set rev
int zeroed;            // this process's stale counters were cleared
time_t last_flush, last_idle;
int last_wday = -1;    // weekday of the last new day; -1 matches none
int newday_failed;     // the last new day could not remove the file
int npending;          // records waiting for ml_second

struct Report {
    std::string user;
    int used, max;     // kilobytes
};
std::vector<Report> report;

int valid(int ch) { return ch >= 0 && ch < kMaxChan; }
int slot() { return slave_n(); }
int has_file() { return slot() >= 0 && slot() < kSlots; }

const char *ml_path() {
    int ro = atoi(config_get(C_READONLY_ID));
    if (ro <= 0) return file_work("ml_limits.dat");
    char name[40];
    snprintf(name, sizeof name, "ml_limits_%d.dat", ro);
    return file_work(name);
}

std::string cut_name(const char *name) { return std::string(name ? name : "").substr(0, kNameMax); }

// ---- Record bytes ----------------------------------------------------------------------

void put32(unsigned char *p, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(u >> (8 * i));
}
int32_t get32(const unsigned char *p) {
    uint32_t u = 0;
    for (int i = 0; i < 4; i++) u |= static_cast<uint32_t>(p[i]) << (8 * i);
    return static_cast<int32_t>(u);
}

void encode(const Rec &r, unsigned char *b) {
    memset(b, 0, kRecSize);
    put32(b, r.ver);
    put32(b + 4, r.rev);
    memcpy(b + 8, r.name, kNameSize);
    b[8 + kNameMax] = 0;
    for (int i = 0; i < kSlots; i++) {
        uint16_t u = static_cast<uint16_t>(r.nusers[i]);
        b[58 + 2 * i] = static_cast<unsigned char>(u);
        b[59 + 2 * i] = static_cast<unsigned char>(u >> 8);
    }
    put32(b + 140, r.nibbles);
}

void decode(const unsigned char *b, Rec *r) {
    r->ver = get32(b);
    r->rev = get32(b + 4);
    memcpy(r->name, b + 8, kNameSize);
    r->name[kNameMax] = 0;
    for (int i = 0; i < kSlots; i++)
        r->nusers[i] = static_cast<int16_t>(b[58 + 2 * i] | (b[59 + 2 * i] << 8));
    r->nibbles = get32(b + 140);
}

int read_rec(FILE *f, long pos, Rec *r) {
    unsigned char b[kRecSize];
    if (fseek(f, pos, SEEK_SET) != 0) return 0;
    if (fread(b, 1, kRecSize, f) != kRecSize) return 0;
    decode(b, r);
    return 1;
}

int write_rec(FILE *f, long pos, const Rec &r) {
    unsigned char b[kRecSize];
    encode(r, b);
    if (fseek(f, pos, SEEK_SET) != 0) {
        emsg("Fileat failed\n");
        return 0;
    }
    if (fwrite(b, 1, kRecSize, f) != kRecSize || fflush(f) != 0) {
        emsg("Write failed\n");
        return 0;
    }
    return 1;
}

int sum_counters(const Rec &r) {
    int n = 0;
    for (int16_t c : r.nusers) n += c;
    return n;
}

Rec header_rec() {
    Rec h;
    h.ver = kVersion;
    h.rev = rev;
    snprintf(h.name, sizeof h.name, "Version %d", kVersion);
    return h;
}

// ---- The file ----------------------------------------------------------------------------

void clearat_all() {
    for (UName &u : names) {
        u.fileat = -1;
        u.nibbles = 0;
        u.clear = 0;
        u.changed = 1;
    }
}

// A new file holding only its header; null when another process made one first.
FILE *create_file(const char *path) {
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "r+b");
    if (!f) {
        close(fd);
        return nullptr;
    }
    write_rec(f, 0, header_rec());
    return f;
}

// The accounting file opened for update; null when none can be had.
FILE *ml_open() {
    const char *path = ml_path();
    for (int attempt = 0; attempt < kOpenTries; attempt++) {
        FILE *f = fopen(path, "r+be");
        if (!f) {
            if (errno != ENOENT) {
                emsg("ml: cannot open %s (%s)\n", path, strerror(errno));
                return nullptr;
            }
            f = create_file(path);
            if (f) return f;
            continue;
        }
        Rec h;
        if (!read_rec(f, 0, &h)) {
            emsg("Could not read header from %s %s\n", path, strerror(errno));
            fclose(f);
            return nullptr;
        }
        if (h.ver != kVersion) {
            emsg("Wrong version of %s file, deleting it\n", path);
            fclose(f);
            unlink(path);
            continue;
        }
        if (h.rev != rev) {
            imsg("Revision number has changed from %d to %d (This is ok)\n", rev, h.rev);
            clearat_all();
            rev = h.rev;
        }
        return f;
    }
    return nullptr;
}

// Finds the name's record in the file and takes the other processes'
// figures from it; *end gets the position after the last record. True when found.
bool ml_seek(FILE *f, UName &u, long *end) {
    Rec r;
    long pos = kRecSize;
    while (read_rec(f, pos, &r)) {
        if (u.name == r.name) {
            u.fileat = pos;
            u.fnibbles = r.nibbles;
            u.fncon = sum_counters(r) - r.nusers[slot()];
            u.changed = 1;
            return true;
        }
        pos += kRecSize;
    }
    *end = pos;
    return false;
}

// Finds the name's record in the file, or appends one. Either way the
// record is written by the next flush.
void ml_seekadd(FILE *f, UName &u) {
    long pos = kRecSize;
    if (ml_seek(f, u, &pos)) return;
    Rec n;
    n.ver = kVersion;
    n.rev = rev;
    snprintf(n.name, sizeof n.name, "%s", u.name.c_str());
    n.nusers[slot()] = static_cast<int16_t>(u.ncon);
    if (!write_rec(f, pos, n)) return;
    u.fileat = pos;
    u.fnibbles = 0;
    u.fncon = 0;
    u.changed = 1;
}

// Puts this process's figures into a record read from the file.
void apply(Rec &r, UName &u) {
    r.nusers[slot()] = static_cast<int16_t>(u.ncon);
    if (u.clear) r.nibbles = 0;
    r.nibbles += u.nibbles;
    u.nibbles = 0;
    u.clear = 0;
    u.fnibbles = r.nibbles;
}

// Writes one record into the open file; 1 when written.
int update_in(FILE *f, UName &u) {
    int ok = 0;
    Rec r;
    if (u.fileat < 0) {
        // opening found a new revision: the record is looked up again by the next flush
    } else if (fseek(f, u.fileat, SEEK_SET) != 0) {
        emsg("Seek failed thats odd %d %s\n", static_cast<int>(u.fileat), strerror(errno));
    } else if (!read_rec(f, u.fileat, &r)) {
        emsg("fread failed\n");
    } else if (u.name != r.name) {
        emsg("name failed, %d (%s) (%s) trying seedadd\n", static_cast<int>(u.fileat), r.name,
             u.name.c_str());
        ml_seekadd(f, u);
    } else if (r.rev != rev) {
        emsg("Fatal error, revision wrong %d %d\n", r.rev, rev);
    } else if (r.ver != kVersion) {
        emsg("version wrong ml\n");
    } else {
        apply(r, u);
        if (write_rec(f, u.fileat, r)) {
            u.fncon = sum_counters(r) - u.ncon;
            u.changed = 0;
            ok = 1;
        }
    }
    return ok;
}

// Writes one record at once; 1 when written.
int ml_update(UName &u) {
    if (u.fileat < 0 || !has_file()) return 0;
    FILE *f = ml_open();
    if (!f) {
        emsg("ml_update user (%s) could not open file\n", u.name.c_str());
        return 0;
    }
    int ok = update_in(f, u);
    fclose(f);
    return ok;
}

// Writes every pending record with one open of the file; records new to the
// file are located or appended first.
void write_pending() {
    if (npending == 0) return;
    if (!has_file()) {
        for (UName &u : names) u.pending = 0;
        npending = 0;
        return;
    }
    FILE *f = ml_open();
    if (!f) return;  // still pending: the next second tries again
    for (UName &u : names) {
        if (!u.pending) continue;
        if (u.fileat < 0) ml_seekadd(f, u);
        if (u.fileat >= 0) update_in(f, u);
        u.pending = 0;  // a failed write stays changed: the next flush writes it
    }
    npending = 0;
    fclose(f);
}

void mark_pending(UName *u) {
    if (!u) return;
    u->changed = 1;
    if (!u->pending) npending++;
    u->pending = 1;
}

// Takes the other processes' figures of one record from the open file.
void refresh_one(FILE *f, UName &u) {
    Rec r;
    if (u.fileat >= 0 && read_rec(f, u.fileat, &r) && u.name == r.name && r.rev == rev) {
        u.fnibbles = r.nibbles;
        u.fncon = sum_counters(r) - r.nusers[slot()];
        return;
    }
    long end = 0;
    u.fileat = -1;
    ml_seek(f, u, &end);
}

// Reads the other processes' figures of a registration's two records just
// before its limits are tested; nothing is written.
void refresh(UName *k, UName *a) {
    if (!has_file()) return;
    FILE *f = ml_open();
    if (!f) return;
    refresh_one(f, *k);
    if (a != k) refresh_one(f, *a);
    fclose(f);
}

UName *ml_find(const std::string &name) {
    for (UName &u : names)
        if (u.name == name) return &u;
    return nullptr;
}

// A name new to this process is located in the file later: by refresh
// when a limit needs its figures, else by the next write.
UName *ml_findadd(const char *name) {
    std::string n = cut_name(name);
    if (UName *u = ml_find(n)) return u;
    names.emplace_back().name = n;
    return &names.back();
}

// Clears this process's counters left in the file by an earlier run.
int ml_zero() {
    FILE *f = ml_open();
    if (!f) return 0;
    imsg("Trying to zero figures for this slave in accounting file\n");
    Rec r;
    for (long pos = kRecSize; read_rec(f, pos, &r); pos += kRecSize) {
        if (r.nusers[slot()] == 0) continue;
        r.nusers[slot()] = 0;
        write_rec(f, pos, r);
    }
    fclose(f);
    return 1;
}

// ---- Logs ---------------------------------------------------------------------------

void append_line(const char *path, long long max, const char *line) {
    if (lib_filesize(path) > max) unlink(path);
    FILE *f = fopen(path, "ae");
    if (!f) return;
    fputs(line, f);
    fclose(f);
}

void users_log(const char *text) {
    char line[kMlReason + 100];
    snprintf(line, sizeof line, "%s %s\n", emsg_time(), text);
    append_line(file_log("users.log"), kUsersLogMax, line);
}

// ---- The limit test ------------------------------------------------------------------------

void report_add(const std::string &name, int used, int max) {
    for (const Report &r : report)
        if (r.user == name) return;
    if (static_cast<int>(report.size()) >= kReportMax) return;
    report.push_back(Report{name, used, max});
}

int unlimited_key(const std::string &key) {
    return key == "(noarea)" || key == "127.0.0.1" || key == config_get(C_MYNAME);
}

int ml_isok(int ch, char *reason) {
    time_t now = lib_time();
    struct tm tm;
    localtime_r(&now, &tm);
    // The minutes after midnight and one o'clock let everyone in while the
    // daily figures are being started afresh.
    if (tm.tm_hour < 2 && tm.tm_min < 3) return 1;
    UName *area = chan_area[ch], *key = chan_ip[ch];
    if (area && !area->name.empty() && chan_maxusers[ch] > 0 &&
        area->ncon + area->fncon > chan_maxusers[ch]) {
        snprintf(reason, kMlReason, "Too many connections: %s %d, limit is %d (area)",
                 area->name.c_str(), area->ncon + area->fncon, chan_maxusers[ch]);
        return 0;
    }
    if (key && chan_maxcon[ch] > 0 && key->ncon + key->fncon > chan_maxcon[ch] &&
        !unlimited_key(key->name)) {
        snprintf(reason, kMlReason, "Too many connections: %s %d, limit is %d", key->name.c_str(),
                 key->ncon + key->fncon, chan_maxcon[ch]);
        return 0;
    }
    UName *rec = key;
    if (!config_true(C_LIMIT_IP) && area && (config_true(C_LIMIT_USERS) || area->isuser)) rec = area;
    int limit = chan_maxnib[ch];
    if (rec && limit > 0 && rec->nibbles + rec->fnibbles > limit) {
        int used = rec->nibbles / 10 + rec->fnibbles / 10;
        snprintf(reason, kMlReason, "Too much downloaded: %s %dk, limit is %dk", rec->name.c_str(),
                 used, limit / 10);
        report_add(rec->name, used, limit / 10);
        return 0;
    }
    return 1;
}

void take_ref(UName *u) {
    if (u) u->refs++;
}

void drop_ref(UName *u) {
    if (!u) return;
    if (u->ncon > 0) u->ncon--;
    if (u->refs > 0) u->refs--;
    mark_pending(u);
}

void start_up() {
    if (!started) {
        rev = static_cast<int>(lib_time() % 1000);
        imsg("ml: Starting ml initial revision id for file will be %d\n", rev);
        started = 1;
    }
    if (!zeroed && has_file()) zeroed = ml_zero();
}

// ---- New day and merging ----------------------------------------------------------------------

void ml_newday() {
    time_t now = lib_time();
    struct tm tm;
    localtime_r(&now, &tm);
    if ((tm.tm_hour < 4 && tm.tm_wday != last_wday) || newday_failed) {
        last_wday = tm.tm_wday;
        ml_do_newday();
    }
}

void flush_now() {
    if (!has_file()) return;
    ml_newday();
    FILE *f = ml_open();
    if (!f) return;
    for (UName &u : names) {
        if (u.fileat < 0) {
            ml_seekadd(f, u);
            if (u.fileat < 0) continue;
        }
        Rec r;
        if (!read_rec(f, u.fileat, &r)) {
            emsg("fread failed, trying seedadd\n");
            ml_seekadd(f, u);
            continue;
        }
        if (u.name != r.name) {
            emsg("name failed, %d (%s) (%s) trying seedadd\n", static_cast<int>(u.fileat), r.name,
                 u.name.c_str());
            ml_seekadd(f, u);
            continue;
        }
        if (r.rev != rev) {
            emsg("Fatal error, revision wrong %d %d\n", r.rev, rev);
            break;
        }
        if (r.ver != kVersion) {
            emsg("version wrong\n");
            continue;
        }
        if (!u.changed && r.nusers[slot()] == u.ncon) {
            u.fnibbles = r.nibbles;
        } else {
            if (!u.changed)
                emsg("Accounting error, (%s) file %d disagrees with in memory number %d\n",
                     u.name.c_str(), r.nusers[slot()], u.ncon);
            apply(r, u);
            write_rec(f, u.fileat, r);
        }
        u.fncon = sum_counters(r) - u.ncon;
        u.changed = 0;
    }
    fclose(f);
}

void ml_show_chans() {
    char name[40];
    snprintf(name, sizeof name, "chan_status_%d.log", slot());
    const char *path = file_log(name);
    String status = chan_status();
    std::string text = std::string("---Recorded at: ") + emsg_time() + "\n";
    if (status) text.append(str_s(status), str_len(status));
    append_line(path, kStatusLogMax, text.c_str());
}

void send_line(int ch, const char *line) {
    char buf[kLineCut + 3];
    snprintf(buf, sizeof buf, "%.*s\r\n", kLineCut, line);
    chan_write_s(ch, buf);
}
}  // namespace

// ---- Registration and counting --------------------------------------------------------------

int ml_login(int ch, const char *key, const char *area, int maxcon, int maxusers, int maxnib,
             char *reason, int isuser) {
    stat_start(X_ML);
    start_up();
    reason[0] = 0;
    if (!valid(ch)) {
        snprintf(reason, kMlReason, "bad channel %d", ch);
        stat_end(X_ML);
        return 0;
    }
    ml_logout(ch);
    UName *k = ml_findadd(key);
    k->ncon++;
    mark_pending(k);
    take_ref(k);
    chan_ip[ch] = k;
    UName *a = ml_findadd(area);
    a->ncon++;
    mark_pending(a);
    if (isuser) a->isuser = 1;
    take_ref(a);
    chan_area[ch] = a;
    if (maxcon > 0 || maxusers > 0 || maxnib > 0) refresh(k, a);
    chan_maxcon[ch] = maxcon;
    chan_maxusers[ch] = maxusers;
    chan_maxnib[ch] = maxnib;
    imsg("chan: Currently %d users (%d,%d) from %s %s\n", a->ncon + a->fncon, a->ncon, a->fncon,
         a->name.c_str(), k->name.c_str());
    int ok = ml_isok(ch, reason);
    if (!ok) {
        char line[kMlReason * 2];
        snprintf(line, sizeof line, "Rej: %.100s %.100s %s", k->name.c_str(), a->name.c_str(),
                 reason);
        users_log(line);
    }
    stat_end(X_ML);
    return ok;
}

void ml_logout(int ch) {
    if (!valid(ch) || (!chan_ip[ch] && !chan_area[ch])) return;
    stat_start(X_ML);
    UName *k = chan_ip[ch], *a = chan_area[ch];
    chan_ip[ch] = chan_area[ch] = nullptr;
    drop_ref(k);
    drop_ref(a);
    UName *shown = a ? a : k;
    imsg("chan: Currently %d users from %s\n", shown->ncon + shown->fncon, shown->name.c_str());
    stat_end(X_ML);
}

int ml_add(int ch, int, int bytes, char *reason) {
    reason[0] = 0;
    if (!valid(ch) || !chan_area[ch]) return 1;
    stat_start(X_ML);
    int ok = ml_isok(ch, reason);
    int units = bytes / 100;
    UName *k = chan_ip[ch], *a = chan_area[ch];
    a->nibbles += units;
    a->changed = 1;
    if (k && k != a) {
        k->nibbles += units;
        k->changed = 1;
    }
    stat_end(X_ML);
    return ok;
}

void ml_get_current(const char *name, int *units, int *connections) {
    *units = *connections = 0;
    UName *u = ml_find(cut_name(name));
    if (!u) return;
    *units = u->nibbles + u->fnibbles;
    *connections = u->ncon + u->fncon;
}

// ---- Periodic work -----------------------------------------------------------------------------

void ml_second() {
    if (npending == 0) return;
    stat_start(X_ML);
    write_pending();
    stat_end(X_ML);
}

void ml_flush() {
    time_t now = lib_time();
    if (now - last_flush < kFlushEvery) return;
    last_flush = now;
    flush_now();
}

void ml_idle() {
    time_t now = lib_time();
    if (now - last_idle < kIdleEvery) return;
    last_idle = now;
    ml_flush();
    ml_show_chans();
    if (slot() == 0) ml_show_areas(-1, 0);
}

// ---- Administrator operations ----------------------------------------------------------------

int ml_clear(int, const char *name, char *reply) {
    UName *u = ml_findadd(name);
    snprintf(reply, kMlReason, "Was %s %d %d", u->name.c_str(), u->nibbles, u->fnibbles);
    u->ncon = 0;
    u->nibbles = 0;
    u->clear = 1;
    u->changed = 1;
    if (!ml_update(*u)) snprintf(reply, kMlReason, "ml_update failed");
    flush_now();
    return 1;
}

void ml_do_newday() {
    if (slot() == 0) {
        ml_show_areas(-1, 1);
        unlink(file_log("users_old.log"));
        char from[300];
        snprintf(from, sizeof from, "%s", file_log("users.log"));
        rename(from, file_log("users_old.log"));
    }
    write_pending();  // this process's counters go to the old file before it is forgotten
    wmsg("ml: Newday, deleting daily account limit file etc\n");
    report.clear();
    ml_blank_file();
    rev++;
    for (auto it = names.begin(); it != names.end();) {
        it->fileat = -1;
        it->nibbles = it->fnibbles = 0;
        it->clear = 0;
        it->changed = 1;
        if (it->ncon == 0 && it->refs == 0) {
            imsg("Freed disconnected user info %s\n", it->name.c_str());
            it = names.erase(it);
        } else {
            ++it;
        }
    }
    newday_failed = 0;
    if (slot() != 0 || !has_file()) return;
    const char *path = ml_path();
    if (unlink(path) != 0) {
        if (errno == ENOENT) return;
        emsg("Remove of %s failed %s\n", path, strerror(errno));
        newday_failed = 1;
        return;
    }
    imsg("Creating a new daily accounting file\n");
    if (FILE *f = ml_open()) fclose(f);
}

void ml_blank_file() {
    imsg("ml_blank_file called\n");
    for (UName &u : names) u.fnibbles = 0;
    if (!has_file()) return;
    FILE *f = ml_open();
    if (!f) return;
    Rec r;
    for (long pos = kRecSize; read_rec(f, pos, &r); pos += kRecSize) {
        if (r.nibbles == 0) continue;
        r.nibbles = 0;
        write_rec(f, pos, r);
    }
    fclose(f);
}

void ml_show(int ch) {
    char line[kMlReason];
    chan_write_s(ch, "In Memory channels connected for this slave \r\n");
    for (int c = 0; c < kMaxChan; c++) {
        for (UName *u : {chan_area[c], chan_ip[c]}) {
            if (!u) continue;
            snprintf(line, sizeof line,
                     "[%d]   ncon=%d %d /(%d,%d), nibbles=%d %d / %d, changed=%d, fileat=%d %.55s\r\n",
                     c, u->ncon, u->fncon, chan_maxcon[c], chan_maxusers[c], u->nibbles,
                     u->fnibbles, chan_maxnib[c], u->changed, static_cast<int>(u->fileat),
                     u->name.c_str());
            chan_write_s(ch, line);
        }
    }
    chan_write_s(ch, "In Memory for this slave \r\n");
    for (const UName &u : names) {
        snprintf(line, sizeof line, "   ncon=%d %d, nibbles=%d %d, changed=%d, fileat=%d %.55s\r\n",
                 u.ncon, u.fncon, u.nibbles, u.fnibbles, u.changed, static_cast<int>(u.fileat),
                 u.name.c_str());
        chan_write_s(ch, line);
    }
    chan_write_s(ch, "On Disk for this slave \r\n");
    if (FILE *f = has_file() ? ml_open() : nullptr) {
        Rec r;
        for (long pos = kRecSize; read_rec(f, pos, &r); pos += kRecSize) {
            std::string l;
            snprintf(line, sizeof line, "   %dk %.40s ", r.nibbles / 10, r.name);
            l = line;
            for (int i = 0; i < kSlots; i++) {
                if (!r.nusers[i]) continue;
                snprintf(line, sizeof line, "[%d]=%d ", i, r.nusers[i]);
                l += line;
            }
            l += "\r\n";
            chan_write_s(ch, l.c_str());
        }
        fclose(f);
    }
    chan_write_s(ch, "\r\n");
    ml_show_areas(ch, 1);
    chan_write_s(ch, "\r\n");
}

void ml_show_areas(int ch, int all) {
    if (ch < 0 && slot() != 0) return;
    std::vector<std::string> lines{"Bytes Read,  Current Connections,  Area/IPrange"};
    long long kb = 0, cons = 0;
    if (FILE *f = has_file() ? ml_open() : nullptr) {
        Rec r;
        char line[kMlReason];
        for (long pos = kRecSize; read_rec(f, pos, &r); pos += kRecSize) {
            int n = sum_counters(r);
            if (n == 0 && !all) continue;
            snprintf(line, sizeof line, "%9dk                %6d   %s ", r.nibbles / 10, n, r.name);
            lines.push_back(line);
            kb += r.nibbles / 10;
            cons += n;
        }
        fclose(f);
    }
    char total[kMlReason];
    snprintf(total, sizeof total, "%9dmb               %6d   Grand Totals",
             static_cast<int>(kb / 1000), static_cast<int>(cons));
    lines.push_back(total);
    for (const std::string &l : lines) {
        if (ch < 0) users_log(l.c_str());
        else send_line(ch, l.c_str());
    }
}

const char *ml_report_show() {
    static std::string text;
    text = "                          User        Used       Max\r\n";
    char line[kMlReason];
    for (const Report &r : report) {
        snprintf(line, sizeof line, "%30s %10dk %10dk\r\n", r.user.c_str(), r.used, r.max);
        text += line;
    }
    return text.c_str();
}

void ml_reset() {
    names.clear();
    for (int ch = 0; ch < kMaxChan; ch++) {
        chan_ip[ch] = chan_area[ch] = nullptr;
        chan_maxcon[ch] = chan_maxusers[ch] = chan_maxnib[ch] = 0;
    }
    rev = started = zeroed = 0;
    last_flush = last_idle = 0;
    last_wday = -1;
    newday_failed = 0;
    report.clear();
}
