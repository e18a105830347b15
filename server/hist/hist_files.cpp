// hist_files.cpp: the history files, the page set and its order file, the
// index file history.idx, start-up and the read-only servers' catch-up.
// Lines and look-ups are in hist.cpp.
//
// Files in the history directory (all fixed words little-endian int32):
//   history.dat            the lines, paging off
//   hist0000.dat ..        the pages, paging on; each holds whole lines
//   hist.ord               256 words: entry i is page i's age rank (1 oldest), -1 unused;
//                          rewritten whole through hist.ord_new and a rename
//   history.idx            version 5: words 5,5,5, hist_size,hist_size,0, then records
//                          {chain, offset, match}; version 7: 7,7,7,7,
//                          hist_size,hist_size,0,0, then {chain, offset, match, page}
//   history.idx_tmp        an index being built from the lines, renamed over history.idx
//
// Before touching it:
// - Order on disk: a line is written (and in the kernel) before its index
//   record is buffered; records follow in batches. A kill -9 therefore loses
//   at most records, never lines, and start-up indexes the lines that follow
//   the last indexed line of each page (recover_tail).
// - history.idx is only appended to in whole records: a cut record left by a
//   failed write is trimmed before the next append, and a failed append keeps
//   its records buffered for the next flush.
// - The writer keeps the current file open for reading and appending at once
//   (O_RDWR | O_APPEND), so look-ups read the lines it has just written.
// Main thread only, under M_MAIN.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/path.h"
#include "server/store/db.h"
#include "server/hist/hist.h"
#include "server/hist/hist_int.h"
#include "server/proc/proc.h"

HistFiles hf;

namespace {

constexpr int kFlushAdds = 798;  // index records written per batch (tuning)
constexpr size_t kIdxFlushWords = 3000;
constexpr int kOpenTries = 3600;       // one a second: an hour of retries
constexpr int kIdxReadRecs = 1000;     // records per read of history.idx
constexpr int kScanBlock = 1 << 16;    // bytes per read when indexing lines
constexpr int kMaxHistSize = 1 << 27;  // a chain count above this is a damaged header
constexpr char kDat[] = "history.dat";
constexpr char kIdx[] = "history.idx";
constexpr char kIdxBuild[] = "history.idx_tmp";
constexpr char kOrd[] = "hist.ord";
constexpr char kOrdNew[] = "hist.ord_new";

std::vector<uint32_t> ibf;  // records (and perhaps a header) waiting for history.idx
bool ibf_header = false;    // ibf starts with a header: the file must be empty
const char *idx_target = kIdx;
long long catchupfz = 0;        // bytes of history.idx loaded (whole records only)
int adds = 0;                   // lines written since the last flush
int dropped = 0;                // lines refused by HIST_MAX since the last flush
bool adds_held = false;         // hist_hold_adds: the files are being switched
bool held_told = false;         // ... and a refusal has been logged
long long idx_max[kHistPages];  // highest indexed offset per page, -1 none

void put32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}
uint32_t get32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

long long conf_num(int key) {
    const char *v = config_get(key);
    while (*v == ' ' || *v == '\t') v++;
    long long n = 0;
    std::from_chars(v, v + strlen(v), n);
    return n;
}

std::string hpath(const char *name) { return file_hist(name); }

const char *page_name(int page) {
    static char buf[32];
    snprintf(buf, sizeof buf, "hist%04d.dat", page);
    return buf;
}

int header_bytes() { return hf.hwords == 4 ? 32 : 24; }
int record_bytes() { return hf.hwords * 4; }

void push_header() {
    for (int i = 0; i < hf.hwords; i++) ibf.push_back((uint32_t)hf.hver);
    ibf.push_back((uint32_t)hist_size);
    ibf.push_back((uint32_t)hist_size);
    ibf.push_back(0);
    if (hf.hwords == 4) ibf.push_back(0);
}

