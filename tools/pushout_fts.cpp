// pushout_fts.cpp: pushout's indexing modes (pushout.h). With -fts the
// ordinary dialogue fetches each queued article (XVARTICLE) and hands it to
// the index writer; with -feed_file no server is needed: each line of the
// server's queue names where the article lies in the store's bucket files,
// and the article is read from there.
//
// Feed-file queue line: "<message-id> group:number:bucket:offset:length:spool:pile",
// optionally followed by a blank and an attempt count. The record at offset
// in the bucket file is a 28-byte header, the article text and the one-byte
// end mark "^"; length counts all of it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/words.h"
#include "server/fts/ftslib.h"
#include "tools/pushout.h"

namespace {

constexpr int kFileLine = 999;         // characters of a queue line read
constexpr int kRecordHead = 28;        // fixed: the bucket record's header
constexpr long long kRecordMax = 64LL << 20;  // a longer record is damage, not an article
constexpr int kUptoMax = 599;          // fixed: a longer base.upto is ignored
constexpr int kSpools = 30;            // fixed: spool areas 0 .. 29

// The settings of spool areas 0 .. 29: SPOOL, SPOOL2 .. SPOOL30.
const int kSpoolKeys[kSpools] = {
    C_SPOOL,   C_SPOOL2,  C_SPOOL3,  C_SPOOL4,  C_SPOOL5,  C_SPOOL6,  C_SPOOL7,  C_SPOOL8,
    C_SPOOL9,  C_SPOOL10, C_SPOOL11, C_SPOOL12, C_SPOOL13, C_SPOOL14, C_SPOOL15, C_SPOOL16,
    C_SPOOL17, C_SPOOL18, C_SPOOL19, C_SPOOL20, C_SPOOL21, C_SPOOL22, C_SPOOL23, C_SPOOL24,
    C_SPOOL25, C_SPOOL26, C_SPOOL27, C_SPOOL28, C_SPOOL29, C_SPOOL30,
};

// The article's own text from the transfer form both modes get it in (the
// server's answer, the stored record), in place: a line that begins with
// ".." loses one dot.
void undo_dots(char *text) {
    char *to = text;
    const char *from = text;
    bool line_start = true;
    while (*from) {
        if (line_start && from[0] == '.' && from[1] == '.') from++;
        line_start = *from == '\n';
        *to++ = *from++;
    }
    if (to != from) *to = '\0';  // nothing is written to a text without doubled dots
}

struct Record {
    char mid[kQueueMid + 1];
    char group[kQueueLine];
    int num, fid, spool, pile;
    long long offset, length;
};

enum { REC_OK, REC_SKIP, REC_BAD, REC_EOF };

bool number(const char *s, long long *out) {
    if (!*s) return false;
    auto r = std::from_chars(s, s + strlen(s), *out);
    return r.ec == std::errc() && *r.ptr == '\0';
}

// One queue line of base.send into r.
int fget_next_info(FILE *f, Record &r) {
    char line[kFileLine + 2];
    if (!fgets(line, sizeof line, f)) return REC_EOF;
    if (!strchr(line, '\n') && !feof(f)) {
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
        return REC_SKIP;  // longer than any queue line the server writes
    }
    char *save = nullptr;
    char *mid = strtok_r(line, " \t\r\n", &save);
    char *where = strtok_r(nullptr, " \t\r\n", &save);
    if (!mid || strlen(mid) > kQueueMid || !where) return REC_BAD;
    ncpy(r.mid, mid, kQueueMid);
    std::vector<char *> f7;
    for (char *p = strtok_r(where, ":", &save); p; p = strtok_r(nullptr, ":", &save)) f7.push_back(p);
    long long v[7] = {};
    if (f7.size() < 4) return REC_BAD;
    for (size_t i = 1; i < 4; i++)
        if (!number(f7[i], &v[i])) return REC_BAD;
    if (f7.size() < 7) return REC_SKIP;
    for (size_t i = 4; i < 7; i++)
        if (!number(f7[i], &v[i])) return REC_SKIP;
    if (v[5] < 0 || v[5] > kSpools) return REC_BAD;
    ncpy(r.group, f7[0], sizeof r.group - 1);
    r.num = static_cast<int>(v[1]);
    r.fid = static_cast<int>(v[2]);
    r.offset = v[3];
    r.length = v[4];
    r.spool = static_cast<int>(v[5]);
    r.pile = static_cast<int>(v[6]);
    return REC_OK;
}

// The bucket file of a record, "" when its spool area has no directory.
std::string bucket_path(const Record &r) {
    if (r.spool >= kSpools) return "";
    const char *dir = config_get(kSpoolKeys[r.spool]);
    if (!*dir) return "";
    char path[1200];
    if (r.pile > 0)
        snprintf(path, sizeof path, "%s/db_%d_%d.itm", dir, r.fid, r.pile);
    else
        snprintf(path, sizeof path, "%s/db_%d.itm", dir, r.fid);
    return path;
}

struct Bucket {
    FILE *f = nullptr;
    int fid = -1, pile = -1, spool = -1;
    void close() {
        if (f) fclose(f);
        f = nullptr;
    }
};

enum { IDX_DONE, IDX_SKIPPED, IDX_FAILED };

// Reads a record's text and indexes it. IDX_SKIPPED: the record cannot be
// read (logged); IDX_FAILED: the index took nothing, so the record stays queued.
int index_record(Bucket &b, const Record &r) {
    if (!b.f || b.fid != r.fid || b.pile != r.pile || b.spool != r.spool) {
        b.close();
        std::string path = bucket_path(r);
        b.f = path.empty() ? nullptr : fopen(path.c_str(), "re");
        b.fid = r.fid, b.pile = r.pile, b.spool = r.spool;
        if (!b.f) {
            emsg("Could not open %s, skipping item %s (%s:%d) - feed file mismatch?\n", path.c_str(), r.mid,
                 r.group, r.num);
            return IDX_SKIPPED;
        }
    }
    long long len = r.length - kRecordHead;
    if (r.offset < 0 || fseeko(b.f, r.offset + kRecordHead, SEEK_SET) != 0 || len > kRecordMax) {
        emsg("Could not seek to offset, skipping item %s (%s:%d) - feed file mismatch?\n", r.mid, r.group,
             r.num);
        return IDX_SKIPPED;
    }
    if (len <= 0) return IDX_DONE;
    std::vector<char> text(static_cast<size_t>(len) + 1);
    size_t got = fread(text.data(), 1, static_cast<size_t>(len), b.f);
    text[got] = '\0';
    if (got && text[got - 1] == '^') text[got - 1] = '\0';  // the record's end mark
    undo_dots(text.data());
    if (text[0] && !fts_add(r.group, r.num, text.data())) return IDX_FAILED;
    return IDX_DONE;
}

std::string restart_point;  // kept between passes

void read_restart_point() {
    if (!restart_point.empty()) {
        imsg("Continuing from - %s\n", restart_point.c_str());
        return;
    }
    FILE *u = fopen(pr.upto_name, "re");
    if (!u) {
        imsg("Could not open %s - must be starting a new feed file\n", pr.upto_name);
        return;
    }
    char buf[kUptoMax + 2] = "";
    size_t n = fread(buf, 1, kUptoMax + 1, u);
    fclose(u);
    buf[n] = '\0';
    if (n >= kUptoMax) {
        imsg("Could not read %s - ignoring\n", pr.upto_name);
        return;
    }
    restart_point.assign(buf, strcspn(buf, " \t\r\n"));
}

// Puts the lines of a taken-over file after those of base.send (or makes it
// base.send), then removes it.
void add_to_send(const char *taken) {
    if (!lib_exists(taken)) return;
    if (!lib_exists(pr.send_name)) {
        if (rename(taken, pr.send_name) != 0) emsg("pushout: cannot rename %s to %s\n", taken, pr.send_name);
        return;
    }
    if (lib_append(taken, pr.send_name)) unlink(taken);
}

// Takes base.feed over from the server, which goes on appending to it: the
// rename happens under an exclusive lock on the file, and the server writes
// each line under a shared lock after checking that the name is still its
// file's, so a line it writes lands before the rename or in a new base.feed.
// An unfinished base.send keeps its lines and gets the new ones after them
// (through base.take, so that the lock is held only for a rename).
void take_feed() {
    char feed[600], taken[600];
    ncpy(feed, feed_fname(po.base, ".feed"), sizeof feed - 1);
    ncpy(taken, feed_fname(po.base, ".take"), sizeof taken - 1);
    add_to_send(taken);  // left by a pass that stopped after its rename
    int fd = open(feed, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat held {}, named {};
    bool same = fstat(fd, &held) == 0 && stat(feed, &named) == 0 && held.st_ino == named.st_ino &&
                held.st_dev == named.st_dev;
    const char *to = lib_exists(pr.send_name) ? taken : pr.send_name;
    if (same && rename(feed, to) != 0) emsg("pushout: cannot rename %s to %s\n", feed, to);
    close(fd);  // the lock goes with it
    add_to_send(taken);
}

// Skips to the restart point; rewinds when the file does not hold it.
void skip_to_restart(FILE *f) {
    if (restart_point.empty()) return;
    Record r;
    int st;
    long at = ftell(f);
    while ((st = fget_next_info(f, r)) != REC_EOF) {
        if (st == REC_OK && restart_point == r.mid) {
            fseek(f, at, SEEK_SET);  // the restart record is handled again
            restart_point.clear();
            return;
        }
        at = ftell(f);
    }
    emsg("Could not find restart point %s, reprocessing entire file \n", restart_point.c_str());
    restart_point.clear();
    rewind(f);
}

int total_processed;

}  // namespace

int fts_article(const char *line, String text) {
    char group[kQueueLine];
    ncpy(group, queue_group(line), sizeof group - 1);
    undo_dots(str_s(text));
    if (!fts_add(group, atoi(queue_number(line)), str_s(text))) return 0;
    pr.nsent++;
    return 1;
}

int file_pass() {
    take_feed();
    pr.send = fopen(pr.send_name, "re");
    if (!pr.send) {
        imsg("Nothing to feed\n");
        return 0;
    }
    read_restart_point();
    skip_to_restart(pr.send);
    Bucket b;
    Record r;
    int processed = 0, st;
    std::string last;
    while ((st = fget_next_info(pr.send, r)) != REC_EOF && st != REC_BAD) {
        if (st == REC_SKIP) continue;
        write_upto(r.mid, 0);
        last = r.mid;
        int done = index_record(b, r);
        if (done == IDX_FAILED) {
            // The pass ends here; the next one starts again at this record.
            emsg("pushout: %s not indexed, kept for the next pass\n", r.mid);
            break;
        }
        if (done == IDX_SKIPPED) continue;
        processed++;
        total_processed++;
        if (processed % 50 == 0) imsg("%d processed\n", processed);
    }
    bool at_end = st == REC_EOF;
    imsg("Finished: %d processed (%d)\n", processed, total_processed);
    fclose(pr.send);
    pr.send = nullptr;
    b.close();
    if (at_end || last.empty()) {
        restart_point.clear();
        unlink(pr.upto_name);
    } else {
        restart_point = last;
        write_upto(last.c_str(), 0);
    }
    return at_end;
}

void pushout_file_fts() {
    for (;;) pushout_done(file_pass());
}
