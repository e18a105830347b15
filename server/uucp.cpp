// uucp.cpp: rnews batches of UUCP feeds.
// Owns the per-feed batch state (current file, its byte and article counts,
// the time of the last rotation, the write buffer) and count.dat.
//
// Before touching this file:
// - A batch's counters count what was handed to it, also bytes a failed
//   write dropped, so a batch closes at its limits as if they were written.
// - The .NEW file is created by the first write-out; a rotation renames it
//   to .BAG only when it exists (a fresh directory, or a batch whose writes
//   all failed, has none).
// - count.dat is rewritten through a temporary file and a rename; batch
//   numbers only grow and are shared by every feed naming the directory.
// - State is indexed by feed number; uucp_init resets it at every load, and
//   the feed table closes the batches (feed_flushuucp) before it reloads.

#include "server/uucp.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/memdebug.h"
#include "lib/vopal.h"
#include "server/feed.h"
#include "server/fqueue.h"

namespace {

struct Batch {
    std::string file;     // the batch being written, "" before the first rotation
    long long total = 0;  // bytes handed to it
    int n = 0;            // articles handed to it
    time_t last = 0;      // last rotation
    char *buf = nullptr;  // kUucpBufSize bytes, allocated on first use
    int len = 0;          // bytes waiting in buf
};
Batch batches[kMaxFeeds];
String record;  // the article being added, as the batch holds it

Feed *uucp_feed(int f) {
    Feed *feed = feed_get(f);
    return feed && feed->uucp ? feed : nullptr;
}

bool holds_data(const Batch &b) { return b.n > 0 || b.total > 0 || b.len > 0; }

std::string batch_name(const char *dir, int n, const char *ext) {
    char name[40];
    snprintf(name, sizeof name, "/NEWS%04d%s", n, ext);
    return std::string(dir) + name;
}

// The bytes a stored line (without its CR LF) stands for: the store keeps
// a leading dot doubled, as peers send it, and a batch holds the real line.
int real_line(const char *line, int len, const char **out) {
    *out = line;
    if (len > 0 && line[0] == '.') {
        (*out)++;
        len--;
    }
    return len;
}

// Walks the CR LF lines of a stored text; fn(line, len) for each. A CR not
// followed by LF is part of its line; text after the last CR LF is no line.
template <class F>
void each_line(String article, F fn) {
    const char *s = str_s(article);
    int n = str_len(article);
    for (int pos = 0; pos < n;) {
        const char *cr = static_cast<const char *>(memchr(s + pos, '\r', n - pos));
        while (cr && cr + 1 < s + n && cr[1] != '\n')
            cr = static_cast<const char *>(memchr(cr + 1, '\r', s + n - cr - 1));
        if (!cr || cr + 1 >= s + n) return;
        int len = static_cast<int>(cr - (s + pos));
        fn(s + pos, len);
        pos += len + 2;
    }
}

int read_count(const std::string &path) {
    FILE *in = xfopen(path.c_str(), "r");
    if (!in) return 0;
    char line[64] = "";
    int v = 0;
    if (fgets(line, sizeof line, in)) {
        const char *p = line;
        while (*p == ' ' || *p == '\t') p++;
        std::from_chars(p, p + strlen(p), v);
    }
    xfclose(in);
    return v;
}

int write_count(const std::string &path, int value) {
    std::string tmp = path + ".tmp";
    FILE *out = xfopen(tmp.c_str(), "w");
    if (!out) return 0;
    fprintf(out, "%d\n", value);
    if (xfclose(out) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return 0;
    }
    return 1;
}

}  // namespace

int feed_uucp_write(int f, String article) {
    Feed *feed = uucp_feed(f);
    if (!feed || !article) return 0;
    if (!feed->uucp_dir || !*feed->uucp_dir) {
        emsg("uucp: feed %s has no uucp_dir, article dropped\n", feed->site);
        feed->nrejects++;
        return 0;
    }
    Batch &b = batches[f];
    if (b.n >= feed->uucp_n || b.total > feed->uucp_size || b.file.empty()) uucp_next(f);
    if (!record) record = str_new();
    str_setlen(record, 0);
    b.total += uucp_record(article, record);
    b.n++;
    feed->nok++;
    int ok = uucp_buff_add(f, str_s(record), str_len(record));
    str_clearbig(record);
    if (!ok) feed->nrejects++;
    return ok;
}

