// group_files.cpp: the group files of the work area: the load at start-up, the
// full and partial saves, the read-only servers' catch-up, creation times,
// descriptions, the INN-style export, the merge of a group list and group.log.
//
// Before touching this file:
// - Only the writing server writes active.dat, active.pat, active.times and
//   active.names; slaves and read-only servers return before any write.
// - Every file written whole goes to a new name first and is renamed over the
//   old one, so a reader (or a restart after kill -9) sees the old file or the
//   new one, never a part: active.dat through active.new, the others through
//   "<name>.new". The old file is never removed first.
// - active.pat holds 36-byte little-endian records (layout at write_change);
//   a short file is read up to its last whole record.
// - Lines are read with their true length (getline) so that NUL bytes or an
//   over-long line in a damaged file never run into the next line.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/memdebug.h"
#include "lib/path.h"
#include "lib/vopal.h"
#include "server/store/db.h"
#include "server/group/gage.h"
#include "server/group/group.h"
#include "server/group/group_int.h"
#include "server/proc/proc.h"

namespace {
constexpr const char *kHeaderV4 = "VOPAL V4.0";  // fixed format: first line of active.dat
constexpr int kChangeType = 37432;               // fixed format: a valid active.pat record
constexpr int kChangeSize = 36;                  // fixed format: bytes of one record
constexpr int kPathMax = 600;
constexpr int kTimesLine = 590;     // active.times and active.names lines
constexpr long kGlogMax = 1000000;  // group.log is started afresh above this
constexpr int kCatchupEvery = 60;   // seconds between active.dat rescans

// Creation times, in file order.
int *gtimes_time;
int *gtimes_group;
int ngtimes;
int gtimes_max;
FILE *times_fp;
int times_loaded;
int times_warned;

int names_loaded;
int names_changed;

time_t pat_applied;    // mtime of the last active.pat applied
int catchup_last;      // time of the last active.dat rescan
time_t catchup_mtime;  // active.dat mtime at that rescan

FILE *glog_fp;

template <class F>
struct Defer {
    F f;
    ~Defer() { f(); }
};
template <class F>
Defer(F) -> Defer<F>;  // clang before 17 deduces no aggregate's arguments

// Copies of the path routines' results, which the next call overwrites.
void work_path(char *dst, const char *name) { snprintf(dst, kPathMax, "%s", file_work(name)); }
void log_path(char *dst, const char *name) { snprintf(dst, kPathMax, "%s", file_log(name)); }

time_t file_mtime(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? st.st_mtime : 0;
}

bool file_exists(const char *path) { return access(path, F_OK) == 0; }

long file_length(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? (long)st.st_size : 0;
}

// Reads lines whatever bytes they hold; each comes back cut to max - 1
// characters (and at a NUL byte) without its line feed.
struct LineReader {
    FILE *f;
    char *buf = nullptr;
    size_t cap = 0;
    explicit LineReader(FILE *fp) : f(fp) {}
    ~LineReader() { free(buf); }
    LineReader(const LineReader &) = delete;
    bool next(char *out, int max) {
        ssize_t n = getline(&buf, &cap, f);
        if (n < 0) return false;
        if (n > 0 && buf[n - 1] == '\n') buf[--n] = 0;
        int keep = n < max - 1 ? (int)n : max - 1;
        memcpy(out, buf, keep);
        out[keep] = 0;
        return true;
    }
};

// A whole-file rewrite: the text goes to tmp, which replaces path by rename
// on commit. A rewrite not committed, or one that failed, removes tmp, so a
// part-written file is never taken for the real one.
struct Rewrite {
    char path[kPathMax], tmp[kPathMax];
    FILE *f = nullptr;
    int ok = 1;
    Rewrite(const char *final, const char *temp) {
        snprintf(path, sizeof path, "%s", final);
        snprintf(tmp, sizeof tmp, "%s", temp);
    }
    ~Rewrite() { drop(); }
    Rewrite(const Rewrite &) = delete;
    bool open() { return (f = fopen(tmp, "we")) != nullptr; }
    void line(int written) {
        if (written < 0) ok = 0;
    }
    // 1 when the new file is in place, 0 after a write or close error, -1
    // when only the rename failed (the old file stays as it was).
    int commit() {
        if (fflush(f) != 0 || ferror(f)) ok = 0;
        if (fclose(f) != 0) ok = 0;
        f = nullptr;
        int placed = !ok ? 0 : rename(tmp, path) == 0 ? 1 : -1;
        if (placed != 1) unlink(tmp);
        return placed;
    }
    void drop() {
        if (!f) return;
        fclose(f);
        f = nullptr;
        unlink(tmp);
    }
};

// ---- active.dat ----------------------------------------------------------------

int header_version(const char *line) {
    if (strncmp(line, "VOPAL V2.0", 10) == 0) return 2;
    if (strncmp(line, "VOPAL V3.0", 10) == 0) return 3;
    if (strncmp(line, kHeaderV4, 10) == 0) return 4;
    return 0;
}

// "Couldn't open %s": an error, except on a site's first start, which has
// neither a group list nor the store's index yet.
void couldnt_open(const char *path, bool first_start) {
    if (first_start)
        imsg("Couldn't open %s\n", path);
    else
        emsg("Couldn't open %s\n", path);
}

FILE *open_list() {
    char path[kPathMax], newp[kPathMax], index[kPathMax];
    work_path(path, "active.dat");
    work_path(newp, "active.new");
    work_path(index, "dbi.idx");
    FILE *f = fopen(path, "re");
    if (f) return f;
    int err = errno;
    bool first_start = err == ENOENT && !file_exists(newp) && !file_exists(index);
    couldnt_open(path, first_start && !config_true(C_ACTIVE_REQUIRE));
    if (config_true(C_ACTIVE_REQUIRE)) {
        emsg("Exiting because active.dat is not available\n");
        vopal_exit("active.dat could not be read", __FILE__, __LINE__);
    }
    if (err != ENOENT) return nullptr;
    f = fopen(newp, "re");
    if (f)
        emsg("Found (%s) will use that instead, hope this is ok\n", newp);
    else
        couldnt_open(newp, first_start);
    return f;
}

void read_list() {
    FILE *f = open_list();
    if (!f) return;
    Defer close_f{[&] { fclose(f); }};
    LineReader rd(f);
    char line[kLineMax];
    bool first = true;
    while (rd.next(line, sizeof line)) {
        if (!*line) continue;
        if (first) {
            first = false;
            gt.version = header_version(line);
            if (gt.version) continue;
        }
        dmsg("groupadd: %s\n", line);
        group_add_line(line, 1);
    }
    if (ferror(f)) {
        emsg("Error reading active.dat file, vopal cannot continue until this is fixed\n");
        vopal_exit("cannot_read_active", __FILE__, __LINE__);
    }
}

void start_upgrade_if_needed() {
    if (gt.version == 2 || gt.version == 3) {
        emsg(
            "Warning: Attempting to upgrade database to V4 format, you cannot switch back to "
            "vopal 2.x or 3.x\n");
        emsg("The upgrade will take approx 20-90 minutes per GIG of news\n");
        emsg(
            "News will slowly become available during this period but posting will not be "
            "allowed\n");
        group_expire_policy().suck_upgrade();
        return;
    }
    char path[kPathMax];
    log_path(path, "upgrade.dat");
    if (file_exists(path)) {
        emsg("Found upgrade file %s, system must have crashed during upgrade?\n", path);
        emsg("Will attempt to restart upgrade process\n");
        group_expire_policy().suck_upgrade();
    }
}

// Targets of the full write: the file it takes the place of, and the new
// file written first.
void write_targets(int mode, char *final, char *tmp) {
    if (mode == 1) {
        log_path(final, "active.bak");
        log_path(tmp, "active.bak.new");
    } else if (mode == 2) {
        work_path(final, "active.mon");
        work_path(tmp, "active.mon.new");
    } else {
        work_path(final, "active.dat");
        work_path(tmp, "active.new");
    }
}

bool open_target(int mode, Rewrite &out) {
    if (out.open()) return true;
    emsg("Unable to OPEN %s trying again\n", out.tmp);
    sleep(1);
    if (out.open() || mode != 0) return out.f != nullptr;
    vopal_exit("Vopal cannot continue if it can't write to its active.dat file\n", __FILE__,
               __LINE__);
}

int write_group_line(FILE *f, const GRec *r) {
    return fprintf(f, "%s %d %d %c %c %d %d %d %d %d %d %d %d %d\n", r->name, r->to, r->from,
                   r->mod, r->cache, r->fend[0], r->life, r->range, r->fend[1], r->fend[2],
                   r->fend[3], r->groupid, r->xover, r->lastmsg);
}

// Writes every group to f; the index of the group with most refused posts
// in *worst (-1 none). 0 when a line could not be written.
int write_groups(FILE *f, int *worst) {
    *worst = -1;
    if (fprintf(f, "%s\n", kHeaderV4) < 0) return 0;
    for (int i = 0; i < gt.ngroups; i++) {
        group_setupdate(i, 0);
        GRec *r = gt.groups[i];
        if (!r || !r->name) continue;
        if (r->mod == 'g') continue;
        if (write_group_line(f, r) < 5) return 0;
        if (r->mrej > 0 && (*worst < 0 || r->mrej > gt.groups[*worst]->mrej)) *worst = i;
    }
    return 1;
}

void report_refused(int worst) {
    if (worst < 0 || !group_ismod(worst)) return;
    GRec *r = gt.groups[worst];
    status_recent(
        "ERROR: Refused %d unapproved posts in moderated group %s (see vopalctl showmod "
        "in updates.htm)",
        r->mrej, r->name);
}

// After active.dat took the new list: active.pat's changes are in it, and
// the changed marks can go (cleared only now, so that a failed write leaves
// active.pat carrying them).
void list_placed() {
    char pat[kPathMax];
    work_path(pat, "active.pat");
    unlink(pat);
    for (int i = 0; i < gt.ngroups; i++)
        if (gt.groups[i]) gt.groups[i]->changed = 0;
    group_names_write();
}

// The full write. 2 when the new list is in place, 1 when nothing was done
// or the rename must wait, 0 on a write error.
int write_list(int mode) {
    if (is_slave() || is_readonly()) return 1;
    if (gt.ngroups == 0) {
        emsg("group: Can't write what we haven't even read in\n");
        return 1;
    }
    if (gt.loading) {
        emsg("group: Group read failed so not writing faulty list \n");
        emsg("group: You may need to edit active.dat by hand to fix the faulty lines\n");
        emsg("group: Use 'debug groupadd:' to see the faulty line on start\n");
        return 1;
    }
    if (gt.ngroups < gt.ngroups2) {
        emsg("FATAL: ngroups has decreased %d %d \n", gt.ngroups, gt.ngroups2);
        emsg("group: the group table is damaged, please send this log to the maintainers\n");
        vopal_exit("ngroups faulty", __FILE__, __LINE__);
    }
    char final[kPathMax], tmp[kPathMax];
    write_targets(mode, final, tmp);
    Rewrite out(final, tmp);
    imsg("group: Group Write %s\n", mode == 0 ? tmp : final);
    if (!open_target(mode, out)) return 1;
    int worst = -1;
    if (!write_groups(out.f, &worst)) {
        emsg("Unable to write records %s ", tmp);
        return 0;
    }
    report_refused(worst);
    int placed = out.commit();
    if (placed == 0) {
        emsg("Unable to write records %s ", tmp);
        return 0;
    }
    if (placed < 0) {
        emsg("Unable to rename %s to %s, will try later\n", tmp, final);
        return 1;
    }
    if (mode == 0) list_placed();
    imsg("group: Group write done\n");
    return 2;
}

// ---- active.pat ------------------------------------------------------------------

void put32(unsigned char *p, int32_t v) {
    uint32_t u = (uint32_t)v;
    for (int i = 0; i < 4; i++) p[i] = (unsigned char)(u >> (8 * i));
}

int32_t get32(const unsigned char *p) {
    uint32_t u = 0;
    for (int i = 0; i < 4; i++) u |= (uint32_t)p[i] << (8 * i);
    return (int32_t)u;
}

// GChange, 36 bytes little-endian: type (37432), gid, from, to, range (int32
// each), mod, cache, two reserved bytes, three reserved int32 (all 0).
void encode_change(unsigned char *rec, const GRec *r) {
    memset(rec, 0, kChangeSize);
    put32(rec + 0, kChangeType);
    put32(rec + 4, r->groupid);
    put32(rec + 8, r->from);
    put32(rec + 12, r->to);
    put32(rec + 16, r->range);
    rec[20] = (unsigned char)r->mod;
    rec[21] = (unsigned char)r->cache;
}

void apply_change(const unsigned char *rec) {
    if (get32(rec) != kChangeType) return;
    int gid = get32(rec + 4);
    if (gid < 0 || gid >= xmax_groups) return;
    GRec *r = grec(gid_to_group(gid));
    if (!r) return;
    int g = gt.gid_to_g[gid];
    int range = get32(rec + 16);
    bool notify = false;
    if (range != r->range) {
        int diff = (int)((long long)range - r->range);
        if (config_true(C_INDEX_CHANGES)) {
            imsg("Found %d new items in %s - not clearing cache\n", diff, r->name);
        } else {
            imsg("Found %d new items in %s\n", diff, r->name);
            gh_tell_cleared(g);
            notify = true;
        }
    }
    // The writer's count as of its write: a process that reads the store has
    // since taken up records of the index that it may hold or not, so it
    // counts the group again from the index rather than mix the two; nor
    // does the writer's older high mark lower its own.
    if (is_readonly()) {
        if (range != r->range) r->range = -1;
        r->to = std::max(r->to, (int)get32(rec + 12));
    } else {
        r->range = range;
        r->to = get32(rec + 12);
    }
    r->from = get32(rec + 8);
    r->mod = (char)rec[20];
    r->cache = (char)rec[21];
    if (notify && !config_true(C_INDEX_CHANGES)) group_master(g);
}

// ---- active_catchup / group_correct --------------------------------------------

// Applies the fields of w[1..n-1] to the known group g, as far as they go.
void correct_fields(int g, char **w, int n) {
    GRec *r = gt.groups[g];
    int i = 1;
    bool notify = false;
    auto num = [&](int &dst) {
        if (i >= n) return false;
        dst = field_num(w[i++]);
        return true;
    };
    int v;
    if (!num(v)) return;
    // As with active.pat (apply_change): the line is the writer's as of its
    // last save, older than what this process has taken up since.
    r->to = is_readonly() ? std::max(r->to, v) : v;
    if (!num(v)) return;
    r->from = v;
    if (i >= n) return;
    r->mod = w[i][0] ? w[i][0] : 'y';
    i++;
    if (i >= n) return;
    r->cache = w[i++][0];
    if (!num(r->fend[0]) || !num(r->life)) return;
    if (!num(v)) return;
    if (v != r->range) {
        imsg("Found %d new items in %s using index_changes\n", (int)((long long)v - r->range),
             r->name);
        if (!config_true(C_INDEX_CHANGES)) {
            gh_tell_cleared(g);
            notify = true;
        }
    }
    if (!is_readonly())
        r->range = v;
    else if (v != r->range)
        r->range = -1;
    if (num(r->fend[1]) && num(r->fend[2]) && num(r->fend[3]) && num(v)) {
        if (v < 0 || v >= xmax_groups) v = 0;
        r->groupid = v;
        gt.gid_to_g[v] = g;
        gt.gid_isused[v] = 1;
        if (i < n) r->xover = (signed char)field_num(w[i++]);
        if (i < n) r->lastmsg = (int16_t)field_num(w[i++]);
    }
    if (notify && !config_true(C_INDEX_CHANGES)) group_master(g);
}

// ---- Names and paths of administrator files --------------------------------------

// A file an administrator names for a merge: a bare name is taken from the
// work area; a path must lie in one of the server's own directories.
bool merge_path(const char *file, char *path) {
    if (!file || !*file) {
        work_path(path, "active.add");
        return true;
    }
    if (strstr(file, "..")) return false;
    if (!strpbrk(file, "/:\\")) {
        work_path(path, file);
        return true;
    }
    static const int kDirs[] = {C_WORKAREA, C_CONFIG, C_LOGDIR};
    for (int key : kDirs) {
        const char *dir = config_getu(key);
        size_t n = strlen(dir);
        if (n > 1 && strncmp(file, dir, n) == 0) {
            snprintf(path, kPathMax, "%s", file);
            return true;
        }
    }
    return false;
}

// Outside text going into one line of a record file: no line breaks.
void one_line(char *dst, int size, const char *src) {
    snprintf(dst, size, "%s", src ? src : "");
    for (char *p = dst; *p; p++)
        if (*p == '\r' || *p == '\n') *p = ' ';
}
}  // namespace

