// dbf.cpp: the article store's file layer: store handles 0..99 over stdio
// streams, the three access paths to the article index, and the write-behind
// threads of bucket files.
//
// Before touching this file:
// - A handle is free only when it has no stream and no running thread; the
//   free-handle search and every field shared with a write-behind thread
//   (buffers, lengths, busy/close flags, the running mark) are guarded by the
//   handle's own mutex. The thread touches the stream only while busy is set,
//   and the main thread touches it only after draining, so the stream is never
//   used by both at once.
// - Waiting for a thread is on a condition variable, not by polling: the store
//   drains the thread before it reports an article stored (the article must
//   have reached the kernel), so a millisecond poll would cap the store rate.
// - Block cache: file block b (bytes 8000*b .. 8000*b+7999) lives only in slot
//   b mod maxfx. Changed slots are written back on eviction, on dbi_flush and
//   on dbi_close; the index on disk may therefore lag the cache, and start-up
//   after a kill repairs and completes it from the buckets (dbstat.cpp).
//   A write-back the disk refuses (full) pauses the intake and loses nothing:
//   the block stays changed in its slot, or, when the slot is needed or the
//   index is closed, waits among the unwritten blocks, which reads see and
//   every later flush writes; they follow a reopen of the same file.
// - Memory image: blocks of 100000 bytes, at most 4000 (400 MB); writes past
//   that are refused with a log line rather than touching memory outside it.
#include "server/store/dbf.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/memdebug.h"
#include "server/proc/proc.h"

namespace {

constexpr int kAppendBuf = 100000;  // stream buffer of files opened for appending
constexpr int kOtherBuf = 32000;    // stream buffer of all other files
constexpr int kNameBuf = 200;       // path kept for log lines (at most 100 characters)

struct Handle {
    FILE *f = nullptr;
    char *name = nullptr;  // allocated the first time the handle is used, then kept
    int line = 0;
    char *bf = nullptr;
    int isthread = 0;
    int threadrunning = 0;
    int atend = 0;
};
Handle myh[kDbfHandles];
std::mutex handles_lock;  // the free-handle search

// Write-behind state of one handle.
struct Thout {
    char *bf1 = nullptr, *bf2 = nullptr;
    int len1 = 0, len2 = 0;
    bool busy = false, close = false;
    int error = 0;           // errno of the last failed write; never cleared
    bool failed = false;     // a write failed since the last dbf_flush
    std::mutex m;
    std::condition_variable cv;
};
Thout th[kDbfHandles];
int maxlen = 0;  // buffer capacity, fixed at the first thread start
int nthread = 0;

bool valid(int h) { return h >= 0 && h < kDbfHandles; }
bool open_h(int h) { return valid(h) && myh[h].f; }

int leading_number(const char *text) {
    int v = 0;
    std::from_chars(text, text + strlen(text), v);
    return v;
}

// ---- index access state ----
int isfx = 1;   // block cache (default)
int nomap = 1;  // no memory image (default)
char dbi_path[kNameBuf];
long long changed_size = 0;  // dbf_changed: the length remembered for the process
ino_t changed_ino = 0;

constexpr int kFxBlock = 8000;         // block of the index cache (a multiple of 20)
constexpr int kFxMax = 9999;           // most cache slots
constexpr int kFxHandle = 70;          // marker answered by dbi_open in cache mode
constexpr int kFxStale = 20;           // seconds a read-only server trusts a slot
int maxfx = 10;
char *fx_blocks = nullptr;
int *fx_b = nullptr;
char *fx_changed = nullptr;
time_t *fx_age = nullptr;
int fx_f = -1;
long long fx_len = 0, fx_pnt = 0, fx_totalx = 0;
std::map<int, std::string> fx_unwritten;  // block number -> its bytes, refused by the disk
long long fx_unwritten_len = 0;           // the index length they belong to
struct stat fx_unwritten_file {};        // ... and the file as closed (a replaced index drops them)
bool fx_failing = false;                  // the last write-back failed (logged once)

constexpr int kIbfSize = 100000;       // memory-image block (a multiple of 20)
constexpr int kIbfBlocks = 4000;       // at most 400,000,000 bytes
constexpr int kIbfHandle = 50;         // marker answered by dbi_open in image mode
char *ibf[kIbfBlocks];
char ibf_changed[kIbfBlocks];
long long ibf_len = 0, ibf_pnt = 0;
int ibf_f = -1;
int upto = 0;  // flush cursor of the memory image

}  // namespace

