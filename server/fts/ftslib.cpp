// ftslib.cpp: the full-text index's files, settings, word form and writer
// (ftslib.h). Searching lives in fts_search.cpp, expiry in fts_expire.cpp.
//
// Byte layouts (integers little-endian as the host writes them; fixed):
//   words.fts record, 24 bytes: int32 start, int32 upto, int16 nfree,
//     int16 nused, char word[12] (NUL-padded). A word is its record's offset.
//   point.fts record, 7 bytes: uint16 gid, int32 num, uint8 score;
//     pointx.fts adds uint16 days (seconds / 86400). gid 65534 is a free
//     slot, gid 65535 a link (num: offset of the next chunk) or, with num -1,
//     the end of the chain. A chunk: postings, free slots, one end record.
//   groups.fts lines "%s:%d:%d\n" (name, number, 0) and
//     "total_items:%d:%d\n"; the last total line counts.
//   hash1.fts: 20000 uint32 offsets into hash2.fts; hash2.fts: per bucket
//     the int32 word offsets of its words, each list ended by -1.
//
// Readers and the writer share the files only through the file system, so
// the order of writes matters: postings go into slots no chain reaches yet,
// and a word's record (or the link to a new chunk) is written after them.
// Files rewritten whole (the hash files) are written under a new name and
// renamed over the old one.
#include "server/fts/ftslib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "lib/clock.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/path.h"
#include "lib/words.h"
#include "server/fts/fts_int.h"

namespace ftsint {
State fs;
}  // namespace ftsint

using namespace ftsint;

