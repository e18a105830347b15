// xover_files.cpp: the per-group overview files x_<GID>.xov: reading a line by
// number (sequential reads, gaps, interpolation search), appending, the
// overview line of an article with its fall-back to the head, expiry
// rewrites (normal, fast and the background sort's), the disk scan and the
// totals.
//
// Before touching it:
// - File layout (fixed): one line per article, "number TAB fields" ending in
//   a single LF, numbers ascending, at most 19994 bytes a line. A reader also
//   takes CR LF. The files live in XOVER_DIR (else the work area), with
//   XOVER_HASH in the subdirectory "GID mod 100"; xov.new and xov.new2 always
//   in the directory itself.
// - Only one file is open at a time, for reading or for appending (fxov,
//   xov_grp, xov_write); the position state (xov_first, xov_lastread,
//   xov_last, the gap pair) describes that file and is reset whenever another
//   file is opened.
// - An append never follows a torn last line: a file whose end is not a line
//   end (a writer killed in the middle of a line) is cut back to its last
//   whole line before anything is appended, so that two lines never merge
//   into one that would be served for the wrong article.
// - Rewrites go to xov.new (xov.new2 for the background sort), which is then
//   renamed over the group's file: the old file is never removed first, so a
//   kill at any moment leaves the old file or the new one.
// - The article list is taken from the store before any article is read:
//   reading heads may reorganise the store's directories that the list walks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/path.h"
#include "lib/sary.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "server/store/db.h"
#include "server/group/group.h"
#include "server/overview/item.h"
#include "server/proc/proc.h"
#include "server/coord/coord.h"
#include "server/overview/xcache.h"
#include "server/overview/xhash.h"
#include "server/overview/xover.h"

namespace {

constexpr int kReadBuf = 32000;      // fixed: stdio buffer of an open overview file
constexpr int kReadFirst = 8192;     // tuning: the first read after a move; reads double from there
constexpr int kLineRead = 19996;     // fixed: bytes of one line read
constexpr int kLineWrite = 19994;    // fixed: longest line appended
constexpr int kLineCopy = 19998;     // fixed: bytes of a line copied for writing
constexpr int kHashLine = 19995;     // fixed: a hash-store line of this size is not written
constexpr int kProbe = 500;          // fixed: bytes read by one probe of the search
constexpr int kProbeMore = 19512;    // fixed: further bytes when a probe holds no line end
constexpr int kMaxProbes = 10;       // fixed: probes of one search
constexpr int kSeekAfter = 20;       // tuning: a forward jump longer than this searches
constexpr int kRewriteShare = 2000;  // tuning: lines of a serving process's slice of a rewrite
constexpr int kGapLine = 19000;      // fixed: a line this long never starts a gap sort
constexpr int kPath = 600;

FILE *fxov;
char freadbf[kReadBuf];
// The read side of an open file: freadbf holds rd_len bytes of the file from
// offset rd_at, and the next line starts at rd_pos. Reads are pread()s on the
// stream's descriptor, never stdio reads, so moving the position is only a
// change of these numbers and a search probe reads only its own bytes.
// rd_eof: the end of the file was met; like a stream's end-of-file mark it
// holds until the next positioning, so a line a writer is still appending is
// not taken in two pieces.
// rd_chunk: bytes the next read asks for. An answer of a few lines needs
// a few kilobytes after the search placed the file; a long one soon reads
// the whole buffer at a time.
long long rd_at;
int rd_len, rd_pos;
int rd_chunk = kReadFirst;
bool rd_eof;
int xov_grp = -1;
int xov_write;
int xov_first = -1, xov_lastread = -1, xov_last = -1;
int xov_gap1 = -1, xov_gap2 = -1;
bool xov_atstart;  // nothing read since the file was opened or rewound
int in_expire_xover;

long long xov_total;
bool total_found;
int xover_nfill, xover_ncopy;
long long xs_tot, xs_db;  // nanoseconds; integers, as they are added to once per line
int xs_nfile, xs_ndb;
bool bug_copied;
XoverSortCounts sort_counts;

// Where a rewrite that stopped for time goes on.
struct Continue {
    int g = -1;
    int num = 0;
};
Continue cont_expire, cont_idle;

String xline;
char line_buf[kLineRead + 2];

String result() {
    if (!xline) xline = str_new();
    return xline;
}

void rd_seek(long long off) {
    rd_at = off;
    rd_len = rd_pos = 0;
    rd_chunk = kReadFirst;
    rd_eof = false;
}

long long rd_tell() { return rd_at + rd_pos; }

// The next line of the open file, at most kLineRead bytes, in place in
// freadbf (*line, *len with its line end; valid until the next call); 0 at
// the end of the file. *complete tells whether it ended in LF.
int rd_line(const char **line, int *len, bool *complete) {
    for (;;) {
        const char *start = freadbf + rd_pos;
        int avail = rd_len - rd_pos;
        int scan = avail < kLineRead ? avail : kLineRead;
        const char *lf = static_cast<const char *>(memchr(start, '\n', scan));
        if (lf || avail >= kLineRead || (rd_eof && avail > 0)) {
            *line = start;
            *len = lf ? static_cast<int>(lf - start) + 1 : scan;
            *complete = lf != nullptr;
            rd_pos += *len;
            return 1;
        }
        if (rd_eof) return 0;
        if (rd_pos > 0) {
            memmove(freadbf, start, avail);
            rd_at += rd_pos;
            rd_len = avail;
            rd_pos = 0;
        }
        int ask = std::min(kReadBuf - rd_len, rd_chunk);
        rd_chunk = std::min(2 * rd_chunk, kReadBuf);
        ssize_t got = pread(fileno(fxov), freadbf + rd_len, ask, rd_at + rd_len);
        if (got <= 0) rd_eof = true;
        else rd_len += static_cast<int>(got);
    }
}

void reset_position() {
    xov_first = xov_lastread = xov_last = xov_gap1 = xov_gap2 = -1;
    xov_atstart = true;
}

int line_number(const char *s) {
    int n = 0;
    while (*s >= '0' && *s <= '9') n = n * 10 + (*s++ - '0');
    return n;
}

int line_number(const char *s, const char *end) {
    int n = 0;
    while (s < end && *s >= '0' && *s <= '9') n = n * 10 + (*s++ - '0');
    return n;
}

// The overview directory (hash: its subdirectory h, -1 none), with a final "/".
const char *xover_dir(int h) {
    static char buf[kPath + 16];
    const char *dir = config_get(C_XOVER_DIR);
    char base[kPath];
    if (*dir) snprintf(base, sizeof base, "%.200s/", dir);
    else snprintf(base, sizeof base, "%s", file_work(""));
    if (h >= 0) snprintf(buf, sizeof buf, "%s%d/", base, h);
    else snprintf(buf, sizeof buf, "%s", base);
    return buf;
}

// One line of at most kLineRead bytes; 0 at the end of the file. *complete
// tells whether it ended in LF; a CR LF end is turned into LF.
int read_line(FILE *f, char *buf, int *len, bool *complete) {
    if (!fgets(buf, kLineRead + 1, f)) return 0;
    int n = static_cast<int>(strlen(buf));
    *complete = n > 0 && buf[n - 1] == '\n';
    if (*complete && n >= 2 && buf[n - 2] == '\r') {
        buf[n - 2] = '\n';
        buf[--n] = '\0';
    }
    *len = n;
    return 1;
}

void skip_rest_of_line(FILE *f) {
    int c;
    while ((c = getc(f)) != EOF && c != '\n') {
    }
}

void copy_file(const char *from, const char *to) {
    FILE *in = fopen(from, "rbe");
    if (!in) return;
    FILE *out = fopen(to, "wbe");
    if (out) {
        char buf[8192];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, in)) > 0) fwrite(buf, 1, n, out);
        fclose(out);
    }
    fclose(in);
}

