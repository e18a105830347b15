// fts_search.cpp: the reading side of the full-text index (ftslib.h): word
// look-ups through the hash files, reading a word's chain of postings, the
// search behind xvsearch, the flush.do request and the server's reopening.
// Nothing of the index is kept between searches but the group table: the
// point file, words.fts and the hash files are opened anew for every search,
// so postings the writer adds show at once and new words once it rewrote the
// hash files. A file that cannot be read makes fewer matches, never an error.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/emsg.h"
#include "lib/match.h"
#include "lib/words.h"
#include "server/fts/fts_int.h"

using namespace ftsint;

namespace {

constexpr int kMatchMax = 10000;     // fixed: postings collected by one search
constexpr int kResultMax = 200;      // fixed: size of the caller's result table
constexpr int kReadBlock = 65536;    // tuning: bytes of the point file read at once
constexpr int kTermCopy = 599;
constexpr int kWildCopy = 590;

MWORD found;  // the word of the last look-up

struct Fd {  // a descriptor closed on every way out
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd &) = delete;
};

int open_ro(const char *name) { return open(fts_dir(name), O_RDONLY | O_CLOEXEC); }

int get32(const unsigned char *p) {
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}
int get16(const unsigned char *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// Reads point-file records through a block buffer: a chain is mostly runs of
// neighbouring records.
struct PointReader {
    PointReader(int f, int r) : fd(f), rec(r) {}
    int fd;
    int rec;
    long long base = -1;
    std::vector<unsigned char> buf;
    long long len = 0;
    int got = 0;  // bytes of the last short read

    // 1 a record, 0 the end of the file, -1 a read error or a cut record.
    int get(long long at, unsigned char *out) {
        if (base < 0 || at < base || at + rec > base + len) {
            buf.resize(kReadBlock);
            ssize_t n = pread(fd, buf.data(), kReadBlock, at);
            if (n < 0) return -1;
            base = at;
            len = n;
            if (n == 0) return 0;
            if (n < rec) {
                got = static_cast<int>(n);
                return -1;
            }
        }
        memcpy(out, buf.data() + (at - base), static_cast<size_t>(rec));
        return 1;
    }
};

// Marks the groups whose names match one of the patterns.
bool make_mask(const char *gwild, std::vector<char> &mask) {
    if (!gwild || !*gwild || strcmp(gwild, "*") == 0) return false;
    char copy[kWildCopy + 1];
    ncpy(copy, gwild, kWildCopy);
    std::vector<char *> pats;
    char *save = nullptr;
    for (char *p = strtok_r(copy, ", ", &save); p; p = strtok_r(nullptr, ", ", &save)) pats.push_back(p);
    mask.assign(static_cast<size_t>(fs.max_groups), 0);
    for (Group *head : fs.groups) {
        for (Group *g = head; g; g = g->next) {
            if (g->idx < 0 || g->idx >= fs.max_groups) continue;
            for (char *p : pats)
                if (match_wild(p, g->name.c_str())) mask[static_cast<size_t>(g->idx)] = 1;
        }
    }
    return true;
}

struct Match {
    Posting p;
    int count;
};

bool ranks_before(int stype, const Match &a, const Match &b) {
    if (stype == 2 && a.p.xtime != b.p.xtime) return a.p.xtime > b.p.xtime;
    if (stype == 3 && a.p.gid != b.p.gid) return a.p.gid < b.p.gid;
    return a.p.score > b.p.score;
}

// Sums the postings of one article; in AND mode an article needs n of them.
std::vector<Match> merge(std::vector<Posting> &all, int isand, int n) {
    std::sort(all.begin(), all.end(), [](const Posting &a, const Posting &b) {
        return a.gid != b.gid ? a.gid < b.gid : a.num < b.num;
    });
    std::vector<Match> out;
    int ndup = 0;
    for (const Posting &p : all) {
        if (!out.empty() && out.back().p.gid == p.gid && out.back().p.num == p.num) {
            out.back().p.score += p.score;
            out.back().count++;
            ndup++;
            continue;
        }
        if (isand && !out.empty() && out.back().count < n) out.pop_back();
        out.push_back({p, 1});
    }
    if (isand && !out.empty() && out.back().count < n) out.pop_back();
    imsg("nu=%d, np=%d, ndup=%d, isand=%d\n", static_cast<int>(out.size()),
         static_cast<int>(all.size()), ndup, isand);
    return out;
}

}  // namespace

