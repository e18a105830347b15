// hist.cpp: history lines, duplicate checks, look-ups by message-id, the line
// reader with its field accessors, and the in-memory index.
// The files under all this (pages, hist.ord, history.idx, start-up) are in
// hist_files.cpp.
//
// Before touching it:
// - hist_hash is a fixed format: history.idx stores its chain and match
//   values, so a change makes every stored index unusable.
// - The in-memory index is an open-addressing table with linear probing,
//   keyed by (chain, match). Slots are never moved singly: entries of one key
//   therefore lie in insertion order along their probe run, and the walk tries
//   the newest first, as the chained lists of history.idx order demand.
//   hist_forget marks a slot dead; a rehash drops dead slots.
// - New lines are written at once (hf_add_line), so there is no add cache:
//   an id is findable through the index the moment hist_add returns.
// - The reader owns one growing buffer; every returned line points into it
//   and is overwritten (or moved, when the buffer grows) by the next read.
// - hist_line / hist_next walk every page in age order; hr_line_at and the
//   look-ups read one file, and leave such a walk (callers resume it with
//   hist_line at the offset hist_upto gave them).
// Main thread only, under M_MAIN.
#include "server/hist/hist.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/maxchan.h"
#include "lib/mem.h"
#include "lib/memdebug.h"
#include "lib/nntp.h"
#include "lib/str.h"
#include "server/chan/chan.h"
#include "server/store/db.h"
#include "server/group/group.h"
#include "server/hist/hist_int.h"

int hist_size = 20000;
int hist_test_consist = 0;
int hist_isexpiring = 0;