namespace {

constexpr int kDirMax = 599;            // characters of the directory kept
constexpr int kPathBuf = 500;           // fixed: fts_dir's buffer
constexpr int kGroupLine = 589;         // characters of a groups.fts line read
constexpr int kWordBlock = 50000;       // tuning: dictionary records per allocation
constexpr int kCacheMax = 10000;        // postings cached before they are written
constexpr int kScoreMax = 200;          // largest weight of one word in one article
constexpr int kHeaderCopy = 200;        // characters of a header line indexed
constexpr int kBackgroundEvery = 5;     // seconds between background passes
constexpr int kPeriodicEvery = 120;     // seconds between fts_add's periodic steps
constexpr int kSwitchEvery = 601;       // seconds after which a switch is due
constexpr int kFlushAgain = 121;        // seconds before flush.do is answered again

const char *const kKeys[I_LAST] = {"headers",    "item_words", "word_max",
                                   "word_total", "index_time", "max_groups",
                                   "index_numbers", "index_asian", "index_all"};
std::string values[I_LAST];

unsigned char ctable[256];
bool ctable_built;

// Dictionary records come from blocks that live as long as the process.
std::vector<std::unique_ptr<MWORD[]>> blocks;
int block_used = kWordBlock;
size_t block_at;  // the block records are taken from

// The article being indexed: its words with their summed weights.
std::vector<std::pair<MWORD *, int>> wordset;
std::unordered_map<MWORD *, size_t> wordset_at;
int weight = 5;

// The posting cache, one list per word in the order the words first came.
struct CacheEntry {
    MWORD *dict;
    std::vector<Posting> list;
};
std::vector<CacheEntry> cache;
std::unordered_map<MWORD *, size_t> cache_at;

// Writer's clocks and counts.
time_t last_periodic, last_switch, last_flush_answer, last_background;
int count_at_switch;
int last_appended = -1;
int words_accepted;

int to_int(const char *s) {
    while (*s == ' ' || *s == '\t') s++;
    int n = 0;
    std::from_chars(s, s + strlen(s), n);
    return n;
}

void put16(unsigned char *p, int v) {
    uint16_t x = static_cast<uint16_t>(v);
    memcpy(p, &x, 2);
}
void put32(unsigned char *p, int v) {
    int32_t x = v;
    memcpy(p, &x, 4);
}

// ---- Settings ------------------------------------------------------------------

void set_value(const char *key, const char *value) {
    for (int k = 0; k < I_LAST; k++) {
        if (strcmpnc(key, kKeys[k]) == 0) {
            values[k] = value;
            return;
        }
    }
    emsg("Unknown fts.conf key word {%s}\n", key);
    emsg("Unknown ini file setting {%s} \n", key);
}

void parse_ini_line(char *line) {
    line[strcspn(line, "\r\n")] = '\0';
    char *p = line + strspn(line, " \t");
    size_t klen = strcspn(p, " \t");
    if (klen == 0 || *p == '#') return;
    char key[100];
    ncpy(key, p, klen < 99 ? static_cast<int>(klen) : 99);
    p += klen;
    p += strspn(p, " \t");
    set_value(key, p);
}

// ---- Character table -----------------------------------------------------------

bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
int lower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

void build_ctable() {
    bool numbers = fts_true(I_INDEX_NUMBERS), asian = fts_true(I_INDEX_ASIAN);
    for (int c = 0; c < 255; c++) {
        int m = is_letter(c) ? lower(c) : 0;
        if (numbers && c >= '0' && c <= '9') m = c;
        if (asian) {
            m = c < 127 ? lower(c) : c;
            if (strchr(" [],.:?()/;'\"", c) && c != 0) m = 0;
        }
        if (c == '.' || c == '_' || c == '-') m = '_';
        ctable[c] = static_cast<unsigned char>(m);
    }
    ctable[255] = 0;
    ctable_built = true;
}

// ---- Dictionary --------------------------------------------------------------------

MWORD *new_word() {
    if (block_used >= kWordBlock) {
        if (!blocks.empty() && block_at + 1 < blocks.size()) {
            block_at++;
        } else {
            blocks.emplace_back(new MWORD[kWordBlock]);
            block_at = blocks.size() - 1;
        }
        block_used = 0;
    }
    MWORD *w = &blocks[block_at][block_used++];
    *w = MWORD{};
    return w;
}

MWORD *dict_find(const char *word) {
    for (MWORD *w = fs.dict[fts_hash(word, kFtsBuckets)]; w; w = w->next)
        if (strncmp(w->word, word, kFtsWordLen) == 0) return w;
    return nullptr;
}

void dict_put(MWORD *w) {
    char key[kFtsWordLen + 1];
    ncpy(key, w->word, kFtsWordLen);
    MWORD *&head = fs.dict[fts_hash(key, kFtsBuckets)];
    w->next = head;
    head = w;
}

void get_word_rec(const unsigned char *rec, MWORD *w) {
    int32_t a, b;
    int16_t c, d;
    memcpy(&a, rec, 4);
    memcpy(&b, rec + 4, 4);
    memcpy(&c, rec + 8, 2);
    memcpy(&d, rec + 10, 2);
    w->start = a;
    w->upto = b;
    w->nfree = c;
    w->nused = d;
    memcpy(w->word, rec + 12, kFtsWordLen);
}

// ---- Files -----------------------------------------------------------------------------

long long fd_length(int fd) {
    struct stat st{};
    return fstat(fd, &st) == 0 ? st.st_size : 0;
}

int open_update(const char *name) {
    const char *path = fts_dir(name);
    if (access(path, F_OK) != 0) imsg("Creating %s\n", path);
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) emsg("Could not open %s\n", path);
    return fd;
}

bool append_line(const char *name, const char *line) {
    FILE *f = fopen(fts_dir(name), "ae");
    if (!f) return false;
    bool ok = fputs(line, f) >= 0;
    return fclose(f) == 0 && ok;
}

// Writes the whole buffer under a new name and renames it over name.
bool write_whole(const char *name, const std::vector<unsigned char> &data, bool *short_write) {
    char path[kPathBuf + 1], tmp[kPathBuf + 10];
    ncpy(path, fts_dir(name), kPathBuf);
    snprintf(tmp, sizeof tmp, "%s.new", path);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        emsg("Couldn't write {%s}\n", path);
        return false;
    }
    ssize_t n = write(fd, data.data(), data.size());
    bool ok = n == static_cast<ssize_t>(data.size());
    if (close(fd) != 0) ok = false;
    if (!ok) {
        *short_write = true;
        unlink(tmp);
        return false;
    }
    if (rename(tmp, path) != 0) {
        emsg("Couldn't write {%s}\n", path);
        unlink(tmp);
        return false;
    }
    return true;
}

// ---- Indexing one article -----------------------------------------------------------

