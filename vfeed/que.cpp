// que.cpp: vfeed's site files and the reading of article text from the
// spool's bucket files.
// Owns the shared article buffer with the message-id and length of the
// text it holds, and the cache of ten open bucket files.
//
// Before touching this file:
// - A bucket record is "~%08d:%010d:%06d:" (28 bytes), the article text in
//   transmission form, and "^". A queue line's length is the whole record,
//   so the text is length - 29 bytes, and its last byte is a line feed. The
//   read starts at the header's last ":" (offset + 27) and takes the text
//   with both marks: length - 27 bytes.
// - Lines written back go to the end of .send with the tries count as
//   "f:%d", the form the server writes; both "f:" and "tries=" are read.
// - Message-ids of up to 250 characters are carried; a longer one, or one
//   holding control bytes, makes the line a bad line.
// - stdio keeps end of file sticky, and the bucket being written grows
//   behind an open handle: every read first clears the handle's state.

#include "vfeed/que.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vfeed/feeds.h"
#include "vfeed/ini.h"
#include "vfeed/lib.h"
#include "vfeed/msg.h"
#include "vfeed/stats.h"
#include "vfeed/vfeed.h"

namespace vfeed {

namespace {

constexpr int kMidMax = 250;          // longest message-id carried
constexpr int kLineMax = 2000;        // a queue line longer than this is a bad line
constexpr int kUptoMax = 999;         // characters of a .dup line and of lines skipped to it
constexpr int kFraming = 29;          // header and end mark of a bucket record
constexpr int kColonAt = 27;          // the header's last ":" within a record
constexpr int kSlack = 1000;          // room the buffer keeps beyond a text
constexpr int kItemMin = 1000000;     // item_max below this counts as this
constexpr int kItemCap = 1000000000;  // item_max above this counts as this
constexpr int kSlots = 10;            // open bucket files kept
constexpr int kBucketBuf = 32767;     // stdio buffer of a bucket file
constexpr int kGapMax = 999;          // gaps up to this are read over instead of seeking
constexpr int kTriesMax = 300;        // an entry tried more often is dropped
constexpr int kShow = 20;

char *buf;  // ":" text "^" of the last article read; "^" replaced by NUL
int bufsize;
char bufmid[kMidMax + 1];
int buflen = -1;  // text length of the article in buf

struct Slot {
    FILE *f = nullptr;
    int spool = -1, bkt = -1, pile = -1;
};
Slot slots[kSlots];
int slot_at;

// Parses a whole decimal field; false when it is empty or not a number.
bool field_num(std::string_view v, int *out) {
    if (v.empty()) return false;
    auto r = std::from_chars(v.data(), v.data() + v.size(), *out);
    return r.ec == std::errc() && r.ptr == v.data() + v.size();
}

bool mid_ok(std::string_view mid) {
    if (mid.empty() || mid.size() > (size_t)kMidMax) return false;
    for (unsigned char c : mid)
        if (c < 0x21 || c == 0x7f) return false;
    return true;
}

// The count of an optional "f:<n>" or "tries=<n>" word, 0 without one.
int tries_of(std::string_view word) {
    std::string_view num;
    if (word.substr(0, 2) == "f:")
        num = word.substr(2);
    else if (word.substr(0, 6) == "tries=")
        num = word.substr(6);
    int n = 0;
    std::from_chars(num.data(), num.data() + num.size(), n);
    return n;
}

bool ensure_buffer() {
    if (buf) return true;
    bufsize = que_bufsize();
    buf = static_cast<char *>(malloc((size_t)bufsize));
    return buf != nullptr;
}

void drop_slot(Slot &s) {
    if (s.f) fclose(s.f);
    s = Slot();
}

// Places f at pos: reads over a short gap ahead, else seeks.
bool position(FILE *f, long pos, QUE *q, const char *path) {
    stats_start(T_FSEEK);
    clearerr(f);
    long at = ftell(f);
    long gap = pos - at;
    bool ok = true;
    if (at >= 0 && gap >= 1 && gap <= kGapMax) {
        char skip[kGapMax];
        if (fread(skip, 1, (size_t)gap, f) != (size_t)gap) {
            emsg("GETFAIL Could not read to item bkt=%d offset=%d %s\n", q->bkt, q->offset, path);
            ok = false;
        }
    } else if (fseek(f, pos, SEEK_SET) != 0) {
        emsg("GETFAIL Could not seek to item bkt=%d offset=%d %s\n", q->bkt, q->offset, path);
        ok = false;
    }
    stats_end(T_FSEEK);
    return ok;
}

// Reads q's record into buf and checks its marks; L is the text length.
bool read_record(QUE *q, int L) {
    std::string path = file_bucket(q);
    FILE *f = bfile_open(q);
    if (!f) {
        emsg("GETFAIL Bucket file deleted %s %s\n", path.c_str(), strerror(errno));
        return false;
    }
    if (!position(f, (long)q->offset + kColonAt, q, path.c_str())) return false;
    stats_start(T_FREAD);
    size_t want = (size_t)L + 2;
    size_t n = fread(buf, 1, want, f);
    stats_end(T_FREAD);
    if (n != want) {
        emsg("GETFAIL Couldn't read entire item %d/%d %s\n", (int)n, (int)want, path.c_str());
        return false;
    }
    buf[want] = 0;
    const char *why = nullptr;
    if (buf[0] != ':')
        why = "GETFAIL Data did not start with a colon (%s)\n";
    else if (buf[L + 1] != '^')
        why = "GETFAIL Data did not end with a hat (%s)\n";
    else if (buf[L] != '\n')
        why = "GETFAIL Data did not end with a lf (%s)\n";
    if (why) {
        emsg(why, show_ten(buf));
        return false;
    }
    buf[L + 1] = 0;
    return true;
}

const char *xque_get(QUE *q, int from, int *got, int *total) {
    int L = q->len - kFraming;
    if (!ensure_buffer()) return nullptr;
    if (L < 0) {
        emsg("GETFAIL Couldn't read entire item %d/%d %s\n", 0, L + 2, file_bucket(q));
        return nullptr;
    }
    if ((long long)L + kSlack > bufsize) {
        emsg("GETFAIL Item is too large to send %d>%d, increase item_max in vopal.conf\n",
             L + kSlack, bufsize);
        return nullptr;
    }
    if (buflen != L || strcmp(bufmid, q->mid) != 0) {
        buflen = -1;
        if (!read_record(q, L)) return nullptr;
    }
    if (L < 1 || buf[L] != '\n') {
        emsg("GETFAIL2 Data did not end with a lf, should never happen (%s)\n", show_ten(buf));
        return nullptr;
    }
    ncpy(bufmid, q->mid, kMidMax);
    buflen = L;
    dmsg("que_get %s\n", q->mid);
    if (from < 0) from = 0;
    if (from > L) from = L;
    *got = L - from;
    *total = L;
    return buf + 1 + from;
}

}  // namespace

// ---- Site files --------------------------------------------------------------------

void feeds_scan(FSITE *s) {
    if (s->fscan) return;
    std::string queue = file_send(s->site), work = file_sendtmp(s->site);
    if (!lib_exists(work.c_str())) {
        imsg("Searching for (%s)\n", queue.c_str());
        if (!lib_exists(queue.c_str())) return;
        imsg("Found it, renaming it\n");
        if (rename(queue.c_str(), work.c_str()) != 0) {
            emsg("Rename failed (%s) (%s) (%s)\n", queue.c_str(), work.c_str(), strerror(errno));
            return;
        }
    }
    imsg("Opening send file %s\n", work.c_str());
    s->fscan = fopen(work.c_str(), "re");
    if (!s->fscan) {
        emsg("Cannot read (%s) (%s) \n", work.c_str(), strerror(errno));
        return;
    }
    feeds_scan_upto(s);
}

void feeds_scan_upto(FSITE *s) {
    std::string mid = feed_read_upto(s);
    if (mid.empty() || !s->fscan) return;
    imsg("Scanning for upto restart mid %.80s\n", mid.c_str());
    char line[kUptoMax + 1];
    while (lib_readline(s->fscan, line, sizeof line)) {
        if (strncmp(line, mid.c_str(), mid.size()) != 0) continue;
        imsg("Found restart point %.80s\n", mid.c_str());
        return;
    }
    rewind(s->fscan);
    unlink(file_sendupto(s->site));
    imsg("Couldn't find restart point %.80s\n", mid.c_str());
}

const char *feed_read_upto(FSITE *s) {
    static char line[kUptoMax + 1];
    line[0] = 0;
    FILE *f = fopen(file_sendupto(s->site), "re");
    if (!f) return line;
    if (!lib_readline(f, line, sizeof line)) line[0] = 0;
    fclose(f);
    return line;
}

void feed_write_upto(FSITE *s, const char *mid) {
    std::string path = file_sendupto(s->site);
    std::string text = std::string(mid) + "\n";
    if (!lib_writefile(path.c_str(), text.data(), text.size()))
        emsg("Cannot write %s %s\n", path.c_str(), strerror(errno));
}

// ---- Queue lines ---------------------------------------------------------------------

int send_parse(const char *line, QueLine *out) {
    std::string_view rest(line);
    size_t blank = rest.find(' ');
    std::string_view mid = rest.substr(0, blank);
    if (blank == std::string_view::npos || !mid_ok(mid)) return SEND_BAD;
    rest.remove_prefix(blank + 1);
    size_t end = rest.find(' ');
    std::string_view where = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end + 1);