bool write_all(int fd, const void *data, size_t n) {
    const char *p = (const char *)data;
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// Calls f(line, length, offset) for every whole line from start to the end of
// the file; a last line without its line feed is left alone (it is being
// written, or was cut by a crash).
template <class F>
void scan_file(int fd, long long start, F f) {
    std::vector<char> buf(kScanBlock);
    std::string carry;
    long long pos = start, line_off = start;
    bool skipping = false;
    for (;;) {
        ssize_t n = pread(fd, buf.data(), buf.size(), pos);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) emsg("Error reading history file, PANIC\n");
        if (n <= 0) return;
        const char *p = buf.data(), *end = p + n;
        while (p < end) {
            const char *lf = (const char *)memchr(p, '\n', end - p);
            if (!lf) {
                if (!skipping) carry.append(p, end - p);
                if (carry.size() > (size_t)kHistLineMax) {
                    emsg("fatal: Error in history file - long too line - skipping line {%.50s}\n",
                         carry.c_str());
                    carry.clear();
                    skipping = true;
                }
                break;
            }
            if (skipping) {
                skipping = false;
            } else if (carry.empty()) {
                f(p, (size_t)(lf - p), line_off);
            } else {
                carry.append(p, lf - p);
                f(carry.data(), carry.size(), line_off);
                carry.clear();
            }
            line_off = pos + (lf - buf.data()) + 1;
            p = lf + 1;
        }
        pos += n;
    }
}

// Indexes one line found in page `page` at `off`; 1 when it was indexed.
int index_line(const char *line, size_t len, long long off, int page) {
    const char *tab = (const char *)memchr(line, '\t', len);
    if (!tab || tab == line) {
        emsg("fatal: history file corrupt, no tab found \n");
        return 0;
    }
    char id[501];
    size_t il = std::min((size_t)(tab - line), sizeof id - 1);
    memcpy(id, line, il);
    id[il] = 0;
    int match;
    int chain = hist_hash(id, hist_size, &match);
    hist_idx_add(chain, (unsigned)off, match, page);
    return hist_addone(chain, (unsigned)off, match, page);
}

// The pages in use in page-number order, or the single file as page 0.
template <class F>
void each_open_file(F f) {
    if (!hf.page_size) {
        if (hf.h_his >= 0) f(hf.h_his, 0);
        return;
    }
    for (int p = 0; p < kHistPages; p++)
        if (hf.hfiles[p].ord >= 1 && hf.hfiles[p].file >= 0) f(hf.hfiles[p].file, p);
}

long long total_bytes() {
    long long total = 0;
    each_open_file([&](int fd, int) { total += hist_file_length(fd); });
    return total;
}

// A read-only server builds its index in memory only: history.idx is the
// writer's.
int build_index() {
    imsg("hist: No index found, building one from scratch\n");
    const bool writer = !is_readonly();
    long long total = total_bytes();
    hist_size = (int)std::clamp<long long>(total / 500, 10000, 600000);
    if (!hx_start(total / 80)) {
        emsg("fatal: Out of Memory in history");
        return 0;
    }
    if (writer) unlink(hpath(kIdxBuild).c_str());
    idx_target = kIdxBuild;
    ibf.clear();
    push_header();
    ibf_header = true;
    int n = 0;
    each_open_file([&](int fd, int page) {
        scan_file(fd, 0, [&](const char *line, size_t len, long long off) {
            n += index_line(line, len, off, page);
        });
    });
    imsg("hist: Num records %d \n", n);
    int ok = hist_idx_flush();
    idx_target = kIdx;
    if (writer && ok && rename(hpath(kIdxBuild).c_str(), hpath(kIdx).c_str()) != 0)
        filemsg("hist: cannot rename %s to %s\n", kIdxBuild, kIdx);
    int fd = hist_raw_open(kIdx, O_RDONLY, 0);
    catchupfz = fd >= 0 ? hist_file_length(fd) : 0;
    hist_raw_close(fd);
    return 1;
}

// Lines that reached a page after its last indexed line (records lost to a
// kill -9 before their batch was written) are indexed now.
void recover_tail() {
    int found = 0;
    each_open_file([&](int fd, int page) {
        long long from = 0;
        if (idx_max[page] >= 0) {
            if (!hr_line_at(fd, idx_max[page])) return;
            from = hist_upto();
        }
        scan_file(fd, from, [&](const char *line, size_t len, long long off) {
            found += index_line(line, len, off, page);
        });
    });
    if (!found) return;
    wmsg("hist: %d lines were missing from history.idx, indexed them now\n", found);
    hist_idx_flush();
}

