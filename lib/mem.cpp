// mem.cpp: the piece pool under every String and the cell-class block allocator
// under the guarded allocator.
//
// Piece pool: blocks of storage split into pieces kept in address order in a
// doubly linked chain per block. A String holds a PIECE record, never an
// address, so the pool may slide handed-out pieces to the front of a block
// (p_compress2) or move them into an earlier block (p_compress3) by rewriting
// the records' data pointers. A free rest of 0 bytes is a valid piece; merges
// absorb it.
// Finding room does not walk the chain: each block keeps its free pieces of
// 16 bytes and more in size classes (a free index: a list per class, linked
// through the free pieces' own first bytes, and a bit per non-empty class),
// so a request looks at the `upto` piece, a few pieces of its own class and
// the head of the first larger non-empty class, however many pieces the
// block holds. A piece's first 16 bytes are therefore overwritten when it is
// given back (a grow copies the text before it frees the old piece).
// Invariants: a free piece of 16 bytes or more is in its block's index, and
// nothing else is (except while a merge or a slide rebuilds the whole index);
// a piece's size does not change while it is in the index; no two free
// pieces lie side by side, since a freed piece merges with both neighbours,
// except in a block a move between blocks left `loose`, which p_malloc merges
// before it gives up on the block.
// `biggest` refuses nothing (a bound below the largest free piece would turn
// away a block that has room, and send p_malloc to merge passes over the
// whole chain): it is the figure p_compress_between watches for progress.
//
// Block allocator: size classes of cells of fixed width in 4-byte words; word 0
// of a cell is its header (0 free, the class width in use) and the caller gets
// word 1. Cells are laid out with an even stride so that the guarded frame's
// data (header + 12 bytes further) is 8-byte aligned on 64-bit hosts; the class
// width, the statistics and the reports are those of the class table.
// A narrow class's blocks double up to kBlockCap and keep that size after,
// and a class's later block that empties goes back to the system, its pages
// with it, once the class has as much room in its other blocks: the cells of
// a cache that grew with the store (a big group's directory) leave with the
// cache instead of staying at their peak. A class's first block stays for
// the process's life.
//
// Both allocators are process-wide; each has a recursive lock of its own so
// that threads holding different server mutexes stay consistent.
//
// Pass-through build (VOPAL_POOL_PASSTHROUGH): pieces, their records and cells
// are allocations of their own from the system allocator, released the moment
// they are given back, so that AddressSanitizer reports a text, a record or a
// cell used after its owner let it go; the pool's own reuse hides that.
// p_flush moves every piece to a new allocation while the pool is not
// locked, as compaction may move it, so that a text address kept across
// another String's growth is reported too. Figures and reports then describe
// the live pieces and cells only.
#include "lib/mem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/memdebug.h"
#include "lib/str.h"

namespace {
// Size classes of the free index: one per 4 bytes below 64, then eight per
// power of two up to 2^31 (a class spans an eighth of its lower bound).
constexpr int kLinearEnd = 64;
constexpr int kSubBits = 3;
constexpr int kClasses = kLinearEnd / 4 + (31 - 6) * (1 << kSubBits);
constexpr int kClassWords = (kClasses + 63) / 64;
}  // namespace

struct BLOCK {
    int size;       // bytes of storage
    int biggest;    // free rest of the last allocation or move, raised by merges
    int totfree;    // bytes in free pieces
    char *base;     // the storage
    PIECE *start;   // first piece in address order
    PIECE *upto;    // piece to try first
    BLOCK *next;
    bool aside;     // set aside by p_reset: its pieces are no longer counted
    bool loose;     // may hold free pieces side by side (a move between blocks)
    bool unindexed; // a merge or slide is rebuilding the free index
    PIECE *heads[kClasses];            // free pieces of each class, newest first
    uint64_t nonempty[kClassWords];    // a bit per class with a free piece
};