// ---- Shared with the table ------------------------------------------------------

void times_alloc(int max) {
    iffree2(gtimes_time, M_GROUP);
    iffree2(gtimes_group, M_GROUP);
    gtimes_time = (int *)check_calloc2(max, sizeof(int), M_GROUP, __FILE__, __LINE__);
    gtimes_group = (int *)check_calloc2(max, sizeof(int), M_GROUP, __FILE__, __LINE__);
    gtimes_max = max;
}

void names_set_changed() { names_changed = 1; }

void files_reset() {
    iffree2(gtimes_time, M_GROUP);
    iffree2(gtimes_group, M_GROUP);
    gtimes_time = gtimes_group = nullptr;
    ngtimes = gtimes_max = 0;
    if (times_fp) fclose(times_fp);
    times_fp = nullptr;
    times_loaded = times_warned = 0;
    names_loaded = names_changed = 0;
    pat_applied = 0;
    catchup_last = 0;
    catchup_mtime = 0;
    if (glog_fp) fclose(glog_fp);
    glog_fp = nullptr;
}

// ---- Load and full writes -----------------------------------------------------------

void group_read() {
    if (gt.loaded) return;
    gt.loaded = 1;
    gt.loading = 1;
    if (!group_malloc_groups()) {
        gt.loading = 0;
        return;
    }
    lib_tzinit();
    gt.start_time = (int)lib_gmtime();
    for (int i = 0; i < xmax_groups; i++) gt.gid_to_g[i] = -1;
    if (!gt.groups)
        gt.groups = (GRec **)check_calloc2(max_groups, sizeof(GRec *), M_GROUP, __FILE__, __LINE__);
    gt.version = 0;
    read_list();
    gt.loading = 0;
    imsgf("Read %d groups of %d allowed (max_groups)\n", gt.ngroups, max_groups);
    group_times_load();
    empty_read();
    start_upgrade_if_needed();
    gt.version = 0;  // later additions are V4 lines
    gt.is_changed = 0;
    group_read_changed();
    // The counts on disk are the writer's as of its last save, older than
    // the index: a slave or a read-only server counts each group from the
    // index at its first use instead (group_getrange).
    if (is_readonly())
        for (int i = 0; i < gt.ngroups; i++)
            if (gt.groups[i]) gt.groups[i]->range = -1;
    if (!group_expire_policy().expire_ispile()) gage_init();
}