void feed_flushuucp() {
    int n = feed_nfeeds();
    for (int f = 0; f < n; f++)
        if (uucp_feed(f) && holds_data(batches[f])) uucp_next(f);
    feed_flush();
}

void feed_flushuucp2() {
    imsg("uucp_flush2 called\n");
    time_t now = lib_gmtime();
    int n = feed_nfeeds();
    for (int f = 0; f < n; f++) {
        Feed *feed = uucp_feed(f);
        if (!feed) continue;
        Batch &b = batches[f];
        if (now - b.last < feed->uucp_timer) {
            imsg("uucp_timer skipping feed %d %d seconds\n", f,
                 static_cast<int>(feed->uucp_timer - (now - b.last)));
            continue;
        }
        if (holds_data(b)) uucp_next(f);
    }
    feed_flush();
}

void uucp_init(int f) {
    if (f < 0 || f >= kMaxFeeds) return;
    Batch &b = batches[f];
    if (b.buf) FREE2(b.buf, M_SUCK);
    b = Batch{};
}

void uucp_next(int f) {
    Feed *feed = uucp_feed(f);
    if (!feed || !feed->uucp_dir) return;
    Batch &b = batches[f];
    uucp_buff_flush(f);
    int n = uucp_nexti(f) - 1;
    b.last = lib_gmtime();
    std::string was = batch_name(feed->uucp_dir, n, ".NEW");
    std::string bag = batch_name(feed->uucp_dir, n, ".BAG");
    imsg("uucp_next rotating to next bag file %s\n", bag.c_str());
    if (rename(was.c_str(), bag.c_str()) != 0 && errno != ENOENT)
        filemsg("uucp rename failed %s\n", was.c_str());
    b.file = batch_name(feed->uucp_dir, n + 1, ".NEW");
    b.total = 0;
    b.n = 0;
}

int uucp_nexti(int f) {
    Feed *feed = uucp_feed(f);
    if (!feed || !feed->uucp_dir) return -1;
    std::string path = std::string(feed->uucp_dir) + "/count.dat";
    int v = read_count(path);
    if (!write_count(path, v + 1)) emsg("Cannot write to uucp count file %s\n", path.c_str());
    return v;
}

int uucp_len(String article) {
    int total = 0;
    each_line(article, [&](const char *line, int n) {
        const char *out;
        total += real_line(line, n, &out) + 1;
    });
    return total;
}

int uucp_record(String article, String out) {
    int len = uucp_len(article);
    char head[40];
    str_adds(out, head, snprintf(head, sizeof head, "#! rnews %d\n", len));
    each_line(article, [&](const char *line, int n) {
        const char *real;
        int m = real_line(line, n, &real);
        str_adds(out, real, m);
        str_adds(out, "\n", 1);
    });
    return len;
}

int uucp_buff_add(int f, const char *data, int len) {
    if (f < 0 || f >= kMaxFeeds || len < 0) return 0;
    Batch &b = batches[f];
    if (!b.buf) b.buf = static_cast<char *>(MALLOC2(kUucpBufSize, M_SUCK));
    int ok = 1;
    while (len > 0) {
        int piece = len > kUucpBufPiece ? kUucpBufPiece : len;
        if (b.len + piece > kUucpBufSize) ok = uucp_buff_flush(f) && ok;
        memcpy(b.buf + b.len, data, piece);
        b.len += piece;
        data += piece;
        len -= piece;
        if (b.len > kUucpBufFlush) ok = uucp_buff_flush(f) && ok;
    }
    return ok;
}

int uucp_buff_flush(int f) {
    if (f < 0 || f >= kMaxFeeds) return 0;
    Batch &b = batches[f];
    if (b.len == 0) return 1;
    int n = b.len;
    b.len = 0;
    if (b.file.empty()) return 0;
    // Text mode and binary mode write the same bytes here: UUCP_CRLF only
    // matters where text files end their lines with CR LF.
    FILE *out = xfopen(b.file.c_str(), config_true(C_UUCP_CRLF) ? "a" : "ab");
    if (!out) {
        emsg("UUCP Write failed %s\n", b.file.c_str());
        return 0;
    }
    bool ok = fwrite(b.buf, 1, n, out) == static_cast<size_t>(n);
    if (xfclose(out) != 0) ok = false;
    if (!ok) emsg("UUCP Write failed %s\n", b.file.c_str());
    return ok ? 1 : 0;
}
