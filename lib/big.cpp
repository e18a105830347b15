// big.cpp: the per-channel spill buffers (see big.h).
//
// Before touching this: at most one temporary file is open at a time (for
// appending, the channel in open_ch), so that thousands of spilled channels
// cannot use up descriptors; data for another spilled channel closes it and
// opens that channel's file instead. A buffer's String exists in B_STR and,
// in B_FILE, after a read-back (it then holds the text read last). length
// counts every byte added since big_init in either mode. Channels allowed to
// grow are counted in ngrow; big_free gives the place back.
#include "lib/big.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/hooks.h"
#include "lib/maxchan.h"
#include "lib/memdebug.h"
#include "lib/path.h"

namespace {

constexpr int kStartRoom = 4000;     // room of a new buffer: most articles are small
constexpr int kGrowRoom = 400000;    // first room of a feed channel allowed to grow
constexpr int kGrowMax = 999999;     // bytes a growing channel may keep in memory
constexpr int kDefaultMax = 50000;   // in-memory limit when BIG_SIZE is unset
constexpr int kReadPiece = 50000;    // read-back step of a spilled text
constexpr int kChunkSpare = 20000;   // chunk buffer beyond the in-memory limit

struct Buf {
    int mode;
    String text;
    int length;
    bool grow;
};
Buf bufs[kMaxChan];
int open_ch = -1;  // channel whose temporary file is open for appending
int open_fd = -1;
int maxsz = -1;    // in-memory limit, -1 until first read
int ngrow;         // channels now allowed to grow
int max_ngrow = 2;
char *chunk;       // big_get_chunk's copy, chunk_size bytes
int chunk_size;
// Empty Strings sized for a growing channel, given back by big_free and taken
// by the next channel allowed to grow: a feed sizes one for every article,
// and a piece that large costs a search of the pool each time. At most one
// per channel that may grow, so they never hold more than those would.
std::vector<String> spare;

bool valid(int ch) { return ch >= 0 && ch < kMaxChan; }

int setting_int(int key) {
    const char *v = config_get(key);
    int n = 0;
    std::from_chars(v, v + strlen(v), n);
    return n;
}

void read_maxsz() {
    int big = setting_int(C_BIG_SIZE);
    if (big <= 0) big = kDefaultMax;
    int body = setting_int(C_BODY_CHUNK);
    maxsz = big > body ? big : body;
}

// The channel's temporary file; naming it picks up a changed BIG_SIZE.
std::string spill_name(int ch) {
    read_maxsz();
    char name[80];
    snprintf(name, sizeof name, "big/big_%d_%d_%d.tmp", ch, lib_hooks.slave_n(),
             static_cast<int>(getpid()));
    return file_work(name);
}

void close_open() {
    if (open_fd >= 0) close(open_fd);
    open_fd = -1;
    open_ch = -1;
}

bool write_all(int fd, const char *p, int n) {
    while (n > 0) {
        ssize_t w = write(fd, p, static_cast<size_t>(n));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<int>(w);
    }
    return true;
}

int create_spill(const std::string &path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

// Moves an in-memory buffer to its temporary file, which becomes the open one.
int spill(int ch) {
    Buf &b = bufs[ch];
    if (open_ch == ch) close_open();
    std::string path = spill_name(ch);
    int fd = create_spill(path);
    if (fd < 0) {
        lib_createdir(path.c_str());
        fd = create_spill(path);
    }
    if (fd < 0) {
        filemsg("Cannot write temporary file %s\n", path.c_str());
        big_fail(ch);
        return 0;
    }
    if (!write_all(fd, str_s(b.text), str_len(b.text))) {
        filemsg("Cannot write temporary file %s\n", path.c_str());
        close(fd);
        unlink(path.c_str());
        big_fail(ch);
        return 0;
    }
    str_free(b.text);
    b.text = nullptr;
    b.mode = B_FILE;
    close_open();
    open_ch = ch;
    open_fd = fd;
    return 1;
}

int add_memory(int ch, const char *bytes, int n) {
    Buf &b = bufs[ch];
    if (!b.grow && ngrow < max_ngrow && lib_hooks.chan_isihave(ch)) {
        dmsg("lib: Allow big [%d] to grow, %d<%d\n", ch, ngrow, max_ngrow);
        b.grow = true;
        ngrow++;
        if (str_len(b.text) == 0 && !spare.empty()) {
            str_free(b.text);
            b.text = spare.back();
            spare.pop_back();
        }
        if (str_len(b.text) == 0) str_expand(b.text, kGrowRoom);
    }
    b.length += n;
    str_adds(b.text, bytes, n);
    const int held = str_len(b.text);
    if (held <= big_maxsz() || (b.grow && held <= kGrowMax)) return 1;
    return spill(ch);
}

int add_file(int ch, const char *bytes, int n) {
    Buf &b = bufs[ch];
    b.length += n;
    if (open_ch != ch) {
        close_open();
        std::string path = spill_name(ch);
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) {
            filemsg("Cannot append to temporary file %s\n", path.c_str());
            big_fail(ch);
            return 0;
        }
        open_ch = ch;
        open_fd = fd;
    }
    if (!write_all(open_fd, bytes, n)) {
        emsg("Failed appending to temporary file %s\n", spill_name(ch).c_str());
        big_fail(ch);
        return 0;
    }
    return 1;
}

// Reads a spilled text back into the buffer's String (made when missing).
String read_back(int ch) {
    Buf &b = bufs[ch];
    std::string path = spill_name(ch);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        filemsg("Cannot read temporary file %s\n", path.c_str());
        big_fail(ch);
        return nullptr;
    }
    if (!b.text) b.text = str_new();
    if (b.length > conf_item_max()) {
        imsg("big_get: item too big %d bytes\n", b.length);
        close(fd);
        big_fail(ch);
        return nullptr;
    }
    str_expand(b.text, b.length + 10);
    int got = 0;
    while (got < b.length) {
        int want = b.length - got < kReadPiece ? b.length - got : kReadPiece;
        ssize_t r = read(fd, str_s(b.text) + got, static_cast<size_t>(want));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<int>(r);
    }
    close(fd);
    if (got < b.length) {
        emsg("Failed to read entire item from temp file %s\n", path.c_str());
        big_fail(ch);
        return nullptr;
    }
    str_setlen(b.text, b.length);
    return b.text;
}

