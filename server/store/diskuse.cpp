// diskuse.cpp: the disk-use counter and diskuse.dat, and the
// administrator's disk-use reports over the article index.
// Disk use is kept as whole megabytes plus a remainder of 0 .. 1,000,000
// bytes, so that one article's few kilobytes never get lost in rounding.
// The megabytes are 64-bit: a large spool passes 2^31 hundredths of a
// megabyte long before it passes 2^31 megabytes. diskuse.dat is written
// (to a new file renamed over the old one) at most once a second and only
// when the whole megabytes changed, plus once a minute from the tick; a
// read-only server never writes it and re-reads it every 100 seconds.
// Before touching this file:
// - The reports read dbi.idx from its first record in one call; they block
//   the server for the length of that scan, as the administrator expects.
// - diskuse.all is written to a new file renamed over the old one.
#include "server/store/db.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/path.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/store/db_int.h"
#include "server/store/dbf.h"
#include "server/group/group.h"
#include "server/proc/proc.h"

namespace {
constexpr int kMeg = 1000000;          // 1 MB in the per-group report
constexpr long long kUseMeg = 1000000;  // 1 MB in diskuse.dat
constexpr int kReloadSecs = 100;        // read-only servers re-read diskuse.dat this often

long long total_megs;   // whole megabytes
long long total_bytes;  // remainder, 0 .. 1,000,000
long long last_wrote = -1;
bool du_done;
long long last_load;    // time of the last load (read-only servers)
long long last_check;   // second of the last write check in diskuse_add

constexpr int kPiles = 20;             // piles 0..19 are reported
constexpr int kPath = 600;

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
// Reads diskuse.dat into the counters; a missing file leaves them alone.
void load_diskuse() {
    last_load = lib_gmtime();
    du_done = true;
    FILE *f = fopen(file_work("diskuse.dat"), "re");
    if (!f) return;
    char line[101] = "";
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!got) return;
    strlwr(line);
    if (strncmp(line, "megs", 4) == 0) {
        total_megs = atoll(line + 4);
        const char *b = strstr(line, "bytes ");
        total_bytes = b ? atoll(b + 6) : 0;
    } else {
        long long n = atoll(line);  // units of 100 bytes
        total_megs = n / 10000;
        total_bytes = (n % 10000) * 100;
    }
    last_wrote = total_megs;
}

void ensure_loaded() {
    if (!du_done || (is_readonly() && lib_gmtime() - last_load > kReloadSecs)) load_diskuse();
}

// Moves the remainder into whole megabytes and back, never below zero.
void normalise() {
    while (total_bytes > kUseMeg) {
        total_bytes -= kUseMeg;
        total_megs++;
    }
    while (total_bytes < 0) {
        total_bytes += kUseMeg;
        total_megs--;
    }
    if (total_megs < 0) {
        emsg("diskuse: resetting megs to zero %d\n", static_cast<int>(total_megs));
        total_megs = 0;
        total_bytes = 0;
    }
}

}  // namespace

// ---- Disk use ----------------------------------------------------------------------

int diskuse_get() {
    ensure_loaded();
    long long v = total_megs * 100 + total_bytes / 10000;
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

void diskuse_add(int bytes) {
    ensure_loaded();
    total_bytes += bytes;
    normalise();
    long long now = lib_gmtime();
    if (now != last_check) {
        last_check = now;
        diskuse_write();
    }
}

void diskuse_set(int units) {
    du_done = true;  // the recount replaces whatever the file said
    total_megs = units / 10000;
    total_bytes = static_cast<long long>(units % 10000) * 100;
    diskuse_write();
}

void diskuse_write() {
    if (is_readonly() || total_megs == last_wrote) return;
    std::string path = file_work("diskuse.dat");
    std::string tmp = path + ".new";
    FILE *f = fopen_log(tmp.c_str(), "w");
    if (!f) {
        filemsg("diskuse: cannot create %.200s\n", tmp.c_str());
        return;
    }
    int ok = fprintf(f, "megs %lld bytes %lld\n", total_megs, total_bytes) > 0;
    ok = xfclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        filemsg("diskuse: cannot write %.200s\n", path.c_str());
        unlink(tmp.c_str());
        return;
    }
    last_wrote = total_megs;
}

void diskuse_flush() {
    diskuse_get();
    last_wrote = -1;
    diskuse_write();
}

void db_diskuse_reset() {
    total_megs = total_bytes = 0;
    last_wrote = -1;
    du_done = false;
    last_load = last_check = 0;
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