namespace {

#ifdef VOPAL_POOL_PASSTHROUGH
constexpr bool kPassThrough = true;
#else
constexpr bool kPassThrough = false;
#endif

// ---- Piece pool state ------------------------------------------------------
constexpr int kPieceMagic = 12345;       // fixed marker of a valid record
constexpr int kFirstBlock = 200000;      // tuning: the pool's first block
constexpr int kCompressBetween = 600;    // seconds between block-to-block moves

std::recursive_mutex pool_mu;
BLOCK *first_block;
BLOCK *lastb;          // block of the last success
bool locked;
long long pstr_total, pstr_used, pstr_peak;
time_t last_between;
bool extra_made;       // the first extra block takes lib_str_start's size
long long examined;    // pieces looked at to find room (p_examined)

using PoolLock = std::lock_guard<std::recursive_mutex>;

// Settings are read only once loaded: the pool serves the settings loader's
// own work and must not start a load itself.
int setting_int(int key) {
    if (!config_loaded()) return 0;
    return atoi(config_get(key));
}
bool setting_true(int key) { return config_loaded() && config_true(key); }

// Released piece records wait here for reuse: every grow of a String takes
// one record and gives one back, and the guarded allocator is not free.
constexpr int kSpareRecords = 4096;  // tuning: covers the churn of busy channels
PIECE *spare[kSpareRecords];
int nspare;

PIECE *new_piece(BLOCK *b, char *data, int size, int isfree) {
    PIECE *p = nspare ? spare[--nspare]
                      : static_cast<PIECE *>(check_malloc2(sizeof(PIECE), M_MEM, __FILE__, __LINE__));
    if (!p) {
        emsg("malloc failed in pinit\n");
        exit(3);
    }
    p->data = data;
    p->magic = kPieceMagic;
    p->size = size;
    p->isfree = isfree;
    p->next = p->last = nullptr;
    p->block = b;
    return p;
}

void drop_piece(PIECE *p) {
    p->magic = 0;
    if (nspare < kSpareRecords) spare[nspare++] = p;
    else check_free2(p, M_MEM, __FILE__, __LINE__);
}

// ---- Free index ---------------------------------------------------------------
// A free piece's links in the list of its class are kept in its own first
// bytes, which nothing else uses while it is free: the records stay the size
// they are (a record more would double the cell each takes). The bytes may
// lie on any 4-byte boundary, hence the copies.
struct Links {
    PIECE *next, *prev;
};
constexpr int kMinIndexed = sizeof(Links);  // smaller free pieces stay out of the index
constexpr int kClassLook = 4;  // tuning: pieces of a request's own class tried

PIECE *next_of(const PIECE *p) {
    PIECE *n;
    memcpy(&n, p->data, sizeof n);
    return n;
}
PIECE *prev_of(const PIECE *p) {
    PIECE *v;
    memcpy(&v, p->data + sizeof(PIECE *), sizeof v);
    return v;
}
void set_next(PIECE *p, PIECE *n) { memcpy(p->data, &n, sizeof n); }
void set_prev(PIECE *p, PIECE *v) { memcpy(p->data + sizeof(PIECE *), &v, sizeof v); }

int class_of(int size) {
    if (size < kLinearEnd) return size >> 2;
    int top = 31 - __builtin_clz(static_cast<unsigned>(size));
    int sub = (size >> (top - kSubBits)) & ((1 << kSubBits) - 1);
    return kLinearEnd / 4 + (top - 6) * (1 << kSubBits) + sub;
}

// The smallest size of a class.
long long class_low(int c) {
    if (c < kLinearEnd / 4) return 4LL * c;
    int k = c - kLinearEnd / 4;
    int top = 6 + (k >> kSubBits), sub = k & ((1 << kSubBits) - 1);
    return static_cast<long long>((1 << kSubBits) + sub) << (top - kSubBits);
}

bool indexed(const BLOCK *b, const PIECE *p) {
    return !b->unindexed && p->isfree && p->size >= kMinIndexed;
}

void index_add(BLOCK *b, PIECE *p) {
    if (!indexed(b, p)) return;
    int c = class_of(p->size);
    PIECE *head = b->heads[c];
    set_next(p, head);
    set_prev(p, nullptr);
    if (head) set_prev(head, p);
    b->heads[c] = p;
    b->nonempty[c >> 6] |= 1ULL << (c & 63);
}

// Before a piece in the index changes size, stops being free or goes.
void index_remove(BLOCK *b, PIECE *p) {
    if (!indexed(b, p)) return;
    int c = class_of(p->size);
    PIECE *n = next_of(p), *v = prev_of(p);
    if (v) set_next(v, n);
    else b->heads[c] = n;
    if (n) set_prev(n, v);
    if (!b->heads[c]) b->nonempty[c >> 6] &= ~(1ULL << (c & 63));
}

// A merge pass or a slide changes many free pieces: the index is dropped
// first and made again from the chain afterwards.
void index_drop(BLOCK *b) {
    memset(b->heads, 0, sizeof b->heads);
    memset(b->nonempty, 0, sizeof b->nonempty);
    b->unindexed = true;
}

void index_build(BLOCK *b) {
    b->unindexed = false;
    for (PIECE *p = b->start; p; p = p->next) index_add(b, p);
}

// The first class at or above c with a free piece; -1 when none.
int class_from(const BLOCK *b, int c) {
    for (int w = c >> 6; w < kClassWords && c < kClasses; w++) {
        uint64_t bits = b->nonempty[w];
        if (w == c >> 6) bits &= ~0ULL << (c & 63);
        if (bits) return w * 64 + __builtin_ctzll(bits);
    }
    return -1;
}

BLOCK *new_block(int size) {
    BLOCK *b = static_cast<BLOCK *>(check_malloc2(sizeof(BLOCK), M_MEM, __FILE__, __LINE__));
    if (!b) {
        emsg("malloc failed in pinit\n");
        exit(3);
    }
    b->base = static_cast<char *>(check_malloc2(size, M_MEM, __FILE__, __LINE__));
    if (!b->base) {
        emsg("malloc failed in pinit base %d\n", size);
        exit(3);
    }
    b->size = size;
    b->biggest = size;
    b->totfree = size;
    b->next = nullptr;
    b->aside = b->loose = b->unindexed = false;
    memset(b->heads, 0, sizeof b->heads);
    memset(b->nonempty, 0, sizeof b->nonempty);
    b->start = b->upto = new_piece(b, b->base, size, 1);
    index_add(b, b->start);
    pstr_total += size;
    return b;
}

// Places a new free piece of `size` bytes right after p, which already has
// its final size.
PIECE *insert_after(PIECE *p, int size) {
    PIECE *r = new_piece(p->block, p->data + p->size, size, 1);
    r->last = p;
    r->next = p->next;
    if (p->next) p->next->last = r;
    p->next = r;
    return r;
}

void unlink_piece(PIECE *p) {
    if (p->last) p->last->next = p->next;
    else p->block->start = p->next;
    if (p->next) p->next->last = p->last;
}

// Absorbs the free pieces that directly follow p, which is not in the index;
// returns 1 when any was merged.
int absorb_following(PIECE *p) {
    int merged = 0;
    BLOCK *b = p->block;
    while (p->next && p->next->isfree) {
        PIECE *n = p->next;
        index_remove(b, n);
        p->size += n->size;
        if (b->upto == n) b->upto = p;
        unlink_piece(n);
        drop_piece(n);
        merged = 1;
    }
    return merged;
}

// Absorbs the free piece right before p, which is not in the index: p takes
// its place and its record goes, so that the record a caller gave back stays
// valid. Returns 1 when there was one.
int absorb_preceding(PIECE *p) {
    PIECE *q = p->last;
    if (!q || !q->isfree) return 0;
    BLOCK *b = p->block;
    index_remove(b, q);
    p->data = q->data;
    p->size += q->size;
    if (b->upto == q) b->upto = p;
    unlink_piece(q);
    drop_piece(q);
    return 1;
}

// Hands out the first n bytes of the free piece p.
PIECE *p_got(BLOCK *b, PIECE *p, int n) {
    index_remove(b, p);
    int rest_size = p->size - n;
    p->size = n;
    PIECE *rest = insert_after(p, rest_size);
    p->isfree = 0;
    b->upto = rest;
    b->biggest = rest->size;
    b->totfree -= n;
    index_add(b, rest);
    return p;
}

// A free piece of at least n bytes: the `upto` piece, else one of the first
// pieces of n's own class, else the newest of the first larger class. Null
// when none of those fits, which may leave out a piece of n's own class
// beyond the first few: the price of a search that does not grow.
PIECE *p_find(BLOCK *b, int n) {
    examined++;
    if (b->upto && b->upto->isfree && b->upto->size >= n) return b->upto;
    int c = class_of(n);
    if (class_low(c) < n) {  // the class also holds pieces smaller than n
        PIECE *p = b->heads[c];
        for (int i = 0; p && i < kClassLook; i++, p = next_of(p)) {
            examined++;
            if (p->size >= n) return p;
        }
        c++;
    }
    c = class_from(b, c);
    if (c < 0) return nullptr;
    examined++;
    return b->heads[c];
}

PIECE *p_try1(BLOCK *b, int n) {
    PIECE *p = p_find(b, n);
    return p ? p_got(b, p, n) : nullptr;
}

// Returns the number of pieces it looked at.
long long p_compress1(BLOCK *b) {
    long long looked = 0;
    index_drop(b);
    for (PIECE *p = b->start; p; p = p->next) {
        looked++;
        if (!p->isfree) continue;
        absorb_following(p);
        if (p->size > b->biggest) b->biggest = p->size;
    }
    b->upto = b->start;
    b->loose = false;
    index_build(b);
    return looked;
}

// Exchanges the chain places of free piece f and the handed-out piece h that
// directly follows it, after h's bytes moved down to f's address.
void swap_with_next(PIECE *f, PIECE *h) {
    BLOCK *b = f->block;
    PIECE *before = f->last, *after = h->next;
    h->data = f->data;
    f->data = h->data + h->size;
    h->last = before;
    h->next = f;
    f->last = h;
    f->next = after;
    if (before) before->next = h;
    else b->start = h;
    if (after) after->last = f;
}

void p_compress2(BLOCK *b) {
    if (locked) {
        dmsg("mem: compress2 can't due to lock\n");
        return;
    }
    index_drop(b);
    PIECE *p = b->start;
    while (p) {
        if (!p->isfree) {
            p = p->next;
            continue;
        }
        absorb_following(p);
        PIECE *h = p->next;
        if (!h) break;
        memmove(p->data, h->data, h->size);
        swap_with_next(p, h);
    }
    for (PIECE *q = b->start; q; q = q->next)
        if (q->isfree && q->size > b->biggest) b->biggest = q->size;
    b->upto = b->start;
    b->loose = false;
    index_build(b);
}

// Replaces piece a (in one chain) by piece b (in another) and vice versa.
void exchange_places(PIECE *a, PIECE *b) {
    PIECE *al = a->last, *an = a->next, *bl = b->last, *bn = b->next;
    BLOCK *ab = a->block, *bb = b->block;
    if (al) al->next = b; else ab->start = b;
    if (an) an->last = b;
    if (bl) bl->next = a; else bb->start = a;
    if (bn) bn->last = a;
    b->last = al; b->next = an; b->block = ab;
    a->last = bl; a->next = bn; a->block = bb;
    if (ab->upto == a) ab->upto = b;
    if (bb->upto == b) bb->upto = a;
}

// Moves handed-out piece h of src into free piece f of dest. The place h
// leaves is not merged with its neighbours (the caller walks src's chain):
// src is marked loose instead.
void p_move(BLOCK *dest, PIECE *f, BLOCK *src, PIECE *h) {
    index_remove(dest, f);
    memcpy(f->data, h->data, h->size);
    int rest_size = f->size - h->size;
    f->size = h->size;
    PIECE *rest = insert_after(f, rest_size);
    dest->upto = rest;
    dest->biggest = rest->size;
    dest->totfree -= h->size;
    index_add(dest, rest);
    src->totfree += h->size;
    char *old_data = h->data;
    h->data = f->data;
    f->data = old_data;
    exchange_places(h, f);  // h now lies in dest, f (free) where h was
    h->isfree = 0;
    f->isfree = 1;
    index_add(src, f);
    src->loose = true;
}

void p_compress3(BLOCK *dest, BLOCK *src) {
    if (dest == src) return;
    p_compress1(dest);
    p_compress2(dest);
    if (locked) return;
    PIECE *p = src->start;
    while (p) {
        PIECE *next = p->next;
        if (!p->isfree) {
            PIECE *f = p_find(dest, p->size);
            if (f) p_move(dest, f, src, p);
        }
        p = next;
    }
    dest->upto = dest->start;
    src->upto = src->start;
}

int extra_block_size(int n) {
    long long sz = (long long)n + 200000;
    sz = sz > 900000 ? 2000000 : 900000;
    int item_max = setting_int(C_ITEM_MAX);
    if (sz < item_max) sz = (long long)item_max + 100000;
    if (!extra_made) {
        extra_made = true;
        sz = lib_str_start();
    }
    if (sz < (long long)n + 100000) sz = (long long)n + 100000;
    return static_cast<int>(sz);
}

void free_block(BLOCK *b) {
    PIECE *p = b->start;
    while (p) {
        PIECE *n = p->next;
        drop_piece(p);
        p = n;
    }
    pstr_total -= b->size;
    check_free2(b->base, M_MEM, __FILE__, __LINE__);
    check_free2(b, M_MEM, __FILE__, __LINE__);
}

// ---- Block allocator state -------------------------------------------------
struct Sblock {
    uint32_t *data;   // size cells of stride words
    int width;        // words per cell, header included
    int stride;       // words between cells: width rounded up to even
    int size;         // cells
    int used;
    int upto;         // cell handed out last
    double wanted, got;
    Sblock *next;
};

constexpr int kMaxClasses = 31;
constexpr int kWideMalloc = 10000;  // words above which a request is noted
constexpr long long kBlockCap = 2 << 20;  // tuning: a narrow class's blocks double up to this size

std::recursive_mutex block_mu;
Sblock *blocks[kMaxClasses];
Sblock *block_last[kMaxClasses];
int nclasses;
long long block_total;
int last_added_width;

using BlockLock = std::lock_guard<std::recursive_mutex>;

Sblock *mem_block_init(int width, int cells) {
    Sblock *b = static_cast<Sblock *>(calloc(1, sizeof(Sblock)));
    if (!b) {
        emsg("Memhistory\n");
        vopal_exit("Memory", __FILE__, __LINE__);
    }
    b->width = width;
    b->stride = (width + 1) & ~1;
    b->size = cells;
    long long bytes = (long long)cells * b->stride * 4;
    b->data = static_cast<uint32_t *>(calloc(1, bytes));
    if (!b->data) {
        emsg("Memory allocation failed in str\n");
        vopal_exit("Memory", __FILE__, __LINE__);
    }
    block_total += bytes;
    if (block_total > 4000000)
        dmsg("Block Total Increased by %lld to %lld (%d:%d)\n", bytes, block_total, cells, width);
    return b;
}

void add_class(int width, int cells) {
    if (nclasses >= kMaxClasses) abort();
    blocks[nclasses] = mem_block_init(width, cells);
    block_last[nclasses] = nullptr;
    nclasses++;
}

void setup_classes() {
    // 15 words: a store directory's record in its frame (56 bytes) has
    // cells of its own, so that the blocks a big directory filled hold
    // nothing else and empty with it, and a record costs 64 bytes, not 80.
    static const int kClasses[][2] = {{2, 1000},  {3, 1000},  {5, 1000}, {12, 1000},
                                      {13, 1000}, {15, 1000}, {20, 100},  {60, 40},
                                      {80, 40},   {100, 40},  {200, 40},  {320, 100}};
    for (const auto &c : kClasses) add_class(c[0], c[1]);
}

void add_wider_class() {
    int width, cells;
    if (last_added_width == 0) width = 1100, cells = 1;
    else if (last_added_width == 1100) width = 2020, cells = 8;
    else width = last_added_width * 2, cells = 1;
    last_added_width = width;
    add_class(width, cells);
}

uint32_t *cell_at(Sblock *b, int i) { return b->data + (long long)i * b->stride; }

int free_cell(Sblock *b) {
    for (int i = b->upto; i < b->size; i++)
        if (*cell_at(b, i) == 0) return i;
    for (int i = 0; i < b->upto && i < b->size; i++)
        if (*cell_at(b, i) == 0) return i;
    return -1;
}

void *mem_fromblock(int c, int need) {
    Sblock *b = block_last[c] ? block_last[c] : blocks[c];
    while (b && b->used == b->size) b = b->next;
    if (!b)
        for (b = blocks[c]; b && b->used == b->size; b = b->next) {
        }
    if (!b) {
        Sblock *tail = blocks[c];
        while (tail->next) tail = tail->next;
        // A narrow class doubles its blocks up to kBlockCap, then adds blocks
        // of that size: a doubled block would hold up to as much again as
        // the cells need, and a full one could never be given back.
        int cells = tail->size;
        if (tail->width <= 999)
            cells = static_cast<int>(std::min<long long>(
                2LL * tail->size, std::max<long long>(tail->size, kBlockCap / (tail->stride * 4LL))));
        b = tail->next = mem_block_init(tail->width, cells);
    }
    int i = free_cell(b);
    if (i < 0) {
        emsg("Shouldn't ever get here in mem_block\n");
        mem_blocks_show();
        vopal_exit("mem block", __FILE__, __LINE__);
    }
    block_last[c] = b;
    b->wanted += need;
    b->got += b->width;
    b->used++;
    b->upto = i;
    uint32_t *cell = cell_at(b, i);
    cell[0] = b->width;
    return cell + 1;
}

// A later block of a class that empties goes back to the system once the
// class has as much room in its other blocks: a cache that shrank (a big
// group's directory dropped) gives its memory back, while a class that fills
// and empties about one block over and over keeps a block to fill.
void release_if_spare(int c, Sblock *b) {
    long long room = 0;
    Sblock *prev = nullptr;
    for (Sblock *x = blocks[c]; x; x = x->next) {
        if (x->next == b) prev = x;
        if (x != b) room += x->size - x->used;
    }
    if (!prev || room < b->size) return;
    prev->next = b->next;
    if (block_last[c] == b) block_last[c] = prev;
    long long bytes = (long long)b->size * b->stride * 4;
    block_total -= bytes;
    // The pages leave the process now, wherever the system allocator took
    // them from (a free into its heap keeps them resident).
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t from = (reinterpret_cast<uintptr_t>(b->data) + page - 1) & ~(page - 1),
              to = (reinterpret_cast<uintptr_t>(b->data) + static_cast<uintptr_t>(bytes)) & ~(page - 1);
    if (to > from) madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
    free(b->data);
    free(b);
}

bool holds(Sblock *b, const uint32_t *cell) {
    const uint32_t *end = b->data + (long long)b->size * b->stride;
    return cell >= b->data && cell < end && (cell - b->data) % b->stride == 0;
}

void show_classes(void (*out)(void *, const char *), void *ctx, const char *word) {
    char line[300];
    long long grand = 0;
    for (int c = 0; c < nclasses; c++) {
        long long used_bytes = 0, all_bytes = 0;
        for (Sblock *b = blocks[c]; b; b = b->next) {
            snprintf(line, sizeof line, "%s  Size %d, used %d %g\n", word, b->size, b->used,
                     b->wanted / (0.001 + b->got));
            out(ctx, line);
            used_bytes += (long long)b->used * b->width * 4;
            all_bytes += (long long)b->size * b->width * 4;
        }
        snprintf(line, sizeof line, "%s     Summary width %d,   %lld/%lld \n", word,
                 blocks[c]->width * 4, used_bytes, all_bytes);
        out(ctx, line);
        grand += all_bytes;
    }
    snprintf(line, sizeof line, "%s Allocated more, Grand total %lld\n", word, grand);
    out(ctx, line);
}

// ---- Pass-through build ----------------------------------------------------
// Live pieces are chained through next/last so that p_flush can move them.
PIECE *direct_pieces;

PIECE *direct_piece(int n) {
    PIECE *p = static_cast<PIECE *>(malloc(sizeof(PIECE)));
    char *data = static_cast<char *>(malloc(static_cast<size_t>(n)));
    if (!p || !data) {
        emsg("p_malloc failed\n");
        exit(1);
    }
    *p = PIECE{data, kPieceMagic, n, 0, direct_pieces, nullptr, nullptr};
    if (direct_pieces) direct_pieces->last = p;
    direct_pieces = p;
    pstr_total += n;
    return p;
}

void direct_free(PIECE *p) {
    if (p->last) p->last->next = p->next;
    else direct_pieces = p->next;
    if (p->next) p->next->last = p->last;
    pstr_used -= p->size;
    pstr_total -= p->size;
    free(p->data);
    free(p);
}

void direct_move_all() {
    if (locked) return;
    for (PIECE *p = direct_pieces; p; p = p->next) {
        char *data = static_cast<char *>(malloc(static_cast<size_t>(p->size)));
        if (!data) {
            emsg("p_malloc failed\n");
            exit(1);
        }
        memcpy(data, p->data, static_cast<size_t>(p->size));
        free(p->data);
        p->data = data;
    }
}

// A cell keeps the block allocator's layout: a header word (the request in
// bytes; 0 once given back) before the address handed out.
void *direct_cell(int n) {
    uint32_t *cell = static_cast<uint32_t *>(malloc(static_cast<size_t>(n) + 4));
    if (!cell) {
        emsg("Memory allocation failed in str\n");
        vopal_exit("Memory", __FILE__, __LINE__);
    }
    cell[0] = static_cast<uint32_t>(n);
    block_total += n;
    return cell + 1;
}

void direct_cell_free(void *address, const char *file, int line) {
    uint32_t *cell = static_cast<uint32_t *>(address) - 1;
    if (cell[0] == 0) {
        emsg("mem: free shouldn't happen here %p\n", address);
        emsg("mem: free called at %s:%d\n", file, line);
        vopal_exit("mem dofree", file, line);
    }
    block_total -= cell[0];
    cell[0] = 0;
    free(cell);
}

}  // namespace