// ============================================================================
// Store file handles
// ============================================================================

int mynexth() {
    std::lock_guard<std::mutex> g(handles_lock);
    for (int h = 0; h < kDbfHandles; h++)
        if (!myh[h].f && !myh[h].threadrunning) return h;
    emsg("No free handles for my file routines \n");
    exit(1);
}

int dbf_openx(const char *path, const char *mode, int, int, int line) {
    if (is_readonly() && (strchr(mode, 'a') || strchr(mode, 'w'))) {
        emsg("slave: Attempt to open %s, %s\n", path, mode);
        return -1;
    }
    int h = mynexth();
    Handle &x = myh[h];
    x.isthread = 0;
    x.atend = 0;
    char m[8];
    snprintf(m, sizeof m, "%.4se", mode);  // "e": close-on-exec
    FILE *f = fopen(path, m);
    if (is_debug()) dmsg("dbf: open line=%d [%d] %s mode=%s %p\n", line, h, path, mode, (void *)f);
    if (!f) return -1;
    if (!x.name) x.name = static_cast<char *>(MALLOC2(kNameBuf, M_DBF));
    snprintf(x.name, kNameBuf, "%.100s", path);
    x.line = line;
    int size = strchr(mode, 'a') ? kAppendBuf : kOtherBuf;
    x.bf = static_cast<char *>(MALLOC2(size, M_DBF));
    setvbuf(f, x.bf, _IOFBF, size);
    x.f = f;
    return h;
}

int dbf_closex(int h, int line) {
    if (!open_h(h)) {
        emsg("myclose handle null %d line=%d\n", h, line);
        return 0;
    }
    Handle &x = myh[h];
    if (x.isthread) thout_close(h);
    if (is_debug()) dmsg("dbf: close [%d] %s line=%d\n", h, x.name, line);
    int r = fclose(x.f);
    x.f = nullptr;
    FREE2(x.bf, M_DBF);
    x.bf = nullptr;
    x.atend = 0;
    return r == 0;
}

int dbf_read(int h, void *buf, int n) {
    if (!open_h(h)) {
        emsg("myread handle null %d\n", h);
        return 0;
    }
    thout_wait(h);
    myh[h].atend = 0;
    return static_cast<int>(fread(buf, 1, n, myh[h].f));
}