// Reads whole records from fd (positioned at a record boundary) into the
// index; returns the bytes of whole records read.
long long load_records(int fd, long long limit, const char *corrupt) {
    const int rec = record_bytes();
    std::vector<unsigned char> buf((size_t)rec * kIdxReadRecs);
    std::vector<HxRec> batch;
    batch.reserve(kIdxReadRecs);
    long long done = 0;
    size_t have = 0;
    while (limit < 0 || done < limit) {
        ssize_t n = read(fd, buf.data() + have, buf.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += (size_t)n;
        size_t whole = have / rec * rec;
        batch.clear();
        for (size_t off = 0; off < whole; off += rec) {
            const unsigned char *r = buf.data() + off;
            int chain = (int)get32(r), match = (int)get32(r + 8);
            unsigned pnt = get32(r + 4);
            int page = rec == 16 ? (int)get32(r + 12) : 0;
            if (chain < 0 || chain >= hist_size || page < 0 || page >= kHistPages ||
                match <= -kHistMatchMod || match >= kHistMatchMod) {
                emsg(corrupt, (int)((done + off) / 4), chain, (int)pnt);
                continue;
            }
            batch.push_back(HxRec{chain, match, pnt, page});
            idx_max[page] = std::max<long long>(idx_max[page], pnt);
        }
        if (!hx_insert_batch(batch.data(), (int)batch.size())) {
            emsg("fatal: Out of Memory in history used %d \n", (int)(hx_entries() * 12));
            return done;
        }
        done += (long long)whole;
        memmove(buf.data(), buf.data() + whole, have - whole);
        have -= whole;
    }
    return done;
}

// Normalises the ranks read from hist.ord to 1..file_count in their order,
// so that a damaged file cannot leave a page unreachable or two of one rank.
void compact_ranks() {
    std::vector<std::pair<int, int>> inuse;
    for (int p = 0; p < kHistPages; p++)
        if (hf.hfiles[p].ord >= 1) inuse.emplace_back(hf.hfiles[p].ord, p);
    std::sort(inuse.begin(), inuse.end());
    for (size_t i = 0; i < inuse.size(); i++) hf.hfiles[inuse[i].second].ord = (int)i + 1;
    hf.file_count = (int)inuse.size();
}

void page_fresh(int page) {
    int fd = hist_raw_open(page_name(page), O_WRONLY | O_CREAT, 0770);
    if (fd < 0) return;
    if (hist_file_length(fd) > 0) {
        wmsg("hist: page %s was out of use but not empty, emptied it\n", page_name(page));
        if (ftruncate(fd, 0) != 0) filemsg("hist: cannot empty %s\n", page_name(page));
    }
    hist_raw_close(fd);
}

// Appends the line at the end of the current file, rolling to a new page
// first when it would fill this one. *off is where the line starts.
bool append_line(const char *line, size_t len, unsigned *off) {
    if (adds_held) {
        // The file open here is on its way out: a line in it would be lost.
        if (!held_told) emsg("hist: the history files are being switched, new lines wait\n");
        held_told = true;
        return false;
    }
    if (len > (size_t)kHistGroupsMax) wmsg("hist: very long line in history %d \n", (int)len);
    if (!hf.writable) {
        hist_close();
        hist_open_files(0);
    }
    if (!hf.writable || hf.h_his < 0) return false;
    if (hf.page_size && hf.file_size > 0 && (unsigned long long)hf.file_size + len >= hf.page_size)
        hist_new_file();
    if (!hf.writable || hf.h_his < 0) return false;
    *off = hf.file_size;
    if (!write_all(hf.h_his, line, len)) {
        emsg("History write failed (%d)\n", hf.h_his);
        // A cut line would join the next one: take it back off.
        if (ftruncate(hf.h_his, hf.file_size) != 0) filemsg("hist: cannot trim a cut line\n");
        return false;
    }
    hr_appended(hf.h_his, *off, line, len);
    hf.file_size += (unsigned)len;
    return true;
}

}  // namespace

// ---- Shared with hist.cpp -----------------------------------------------------------------
int hist_handle_of(int page) {
    if (!hf.page_size) return hf.h_his;
    return page >= 0 && page < kHistPages ? hf.hfiles[page].file : -1;
}

int hf_add_line(const char *mid, const char *line, int len) {
    long long hist_max = conf_num(C_HIST_MAX);
    if (hist_max > 0 && (hf.file_size > hist_max * 3 / 2 || hf.file_size > 2100000000u)) {
        dropped++;
        return 1;
    }
    unsigned off;
    if (!append_line(line, (size_t)len, &off)) return 0;
    int ok = hist_addidx(mid, off);
    if (++adds >= kFlushAdds) hist_flush();
    return ok;
}

