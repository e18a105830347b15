// diskuse.cpp: the disk-use counter and diskuse.dat, the expiry chunk size,
// and the administrator's disk-use reports over the article index.
// Before touching this file:
// - The counter is whole megabytes plus the bytes below one megabyte, so
//   that adding record lengths one by one never loses precision.
// - diskuse.dat is written to diskuse.tmp and renamed over the old file: a
//   read-only server reading it meanwhile sees one whole line or the other.
//   It is written at most once a second, and only when the megabytes
//   changed, except by diskuse_flush.
// - The reports read dbi.idx from its first record in one call; they block
//   the server for the length of that scan, as the administrator expects.
#include "server/diskuse.h"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/path.h"
#include "lib/words.h"
#include "server/db.h"
#include "server/dbdeps.h"
#include "server/dbf.h"
#include "server/group.h"

namespace {
constexpr int kMeg = 1000000;          // fixed: 1 MB in this counter
constexpr int kReloadSeconds = 100;    // read-only servers re-read the file this often
constexpr int kChunkMin = 50000;       // fixed limits of the expiry chunk size
constexpr int kChunkMax = 500000;
constexpr int kPiles = 20;             // piles 0..19 are reported
constexpr int kPath = 600;

int total_megs, total_bytes;
int last_wrote = -1;
int du_done;
time_t last_load, last_check;
int chunk;

long long number_at(const char *p) {
    while (*p == ' ') p++;
    long long v = 0;
    std::from_chars(p, p + strlen(p), v);
    return v;
}

void load() {
    FILE *f = fopen(file_work("diskuse.dat"), "re");
    du_done = 1;
    last_load = time(nullptr);
    if (!f) return;
    char line[101] = "";
    if (!fgets(line, sizeof line, f)) line[0] = 0;
    fclose(f);
    strlwr(line);
    if (strncmp(line, "megs", 4) == 0) {
        total_megs = static_cast<int>(number_at(line + 4));
        const char *b = strstr(line, "bytes ");
        total_bytes = b ? static_cast<int>(number_at(b + 6)) : 0;
    } else {
        long long n = number_at(line);
        total_megs = static_cast<int>(n / 10000);
        total_bytes = static_cast<int>(n % 10000) * 100;
    }
    last_wrote = total_megs;
}

void ensure_loaded() {
    if (!du_done || (is_readonly() && time(nullptr) - last_load > kReloadSeconds)) load();
}

// Calls f(record) for every valid live record of the index.
template <class F>
void each_live_record(F f) {
    if (db_fdbi() < 0 && !db_openi()) return;
    int h = db_fdbi();
    char buf[kFrec * 400];
    long long off = 0;
    for (;;) {
        if (!dbi_seek(h, off, 0)) break;
        int n = dbi_read(h, buf, sizeof buf);
        int whole = n - n % kFrec;
        for (int i = 0; i < whole; i += kFrec) {
            MREC m;
            if (frec_to_mrec(buf + i, static_cast<int>(off + i), &m) && m.len != 0) f(m);
        }
        off += whole;
        if (n < static_cast<int>(sizeof buf)) break;
    }
}
}  // namespace

// ---- Disk-use counter ----------------------------------------------------------------

int diskuse_get() {
    ensure_loaded();
    return total_megs * 100 + total_bytes / 10000;
}

void diskuse_add(int bytes) {
    ensure_loaded();
    long long b = static_cast<long long>(total_bytes) + bytes;
    long long megs = total_megs;
    while (b > kMeg) {
        b -= kMeg;
        megs++;
    }
    while (b < 0) {
        b += kMeg;
        megs--;
    }
    total_megs = static_cast<int>(megs);
    total_bytes = static_cast<int>(b);
    if (total_megs < 0) {
        emsg("diskuse: resetting megs to zero %d\n", total_megs);
        total_megs = total_bytes = 0;
    }
    time_t now = time(nullptr);
    if (now != last_check) {
        last_check = now;
        diskuse_write();
    }
}

void diskuse_set(int units) {
    du_done = 1;
    total_megs = units / 10000;
    total_bytes = (units % 10000) * 100;
    diskuse_write();
}