namespace {

// ---- The in-memory index --------------------------------------------------------------
// Slot words: pnt; chain + 1 (0 = empty slot); match + kMatchBias in the low
// 18 bits, the page in the next 8, the dead mark above them.
struct Slot {
    uint32_t pnt, chain1, meta;
};
constexpr int kMatchBias = kHistMatchMod;  // stored match values are never negative
constexpr uint32_t kMatchMask = (1u << 18) - 1;
constexpr int kPageShift = 18;
constexpr uint32_t kDead = 1u << 26;
constexpr uint64_t kMinSlots = 1u << 14;    // tuning: a small history costs 192 KB
constexpr uint64_t kMaxSlots = 1ull << 27;  // 1.6 GB of slots, 100 million entries
constexpr int kRing = 32;                   // same-key entries tried without a second scan

Slot *tab = nullptr;
uint64_t cap = 0, mask = 0, used = 0, live = 0;

uint64_t mix(uint64_t x) {  // splitmix64's finaliser: spreads the key over the table
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}
uint32_t key_meta(int match) { return (uint32_t)(match + kMatchBias); }
uint64_t home_of(uint32_t chain1, uint32_t mm) { return mix((uint64_t)chain1 << 18 | mm) & mask; }
bool match_ok(int match) { return match > -kMatchBias && match < kMatchBias; }

// A look-up touches one random slot of a table of up to gigabytes: huge pages
// spare it most of the TLB misses (a hint; the kernel may ignore it).
Slot *alloc_slots(uint64_t n) {
    if (n > kMaxSlots) return nullptr;
    Slot *t = (Slot *)check_calloc2((int)n, (int)sizeof(Slot), M_HIST, __FILE__, __LINE__);
    const uintptr_t page = 2 << 20;
    uintptr_t from = ((uintptr_t)t + page - 1) & ~(page - 1),
              to = ((uintptr_t)(t + n)) & ~(page - 1);
    if (t && to > from) madvise((void *)from, to - from, MADV_HUGEPAGE);
    return t;
}

uint64_t slots_for(long long entries) {
    uint64_t n = kMinSlots;
    while (n < kMaxSlots && (uint64_t)entries * 4 >= n * 3) n <<= 1;
    return n;
}

void put_slot(Slot *t, uint64_t m, const Slot &s) {
    uint64_t p = mix((uint64_t)s.chain1 << 18 | (s.meta & kMatchMask)) & m;
    while (t[p].chain1) p = (p + 1) & m;
    t[p] = s;
}

// Doubles the table. The copy starts just after an empty slot, so every probe
// run is copied from its first slot on and same-key entries keep their order.
bool grow() {
    uint64_t ncap = cap * 2;
    Slot *nt = alloc_slots(ncap);
    if (!nt) return false;
    uint64_t start = 0;
    while (tab[start].chain1) start++;
    uint64_t kept = 0;
    for (uint64_t i = 1; i <= cap; i++) {
        const Slot &s = tab[(start + i) & mask];
        if (s.chain1 && !(s.meta & kDead)) {
            put_slot(nt, ncap - 1, s);
            kept++;
        }
    }
    FREE2(tab, M_HIST);
    tab = nt;
    cap = ncap;
    mask = ncap - 1;
    used = live = kept;
    return true;
}

bool insert_slot(int chain, int match, unsigned pnt, int page) {
    if (!tab || chain < 0 || !match_ok(match) || page < 0 || page >= kHistPages) return false;
    if ((used + 1) * 4 > cap * 3 && !grow()) return false;
    Slot s{pnt, (uint32_t)chain + 1, key_meta(match) | (uint32_t)page << kPageShift};
    put_slot(tab, mask, s);
    used++;
    live++;
    return true;
}

HistNode node_of(const Slot &s) { return HistNode{s.pnt, (int)(s.meta >> kPageShift & 0xff)}; }

// Offers the live entries of a key to f, newest first. f answers kTry (go
// on), kTake (this one; with kill set it is marked dead) or kStop (give up).
// True when f took one.
enum Verdict { kTry, kTake, kStop };
template <class F>
bool walk_key(int chain, int match, bool kill, F f) {
    if (!tab || chain < 0 || !match_ok(match)) return false;
    uint32_t c1 = (uint32_t)chain + 1, mm = key_meta(match);
    auto same = [&](const Slot &s) {
        return s.chain1 == c1 && (s.meta & (kMatchMask | kDead)) == mm;
    };
    uint64_t ring[kRing];
    int n = 0;
    for (uint64_t p = home_of(c1, mm); tab[p].chain1; p = (p + 1) & mask)
        if (same(tab[p])) ring[n++ % kRing] = p;
    std::vector<uint64_t> many;  // a key this common means a damaged file: the slow road
    if (n > kRing)
        for (uint64_t p = home_of(c1, mm); tab[p].chain1; p = (p + 1) & mask)
            if (same(tab[p])) many.push_back(p);
    for (int i = n - 1; i >= 0; i--) {
        Slot &s = tab[n > kRing ? many[(size_t)i] : ring[i]];
        Verdict v = f(node_of(s));
        if (v == kStop) return false;
        if (v == kTake) {
            if (kill) {
                s.meta |= kDead;
                live--;
            }
            return true;
        }
    }
    return false;
}

// ---- hist_hash ----------------------------------------------------------------------
// Remainders by a divisor fixed for a whole walk, without a divide per step
// (Lemire's direct remainder: exact for every 32-bit numerator and divisor).
struct FastRem {
    uint64_t m;
    uint32_t d;
    explicit FastRem(uint32_t d) : m(~0ull / d + 1), d(d) {}
    uint32_t of(uint32_t a) const { return (uint32_t)(((unsigned __int128)(m * a) * d) >> 64); }
    int64_t signed_of(int64_t x) const {  // the sign follows the dividend, as C's %
        return x < 0 ? -(int64_t)of((uint32_t)-x) : (int64_t)of((uint32_t)x);
    }
};
constexpr int kMatchMod = kHistMatchMod;
constexpr int kFastSize = 1 << 28;   // 8*h + c*i stays below 2^32 for sizes under this
constexpr int kFastIndex = 1 << 20;  // ... and for positions under this

int hash_slow(const char *mid, int size, int *match) {
    int64_t h = 0, m = 0;
    for (int64_t i = 0; mid[i] && mid[i] != '>'; i++) {
        int64_t c = (signed char)mid[i];
        h = (8 * h + c * i) % size;
        m = (64 * m + c * i) % kMatchMod;
    }
    *match = (int)(m % 1000000);
    return (int)(h < 0 ? -h : h);
}

// The formula step by step with signed remainders, for ids with 8-bit bytes.
int hash_signed(const char *mid, int size, int *match) {
    if (size >= kFastSize) return hash_slow(mid, size, match);
    const FastRem rs((uint32_t)size);
    int64_t h = 0;
    int m = 0;
    for (int i = 0; mid[i] && mid[i] != '>'; i++) {
        if (i >= kFastIndex) return hash_slow(mid, size, match);
        int c = (signed char)mid[i];
        h = rs.signed_of(8 * h + (int64_t)c * i);
        m = (64 * m + c * i) % kMatchMod;
    }
    *match = m;
    return (int)(h < 0 ? -h : h);
}

// ---- Duplicate checks ------------------------------------------------------------------
constexpr int kLastMid = 400;  // last question remembered, cut after its ">"
constexpr int kInFlight = 200;
char lastmsgid[kLastMid] = " ";
int lastret = 0;
bool kill_last = false;
char *hit2_mid[kInFlight];
int hit2_chan[kInFlight];
int hupto = 0;
bool hfast = false, in_part = false, test_mode = false;
int (*part_held)(const char *mid);  // hist_set_part_check

// ---- The reader ------------------------------------------------------------------------
constexpr int kLineMax = kHistLineMax;
constexpr int kWindowMax = 1 << 16;  // hist_line2: two line ends within this many bytes
std::vector<char> rbuf(12000);
int rfd = -1;
long long fpos = 0;  // file offset of rbuf[blen]
int blen = 0;        // bytes in rbuf
int cur = 0;         // length of the current line with its terminator, 0 none
int scanned = 0;     // bytes of rbuf already searched for a line feed
bool reof = false;   // the last read returned nothing
long long upto = 0;  // offset in the file just after the last line returned
int seeked = 0;
int rchunk = 400;

// With pages, hist_line and hist_next read every page in age order as one
// file whose offsets count from the start of the oldest page: a walk over
// "the history" (expiry, the rebuild) must see all of it, since the switch
// that ends it keeps only what it wrote. lrank is the rank of the page being
// read so, 0 while the reader follows a single file; lbase is where that
// page starts in the walk.
int lrank = 0;
long long lbase = 0;

void position(int fd, long long off) {
    if (fd < 0 || off < 0) emsg("hist: handle %d seek %lld \n", fd, off);
    lrank = 0;
    rfd = fd;
    fpos = off < 0 ? 0 : off;
    upto = fpos;
    blen = cur = scanned = 0;
    reof = false;
    seeked = 1;
}

void room(int want) {
    if ((int)rbuf.size() < want) rbuf.resize(std::max<size_t>(want, rbuf.size() * 2));
}

int read_more(int want) {
    room(blen + want + 1);
    ssize_t n = rfd < 0 ? -1 : pread(rfd, rbuf.data() + blen, want, fpos);
    if (n < 0) {
        emsg("Error reading history file, PANIC\n");
        n = 0;
    }
    if (n == 0) reof = true;
    blen += (int)n;
    fpos += n;
    return (int)n;
}

// The newest lines this process appended to the current file, as written:
// a duplicate offer is nearly always of an article taken in a little
// before, and its line is then found without reading the file. Good only
// while the file has grown by these appends alone.
constexpr size_t kTailKeep = 4 << 20;  // tuning: bytes kept (some 40000 lines, under a minute of a full feed)
std::string tail;
long long tail_at = 0;  // file offset of tail[0]
int tail_fd = -1;

// The line at offset of the handle in the kept tail and its length with its
// LF, or null.
const char *tail_line(int handle, long long offset, size_t *len) {
    if (handle != tail_fd || handle != hf.h_his || offset < tail_at ||
        offset >= tail_at + static_cast<long long>(tail.size()) ||
        tail_at + static_cast<long long>(tail.size()) != static_cast<long long>(hf.file_size))
        return nullptr;
    const char *p = tail.data() + (offset - tail_at);
    size_t avail = tail.size() - static_cast<size_t>(offset - tail_at);
    const char *lf = static_cast<const char *>(memchr(p, '\n', std::min<size_t>(avail, kLineMax)));
    if (!lf) return nullptr;
    *len = static_cast<size_t>(lf - p) + 1;
    return p;
}

const char *next_line() {
    if (cur) {
        memmove(rbuf.data(), rbuf.data() + cur, blen - cur);
        blen -= cur;
        cur = scanned = 0;
    }
    for (;;) {
        char *lf = (char *)memchr(rbuf.data() + scanned, '\n', blen - scanned);
        if (lf) {
            *lf = 0;
            cur = (int)(lf - rbuf.data()) + 1;
            upto += cur;
            return rbuf.data();
        }
        scanned = blen;
        if (reof) return nullptr;
        if (blen > kLineMax) {
            emsg("fatal: Error in history file - long too line - skipping line {%.50s}\n",
                 rbuf.data());
            upto += blen;
            blen = scanned = 0;
        }
        read_more(rchunk);
    }
}

// ---- Group-list iterator ------------------------------------------------------------
std::string glist;  // copy of the list being walked: the line may be overwritten
size_t gpos = std::string::npos;
int nextnum = 0;
char gname_buf[200];

const char *second_tab(const char *line, const char *msg1, const char *msg2) {
    const char *t = strchr(line, '\t');
    if (!t) {
        emsg(msg1, line);
        return nullptr;
    }
    t = strchr(t + 1, '\t');
    if (!t) emsg(msg2, line);
    return t;
}

int to_int(const char *p, const char *end) {
    int v = 0;
    std::from_chars(p, end, v);
    return v;
}
int to_int(const char *p) { return to_int(p, p + strnlen(p, 24)); }

// Entry n of a line's group list: [*name, *slash) and the number after it.
bool find_entry(const char *line, int n, const char *m1, const char *m2, const char **name,
                const char **slash) {
    const char *p = second_tab(line, m1, m2);
    if (!p) return false;
    p++;
    for (int i = 0; i < n; i++) {
        p = strchr(p, ' ');
        if (!p) return false;
        p++;
    }
    size_t len = strcspn(p, "/ ");
    if (p[len] != '/') return false;
    *name = p;
    *slash = p + len;
    return true;
}

const char *date_field(const char *line, int tildes, const char *no_tab) {
    const char *p = strchr(line, '\t');
    if (!p) {
        emsg(no_tab, line);
        return nullptr;
    }
    p++;
    for (int i = 0; i < tildes; i++) {
        const char *t = strchr(p, '~');
        const char *tab2 = strchr(p, '\t');
        if (!t || (tab2 && tab2 < t)) {
            emsg("fatal: history file corrupt3 {%s}\n", line);
            return nullptr;
        }
        p = t + 1;
    }
    return p;
}

// Opens the history files for reading when the current one is closed (all
// of them: a page set is opened whole).
bool current_open() {
    if (hf.h_his >= 0) return true;
    hist_close();
    hist_open_files(1);
    return hf.h_his >= 0;
}

bool line_is(const char *line, const char *mid, size_t len) {
    return strncmp(line, mid, len) == 0 && line[len] == '\t';
}

// The line of an id through the index: the reader buffer, or null. A node
// whose line cannot be read is reported with msg and ends the walk.
const char *find_line(const char *mid, const char *msg) {
    int match;
    int chain = hist_hash(mid, hist_size, &match);
    size_t len = strlen(mid);
    const char *found = nullptr;
    walk_key(chain, match, false, [&](const HistNode &node) {
        const char *line = hist_line_multi(node);
        if (!line) {
            emsg(msg, mid);
            return kStop;
        }
        if (!line_is(line, mid, len)) return kTry;
        found = line;
        return kTake;
    });
    return found;
}

int add_common(const char *mid, const char *posted, const char *expires, const char *groups,
               bool fix) {
    kill_last = true;
    if (!mid) return 0;
    time_t now = hist_now();
    long long arrival = now;
    long long expiry = parsedate(expires ? expires : "");
    long long posting = parsedate(posted ? posted : "");
    if (fix && llabs(now - posting) <= 25920000) arrival = posting;
    if (!groups) groups = "";
    size_t len = strlen(mid);
    if (len > (size_t)kMidMax) {
        emsg("hist: Message id too long %d \n", (int)len);
        return 0;
    }
    if (!mid_isok(mid)) {
        emsg("hist: Message id bad format (%.100s)\n", mid);
        return 0;
    }
    size_t glen = strlen(groups);
    if (glen > (size_t)kHistGroupsMax) {
        emsg("hist: Groups too long %d \n", (int)glen);
        return 0;
    }
    // "%s\t%d~%d~%d\t%s\n": id, arrival, expiry, posting, groups; one per
    // article taken in, so joined rather than formatted.
    char line[11000];  // id, three times and the list fit with room to spare
    char *p = line;
    memcpy(p, mid, len);
    p += len;
    *p++ = '\t';
    p = std::to_chars(p, p + 12, (int)arrival).ptr;
    *p++ = '~';
    p = std::to_chars(p, p + 12, (int)expiry).ptr;
    *p++ = '~';
    p = std::to_chars(p, p + 12, (int)posting).ptr;
    *p++ = '\t';
    memcpy(p, groups, glen);
    p += glen;
    *p++ = '\n';
    return hf_add_line(mid, line, (int)(p - line));
}

// ---- The consistency check ------------------------------------------------------

// The tallies of hist_test_consistency, in the order its summary shows them.
struct Tally {
    int noread = 0, badbucket = 0, unknown = 0, failed = 0, remember = 0;
    int total() const { return noread + badbucket + unknown + failed + remember; }
};

void report(int chan, Tally &t, int Tally::*which, const char *fmt, const char *name, int num) {
    char buf[600];
    snprintf(buf, sizeof buf, fmt, name, num);
    chan_write_s(chan, buf);
    t.*which += 1;
}

void check_sample(int chan, const char *line, time_t now, Tally &t) {
    const char *first = hist_gname(line, 0);
    if (!first) {
        long long arrived = hist_date_arrived(line);
        if (arrived + (long long)group_expire_policy().expire_getremember() * 86400 < now)
            report(chan, t, &Tally::remember, "Past Remember: %s/%10d\r\n", hist_mid(line),
                   (int)arrived);
        return;
    }
    char name[160];
    snprintf(name, sizeof name, "%s", first);
    int num = hist_num(line, 0);
    int g = group_find(name);
    if (g < 0) return report(chan, t, &Tally::unknown, "Unknown group: %s/%10d\r\n", name, num);
    MREC *m = db_item_read(g, num);
    if (!m) return report(chan, t, &Tally::noread, "db_item_read(): %s/%10d\r\n", name, num);
    if (!db_get_age(m->fid))
        return report(chan, t, &Tally::badbucket, "Invalid Bucket: %s/%10d\r\n", name, num);
    if (m_cache_find(group_getgroupid(g), num) || db_item_read(g, num)) return;
    if (g_cache_find(g) >= 0 && g_get_mrec(g, num)) return;
    report(chan, t, &Tally::failed, "Failed Lookup: %s/%10d\r\n", name, num);
}
}  // namespace