// ---- Start-up and the page set ---------------------------------------------------------------
int hist_init() {
    if (is_slave()) return 1;
    hist_close();
    hx_drop();
    ibf.clear();
    ibf_header = false;
    adds = dropped = 0;
    long long ps = conf_num(C_HISTORY_PAGE_SIZE);
    hf.page_size = (unsigned)std::clamp<long long>(ps, 0, 0xffffffffll);
    for (Hfile &h : hf.hfiles) h = Hfile{-1, -1};
    hf.file_count = 0;
    hf.current_page_id = 0;
    if (hf.page_size) {
        if (!is_readonly()) hist_rename_old_new();
        hf.hver = 7;
        hf.hwords = 4;
        hist_load_file_history();
    } else {
        hf.hver = 5;
        hf.hwords = 3;
        strcpy(hf.last_hist_file, kDat);
    }
    hist_open_files(1);
    hr_set_chunk((int)conf_num(C_HISTORY_CHUNK));
    if (get_expire_mode()) {
        imsg("Not reading history into memory as in expire mode\n");
        return 1;
    }
    if (hist_idx_read()) {
        if (!is_readonly()) recover_tail();
        return 1;
    }
    return build_index();
}

int hist_ispage() { return hf.page_size ? 1 : 0; }

int hist_open_read(const char *name) { return hist_open(name, O_RDONLY, 1); }

int hist_open_write(const char *name) {
    if (is_readonly()) {
        emsg("slave tried to open history file\n");
        return -1;
    }
    return hist_open(name, O_RDWR | O_APPEND, 0);
}

// Writing handles are O_RDWR | O_APPEND: appends always land at the end, and
// look-ups read through the same handle.
int hist_open(const char *name, int flags, int isread) {
    std::string path = hpath(name);
    dmsg("hist: hist_open: %s %s\n", path.c_str(), isread ? "Read" : "Write");
    for (int tries = 0; tries < kOpenTries; tries++) {
        int fd = open_log(path.c_str(), flags, 0770);
        if (fd >= 0) {
            dmsg("hist: History opened, handle = %d\n", fd);
            hf.file_size = (unsigned)hist_file_length(fd);
            return fd;
        }
        int err = errno;
        if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
            errno = err;
            fimsg("hist: History file doesn't exist, trying create %s\n", path.c_str());
            int c = open_log(path.c_str(), O_WRONLY | O_CREAT, 0770);
            if (c >= 0) {
                xclose(c);
                continue;
            }
        }
        emsg("hist: Open failed, check there is only one VOPAL running %s\n", strerror(errno));
        emsg("hist: Also check if a backup or other process has locked this file \n");
        sleep(1);
    }
    emsg("History open failed for 20 minutes ,exiting\n");
    exit(0);
}

int hist_raw_open(const char *name, int flags, int mode) {
    return open_log(hpath(name).c_str(), flags, mode);
}

void hist_raw_close(int handle) {
    if (handle >= 0) xclose(handle);
}

int hist_open_files(int isread) {
    if (is_readonly()) isread = 1;
    if (!hf.page_size) {
        if (hf.h_his >= 0) vopal_exit("History file was already open", __FILE__, __LINE__);
        int fd = isread ? hist_open_read(kDat) : hist_open_write(kDat);
        if (fd < 0) {
            emsg("Unable to open (%s)\n", kDat);
            return 1;
        }
        hf.h_his = fd;
        hf.writable = !isread;
        return 1;
    }
    for (int rank = 1; rank <= hf.file_count; rank++) {
        int page = hist_find_age(rank);
        if (page < 0) continue;
        bool newest = rank == hf.file_count;
        if (!hist_load_curr_file(page, isread || !newest)) {
            emsg("Unable to open (%s)\n", page_name(page));
            if (newest) hf.h_his = -1;
        }
    }
    return 1;
}

int hist_load_curr_file(int page, int isread) {
    if (page < 0 || page >= kHistPages) return 0;
    if (hf.hfiles[page].file >= 0)
        vopal_exit("Failed hfiles handle not closed", __FILE__, __LINE__);
    const char *name = page_name(page);
    int fd = isread ? hist_open_read(name) : hist_open_write(name);
    if (fd < 0) {
        emsg("Could not open (%s)\n", name);
        return 0;
    }
    hf.hfiles[page].file = fd;
    hf.current_page_id = page;
    hf.h_his = fd;
    hf.writable = !isread;
    hf.file_size = (unsigned)hist_file_length(fd);
    snprintf(hf.last_hist_file, sizeof hf.last_hist_file, "%s", name);
    return 1;
}