// ---- Piece pool ------------------------------------------------------------

Piece p_malloc(int n) {
    if (n <= 0) {
        emsg("Error: malloc zero bytes \n");
        return nullptr;
    }
    PoolLock hold(pool_mu);
    n = (n + 3) & ~3;
    pstr_used += n;
    if (pstr_used > pstr_peak) pstr_peak = pstr_used;
    if (kPassThrough) return direct_piece(n);
    if (!first_block) first_block = lastb = new_block(kFirstBlock);
    if (lastb)
        if (PIECE *p = p_try1(lastb, n)) return p;
    BLOCK *tail = nullptr;
    for (BLOCK *b = first_block; b; b = b->next) {
        tail = b;
        if (b->totfree <= 49999 || b->totfree < n) continue;
        PIECE *p = p_try1(b, n);
        if (!p && b->loose) {
            examined += p_compress1(b);
            p = p_try1(b, n);
        }
        if (!p) {
            p_compress2(b);
            p = p_try1(b, n);
        }
        if (p) {
            lastb = b;
            return p;
        }
    }
    BLOCK *b = new_block(extra_block_size(n));
    tail->next = b;
    PIECE *p = p_try1(b, n);
    if (!p) {
        emsg("p_malloc failed\n");
        exit(1);
    }
    lastb = b;
    return p;
}