// Line starts met in the open file, one per block of kMarkEvery numbers
// (the lowest number of the block read): a search for a number a little
// above one starts there, without a probe of the file. They describe the
// file open now, whose lines never move (files are replaced by a rename,
// never rewritten in place), and go when it is closed.
constexpr int kMarkEvery = 8;         // tuning: numbers per block of one mark
constexpr int kMarkNear = 16;         // tuning: a mark this far below still saves the probes
constexpr size_t kMarksMax = 1 << 16; // tuning: marks kept (half a million lines' worth, a few MB)
struct Mark {
    int n;
    long long at;
};
std::unordered_map<int, Mark> marks;
int mark_block = -1;  // the block marked last, so a read in sequence looks a block up once

void add_mark(int n, long long at) {
    int b = n / kMarkEvery;
    if (b == mark_block || n < 0) return;
    mark_block = b;
    if (marks.size() >= kMarksMax) marks.clear();
    auto [it, added] = marks.try_emplace(b, Mark{n, at});
    if (!added && n < it->second.n) it->second = Mark{n, at};
}

// The mark to read on from for num, null when none is near enough below it.
const Mark *near_mark(int num) {
    for (int b = num / kMarkEvery; b >= num / kMarkEvery - 1 && b >= 0; b--) {
        auto it = marks.find(b);
        if (it != marks.end() && it->second.n <= num && num - it->second.n <= kMarkNear) return &it->second;
    }
    return nullptr;
}

// The size of the open file as the search last took it, with the second
// and the group's marks then: the search only estimates where a line lies
// and checks what it finds, and within a second in which the group took
// no article its file has not grown by any line a reader may ask for. A
// search in a group that took articles since (their lines appended by
// another process, past the size taken) takes the size again, so as not
// to give up at a stale end and read the file from its start.
long long size_seen = -1;
time_t size_when;
int size_high, size_count;

