// srt.cpp: the bucket sorter vopalsrt (see srt.h).
//
// Bucket records, as the store writes them: "~" text-length ":" number ":"
// group-id ":", then text-length bytes of article and one end-mark byte; the
// records follow each other with no gap, and a zero byte where a record would
// begin ends the data. The whole bucket is held in memory (bounded by the
// memory limit), so every offset fits the 32-bit fields of the patch file.
//
// Files: the item file vopalsrt.itm in the bucket's directory; vopalsrt.tmp,
// vopalsrt.pat and vopalsrt.log in the work directory. The patch comes into
// being only by renaming vopalsrt.tmp over vopalsrt.pat, so the store never
// reads a half-written one; on every failure a patch with isok 0 carries the
// last log line as its reason.
#include "utils/srt.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/clock.h"
#include "lib/vopal.h"

namespace {

constexpr long long kDefaultLimit = 120000000;  // the store's default BUCKET_SORT_MAX
constexpr long long kMaxRecord = 20000000;      // a bigger record is damage, not an article
constexpr long long kGidLimit = 500001;         // group ids run from 1 to 500000
constexpr int kNumWidth = 13;                   // digits read of each header number
constexpr size_t kOutBuffer = 32766;            // output buffer of the item file
constexpr long kLogMax = 2000000;               // the log is emptied beyond this size
constexpr int kLoggedTail = 9;                  // the last records written are logged

// The run's places and its log; reset by every srt_main.
std::string work_dir;
std::string bucket_dir;
FILE *logf;
bool log_opened;
char last_text[sizeof(PHEAD::msg)];  // the last log text, for a failed patch

// The records found, in bucket order until sorted.
struct Table {
    ITEM *rec = nullptr;
    int n = 0;
    int cap = 0;
};
Table table;
int ncontig_old;
int ncontig_new;

template <class F>
struct Defer {
    F f;
    ~Defer() { f(); }
};
template <class F>
Defer(F) -> Defer<F>;  // clang before 17 deduces no aggregate's arguments

// The directory part of a path: the text before its last "/" or "\\"; "."
// when there is none, so that a bare name means the current directory.
std::string dir_of(const char *path) {
    const char *cut = nullptr;
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\') cut = p;
    if (!cut) return ".";
    if (cut == path) return "/";
    return std::string(path, static_cast<size_t>(cut - path));
}

void open_log() {
    log_opened = true;
    std::string path = work_dir + "/vopalsrt.log";
    struct stat st;
    bool too_big = stat(path.c_str(), &st) == 0 && st.st_size > kLogMax;
    logf = fopen(path.c_str(), too_big ? "w" : "a");
}

// One line of vopalsrt.log: the first 19 characters of the local date text
// (day name, month, day, time), a blank and the text.
void imsg_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void imsg_log(const char *fmt, ...) {
    char text[1000];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    size_t n = strnlen(text, sizeof last_text - 1);
    memcpy(last_text, text, n);
    last_text[n] = 0;
    if (!log_opened) open_log();
    if (!logf) return;
    time_t now = lib_time();
    char date[32];
    if (!ctime_r(&now, date)) date[0] = 0;
    fprintf(logf, "%.19s %s", date, text);
    fflush(logf);
}

int to_int(const char *text) {
    long long v = 0;
    std::from_chars(text, text + strlen(text), v);
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// A header number at d[at], bounded by len: an optional "-" and digits, of
// which at most the first kNumWidth characters count. Sets *after to the
// first byte past the digits.
long long read_number(const char *d, long long len, long long at, long long *after) {
    long long p = at;
    if (p < len && d[p] == '-') p++;
    while (p < len && d[p] >= '0' && d[p] <= '9') p++;
    *after = p;
    long long v = 0;
    long long width = std::min<long long>(p - at, kNumWidth);
    std::from_chars(d + at, d + at + width, v);
    return v;
}

// Appends one record to the table, growing it geometrically.
bool add_one(const ITEM &r) {
    if (table.n == table.cap) {
        int cap = table.cap ? table.cap * 2 : 1024;
        void *grown = realloc(table.rec, sizeof(ITEM) * static_cast<size_t>(cap));
        if (!grown) return false;
        table.rec = static_cast<ITEM *>(grown);
        table.cap = cap;
    }
    table.rec[table.n++] = r;
    return true;
}

// Checks the record at d[at] and adds it; sets *next to the offset of the
// record after it. Logs the first check that fails and returns false.
bool parse_one(const char *d, long long len, long long at, long long *next) {
    const char *s = d + at;
    if (d[at] != '~') return imsg_log("Start char wrong (%.50s)  \n", s), false;
    long long p;
    long long tlen = read_number(d, len, at + 1, &p);
    if (p >= len || d[p] != ':') return imsg_log("No colon after tlen (%.50s) \n", s), false;
    long long num = read_number(d, len, p + 1, &p);
    if (p >= len || d[p] != ':') return imsg_log("No colon after item (%.50s) \n", s), false;
    long long gid = read_number(d, len, p + 1, &p);
    if (p >= len || d[p] != ':') return imsg_log("No colon after gid (%.50s) \n", s), false;
    long long whole = (p + 1 - at) + tlen + 1;
    if (whole > kMaxRecord) return imsg_log("tlen too big (%.20s) \n", s), false;
    // A negative text length would step the parse backwards or let it stand
    // still on one record for ever.
    if (whole < 0 || tlen < 0) return imsg_log("tlen too small (%.20s) \n", s), false;
    if (gid >= kGidLimit) return imsg_log("gid too big (%.20s) \n", s), false;
    if (gid <= 0) return imsg_log("gid too small (%.20s) \n", s), false;
    ITEM r{};
    r.gid = static_cast<int32_t>(gid);
    r.item = static_cast<int32_t>(num);
    r.wasat = static_cast<int32_t>(at);
    r.start = static_cast<int32_t>(at);
    r.len = static_cast<int32_t>(whole);
    if (!add_one(r)) return imsg_log("add_one failed (%.20s) \n", s), false;
    if (table.n > 1 && table.rec[table.n - 2].gid == r.gid) ncontig_old++;
    *next = at + whole;
    if (*next > len) {
        imsg_log("skipped past end %p %p \n", static_cast<const void *>(d + *next),
                 static_cast<const void *>(d + len));
        return false;
    }
    return true;
}

bool parse_bucket(const char *d, long long len) {
    long long at = 0;
    while (at < len && d[at] != 0) {
        if (!parse_one(d, len, at, &at)) {
            imsg_log("Invalid character in bucket file\n");
            return false;
        }
    }
    return true;
}

// Reads the whole bucket into *data (NUL-terminated), checking its size.
bool load_bucket(const char *path, long long limit, char **data, long long *len) {
    FILE *f = fopen(path, "rb");
    if (!f) return imsg_log("Couldn't open (%s) (%s)\n", path, strerror(errno)), false;
    Defer close_f{[&] { fclose(f); }};
    struct stat st;
    *len = 0;
    if (fstat(fileno(f), &st) != 0)
        imsg_log("FATAL Could not get file length\n");
    else
        *len = st.st_size;
    if (*len == 0) return imsg_log("Bucket was empty?\n"), false;
    if (*len > limit) {
        imsg_log("Bucket was too large to sort %lld>%lld increase BUCKET_SORT_MAX if you have "
                 "enough RAM\n",
                 *len, limit);
        return false;
    }
    *data = static_cast<char *>(malloc(static_cast<size_t>(*len) + 1));
    if (!*data) return imsg_log("Could not allocate (%lld) bytes for %s\n", *len + 1, path), false;
    size_t got = fread(*data, 1, static_cast<size_t>(*len), f);
    (*data)[got] = 0;
    if (static_cast<long long>(got) != *len) {
        imsg_log("Only read %lld/%lld bytes\n", static_cast<long long>(got), *len);
        return false;
    }
    return true;
}

void sort_table() {
    std::sort(table.rec, table.rec + table.n, [](const ITEM &a, const ITEM &b) {
        return a.gid != b.gid ? a.gid < b.gid : a.item < b.item;
    });
}

// Writes the records in table order to vopalsrt.itm, setting each new offset.
bool write_items(const char *data) {
    std::string path = bucket_dir + "/vopalsrt.itm";
    imsg_log("Writing new item file %s\n", path.c_str());
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return imsg_log("Could not create %s %s\n", path.c_str(), strerror(errno)), false;
    static char buf[kOutBuffer];
    setvbuf(f, buf, _IOFBF, sizeof buf);
    long long written = 0;
    bool ok = true;
    for (int i = 0; i < table.n && ok; i++) {
        ITEM &r = table.rec[i];
        r.start = static_cast<int32_t>(written);
        if (i > 0 && table.rec[i - 1].gid == r.gid) ncontig_new++;
        if (i >= table.n - kLoggedTail) imsg_log("Writing item %d:%d\n", r.gid, r.item);
        size_t n = static_cast<size_t>(r.len);
        ok = fwrite(data + r.wasat, 1, n, f) == n;
        written += r.len;
    }
    if (!ok) imsg_log("Write failed %s\n", strerror(errno));
    if (fclose(f) != 0 && ok) {
        imsg_log("Write failed %s\n", strerror(errno));
        ok = false;
    }
    return ok;
}

double share(int part) { return table.n ? 100.0 * part / table.n : 0.0; }

PHEAD make_head(int isok, int ibkt, int istart, int iend) {
    PHEAD h;
    memset(&h, 0, sizeof h);
    h.version = kPatchVersion;
    h.nitem = table.n;
    h.isok = isok;
    h.ibkt = ibkt;
    h.istart = istart;
    h.iend = iend;
    return h;
}

// Writes head (and the records when isok) to vopalsrt.tmp. A failed close
// fails too: a patch cut short would leave the store's index pointing at
// offsets of the old layout after it has replaced the bucket.
bool write_patch_file(const PHEAD &h) {
    std::string tmp = work_dir + "/vopalsrt.tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f) return imsg_log("Could not create %s %s\n", tmp.c_str(), strerror(errno)), false;
    bool ok = fwrite(&h, sizeof h, 1, f) == 1;
    for (int i = 0; h.isok && ok && i < table.n; i++) {
        ITEM r = table.rec[i];
        r.next = 0;
        ok = fwrite(&r, sizeof r, 1, f) == 1;
    }
    if (!ok) imsg_log("Error writing patch %s\n", tmp.c_str());
    if (fclose(f) != 0 && ok) {
        imsg_log("Error closing patch file %s\n", tmp.c_str());
        ok = false;
    }
    return ok;
}

void publish_patch() {
    std::string tmp = work_dir + "/vopalsrt.tmp";
    std::string pat = work_dir + "/vopalsrt.pat";
    if (rename(tmp.c_str(), pat.c_str()) != 0)
        imsg_log("Rename (%s) (%s) failed (%s)\n", tmp.c_str(), pat.c_str(), strerror(errno));
}

bool write_patch(int ibkt, int istart, int iend) {
    PHEAD h = make_head(1, ibkt, istart, iend);
    if (table.n > 0)
        snprintf(h.msg, sizeof h.msg, "VopalSrt bkt %d Was %d (%2.2f%%) now %d (%2.2f%%)\n", ibkt,
                 ncontig_old, share(ncontig_old), ncontig_new, share(ncontig_new));
    if (!write_patch_file(h)) return false;
    publish_patch();
    return true;
}

// The patch of a failed run: isok 0, the records parsed so far, the reason.
void create_fail(int ibkt, int istart, int iend) {
    PHEAD h = make_head(0, ibkt, istart, iend);
    snprintf(h.msg, sizeof h.msg, "%s", last_text);
    if (write_patch_file(h)) publish_patch();
}

void reset_run(const char *bucket, const char *patch) {
    if (logf) fclose(logf);
    logf = nullptr;
    log_opened = false;
    last_text[0] = 0;
    free(table.rec);
    table = Table{};
    ncontig_old = ncontig_new = 0;
    work_dir = dir_of(patch);
    bucket_dir = dir_of(bucket);
}

long long memory_limit(int argc, char **argv) {
    if (argc < 7) return kDefaultLimit;
    long long v = 0;
    std::from_chars(argv[6], argv[6] + strlen(argv[6]), v);
    if (v < 1) return kDefaultLimit;
    return std::min<long long>(v, INT32_MAX);  // offsets in the patch are 32-bit
}

bool sort_bucket(const char *bucket, long long limit, int ibkt, int istart, int iend) {
    char *data = nullptr;
    Defer free_data{[&] { free(data); }};
    long long len = 0;
    if (!load_bucket(bucket, limit, &data, &len)) return false;
    if (!parse_bucket(data, len)) return false;
    sort_table();
    if (!write_items(data)) return false;
    return write_patch(ibkt, istart, iend);
}

}  // namespace

int srt_main(int argc, char **argv) {
    if (argc < 6) {
        printf("Usage: vopalsrt bucketfile bkt workpath start end\n");
        return 0;
    }
    const char *bucket = argv[1];
    int ibkt = to_int(argv[2]);
    int istart = to_int(argv[4]);
    int iend = to_int(argv[5]);
    reset_run(bucket, argv[3]);
    Defer end_run{[] { reset_run("", ""); }};
    imsg_log("Sort (%s), work (%s) bkt (%d) %d-%d\n", bucket, work_dir.c_str(), ibkt, istart,
             iend);
    if (!sort_bucket(bucket, memory_limit(argc, argv), ibkt, istart, iend)) {
        create_fail(ibkt, istart, iend);
        imsg_log("Failed, read %d items in bucket %s \n", table.n, bucket);
        return 1;
    }
    if (table.n > 0)
        imsg_log("Contig was %d (%2.2f%%) now %d (%2.2f%%)\n", ncontig_old, share(ncontig_old),
                 ncontig_new, share(ncontig_new));
    imsg_log("Sorted %d items in bucket %s\n", table.n, bucket);
    return 0;
}