int group_write() {
    gh_tell_write();
    empty_write();
    int had = gt.is_changed;
    gt.is_changed = 0;
    int r = write_list(0);
    // Groups added but not yet in active.dat: keep asking for a full write,
    // since active.pat cannot carry them.
    if (r != 2) gt.is_changed = had;
    return r != 0;
}

int group_save_changes() {
    if (!gt.is_changed || is_slave() || is_readonly() || !gt.loaded || gt.loading) return 1;
    group_write();
    return !gt.is_changed;
}

int group_write_backup() { return group_writex(1); }

int group_monthly() { return group_writex(2); }

int group_writex(int mode) { return write_list(mode) != 0; }

int group_write_changed() {
    gh_tell_write();
    if (is_readonly() || is_slave()) return 1;
    if (gt.is_changed) {
        imsg("Groups created so writing new active.dat\n");
        group_write();
        return 1;
    }
    int t0 = (int)lib_gmtime();
    char path[kPathMax], tmp[kPathMax];
    work_path(path, "active.pat");
    work_path(tmp, "active.pat.new");
    Rewrite out(path, tmp);
    if (!out.open()) {
        emsg("Could not write to changes file\n");
        return 0;
    }
    int written = 0;
    unsigned char rec[kChangeSize];
    for (int i = 0; i < gt.ngroups; i++) {
        GRec *r = gt.groups[i];
        if (!r || !r->changed) continue;
        encode_change(rec, r);
        if (fwrite(rec, kChangeSize, 1, out.f) != 1) break;
        written++;
    }
    if (out.commit() != 1) {
        emsg("Could not write to changes file %s\n", path);
        return 0;
    }
    int took = (int)lib_gmtime() - t0;
    if (took >= 3) wmsg("Time writing active.dat changes %d seconds,  %d written\n", took, written);
    return 1;
}

