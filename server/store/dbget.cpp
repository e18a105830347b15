// dbget.cpp: finding and reading articles: the recent-record cache, the group
// directory cache of 400 groups with its iterator, look-up by position in a
// sorted index, reading byte ranges of bucket records, hanging index entries
// and lostidx.dat, the sequential bucket scan, and the growing scratch area.
//
// Before touching this file:
// - A hanging entry (an index record whose bucket record is damaged) is
//   removed only on evidence read from the bucket: a record read whole that
//   lacks its head end, its header fields or its end mark. A read that fails
//   (open, seek, short read) is never evidence: the article stays (read_io).
// - Directory lists ascend by article number without duplicates; their MRECs
//   are allocated one by one (M_DIR) and counted in nm. The recent-record
//   ring holds copies whose ipnt and jump are 0.
// - A directory holds every article of its group however many: the cache's
//   limit (max_use) trims other slots, never the one being filled, so one
//   group bigger than the whole cache still gets all of it.
// - The head, body and scan Strings are this module's and are reused.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/maxchan.h"
#include "lib/memdebug.h"
#include "lib/path.h"
#include "lib/str.h"
#include "server/expire/expire.h"
#include "server/chan/chan.h"
#include "server/store/db_int.h"
#include "server/store/dbf.h"
#include "server/store/dbjobs.h"
#include "server/group/group.h"
#include "server/proc/proc.h"

