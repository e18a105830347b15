// lmark.cpp: the store marks of the live links and sender threads, and the
// recovery that reads back what a kill may have left in their memory.
// Owns livemark.dat, the marks as the file last said them, and the end of
// the last article covered per feed and bucket.
//
// Before touching this file:
// - A bucket grows only at its end, so a mark at or below an article's
//   record offset covers every article written after it into that bucket.
//   A mark is therefore written before the first article of a bucket goes
//   into a ring or a thread's queue (once per bucket and run, not per
//   article), and moved on only to the oldest offset still held, or to the
//   end of the last article covered when none of that bucket is held.
// - The marks name the feed by its site, not its number: numbers change
//   at a reload.
// - The recovery queues before it removes the file: a kill in between only
//   queues the same articles again.
// - Only the process that wrote marks removes the file at its exit: the
//   other processes of the store (the expire process, read-only servers)
//   load the feeds too, and their end must not take the writer's marks.

#include "server/feed/lmark.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/path.h"
#include "lib/str.h"
#include "lib/words.h"
#include "server/feed/feed.h"
#include "server/feed/feed_int.h"
#include "server/feed/fqueue.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/overview/item.h"
#include "server/store/db.h"

namespace {

constexpr int kKeepIdle = 60;          // seconds a bucket's mark stays without new articles (tuning)
constexpr int kGroupsMax = 100;        // newsgroups of a recovered article looked at
constexpr int kFieldMax = 3999;        // header values copied

using Key = std::pair<std::string, int>;  // site, bucket

struct Seen {
    long long end = 0;  // the end of the last article covered
    time_t when = 0;
};

std::map<Key, long long> written;  // the marks as the file holds them
std::map<Key, Seen> seen;
std::map<Key, long long> held;     // the pass under way: the oldest offset a ring holds
bool in_pass;
bool wrote;  // this process has written marks

std::string path_of(const char *name) { return file_work(name); }

// Bucket, offset and length of a position "group:number:bucket:offset:length:...".
bool parse_place(const char *gnum, int *fid, long long *pnt, long long *len) {
    const char *p = strchr(gnum, ':');
    long long v[4];
    for (int i = 0; i < 4; i++) {
        if (!p) return false;
        p++;
        const char *end = p + strcspn(p, ":");
        auto r = std::from_chars(p, end, v[i]);
        if (r.ec != std::errc() || r.ptr != end) return false;
        p = *end ? end : nullptr;
    }
    if (v[1] < 0 || v[1] > 0x7fff || v[2] < 0 || v[3] <= 0) return false;
    *fid = static_cast<int>(v[1]);
    *pnt = v[2];
    *len = v[3];
    return true;
}

bool write_marks(const std::map<Key, long long> &marks) {
    std::string path = path_of("livemark.dat"), tmp = path_of("livemark.tmp");
    if (marks.empty()) {
        if (unlink(path.c_str()) == 0 || !lib_exists(path.c_str())) return true;
        filemsg("live: cannot remove %s\n", path.c_str());
        return false;
    }
    FILE *out = xfopen(tmp.c_str(), "w");
    if (!out) {
        filemsg("live: cannot write %s\n", tmp.c_str());
        return false;
    }
    for (const auto &[key, off] : marks) fprintf(out, "%s %d %lld\n", key.first.c_str(), key.second, off);
    if (xfclose(out) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        filemsg("live: cannot write %s\n", path.c_str());
        unlink(tmp.c_str());
        return false;
    }
    wrote = true;
    return true;
}

std::map<Key, long long> read_marks() {
    std::map<Key, long long> marks;
    FILE *in = xfopen(path_of("livemark.dat").c_str(), "r");
    if (!in) return marks;
    char line[600];
    while (fgets(line, sizeof line, in)) {
        char site[300];
        int fid;
        long long off;
        if (sscanf(line, "%299s %d %lld", site, &fid, &off) != 3 || fid < 0 || off < 0) {
            emsg("live: bad line in livemark.dat {%.100s}\n", line);
            continue;
        }
        Key k{site, fid};
        auto it = marks.find(k);
        if (it == marks.end() || it->second > off) marks[k] = off;
    }
    xfclose(in);
    return marks;
}

// ---- Recovery ---------------------------------------------------------------------

// The marks of one bucket: feed number and offset.
struct Want {
    int f;
    long long from;
    int queued;
};

struct Scan {
    std::vector<Want> *wants;
    String text;
};

// The groups of a Newsgroups value, lower-cased, in the buffer.
std::vector<char *> split_groups(char *list) {
    std::vector<char *> out;
    strlwr(list);
    char *save = nullptr;
    for (char *t = strtok_r(list, ", \t", &save); t && static_cast<int>(out.size()) < kGroupsMax;
         t = strtok_r(nullptr, ", \t", &save))
        out.push_back(t);
    out.push_back(nullptr);
    return out;
}

void requeue_record(void *ctx, int, const char *rec, int len, int pnt, int gid, int num) {
    auto *scan = static_cast<Scan *>(ctx);
    if (len <= kRecFrame) return;
    int g = gid_to_group(gid);
    if (g < 0 || !db_get_head(g, num)) return;  // never stored, taken back, or removed since
    str_copys(scan->text, rec + kRecHead, len - kRecFrame);
    char mid[kQueueMidMax + 1];
    ncpy(mid, get_ahead(scan->text, "Message-ID:"), kQueueMidMax);
    if (!mid[0] || !mid_isok(mid)) return;
    std::string groups = get_ahead(scan->text, "Newsgroups:");
    std::string distrib = get_ahead(scan->text, "Distribution:");
    // The stored Path starts with this server's own entry: the routing
    // test is run on the Path the article came with.
    std::string path = get_ahead(scan->text, "Path:");
    size_t bang = path.find('!');
    path = bang == std::string::npos ? "" : path.substr(bang + 1);
    if (groups.size() > kFieldMax) groups.resize(kFieldMax);
    std::vector<char *> names = split_groups(groups.data());
    char pos[kQueuePosMax + 1];
    snprintf(pos, sizeof pos, "%.200s:%d", group_name(g), num);
    for (Want &w : *scan->wants) {
        if (pnt < w.from) continue;
        if (!feed_test(w.f, mid, distrib.c_str(), names.data(), nullptr, path.c_str(),
                       len - kRecFrame, scan->text))
            continue;
        feed_send(w.f, mid, pos, 0);
        w.queued++;
    }
}

}  // namespace