int group_read_changed() {
    char path[kPathMax];
    work_path(path, "active.pat");
    time_t m = file_mtime(path);
    if (m < pat_applied + 1) return 1;
    pat_applied = m;
    FILE *f = fopen(path, "re");
    if (!f) {
        emsg("Could not read %s\n", path);
        return 0;
    }
    unsigned char rec[kChangeSize];
    int n = 0;
    while (fread(rec, kChangeSize, 1, f) == 1) {
        n++;
        apply_change(rec);
    }
    fclose(f);
    imsg("Read %d records from active.pat file\n", n);
    return 1;
}

void active_catchup() {
    int now = (int)lib_gmtime();
    if (catchup_last && now - catchup_last < kCatchupEvery) return;
    catchup_last = now;
    dmsg("group: Scanning active.dat for changes upto %d\n", 0);
    char path[kPathMax], newp[kPathMax];
    work_path(path, "active.dat");
    work_path(newp, "active.new");
    if (file_exists(newp)) {
        imsg("group: Not scanning active.dat as it is being re-written\n");
        return;
    }
    time_t m = file_mtime(path);
    if (m == catchup_mtime) {
        imsg("group: Not scanning active.dat because it hasn't changed\n");
        return;
    }
    catchup_mtime = m;
    FILE *f = fopen(path, "re");
    if (!f) {
        emsg("Could not read %s\n", path);
        return;
    }
    LineReader rd(f);
    char line[kTimesLine + 1];
    bool first = true;
    while (rd.next(line, sizeof line)) {
        if (first) {
            first = false;
            continue;
        }
        if (strncmp(line, "VOPAL V4", 8) != 0) group_correct(line);
    }
    fclose(f);
    dmsg("group: Scanning completed\n");
}