void close_file() {
    // The lines still buffered reach the file here: a disk that refuses
    // them stops the intake, as a failed store does (a cut last line is cut
    // off when the file is next opened for appending).
    if (fxov && fclose(fxov) != 0 && xov_write) {
        filemsg("Failed writing xover file {%.200s}\n", xov_grp >= 0 ? file_xover(xov_grp) : "");
        lib_setpaused();
    }
    fxov = nullptr;
    size_seen = -1;
    marks.clear();
    mark_block = -1;
}

// The open file's size for a search of a group with these marks, -1 when
// it cannot be had.
long long file_size(int high, int count) {
    time_t now = lib_time();
    if (size_seen >= 0 && size_when == now && size_high == high && size_count == count) return size_seen;
    struct stat st;
    if (fstat(fileno(fxov), &st) != 0) return -1;
    size_seen = st.st_size;
    size_when = now;
    size_high = high;
    size_count = count;
    return size_seen;
}

void drop_corrupt(int g) {
    const char *path = file_xover(g);
    filemsg("Error reading xover file, deleting it {%.200s} \n", path);
    close_file();
    if (!bug_copied) {
        bug_copied = true;
        const char *bug = file_log("xover2.bug");
        imsg("Copying corrupt xover file to (%.200s)\n", bug);
        char src[kPath];
        snprintf(src, sizeof src, "%s", path);
        copy_file(src, bug);
    }
    xov_first = xov_lastread = -1;
    unlink(file_xover(g));
}

// Reads forward to the line of num; null when the file has none.
String xov_read_one(int g, int num) {
    for (;;) {
        const char *line;
        int len;
        bool complete;
        if (!rd_line(&line, &len, &complete)) {
            xov_last = xov_lastread < 0 ? 0 : xov_lastread;
            return nullptr;
        }
        if (!complete) {
            if (is_readonly()) {
                imsg("Incomplete line, ok as file may not be flushed (item=%d+1) (%.200s)\n",
                     xov_lastread, group_name(g));
                continue;
            }
            if (get_expire_mode() && config_true(C_SPAWN_EXPIRE)) {
                imsg("Incomplete line during expire, ok as file may not be flushed "
                     "(item=%d+1) (%.200s)\n",
                     xov_lastread, group_name(g));
                continue;
            }
            drop_corrupt(g);
            return nullptr;
        }
        int n = line_number(line, line + len);
        add_mark(n, rd_at + (line - freadbf));
        if (xov_atstart) xov_first = n;
        xov_atstart = false;
        if (n < xov_lastread) {
            wmsg("xov: Xover file out of order (3) ? %.200s:%d %d %lld\n", group_name(g), n,
                 xov_lastread, rd_tell());
            xidle_sort(g);
            return nullptr;
        }
        xov_lastread = n;
        xov_gap1 = xov_gap2;
        xov_gap2 = n;
        if (n > num) return nullptr;
        if (n < num) continue;
        // The text without its line end (LF, or CR LF as a reader also takes), then CR LF.
        int text = len - 1;
        if (text > 0 && line[text - 1] == '\r') text--;
        String out = result();
        str_setsize(out, 0);
        str_expand(out, text + 3);
        char *o = str_s(out);
        memcpy(o, line, text);
        o[text] = '\r';
        o[text + 1] = '\n';
        str_setlen(out, text + 2);
        return out;
    }
}

// Reads a probe at pos: the number of the first whole line after it and that
// line's offset. 0 at the end of the file or without a line end.
int probe(long long pos, int *n, long long *line_at) {
    static char buf[kProbe + kProbeMore + 1];
    if (pos < 0) return 0;
    ssize_t r = pread(fileno(fxov), buf, kProbe, pos);
    if (r <= 0) return 0;
    size_t got = static_cast<size_t>(r);
    buf[got] = '\0';
    char *lf = static_cast<char *>(memchr(buf, '\n', got));
    // The line after the LF must be in the buffer up to its tab.
    if (!lf || !memchr(lf, '\t', buf + got - lf)) {
        ssize_t more = pread(fileno(fxov), buf + got, kProbeMore, pos + static_cast<long long>(got));
        if (more <= 0) return 0;
        got += static_cast<size_t>(more);
        buf[got] = '\0';
        lf = static_cast<char *>(memchr(buf, '\n', got));
        if (!lf) return 0;
    }
    *n = line_number(lf + 1);
    *line_at = pos + (lf + 1 - buf);
    return 1;
}

// Places the file on the start of line n at offset at: the next read is that line.
void place_at(long long at, int n) {
    // The lines skipped are not known to be absent: the gap pair starts
    // again with the line found.
    rd_seek(at);
    xov_atstart = false;
    xov_lastread = n - 1 < -1 ? -1 : n - 1;
    xov_gap2 = n;
}