String get_text(int ch) {
    big_close(ch);
    switch (bufs[ch].mode) {
        case B_NULL:
            emsg("big_get[%d]: state = B_NULL\n", ch);
            return nullptr;
        case B_FAILED:
            emsg("Returning null because of error during store [%d]\n", ch);
            return nullptr;
        case B_STR:
            return bufs[ch].text;
        default:
            return read_back(ch);
    }
}

// The chunk buffer follows the in-memory limit, which a reload may raise.
bool chunk_room() {
    const int want = big_maxsz() + kChunkSpare;
    if (chunk && chunk_size >= want) return true;
    if (chunk) {
        check_free2(chunk, M_LIB, __FILE__, __LINE__);
        mem_log(M_BIG, -chunk_size);
    }
    chunk = static_cast<char *>(check_malloc2(want, M_LIB, __FILE__, __LINE__));
    chunk_size = want;
    mem_log(M_BIG, chunk_size);
    return chunk != nullptr;
}

}  // namespace

void big_init(int ch) {
    if (!valid(ch)) return;
    big_free(ch);
    bufs[ch].text = str_newsz(kStartRoom);
    bufs[ch].mode = B_STR;
    bufs[ch].length = 0;
}

int big_add(int ch, const char *bytes, int n) {
    if (!valid(ch)) {
        emsg("FATAL, big_add() failed, channel %d \n", ch);
        return 0;
    }
    Buf &b = bufs[ch];
    if (b.mode == B_NULL) {
        emsg("Cannot add string to null big buffer %d\n", ch);
        return 0;
    }
    if (b.mode == B_FAILED) {
        imsg("Discarding incoming data due to big error above %d\n", ch);
        return 0;
    }
    if (n < 0) return 0;
    if (n > INT_MAX - b.length) {  // no int count can hold the article any more
        emsg("big: item on channel %d passes %d bytes, discarded\n", ch, INT_MAX);
        big_fail(ch);
        return 0;
    }
    if (b.mode == B_STR) return add_memory(ch, bytes, n);
    lib_hooks.stat_start(X_BIG_ADD);
    int ok = add_file(ch, bytes, n);
    lib_hooks.stat_end(X_BIG_ADD);
    return ok;
}

