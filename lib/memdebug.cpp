// memdebug.cpp: the guarded allocator, its accounting, bump storage and raw
// blocks, the memory checks and the process resource limits.
//
// A guarded block in memory: size (int32) | index (int32: debug-table entry, 0
// when debugging is off, -2 when the table was full) | magic 0x12345678 |
// data (size bytes) | trailer "yxwv". Blocks below kLargeBlock bytes live in a
// cell of the block allocator (mem.h); larger ones come from the system with
// a 4-byte lead so that the data stays 8-byte aligned. A release clears the
// first `size` bytes of the frame, so a second release of a block of 9 bytes
// or more fails the magic test.
//
// Debug mode (asked once of vopal_memdebug at the first allocation) keeps a
// table of every live small block with the file and line that made it and
// traces each allocation to mem1.log / mem2.log in the current directory.
//
// One recursive lock guards the counters, the table and the trace, so threads
// that hold different server mutexes may allocate at the same time.
#include "lib/memdebug.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "lib/emsg.h"
#include "lib/hooks.h"
#include "lib/mem.h"

namespace {

constexpr int32_t kMagic = 0x12345678;    // fixed frame marker
constexpr char kTrailer[4] = {'y', 'x', 'w', 'v'};
// Twelve bytes go before the data and four after it: a request for 100 bytes takes 116, with data
// at offset 12 and the trailer at offset 112.
constexpr int kFrame = 16;                // size + index + magic + trailer
constexpr int kLargeBlock = 50001;        // from here on the system allocator serves
constexpr int kMaxBlock = 900000000;      // larger requests are a fault
constexpr int kDebugEntries = 200000;     // fixed size of the debug table
constexpr int kKeepChunk = 60000;         // bump storage chunk
constexpr int kCheckTrailerMax = 2000;    // check_block skips trailers of bigger blocks

// Indexed directly by tag number in mem_tag_name, so the order of the names must stay in step with
// the tag constants.
const char *const kTagNames[kMemTagsNamed] = {
    "Xover Cache Str", "Head Cache Str", "Xover Write Str", "STRKEEP", "BIG Str", "XKEEP",
    "CHAN", "EMSG", "DB", "DIR", "DBMEM", "CMD", "VFILTER", "DOMAIN", "TOMAIL", "NNTP", "DBF",
    "NCMD", "GETMAIL", "SUCK", "USER", "LIB", "SARY", "PARTS", "ITEM", "FILTER", "PULL", "STR",
    "EXPIRE", "ML", "CONTROL", "MEM", "GROUP", "HIST", "STRDUP", "RAW", "THIN"};
// Indexed by string category in mystrdup_get; inserting a name in the middle would relabel the
// ones after it.
const char *const kCatNames[kStrdupCatsNamed] = {
    "Group", "LIB", "STATUS", "IGNORE", "DB", "FILTER", "DOM", "TOMAIL", "NCMD",
    "NNTP", "GETMAIL", "HIST", "USER", "FEED", "CHAN", "SARY", "PARTS", "HEADER",
    "ITEM", "FILTER2", "EXPIRE", "ML", "SUCK", "PUSHOUT", "CMD"};

// One debug-table entry. The file pointer is stored as given, not copied, so the text must outlive
// the block.
struct MemBlock {
    const char *file;
    int line;
    char *pnt;   // block start; null when the entry is free
};

// Recursive because the entry points nest: check_free2 holds it while check_free takes it again,
// and mem_report may take it a third time.
std::recursive_mutex mu;
using Lock = std::lock_guard<std::recursive_mutex>;

bool inited, debugging;
// Running balance and high-water mark per tag, changed only by mem_log.
long long m_total[kMemTags], m_max[kMemTags];
long long strdup_stats[kStrdupCats];
// memdebug_total counts live data bytes of guarded and raw blocks without their overhead.
// memdebug_wasted holds the frame bytes of guarded blocks, and total2 covers only what went
// through check_malloc2 and check_free2.
long long memdebug_total, memdebug_max, memdebug_wasted, total2;
int last_size;  // size of the last guarded block made or freed, for the tag charge

MemBlock *table;
// table_high is the highest entry ever handed out and never falls, so mem_check can stop there.
// table_next is where the next search begins.
int table_high, table_next;

FILE *trace_file;
int trace_count;

// Cursor into the current keep chunk and the bytes left behind it; both are advanced together in
// mykeep.
char *keep_next;
int keep_left;

// ---- Frame access ----------------------------------------------------------
char *start_of(void *data) { return static_cast<char *>(data) - 12; }
int32_t &size_word(char *start) { return *reinterpret_cast<int32_t *>(start); }
int32_t &index_word(char *start) { return *reinterpret_cast<int32_t *>(start + 4); }
int32_t &magic_word(char *start) { return *reinterpret_cast<int32_t *>(start + 8); }
char *trailer_of(char *start) { return start + 12 + size_word(start); }

// The table comes from calloc, so every entry starts with a null pnt, which means free. If it
// cannot be had, debugging is switched off and allocation goes on without it.
void check_init() {
    inited = true;
    debugging = lib_hooks.memdebug() != 0;
    if (debugging) table = static_cast<MemBlock *>(calloc(kDebugEntries, sizeof(MemBlock)));
    if (!table) debugging = false;
}

// Searches from table_next to the end, then wraps to the part before it: with table_next at 150000
// it tries 150000 to 199999, then 0 to 149999. The entry found is not yet taken; check_malloc
// claims it by filling in pnt, so both steps must happen under one hold of the lock.
int mem_next() {
    if (!debugging) return 0;
    for (int pass = 0; pass < 2; pass++) {
        int from = pass == 0 ? table_next : 0;
        int to = pass == 0 ? kDebugEntries : table_next;
        for (int i = from; i < to; i++) {
            if (table[i].pnt) continue;
            table_next = i + 1;
            if (i > table_high) table_high = i;
            return i;
        }
    }
    emsg("Too many memory blocks for debug code\n");
    return -2;
}

// mem1.log takes the first 99999 traced allocations, then mem2.log is started
// afresh every 100000; after trace_flush the next line appends to mem1.log.
void trace_mem(char *block, int size, const char *file, int line) {
    // The count drops from 200000 back to 100000 and never to 1, so only mem2.log is started over
    // and the first allocations stay in mem1.log.
    if (++trace_count > 200000) trace_count = 100000;
    bool fresh = trace_count == 1 || trace_count == 100000;
    if (fresh && trace_file) {
        fclose(trace_file);
        trace_file = nullptr;
    }
    if (!trace_file) {
        const char *name = fresh && trace_count == 100000 ? "mem2.log" : "mem1.log";
        trace_file = fopen(name, fresh ? "we" : "ae");
    }
    if (!trace_file) return;
    // The first total already includes this block, because check_malloc adds it before tracing;
    // total2 does not, because check_malloc2 adds to it afterwards.
    fprintf(trace_file, "%lld %lld %p %d %s:%d\n", memdebug_total, total2,
            static_cast<void *>(block), size, file, line);
}

// Called on frames that may be damaged, so the header words are printed before the size is used to
// reach further into the block.
void show_block(char *start) {
    int size = size_word(start), index = index_word(start);
    emsg("mem: pnt %p size=%d revb=%d, magic=%x \n", static_cast<void *>(start), size, index,
         static_cast<unsigned>(magic_word(start)));
    if (debugging && index >= 0 && index < kDebugEntries && table[index].pnt)
        emsg("mem: Allocated [%d] %s:%d [%p]\n", index, table[index].file, table[index].line,
             static_cast<void *>(table[index].pnt));
    // An impossible size would send the reads below far outside the block.
    if (size < 0 || size > kMaxBlock) return;
    emsg("mem: Magic2 [%d]=%x \n", size + 12, static_cast<unsigned char>(start[size + 12]));
    const int32_t *w = reinterpret_cast<const int32_t *>(start);
    // Word 3 is the start of the data. Only both ends are dumped: for size 100 the words run from
    // 3 to 28, 10 to 15 are skipped, and word 28 is the trailer.
    for (int i = 3; i <= size / 4 + 3; i++) {
        if (i >= 10 && i <= size / 4 - 10) continue;
        emsg("Data [%d] = %x \n", i, static_cast<unsigned>(w[i]));
    }
}

// 1 when the frame of the block at start is intact.
int check_block(char *start, const char *label) {
    // The magic is tested first, since the size means nothing if the header was overwritten, and
    // the trailer can only be found through a sound size.
    int32_t magic = magic_word(start), size = size_word(start);
    if (magic != kMagic) {
        emsg("mem: cMagic1 lost %p %x, %s \n", static_cast<void *>(start),
             static_cast<unsigned>(magic), label);
        return 0;
    }
    if (size < 0 || size > 32000000) {
        emsg("mem: cMagic 1 lost size %p %x %d, %s \n", static_cast<void *>(start),
             static_cast<unsigned>(size), size, label);
        return 0;
    }
    // Beyond this size an intact header is enough for a result of 1.
    if (size > kCheckTrailerMax) return 1;
    static const char *const kLost[4] = {"mem: cMagic2 lost %p %x, %s \n",
                                         "mem: cMagic3 lost %p %x, %s \n",
                                         "mem: cMagic4 lost %p %x, %s \n",
                                         "mem: cMagic5 lost %p %x, %s \n"};
    // The message number tells which trailer byte was hit first: cMagic2 for the first byte up to
    // cMagic5 for the fourth.
    const char *t = trailer_of(start);
    for (int i = 0; i < 4; i++) {
        if (t[i] == kTrailer[i]) continue;
        emsg(kLost[i], static_cast<void *>(start), static_cast<unsigned char>(t[i]), label);
        return 0;
    }
    return 1;
}

// abort runs no exit handlers, so the messages that explain the stop have to be flushed before it.
[[noreturn]] void die_damaged() {
    emsg_flush();
    abort();
}

// The frame starts 4 bytes into the system block, which puts the data at offset 16. A failed
// malloc is passed on as null, because null plus 4 would get past the test in check_malloc.
char *system_block(int size) {
    char *raw = static_cast<char *>(malloc(static_cast<size_t>(size) + kFrame + 4));
    return raw ? raw + 4 : nullptr;
}
// Takes back the 4-byte lead, since free needs the exact address malloc returned.
void system_release(char *start) { free(start - 4); }

}  // namespace