bool is_sep(unsigned char c) {
    static const char seps[] = " \t\r\n,:\\/;!|$%*()@[]\"'";
    return c && strchr(seps, c);
}

// The next token of text from *p, cut in place; null at the end.
char *next_token(char **p) {
    char *s = *p;
    while (*s && is_sep(static_cast<unsigned char>(*s))) s++;
    if (!*s) {
        *p = s;
        return nullptr;
    }
    char *t = s;
    while (*s && !is_sep(static_cast<unsigned char>(*s))) s++;
    if (*s) *s++ = '\0';
    *p = s;
    return t;
}

void word_add(MWORD *w) {
    if (fs.word_fd < 0) return;
    unsigned char rec[kWordRec];
    put_word(rec, *w);
    w->wstart = static_cast<int>(fs.word_upto);
    if (pwrite(fs.word_fd, rec, kWordRec, fs.word_upto) != kWordRec)
        die("Word append failed\n", "Fts dieing because word append failed \n");
    fs.word_upto += kWordRec;
}

// Adds an accepted word to the article's word set with the current weight.
void uni_add(const char *word) {
    MWORD *w = dict_find(word);
    if (!w) {
        if (fs.word_fd < 0) return;  // a word without its record could never be found
        w = new_word();
        w->start = w->upto = -1;
        w->nfree = w->nused = -1;
        // NUL-padded and, at full length, unterminated: the record's format.
        memset(w->word, 0, kFtsWordLen);
        memcpy(w->word, word, strnlen(word, kFtsWordLen));
        word_add(w);
        dict_put(w);
    }
    words_accepted++;
    auto it = wordset_at.find(w);
    if (it == wordset_at.end()) {
        wordset_at[w] = wordset.size();
        wordset.emplace_back(w, weight);
        return;
    }
    int &score = wordset[it->second].second;
    score = score + weight > kScoreMax ? kScoreMax : score + weight;
}

void add_token(char *token) {
    if (fts_fix_word(token)) uni_add(token);
}

void add_line(const char *line) {
    fs.last_header_line = now();
    char copy[kHeaderCopy + 1];
    size_t n = strcspn(line, "\n");
    ncpy(copy, line, n < kHeaderCopy ? static_cast<int>(n) : kHeaderCopy);
    weight = 15;
    char *p = copy;
    if (!next_token(&p)) return;  // the header's name
    while (char *t = next_token(&p)) add_token(t);
}

void cache_add(MWORD *w, const Posting &p) {
    if (fs.ncached >= kCacheMax) fts_cache_write();
    fs.ncached++;
    auto it = cache_at.find(w);
    if (it == cache_at.end()) {
        cache_at[w] = cache.size();
        cache.push_back({w, {}});
        cache.back().list.push_back(p);
        return;
    }
    cache[it->second].list.push_back(p);
}

void uni_cache(const char *group, int num, time_t date) {
    int gid = fts_group_find_add(group);
    if (gid >= 0) {
        int day = static_cast<int>((date / 86400) & 0xffff);
        for (auto &[w, score] : wordset) cache_add(w, {gid, num, score, day});
    }
    wordset.clear();
    wordset_at.clear();
}

bool header_wanted(const char *line) {
    char list[600];
    ncpy(list, fts_ini(I_HEADERS), sizeof list - 1);
    char *save = nullptr;
    for (char *h = strtok_r(list, ", \t", &save); h; h = strtok_r(nullptr, ", \t", &save))
        if (strncmp(line, h, strlen(h)) == 0) return true;
    return false;
}

time_t header_date(const char *line) {
    char value[300];
    size_t n = strcspn(line + 6, "\r\n");
    ncpy(value, line + 6, n < 299 ? static_cast<int>(n) : 299);
    time_t t = parsedate(value);
    if (t <= 0) {
        emsg("Date invalid? (%s)\n", value);
        return 0;
    }
    return t;
}

// Scans the header lines; returns the start of the body, or null when the
// text has no empty line.
char *scan_headers(char *text, time_t *date) {
    char *p = text;
    while (*p) {
        if (*p == '\r') p++;
        if (*p == '\n') return p + 1;
        if (!*p) break;
        if (header_wanted(p)) add_line(p);
        if (strncmp(p, "Date: ", 6) == 0) {
            time_t t = header_date(p);
            if (t > 0) *date = t;
        }
        char *eol = strchr(p, '\n');
        if (!eol) break;
        p = eol + 1;
    }
    return nullptr;
}

