// xhash.cpp: overview hash files (see xhash.h for what the module owns).
//
// File layout, all numbers little-endian int32, written and read whole:
//   bytes 0..799   100 slots {pnt, len}: slot k for article 100*block + k;
//                  pnt = offset of the line in this file, len = its bytes with
//                  the LF, 0 = no line
//   bytes 800..    the lines, each ending in LF, in the order written
// A line written again is appended and its slot re-pointed; the old bytes stay.
// A reader takes a slot when 1 <= len <= 100000, all len bytes are read and
// the last is an LF.
//
// The open file is a stdio stream with a 65000-byte buffer; its header lives
// in xhdr and goes back to disk only at close (xhdr_changed). Reads go through
// a 64000-byte window so that neighbouring lines cost one seek and one read.
#include "server/overview/xhash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/sary.h"
#include "server/store/db.h"

namespace {

constexpr int kOutBuf = 65000;       // stream buffer (tuning)
constexpr int kWindow = 64000;       // read window (tuning)
constexpr int kWindowRead = 63998;   // bytes asked per window refill
constexpr int kMaxBlocks = 60000;    // expiry's table of blocks still holding articles

struct Hdr {
    int32_t pnt, len;
};

char path[600];
FILE *xf = nullptr;
char foutbf[kOutBuf];
int xgid = -1, xbucket = -1;
bool xiswrite = false;
Hdr xhdr[kXhashSlots];
bool xhdr_changed = false;
char inbf[kWindow];
long inbf_from = 0;
int inbf_len = 0;
Sary ls = nullptr;

void put32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}
int32_t get32(const unsigned char *p) {
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                     (uint32_t)p[3] << 24);
}

bool write_header() {
    unsigned char b[kXhashHeader];
    for (int k = 0; k < kXhashSlots; k++) {
        put32(b + 8 * k, (uint32_t)xhdr[k].pnt);
        put32(b + 8 * k + 4, (uint32_t)xhdr[k].len);
    }
    return fwrite(b, 1, sizeof b, xf) == sizeof b;
}

// 1 read whole, 0 short at the end of the file, -1 a read error.
int read_header() {
    unsigned char b[kXhashHeader];
    size_t n = fread(b, 1, sizeof b, xf);
    if (n < sizeof b) return ferror(xf) ? -1 : 0;
    for (int k = 0; k < kXhashSlots; k++) xhdr[k] = Hdr{get32(b + 8 * k), get32(b + 8 * k + 4)};
    return 1;
}

// Streams get the big buffer before their first read or write.
FILE *open_stream(const char *name, const char *mode) {
    FILE *f = xfopen(name, mode);
    if (f) setvbuf(f, foutbf, _IOFBF, sizeof foutbf);
    return f;
}

void forget_file() {
    xf = nullptr;
    xgid = xbucket = -1;
    xiswrite = false;
    xhdr_changed = false;
}

int fail(char *err, const char *text) {
    if (err) snprintf(err, kXhashErr, "%s", text);
    return 0;
}

// Writes a zero header at the start of the open file and pushes it to the
// kernel at once; on failure the file is closed and err says why.
bool start_fresh(char *err) {
    memset(xhdr, 0, sizeof xhdr);
    xhdr_changed = true;
    if (fseek(xf, 0, SEEK_SET) == 0 && write_header() && fflush(xf) == 0) return true;
    emsg("xhash: Unable to write index part of xover data %s\n", strerror(errno));
    if (err)
        snprintf(err, kXhashErr, "Unable to write index part of xover data %s", strerror(errno));
    xfclose(xf);
    forget_file();
    return false;
}

// The block number in a file name "x<block>.xov"; false for other names.
bool block_of(const char *name, int *block) {
    const char *end = name + strlen(name);
    if (name[0] != 'x' || end - name < 6 || strcmp(end - 4, ".xov") != 0) return false;
    auto r = std::from_chars(name + 1, end - 4, *block);
    return r.ec == std::errc() && r.ptr == end - 4;
}

}  // namespace

int xhash_init(const char *root) {
    snprintf(path, sizeof path, "%s", root ? root : "");
    return 1;
}