// ---- Guarded blocks --------------------------------------------------------

void *check_malloc(int size, const char *file, int line) {
    Lock hold(mu);
    if (!inited) check_init();
    // A request for nothing gives null and is not charged. Owners of such a pointer should release
    // it through iffree2, as check_free logs a null.
    if (size == 0) return nullptr;
    if (size < 0) {
        emsg("Memory exceeded %s:%d, NEGATIVE %d bytes \n", file, line, size);
        die_damaged();
    }
    // Charged before the block is obtained, so the total in the out-of-memory message includes the
    // request that failed.
    memdebug_total += size;
    if (memdebug_total > memdebug_max) memdebug_max = memdebug_total;
    memdebug_wasted += kFrame;
    if (size > kMaxBlock) {
        emsg("Memory exceeded %s:%d, WAY TOO BIG %d bytes \n", file, line, size);
        die_damaged();
    }
    char *start;
    // check_free repeats this test on the stored size to decide where the block goes back, so the
    // two must agree. A request for 50000 takes a cell of 50016 bytes; one for 50001 takes 50021
    // from the system.
    if (size >= kLargeBlock) {
        start = system_block(size);
        dmsg("mem: large malloc %s:%d %d bytes\n", file, line, size);
    } else {
        start = static_cast<char *>(mem_malloc(size + kFrame));
    }
    if (!start) {
        emsg("Memory exceeded %s:%d, %d bytes, total %lld \n", file, line, size, memdebug_total);
        die_damaged();
    }
    if (debugging) trace_mem(start, size, file, line);
    // Callers such as check_calloc depend on cleared data. This must come before the header is
    // written, or it would wipe it.
    memset(start, 0, static_cast<size_t>(size) + kFrame);
    int index = mem_next();
    size_word(start) = size;
    index_word(start) = index;
    magic_word(start) = kMagic;
    // trailer_of reads the size word, so the size has to be in place by now.
    memcpy(trailer_of(start), kTrailer, 4);
    // A large block carries an index but gets no entry, so the checks that walk the table do not
    // cover it.
    if (debugging && size < kLargeBlock && index >= 0)
        table[index] = MemBlock{file, line, start};
    last_size = size;
    return start + 12;
}