void p_free(Piece piece) {
    if (!piece) return;
    PoolLock hold(pool_mu);
    if (piece->magic != kPieceMagic) {
        emsg("Panic in p_free, magic  = %d \n", piece->magic);
        return;
    }
    if (piece->isfree) {
        emsg("Panic in p_free\n");
        return;
    }
    if (kPassThrough) {
        direct_free(piece);
        return;
    }
    BLOCK *b = piece->block;
    if (!b->aside) pstr_used -= piece->size;
    b->totfree += piece->size;
    piece->isfree = 1;
    int merged = absorb_following(piece);
    merged |= absorb_preceding(piece);
    if (merged) {
        if (piece->size > b->biggest) b->biggest = piece->size;
        b->upto = piece;
    }
    index_add(b, piece);
}

void p_lock() { locked = true; }
void p_unlock() { locked = false; }
int p_locked() { return locked; }
int p_passthrough() { return kPassThrough; }
long long p_examined() {
    PoolLock hold(pool_mu);
    return examined;
}

void p_compress_between() {
    PoolLock hold(pool_mu);
    time_t now = time(nullptr);
    if (last_between && now - last_between < kCompressBetween) return;
    last_between = now;
    if (kPassThrough) direct_move_all();
    if (!first_block) return;
    lastb = nullptr;
    BLOCK *dest = first_block;
    for (BLOCK *b = first_block; b && b->next; b = b->next) {
        while (dest) {
            int before = dest->biggest;
            p_compress3(dest, b->next);
            if (dest->biggest != before) break;
            if (dest == b) break;
            dest = dest->next;
        }
        if (!dest) break;
    }
}