int group_correct(const char *line) {
    char copy[kLineMax];
    snprintf(copy, sizeof copy, "%s", line ? line : "");
    char *w[16];
    int n = 0;
    char *save = nullptr;
    for (char *t = strtok_r(copy, " \t\r\n", &save); t && n < 16;
         t = strtok_r(nullptr, " \t\r\n", &save))
        w[n++] = t;
    if (n < 1) return 0;
    int g = group_find(w[0]);
    if (g >= 0) {
        correct_fields(g, w, n);
        return 1;
    }
    imsg("group scan %.60s %.100s\n", w[0], line);
    g = group_add(line);
    if (g >= 0 && is_readmaster()) {
        char flag[2] = {gt.groups[g]->mod, 0};
        gh_tell_made(gt.groups[g]->name, "master", flag, "", gt.groups[g]->groupid);
    }
    return 1;
}

// ---- Creation times -------------------------------------------------------------

int group_times(int g, const char *name, const char *creator, int when) {
    group_times_add(g, when);
    if (is_readonly()) return 1;
    if (!times_fp) {
        char path[kPathMax];
        work_path(path, "active.times");
        times_fp = fopen(path, "ae");
        if (!times_fp) {
            emsg("Unable to open %s \n", path);
            return 1;
        }
    }
    char who[kLineMax];
    one_line(who, sizeof who, creator);
    fprintf(times_fp, "%s %d %s\n", name ? name : "", when, who);
    return 1;
}