// The lock is held over the whole call, so the tag balance and total2 change together with the
// block count. Release with check_free2 and the same tag, or the tag balance drifts.
void *check_malloc2(int size, int tag, const char *file, int line) {
    if (size == 0) return nullptr;
    Lock hold(mu);
    void *data = check_malloc(size, file, line);
    mem_log(tag, size);
    total2 += size;
    return data;
}

void *check_calloc(int count, int size, const char *file, int line) {
    // The product is formed in 64 bits: 100000 items of 50000 bytes make 5000000000, which cut to
    // 32 bits would pass as 705032704. Clamped to 900000001, it is refused in check_malloc.
    long long n = (long long)count * size;
    if (n > kMaxBlock) n = kMaxBlock + 1LL;  // refused below as too big
    return check_malloc(static_cast<int>(n), file, line);  // cleared already
}

void *check_calloc2(int count, int size, int tag, const char *file, int line) {
    long long n = (long long)count * size;
    if (n > kMaxBlock) n = kMaxBlock + 1LL;
    return check_malloc2(static_cast<int>(n), tag, file, line);
}

void check_free(void *data, const char *file, int line) {
    Lock hold(mu);
    // A null is logged but not fatal, unlike a damaged frame.
    if (!data) {
        emsg("Free NULL pointer %s %d \n", file, line);
        return;
    }
    char *start = start_of(data);
    if (magic_word(start) != kMagic) {
        emsg("Magic1 lost %p %x, %s %d \n", static_cast<void *>(start),
             static_cast<unsigned>(magic_word(start)), file, line);
        // The trace is closed and the reports written first, because die_damaged does not return.
        trace_flush();
        mem_report();
        show_block(start);
        die_damaged();
    }
    int size = size_word(start);
    if (size < 0) {
        emsg("Size stuffed up \n");
        trace_flush();
        show_block(start);
        mem_report();
        die_damaged();
    }
    // Only the first trailer byte is tested here, which is where an overrun by one byte lands;
    // check_block compares all four.
    if (trailer_of(start)[0] != kTrailer[0]) {
        emsg("Magic2 lost %p, %s %d \n", static_cast<void *>(start), file, line);
        trace_flush();
        emsg("Magic2 lost %x, %s %d \n", static_cast<unsigned char>(trailer_of(start)[0]), file,
             line);
        emsg("Block size=%d pointer %d, magic %x \n", size, index_word(start),
             static_cast<unsigned>(magic_word(start)));
        mem_report();
        show_block(start);
        die_damaged();
    }
    memdebug_total -= size;
    memdebug_wasted -= kFrame;
    last_size = size;
    // Leaves before the table step, since large blocks have no entry there.
    if (size >= kLargeBlock) {
        system_release(start);
        return;
    }
    if (debugging) {
        int index = index_word(start);
        if (index >= 0 && index < kDebugEntries) {
            // The entry named by the frame must point back to this block; otherwise the index word
            // or the table is wrong. An index of -2 has no entry and skips the test.
            if (table[index].pnt != start) {
                emsg("Free pointers don't match %s:%d\n", table[index].file ? table[index].file : "",
                     table[index].line);
                mem_report();
                die_damaged();
            }
            // A null pnt makes the entry available to mem_next again.
            table[index].pnt = nullptr;
        }
    }
    // From here the frame can no longer be read, which is why the size was copied to a local
    // first.
    memset(start, 0, static_cast<size_t>(size));
    mem_free(start, file, line);
}