const char *xhash_path(int gid) {
    static char buf[700];
    snprintf(buf, sizeof buf, "%s/hash/%d/%d", path, gid % 100, gid);
    return buf;
}

const char *xhash_fname(int gid, int block) {
    static char buf[720];
    snprintf(buf, sizeof buf, "%s/x%d.xov", xhash_path(gid), block);
    return buf;
}

int xhash_bucket(int num, int *block, int *slot) {
    *block = num / kXhashSlots;
    *slot = num % kXhashSlots;
    return 1;
}

int xhash_open(int gid, int block, int update, char *err) {
    if (xf && (gid != xgid || block != xbucket)) xhash_close();
    if (xf && update && !xiswrite) xhash_close();
    if (xf) return 1;  // the right file in a mode that serves
    const char *name = xhash_fname(gid, block);
    xf = open_stream(name, update ? "r+b" : "rb");
    if (xf)
        dmsg("xhash: open (%s) %s h=%d\n", name, update ? "update" : "read", fileno(xf));
    else
        dmsg("xhash: notfound (%s) %s\n", name, strerror(errno));
    bool created = false;
    if (!xf && update &&
        access(name, F_OK) != 0) {  // missing: never truncate a file we could not open
        lib_createdir(name);
        xf = open_stream(name, "w+b");
        if (!xf) {
            emsg("xhash: CANNOT OPEN IN CREATE MODE %s\n", strerror(errno));
            return 0;
        }
        if (!start_fresh(err)) return 0;
        created = true;
    }
    if (!xf) return 0;
    xgid = gid;
    xbucket = block;
    xiswrite = update != 0;
    inbf_len = 0;
    if (created) return 1;
    xhdr_changed = false;
    int got = read_header();
    if (got < 0) {
        if (err) snprintf(err, kXhashErr, "Could not read index %s", strerror(errno));
        xfclose(xf);
        forget_file();
        return 0;
    }
    if (got == 0) {
        imsg("Why couldn't we read the entire header?\n");
        memset(xhdr, 0, sizeof xhdr);
        // Lines appended behind a cut header would lie under the header
        // written at close: an updated file starts again.
        if (update && (ftruncate(fileno(xf), 0) != 0 || !start_fresh(err))) return 0;
    }
    return 1;
}

int xhash_close() {
    inbf_len = 0;
    inbf_from = 0;
    if (!xf) return 1;
    if (xhdr_changed) {
        if (fseek(xf, 0, SEEK_SET) != 0) {
            emsg("xhash_close, write failed %s\n", strerror(errno));
        } else {
            if (!write_header()) emsg("xhash_closehdr, write failed %s\n", strerror(errno));
            dmsg("xhash: close-header write %d\n", fileno(xf));
        }
    }
    dmsg("xhash: close-read  %d\n", fileno(xf));
    xfclose(xf);
    forget_file();
    return 1;
}

int xhash_get(int gid, int num, char *buf, int size, int *len, char *err) {
    if (err) err[0] = 0;
    if (num < 0) return 0;  // no file holds negative numbers (and no slot would fit)
    int block, slot;
    xhash_bucket(num, &block, &slot);
    if (!xhash_open(gid, block, 0, err)) return 0;
    const int want = xhdr[slot].len;
    if (want <= 0) return 0;
    if (want > kXhashMaxLine) {
        emsg("xhash: Invalid size \n");
        if (err)
            snprintf(err, kXhashErr,
                     "xhash: fread failed, deleting corrupt xover index2 invalid sz %d", want);
        xhash_corrupt(gid, num);
        return 0;
    }
    if (want >= size) {
        if (err)
            snprintf(err, kXhashErr, "Cannot return xover data as buffer is too small %d >%d", want,
                     size);
        return 0;
    }
    int got = fread_fast(buf, xhdr[slot].pnt, 1, want);
    buf[got > 0 ? got : 0] = 0;
    if (got < want) {
        emsg("xhash: Index must be corrupt, deleting to rebuild it now %d/%d %s\n", got, want,
             strerror(errno));
        fail(err, "fread failed, deleting corrupt xover index");
        xhash_corrupt(gid, num);
        return 0;
    }
    if (buf[want - 1] != '\n') {
        emsg("xhash: Index must be corrupt, deleting to rebuild it now3\n");
        fail(err, "fread failed, deleting corrupt xover index3");
        xhash_corrupt(gid, num);
        return 0;
    }
    *len = want;
    return 1;
}