void hist_close() {
    for (Hfile &h : hf.hfiles)
        if (h.file >= 0) {
            hr_forget(h.file);
            if (h.file == hf.h_his) hf.h_his = -1;
            xclose(h.file);
            h.file = -1;
        }
    if (hf.h_his >= 0) {
        hr_forget(hf.h_his);
        xclose(hf.h_his);
    }
    hf.h_his = -1;
    hf.writable = 0;
}

void hist_flush() {
    if (dropped) {
        emsg("hist: not appending more data as hist_max exceeded by 50%% %d %d \n",
             (int)conf_num(C_HIST_MAX), (int)hf.file_size);
        dropped = 0;
    }
    adds = 0;
    hist_idx_flush();
}

void hist_cache_flush() { hist_flush(); }

void hist_hold_adds(int flag) {
    adds_held = flag != 0;
    held_told = false;
}

int hist_adds_held() { return adds_held ? 1 : 0; }

int hist_append(const char *line) {
    unsigned off;
    return append_line(line, strlen(line), &off) ? 1 : 0;
}

int hist_new_file() {
    int page = -1;
    for (int p = 0; p < kHistPages && page < 0; p++)
        if (hf.hfiles[p].ord < 1) page = p;
    if (page < 0) {
        emsg("FATAL ERROR, all history files used up, configuration error likely\n");
        return 0;
    }
    hf.hfiles[page].ord = ++hf.file_count;
    hist_save_file_order();
    hist_close();
    page_fresh(page);
    hist_open_files(0);
    return hf.h_his >= 0 ? hf.h_his : 0;
}

int hist_load_file_history() {
    imsg("hist_load_file_history\n");
    for (Hfile &h : hf.hfiles) h.ord = -1;
    hf.file_count = 0;
    int fd = hist_raw_open(kOrd, O_RDONLY, 0);
    if (fd < 0) {
        hist_guess_file_order();
        return 1;
    }
    unsigned char buf[kHistPages * 4];
    ssize_t n = read(fd, buf, sizeof buf);
    hist_raw_close(fd);
    if (n <= 0) {
        emsg("Could not read %s - ignore if creating new history\r\n", hpath(kOrd).c_str());
        hist_guess_file_order();
        return 1;
    }
    for (int p = 0; p < n / 4; p++) {
        int rank = (int)get32(buf + 4 * p);
        if (rank >= 1 && rank <= kHistPages) hf.hfiles[p].ord = rank;
    }
    compact_ranks();
    if (!hf.file_count) hist_guess_file_order();
    return 1;
}

int hist_save_file_order() {
    unsigned char buf[kHistPages * 4];
    for (int p = 0; p < kHistPages; p++) put32(buf + 4 * p, (uint32_t)hf.hfiles[p].ord);
    int fd = hist_raw_open(kOrdNew, O_WRONLY | O_CREAT | O_TRUNC, 0770);
    if (fd < 0) {
        emsg("hist: Could not open file order list for writing\n");
        return 0;
    }
    bool ok = write_all(fd, buf, sizeof buf);
    hist_raw_close(fd);
    if (!ok) {
        emsg("hist: Failed to write complete file order list\n");
        unlink(hpath(kOrdNew).c_str());
        return 0;
    }
    if (rename(hpath(kOrdNew).c_str(), hpath(kOrd).c_str()) != 0) {
        filemsg("hist: Could not rename %s to %s\n", kOrdNew, kOrd);
        return 0;
    }
    return 1;
}

int hist_guess_file_order() {
    for (Hfile &h : hf.hfiles) h.ord = -1;
    imsg("hist: %s not found - looking for existing history files\n", kOrd);
    std::vector<std::pair<long long, int>> found;  // (status-change time, page)
    for (int p = 0; p < kHistPages; p++) {
        struct stat st;
        if (stat(hpath(page_name(p)).c_str(), &st) == 0)
            found.emplace_back((long long)st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec, p);
    }
    std::sort(found.begin(), found.end());
    for (size_t i = 0; i < found.size(); i++) hf.hfiles[found[i].second].ord = (int)i + 1;
    hf.file_count = (int)found.size();
    imsg("hist: Found %d history files added to file list", hf.file_count);
    if (!hf.file_count) {
        hf.hfiles[0].ord = 1;
        hf.file_count = 1;
        imsg("hist: Found NO history files - creating initial one\n");
    }
    if (!is_readonly()) hist_save_file_order();  // hist.ord is the writer's
    return hf.file_count;
}