// Cell blocks are never given back to the system and p_flush compacts the
// pool, so the periodic housekeeping has nothing of its own to release.
void mem_flush() {}

void p_flush() {
    PoolLock hold(pool_mu);
    if (kPassThrough) {
        direct_move_all();
        return;
    }
    lastb = nullptr;
    if (!first_block) return;
    bool keep = setting_true(C_STRINGS_STATIC);
    if (!keep) p_compress_between();
    BLOCK *prev = nullptr;
    BLOCK *b = first_block;
    while (b) {
        BLOCK *next = b->next;
        p_compress1(b);
        p_compress2(b);
        bool empty = b->totfree == b->size;
        if (!keep && b != first_block && empty) {
            imsgf("Freeing string block that is empty %p size %d\n", static_cast<void *>(b),
                  b->size);
            if (prev) prev->next = next;
            else emsg("Fault in block logic\n");
            free_block(b);
        } else {
            prev = b;
        }
        b = next;
    }
}

void p_reset() {
    PoolLock hold(pool_mu);
    locked = false;
    last_between = 0;
    if (kPassThrough) return;
    for (BLOCK *b = first_block; b; b = b->next) b->aside = true;
    first_block = lastb = nullptr;
    pstr_total = pstr_used = pstr_peak = 0;
    extra_made = false;
}