    std::string_view f[7];
    int nf = 0;
    while (nf < 7) {
        size_t colon = where.find(':');
        f[nf++] = where.substr(0, colon);
        if (colon == std::string_view::npos) break;
        where.remove_prefix(colon + 1);
    }
    int number = 0;
    if (nf < 4 || f[0].empty() || !field_num(f[1], &number) || !field_num(f[2], &out->bkt) ||
        !field_num(f[3], &out->offset))
        return SEND_BAD;
    if (nf < 7) return SEND_SKIP;
    if (!field_num(f[4], &out->len) || !field_num(f[5], &out->spool) ||
        !field_num(f[6], &out->pile) || out->spool < 0 || out->spool > 29)
        return SEND_BAD;
    memcpy(out->mid, mid.data(), mid.size());
    out->mid[mid.size()] = 0;
    out->ntries = tries_of(tail.substr(0, tail.find(' ')));
    return SEND_OK;
}

int send_read(FILE *f, QueLine *out) {
    char line[kLineMax + 1];
    bool any = false;
    int r;
    while ((r = lib_readline(f, line, sizeof line)) != 0) {
        any = true;
        if (r == 2) return SEND_BAD;
        int p = send_parse(line, out);
        if (p == SEND_SKIP) continue;
        if (p == SEND_OK) vfeed_count_scanned();
        return p;
    }
    imsg(any ? "send_read_eof\n" : "send_read, read null, probably eof\n");
    return SEND_EOF;
}

