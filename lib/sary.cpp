// sary.cpp: Sary, the growable array of owned line copies.
// Lines are mystrdup copies under SD_SARY; the entry array is a guarded block
// under M_SARY. Entries between len and total are undefined except after
// s_set padding, which leaves nulls.
#include "lib/sary.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/emsg.h"
#include "lib/memdebug.h"
#include "lib/str.h"

namespace {

constexpr int kReadEntries = 300;   // a file reader starts with this many entries
constexpr int kReadShort = 199;     // s_read: characters per read
constexpr int kReadLong = 9998;     // s_read_long: characters per read
constexpr int kReadMax = 10000;     // s_read_sz: cap of the caller's size

// Reads the file into a in pieces of at most `limit` characters; `max_reads`
// < 0 means no cap. Returns 0 when the file cannot be opened.
int read_into(Sary a, const char *path, int limit, bool cut_cr, int max_reads) {
    FILE *f = fopen(path, "re");
    if (!f) {
        emsg("Unable to open {%s} ", path);
        return 0;
    }
    s_clear(a);
    s_grow(a, kReadEntries);
    std::vector<char> buf(static_cast<size_t>(limit) + 1);
    int reads = 0;
    for (;;) {
        if (max_reads >= 0 && reads >= max_reads) {
            wmsg("Truncating active.names, it's too long\n");
            break;
        }
        reads++;
        if (!fgets(buf.data(), limit + 1, f)) break;
        size_t n = strlen(buf.data());
        if (n && buf[n - 1] == '\n') buf[--n] = 0;
        if (cut_cr) buf[strcspn(buf.data(), "\r")] = 0;
        s_add(a, buf.data());
    }
    fclose(f);
    return 1;
}

}  // namespace

Sary s_alloc() {
    Sary a = static_cast<Sary>(check_malloc2(sizeof(s_sary), M_SARY, __FILE__, __LINE__));
    if (!a) die("sary alloc");
    s_init(a);
    return a;
}

void s_init(Sary a) {
    a->len = 0;
    a->total = 0;
    a->ary = nullptr;
}

void s_grow(Sary a, int n) {
    if (n < a->len) n = a->len;
    char **ary = nullptr;
    if (n > 0) {
        ary = static_cast<char **>(
            check_malloc2(n * static_cast<int>(sizeof(char *)), M_SARY, __FILE__, __LINE__));
        if (!ary) die("sary alloc grow");
        for (int i = 0; i < a->len; i++) ary[i] = a->ary[i];
    }
    if (a->ary) check_free2(a->ary, M_SARY, __FILE__, __LINE__);
    a->ary = ary;
    a->total = n;
}

int s_add(Sary a, const char *text) {
    if (a->len + 5 > a->total) s_grow(a, (a->total + 5) * 2);
    a->ary[a->len] = mystrdup(text, SD_SARY);
    return a->len++;
}

char *s_set(Sary a, int n, const char *text) {
    if (!a) {
        dmsg("Array struct is null\n");
        return nullptr;
    }
    if (n < 0) die("array subscript in set");
    if (n >= a->total) s_grow(a, n * 2 + 50);
    if (n >= a->len) {
        for (int i = a->len; i <= n; i++) a->ary[i] = nullptr;
        a->len = n + 1;
    }
    if (a->ary[n]) mystrfree(a->ary[n], SD_SARY);
    a->ary[n] = mystrdup(text, SD_SARY);
    return a->ary[n];
}

char *s_line(Sary a, int n) { return n >= 0 && n < a->len ? a->ary[n] : nullptr; }
int s_len(Sary a) { return a->len; }

void s_clear(Sary a) {
    for (int i = 0; i < a->len; i++)
        if (a->ary[i]) mystrfree(a->ary[i], SD_SARY);
    a->len = 0;
}

void s_free(Sary a) {
    if (!a) return;
    s_clear(a);
    if (a->ary) check_free2(a->ary, M_SARY, __FILE__, __LINE__);
    check_free2(a, M_SARY, __FILE__, __LINE__);
}

void s_read(Sary a, const char *path) { read_into(a, path, kReadShort, false, -1); }

void s_read_sz(Sary a, const char *path, int size) {
    int limit = (size < kReadMax ? size : kReadMax) - 2;
    if (limit < 1) limit = 1;
    read_into(a, path, limit, false, -1);
}

void s_read_long(Sary a, const char *path) { read_into(a, path, kReadLong, true, -1); }

void s_read_max(Sary a, const char *path, int max) { read_into(a, path, kReadShort, false, max); }
