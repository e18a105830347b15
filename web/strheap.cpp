// strheap.cpp: the reader's piece heap and strings. A block holds a chain of
// pieces in address order, each with its size, a free flag and the magic
// 12345; a string reaches its text through its piece's data address, so
// compacting a block (moving used pieces together) keeps every string valid.
// A block is tried only while it has more than 49999 free bytes, so small
// requests mostly get blocks of their own: memory is traded for speed, which
// the one-request life of the process allows.
#include "web/strheap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/emsg.h"
#include "lib/memdebug.h"
#include "lib/vopal.h"

namespace web {

struct BLOCK {
    char *mem;
    int size;
    int free;
    PIECE *first;
    BLOCK *next;
};

namespace {
constexpr int kMagic = 12345;             // fixed: marks a valid piece
constexpr int kFirstBlock = 10000;        // the first block's size
constexpr int kReuseFree = 49999;         // a block is tried only above this many free bytes
constexpr int kGrowExtra = 10000, kGrowLast = 20000;
constexpr int kBigString = 290000, kPanicString = 10000000;
constexpr int kClearBig = 10000;          // str_clearbig keeps buffers up to this size

BLOCK *first_block, *last_block;
long long pstr_total, pstr_used, pstr_peak, strtotal;

BLOCK *new_block(int size) {
    BLOCK *b = static_cast<BLOCK *>(malloc(sizeof(BLOCK)));
    char *mem = static_cast<char *>(malloc(static_cast<size_t>(size)));
    PIECE *p = static_cast<PIECE *>(malloc(sizeof(PIECE)));
    if (!b || !mem || !p) {
        emsg("p_malloc failed\n");
        exit(1);
    }
    *p = PIECE{mem, kMagic, size, 1, nullptr, nullptr, b};
    *b = BLOCK{mem, size, size, p, nullptr};
    if (last_block) last_block->next = b;
    else first_block = b;
    last_block = b;
    pstr_total += size;
    return b;
}

// Joins a free piece with the free pieces that follow it.
void join_next(PIECE *p) {
    while (p->next && p->next->isfree) {
        PIECE *n = p->next;
        p->size += n->size;
        p->next = n->next;
        if (n->next) n->next->last = p;
        free(n);
    }
}

void join_all(BLOCK *b) {
    for (PIECE *p = b->first; p; p = p->next)
        if (p->isfree) join_next(p);
}

// Moves the used pieces to the front of the block, one free piece after them.
void compact(BLOCK *b) {
    char *at = b->mem;
    PIECE *prev = nullptr;
    PIECE *p = b->first;
    b->first = nullptr;
    while (p) {
        PIECE *next = p->next;
        if (p->isfree) {
            free(p);
        } else {
            if (p->data != at) memmove(at, p->data, static_cast<size_t>(p->size));
            p->data = at;
            at += p->size;
            p->last = prev;
            p->next = nullptr;
            if (prev) prev->next = p;
            else b->first = p;
            prev = p;
        }
        p = next;
    }
    int left = static_cast<int>(b->mem + b->size - at);
    if (left > 0) {
        PIECE *f = static_cast<PIECE *>(malloc(sizeof(PIECE)));
        if (!f) {
            emsg("p_malloc failed\n");
            exit(1);
        }
        *f = PIECE{at, kMagic, left, 1, nullptr, prev, b};
        if (prev) prev->next = f;
        else b->first = f;
    }
}

// First fit in one block; the used piece is split off the front of a free one.
PIECE *take(BLOCK *b, int s) {
    for (PIECE *p = b->first; p; p = p->next) {
        if (!p->isfree || p->size < s) continue;
        if (p->size > s) {
            PIECE *rest = static_cast<PIECE *>(malloc(sizeof(PIECE)));
            if (!rest) {
                emsg("p_malloc failed\n");
                exit(1);
            }
            *rest = PIECE{p->data + s, kMagic, p->size - s, 1, p->next, p, b};
            if (p->next) p->next->last = rest;
            p->next = rest;
            p->size = s;
        }
        p->isfree = 0;
        b->free -= s;
        return p;
    }
    return nullptr;
}

void terminate(String s) {
    if (s->s) s->s->data[s->len] = 0;
}

// Room for a text of n bytes and its NUL. Callers may have filled the
// storage directly before they set the length: it is kept while it holds n
// and the NUL, and a grow carries over every byte of it.
void need(String s, int n) {
    if (s->total < n + 1) str_expand(s, n + 1);
}
}  // namespace

// ---- Piece heap ------------------------------------------------------------------------
Piece p_malloc(int n) {
    if (n == 0) {
        emsg("Error: malloc zero bytes \n");
        return nullptr;
    }
    int s = (n + 3) & 0x5ffffffc;
    pstr_used += s;
    if (pstr_used > pstr_peak) pstr_peak = pstr_used;
    if (!first_block) new_block(kFirstBlock);
    for (BLOCK *b = first_block; b; b = b->next) {
        if (b->free <= kReuseFree || b->free < s) continue;
        PIECE *p = take(b, s);
        if (!p) {
            join_all(b);
            p = take(b, s);
        }
        if (!p) {
            compact(b);
            p = take(b, s);
        }
        if (p) return p;
    }
    int size = s + kGrowExtra;
    if (s > last_block->size && last_block->size + kGrowLast > size) size = last_block->size + kGrowLast;
    PIECE *p = take(new_block(size), s);
    if (!p) {
        emsg("p_malloc failed\n");
        exit(1);
    }
    return p;
}

void p_free(Piece piece) {
    if (!piece) return;
    if (piece->magic != kMagic) {
        emsg("Panic in p_free, magic  = %d \n", piece->magic);
        return;
    }
    if (piece->isfree) {
        emsg("Panic in p_free\n");
        return;
    }
    piece->isfree = 1;
    piece->block->free += piece->size;
    pstr_used -= piece->size;
    join_next(piece);
}

HeapCounts heap_counts() {
    int n = 0;
    for (BLOCK *b = first_block; b; b = b->next) n++;
    return HeapCounts{pstr_total, pstr_used, pstr_peak, strtotal, n};
}

int heap_block_size(int n) {
    BLOCK *b = first_block;
    for (int i = 0; b && i < n; i++) b = b->next;
    return b ? b->size : -1;
}

// ---- Strings ------------------------------------------------------------------------------
[[noreturn]] void die(const char *reason) {
    emsg("%s\n", reason ? reason : "die");
    vopal_exit(reason ? reason : "die", __FILE__, __LINE__);
}

String str_new() {
    String s = static_cast<String>(check_malloc2(sizeof(STRING), M_STR, __FILE__, __LINE__));
    if (!s) die("string alloc");
    str_init(s);
    return s;
}
void str_init(String s) {
    s->len = 0;
    s->total = 0;
    s->s = nullptr;
}
void str_free(String s) {
    if (!s) return;
    str_clear(s);
    check_free2(s, M_STR, __FILE__, __LINE__);
}
void str_clear(String s) {
    if (s->s) p_free(s->s);
    strtotal -= s->total;
    str_init(s);
}
void str_clearbig(String s) {
    if (s->total > kClearBig) {
        str_clear(s);
        return;
    }
    s->len = 0;
    terminate(s);
}

void str_expand(String s, int n) {
    if (n == 0) return;
    int cap = n + n / 2;
    if (cap < 100) cap = 100;
    if (cap < 0) {
        emsg("str: str_expand, NEGATIVE value %d \n", cap);
        die("str_expand");
    }
    if (cap > kBigString) imsg("str: str_expand %d \n", cap);
    if (cap > kPanicString) imsg("Panic, string growing to %d\n", cap);
    PIECE *p = p_malloc(cap);
    if (!p) {
        emsg("str: Str_expand, malloc failed %d \n", cap);
        die("str_expand");
    }
    if (s->s) {
        int keep = s->total < cap ? s->total : cap;  // the whole storage, filled in directly or not
        if (keep < s->len + 1) keep = s->len + 1;
        memcpy(p->data, s->s->data, static_cast<size_t>(keep));
        p_free(s->s);
    } else {
        p->data[0] = 0;
    }
    s->s = p;
    strtotal += cap - s->total;
    s->total = cap;
}

void str_setlen(String s, int n) {
    if (n < 0) n = 0;
    need(s, n);
    s->len = n;
    terminate(s);
}
void str_setsize(String s, int n) {
    if (n < 0) n = 0;
    need(s, n);
    s->len = n;
}
void str_right(String s, int r) {
    if (r <= 0) return;
    if (s->len - r > 0) {
        memmove(s->s->data, s->s->data + r, static_cast<size_t>(s->len - r));
        s->len -= r;
    } else {
        s->len = 0;
    }
    terminate(s);
}
void str_adds(String s, const char *bytes, int n) {
    if (n <= 0 || !bytes) return;
    need(s, s->len + n);
    memmove(s->s->data + s->len, bytes, static_cast<size_t>(n));
    s->len += n;
    terminate(s);
}
void str_addsn(String s, const char *text) { str_adds(s, text, text ? static_cast<int>(strlen(text)) : 0); }
void str_add(String s, String other) { str_adds(s, str_s(other), other->len); }
void str_add_rest(String s, String other, int offset) {
    if (offset < 0) offset = 0;
    if (offset < other->len) str_adds(s, str_s(other) + offset, other->len - offset);
}
void str_copys(String s, const char *bytes, int n) {
    s->len = 0;
    terminate(s);
    str_adds(s, bytes, n);
}
void str_copysn(String s, const char *text) { str_copys(s, text, text ? static_cast<int>(strlen(text)) : 0); }
void str_copy(String s, String other) {
    if (s == other) return;
    str_copys(s, str_s(other), other->len);
}
char *str_s(String s) {
    static char empty[1];
    return s && s->s ? s->s->data : empty;
}
int str_len(String s) { return s ? s->len : 0; }

namespace {
int read_lines_into(String s, const char *path) {
    FILE *f = fopen(path, "re");
    if (!f) return 0;
    char buf[2001];
    while (fgets(buf, sizeof buf, f)) {
        buf[strcspn(buf, "\r\n")] = 0;
        str_addsn(s, buf);
        str_adds(s, "\r\n", 2);
    }
    fclose(f);
    return 1;
}

// Writes in chunks of 100 bytes.
int write_chunks(String s, const char *path) {
    FILE *f = fopen(path, "wbe");
    if (!f) {
        filemsg("Unable to write {%s}\n", path);
        return 0;
    }
    bool ok = true;
    for (int at = 0; at < s->len && ok; at += 100) {
        size_t n = static_cast<size_t>(s->len - at < 100 ? s->len - at : 100);
        ok = fwrite(str_s(s) + at, 1, n, f) == n;
    }
    ok = fclose(f) == 0 && ok;
    if (!ok) filemsg("Unable to write {%s}\n", path);
    return ok ? 1 : 0;
}
}  // namespace

int str_read(String s, const char *path) {
    str_setlen(s, 0);
    if (!path || !*path) return 0;
    return read_lines_into(s, path);
}
int str_write(String s, const char *path) { return write_chunks(s, path); }

}  // namespace web