// Places the file so that reading forward soon reaches num. The search lands
// exactly on the start of the line it found, so the next read is that line.
void xover_seek(int g, int num) {
    if (const Mark *m = near_mark(num)) {
        place_at(m->at, m->n);
        return;
    }
    int count = group_rawrange(g);
    int high = group_getend(g);
    long long size = file_size(high, count);
    if (size < 0) return;
    if (count <= 9) return;
    long long per = size / count;
    long long pos = per * (count - (high - num));
    if (pos <= 99) return;
    long long lo = 0, hi = size, line_at = 0;
    int probes = 0, n = 0;
    bool found = false, at_end = false;
    // The nearest line found below num: reading on from it reaches num as
    // surely as reading from the start, where a search that stepped past its
    // bounds would otherwise go back to (lines of uneven length make it do so
    // often, and every reader of the group then reads the file from its start).
    long long below_at = -1;
    int below_n = 0;
    while (probes < kMaxProbes) {
        probes++;
        if (!probe(pos, &n, &line_at)) {
            at_end = true;
            break;
        }
        if (n > num) {
            hi = pos;
            pos -= (n - num + 1) * per;
            if (pos <= lo) break;
        } else if (n >= num - 5) {
            found = true;
            break;
        } else {
            if (n > below_n || below_at < 0) {
                below_at = line_at;
                below_n = n;
            }
            lo = pos;
            pos += (num - n + 1) * per;
            if (pos >= hi) break;
        }
        if (hi - lo <= 99) break;
    }
    if (!found) {
        if (probes > 7 && !at_end) imsg("Searching failed, thats odd\n");
        if (below_at < 0) {
            rd_seek(0);
            xov_lastread = -1;
            xov_atstart = true;
            return;
        }
        line_at = below_at;
        n = below_n;
    }
    place_at(line_at, n);
    if (n > num) emsg("xov_seek odd %.200s %d > %d\n", group_name(g), n, num);
    dmsg("xover: Seeks %d\n", probes);
}

// Cuts a torn last line off a file about to be appended to.
void cut_torn_tail(FILE *f, const char *path) {
    int fd = fileno(f);
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size == 0) return;
    char c;
    if (pread(fd, &c, 1, st.st_size - 1) != 1 || c == '\n') return;
    off_t keep = st.st_size - 1;
    char buf[4096];
    while (keep > 0) {
        off_t from = keep > static_cast<off_t>(sizeof buf) ? keep - sizeof buf : 0;
        ssize_t got = pread(fd, buf, keep - from, from);
        if (got <= 0) break;
        char *lf = static_cast<char *>(memrchr(buf, '\n', got));
        if (lf) {
            keep = from + (lf - buf) + 1;
            break;
        }
        keep = from;
    }
    wmsg("xover: cutting a torn last line off {%.200s} at %lld\n", path,
         static_cast<long long>(keep));
    if (ftruncate(fd, keep) != 0) filemsg("xover: could not cut {%.200s} \n", path);
}

int open_append(int g) {
    const char *path = file_xover(g);
    if (is_debug()) dmsg("xover: Open write {%.200s} %d\n", path, g);
    stat_start(X_XOPEN);
    // Read as well as append: the tail is looked at before the first write.
    fxov = fopen(path, "a+e");
    if (!fxov && errno == ENOENT && config_true(C_XOVER_HASH)) {
        lib_createdir(path);
        fxov = fopen(path, "a+e");
    }
    stat_end(X_XOPEN);
    if (!fxov) {
        filemsg("Cannot append to {%.200s} \n", path);
        return 0;
    }
    cut_torn_tail(fxov, path);
    xov_write = 1;
    xov_grp = g;
    return 1;
}

// Copies a line for the file: cut at its first CR LF, which becomes LF.
// 0 (nothing to write) for a line without CR LF.
int file_line(String line, char *out, int *len) {
    int n = str_len(line) < kLineCopy ? str_len(line) : kLineCopy;
    const char *crlf = static_cast<const char *>(memmem(str_s(line), n, "\r\n", 2));
    if (!crlf) return 0;
    int k = static_cast<int>(crlf - str_s(line));
    memcpy(out, str_s(line), k);
    out[k] = '\n';
    out[k + 1] = '\0';
    *len = k + 1;
    return 1;
}

void item_xhash_write(int g, int num, String line) {
    if (str_len(line) >= kHashLine) {
        dmsg("xhash: don't write if is too long %d bytes\n", str_len(line));
        return;
    }
    if (num < group_getfrom(g)) {
        dmsg("xhash: Don't write downloading message\n");
        return;
    }
    static char text[kLineCopy + 2];
    int len;
    if (!file_line(line, text, &len)) return;
    char err[100] = "";
    if (!xhash_add(group_getgroupid(g), num, text, len, err)) imsg("xhash_write %s\n", err);
}