void diskuse_flush() {
    ensure_loaded();
    last_wrote = -1;
    diskuse_write();
}

void diskuse_write() {
    if (is_readonly() || total_megs == last_wrote) return;
    char path[kPath], tmp[kPath];
    snprintf(path, sizeof path, "%s", file_work("diskuse.dat"));
    snprintf(tmp, sizeof tmp, "%s", file_work("diskuse.tmp"));
    FILE *f = fopen(tmp, "we");
    if (!f) {
        filemsg("diskuse: cannot write %s\n", tmp);
        return;
    }
    fprintf(f, "megs %d bytes %d\n", total_megs, total_bytes);
    if (fclose(f) != 0 || rename(tmp, path) != 0) {
        filemsg("diskuse: cannot write %s\n", path);
        unlink(tmp);
        return;
    }
    last_wrote = total_megs;
}

// ---- Expiry chunk size ------------------------------------------------------------------

int kill_max() {
    if (chunk) return chunk;
    const char *s = config_get(C_EXPIRE_CHUNK);
    int v = 0;
    std::from_chars(s, s + strlen(s), v);
    if (v != 0) return chunk = v;
    long long c = db_total_space();
    c *= c > 999 ? 30 : 200;
    if (c < kChunkMin) c = kChunkMin;
    if (c > kChunkMax) c = kChunkMax;
    return chunk = static_cast<int>(c);
}

// ---- Reports ------------------------------------------------------------------------------

int cmd_du(int ch, int *ngroups, const char *pattern, int *nitems) {
    long long pile_n[kPiles] = {}, pile_sz[kPiles] = {};
    *ngroups = 0;
    *nitems = 0;
    int ng = group_n();
    std::vector<char> marked(ng, 0);
    for (int g = 0; g < ng; g++) {
        if (!group_match(pattern, group_namelc(g))) continue;
        marked[g] = 1;
        (*ngroups)++;
    }
    long long total = 0;
    each_live_record([&](const MREC &m) {
        int g = gid_to_group(static_cast<int>(m.gid));
        if (g < 0 || g >= ng || !marked[g]) return;
        int units = (m.len + 50) / 100;
        total += units;
        (*nitems)++;
        int p = dbn[m.fid].pile;
        if (p >= 0 && p < kPiles) {
            pile_n[p]++;
            pile_sz[p] += units;
        }
    });
    for (int p = 0; p < kPiles; p++) {
        if (!pile_n[p]) continue;
        char line[200];
        snprintf(line, sizeof line, "Pile %d, %d items, %d MB\r\n", p, static_cast<int>(pile_n[p]),
                 static_cast<int>(pile_sz[p] / 10000));
        chan_write_s(ch, line);
    }
    return static_cast<int>(total);
}

int cmd_du_all(int ch) {
    int ng = group_n();
    std::vector<double> bytes(ng, 0);
    std::vector<int> count(ng, 0);
    each_live_record([&](const MREC &m) {
        int g = gid_to_group(static_cast<int>(m.gid));
        if (g < 0 || g >= ng) return;
        bytes[g] += m.len;
        count[g]++;
    });
    char path[kPath], tmp[kPath];
    snprintf(path, sizeof path, "%s", file_work("diskuse.all"));
    snprintf(tmp, sizeof tmp, "%s", file_work("diskuse.all_new"));
    FILE *f = fopen(tmp, "we");
    if (!f) {
        filemsg("diskuse: cannot write %s\n", tmp);
        return 1;
    }
    for (int g = 0; g < ng; g++) fprintf(f, "%8.2fmb %8d %s\n", bytes[g] / kMeg, count[g], group_name(g));
    if (fclose(f) != 0 || rename(tmp, path) != 0) {
        filemsg("diskuse: cannot write %s\n", path);
        unlink(tmp);
        return 1;
    }
    char line[kPath + 60];
    snprintf(line, sizeof line, "Written diskuse summary to (%s)\r\n", path);
    chan_write_s(ch, line);
    return 1;
}