// ---- Shared with the file module -----------------------------------------------------------
bool hx_loaded() { return tab != nullptr; }

int hx_start(long long expected) {
    hx_drop();
    uint64_t n = slots_for(expected);
    tab = alloc_slots(n);
    if (!tab) return 0;
    cap = n;
    mask = n - 1;
    used = live = 0;
    return 1;
}

void hx_drop() {
    if (tab) FREE2(tab, M_HIST);
    tab = nullptr;
    cap = mask = used = live = 0;
}

int hx_insert(int chain, int match, unsigned pnt, int page) {
    return insert_slot(chain, match, pnt, page) ? 1 : 0;
}

// Loading 10 million records is bound by cache misses: each block's home
// slots are prefetched before any of them is written.
int hx_insert_batch(const HxRec *recs, int n) {
    if (!tab) return 0;
    while ((used + n) * 4 > cap * 3)
        if (!grow()) return 0;
    for (int i = 0; i < n; i++)
        if (match_ok(recs[i].match) && recs[i].chain >= 0)
            __builtin_prefetch(&tab[home_of((uint32_t)recs[i].chain + 1, key_meta(recs[i].match))]);
    for (int i = 0; i < n; i++)
        if (!insert_slot(recs[i].chain, recs[i].match, recs[i].pnt, recs[i].page)) return 0;
    return 1;
}