int item_xhash_expire(int g) {
    return xhash_expire(g, group_getgroupid(g), group_getstart(g), group_getend(g), 0);
}

String build_from_head(int g, int num) {
    long long t0 = lib_mono_coarse_ns();
    String head = item_head(g, num);
    xs_db += lib_mono_coarse_ns() - t0;
    xs_ndb++;
    if (!head) return nullptr;
    return xover_make(head, num);
}

// A line had to be built for an article of the group: the file has gaps
// (the article lies well inside the group), or it can never get the line by
// an append: the file starts after the article (the group kept no overview
// when it came), or, with the write-behind cache on, no built line is
// appended at all. Every read would build the line again, so the
// background sort files the group's lines.
void check_gaps(int g, int num, String line, bool ondemand) {
    if (!group_isxover(g) || group_getxsort(g)) return;
    int count = group_rawrange(g);
    int high = group_getend(g), low = group_getfrom(g);
    bool inside = count > 100 && num < high - 100 && num < high - count / 5 && num > low + 100 &&
                  num > low + count / 2;
    bool before_file = xov_grp == g && xov_first >= 0 && num < xov_first;
    bool unfiled = !ondemand && (wcache_on() || before_file);
    if (!inside && !unfiled) return;
    if (str_len(line) < kGapLine) {
        if (!inside) {
            if (!config_true(C_XOVER_NOIDLE))
                imsg("xover: line of %.200s:%d built from its head, sorting the group's file\n",
                     group_name(g), num);
            xidle_sort(g);
        } else if (config_true(C_XOVER_NOIDLE)) {
            wmsg("NOT Sorting xover for (%.200s) as it seems to have gaps %d/%d/%d r=%d len=%d\n",
                 group_name(g), low, num, high, count, str_len(line));
        } else {
            wmsg("Sorting xover for (%.200s) as it seems to have gaps %d/%d/%d r=%d len=%d\n",
                 group_name(g), low, num, high, count, str_len(line));
            xidle_sort(g);
        }
    }
    group_setxsort(g, 1);
}

String xitem_xover_hash(int g, int num) {
    group_hitxover(g);
    wcache_write_one(g, -1);
    static char buf[kLineRead + 4];
    int len = 0;
    char err[100] = "";
    String line = nullptr;
    if (xhash_get(group_getgroupid(g), num, buf, kLineRead, &len, err) && len > 0) {
        line = result();
        while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r')) len--;
        str_copys(line, buf, len);
        str_adds(line, "\r\n", 2);
    } else if (err[0]) {
        imsg("hash_get: %s\n", err);
    }
    if (!line) {
        line = build_from_head(g, num);
        if (!line) return nullptr;
        item_xover_write(g, num, line, 0);
    }
    xcache_store(g, num, line);
    xcache_miss();
    return line;
}

// The line when the read cache does not hold it.
String xitem_xover(int g, int num, int flag) {
    if (config_true(C_XOVER_XHASH)) return xitem_xover_hash(g, num);
    bool ondemand = config_true(C_XOVER_ONDEMAND);
    String line = nullptr;
    if (!ondemand) {
        wcache_write_one(g, -1);
        line = item_xover_read(g, num, flag);
        if (line) xs_nfile++;
    }
    if (!line) {
        line = build_from_head(g, num);
        if (!line) return nullptr;
        if (!ondemand && !wcache_on()) item_xover_write(g, num, line, 0);
        check_gaps(g, num, line, ondemand);
    }
    xcache_store(g, num, line);
    xcache_miss();
    return line;
}

// ---- Rewrites ------------------------------------------------------------------------

// The group's indexed numbers from `from` on, every one: a line left out
// here is gone from the new file.
std::vector<int> list_numbers(int g, int from) {
    std::vector<int> nums;
    int n = g_list_start(g);
    if (n >= 0 && n < from) n = g_list_search(from);
    for (; n >= 0; n = g_list_next())
        if (n >= from) nums.push_back(n);
    return nums;
}

void replace_file(const char *tmp, int g) {
    char target[kPath];
    snprintf(target, sizeof target, "%s", file_xover(g));
    if (rename(tmp, target) != 0) {
        imsg("Rename to %.200s failed\n", target);
        unlink(tmp);
    }
}

struct Rewrite {
    bool idle;         // the background sort's rewrite
    Continue *cont;
    const char *newname;
};

// Writes one line to the new file; its length, 0 when nothing was written.
int write_new(FILE *out, String line, const char *path) {
    static char text[kLineCopy + 2];
    int len;
    if (!file_line(line, text, &len)) return 0;
    if (fwrite(text, 1, len, out) != static_cast<size_t>(len))
        filemsg("Failed writing new xover file {%.200s} please delete it\n", path);
    xov_total += len;
    return len;
}

