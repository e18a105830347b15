// str.cpp: String, the growable byte string on the piece pool.
//
// Invariants: no storage means len 0, total 0, s null; with storage the byte
// after the text is NUL (except right after str_setsize) and total >= len + 1.
// Callers may fill the storage directly (str_expand or str_setsize, then
// str_s) before they set the length: str_setlen and str_setsize keep the
// storage while it holds the new length and its NUL, and a grow for them
// carries over all of the old storage, not only the text.
// Growth is computed from the size needed, not from the old total: half again
// (a tenth again above 49999 bytes), at least 100 bytes.
//
// Appending raw bytes may copy from another String's text or from this one's
// own: a grow therefore keeps the pool from moving pieces and frees the old
// piece only after the bytes are copied.
#include "lib/str.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/emsg.h"
#include "lib/hooks.h"
#include "lib/mem.h"
#include "lib/memdebug.h"

namespace {

char empty_text[1];           // what str_s gives for a String without storage
constexpr int kLineChunk = 2000;   // str_read reads at most 1999 characters at a time
constexpr int kClearBig = 10000;   // str_clearbig keeps storage up to this size
constexpr int kFormatSmall = 2000; // str_printf's first try; longer results grow

int grown_size(int want) {
    long long n = want > 49999 ? want + want / 10LL : want + want / 2LL;
    if (n < 100) n = 100;
    if (n > INT_MAX - 8) die("str_expand");
    return static_cast<int>(n);
}

// Gives s a new piece for at least want bytes holding its text (and, with
// whole_storage, every byte of its old storage); returns the old piece, which
// the caller frees once it has copied what it needed from it.
PIECE *grow_keep_old(String s, int want, bool whole_storage = false) {
    int size = grown_size(want);
    if (size > 1290000) imsg("str: str_expand %d \n", size);
    if (size > 10000000) emsg("Panic, string growing to %d\n", size);
    int was_locked = p_locked();
    p_lock();  // bytes being copied may lie in another piece
    PIECE *np = p_malloc(size);
    if (!was_locked) p_unlock();
    if (!np) {
        emsg("str: Str_expand, malloc failed %d \n", size);
        die("str_expand");
    }
    if (s->s && whole_storage) memcpy(np->data, s->s->data, static_cast<size_t>(s->total));
    else if (s->s && s->len >= 1) memcpy(np->data, s->s->data, static_cast<size_t>(s->len) + 1);
    else np->data[0] = 0;
    PIECE *old = s->s;
    s->s = np;
    s->total = size;  // the size asked for; the piece may be a little larger
    return old;
}

void grow(String s, int want) { p_free(grow_keep_old(s, want)); }

// Room for a text of n bytes and its NUL, keeping what was filled in directly.
void room_for_length(String s, int n) {
    if (s->total < n + 1) p_free(grow_keep_old(s, n + 1, true));
}

void terminate(String s) {
    if (s->s) s->s->data[s->len] = 0;
}

int read_lines(String s, const char *path) {
    FILE *f = fopen(path, "re");
    if (!f) return 0;
    char buf[kLineChunk];
    while (fgets(buf, sizeof buf, f)) {
        buf[strcspn(buf, "\r\n")] = 0;
        str_addsn(s, buf);
        str_adds(s, "\r\n", 2);
    }
    fclose(f);
    return 1;
}

int write_file(String s, const char *path, const char *mode) {
    FILE *f = fopen(path, mode);
    if (!f) {
        filemsg("Unable to write {%s}\n", path);
        return 0;
    }
    size_t n = static_cast<size_t>(s->len);
    size_t done = n ? fwrite(str_s(s), 1, n, f) : 0;
    int ok = fclose(f) == 0 && done == n;
    return ok;
}

}  // namespace

// ---- Life ------------------------------------------------------------------

String str_new() {
    String s = static_cast<String>(check_malloc2(sizeof(STRING), M_STR, __FILE__, __LINE__));
    if (!s) die("string alloc");
    str_init(s);
    return s;
}

