// diskuse.cpp: the administrator's disk-use reports over the article index.
// Before touching this file:
// - The reports read dbi.idx from its first record in one call; they block
//   the server for the length of that scan, as the administrator expects.
// - diskuse.all is written to a new file renamed over the old one.
#include "server/store/db.h"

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
#include "server/chan/chan.h"
#include "server/store/db_int.h"
#include "server/store/dbf.h"
#include "server/group/group.h"

namespace {
constexpr int kMeg = 1000000;          // 1 MB in the per-group report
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
}  // namespace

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