void index_body(char *body) {
    int max = to_int(fts_ini(I_ITEM_WORDS));
    weight = 5;
    int ntokens = 0;
    char *p = body;
    while (char *t = next_token(&p)) {
        add_token(t);
        ntokens++;
        if (ntokens > max) {
            dmsg("Got %d %d words\n", ntokens, words_accepted);
            break;
        }
        if (ntokens > 20) weight = 3;
        if (ntokens > 200) weight = 1;
    }
}

void schedule_switch() {
    last_switch = now();
    fts_cache_write();
    fts_flush_files();
    char text[200];
    snprintf(text, sizeof text, "Time to switch to pickup new items %d new of %d \n",
             fs.total_items - count_at_switch, fs.total_items);
    make_marker("switch.fts", text);
    emsg("Switch scheduled\n");
    count_at_switch = fs.total_items;
    fts_index_write();
}

void periodic_step() {
    append_total();
    int added = fs.total_items - count_at_switch;
    if (added > count_at_switch || now() - last_switch >= kSwitchEvery) schedule_switch();
    fts_background();
    last_periodic = now();
}

// ---- Background work --------------------------------------------------------------------

void answer_flush() {
    const char *path = fts_dir("flush.do");
    if (access(path, F_OK) != 0) return;
    if (unlink(path) != 0) emsg("Could not remove (%s) %s\n", path, strerror(errno));
    time_t t = now();
    if (last_flush_answer && t - last_flush_answer < kFlushAgain) {
        imsg("Not flushing as did it %d seconds ago\n", static_cast<int>(t - last_flush_answer));
        return;
    }
    imsg("Found %s so flushing index\n", path);
    fts_index_write();
    last_flush_answer = t;
    make_marker("switch.fts", "Time to switch to new versions of fts files due to expire\n");
}

// Cached postings and a changed total reach the files (opened when closed).
void sync_writer() {
    if (fs.ncached > 0) {
        fts_open();
        fts_word_open();
        fts_cache_write();
    }
    append_total();
}

void writer_background() {
    answer_flush();
    if (access(fts_dir("expire.del"), F_OK) == 0 || access(fts_dir("expire.do"), F_OK) == 0) {
        emsg("Starting FTS expire job\n");
        fts_expire();
        emsg("Expire completed\n");
        fts_index_write();
        emsg("Written new index file\n");
    }
    sync_writer();
    fts_flush_files();
}

}  // namespace

// ---- Shared with the other index files --------------------------------------------------