int dbf_pread(int h, void *buf, int n, long long off) {
    if (!open_h(h)) {
        emsg("mypread handle null %d\n", h);
        return -1;
    }
    thout_wait(h);
    if (fflush(myh[h].f) != 0) return -1;
    int fd = fileno(myh[h].f);
    int got = 0;
    while (got < n) {
        ssize_t r = pread(fd, static_cast<char *>(buf) + got, static_cast<size_t>(n - got), off + got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return got > 0 ? got : -1;
        if (r == 0) break;
        got += static_cast<int>(r);
    }
    return got;
}

int dbf_fd(int h) {
    if (!open_h(h)) return -1;
    thout_wait(h);
    return fflush(myh[h].f) == 0 ? fileno(myh[h].f) : -1;
}

int dbf_writex(int h, const void *buf, int n, const char *file, int line) {
    if (!open_h(h)) {
        emsg("mywrite handle null %d %s:%d\n", h, file, line);
        return 0;
    }
    if (myh[h].isthread && thout_write(h, buf, n)) return n;
    return static_cast<int>(fwrite(buf, 1, n, myh[h].f));
}

int dbf_seekx(int h, long long off, int origin, const char *file, int line) {
    if (h < 0 || !open_h(h)) {
        emsg("Seek to closed file %s:%d [%d] %lld\n", file, line, h, off);
        return 0;
    }
    Handle &x = myh[h];
    bool to_end = off == 0 && origin == 2;
    if (is_debug())
        dmsg("dbf: dbf_seek[%d] %p off=%lld origin=%d end=%d %s:%d\n", h, (void *)x.f, off, origin,
             x.atend, file, line);
    // The thread seeks to the end before each of its writes.
    if (x.isthread && to_end) return 0;
    thout_wait(h);
    if (to_end && x.atend) return 1;
    x.atend = to_end;
    int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
    return fseeko(x.f, off, whence) == 0;
}

long long dbf_tell(int h) {
    if (!open_h(h)) return 0;
    thout_wait(h);
    return ftello(myh[h].f);
}

long long dbf_len(int h) {
    if (h == -1) {
        emsg("dbf_len called with handle -1\n");
        return 0;
    }
    if (!open_h(h)) return 0;
    thout_wait(h);
    struct stat st;
    if (fstat(fileno(myh[h].f), &st) != 0) {
        filemsg("FATAL Could not get file length\n");
        return 0;
    }
    return st.st_size;
}

int dbf_eof(int h) {
    if (!open_h(h)) return 1;
    thout_wait(h);
    return feof(myh[h].f) != 0;
}

int dbf_flush(int h) {
    if (!open_h(h)) return 1;
    thout_wait(h);
    int ok = fflush(myh[h].f) == 0;
    if (myh[h].isthread) {
        Thout &t = th[h];
        std::lock_guard<std::mutex> g(t.m);
        if (t.failed) {
            emsg("thout: error writing item (%s)\n", strerror(t.error));
            ok = 0;
            t.failed = false;
        }
    }
    return ok;
}

void dbf_bfsz(int h, int size) {
    if (!open_h(h) || size <= 0) return;
    thout_wait(h);
    Handle &x = myh[h];
    fflush(x.f);
    char *nb = static_cast<char *>(MALLOC2(size, M_DBF));
    // setvbuf is only defined before other stream use; flushing first keeps
    // glibc from losing buffered bytes, and the old buffer is freed after.
    setvbuf(x.f, nb, _IOFBF, size);
    FREE2(x.bf, M_DBF);
    x.bf = nb;
}

int dbf_usethread(int h) {
    if (open_h(h) && !myh[h].isthread && thout_init(h)) myh[h].isthread = 1;
    return 1;
}

int dbf_changed(int h) {
    if (!open_h(h)) return 0;
    struct stat now, open_st;
    if (stat(myh[h].name, &now) != 0 || fstat(fileno(myh[h].f), &open_st) != 0) return 0;
    // Replaced by rename (another inode behind the name), or cut shorter.
    int changed = (changed_ino && now.st_ino != changed_ino) || now.st_ino != open_st.st_ino ||
                  now.st_size < changed_size;
    changed_ino = now.st_ino;
    changed_size = now.st_size;
    return changed;
}

int dbf_nfree() {
    int n = 0;
    for (int h = 0; h < kDbfHandles; h++) {
        if (!myh[h].f && !myh[h].threadrunning)
            n++;
        else if (is_debug())
            dmsg("dbf: handle [%d] = %s \n", h, myh[h].name ? myh[h].name : "");
    }
    return n;
}

const char *dbf_status() {
    static char buf[100];
    snprintf(buf, sizeof buf, "files %d threads %d", kDbfHandles - dbf_nfree(), nthread);
    return buf;
}

const char *dbf_name(int h) { return open_h(h) && myh[h].name ? myh[h].name : ""; }

int dbf_isopen(int h) { return open_h(h) ? 1 : 0; }

// ============================================================================
// Article index access
// ============================================================================

namespace {

// ---- block cache ----
// Writes block b's bytes in place, past the stream (whose buffer would hide
// a refusal until later); false when the disk did not take them all.
bool fx_put(int b, const char *data) {
    long long start = static_cast<long long>(b) * kFxBlock;
    long long n = fx_len - start;
    if (n > kFxBlock) n = kFxBlock;
    if (n <= 0) return true;
    if (is_debug()) dmsg("fx: write_block:  Writing block [%d] %lld bytes \n", b, n);
    int fd = dbf_fd(fx_f);
    long long done = 0;
    while (fd >= 0 && done < n) {
        ssize_t w = pwrite(fd, data + done, static_cast<size_t>(n - done), start + done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += w;
    }
    if (done == n) {
        if (fx_failing) imsg("fx: index blocks are written again\n");
        fx_failing = false;
        return true;
    }
    if (!fx_failing) filemsg("fx: cannot write index block %d, kept to write again\n", b);
    fx_failing = true;
    lib_setpaused();  // no article is taken while its index cannot be written
    return false;
}

bool fx_write_block(int s) {
    if (!fx_put(fx_b[s], fx_blocks + static_cast<long long>(s) * kFxBlock)) return false;
    fx_changed[s] = 0;
    return true;
}

bool fx_dirty() {
    for (int s = 0; s < maxfx; s++)
        if (fx_b[s] >= 0 && fx_changed[s]) return true;
    return false;
}

// A changed slot that must give up its block before the disk took it.
void fx_keep_unwritten(int s) {
    fx_unwritten[fx_b[s]].assign(fx_blocks + static_cast<long long>(s) * kFxBlock, kFxBlock);
    fx_changed[s] = 0;
}

void fx_load(int s, int b) {
    char *slot = fx_blocks + static_cast<long long>(s) * kFxBlock;
    fx_b[s] = b;
    fx_changed[s] = 0;
    if (fx_age) fx_age[s] = lib_time();
    auto kept = fx_unwritten.find(b);
    if (kept != fx_unwritten.end()) {
        memcpy(slot, kept->second.data(), kFxBlock);
        fx_changed[s] = 1;
        fx_unwritten.erase(kept);
        return;
    }
    memset(slot, 0, kFxBlock);
    // A positional read of the block alone: through the stream every miss
    // would seek, drop the stream buffer and refill all of it.
    int got = dbf_pread(fx_f, slot, kFxBlock, static_cast<long long>(b) * kFxBlock);
    if (is_debug()) dmsg("fx:  Reading block [%d] %d\n", b, got);
}

// The slot holding block b, loaded (and the slot's old block written back) as needed.
char *fx_slot(int b, bool for_write) {
    int s = b % maxfx;
    bool stale = false;
    if (!for_write && is_readonly() && fx_b[s] == b && lib_time() - fx_age[s] > kFxStale) {
        stale = true;
        fx_len = dbf_len(fx_f);
    }
    if (fx_b[s] != b || stale) {
        if (fx_b[s] >= 0 && fx_changed[s] && !fx_write_block(s)) fx_keep_unwritten(s);
        fx_load(s, b);
    }
    return fx_blocks + static_cast<long long>(s) * kFxBlock;
}

int fx_open(const char *path, const char *mode) {
    if (!fx_blocks) {
        fx_blocks = static_cast<char *>(MALLOC2(maxfx * kFxBlock, M_DBF));
        fx_b = static_cast<int *>(MALLOC2(maxfx * static_cast<int>(sizeof(int)), M_DBF));
        fx_changed = static_cast<char *>(MALLOC2(maxfx, M_DBF));
        fx_age = static_cast<time_t *>(MALLOC2(maxfx * static_cast<int>(sizeof(time_t)), M_DBF));
        memset(fx_blocks, 0, static_cast<size_t>(maxfx) * kFxBlock);
        fx_totalx = static_cast<long long>(maxfx) * kFxBlock;
    }
    for (int s = 0; s < maxfx; s++) {
        fx_b[s] = -1;
        fx_changed[s] = 0;
        fx_age[s] = 0;
    }
    fx_f = dbf_open(path, mode);
    if (fx_f < 0) return -1;
    fx_len = dbf_len(fx_f);
    fx_pnt = 0;
    if (!fx_unwritten.empty()) {
        struct stat st;
        const struct stat &was = fx_unwritten_file;
        if (fstat(dbf_fd(fx_f), &st) == 0 && st.st_ino == was.st_ino && st.st_dev == was.st_dev &&
            st.st_size == was.st_size && st.st_mtim.tv_sec == was.st_mtim.tv_sec &&
            st.st_mtim.tv_nsec == was.st_mtim.tv_nsec) {
            if (fx_unwritten_len > fx_len) fx_len = fx_unwritten_len;
        } else {
            emsg("fx: %s was replaced, %d index blocks it could not take are dropped\n", path,
                 static_cast<int>(fx_unwritten.size()));
            fx_unwritten.clear();
        }
    }
    return kFxHandle;
}

int fx_read(char *buf, int n) {
    if (fx_f < 0) return 0;
    long long left = fx_len - fx_pnt;
    if (left < n) {
        if (is_debug()) dmsg("fx: End of file %lld %lld %d\n", fx_pnt, fx_len, n);
        n = left < 0 ? 0 : static_cast<int>(left);
    }
    int done = 0;
    while (done < n) {
        int b = static_cast<int>(fx_pnt / kFxBlock), off = static_cast<int>(fx_pnt % kFxBlock);
        int take = n - done < kFxBlock - off ? n - done : kFxBlock - off;
        memcpy(buf + done, fx_slot(b, false) + off, take);
        done += take;
        fx_pnt += take;
    }
    return done;
}

int fx_write(const char *buf, int n) {
    if (fx_f < 0) return 0;
    int done = 0;
    while (done < n) {
        int b = static_cast<int>(fx_pnt / kFxBlock), off = static_cast<int>(fx_pnt % kFxBlock);
        int take = n - done < kFxBlock - off ? n - done : kFxBlock - off;
        char *slot = fx_slot(b, true);
        memcpy(slot + off, buf + done, take);
        fx_changed[b % maxfx] = 1;
        done += take;
        fx_pnt += take;
        if (fx_pnt > fx_len) fx_len = fx_pnt;
    }
    return done;
}

// 1 when the blocks are done with: written, or kept to write again (a
// caller repeats a flush that answers 0); dbi_kept tells which.
int fx_flush() {
    if (fx_f < 0) return 1;
    for (int s = 0; s < maxfx; s++)
        if (fx_b[s] >= 0 && fx_changed[s]) fx_write_block(s);
    for (auto it = fx_unwritten.begin(); it != fx_unwritten.end();)
        it = fx_put(it->first, it->second.data()) ? fx_unwritten.erase(it) : std::next(it);
    dbf_flush(fx_f);
    return 1;
}

int fx_close() {
    if (fx_f < 0) return 1;
    fx_flush();
    if (!fx_unwritten.empty() || fx_dirty()) {
        for (int s = 0; s < maxfx; s++)
            if (fx_b[s] >= 0 && fx_changed[s]) fx_keep_unwritten(s);
        if (fstat(dbf_fd(fx_f), &fx_unwritten_file) != 0) fx_unwritten_file = {};
        fx_unwritten_len = fx_len;
    }
    dbf_close(fx_f);
    fx_f = -1;
    return 1;
}

// ---- memory image ----
int ibf_open(const char *path, const char *mode) {
    emsg("dbi buffer, open\n");
    ibf_f = dbf_open(path, mode);
    if (ibf_f < 0) return -1;
    changed_size = 0;
    changed_ino = 0;
    emsg("dbi buffer, reading into mem buffer %s %s\n", path, mode);
    ibf_len = 0;
    for (int b = 0; b < kIbfBlocks; b++) {
        if (!ibf[b]) ibf[b] = static_cast<char *>(MALLOC2(kIbfSize, M_DBF));
        ibf_changed[b] = 0;
        int got = dbf_read(ibf_f, ibf[b], kIbfSize);
        if (is_debug()) dmsg("dbi: read %d bytes\n", got);
        if (got > 0) ibf_len += got;
        if (got < kIbfSize) break;
    }
    ibf_pnt = 0;
    upto = 0;
    emsg("Open done\n");
    return kIbfHandle;
}

int ibf_read(char *buf, int n) {
    int done = 0;
    while (done < n && ibf_pnt < ibf_len) {
        int b = static_cast<int>(ibf_pnt / kIbfSize), off = static_cast<int>(ibf_pnt % kIbfSize);
        if (b >= kIbfBlocks || !ibf[b]) break;
        long long want = n - done;
        if (want > kIbfSize - off) want = kIbfSize - off;
        if (want > ibf_len - ibf_pnt) want = ibf_len - ibf_pnt;
        memcpy(buf + done, ibf[b] + off, want);
        done += static_cast<int>(want);
        ibf_pnt += want;
    }
    if (done < n) emsg("End of file at %lld %d\n", ibf_pnt, done);
    return done;
}

int ibf_write(const char *buf, int n) {
    int done = 0;
    while (done < n) {
        int b = static_cast<int>(ibf_pnt / kIbfSize), off = static_cast<int>(ibf_pnt % kIbfSize);
        if (b >= kIbfBlocks) {
            emsg("dbi: index image full at %lld bytes, write refused\n", ibf_pnt);
            break;
        }
        if (!ibf[b]) {
            ibf[b] = static_cast<char *>(MALLOC2(kIbfSize, M_DBF));
            memset(ibf[b], 0, kIbfSize);
        }
        int take = n - done < kIbfSize - off ? n - done : kIbfSize - off;
        memcpy(ibf[b] + off, buf + done, take);
        ibf_changed[b] = 1;
        done += take;
        ibf_pnt += take;
        if (ibf_pnt > ibf_len) ibf_len = ibf_pnt;
    }
    return done;
}

bool ibf_write_block(int b) {
    long long start = static_cast<long long>(b) * kIbfSize;
    long long n = ibf_len - start;
    if (n > kIbfSize) n = kIbfSize;
    ibf_changed[b] = 0;
    if (n <= 0) return true;
    if (is_debug()) dmsg("dbi: Writing index block [%d], size %lld\n", b, n);
    if (!dbf_seek(ibf_f, start, 0) || dbf_write(ibf_f, ibf[b], n) != n) {
        filemsg("dbi: cannot write index block %d\n", b);
        return false;
    }
    return true;
}

}  // namespace

void dbi_setmap(int flag) { nomap = flag ? 0 : 1; }

void dbi_setfx(int n) {
    if (n > 0) isfx = 1;
    if (n < 0) isfx = 0;
}

int fx_setmax(int n) {
    if (fx_blocks) return 1;  // fixed once the slots exist
    if (n >= 1) {
        maxfx = n;
    } else {
        int d1 = leading_number(config_get(C_DISKSPACE)), d2 = leading_number(config_get(C_DISKSPACE2));
        int d3 = leading_number(config_get(C_DISKSPACE3)), d4 = leading_number(config_get(C_DISKSPACE4));
        maxfx = 10;
        if (d1 > 3000) maxfx = 100;
        if (d1 > 7000) maxfx = 300;
        if (d2 > 3000) maxfx = 300;
        if (d3 > 3000) maxfx = 500;
        if (d1 > 20000) maxfx = 500;
        if (d4 > 3000) maxfx = 500;
        imsg("Auto setting index_nbuffer %d\n", maxfx);
    }
    if (maxfx > kFxMax) maxfx = kFxMax;
    return 1;
}

int dbi_open(const char *path, const char *mode, int size1, int size2) {
    snprintf(dbi_path, sizeof dbi_path, "%s", path);
    if (isfx) return fx_open(path, mode);
    if (!nomap) return ibf_open(path, mode);
    return dbf_openx(path, mode, size1, size2, __LINE__);
}

int dbi_close(int h) {
    if (isfx) return fx_close();
    if (!nomap) {
        emsg("dbi_close %d\n", h);
        if (ibf_f < 0) return 1;
        while (!dbi_doflush()) {
        }
        dbf_close(ibf_f);
        ibf_f = -1;
        return 1;
    }
    return dbf_close(h);
}

int dbi_read(int h, void *buf, int n) {
    if (isfx) return fx_read(static_cast<char *>(buf), n);
    if (!nomap) return ibf_read(static_cast<char *>(buf), n);
    return dbf_read(h, buf, n);
}

int dbi_write(int h, const void *buf, int n) {
    if (isfx) return fx_write(static_cast<const char *>(buf), n);
    if (!nomap) return ibf_write(static_cast<const char *>(buf), n);
    return dbf_write(h, buf, n);
}

int dbi_seek(int h, long long off, int origin) {
    if (isfx || !nomap) {
        long long &pnt = isfx ? fx_pnt : ibf_pnt;
        long long len = isfx ? fx_len : ibf_len;
        pnt = origin == 2 ? len + off : off;
        if (!isfx && pnt > ibf_len) {
            emsg("dbi_seek, attempt to seek past end of file %lld %lld\n", pnt, ibf_len);
            pnt = ibf_len;
        }
        if (pnt < 0) pnt = 0;
        return 1;
    }
    return dbf_seek(h, off, origin);
}

long long dbi_len(int h) {
    if (isfx) return fx_len;
    if (!nomap) return ibf_len;
    return dbf_len(h);
}

int dbi_eof(int h) {
    if (isfx) return fx_pnt > fx_len;
    if (!nomap) return ibf_pnt > ibf_len;
    return dbf_eof(h);
}

int dbi_flush(int h) {
    if (isfx) return fx_flush();
    if (!nomap) return dbi_doflush();
    return dbf_flush(h);
}

int dbi_doflush() {
    if (ibf_f < 0) return 1;
    int written = 0;
    bool wrapped = upto == 0;
    for (;;) {
        int b = upto;
        while (b < kIbfBlocks && written < 10) {
            if (ibf[b] && ibf_changed[b]) {
                ibf_write_block(b);
                written++;
            }
            b++;
        }
        upto = b >= kIbfBlocks ? 0 : b;
        if (written >= 10 || wrapped) break;
        wrapped = true;
        upto = 0;
    }
    if (written == 0) dbf_flush(ibf_f);
    return written == 0;
}

int dbi_kept() { return static_cast<int>(fx_unwritten.size()); }

int dbi_changed(int h) {
    if (isfx) return dbf_changed(fx_f);
    if (!nomap) return dbf_changed(ibf_f);
    return dbf_changed(h);
}

void dbi_reread(int h) {
    if (isfx) {
        if (fx_f < 0) return;
        for (int s = 0; s < maxfx; s++)
            if (!fx_changed[s]) fx_b[s] = -1;
        return;
    }
    if (!nomap) {
        if (ibf_f < 0) return;
        for (int b = 0; b < kIbfBlocks && static_cast<long long>(b) * kIbfSize < ibf_len; b++) {
            long long start = static_cast<long long>(b) * kIbfSize;
            int n = ibf_len - start < kIbfSize ? static_cast<int>(ibf_len - start) : kIbfSize;
            if (ibf[b] && !ibf_changed[b] && dbf_pread(ibf_f, ibf[b], n, start) < 0)
                filemsg("dbi: cannot read index block %d again\n", b);
        }
        return;
    }
    dbf_flush(h);  // a read stream's buffer goes with its flush
}

long long fx_total() { return fx_totalx; }

// ============================================================================
// Write-behind threads
// ============================================================================

namespace {

void thout_dowrite(int h) {
    Thout &t = th[h];
    FILE *f = myh[h].f;
    fseeko(f, 0, SEEK_END);
    size_t n = fwrite(t.bf2, 1, t.len2, f);
    // The stream's own buffer is pushed out here too, so that a failure shows
    // up in this thread and not later in some other call.
    int e = n != static_cast<size_t>(t.len2) || fflush(f) != 0 ? errno : 0;
    std::lock_guard<std::mutex> g(t.m);
    if (e) {
        t.error = e;
        t.failed = true;
    }
    t.len2 = 0;
    t.busy = false;
    t.cv.notify_all();
}

void thout_main(int h) {
    Thout &t = th[h];
    for (;;) {
        {
            std::unique_lock<std::mutex> g(t.m);
            t.cv.wait(g, [&] { return t.busy || t.close; });
            if (!t.busy && t.close) {
                myh[h].threadrunning = 0;
                t.cv.notify_all();
                return;
            }
        }
        thout_dowrite(h);
    }
}

void *thout_start(void *arg) {
    thout_main(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    return nullptr;
}

}  // namespace

int thout_init(int h) {
    Thout &t = th[h];
    {
        std::lock_guard<std::mutex> g(t.m);
        imsg("thout: Output init h=%d %s\n", h, myh[h].name);
        if (!maxlen) maxlen = conf_item_max() + 102000;
        t.bf1 = static_cast<char *>(MALLOC2(maxlen + 100, M_DBF));
        t.bf2 = static_cast<char *>(MALLOC2(maxlen + 100, M_DBF));
        t.len1 = t.len2 = 0;
        t.busy = t.close = t.failed = false;
        t.error = 0;
        myh[h].threadrunning = 1;
        nthread++;
    }
    // Detached, with the 1000000-byte stack of every server thread.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 1000000);
    pthread_t id;
    int e = pthread_create(&id, &attr, thout_start, reinterpret_cast<void *>(static_cast<intptr_t>(h)));
    pthread_attr_destroy(&attr);
    if (e != 0) {
        emsg("Thread output creation failed %s\n", strerror(e));
        std::lock_guard<std::mutex> g(t.m);
        myh[h].threadrunning = 0;
        nthread--;
        FREE2(t.bf1, M_DBF);
        FREE2(t.bf2, M_DBF);
        t.bf1 = t.bf2 = nullptr;
        return 0;
    }
    imsg("thout: Output thread created %d byte buffer\n", maxlen);
    return 1;
}

int thout_write(int h, const void *data, int n) {
    Thout &t = th[h];
    if (n >= maxlen) {
        thout_wait(h);
        return 0;
    }
    if (t.len1 + n > maxlen) thout_switch(h);
    std::lock_guard<std::mutex> g(t.m);
    memcpy(t.bf1 + t.len1, data, n);
    t.len1 += n;
    if (t.error) emsg("thout: error writing item (%s)\n", strerror(t.error));
    return 1;
}

void thout_switch(int h) {
    Thout &t = th[h];
    thout_wait_idle(h);
    std::lock_guard<std::mutex> g(t.m);
    char *x = t.bf1;
    t.bf1 = t.bf2;
    t.bf2 = x;
    t.len2 = t.len1;
    t.len1 = 0;
    if (t.len2 > 0) {
        t.busy = true;
        t.cv.notify_all();
    }
}

void thout_wait_idle(int h) {
    Thout &t = th[h];
    std::unique_lock<std::mutex> g(t.m);
    t.cv.wait(g, [&] { return !t.busy; });
}

void thout_wait(int h) {
    if (!valid(h) || !myh[h].isthread) return;
    thout_wait_idle(h);
    thout_switch(h);
    thout_wait_idle(h);
}

void thout_close(int h) {
    imsg("thout close %d\n", h);
    Thout &t = th[h];
    thout_wait(h);
    {
        std::unique_lock<std::mutex> g(t.m);
        t.close = true;
        t.cv.notify_all();
        t.cv.wait(g, [&] { return myh[h].threadrunning == 0; });
        t.close = false;
        FREE2(t.bf1, M_DBF);
        FREE2(t.bf2, M_DBF);
        t.bf1 = t.bf2 = nullptr;
        t.len1 = t.len2 = 0;
        myh[h].isthread = 0;
        nthread--;
    }
    imsg("thout: Output closed h=%d\n", h);
}

int thout_n() { return nthread; }

void dbf_reset() {
    for (int h = 0; h < kDbfHandles; h++) {
        Handle &x = myh[h];
        if (x.isthread) {
            Thout &t = th[h];
            std::unique_lock<std::mutex> g(t.m);
            t.cv.wait(g, [&] { return !t.busy; });
            t.close = true;
            t.cv.notify_all();
            t.cv.wait(g, [&] { return x.threadrunning == 0; });
            t.close = false;
            FREE2(t.bf1, M_DBF);
            FREE2(t.bf2, M_DBF);
            t.bf1 = t.bf2 = nullptr;
            t.len1 = t.len2 = 0;
            t.error = 0;
            t.failed = false;
            x.isthread = 0;
        }
        if (x.f) fclose(x.f);
        x.f = nullptr;
        if (x.bf) FREE2(x.bf, M_DBF);
        x.bf = nullptr;
        x.atend = 0;
    }
    nthread = 0;
    maxlen = 0;
    isfx = 1;
    nomap = 1;
    dbi_path[0] = '\0';
    changed_size = 0;
    changed_ino = 0;
    if (fx_blocks) {
        FREE2(fx_blocks, M_DBF);
        FREE2(fx_b, M_DBF);
        FREE2(fx_changed, M_DBF);
        FREE2(fx_age, M_DBF);
    }
    fx_blocks = nullptr;
    fx_b = nullptr;
    fx_changed = nullptr;
    fx_age = nullptr;
    maxfx = 10;
    fx_f = -1;
    fx_len = fx_pnt = fx_totalx = 0;
    fx_unwritten.clear();
    fx_unwritten_len = 0;
    fx_unwritten_file = {};
    fx_failing = false;
    for (int b = 0; b < kIbfBlocks; b++) {
        if (ibf[b]) FREE2(ibf[b], M_DBF);
        ibf[b] = nullptr;
        ibf_changed[b] = 0;
    }
    ibf_len = ibf_pnt = 0;
    ibf_f = -1;
    upto = 0;
}