void check_free2(void *data, int tag, const char *file, int line) {
    Lock hold(mu);
    // check_free leaves the size in last_size. Zeroing it first means that a null pointer changes
    // neither the tag nor total2.
    last_size = 0;
    check_free(data, file, line);
    mem_log(tag, -last_size);
    total2 -= last_size;
}

void iffree2(void *data, int tag) {
    if (data) check_free2(data, tag, __FILE__, __LINE__);
}

// Tests one block and returns 1 if it is intact, 0 if it is damaged or null, without stopping the
// process.
int check_cell(void *data, const char *label) {
    if (!data) return 0;
    Lock hold(mu);
    return check_block(start_of(data), label);
}

// ---- String copies and never-freed storage ----------------------------------

char *mystrdup(const char *text, int category) {
    // The count includes the closing zero byte, so an empty string still gets a block of its own.
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(check_malloc2(static_cast<int>(n), M_STRDUP, __FILE__, __LINE__));
    memcpy(copy, text, n);
    // A category out of range still yields a copy; it is just not counted.
    if (category >= 0 && category < kStrdupCats) {
        Lock hold(mu);
        strdup_stats[category] += static_cast<long long>(n);
    }
    return copy;
}

int mystrfree(char *copy, int category) {
    if (!copy) return 0;
    Lock hold(mu);
    // Read before the release, which clears the frame. The result is the bytes given back, closing
    // zero included.
    int size = size_word(start_of(copy));
    check_free2(copy, M_STRDUP, __FILE__, __LINE__);
    if (category >= 0 && category < kStrdupCats) strdup_stats[category] -= size;
    return size;
}