namespace ftsint {

time_t now() { return fs.fixed_now ? fs.fixed_now : lib_time(); }

void die(const char *first, const char *second) {
    emsg("%s", first);
    emsg("%s", second);
    exit(1);
}

void point_write(int fd, long long *end, long long at, const Posting &p) {
    if ((p.gid > fs.next_gid && p.gid < kGidLimit) || p.gid < 0 || p.num < -2)
        emsg("point write corrupt data %d %d groupmax %d\n", p.gid, p.num, fs.next_gid);
    unsigned char rec[9];
    put16(rec, p.gid);
    put32(rec + 2, p.num);
    rec[6] = static_cast<unsigned char>(p.score);
    put16(rec + 7, p.xtime);
    if (pwrite(fd, rec, fs.recsize, at) != fs.recsize)
        die("Writing to point file failed, fts will now die\n", "fts exiting\n");
    if (at + fs.recsize > *end) *end = at + fs.recsize;
}

void put_word(unsigned char *rec, const MWORD &w) {
    put32(rec, w.start);
    put32(rec + 4, w.upto);
    put16(rec + 8, w.nfree);
    put16(rec + 10, w.nused);
    memcpy(rec + 12, w.word, kFtsWordLen);
}

void chunk_write(int fd, long long *end, MWORD *w, const std::vector<Posting> &list) {
    if (fd < 0 || w->nused >= kNusedMax) return;
    int c = static_cast<int>(list.size());
    bool newchunk = false;
    for (const Posting &p : list) {
        if (w->upto < 0 || w->nfree < 1) {
            if (w->upto >= 0) point_write(fd, end, w->upto, {kGidLink, static_cast<int>(*end), 0, 0});
            w->upto = static_cast<int>(*end);
            if (w->start < 0) w->start = w->upto;
            w->nfree = 32000;  // room for the whole batch; trimmed below
            newchunk = true;
        }
        point_write(fd, end, w->upto, p);
        w->upto += fs.recsize;
        w->nfree--;
        if (w->nused < kNusedMax) w->nused++;
    }
    if (!newchunk) return;
    // A chunk is a fifth of what the word already holds, so chains grow slowly.
    int n = (c + w->nused) / 5;
    if (n < 2) n = 2;
    long long at = w->upto;
    for (int i = 0; i < n - 1; i++, at += fs.recsize) point_write(fd, end, at, {kGidFree, 0, 0, 0});
    point_write(fd, end, at, {kGidLink, -1, 0, 0});
    w->nfree = static_cast<int16_t>(n - 1);
}

void word_update(const MWORD *w) {
    if (fs.word_fd < 0) return;
    unsigned char rec[kWordRec];
    put_word(rec, *w);
    if (w->wstart < 0 || w->wstart + kWordRec > fs.word_upto) {
        emsg("Couldn't seek to end of words file \n");
        return;
    }
    if (pwrite(fs.word_fd, rec, 12, w->wstart) != 12) emsg("Word UPDATE failed\n");
}

void dict_clear() {
    for (MWORD *&head : fs.dict) head = nullptr;
    block_at = 0;  // the blocks are used again from the first
    block_used = blocks.empty() ? kWordBlock : 0;
    cache.clear();
    cache_at.clear();
    wordset.clear();
    wordset_at.clear();
    fs.ncached = 0;
}

void groups_clear() {
    for (Group *&head : fs.groups) {
        while (head) {
            Group *next = head->next;
            delete head;
            head = next;
        }
    }
    for (const char *&n : fs.names) n = nullptr;
    fs.next_gid = 0;
}

void append_total() {
    if (fs.total_items == last_appended) return;
    char line[100];
    snprintf(line, sizeof line, "total_items:%d:%d\n", fs.total_items, fs.total_items);
    if (!append_line("groups.fts", line)) {
        emsg("Cannot read groups\n");
        return;
    }
    last_appended = fs.total_items;
}

int make_marker(const char *name, const char *text) {
    const char *path = fts_dir(name);
    FILE *f = fopen(path, "we");
    if (!f) {
        emsg("Could not created %s\n", path);
        return 0;
    }
    fputs(text, f);
    fclose(f);
    return 1;
}

int word_total() {
    int n = to_int(fts_ini(I_WORD_TOTAL));
    return n > 0 ? n : 30000;
}

}  // namespace ftsint

// ---- Opening, settings and the word form -------------------------------------------

int fts_init(const char *dir, int isread) {
    ncpy(fs.dir, dir && *dir ? dir : get_fts_dir(), kDirMax);
    fs.isread = isread;
    if (!has_dir()) {
        emsg(
            "fts: no folder for the full-text index (FTS_DIR and WORKAREA are empty), index not "
            "opened\n");
        return 0;
    }
    fts_doinit();
    return 1;
}

void fts_doinit() {
    if (!has_dir()) return;
    imsg("Initializing FTS system {%s} %d \n", fs.dir, fs.isread);
    fts_read_ini();
    if (fs.names.empty()) {
        int mg = to_int(fts_ini(I_MAX_GROUPS));
        fs.max_groups = mg > 0 ? mg : 60000;
        fs.names.assign(static_cast<size_t>(fs.max_groups), nullptr);
    }
    bool days = fts_true(I_INDEX_TIME);
    fs.recsize = days ? 9 : 7;
    fs.pointname = days ? "pointx.fts" : "point.fts";
    fs.total_items = 0;
    if (!fs.isread) fts_read_words();
    fs.word_upto = lib_length_file(fts_dir("words.fts"));
    fts_read_groups();
    last_appended = fs.total_items;
    imsg("FTS system ready.\n");
}