int big_len(int ch) { return valid(ch) ? bufs[ch].length : 0; }

String big_get(int ch) {
    if (!valid(ch)) return nullptr;
    lib_hooks.stat_start(X_BIG_GET);
    String s = get_text(ch);
    lib_hooks.stat_end(X_BIG_GET);
    return s;
}

const char *big_get_chunk(int ch, int offset, int length, int *out) {
    *out = 0;
    String text = big_get(ch);
    if (!chunk_room()) return nullptr;
    const int limit = big_maxsz();
    if (length > limit) {
        emsg("Big get chunk, size %d > %d\n", length, limit);
        if (length > limit + 10000) {
            emsg("Big get chunk, size %d > %d\n", length, limit);
            return nullptr;
        }
    }
    if (!text || offset < 0 || length < 0) return nullptr;
    const int rest = str_len(text) > offset ? str_len(text) - offset : 0;
    if (length > rest) length = rest;
    *out = length;
    if (length == 0) return nullptr;
    if (length > chunk_size - 1)
        vopal_exit("String Length fault in get chunk, please report to ostrel", __FILE__, __LINE__);
    // strncpy: the copy stops at a NUL of the text, like every reader of it.
    strncpy(chunk, str_s(text) + offset, static_cast<size_t>(length));
    chunk[length] = 0;
    return chunk;
}

void big_close(int ch) {
    if (valid(ch) && open_ch == ch) close_open();
}

int big_free(int ch) {
    if (!valid(ch)) return 1;
    Buf &b = bufs[ch];
    b.length = 0;
    // A growing channel's String of the usual size is kept for the next one.
    if (b.grow && b.text && b.text->total >= kGrowRoom && b.text->total <= 2 * kGrowRoom &&
        static_cast<int>(spare.size()) < max_ngrow) {
        str_setlen(b.text, 0);
        spare.push_back(b.text);
    } else {
        str_free(b.text);
    }
    b.text = nullptr;
    if (b.mode == B_FILE) {
        big_close(ch);
        unlink(spill_name(ch).c_str());
    }
    b.mode = B_NULL;
    if (b.grow) {
        b.grow = false;
        ngrow--;
    }
    return 1;
}

void big_fail(int ch) {
    if (!valid(ch)) return;
    big_free(ch);
    bufs[ch].mode = B_FAILED;
}

int big_save(int ch) {
    String text = big_get(ch);
    if (!text) return 0;
    char name[40];
    snprintf(name, sizeof name, "big%d.err", ch);
    std::string path = file_work(name);
    imsg("Recording faulty item in file %s\n", path.c_str());
    return str_write(text, path.c_str());
}

int big_maxsz() {
    if (maxsz < 0) read_maxsz();
    return maxsz;
}

void big_reset() {
    close_open();
    for (Buf &b : bufs) {
        str_free(b.text);
        b = Buf{};
    }
    for (String s : spare) str_free(s);
    spare.clear();
    maxsz = -1;
    ngrow = 0;
    max_ngrow = 2;
}

int big_setgrow(int n) {
    if (n != 0) {
        max_ngrow = n;
    } else {
        const int disk = setting_int(C_DISKSPACE);
        max_ngrow = disk > 9000 ? 9 : disk > 3000 ? 3 : 2;
    }
    while (static_cast<int>(spare.size()) > std::max(max_ngrow, 0)) {
        str_free(spare.back());
        spare.pop_back();
    }
    return 1;
}