const char *mystrdup_get(int category, int *bytes) {
    // The limit is the number of names, not of counters. Null also stands for a category whose
    // balance is zero.
    if (category < 0 || category >= kStrdupCatsNamed) return nullptr;
    Lock hold(mu);
    if (strdup_stats[category] == 0) return nullptr;
    if (bytes) *bytes = static_cast<int>(strdup_stats[category]);
    return kCatNames[category];
}

// Drops the current chunk without freeing it, so storage already handed out stays valid and the
// next mykeep starts a new chunk.
void mykeep_reset() {
    Lock hold(mu);
    keep_next = nullptr;
    keep_left = 0;
}

void *mykeep(int n) {
    Lock hold(mu);
    // Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
    n = (n + 7) & ~7;  // 8: keeps pointers stored in kept storage aligned
    if (n > kKeepChunk) {
        emsg("Cannot mykeep %d bytes\n", n);
        vopal_exit("mykeep failed", __FILE__, __LINE__);
    }
    // The rest of the old chunk is given up: with 100 bytes left, a request for 200 opens a new
    // chunk and those 100 are not used again.
    if (keep_left < n) {
        keep_next = static_cast<char *>(check_malloc2(kKeepChunk, M_LIB, __FILE__, __LINE__));
        // The whole chunk is counted here, on top of its charge to M_LIB, so the tag totals
        // overlap and should not be added up.
        mem_log(M_XKEEP, kKeepChunk);
        keep_left = kKeepChunk;
    }
    char *p = keep_next;
    keep_next += n;
    keep_left -= n;
    return p;
}

char *mystrkeep(const char *text) {
    int n = static_cast<int>(strlen(text)) + 1;
    char *copy = static_cast<char *>(mykeep(n));
    memcpy(copy, text, n);
    // Counts the text length before rounding, as a share of chunks already charged under the other
    // tags.
    mem_log(M_STRKEEP, n);
    return copy;
}