long long hx_entries() { return (long long)live; }
long long hx_bytes() { return (long long)(cap * sizeof(Slot)); }

const char *hr_line_at(int handle, long long offset) {
    position(handle, offset);
    size_t n;
    if (const char *p = tail_line(handle, offset, &n)) {
        // As if read from the file: the next read goes on after the line.
        room(static_cast<int>(n) + 1);
        memcpy(rbuf.data(), p, n);
        blen = static_cast<int>(n);
        fpos = offset + static_cast<long long>(n);
    }
    return next_line();
}

void hr_appended(int handle, unsigned off, const char *line, size_t len) {
    if (handle != tail_fd || off != tail_at + tail.size()) {
        tail.clear();
        tail_fd = handle;
        tail_at = off;
    }
    if (tail.size() + len > 2 * kTailKeep) {
        size_t drop = tail.size() + len - kTailKeep;
        if (drop > tail.size()) drop = tail.size();
        tail.erase(0, drop);
        tail_at += drop;
    }
    tail.append(line, len);
}

// A flush or reload closes the history files: a look-up opens them again
// here, as an append does, so that the ids stored before it stay found.
const char *hist_line_multi(const HistNode &node) {
    if (node.page < 0 || node.page >= kHistPages) return nullptr;
    if (!current_open()) return nullptr;
    int fd = hist_handle_of(node.page);
    if (fd < 0) return nullptr;
    return hr_line_at(fd, node.pnt);
}