namespace ftsint {

const MWORD *fts_index_find(const char *word, int words_fd) {
    int bucket = fts_hash(word, kFtsBuckets);
    Fd h1(open_ro("hash1.fts")), h2(open_ro("hash2.fts"));
    if (h1.fd < 0 || h2.fd < 0) {
        emsg("Couldn't open {%s} wait 2 minutes \n", fts_dir(h1.fd < 0 ? "hash1.fts" : "hash2.fts"));
        return nullptr;
    }
    unsigned char v[4];
    if (pread(h1.fd, v, 4, static_cast<off_t>(bucket) * 4) != 4) {
        emsg("Couldn't read hash1 file\n");
        return nullptr;
    }
    long long at = static_cast<uint32_t>(get32(v));
    for (;; at += 4) {
        if (pread(h2.fd, v, 4, at) != 4) return nullptr;
        int off = get32(v);
        if (off < 0) return nullptr;
        unsigned char rec[kWordRec];
        if (words_fd < 0 || pread(words_fd, rec, kWordRec, off) != kWordRec) continue;
        if (strncmp(reinterpret_cast<const char *>(rec + 12), word, kFtsWordLen) != 0) continue;
        found = MWORD{};
        found.wstart = off;
        found.start = get32(rec);
        found.upto = get32(rec + 4);
        found.nfree = static_cast<int16_t>(get16(rec + 8));
        found.nused = static_cast<int16_t>(get16(rec + 10));
        memcpy(found.word, rec + 12, kFtsWordLen);
        return &found;
    }
}

bool fts_read(int point_fd, int start, std::vector<Posting> &out) {
    out.clear();
    if (start < 0) return true;
    PointReader r(point_fd, fs.recsize);
    int limit = word_total();
    long long at = start;
    for (int count = 1;; count++) {
        unsigned char rec[9];
        int got = at < 0 ? -2 : r.get(at, rec);
        if (got == 0) return true;
        if (got == -2) {
            emsg("Seek failed in fts_read for {%d} \n", static_cast<int>(at));
            out.clear();
            return false;
        }
        if (got < 0) {
            emsg("Read failed in fts_read %d!=%d {%d} %d\n", r.got, fs.recsize, static_cast<int>(at), start);
            out.clear();
            return false;
        }
        if (count > limit) {
            imsg("Stopping fts_read as %d words are more than enough\n", count);
            return true;
        }
        int gid = get16(rec), num = get32(rec + 2);
        if (gid == kGidFree) return true;
        if (gid == kGidLink) {
            if (num == -1) return true;
            at = num;
            continue;
        }
        out.push_back({gid, num, rec[6], fs.recsize == 9 ? get16(rec + 7) : 0});
        at += fs.recsize;
    }
}

}  // namespace ftsint