namespace {

constexpr int kHeadRead = 4000;       // first read of a head
constexpr int kHeadReadBig = 60000;   // second read when the head is longer
constexpr int kChains = 1000;         // chain heads of the recent-record cache
constexpr int kLoopOne = 1000000;     // steps of a recent-record chain that mean a loop
constexpr int kPath = 600;

// ---- recent-record cache ----
std::vector<MREC> m_ring;
std::vector<char> m_filled;
int m_size = 0;
int m_upto = 0;
MREC *m_cache_idx[kChains];

// ---- group directories ----
struct Slot {
    MREC *dir = nullptr, *last = nullptr, *dir_next = nullptr;
    int grp = -1;
    time_t lastused = 0;
    int delay = 0;
    int nitems = 0;
    int count = 0;
    // Every kSkipStride-th entry from the head, so that a search can start
    // near its number instead of walking the list from the head. Entries
    // appended at the tail leave it valid; any other change drops it.
    std::vector<MREC *> skip;
    std::vector<int> skip_num;  // their numbers, searched without touching the entries
};
constexpr int kSkipStride = 16;  // tuning: directory entries between two skip pointers
Slot slots[kDirSlots];

// The most entries a walk of the slot's list may meet before it takes the
// list for a loop: the list holds count entries, whatever the group's size.
int dir_bound(const Slot &s) { return s.count < INT_MAX / 2 - 1000 ? 2 * s.count + 1000 : INT_MAX; }
int nm = 0;
int m_max_use = 0;
int trim_nothing_slot = -2;
int last_found = -1;  // the slot g_cache_find returned last
// The slot of every group that has one, by group index (-1: none): a group
// is in at most one slot, since it is read into one only when none holds
// it, and every change of a slot's group goes through set_grp.
std::vector<int> slot_of;

void set_grp(Slot &s, int g) {
    int c = static_cast<int>(&s - slots);
    if (s.grp >= 0 && s.grp < static_cast<int>(slot_of.size()) && slot_of[s.grp] == c) slot_of[s.grp] = -1;
    s.grp = g;
    if (g < 0) return;
    if (g >= static_cast<int>(slot_of.size())) slot_of.resize(std::max<size_t>(g + 1, slot_of.size() * 2), -1);
    slot_of[g] = c;
}
int lru_counter = 0;

// ---- chain marks ----
// Every kMarkStride-th record of a group's chain in dbi.idx, by group id,
// for chains whose numbers ascend: a look-up by number outside a cached
// directory starts at the mark at or below the number and reads at most a
// stride of records, where reading the directory reads the whole chain (a
// block of the index for each record where the group's records lie apart)
// and allocates an entry for each; a mark takes 8 bytes. The first look-up
// after the marks were dropped takes them for every group from one pass
// over the index in file order (marks_scan), for the chains that run
// through their records in that order, as those of an index appended to or
// sorted do; another group's come from a walk of its chain. They follow the
// appends (db_marks_add) and go with the directories (g_clear, g_free_all:
// whatever moves records drops those); a mark whose record is no longer its
// own has the group's marks taken again. What they do not answer goes to
// the directory, as before.
constexpr int kMarkStride = 8;       // tuning: records between two marks (scale_bench)
constexpr int kScanMax = 10000000;   // tuning: records one pass reads at most (80 ms a million here)
constexpr int kScanChunk = 400;      // records read at once: one block of the index cache
struct Mark {
    int num, ipnt;
};
struct Marks {
    std::vector<Mark> at;
    int count = 0;     // records of the chain, deleted ones too
    int last_num = 0;  // the number of its last record
    int state = 0;     // 0 not walked yet, 1 usable, -1 not: numbers do not ascend, or the chain is damaged
};
std::vector<Marks> marks;  // by group id
bool marks_scanned = false;  // the pass over the index ran since the marks were dropped

// ---- iterator ----
MREC *g_list = nullptr;
int g_list_c = -1;
int g_donefirst = 0;

// ---- read handles ----
// Buckets are read with pread on plain descriptors, and the descriptors of
// the buckets read last stay open: opening a bucket and filling a stream
// buffer for every article cost more than the article's own read. A kept
// descriptor whose file has lost its last link (removed, or replaced by a
// rename) is opened again, so a bucket number given to a new file never
// reads the old one. When the process runs out of descriptors, the kept
// ones are given back before the open is tried again. How many stay open
// follows the descriptor limit: what is left once every channel the server
// may open has its socket, less a reserve for the store's other files, the
// logs and the feeds' files; never fewer than kReadFdsMin.
constexpr int kReadFds = 1024;        // tuning: most bucket descriptors kept open
constexpr int kReadFdsMin = 256;      // tuning: kept open whatever the limit
constexpr int kFdReserve = 256;       // tuning: descriptors left for every other file
struct ReadFd {
    int fid = -1;
    int fd = -1;
    long long used = 0;  // read_clock at the last use; 0 for an empty entry
};
ReadFd read_fds[kReadFds];
short fd_entry[kMaxBuckets];  // bucket -> its entry in read_fds + 1; 0 none
long long read_clock = 0;
int read_fds_max = 0;  // entries of read_fds in use, from the limit at the first open; 0 not yet
int fdbr = -1;      // descriptor of the bucket file last read, -1 none
int fdbr_fid = -1;  // its bucket
int last_read_len = 0;
int last_read_fid = -1;  // bucket of the record the last read found, -1 none
int next_grp_free = -1;
bool read_io = false;  // the last db_get failed reading a record the index holds
bool read_none = false;  // the last db_get found no live record for the number
String head_s = nullptr, get_s = nullptr, scan_s = nullptr, body_s = nullptr;

// ---- the record read last ----
// ARTICLE and BODY read an article's head and then at once its body from the
// record's start. The body's read takes the index record that the head's
// read found and, when that read held the whole record, its bytes too,
// instead of looking the article up and reading it again. Only the read
// right after the head's may use it, within the same second, and whatever
// changes records in between forgets it (db_read_forget).
struct LastRead {
    int g = -1, num = -1;
    MREC m{};
    int bytes = 0;  // of the record from its start, held in get_s
    time_t sec = 0;
};
LastRead last_read;
enum class Memo { Forget, Keep, Use };  // what a read does with the record read last
String get_range(int g, int num, int off, int len, int *reclen, Memo memo);

void *scratch = nullptr;
int scratch_size = 0;
time_t last_clear_fid = 0;

String want(String &s) {
    if (!s) s = str_new();
    return s;
}

int chain_of(unsigned gid, int num) {
    return static_cast<int>((static_cast<unsigned>(num) + gid) % kChains);
}

int max_use() {
    if (m_max_use) return m_max_use;
    int v = 0;
    const char *s = config_get(C_DB_DIR_CACHE);
    std::from_chars(s, s + strlen(s), v);
    if (v <= 0) {
        int t = db_total_space();
        v = 20000;
        if (t > 1000) v = 50000;
        if (t > 9000) v = 150000;
        if (t > 19000) v = 300000;
        if (t > 59000) v = 600000;
    }
    if (v < 2 * max_items()) v = 2 * max_items();
    m_max_use = v;
    return v;
}

// The cache holds at least two directories of the largest group read, as
// it holds two of MAX_ITEMS: a group past the limit would otherwise push
// every other directory out each time it is read, and be pushed out by the
// next group read.
void fit_group(int g) {
    long long want = 2LL * group_rawrange(g);
    if (want <= max_use()) return;
    m_max_use = want < INT_MAX / 2 ? static_cast<int>(want) : INT_MAX / 2;
    imsg("db: directory cache limit raised to %d records for %s\n", m_max_use, group_name(g));
}

// A descriptor open for reading on bucket fid, -1 when the file cannot be
// opened (errno tells why).
void drop_fd(ReadFd &r) {
    if (r.fd >= 0) close(r.fd);
    if (r.fid >= 0 && r.fid < kMaxBuckets) fd_entry[r.fid] = 0;
    r = ReadFd{};
}

void drop_all_fds() {
    for (ReadFd &r : read_fds) drop_fd(r);
}

int kept_fds() {
    if (read_fds_max) return read_fds_max;
    rlimit rl{};
    long spare = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                     ? static_cast<long>(rl.rlim_cur) - kMaxChan - kFdReserve
                     : kReadFds;
    read_fds_max = static_cast<int>(std::clamp<long>(spare, kReadFdsMin, kReadFds));
    return read_fds_max;
}

int bucket_fd(int fid) {
    if (fid < 0 || fid >= kMaxBuckets) return -1;
    if (int e = fd_entry[fid]) {
        ReadFd &hit = read_fds[e - 1];
        struct stat st;
        if (fstat(hit.fd, &st) == 0 && st.st_nlink > 0) {
            hit.used = ++read_clock;
            return hit.fd;
        }
        drop_fd(hit);
    }
    // The least recently used entry: a scan, cheaper than the open it saves.
    ReadFd *slot = &read_fds[0];
    for (ReadFd *r = read_fds, *end = read_fds + kept_fds(); r < end; r++)
        if (r->used < slot->used) slot = r;
    drop_fd(*slot);
    const char *path = fid_name(fid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        drop_all_fds();
        fd = open(path, O_RDONLY | O_CLOEXEC);
    }
    if (is_debug()) dmsg("db: open bucket %d for reading fd=%d\n", fid, fd);
    if (fd < 0) return -1;
    *slot = ReadFd{fid, fd, ++read_clock};
    fd_entry[fid] = static_cast<short>(slot - read_fds + 1);
    return fd;
}

// Reads len bytes at off; the bytes read (fewer at the end of the file), -1 on error.
int read_at(int fd, char *buf, int len, long long off) {
    int got = 0;
    while (got < len) {
        ssize_t r = pread(fd, buf + got, static_cast<size_t>(len - got), off + got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return got > 0 ? got : -1;
        if (r == 0) break;
        got += static_cast<int>(r);
    }
    return got;
}

bool has_head_end(String s) { return s && memmem(str_s(s), str_len(s), "\r\n\r\n", 4); }

MREC *new_mrec(const MREC &m) {
    MREC *p = static_cast<MREC *>(MALLOC2(sizeof(MREC), M_DIR));
    *p = m;
    p->next = nullptr;
    nm++;
    return p;
}

void skip_drop(Slot &s) {
    s.skip.clear();
    s.skip_num.clear();
}

void free_list(Slot &s, const char *word, const char *exit_reason) {
    int n = 0, limit = dir_bound(s);
    for (MREC *m = s.dir; m;) {
        MREC *next = m->next;
        FREE2(m, M_DIR);
        nm--;
        if (++n > limit) {
            emsg("%s %d \n", word, n);
            vopal_exit(exit_reason, __FILE__, __LINE__);
        }
        m = next;
    }
    s.dir = s.last = s.dir_next = nullptr;
    s.count = 0;
    skip_drop(s);
}

void m_insert_mid(Slot &s, const MREC &m) {
    MREC **p = &s.dir;
    int n = 0, limit = dir_bound(s);
    while (*p && (*p)->num < m.num) {
        p = &(*p)->next;
        if (++n >= limit) {
            emsg("FATAL, insert failed, group too big\n");
            return;
        }
    }
    if (*p && (*p)->num == m.num) return;
    MREC *x = new_mrec(m);
    x->next = *p;
    *p = x;
    if (!x->next) s.last = x;
    s.count++;
    skip_drop(s);
}

// Extends the skip pointers over the entries appended since they were
// taken; skip[i] is entry i * kSkipStride counted from the head.
void skip_extend(Slot &s) {
    size_t want = static_cast<size_t>(s.count > 0 ? s.count : 0) / kSkipStride;
    if (want < s.skip.size() + 2) return;  // a short uncovered tail is walked instead
    MREC *m = s.skip.empty() ? s.dir : s.skip.back();
    size_t idx = s.skip.empty() ? 0 : (s.skip.size() - 1) * kSkipStride;
    for (int n = 0, limit = dir_bound(s); m && n < limit; m = m->next, idx++, n++)
        if (idx == s.skip.size() * kSkipStride) {
            s.skip.push_back(m);
            s.skip_num.push_back(m->num);
        }
}

// The entry at or below num nearest to it that a forward search may start
// from: the previous look-up's entry or a skip pointer; the head when none
// is at or below num.
MREC *search_start(Slot &s, int num) {
    MREC *from = s.dir_next && s.dir_next->num <= num ? s.dir_next : s.dir;
    if (!from || !from->next || from->next->num > num) return from;  // in order: the next one
    skip_extend(s);
    auto it = std::upper_bound(s.skip_num.begin(), s.skip_num.end(), num);
    if (it == s.skip_num.begin()) return from;
    MREC *k = s.skip[static_cast<size_t>(it - s.skip_num.begin()) - 1];
    return k->num > from->num ? k : from;
}

void m_insert(int c, const MREC &m) {
    if (nm > max_use()) m_trimuse(c);
    Slot &s = slots[c];
    if (!s.dir) {
        s.dir = s.last = new_mrec(m);
        s.count = 1;
        return;
    }
    if (m.num > s.last->num) {
        MREC *x = new_mrec(m);
        s.last->jump = m.ipnt;
        s.last->next = x;
        s.last = x;
        s.count++;
        return;
    }
    m_insert_mid(s, m);
}

int g_cache_lru(bool empty_ok, int skip) {
    if (empty_ok)
        for (int c = 0; c < kDirSlots; c++)
            if (slots[c].grp < 0) return c;
    time_t now = lib_time();
    int best = -1;
    for (int c = 0; c < kDirSlots; c++)
        if (slots[c].grp >= 0 && c != skip && (best < 0 || slots[c].lastused < slots[best].lastused)) best = c;
    if (best >= 0 && now - slots[best].lastused >= 601) return best;
    int quick = -1;
    for (int c = 0; c < kDirSlots; c++) {
        const Slot &s = slots[c];
        if (s.grp < 0 || c == skip || s.delay != 0 || s.count >= 6000) continue;
        if (quick < 0 || s.lastused < slots[quick].lastused) quick = c;
    }
    if (quick >= 0) return quick;
    if (++lru_counter >= kDirSlots) lru_counter = 0;
    if (lru_counter == skip && ++lru_counter >= kDirSlots) lru_counter = 0;
    if (!empty_ok) {
        for (int i = 0; i < kDirSlots; i++) {
            int c = (lru_counter + i) % kDirSlots;
            if (slots[c].grp >= 0 && c != skip) return c;
        }
        return -1;
    }
    for (int c = 0; c < kDirSlots; c++)
        if (slots[c].grp >= 0) return c;
    return lru_counter;
}

// One walk of a group's chain into slot c; sets *reached when the high mark was met.
int walk_group(int c, int g, bool *reached) {
    Slot &s = slots[c];
    int gid = group_getgroupid(g);
    int high = group_getend(g);
    bool sorted = config_true(C_REPLICATE);
    std::vector<MREC> collected;
    time_t start = lib_time();
    int off = db_jumpin(gid, db_first_of(gid), -1);
    int walked = 0, jumps = 0, ncancel = 0, nexpired = 0, ndel = 0, prev = -kFrec - 1;
    int loop_mark = -1;
    *reached = false;
    // The walk takes the whole chain, however long: a group's directory
    // holds every article the group has, and its memory is the directory
    // cache's (m_trimuse never trims the slot being filled).
    while (off >= 0) {
        if (is_readonly() && off >= db_fdbi_len()) {
            db_close_index();
            db_openi();
        }
        if (off >= db_fdbi_len()) {
            if (get_expire_mode())
                imsg("read past end of group, this is ok\n");
            else if (!is_readonly())
                emsg("Read group, seek past end of index %d %lld\n", off, db_fdbi_len());
            break;
        }
        if (off != prev + kFrec) jumps++;
        prev = off;
        // A chain of more records than the index holds meets one twice.
        if (walked >= db_fdbi_len() / kFrec) {
            emsg("Loop detected at %d %d:%d , you need to do a,  REBUILD_INDEX\n", off, gid,
                 s.last ? s.last->num : 0);
            break;
        }
        MREC m;
        int r = idx_read_rec(off, &m);
        if (r < 0) {
            emsg("IDX read failed %d\n", off);
            break;
        }
        if (r == 0) {
            emsg("Idx read bad item from index? %s:%d\n", group_name(g), m.num);
            break;
        }
        walked++;
        off = db_jumpin(gid, m.jump, m.ipnt);
        if (m.len == 0) {
            ndel++;
            continue;
        }
        if (static_cast<int>(m.gid) != gid) {
            emsg("Index corrupt, item in wrong group %s %d:%d %d, at %d, issrt=%d pnt=%d:%d srtbase=%d\n",
                 group_name(g), m.gid, m.num, gid, m.ipnt, db_isinresort(), m.fid, m.pnt, 0);
            break;
        }
        if (m.num == high) *reached = true;
        bool cancelled = db_iscancel(gid, m.num);
        if (cancelled || (m.fid >= 0 && m.fid < kMaxBuckets && dbn_istrim[m.fid])) {
            cancelled ? ncancel++ : nexpired++;
            if (walked > 1000 && m.num > high - 100) {
                if (cancelled)
                    imsg("Cancelled item near end of group %s:%d max %d\n", group_name(g), m.num, high);
                else
                    imsg("Expired item near end of group, that is very odd %s:%d of %d\n", group_name(g), m.num,
                         high);
            }
            continue;
        }
        if (sorted)
            collected.push_back(m);
        else
            m_insert(c, m);
        if (walked == 90000)
            wmsg("Wow, over 90,000 items in one group %s, consider using small pile for this group\n",
                 group_name(g));
        if (walked == 30000) loop_mark = m.ipnt;
        else if (walked > 30000 && m.ipnt == loop_mark) {
            emsg("Loop detected at %d %d:%d , you need to do a,  REBUILD_INDEX\n", m.ipnt, m.gid, m.num);
            break;
        }
    }
    if (sorted) {
        std::sort(collected.begin(), collected.end(), [](const MREC &a, const MREC &b) { return a.num < b.num; });
        for (const MREC &m : collected) m_insert(c, m);
    }
    int took = static_cast<int>(lib_time() - start);
    if (took > 1) imsg("db: group_read %s took %d seconds %d items\n", group_name(g), took, walked);
    imsg("group_read: %s took %d seconds, %d items, %d jumps, %d cancelled, %d expired, %d ndel \n",
         group_name(g), took, walked, jumps, ncancel, nexpired, ndel);
    s.delay = took;
    s.lastused = lib_time();
    s.nitems = walked;
    return walked;
}

int group_read_once(int g, bool *reached) {
    int c = g_cache_lru(true, -1);
    if (c < 0 || c >= kDirSlots) {
        emsg("group_read bounds %d\n", c);
        c = 0;
    }
    g_free(c, "group_read");
    set_grp(slots[c], g);
    imsg("Group_read (%s) \n", group_name(g));
    fit_group(g);
    if (!db_openi()) {
        set_grp(slots[c], -1);
        return -1;
    }
    int walked = walk_group(c, g, reached);
    if (walked == 0) {
        g_free(c, "empty");
        *reached = true;
        return -1;
    }
    // A reading process counts the group from what it just read, as its
    // lists give it: the live entries (not every record walked), and a high
    // mark that never falls, since a number above them may have been given.
    Slot &s = slots[c];
    if (is_readonly() && s.dir)
        group_fix_byindex(g, s.dir->num, std::max(group_getend(g), s.last->num), s.count);
    return c;
}

Marks &marks_of(int gid) {
    if (gid >= static_cast<int>(marks.size())) marks.resize(std::max<size_t>(gid + 1, marks.size() * 2));
    return marks[gid];
}

// The record at off of a chain; false when the chain ends there unread.
bool chain_rec(long long off, MREC *m) {
    if (is_readonly() && off >= db_fdbi_len()) {  // the writer's records since this process opened the index
        db_close_index();
        db_openi();
    }
    return off >= 0 && off < db_fdbi_len() && idx_read_rec(off, m) == 1;
}

// Takes m as the chain's next record; false when its number does not ascend.
bool marks_take(Marks &mk, const MREC &m) {
    if (mk.count > 0 && m.num <= mk.last_num) return false;
    if (mk.count % kMarkStride == 0) mk.at.push_back({m.num, m.ipnt});
    mk.count++;
    mk.last_num = m.num;
    return true;
}

// One walk of the group's chain into its marks, reading each record once.
void marks_walk(int g, int gid, Marks &mk) {
    mk = Marks{};
    MREC m;
    for (long long off = db_first_of(gid); off >= 0; off = m.jump) {
        // A chain of more records than the index holds meets one twice.
        if (mk.count >= db_fdbi_len() / kFrec || !chain_rec(off, &m) || static_cast<int>(m.gid) != gid ||
            !marks_take(mk, m)) {
            if (is_debug()) dmsg("db: no marks for %s, chain left at %lld\n", group_name(g), off);
            mk = Marks{};
            mk.state = -1;
            return;
        }
    }
    mk.state = 1;
    if (is_debug()) dmsg("db: marks %s %d records %zu marks\n", group_name(g), mk.count, mk.at.size());
}

// One pass over dbi.idx in file order: the marks of every group whose first
// record is the one dbfirst.idx names, and whose every record's jump names
// the group's next record in the file (the last one's none, or a record
// past the end read). The marks of other groups are left to their walks.
void marks_scan() {
    marks_scanned = true;
    long long len = db_fdbi_len();
    if (len / kFrec > kScanMax || (db_fdbi() < 0 && !db_openi())) return;
    struct Seen {
        Marks mk;
        long long next = -1;  // the jump of the group's last record read
        bool bad = false;
    };
    std::vector<Seen> seen;
    std::vector<char> buf(static_cast<size_t>(kScanChunk) * kFrec);
    for (long long at = 0; at < len;) {
        int want = static_cast<int>(std::min<long long>(len - at, kScanChunk * kFrec));
        if (!dbi_seek(db_fdbi(), at, 0) || dbi_read(db_fdbi(), buf.data(), want) != want) return;
        for (int i = 0; i + kFrec <= want; i += kFrec) {
            MREC m;
            long long off = at + i;
            if (!frec_to_mrec(buf.data() + i, static_cast<int>(off), &m) || m.gid == 0) continue;
            if (m.gid >= seen.size()) seen.resize(m.gid + 1);
            Seen &x = seen[m.gid];
            if (x.bad) continue;
            bool in_order = x.mk.count == 0 ? db_first_of(static_cast<int>(m.gid)) == off : x.next == off;
            x.bad = !in_order || !marks_take(x.mk, m);
            x.next = m.jump;
        }
        at += want;
    }
    int done = 0;
    for (size_t gid = 1; gid < seen.size(); gid++) {
        Seen &x = seen[gid];
        if (x.bad || x.mk.count == 0 || (x.next >= 0 && x.next < len)) continue;
        Marks &mk = marks_of(static_cast<int>(gid));
        if (mk.state != 0) continue;
        mk = std::move(x.mk);
        mk.state = 1;
        done++;
    }
    imsg("db: chain marks of %d groups from %lld index records\n", done, len / kFrec);
}

// The record of num through the group's marks: 1 found (*out), 0 its record
// is deleted, -1 not answered here.
int marks_find(int g, int num, MREC *out) {
    // While the index is sorted, jumps may lead into the part being sorted.
    if (db_isinresort() || db_insrt()) return -1;
    int gid = group_getgroupid(g);
    if (gid <= 0) return -1;
    if (!marks_scanned && marks_of(gid).state == 0) marks_scan();
    Marks &mk = marks_of(gid);
    if (mk.state == 0) marks_walk(g, gid, mk);
    if (mk.state != 1 || mk.at.empty() || num < mk.at[0].num) return -1;
    auto it = std::upper_bound(mk.at.begin(), mk.at.end(), num, [](int n, const Mark &k) { return n < k.num; }) - 1;
    int pos = static_cast<int>(it - mk.at.begin()) * kMarkStride;  // the mark's place in the chain
    MREC m;
    for (long long off = it->ipnt; off >= 0; off = m.jump, pos++) {
        bool own = chain_rec(off, &m) && static_cast<int>(m.gid) == gid && (off != it->ipnt || m.num == it->num);
        // Records the writer appended since this read-only process walked.
        if (own && pos >= mk.count) own = pos == mk.count && marks_take(mk, m);
        if (!own) {
            mk = Marks{};  // stale or damaged: walked again next time
            return -1;
        }
        if (m.num == num) {
            if (m.len == 0) return 0;
            *out = m;
            return 1;
        }
        if (m.num > num) return -1;
    }
    return -1;
}

MREC *search_dir(Slot &s, int num) {
    int n = 0, limit = dir_bound(s);
    // Lists ascend, so a walk stops at the first larger number. Reading on
    // from the previous look-up is for numbers just after it: a stride at
    // most, since a skip pointer is never further than that from any entry.
    if (s.dir_next && s.dir_next->num <= num)
        for (MREC *m = s.dir_next; m && m->num <= num && n < kSkipStride; m = m->next, n++)
            if (m->num == num) return s.dir_next = m;
    n = 0;
    for (MREC *m = search_start(s, num); m && m->num <= num && n < limit; m = m->next, n++)
        if (m->num == num) return s.dir_next = m;
    return nullptr;
}

void m_cache_free(int slot) {
    if (!m_filled[slot]) return;
    MREC *x = &m_ring[slot];
    MREC **p = &m_cache_idx[chain_of(x->gid, x->num)];
    int n = 0;
    while (*p && *p != x) {
        p = &(*p)->next;
        if (++n > kLoopOne) {
            emsg("loop detected %d \n", n);
            vopal_exit("cache_free", __FILE__, __LINE__);
        }
    }
    if (!*p) {
        emsg("FATAL, M_CACHE_FREE, %d  %d:%d\n", slot, x->gid, x->num);
        return;
    }
    *p = x->next;
    m_filled[slot] = 0;
}

bool cancel_or_missing(int g, int num, MREC &out) {
    if (db_cancel_find(g, num)) {
        if (is_debug()) dmsg("db: item has been cancelled %s:%d\n", group_name(g), num);
        return false;
    }
    MREC *m = m_cache_find(static_cast<unsigned>(group_getgroupid(g)), num);
    if (!m) {
        if (g_cache_find(g) >= 0) {
            m = g_get_mrec_cache(g, num);
            if (!m && is_debug()) dmsg("db: No index entry for %d:%d\n", g, num);
        } else {
            m = db_item_read(g, num);
            if (!m && is_debug()) dmsg("db: bin no index entry for %d:%d\n", g, num);
        }
    }
    if (!m) return false;
    if (m->len == 0) {
        if (is_debug()) dmsg("db: index entry gives zero length for item\n");
        return false;
    }
    out = *m;
    return true;
}

void fullstop_fix(String s, int g, int num, bool *damaged) {
    char *t = str_s(s);
    int n = str_len(s);
    bool in_head = true;
    for (int i = 0; i < n;) {
        char *nl = static_cast<char *>(memchr(t + i, '\n', n - i));
        int end = nl ? static_cast<int>(nl - t) + 1 : n;
        if (end - i == 3 && t[i] == '.' && t[i + 1] == '\r' && i > 0) {
            emsg("Removing faulty item caused by bug in 5.0beta2 %s:%d\n", group_name(g), num);
            db_item_delete(g, num);
            *damaged = true;
            return;
        }
        if (in_head) {
            if (end - i <= 2) in_head = false;
            else if (t[i] == 'M' && end - i >= 11 && strncasecmp(t + i, "Message-ID:", 11) == 0 &&
                     strncmp(t + i, "Message-ID:", 11) != 0)
                memcpy(t + i, "Message-ID:", 11);
        }
        i = end;
    }
}

}  // namespace

// ============================================================================
// Reading heads and bodies
// ============================================================================

String db_get_head(int g, int num) {
    int reclen = 0;
    bool cheat = db_cheat_rec() != nullptr;
    String s = get_range(g, num, 0, kHeadRead, &reclen, Memo::Keep);
    if (config_true(C_DB_GET_BUG)) {
        String all = want(head_s);
        str_clear(all);
        for (int piece = 0; s && piece < 30; piece++) {
            str_add(all, s);
            if (has_head_end(all) || (piece + 1) * kHeadRead >= reclen) break;
            s = db_get(g, num, (piece + 1) * kHeadRead, kHeadRead, &reclen);
            if (s && str_len(s) == 0) break;
        }
        s = str_len(all) ? all : nullptr;
    } else if (s && !has_head_end(s)) {
        if (is_debug()) dmsg("dbbug: re-fetch required for %d:%d\n", g, num);
        s = get_range(g, num, 0, kHeadReadBig, &reclen, Memo::Keep);
    }
    if (!s) {
        // A number without an article (never given, cancelled, expired) is
        // what readers ask for every day; only a record the index holds but
        // the store cannot give is an error.
        if (!cheat && !read_none) {
            emsg("Could not find the item %s:%d\n", group_name(g), num);
            if (!read_io) db_kill_lost(g, num);
        }
        return nullptr;
    }
    char *t = str_s(s);
    int n = str_len(s);
    char *end = static_cast<char *>(memmem(t, n, "\r\n\r\n", 4));
    if (!end) {
        if (!cheat) {
            emsg("Could not find end of header in item %s:%d\n", group_name(g), num);
            db_kill_lost(g, num);
        }
        return nullptr;
    }
    // "~" length ":" number ":" group id ":" then the head.
    char *c1 = n > 0 && t[0] == '~' ? static_cast<char *>(memchr(t, ':', end - t)) : nullptr;
    char *c2 = c1 ? static_cast<char *>(memchr(c1 + 1, ':', end - c1 - 1)) : nullptr;
    char *c3 = c2 ? static_cast<char *>(memchr(c2 + 1, ':', end - c2 - 1)) : nullptr;
    int tlen = -1, rnum = -1;
    if (c1) std::from_chars(t + 1, c1, tlen);
    if (c2) std::from_chars(c1 + 1, c2, rnum);
    if (!c3 || tlen < 0 || rnum < 0) {
        if (!cheat) {
            emsg("Header corrupt %s:%d\n", group_name(g), num);
            show_mrec(g, num);
            db_kill_lost(g, num);
        }
        return nullptr;
    }
    if (const MREC *ch = db_cheat_rec()) {
        if (tlen + kRecFrame != ch->len) {
            emsg("cheat: length wrong %d %d (%.50s)\n", tlen + kRecFrame, ch->len, t);
            return nullptr;
        }
        if (rnum != ch->num) {
            emsg("cheat: num wrong %d %d (%.50s)\n", rnum, ch->num, t);
            return nullptr;
        }
    }
    String h = want(head_s);
    if (h != s) {
        str_copys(h, c3 + 1, static_cast<int>(end + 2 - (c3 + 1)));
    } else {
        int from = static_cast<int>(c3 + 1 - t), to = static_cast<int>(end + 2 - t);
        str_setlen(h, to);
        str_right(h, from);
    }
    return h;
}

String db_get_body(int g, int num, int off, int len, int *next) {
    int reclen = 0;
    int asked = len;
    // A chunk that stops just before the end mark would leave a last chunk
    // holding no text, which the readers take for a failed read (and end the
    // answer with an extra line end): it takes the end mark along.
    auto read = [&](int want, Memo memo) {
        String got = get_range(g, num, off, want, &reclen, memo);
        if (got && off + str_len(got) == reclen - 1) got = get_range(g, num, off, want + 1, &reclen, Memo::Forget);
        return got;
    };
    String s = read(len, off == 0 ? Memo::Use : Memo::Forget);
    if (!s) {
        *next = -1;
        show_mrec(g, num);
        return nullptr;
    }
    if (reclen > 20000) imsg("db_get_body getting %d of %d from %d\n", len, reclen, off);
    String b = want(body_s);
    str_copy(b, s);
    int skip = 0;
    if (off == 0) {
        char *end;
        while (!(end = static_cast<char *>(memmem(str_s(b), str_len(b), "\r\n\r\n", 4)))) {
            if (asked - len >= 100000 || str_len(b) >= reclen) {
                emsg("Body corrupt %s:%d\n", group_name(g), num);
                show_mrec(g, num);
                *next = -1;
                return nullptr;
            }
            asked += 20000;
            s = read(asked, Memo::Forget);
            if (!s) {
                *next = -1;
                return nullptr;
            }
            str_copy(b, s);
        }
        skip = static_cast<int>(end + 4 - str_s(b));
        if (str_len(b) - skip > conf_item_max()) {
            emsg("db_get_body: cannot get item, too big %d\n", str_len(b) - skip);
            *next = -1;
            return nullptr;
        }
    }
    int got = str_len(b);
    *next = off + got;
    if (skip) str_right(b, skip);
    if (str_len(b) == 0) {
        imsg("body empty? %s:%d\n", group_name(g), num);
        *next = -1;
        return nullptr;
    }
    if (off + got >= reclen) {
        *next = -1;
        char *t = str_s(b);
        int n = str_len(b);
        if (t[n - 1] != '^') {
            emsg("End ^ missing %s:%d \n", group_name(g), num);
            if (n > 50) {
                emsg("End of article (%.50s)\n", t + n - 50);
                emsg("Start of article (%.50s)\n", t);
            }
            show_mrec(g, num);
            db_kill_lost(g, num);
            return nullptr;
        }
        n--;
        if (config_true(C_THREAD_FIX)) {
            if (n >= 3 && t[n - 3] == '\n' && t[n - 2] == '.' && t[n - 1] == '\n') n -= 2;
            else if (n >= 4 && t[n - 4] == '\n' && t[n - 3] == '.' && t[n - 2] == '\r' && t[n - 1] == '\n') n -= 3;
        }
        str_setlen(b, n);
    }
    if (str_len(b) > conf_item_max()) {
        emsg("db_get_body: cannot get item, too big %d\n", str_len(b));
        return nullptr;
    }
    return b;
}

String db_get(int g, int num, int off, int len, int *reclen) {
    return get_range(g, num, off, len, reclen, Memo::Forget);
}

namespace {

String get_range(int g, int num, int off, int len, int *reclen, Memo memo) {
    read_io = read_none = false;
    if (is_debug()) dmsg("db: Get Mrec %d:%d from %d, len %d step1\n", g, num, off, len);
    MREC m;
    const MREC *cheat = db_cheat_rec();
    LastRead last = last_read;
    last_read = LastRead{};
    last_read_fid = -1;
    bool reuse = memo == Memo::Use && !cheat && last.g == g && last.num == num && off == 0 &&
                 last.sec == lib_time();
    if (reuse) {
        if (db_cancel_find(g, num)) {
            read_none = true;
            return nullptr;
        }
        m = last.m;
        last_read_fid = m.fid;
        int want = len < m.len ? len : m.len;
        if (want >= 0 && last.bytes >= want && !dbn_istrim[m.fid] && get_s) {
            str_setlen(get_s, want);
            *reclen = last_read_len = m.len;
            return get_s;
        }
    } else if (!cheat) {
        if (!cancel_or_missing(g, num, m)) {
            read_none = true;
            return nullptr;
        }
    } else {
        m = *cheat;
        if (m.fid < 0 || m.fid >= kMaxBuckets) {
            emsg("FID error feeding item\n");
            return nullptr;
        }
        if (dbn_istrim[m.fid] || !dbn[m.fid].inuse) {
            if (is_debug()) dmsg("live: Feeding item that has been expired\n");
            return nullptr;
        }
    }
    last_read_fid = m.fid;
    if (is_readonly() && fdbr >= 0 && fdbr_fid >= 0 && !dbn[fdbr_fid].inuse) db_check_fid();
    if (dbn_istrim[m.fid]) {
        emsg("User read item in cyclic deleted bucket %d\n", m.fid);
        next_grp_free = g;
        return nullptr;
    }
    if (fdbr_fid >= 0) out_flush_id(fdbr_fid);
    out_flush_id(m.fid);
    if ((fdbr < 0 || fdbr_fid != m.fid) && !db_ispile()) db_open_n_g(g);
    // The write bucket is always read through its own handle, which pushes
    // out what its stream still buffers; reading never moves that handle.
    bool via_write = !db_ispile() && m.fid == db_fdbn_fid() && db_fdbn() >= 0;
    if (via_write) {
        fdbr = -1;
        fdbr_fid = -1;
    } else {
        static bool tried = false;
        int fd = bucket_fd(m.fid);
        if (fd < 0 && (is_readonly() || get_expire_mode())) {
            if (!is_readonly() || get_expire_mode() || tried) fimsg("Could not open %s\n", fid_name(m.fid));
            tried = true;
            db_check_fid();
            fd = bucket_fd(m.fid);
        }
        if (fd < 0) {
            if (!is_readonly()) fimsg("Could not open %s\n", fid_name(m.fid));
            fdbr = -1;
            fdbr_fid = -1;
            read_io = true;
            return nullptr;
        }
        fdbr = fd;
        fdbr_fid = m.fid;
    }
    long long at = static_cast<long long>(m.pnt) + off;
    if (at < 0) {
        emsg("Cannot seek to %d in fid=%d\n", m.pnt + off, m.fid);
        read_io = true;
        return nullptr;
    }
    if (len > m.len - off) len = m.len - off;
    *reclen = m.len;
    last_read_len = m.len;
    if (len < 0 || len > conf_item_max() + 1000) {
        emsg("db_get: cannot get item, too big %d\n", len);
        return nullptr;
    }
    String s = want(get_s);
    str_setsize(s, 0);
    str_expand(s, len + 1);
    int got = via_write ? dbf_pread(db_fdbn(), str_s(s), len, at) : read_at(fdbr, str_s(s), len, at);
    if (got < len && !cheat && !config_true(C_NOFLUSHRETRY))
        imsg("db: got %d of %d, from %d rest %d\n", got < 0 ? 0 : got, len, m.pnt + off, m.len);
    if (got <= 0 && via_write && len > 0) {
        char path[kPath];
        snprintf(path, sizeof path, "%s", fid_name(m.fid));
        emsg("db: fdbr==fdbn, attempting reopen (%s) (%d) (%d)\n", path, m.pnt, len);
        db_close_fdbn();
        imsg("db: Opening (%s) fid=%d\n", path, m.fid);
        int r = item_open_read(path);
        if (r < 0) {
            fimsg("Could not open %s\n", path);
            read_io = true;
            db_open_n_g(g);
            return nullptr;
        }
        got = dbf_pread(r, str_s(s), len, at);
        dbf_close(r);
        db_open_n_g(g);
        imsg("db: reopen read got %d of %d, from %d rest %d\n", got < 0 ? 0 : got, len, m.pnt + off, m.len);
    }
    if (got < len) {
        if (!cheat)
            emsg("Could not read {%s:%d} at %d in %s got %d of %d bytes\n", group_name(g), num, m.pnt + off,
                 fid_name(m.fid), got < 0 ? 0 : got, len);
        read_io = true;
        return nullptr;
    }
    str_setlen(s, got);
    if (config_true(C_FULLSTOP_FIX)) {
        bool damaged = false;
        fullstop_fix(s, g, num, &damaged);
        if (damaged) return nullptr;
    }
    if (memo == Memo::Keep && !cheat && off == 0)
        last_read = LastRead{g, num, m, got, lib_time()};
    return s;
}

}  // namespace


int db_last_len() { return last_read_len; }

const char *db_last_file() {
    return last_read_fid >= 0 && last_read_fid < kMaxBuckets ? fid_name(last_read_fid) : "";
}

MREC *db_item_read(int g, int num) {
    static MREC found;
    if (g < 0 || !db_openi()) return nullptr;
    // The marks first: they answer in a sorted index as the probes below
    // do, and in one appended to, where the probes read a block for nothing.
    if (int r = marks_find(g, num, &found); r >= 0) return r ? &found : nullptr;
    int gid = group_getgroupid(g);
    int first = db_first_of(gid);
    int low = group_getfrom(g), high = group_getend(g), count = group_rawrange(g);
    // Wide arithmetic: a number far outside the group's range must not overflow.
    long long first_guess = static_cast<long long>(count) + low - (static_cast<long long>(high) - num) - 1;
    int guess = first_guess < low || first_guess > INT_MAX ? (high + low) / 2 : static_cast<int>(first_guess);
    int lo = low, hi = high;
    for (int probes = 0; guess >= 0 && first >= 0 && probes < 64; probes++) {
        long long pos = first + static_cast<long long>(guess - low) * kFrec;
        if (pos >= db_fdbi_len()) {
            if (!is_readonly() && is_debug())
                dmsg("db: bin Read group, seek past end of index %lld %lld\n", pos, db_fdbi_len());
            break;
        }
        if (pos < 0) {
            if (is_debug())
                dmsg("bin Read group, seek past beg of index %lld %d   %d-%d-%d %d %d\n", pos, first, low, num, high,
                     guess, count);
            break;
        }
        MREC m;
        int r = idx_read_rec(pos, &m);
        if (r < 0) {
            if (is_debug()) dmsg("bin: IDX read failed %lld\n", pos);
            break;
        }
        if (r == 0) {
            if (is_debug()) dmsg("db: frectomrec failed\n");
            break;
        }
        if (static_cast<int>(m.gid) != gid) break;
        if (m.num == num) {
            if (m.len == 0) return nullptr;
            if (is_debug()) dmsg("db: Found Item %d seeks \n", probes + 1);
            found = m;
            return &found;
        }
        if (guess >= hi) break;
        if (num < m.num) {
            hi = guess;
        } else {
            if (guess <= lo) break;
            lo = guess;
        }
        guess = (hi + lo) / 2;
    }
    return g_get_mrec(g, num);
}

// ============================================================================
// The group directory cache
// ============================================================================

MREC *g_get_mrec(int g, int num) {
    int c = g_cache_find(g);
    if (c < 0) c = g_group_read(g);
    if (c < 0) return nullptr;
    slots[c].lastused = lib_time();
    return search_dir(slots[c], num);
}

MREC *g_get_mrec_cache(int g, int num) {
    int gid = group_getgroupid(g);
    if (MREC *m = m_cache_find(static_cast<unsigned>(gid), num)) return m;
    MREC *m = g_get_mrec(g, num);
    if (m && gid_to_group(static_cast<int>(m->gid)) >= 0) m_cache_add(m->fid, g, m->num, m->pnt, m->len);
    return m;
}

int g_get_group(int g) {
    int c = g_cache_find(g);
    if (c < 0) c = g_group_read(g);
    if (c < 0) return -1;
    slots[c].lastused = lib_time();
    return slots[c].dir ? c : -1;
}

int g_group_read(int g) {
    if (g < 0) return -1;
    bool reached = false;
    int c = group_read_once(g, &reached);
    if (!reached) {
        imsg("==Didn't get end so re-reading after closing files\n");
        db_flush2();
        c = group_read_once(g, &reached);
    }
    return c;
}

int g_cache_find(int g) {
    // The slot found last answers again while it holds the group: overview
    // steps ask for the same group once per article.
    if (last_found >= 0 && slots[last_found].grp == g && slots[last_found].dir) return last_found;
    // Every store and read asks: the group's slot comes from the index.
    int c = g >= 0 && g < static_cast<int>(slot_of.size()) ? slot_of[g] : -1;
    if (c < 0 || slots[c].grp != g) return -1;
    if (!slots[c].dir) {
        g_free(c, "empty");
        return -1;
    }
    last_found = c;
    return c;
}

void g_cache_add(int slot, const char *frec, int ipnt) {
    if (slot < 0 || slot >= kDirSlots) return;
    MREC m;
    if (frec_to_mrec(frec, ipnt, &m)) m_insert(slot, m);
}

void g_free(int slot, const char *reason) {
    if (slot < 0 || slot >= kDirSlots) {
        emsg("g_free, directory bounds check  failed %d\n", slot);
        return;
    }
    Slot &s = slots[slot];
    if (s.dir && is_debug()) dmsg("db: g_free %d\n", slot);
    if (s.grp >= 0)
        imsg("g_free(%d) age=%d %s %s\n", slot, static_cast<int>(lib_time() - s.lastused), group_name(s.grp),
             reason);
    free_list(s, "loop detected", "g_Free");
    set_grp(s, -1);
    g_list_clear(slot);
}

void db_free_cache(int g, const char *reason) {
    int c = g_cache_find(g);
    if (c >= 0) g_free(c, reason);
}

void g_free_all(const char *reason) {
    marks.clear();
    marks_scanned = false;
    for (int c = 0; c < kDirSlots; c++)
        if (slots[c].grp >= 0 || slots[c].dir) g_free(c, reason);
    g_list_clear(-1);
}

void g_clear(const char *reason) {
    imsg("Group clear cache\n");
    marks.clear();
    marks_scanned = false;
    for (int c = 0; c < kDirSlots; c++) {
        Slot &s = slots[c];
        if (s.grp >= 0)
            imsg("g_free (%d) age=%d %s g_clear %s\n", c, static_cast<int>(lib_time() - s.lastused),
                 group_name(s.grp), reason);
        free_list(s, "loop detected", "g_clear");
        set_grp(s, -1);
    }
    nm = 0;
    imsg("Group clear cache - done\n");
    g_list_clear(-1);
}

void g_free_item(int g, int num) {
    db_read_forget();
    int c = g_cache_find(g);
    if (c < 0) return;
    Slot &s = slots[c];
    MREC *prev = nullptr;
    int n = 0, limit = dir_bound(s);
    for (MREC *m = s.dir; m; prev = m, m = m->next) {
        if (++n > limit) {
            emsg("xx loop detected %d \n", n);
            vopal_exit("g_Free", __FILE__, __LINE__);
        }
        if (m->num != num) continue;
        (prev ? prev->next : s.dir) = m->next;
        if (s.last == m) s.last = prev;
        FREE2(m, M_DIR);
        nm--;
        s.count--;
        skip_drop(s);
        imsg("removing item from group_dir cache %s:%d\n", group_name(g), num);
        break;
    }
    s.dir_next = nullptr;
    g_list_clear(c);
}

void db_clear_group(int g) {
    db_free_cache(g, "clear_group");
    int gid = group_getgroupid(g);
    if (gid > 0 && gid < static_cast<int>(marks.size())) marks[gid] = Marks{};
    if (!is_readonly()) return;
    db_close_index();
    time_t now = lib_time();
    if (now != last_clear_fid) {
        last_clear_fid = now;
        db_check_fid();
    }
}

void db_clear_cache(const char *reason) {
    imsg("db_clear_cache(%s)\n", reason);
    m_cache_clear();
    g_clear(reason);
    g_free_all(reason);
}

void db_dir_init() {
    // A second start in one process gives back the lists the first one read.
    for (Slot &s : slots) {
        free_list(s, "loop detected", "db_dir_init");
        s = Slot{};
    }
    slot_of.assign(slot_of.size(), -1);
    marks.clear();
    marks_scanned = false;
    nm = 0;
    g_list = nullptr;
    g_list_c = -1;
}

void db_marks_add(int gid, int num, int ipnt, int linked) {
    if (gid <= 0 || gid >= static_cast<int>(marks.size()) || marks[gid].state != 1) return;
    Marks &mk = marks[gid];
    MREC m{};
    m.num = num;
    m.ipnt = ipnt;
    if (!linked) {
        mk = Marks{};  // walked again, or found damaged, at the next look-up
    } else if (!marks_take(mk, m)) {
        mk = Marks{};
        mk.state = -1;
    }
}

int db_dir_count() { return nm; }

void m_trimuse(int slot) {
    if (trim_nothing_slot == slot) return;
    int before = nm;
    imsg("db: Trimming directory cache from %d items [%d]\n", nm, slot);
    imsg("db: Trimming directory %d \n", slot);
    for (int i = 0; i < kDirSlots && nm > max_use(); i++) {
        int k = g_cache_lru(false, slot);
        if (k < 0) {
            imsg("db: Trimming stopped because k<0\n");
            break;
        }
        if (k == slot) {
            imsg("db: Trimming stopped because k==c %d\n", k);
            break;
        }
        g_free(k, "trimuse");
    }
    imsg("db: Trimming directory cache smart got it to %d items\n", nm);
    for (int c = 0; c < kDirSlots && nm > max_use(); c++)
        if (c != slot && slots[c].grp >= 0) g_free(c, "trimuse");
    if (nm < before) {
        imsg("db: Trimed directory cache to %d items\n", nm);
        trim_nothing_slot = -2;
    } else {
        wmsg("db: Nothing to trim %d\n", nm);
        trim_nothing_slot = slot;
    }
}

// ============================================================================
// The recent-record cache
// ============================================================================

void m_cache_add(int fid, int g, int num, int pnt, int len) {
    if (config_true(C_MCACHE_DISABLE)) return;
    if (m_ring.empty()) {
        int n = 0;
        const char *v = config_get(C_DB_INDEX_CACHE);
        std::from_chars(v, v + strlen(v), n);
        m_size = n > 0 ? n : 2000;
        m_ring.assign(m_size, MREC{});
        m_filled.assign(m_size, 0);
        m_upto = 0;
        for (MREC *&h : m_cache_idx) h = nullptr;
    }
    m_cache_free(m_upto);
    MREC &x = m_ring[m_upto];
    unsigned gid = static_cast<unsigned>(group_getgroupid(g));
    x = MREC{0, static_cast<short>(fid), gid, num, len, pnt, 0, nullptr};
    MREC *&head = m_cache_idx[chain_of(gid, num)];
    x.next = head;
    head = &x;
    m_filled[m_upto] = 1;
    if (++m_upto >= m_size) m_upto = 0;
}

MREC *m_cache_find(int gid, int num) {
    if (m_ring.empty() || config_true(C_MCACHE_DISABLE)) return nullptr;
    int n = 0;
    for (MREC *m = m_cache_idx[chain_of(static_cast<unsigned>(gid), num)]; m; m = m->next) {
        if (static_cast<int>(m->gid) == gid && m->num == num) return m;
        if (++n > kLoopOne) {
            emsg("loop detected %d %d \n", gid, num);
            vopal_exit("cache_find", __FILE__, __LINE__);
        }
    }
    return nullptr;
}

void m_cache_clear() {
    db_read_forget();
    for (MREC &m : m_ring) m = MREC{};
    for (char &f : m_filled) f = 0;
    for (MREC *&h : m_cache_idx) h = nullptr;
    m_upto = 0;
}

void db_del_in_cache(int g, int num) {
    db_read_forget();
    if (MREC *m = m_cache_find(group_getgroupid(g), num)) m->len = 0;
}

// ============================================================================
// The iterator and neighbours
// ============================================================================

int g_list_start(int g) {
    int c = g_get_group(g);
    g_list = c >= 0 ? slots[c].dir : nullptr;
    g_list_c = c;
    // A group not (fully) fetched is led by its placeholder, one below its
    // first article. With placeholders hidden (CACHED_HIDE) there is none:
    // the low mark is the first article, which the list itself gives.
    if (group_iscached2(g) || group_nodownload()) {
        g_donefirst = 1;
        return g_list ? g_list->num : -1;
    }
    g_donefirst = 0;
    return group_getstart(g);
}

int g_list_next() {
    if (!g_list) return -1;
    if (g_donefirst) g_list = g_list->next;
    if (!g_list) return -1;
    g_donefirst = 1;
    return g_list->num;
}

int g_list_search(int num) {
    // A far target is reached from the skip pointer or previous look-up below it.
    if (g_list && g_list->num < num && g_list_c >= 0 && g_list_c < kDirSlots) {
        MREC *k = search_start(slots[g_list_c], num - 1);
        if (k && k->num > g_list->num) g_list = k;
    }
    while (g_list && g_list->num < num) g_list = g_list->next;
    if (!g_list) return -1;
    g_donefirst = 1;
    return g_list->num;
}

void g_list_clear(int slot) {
    if (slot < 0 || slot == g_list_c) {
        g_list = nullptr;
        g_list_c = -1;
    }
}

int g_find_next(int g, int num) {
    int c = g_get_group(g);
    if (c < 0) return -1;
    Slot &s = slots[c];
    for (MREC *m = search_start(s, num); m; m = m->next)
        if (m->num > num) {
            s.dir_next = m;
            return m->num;
        }
    return -1;
}

int g_find_last(int g, int num) {
    int c = g_get_group(g);
    if (c < 0) return -1;
    int best = -1;
    for (MREC *m = slots[c].dir; m && m->num < num; m = m->next) best = m->num;
    return best;
}

int g_list_findnum(int g, int *low, int *high) {
    int c = g_get_group(g);
    if (c < 0) return 0;
    const Slot &s = slots[c];
    *low = s.dir->num;
    *high = s.last->num;
    return s.count;
}

void g_show_dir(int chan) {
    for (int c = 0; c < kDirSlots; c++) {
        const Slot &s = slots[c];
        if (s.grp < 0) continue;
        char line[200];
        snprintf(line, sizeof line, "[%d] lastused=%d delay=%d nitems=%d %.100s\r\n", c, static_cast<int>(s.lastused),
                 s.delay, s.nitems, group_name(s.grp));
        chan_write_s(chan, line);
    }
}

// ============================================================================
// Hanging entries
// ============================================================================

void db_kill_lost(int g, int num) {
    MREC *m = g_get_mrec(g, num);
    if (!m) return;
    MREC info = *m;
    if (!config_true(C_REMOVE_ALL_LOST) && group_getend(g) < num + 5) {
        emsg("Not removing lost item as it is a new item and may simply be a cache problem %s:%d\n", group_name(g),
             num);
        return;
    }
    if (num != group_getstart(g)) group_setrange(g, -1);
    bool resort = db_isinresort();
    if (resort && is_readonly()) {
        imsg("In resort so not Removing hanging index entry %s:%d\n", group_name(g), num);
        return;
    }
    imsg("Removing hanging index entry %s:%d\n", group_name(g), num);
    imsg("Additional info [%d] fid=%d gid=%d num=%d pnt=%d len=%d\n", info.ipnt, info.fid, info.gid, info.num,
         info.pnt, info.len);
    if (!is_readonly()) {
        if (resort) {
            imsg("In resort so not Removing hanging index entry %s:%d\n", group_name(g), num);
            return;
        }
        if (suck_spawned_expire()) {
            imsg("Expire in progress so bucket may have just been deleted\n");
            return;
        }
        db_item_delete(g, num);
        return;
    }
    char path[kPath];
    snprintf(path, sizeof path, "%s", file_work("lostidx.dat"));
    if (FILE *f = fopen(path, "ae")) {
        fprintf(f, "%s %d\n", group_name(g), num);
        fclose(f);
    }
    db_del_in_cache(g, num);
}

void db_kill_lost_bkgnd() {
    if (is_readonly() || db_isinresort()) return;
    char path[kPath];
    snprintf(path, sizeof path, "%s", file_work("lostidx.dat"));
    FILE *f = fopen(path, "re");
    if (!f) return;
    imsg("Found some hanging index entries reported by slave, processing them now...\n");
    long size = 0;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    rewind(f);
    time_t start = lib_time();
    int lines = 0;
    char line[600];
    while (fgets(line, 591, f)) {
        lines++;
        char *save = nullptr;
        char *name = strtok_r(line, " \r\n", &save);
        char *numtxt = strtok_r(nullptr, " \r\n", &save);
        int num = 0;
        if (name && numtxt) {
            std::from_chars(numtxt, numtxt + strlen(numtxt), num);
            int g = group_find(name);
            if (g >= 0) db_kill_lost(g, num);
        }
        if (lines >= 21 && lib_time() - start >= 11) {
            emsg("db_kill_lost_bkgnd stopping after 10 seconds, %d entries done file size was %ld bytes\n", lines,
                 size);
            break;
        }
    }
    fclose(f);
    imsg("Finished processing hanging entries\n");
    if (unlink(path) != 0) filemsg("Unable to remove (%s)\n", path);
}

// ============================================================================
// Scanning a bucket file
// ============================================================================

namespace {

// Reads forward until the next "~" and leaves the position on it; false at the end.
bool resync(int h) {
    char buf[200];
    for (;;) {
        long long at = dbf_tell(h);
        int n = dbf_read(h, buf, sizeof buf);
        if (n <= 0) return false;
        if (char *t = static_cast<char *>(memchr(buf, '~', n))) {
            dbf_seek(h, at + (t - buf), 0);
            return true;
        }
    }
}

}  // namespace

String db_scanitem(int fid, int h, int *gid, int *num) {
    *gid = -1;
    String s = want(scan_s);
    for (;;) {
        long long at = dbf_tell(h);
        char buf[201];
        int n = dbf_read(h, buf, 200);
        if (n <= 0) return nullptr;
        buf[n] = 0;
        if (is_debug()) dmsg("db: Read sample {%.30s}\n", buf);
        if (buf[0] != '~') {
            emsg("Item file corrupt or out of sync %d {%.30s}\n", fid, buf);
            dbf_seek(h, at + 1, 0);
            if (!resync(h)) return nullptr;
            continue;
        }
        int tlen = -1, rnum = -1, rgid = 0;
        const char *p = buf + 1, *e = buf + n;
        auto r1 = std::from_chars(p, e, tlen);
        bool bad = false;
        if (r1.ec != std::errc() || tlen < 10 || tlen > 7000000) {
            emsg("Lost sync3\n");
            bad = true;
        } else if (r1.ptr >= e || *r1.ptr != ':') {
            emsg("Lost sync\n");
            bad = true;
        }
        const char *q = bad ? nullptr : r1.ptr + 1;
        const char *hend = nullptr;
        if (!bad) {
            auto r2 = std::from_chars(q, e, rnum);
            if (r2.ec != std::errc() || r2.ptr >= e || *r2.ptr != ':') {
                emsg("Lost sync2\n");
                bad = true;
            } else {
                const char *g0 = r2.ptr + 1;
                const char *c3 = static_cast<const char *>(memchr(g0, ':', e - g0 < 11 ? e - g0 : 11));
                if (c3 && g0 < e && *g0 >= '0' && *g0 <= '9') {
                    std::from_chars(g0, c3, rgid);
                    hend = c3 + 1;
                } else {
                    hend = g0;
                }
                if (rnum < 0 || rnum > 999999999) {
                    emsg("purge_one, invalid item number %d bucket=%d\n", rnum, fid);
                    bad = true;
                } else if (rgid < 0 || rgid >= xmax_groups) {
                    emsg("purge_one, invalid gid number %d bucket=%d\n", rgid, fid);
                    bad = true;
                }
            }
        }
        if (bad) {
            dbf_seek(h, at + 1, 0);
            if (!resync(h)) return nullptr;
            continue;
        }
        int hlen = static_cast<int>(hend - buf);
        int reclen = hlen + tlen + 1;
        if (reclen > conf_item_max() + 1000) {
            emsg("db_scanitem: cannot get item, too big %d, skipping item\n", reclen);
            dbf_seek(h, at + 1, 0);
            if (!resync(h)) return nullptr;
            continue;
        }
        dbf_seek(h, at, 0);
        str_setsize(s, 0);
        str_expand(s, reclen + 1);
        int got = dbf_read(h, str_s(s), reclen);
        if (got != reclen) {
            fimsg("Could not read entire item. got %d of %d, dbf handle %d fi=%d\n", got, reclen, h, fid);
            return nullptr;
        }
        str_setlen(s, reclen);
        if (str_s(s)[hlen] == '@') continue;
        if (is_debug()) {
            dmsg("db: Start 10 characters {%.10s} \n", str_s(s));
            dmsg("db: End 10 characters {%.10s} len %d \n", str_s(s) + reclen - 10, reclen);
        }
        *gid = rgid;
        *num = rnum;
        return s;
    }
}

// ============================================================================
// Scratch area and small accessors
// ============================================================================

void *dbmalloc(int size) {
    if (size <= scratch_size) return scratch;
    if (scratch) imsg("Growing dbmalloc area, not serious but does use up extra memory %d->%d\n", scratch_size, size);
    void *n = MALLOC2(size, M_DBMEM);
    if (scratch) {
        memcpy(n, scratch, scratch_size);
        FREE2(scratch, M_DBMEM);
    }
    scratch = n;
    scratch_size = size;
    return scratch;
}

void dbfree(void *) {}

int max_items() {
    int v = 0;
    const char *s = config_get(C_MAX_ITEMS);
    std::from_chars(s, s + strlen(s), v);
    return v < 1 ? 90000 : v;
}

void db_read_forget() { last_read = LastRead{}; }

void db_close_read() {
    db_read_forget();
    drop_all_fds();
    fdbr = -1;
    fdbr_fid = -1;
}

int db_next_grp_free() {
    int g = next_grp_free;
    next_grp_free = -1;
    return g;
}

void db_get_reset() {
    m_ring.clear();
    m_filled.clear();
    m_size = m_upto = 0;
    for (MREC *&h : m_cache_idx) h = nullptr;
    for (Slot &s : slots) {
        for (MREC *m = s.dir, *next; m; m = next) {
            next = m->next;
            FREE2(m, M_DIR);
        }
        s = Slot{};
    }
    marks.clear();
    marks_scanned = false;
    nm = m_max_use = 0;
    trim_nothing_slot = -2;
    last_found = -1;
    lru_counter = 0;
    g_list = nullptr;
    g_list_c = -1;
    g_donefirst = 0;
    drop_all_fds();
    read_clock = 0;
    read_fds_max = 0;
    fdbr = fdbr_fid = -1;
    last_read_len = 0;
    last_read_fid = -1;
    next_grp_free = -1;
    read_io = read_none = false;
    last_read = LastRead{};
    last_clear_fid = 0;
}