int fts_read_ini() {
    const char *path = fts_dir("fts.conf");
    FILE *f = fopen(path, "re");
    if (!f) {
        imsg("Unable to find ini file {%s} ok if not running FTS \n", path);
        return 0;
    }
    char line[1000];
    while (fgets(line, sizeof line, f)) parse_ini_line(line);
    fclose(f);
    return 1;
}

const char *fts_ini(int key) { return key >= 0 && key < I_LAST ? values[key].c_str() : ""; }

int fts_true(int key) { return mystrstrnc(fts_ini(key), "true") != nullptr; }

int fts_read_words() {
    FILE *f = fopen(fts_dir("words.fts"), "re");
    if (!f) return 1;
    unsigned char rec[kWordRec];
    long long at = 0;
    int ok = 1;
    for (;;) {
        size_t n = fread(rec, 1, kWordRec, f);
        if (n == 0) break;
        if (n != kWordRec) {
            emsg("Couldn't read word in word file\n");
            ok = 0;
            break;
        }
        MWORD *w = new_word();
        get_word_rec(rec, w);
        w->wstart = static_cast<int>(at);
        dict_put(w);
        at += kWordRec;
    }
    fclose(f);
    return ok;
}

void fts_read_groups() {
    FILE *f = fopen(fts_dir("groups.fts"), "re");
    if (!f) return;
    char line[kGroupLine + 2];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = '\0';
        char *c1 = strchr(line, ':');
        if (!c1) continue;
        *c1 = '\0';
        char *rest = c1 + 1;
        char *c2 = strchr(rest, ':');
        if (strcmp(line, "total_items") == 0) {
            if (c2) fs.total_items = to_int(c2 + 1);
            continue;
        }
        if (!*line) continue;
        int idx = to_int(rest);
        fts_group_add(line, idx);
        if (idx >= fs.next_gid && idx < kGidLimit) fs.next_gid = idx + 1;
    }
    fclose(f);
    imsg("Total items in database %d\n", fs.total_items);
}

int fts_group_find(const char *name) {
    for (Group *g = fs.groups[fts_hash(name, kFtsBuckets)]; g; g = g->next)
        if (g->name == name) return g->idx;
    return -1;
}

void fts_group_add(const char *name, int idx) {
    Group *g = new Group{name, idx, nullptr};
    Group **at = &fs.groups[fts_hash(name, kFtsBuckets)];
    while (*at) at = &(*at)->next;
    *at = g;
    if (idx >= 0 && idx < fs.max_groups) fs.names[static_cast<size_t>(idx)] = g->name.c_str();
}

const char *fts_group_name(int idx) {
    if (idx < 0 || idx >= fs.max_groups || !fs.names[static_cast<size_t>(idx)]) return "fts_dud_gid";
    return fs.names[static_cast<size_t>(idx)];
}

int fts_fix_word(char *w) {
    if (!ctable_built) build_ctable();
    int n = 0;
    for (char *p = w; *p; p++) {
        n++;
        unsigned char m = ctable[static_cast<unsigned char>(*p)];
        *p = static_cast<char>(m);
        if (m == 0) break;
    }
    if (n == 1) return 0;
    if (n > 2 && w[n - 1] == '_') w[n - 1] = '\0';
    if (n > 20) return 0;
    if (strlen(w) > kFtsWordLen) w[kFtsWordLen] = '\0';
    return n > 0;
}

int fts_hash(const char *s, int size) {
    long sum = 0;
    for (int i = 0; i < kFtsWordLen && s[i]; i++) sum += static_cast<signed char>(s[i]) * i;
    if (sum < 0) sum = -sum;
    return size > 0 ? static_cast<int>(sum % size) : 0;
}

const char *fts_dir(const char *name) {
    static char buf[kPathBuf];
    lprintf(buf, sizeof buf, "%s/%s", fs.dir, name);
    return buf;
}

void fts_close() {
    if (!fs.isread && has_dir()) sync_writer();
    fts_flush_files();
    dict_clear();
    groups_clear();
}

void fts_reset() {
    if (fs.point_fd >= 0) close(fs.point_fd);
    if (fs.word_fd >= 0) close(fs.word_fd);
    dict_clear();
    groups_clear();
    fs = State{};
    for (std::string &v : values) v.clear();
    last_periodic = last_switch = last_flush_answer = last_background = 0;
    count_at_switch = 0;
    last_appended = -1;
    words_accepted = 0;
    weight = 5;
    ctable_built = false;
}