int fts_search(char **terms, int nterms, int isand, const char *gwild, int xsince, int xbefore,
               int stype, int *r_terms, int from, int to, char (*r_name)[600], int *r_num,
               int *r_score, int *r_xtime) {
    int n = std::clamp(nterms, 0, kFtsMaxTerms);
    int nres = std::clamp(to - from + 1, 0, kResultMax);
    for (int k = 0; k < nres; k++) {
        r_name[k][0] = '\0';
        r_num[k] = r_score[k] = r_xtime[k] = 0;
    }
    for (int i = 0; i <= n; i++) r_terms[i] = 0;
    if (!has_dir()) return 0;
    Fd point(open_ro(fs.pointname)), words(open_ro("words.fts"));
    if (point.fd < 0) {
        emsg("Could not open %s\n", fts_dir(fs.pointname));
        return 0;
    }
    std::vector<char> mask;
    bool ismask = make_mask(gwild, mask);
    imsg("ismask=%d, isand=%d, wild=(%s), xsince=%d, xbefore=%d stype=%d\n", ismask, isand,
         gwild ? gwild : "", xsince, xbefore, stype);

    std::vector<std::vector<Posting>> lists(static_cast<size_t>(n));
    int result = 0;
    for (int i = 0; i < n; i++) {
        char term[kTermCopy + 1];
        ncpy(term, terms[i] ? terms[i] : "", kTermCopy);
        fts_fix_word(term);  // looked up in this form even when it would not be indexed
        const MWORD *w = fts_index_find(term, words.fd);
        if (!w) {
            imsg("Word %.80s not in index\n", term);
            continue;
        }
        std::vector<Posting> &list = lists[static_cast<size_t>(i)];
        fts_read(point.fd, w->start, list);
        for (Posting &p : list) p.score *= n - i;  // earlier words weigh more
        r_terms[i] = static_cast<int>(list.size());
        result += r_terms[i];
    }

    bool days = fs.recsize == 9;
    int nmask = 0, nbefore = 0, nsince = 0, seen = 0;
    std::vector<Posting> all;
    for (int i = 0; i < n && static_cast<int>(all.size()) < kMatchMax; i++) {
        for (const Posting &p : lists[static_cast<size_t>(i)]) {
            seen++;
            if (ismask && p.gid < fs.max_groups && !mask[static_cast<size_t>(p.gid)]) {
                nmask++;
                r_terms[i]--;
            } else if (days && xbefore && p.xtime > xbefore / 86400) {
                nbefore++;
                r_terms[i]--;
            } else if (days && xsince && p.xtime < xsince / 86400) {
                nsince++;
                r_terms[i]--;
            } else {
                all.push_back(p);
                if (static_cast<int>(all.size()) >= kMatchMax) {
                    emsg("Too many matches to sort all %d\n", static_cast<int>(all.size()));
                    break;
                }
            }
        }
    }
    imsg("nbefore %d nsince %d nmask %d\n", nbefore, nsince, nmask);
    imsg("Search, found total of %d/%d %d %d words\n", static_cast<int>(all.size()), seen, n, result);

    std::vector<Match> m = merge(all, isand, n);
    std::stable_sort(m.begin(), m.end(), [stype](const Match &a, const Match &b) { return ranks_before(stype, a, b); });
    r_terms[n] = static_cast<int>(m.size());
    for (int k = 0; k < nres; k++) {
        long long pos = static_cast<long long>(from) + k;
        if (pos < 0 || pos >= static_cast<long long>(m.size())) continue;
        const Posting &p = m[static_cast<size_t>(pos)].p;
        ncpy(r_name[k], fts_group_name(p.gid), 599);
        r_num[k] = p.num;
        r_score[k] = p.score;
        r_xtime[k] = p.xtime;
    }
    return result;
}

void fts_trigger() {
    if (!has_dir()) return;
    if (fs.last_header_line && now() - fs.last_header_line < 60) return;
    make_marker("flush.do", "");
}

void fts_doswitch() {
    if (!has_dir()) return;
    const char *path = fts_dir("switch.fts");
    if (access(path, F_OK) != 0) return;
    emsg("Time to switch to the new .fts files\n");
    fts_close();
    fts_doinit();
    path = fts_dir("switch.fts");
    if (unlink(path) != 0) emsg("Warning only, Unable to remove {%s} \n", path);
}

void fts_reload() {
    imsg("Switching to latest fts database\n");
    fts_close();
    fts_doinit();
}