void hr_set_chunk(int bytes) { rchunk = bytes <= 0 ? 400 : bytes > 3999 ? 3999 : bytes; }

void hr_forget(int handle) {
    if (handle == tail_fd) {
        tail.clear();
        tail_fd = -1;
    }
    if (handle == rfd) {
        rfd = -1;
        blen = cur = scanned = 0;
        reof = true;
    }
}

time_t hist_now() { return xtime_now ? xtime_now : lib_time(); }

// ---- Adding and duplicate checks --------------------------------------------------------------
int hist_add(const char *mid, const char *posted, const char *expires, const char *groups) {
    return add_common(mid, posted, expires, groups, false);
}

int hist_add_fix(const char *mid, const char *posted, const char *expires, const char *groups) {
    return add_common(mid, posted, expires, groups, true);
}

// Refuses what would break a history line or a reply: blanks and control
// bytes anywhere, a second "<", anything after the ">", over 250 characters.
int mid_isok(const char *mid) {
    bool lt = false, gt = false;
    size_t n = 0;
    for (const unsigned char *p = (const unsigned char *)mid; *p; p++, n++) {
        if (gt) {
            imsg("mid: Embedded right bracket\n");
            return 0;
        }
        if (*p == ' ' || *p == '\t') {
            imsg("mid: Embedded space\n");
            return 0;
        }
        if (*p < 0x20 || *p == 0x7f) {
            imsg("mid: Embedded control character\n");
            return 0;
        }
        if (*p == '<') {
            if (lt) {
                imsg("mid: Embedded left bracket\n");
                return 0;
            }
            lt = true;
        } else if (*p == '>') {
            gt = true;
        }
    }
    if (!gt) {
        imsg("mid: missing right bracket\n");
        return 0;
    }
    if (n > (size_t)kMidMax) {
        imsg("mid: too long\n");
        return 0;
    }
    return 1;
}

int hist_gotit(const char *mid) {
    if (config_true(C_HIST_NEVER) || hfast) return 0;
    if (kill_last) {
        strcpy(lastmsgid, " ");
        kill_last = false;
    }
    size_t len = strlen(mid);
    if (len > (size_t)kMidMax) {
        imsg("Rejecting message id that is too long %d\n", (int)len);
        return 1;
    }
    if (strcmp(mid, lastmsgid) == 0) return lastret;
    size_t keep = strcspn(mid, ">");
    keep = std::min(mid[keep] ? keep + 1 : keep, sizeof lastmsgid - 1);
    memcpy(lastmsgid, mid, keep);
    lastmsgid[keep] = 0;
    if (hist_exists(mid))
        lastret = 1;
    else
        lastret = !in_part && part_held && part_held(mid) ? 1 : 0;
    return lastret;
}

int hist_gotit2(const char *mid, int chan) {
    if (config_true(C_HIST_NEVER)) return 0;
    for (int i = 0; i < kInFlight; i++)
        if (hit2_mid[i] && hit2_chan[i] != chan && strcmp(hit2_mid[i], mid) == 0) return 1;
    int got = hist_gotit(mid);
    if (!got) {
        hupto = (hupto + 1) % kInFlight;
        if (hit2_mid[hupto]) mystrfree(hit2_mid[hupto], SD_HIST);
        hit2_mid[hupto] = mystrdup(mid, SD_HIST);
        hit2_chan[hupto] = chan;
    }
    return got;
}

int hist_freechan(int chan) {
    for (int i = 0; i < kInFlight; i++)
        if (hit2_mid[i] && hit2_chan[i] == chan) {
            mystrfree(hit2_mid[i], SD_HIST);
            hit2_mid[i] = nullptr;
        }
    return 1;
}

int hist_setfast() {
    hfast = !hfast;
    emsg(hfast ? "History set to FAST lieing mode\n" : "History set to normal mode \n");
    return 1;
}

void hist_set_part(int flag) { in_part = flag != 0; }

void hist_set_part_check(int (*part_hist)(const char *mid)) { part_held = part_hist; }

void hist_set_test(int flag) { test_mode = flag != 0; }

// ---- Look-ups --------------------------------------------------------------------------------
const char *hist_exists(const char *mid) {
    if (config_true(C_HIST_NEVER)) return nullptr;
    if (!hx_loaded()) {
        emsg("hist: hidx is NULL, CRASHING, hist_exists\n");
        vopal_exit(
            "hidx is null, save vopal.log and configs and send to ostrel, don't use header "
            "sucking with vmulti!\n",
            __FILE__, __LINE__);
    }
    return find_line(mid, "hist: Fatal error hist_exists NULL ptr  {%s}\n");
}

int hist_find(const char *mid, int *g, int *num) {
    if (strcmp(mid, kPlaceholderMid) == 0) {
        if (*g < 0) *g = 0;
        *num = group_getfake(*g);
        return 1;
    }
    int caller = *g;
    *g = 0;
    *num = 0;
    if (!hx_loaded()) return 0;
    const char *line = find_line(mid, "hist: Fatal error hist_find NULL ptr EOF \n");
    if (!line) return 0;
    int g0 = hist_group(line, 0), n0 = hist_num(line, 0);
    if (g0 < 0) return 0;
    if (caller < 0) {
        if (hist_gname(line, 1)) group_unknown(1);
        *g = g0;
        *num = n0;
        return 1;
    }
    std::string want = group_name_x(caller, __FILE__, __LINE__);
    for (const char *name = hist_groupfirst(line); name; name = hist_groupnext()) {
        if (strcasecmp(name, want.c_str()) == 0) {
            *g = caller;
            *num = hist_groupnextnum();
            dmsg("hist: Cross post matched old group :-)   %s %d %d \n", name, caller, *num);
            return 1;
        }
    }
    group_unknown(1);
    *g = g0;
    *num = n0;
    return 1;
}