int group_times_add(int g, int when) {
    if (!gtimes_time) return 1;
    if (ngtimes + 200 <= gtimes_max) {
        gtimes_time[ngtimes] = when;
        gtimes_group[ngtimes] = g;
        ngtimes++;
    } else if (!times_warned) {
        times_warned = 1;
        emsg("active.times is too big, please use command: vopalctl fixtimes -100\n");
    }
    return 1;
}

void group_times_load() {
    if (times_loaded) return;
    times_loaded = 1;
    imsg("Reading Group times files\n");
    char path[kPathMax];
    work_path(path, "active.times");
    FILE *f = fopen(path, "re");
    if (!f) {
        // The first group the server makes writes it: a site without one
        // yet has none.
        if (errno == ENOENT)
            imsg("Can't read %s\n", path);
        else
            emsg("Can't read %s\n", path);
        return;
    }
    LineReader rd(f);
    char line[kTimesLine + 1];
    while (rd.next(line, sizeof line)) {
        dmsg("group: Read group times {%s}\n", line);
        char *save = nullptr;
        char *name = strtok_r(line, " \t\r\n", &save);
        char *when = name ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
        if (!when) continue;
        int g = group_find(name);
        if (g < 0) continue;
        group_times_add(g, field_num(when));
    }
    fclose(f);
    if (ngtimes + 1200 > max_groups) {
        wmsg("Removing %s as it is now too big (not serious)\n", path);
        unlink(path);
    }
    imsg("Group times read successfully\n");
}