int hist_find_age(int rank) {
    for (int p = 0; p < kHistPages; p++)
        if (hf.hfiles[p].ord == rank) return p;
    return -1;
}

int hist_find_oldest_file() {
    int oldest = -1;
    for (int p = 0; p < kHistPages; p++) {
        if (hf.hfiles[p].ord == 1) return p;
        if (hf.hfiles[p].ord >= 1 && (oldest < 0 || hf.hfiles[p].ord < hf.hfiles[oldest].ord))
            oldest = p;
    }
    if (oldest < 0) {
        emsg("find_oldest_file failed\n");
        return -1;
    }
    int low = hf.hfiles[oldest].ord;
    for (Hfile &h : hf.hfiles)
        if (h.ord >= 1) h.ord = h.ord + 1 - low;
    return oldest;
}

// history.dat becomes page 0 only when no page 0 exists: renaming over an
// existing page would destroy its lines.
int hist_rename_old_new() {
    std::string dat = hpath(kDat);
    struct stat st;
    if (stat(dat.c_str(), &st) != 0) return 1;
    std::string page0 = hpath(page_name(0));
    if (stat(page0.c_str(), &st) == 0) {
        emsg("hist: both %s and %s exist, %s is left alone\n", kDat, page_name(0), kDat);
        return 0;
    }
    if (rename(dat.c_str(), page0.c_str()) != 0) {
        emsg("rename failed (%s)\n", strerror(errno));
        return 0;
    }
    unlink(hpath(kIdx).c_str());
    return 1;
}

// ---- history.idx --------------------------------------------------------------------------------
void hist_idx_add(int chain, unsigned offset, int match, int page) {
    ibf.push_back((uint32_t)chain);
    ibf.push_back(offset);
    ibf.push_back((uint32_t)match);
    if (hf.hwords == 4) ibf.push_back((uint32_t)page);
    if (ibf.size() > kIdxFlushWords) hist_idx_flush();
}

int hist_idx_flush() {
    if (is_readonly()) {  // never written by a reader: it follows the writer's file
        ibf.clear();
        ibf_header = false;
    }
    if (ibf.empty()) return 1;
    std::string path = hpath(idx_target);
    int fd = hist_raw_open(idx_target, O_RDWR | O_APPEND | O_CREAT, 0770);
    if (fd < 0) {
        emsg("fatal: can't write history index file {%s} \n", path.c_str());
        filemsg("History index flush:");
        return 0;
    }
    long long len = hist_file_length(fd);
    const long long hdr = header_bytes(), rec = record_bytes();
    if (ibf_header && len > 0) {
        wmsg("hist: %s held stale records, started it again\n", path.c_str());
        len = ftruncate(fd, 0) == 0 ? 0 : len;
    } else if (len > hdr && (len - hdr) % rec) {
        len -= (len - hdr) % rec;
        wmsg("hist: %s ended in a cut record, trimmed to %lld bytes\n", path.c_str(), len);
        if (ftruncate(fd, len) != 0) filemsg("hist: cannot trim %s\n", path.c_str());
    }
    std::vector<uint32_t> words;
    if (len == 0 && !ibf_header) {  // the file vanished under us: it needs its header again
        std::swap(words, ibf);
        push_header();
        ibf.insert(ibf.end(), words.begin(), words.end());
        ibf_header = true;
    }
    std::vector<unsigned char> bytes(ibf.size() * 4);
    for (size_t i = 0; i < ibf.size(); i++) put32(bytes.data() + 4 * i, ibf[i]);
    bool ok = write_all(fd, bytes.data(), bytes.size());
    if (!ok) {
        emsg("fatal: Error writing hist index \n");
        if (ftruncate(fd, len) != 0) filemsg("hist: cannot trim %s\n", path.c_str());
    } else {
        ibf.clear();
        ibf_header = false;
    }
    hist_raw_close(fd);
    return ok ? 1 : 0;
}