// A lighter block than the guarded one: a single size word in front, with no magic, trailer or
// debug entry. It must go back through r_free, since check_free would look for a 12-byte header.
void *r_malloc(int size) {
    if (size == 0) return nullptr;
    if (size < 0) {
        emsg("Memory negative alloc %d\n", size);
        die_damaged();
    }
    // The cell's word 1 holds the size; the data after it is 8-byte aligned.
    int32_t *w = static_cast<int32_t *>(mem_malloc(size + 4));
    Lock hold(mu);
    if (!w) {
        emsg("Memory exceeded %d bytes, total %lld \n", size, memdebug_total);
        die_damaged();
    }
    w[0] = size;
    memdebug_total += size;
    if (memdebug_total > memdebug_max) memdebug_max = memdebug_total;
    mem_log(M_RAW, size);
    return w + 1;
}

void r_free(void *data) {
    if (!data) {
        emsg("Free NULL pointer \n");
        return;
    }
    int32_t *w = static_cast<int32_t *>(data) - 1;
    // r_malloc never stores a size below 1, so such a value means a damaged or already released
    // block.
    if (w[0] < 1) {
        emsg("Size stuffed up %d\n", w[0]);
        die_damaged();
    }
    {
        Lock hold(mu);
        memdebug_total -= w[0];
        mem_log(M_RAW, -w[0]);
    }
    // A second release then stops at the size test above, as long as nothing has rewritten this
    // word.
    w[0] = 0;
    mem_free(w, __FILE__, __LINE__);
}

// The copy is a raw block, so it pairs with xstrfree and not with mystrfree.
char *xstrdup(const char *text) {
    int n = static_cast<int>(strlen(text)) + 1;
    char *copy = static_cast<char *>(r_malloc(n));
    memcpy(copy, text, n);
    return copy;
}

void xstrfree(char *copy) { r_free(copy); }

// ---- Accounting ------------------------------------------------------------

void mem_log(int tag, int amount) {
    // Nothing to count, and callers report every cache store, most unchanged in size.
    if (tag < 0 || tag >= kMemTags || amount == 0) return;
    Lock hold(mu);
    // Negative amounts are releases; they lower the balance and leave the maximum as it is.
    m_total[tag] += amount;
    if (m_total[tag] > m_max[tag]) m_max[tag] = m_total[tag];
}

long long check_total2() { Lock hold(mu); return total2; }
long long mem_total() { Lock hold(mu); return memdebug_total; }
long long mem_biggest() { Lock hold(mu); return memdebug_max; }
long long mem_wasted() { Lock hold(mu); return memdebug_wasted; }
long long mem_tag_total(int tag) {
    Lock hold(mu);
    return tag >= 0 && tag < kMemTags ? m_total[tag] : 0;
}
long long mem_tag_max(int tag) {
    Lock hold(mu);
    return tag >= 0 && tag < kMemTags ? m_max[tag] : 0;
}
// A tag past the named ones may still be counted by mem_log; its name is then the empty string.
const char *mem_tag_name(int tag) { return tag >= 0 && tag < kMemTagsNamed ? kTagNames[tag] : ""; }

// ---- Checks and reports ----------------------------------------------------

int mem_check() {
    Lock hold(mu);
    // Without debugging there is no table to walk, so a result of 1 then says nothing about the
    // blocks. With it, damage ends in die_damaged rather than in another result.
    if (!debugging) return 1;
    emsg("mem: Mem check called blocks %d \n", table_high);
    int tested = 0;
    for (int i = 0; i <= table_high; i++) {
        if (!table[i].pnt) continue;
        tested++;
        if (check_block(table[i].pnt, table[i].file)) continue;
        emsg("mem: Corruption at [%d] %s:%d\n", i, table[i].file, table[i].line);
        mem_report();
        die_damaged();
    }
    emsg("mem: Mem check tested %d/%d memory blocks still active \n", tested, table_high);
    return 1;
}

