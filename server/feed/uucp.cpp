// uucp.cpp: rnews batches of UUCP feeds.
// Owns the per-feed batch state (current file, its byte and article counts,
// the time of the last rotation, the write buffer) and count.dat.
//
// Before touching this file:
// - The buffer holds whole records only, each with the queue line of its
//   article; a write-out is all or nothing (a short write is cut off
//   again). When it fails, its articles go back to the feed's queue
//   (.feed), and every flush of the batches writes the queued articles
//   again, read back from the store, once writing works.
// - The buffer is memory a kill would lose: a new article's record enters
//   it only once the store marks cover it (lmark.h), or is written out at
//   once; once a second uucp_hold_marks names what the buffers hold. A
//   queued article taken back is covered by its queue file, which goes
//   only after the buffer was written out (settle).
// - A batch's counters count what was handed to it, also bytes of a failed
//   write, so a batch closes at its limits as if they were written.
// - The .NEW file is created by the first write-out; a rotation renames it
//   to .BAG only when it exists (a fresh directory, or a batch whose writes
//   all failed, has none).
// - count.dat is rewritten through a temporary file and a rename; batch
//   numbers only grow and are shared by every feed naming the directory.
// - State is indexed by feed number; uucp_init resets it at every load, and
//   the feed table closes the batches (feed_flushuucp) before it reloads.

#include "server/feed/uucp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/vopal.h"
#include "server/feed/feed.h"
#include "server/feed/feed_int.h"
#include "server/feed/fqueue.h"
#include "server/feed/lmark.h"
#include "server/overview/item.h"