void group_times_flush() {
    if (times_fp) fclose(times_fp);
    times_fp = nullptr;
}

void group_fixtimes(int seconds) {
    if (is_readonly()) return;
    ngtimes = 0;
    group_times_flush();
    char path[kPathMax], tmp[kPathMax];
    work_path(path, "active.times");
    work_path(tmp, "active.times.new");
    Rewrite out(path, tmp);
    if (!out.open()) {
        emsg("Can't reset %s\n", path);
        return;
    }
    long long off = seconds < 0 ? -(long long)seconds : seconds;
    int when = (int)(lib_gmtime() - off);
    for (int g = 0; g < gt.ngroups; g++) {
        GRec *r = gt.groups[g];
        if (!r || !r->name) continue;
        group_times_add(g, when);
        out.line(fprintf(out.f, "%s %d reset\n", r->name, when));
    }
    if (out.commit() != 1) emsg("Can't reset %s\n", path);
}

int group_times_n() { return ngtimes; }

int group_times_g(int n) { return n >= 0 && n < ngtimes ? gtimes_group[n] : -1; }

int group_times_time(int n) { return n >= 0 && n < ngtimes ? gtimes_time[n] : 0; }

int group_times_after(int when) {
    if (is_debug()) {
        char text[64] = "";
        time_t t = when;
        ctime_r(&t, text);
        text[strcspn(text, "\n")] = 0;
        dmsg("group: group_times %d %d %d (%s) \n", when, ngtimes ? gtimes_time[0] : 0, ngtimes,
             text);
    }
    for (int i = 0; i < ngtimes; i++)
        if (gtimes_time[i] > when) return i;
    return ngtimes;
}

// ---- Descriptions -----------------------------------------------------------------

void group_names_load() {
    if (names_loaded) return;
    names_loaded = 1;
    char path[kPathMax];
    work_path(path, "active.names");
    FILE *f = fopen(path, "re");
    if (!f) {
        // The first full write of the list writes it: none yet is no fault.
        if (errno == ENOENT)
            imsg("Unable to read (%s), not serious\n", path);
        else
            wmsg("Unable to read (%s), not serious\n", path);
        return;
    }
    LineReader rd(f);
    char line[kTimesLine + 1];
    while (rd.next(line, sizeof line)) group_names_addfix(line);
    fclose(f);
}