// The line of one indexed article for the new file: copied from the old file,
// or built from the head. Null when neither can be had.
String rewrite_line(const Rewrite &rw, int g, int n, bool first) {
    group_xov_nohits(1);
    String line = item_xover_read(g, n, first ? 0 : 1);
    group_xov_nohits(0);
    if (line) {
        if (rw.idle) sort_counts.ncopy++;
        else xover_ncopy++;
        return line;
    }
    String head = item_head(g, n);
    if (!head) {
        if (rw.idle) sort_counts.nmiss++;
        else dmsg("xov: fill in failed %.200s:%d\n", group_name(g), n);
        return nullptr;
    }
    if (!rw.idle) {
        xover_nfill++;
        imsg("xov: fill in %.200s:%d %d\n", group_name(g), n, str_len(head));
    }
    line = xover_make(head, n);
    if (rw.idle) {
        if (str_len(line) > kLineWrite) {
            sort_counts.nmiss2++;
            return nullptr;
        }
        sort_counts.nfill++;
    }
    return line;
}

// The rewrite of one group from its article index: 1 done, 0 stopped for time.
int rewrite_group(const Rewrite &rw, int g) {
    Continue &c = *rw.cont;
    bool continued = c.g >= 0;
    if (continued) g = c.g;
    in_expire_xover = 1;
    wcache_write_one(g, -1);
    char path[kPath];
    snprintf(path, sizeof path, "%s", rw.newname);
    FILE *out = fopen(path, continued ? "ae" : "we");
    const char *kind = rw.idle ? "Idle Expire" : "Expire";
    if (continued) imsg("%s xover group %.200s, upto %d\n", kind, group_name(g), c.num);
    else wmsg("%s xover group %.200s\n", kind, group_name(g));
    if (!out) {
        filemsg("Couldn't write to %.200s\n", path);
        in_expire_xover = 0;
        c.g = -1;
        return 1;
    }
    std::vector<int> nums = list_numbers(g, continued ? c.num : 0);
    long long slice = expire_slice_start();
    bool check_time = rw.idle || !get_expire_mode();
    for (size_t i = 0; i < nums.size(); i++) {
        if (i > 50 && i % 20 == 19 && check_time &&
            expire_slice_over(slice, static_cast<int>(i), kRewriteShare)) {
            c.g = g;
            c.num = nums[i];
            in_expire_xover = 0;
            fclose(out);
            return 0;
        }
        if (String line = rewrite_line(rw, g, nums[i], i == 0)) write_new(out, line, path);
    }
    item_xover_close();
    reset_position();
    xov_grp = -1;
    if (fclose(out) != 0) filemsg("Failed writing new xover file {%.200s} please delete it\n", path);
    replace_file(path, g);
    c.g = -1;
    in_expire_xover = 0;
    return 1;
}

}  // namespace

// ---- Reading ---------------------------------------------------------------------------

// Only the lines read from a file or built are timed: a line from the read
// cache costs less than the two clock readings.
String item_xover(int g, int num, int flag) {
    if (g < 0) return nullptr;
    if (String hit = xcache_get(g, num)) {
        xcache_hit();
        return hit;
    }
    long long t0 = lib_mono_coarse_ns();
    String s = xitem_xover(g, num, flag);
    xs_tot += lib_mono_coarse_ns() - t0;
    return s;
}

String item_xover_read(int g, int num, int flag) {
    if (config_true(C_XOVER_XHASH)) {
        emsg("item_xover_read called by mistake\n");
        vopal_exit("item_xover_read wrong call", __FILE__, __LINE__);
    }
    if (g < 0) return nullptr;
    if (!group_hitxover(g)) {
        dmsg("xover: no overview kept for %.200s\n", group_name(g));
        return nullptr;
    }
    if (xov_grp == g) {
        if (num > xov_gap1 && num < xov_gap2) {
            dmsg("xover: Inside gap so not reading %s %d %d %d\n", group_name(g), num, xov_gap1,
                 xov_gap2);
            return nullptr;
        }
        if (xov_last >= 0 && num > xov_last) return nullptr;
    }
    if (!(fxov && xov_grp == g && !xov_write)) {
        item_xover_close();
        const char *path = file_xover(g);
        stat_start(X_XOPEN);
        fxov = fopen(path, "re");
        stat_end(X_XOPEN);
        xov_grp = g;
        xov_write = 0;
        reset_position();
        if (!fxov) {
            fimsg("Couldn't find a {%.200s} file so I will create it\n", path);
            xov_last = 0;
            return nullptr;
        }
        rd_seek(0);
    }
    if (xov_first >= 0 && num < xov_first) return nullptr;
    if (num <= xov_lastread) {
        dmsg("xover: Seek Start %d %d\n", num, xov_lastread);
        rd_seek(0);
        xov_lastread = -1;
        xov_atstart = true;
    }
    // A caller reading in sequence (flag) is trusted only while the file is
    // where it expects it: after a line from the cache, or another reader of
    // the group, the file may be far behind or rewound, and reading on from
    // there would pass every line in between.
    (void)flag;
    if (num - xov_lastread > kSeekAfter && !config_true(C_XOVER_SEEK_DISABLE)) xover_seek(g, num);
    return xov_read_one(g, num);
}