namespace {

constexpr int kRetryMost = 2000;  // queued articles written again per periodic flush (tuning choice)

// A record waiting in the buffer, by the queue line that names its article.
struct Held {
    std::string msgid, pos;
};

struct Batch {
    std::string file;       // the batch being written, "" before the first rotation
    long long total = 0;    // bytes handed to it
    int n = 0;              // articles handed to it
    time_t last = 0;        // last rotation
    std::string buf;        // whole records waiting to be written
    std::vector<Held> held; // the articles of those records, in order
    bool failed = false;    // the last write-out failed: queued articles wait for the next flush
};
Batch batches[kMaxFeeds];
String record;  // the article being added, as the batch holds it
String queued;  // a queued article read back from the store

Feed *uucp_feed(int f) {
    Feed *feed = feed_get(f);
    return feed && feed->uucp ? feed : nullptr;
}

bool holds_data(const Batch &b) { return b.n > 0 || b.total > 0 || !b.buf.empty(); }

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

// Appends bytes to the file, all or nothing: a short write is cut off again,
// so that a batch never holds part of a record.
bool append_whole(const std::string &path, const std::string &bytes) {
    int fd = xopen(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    for (size_t done = 0; ok && done < bytes.size();) {
        ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ok = false;
        else done += static_cast<size_t>(w);
    }
    if (!ok && ftruncate(fd, st.st_size) != 0) filemsg("uucp: cannot cut %s back\n", path.c_str());
    if (xclose(fd) != 0 && ok) {
        ok = false;
        if (truncate(path.c_str(), st.st_size) != 0) filemsg("uucp: cannot cut %s back\n", path.c_str());
    }
    if (!ok && st.st_size == 0) unlink(path.c_str());  // no empty batch is left to close
    return ok;
}

// The articles of a write-out that failed go back to the feed's queue.
void queue_again(int f, Batch &b) {
    Feed *feed = feed_get(f);
    for (const Held &h : b.held) feed_send(f, h.msgid.c_str(), h.pos.c_str(), 0);
    int n = static_cast<int>(b.held.size());
    if (feed && n > 0) {
        feed->nok -= n;
        feed->nreque += n;
        imsg("uucp: %d articles of %s queued for the next try\n", n, feed->site);
    }
}

// The article's record into f's buffer (feed_uucp_write's work, whatever
// stands for the record until it is written); 0 when a write-out failed.
int add_record(int f, Feed *feed, String article, const char *msgid, const char *groupnum) {
    Batch &b = batches[f];
    if (b.n >= feed->uucp_n || b.total > feed->uucp_size || b.file.empty()) uucp_next(f);
    if (!record) record = str_new();
    str_setlen(record, 0);
    b.total += uucp_record(article, record);
    b.n++;
    feed->nok++;
    int ok = uucp_buff_add(f, str_s(record), str_len(record), msgid, groupnum);
    str_clearbig(record);
    return ok;
}

// feed_backlog's step: one queued article into the batch; 0 while the
// batch cannot be written.
int take_queued(int f, const char *msgid, const char *pos) {
    if (batches[f].failed) return 0;
    int g, num;
    if (!queued) queued = str_new();
    if (!fq_where(pos, &g, &num) || !item_whole(g, num, queued)) {
        imsg("uucp: queued article %s %s is gone, not written\n", msgid, pos);
        return 1;
    }
    add_record(f, feed_get(f), queued, msgid, pos);  // a failed write-out queues it again itself
    str_clearbig(queued);
    return 1;
}

int settle(int f) { return uucp_buff_flush(f); }

// Writes the articles that failed before into the batch, once a write
// works again.
void retry_queued(int f) {
    if (!feed_has_backlog(f)) return;
    Batch &b = batches[f];
    b.failed = false;  // this flush is the next try
    int n = feed_backlog(f, kRetryMost, take_queued, settle);
    uucp_buff_flush(f);
    if (!b.failed && n > 0) imsg("uucp: %d queued articles of %s written\n", n, feed_get(f)->site);
}

}  // namespace

int feed_uucp_write(int f, String article, const char *msgid, const char *groupnum) {
    Feed *feed = uucp_feed(f);
    if (!feed || !article) return 0;
    if (!feed->uucp_dir || !*feed->uucp_dir) {
        emsg("uucp: feed %s has no uucp_dir, article dropped\n", feed->site);
        feed->nrejects++;
        return 0;
    }
    // In the buffer only, the record would die with the process: the store
    // marks must cover it, or it goes to the batch file at once.
    bool covered = lmark_cover(f, groupnum);
    int ok = add_record(f, feed, article, msgid, groupnum);
    return ok && !covered ? uucp_buff_flush(f) : ok;
}

void feed_flushuucp() {
    int n = feed_nfeeds();
    for (int f = 0; f < n; f++) {
        if (!uucp_feed(f)) continue;
        retry_queued(f);
        if (holds_data(batches[f])) uucp_next(f);
    }
    feed_flush();
}

void feed_flushuucp2() {
    imsg("uucp_flush2 called\n");
    time_t now = lib_gmtime();
    int n = feed_nfeeds();
    for (int f = 0; f < n; f++) {
        Feed *feed = uucp_feed(f);
        if (!feed) continue;
        retry_queued(f);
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
    batches[f] = Batch{};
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
    std::string next = batch_name(feed->uucp_dir, n + 1, ".NEW");
    // count.dat did not move on (it could not be written before): the batch
    // goes on, and a later rotation closes it under its own number.
    if (next == b.file) return;
    b.file = next;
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

int uucp_buff_add(int f, const char *data, int len, const char *msgid, const char *groupnum) {
    if (f < 0 || f >= kMaxFeeds || len < 0) return 0;
    Batch &b = batches[f];
    b.buf.append(data, static_cast<size_t>(len));
    b.held.push_back({msgid ? msgid : "", groupnum ? groupnum : ""});
    return b.buf.size() > static_cast<size_t>(kUucpBufFlush) ? uucp_buff_flush(f) : 1;
}

void uucp_hold_marks() {
    int n = feed_nfeeds();
    for (int f = 0; f < n && f < kMaxFeeds; f++) {
        const Feed *feed = uucp_feed(f);
        if (!feed || !feed->site) continue;
        for (const Held &h : batches[f].held) lmark_hold(feed->site, h.pos.c_str());
    }
}

int uucp_buff_flush(int f) {
    if (f < 0 || f >= kMaxFeeds) return 0;
    Batch &b = batches[f];
    if (b.buf.empty()) return 1;
    // Text mode and binary mode write the same bytes here: UUCP_CRLF only
    // matters where text files end their lines with CR LF.
    bool ok = !b.file.empty() && append_whole(b.file, b.buf);
    if (!ok) {
        emsg("UUCP Write failed %s\n", b.file.c_str());
        queue_again(f, b);
    }
    b.failed = !ok;
    b.held.clear();
    b.buf.clear();
    if (b.buf.capacity() > 2 * static_cast<size_t>(kUucpBufFlush)) std::string().swap(b.buf);
    return ok ? 1 : 0;
}
