// hdrcache.cpp: header-only groups and the remote body cache (see hdrcache.h).
// Owns the slot table, its record file bodies2.idx, the body files, the
// request queue and the number map files; the connections that serve the
// queue are in hdrcache_link.cpp.
//
// Before touching it:
// - bodies2.idx is an array of 32-byte records, record i for slot i, eight
//   native-order 32-bit integers: state, gid, num, lastused, size, 0 (the
//   error text is not kept on disk), doretry, tasked. Records are written one
//   at a time in place, so a kill leaves at worst one stale record; at start
//   only S_LOCAL slots are kept.
// - Body file of slot i: <HEADER_PATH or WORKAREA>/<i / 100>/b_<i>.itm, the
//   upstream's ARTICLE reply lines as received, without the final ".".
// - hdr_<gid>.dat: 8-byte records {local number, upstream number}, native
//   order, appended only.
// - nhc is one more than the highest slot index used; totused counts the
//   slots that are not free and bused the bytes of complete bodies.
#include "server/hdr/hdrcache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/memdebug.h"
#include "lib/path.h"
#include "lib/vopal.h"
#include "server/group/group.h"
#include "server/hdr/hdr_int.h"

namespace {
constexpr int kQueueMax = 20000;   // fixed: request queue size
constexpr int kQueueSpare = 100;   // the last places always stay empty
constexpr int kSlotsMax = 100000;  // fixed: largest table
constexpr int kRecordInts = 8;     // fixed: fields of a bodies2.idx record
constexpr int kRecordSize = kRecordInts * 4;
constexpr int kTrimStepsMax = 5000000;  // a trim that finds nothing to free gives up
constexpr int kLinkScan = 200;          // a link line is looked for in its first 200 bytes
constexpr char kLinkPrefix[] = ":vopal_hdr_cache1923:";
constexpr int kLinkPrefixLen = sizeof kLinkPrefix - 1;  // 21

Hslot *hc = nullptr;
int maxhc = 0;
int maxmb = 0;
int nhc = 0;
int totused = 0;
double bused = 0;
int nextf = 0;  // trim cursor, kept between trims
int64_t s_nread = 0, s_fetch = 0, s_readk = 0, s_fetchk = 0;

Hque que[kQueueMax];
int nque = 0;

int hdr_grp = -1;
int upstream = -1;

String result = nullptr;  // hcache_get's answer

bool valid(int slot) { return hc && slot >= 0 && slot < maxhc; }

int slots_for(int mb) {
    int n = mb * 200;
    if (n > 10000) n = mb * 10;  // big caches hold big bodies: fewer, larger slots
    if (n > kSlotsMax) n = kSlotsMax;
    int fixed = atoi(config_get(C_HEADER_BODY_N));
    return fixed > 0 ? fixed : n;
}

// The base directory of the body files, with a final "/".
const char *body_dir() {
    static char dir[400];
    const char *path = config_get(C_HEADER_PATH);
    snprintf(dir, sizeof dir, "%s", config_getu(*path ? C_HEADER_PATH : C_WORKAREA));
    return dir;
}

void remove_body(int slot) { unlink(hcache_fname(slot)); }

void count_local(int slot) {
    totused++;
    bused += hc[slot].size;
    if (slot + 1 > nhc) nhc = slot + 1;
}

bool room_in_queue() { return nque + kQueueSpare <= kQueueMax; }

void push(int id, int type, int ch) {
    que[nque].id = id;
    que[nque].type = type;
    que[nque].chan = ch;
    nque++;
}

// A file of 32-bit records opened for appending; the directory is made
// when the first open fails.
int open_append(const char *path) {
    int fd = xopen(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0) return fd;
    lib_createdir(path);
    return xopen(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
}

bool parse_int(const char *from, const char *to, int *out) {
    auto r = std::from_chars(from, to, *out);
    return r.ec == std::errc() && r.ptr != from;
}
}  // namespace

// ---- Predicates --------------------------------------------------------------------

int ishdr() { return *config_get(C_HEADER_GROUPS) != 0; }
int ishdr_new() { return config_true(C_HEADER_NEWNUMBERS); }
int ishdr_old() { return !ishdr_new(); }

int hdr_matchgroup(const char *name) {
    const char *patterns = config_get(C_HEADER_GROUPS);
    return *patterns && name && group_match(patterns, name);
}

// ---- Link lines ----------------------------------------------------------------------

const char *hdr_link(const char *feed, const char *group, int num) {
    static char line[700];
    snprintf(line, sizeof line, "\r\n%s%.250s:%d:%.250s:-:-:\r\n", kLinkPrefix, group, num, feed);
    return line;
}

int hdr_islink(String body, int *g, int *num) {
    if (!ishdr() || !body) return 0;
    int len = str_len(body);
    const char *t = str_s(body);
    if (len < kLinkPrefixLen || memcmp(t, kLinkPrefix, kLinkPrefixLen) != 0) return 0;
    const char *end = t + (len < kLinkScan ? len : kLinkScan);
    const char *name = t + kLinkPrefixLen;
    const char *c1 = static_cast<const char *>(memchr(name, ':', end - name));
    if (!c1 || c1 == name) return 0;
    const char *digits = c1 + 1;
    const char *c2 = static_cast<const char *>(memchr(digits, ':', end - digits));
    int n = 0;
    if (!c2 || !parse_int(digits, c2, &n)) return 0;
    char group[kLinkScan + 1];
    snprintf(group, sizeof group, "%.*s", static_cast<int>(c1 - name), name);
    int found = group_find(group);
    if (found < 0) return 0;
    *g = found;
    *num = n;
    return 1;
}

// ---- Number map ---------------------------------------------------------------------

void hdr_setgrp(int g) { hdr_grp = g; }
void hdr_setupstream(int n) { upstream = n; }

const char *file_hdr(int gid) {
    static char path[500];
    const char *xdir = config_get(C_XOVER_DIR);
    snprintf(path, sizeof path, "%s%d/hdr_%d.dat", config_getu(*xdir ? C_XOVER_DIR : C_WORKAREA),
             gid % 100, gid);
    return path;
}

int hdr_addmap(int g, int num) {
    if (upstream < 0 || g < 0 || g != hdr_grp) return 1;
    int32_t rec[2] = {num, upstream};
    upstream = -1;  // one record per stored article, not per group it reaches
    int fd = open_append(file_hdr(group_getgroupid(g)));
    if (fd < 0) return 1;  // the map is a help for expiry: losing a pair is not fatal
    if (write(fd, rec, sizeof rec) != static_cast<ssize_t>(sizeof rec))
        filemsg("header: cannot append to %s\n", file_hdr(group_getgroupid(g)));
    xclose(fd);
    return 1;
}

int hdr_translate(int g, int *list, int count) {
    if (count <= 0 || g < 0 || !ishdr_new()) return 1;
    const char *path = file_hdr(group_getgroupid(g));
    FILE *f = myfopen(path, "rb");
    if (!f) return 1;
    printf("reading %s\n", path);
    bool *done = static_cast<bool *>(calloc(count, sizeof(bool)));
    if (!done) {
        xfclose(f);
        return 1;
    }
    int32_t rec[2];
    while (fread(rec, sizeof rec, 1, f) == 1) {
        printf("reading pair (%d %d\n", rec[0], rec[1]);
        for (int i = 0; i < count; i++) {
            if (done[i] || list[i] != rec[1]) continue;
            imsg("Translated remote number %d to local number %d\n", rec[1], rec[0]);
            list[i] = rec[0];
            done[i] = true;
            break;
        }
    }
    printf("end of table (%d)\n", feof(f) ? 1 : 0);
    xfclose(f);
    for (int i = 0; i < count; i++) {
        if (done[i]) continue;
        imsg("Remote entry not found locally %d\n", i);
        list[i] = 0;
    }
    free(done);
    return 1;
}

// ---- The body cache -----------------------------------------------------------------

void hcache_init() {
    maxmb = atoi(config_get(C_HEADER_BODY_MB));
    if (maxmb <= 0) maxmb = 20;
    imsg("header: maxmb=%d %s\n", maxmb, config_get(C_HEADER_BODY_MB));
    hdr_host_site();  // a value that names no site is reported at start, not at first use
    maxhc = slots_for(maxmb);
    if (hc) {
        for (int i = 0; i < nhc; i++) mystrfree(hc[i].etxt, SD_HEADER);
        free(hc);
    }
    hc = static_cast<Hslot *>(calloc(maxhc, sizeof(Hslot)));
    if (!hc) vopal_exit("hcache table", __FILE__, __LINE__);
    nhc = totused = nextf = nque = 0;
    bused = 0;
    if (!result) result = str_new();
    char old[400];
    snprintf(old, sizeof old, "%s", file_work("bodies.idx"));
    if (lib_exists(old)) {
        // An index of the older layout: its slots cannot be trusted.
        unlink(old);
        hcache_rebuild();
        return;
    }
    hcache_read();
}

Hslot *hcache_slot(int slot) { return valid(slot) ? &hc[slot] : nullptr; }

int hcache_read() {
    FILE *f = myfopen(file_work("bodies2.idx"), "rb");
    int n = 0;
    if (f) {
        int32_t rec[kRecordInts];
        while (n < maxhc && fread(rec, kRecordSize, 1, f) == 1) {
            Hslot &s = hc[n++];
            s.state = rec[0];
            s.gid = rec[1];
            s.num = rec[2];
            s.lastused = rec[3];
            s.size = rec[4];
            s.doretry = rec[6];
            s.tasked = rec[7];
        }
        xfclose(f);
    }
    for (int i = 0; i < n; i++) {
        hc[i].etxt = nullptr;
        if (hc[i].state == Hslot::S_LOCAL) {
            count_local(i);
        } else if (hc[i].state != Hslot::S_FREE) {
            // A fetch that was under way when the server stopped: its file is partial.
            dmsg("hcache: Cleaning out failed cache items %s\n", hcache_fname(i));
            remove_body(i);
            hc[i].state = Hslot::S_FREE;
        }
    }
    return n;
}

int hcache_update(int slot) {
    if (!valid(slot)) return 0;
    int fd = xopen(file_work("bodies2.idx"), O_RDWR | O_CREAT, 0644);
    if (fd < 0) return 0;
    const Hslot &s = hc[slot];
    int32_t rec[kRecordInts] = {s.state, s.gid, s.num, s.lastused, s.size, 0, s.doretry, s.tasked};
    ssize_t put = pwrite(fd, rec, kRecordSize, static_cast<off_t>(slot) * kRecordSize);
    xclose(fd);
    return put == kRecordSize;
}

int hcache_find(int gid, int num) {
    if (!hc) return -1;
    for (int i = 0; i < nhc; i++)
        if (hc[i].gid == gid && hc[i].num == num) return i;
    return -1;
}

int hcache_add(int gid, int num) {
    if (!hc) vopal_exit("hcache not initialized", __FILE__, __LINE__);
    int slot = -1;
    for (int i = 0; i < nhc && slot < 0; i++)
        if (hc[i].state == Hslot::S_FREE) slot = i;
    if (slot < 0 && nhc < maxhc) slot = nhc++;
    if (slot < 0) {
        emsg("FATAL, HCACHE_ADD RAN OUT OF ITEMS, BUG MUST EXIST, REBUILDING CACHE INDEX \n");
        hcache_rebuild();
        hcache_trim(0);
        for (int i = 0; i < nhc && slot < 0; i++)
            if (hc[i].state == Hslot::S_FREE) slot = i;
        if (slot < 0) return -1;
    }
    fimsg("hcache[%d] allocated %d:%d   %d %d\n", slot, gid, num, nhc, maxhc);
    imsg("hcache[%d] allocated %d:%d\n", slot, gid, num);
    totused++;
    hc[slot].state = Hslot::S_REMOTE;
    hc[slot].gid = gid;
    hc[slot].num = num;
    return slot;
}

int hcache_findadd(int gid, int num) {
    s_nread++;
    int slot = hcache_find(gid, num);
    if (slot >= 0 && hc[slot].state == Hslot::S_FREE) {
        // A freed slot that still names the article is taken again: count it.
        hc[slot].state = Hslot::S_REMOTE;
        totused++;
    }
    if (slot < 0) slot = hcache_add(gid, num);
    if (slot < 0) return -1;
    Hslot &s = hc[slot];
    if (s.state != Hslot::S_LOCAL && s.state != Hslot::S_COMING) {
        imsg("header: requesting article [%d] %d:%d\n", slot, gid, num);
        s_fetch++;
        hque_item(slot);
        hcache_update(slot);
        hcache_trim(slot);
    }
    s.lastused = lib_time();
    return slot;
}

String hcache_get(int slot, int offset, int chunk, int *pos) {
    if (!result) result = str_new();
    str_clear(result);
    if (!valid(slot)) return nullptr;
    hcache_timeout(slot);
    Hslot &s = hc[slot];
    if (s.state == Hslot::S_FAILED) return nullptr;
    FILE *f = myfopen(hcache_fname(slot), "rb");
    if (!f) {
        if (s.state != Hslot::S_LOCAL) return result;  // the fetch has not made the file yet
        emsg("Missing cache item %d, rebuild hcache index\n", slot);
        s.state = Hslot::S_FAILED;
        hcache_rebuild();
        return nullptr;
    }
    if (chunk < 1) chunk = 1;
    char *buf = static_cast<char *>(malloc(chunk));
    size_t got = 0;
    if (buf && fseek(f, offset, SEEK_SET) == 0) got = fread(buf, 1, chunk, f);
    // The end is where the complete body's size says, so that a last chunk
    // of exactly chunk bytes already ends the answer.
    bool at_end = s.state == Hslot::S_LOCAL && offset + static_cast<long>(got) >= s.size;
    xfclose(f);
    *pos += static_cast<int>(got);
    if (at_end) {
        *pos = -1;
        s_readk += s.size / 100;
    }
    if (got > 0) str_copys(result, buf, static_cast<int>(got));
    free(buf);
    return result;
}

int hcache_num(int slot) { return valid(slot) ? hc[slot].num : 0; }
const char *hcache_error(int slot) {
    return valid(slot) && hc[slot].etxt ? hc[slot].etxt : "No Error";
}
int hcache_retry(int slot) { return valid(slot) ? hc[slot].doretry : 0; }

const char *hcache_fname(int slot) {
    static char path[500];
    snprintf(path, sizeof path, "%s%d/b_%d.itm", body_dir(), slot / 100, slot);
    return path;
}

void hcache_free(int slot) {
    if (!valid(slot)) return;
    Hslot &s = hc[slot];
    if (s.state == Hslot::S_FREE || s.state == Hslot::S_COMING) return;
    if (s.state == Hslot::S_LOCAL) bused -= s.size;
    s.state = Hslot::S_FREE;
    vstrdup(&s.etxt, nullptr);
    totused--;
    remove_body(slot);
    hcache_update(slot);
}

void hcache_trim(int keep) {
    if (!hc) return;
    if (totused + 10 < maxhc && maxmb > bused * 1.05 / 1000000) return;
    for (int steps = 0; totused + 20 > maxhc || bused * 1.1 / 1000000 > maxmb; steps++) {
        if (steps >= kTrimStepsMax) {
            hcache_rebuild();
            return;
        }
        if (nextf != keep && hc[nextf].state != Hslot::S_FREE) {
            imsgf("Header: cache trimming item [%d] %d bytes\n", nextf, hc[nextf].size);
            hcache_free(nextf);
        }
        if (++nextf >= maxhc) nextf = 0;
    }
}

void hcache_rebuild() {
    if (!hc) return;
    bused = 0;
    totused = 0;
    for (int i = 0; i < nhc; i++) {
        Hslot &s = hc[i];
        if (s.state == Hslot::S_FREE) continue;
        if (s.state == Hslot::S_LOCAL && lib_exists(hcache_fname(i))) {
            count_local(i);
            continue;
        }
        imsg("Cleaning out failed cache items %s\n", hcache_fname(i));
        remove_body(i);
        s.state = Hslot::S_FREE;
    }
}

void hcache_timeout(int slot) {
    if (!valid(slot)) return;
    Hslot &s = hc[slot];
    int t = lib_time();
    if (s.state != Hslot::S_COMING || s.tasked <= 0 || s.tasked + hdr_suck_timeout() > t) return;
    imsg("Timing out header request [%d] after %d seconds (header_timeout)\n", slot, t - s.tasked);
    headmsg(slot, 1, "Timeout waiting for body from upstream");
}

void hcache_complete(int slot, int size) {
    if (!valid(slot)) return;
    Hslot &s = hc[slot];
    if (s.state == Hslot::S_FREE) totused++;  // freed by a rebuild while it was coming
    s.state = Hslot::S_LOCAL;
    s.size = size;
    s_fetchk += size / 100;
    bused += size;
    hcache_update(slot);
}

const char *hcache_status() {
    static char line[300];
    snprintf(line, sizeof line,
             "Header requests cached/remote  %lld/%lld  %lldk/%lldk, Size %d/%d  %dMB/%dMB\r\n",
             static_cast<long long>(s_nread), static_cast<long long>(s_fetch),
             static_cast<long long>(s_readk / 10), static_cast<long long>(s_fetchk / 10), totused,
             maxhc, static_cast<int>(bused / 1000000), maxmb);
    return line;
}

void headmsg(int slot, int retry, const char *fmt, ...) {
    if (!valid(slot)) return;
    char text[600];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    vstrdup(&hc[slot].etxt, text);
    hc[slot].state = Hslot::S_FAILED;
    hc[slot].doretry = retry;
}

void vstrdup(char **field, const char *text) {
    if (*field) mystrfree(*field, SD_HEADER);
    *field = text ? mystrdup(text, SD_HEADER) : nullptr;
}

// ---- Request queue -----------------------------------------------------------------

int hque_item(int slot) {
    if (!room_in_queue()) {
        emsg("Cannot fetch item, body queue is full\n");
        headmsg(slot, 1, "Body queue is full");
        return 0;
    }
    hc[slot].state = Hslot::S_COMING;
    hc[slot].tasked = lib_time();
    push(slot, Q_ITEM, -1);
    hcache_trim(slot);
    imsg("header: queued request for item [%d]  id=%d \n", nque, slot);
    remove_body(slot);
    return 1;
}

int hque_suck(int g, int ch) {
    if (!room_in_queue()) {
        emsg("Cannot fetch group, body queue is full\n");
        return 0;
    }
    if (g < 0) {
        emsg("Cannot fetch group as grp is -1\n");
        return 0;
    }
    push(g, Q_SUCK, ch);
    return 1;
}

int hdr_prefetch() { return atoi(config_get(C_HEADER_PREFETCH)); }

const Hque *hque_first() { return nque > 0 ? &que[0] : nullptr; }

void hque_pop() {
    imsg("Ppopped item off queue %d\n", nque);
    if (nque <= 0) return;
    memmove(que, que + 1, sizeof(Hque) * (nque - 1));
    nque--;
}