String str_newsz(int n) {
    String s = str_new();
    str_expand(s, n);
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

// ---- Growth and length -----------------------------------------------------

void str_expand(String s, int want) {
    if (want <= 0 || (s->s && s->total >= want)) return;
    grow(s, want);
}

void str_setlen(String s, int n) {
    if (n < 0) n = 0;
    room_for_length(s, n);
    s->len = n;
    terminate(s);
}

void str_setsize(String s, int n) {
    if (n < 0) n = 0;
    room_for_length(s, n);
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

// ---- Appending and replacing -----------------------------------------------

void str_adds(String s, const char *bytes, int n) {
    if (n < 0) return;
    if (n > INT_MAX - 2 - s->len) die("str_expand");
    PIECE *old = nullptr;
    if (s->total <= s->len + n + 1) old = grow_keep_old(s, s->len + n + 1);
    if (n) memmove(s->s->data + s->len, bytes, static_cast<size_t>(n));
    s->len += n;
    terminate(s);
    p_free(old);
}

void str_addsn(String s, const char *text) { str_adds(s, text, static_cast<int>(strlen(text))); }

void str_add(String s, String other) { str_add_rest(s, other, 0); }

void str_add_rest(String s, String other, int offset) {
    if (offset < 0) offset = 0;
    int n = other->len - offset;
    if (n <= 0) {
        if (s->total <= s->len + 1) grow(s, s->len + 1);
        return;
    }
    // Grow first, then read other's text: growing may move it when other is s.
    if (s->total <= s->len + n + 1) grow(s, s->len + n + 1);
    memmove(s->s->data + s->len, other->s->data + offset, static_cast<size_t>(n));
    s->len += n;
    terminate(s);
}

void str_copys(String s, const char *bytes, int n) {
    if (n < 0) n = 0;
    PIECE *old = nullptr;
    if (s->total <= n + 1) old = grow_keep_old(s, n + 1);
    if (n) memmove(s->s->data, bytes, static_cast<size_t>(n));
    s->len = n;
    terminate(s);
    p_free(old);
}

void str_copysn(String s, const char *text) { str_copys(s, text, static_cast<int>(strlen(text))); }

void str_copy(String s, String other) {
    if (s == other) return;
    if (s->total <= other->len + 1) grow(s, other->len + 1);
    if (other->len) memcpy(s->s->data, other->s->data, static_cast<size_t>(other->len));
    s->len = other->len;
    terminate(s);
}

// A result of any length is appended whole: a long report line must never
// end the server.
void str_printf(String s, const char *fmt, ...) {
    char small[kFormatSmall];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (n < kFormatSmall) {
        str_adds(s, small, n);
        return;
    }
    std::vector<char> big(static_cast<size_t>(n) + 1);
    va_start(ap, fmt);
    vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    str_adds(s, big.data(), n);
}

// ---- Access ----------------------------------------------------------------

char *str_s(String s) { return s->s ? s->s->data : empty_text; }
int str_len(String s) { return s->len; }
void str_lock(String) { p_lock(); }
void str_unlock(String) { p_unlock(); }

// ---- Files and lines -------------------------------------------------------

int str_read(String s, const char *path) {
    str_setlen(s, 0);
    if (!path || !*path) return 0;
    return read_lines(s, path);
}

int str_addfile(String s, const char *path) {
    if (!path || !*path) return 0;
    return read_lines(s, path);
}

int str_write(String s, const char *path) { return write_file(s, path, "we"); }
int str_append(String s, const char *path) { return write_file(s, path, "ae"); }

int str_getline(String s, int *pos, char *buf, int size) {
    if (!s->s || *pos >= s->len || *pos < 0 || size < 1) return 0;
    const char *text = s->s->data;
    const char *lf = static_cast<const char *>(memchr(text + *pos, '\n', s->len - *pos));
    if (!lf) return 0;
    int n = static_cast<int>(lf - (text + *pos));
    int take = n < size - 1 ? n : size - 1;
    memcpy(buf, text + *pos, static_cast<size_t>(take));
    buf[take] = 0;
    if (char *cr = static_cast<char *>(memchr(buf, '\r', take))) *cr = 0;
    *pos += n + 1;
    return 1;
}

// ---- Self-test -------------------------------------------------------------

namespace {
constexpr int kTestStrings = 4000;
constexpr int kScratch = 1000000;

int fill_scratch(char *scratch, int i) {
    int len = 0, times = i + 5 > 1000 ? 1000 : i + 5;
    for (int k = 0; k < times; k++)
        len += snprintf(scratch + len, kScratch - len, "%d:", i + 5);
    return len;
}
}  // namespace

int lib_test_str() {
    char *scratch = static_cast<char *>(check_malloc2(kScratch, M_STR, __FILE__, __LINE__));
    std::vector<String> held(kTestStrings, nullptr);
    for (int i = 0; i < kTestStrings; i++) {
        held[i] = str_new();
        str_copys(held[i], scratch, fill_scratch(scratch, i));
        imsg("test_len %d \n", str_len(held[i]));
        if (i - 10 > 0 && (i - 10) % 10 == 0) {
            str_free(held[i - 10]);
            held[i - 10] = nullptr;
        }
    }
    int ok = 1;
    for (int i = 0; i < kTestStrings; i++) {
        if (!held[i]) continue;
        int len = fill_scratch(scratch, i);
        if (ok && (str_len(held[i]) != len || memcmp(str_s(held[i]), scratch, len) != 0)) {
            imsg("Test failed %d\n", i);
            ok = 0;
        }
        str_free(held[i]);
    }
    check_free2(scratch, M_STR, __FILE__, __LINE__);
    if (ok) imsg("test_str finished OK\n");
    return ok;
}

[[noreturn]] void die(const char *message) {
    lib_hooks.die(message);
    exit(1);
}