int hist_forget(const char *mid) {
    kill_last = true;  // the duplicate check must not answer from before the forget
    hist_flush();
    int match;
    int chain = hist_hash(mid, hist_size, &match);
    if (!hx_loaded()) return 0;
    size_t len = strlen(mid);
    bool failed = false;
    bool hit = walk_key(chain, match, true, [&](const HistNode &node) {
        const char *line = hist_line_multi(node);
        if (!line) {
            failed = true;
            return kStop;
        }
        return line_is(line, mid, len) ? kTake : kTry;
    });
    if (failed) {
        emsg("hist_forget: Fatal error hist_exists NULL ptr  {%s}\n", mid);
        return 0;
    }
    return hit ? 1 : 0;
}

// ---- The line reader ----------------------------------------------------------------------------
namespace {
int page_of_rank(int rank) { return hist_handle_of(hist_find_age(rank)); }

// The walk goes on at off of the page of that rank, which starts at base.
void walk_at(int rank, long long base, long long off) {
    int fd = page_of_rank(rank);
    if (fd >= 0)
        position(fd, off);
    else
        rfd = -1;  // a page that would not open holds nothing for the walk
    lrank = rank;
    lbase = base;
}

// The spawned expire process learns of pages the writer started since it
// opened them only from hist.ord: it reads the order again at the end of the
// newest page it knows. True when a newer page has come.
bool more_pages() {
    if (!get_expire_mode()) return false;
    int had = hf.file_count;
    hist_close();
    hist_load_file_history();
    hist_open_files(1);
    return hf.file_count > had;
}

// Goes on with the next line, into the next page at the end of one.
const char *walk_next() {
    while (lrank) {
        if (rfd >= 0)
            if (const char *line = next_line()) return line;
        int rank = lrank;
        long long len = std::max(0LL, hist_file_length(page_of_rank(rank))), base = lbase;
        if (rank >= hf.file_count && !more_pages()) return nullptr;
        walk_at(rank + 1, base + len, 0);
    }
    return nullptr;
}
}  // namespace

const char *hist_line(long long offset) {
    if (!current_open()) return nullptr;
    if (!hf.page_size) return hr_line_at(hf.h_his, offset);
    long long base = 0;
    for (int rank = 1; rank <= hf.file_count; rank++) {
        int fd = page_of_rank(rank);
        long long len = fd >= 0 ? hist_file_length(fd) : 0;
        if (len < 0) len = 0;
        if (offset < base + len || rank == hf.file_count) {
            walk_at(rank, base, offset - base);
            return walk_next();
        }
        base += len;
    }
    return nullptr;
}

const char *hist_next() { return lrank ? walk_next() : rfd < 0 ? nullptr : next_line(); }

const char *hist_next_multi(int handle) {
    if (handle < 0) return nullptr;
    if (handle != rfd) {
        position(handle, lseek(handle, 0, SEEK_CUR));
        seeked = 0;
    }
    lrank = 0;
    return next_line();
}

namespace {
// The reader at off of fd once its buffer holds two line feeds; null at the
// end, on an error, or when no two line ends come within kWindowMax bytes.
const char *window_at(int fd, long long off) {
    if (fd < 0) return nullptr;
    position(fd, off);
    for (;;) {
        char *lf = (char *)memchr(rbuf.data(), '\n', blen);
        if (lf && memchr(lf + 1, '\n', blen - (lf + 1 - rbuf.data()))) break;
        if (reof || blen > kWindowMax) return nullptr;
        read_more(rchunk);
    }
    rbuf[blen] = 0;
    return rbuf.data();
}

// Bisection over one file by arrival time: the offset of a line at or
// before the first one arriving later, close enough to it for a short scan.
// A probe starts at the line after the first line feed past the midpoint.
long long bisect_after(int fd, time_t when) {
    long long lo = 0, hi = hist_file_length(fd);
    for (;;) {
        long long mid = lo / 2 + hi / 2;
        const char *buf = window_at(fd, mid);
        if (!buf) break;
        const char *start = buf;
        if (mid > 0) {
            const char *lf = strchr(buf, '\n');
            if (!lf) {
                emsg("fatal: impossible history error \n");
                break;
            }
            start = lf + 1;
        }
        long long p = mid + (start - buf);
        if (p >= hi) break;
        const char *tab1 = strchr(start, '\t');
        const char *end = strchr(start, '\n');
        long long arrived = tab1 && (!end || tab1 < end) ? to_int(tab1 + 1) : 0;
        if (arrived <= when) {
            if (lo == p) break;
            lo = p;
        } else {
            hi = p;
        }
    }
    return lo;
}

// With pages, the first later line lies in the newest page whose first line
// is not later (or at the start of the page after it); when every page
// begins later, it is the oldest page's first line. The walk starts there,
// so the answer goes on through every newer page.
void walk_from_time(time_t when) {
    int rank = hf.file_count;
    for (; rank > 1; rank--) {
        int fd = page_of_rank(rank);
        const char *first = fd >= 0 ? hr_line_at(fd, 0) : nullptr;
        if (first && hist_date_arrived(first) <= when) break;
    }
    long long base = 0;
    for (int r = 1; r < rank; r++) base += std::max(0LL, hist_file_length(page_of_rank(r)));
    int fd = page_of_rank(rank);
    walk_at(std::max(rank, 1), base, fd >= 0 ? bisect_after(fd, when) : 0);
}
}  // namespace