const char *p_status() {
    static char buf[100];
    PoolLock hold(pool_mu);
    snprintf(buf, sizeof buf, "%lldk/%lldk/%lldk", pstr_used / 1000, pstr_peak / 1000,
             pstr_total / 1000);
    return buf;
}

const char *p_show_blockn(int n) {
    static char buf[200];
    PoolLock hold(pool_mu);
    BLOCK *b = first_block;
    for (int i = 0; b && i < n; i++) b = b->next;
    if (n < 0 || !b) {
        buf[0] = 0;
        return buf;
    }
    long long used = 0;
    int pieces = 0;
    for (PIECE *p = b->start; p; p = p->next)
        if (!p->isfree) used += p->size, pieces++;
    snprintf(buf, sizeof buf, "  Block [%d] Used %8lldk of %8dk in %d pieces, free %d %lld \r\n", n,
             used / 1000, b->size / 1000, pieces, b->totfree, b->size - used);
    return buf;
}

int lib_str_start() {
    long long sz = setting_int(C_STR_START);
    if (sz == 0) sz = (long long)(setting_int(C_ITEM_MAX) * 2.5);
    if (sz < 900000) sz = 900000;
    if (sz > 2000000000) sz = 2000000000;
    return static_cast<int>(sz);
}

// ---- Block allocator -------------------------------------------------------