int group_names_addfix(const char *line) {
    if (!line) return -1;
    size_t n = strcspn(line, "\t ");
    if (n == 0) return -1;
    char name[kLineMax];
    snprintf(name, sizeof name, "%.*s", (int)n, line);
    const char *d = line + n;
    while (*d == ' ' || *d == '\t') d++;
    char desc[kLineMax];
    snprintf(desc, sizeof desc, "%.*s", (int)strcspn(d, "\r\n"), d);
    if (!*desc) return -1;
    names_changed = 1;
    int g = group_find(name);
    if (g >= 0) group_settitle(g, desc);
    return g;
}

int group_names_add(const char *line) {
    group_names_load();
    names_changed = 1;
    return group_names_addfix(line);
}

void group_names_write() {
    if (!names_changed || is_readonly()) return;
    group_names_load();
    imsg("Writing active.names file\n");
    char path[kPathMax], tmp[kPathMax];
    work_path(path, "active.names");
    work_path(tmp, "active.names.new");
    Rewrite out(path, tmp);
    if (!out.open()) {
        emsg("Can't create (%s)\n", tmp);
        return;
    }
    for (int g = 0; g < gt.ngroups; g++) {
        GRec *r = gt.groups[g];
        if (!r || !r->name || !r->title) continue;
        int n = (int)strcspn(r->title, "\r\n");  // one line per group, whatever the text held
        out.line(fprintf(out.f, "%s\t%.*s\n", r->name, n, r->title));
    }
    if (out.commit() != 1) {
        emsg("Can't create (%s)\n", path);
        return;
    }
    imsg("Writing active.names file done\n");
    names_changed = 0;
}

// ---- Export, merge, group.log ------------------------------------------------------

void group_export() {
    if (gt.ngroups == 0) return;
    char path[kPathMax], tmp[kPathMax];
    log_path(path, "active.inn");
    log_path(tmp, "active.inn.new");
    Rewrite out(path, tmp);
    if (!out.open()) {
        emsg("Unable to OPEN %s \n", tmp);
        return;
    }
    for (int g = 0; g < gt.ngroups; g++) {
        GRec *r = gt.groups[g];
        if (!r || !r->name || group_isdeleted(g)) continue;
        out.line(fprintf(out.f, "%s %010d %010d %c\n", r->name, r->to, r->from, r->mod));
    }
    if (out.commit() != 1) {
        emsg("Unable to OPEN %s \n", path);
        return;
    }
    imsg("group: Active.inn written\n");
}

int group_merge(const char *file, int *not_made) {
    if (not_made) *not_made = 0;
    char path[kPathMax];
    if (!merge_path(file, path)) {
        emsg("group: merge refused, (%s) is not a file in the server's directories\n",
             file ? file : "");
        return 0;
    }
    FILE *f = fopen(path, "re");
    if (!f) {
        emsg("Couldn't open %s\n", path);
        return 0;
    }
    LineReader rd(f);
    char line[kLineMax], word[kLineMax];
    int no_room = 0;  // counted, not logged one by one: a long list would fill the log
    while (rd.next(line, sizeof line)) {
        snprintf(word, sizeof word, "%.*s", (int)strcspn(line, " \t,\r\n"), line);
        if (!*word || strlen(word) >= 80 || group_find(word) >= 0) continue;
        if (!group_wanted(word)) {
            imsg("Skipping group that doesnt match me feed (%s) \n", word);
            continue;
        }
        if (!group_room()) {
            no_room++;
            continue;
        }
        imsg("Adding group {%s} \n", word);
        int g = group_add_line(line, 1);
        if (g >= 0) group_times(g, gt.groups[g]->name, "group_merge", (int)lib_gmtime());
    }
    fclose(f);
    if (no_room)
        emsg("group: merge of %s: %d groups not made, the group table is full (max_groups %d), "
             "increase max_groups in vopal.conf\n",
             path, no_room, max_groups);
    if (not_made) *not_made = no_room;
    return gh_feed_mask_reload();
}

void glog(const char *fmt, ...) {
    if (!glog_fp) {
        char path[kPathMax];
        work_path(path, "group.log");
        if (file_length(path) > kGlogMax) unlink(path);
        glog_fp = fopen(path, "ae");
        if (!glog_fp) return;
    }
    char buf[kLineMax];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fputs(buf, glog_fp);
    fflush(glog_fp);
}