QUE *link_next(Flink *l) {
    FSITE *s = l->feed;
    QueLine ql;
    while (s->fscan) {
        int r = send_read(s->fscan, &ql);
        if (r == SEND_BAD) {
            imsg("Bad line in file, reading next line %d %.100s\n", (int)ftell(s->fscan),
                 file_sendtmp(s->site));
            continue;
        }
        if (r == SEND_EOF) {
            std::string work = file_sendtmp(s->site);
            imsg("End of file for that send file %.100s\n", work.c_str());
            fclose(s->fscan);
            s->fscan = nullptr;
            unlink(file_sendupto(s->site));
            if (unlink(work.c_str()) != 0)
                emsg("Couldn't remove (%s) (%s) \n", work.c_str(), strerror(errno));
            feeds_scan(s);
            return nullptr;
        }
        s->nscan++;
        QUE *q = que_new(ql.mid);
        q->bkt = ql.bkt;
        q->offset = ql.offset;
        q->len = ql.len;
        q->spool = ql.spool;
        q->pile = ql.pile;
        q->ntries = ql.ntries;
        dmsg("Malloc que %p %s\n", static_cast<void *>(q), q->mid);
        return q;
    }
    return nullptr;
}

void feed_reque(QUE *q, FSITE *s) {
    if (q->ntries > kTriesMax) {
        imsg("Dropping %.100s %.100s:%d:%d:%d:%d:%d:%d tries=%d\n", q->mid, "none", 1, q->bkt,
             q->offset, q->len, q->spool, q->pile, q->ntries);
        return;
    }
    q->ntries++;
    std::string path = file_send(s->site);
    FILE *f = fopen(path.c_str(), "ae");
    if (!f) {
        emsg("Cannot append to %s %s, lost %s\n", path.c_str(), strerror(errno), q->mid);
        return;
    }
    fprintf(f, "%s %s:%d:%d:%d:%d:%d:%d f:%d\n", q->mid, "none", 1, q->bkt, q->offset, q->len,
            q->spool, q->pile, q->ntries);
    if (fclose(f) != 0)
        emsg("Cannot append to %s %s, lost %s\n", path.c_str(), strerror(errno), q->mid);
}

// ---- Article text ----------------------------------------------------------------------

const char *que_get(QUE *q, int from, int *got, int *total) {
    stats_start(T_READ);
    const char *text = xque_get(q, from, got, total);
    stats_end(T_READ);
    return text;
}

int que_bufsize() {
    int item = ini_getd(I_ITEM_MAX, 0);
    if (item < kItemMin) item = kItemMin;
    if (item > kItemCap) item = kItemCap;
    return item + 10000;
}

FILE *bfile_open(QUE *q) {
    for (Slot &s : slots)
        if (s.f && s.bkt == q->bkt && s.spool == q->spool && s.pile == q->pile) return s.f;
    stats_start(T_OPEN);
    slot_at = (slot_at + 1) % kSlots;
    Slot &s = slots[slot_at];
    drop_slot(s);
    std::string path = file_bucket(q);
    s.f = fopen(path.c_str(), "re");
    if (s.f) {
        setvbuf(s.f, nullptr, _IOFBF, kBucketBuf);
        s.spool = q->spool;
        s.bkt = q->bkt;
        s.pile = q->pile;
        dmsg("Open [%d] %s\n", slot_at, path.c_str());
    }
    stats_end(T_OPEN);
    return s.f;
}

const char *file_bucket(QUE *q) {
    static char path[2100];
    if (q->pile)
        snprintf(path, sizeof path, "%s/db_%d_%d.itm", file_spool(q->spool), q->bkt, q->pile);
    else
        snprintf(path, sizeof path, "%s/db_%d.itm", file_spool(q->spool), q->bkt);
    return path;
}

const char *show_ten(const char *text) {
    static char s[kShow + 1];
    return ncpy(s, text, kShow);
}

void que_exit() {
    free(buf);
    buf = nullptr;
    bufsize = 0;
    buflen = -1;
    bufmid[0] = 0;
    for (Slot &s : slots) drop_slot(s);
}

}  // namespace vfeed