// ---- Writer ----------------------------------------------------------------------------

int fts_add(const char *group, int num, char *article) {
    if (!has_dir()) return 0;
    int before = words_accepted;
    if (!last_periodic || now() - last_periodic > kPeriodicEvery) periodic_step();
    fts_open();
    fts_word_open();
    if (fs.point_fd < 0 || fs.word_fd < 0) return 0;  // logged by the open
    time_t date = 0;
    char *body = scan_headers(article, &date);
    if (!body) {
        emsg("No body in article %s %d \n", group, num);
        // Its header words belong to this article alone: cache them for it.
        if (words_accepted > before) {
            uni_cache(group, num, date ? date : now());
            fs.total_items++;
        }
        wordset.clear();
        wordset_at.clear();
        return 1;
    }
    if (!date) {
        imsg("Invalid date, using todays date\n");
        date = now();
    }
    index_body(body);
    uni_cache(group, num, date);
    if (words_accepted > before) fs.total_items++;
    return 1;
}

void fts_background() {
    if (!has_dir()) return;
    time_t t = now();
    if (last_background && t - last_background < kBackgroundEvery) return;
    last_background = t;
    if (fs.isread) {
        fts_doswitch();
        return;
    }
    writer_background();
}

void fts_index_write() {
    std::vector<unsigned char> h1(kFtsBuckets * 4), h2;
    for (int b = 0; b < kFtsBuckets; b++) {
        put32(&h1[static_cast<size_t>(b) * 4], static_cast<int>(h2.size()));
        auto add = [&](int v) {
            unsigned char x[4];
            put32(x, v);
            h2.insert(h2.end(), x, x + 4);
        };
        for (MWORD *w = fs.dict[b]; w; w = w->next) add(w->wstart);
        add(-1);
    }
    bool short_write = false;
    // hash2 first: an old hash1 read beside a new hash2 can only miss words.
    if (!write_whole("hash2.fts", h2, &short_write)) {
        if (short_write) die("Error writing index\n", "exiting due to disk problem\n");
        return;
    }
    if (!write_whole("hash1.fts", h1, &short_write) && short_write)
        die("Error writing index\n", "exiting due to disk problem\n");
}

void fts_cache_write() {
    emsg("Writing cache...%d \n", fs.ncached);
    for (CacheEntry &e : cache) {
        if (fs.point_fd < 0) break;  // no point file: the postings are dropped
        chunk_write(fs.point_fd, &fs.point_upto, e.dict, e.list);
        word_update(e.dict);
    }
    cache.clear();
    cache_at.clear();
    emsg("done\n");
    fs.ncached = 0;
}

void fts_open() {
    if (fs.point_fd >= 0) return;
    fs.point_fd = open_update(fs.pointname);
    if (fs.point_fd >= 0) fs.point_upto = fd_length(fs.point_fd);
}

void fts_word_open() {
    if (fs.word_fd >= 0) return;
    fs.word_fd = open_update("words.fts");
    // Records are whole: a torn last record from a crash is written over.
    if (fs.word_fd >= 0) fs.word_upto = fd_length(fs.word_fd) / kWordRec * kWordRec;
}

void fts_flush_files() {
    if (fs.point_fd >= 0) close(fs.point_fd);
    if (fs.word_fd >= 0) close(fs.word_fd);
    fs.point_fd = fs.word_fd = -1;
}

int fts_group_find_add(const char *group) {
    int idx = fts_group_find(group);
    if (idx >= 0) return idx;
    if (fs.next_gid >= kGidLimit) {
        // Numbers from 65500 on are the point file's markers: a posting
        // carrying one would end or redirect its word's chain.
        emsg("fts: no index group number left for %s, article not indexed\n", group);
        return -1;
    }
    idx = fs.next_gid++;
    fts_group_add(group, idx);
    char line[700];
    snprintf(line, sizeof line, "%.600s:%d:%d\n", group, idx, 0);
    if (!append_line("groups.fts", line)) emsg("Cannot read groups\n");
    return idx;
}

void fts_set_now(time_t t) { fs.fixed_now = t; }

int fts_total() { return fs.total_items; }