int mem_report() {
    Lock hold(mu);
    if (!debugging) return 1;
    std::vector<int> order(kDebugEntries);
    for (int i = 0; i < kDebugEntries; i++) order[i] = i;
    auto addr = [](int i) { return reinterpret_cast<uintptr_t>(table[i].pnt); };
    // Sorted by falling address, so neighbours in the order are neighbours in memory among the
    // tabled blocks, and free entries with their null address go last.
    std::sort(order.begin(), order.end(), [&](int a, int b) { return addr(a) > addr(b); });
    auto show = [&](int p, bool dump) {
        if (p < 0 || p >= kDebugEntries) return;
        const MemBlock &m = table[order[p]];
        if (!m.pnt) return;
        emsg("mem: Block [%d:%d] %s:%d -> %p\n", p, order[p], m.file, m.line,
             static_cast<void *>(m.pnt));
        check_block(m.pnt, m.file);
        if (dump) show_block(m.pnt);
    };
    int live = 0;
    for (int p = 0; p < kDebugEntries; p++) {
        const MemBlock &m = table[order[p]];
        if (!m.pnt) continue;
        live++;
        if (check_block(m.pnt, m.file)) continue;
        emsg("mem: Corruption at [%d:%d] %s:%d\n", p, order[p], m.file, m.line);
        // Damage often comes from the block next to it. For position 10 this lists 6 to 13, then
        // dumps 8 to 11; position 11 is the next lower block, whose overrun would reach this
        // header. show ignores positions outside the table.
        for (int q = p - 4; q <= p + 3; q++) show(q, false);
        for (int q = p - 2; q <= p + 1; q++) show(q, true);
    }
    emsg("mem: Mem check tested %d memory blocks still active \n", live);
    return 1;
}

// Closing writes out what is buffered; trace_mem opens a file again when it next has a line.
void trace_flush() {
    Lock hold(mu);
    if (trace_file) fclose(trace_file);
    trace_file = nullptr;
}

void mem_exit() {}

void lib_grow_memory() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_DATA, &rl) == 0) {
        if (rl.rlim_cur == RLIM_INFINITY) {
            imsg("No memory limit defined\n");
        } else {
            imsg("Current memory limit is %ld\n", static_cast<long>(rl.rlim_cur));
            // A process may raise its soft limit as far as the hard limit without special rights.
            rl.rlim_cur = rl.rlim_max == 0 ? 900000000 : rl.rlim_max;
            if (setrlimit(RLIMIT_DATA, &rl) != 0) filemsg("Set rlimit failed\n");
            imsg("Current memory limit is now set to %ld\n", static_cast<long>(rl.rlim_max));
        }
    }
    // The open-files limit is raised on its own, whatever the data limit said.
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    if (rl.rlim_cur == RLIM_INFINITY) {
        imsg("No FILE OPEN limit defined\n");
        return;
    }
    imsg("Current file open limit is %d\n", static_cast<int>(rl.rlim_cur));
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) filemsg("Set rlimit failed\n");
    imsg("Current RLIMIT_NOFILE is now set to %d\n", static_cast<int>(rl.rlim_max));
}

// Calls malloc directly, so neither the counters nor the frames are involved. Returns how many
// blocks of 1000000 bytes were obtained, at most 1000.
int lib_test_malloc(int megabytes) {
    constexpr int kMaxBlocks = 1000;
    std::vector<void *> got;
    for (int i = 0; i < megabytes && i < kMaxBlocks; i++) {
        emsg("Allocated %d MB\n", i);
        void *p = malloc(1000000);
        if (!p) break;
        // Writing to the block makes the system supply real pages; an untouched allocation may be
        // only a promise.
        memset(p, 1, 1000000);
        got.push_back(p);
    }
    // The index is signed so that the loop can end below zero, also when no block was obtained.
    for (int i = static_cast<int>(got.size()) - 1; i >= 0; i--) {
        emsg("Freeing, Allocated %d MB\n", i);
        free(got[i]);
    }
    emsg("Test completed \n");
    return static_cast<int>(got.size());
}