int hist_idx_read() {
    hist_idx_clear();
    dmsg("hist: Just cleared it, should be nothing allocated\n");
    for (long long &m : idx_max) m = -1;
    int fd = hist_raw_open(kIdx, O_RDONLY, 0);
    if (fd < 0) {
        imsg("History index doesn't exist yet, thats ok\n");
        return 0;
    }
    long long len = hist_file_length(fd);
    dmsg("hist: idx size %d \n", (int)len);
    const int hdr = header_bytes();
    unsigned char head[32];
    ssize_t n = read(fd, head, hdr);
    if (n < hdr) {
        hist_raw_close(fd);
        imsg("History index is empty just now, thats ok\n");
        return 0;
    }
    int size = (int)get32(head + (hf.hwords == 4 ? 20 : 12));
    if ((int)get32(head) != hf.hver || (int)get32(head + 4) != hf.hver) {
        hist_raw_close(fd);
        imsg("Upgrading history.idx version, may take 2-10 minutes \n");
        unlink(hpath(kIdx).c_str());
        return 0;
    }
    if (size < 1 || size > kMaxHistSize) {
        hist_raw_close(fd);
        emsg("hist: history.idx header holds a bad chain count %d, building a new index\n", size);
        unlink(hpath(kIdx).c_str());
        return 0;
    }
    hist_size = size;
    dmsg("hist: hist_hash %d\n", hist_size);
    if (!hx_start((len - hdr) / record_bytes() + kFlushAdds)) {
        hist_raw_close(fd);
        emsg("fatal: Out of Memory in history");
        return 0;
    }
    catchupfz = hdr + load_records(fd, -1, "fatal: History index corrupt [%d] #=%d f=%d \n");
    hist_raw_close(fd);
    imsg("hist: Just read in new history index, hash=%d\n", hist_size);
    blocks_show();
    return 1;
}

void hist_idx_clear() {
    imsgf("hist: Freeing old history indexes\n");
    hx_drop();
    imsgf("hist: Freeing old history indexes, completed\n");
}

int hist_idx_new() {
    if (hx_loaded()) return 1;
    imsg("New history file is empty, must have expired the lot !!!\n");
    int space = db_total_space();
    hist_size = space > 10000 ? 500000 : space > 1000 ? 100000 : 10000;
    imsg("hist: hist_hash set to %d\n", hist_size);
    if (!hx_start(0)) {
        emsg("fatal: Out of Memory in history");
        return 1;
    }
    ibf.clear();
    push_header();
    ibf_header = true;
    catchupfz = 0;
    return 1;
}

void hist_catchup() {
    if (adds_held) return;  // the files are being switched: the reload after takes all
    if (hf.page_size) {
        hist_close();
        hist_load_file_history();
        hist_open_files(1);
    }
    imsg("Catching up with new history entries on master\n");
    if (!hx_loaded()) {
        imsg("Can't catchup as hidx is null, trying to re-read\n");
        hist_idx_read();
        return;
    }
    if (!hf.page_size && catchupfz == 0) {
        imsg("History size was zero, restart readonly servers\n");
        return;
    }
    int fd = hist_raw_open(kIdx, O_RDONLY, 0);
    if (fd < 0) return;
    long long len = hist_file_length(fd);
    long long from = std::max<long long>(catchupfz, header_bytes());
    if (len > from && lseek(fd, from, SEEK_SET) == from) {
        imsg("Catchup from %d to %d hash=%d\n", (int)from, (int)len, hist_size);
        long long got =
            load_records(fd, len - from, "fatal: Catchup, History index corrupt [%d] #=%d f=%d \n");
        catchupfz = from + got;
        imsg("Catchup completed, got %d records\n", (int)(got / record_bytes()));
    }
    hist_raw_close(fd);
}

void hist_reload() {
    hist_close();
    if (hf.page_size) hist_load_file_history();
    hist_open_files(1);
    hist_idx_read();
    hist_idx_new();
}

long long h_seek(int handle, long long offset, int whence) { return lseek(handle, offset, whence); }

long long hist_file_length(int handle) { return file_length(handle); }

int hist_current_size() {
    if (hf.h_his < 0) return 0;
    return (int)std::min<long long>(hist_file_length(hf.h_his), 0x7fffffff);
}

int hist_diskspace() { return (int)(total_bytes() / 1000); }

void hist_files_reset() {
    hist_close();
    hf = HistFiles{};
    ibf.clear();
    ibf_header = false;
    idx_target = kIdx;
    catchupfz = 0;
    adds = dropped = 0;
    adds_held = held_told = false;
    for (long long &m : idx_max) m = 0;
}