void *mem_malloc(int n) {
    if (n <= 0) return nullptr;
    BlockLock hold(block_mu);
    if (kPassThrough) return direct_cell(n);
    if (nclasses == 0) setup_classes();
    int need = (int)(((long long)n + 7) / 4);
    if (need > kWideMalloc) dmsg("mem: malloc sz=%d*int \n", need);
    for (;;) {
        for (int c = 0; c < nclasses; c++)
            if (blocks[c]->width >= need) return mem_fromblock(c, need);
        add_wider_class();
    }
}

void mem_free(void *address, const char *file, int line) {
    BlockLock hold(block_mu);
    if (kPassThrough) {
        direct_cell_free(address, file, line);
        return;
    }
    uint32_t *cell = static_cast<uint32_t *>(address) - 1;
    int width = static_cast<int>(*cell);
    // A header of 0 is a cell already given back: refuse it like a stray address.
    for (int c = 0; width > 0 && c < nclasses; c++) {
        if (blocks[c]->width < width) continue;
        for (Sblock *b = blocks[c]; b; b = b->next) {
            if (!holds(b, cell)) continue;
            *cell = 0;
            if (--b->used == 0 && b != blocks[c]) release_if_spare(c, b);
            return;
        }
        break;
    }
    emsg("mem: free shouldn't happen here %p\n", address);
    emsg("mem: free called at %s:%d\n", file, line);
    emsg("mem: Now attempting to crash to create drwtsn32.log file\n");
    vopal_exit("mem dofree", file, line);
}

void mem_blocks_show() {
    BlockLock hold(block_mu);
    show_classes([](void *, const char *l) { imsg("%s", l); }, nullptr, "mem:");
}

void mem_blocks_show_str(STRING *s) {
    BlockLock hold(block_mu);
    show_classes([](void *ctx, const char *l) { str_addsn(static_cast<String>(ctx), l); }, s,
                 "block:");
}

long long mem_block_total() {
    BlockLock hold(block_mu);
    return block_total;
}