const char *hist_line2(long long offset) { return window_at(hf.h_his, offset); }

const char *hist_after(time_t when) {
    if (!current_open()) return nullptr;
    const char *line;
    if (hf.page_size) {
        walk_from_time(when);
        line = walk_next();
    } else {
        line = hr_line_at(hf.h_his, bisect_after(hf.h_his, when));
    }
    for (; line; line = hist_next())
        if (hist_date_arrived(line) > when) return line;
    return nullptr;
}

long long hist_upto() { return lrank ? lbase + upto : upto; }
int hist_seeked() { return seeked; }
void hist_clear_seeked() { seeked = 0; }

// ---- Fields of a line -------------------------------------------------------------------------
const char *hist_mid(const char *line) {
    static char buf[kMidMax + 1];
    size_t n = std::min(strcspn(line, "\t"), (size_t)kMidMax);
    memcpy(buf, line, n);
    buf[n] = 0;
    return buf;
}

int hist_date_arrived(const char *line) {
    const char *p = date_field(line, 0, "fatal: history file corrupt4 {%s}\n");
    return p ? to_int(p) : 0;
}

int hist_date_expires(const char *line) {
    const char *p = date_field(line, 1, "fatal: history file corrupt1 {%s}\n");
    return p ? to_int(p) : 0;
}

int hist_date_posted(const char *line) {
    const char *p = date_field(line, 2, "fatal: history file corrupt1 {%s}\n");
    return p ? to_int(p) : 0;
}

const char *hist_groupfirst(const char *line) {
    const char *t = second_tab(line, "fatal: history file corrupt5 {%s}\n",
                               "fatal: history file corrupt6 {%s}\n");
    if (!t) {
        gpos = std::string::npos;
        return nullptr;
    }
    glist.assign(t + 1);
    gpos = 0;
    return hist_groupnext();
}

const char *hist_groupnext() {
    if (gpos == std::string::npos) {
        emsg("Hist_groupnext failed, gpoint null\n");
        return nullptr;
    }
    size_t slash = glist.find('/', gpos);
    if (slash == std::string::npos) return nullptr;
    size_t len = slash - gpos;
    nextnum = to_int(glist.c_str() + slash + 1);
    if (len > 100) {
        emsg("Hist groupnext: len too long %d \n", (int)len);
        return nullptr;
    }
    memcpy(gname_buf, glist.data() + gpos, len);
    gname_buf[len] = 0;
    size_t blank = glist.find(' ', slash);
    gpos = blank == std::string::npos ? glist.size() : blank + 1;
    return gname_buf;
}

int hist_groupnextnum() { return nextnum; }

const char *hist_gname(const char *line, int n) {
    static char buf[160];
    const char *name, *slash;
    if (!find_entry(line, n, "fatal: history file corrupt7 {%s}\n",
                    "fatal: history file corrupt8 {%s}\n", &name, &slash))
        return nullptr;
    size_t len = slash - name;
    if (len > 150) {
        emsg("fatal: history file corrupt, len %d \n", (int)len);
        return nullptr;
    }
    memcpy(buf, name, len);
    buf[len] = 0;
    return buf;
}

int hist_group(const char *line, int n) {
    const char *name = hist_gname(line, n);
    return name ? group_find(name) : -1;
}

int hist_num(const char *line, int n) {
    const char *name, *slash;
    if (!find_entry(line, n, "fatal: history file corrupt9 {%s}\n",
                    "fatal: history file corrupt a {%s}\n", &name, &slash))
        return 0;
    return to_int(slash + 1);
}

// ---- Index and memory ---------------------------------------------------------------------------
// Fixed format: chain = |h|, h = (8h + c*i) rem size, match = m rem 98765 with
// m = (64m + c*i) rem 98765, over the id's signed bytes before its first ">".
// While every byte is below 0x80 no dividend is negative, so the remainders
// equal plain residues and may be taken only when the sums near 2^63; an
// 8-bit byte sends the id down the step-by-step road (hash_signed).
int hist_hash(const char *mid, int size, int *match) {
    if (size < 1) size = 1;
    const uint64_t d = (uint64_t)size;
    uint64_t h = 0, m = 0;
    for (int i = 0; mid[i] && mid[i] != '>'; i++) {
        int c = (signed char)mid[i];
        if (c < 0 || i >= kFastIndex) return hash_signed(mid, size, match);
        uint64_t a = (uint64_t)c * (uint64_t)i;
        if (h >> 59) h %= d;
        if (m >> 56) m %= kMatchMod;
        h = 8 * h + a;
        m = 64 * m + a;
    }
    *match = (int)(m % kMatchMod);
    return (int)(h % d);
}

int hist_addidx(const char *mid, unsigned offset) {
    int match;
    int chain = hist_hash(mid, hist_size, &match);
    int page = hf.page_size ? hf.current_page_id : 0;
    hist_idx_add(chain, offset, match, page);
    return hist_addone(chain, offset, match, page);
}

int hist_addone(int chain, unsigned offset, int match, int page) {
    if (hx_insert(chain, match, offset, page)) return 1;
    emsg("fatal: Out of Memory in history used %d \n", (int)(live * sizeof(Slot)));
    return 0;
}