// ---- Writing ---------------------------------------------------------------------------

void item_xover_write(int g, int num, String line, int force) {
    if (!group_isxover(g)) {
        dmsg("xover: not keeping overview for %.200s\n", group_name(g));
        return;
    }
    if (config_true(C_XOVER_XHASH)) {
        item_xhash_write(g, num, line);
        return;
    }
    if (is_readonly() || str_len(line) > kLineWrite || num < group_getfrom(g)) return;
    if (xov_grp == g && !force && !(xov_last >= 0 && num > xov_last)) return;
    if (fxov && (xov_grp != g || !xov_write)) item_xover_close();
    if (!fxov) {
        int keep_last = xov_grp == g ? xov_last : -1;
        if (!open_append(g)) return;
        xov_last = keep_last;
    }
    static char text[kLineCopy + 2];
    int len;
    if (!file_line(line, text, &len)) return;
    if (fwrite(text, 1, len, fxov) != static_cast<size_t>(len)) {
        filemsg("Failed writing xover file {%.200s} please delete it\n", file_xover(g));
        lib_setpaused();
    }
    if (!config_true(C_XOVER_MOVED)) diskuse_add(len);
    xov_total += len;
    xov_last = num;
}

void item_xover_close() {
    close_file();
    xhash_close();
}

void item_xover_reset() {
    item_xover_close();
    xov_grp = -1;
    xov_write = 0;
    reset_position();
}

void xover_reset() {
    close_file();
    rd_at = 0;
    rd_len = rd_pos = 0;
    rd_chunk = kReadFirst;
    rd_eof = false;
    xov_grp = -1;
    xov_write = 0;
    reset_position();
    in_expire_xover = 0;
    xov_total = 0;
    total_found = false;
    xover_nfill = xover_ncopy = 0;
    xs_tot = xs_db = 0;
    xs_nfile = xs_ndb = 0;
    bug_copied = false;
    sort_counts = XoverSortCounts{};
    cont_expire = cont_idle = Continue{};
}

void item_flush() {
    item_xover_close();
    diskuse_flush();
}

int item_in_expire_xover() { return in_expire_xover; }

// ---- Paths -------------------------------------------------------------------------------

const char *file_xover(int g) {
    static char buf[kPath];
    int gid = group_getgroupid(g);
    char name[40];
    snprintf(name, sizeof name, "x_%d.xov", gid);
    snprintf(buf, sizeof buf, "%s", file_xwork(name, gid));
    return buf;
}

const char *file_xwork(const char *name, int gid) {
    static char buf[kPath];
    char sub[300];
    const char *n = name;
    if (config_true(C_XOVER_HASH) && gid >= 0) {
        snprintf(sub, sizeof sub, "%d/%.200s", gid % 100, name);
        n = sub;
    }
    const char *dir = config_get(C_XOVER_DIR);
    if (*dir) snprintf(buf, sizeof buf, "%.200s/%.200s", dir, n);
    else snprintf(buf, sizeof buf, "%s", file_work(n));
    return buf;
}

const char *file_xov_new() { return file_xwork("xov.new", -1); }

// ---- Expiry rewrites -----------------------------------------------------------------------

int item_expire_xover(int g) {
    if (config_true(C_XOVER_XHASH)) return item_xhash_expire(g);
    if (cont_expire.g >= 0) g = cont_expire.g;
    if (config_true(C_XOVER_ONDEMAND)) {
        item_xover_reset();
        unlink(file_xover(g));
        cont_expire.g = -1;
        return 1;
    }
    if (cont_expire.g < 0) {
        in_expire_xover = 1;
        wcache_write_one(g, -1);
        if (!config_true(C_XOVER_EXPIRE_NORMAL) &&
            (config_true(C_XOVER_EXPIRE_FAST) || get_expire_mode())) {
            item_expire_xover_fast(g);
            return 1;
        }
    }
    char path[kPath];
    snprintf(path, sizeof path, "%s", file_xov_new());
    Rewrite rw{false, &cont_expire, path};
    if (!rewrite_group(rw, g)) return 0;
    imsg("Expire_xover returning\n");
    if (get_expire_mode()) {
        imsg("Tell master to patch this group\n");
        xtell_master_patch(group_name(g));
    }
    return 1;
}