int lmark_cover(int f, const char *gnum) {
    const Feed *feed = feed_get(f);
    int fid;
    long long pnt, len;
    if (!feed || !feed->site || !gnum || !parse_place(gnum, &fid, &pnt, &len)) return 0;
    Key k{feed->site, fid};
    Seen &s = seen[k];
    if (pnt + len > s.end) s.end = pnt + len;
    s.when = lib_gmtime();
    auto it = written.find(k);
    if (it != written.end() && it->second <= pnt) return 1;
    std::map<Key, long long> next = written;
    next[k] = pnt;
    if (!write_marks(next)) return 0;
    written = std::move(next);
    return 1;
}

void lmark_begin() {
    held.clear();
    in_pass = true;
}

void lmark_hold(const char *site, const char *gnum) {
    int fid;
    long long pnt, len;
    if (!in_pass || !site || !gnum || !parse_place(gnum, &fid, &pnt, &len)) return;
    Key k{site, fid};
    auto it = held.find(k);
    if (it == held.end() || it->second > pnt) held[k] = pnt;
}

void lmark_end() {
    in_pass = false;
    time_t now = lib_gmtime();
    std::map<Key, long long> next;
    for (auto it = seen.begin(); it != seen.end();) {
        auto h = held.find(it->first);
        if (h != held.end()) {
            next[it->first] = h->second;
        } else if (now - it->second.when <= kKeepIdle) {
            next[it->first] = it->second.end;
        } else {
            it = seen.erase(it);
            continue;
        }
        ++it;
    }
    // Every held article was covered, so its bucket has an entry above;
    // should one not, what a ring holds keeps its mark all the same.
    for (auto &[k, off] : held)
        if (!next.count(k)) next[k] = off;
    if (next == written) return;
    if (write_marks(next)) written = std::move(next);
}

void lmark_recover() {
    std::map<Key, long long> marks = read_marks();
    if (marks.empty()) return;
    std::map<int, std::vector<Want>> by_bucket;
    std::map<int, std::string> names;
    for (const auto &[key, off] : marks) {
        int f = feed_find(key.first.c_str());
        const Feed *feed = feed_get(f);
        // Whatever the feed is now, its queue file reaches the peer; a
        // live_only feed drops what it cannot send at once.
        if (!feed || (feed->live && feed->live_only)) continue;
        by_bucket[key.second].push_back(Want{f, off, 0});
        names[f] = key.first;
    }
    std::map<int, int> queued;
    String text = str_new();
    for (auto &[fid, wants] : by_bucket) {
        long long from = wants[0].from;
        for (const Want &w : wants)
            if (w.from < from) from = w.from;
        Scan scan{&wants, text};
        db_each_record(fid, static_cast<int>(from), requeue_record, &scan);
        for (const Want &w : wants) queued[w.f] += w.queued;
    }
    str_free(text);
    for (auto &[f, n] : queued)
        emsg("feed: %d articles queued again for %s: it may have held them in memory when the server stopped\n",
             n, names[f].c_str());
    written.clear();
    seen.clear();
    write_marks(written);
}

void lmark_exit() {
    if (!wrote) return;
    written.clear();
    seen.clear();
    write_marks(written);
}

void lmark_reset() {
    written.clear();
    seen.clear();
    held.clear();
    in_pass = false;
    wrote = false;
}