int xhash_add(int gid, int num, const char *line, int len, char *err) {
    if (err) err[0] = 0;
    if (num < 0 || len <= 0) return fail(err, "xhash: no slot for this number or an empty line");
    int block, slot;
    xhash_bucket(num, &block, &slot);
    char oerr[kXhashErr] = "";
    if (!xhash_open(gid, block, 1, oerr)) {
        emsg("xhash: open failed for %d:%d %s\n", gid, block, oerr);
        if (err) snprintf(err, kXhashErr, "%s", oerr);
        return 0;
    }
    if (fseek(xf, 0, SEEK_END) != 0) return fail(err, "SEEK TO end failed");
    long end = ftell(xf);
    xhdr[slot] = Hdr{(int32_t)end, (int32_t)len};
    xhdr_changed = true;
    if (fwrite(line, 1, (size_t)len, xf) != (size_t)len) {
        if (err) snprintf(err, kXhashErr, "Fwrite failed in xover %s", strerror(errno));
        return 0;
    }
    return 1;
}

int xhash_corrupt(int gid, int num) {
    xhash_close();
    int block, slot;
    xhash_bucket(num, &block, &slot);
    unlink(xhash_fname(gid, block));
    return 1;
}

int xhash_expire(int g, int gid, int low, int high, int force) {
    const int lowb = low / kXhashSlots, highb = high / kXhashSlots;
    if (!ls) ls = s_alloc();
    std::string dir = xhash_path(gid);
    s_wild(ls, dir.c_str(), "*.xov");
    std::vector<char> held;
    if (!force) {
        held.assign((size_t)std::max(0, std::min(highb - lowb + 1, kMaxBlocks)), 0);
        int n = g_list_start(g);
        // Every article of the group marks its block, however many there are:
        // a block left unmarked is removed with the overview lines it holds.
        for (; n >= 0; n = g_list_next()) {
            int b = n / kXhashSlots - lowb;
            if (b >= 0 && b < (int)held.size()) held[(size_t)b] = 1;
        }
    }
    // Close first: the open file may be one of those going.
    xhash_close();
    int deleted = 0;
    for (int i = 0; i < s_len(ls); i++) {
        const char *name = s_line(ls, i);
        int b;
        if (!block_of(name, &b)) continue;  // not one of ours: left alone
        bool drop = force || b < lowb || b > highb ||
                    (b - lowb < (int)held.size() && !held[(size_t)(b - lowb)]);
        if (!drop) continue;
        dmsg("xhash: Removing (%s)\n", name);
        if (xhash_remove(gid, name)) deleted++;
    }
    s_clear(ls);
    dmsg("xhash: Deleted %d xover buckets\n", deleted);
    return 1;
}

int xhash_remove(int gid, const char *name) {
    char full[800];
    snprintf(full, sizeof full, "%s/%s", xhash_path(gid), name);
    if (unlink(full) != 0) {
        emsg("xhash: Remove of (%s) failed %s\n", full, strerror(errno));
        return 0;
    }
    return 1;
}

int xhash_delete(int gid) { return xhash_expire(-1, gid, 0, 0, 1); }

int fread_fast(char *buf, long offset, int size, int count) {
    const long want = (long)size * count;
    if (!xf || want < 0 || offset < 0) return -1;
    for (int tries = 0; tries < 2; tries++) {
        if (offset >= inbf_from && offset + want <= inbf_from + inbf_len) {
            memcpy(buf, inbf + (offset - inbf_from), (size_t)want);
            return (int)want;
        }
        if (fseek(xf, offset, SEEK_SET) != 0) {
            emsg("xhash: fread_fast seek failed %d %s\n", (int)offset, strerror(errno));
            inbf_len = 0;
            continue;
        }
        inbf_from = offset;
        inbf_len = (int)fread(inbf, 1, kWindowRead, xf);
    }
    emsg("xhash: logic fault from=%d inbf_from=%d\n", (int)offset, (int)inbf_from);
    return -1;
}