// Every live slot must be reachable from its home slot without crossing an
// empty one; otherwise look-ups would miss it.
void hist_check(const char *reason) {
    if (!config_true(C_HIST_DEBUG) || !tab) return;
    imsg("hist_check %s\n", reason);
    for (uint64_t p = 0; p < cap; p++) {
        const Slot &s = tab[p];
        if (!s.chain1) continue;
        uint64_t h = home_of(s.chain1, s.meta & kMatchMask);
        uint64_t q = h;
        while (q != p && tab[q].chain1) q = (q + 1) & mask;
        if (q == p && s.chain1 - 1 < (uint32_t)hist_size) continue;
        emsg("History pointer corrupt, block [%d] at %d/%d  %p  \n", 0, (int)p, (int)cap,
             (const void *)&s);
        emsg("offset = %d, match = %d\n", (int)s.pnt, (int)(s.meta & kMatchMask) - kMatchBias);
        emsg("Data blocks [%d] %lx-%lx\n", 0, (unsigned long)(uintptr_t)tab,
             (unsigned long)(uintptr_t)(tab + cap));
        vopal_exit("history_invalid2", __FILE__, __LINE__);
    }
}

void blocks_show() {
    imsg("hist:  Block usedmatch size %d, used %d==%d \n", (int)cap, (int)live, (int)used);
    imsg("hist: Hist Block[%d] width %d total %d n=%d\n", 0, (int)(sizeof(Slot) / 4), (int)cap,
         tab ? 1 : 0);
}

void hist_analyze() {
    if (!tab || hist_size < 1) return;
    std::vector<int> count(hist_size);
    for (uint64_t p = 0; p < cap; p++)
        if (tab[p].chain1 && !(tab[p].meta & kDead) && tab[p].chain1 - 1 < (uint32_t)hist_size)
            count[tab[p].chain1 - 1]++;
    long long total = 0;
    int nonempty = 0, worst = 0;
    for (int i = 0; i < hist_size; i++) {
        if (!count[i]) continue;
        if (i < 1000) imsg("[%d]=%d\n", i, count[i]);
        total += count[i];
        nonempty++;
        worst = std::max(worst, count[i]);
    }
    if (nonempty)
        emsg("History tot=%d %d/%d  average %d %d worst=%d\n", (int)total, nonempty, hist_size,
             (int)(total / hist_size), (int)(total / nonempty), worst);
}

const char *hist_status() {
    static String s = nullptr;
    if (!s) s = str_new();
    char buf[1200];
    snprintf(buf, sizeof buf, "History: disk %dk memory %dk/%dk, Str %s Malloc %dk/%dk/%dk\r\n",
             hist_diskspace(), (int)(live * sizeof(Slot) / 1000), (int)(hx_bytes() / 1000),
             p_status(), (int)(mem_total() / 1000), (int)(mem_biggest() / 1000),
             (int)(mem_block_total() / 1000));
    str_copysn(s, buf);
    return str_s(s);
}

const char *hist_status_s() {
    static char buf[200];
    snprintf(buf, sizeof buf, "History: disk %dk memory %dk/%dk, Str %s Malloc %dk/%dk/%dk\r\n",
             hist_diskspace(), (int)(live * sizeof(Slot) / 1000), (int)(hx_bytes() / 1000),
             p_status(), (int)(mem_total() / 1000), (int)(mem_biggest() / 1000),
             (int)(mem_block_total() / 1000));
    return buf;
}

void hist_test_consistency(int chan) {
    hist_test_consist = 1;
    hist_close();
    hist_open_files(1);
    imsg("hist_test: maxfiles %d\n", kHistPages);
    Tally t;
    const time_t now = hist_now();
    auto walk = [&](int fd) {
        imsg("hist_test: file %d\n", fd);
        long long n = 0;
        for (const char *line = hr_line_at(fd, 0); line; line = hist_next())
            if (n++ % 100 == 0) check_sample(chan, line, now, t);
    };
    if (!hf.page_size) {
        if (hf.h_his >= 0) walk(hf.h_his);
    } else {
        for (const Hfile &h : hf.hfiles)
            if (h.file >= 0) walk(h.file);
    }
    if (!t.total()) {
        chan_write_s(chan, "No inconsistencies found\r\n");
    } else {
        char buf[600];
        snprintf(buf, sizeof buf,
                 "\r\n%d inconsistencies found\r\nSummary:\r\n%12d db_item_read() fails (Usually "
                 "okay)\r\n%12d invalid buckets\r\n%12d unknown groups\r\n%12d failed "
                 "lookups\r\n%12d past remember date (Should be removed next expire)\r\n",
                 t.total(), t.noread, t.badbucket, t.unknown, t.failed, t.remember);
        chan_write_s(chan, buf);
        imsg("%s", buf);
    }
    hist_test_consist = 0;
}

void hist_reset() {
    hist_files_reset();
    hx_drop();
    snprintf(lastmsgid, sizeof lastmsgid, "%s", " ");
    lastret = 0;
    kill_last = false;
    for (int i = 0; i < kInFlight; i++) {
        if (hit2_mid[i]) mystrfree(hit2_mid[i], SD_HIST);
        hit2_mid[i] = nullptr;
        hit2_chan[i] = 0;
    }
    hupto = 0;
    hfast = in_part = test_mode = false;
    rbuf.assign(12000, 0);
    rfd = -1;
    fpos = 0;
    blen = cur = scanned = 0;
    reof = false;
    upto = 0;
    seeked = 0;
    rchunk = 400;
    glist.clear();
    gpos = std::string::npos;
    nextnum = 0;
    gname_buf[0] = '\0';
}

void hist_chan_hooks(ChanHooks &h) {
    h.closing[CLOSE_HIST] = [](int ch) { hist_freechan(ch); };
}