int item_expire_xover_idle(int g) {
    char path[kPath + 2];
    snprintf(path, sizeof path, "%s2", file_xov_new());
    Rewrite rw{true, &cont_idle, path};
    return rewrite_group(rw, g);
}

int item_expire_xover_fast(int g) {
    int start = group_getstart(g), high = group_getend(g), count = group_getrange(g);
    item_xover_reset();
    char newpath[kPath], oldpath[kPath];
    snprintf(newpath, sizeof newpath, "%s", file_xov_new());
    snprintf(oldpath, sizeof oldpath, "%s", file_xover(g));
    FILE *out = fopen(newpath, "we");
    if (!out) {
        filemsg("Could not write (%.200s)\n", newpath);
        in_expire_xover = 0;
        return 1;
    }
    static char outbuf[kReadBuf];
    setvbuf(out, outbuf, _IOFBF, sizeof outbuf);
    FILE *in = fopen(oldpath, "re");
    if (!in) {
        fclose(out);
        unlink(newpath);
        in_expire_xover = 0;
        return 1;
    }
    setvbuf(in, freadbf, _IOFBF, sizeof freadbf);
    imsg("Expire Xover Fast %d->%d %d (%.200s)\n", start, high, count, group_name(g));
    int deleted = 0, kept = 0, prev = -1, len;
    bool complete;
    while (read_line(in, line_buf, &len, &complete)) {
        if (!complete) {
            int c = feof(in) ? EOF : getc(in);
            if (c == EOF) {
                imsg("Corrupt but at end of file so thats ok (%.200s) (%.200s)\n", group_name(g),
                     oldpath);
                fclose(in);
                fclose(out);
                unlink(newpath);
                in_expire_xover = 0;
                return 1;
            }
            imsg("Corrupt line in xover file, group %.200s %.200s\n", group_name(g), oldpath);
            if (c != '\n') skip_rest_of_line(in);
            continue;
        }
        int n = line_number(line_buf);
        if (n < prev) continue;
        if (n < high - count - 10) {
            deleted++;
            continue;
        }
        fwrite(line_buf, 1, len, out);
        xov_total += len;
        kept++;
        prev = n;
    }
    fclose(in);
    if (fclose(out) != 0) filemsg("Failed writing new xover file {%.200s} please delete it\n", newpath);
    reset_position();
    replace_file(newpath, g);
    imsg("Expire_xover returning deleted %d items, left %d\n", deleted, kept);
    in_expire_xover = 0;
    return 1;
}

XoverSortCounts *xover2_counts() { return &sort_counts; }

// ---- Totals ------------------------------------------------------------------------------

namespace {
void scan_dir(int h) {
    char path[kPath + 16];
    snprintf(path, sizeof path, "%s", xover_dir(h));
    lib_createdir(path);
    imsg("xover: Scanning disk for xover files hash=%d\n", h);
    Sary a = s_alloc();
    s_wild(a, path, "*.xov");
    for (int i = 0; i < s_len(a); i++) {
        const char *name = s_line(a, i);
        if (strlen(name) <= 3) continue;
        char file[kPath * 2];
        snprintf(file, sizeof file, "%s%s", path, name);
        int g = gid_to_group(line_number(name + 2));
        if (g >= 0 && !group_isxover(g) && !is_readonly()) {
            imsg("Removing xover file that is no longer used (%.200s)\n", file);
            unlink(file);
            continue;
        }
        long long size = lib_filesize(file);
        if (size > 0) xov_total += size;
    }
    s_free(a);
}
}  // namespace

void xov_total_find() {
    if (total_found) return;
    total_found = true;
    xov_total = 0;
    if (config_true(C_XOVER_HASH)) {
        for (int h = 0; h < 100; h++) scan_dir(h);
    } else {
        scan_dir(-1);
    }
    imsg("xover: total storage is %lld\n", xov_total);
}

int xov_total_get() {
    if (xov_total == 0) xov_total_find();
    long long kb = xov_total / 1000;
    return kb < 0 ? 0 : static_cast<int>(kb);
}

void xov_total_clear() {
    xov_total = 0;
    xover_nfill = xover_ncopy = 0;
}

const char *xov_expire_status() {
    static char buf[100];
    snprintf(buf, sizeof buf, "fillin %d, copy %d", xover_nfill, xover_ncopy);
    return buf;
}

const char *item_xover_status() {
    static char buf[600];
    int nfile = xs_nfile ? xs_nfile : 1;
    int ndb = xs_ndb ? xs_ndb : 1;
    snprintf(buf, sizeof buf, "Xover %ds, xov=%ds/%d=%3.3f item=%ds/%d=%3.3f\r\n",
             static_cast<int>(xs_tot / 1000000000LL), 0, nfile, 0.0 / nfile,
             static_cast<int>(xs_db / 1000000000LL), ndb, static_cast<double>(xs_db) / 1e9 / ndb);
    return buf;
}
